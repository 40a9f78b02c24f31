// The routers the model families share: logits of token rows against the router matrix, and
// the top-k selection with four scoring functions, a selection bias and the resident prior.
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/pdl.h>

#include <cmath>
#include <stdexcept>

#include "kernels/moe/moe.h"

namespace trevik::kernels {

namespace {

__device__ __forceinline__ float weight_value(float v) {
  return v;
}
__device__ __forceinline__ float weight_value(uint16_t v) {
  return __uint_as_float(static_cast<uint32_t>(v) << 16);
}

// Block (e, y): expert e's weight row against rows 8y .. 8y+7. Each thread sums its 4-value
// chunks 4 x (thread + 256 i) with fused multiply-adds; warps reduce by butterflies; the warp
// partials are added in warp order.
template <class T>
__global__ void router_logits_kernel(const float* x, const T* w, int32_t rows, int32_t hidden,
                                     int32_t n_expert, float* logits) {
  __shared__ float part[8][8];
  const int e = blockIdx.x, tid = threadIdx.x, lane = tid % 32, warp = tid / 32;
  float wv[32];
  const int chunks = (hidden / 4 - tid + 255) / 256;
  for (int i = 0; i < 8; ++i)
    for (int q = 0; q < 4; ++q)
      wv[4 * i + q] =
          i < chunks ? weight_value(w[static_cast<int64_t>(e) * hidden + 4 * (tid + 256 * i) + q]) : 0.0f;
  grid_dependency_wait();
  launch_dependents();
  const int r0 = 8 * static_cast<int>(blockIdx.y);
  for (int rr = 0; rr < 8 && r0 + rr < rows; ++rr) {
    const float* xr = x + static_cast<int64_t>(r0 + rr) * hidden;
    float acc = 0.0f;
    for (int i = 0; i < chunks; ++i)
      for (int q = 0; q < 4; ++q) acc = fmaf(wv[4 * i + q], xr[4 * (tid + 256 * i) + q], acc);
    for (int o = 16; o > 0; o >>= 1) acc += __shfl_xor_sync(0xffffffffu, acc, o);
    if (lane == 0) part[rr][warp] = acc;
  }
  __syncthreads();
  if (tid < 8 && r0 + tid < rows) {
    float s = 0.0f;
    for (int v = 0; v < 8; ++v) s += part[tid][v];
    logits[static_cast<int64_t>(r0 + tid) * n_expert + e] = s;
  }
}

__device__ __forceinline__ float score_of(float x, int mode) {
  if (mode == 0) return x > 20.0f ? sqrtf(x) : sqrtf(logf(1.0f + expf(x)));
  if (mode == 1) return 1.0f / (1.0f + expf(-x));
  return x;
}

__device__ __forceinline__ bool held(const ResidentTabs& tabs, int e) {
  for (int j = 0; j < tabs.n_tables && j < 4; ++j)
    if (tabs.tables[j][e] >= 0) return true;
  return false;
}

// One thread per expert: its rank among the row's selection scores (larger first, the smaller id
// on ties) places it; thread 0 turns the picks' scores into weights.
template <bool kPrior>
__global__ void router_select_kernel(const float* logits, const float* bias, int32_t n_expert, int32_t k,
                                     float scale, int32_t mode, float prior, ResidentTabs tabs, int32_t* ids,
                                     float* weights) {
  __shared__ float sel[512];
  __shared__ float picked[16];
  const int row = blockIdx.x, e = threadIdx.x;
  grid_dependency_wait();
  launch_dependents();
  float s = score_of(logits[static_cast<int64_t>(row) * n_expert + e], mode);
  float v = s + (bias ? bias[e] : 0.0f);
  if (kPrior && held(tabs, e)) v += prior;
  if (v != v) {
    v = -INFINITY;
    s = 0.0f;
  }
  sel[e] = v;
  __syncthreads();
  int rank = 0;
  for (int o = 0; o < n_expert && rank < k; ++o) rank += sel[o] > v || (sel[o] == v && o < e);
  if (rank < k) {
    ids[static_cast<int64_t>(row) * k + rank] = e;
    picked[rank] = s;
  }
  __syncthreads();
  if (e != 0) return;
  float* w = weights + static_cast<int64_t>(row) * k;
  if (mode == 2) {
    float ex[16], sum = 0.0f;
    for (int i = 0; i < k; ++i) {
      ex[i] = expf(picked[i] - picked[0]);
      sum += ex[i];
    }
    for (int i = 0; i < k; ++i) w[i] = scale * (ex[i] / sum);
    return;
  }
  float S = 0.0f;
  for (int i = 0; i < k; ++i) S += picked[i];
  if (S - S == 0.0f) {
    for (int i = 0; i < k; ++i) w[i] = scale * (picked[i] / (S + 1e-20f));
    return;
  }
  int c = 0;
  for (int i = 0; i < k; ++i) c += fabsf(picked[i]) == INFINITY ? 1 : 0;
  if (c >= 1) {
    for (int i = 0; i < k; ++i) w[i] = fabsf(picked[i]) == INFINITY ? scale / static_cast<float>(c) : 0.0f;
    return;
  }
  double D = 0.0;
  for (int i = 0; i < k; ++i) D += static_cast<double>(picked[i]);
  D += 1e-20;
  for (int i = 0; i < k; ++i) w[i] = scale * static_cast<float>(static_cast<double>(picked[i]) / D);
}

bool geometry_ok(const RouterGeom* g, bool hidden_too) {
  if (!g || g->n_expert <= 0 || g->n_expert % 32 != 0 || g->n_expert > 512) return false;
  if (g->top_k < 1 || g->top_k > 16 || g->top_k > g->n_expert) return false;
  if (hidden_too && (g->hidden <= 0 || g->hidden % 128 != 0 || g->hidden > 8192)) return false;
  return true;
}

template <class T>
void logits_chunks(const float* x, const T* w, int32_t rows, const RouterGeom* geom, float* logits,
                   cudaStream_t stream) {
  if (rows <= 0) return;
  if (!geometry_ok(geom, true)) throw std::invalid_argument("router: unsupported geometry");
  const int64_t E = geom->n_expert, H = geom->hidden;
  for (int64_t first = 0; first < rows; first += 524280) {
    const int64_t g = rows - first < 524280 ? rows - first : 524280;
    launch_dependent(dim3(static_cast<unsigned>(E), static_cast<unsigned>((g + 7) / 8)), dim3(256), 0, stream,
                     router_logits_kernel<T>, x + first * H, w, static_cast<int32_t>(g),
                     static_cast<int32_t>(H), static_cast<int32_t>(E), logits + first * E);
  }
}

}  // namespace

void router_logits(const float* x, const float* w, int32_t rows, const RouterGeom* geom, float* logits,
                   cudaStream_t stream) {
  logits_chunks(x, w, rows, geom, logits, stream);
}

void router_logits_bf16(const float* x, const uint16_t* w, int32_t rows, const RouterGeom* geom,
                        float* logits, cudaStream_t stream) {
  logits_chunks(x, w, rows, geom, logits, stream);
}

void router_select(const float* logits, const float* bias, int32_t rows, const RouterGeom* geom, int32_t* ids,
                   float* weights, cudaStream_t stream) {
  if (rows <= 0) return;
  if (!geometry_ok(geom, false)) throw std::invalid_argument("router_select: unsupported geometry");
  const bool prior = geom->prior > 0.0f && geom->tabs.n_tables > 0;
  const dim3 grid(static_cast<unsigned>(rows)), block(static_cast<unsigned>(geom->n_expert));
  if (prior)
    launch_dependent(grid, block, 0, stream, router_select_kernel<true>, logits, bias, geom->n_expert,
                     geom->top_k, geom->scale, geom->score_mode, geom->prior, geom->tabs, ids, weights);
  else
    launch_dependent(grid, block, 0, stream, router_select_kernel<false>, logits, bias, geom->n_expert,
                     geom->top_k, geom->scale, geom->score_mode, 0.0f, geom->tabs, ids, weights);
  if (!stream) (void)cudaStreamSynchronize(nullptr);
}

void router_route(const float* x, const float* w, const float* bias, int32_t rows, const RouterGeom* geom,
                  float* logits, int32_t* ids, float* weights, cudaStream_t stream) {
  router_logits(x, w, rows, geom, logits, stream);
  router_select(logits, bias, rows, geom, ids, weights, stream);
}

void router_route_bf16(const float* x, const uint16_t* w, const float* bias, int32_t rows,
                       const RouterGeom* geom, float* logits, int32_t* ids, float* weights,
                       cudaStream_t stream) {
  router_logits_bf16(x, w, rows, geom, logits, stream);
  router_select(logits, bias, rows, geom, ids, weights, stream);
}

}  // namespace trevik::kernels
