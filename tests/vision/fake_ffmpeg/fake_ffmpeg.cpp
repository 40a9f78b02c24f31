// A small stand-in for FFmpeg's four libraries, for the video tests. One file
// exports all the entry points the engine binds and is installed under a
// release's four library names. Its records carry the fields the engine reads
// at release 9's offsets. A "video" is a text file of directives:
//
//   size W H | codecpar W H | format rgb24|yuv420p|nv12|p010le | frames N
//   nb_frames N | duration D | time_base NUM DEN | avg_rate NUM DEN
//   r_rate NUM DEN | format_duration US | colorspace C | color_range R
//   open_error CODE | info_error CODE | no_stream | delay N
//   send_error FRAME CODE | receive_error FRAME CODE | hw_receive_error FRAME CODE
//   resize_from FRAME W H | transfer_error CODE
//
// With a CUDA device set on the decoder, frames come as CUDA frames (their
// planes NV12 in host memory). Counters and switches are reached through
// fake_ffmpeg_stat and fake_ffmpeg_set.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/vision/fake_ffmpeg/fake_video.h"

// Imitates FFmpeg's C interface on zeroed memory blocks, without decoding anything. Opening a file
// parses its directives into a Video, which the format context owns and the codec parameters point
// to. Reading then hands out packets that carry just a frame number, the decoder queues those
// numbers, and receiving one paints the picture for it with fake_pixel. Parameters must be copied
// to the codec context before packets are sent, and the format context must stay open while
// decoding goes on. Counters and test switches share one locked map.
#define EXPORT extern "C" __attribute__((visibility("default")))

using trevik::vision::testing::fake_pixel;

namespace {

// Release 9's offsets.
constexpr size_t kFormatDuration = 104, kNbStreams = 44, kStreams = 48;
constexpr size_t kCodecpar = 16, kTimeBase = 32, kStreamDuration = 48, kNbFrames = 56, kAvgRate = 88,
                 kRRate = 204;
constexpr size_t kParWidth = 72, kParHeight = 76;
constexpr size_t kColorRange = 280, kColorspace = 292, kHwDevice = 560;
constexpr int kCuda = 117, kP010 = 158, kNv12 = 23, kYuv420p = 0, kRgb24 = 2, kYuv420p10 = 62;
constexpr int kEof = -541478725, kEagain = -11;

// Private slots of the fake's records.
constexpr size_t kFormatVideo = 2048, kParVideo = 400, kCodecDecoder = 1500, kFramePlanes = 900,
                 kPacketNumber = 64;

// Guards g_stats. count, record and setting each take it for themselves and it is not recursive,
// so none of them may be called while it is held.
std::mutex g_lock;
std::map<std::string, int> g_stats;

void count(const std::string& name, int add = 1) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_stats[name] += add;
}
void record(const std::string& name, int value) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_stats[name] = value;
}
// Looks the name up without inserting it; a name never set or counted reads as 0, which leaves a
// switch off.
int setting(const std::string& name) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = g_stats.find(name);
  return it == g_stats.end() ? 0 : it->second;
}

template <class T>
void put(void* p, size_t at, T v) {
  // Copying bytes lets any type sit at any offset of an untyped block, with no alignment or
  // aliasing rules to meet.
  std::memcpy(static_cast<uint8_t*>(p) + at, &v, sizeof(T));
}
template <class T>
T get(const void* p, size_t at) {
  T v;
  std::memcpy(&v, static_cast<const uint8_t*>(p) + at, sizeof(T));
  return v;
}

// Holds both the parsed directives and the reading state of one open file. A value of -1 in par_w
// or nb_frames means "not given" and is replaced at the end of parse.
struct Video {
  int w = 64, h = 64, par_w = -1, par_h = -1;
  std::string format = "rgb24";
  int64_t frames = 0, nb_frames = -1, duration = 0, format_duration = 0;
  int tb_num = 1, tb_den = 30, avg_num = 30, avg_den = 1, r_num = 0, r_den = 0;
  int colorspace = 1, color_range = 0;
  int open_error = 0, info_error = 0, delay = 0, transfer_error = 0;
  bool no_stream = false;
  // Keyed by frame number, so several frames of one video can fail with different codes.
  std::map<int64_t, int> send_error, receive_error, hw_receive_error;
  int64_t resize_from = -1;
  int resize_w = 0, resize_h = 0;
  int64_t next_packet = 0;
  // These blocks come from calloc and have no destructor here; avformat_close_input frees them
  // before it deletes the Video.
  uint8_t* stream = nullptr;
  uint8_t* params = nullptr;
  // The format context stores the address of this array, so it has to live as long as the Video
  // itself.
  uint8_t* stream_list[1] = {nullptr};
};

struct Decoder {
  // Borrowed from the format context; freeing the decoder leaves it alone.
  Video* video = nullptr;
  std::deque<int64_t> pending;
  bool flushed = false;
};

// Owns the pixels that a frame's plane pointers refer to. The frame keeps a pointer to it in a
// private slot so that free_planes can release it.
struct Planes {
  std::vector<uint8_t> plane[3];
};

// Returns false only if the file cannot be opened. Unknown directives are skipped, and a repeated
// one overrides the earlier value.
bool parse(const char* path, Video& v) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string key;
    s >> key;
    if (key == "size")
      s >> v.w >> v.h;
    else if (key == "codecpar")
      s >> v.par_w >> v.par_h;
    else if (key == "format")
      s >> v.format;
    else if (key == "frames")
      s >> v.frames;
    else if (key == "nb_frames")
      s >> v.nb_frames;
    else if (key == "duration")
      s >> v.duration;
    else if (key == "time_base")
      s >> v.tb_num >> v.tb_den;
    else if (key == "avg_rate")
      s >> v.avg_num >> v.avg_den;
    else if (key == "r_rate")
      s >> v.r_num >> v.r_den;
    else if (key == "format_duration")
      s >> v.format_duration;
    else if (key == "colorspace")
      s >> v.colorspace;
    else if (key == "color_range")
      s >> v.color_range;
    else if (key == "open_error")
      s >> v.open_error;
    else if (key == "info_error")
      s >> v.info_error;
    else if (key == "no_stream")
      v.no_stream = true;
    else if (key == "delay")
      s >> v.delay;
    else if (key == "transfer_error")
      s >> v.transfer_error;
    else if (key == "send_error" || key == "receive_error" || key == "hw_receive_error") {
      int64_t frame;
      int code;
      // A line "send_error 3 -22" makes packet 3 fail with -22 and leaves other packets alone.
      s >> frame >> code;
      (key == "send_error"      ? v.send_error
       : key == "receive_error" ? v.receive_error
                                : v.hw_receive_error)[frame] = code;
    } else if (key == "resize_from")
      s >> v.resize_from >> v.resize_w >> v.resize_h;
  }
  // The declared count follows the real one unless the file sets it: "frames 10" alone declares
  // 10, while adding "nb_frames 0" declares 0 and still delivers ten packets.
  if (v.nb_frames < 0) v.nb_frames = v.frames;
  if (v.par_w < 0) v.par_w = v.w, v.par_h = v.h;
  return true;
}

int format_number(const std::string& f) {
  if (f == "yuv420p") return kYuv420p;
  if (f == "nv12") return kNv12;
  if (f == "p010le") return kP010;
  return kRgb24;
}

void free_planes(void* frame) {
  // The slot must hold null or a live Planes, so a frame has to start as zeroed memory. Clearing
  // the whole record afterwards makes a second call harmless.
  delete get<Planes*>(frame, kFramePlanes);
  std::memset(frame, 0, 1024);
}

// Fills a frame with picture n in the given format (CUDA frames hold NV12).
void fill_frame(void* frame, const Video& v, int64_t n, int format) {
  free_planes(frame);
  int w = v.w, h = v.h;
  // The size can change in mid-stream: with "resize_from 5 32 16", pictures 0 to 4 keep the first
  // size and picture 5 onwards is 32 x 16.
  if (v.resize_from >= 0 && n >= v.resize_from) w = v.resize_w, h = v.resize_h;
  auto* p = new Planes;
  // Chroma sizes round up, so a picture 5 wide has 3 chroma columns and its last column is still
  // covered.
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  const int layout = format == kCuda ? kNv12 : format;
  int strides[3] = {0, 0, 0};
  if (layout == kRgb24) {
    // Rows are padded on purpose beyond their pixels, 197 bytes for 192 at width 64. A reader that
    // steps by width instead of stride gets shifted rows.
    strides[0] = w * 3 + 5;
    p->plane[0].assign(static_cast<size_t>(strides[0]) * h, 0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) p->plane[0][y * strides[0] + x * 3 + c] = fake_pixel(n, x, y, c);
  } else if (layout == kYuv420p) {
    strides[0] = w + 3;
    strides[1] = strides[2] = cw + 1;
    p->plane[0].assign(static_cast<size_t>(strides[0]) * h, 0);
    p->plane[1].assign(static_cast<size_t>(strides[1]) * ch, 0);
    p->plane[2].assign(static_cast<size_t>(strides[2]) * ch, 0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) p->plane[0][y * strides[0] + x] = fake_pixel(n, x, y, 0);
    for (int y = 0; y < ch; ++y)
      for (int x = 0; x < cw; ++x) {
        // Each chroma sample takes the value of the top left pixel of its 2 x 2 block, which gives
        // tests an exact value to expect.
        p->plane[1][y * strides[1] + x] = fake_pixel(n, 2 * x, 2 * y, 1);
        p->plane[2][y * strides[2] + x] = fake_pixel(n, 2 * x, 2 * y, 2);
      }
  } else {
    const bool wide = layout == kP010;
    const int e = wide ? 2 : 1;
    strides[0] = w * e + 6;
    // The second plane holds the two chroma channels in turn, so a row has 2 * cw samples of e
    // bytes each.
    strides[1] = cw * 2 * e + 6;
    p->plane[0].assign(static_cast<size_t>(strides[0]) * h, 0);
    p->plane[1].assign(static_cast<size_t>(strides[1]) * ch, 0);
    auto store = [&](std::vector<uint8_t>& plane, size_t at, uint8_t v8) {
      if (!wide) {
        plane[at] = v8;
      } else {
        // P010 keeps ten bits at the top of a 16-bit word. A value of 200 becomes 803 and is
        // stored as 51392; shifting right by 6 and then by 2 gives 200 again. The largest, 1023 <<
        // 6, still fits.
        const uint16_t s = static_cast<uint16_t>((v8 * 4 + 3) << 6);
        std::memcpy(&plane[at], &s, 2);
      }
    };
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        store(p->plane[0], static_cast<size_t>(y) * strides[0] + x * e, fake_pixel(n, x, y, 0));
    for (int y = 0; y < ch; ++y)
      for (int x = 0; x < cw; ++x) {
        store(p->plane[1], static_cast<size_t>(y) * strides[1] + 2 * x * e, fake_pixel(n, 2 * x, 2 * y, 1));
        store(p->plane[1], static_cast<size_t>(y) * strides[1] + (2 * x + 1) * e,
              fake_pixel(n, 2 * x, 2 * y, 2));
      }
  }
  for (int i = 0; i < 3; ++i) {
    // Planes the layout does not use get a null pointer and, below, a stride of 0.
    put<uint8_t*>(frame, 8 * i, p->plane[i].empty() ? nullptr : p->plane[i].data());
    put<int32_t>(frame, 64 + 4 * i, strides[i]);
  }
  put<int32_t>(frame, 104, w);
  put<int32_t>(frame, 108, h);
  // A CUDA frame reports kCuda here although its planes are laid out as NV12.
  put<int32_t>(frame, 116, format);
  put<int32_t>(frame, kColorRange, v.color_range);
  put<int32_t>(frame, kColorspace, v.colorspace);
  put<int64_t>(frame, 1000, n);
  put<Planes*>(frame, kFramePlanes, p);
}

void copy_frame(void* dst, const void* src, int format) {
  free_planes(dst);
  // This also copies the source's plane pointers and its Planes slot. They must be replaced by the
  // deep copy below, or both frames would free the same pixels. Source and destination must be
  // different frames, as the destination is cleared first.
  std::memcpy(dst, src, 1024);
  const Planes* from = get<Planes*>(src, kFramePlanes);
  auto* p = new Planes(*from);
  for (int i = 0; i < 3; ++i) put<uint8_t*>(dst, 8 * i, p->plane[i].empty() ? nullptr : p->plane[i].data());
  put<Planes*>(dst, kFramePlanes, p);
  put<int32_t>(dst, 116, format);
}

struct Sws {
  int w, h, format, src_range = 0;
};

unsigned version_of(int index, unsigned fallback) {
  const char* v = std::getenv("FAKE_FFMPEG_VERSIONS");  // "avformat,avcodec,avutil,swscale"
  unsigned majors[4] = {63, 63, 61, 10};
  // Reading stops at the first field that does not match, and the rest keep their defaults:
  // "62,62" changes just avformat and avcodec.
  if (v != nullptr) std::sscanf(v, "%u,%u,%u,%u", &majors[0], &majors[1], &majors[2], &majors[3]);
  (void)fallback;
  // Packs major, minor and micro as FFmpeg does, so a caller gets the major back with a shift by
  // 16.
  return (majors[index] << 16) | (1u << 8) | 100u;
}

}  // namespace

// ---- test controls
EXPORT int fake_ffmpeg_stat(const char* name) {
  return setting(name);
}
EXPORT void fake_ffmpeg_set(const char* name, int value) {
  record(name, value);
}
EXPORT void fake_ffmpeg_reset() {
  std::lock_guard<std::mutex> guard(g_lock);
  // Clears the switches along with the counters, so a test has to set its switches after the
  // reset.
  g_stats.clear();
}

// ---- libavutil
EXPORT unsigned avutil_version() {
  return version_of(2, 61);
}
EXPORT void* av_frame_alloc() {
  if (setting("frame_alloc_fail") != 0) return nullptr;
  // Zeroed memory is required here: free_planes later reads the Planes slot even if the frame was
  // never filled.
  return std::calloc(1, 1024);
}
EXPORT void av_frame_unref(void* f) {
  if (f != nullptr) free_planes(f);
}
EXPORT void av_frame_free(void** f) {
  if (f == nullptr || *f == nullptr) return;
  free_planes(*f);
  std::free(*f);
  *f = nullptr;
  // Reached only for a real frame, so null calls do not disturb the count.
  count("frames_freed");
}
EXPORT int av_frame_apply_cropping(void*, int) {
  return 0;
}
EXPORT int av_strerror(int code, char* buf, size_t size) {
  std::snprintf(buf, size, "fake error %d", code);
  return 0;
}
EXPORT int av_dict_set(void** m, const char* key, const char* value, int) {
  // The dictionary is created by the first entry, as callers start from a null pointer. Behind the
  // opaque pointer is a std::map, which the open functions and av_dict_free cast back to.
  if (*m == nullptr) *m = new std::map<std::string, std::string>;
  (*static_cast<std::map<std::string, std::string>*>(*m))[key] = value;
  return 0;
}
EXPORT void av_dict_free(void** m) {
  delete static_cast<std::map<std::string, std::string>*>(*m);
  *m = nullptr;
}
EXPORT void av_log_set_level(int level) {
  record("log_level", level);
}
EXPORT void* av_frame_clone(const void* f) {
  void* c = std::calloc(1, 1024);
  // The clone gets its own pixels and keeps the source's format, so it outlives an unref of the
  // original.
  copy_frame(c, f, get<int32_t>(f, 116));
  count("frames_cloned");
  return c;
}
static void* new_device() {
  void* ref = std::calloc(1, 64);
  void* ctx = std::calloc(1, 64);
  void* hw = std::calloc(1, 64);
  // Rebuilds the chain the engine follows: the reference points to the device context at offset 8,
  // which points to the hardware record at offset 16.
  put<void*>(ctx, 16, hw);
  put<void*>(ref, 8, ctx);
  return ref;
}
EXPORT int av_hwdevice_ctx_create(void** ref, int, const char*, void*, int) {
  // Counted before the error switch is read, so failed attempts are included.
  count("hw_creates");
  if (int code = setting("hw_create_error"); code != 0) return code;
  *ref = new_device();
  return 0;
}
EXPORT void* av_buffer_ref(const void* ref) {
  void* r = std::calloc(1, 64);
  // Copies the reference and not the device, so both references lead to the same context.
  std::memcpy(r, ref, 64);
  return r;
}
EXPORT void av_buffer_unref(void** ref) {
  std::free(*ref);
  *ref = nullptr;
}
EXPORT void* av_hwdevice_ctx_alloc(int) {
  return new_device();
}
EXPORT int av_hwdevice_ctx_init(void* ref) {
  void* hw = get<void*>(get<void*>(ref, 8), 16);
  // The caller has to store its CUDA context in the hardware record before this call. Stats are
  // ints, so only the low 31 bits are kept: 0x7fff80001234 is recorded as 0x1234.
  record("cuda_context_low", static_cast<int>(reinterpret_cast<uintptr_t>(get<void*>(hw, 0)) & 0x7fffffff));
  return 0;
}
EXPORT int av_hwframe_transfer_data(void* dst, const void* src, int) {
  if (int code = setting("transfer_error"); code != 0) return code;
  // CUDA frames already hold NV12 in host memory, so the transfer is a copy with the format field
  // changed.
  copy_frame(dst, src, kNv12);
  count("transfers");
  return 0;
}

// ---- libavformat
EXPORT unsigned avformat_version() {
  return version_of(0, 63);
}
EXPORT int avformat_open_input(void** ps, const char* url, const void*, void** options) {
  std::string whitelist;
  if (options != nullptr && *options != nullptr) {
    auto& m = *static_cast<std::map<std::string, std::string>*>(*options);
    if (m.count("protocol_whitelist") != 0) whitelist = m["protocol_whitelist"];
  }
  // Recorded before the file is parsed, so a test can check the option even when the open fails.
  record("whitelist_file", whitelist == "file" ? 1 : 0);
  auto* v = new Video;
  if (!parse(url, *v)) {
    delete v;
    *ps = nullptr;
    return -2;
  }
  if (v->open_error != 0) {
    // The code is saved first because the Video that holds it is deleted on the next line.
    const int code = v->open_error;
    delete v;
    *ps = nullptr;
    return code;
  }
  auto* ctx = static_cast<uint8_t*>(std::calloc(1, 4096));
  v->stream = static_cast<uint8_t*>(std::calloc(1, 1024));
  v->params = static_cast<uint8_t*>(std::calloc(1, 512));
  v->stream_list[0] = v->stream;
  // The size in the parameters can differ from that of the decoded pictures if the file has a
  // codecpar line.
  put<int32_t>(v->params, kParWidth, v->par_w);
  put<int32_t>(v->params, kParHeight, v->par_h);
  // The link avcodec_parameters_to_context follows to give the decoder its Video.
  put<Video*>(v->params, kParVideo, v);
  put<void*>(v->stream, kCodecpar, v->params);
  put<int32_t>(v->stream, kTimeBase, v->tb_num);
  put<int32_t>(v->stream, kTimeBase + 4, v->tb_den);
  put<int64_t>(v->stream, kStreamDuration, v->duration);
  put<int64_t>(v->stream, kNbFrames, v->nb_frames);
  put<int32_t>(v->stream, kAvgRate, v->avg_num);
  put<int32_t>(v->stream, kAvgRate + 4, v->avg_den);
  put<int32_t>(v->stream, kRRate, v->r_num);
  put<int32_t>(v->stream, kRRate + 4, v->r_den);
  put<uint32_t>(ctx, kNbStreams, 1);
  put<uint8_t**>(ctx, kStreams, v->stream_list);
  put<int64_t>(ctx, kFormatDuration, v->format_duration);
  put<Video*>(ctx, kFormatVideo, v);
  *ps = ctx;
  // Only successful opens count, and closes counts each real close, so equal numbers mean that no
  // context was left open.
  count("opens");
  return 0;
}
EXPORT int avformat_find_stream_info(void* ctx, void**) {
  return get<Video*>(ctx, kFormatVideo)->info_error;
}
EXPORT int av_find_best_stream(void* ctx, int, int, int, const void** decoder, int) {
  static const int fake_codec = 1;
  if (get<Video*>(ctx, kFormatVideo)->no_stream) return -1381258232;
  *decoder = &fake_codec;
  return 0;
}
EXPORT int av_read_frame(void* ctx, void* pkt) {
  Video* v = get<Video*>(ctx, kFormatVideo);
  // The end depends on frames alone; a different nb_frames or duration does not move it.
  if (v->next_packet >= v->frames) return kEof;
  // Stream index 0, the same index av_find_best_stream returns.
  put<int32_t>(pkt, 36, 0);
  put<int64_t>(pkt, kPacketNumber, v->next_packet++);
  count("packets_read");
  return 0;
}
EXPORT void avformat_close_input(void** ctx) {
  if (*ctx == nullptr) return;
  Video* v = get<Video*>(*ctx, kFormatVideo);
  std::free(v->stream);
  std::free(v->params);
  // A decoder may still point to this Video. Freeing that decoder later is fine, but sending to it
  // or receiving from it is not.
  delete v;
  std::free(*ctx);
  *ctx = nullptr;
  count("closes");
}

// ---- libavcodec
EXPORT unsigned avcodec_version() {
  return version_of(1, 63);
}
EXPORT void* avcodec_alloc_context3(const void*) {
  void* c = std::calloc(1, 2048);
  put<Decoder*>(c, kCodecDecoder, new Decoder);
  return c;
}
EXPORT int avcodec_parameters_to_context(void* c, const void* par) {
  // Until this runs the decoder's video is null, and sending a packet or receiving a queued
  // picture would dereference it.
  get<Decoder*>(c, kCodecDecoder)->video = get<Video*>(par, kParVideo);
  return 0;
}
EXPORT int avcodec_open2(void* c, const void*, void** options) {
  int threads = 0;
  if (options != nullptr && *options != nullptr) {
    auto& m = *static_cast<std::map<std::string, std::string>*>(*options);
    // A missing or non-numeric value, such as "auto", is recorded as 0.
    threads = std::atoi(m["threads"].c_str());
  }
  record("threads", threads);
  // The device has to be in the context before opening for this to read 1. Receiving looks at the
  // slot again for each picture.
  record("hw_device_set", get<void*>(c, kHwDevice) != nullptr ? 1 : 0);
  return 0;
}
EXPORT int avcodec_send_packet(void* c, const void* pkt) {
  Decoder* d = get<Decoder*>(c, kCodecDecoder);
  if (pkt == nullptr) {
    // A null packet starts the drain: from here on the delay no longer holds pictures back.
    d->flushed = true;
    return 0;
  }
  const int64_t n = get<int64_t>(pkt, kPacketNumber);
  // A failed packet is not queued, so its picture never comes out while later ones still do.
  if (auto it = d->video->send_error.find(n); it != d->video->send_error.end()) return it->second;
  d->pending.push_back(n);
  return 0;
}
EXPORT int avcodec_receive_frame(void* c, void* frame) {
  Decoder* d = get<Decoder*>(c, kCodecDecoder);
  const bool hw = get<void*>(c, kHwDevice) != nullptr;
  // Until the flush, a picture comes out only while more than delay are queued. With "delay 2",
  // two packets give EAGAIN and the third releases picture 0; after the flush the last two follow,
  // and then end of file.
  if (d->pending.empty() || (!d->flushed && static_cast<int>(d->pending.size()) <= d->video->delay))
    return d->flushed ? kEof : kEagain;
  const int64_t n = d->pending.front();
  // Removed before the error checks, so a failing picture is used up and the next call moves on to
  // the one after it.
  d->pending.pop_front();
  if (auto it = d->video->receive_error.find(n); it != d->video->receive_error.end()) return it->second;
  // These errors apply only with a CUDA device set, so the same file can fail in hardware and
  // still decode in software.
  if (hw) {
    if (auto it = d->video->hw_receive_error.find(n); it != d->video->hw_receive_error.end())
      return it->second;
  }
  fill_frame(frame, *d->video, n, hw ? kCuda : format_number(d->video->format));
  // av_hwframe_transfer_data sees only frames, so the file's error is passed on through the shared
  // switch. It stays set until it is overwritten or reset.
  if (hw && d->video->transfer_error != 0) record("transfer_error", d->video->transfer_error);
  return 0;
}
EXPORT void avcodec_free_context(void** c) {
  if (*c == nullptr) return;
  delete get<Decoder*>(*c, kCodecDecoder);
  // The context frees the reference stored in its device slot, so a caller that needs the device
  // afterwards must hold a reference of its own.
  if (void* hw = get<void*>(*c, kHwDevice); hw != nullptr) std::free(hw);
  std::free(*c);
  *c = nullptr;
}
EXPORT void* av_packet_alloc() {
  return std::calloc(1, 128);
}
EXPORT void av_packet_free(void** p) {
  std::free(*p);
  *p = nullptr;
}
EXPORT void av_packet_unref(void* p) {
  std::memset(p, 0, 128);
}

// ---- libswscale
EXPORT unsigned swscale_version() {
  return version_of(3, 10);
}
EXPORT void* sws_getContext(int w, int h, int format, int, int, int, int, void*, void*, const double*) {
  // NV12 and P010 are refused, so a caller has to unpack them into a planar format first.
  if (format != kRgb24 && format != kYuv420p && format != kYuv420p10) return nullptr;
  count("sws_contexts");
  return new Sws{w, h, format};
}
EXPORT int sws_scale(void* ctx, const uint8_t* const* src, const int* stride, int y0, int rows,
                     uint8_t* const* dst, const int* dst_stride) {
  const Sws* s = static_cast<Sws*>(ctx);
  // Rows count from the top of the picture in source and destination alike, so both pointers must
  // mark the start of the whole picture even if y0 is not 0.
  for (int y = y0; y < y0 + rows; ++y)
    for (int x = 0; x < s->w; ++x) {
      uint8_t* out = dst[0] + static_cast<size_t>(y) * dst_stride[0] + x * 3;
      if (s->format == kRgb24) {
        std::memcpy(out, src[0] + static_cast<size_t>(y) * stride[0] + x * 3, 3);
      } else if (s->format == kYuv420p) {
        // The three channels are copied as they are, without colour conversion, so the output can
        // be compared with fake_pixel directly. Pixels (4, 2) and (5, 3) share the chroma sample
        // at (2, 1).
        out[0] = src[0][y * stride[0] + x];
        out[1] = src[1][(y / 2) * stride[1] + x / 2];
        out[2] = src[2][(y / 2) * stride[2] + x / 2];
      } else {
        uint16_t a, b, c;
        std::memcpy(&a, src[0] + y * stride[0] + 2 * x, 2);
        std::memcpy(&b, src[1] + (y / 2) * stride[1] + 2 * (x / 2), 2);
        std::memcpy(&c, src[2] + (y / 2) * stride[2] + 2 * (x / 2), 2);
        // Here the ten bits sit at the bottom of the word, unlike P010, so 803 >> 2 gives 200.
        out[0] = static_cast<uint8_t>(a >> 2);
        out[1] = static_cast<uint8_t>(b >> 2);
        out[2] = static_cast<uint8_t>(c >> 2);
      }
    }
  // With the switch on, one row too few is reported although all rows were written, which
  // exercises the caller's check of the result.
  return setting("sws_short") != 0 ? rows - 1 : rows;
}
EXPORT void sws_freeContext(void* ctx) {
  if (ctx != nullptr) count("sws_freed");
  delete static_cast<Sws*>(ctx);
}
EXPORT const int* sws_getCoefficients(int colorspace) {
  static const int tables[16][4] = {};
  record("last_colorspace", colorspace);
  // The mask keeps the index inside the 16 rows, so 20 picks row 4, while the record above keeps
  // the number as it was passed.
  return tables[colorspace & 15];
}
EXPORT int sws_getColorspaceDetails(void* ctx, int** inv, int* src_range, int** table, int* dst_range, int* b,
                                    int* c, int* s) {
  static int t[4] = {};
  *inv = t;
  *table = t;
  *src_range = static_cast<Sws*>(ctx)->src_range;
  *dst_range = 1;
  *b = *c = *s = 0;
  return 0;
}
EXPORT int sws_setColorspaceDetails(void* ctx, const int*, int src_range, const int*, int, int, int, int) {
  static_cast<Sws*>(ctx)->src_range = src_range;
  // Scaling does not use the range; a test sees it through this record or through
  // sws_getColorspaceDetails.
  record("last_src_range", src_range);
  count("colour_sets");
  return 0;
}
