// The native router of the decode window (256 or 512 experts, 8 or 10 picks), its planning form
// that groups the window's entries by VRAM-resident expert, the route prior and the route tail
// skip.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/moe/moe.h"

namespace trevik::kernels {

struct ResidentPlanArgs {
  const int32_t* slot_of;
  int32_t n_experts;
  const uint8_t* arena;
  const uint64_t* slot_offsets;
  int64_t slot_bytes;
  int32_t* plan;
  int64_t cap;
  uint32_t* miss_flag;
};

// Word positions of a ResidentPlan of capacity `cap`.
struct ResidentPlanLayout {
  int64_t cap;
  __host__ __device__ int64_t group_start() const { return 4; }
  __host__ __device__ int64_t entry_index() const { return cap + 5; }
  __host__ __device__ int64_t entry_row() const { return 2 * cap + 5; }
  __host__ __device__ int64_t group_weights() const { return (3 * cap + 6) / 2 * 2; }
  __host__ __device__ int64_t entry_total() const { return group_weights() + 4 * cap; }
  // Words the window code reserves per plan.
  __host__ __device__ int64_t words() const { return 5 * cap + group_weights() + 2; }
};

struct RouteStats {
  unsigned long long tail_entries, tail_missing, tail_dropped, prior_picks, prior_changed, prior_not_held;
};

bool native_router_built_for(int32_t n_expert, int32_t k);
// One row, weights renormalised over the picks.
void native_route(const float* logits, int32_t* ids, float* weights, int32_t n_expert, int32_t k,
                  cudaStream_t stream);
void native_route_multi(const float* logits, int32_t* ids, float* weights, int32_t rows, int32_t n_expert, int32_t k,
                        cudaStream_t stream, bool normalise);
void native_route_plan(const float* logits, int32_t* ids, float* weights, int32_t rows, int32_t n_expert, int32_t k,
                       bool normalise, const ResidentPlanArgs& args, cudaStream_t stream);

// Prefers held experts in the 512-expert, 10-pick selection; weights stay the plain
// probabilities renormalised over the picks.
void native_route_prior(const float* logits, ResidentTabs tabs, float lambda, int32_t* ids, float* weights,
                        int32_t rows, RouteStats* stats, cudaStream_t stream);
// Drops tail picks of experts no GPU holds (see the source).
void route_tail_skip(int32_t* ids, float* weights, ResidentTabs tabs, int32_t entries, int32_t k, int32_t R,
                     int32_t n_expert, RouteStats* stats, cudaStream_t stream);

template <int V, int K, bool NORM>
__global__ void route(const float* logits, int32_t* ids, float* weights);
template <int V, int K, bool NORM>
__global__ void route_plan1(const float* logits, int32_t* ids, float* weights, ResidentPlanArgs args);
template <int V, int K, bool NORM>
__global__ void route_plan_few(const float* logits, int32_t* ids, float* weights, int32_t rows,
                               ResidentPlanArgs args);
template <int V, int K, bool NORM>
__global__ void route_plan(const float* logits, int32_t* ids, float* weights, int32_t rows, ResidentPlanArgs args);
__global__ void route_prior(const float* logits, ResidentTabs tabs, float mult, int32_t* ids, float* weights,
                            RouteStats* stats);
__global__ void route_tail_skip_kernel(int32_t* ids, float* weights, ResidentTabs tabs, int32_t entries, int32_t k,
                                       int32_t R, int32_t n_expert, RouteStats* stats);

}  // namespace trevik::kernels
