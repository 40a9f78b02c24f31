// q8_1 row quantizers and the activation "entries" kernels of the grouped expert feed-forward:
// gate and up rows in, the gated activation out as q8_1 blocks, one warp per block.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "trevik/kernels/block_dots.h"

namespace trevik::kernels {

// Entry e's gate and up rows hold n_ff values at e x n_ff; the output row of entry e starts at
// block e x width / 32. Only the entries group_starts[0] .. group_starts[*group_count] are
// written. With pdl the kernel lets its dependent start at once and waits for its predecessor
// before it reads gate or up.
__global__ void swiglu_q8_1_entries_pdl_kernel(const float* gate, const float* up,
                                               const int32_t* group_starts, const int32_t* group_count,
                                               int32_t n_ff, block_q8_1* out);
template <bool pdl>
__global__ void swiglu_clamp_q8_1_entries_kernel(const float* gate, const float* up,
                                                 const int32_t* group_starts, const int32_t* group_count,
                                                 int32_t n_ff, float limit, block_q8_1* out);
template <bool pdl>
__global__ void swiglu_softcap_q8_1_entries_kernel(const float* gate, const float* up,
                                                   const int32_t* group_starts, const int32_t* group_count,
                                                   int32_t n_ff, float gate_softcap, float up_softcap,
                                                   block_q8_1* out);
// W >= n_ff is the output width; values n_ff .. W - 1 of each entry are 0.
template <bool pdl>
__global__ void gelu_q8_1_entries_kernel(const float* gate, const float* up, const int32_t* group_starts,
                                         const int32_t* group_count, int32_t n_ff, int32_t width,
                                         block_q8_1* out);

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
