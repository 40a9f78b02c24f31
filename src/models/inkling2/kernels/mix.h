// The inkling2 block-output mixes, low-rank controllers and post-attention convolutions: the
// records their kernels take by value and the host launchers.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "models/inkling2/kernels/attn.h"

namespace trevik::models::inkling2 {

inline constexpr int kHidden = 2304;
inline constexpr int kQ8RowBytes = 2592;  // 72 Q8_1 blocks
inline constexpr int kWindowRows = 320;

struct MixNorm {
  const float* states[6] = {};
  int32_t count = 0;
  const float* query = nullptr;  // [outputs][2304]; null: the newest state itself
  const float* norm_weight[3] = {};
  void* q8_out[3] = {};
  float* f32_out = nullptr;
  float eps = 1e-6f;
  float* raw_out = nullptr;
  int64_t raw_stride = 0;
  const int32_t* position = nullptr;
  const uint8_t* k_cache = nullptr;
  const uint8_t* v_cache = nullptr;
  uint64_t cache_positions = 0;
  int32_t window = 0;
  int32_t position_bytes = 0;
  const float* rings[3] = {};
};

struct MixStates {
  const float* states[6] = {};
  int32_t count = 0;
};

struct CtrlArgs {
  const float* x0[4] = {};
  const float* x1[4] = {};
  const uint16_t* down_weight[4] = {};  // bf16 [rank][4608]
  const uint16_t* up_weight[4] = {};    // bf16 [4608][rank]
  const float* norm_weight[4] = {};
  void* q8_out[4] = {};
  void* out16 = nullptr;
  uint8_t out16_bf16 = 0;
  float* f32_out = nullptr;
  float* scratch = nullptr;
  int32_t rank = 0;
  float eps = 1e-6f;
};

struct PostAttn {
  const float* attn_out = nullptr;
  const int32_t* positions = nullptr;
  const float* conv_weight = nullptr;  // [2304][4]
  float* ring = nullptr;
  const float* block_input = nullptr;
  uint8_t input_is_state = 0;
  float* block_out = nullptr;
  const float* finished[5] = {};
  int32_t finished_count = 0;
  const float* query = nullptr;
  const float* norm_weight = nullptr;
  float eps = 1e-6f;
  void* out16 = nullptr;
  uint8_t out16_bf16 = 0;
  float* f32_out = nullptr;
  float* raw_out = nullptr;
  AttnSegs segs;
};

// Mixes up to 6 states for `outputs` outputs per row, then normalises into Q8_1 (or stores the
// raw mix); a set k_cache adds a block that warms L2 with the next attention's reads.
void mix_norm(const MixNorm& m, int outputs, int rows, cudaStream_t stream);
// The prompt form: 1, 3 or 4 queries at once, raw float rows.
void attnres_mix(const MixStates& s, const float* queries, int query_count, int rows, float eps, float* out,
                 int64_t stride, cudaStream_t stream);
// Controller scratch in floats for n.
int64_t controller_scratch_floats(int n);
// Down, up and blend launches for 1 to 4 streams.
void controllers(const CtrlArgs& a, int streams, int rows, cudaStream_t stream);
// Which down kernel a row count takes: 0 for ctrl_down_kernel<1, 2>, 1 <4, 4>, 2 <2, 8>, 3 <2, 16>,
// 4 the wide kernel.
int controller_down_kernel(int rows);
// The decode-window post-attention block.
void post_attn(const PostAttn& p, int rows, cudaStream_t stream);
// The prompt path's convolution (plus an optional residual), then the ring update.
void post_conv(const float* x, const int32_t* positions, const float* conv_weight, float* ring,
               const float* residual, int rows, float* out, cudaStream_t stream);

}  // namespace trevik::models::inkling2
