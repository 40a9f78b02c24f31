// Top-k block selection: each query row's block scores become the list of cells (token positions)
// its attention reads, exactly `budget` of them in ascending order. Blocks are ranked by score and
// taken whole; the threshold block is cut to fill the budget. Rule: when cells = budget the list
// is 0 .. cells-1; else with T the key for which W(key > T) < budget <= W(key >= T) (W the summed
// cell weights: 4 per whole block, the open block's cells for the open block), every block above
// T gives all its cells and blocks at T give their first cells in ascending block order until the
// budget is met. Order keys: -0 ranks as +0, NaN below every number.
//
// Refusals and launch errors are logged under the tag "trevik" and end the process with status 1.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <cstring>

#include "kernels/qsa/qsa_records.h"

namespace trevik::kernels {

// The unsigned order key of a score.
__host__ __device__ inline uint32_t qsa_score_key(float s) {
  s = s + 0.0f;
  if (s != s) return 0;
  uint32_t b;
  memcpy(&b, &s, 4);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

// Writes row r's list at out + r * out_stride (out_stride >= min(top_k_cells + 3, 32768)).
void qsa_block_topk(const float* scores, const QsaStep* steps, int64_t rows, int64_t stride,
                    int64_t out_stride, const QsaShapes& shapes, int32_t* out, cudaStream_t stream,
                    int64_t n_blocks);

// The cluster form for up to 16 rows: eight CTAs of a cluster share a row. False, without a
// message, when it cannot run (compute capability below 9, its shared memory not granted, or
// arguments outside its limits: stride 1 to 524280, rows up to 65535); the caller then uses
// qsa_block_topk's other forms.
bool qsa_block_topk_cluster(const float* scores, const QsaStep* steps, int64_t rows, int64_t stride,
                            int64_t out_stride, const QsaShapes& shapes, int32_t* out, cudaStream_t stream);

// Bytes of one partition slot of the scratch: 513 candidate keys of 64 bits.
inline constexpr int64_t kQsaTopkSlotBytes = 4104;

// The partitioned form for long rows (top_k_cells 2048): partitions of 4096 whole blocks select
// their best blocks into the scratch and a merge picks the row's; the open block is always taken
// whole. False when it cannot run (the caller then uses qsa_block_topk).
bool qsa_block_topk_part(const float* scores, const QsaStep* steps, int64_t rows, int64_t stride,
                         int64_t out_stride, const QsaShapes& shapes, int32_t* out, void* scratch,
                         int64_t scratch_bytes, cudaStream_t stream, int64_t n_blocks);

}  // namespace trevik::kernels
