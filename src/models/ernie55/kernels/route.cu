// ernie55 sigmoid expert routing: split-sigmoid scores, biased selection with the residency
// bonus, the top_k picks by a bitonic sort of all experts (up to 512) or by rounds, and the
// combine weights.
#include <stdexcept>

#include "models/ernie55/kernels/device_common.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::models::ernie55 {
namespace {

using kernels::grid_dependency_wait;
using kernels::ResidentTabs;

constexpr int kSortKeys = 512;
constexpr int kMaxPicks = 64;
constexpr int kNone = 0x7fffffff;
constexpr float kLowest = -3.4028235e38f;

// Scores of expert e: the unbiased s and the selection value.
__device__ __forceinline__ void score(const float* l, const float* bias, int n, int e, const ResidentTabs& tabs,
                                      float bonus, float& s, float& sel) {
  s = sigmoid_acc(l[e]) + sigmoid_acc(l[n + e]);
  sel = s + bias[e];
  if (bonus > 0.0f && tabs.n_tables > 0) {
    bool resident = false;
    for (int t = 0; t < tabs.n_tables && t < 4; ++t) resident = resident || tabs.tables[t][e] >= 0;
    if (resident) sel += bonus;
  }
}

// (sel, id) a ranks before (sel, id) b: larger sel, then the lower id; kNone ranks last.
__device__ __forceinline__ bool before(float sa, int ia, float sb, int ib) {
  if (ia == kNone) return false;
  if (ib == kNone) return true;
  return sa > sb || (sa == sb && ia < ib);
}

__device__ __forceinline__ void warp_best(float& s, int& id) {
  for (int o = 16; o > 0; o >>= 1) {
    const float so = __shfl_xor_sync(kFull, s, o);
    const int io = __shfl_xor_sync(kFull, id, o);
    if (before(so, io, s, id)) s = so, id = io;
  }
}

// Thread 0 writes the picks' ids and weights.
__device__ __forceinline__ void write_picks(const int* picks, const float* s, const float* scale, int top_k,
                                            bool normalize, int64_t r, int32_t* ids_out, float* weights_out) {
  float denom = 0.0f;
  for (int j = 0; j < top_k; ++j) denom += s[picks[j]];
  denom = fmaxf(denom, 1e-20f);
  for (int j = 0; j < top_k; ++j) {
    const int e = picks[j];
    const float w = normalize ? s[e] / denom : s[e];
    weights_out[r * top_k + j] = w * scale[e];
    ids_out[r * top_k + j] = e;
  }
}

// Dynamic shared memory: s[n] and sel[n].
__global__ void __launch_bounds__(256)
    split_sigmoid_route_kernel(const float* logits, const float* bias, const float* scale, int n_expert, int top_k,
                               bool normalize, int32_t* ids_out, float* weights_out, ResidentTabs tabs,
                               float bonus) {
  __shared__ int picks[kMaxPicks];
  __shared__ float cand_s[8 * kMaxPicks];
  __shared__ int cand_id[8 * kMaxPicks];
  __shared__ float warp_s[8];
  __shared__ int warp_id[8];
  grid_dependency_wait();
  float* s = kernels::dynamic_smem<float>();
  float* sel = s + n_expert;
  const int64_t r = blockIdx.x;
  const float* l = logits + r * 2 * n_expert;
  for (int e = threadIdx.x; e < n_expert; e += 256) score(l, bias, n_expert, e, tabs, bonus, s[e], sel[e]);
  __syncthreads();
  const int warp = threadIdx.x >> 5, lane = threadIdx.x & 31;
  const int per = (n_expert + 7) / 8;
  if ((per > top_k * 8 ? per : top_k * 8) <= 128) {
    // Warp candidates: lane holds slice entries lane + 32 q, q < 4.
    float hs[4];
    int hid[4];
    for (int q = 0; q < 4; ++q) {
      const int at = lane + 32 * q, e = warp * per + at;
      const bool ok = at < per && e < n_expert;
      hs[q] = ok ? sel[e] : kLowest;
      hid[q] = ok ? e : kNone;
    }
    for (int round = 0; round < top_k; ++round) {
      float bs = kLowest;
      int bi = kNone;
      for (int q = 0; q < 4; ++q)
        if (before(hs[q], hid[q], bs, bi)) bs = hs[q], bi = hid[q];
      warp_best(bs, bi);
      for (int q = 0; q < 4; ++q)
        if (hid[q] == bi && bi != kNone) hid[q] = kNone;
      if (lane == 0) cand_s[warp * top_k + round] = bs, cand_id[warp * top_k + round] = bi;
    }
    __syncthreads();
    if (warp == 0) {
      for (int q = 0; q < 4; ++q) {
        const int c = lane + 32 * q;
        const bool ok = c < 8 * top_k;
        hs[q] = ok ? cand_s[c] : kLowest;
        hid[q] = ok ? cand_id[c] : kNone;
      }
      for (int round = 0; round < top_k; ++round) {
        float bs = kLowest;
        int bi = kNone;
        for (int q = 0; q < 4; ++q)
          if (before(hs[q], hid[q], bs, bi)) bs = hs[q], bi = hid[q];
        warp_best(bs, bi);
        for (int q = 0; q < 4; ++q)
          if (hid[q] == bi && bi != kNone) hid[q] = kNone;
        if (lane == 0) picks[round] = bi == kNone ? 0 : bi;
      }
    }
  } else {
    for (int round = 0; round < top_k; ++round) {
      float bs = kLowest;
      int bi = kNone;
      for (int e = threadIdx.x; e < n_expert; e += 256)
        if (sel[e] > bs) bs = sel[e], bi = e;
      warp_best(bs, bi);
      if (lane == 0) warp_s[warp] = bs, warp_id[warp] = bi;
      __syncthreads();
      if (threadIdx.x == 0) {
        float ts = kLowest;
        int ti = kNone;
        for (int w = 0; w < 8; ++w)
          if (before(warp_s[w], warp_id[w], ts, ti)) ts = warp_s[w], ti = warp_id[w];
        const int pick = ti == kNone ? 0 : ti;
        picks[round] = pick;
        sel[pick] = kLowest;
      }
      __syncthreads();
    }
  }
  __syncthreads();
  if (threadIdx.x == 0) write_picks(picks, s, scale, top_k, normalize, r, ids_out, weights_out);
}

// The order-preserving unsigned image of a float.
__device__ __forceinline__ uint32_t ordered_bits(float v) {
  const uint32_t b = __float_as_uint(v);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

__global__ void __launch_bounds__(256)
    split_sigmoid_route_sort_kernel(const float* logits, const float* bias, const float* scale, int n_expert,
                                    int top_k, bool normalize, int32_t* ids_out, float* weights_out,
                                    ResidentTabs tabs, float bonus) {
  __shared__ float s[kSortKeys];
  __shared__ unsigned long long keys[kSortKeys];
  __shared__ int picks[kMaxPicks];
  grid_dependency_wait();
  const int64_t r = blockIdx.x;
  const float* l = logits + r * 2 * n_expert;
  for (int e = threadIdx.x; e < kSortKeys; e += 256) {
    unsigned long long key = 0;
    if (e < n_expert) {
      float sel;
      score(l, bias, n_expert, e, tabs, bonus, s[e], sel);
      key = (static_cast<unsigned long long>(ordered_bits(sel)) << 32) | static_cast<uint32_t>(~e);
    }
    keys[e] = key;
  }
  __syncthreads();
  const int t = threadIdx.x;
  for (int k = 2; k <= kSortKeys; k <<= 1)
    for (int j = k >> 1; j > 0; j >>= 1) {
      const int i = 2 * t - (t & (j - 1)), p = i + j;
      const unsigned long long a = keys[i], b = keys[p];
      const bool descending = (i & k) == 0;
      if (descending ? a < b : a > b) keys[i] = b, keys[p] = a;
      __syncthreads();
    }
  if (t < top_k) picks[t] = static_cast<int>(~static_cast<uint32_t>(keys[t]));
  __syncthreads();
  if (t == 0) write_picks(picks, s, scale, top_k, normalize, r, ids_out, weights_out);
}

}  // namespace

void split_sigmoid_route(const float* logits, const float* bias, const float* scale, int rows, int n_expert,
                         int top_k, bool normalize, int32_t* ids_out, float* weights_out, cudaStream_t stream,
                         kernels::ResidentTabs tabs, float bonus) {
  if (rows <= 0) return;
  if (top_k < 1 || top_k > kMaxPicks) throw std::invalid_argument("ernie55 split_sigmoid_route: top_k");
  // The round kernel keeps 8 bytes per expert in the default 48 KiB of dynamic shared memory.
  if (n_expert < 1 || n_expert > 6144) throw std::invalid_argument("ernie55 split_sigmoid_route: n_expert");
  if (n_expert > kSortKeys || n_expert < top_k) {
    kernels::launch_dependent(dim3(rows), dim3(256), 2 * sizeof(float) * n_expert, stream,
                              split_sigmoid_route_kernel, logits, bias, scale, n_expert, top_k, normalize, ids_out,
                              weights_out, tabs, bonus);
  } else {
    kernels::launch_dependent(dim3(rows), dim3(256), 0, stream, split_sigmoid_route_sort_kernel, logits, bias,
                              scale, n_expert, top_k, normalize, ids_out, weights_out, tabs, bonus);
  }
}

}  // namespace trevik::models::ernie55
