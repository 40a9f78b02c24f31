// The options and fixed limits of one ENCV request, its parser, the common
// frame size of a video's samples, and the pure helpers that turn sampled
// frames into patch rows and group times.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vision/input/picture.h"

namespace trevik::vision {

struct VideoRequest {
  double fps = 2.0;                        // frames sampled per second of video
  int32_t min_frames = 4;                  // fewest frames sampled
  int32_t max_frames = 768;                // most frames sampled
  int32_t max_tokens = 8192;               // token budget of the whole video
  int32_t min_pixels = 4096;               // below this the frames are scaled up
  int32_t group_tokens = 4096;             // most tokens of one group of two frames
  double max_seconds = 600.0;              // longest video accepted
  int64_t max_video_frames = 100000;       // most frames a video may have
  int64_t max_frame_pixels = 67108864;     // largest frame accepted
  int64_t max_sampled_pixels = 268435456;  // most pixels of all sampled frames
  int32_t gpu = -1;                        // NVDEC card; -1 decodes on the CPU
  void* cuda_context = nullptr;            // that card's CUDA context, when known
  int64_t gpu_free_bytes = -1;             // device memory NVDEC may use; -1 unmeasured
};

// "ENCV <video> <output> [fps=F] [max_frames=N] [max_tokens=N]". Options are
// applied as read, on top of what the request held.
bool parse_encv(const std::string& line, std::string& video, std::string& output, VideoRequest& request,
                std::string& error);

// The size every sampled frame is resized to (grid 32); 0 when none fits.
PackedSize video_target_size(int32_t samples, int32_t width, int32_t height, const VideoRequest& request);

// Patch rows of groups of two frames: per colour, the first frame's patch,
// then the second's; an odd count repeats the last frame.
void frames_to_patch_rows(const std::vector<uint8_t>& frames, int32_t count, PackedSize size,
                          const PatchConfig& config, std::vector<float>& out);

// The time in seconds of each group of two sampled frames.
std::vector<double> group_times(const std::vector<int64_t>& indices, double fps);
// "%.17g" each, joined by ",".
std::string format_times(const std::vector<double>& times);

}  // namespace trevik::vision
