// The GPU token sampler: one token per row of float32 logits, drawn without leaving the device.
// Every launcher is asynchronous on the given stream (null: the legacy default stream, which the
// call then synchronises) and ends the process with one error line when a launch fails.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>

#include "kernels/sampler_params.h"

namespace trevik::kernels {

// Samples rows x vocab logits into out[rows] by the settings in *params (host memory); history
// holds hist_len tokens per row, oldest first, for the penalties.
void sample_tokens(const float* logits, int rows, int vocab, const int32_t* history, int hist_len,
                   const SamplerParams* params, int32_t* out, cudaStream_t stream);

// As sample_tokens; also prob_out[r] = the final probability of prob_tokens[r] for r < prob_rows.
void sample_tokens_drafts(const float* logits, int rows, int vocab, const int32_t* history, int hist_len,
                          const SamplerParams* params, int32_t* out, const int32_t* prob_tokens,
                          int prob_rows, float* prob_out, cudaStream_t stream);

// The core with an explicit path: 2 by shape, 3 the wide path, 1 the fused multi-block kernel,
// 0 or less the split pair (both only where the multi-block paths are allowed).
void sample_tokens_impl(int path, const float* logits, int rows, int vocab, const int32_t* history,
                        int hist_len, const SamplerParams* params, int32_t* out, const int32_t* prob_tokens,
                        int prob_rows, float* prob_out, cudaStream_t stream);

// The settings a captured draw reads when it runs: written to device memory before each launch, so
// one graph serves every draw offset, seed and history length.
struct SamplerLive {
  SamplerParams params;
  int32_t hist_len = 0;
};

// Whether sample_tokens_live takes settings of this shape: sampling on and a list of at most 64.
bool sample_live_ok(const SamplerParams& shape, int rows, int vocab);

// As sample_tokens with one block per row, the settings and history length read from `live`
// (device) when the kernel runs; `shape` (host) fixes only the launch: whether penalties are on.
// The same settings draw the same tokens as sample_tokens. Ends the process when !sample_live_ok.
void sample_tokens_live(const float* logits, int rows, int vocab, const int32_t* history,
                        const SamplerParams& shape, const SamplerLive* live, int32_t* out, cudaStream_t stream);

// Whether sample_rows_sorted serves rows that each carry their own record.
bool sample_rows_sorted_ok(const SamplerParams* records, int rows, int vocab, cudaStream_t stream);

// Samples rows with one record each (host array); greedy rows are left unwritten.
void sample_rows_sorted(const float* logits, int rows, int vocab, const int32_t* history, int hist_len,
                        const SamplerParams* records, int32_t* out, cudaStream_t stream);

// Argmax of each row and its softmax probability at temperature 1 (out_ids gets id_map[pick]
// when id_map is set). False when the cluster kernel cannot run on this device.
bool sample_greedy_top_prob(const float* logits, int rows, int vocab, const int32_t* id_map, int32_t* out_ids,
                            float* out_probs, cudaStream_t stream);

// Creates or grows the device's wide-path scratch for `vocab` (call before capturing a graph
// that may sample with more than 64 candidates). False when vocab < 1 or it cannot be had.
bool sampler_reserve(int vocab, cudaStream_t stream);

// Bytes of the wide-path scratch for `vocab`; 0 when vocab < 1 or the sort size is unknown.
size_t sampler_sort_scratch_bytes(int vocab);

// One record of the wide path per row of a group.
struct WideRow {
  double total_plain;     // untempered exponentials of the first k sorted entries
  double total_tempered;  // tempered exponentials of the final entries
  int32_t cut_top_p;      // first sorted index where the mass reaches top_p; k when none
  int32_t cut_min_p;      // first sorted index below the min-p threshold; k when none
  int32_t count;          // entries that survive
  int32_t pick;           // sorted index of the drawn token
  int32_t prob_index;     // sorted index of the row's probability token
};

}  // namespace trevik::kernels
