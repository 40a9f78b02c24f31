// FFmpeg (libavformat, libavcodec, libavutil, libswscale) found at run time.
// The first use looks for the four libraries of one supported release,
// resolves their entry points by name, checks that they belong together and
// keeps one process-wide binding with that release's structure offsets. When
// no usable set is found, video input stays off for the life of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace trevik::vision {

// FFmpeg's own types, only ever handled through pointers.
struct AVFormatContext;
struct AVCodecContext;
struct AVCodecParameters;
struct AVCodec;
struct AVStream;
struct AVPacket;
struct AVFrame;
struct AVDictionary;
struct AVBufferRef;
struct AVInputFormat;
struct SwsContext;
struct SwsFilter;

// One supported release: library majors, structure offsets, pixel formats.
struct FfmpegRelease {
  const char* name;
  int32_t avformat_major;
  int32_t avcodec_major;
  int32_t avutil_major;
  int32_t swscale_major;
  uint64_t format_duration;   // AVFormatContext.duration
  uint64_t stream_codecpar;   // AVStream.codecpar
  uint64_t stream_time_base;  // AVStream.time_base
  uint64_t stream_duration;   // AVStream.duration
  uint64_t stream_nb_frames;  // AVStream.nb_frames
  uint64_t stream_avg_frame_rate;
  uint64_t stream_r_frame_rate;
  uint64_t codecpar_width;  // AVCodecParameters.width
  uint64_t codecpar_height;
  uint64_t frame_color_range;    // AVFrame.color_range
  uint64_t frame_colorspace;     // AVFrame.colorspace
  uint64_t codec_hw_device_ctx;  // AVCodecContext.hw_device_ctx
  int32_t pix_fmt_cuda;
  int32_t pix_fmt_p010le;
  uint64_t hwdevice_hwctx;  // AVHWDeviceContext.hwctx
};

// The releases tried, in order: 9, 8, 7, 6.
const std::vector<FfmpegRelease>& ffmpeg_releases();

// Offsets every supported release shares.
inline constexpr uint64_t kFormatNbStreams = 44;
inline constexpr uint64_t kFormatStreams = 48;
inline constexpr uint64_t kPacketStreamIndex = 36;
inline constexpr uint64_t kFrameData = 0;
inline constexpr uint64_t kFrameLinesize = 64;
inline constexpr uint64_t kFrameWidth = 104;
inline constexpr uint64_t kFrameHeight = 108;
inline constexpr uint64_t kFrameFormat = 116;
inline constexpr uint64_t kBufferRefData = 8;

// FFmpeg constants the video code uses.
inline constexpr int kAvMediaTypeVideo = 0;
inline constexpr int kAvHwDeviceTypeCuda = 2;
inline constexpr int kAvErrorEagain = -11;
inline constexpr int kAvErrorEof = -541478725;  // -MKTAG('E', 'O', 'F', ' ')
inline constexpr int kAvErrorEnomem = -12;
inline constexpr int kPixFmtYuv420p = 0;
inline constexpr int kPixFmtRgb24 = 2;
inline constexpr int kPixFmtNv12 = 23;
inline constexpr int kPixFmtYuv420p10le = 62;
inline constexpr int kSwsBilinear = 2;
inline constexpr int kAvLogQuiet = -8;

struct FfmpegLibrary {
  FfmpegRelease release{};
  std::string description;  // "FFmpeg 7 (libavformat 61.7.100)"
  std::string path;         // the avformat library that was loaded

  // libavutil
  unsigned (*avutil_version)() = nullptr;
  AVFrame* (*av_frame_alloc)() = nullptr;
  void (*av_frame_free)(AVFrame**) = nullptr;
  void (*av_frame_unref)(AVFrame*) = nullptr;
  int (*av_frame_apply_cropping)(AVFrame*, int) = nullptr;
  int (*av_strerror)(int, char*, size_t) = nullptr;
  int (*av_dict_set)(AVDictionary**, const char*, const char*, int) = nullptr;
  void (*av_dict_free)(AVDictionary**) = nullptr;
  void (*av_log_set_level)(int) = nullptr;
  AVFrame* (*av_frame_clone)(const AVFrame*) = nullptr;
  int (*av_hwdevice_ctx_create)(AVBufferRef**, int, const char*, AVDictionary*, int) = nullptr;
  AVBufferRef* (*av_buffer_ref)(const AVBufferRef*) = nullptr;
  void (*av_buffer_unref)(AVBufferRef**) = nullptr;
  AVBufferRef* (*av_hwdevice_ctx_alloc)(int) = nullptr;
  int (*av_hwdevice_ctx_init)(AVBufferRef*) = nullptr;
  int (*av_hwframe_transfer_data)(AVFrame*, const AVFrame*, int) = nullptr;
  // libavformat
  unsigned (*avformat_version)() = nullptr;
  int (*avformat_open_input)(AVFormatContext**, const char*, const AVInputFormat*, AVDictionary**) = nullptr;
  int (*avformat_find_stream_info)(AVFormatContext*, AVDictionary**) = nullptr;
  int (*av_find_best_stream)(AVFormatContext*, int, int, int, const AVCodec**, int) = nullptr;
  int (*av_read_frame)(AVFormatContext*, AVPacket*) = nullptr;
  void (*avformat_close_input)(AVFormatContext**) = nullptr;
  // libavcodec
  unsigned (*avcodec_version)() = nullptr;
  AVCodecContext* (*avcodec_alloc_context3)(const AVCodec*) = nullptr;
  int (*avcodec_parameters_to_context)(AVCodecContext*, const AVCodecParameters*) = nullptr;
  int (*avcodec_open2)(AVCodecContext*, const AVCodec*, AVDictionary**) = nullptr;
  int (*avcodec_send_packet)(AVCodecContext*, const AVPacket*) = nullptr;
  int (*avcodec_receive_frame)(AVCodecContext*, AVFrame*) = nullptr;
  void (*avcodec_free_context)(AVCodecContext**) = nullptr;
  AVPacket* (*av_packet_alloc)() = nullptr;
  void (*av_packet_free)(AVPacket**) = nullptr;
  void (*av_packet_unref)(AVPacket*) = nullptr;
  // libswscale
  unsigned (*swscale_version)() = nullptr;
  SwsContext* (*sws_getContext)(int, int, int, int, int, int, int, SwsFilter*, SwsFilter*,
                                const double*) = nullptr;
  int (*sws_scale)(SwsContext*, const uint8_t* const*, const int*, int, int, uint8_t* const*,
                   const int*) = nullptr;
  void (*sws_freeContext)(SwsContext*) = nullptr;
  const int* (*sws_getCoefficients)(int) = nullptr;
  int (*sws_getColorspaceDetails)(SwsContext*, int**, int*, int**, int*, int*, int*, int*) = nullptr;
  int (*sws_setColorspaceDetails)(SwsContext*, const int*, int, const int*, int, int, int, int) = nullptr;
};

// The process-wide binding, loaded at the first call (concurrent first
// callers wait for it) and never retried; null, with the reason, when video
// input is off.
const FfmpegLibrary* ffmpeg_library(std::string& error);

// Looks for one release's four libraries, in table order. On Linux each
// library is searched in the program's folder and PATH, then the system's
// library folders.
bool load_ffmpeg(const std::vector<FfmpegRelease>& releases, FfmpegLibrary& out, std::string& error);

// "VIDEO on ..." or "VIDEO off ..." for the start-up status line.
std::string video_status_line();

// "major.minor.micro" of FFmpeg's packed version number.
std::string ffmpeg_version_text(uint32_t version);
// FFmpeg's text for an error code, or "error " and the code.
std::string ffmpeg_error_text(const FfmpegLibrary& library, int code);

// Reads a field of an FFmpeg structure at a byte offset.
template <class T>
T ffmpeg_field(const void* record, uint64_t offset) {
  T value;
  __builtin_memcpy(&value, static_cast<const uint8_t*>(record) + offset, sizeof(T));
  return value;
}
template <class T>
void set_ffmpeg_field(void* record, uint64_t offset, const T& value) {
  __builtin_memcpy(static_cast<uint8_t*>(record) + offset, &value, sizeof(T));
}

}  // namespace trevik::vision
