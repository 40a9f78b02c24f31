// Tensor-core forms of two decode MoE products: the grouped gate and up rows of IQ3_XXS experts
// and an IQ3_S matrix times one or two q8_1 activation rows. Both take their integer dot
// products from m16n8k32 s8 products; the scalar expert and matrix-vector kernels compute the
// same values with another float summation order.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/experts/expert_kernels.h"
#include "kernels/experts/native_expert_layout.h"
#include "trevik/kernels/block_dots.h"

namespace trevik::kernels {

// Block (x, y): 32 rows (gate rows while 32x < n_ff, else up rows) of group y's blob, for every
// entry of the group; gate_out / up_out row e x n_ff + r. 256 threads.
__global__ void native_gu_mma_kernel(const uint64_t* blobs, const int32_t* gstart, const int32_t* n_groups,
                                     const int32_t* tok, const block_q8_1* q8, NativeExpertLayout layout,
                                     float* gate_out, float* up_out);

// 16 output rows per block for `tokens` (at most N) activation rows of k / 32 blocks each:
// out[c x rows + r] = row r . activation c. 256 threads.
template <int N>
__global__ void mmvq_iq3s_mma_kernel(const uint8_t* w, int64_t row_bytes, const block_q8_1* q8, float* out,
                                     int k, int tokens, int rows);

// Launches native_gu_mma_kernel over `groups` grid rows. The layer must have IQ3_XXS gate and up
// matrices, n_embd a multiple of 256 and n_ff a multiple of 32; anything else ends the process.
void dm_gu_mma(const NativeExpertLayout& layout, const GateUpArgs& args, unsigned groups, cudaStream_t stream);

// Launches mmvq_iq3s_mma_kernel for 1 or 2 tokens. k must be a positive multiple of 256, rows
// positive and row_bytes at least k / 256 x 110; anything else ends the process.
void dm_iq3s_mma(const void* w, int64_t row_bytes, const block_q8_1* q8, float* out, int k, int tokens, int rows,
                 cudaStream_t stream);

}  // namespace trevik::kernels
