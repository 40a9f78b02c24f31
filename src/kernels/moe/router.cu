// The routers the model families share: logits of token rows against the router matrix, and
// the top-k selection with four scoring functions, a selection bias and the resident prior.
#include <trevik/kernels/butterfly.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/pdl.h>

#include <cmath>
#include <stdexcept>
#include <type_traits>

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
    acc = butterfly_sum(acc);
    if (lane == 0) part[rr][warp] = acc;
  }
  __syncthreads();
  if (tid < 8 && r0 + tid < rows) {
    float s = 0.0f;
    for (int v = 0; v < 8; ++v) s += part[tid][v];
    logits[static_cast<int64_t>(r0 + tid) * n_expert + e] = s;
  }
}

// Block (b, y): the float32 weight rows of experts P b .. P b + P - 1 at hidden 2304 (two chunks
// per thread and a third for the first 64 threads) against rows 8y .. 8y+7, in the summation order
// of router_logits_kernel.
template <int P>
__global__ void router_logits_2304_kernel(const float* x, const float* w, int32_t rows, int32_t n_expert,
                                          float* logits) {
  constexpr int kH = 2304;
  __shared__ float part[8][P][8];
  const int tid = threadIdx.x, lane = tid % 32, warp = tid / 32;
  const int e0 = P * static_cast<int>(blockIdx.x);
  const int chunks = tid < 64 ? 3 : 2;
  float wv[P][12];
  for (int p = 0; p < P; ++p)
    for (int i = 0; i < 3; ++i)
      for (int q = 0; q < 4; ++q)
        wv[p][4 * i + q] = i < chunks ? w[static_cast<int64_t>(e0 + p) * kH + 4 * (tid + 256 * i) + q] : 0.0f;
  grid_dependency_wait();
  launch_dependents();
  const int r0 = 8 * static_cast<int>(blockIdx.y);
  for (int rr = 0; rr < 8 && r0 + rr < rows; ++rr) {
    const float* xr = x + static_cast<int64_t>(r0 + rr) * kH;
    float xv[12];
    for (int i = 0; i < 3; ++i)
      for (int q = 0; q < 4; ++q) xv[4 * i + q] = i < chunks ? xr[4 * (tid + 256 * i) + q] : 0.0f;
    for (int p = 0; p < P; ++p) {
      float acc = 0.0f;
      for (int i = 0; i < chunks; ++i)
        for (int q = 0; q < 4; ++q) acc = fmaf(wv[p][4 * i + q], xv[4 * i + q], acc);
      acc = butterfly_sum(acc);
      if (lane == 0) part[rr][p][warp] = acc;
    }
  }
  __syncthreads();
  if (tid < 8 * P) {
    const int rr = tid / P, p = tid % P;
    if (r0 + rr < rows) {
      float s = 0.0f;
      for (int v = 0; v < 8; ++v) s += part[rr][p][v];
      logits[static_cast<int64_t>(r0 + rr) * n_expert + e0 + p] = s;
    }
  }
}

// Block (b, y): rows 4y .. 4y+3 of x in registers (C chunks per thread per row, hidden 1024 C)
// against experts b m .. min(E, (b + 1) m) - 1, 32 experts at a time, each weight row read once
// for the four rows; the summation order of router_logits_kernel.
template <class T, int C, int R>
__global__ void router_logits_xreg_kernel(const float* x, const T* w, int32_t rows, int32_t n_expert,
                                          int32_t per_block, float* logits) {
  constexpr int kH = 1024 * C;
  __shared__ float part[R][32][8];
  const int tid = threadIdx.x, lane = tid % 32, warp = tid / 32;
  const int r0 = R * static_cast<int>(blockIdx.y);
  float xv[R][4 * C];
  for (int r = 0; r < R; ++r)
    for (int i = 0; i < C; ++i)
      for (int q = 0; q < 4; ++q)
        xv[r][4 * i + q] =
            r0 + r < rows ? x[static_cast<int64_t>(r0 + r) * kH + 4 * (tid + 256 * i) + q] : 0.0f;
  const int e_begin = static_cast<int>(blockIdx.x) * per_block;
  const int e_end = e_begin + per_block < n_expert ? e_begin + per_block : n_expert;
  for (int eb = e_begin; eb < e_end; eb += 32) {
    const int n = e_end - eb < 32 ? e_end - eb : 32;
    for (int j = 0; j < n; ++j) {
      float wv[4 * C];
      for (int i = 0; i < C; ++i)
        for (int q = 0; q < 4; ++q)
          wv[4 * i + q] = weight_value(w[static_cast<int64_t>(eb + j) * kH + 4 * (tid + 256 * i) + q]);
      for (int r = 0; r < R; ++r) {
        float acc = 0.0f;
        for (int i = 0; i < 4 * C; ++i) acc = fmaf(wv[i], xv[r][i], acc);
        acc = butterfly_sum(acc);
        if (lane == 0) part[r][j][warp] = acc;
      }
    }
    __syncthreads();
    if (tid < R * n) {
      const int r = tid / n, j = tid % n;
      if (r0 + r < rows) {
        float s = 0.0f;
        for (int v = 0; v < 8; ++v) s += part[r][j][v];
        logits[static_cast<int64_t>(r0 + r) * n_expert + eb + j] = s;
      }
    }
    __syncthreads();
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

// The weight of pick i from the picks' scores v (pick order), by the score mode.
__device__ __forceinline__ float pick_weight(const float* v, int k, int i, int mode, float scale) {
  if (mode == 2) {
    float sum = 0.0f;
    for (int j = 0; j < k; ++j) sum += expf(v[j] - v[0]);
    return scale * (expf(v[i] - v[0]) / sum);
  }
  float S = 0.0f;
  for (int j = 0; j < k; ++j) S += v[j];
  if (S - S == 0.0f) return scale * (v[i] / (S + 1e-20f));
  int c = 0;
  for (int j = 0; j < k; ++j) c += fabsf(v[j]) == INFINITY ? 1 : 0;
  if (c >= 1) return fabsf(v[i]) == INFINITY ? scale / static_cast<float>(c) : 0.0f;
  double D = 0.0;
  for (int j = 0; j < k; ++j) D += static_cast<double>(v[j]);
  D += 1e-20;
  return scale * static_cast<float>(static_cast<double>(v[i]) / D);
}

// One thread per expert: its rank among the row's candidates (larger selection score first, the
// smaller id on ties) places it; thread 0 turns the picks' scores into weights.
template <bool kPrior>
__global__ void router_select_kernel(const float* logits, const float* bias, int32_t n_expert, int32_t k,
                                     float scale, int32_t mode, float prior, ResidentTabs tabs, int32_t* ids,
                                     float* weights) {
  __shared__ float sel[512];
  __shared__ float picked[16];
  __shared__ float wmax[16];
  __shared__ int cand[512];
  __shared__ int n_cand;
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
  // Warp maxima; with at least k warps the k-th largest is a threshold below which no expert can
  // be among the k picks, and only the experts at or above it are ranked.
  float m = v;
  m = butterfly_max(m);
  if (e % 32 == 0) wmax[e / 32] = m;
  if (e == 0) n_cand = 0;
  __syncthreads();
  const int nw = n_expert / 32;
  float T = -INFINITY;
  if (nw >= k) {
    for (int w = 0; w < nw; ++w) {
      int ahead = 0;
      for (int o = 0; o < nw; ++o) ahead += wmax[o] > wmax[w] || (wmax[o] == wmax[w] && o < w);
      if (ahead == k - 1) T = wmax[w];
    }
  }
  const bool candidate = v >= T;
  if (candidate) cand[atomicAdd(&n_cand, 1)] = e;
  __syncthreads();
  int rank = k;
  if (candidate) {
    rank = 0;
    for (int c = 0; c < n_cand && rank < k; ++c) {
      const int o = cand[c];
      rank += sel[o] > v || (sel[o] == v && o < e);
    }
  }
  if (rank < k) {
    ids[static_cast<int64_t>(row) * k + rank] = e;
    picked[rank] = s;
  }
  __syncthreads();
  if (e != 0) return;
  float* w = weights + static_cast<int64_t>(row) * k;
  for (int i = 0; i < k; ++i) w[i] = pick_weight(picked, k, i, mode, scale);
}

// One warp per row, 4 rows per block, N / 32 experts per lane (expert 32 j + lane in slot j).
// k passes: each lane offers its best untaken expert (the smaller id on ties), the warp keeps the
// larger selection score (the smaller id on ties) and the owning lane marks it taken. Lane i
// keeps pick i and writes its id and weight.
template <int N>
__global__ void router_select_warp_kernel(const float* logits, const float* bias, int32_t rows, int32_t k,
                                          float scale, int32_t mode, int32_t* ids, float* weights) {
  constexpr int kPer = N / 32;
  const int lane = threadIdx.x % 32;
  const int row = 4 * static_cast<int>(blockIdx.x) + static_cast<int>(threadIdx.x) / 32;
  float bv[kPer];
  for (int j = 0; j < kPer; ++j) bv[j] = bias ? bias[32 * j + lane] : 0.0f;
  grid_dependency_wait();
  launch_dependents();
  if (row >= rows) return;
  float sc[kPer], sel[kPer];
  bool taken[kPer];
  for (int j = 0; j < kPer; ++j) {
    sc[j] = score_of(logits[static_cast<int64_t>(row) * N + 32 * j + lane], mode);
    sel[j] = sc[j] + bv[j];
    if (sel[j] != sel[j]) {
      sel[j] = -INFINITY;
      sc[j] = 0.0f;
    }
    taken[j] = false;
  }
  float picked[16];
  int my_id = 0;
  for (int p = 0; p < k; ++p) {
    int best = -1;
    for (int j = 0; j < kPer; ++j)
      if (!taken[j] && (best < 0 || sel[j] > sel[best])) best = j;
    float v = best < 0 ? -INFINITY : sel[best];
    int id = best < 0 ? 0x7fffffff : 32 * best + lane;
    for (int o = 16; o > 0; o >>= 1) {
      const float ov = __shfl_xor_sync(0xffffffffu, v, o);
      const int oid = __shfl_xor_sync(0xffffffffu, id, o);
      if (ov > v || (ov == v && oid < id)) {
        v = ov;
        id = oid;
      }
    }
    const int owner = id % 32, slot = id / 32;
    float s = 0.0f;
    if (owner == lane) {
      for (int j = 0; j < kPer; ++j)
        if (j == slot) {
          taken[j] = true;
          s = sc[j];
        }
    }
    picked[p] = __shfl_sync(0xffffffffu, s, owner);
    if (lane == p) my_id = id;
  }
  if (lane < k) {
    ids[static_cast<int64_t>(row) * k + lane] = my_id;
    weights[static_cast<int64_t>(row) * k + lane] = pick_weight(picked, k, lane, mode, scale);
  }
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
    const float* xc = x + first * H;
    float* lc = logits + first * E;
    if (g >= 64 && (H == 3072 || H == 5120)) {
      const int64_t f = g >= 1024 ? 1 : g >= 512 ? 2 : g >= 256 ? 4 : 8;
      const int64_t m = (E + f - 1) / f;
      // Four rows per block: a chunk of more than 262140 rows goes in two launches so that the
      // grid's second dimension stays within 65535.
      for (int64_t sub = 0; sub < g; sub += 262140) {
        const int64_t gs = g - sub < 262140 ? g - sub : 262140;
        LaunchShape shape;
        shape.grid = dim3(static_cast<unsigned>((E + m - 1) / m), static_cast<unsigned>((gs + 3) / 4));
        shape.block = dim3(256);
        shape.stream = stream;
        if (H == 3072)
          (void)launch(shape, router_logits_xreg_kernel<T, 3, 4>, xc + sub * H, w, static_cast<int32_t>(gs),
                       static_cast<int32_t>(E), static_cast<int32_t>(m), lc + sub * E);
        else
          (void)launch(shape, router_logits_xreg_kernel<T, 5, 4>, xc + sub * H, w, static_cast<int32_t>(gs),
                       static_cast<int32_t>(E), static_cast<int32_t>(m), lc + sub * E);
      }
      continue;
    }
    if constexpr (std::is_same_v<T, float>) {
      if (rows >= 2 && H == 2304 && E % 2 == 0) {
        const unsigned gy = static_cast<unsigned>((g + 7) / 8);
        if (g >= 32 && E % 8 == 0)
          launch_dependent(dim3(static_cast<unsigned>(E / 8), gy), dim3(256), 0, stream,
                           router_logits_2304_kernel<8>, xc, w, static_cast<int32_t>(g),
                           static_cast<int32_t>(E), lc);
        else
          launch_dependent(dim3(static_cast<unsigned>(E / 2), gy), dim3(256), 0, stream,
                           router_logits_2304_kernel<2>, xc, w, static_cast<int32_t>(g),
                           static_cast<int32_t>(E), lc);
        continue;
      }
    }
    launch_dependent(dim3(static_cast<unsigned>(E), static_cast<unsigned>((g + 7) / 8)), dim3(256), 0, stream,
                     router_logits_kernel<T>, xc, w, static_cast<int32_t>(g), static_cast<int32_t>(H),
                     static_cast<int32_t>(E), lc);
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
  const dim3 warp_grid(static_cast<unsigned>((rows + 3) / 4)), warp_block(128);
  if (prior)
    launch_dependent(grid, block, 0, stream, router_select_kernel<true>, logits, bias, geom->n_expert,
                     geom->top_k, geom->scale, geom->score_mode, geom->prior, geom->tabs, ids, weights);
  else if (geom->n_expert == 128)
    launch_dependent(warp_grid, warp_block, 0, stream, router_select_warp_kernel<128>, logits, bias, rows,
                     geom->top_k, geom->scale, geom->score_mode, ids, weights);
  else if (geom->n_expert == 256)
    launch_dependent(warp_grid, warp_block, 0, stream, router_select_warp_kernel<256>, logits, bias, rows,
                     geom->top_k, geom->scale, geom->score_mode, ids, weights);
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
