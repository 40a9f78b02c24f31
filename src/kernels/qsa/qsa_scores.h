// Block scoring: for every query row and every indexer block the row can see, one float score,
// S(r, j) = sum over the 4 indexer heads of max(0, q_h . k_j), where k_j is block j's pooled key
// (the open-block key for j = whole_blocks). A non-empty open block (cells % 4 != 0) gets 1e9 on
// top so that it always ranks first. Entry j of row r (scores + r * stride) is written only for
// j <= whole_blocks and j < stride.
//
// Forms: the fp32 CUDA-core kernels (plain, row-group for decode windows, wide for indexer width
// 256, segmented for rows of several slots), and the 3xTF32 tensor-core scorer for prompt groups,
// whose step order is binding (the two-pass scorer reproduces it bit for bit). The fp32 launchers
// log their refusals and launch errors under the tag "trevik" and end the process with status 1;
// the tensor-core launcher returns false when it cannot run.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/qsa/qsa_records.h"

namespace trevik::kernels {

inline constexpr float kQsaOpenBonus = 1e9f;

void qsa_block_scores(const float* keys, int64_t key_stride, const float* open_key, const float* queries,
                      const QsaStep* steps, int64_t rows, int64_t stride, const QsaShapes& shapes,
                      float* scores, cudaStream_t stream, int64_t n_blocks, bool skip_when_all_fit);
void qsa_block_scores_wide(const float* keys, int64_t key_stride, const float* open_key, const float* queries,
                           const QsaStep* steps, int64_t rows, int64_t stride, const QsaShapes& shapes,
                           float* scores, cudaStream_t stream, int64_t n_blocks);
void qsa_block_scores_seg(const QsaSegTable& table, const float* queries, const QsaStep* steps, int rows,
                          int64_t stride, const QsaShapes& shapes, float* scores, cudaStream_t stream,
                          bool skip_when_all_fit);
void qsa_block_scores_seg_wide(const QsaSegTable& table, const float* queries, const QsaStep* steps, int rows,
                               int64_t stride, const QsaShapes& shapes, float* scores, cudaStream_t stream);

// The 3xTF32 scorer (whole blocks on tensor cores, then the open block); false: not run.
bool qsa_block_scores_tc(const float* keys, int64_t key_stride, const float* open_key, const float* queries,
                         const QsaStep* steps, int64_t rows, int64_t stride, const QsaShapes& shapes,
                         float* scores, cudaStream_t stream, int64_t n_blocks);
// The BF16 tensor-core scorer for prompt groups (queries and keys rounded to bf16); false: not run.
bool qsa_block_scores_bf16(const float* keys, int64_t key_stride, const float* open_key, const float* queries,
                           const QsaStep* steps, int64_t rows, int64_t stride, const QsaShapes& shapes,
                           float* scores, cudaStream_t stream, int64_t n_blocks);
bool qsa_block_scores_bf16_ok(const QsaShapes& shapes);

// Whether the current device runs the tensor-core scorer.
bool qsa_block_scores_tc_ok();

// The TF32 scorer's whole-block entries: 3xTF32 (three) or the single hi x hi product; only the
// 16-row tiles whose flag is set when tile_flags is given; at most max_grid_x CTAs across the
// blocks when positive. Launch errors are fatal with `op` as the operation name.
void qsa_scores_tf32_tiles(const float* keys, int64_t key_stride, const float* queries, const QsaStep* steps,
                           int64_t rows, int64_t stride, int64_t n_blocks, float* scores, bool three,
                           const int32_t* tile_flags, int64_t max_grid_x, cudaStream_t stream,
                           const char* op);

// The open-block entries of rows scored on tensor cores (one warp per row).
void qsa_block_scores_tail(const float* open_key, const float* queries, const QsaStep* steps, int64_t rows,
                           int64_t stride, float* scores, cudaStream_t stream, const char* error_format);

}  // namespace trevik::kernels
