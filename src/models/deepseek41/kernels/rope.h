// Rotary tables of the deepseek41 family. A latent row (and a query head) carries 32 rotary
// pairs in its last 64 values: pair i (values w - 64 + 2i and w - 63 + 2i of a row of width w)
// turns by inv_freq[i] x float(position), with sine and cosine of full float accuracy, both
// scaled by mscale. Layers without a compress ratio use the plain table (base 10000), the others
// a YaRN-scaled one.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::models::deepseek41 {

inline constexpr int kRopePairs = 32;

// Passed to kernels by value.
struct RopeTable {
  float inv_freq[kRopePairs];
  float mscale;
};

struct RopeYarnParams {
  float base = 10000.0f;
  float s = 1.0f;          // interpolation factor, 1 / rotary factor
  float mix = 0.0f;        // 0: plain frequencies
  float beta_fast = 0.0f;
  float beta_slow = 0.0f;
  int32_t context = 0;     // the base context length the scaling was fitted to
};

// The 32 frequencies of the device table (no mscale), into host memory.
void rope_yarn_freqs(const RopeYarnParams& params, float* out);

RopeTable make_rope_table(float base, float s, float mix, float mscale_in, float beta_fast, float beta_slow,
                          int32_t context);
// make_rope_table(base, 1 / factor, 1, 1 / (0.1 ln(factor) + 1), ...): mscale 1 up to rounding.
RopeTable yarn_rope_table(float base, float factor, float beta_fast, float beta_slow, int32_t context);
// Base 10000, unscaled, mscale 1.
RopeTable plain_rope_table();

// Rotates the last 32 pairs of each of n_rows rows of `stride` floats in place by the position of
// its group of `group` rows (pos[row / group]); `inverse` turns the other way, which undoes a
// forward turn when mscale is 1. One block of 32 threads per row; std::invalid_argument
// "rope_rows: bad args" for a stride below 64 or a group below 1; nothing for n_rows <= 0.
void rope_rows(float* rows, int n_rows, int stride, int group, const int32_t* pos, const RopeTable& table,
               bool inverse, cudaStream_t stream);

}  // namespace trevik::models::deepseek41
