// Video input against the fake FFmpeg library.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/cpu_topology.h"
#include "platform/dll.h"
#include "tests/vision/fake_ffmpeg/fake_video.h"
#include "vision/input/ffmpeg_library.h"
#include "vision/input/video.h"

namespace trevik::vision {
namespace {

namespace fs = std::filesystem;
using testing::fake_pixel;
using testing::fake_subsampled_rgb;

// A temporary folder put first on PATH for the life of the object.
class Scratch {
 public:
  // The process id, the test's name and a running number make the folder's name, so neither test
  // programs run side by side nor two objects in one program share a folder.
  explicit Scratch(const std::string& name) {
    static int serial = 0;
    dir_ = fs::temp_directory_path() /
           ("trevik_ffmpeg_" + std::to_string(::getpid()) + "_" + name + "_" + std::to_string(serial++));
    fs::create_directories(dir_);
    // The value is copied into a string because a later setenv may invalidate the pointer getenv
    // returned. An unset PATH is kept as an empty one.
    const char* path = std::getenv("PATH");
    saved_ = path == nullptr ? "" : path;
  }
  // Objects must not overlap in life: each puts back the PATH it found when it was made, so
  // destroying them in the wrong order would leave a removed folder on PATH.
  ~Scratch() {
    ::setenv("PATH", saved_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // PATH = the given folders, then what it was.
  void path_first(const std::vector<fs::path>& folders) {
    // The list is built on saved_, not on the current PATH, so each call replaces the one before:
    // after {a} and then {b}, PATH is b and the saved value, without a. An empty list gives back
    // the saved value.
    std::string p;
    for (const fs::path& f : folders) p += f.string() + ":";
    ::setenv("PATH", (p + saved_).c_str(), 1);
  }
  // Asking for the same name again returns the same folder, since create_directories accepts one
  // that exists; the first loader test does so with "empty".
  fs::path folder(const std::string& name) {
    fs::create_directories(dir_ / name);
    return dir_ / name;
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  std::string saved_;
};

// A private copy of a library in the folder: a file the process has not
// loaded yet, so that it loads from here and reports this folder as its own.
fs::path fresh_copy(const fs::path& folder, const char* file) {
  // The prefix keeps the copy itself from being found under a release's name; a search meets it
  // only through a symlink. A second copy of the same library into one folder overwrites the
  // first.
  const fs::path copy = folder / ("copy_of_" + fs::path(file).filename().string());
  fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
  return copy;
}

// Installs a library under a release's names (a symlink each to one private
// copy, so that the four names load one instance).
void install(const fs::path& folder, const FfmpegRelease& row, const char* library = TREVIK_FAKE_FFMPEG,
             bool with_swscale = true) {
  // create_symlink throws when the name is taken, so a folder takes one install of a given
  // release. The loader tells libraries apart by file, not by name, which is what makes the four
  // links a single instance.
  const fs::path file = fresh_copy(folder, library);
  fs::create_symlink(file, folder / platform::versioned_dll_name("avformat", row.avformat_major));
  fs::create_symlink(file, folder / platform::versioned_dll_name("avcodec", row.avcodec_major));
  fs::create_symlink(file, folder / platform::versioned_dll_name("avutil", row.avutil_major));
  if (with_swscale)
    fs::create_symlink(file, folder / platform::versioned_dll_name("swscale", row.swscale_major));
}

// The reference points into what ffmpeg_releases() returns, which must outlive this call. An
// unknown name is a mistake in the test itself, and with no row to return the whole program stops.
const FfmpegRelease& row(const char* name) {
  for (const FfmpegRelease& r : ffmpeg_releases())
    if (std::string(r.name) == name) return r;
  std::abort();
}

// Sets the versions the fake reports, in the order libavformat, libavcodec, libavutil, libswscale,
// for the life of the object. The destructor removes the variable instead of restoring it, so
// these objects must not be nested.
struct VersionsEnv {
  explicit VersionsEnv(const char* v) { ::setenv("FAKE_FFMPEG_VERSIONS", v, 1); }
  ~VersionsEnv() { ::unsetenv("FAKE_FFMPEG_VERSIONS"); }
};

// Tests that expect nothing to be found, or the fake to be found by the process-wide search, would
// see a real library instead, so they are skipped when this is true. Finding libavformat alone is
// enough.
bool system_has_a_release() {
  for (const FfmpegRelease& r : ffmpeg_releases())
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib", "/usr/local/lib"})
      if (fs::exists(fs::path(dir) / platform::versioned_dll_name("avformat", r.avformat_major))) return true;
  return false;
}

TEST(FfmpegLoader, SearchOrderAndTheTriedList) {
  if (system_has_a_release()) GTEST_SKIP() << "this machine has a supported FFmpeg release installed";
  Scratch s("none");
  // With an empty folder in front and no release on the machine, each row fails at libavformat.
  // The error therefore lists the names in the order the rows are tried, newest first.
  s.path_first({s.folder("empty")});
  FfmpegLibrary lib;
  std::string error;
  EXPECT_FALSE(load_ffmpeg(ffmpeg_releases(), lib, error));
  EXPECT_EQ(error,
            "no FFmpeg libraries found (tried libavformat.so.63, libavformat.so.62, libavformat.so.61, "
            "libavformat.so.60)");

  // Only release 6: rows 9, 8 and 7 are passed over.
  const fs::path six = s.folder("six");
  install(six, row("6"));
  s.path_first({s.folder("empty"), six});
  // Without this the fake reports release 9's versions, as the FakeVideo tests rely on, and the
  // names found here would not match the versions reported. It has to be set before the load.
  VersionsEnv v("60,60,58,7");
  ASSERT_TRUE(load_ffmpeg(ffmpeg_releases(), lib, error)) << error;
  EXPECT_STREQ(lib.release.name, "6");
  EXPECT_EQ(lib.release.format_duration, 72u);
  EXPECT_EQ(lib.description, "FFmpeg 6 (libavformat 60.1.100)");
  EXPECT_EQ(lib.path, (six / "libavformat.so.60").string());
  EXPECT_NE(lib.sws_setColorspaceDetails, nullptr);
  // Loading the same name from the same folder gives the instance the loader already holds, so the
  // fake's own lookup function sees what load_ffmpeg did to it, here the log level it set.
  auto stat = reinterpret_cast<int (*)(const char*)>(
      platform::load_dll_search("libavformat.so.60", six.string()).symbol("fake_ffmpeg_stat"));
  ASSERT_NE(stat, nullptr);
  EXPECT_EQ(stat("log_level"), -8);
}

TEST(FfmpegLoader, IncompleteMixedAndLackingSets) {
  Scratch s("sets");
  FfmpegLibrary lib;
  std::string error;
  // Release 7 without libswscale, nothing else.
  const fs::path seven = s.folder("seven");
  // No VersionsEnv is needed although the fake reports release 9 by default: the set already fails
  // for want of libswscale, before versions matter. The message names one library that loaded and
  // the one that did not.
  install(seven, row("7"), TREVIK_FAKE_FFMPEG, false);
  s.path_first({seven});
  EXPECT_FALSE(load_ffmpeg({row("7")}, lib, error));
  EXPECT_EQ(error, "FFmpeg 7 is incomplete: libavformat.so.61 loaded, libswscale.so.8 did not");

  // Release 8 whose libavcodec reports another major; the reason stands when no later row loads.
  const fs::path eight = s.folder("eight");
  install(eight, row("8"));
  s.path_first({eight});
  {
    // The file names all fit release 8, so only the reported versions can give the mix away: the
    // second number, libavcodec's, is 61 beside libavformat's 62. The block ends the setting
    // before the release 9 case below, which needs the default.
    VersionsEnv v("62,61,60,9");
    EXPECT_FALSE(load_ffmpeg({row("8"), row("6")}, lib, error));
    EXPECT_EQ(error,
              "FFmpeg's libraries are from different releases (libavformat 62.1.100, libavcodec 61.1.100, "
              "libavutil 60.1.100, libswscale 9.1.100)");
  }

  // A libavutil of the right name without the entry points.
  const fs::path nine = s.folder("nine");
  const fs::path fake = fresh_copy(nine, TREVIK_FAKE_FFMPEG);
  fs::create_symlink(fake, nine / "libavformat.so.63");
  fs::create_symlink(fake, nine / "libavcodec.so.63");
  fs::create_symlink(fake, nine / "libswscale.so.10");
  // The partial library reports 61.1.100, the major its file name promises, so the version is no
  // ground for refusal. What fails is the lookup of a function, and the error names it.
  fs::create_symlink(fresh_copy(nine, TREVIK_FAKE_FFMPEG_PARTIAL), nine / "libavutil.so.61");
  s.path_first({nine});
  EXPECT_FALSE(load_ffmpeg({row("9")}, lib, error));
  EXPECT_EQ(error, "FFmpeg's libraries lack av_frame_alloc");
}

TEST(FfmpegLoader, CompanionsComeFromTheAvformatFolderFirst) {
  Scratch s("near");
  // PATH: first a folder holding only a broken libavutil, then the full set.
  const fs::path broken = s.folder("broken"), full = s.folder("full");
  // A search along PATH alone would meet this libavutil first and fail for its lacking functions,
  // as in the test above. The load can succeed only if libavutil is taken from the folder where
  // libavformat was found.
  fs::create_symlink(fresh_copy(broken, TREVIK_FAKE_FFMPEG_PARTIAL), broken / "libavutil.so.61");
  install(full, row("9"));
  s.path_first({broken, full});
  FfmpegLibrary lib;
  std::string error;
  ASSERT_TRUE(load_ffmpeg({row("9")}, lib, error)) << error;
  EXPECT_EQ(lib.path, (full / "libavformat.so.63").string());
}

TEST(FfmpegLoader, VersionAndErrorTexts) {
  // The packed number holds the major from bit 16 up, the minor in bits 8 to 15 and the micro in
  // the low 8 bits.
  EXPECT_EQ(ffmpeg_version_text((61u << 16) | (7u << 8) | 100u), "61.7.100");
  // A default library has no functions bound, so there is no av_strerror to ask and the text falls
  // back to the bare number.
  FfmpegLibrary none;
  EXPECT_EQ(ffmpeg_error_text(none, -22), "error -22");
}

// ---------------------------------------------------------------- decoding

class FakeVideo : public ::testing::Test {
 protected:
  // The order matters: the links must exist and PATH must name them before the load, and the
  // fake's control functions are fetched from the same file the loader bound. A failed assertion
  // here keeps the test body from running, so stat_ and set_ are not called while null.
  void SetUp() override {
    scratch_ = std::make_unique<Scratch>("video");
    const fs::path libs = scratch_->folder("libs");
    install(libs, row("9"));
    scratch_->path_first({libs});
    std::string error;
    ASSERT_TRUE(load_ffmpeg({row("9")}, lib_, error)) << error;
    const platform::DllHandle h = platform::load_dll_search("libavformat.so.63", libs.string());
    stat_ = reinterpret_cast<int (*)(const char*)>(h.symbol("fake_ffmpeg_stat"));
    set_ = reinterpret_cast<void (*)(const char*, int)>(h.symbol("fake_ffmpeg_set"));
    reinterpret_cast<void (*)()>(h.symbol("fake_ffmpeg_reset"))();
  }
  void TearDown() override { scratch_.reset(); }

  // The "video" is a text file of commands the fake reads in place of a container. The stream is a
  // temporary, closed at the end of its statement, so the script is fully on disk before the path
  // is returned. The counter gives each script its own file.
  std::string video(const std::string& script) {
    const fs::path p = scratch_->dir() / ("v" + std::to_string(serial_++) + ".txt");
    std::ofstream(p) << script;
    return p.string();
  }
  // Hands over the fixture's own library, which leaves the process-wide one unbound for the
  // VideoStatusLine test. The empty string is the reason for a missing library, of no use here.
  bool decode(const std::string& script, VideoFrames& out, std::string& error, VideoRequest request = {}) {
    return decode_video_frames_with(&lib_, "", video(script), request, out, error);
  }
  // Returns the error text of a decode that has to fail. If it succeeds, the test is marked as
  // failed with the script shown, and the caller's comparison still runs.
  std::string failure(const std::string& script, VideoRequest request = {}) {
    VideoFrames out;
    std::string error;
    EXPECT_FALSE(decode(script, out, error, request)) << script;
    return error;
  }

  // Held by pointer so that SetUp can make it and TearDown can end it, which restores PATH between
  // tests.
  std::unique_ptr<Scratch> scratch_;
  FfmpegLibrary lib_;
  int (*stat_)(const char*) = nullptr;
  void (*set_)(const char*, int) = nullptr;
  int serial_ = 0;
};

// Every sampled frame equals frame `index` of the script as the fake makes it.
void expect_frames(const VideoFrames& out, int w, int h, bool subsampled) {
  const int W = packed_width(out.target_size), H = packed_height(out.target_size);
  // The size is checked first because the comparison below reads W * H * 3 bytes for each index
  // and would run past a short buffer. Twenty frames of 64x64 need 20 * 64 * 64 * 3 = 245760
  // bytes. A failure leaves this helper, not the calling test.
  ASSERT_EQ(out.frames.size(), out.indices.size() * W * H * 3);
  for (size_t k = 0; k < out.indices.size(); ++k) {
    RgbImage src;
    src.width = w;
    src.height = h;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c)
          src.rgb.push_back(subsampled ? fake_subsampled_rgb(out.indices[k], x, y, c)
                                       : fake_pixel(out.indices[k], x, y, c));
    // The expected picture goes through the same resize_image as the decoder's, so this checks
    // which frame was taken, its colours and its place in the buffer. The resampler itself is
    // checked in picture_test.cpp.
    const RgbImage want = resize_image(src, W, H);
    ASSERT_TRUE(std::equal(want.rgb.begin(), want.rgb.end(), out.frames.begin() + k * W * H * 3))
        << "frame " << k;
  }
}

TEST_F(FakeVideo, TenSecondsSampleTwentyFrames) {
  VideoFrames out;
  std::string error;
  ASSERT_TRUE(decode("size 64 64\nframes 300\ndelay 2\n", out, error)) << error;
  EXPECT_EQ(out.frame_count, 300);
  EXPECT_EQ(out.fps, 30.0);
  ASSERT_EQ(out.indices.size(), 20u);
  // 300 frames at 30 a second last 10 s, and two samples a second make 20. They divide the range 0
  // to 299 into 19 gaps of about 15.74: sample 1 is frame 16, sample 10 is frame 157.
  for (int i = 0; i < 19; ++i)
    EXPECT_EQ(out.indices[i], static_cast<int64_t>(std::nearbyint(i * 299.0 / 19))) << i;
  EXPECT_EQ(out.indices[19], 299);
  EXPECT_EQ(out.decoder, "cpu");
  EXPECT_EQ(out.target_size, pack_size(64, 64));
  EXPECT_EQ(out.source_width, 64);
  expect_frames(out, 64, 64, false);
  // Frames are grouped in pairs, so 20 samples give 10 times.
  EXPECT_EQ(group_times(out.indices, out.fps).size(), 10u);
  EXPECT_EQ(stat_("whitelist_file"), 1) << "only plain files are opened";
  EXPECT_EQ(stat_("threads"),
            static_cast<int>(std::min(8u, platform::usable_processor_count())));
  EXPECT_LT(stat_("packets_read"), 300 + 1);
  EXPECT_EQ(stat_("closes"), stat_("opens"));
}

TEST_F(FakeVideo, SamplingEdges) {
  VideoFrames out;
  std::string error;
  ASSERT_TRUE(decode("size 32 32\nframes 24\navg_rate 24 1\n", out, error)) << error;
  // One second at two samples a second would give two frames, but four are taken. The gaps are 23
  // / 3, so the positions 7.67 and 15.33 round to 8 and 15.
  EXPECT_EQ(out.indices, (std::vector<int64_t>{0, 8, 15, 23}));
  ASSERT_TRUE(decode("size 32 32\nframes 1\n", out, error)) << error;
  EXPECT_EQ(out.indices, (std::vector<int64_t>{0}));
  std::vector<float> rows;
  frames_to_patch_rows(out.frames, 1, out.target_size, PatchConfig{16, 2, 64, 4096}, rows);
  const size_t patches =
      static_cast<size_t>(packed_width(out.target_size) / 16) * (packed_height(out.target_size) / 16);
  EXPECT_EQ(out.target_size, pack_size(64, 64)) << "one frame counts as two; scaled up to the smallest area";
  // A 64x64 frame has 4 * 4 = 16 patches. Each row holds 3 channels of 2 frames of 16 * 16 values,
  // 1536 in all, so channel c starts at c * 512 and its second frame 256 values later.
  ASSERT_EQ(rows.size(), patches * 1536);
  // The single frame fills both halves of its group.
  for (size_t r = 0; r < patches; ++r)
    for (int c = 0; c < 3; ++c)
      ASSERT_TRUE(std::equal(rows.begin() + r * 1536 + c * 512, rows.begin() + r * 1536 + c * 512 + 256,
                             rows.begin() + r * 1536 + c * 512 + 256));
  // No rate in the stream: the base rate, else 24.
  ASSERT_TRUE(decode("size 32 32\nframes 48\navg_rate 0 0\nr_rate 12 1\n", out, error)) << error;
  EXPECT_EQ(out.fps, 12.0);
  ASSERT_TRUE(decode("size 32 32\nframes 48\navg_rate 0 0\n", out, error)) << error;
  EXPECT_EQ(out.fps, 24.0);
}

TEST_F(FakeVideo, CountingPassAndLimits) {
  VideoFrames out;
  std::string error;
  // Neither a frame count nor a duration: the frames are counted first.
  ASSERT_TRUE(decode("size 32 32\nframes 10\nnb_frames 0\n", out, error)) << error;
  EXPECT_EQ(out.frame_count, 10);
  // One open for the counting pass and one for the decoding pass. This must follow the first
  // decode of the test directly, or later opens would be counted too.
  EXPECT_EQ(stat_("opens"), 2);
  VideoRequest few;
  few.max_video_frames = 9;
  EXPECT_EQ(failure("size 32 32\nframes 10\nnb_frames 0\n", few), "the video has more than 9 frames");
  // Here the container claims 20 frames, so the limit is met by the claim; in the case above it is
  // met by counting.
  EXPECT_EQ(failure("size 32 32\nframes 10\nnb_frames 20\n", few), "the video has more than 9 frames");
  EXPECT_EQ(failure("size 32 32\nframes 0\nnb_frames 0\n"), "the video has no frames");

  // At a time base of 1/1000, 600000 is exactly 600 s and still allowed. 600400 is 600.4 s, which
  // the error text rounds up to 601 so that it never reads as equal to the limit.
  ASSERT_TRUE(decode("size 32 32\nframes 8\ntime_base 1 1000\nduration 600000\n", out, error)) << error;
  EXPECT_EQ(failure("size 32 32\nframes 8\ntime_base 1 1000\nduration 600400\n"),
            "the video is 601 s long; the limit is 600 s");
  // The container's own duration is in microseconds, so 700000000 is 700 s. It is checked even
  // though the stream gives a frame count.
  EXPECT_EQ(failure("size 32 32\nframes 8\nformat_duration 700000000\nnb_frames 8\n"),
            "the video is 700 s long; the limit is 600 s");

  VideoRequest small;
  small.max_frame_pixels = 1 << 20;
  EXPECT_EQ(failure("size 2048 1024\nframes 1\n", small),
            "the video's frames are 2048x1024; the limit is 1 megapixels a frame");
  EXPECT_EQ(failure("size 1000 4\nframes 4\n"), "the video's frames are 1000x4, too narrow");
  VideoRequest tight;
  // Eight frames give four samples of 1024 * 512 pixels, 2097152 together or 2 megapixels of
  // 1048576. Each frame alone is well below the limit; the sum is what is refused.
  tight.max_sampled_pixels = 1 << 20;
  EXPECT_EQ(failure("size 1024 512\nframes 8\n", tight),
            "the video's sampled frames would hold 2 megapixels; the limit is 1");
  // The stream's codec parameters disagree with the 64x64 of the rest of the script. Fields are
  // read at offsets from the release's table, so such a disagreement is treated as a table that
  // does not fit the library.
  EXPECT_EQ(failure("size 64 64\ncodecpar 64 48\nframes 4\n"),
            "FFmpeg 9 (libavformat 63.1.100): layout check failed");
}

TEST_F(FakeVideo, EarlyEndAndDecoderTexts) {
  VideoFrames out;
  std::string error;
  ASSERT_TRUE(decode("size 32 32\nframes 5\nnb_frames 30\n", out, error)) << error;
  // The samples are planned from the claimed 30 frames as 0, 10, 19 and 29, but the stream ends
  // after five, so only frame 0 is left. The frame stays 32x32, unlike that of a video known to
  // have one frame, which is scaled up.
  EXPECT_EQ(out.indices, (std::vector<int64_t>{0}));
  EXPECT_EQ(out.frames.size(), 32u * 32 * 3);
  EXPECT_EQ(failure("size 32 32\nframes 0\nnb_frames 30\n"), "no frame of the video could be decoded");
  EXPECT_EQ(failure("open_error -5\n"), "FFmpeg cannot open the video: fake error -5");
  EXPECT_EQ(failure(""), "the video has no frames");
  EXPECT_EQ(decode_video_frames_with(&lib_, "", (scratch_->dir() / "missing").string(), {}, out, error),
            false);
  EXPECT_EQ(error, "FFmpeg cannot open the video: fake error -2");
  EXPECT_EQ(failure("frames 4\ninfo_error -7\n"), "FFmpeg cannot read the video: fake error -7");
  EXPECT_EQ(failure("frames 4\nno_stream\n"), "the file has no video stream FFmpeg can decode");
  EXPECT_EQ(failure("size 32 32\nframes 40\nreceive_error 13 -22\n"),
            "FFmpeg cannot decode the video: fake error -22");
  // A packet refused for anything but bad data fails the request instead of shifting the frame numbers.
  EXPECT_EQ(failure("size 32 32\nframes 40\nsend_error 3 -22\n"),
            "FFmpeg cannot decode the video: fake error -22");
  // A packet of bad data is passed over.
  ASSERT_TRUE(decode("size 32 32\nframes 40\nsend_error 3 -1094995529\n", out, error)) << error;
  // With no library the given reason becomes part of the error, and the path "v" does not have to
  // exist.
  EXPECT_EQ(decode_video_frames_with(nullptr, "no FFmpeg libraries found (tried x)", "v", {}, out, error),
            false);
  EXPECT_EQ(error, "this process cannot read video: no FFmpeg libraries found (tried x)");
}

TEST_F(FakeVideo, NvdecAndTheRetryOnTheCpu) {
  VideoFrames out;
  std::string error;
  VideoRequest gpu;
  gpu.gpu = 0;
  ASSERT_TRUE(decode("size 64 32\nframes 30\n", out, error, gpu)) << error;
  EXPECT_EQ(out.decoder, "nvdec");
  // Thirty frames are decoded but only the four sampled ones are copied from the GPU.
  EXPECT_EQ(stat_("transfers"), 4);
  // Frames from the GPU arrive with subsampled chroma, while the same script decoded on the CPU
  // does not. The last argument therefore also tells which decoder made the pixels.
  expect_frames(out, 64, 32, true);

  // The GPU decoder breaks off partway and the CPU starts again from the beginning. The comparison
  // without subsampling shows that no GPU frame is left among the results.
  ASSERT_TRUE(decode("size 64 32\nframes 30\nhw_receive_error 9 -1094995529\n", out, error, gpu)) << error;
  EXPECT_EQ(out.decoder, "cpu, NVDEC failed: FFmpeg cannot decode the video: fake error -1094995529");
  expect_frames(out, 64, 32, false);

  // Unlike an error written in a script, this setting stays in the fake until it is cleared, so it
  // is put back to 0 before the next case.
  set_("transfer_error", -5);
  ASSERT_TRUE(decode("size 64 32\nframes 30\n", out, error, gpu)) << error;
  EXPECT_EQ(out.decoder, "cpu, NVDEC failed: copying a decoded frame from the GPU failed: fake error -5");
  set_("transfer_error", 0);

  VideoRequest poor = gpu;
  // The free memory given is 1 MiB, below the estimate of 124 MiB, so the CPU is chosen before
  // NVDEC is tried and the text says "needs", not "failed".
  poor.gpu_free_bytes = 1 << 20;
  ASSERT_TRUE(decode("size 1024 512\nframes 8\n", out, error, poor)) << error;
  EXPECT_EQ(out.decoder, "cpu, NVDEC needs about 124 MiB, GPU 0 can spare 1");
  // Limits are not retried.
  VideoRequest tight = gpu;
  tight.max_video_frames = 3;
  EXPECT_EQ(failure("size 32 32\nframes 8\n", tight), "the video has more than 3 frames");
}

TEST_F(FakeVideo, NvdecDevices) {
  VideoFrames out;
  std::string error;
  // A caller's CUDA context goes into the device context it allocates.
  VideoRequest with_context;
  with_context.gpu = 7;
  // The value is only a mark, not a real context: the test checks that it arrives unchanged in the
  // device context. hw_creates staying 0 shows that FFmpeg was not asked to make a context of its
  // own.
  with_context.cuda_context = reinterpret_cast<void*>(uintptr_t{0x5eed});
  ASSERT_TRUE(decode("size 32 32\nframes 4\n", out, error, with_context)) << error;
  EXPECT_EQ(out.decoder, "nvdec");
  EXPECT_EQ(stat_("cuda_context_low"), 0x5eed);
  EXPECT_EQ(stat_("hw_creates"), 0);
  // A card FFmpeg cannot open is decoded on the CPU with the reason.
  set_("hw_create_error", -5);
  VideoRequest failing;
  failing.gpu = 8;
  ASSERT_TRUE(decode("size 32 32\nframes 4\n", out, error, failing)) << error;
  EXPECT_EQ(out.decoder, "cpu, FFmpeg cannot open GPU 8 for NVDEC: fake error -5");
  // The decoder that took over on the CPU was opened without a hardware device.
  EXPECT_EQ(stat_("hw_device_set"), 0);
}

TEST_F(FakeVideo, RepacksOfNv12AndP010AtOddSizes) {
  // At 33x17 the chroma planes are 17x9, rounded up, and the last column and row have a chroma
  // sample to themselves. Rounding down would lose column 32 and row 16.
  for (const char* format : {"nv12", "p010le", "yuv420p"}) {
    VideoFrames out;
    std::string error;
    ASSERT_TRUE(decode(std::string("size 33 17\nframes 6\nformat ") + format + "\n", out, error)) << error;
    expect_frames(out, 33, 17, true);
  }
}

TEST_F(FakeVideo, SizeChangesColourRangeAndConversionFailures) {
  VideoFrames out;
  std::string error;
  // The target size is settled from the first size, and frames 4 to 7 arrive as 32x96. Eight
  // frames are sampled at 0, 2, 5 and 7, so both sizes occur and each needs a conversion context
  // of its own.
  ASSERT_TRUE(decode("size 64 64\nframes 8\nresize_from 4 32 96\n", out, error)) << error;
  EXPECT_EQ(out.target_size, pack_size(64, 64));
  EXPECT_GE(stat_("sws_contexts"), 2);
  // The frames after the change are resized from their own size.
  RgbImage late;
  late.width = 32;
  late.height = 96;
  for (int y = 0; y < 96; ++y)
    for (int x = 0; x < 32; ++x)
      for (int c = 0; c < 3; ++c) late.rgb.push_back(fake_pixel(out.indices.back(), x, y, c));
  // Frame 7 is stretched from 32x96 to 64x64 without keeping its proportions, because all frames
  // of a result share one size.
  const RgbImage want = resize_image(late, 64, 64);
  EXPECT_TRUE(std::equal(want.rgb.begin(), want.rgb.end(), out.frames.end() - 64 * 64 * 3));

  // In FFmpeg's numbering range 2 is full and range 1 limited. swscale takes a flag instead, 1 for
  // full and 0 for limited, while the colour space number is passed on as it is.
  ASSERT_TRUE(decode("size 32 32\nframes 4\ncolor_range 2\n", out, error)) << error;
  EXPECT_EQ(stat_("last_src_range"), 1);
  ASSERT_TRUE(decode("size 32 32\nframes 4\ncolor_range 1\ncolorspace 5\n", out, error)) << error;
  EXPECT_EQ(stat_("last_src_range"), 0);
  EXPECT_EQ(stat_("last_colorspace"), 5);

  set_("sws_short", 1);
  EXPECT_EQ(failure("size 32 32\nframes 4\n"), "FFmpeg cannot convert the video's pixel format");
  set_("sws_short", 0);
  // Checked after a conversion that failed, when frames may still have been waiting in the queue.
  EXPECT_EQ(stat_("frames_freed") >= stat_("frames_cloned"), true) << "every queued frame is freed";
}

TEST(VideoStatusLine, NamesTheReleaseOnceForTheProcess) {
  if (system_has_a_release()) GTEST_SKIP() << "this machine has a supported FFmpeg release installed";
  // The process-wide library is bound at its first use, so no test that runs earlier in this
  // program may call video_status_line or ffmpeg_library. The others pass a library of their own.
  Scratch s("status");
  const fs::path libs = s.folder("libs");
  install(libs, row("9"));
  s.path_first({libs});
  const std::string line = video_status_line();
  EXPECT_EQ(line, "VIDEO on FFmpeg 9 (libavformat 63.1.100) from " + (libs / "libavformat.so.63").string());
  // The binding is made once: later calls report the same, whatever PATH holds now.
  s.path_first({});
  EXPECT_EQ(video_status_line(), line);
  std::string error;
  EXPECT_NE(ffmpeg_library(error), nullptr);
}

TEST(FrameConverter, WorkerCounts) {
  // The four values fit a quarter of the processors held between 1 and 8: 3 gives 0 and is raised
  // to 1, 64 gives 16 and is cut to 8.
  EXPECT_EQ(FrameConverter::worker_count(2), 1);
  EXPECT_EQ(FrameConverter::worker_count(3), 1);
  EXPECT_EQ(FrameConverter::worker_count(16), 4);
  EXPECT_EQ(FrameConverter::worker_count(64), 8);
  VideoFrames frames;
  FfmpegLibrary none;
  // The library has no functions bound, so these converters may be started and stopped but must
  // not be given a frame.
  FrameConverter three(&none, &frames, 3);
  three.start(64);
  EXPECT_EQ(three.workers.size(), 3u);
  EXPECT_EQ(three.queue_limit, 16);
  EXPECT_EQ(three.stop(), "");
  FrameConverter one(&none, &frames, 10);
  // The argument of start can lower what was asked for: with 2, ten workers become one and the
  // queue holds 2, while 64 leaves three workers as they are and stops the queue at 16.
  one.start(2);
  EXPECT_EQ(one.workers.size(), 1u);
  EXPECT_EQ(one.queue_limit, 2);
}

TEST(SampleIndices, EvenSpread) {
  EXPECT_EQ(sample_indices(24, 4), (std::vector<int64_t>{0, 8, 15, 23}));
  // A single sample has no gaps to divide the range by and has to come out as frame 0.
  EXPECT_EQ(sample_indices(1, 1), (std::vector<int64_t>{0}));
  EXPECT_EQ(sample_indices(5, 5), (std::vector<int64_t>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace trevik::vision
