// The window GEMM kernels with their split-K hand-off and epilogues, and the instance tables.
#include <cuda_fp16.h>
#include <trevik/kernels/convert.h>
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/pdl.h>
#include <trevik/kernels/shared_memory.h>

#include "kernels/elementwise.h"
#include "kernels/quantize/quantize.h"
#include "kernels/wgemm/tc_fragments.h"
#include "kernels/wgemm/window_builds/window_builds.h"
#include "kernels/wgemm/window_gemm.h"

// The loops over a thread's sums unrolled by nvcc, so that the sums stay in registers (the host
// compiler decides for itself).
#if defined(__CUDACC__)
#define TREVIK_WGEMM_UNROLL _Pragma("unroll")
#else
#define TREVIK_WGEMM_UNROLL
#endif

namespace trevik::kernels::wgemm {

using detail::Args;

namespace {

__device__ inline float bf16_value(uint16_t b) {
  return __uint_as_float(static_cast<uint32_t>(b) << 16);
}

__device__ inline float scaled(const Args& a, int m, int64_t n, float v) {
  if (a.row_scale[m]) v = __fmul_rn(v, a.row_scale[m][n]);
  if (a.tensor_scale[m]) v = __fmul_rn(v, *a.tensor_scale[m]);
  return v;
}

__device__ inline uint16_t to_bf16(float v) {
  return f32_to_bf16_bits(__float_as_uint(v));
}

// The mode's epilogue for (matrix m, row n, token t) with finished sums v0 (and v1, the up
// matrix of the pair).
__device__ inline void epilogue(const Args& a, int m, int64_t n, int64_t t, float v0, float v1) {
  if (a.mode == kSwiglu) {
    const float g = scaled(a, 0, n, v0), u = scaled(a, 1, n, v1);
    const float h = __fdiv_rn(__fmul_rn(u, g), __fadd_rn(1.0f, expf(-g)));
    if (a.out[0]) a.out[0][t * a.ld[0] + n] = h;
    if (a.pair_out) reinterpret_cast<uint16_t*>(a.pair_out)[t * a.rows[0] + n] = to_bf16(h);
    return;
  }
  const float v = scaled(a, m, n, v0);
  const int64_t i = t * a.ld[m] + n;
  if (a.mode == kStore) {
    a.out[m][i] = v;
  } else if (a.mode == kAdd) {
    a.out[m][i] = __fadd_rn(a.out[m][i], v);
  } else {
    uint16_t* o = reinterpret_cast<uint16_t*>(a.out_bf16[m]);
    o[i] = to_bf16(__fadd_rn(bf16_value(o[i]), v));
  }
}

// The results of a work item leave through here: with one split the mode's epilogue, else the
// item's slice of partial sums (put_sum, for row n and token tok of the window with sums v0 and
// v1, the up matrix of the pair), then the (window, row block) counter and, in the item that
// completes the count, the sum of the splits (in split order) and the epilogue (sum_splits,
// called by every thread of the block once its sums are put).
template <int kMats>
__device__ __forceinline__ void put_sum(const Args& a, int m, int64_t n, int64_t t0, int tok, int w, int s,
                                        float v0, float v1) {
  if (a.splits == 1) {
    epilogue(a, m, n, t0 + tok, v0, v1);
    return;
  }
  float* slice = a.partials + (static_cast<int64_t>(w) * a.splits + s) * a.total_rows * kWindow;
  slice[(a.row_base[m] + n) * kWindow + tok] = v0;
  if (kMats == 2) slice[(a.row_base[1] + n) * kWindow + tok] = v1;
}

template <int kRows, int kMats>
__device__ void sum_splits(const Args& a, int m, int64_t n0, int64_t t0, int nt, int w, int rb) {
  __shared__ int last;
  if (a.splits == 1) return;
  __threadfence();
  __syncthreads();
  if (threadIdx.x == 0) {
    int32_t* counter = a.counters + static_cast<int64_t>(w) * a.row_blocks + rb;
    last = atomicAdd(counter, 1) == a.splits - 1;
    if (last) atomicExch(counter, 0);
  }
  __syncthreads();
  if (!last) return;
  __threadfence();
  for (int u = threadIdx.x; u < kRows * kWindow; u += static_cast<int>(blockDim.x)) {
    const int64_t n = n0 + u / kWindow;
    const int tok = u % kWindow;
    if (n >= a.rows[m] || tok >= nt) continue;
    float v0 = 0.0f, v1 = 0.0f;
    for (int q = 0; q < a.splits; ++q) {
      const float* part = a.partials + (static_cast<int64_t>(w) * a.splits + q) * a.total_rows * kWindow;
      v0 = __fadd_rn(v0, __ldcg(part + (a.row_base[m] + n) * kWindow + tok));
      if (kMats == 2) v1 = __fadd_rn(v1, __ldcg(part + (a.row_base[1] + n) * kWindow + tok));
    }
    epilogue(a, m, n, t0 + tok, v0, v1);
  }
}

// Bits per weight value and staged scale bytes per row and chunk of each kind.
template <int kKind>
constexpr int weight_bits() {
  return kKind == kBf16 ? 16 : kKind == kNvfp4 ? 4 : 8;
}
template <int kKind, int kChunk>
constexpr int scale_bytes() {
  return kKind == kQ8 ? kChunk / 16 : kKind == kNvfp4 ? kChunk / 16 : 0;
}

// The tile kernels' work items, taken in turn by the blocks: item = (window x row blocks + row
// block) x splits + split. A block holds kRows rows of kMats matrices (64 in all) and kTok
// tokens: warp w computes rows 16 (w mod 4) onward for the tokens 8 kTile (w / 4) onward, in
// m16n8k16 BF16 products over weights widened exactly to BF16. Weight rows (and their scales)
// run through a ring of four chunk stages in dynamic shared memory; each chunk's activations
// are staged in static shared memory.
template <int kKind, int kRows, int kMats, int kChunk, int kTile, int kGroups>
__device__ void tile_items(const Args& a) {
  constexpr int kThreads = 128 * kGroups, kTok = 8 * kTile * kGroups, kStages = 4;
  constexpr int kAll = kRows * kMats;
  static_assert(kAll == 64, "a block holds 64 weight rows");
  constexpr int kRowBytes = kChunk * weight_bits<kKind>() / 8, kScaleBytes = scale_bytes<kKind, kChunk>();
  constexpr int kStageBytes = kAll * (kRowBytes + kScaleBytes);
  constexpr int kActBytes = 2 * kChunk;  // one token's chunk
  static_assert(kTok * kRows * kMats * 4 <= kStages * kStageBytes, "the results fit the ring");
  __shared__ __align__(16) uint8_t xs[kTok * kActBytes];
  uint8_t* ring = dynamic_smem<uint8_t>();
  const int tid = static_cast<int>(threadIdx.x), lane = tid & 31, warp = tid >> 5;
  const int g = lane / 4, t = lane % 4;
  const int wr = 16 * (warp % 4), wt = 8 * kTile * (warp / 4);
  const auto* act = reinterpret_cast<const uint8_t*>(a.act);
  const bool act_aligned = reinterpret_cast<uintptr_t>(act) % 16 == 0;
  bool waited = false;
  const int items = a.windows * a.row_blocks * a.splits;
  for (int item = blockIdx.x; item < items; item += gridDim.x) {
    const int s = item % a.splits, rb = (item / a.splits) % a.row_blocks,
              w = item / (a.splits * a.row_blocks);
    int m = 0;
    if (kMats == 1)
      while (m + 1 < a.mats && a.block_base[m + 1] <= rb) ++m;
    const int64_t n0 = static_cast<int64_t>(rb - (kMats == 1 ? a.block_base[m] : 0)) * kRows;
    const int64_t t0 = static_cast<int64_t>(w) * kWindow;
    const int nt = a.tokens - static_cast<int>(t0) < kWindow ? a.tokens - static_cast<int>(t0) : kWindow;
    if (nt > kTok) __trap();  // the launch took a token tile smaller than its window
    const int c0 = s * a.chunks_per_split;
    const int c1 = (s + 1) * a.chunks_per_split < a.k_chunks ? (s + 1) * a.chunks_per_split : a.k_chunks;
    const int chunks = c1 - c0;
    const auto issue_weights = [&](int c, int slot) {
      uint8_t* st = ring + slot * kStageBytes;
      for (int mm = 0; mm < kMats; ++mm) {
        const int mat = kMats == 2 ? mm : m;
        const int64_t left = a.rows[mat] - n0;
        const int64_t row_bytes = a.k * weight_bits<kKind>() / 8;
        tc::stage_rows(
            st + mm * kRows * kRowBytes, kRowBytes, kRows, left < kRows ? static_cast<int>(left) : kRows,
            static_cast<const uint8_t*>(a.w[mat]) + n0 * row_bytes + static_cast<int64_t>(c) * kRowBytes,
            row_bytes, true, 16, tid, kThreads);
      }
      if constexpr (kScaleBytes > 0) {
        for (int i = tid; i < kAll * (kScaleBytes / 4); i += kThreads) {
          const int r = i / (kScaleBytes / 4), q = i % (kScaleBytes / 4);
          const int mat = kMats == 2 ? r / kRows : m;
          const int64_t n = n0 + r % kRows;
          uint8_t* dst = st + kAll * kRowBytes + r * kScaleBytes + 4 * q;
          if (n >= a.rows[mat]) continue;
          const auto* sc = static_cast<const uint8_t*>(a.scales[mat]);
          if constexpr (kKind == kQ8)
            tc::stage_small(dst, sc + 2 * (n * (a.k / 32) + static_cast<int64_t>(c) * (kChunk / 32)) + 4 * q,
                            4);
          else
            tc::stage_small(
                dst, sc + nvfp4p::scale_index(n, static_cast<int64_t>(c) * (kChunk / 16) + 4 * q, a.k), 4);
        }
      }
    };
    const auto issue_act = [&](int c) {
      tc::stage_rows(xs, kActBytes, kTok, nt, act + (t0 * a.k + static_cast<int64_t>(c) * kChunk) * 2,
                     a.k * 2, act_aligned, 2, tid, kThreads);
    };
    float acc[kTile][4] = {};
    for (int c = 0; c < kStages - 1; ++c) {
      if (c < chunks) issue_weights(c0 + c, c);
      cp_async_commit();
    }
    if (!waited) {  // the first item's weights were requested before the wait
      grid_dependency_wait();
      waited = true;
    }
    for (int c = 0; c < chunks; ++c) {
      // The previous chunk's slot and activations are read (for the first chunk, the barrier
      // that ended the previous item saw to that).
      if (c > 0) __syncthreads();
      issue_act(c0 + c);
      cp_async_commit();
      if (c + kStages - 1 < chunks) issue_weights(c0 + c + kStages - 1, (c + kStages - 1) % kStages);
      cp_async_commit();
      cp_async_wait<1>();
      __syncthreads();
      const uint8_t* wst = ring + (c % kStages) * kStageBytes;
      const uint8_t* sst = wst + kAll * kRowBytes;
      if constexpr (kKind == kBf16) {
        for (int k0 = 0; k0 < kChunk; k0 += 16) {
          unsigned af[4];
          tc::weight_frag(af, wst, wr, 2 * k0, kRowBytes);
          for (int j = 0; j < kTile; ++j) {
            const int x = wt + 8 * j + g;
            const unsigned b[2] = {
                *reinterpret_cast<const unsigned*>(xs + tc::swizzled(x, 2 * (k0 + 2 * t), kActBytes)),
                *reinterpret_cast<const unsigned*>(xs + tc::swizzled(x, 2 * (k0 + 8 + 2 * t), kActBytes))};
            tc::mma(acc[j], af, b);
          }
        }
      } else if constexpr (kKind == kQ8) {
        for (int blk = 0; blk < kChunk / 32; ++blk) {
          unsigned r[4];
          tc::weight_frag(r, wst, wr, 32 * blk, kRowBytes);
          const unsigned a0[4] = {tc::s8_pair(r[0], 0), tc::s8_pair(r[1], 0), tc::s8_pair(r[0], 1),
                                  tc::s8_pair(r[1], 1)};
          const unsigned a1[4] = {tc::s8_pair(r[2], 0), tc::s8_pair(r[3], 0), tc::s8_pair(r[2], 1),
                                  tc::s8_pair(r[3], 1)};
          const float sc[2] = {__half2float(__ushort_as_half(*reinterpret_cast<const unsigned short*>(
                                   sst + (wr + g) * kScaleBytes + 2 * blk))),
                               __half2float(__ushort_as_half(*reinterpret_cast<const unsigned short*>(
                                   sst + (wr + g + 8) * kScaleBytes + 2 * blk)))};
          for (int j = 0; j < kTile; ++j) {
            const int x = wt + 8 * j + g;
            unsigned b0[2], b1[2];
            tc::act4(b0, xs + tc::swizzled(x, 2 * (32 * blk + 4 * t), kActBytes));
            tc::act4(b1, xs + tc::swizzled(x, 2 * (32 * blk + 16 + 4 * t), kActBytes));
            float part[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            tc::mma(part, a0, b0);
            tc::mma(part, a1, b1);
            for (int e = 0; e < 4; ++e) acc[j][e] = __fmaf_rn(sc[e / 2], part[e], acc[j][e]);
          }
        }
      } else {
        for (int k0 = 0; k0 < kChunk; k0 += 64) {
          unsigned r[4];
          tc::weight_frag(r, wst, wr, k0 / 2, kRowBytes);
          for (int half = 0; half < 2; ++half) {
            const int grp = (k0 + 32 * half + 8 * t) / 16;
            const float s0 = tc::e4m3(sst[(wr + g) * kScaleBytes + grp]),
                        s1 = tc::e4m3(sst[(wr + g + 8) * kScaleBytes + grp]);
            const unsigned lo = r[2 * half], hi = r[2 * half + 1];
            unsigned a0[4], a1[4];
            tc::e2m1_frags(a0, a1, lo, hi, s0, s1);
            for (int j = 0; j < kTile; ++j) {
              const int x = wt + 8 * j + g;
              unsigned b0[2], b1[2];
              tc::act4(b0, xs + tc::swizzled(x, 2 * (k0 + 32 * half + 8 * t), kActBytes));
              tc::act4(b1, xs + tc::swizzled(x, 2 * (k0 + 32 * half + 8 * t + 4), kActBytes));
              tc::mma(acc[j], a0, b0);
              tc::mma(acc[j], a1, b1);
            }
          }
        }
      }
    }
    cp_async_wait<0>();
    if constexpr (kMats == 1 && kTile <= 2) {
      // Each thread puts the sums it holds (row wr + g + 8 (e / 2), token wt + 8j + 2t + e mod 2).
      TREVIK_WGEMM_UNROLL
      for (int j = 0; j < kTile; ++j) {
        TREVIK_WGEMM_UNROLL
        for (int e = 0; e < 4; ++e) {
          const int64_t n = n0 + wr + g + 8 * (e / 2);
          const int tok = wt + 8 * j + 2 * t + e % 2;
          if (n < a.rows[m] && tok < nt) put_sum<1>(a, m, n, t0, tok, w, s, acc[j][e], 0.0f);
        }
      }
    } else {
      // The sums meet in the ring: the pair's gate and up sums of a row are held by different
      // warps, and a thread that held the sums of four or eight token tiles through the
      // epilogue would spill them on a card.
      __syncthreads();
      float* res = reinterpret_cast<float*>(ring);  // [kAll][kTok]
      for (int j = 0; j < kTile; ++j)
        for (int e = 0; e < 4; ++e)
          res[(wr + g + 8 * (e / 2)) * kTok + wt + 8 * j + 2 * t + e % 2] = acc[j][e];
      __syncthreads();
      for (int u = tid; u < kRows * kTok; u += kThreads) {
        const int64_t n = n0 + u / kTok;
        const int tok = u % kTok;
        if (n < a.rows[m] && tok < nt)
          put_sum<kMats>(a, m, n, t0, tok, w, s, res[u], kMats == 2 ? res[kRows * kTok + u] : 0.0f);
      }
    }
    sum_splits<kRows, kMats>(a, m, n0, t0, nt, w, rb);
    __syncthreads();  // the next item's stages may overwrite the ring and the activations
  }
}

// The F8 kernel's work items (one window, K never split): a block of kSlices warps computes 16
// weight rows for kTok tokens; each step of 64 kSlices values gives warp w the 64 values from
// 64 w on, which the warp stages itself (16 rows of 64 codes, 64 BF16 values a token) in a ring
// of kStagesF8 slots and multiplies as two 32-value blocks. The warps' sums are added in warp
// order at the end.
template <int kSlices, int kTile, int kStagesF8>
__device__ void sliced_items(const Args& a) {
  constexpr int kTok = 8 * kTile, kSlot = 1024 * (1 + kTile);
  static_assert(kSlices * 16 * kTok * 4 <= kSlot * kSlices * kStagesF8, "the warps' sums fit the ring");
  uint8_t* ring = dynamic_smem<uint8_t>();
  const int tid = static_cast<int>(threadIdx.x), lane = tid & 31, warp = tid >> 5;
  const int g = lane / 4, t = lane % 4;
  const auto* act = reinterpret_cast<const uint8_t*>(a.act);
  const bool act_aligned = reinterpret_cast<uintptr_t>(act) % 16 == 0;
  bool waited = false;
  if (a.splits != 1 || a.windows != 1) __trap();
  for (int item = blockIdx.x; item < a.row_blocks; item += gridDim.x) {
    int m = 0;
    while (m + 1 < a.mats && a.block_base[m + 1] <= item) ++m;
    const int64_t n0 = static_cast<int64_t>(item - a.block_base[m]) * 16;
    const int nt = a.tokens < kWindow ? a.tokens : kWindow;
    if (nt > kTok) __trap();
    const int steps = a.k_chunks;
    const auto* wm = static_cast<const uint8_t*>(a.w[m]);
    const auto slot_of = [&](int step) { return ring + ((step % kStagesF8) * kSlices + warp) * kSlot; };
    const auto kb_of = [&](int step) { return static_cast<int64_t>(step) * 64 * kSlices + 64 * warp; };
    const auto issue_weights = [&](int step) {
      const int64_t left = a.rows[m] - n0;
      tc::stage_rows(slot_of(step), 64, 16, left < 16 ? static_cast<int>(left) : 16,
                     wm + n0 * a.k + kb_of(step), a.k, true, 16, lane, 32);
    };
    const auto issue_tokens = [&](int step) {
      tc::stage_rows(slot_of(step) + 1024, 128, kTok, nt, act + kb_of(step) * 2, a.k * 2, act_aligned, 2,
                     lane, 32);
    };
    float acc[kTile][4] = {};
    for (int st = 0; st < kStagesF8 - 1 && st < steps; ++st) issue_weights(st);
    if (!waited) {  // the first item's weights were requested before the wait
      grid_dependency_wait();
      waited = true;
    }
    for (int st = 0; st < kStagesF8 - 1; ++st) {
      if (st < steps) issue_tokens(st);
      cp_async_commit();
    }
    for (int st = 0; st < steps; ++st) {
      if (st + kStagesF8 - 1 < steps) {
        issue_weights(st + kStagesF8 - 1);
        issue_tokens(st + kStagesF8 - 1);
      }
      cp_async_commit();
      cp_async_wait<kStagesF8 - 1>();
      __syncwarp();
      const uint8_t* slot = ring + ((st % kStagesF8) * kSlices + warp) * kSlot;
      for (int blk = 0; blk < 2; ++blk) {
        unsigned r[4];
        tc::weight_frag(r, slot, 0, 32 * blk, 64);
        const unsigned a0[4] = {tc::e4m3_pair(r[0], 0), tc::e4m3_pair(r[1], 0), tc::e4m3_pair(r[0], 1),
                                tc::e4m3_pair(r[1], 1)};
        const unsigned a1[4] = {tc::e4m3_pair(r[2], 0), tc::e4m3_pair(r[3], 0), tc::e4m3_pair(r[2], 1),
                                tc::e4m3_pair(r[3], 1)};
        for (int j = 0; j < kTile; ++j) {
          const int x = 8 * j + g;
          unsigned b0[2], b1[2];
          tc::act4(b0, slot + 1024 + tc::swizzled(x, 2 * (32 * blk + 4 * t), 128));
          tc::act4(b1, slot + 1024 + tc::swizzled(x, 2 * (32 * blk + 16 + 4 * t), 128));
          tc::mma(acc[j], a0, b0);
          tc::mma(acc[j], a1, b1);
        }
      }
      __syncwarp();
    }
    cp_async_wait<0>();
    __syncthreads();
    float* sums = reinterpret_cast<float*>(ring);  // [warp][16][kTok]
    for (int j = 0; j < kTile; ++j)
      for (int e = 0; e < 4; ++e)
        sums[(warp * 16 + g + 8 * (e / 2)) * kTok + 8 * j + 2 * t + e % 2] = acc[j][e];
    __syncthreads();
    for (int u = tid; u < 16 * kTok; u += 32 * kSlices) {
      const int64_t n = n0 + u / kTok;
      const int tok = u % kTok;
      if (n >= a.rows[m] || tok >= nt) continue;
      float v = sums[u];
      for (int q = 1; q < kSlices; ++q) v = __fadd_rn(v, sums[q * 16 * kTok + u]);
      epilogue(a, m, n, tok, v, 0.0f);
    }
    __syncthreads();
  }
}

template <int kKind, int kRows, int kMats, int kChunk, int kStages, int kTile, int kP7, int kGroups>
__global__ void __launch_bounds__(128 * kGroups) wgemm_kernel(Args a) {
  static_assert(kStages == 4 && kP7 == 1, "four weight stages");
  tile_items<kKind, kRows, kMats, kChunk, kTile, kGroups>(a);
}

template <int kSlices, int kOne, int kTile, int kStagesF8>
__global__ void __launch_bounds__(32 * kSlices) wgemm_sliced_kernel(Args a) {
  sliced_items<kSlices, kTile, kStagesF8>(a);
}

template <int F, int R, int M, int KC, int T, int G>
WgemmInstance tile_instance(int smem, int tile) {
  WgemmInstance i;
  i.kernel = wgemm_kernel<F, R, M, KC, 4, T, 1, G>;
  i.threads = 128 * G;
  i.smem = smem;
  i.rows = R;
  i.chunk = KC;
  i.mats = M;
  i.kind = F;
  i.tile = tile;
  return i;
}

template <int S, int T, int P>
WgemmInstance sliced_instance(int tile) {
  WgemmInstance i;
  i.kernel = wgemm_sliced_kernel<S, 1, T, P>;
  i.threads = 32 * S;
  i.smem = 1024 * S * (1 + T) * P;
  i.rows = 16;
  i.chunk = 64 * S;
  i.mats = 1;
  i.kind = kF8;
  i.tile = tile;
  i.slices = S;
  return i;
}

}  // namespace

const Tables& tables() {
  static const Tables t = [] {
    Tables x;
    x.bf16[0] = tile_instance<kBf16, 64, 1, 128, 1, 1>(65536, 1);
    x.bf16[1] = tile_instance<kBf16, 64, 1, 128, 2, 1>(65536, 2);
    x.bf16[2] = tile_instance<kBf16, 64, 1, 128, 2, 2>(65536, 4);
    x.bf16[3] = tile_instance<kBf16, 64, 1, 128, 4, 2>(65536, 8);
    x.q8[0] = tile_instance<kQ8, 64, 1, 128, 1, 1>(34816, 1);
    x.q8[1] = tile_instance<kQ8, 64, 1, 128, 2, 1>(34816, 2);
    x.q8[2] = tile_instance<kQ8, 64, 1, 128, 2, 2>(34816, 4);
    x.q8[3] = tile_instance<kQ8, 64, 1, 128, 4, 2>(34816, 8);
    x.nvfp4[0] = tile_instance<kNvfp4, 64, 1, 256, 1, 1>(36864, 1);
    x.nvfp4[1] = tile_instance<kNvfp4, 64, 1, 256, 2, 1>(36864, 2);
    x.nvfp4[2] = tile_instance<kNvfp4, 64, 1, 256, 4, 1>(36864, 4);
    x.nvfp4[3] = tile_instance<kNvfp4, 64, 1, 256, 8, 1>(36864, 8);
    x.pair[0] = tile_instance<kNvfp4, 32, 2, 256, 1, 1>(36864, 1);
    x.pair[1] = tile_instance<kNvfp4, 32, 2, 256, 2, 1>(36864, 2);
    x.pair[2] = tile_instance<kNvfp4, 32, 2, 256, 4, 1>(36864, 4);
    x.pair[3] = tile_instance<kNvfp4, 32, 2, 256, 8, 1>(36864, 8);
    x.f8[0][0] = sliced_instance<2, 1, 1>(1);
    x.f8[0][1] = sliced_instance<2, 2, 1>(2);
    x.f8[0][2] = sliced_instance<2, 4, 1>(4);
    x.f8[0][3] = sliced_instance<2, 8, 1>(8);
    x.f8[1][0] = sliced_instance<4, 1, 1>(1);
    x.f8[1][1] = sliced_instance<4, 2, 1>(2);
    x.f8[1][2] = sliced_instance<4, 4, 1>(4);
    x.f8[1][3] = sliced_instance<4, 8, 1>(8);
    x.f8[2][0] = sliced_instance<8, 1, 2>(1);
    x.f8[2][1] = sliced_instance<8, 2, 2>(2);
    x.f8[2][2] = sliced_instance<8, 4, 1>(4);
    x.f8[2][3] = sliced_instance<8, 8, 1>(8);
    return x;
  }();
  return t;
}

}  // namespace trevik::kernels::wgemm
