// The in-engine image encoder on the GPU as its users see it: an encoder behind a handle, run
// over one picture at a time in a device region that the caller lends (encoder_cuda.h holds
// its state). Every failure is a false result and a text kept in the encoder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vision/cpu_encoder.h"
#include "vision/input/picture.h"
#include "vision/input/projector_file.h"

namespace trevik::vision {

struct GpuEncoder;

GpuEncoder* gpu_encoder_new();
void gpu_encoder_free(GpuEncoder* e);
struct GpuEncoderFree {
  void operator()(GpuEncoder* e) const { gpu_encoder_free(e); }
};
using GpuEncoderPtr = std::unique_ptr<GpuEncoder, GpuEncoderFree>;

bool gpu_encoder_init(GpuEncoder* e, std::string& error);
bool gpu_encoder_load(GpuEncoder* e, const ProjectorFile& file, bool pin, std::string& error);
uint64_t gpu_encoder_weight_bytes(const GpuEncoder* e);
uint64_t gpu_encoder_region_bytes(const GpuEncoder* e, int max_tokens);
bool gpu_encoder_stage(GpuEncoder* e, void* region, uint64_t bytes, int max_tokens, std::string& error);
void gpu_encoder_release_region(GpuEncoder* e);
// Patch rows made on the host (768 values a patch, or 1536 for two video frames) of a picture
// of the packed size; the patch-row kind only.
bool gpu_encoder_encode(GpuEncoder* e, const std::vector<float>& patches, PackedSize size,
                        std::vector<float>& out, const EncoderTap& tap = {});
// An 8-bit RGB picture; the class-token and pooling kinds only.
bool gpu_encoder_encode_picture(GpuEncoder* e, const RgbImage& image, std::vector<float>& out,
                                const EncoderTap& tap = {});
std::string gpu_encoder_last_error(const GpuEncoder* e);
// The output rows of every encode the encoder has finished, summed (0 before the first).
uint64_t gpu_encoder_encoded_rows(const GpuEncoder* e);
// Frees the host image once the weights are on the device for good (the vision process).
void gpu_encoder_free_host_weights(GpuEncoder* e);
// Allocates a region of its own for max_tokens and stages into it; the encoder frees it.
bool gpu_encoder_stage_owned(GpuEncoder* e, int max_tokens, std::string& error);

// cudaMalloc of a lent region on the current device; a failure is cleared and reported as
// "no device memory for the image encoder (N MiB)".
bool allocate_encoder_region(void*& region, uint64_t bytes, std::string& error);

// Round to nearest even; a NaN stays a quiet NaN with its sign and upper bits.
uint16_t float_to_bf16(float f);

// A lender of the region with two optional hooks: `make_room` frees device memory before the
// region is allocated, `give_back` returns it after the region is freed.
struct EncoderArena {
  GpuEncoder* encoder = nullptr;
  std::function<bool(uint64_t, std::string&)> make_room;
  std::function<void()> give_back;
  void* region = nullptr;
  int32_t tokens = 0;
  bool owed = false;

  bool reserve(GpuEncoder* e, int max_tokens, std::string& error);
  void release();
  void release_hooked();
};

}  // namespace trevik::vision
