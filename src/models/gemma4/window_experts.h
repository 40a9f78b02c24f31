// The card's share of a window's routed experts: the plan of the routed pairs over the layer's
// device expert table and the grouped products of the experts the card holds, one output row
// per pair. Apart from the session so that the host compiler never sees the expert kernels'
// device headers.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::models::gemma4 {

struct WindowExperts {
  const int32_t* ids = nullptr;       // rows x k expert ids
  const uint64_t* table = nullptr;    // the layer's device expert table (0: not on the card)
  int32_t n_expert = 0;
  int32_t k = 0;
  int32_t gate_type = 0;
  int32_t down_type = 0;
  int64_t n_embd = 0;
  int64_t n_ff = 0;
  const void* input = nullptr;        // q8_1 rows of the experts' input
  uint64_t* plan_weights = nullptr;   // rows x k
  int32_t* plan_start = nullptr;      // rows x k + 2
  int32_t* plan_groups = nullptr;
  int32_t* pair_of = nullptr;         // rows x k
  int32_t* row_of = nullptr;          // rows x k
  void* work = nullptr;               // native_expert_grouped_bytes(rows x k, n_ff)
  float* out = nullptr;               // rows x k rows of n_embd floats

  void run(int32_t rows, cudaStream_t stream) const;
};

// Scratch bytes of the grouped products for that many pairs.
int64_t window_expert_work_bytes(int64_t pairs, int64_t n_ff);

}  // namespace trevik::models::gemma4
