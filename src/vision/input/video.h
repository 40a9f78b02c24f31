// Video input: a video file becomes frames sampled evenly over its length,
// decoded through FFmpeg (NVDEC when the request names a card, the CPU
// otherwise), converted to RGB and resized to one size on the encoder's grid.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vision/input/ffmpeg_library.h"
#include "vision/input/picture.h"
#include "vision/input/video_request.h"

namespace trevik::vision {

// The sampled and resized frames of one video.
struct VideoFrames {
  PackedSize target_size = 0;
  int32_t source_width = 0;
  int32_t source_height = 0;
  int64_t frame_count = 0;
  double fps = 0.0;
  std::vector<int64_t> indices;  // decode-order numbers of the sampled frames
  std::vector<uint8_t> frames;   // frame k at byte k * W * H * 3
  std::string decoder;           // "nvdec", "cpu", "cpu, <why not NVDEC>" or "cpu, NVDEC failed: <error>"
  double total_ms = 0.0;
  double gpu_copy_ms = 0.0;
  double convert_ms = 0.0;
};

// One opened video.
class VideoDecoder {
 public:
  explicit VideoDecoder(const FfmpegLibrary* lib) : library(lib) {}
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;
  ~VideoDecoder();

  bool open(const std::string& path, std::string& error, int32_t gpu, void* cuda_context,
            int64_t gpu_free_bytes);
  // 1: `frame` holds the next frame; 0: the video ended; -1: an error.
  int next_frame(std::string& error);

  const FfmpegLibrary* library;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  AVStream* stream = nullptr;
  int32_t stream_index = -1;
  bool input_done = false;
  std::string nvdec_note;
};

// The sampled frames of a video within the request's limits; a failed NVDEC
// attempt is retried on the CPU.
bool decode_video_frames(const std::string& path, const VideoRequest& request, VideoFrames& out,
                         std::string& error);
// One attempt.
bool decode_video(const std::string& path, const VideoRequest& request, VideoFrames& out, std::string& error);
// The same over a given binding (null: video input is off for `off_reason`).
bool decode_video_frames_with(const FfmpegLibrary* library, const std::string& off_reason,
                              const std::string& path, const VideoRequest& request, VideoFrames& out,
                              std::string& error);

// The CUDA device context of a card for NVDEC, made once per card and kept.
AVBufferRef* nvdec_device(const FfmpegLibrary& library, int32_t gpu, void* cuda_context, std::string& note);

// The decode-order numbers of k samples spread evenly over n frames.
std::vector<int64_t> sample_indices(int64_t n, int64_t k);

// ---- frame conversion ---------------------------------------------------------

struct ConvertItem {
  AVFrame* frame = nullptr;  // owned; freed after conversion or when discarded
  int64_t slot = 0;
  int32_t colorspace = 0;
  int32_t color_range = 0;
};

// One worker's swscale state.
struct SwsState {
  SwsContext* context = nullptr;
  int32_t width = -1, height = -1, format = -1;
  int32_t colorspace = -1, color_range = -1;
};

// Conversion workers: libswscale to RGB at the frame's size, then the picture
// resampler to the video's target size, into the frame's slot.
class FrameConverter {
 public:
  FrameConverter(const FfmpegLibrary* lib, VideoFrames* frames, int64_t sample_count)
      : library(lib), result(frames), samples(sample_count) {}
  FrameConverter(const FrameConverter&) = delete;
  FrameConverter& operator=(const FrameConverter&) = delete;
  ~FrameConverter();

  // Workers for a machine with that many hardware threads: 1 on 3 or fewer,
  // else min(8, threads / 4).
  static int64_t worker_count(unsigned hardware_threads);

  void start(unsigned hardware_threads);
  void push(ConvertItem item);
  std::string stop();

  const FfmpegLibrary* library;
  VideoFrames* result;
  int64_t samples;
  int64_t queue_limit = 0;
  std::deque<ConvertItem> queue;
  std::mutex lock;
  std::condition_variable not_empty, not_full;
  std::vector<std::thread> workers;
  std::string first_error;
  bool stopping = false;
  bool started = false;
  double max_worker_ms = 0.0;

 private:
  void run();
};

// Converts one frame into its slot; empty on success, else the error.
std::string convert_frame(FrameConverter& converter, const ConvertItem& item, SwsState& state);

}  // namespace trevik::vision
