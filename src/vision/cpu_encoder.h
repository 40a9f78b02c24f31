// The vision tower and its merger on the CPU, for processes without a GPU.
// The encoder binds itself to an opened projector and uses almost every
// weight in place, so the projector must stay open while the encoder is used.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vision/input/picture.h"
#include "vision/input/projector_file.h"

namespace trevik::vision {

// One block's weights: vectors in float, matrices in bf16 bits, one row per output.
struct CpuLayer {
  const float* ln1_weight = nullptr;
  const float* ln1_bias = nullptr;
  const float* ln2_weight = nullptr;
  const float* ln2_bias = nullptr;
  const float* qkv_bias = nullptr;
  const float* out_bias = nullptr;
  const float* up_bias = nullptr;
  const float* down_bias = nullptr;
  const uint16_t* qkv_weight = nullptr;
  const uint16_t* out_weight = nullptr;
  const uint16_t* up_weight = nullptr;
  const uint16_t* down_weight = nullptr;
  const float* layer_scale_1 = nullptr;  // class-token layout only
  const float* layer_scale_2 = nullptr;
};

// Receives a name, the values and their count at the encoder's check points.
using EncoderTap = std::function<void(const std::string&, const float*, size_t)>;

class CpuEncoder {
 public:
  // Binds the projector: the merger layout, or the class-token layout when the
  // projector has "v.class_embd". A thread count below 1 means every hardware
  // thread. A failure leaves the encoder unbound.
  bool load(const ProjectorFile& file, int thread_count, std::string& error);
  bool load_class_layout(const ProjectorFile& file, std::string& error);

  // Encodes the patch rows of one picture (768 floats a patch) or one pair of
  // video frames (1536) of the given size into (patches / 4) rows of
  // projection_dim floats. False, with `out` untouched, for an unbound encoder,
  // the class-token layout, a size that is not a multiple of 32, rows that do
  // not fit the size, or when memory or threads run out.
  bool encode(const std::vector<float>& rows, PackedSize size, std::vector<float>& out,
              const EncoderTap& tap = {}) const;

  const ProjectorFile* projector = nullptr;
  int threads = 1;
  std::vector<CpuLayer> layers;
  std::vector<float> patch_one;
  std::vector<float> patch_two;
  const float* patch_bias = nullptr;
  const float* position_table = nullptr;
  const float* norm_weight = nullptr;
  const float* norm_bias = nullptr;
  const float* merger_bias_0 = nullptr;
  const float* merger_bias_2 = nullptr;
  int grid = 48;
  bool class_layout = false;
  std::vector<float> class_vector;
  std::vector<std::vector<uint16_t>> owned_qkv_weights;
  std::vector<std::vector<float>> owned_qkv_biases;
  const uint16_t* merger_weight_0 = nullptr;
  const uint16_t* merger_weight_2 = nullptr;

 private:
  void unbind();
  bool encode_rows(const std::vector<float>& rows, int32_t cols, int32_t prow, int64_t width,
                   std::vector<float>& out, const EncoderTap& tap) const;
};

// Per row of width n: mean and variance summed in double, then
// ((x - mean) / sqrt(variance + eps)) * weight + bias in float.
void layer_norm(const float* in, const float* weight, const float* bias, float* out, int rows, int width,
                float eps, int threads);

// Full multi-head attention of every token over every token; qkv holds per
// token its queries, keys and values (width values each).
void attend_all(const float* qkv, int tokens, int width, int heads, float scale, std::vector<float>& keys,
                std::vector<float>& values_t, float* out, int threads);

// GELU in its tanh form, in float.
inline float gelu_tanh(float v) {
  const float g = std::tanh(((v * 0.044715f) * v + 1.0f) * (v * 0.7978846f));
  return (g + 1.0f) * (v * 0.5f);
}

}  // namespace trevik::vision
