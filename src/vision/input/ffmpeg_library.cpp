/*
 * Binds FFmpeg at run time by walking a table of supported releases until one yields four
 * libraries that load, export every needed function and report the expected major versions. The
 * avformat library is looked up first, and the folder it came from steers the search for the other
 * three. The winning row is copied into the binding, because its structure offsets hold just for
 * those majors. One process-wide result, success or failure reason, is filled under a once flag
 * and then read by the accessor and the status line.
 */
#include "vision/input/ffmpeg_library.h"

#include <mutex>

#include "platform/dll.h"

namespace trevik::vision {

namespace pf = trevik::platform;

const std::vector<FfmpegRelease>& ffmpeg_releases() {
  // Row order is the order of preference, and the values are positional: they follow the field
  // order of FfmpegRelease. Row "7" thus expects avformat 61, avcodec 61, avutil 59 and swscale 8,
  // so a field inserted in the struct must be inserted in each row too.
  static const std::vector<FfmpegRelease> rows = {
      {"9", 63, 63, 61, 10, 104, 16, 32, 48, 56, 88, 204, 72, 76, 280, 292, 560, 117, 158, 16},
      {"8", 62, 62, 60, 9, 104, 16, 32, 48, 56, 88, 204, 72, 76, 280, 292, 560, 117, 158, 16},
      {"7", 61, 61, 59, 8, 104, 16, 32, 48, 56, 88, 216, 72, 76, 296, 308, 560, 117, 158, 16},
      {"6", 60, 60, 58, 7, 72, 16, 32, 48, 56, 88, 216, 56, 60, 320, 332, 864, 117, 159, 24},
  };
  return rows;
}

namespace {

// Where a distribution keeps its shared libraries; searched after the
// program's folder and PATH.
const char* const kSystemLibraryFolders[] = {
    "/usr/lib/x86_64-linux-gnu",  "/usr/lib64",     "/usr/lib", "/lib/x86_64-linux-gnu", "/lib64",
    "/usr/lib/aarch64-linux-gnu", "/usr/local/lib",
};

pf::DllHandle load_library(const std::string& name, const std::string& near_folder) {
  pf::DllHandle h = pf::load_dll_search(name, near_folder);
  // The handle is tested before each folder is tried, so a hit near the program or in an earlier
  // folder is kept. If nothing matches, the empty handle is returned for the caller to test.
  for (const char* folder : kSystemLibraryFolders) {
    if (h) break;
    h = pf::load_dll_search(name, folder);
  }
  return h;
}

// Indexes the four-element handle arrays in resolve and load_ffmpeg, so the values must stay 0 to
// 3.
enum Lib { kUtil, kFormat, kCodec, kScale };

template <class F>
bool bind(const pf::DllHandle& h, const char* name, F& slot) {
  void* p = h.symbol(name);
  if (p == nullptr) return false;
  // The cast takes the pointer type from the slot. The compiler cannot compare it with the
  // library's real signature, so the declarations in FfmpegLibrary have to match FFmpeg's.
  slot = reinterpret_cast<F>(p);
  return true;
}

// Resolves the entry points in their fixed order; the first missing name.
const char* resolve(const pf::DllHandle libs[4], FfmpegLibrary& f) {
// One token serves as both the exported symbol and the member name, so members must be spelled
// exactly like FFmpeg's functions. The hidden return leaves resolve at the first missing one.
#define TREVIK_FFMPEG_BIND(lib, fn) \
  if (!bind(libs[lib], #fn, f.fn)) return #fn;
  TREVIK_FFMPEG_BIND(kUtil, avutil_version)
  TREVIK_FFMPEG_BIND(kUtil, av_frame_alloc)
  TREVIK_FFMPEG_BIND(kUtil, av_frame_free)
  TREVIK_FFMPEG_BIND(kUtil, av_frame_unref)
  TREVIK_FFMPEG_BIND(kUtil, av_frame_apply_cropping)
  TREVIK_FFMPEG_BIND(kUtil, av_strerror)
  TREVIK_FFMPEG_BIND(kUtil, av_dict_set)
  TREVIK_FFMPEG_BIND(kUtil, av_dict_free)
  TREVIK_FFMPEG_BIND(kUtil, av_log_set_level)
  TREVIK_FFMPEG_BIND(kUtil, av_frame_clone)
  TREVIK_FFMPEG_BIND(kUtil, av_hwdevice_ctx_create)
  TREVIK_FFMPEG_BIND(kUtil, av_buffer_ref)
  TREVIK_FFMPEG_BIND(kUtil, av_buffer_unref)
  TREVIK_FFMPEG_BIND(kUtil, av_hwdevice_ctx_alloc)
  TREVIK_FFMPEG_BIND(kUtil, av_hwdevice_ctx_init)
  TREVIK_FFMPEG_BIND(kUtil, av_hwframe_transfer_data)
  TREVIK_FFMPEG_BIND(kFormat, avformat_version)
  TREVIK_FFMPEG_BIND(kFormat, avformat_open_input)
  TREVIK_FFMPEG_BIND(kFormat, avformat_find_stream_info)
  TREVIK_FFMPEG_BIND(kFormat, av_find_best_stream)
  TREVIK_FFMPEG_BIND(kFormat, av_read_frame)
  TREVIK_FFMPEG_BIND(kFormat, avformat_close_input)
  TREVIK_FFMPEG_BIND(kCodec, avcodec_version)
  TREVIK_FFMPEG_BIND(kCodec, avcodec_alloc_context3)
  TREVIK_FFMPEG_BIND(kCodec, avcodec_parameters_to_context)
  TREVIK_FFMPEG_BIND(kCodec, avcodec_open2)
  TREVIK_FFMPEG_BIND(kCodec, avcodec_send_packet)
  TREVIK_FFMPEG_BIND(kCodec, avcodec_receive_frame)
  TREVIK_FFMPEG_BIND(kCodec, avcodec_free_context)
  TREVIK_FFMPEG_BIND(kCodec, av_packet_alloc)
  TREVIK_FFMPEG_BIND(kCodec, av_packet_free)
  TREVIK_FFMPEG_BIND(kCodec, av_packet_unref)
  TREVIK_FFMPEG_BIND(kScale, swscale_version)
  TREVIK_FFMPEG_BIND(kScale, sws_getContext)
  TREVIK_FFMPEG_BIND(kScale, sws_scale)
  TREVIK_FFMPEG_BIND(kScale, sws_freeContext)
  TREVIK_FFMPEG_BIND(kScale, sws_getCoefficients)
  TREVIK_FFMPEG_BIND(kScale, sws_getColorspaceDetails)
  TREVIK_FFMPEG_BIND(kScale, sws_setColorspaceDetails)
#undef TREVIK_FFMPEG_BIND
  return nullptr;
}

struct LoadedOnce {
  FfmpegLibrary library;
  std::string reason;
  bool ok = false;
};

LoadedOnce& loaded() {
  static LoadedOnce once;
  static std::once_flag flag;
  // Once call_once returns, the stored result is visible to the calling thread, so callers read it
  // without a lock.
  std::call_once(flag, [] { once.ok = load_ffmpeg(ffmpeg_releases(), once.library, once.reason); });
  return once;
}

}  // namespace

std::string ffmpeg_version_text(uint32_t version) {
  // The major sits above bit 16, the minor in bits 8 to 15 and the micro in the low byte: 3999588
  // gives "61.7.100".
  return std::to_string(version >> 16) + "." + std::to_string((version >> 8) & 255) + "." +
         std::to_string(version & 255);
}

std::string ffmpeg_error_text(const FfmpegLibrary& library, int code) {
  char text[256] = {};
  // A library that was never bound has a null pointer here, and a negative return means FFmpeg has
  // no text for the code; both fall through to the number.
  if (library.av_strerror != nullptr && library.av_strerror(code, text, sizeof(text)) >= 0) {
    text[sizeof(text) - 1] = '\0';
    return text;
  }
  return "error " + std::to_string(code);
}

bool load_ffmpeg(const std::vector<FfmpegRelease>& releases, FfmpegLibrary& out, std::string& error) {
  std::string tried;
  std::string last_reason;
  for (const FfmpegRelease& row : releases) {
    const std::string format_name = pf::versioned_dll_name("avformat", row.avformat_major);
    pf::DllHandle libs[4];
    libs[kFormat] = load_library(format_name, "");
    if (!libs[kFormat]) {
      tried += (tried.empty() ? "" : ", ") + format_name;
      continue;
    }
    const std::string format_path = libs[kFormat].path();
    const size_t cut = format_path.find_last_of("/\\");
    // "/usr/lib64/libavformat.so.61" gives "/usr/lib64". A path without a separator gives an empty
    // folder, the same search avformat itself had.
    const std::string folder = cut == std::string::npos ? std::string() : format_path.substr(0, cut);
    const std::string util_name = pf::versioned_dll_name("avutil", row.avutil_major);
    const std::string codec_name = pf::versioned_dll_name("avcodec", row.avcodec_major);
    const std::string scale_name = pf::versioned_dll_name("swscale", row.swscale_major);
    libs[kUtil] = load_library(util_name, folder);
    libs[kCodec] = load_library(codec_name, folder);
    libs[kScale] = load_library(scale_name, folder);
    const std::string* missing = !libs[kUtil]    ? &util_name
                                 : !libs[kCodec] ? &codec_name
                                 : !libs[kScale] ? &scale_name
                                                 : nullptr;
    if (missing != nullptr) {
      last_reason = std::string("FFmpeg ") + row.name + " is incomplete: " + format_name + " loaded, " +
                    *missing + " did not";
      continue;
    }
    // A fresh binding per release keeps pointers from a rejected set out of the result; the
    // caller's object is written on success only.
    FfmpegLibrary f;
    if (const char* lacking = resolve(libs, f); lacking != nullptr) {
      last_reason = std::string("FFmpeg's libraries lack ") + lacking;
      continue;
    }
    const unsigned vf = f.avformat_version(), vc = f.avcodec_version(), vu = f.avutil_version(),
                   vs = f.swscale_version();
    // The file name alone does not prove the release, so each library's own major is compared with
    // the row. Offsets applied to another major's structures would read the wrong fields.
    if (static_cast<int32_t>(vf >> 16) != row.avformat_major ||
        static_cast<int32_t>(vc >> 16) != row.avcodec_major ||
        static_cast<int32_t>(vu >> 16) != row.avutil_major ||
        static_cast<int32_t>(vs >> 16) != row.swscale_major) {
      last_reason = "FFmpeg's libraries are from different releases (libavformat " + ffmpeg_version_text(vf) +
                    ", libavcodec " + ffmpeg_version_text(vc) + ", libavutil " + ffmpeg_version_text(vu) +
                    ", libswscale " + ffmpeg_version_text(vs) + ")";
      continue;
    }
    f.release = row;
    f.description = std::string("FFmpeg ") + row.name + " (libavformat " + ffmpeg_version_text(vf) + ")";
    f.path = format_path;
    f.av_log_set_level(kAvLogQuiet);
    out = f;
    error.clear();
    return true;
  }
  // A set that was found but rejected says more than a list of absent names, so its reason wins.
  // If release 9 is incomplete and 8, 7 and 6 are absent, the message is about 9.
  error = !last_reason.empty() ? last_reason : "no FFmpeg libraries found (tried " + tried + ")";
  return false;
}

const FfmpegLibrary* ffmpeg_library(std::string& error) {
  LoadedOnce& once = loaded();
  if (!once.ok) {
    error = once.reason;
    return nullptr;
  }
  return &once.library;
}

std::string video_status_line() {
  std::string reason;
  // Triggers the load when nothing has asked for the binding yet.
  const FfmpegLibrary* f = ffmpeg_library(reason);
  if (f == nullptr) return "VIDEO off " + reason;
  return "VIDEO on " + f->description + (f->path.empty() ? std::string() : " from " + f->path);
}

}  // namespace trevik::vision
