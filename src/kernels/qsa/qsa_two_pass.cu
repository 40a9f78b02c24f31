#include <cfloat>

#include "kernels/qsa/qsa_device.h"
#include "kernels/qsa/qsa_scores.h"
#include "kernels/qsa/qsa_topk.h"
#include "kernels/qsa/qsa_two_pass.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::kernels {

__device__ unsigned long long g_tp_stats[18];

namespace {

using namespace qsa_device;

enum Stat {
  kCalls,
  kRows,
  kRowsFit,
  kRowsFull,
  kTilesFull,
  kBandBlocks,
  kBandMax,
  kCandidates,
  kCandidatesMax,
  kSingleBlocks,
  kCheckRows,
  kCheckRowsBad,
  kCheckIdsBad,
  kCheckRescored,
  kCheckNotExact,
  kCheckKept,
  kCheckKeptOut,
  kCheckRatio
};

constexpr int kBandThreads = 512;
constexpr int kMaxCandidates = 5120;
constexpr int kListCap = 128;
constexpr double kC1 = 1.0000920295715332, kC2 = 1.0009765625, kC3 = 0.00012254714965820312;

uint64_t round256(uint64_t x) {
  return (x + 255) / 256 * 256;
}

// The regions of the scratch.
struct TpScratch {
  float2* norms;    // (||hi(k)||, ||lo(k)||) per block
  float2* bounds;   // (sP, sQ) per row
  int32_t* status;  // per row
  int32_t* counts;  // 8 per row
  int32_t* lists;   // 8 x 128 per row
  int32_t* tiles;   // per 16 rows: re-scored in full
};

TpScratch layout(void* scratch, int64_t r, int64_t stride) {
  uint8_t* p = static_cast<uint8_t*>(scratch);
  TpScratch s;
  s.norms = reinterpret_cast<float2*>(p);
  p += round256(8 * stride);
  s.bounds = reinterpret_cast<float2*>(p);
  p += round256(8 * r);
  s.status = reinterpret_cast<int32_t*>(p);
  p += round256(4 * r);
  s.counts = reinterpret_cast<int32_t*>(p);
  p += round256(32 * r);
  s.lists = reinterpret_cast<int32_t*>(p);
  p += 4096 * r;
  s.tiles = reinterpret_cast<int32_t*>(p);
  return s;
}

__device__ __forceinline__ float tf32_value(float x) {
  return __uint_as_float(cvt_tf32(x));
}

__device__ __forceinline__ double warp_sum_up(double v) {
  for (int bit = 16; bit >= 1; bit >>= 1) v = __dadd_ru(v, __shfl_xor_sync(kFull, v, bit));
  return v;
}

__global__ void tp_keys_kernel(const float* keys, int64_t key_stride, int64_t n_blocks, float2* norms) {
  const int64_t j = static_cast<int64_t>(blockIdx.x) * 8 + threadIdx.x / 32;
  const int lane = threadIdx.x & 31;
  if (j >= n_blocks) return;
  double hi = 0, lo = 0;
  for (int e = 0; e < 4; ++e) {
    const float x = keys[j * key_stride + 4 * lane + e];
    const float h = tf32_value(x), l = tf32_value(x - h);
    hi = __dadd_ru(hi, __dmul_ru(h, h));
    lo = __dadd_ru(lo, __dmul_ru(l, l));
  }
  hi = warp_sum_up(hi);
  lo = warp_sum_up(lo);
  if (lane == 0) norms[j] = make_float2(__double2float_ru(__dsqrt_ru(hi)), __double2float_ru(__dsqrt_ru(lo)));
}

// The error bound of a whole block from the row constants and the block's key norms.
__device__ __forceinline__ float block_bound(float sP, float sQ, float2 n) {
  return __fmaf_ru(sP, n.y, __fmaf_ru(sQ, n.x, 0x1p-100f));
}

__device__ __forceinline__ float key_score(uint32_t k) {
  return __uint_as_float((k & 0x80000000u) ? (k & 0x7fffffffu) : ~k);
}

// The key at weighted rank `target` among items 0 .. n-1 of the block (item(i, key, weight)), by
// four 8-bit radix passes; 0 when the weights do not reach the target.
template <class Item>
__device__ uint32_t radix_threshold(int64_t n, int target, Item item, int* hist, int* s_digit, int* s_above) {
  const int t = threadIdx.x;
  uint32_t prefix = 0, mask = 0;
  int above = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    for (int i = t; i < 256; i += blockDim.x) hist[i] = 0;
    __syncthreads();
    for (int64_t i = t; i < n; i += blockDim.x) {
      uint32_t k;
      int w;
      item(i, k, w);
      if (w > 0 && (k & mask) == prefix) atomicAdd(&hist[(k >> shift) & 255u], w);
    }
    __syncthreads();
    if (t == 0) pick_digit(hist, above, target, s_digit, s_above);
    __syncthreads();
    prefix |= static_cast<uint32_t>(*s_digit) << shift;
    mask |= 255u << shift;
    above = *s_above;
    __syncthreads();
  }
  return prefix;
}

__global__ void tp_band_kernel(const float* queries, const QsaStep* steps, int64_t stride,
                               const float* scores, TpScratch sc) {
  __shared__ double head_sums[2][kBandThreads / 32];
  __shared__ int hist[256];
  __shared__ int s_digit, s_above, s_fault, s_cand, s_sure;
  __shared__ float s_emax;
  __shared__ int counts[8];
  const int64_t r = blockIdx.x;
  const int t = threadIdx.x, lane = t & 31, warp = t / 32;
  const QsaStep st = steps[r];
  if (r == 0 && t == 0) atomicAdd(&g_tp_stats[kCalls], 1ull);
  if (st.cells <= st.budget) {
    if (t == 0) {
      sc.status[r] = 0;
      atomicAdd(&g_tp_stats[kRowsFit], 1ull);
    }
    return;
  }
  // The row constants: P and Q from the norms of the heads' TF32 halves, rounded up.
  const float x = queries[r * 512 + t];
  const float qh = tf32_value(x), ql = tf32_value(x - qh);
  const double shi = warp_sum_up(__dmul_ru(qh, qh)), slo = warp_sum_up(__dmul_ru(ql, ql));
  if (lane == 0) head_sums[0][warp] = shi, head_sums[1][warp] = slo;
  if (t < 8) counts[t] = 0;
  if (t == 0) s_fault = 0, s_emax = 0.0f, s_cand = 0, s_sure = 0;
  __syncthreads();
  double P = 0, Q = 0;
  for (int h = 0; h < 4; ++h) {
    double a = 0, b = 0;
    for (int w = 4 * h; w < 4 * h + 4; ++w)
      a = __dadd_ru(a, head_sums[0][w]), b = __dadd_ru(b, head_sums[1][w]);
    P = __dadd_ru(P, __dsqrt_ru(a));
    Q = __dadd_ru(Q, __dsqrt_ru(b));
  }
  const float sP = __double2float_ru(__dmul_ru(__dmul_ru(P, kC1), kC2));
  const float sQ = __double2float_ru(__dmul_ru(__dadd_ru(__dmul_ru(Q, kC1), __dmul_ru(P, kC3)), kC2));
  const int64_t wb = st.whole_blocks;
  const int p = st.cells - 4 * static_cast<int>(wb);
  const float* srow = scores + r * stride;
  const float inf = INFINITY;
  // The interval [L, U] of block j (the open block: its score), false when unbounded.
  auto interval = [&](int64_t j, float& L, float& U) {
    if (j == wb) {
      L = U = srow[j];
      return true;
    }
    const float e = block_bound(sP, sQ, sc.norms[j]);
    if (!(e <= 1e30f) || !(fabsf(srow[j]) <= FLT_MAX)) return false;  // a NaN bound is no bound
    L = __fsub_rd(srow[j], e);
    U = __fadd_ru(srow[j], e);
    return true;
  };
  bool fallback = sP > 1e30f || sQ > 1e30f;
  // Prefilter: T0 from a sample of the lower interval ends, so that few blocks stay candidates.
  float t0 = -inf;
  if (!fallback && wb >= kMaxCandidates) {
    int64_t g = 32;
    while (wb / g + 1 > kMaxCandidates) g *= 2;
    const int64_t samples = wb / g + 1;
    const int m = static_cast<int>(min(2 * ((st.budget + 4 * g - 1) / (4 * g)) + 16, samples));
    const uint32_t k0 = radix_threshold(
        samples, m,
        [&](int64_t i, uint32_t& key, int& w) {
          const int64_t j = i * g;
          float L, U;
          key = (j == wb && p == 0) || !interval(j, L, U) ? 0u : qsa_score_key(L);
          w = 1;
        },
        hist, &s_digit, &s_above);
    t0 = k0 == 0 ? -inf : key_score(k0);
  }
  // Candidates: blocks whose interval reaches T0; `sure` the weight of blocks above it for certain.
  int n_cand = 0, sure = 0;
  float emax = 0.0f;
  if (!fallback)
    for (int64_t j = t; j <= wb; j += blockDim.x) {
      const int w = j < wb ? 4 : p;
      if (w == 0) continue;
      float L, U;
      if (!interval(j, L, U)) {
        s_fault = 1;
        continue;
      }
      if (L >= t0) sure += w;
      if (U >= t0) {
        ++n_cand;
        if (j < wb) emax = fmaxf(emax, block_bound(sP, sQ, sc.norms[j]));
      }
    }
  emax = warp_max(emax, 32);
  if (lane == 0) atomicMax(reinterpret_cast<int*>(&s_emax), __float_as_int(emax));
  atomicAdd(&s_cand, n_cand);
  atomicAdd(&s_sure, sure);
  __syncthreads();
  fallback = fallback || s_fault || s_cand > kMaxCandidates || s_sure < st.budget;
  if (!fallback) {
    // T1: the score at weighted rank `budget` among the candidates (weights 4, the open block p).
    const uint32_t k1 = radix_threshold(
        wb + 1, st.budget,
        [&](int64_t j, uint32_t& key, int& w) {
          float L, U;
          w = j < wb ? 4 : p;
          key = qsa_score_key(srow[j]);
          if (!interval(j, L, U) || U < t0) w = 0;
        },
        hist, &s_digit, &s_above);
    const float t1 = key_score(k1), em = s_emax;
    const float lo = fmaxf(__fsub_rd(t1, em), t0), hi = __fadd_ru(t1, em);
    for (int64_t j = t; j < wb; j += blockDim.x) {
      float L, U;
      if (!interval(j, L, U) || U < t0) continue;
      if (U >= lo && L <= hi) {
        const int c = static_cast<int>(j % 8);
        const int at = atomicAdd(&counts[c], 1);
        if (at < kListCap) sc.lists[(r * 8 + c) * kListCap + at] = static_cast<int32_t>(j);
      }
    }
  }
  __syncthreads();
  if (t != 0) return;
  atomicAdd(&g_tp_stats[kRows], 1ull);
  atomicAdd(&g_tp_stats[kSingleBlocks], static_cast<unsigned long long>(wb));
  int band = 0;
  for (int c = 0; c < 8; ++c) {
    band += counts[c];
    if (counts[c] > kListCap) fallback = true;
  }
  if (!fallback) {
    for (int c = 0; c < 8; ++c) sc.counts[r * 8 + c] = counts[c];
    sc.bounds[r] = make_float2(sP, sQ);
    sc.status[r] = 1;
    const unsigned long long cand = static_cast<unsigned long long>(s_cand);
    atomicAdd(&g_tp_stats[kBandBlocks], static_cast<unsigned long long>(band));
    atomicMax(&g_tp_stats[kBandMax], static_cast<unsigned long long>(band));
    atomicAdd(&g_tp_stats[kCandidates], cand);
    atomicMax(&g_tp_stats[kCandidatesMax], cand);
    return;
  }
  sc.status[r] = 2;
  if (atomicExch(&sc.tiles[r / 16], 1) == 0) atomicAdd(&g_tp_stats[kTilesFull], 1ull);
  atomicAdd(&g_tp_stats[kRowsFull], 1ull);
}

// The band blocks of a status-1 row in 3xTF32, placed where the tensor-core scorer places them:
// the row at row (r mod 16) of the m16 tile, the blocks of list c in column c.
__global__ void tp_rescore_kernel(const float* keys, int64_t key_stride, const float* queries, int64_t stride,
                                  TpScratch sc, float* scores) {
  __shared__ float qs[512];
  const int64_t r = blockIdx.x;
  if (sc.status[r] != 1 || sc.tiles[r / 16]) return;
  const int tid = threadIdx.x, warp = tid / 32, lane = tid & 31, g = lane >> 2, t = lane & 3;
  for (int i = tid; i < 512; i += blockDim.x) qs[i] = queries[r * 512 + i];
  __syncthreads();
  const int m = static_cast<int>(r % 16);
  int longest = 0;
  for (int c = 0; c < 8; ++c) longest = max(longest, sc.counts[r * 8 + c]);
  for (int i = warp; i < longest; i += 4) {
    const int32_t mine = i < sc.counts[r * 8 + g] ? sc.lists[(r * 8 + g) * kListCap + i] : -1;
    float acc[4][4] = {};
    for (int h = 0; h < 4; ++h)
      for (int s = 0; s < 16; ++s) {
        const int d = h * 128 + 8 * s + t;
        const float qa[4] = {g == m ? qs[d] : 0.0f, g + 8 == m ? qs[d] : 0.0f, g == m ? qs[d + 4] : 0.0f,
                             g + 8 == m ? qs[d + 4] : 0.0f};
        const float kv[2] = {mine >= 0 ? keys[mine * key_stride + 8 * s + t] : 0.0f,
                             mine >= 0 ? keys[mine * key_stride + 8 * s + t + 4] : 0.0f};
        tf32_step<true>(acc[h], qa, kv);
      }
    for (int k = 0; k < 4; ++k) {
      const int row = g + 8 * (k >> 1), col = 2 * t + (k & 1);
      const int32_t block = __shfl_sync(kFull, mine, 4 * col);
      if (row == m && block >= 0) scores[r * stride + block] = head_sum(acc, k);
    }
  }
}

// One row of the check against a full 3xTF32 run: differing positions, re-scored blocks that are
// not bit-identical, kept single-pass scores outside their bound.
__global__ void tp_check_kernel(const float* tp_scores, const int32_t* tp_positions,
                                const float* check_scores, const int32_t* check_positions,
                                const QsaStep* steps, int64_t stride, int64_t out_stride, TpScratch sc) {
  uint32_t* marked = dynamic_smem<uint32_t>();
  __shared__ unsigned long long counts[5];  // ids_bad, rescored, not_exact, kept, kept_out
  __shared__ unsigned int ratio_bits;
  const int64_t r = blockIdx.x;
  const int t = threadIdx.x;
  const QsaStep st = steps[r];
  const int words = static_cast<int>((stride + 31) / 32);
  for (int i = t; i < words; i += blockDim.x) marked[i] = 0;
  if (t < 5) counts[t] = 0;
  if (t == 0) ratio_bits = 0;
  __syncthreads();
  const int n = min(st.cells, st.budget);
  unsigned long long bad = 0;
  for (int i = t; i < n; i += blockDim.x)
    bad += tp_positions[r * out_stride + i] != check_positions[r * out_stride + i];
  atomicAdd(&counts[0], bad);
  const int status = st.cells <= st.budget ? 0 : sc.tiles[r / 16] ? 2 : sc.status[r];
  if (status == 1)
    for (int c = 0; c < 8; ++c)
      for (int i = t; i < sc.counts[r * 8 + c] && i < kListCap; i += blockDim.x) {
        const int32_t j = sc.lists[(r * 8 + c) * kListCap + i];
        atomicOr(&marked[j / 32], 1u << (j % 32));
      }
  __syncthreads();
  if (status != 0) {
    const float2 b = sc.bounds[r];
    unsigned long long resc = 0, inexact = 0, kept = 0, out = 0;
    float ratio = 0.0f;
    for (int64_t j = t; j < st.whole_blocks && j < stride; j += blockDim.x) {
      const float a = tp_scores[r * stride + j], c = check_scores[r * stride + j];
      if (status == 2 || (marked[j / 32] >> (j % 32) & 1u)) {
        ++resc;
        inexact += __float_as_uint(a) != __float_as_uint(c);
      } else {
        ++kept;
        const float e = block_bound(b.x, b.y, sc.norms[j]);
        const double diff = fabs(static_cast<double>(a) - static_cast<double>(c));
        out += diff > e;
        const float q = static_cast<float>(diff / e);
        ratio = fmaxf(ratio, q == q ? q : INFINITY);
      }
    }
    atomicAdd(&counts[1], resc);
    atomicAdd(&counts[2], inexact);
    atomicAdd(&counts[3], kept);
    atomicAdd(&counts[4], out);
    atomicMax(&ratio_bits, __float_as_uint(ratio));
  }
  __syncthreads();
  if (t != 0) return;
  atomicAdd(&g_tp_stats[kCheckRows], 1ull);
  if (counts[0]) atomicAdd(&g_tp_stats[kCheckRowsBad], 1ull);
  for (int i = 0; i < 5; ++i) atomicAdd(&g_tp_stats[kCheckIdsBad + i], counts[i]);
  atomicMax(&g_tp_stats[kCheckRatio], static_cast<unsigned long long>(ratio_bits));
}

}  // namespace

bool qsa_two_pass_check(const float* tp_scores, const int32_t* tp_positions, const float* check_scores,
                        const int32_t* check_positions, const QsaStep* steps, int64_t rows, int64_t max_rows,
                        int64_t stride, int64_t out_stride, void* scratch, cudaStream_t stream) {
  if (rows <= 0 || !scratch) return true;
  const int64_t bytes = (stride + 31) / 32 * 4;
  if (bytes > 49152) return false;
  LaunchShape s = shape_of(dim3(static_cast<unsigned>(rows)), dim3(256), stream);
  s.smem = static_cast<size_t>(bytes);
  launch(s, tp_check_kernel, tp_scores, tp_positions, check_scores, check_positions, steps, stride,
         out_stride, layout(scratch, max_rows, stride));
  qsa_check_launch("%s: %s", "qsa_two_pass_check");
  return true;
}

uint64_t qsa_two_pass_scratch_bytes(int64_t max_rows, int64_t stride) {
  const uint64_t r = static_cast<uint64_t>(max_rows);
  return round256(8 * static_cast<uint64_t>(stride)) + round256(8 * r) + round256(4 * r) + round256(32 * r) +
         4096 * r + round256(4 * ((r + 15) / 16));
}

bool qsa_two_pass_ok() {
  int device = -1;
  if (cudaGetDevice(&device) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  return device >= 0 && device < 64 && qsa_block_scores_tc_ok();
}

namespace {

bool scratch_ok(const void* scratch, uint64_t bytes, int64_t max_rows, int64_t stride) {
  return scratch && reinterpret_cast<uintptr_t>(scratch) % 16 == 0 && max_rows >= 1 && max_rows <= 4096 &&
         bytes >= qsa_two_pass_scratch_bytes(max_rows, stride);
}

}  // namespace

bool qsa_two_pass_keys(const float* keys, int64_t key_stride, int64_t n_blocks, int64_t max_rows,
                       int64_t stride, void* scratch, uint64_t scratch_bytes, cudaStream_t stream) {
  if (!qsa_two_pass_ok() || stride < n_blocks || !scratch_ok(scratch, scratch_bytes, max_rows, stride))
    return false;
  if (n_blocks < 1) return true;
  launch(shape_of(dim3(static_cast<unsigned>((n_blocks + 7) / 8)), dim3(256), stream), tp_keys_kernel, keys,
         key_stride, n_blocks, layout(scratch, max_rows, stride).norms);
  qsa_check_launch("%s: %s", "qsa_two_pass_keys");
  return true;
}

bool qsa_block_scores_two_pass(const float* keys, int64_t key_stride, const float* open_key,
                               const float* queries, const QsaStep* steps, int64_t rows, int64_t max_rows,
                               int64_t stride, const QsaShapes& shapes, float* scores, void* scratch,
                               uint64_t scratch_bytes, cudaStream_t stream, int64_t n_blocks) {
  if (rows < 1) return true;
  if (shapes.idx_dim != 128 || shapes.idx_n_head != 4 || shapes.cells_per_block != 4 || rows > max_rows ||
      !qsa_two_pass_ok() || !scratch_ok(scratch, scratch_bytes, max_rows, stride))
    return false;
  if (n_blocks < 1 || n_blocks >= stride) n_blocks = stride;
  const TpScratch sc = layout(scratch, max_rows, stride);
  const char* op = "qsa_block_scores_two_pass";
  if (cudaMemsetAsync(sc.tiles, 0, static_cast<size_t>((rows + 15) / 16) * 4, stream) != cudaSuccess)
    qsa_check_launch("%s: %s", op);
  qsa_scores_tf32_tiles(keys, key_stride, queries, steps, rows, stride, n_blocks, scores, false, nullptr, 0,
                        stream, op);
  qsa_block_scores_tail(open_key, queries, steps, rows, stride, scores, stream,
                        "qsa_block_scores_two_pass: %s");
  launch(shape_of(dim3(static_cast<unsigned>(rows)), dim3(kBandThreads), stream), tp_band_kernel, queries,
         steps, stride, static_cast<const float*>(scores), sc);
  qsa_check_launch("%s: %s", op);
  launch(shape_of(dim3(static_cast<unsigned>(rows)), dim3(128), stream), tp_rescore_kernel, keys, key_stride,
         queries, stride, sc, scores);
  qsa_check_launch("%s: %s", op);
  qsa_scores_tf32_tiles(keys, key_stride, queries, steps, rows, stride, n_blocks, scores, true, sc.tiles, 32,
                        stream, op);
  return true;
}

bool qsa_two_pass_stats_read(uint64_t* dst, bool clear, cudaStream_t stream) {
  static const unsigned long long zeros[18] = {};
  if (cudaStreamSynchronize(stream) != cudaSuccess ||
      cudaMemcpyFromSymbol(dst, g_tp_stats, sizeof(g_tp_stats)) != cudaSuccess ||
      (clear && cudaMemcpyToSymbol(g_tp_stats, zeros, sizeof(zeros)) != cudaSuccess)) {
    cudaGetLastError();
    return false;
  }
  return true;
}

bool qsa_two_pass_row(const void* scratch, int64_t max_rows, int64_t stride, int64_t row,
                      QsaTwoPassRow& out) {
  const TpScratch sc = layout(const_cast<void*>(scratch), max_rows, stride);
  int32_t counts[8];
  if (cudaMemcpy(&out.status, sc.status + row, 4, cudaMemcpyDeviceToHost) != cudaSuccess ||
      cudaMemcpy(counts, sc.counts + row * 8, sizeof counts, cudaMemcpyDeviceToHost) != cudaSuccess)
    return false;
  out.n_band = 0;
  for (int c = 0; c < 8 && out.status == 1; ++c) {
    int32_t list[kListCap];
    if (cudaMemcpy(list, sc.lists + (row * 8 + c) * kListCap, sizeof list, cudaMemcpyDeviceToHost) !=
        cudaSuccess)
      return false;
    for (int i = 0; i < counts[c] && i < kListCap; ++i) out.band[out.n_band++] = list[i];
  }
  return true;
}

}  // namespace trevik::kernels
