// q8_1 row quantizers and the activation "entries" kernels of the grouped expert feed-forward:
// gate and up rows in, the gated activation out as q8_1 blocks, one warp per block.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "trevik/kernels/block_dots.h"

namespace trevik::kernels {

// One lane's value of a warp's q8_1 block (d = amax / 127 clamped to 65504, codes rounded half
// away from zero, s = the clamped sum). Every lane of the warp takes part.
__device__ __forceinline__ void quantize_q8_1_lane(float v, block_q8_1* blk, unsigned lane) {
  float amax = fabsf(v), sum = v;
  for (int dist = 16; dist > 0; dist >>= 1) {
    amax = fmaxf(amax, __shfl_xor_sync(0xffffffffu, amax, dist));
    sum += __shfl_xor_sync(0xffffffffu, sum, dist);
  }
  float d = amax / 127.0f;
  if (d > 65504.0f) d = 65504.0f;
  int q = 0;
  if (amax != 0.0f) {
    // Half away from zero: the same integer as truncating |v / d| + 0.5 added toward zero.
    const float r = roundf(v / d);
    q = r > 127.0f ? 127 : (r < -127.0f ? -127 : static_cast<int>(r));
  }
  blk->qs[lane] = static_cast<int8_t>(q);
  if (lane == 0) {
    const float s = sum > 65504.0f ? 65504.0f : (sum < -65504.0f ? -65504.0f : sum);
    blk->d = __half_as_ushort(__float2half_rn(d));
    blk->s = __half_as_ushort(__float2half_rn(s));
  }
}

// The activation of the grouped feed-forward, one warp per q8_1 output block. Entry e's gate and
// up rows hold n_ff values at e x n_ff; its output row of `width` values starts at block
// e x width / 32 (width > n_ff only for the GELU gate, whose extra values are 0). Only the
// entries group_starts[0] .. group_starts[*group_count] are written.
enum class EntriesGate {
  swiglu,   // (g / (1 + 2^(-g log2 e))) x u
  clamp,    // SwiGLU of min(g, limit) and u clamped to +-limit
  softcap,  // cg tanh(g / cg) x logistic(g) x cu tanh(u / cu), each cap active when above 0
  gelu,     // 0.5 g (1 + tanh(0.7978846 (g + 0.044715 g^3))) x u
};

struct EntriesArgs {
  const float* gate;
  const float* up;
  const int32_t* group_starts;
  const int32_t* group_count;
  int32_t n_ff;
  int32_t width;  // the GELU gate's padded width; n_ff otherwise
  float limit;
  float gate_softcap;
  float up_softcap;
  block_q8_1* out;
};

// Launches the entries kernel of `gate` with 256-thread blocks. With `dependent` the kernel lets
// its successor start at once, waits for its predecessor before reading gate and up, and is
// started by the dependent-launch rule; otherwise plainly. The caller reads the launch error.
void launch_activation_entries(EntriesGate gate, bool dependent, unsigned blocks, const EntriesArgs& args,
                               cudaStream_t stream);

__global__ void quantize_q8_1_kernel(const float* x, block_q8_1* out, int64_t n);
__global__ void quantize_q8_1_copy_kernel(const float* x, block_q8_1* out, int64_t n,
                                          uint32_t quantize_blocks, const uint32_t* src, uint32_t* dst,
                                          int32_t count);

// Quantizes rows x width consecutive fp32 values into consecutive q8_1 blocks (d = the largest
// magnitude / 127, s = the sum of the source values). A count that is not a whole number of
// blocks is fatal; a failed launch too.
void quantize_q8_1_rows(const float* x, int64_t rows, int64_t width, block_q8_1* out, cudaStream_t stream);
// The same, and dst[j] = src[j] for j < count, in one launch.
void quantize_q8_1_rows_copy(const float* x, int64_t rows, int64_t width, block_q8_1* out,
                             const uint32_t* src, uint32_t* dst, int32_t count, cudaStream_t stream);

// Ends the process with one "trevik" error line when a CUDA error is pending: "stage: error".
void exit_on_stage_error(const char* stage);
// Ends the process with one "trevik" error line.
[[noreturn]] void experts_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace trevik::kernels
