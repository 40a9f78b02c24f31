// The native router's kernel builds: the routing kernels for 256 or 512 experts (V = 8 or 16 per
// lane), 8 or 10 picks (K) with or without renormalisation, alone or with the resident plan, and
// the route prior and tail skip. native_router.cu checks the calls and picks the build.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/decode_moe/native_router.h"

namespace trevik::kernels::router_build {

// One row: a block of 32 x 8 threads, not a dependent launch.
template <int V, int K, bool NORM>
void route_one(const float* logits, int32_t* ids, float* weights, cudaStream_t stream);
// `rows` rows, one block of 32 x 8 threads each, a dependent launch.
template <int V, int K, bool NORM>
void route_rows(const float* logits, int32_t* ids, float* weights, int32_t rows, cudaStream_t stream);
// `rows` rows with the resident plan (rows x K entries, at most 1024), by one block: one warp for a
// single row, a warp per row up to 32 entries, else 32 warps.
template <int V, int K, bool NORM>
void route_planned(const float* logits, int32_t* ids, float* weights, int32_t rows,
                   const ResidentPlanArgs& args, cudaStream_t stream);

// The routing instances: V of 8 and 16, K of 8 and 10, with and without renormalisation. The build
// (router_kernels.cu) and the left-out stub instantiate this one list.
#define TREVIK_ROUTER_INSTANCE(V, K, NORM)                                                                  \
  template void route_one<V, K, NORM>(const float*, int32_t*, float*, cudaStream_t);                        \
  template void route_rows<V, K, NORM>(const float*, int32_t*, float*, int32_t, cudaStream_t);              \
  template void route_planned<V, K, NORM>(const float*, int32_t*, float*, int32_t, const ResidentPlanArgs&, \
                                          cudaStream_t);
#define TREVIK_ROUTER_INSTANCES         \
  TREVIK_ROUTER_INSTANCE(8, 8, false)   \
  TREVIK_ROUTER_INSTANCE(8, 8, true)    \
  TREVIK_ROUTER_INSTANCE(8, 10, false)  \
  TREVIK_ROUTER_INSTANCE(8, 10, true)   \
  TREVIK_ROUTER_INSTANCE(16, 8, false)  \
  TREVIK_ROUTER_INSTANCE(16, 8, true)   \
  TREVIK_ROUTER_INSTANCE(16, 10, false) \
  TREVIK_ROUTER_INSTANCE(16, 10, true)

// The route prior over `rows` rows of 512 logits (10 picks), probabilities of held experts times
// `mult`.
void prior(const float* logits, ResidentTabs tabs, float mult, int32_t* ids, float* weights, int32_t rows,
           RouteStats* stats, cudaStream_t stream);
// The tail skip of `entries` entries (1 .. 128) in rows of k, R kept per row; the launch's result.
cudaError_t tail_skip(int32_t* ids, float* weights, ResidentTabs tabs, int32_t entries, int32_t k, int32_t R,
                      int32_t n_expert, RouteStats* stats, cudaStream_t stream);

}  // namespace trevik::kernels::router_build
