// Video input through the FFmpeg installed on this machine (5.1 on Debian 12,
// a release outside the product's table): a test row is made from its headers
// and the videos are written by the test itself.
#include <gtest/gtest.h>

#include <filesystem>

#include "vision/input/ffmpeg_library.h"
#include "vision/input/video.h"

#if TREVIK_HAVE_FFMPEG_DEV
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}
#endif

namespace trevik::vision {
namespace {

#if TREVIK_HAVE_FFMPEG_DEV

// Fills a release row from the headers this test is compiled with, so the headers and the
// installed libraries must be of the same release. The leading :: picks FFmpeg's own types over
// any of the same name in this namespace.
FfmpegRelease installed_row() {
  FfmpegRelease r{};
  r.name = "installed";
  r.avformat_major = LIBAVFORMAT_VERSION_MAJOR;
  r.avcodec_major = LIBAVCODEC_VERSION_MAJOR;
  r.avutil_major = LIBAVUTIL_VERSION_MAJOR;
  r.swscale_major = LIBSWSCALE_VERSION_MAJOR;
  r.format_duration = offsetof(::AVFormatContext, duration);
  r.stream_codecpar = offsetof(::AVStream, codecpar);
  r.stream_time_base = offsetof(::AVStream, time_base);
  r.stream_duration = offsetof(::AVStream, duration);
  r.stream_nb_frames = offsetof(::AVStream, nb_frames);
  r.stream_avg_frame_rate = offsetof(::AVStream, avg_frame_rate);
  r.stream_r_frame_rate = offsetof(::AVStream, r_frame_rate);
  r.codecpar_width = offsetof(::AVCodecParameters, width);
  r.codecpar_height = offsetof(::AVCodecParameters, height);
  r.frame_color_range = offsetof(::AVFrame, color_range);
  r.frame_colorspace = offsetof(::AVFrame, colorspace);
  r.codec_hw_device_ctx = offsetof(::AVCodecContext, hw_device_ctx);
  r.pix_fmt_cuda = AV_PIX_FMT_CUDA;
  r.pix_fmt_p010le = AV_PIX_FMT_P010LE;
  r.hwdevice_hwctx = offsetof(::AVHWDeviceContext, hwctx);
  return r;
}

// Each channel weighs x and y differently, 2x + 3y, 3x + 2y and 4x + y, so swapped channels or
// axes show up. The next frame adds 11 modulo 256, so a picture taken one frame off differs in
// every byte.
uint8_t pattern(int frame, int x, int y, int c) {
  return static_cast<uint8_t>(x * (c + 2) + y * (3 - c) + frame * 11);
}

// Writes `frames` frames of w x h with a lossless codec; false with a reason.
bool write_video(const std::string& path, const char* container, AVCodecID codec_id, AVPixelFormat stored,
                 int w, int h, int frames, int fps, std::string& why) {
  ::AVFormatContext* oc = nullptr;
  if (avformat_alloc_output_context2(&oc, nullptr, container, path.c_str()) < 0)
    return why = "no muxer", false;
  const ::AVCodec* codec = avcodec_find_encoder(codec_id);
  // The comma expression frees the muxer context, sets the reason and returns false, its last
  // value.
  if (codec == nullptr) return avformat_free_context(oc), why = "no encoder", false;
  ::AVStream* st = avformat_new_stream(oc, nullptr);
  ::AVCodecContext* c = avcodec_alloc_context3(codec);
  c->width = w;
  c->height = h;
  c->pix_fmt = stored;
  // One tick is one frame, so the frame number can serve as the timestamp below.
  c->time_base = AVRational{1, fps};
  c->framerate = AVRational{fps, 1};
  // Some containers keep the codec's headers once in the file header instead of in the packets.
  // The encoder has to know this before it is opened.
  if (oc->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // The parameters are copied after the encoder is opened, since opening may fill in extra data
  // the container needs.
  bool ok = avcodec_open2(c, codec, nullptr) >= 0 && avcodec_parameters_from_context(st->codecpar, c) >= 0;
  // This is only a wish: writing the header may replace it with the container's own time base,
  // which is why drain converts each packet.
  st->time_base = c->time_base;
  ok =
      ok && avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(oc, nullptr) >= 0;
  ::SwsContext* to_stored =
      sws_getContext(w, h, AV_PIX_FMT_RGB24, w, h, stored, SWS_POINT, nullptr, nullptr, nullptr);
  ::AVFrame* rgb = av_frame_alloc();
  ::AVFrame* f = av_frame_alloc();
  ::AVPacket* pkt = av_packet_alloc();
  rgb->format = AV_PIX_FMT_RGB24;
  rgb->width = f->width = w;
  rgb->height = f->height = h;
  f->format = stored;
  // Format and size must be set before this, as they decide how much memory the frames get.
  ok = ok && to_stored != nullptr && av_frame_get_buffer(rgb, 0) >= 0 && av_frame_get_buffer(f, 0) >= 0;
  // Takes every packet the encoder has ready and stops when it wants more input or has ended. At 6
  // frames a second, timestamp 3 becomes 500 in a container that counts milliseconds. Writing
  // takes over the packet's data, so one packet serves for all.
  auto drain = [&] {
    while (avcodec_receive_packet(c, pkt) == 0) {
      av_packet_rescale_ts(pkt, c->time_base, st->time_base);
      pkt->stream_index = st->index;
      av_interleaved_write_frame(oc, pkt);
    }
  };
  for (int i = 0; ok && i < frames; ++i) {
    // The encoder may still hold the buffer of the frame sent before. Writing into it would change
    // a frame already handed over, so a shared buffer is replaced by a private one first.
    ok = av_frame_make_writable(rgb) >= 0 && av_frame_make_writable(f) >= 0;
    // Rows start at multiples of linesize, which may be larger than 3 * w because of padding.
    for (int y = 0; ok && y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int ch = 0; ch < 3; ++ch) rgb->data[0][y * rgb->linesize[0] + x * 3 + ch] = pattern(i, x, y, ch);
    sws_scale(to_stored, rgb->data, rgb->linesize, 0, h, f->data, f->linesize);
    f->pts = i;
    ok = ok && avcodec_send_frame(c, f) >= 0;
    drain();
  }
  // A null frame tells the encoder that the input has ended, so it releases the packets it held
  // back. They must be written before the trailer.
  avcodec_send_frame(c, nullptr);
  drain();
  if (ok) av_write_trailer(oc);
  // The file is closed after the trailer, which still writes to it. The calls from here on accept
  // null, so they also serve when an earlier step failed.
  avio_closep(&oc->pb);
  av_packet_free(&pkt);
  av_frame_free(&f);
  av_frame_free(&rgb);
  sws_freeContext(to_stored);
  avcodec_free_context(&c);
  avformat_free_context(oc);
  if (!ok) why = "the encoder refused a frame";
  return ok;
}

class InstalledFfmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // A machine whose FFmpeg does not load is no failure of the code under test, so the tests are
    // skipped with the reason.
    if (!load_ffmpeg({installed_row()}, lib_, error))
      GTEST_SKIP() << "the installed FFmpeg does not load: " << error;
    dir_ = std::filesystem::temp_directory_path() / ("trevik_real_ffmpeg_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  FfmpegLibrary lib_;
  std::filesystem::path dir_;
};

// These offsets and error codes are constants used for all releases, not fields of the row, so a
// wrong one would not be mended by another row. They are compared with the real headers here.
TEST_F(InstalledFfmpeg, SharedOffsetsHold) {
  EXPECT_EQ(offsetof(::AVFormatContext, nb_streams), kFormatNbStreams);
  EXPECT_EQ(offsetof(::AVFormatContext, streams), kFormatStreams);
  EXPECT_EQ(offsetof(::AVPacket, stream_index), kPacketStreamIndex);
  EXPECT_EQ(offsetof(::AVFrame, linesize), kFrameLinesize);
  EXPECT_EQ(offsetof(::AVFrame, width), kFrameWidth);
  EXPECT_EQ(offsetof(::AVFrame, height), kFrameHeight);
  EXPECT_EQ(offsetof(::AVFrame, format), kFrameFormat);
  EXPECT_EQ(offsetof(::AVBufferRef, data), kBufferRefData);
  EXPECT_EQ(AVERROR_EOF, kAvErrorEof);
  EXPECT_EQ(AVERROR(EAGAIN), kAvErrorEagain);
  EXPECT_EQ(AVERROR_INVALIDDATA, -1094995529);
  // rfind with position 0 can match only at the start, so this asks whether the text begins so.
  // The minor version is left open.
  EXPECT_EQ(lib_.description.rfind(
                "FFmpeg installed (libavformat " + std::to_string(LIBAVFORMAT_VERSION_MAJOR) + ".", 0),
            0u);
}

// Lossless videos decode to the frames written, exactly (stated tolerance 0:
// RGB stays RGB). The frame count comes from the container's length where it
// keeps no count, so the last frame may fall outside it.
TEST_F(InstalledFfmpeg, LosslessVideosComeBackAsWritten) {
  struct Case {
    const char* file;
    const char* container;
    AVCodecID codec;
    AVPixelFormat stored;
    int tolerance;
  };
  const Case cases[] = {
      {"raw.nut", "nut", AV_CODEC_ID_RAWVIDEO, AV_PIX_FMT_RGB24, 0},
      {"png.mkv", "matroska", AV_CODEC_ID_PNG, AV_PIX_FMT_RGB24, 0},
  };
  for (const Case& c : cases) {
    const std::string path = (dir_ / c.file).string();
    std::string why;
    // A container that cannot be written counts as a failure, but the next one is still tried.
    if (!write_video(path, c.container, c.codec, c.stored, 96, 64, 12, 6, why)) {
      ADD_FAILURE() << c.file << ": " << why;
      continue;
    }
    VideoFrames out;
    std::string error;
    ASSERT_TRUE(decode_video_frames_with(&lib_, "", path, VideoRequest{}, out, error))
        << c.file << ": " << error;
    EXPECT_TRUE(out.frame_count == 11 || out.frame_count == 12) << c.file << " " << out.frame_count;
    // Twelve frames at 6 a second last 2 s and give four samples: 0, 4, 7 and 11. With a count of
    // 11 they are 0, 3, 7 and 10.
    EXPECT_EQ(out.indices.size(), 4u) << c.file;
    EXPECT_EQ(out.indices.back(), out.frame_count - 1) << c.file;
    // Both sides are multiples of 32 and the area is large enough, so nothing is resized and the
    // bytes can be compared directly with the pattern.
    EXPECT_EQ(out.target_size, pack_size(96, 64));
    EXPECT_EQ(out.decoder, "cpu");
    int worst = 0;
    for (size_t k = 0; k < out.indices.size(); ++k)
      for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 96; ++x)
          for (int ch = 0; ch < 3; ++ch)
            worst = std::max(worst, std::abs(int(out.frames[((k * 64 + y) * 96 + x) * 3 + ch]) -
                                             int(pattern(static_cast<int>(out.indices[k]), x, y, ch))));
    EXPECT_LE(worst, c.tolerance) << c.file;
  }
}

TEST_F(InstalledFfmpeg, ProtocolsOtherThanFilesAreRefused) {
  VideoFrames out;
  std::string error;
  EXPECT_FALSE(decode_video_frames_with(&lib_, "", "http://127.0.0.1:9/x.mp4", VideoRequest{}, out, error));
  // Refused by the whitelist before any connection is tried (EINVAL, not a
  // refused connection).
  char einval[256];
  // The expected text is taken from FFmpeg itself, so the test does not depend on the wording of
  // the C library.
  av_strerror(AVERROR(EINVAL), einval, sizeof(einval));
  EXPECT_EQ(error, std::string("FFmpeg cannot open the video: ") + einval);
}

#else

// Only one branch of the #if is compiled, so this plain test can share its name with the fixture
// and the skipped suite stays visible in the results.
TEST(InstalledFfmpeg, NeedsTheDevelopmentFiles) {
  GTEST_SKIP() << "FFmpeg's development files are not installed";
}

#endif

}  // namespace
}  // namespace trevik::vision
