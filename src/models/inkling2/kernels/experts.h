// The routed experts of an inkling2 layer stored as NVFP4 (type 40) or MXFP8 (type 46) blobs on
// the card: grouped gate/up and down products over the step's routed pairs and the finish that
// folds the per-pair outputs into the layer's rows.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/experts/native_expert_layout.h"
#include "kernels/moe/moe.h"
#include "models/inkling2/kernels/attn.h"

namespace trevik::models::inkling2 {

// The session's description of the finish: y[r] = sum over the row's k choices of weight x the
// pair's down output, in choice order, one fused multiply-add each; the same sum is added into u
// when u is set. The nested segment record's count (or, without one, its entries) splits the rows
// of the many-row finish into blocks.
struct CombineDesc {
  const float* expert_out = nullptr;  // [pairs][2304], one row per pair r x k + j
  const float* weights = nullptr;     // [pairs]
  int32_t k = 0;
  float* y = nullptr;  // [rows][2304]
  float* u = nullptr;  // optional [rows][2304]
  AttnSegs segs;       // count: blocks of the many-row finish; entries: the same without one
};

// The argument record of the finish and of the down kernel.
struct Finish {
  CombineDesc desc;
  int32_t rows = 0;
  uint32_t* extra = nullptr;  // per column tile arrival counters of the fused finish, zeroed
};

struct ExpertsCall {
  kernels::NativeExpertLayout layout;
  kernels::xt::Plan plan;
  int32_t pairs = 0;
  int32_t experts = 0;
  const void* in = nullptr;  // [rows][2304] 16-bit, pair-interleaved: bf16 (MXFP8) or f16 (NVFP4)
  void* act = nullptr;       // [pairs][1152] 16-bit gated activations, one per planned pair
  void* extra = nullptr;     // float [2304], zeroed by the session

  void experts_gate_up(cudaStream_t stream) const;
  void experts_down(const CombineDesc& desc, int rows, cudaStream_t stream) const;
  void experts_down_finish(const CombineDesc& desc, int rows, cudaStream_t stream) const;
  void experts_finish(const CombineDesc& desc, int rows, cudaStream_t stream) const;
};

int64_t experts_half_bytes(int count, int64_t width);
int experts_hidden();

// The tier of the instance table a pair count takes: 0 below 24, 1 below 128, 2 below 1024, 3 from on.
int experts_tier(int pairs);
// One instance's launch figures: tile rows, columns, stages, threads and shared bytes.
struct ExpertsInstance {
  int rows, columns, stages, threads, smem;
};
ExpertsInstance experts_instance(int type, bool gate_up, int tier);

// Test entries: the products of an explicit tier (any pair count).
void experts_gate_up_tier(const ExpertsCall& call, int tier, cudaStream_t stream);
void experts_down_tier(const ExpertsCall& call, const CombineDesc& desc, int rows, int tier, bool fuse,
                       cudaStream_t stream);

}  // namespace trevik::models::inkling2
