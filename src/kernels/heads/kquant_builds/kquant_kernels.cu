// The exact and proxy LM heads' kernels over Q6_K, Q5_K and Q8_0 rows, and the accessors of their
// builds.
#include <cuda_fp16.h>

#include <cmath>
#include <type_traits>
#include <utility>

#include "kernels/heads/kquant_heads.h"
#include "kernels/heads/kquant_builds/kquant_builds.h"
#include "trevik/kernels/block_dots.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"
#include "trevik/kernels/proxy2.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::kernels::kquant_build {
namespace {


using block_dot_detail::half_bits_to_float;
using block_dot_detail::ld16;

// ---- exact block products -----------------------------------------------------------------

// The exact logit of one row for N columns: lane l takes units l, l + 32, ... of the row; the warp
// sums by butterfly. `cols[c]` is column c's first Q8_1 block.
template <int T, int N, class Col>
__device__ __forceinline__ void row_logits(const uint8_t* row, int n_in, const Col* const* cols, int lane,
                                           float (&out)[N]) {
  constexpr int bv = block_values(T), units = block_units(T), bytes = block_bytes_of(T);
  const int total = n_in / bv * units;
  float acc[N];
  for (int c = 0; c < N; ++c) acc[c] = 0.f;
  for (int u = lane; u < total; u += 32) {
    const int b = u / units;
    const Col* at[N];
    for (int c = 0; c < N; ++c) at[c] = cols[c] + b * (bv / 32);
    unit_dot<T, N>(row + static_cast<long long>(b) * bytes, u % units, at, acc, nullptr);
  }
  for (int c = 0; c < N; ++c) {
    float v = acc[c];
    for (int o = 16; o >= 1; o /= 2) v += __shfl_xor_sync(0xffffffffu, v, o);
    out[c] = v;
  }
}

__device__ __forceinline__ void stage_q81(const uint8_t* x, int blocks, block_q8_1* sh) {
  const uint32_t* src = reinterpret_cast<const uint32_t*>(x);
  uint32_t* dst = reinterpret_cast<uint32_t*>(sh);
  for (int i = threadIdx.x; i < blocks * 9; i += blockDim.x) dst[i] = src[i];
}
// Q8_1 blocks staged as entries of four values and the block's scale (5120 bytes per column of
// 2560 values).
__device__ __forceinline__ void stage_q81(const uint8_t* x, int blocks, staged_q8_1* sh) {
  for (int i = threadIdx.x; i < blocks * 8; i += blockDim.x) {
    const uint8_t* blk = x + 36ll * (i / 8);
    sh[i / 8].e[i % 8] = staged_q8_1::Entry{reinterpret_cast<const int*>(blk + 4)[i % 8],
                                            half_bits_to_float(static_cast<uint16_t>(ld16(blk)))};
  }
}

// The Q6_K and Q8_0 heads stage their activations as `staged_q8_1` blocks, the Q5_K heads as
// Q8_1 blocks.
template <int T>
using StagedBlock = std::conditional_t<T == 14 || T == 8, staged_q8_1, block_q8_1>;

template <int T>
constexpr long long row_bytes(int n_in) {
  return static_cast<long long>(n_in) / block_values(T) * block_bytes_of(T);
}

// Every row's exact logit: one warp per row, rows grid-stride.
template <int T, int N>
__global__ void __launch_bounds__(256)
    kquant_head_kernel(const uint8_t* rows, const uint8_t* x, float* logits, int n_in, int n_out) {
  using Block = StagedBlock<T>;
  Block* xs = dynamic_smem<Block>();
  const int per_col = n_in / 32;
  stage_q81(x, per_col * N, xs);
  __syncthreads();
  const Block* cols[N];
  for (int c = 0; c < N; ++c) cols[c] = xs + c * per_col;
  const int warp = threadIdx.x >> 5, lane = threadIdx.x & 31;
  for (long long r = static_cast<long long>(blockIdx.x) * 8 + warp; r < n_out; r += static_cast<long long>(gridDim.x) * 8) {
    float out[N];
    row_logits<T, N>(rows + r * row_bytes<T>(n_in), n_in, cols, lane, out);
    if (lane == 0)
      for (int c = 0; c < N; ++c) logits[static_cast<long long>(c) * n_out + r] = out[c];
  }
}

// ---- group decoders of the proxy packers --------------------------------------------------

// The 32 values of group g (0..79) of a row of 2560 values.
template <int T>
__device__ __forceinline__ void decode_group(const uint8_t* row, int g, float (&v)[32]) {
  if constexpr (T == kQ8_0) {
    const uint8_t* blk = row + 34 * g;
    const float d = half_bits_to_float(static_cast<uint16_t>(ld16(blk)));
    for (int j = 0; j < 32; ++j) v[j] = d * static_cast<float>(static_cast<int8_t>(blk[2 + j]));
  } else if constexpr (T == kQ6_K) {
    const uint8_t* blk = row + 210 * (g / 8);
    const int s = g % 8, h = s / 4, t = s % 4;
    const float d = half_bits_to_float(static_cast<uint16_t>(ld16(blk + 208)));
    const uint8_t* ql = blk + 64 * h + (t & 1) * 32;
    const uint8_t* qh = blk + 128 + 32 * h;
    for (int l = 0; l < 32; ++l) {
      const int lo = (ql[l] >> (4 * (t >> 1))) & 15;
      const int hi = (qh[l] >> (2 * t)) & 3;
      const int sc = static_cast<int8_t>(blk[192 + 8 * h + 2 * t + l / 16]);
      v[l] = d * static_cast<float>(sc) * static_cast<float>((lo | hi << 4) - 32);
    }
  } else {  // Q5_K
    const uint8_t* blk = row + 176 * (g / 8);
    const int s = g % 8, j = s / 2, half = s % 2;
    int sc = 0, m = 0;
    block_dot_detail::k4_scale_min(blk + 4, s, sc, m);
    const float d = half_bits_to_float(static_cast<uint16_t>(ld16(blk)));
    const float dmin = half_bits_to_float(static_cast<uint16_t>(ld16(blk + 2)));
    const float d1 = d * static_cast<float>(sc), m1 = dmin * static_cast<float>(m);
    for (int l = 0; l < 32; ++l) {
      const int q = ((blk[48 + 32 * j + l] >> (4 * half)) & 15) + (((blk[16 + l] >> (2 * j + half)) & 1) << 4);
      v[l] = d1 * static_cast<float>(q) - m1;
    }
  }
}

template <int T>
__global__ void proxy_pack_kernel(const uint8_t* rows, long long first, long long count, uint8_t* proxy,
                                  long long panels, const int32_t* map) {
  const long long t = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (t >= count * kGroups) return;
  const long long r = first + t / kGroups;
  const int g = static_cast<int>(t % kGroups);
  const long long head_row = map ? map[r] : r;
  float v[32];
  decode_group<T>(rows + head_row * row_bytes<T>(kProxyWidth), g, v);
  uint32_t words[2];
  const float scale = proxy2::quantize_group(v, words);
  proxy2::store_group(proxy, panels, kPairs, r / 32, static_cast<int>(r % 32), g, words, scale);
}

// ---- proxy score and final ----------------------------------------------------------------

__global__ void __launch_bounds__(128)
    proxy_score_kernel(const uint8_t* codes, const uint8_t* scales, const uint8_t* x, long long R,
                       const int32_t* map, float* cand, float* stats) {
  __shared__ int8_t sh[kProxyWidth];
  __shared__ float d[kGroups], dsum[kGroups];
  __shared__ float part[4][32];
  const int warp = threadIdx.x >> 5, lane = threadIdx.x & 31;
  const long long panel = blockIdx.x, row = panel * 32 + lane;
  constexpr int per_warp = kPairs / 4;
  uint32_t w[per_warp][4];
  float s[per_warp][2];
  for (int i = 0; i < per_warp; ++i) {
    const long long tile = panel * kPairs + warp * per_warp + i;
    const uint32_t* c = reinterpret_cast<const uint32_t*>(codes + tile * 512 + lane * 16);
    for (int k = 0; k < 4; ++k) w[i][k] = __ldcs(c + k);
    const uint16_t* sc = reinterpret_cast<const uint16_t*>(scales + tile * 128 + lane * 4);
    s[i][0] = half_bits_to_float(__ldcs(sc));
    s[i][1] = half_bits_to_float(__ldcs(sc + 1));
  }
  const bool chosen = row < R && (map == nullptr || map[row] >= 0);
  grid_dependency_wait();
  for (int b = threadIdx.x; b < kGroups; b += blockDim.x) {
    const uint8_t* blk = x + 36 * b;
    const float db = half_bits_to_float(static_cast<uint16_t>(ld16(blk)));
    int sum = 0;
    for (int j = 0; j < 32; ++j) {
      sh[32 * b + j] = static_cast<int8_t>(blk[4 + j]);
      sum += static_cast<int8_t>(blk[4 + j]);
    }
    d[b] = db;
    dsum[b] = db * static_cast<float>(sum);
  }
  __syncthreads();
  float acc = 0.f;
  for (int i = 0; i < per_warp; ++i)
    for (int h = 0; h < 2; ++h) {
      const int g = 2 * (warp * per_warp + i) + h;
      int dot = 0;
      for (int k = 0; k < 32; ++k)
        dot += static_cast<int>((w[i][2 * h + k / 16] >> proxy2::code_shift(k % 16)) & 3u) * sh[32 * g + k];
      acc += s[i][h] * (d[g] * static_cast<float>(dot) - 1.5f * dsum[g]);
    }
  part[warp][lane] = acc;
  __syncthreads();
  if (warp == 0) {
    float score = ((part[0][lane] + part[1][lane]) + part[2][lane]) + part[3][lane];
    if (!chosen) score = -INFINITY;
    proxy2::panel_select(score, lane, static_cast<int>(panel * 32), cand + panel * 8, stats + panel * 2);
  }
  launch_dependents();
}

template <int T, bool ThroughMap>
__global__ void __launch_bounds__(512)
    proxy_final_kernel(const uint8_t* rows, const uint8_t* x, long long panels, const int32_t* map,
                       const float* cand, const float* stats, int32_t* out_id, float* out_prob) {
  __shared__ StagedBlock<T> xe[kGroups];
  __shared__ proxy2::CollectShared sh;
  __shared__ float exact[64];
  const int warp = threadIdx.x >> 5, lane = threadIdx.x & 31;
  grid_dependency_wait();
  stage_q81(x, kGroups, xe);
  int n = 0;
  const float M = proxy2::collect(cand, panels * 4, sh, n);
  auto id_of = [&](long long r) { return map ? max(map[r], 0) : static_cast<int32_t>(r); };
  if (M == -INFINITY) {
    if (threadIdx.x == 0) {
      *out_id = map ? max(map[0], 0) : 0;
      *out_prob = 1.f;
    }
    return;
  }
  if (threadIdx.x == 0)  // candidates in row order
    for (int i = 1; i < n; ++i)
      for (int j = i; j > 0 && static_cast<uint32_t>(sh.keys[j - 1]) > static_cast<uint32_t>(sh.keys[j]); --j) {
        const unsigned long long t = sh.keys[j];
        sh.keys[j] = sh.keys[j - 1];
        sh.keys[j - 1] = t;
      }
  __syncthreads();
  const StagedBlock<T>* cols[1] = {xe};
  for (int c = warp; c < n; c += 16) {
    const long long r = static_cast<int32_t>(sh.keys[c] & 0xffffffffu);
    const long long head_row = ThroughMap ? map[r] : r;
    float out[1];
    row_logits<T, 1>(rows + head_row * row_bytes<T>(kProxyWidth), kProxyWidth, cols, lane, out);
    if (lane == 0) exact[c] = out[0];
  }
  __syncthreads();
  if (threadIdx.x != 0) return;
  int win = 0;
  for (int c = 1; c < n; ++c) {
    const uint32_t row = static_cast<uint32_t>(sh.keys[c]), wrow = static_cast<uint32_t>(sh.keys[win]);
    if (exact[c] > exact[win] || (exact[c] == exact[win] && row < wrow)) win = c;
  }
  const float xs = exact[win];
  float Z = 0.f;
  for (long long p = 0; p < panels; ++p)
    if (stats[2 * p + 1] > 0.f) Z += stats[2 * p + 1] * expf(stats[2 * p] - xs);
  for (int c = 0; c < n; ++c) {
    const long long i = static_cast<long long>(sh.keys[c] >> 32);
    Z += expf(exact[c] - xs) - expf(cand[2 * i] - xs);
  }
  Z = fmaxf(Z, 1.f);  // the winner is always among the kept candidates
  *out_id = id_of(static_cast<int32_t>(sh.keys[win] & 0xffffffffu));
  *out_prob = Z > 0.f ? 1.f / Z : 1.f;
}

// ---- the screened Q6_K head --------------------------------------------------------------

constexpr int kVHist = 8 * 1024;
constexpr int kVThr = kVHist;        // float index of the thresholds
constexpr int kVDone = kVHist + 8;   // word index of the counter

__global__ void q6k_vproxy_pack_kernel(const uint8_t* rows, long long n_out, uint8_t* proxy) {
  const long long t = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (t >= n_out * kGroups) return;
  const long long r = t / kGroups;
  const int g = static_cast<int>(t % kGroups);
  float v[32];
  decode_group<kQ6_K>(rows + r * row_bytes<kQ6_K>(kProxyWidth), g, v);
  uint32_t words[2];
  const float scale = proxy2::quantize_group(v, words);
  const long long tile = (r / 16) * 20 + g / 4;
  const int q = static_cast<int>(r % 8), h = static_cast<int>((r / 8) % 2), j = g % 4;
  auto* code = reinterpret_cast<unsigned*>(proxy + tile * 512 + q * 64 + j * 4);
  auto code_of = [&](int k) { return (words[k / 16] >> proxy2::code_shift(k % 16)) & 3u; };
  for (int k = 0; k < 4; ++k) {
    unsigned word = 0;
    for (int i = 0; i < 4; ++i)
      word |= code_of(4 * k + i) << (8 * i + 2 * h) | code_of(16 + 4 * k + i) << (8 * i + 4 + 2 * h);
    atomicOr(code + 4 * k, word);
  }
  reinterpret_cast<__half*>(proxy + (n_out / 16) * 10240)[tile * 64 + q * 8 + j * 2 + h] = __float2half(scale);
}

// Proxy scores of every row; per column the 64th best block maximum less 4 logits is the threshold.
template <int N>
__global__ void __launch_bounds__(128)
    q6k_vscore_kernel(const uint8_t* proxy, const uint8_t* x, float* logits, int n_out, uint8_t* scratch,
                      const int32_t* skip) {
  __shared__ int8_t sq[N][kProxyWidth];
  __shared__ float sd[N][kGroups], sdsum[N][kGroups];
  __shared__ float bmax[N];
  __shared__ int last;
  grid_dependency_wait();
  if (skip != nullptr && *skip > 0) return;
  for (int b = threadIdx.x; b < N * kGroups; b += blockDim.x) {
    const int c = b / kGroups, g = b % kGroups;
    const uint8_t* blk = x + 36ll * b;
    const float d = half_bits_to_float(static_cast<uint16_t>(ld16(blk)));
    int sum = 0;
    for (int j = 0; j < 32; ++j) {
      sq[c][32 * g + j] = static_cast<int8_t>(blk[4 + j]);
      sum += static_cast<int8_t>(blk[4 + j]);
    }
    sd[c][g] = d;
    sdsum[c][g] = -1.5f * d * static_cast<float>(sum);
  }
  if (threadIdx.x < N) bmax[threadIdx.x] = -INFINITY;
  __syncthreads();
  const int groups16 = n_out / 16;
  const int rr = threadIdx.x % 16, c = threadIdx.x / 16;
  const uint8_t* scales = proxy + static_cast<long long>(groups16) * 10240;
  float best = -INFINITY;
  for (int G = blockIdx.x; G < groups16; G += gridDim.x) {
    if (c >= N) continue;
    const long long r = static_cast<long long>(G) * 16 + rr;
    const int q = rr % 8, h = rr / 8;
    float acc = 0.f;
    for (int g = 0; g < kGroups; ++g) {
      const long long tile = static_cast<long long>(G) * 20 + g / 4;
      const uint32_t* w = reinterpret_cast<const uint32_t*>(proxy + tile * 512 + q * 64 + (g % 4) * 4);
      int dot = 0;
      for (int k = 0; k < 4; ++k) {
        const uint32_t word = w[4 * k];
        for (int i = 0; i < 4; ++i) {
          dot += static_cast<int>((word >> (8 * i + 2 * h)) & 3u) * sq[c][32 * g + 4 * k + i];
          dot += static_cast<int>((word >> (8 * i + 4 + 2 * h)) & 3u) * sq[c][32 * g + 16 + 4 * k + i];
        }
      }
      const float s = half_bits_to_float(reinterpret_cast<const uint16_t*>(scales)[tile * 64 + q * 8 + (g % 4) * 2 + h]);
      acc += s * (sd[c][g] * static_cast<float>(dot) + sdsum[c][g]);
    }
    logits[static_cast<long long>(c) * n_out + r] = acc;
    best = fmaxf(best, acc);
  }
  // The block's maximum per column (16 threads per column).
  for (int o = 8; o >= 1; o /= 2) best = fmaxf(best, __shfl_xor_sync(0xffffffffu, best, o));
  if (rr == 0 && c < N) bmax[c] = best;
  __syncthreads();
  auto* hist = reinterpret_cast<unsigned*>(scratch);
  auto* thr = reinterpret_cast<float*>(scratch) + kVThr;
  auto* done = reinterpret_cast<unsigned*>(scratch) + kVDone;
  if (threadIdx.x < N && bmax[threadIdx.x] != -INFINITY) {
    const float m = fminf(fmaxf(bmax[threadIdx.x], -1000.f), 1000.f);
    const int b = min(max(static_cast<int>(floorf(8.f * m)), -512) + 512, 1023);
    atomicAdd(&hist[threadIdx.x * 1024 + b], 1u);
  }
  __syncthreads();
  if (threadIdx.x == 0) {
    __threadfence();
    last = atomicAdd(done, 1u) == gridDim.x - 1;
  }
  __syncthreads();
  if (!last) return;
  __threadfence();
  if (threadIdx.x < N) {
    volatile unsigned* h = hist + threadIdx.x * 1024;
    unsigned above = 0;
    int b = 1023;
    for (; b >= 0; --b) {
      above += h[b];
      if (above >= 64) break;
    }
    thr[threadIdx.x] = b < 1 ? -INFINITY : static_cast<float>(b - 512) / 8.f - 4.f;
    for (int i = 0; i < 1024; ++i) h[i] = 0;
  }
  if (threadIdx.x == 0) *done = 0;
}

// Exact logits over the proxy scores of the rows at or above their column's threshold. Each
// thread of a block compares the four scores of one (column, four rows) pair; the hits go to a
// shared list that the warps empty, one listed row each, whenever the next chunk might not fit
// and at the end.

__global__ void __launch_bounds__(kRescoreThreads)
    q6k_vrescore_kernel(const uint8_t* rows, const uint8_t* x, float* logits, int n_out, int ncols,
                        const uint8_t* scratch, const int32_t* skip) {
  staged_q8_1* act = dynamic_smem<staged_q8_1>();
  uint32_t* list = reinterpret_cast<uint32_t*>(act + ncols * kGroups);
  __shared__ float thr[8];
  __shared__ int cnt, warp_base[kRescoreThreads / 32];
  grid_dependency_wait();
  const int w = skip ? max(*skip, 0) : 0;
  if (w >= ncols) return;
  stage_q81(x, ncols * kGroups, act);
  if (threadIdx.x < 8) thr[threadIdx.x] = reinterpret_cast<const float*>(scratch)[kVThr + threadIdx.x];
  if (threadIdx.x == 0) cnt = 0;
  __syncthreads();
  const int warp = threadIdx.x >> 5, lane = threadIdx.x & 31;
  auto empty_list = [&] {
    __syncthreads();
    const int listed = cnt;
    for (int i = warp; i < listed; i += kRescoreThreads / 32) {
      const uint32_t entry = list[i];
      const int c = static_cast<int>(entry >> 18);
      const long long r = entry & 0x3ffffu;
      const staged_q8_1* cols[1] = {act + c * kGroups};
      float v[1];
      row_logits<kQ6_K, 1>(rows + r * row_bytes<kQ6_K>(kProxyWidth), kProxyWidth, cols, lane, v);
      if (lane == 0) logits[static_cast<long long>(c) * n_out + r] = v[0];
    }
    __syncthreads();
    if (threadIdx.x == 0) cnt = 0;
    __syncthreads();
  };
  const long long quads = n_out / 4, pairs = static_cast<long long>(ncols - w) * quads;
  for (long long base = static_cast<long long>(blockIdx.x) * kRescoreThreads; base < pairs;
       base += static_cast<long long>(gridDim.x) * kRescoreThreads) {
    const long long p = base + threadIdx.x;
    uint32_t hit[4];
    int hits = 0;
    if (p < pairs) {
      const int c = w + static_cast<int>(p / quads);
      const long long r0 = p % quads * 4;
      const float* s = logits + static_cast<long long>(c) * n_out + r0;
      for (int i = 0; i < 4; ++i)
        if (s[i] >= thr[c]) hit[hits++] = static_cast<uint32_t>(c) << 18 | static_cast<uint32_t>(r0 + i);
    }
    // Places in the list: a prefix sum over the warp, then over the warps.
    int upto = hits;
    for (int o = 1; o < 32; o *= 2) {
      const int t = __shfl_up_sync(0xffffffffu, upto, o);
      if (lane >= o) upto += t;
    }
    if (lane == 31) warp_base[warp] = upto;
    __syncthreads();
    if (threadIdx.x == 0) {
      int at = cnt;
      for (int i = 0; i < kRescoreThreads / 32; ++i) {
        const int n = warp_base[i];
        warp_base[i] = at;
        at += n;
      }
      cnt = at;
    }
    __syncthreads();
    for (int i = 0; i < hits; ++i) list[warp_base[warp] + upto - hits + i] = hit[i];
    __syncthreads();
    // The next chunk adds at most four entries per thread.
    if (cnt > kRescoreList - 4 * kRescoreThreads) empty_list();
  }
  empty_list();
}

// ---- Q5_K top-1 and mask ------------------------------------------------------------------


struct Best {
  float m;
  int row;
  float s;
};
__device__ __forceinline__ Best merge_best(Best a, Best b) {
  if (b.m == -INFINITY) return a;
  if (a.m == -INFINITY) return b;
  Best o;
  o.m = fmaxf(a.m, b.m);
  o.row = (a.m > b.m || (a.m == b.m && a.row < b.row)) ? a.row : b.row;
  o.s = a.s * expf(a.m - o.m) + b.s * expf(b.m - o.m);
  return o;
}

__global__ void __launch_bounds__(256)
    q5k_head_top1_kernel(const uint8_t* rows, const uint8_t* x, float* logits, int n_in, int n_out,
                         const int32_t* map, int32_t* out_id, float* out_prob, uint8_t* scratch) {
  block_q8_1* xs = dynamic_smem<block_q8_1>();
  __shared__ Best wt[8];
  __shared__ int last;
  grid_dependency_wait();
  stage_q81(x, n_in / 32, xs);
  __syncthreads();
  const block_q8_1* cols[1] = {xs};
  const int warp = threadIdx.x >> 5, lane = threadIdx.x & 31;
  Best b{-INFINITY, 0x7fffffff, 0.f};
  for (long long r = static_cast<long long>(blockIdx.x) * 8 + warp; r < n_out; r += static_cast<long long>(gridDim.x) * 8) {
    float out[1];
    row_logits<kQ5_K, 1>(rows + r * row_bytes<kQ5_K>(n_in), n_in, cols, lane, out);
    const float v = (map && map[r] < 0) ? -INFINITY : out[0];
    if (lane == 0) logits[r] = v;
    b = merge_best(b, Best{v, static_cast<int>(r), 1.f});
  }
  if (lane == 0) wt[warp] = b;
  __syncthreads();
  auto* triples = reinterpret_cast<Best*>(scratch);
  auto* done = reinterpret_cast<unsigned*>(scratch + 49152);
  if (threadIdx.x == 0) {
    Best m = wt[0];
    for (int w = 1; w < 8; ++w) m = merge_best(m, wt[w]);
    triples[blockIdx.x] = m;
    __threadfence();
    last = atomicAdd(done, 1u) == gridDim.x - 1;
  }
  __syncthreads();
  if (!last || threadIdx.x != 0) return;
  __threadfence();
  Best m{-INFINITY, 0x7fffffff, 0.f};
  for (unsigned i = 0; i < gridDim.x; ++i) {
    const volatile Best* t = triples + i;
    m = merge_best(m, Best{t->m, t->row, t->s});
  }
  const int row = m.row < n_out ? m.row : 0;
  *out_id = map ? max(map[row], 0) : row;
  // No row can win (every row excluded): probability 1 rather than 1 / 0.
  *out_prob = m.s > 0.f ? 1.f / m.s : 1.f;
  *done = 0;
}

__global__ void mask_unmapped_kernel(float* logits, const int32_t* map, long long n) {
  const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i < n && map[i] < 0) logits[i] = -INFINITY;
}

// ---- Q8_0 rows and Q4_0 copy --------------------------------------------------------------

__global__ void __launch_bounds__(256)
    q80_rows_kernel(const uint8_t* rows, const int32_t* list, const uint8_t* x, float* out, int count) {
  __shared__ staged_q8_1 xs[kGroups];
  grid_dependency_wait();
  stage_q81(x, kGroups, xs);
  __syncthreads();
  const staged_q8_1* cols[1] = {xs};
  const int warp = threadIdx.x >> 5, lane = threadIdx.x & 31;
  const int e = blockIdx.x * 8 + warp;
  if (e >= count) return;
  const long long r = max(list[e], 0);
  float v[1];
  row_logits<kQ8_0, 1>(rows + r * row_bytes<kQ8_0>(kProxyWidth), kProxyWidth, cols, lane, v);
  if (lane == 0) out[e] = v[0];
}

__global__ void q80_to_q40_kernel(const uint8_t* q80, uint8_t* q40, long long count) {
  const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= count) return;
  const uint8_t* src = q80 + 34 * i;
  const float d = half_bits_to_float(static_cast<uint16_t>(ld16(src)));
  float v[32], amax = 0.f, m = 0.f;
  for (int j = 0; j < 32; ++j) {
    v[j] = d * static_cast<float>(static_cast<int8_t>(src[2 + j]));
    if (amax < fabsf(v[j])) {
      amax = fabsf(v[j]);
      m = v[j];
    }
  }
  const float d4 = m / -8.f;
  const float id = d4 != 0.f ? 1.f / d4 : 0.f;
  uint8_t* dst = q40 + 18 * i;
  const __half hd = __float2half(d4);
  const uint16_t hb = __half_as_ushort(hd);
  dst[0] = static_cast<uint8_t>(hb & 0xff);
  dst[1] = static_cast<uint8_t>(hb >> 8);
  for (int j = 0; j < 16; ++j) {
    const int a = min(15, static_cast<int>(static_cast<int8_t>(v[j] * id + 8.5f)));
    const int b = min(15, static_cast<int>(static_cast<int8_t>(v[j + 16] * id + 8.5f)));
    dst[2 + j] = static_cast<uint8_t>(a | b << 4);
  }
}

}  // namespace

HeadKernel head_kernel(int type, int ncols) {
  HeadKernel k = nullptr;
  auto pick = [&]<int T, int... N>(std::integer_sequence<int, N...>) {
    ((ncols == N + 1 ? (k = &kquant_head_kernel<T, N + 1>, void()) : void()), ...);
  };
  if (type == kQ6_K)
    pick.template operator()<kQ6_K>(std::make_integer_sequence<int, 8>{});
  else if (type == kQ5_K)
    pick.template operator()<kQ5_K>(std::make_integer_sequence<int, 8>{});
  return k;
}

size_t staged_bytes(int type) {
  return type == kQ6_K ? sizeof(StagedBlock<kQ6_K>) : sizeof(StagedBlock<kQ5_K>);
}

PackKernel pack_kernel(int type) {
  if (type == kQ6_K) return &proxy_pack_kernel<kQ6_K>;
  return type == kQ5_K ? &proxy_pack_kernel<kQ5_K> : &proxy_pack_kernel<kQ8_0>;
}

FinalKernel final_kernel(int type, bool through_map) {
  if (type == kQ6_K)
    return through_map ? &proxy_final_kernel<kQ6_K, true> : &proxy_final_kernel<kQ6_K, false>;
  if (type == kQ5_K) return &proxy_final_kernel<kQ5_K, false>;
  return through_map ? &proxy_final_kernel<kQ8_0, true> : &proxy_final_kernel<kQ8_0, false>;
}

ScoreKernel score_kernel() {
  return &proxy_score_kernel;
}

VPackKernel vpack_kernel() {
  return &q6k_vproxy_pack_kernel;
}

VScoreKernel vscore_kernel(int ncols) {
  VScoreKernel k = nullptr;
  [&]<int... N>(std::integer_sequence<int, N...>) {
    ((ncols == N + 1 ? (k = &q6k_vscore_kernel<N + 1>, void()) : void()), ...);
  }(std::make_integer_sequence<int, 8>{});
  return k;
}

VRescoreKernel vrescore_kernel() {
  return &q6k_vrescore_kernel;
}

Top1Kernel top1_kernel() {
  return &q5k_head_top1_kernel;
}

MaskKernel mask_kernel() {
  return &mask_unmapped_kernel;
}

RowsKernel rows_kernel() {
  return &q80_rows_kernel;
}

CopyKernel q40_kernel() {
  return &q80_to_q40_kernel;
}

}  // namespace trevik::kernels::kquant_build
