// Two-pass block scoring for long prompts: every whole block is scored once in single-pass TF32
// (S1), the error |S1 - S3| against the 3xTF32 score S3 is bounded rigorously per block, and only
// the blocks whose score interval touches the row's selection threshold (the band) are re-scored
// in 3xTF32, bit for bit as the tensor-core scorer would. Blocks above the band are selected and
// those below rejected whatever their exact score, so the top-k selection equals the 3xTF32 one.
// Rows whose band cannot be built are re-scored in full, 16 rows at a time.
//
// Launch errors are logged under the tag "trevik" and end the process with status 1; a call that
// cannot run returns false and launches nothing.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/qsa/qsa_records.h"

namespace trevik::kernels {

// Bytes of the scratch for rows of up to max_rows and score rows of `stride` entries.
uint64_t qsa_two_pass_scratch_bytes(int64_t max_rows, int64_t stride);

bool qsa_two_pass_ok();

// The key norms of blocks 0 .. n_blocks-1 (once per prompt chunk).
bool qsa_two_pass_keys(const float* keys, int64_t key_stride, int64_t n_blocks, int64_t max_rows,
                       int64_t stride, void* scratch, uint64_t scratch_bytes, cudaStream_t stream);

bool qsa_block_scores_two_pass(const float* keys, int64_t key_stride, const float* open_key,
                               const float* queries, const QsaStep* steps, int64_t rows, int64_t max_rows,
                               int64_t stride, const QsaShapes& shapes, float* scores, void* scratch,
                               uint64_t scratch_bytes, cudaStream_t stream, int64_t n_blocks);

// Compares, row by row, a two-pass result (scores and selected positions) with a full 3xTF32 run
// into the statistics; must follow the two-pass call it checks (its scratch). False when the
// bitmap of stride bits would not fit 48 KiB.
bool qsa_two_pass_check(const float* tp_scores, const int32_t* tp_positions, const float* check_scores,
                        const int32_t* check_positions, const QsaStep* steps, int64_t rows, int64_t max_rows,
                        int64_t stride, int64_t out_stride, void* scratch, cudaStream_t stream);

// The 18 counters: calls, rows, rows_fit, rows_full, tiles_full, band_blocks, band_max, candidates,
// candidates_max, single_blocks, check_rows, check_rows_bad, check_ids_bad, check_rescored,
// check_not_exact, check_kept, check_kept_out, check_ratio (float bits of the largest
// |S1 - S3| / bound): copied to dst (144 bytes) and cleared when `clear` is set.
bool qsa_two_pass_stats_read(uint64_t* dst, bool clear, cudaStream_t stream);

// The scratch's view of one row after a two-pass call: status (0 fits, 1 band re-scored, 2 its
// tile re-scored in full) and, for status 1, the band blocks.
struct QsaTwoPassRow {
  int32_t status;
  int32_t band[8 * 128];
  int32_t n_band;
};
bool qsa_two_pass_row(const void* scratch, int64_t max_rows, int64_t stride, int64_t row, QsaTwoPassRow& out);

}  // namespace trevik::kernels
