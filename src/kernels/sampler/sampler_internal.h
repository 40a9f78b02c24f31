// Shared between the sampler's translation units: the scratch of the multi-block and wide paths
// and their launchers.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/sampler_params.h"
#include "trevik/kernels/launch.h"

namespace trevik::kernels::sampler_detail {

struct ListScratch {
  int2* lists = nullptr;
  uint32_t* counters = nullptr;
};

// The (device, stream) list scratch holding `count` entries; lists null when none can be had.
ListScratch list_scratch(cudaStream_t stream, int64_t count);

// Test support: how many list-scratch requests the process has made.
uint64_t list_scratch_requests_for_tests();

// Test support: the arrival counters of the list scratch of (current device, stream), or null.
uint32_t* list_counters_for_tests(cudaStream_t stream);

// Multi-block kernels. variant: 0 sort, 1 fused, 2 split pair.
void launch_multi_block(int variant, const float* logits, int rows, int vocab, const int32_t* history,
                        int hist_len, const SamplerParams& p, int k, const ListScratch& scratch, int32_t* out,
                        const int32_t* prob_tokens, int prob_rows, float* prob_out,
                        const SamplerParams* per_row, cudaStream_t stream);

// The wide path over all rows (ends the process on a scratch or sort failure).
void sample_wide(const float* logits, int rows, int vocab, const int32_t* history, int hist_len,
                 const SamplerParams& p, int k, int32_t* out, const int32_t* prob_tokens, int prob_rows,
                 float* prob_out, cudaStream_t stream);

// A one-dimensional block of `threads` over `grid` on `stream`.
inline LaunchShape grid_shape(dim3 grid, int threads, cudaStream_t stream) {
  LaunchShape s;
  s.grid = grid;
  s.block = dim3(static_cast<unsigned>(threads));
  s.stream = stream;
  return s;
}

// Whether `stream` is being captured or its status cannot be read (the error is cleared).
bool capturing_or_unknown(cudaStream_t stream);

}  // namespace trevik::kernels::sampler_detail
