// The q8 MMA GEMM's kernels and the table of their instances.
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/pdl.h>
#include <trevik/kernels/shared_memory.h>

#include "kernels/q8mma/q8_builds/q8_builds.h"
#include "kernels/q8mma/q8_mma.h"
#include "kernels/wgemm/tc_fragments.h"

namespace trevik::kernels::q8mma {

template <int BN, int BM, int BK, int WN, int WM, int P6, int P7>
struct Schedule {};
template <int BM, int W, int P3, bool B>
struct Sliced {};

namespace {

// The segment whose row blocks hold block x, and the block's first row in it.
__device__ inline int segment_of(const Segs& segs, int x, int rows_per_block, int& n0) {
  int s = 0;
  while (s + 1 < segs.count && segs.block_base[s + 1] <= x) ++s;
  n0 = (x - segs.block_base[s]) * rows_per_block;
  return s;
}

// What a block reads: its segment, first row, tokens, and whether the planes and the
// activations may be staged with asynchronous copies (16-byte aligned).
struct BlockOperands {
  Q8Seg seg;
  int n0, t0, nt;
  const uint8_t *values, *scales, *act;
  bool values_aligned, act_aligned;
};

__device__ inline BlockOperands block_operands(const Segs& segs, const bf16* act, int tokens,
                                               int rows_per_block, int tokens_per_block) {
  BlockOperands o;
  o.seg = segs.seg[segment_of(segs, static_cast<int>(blockIdx.x), rows_per_block, o.n0)];
  o.t0 = static_cast<int>(blockIdx.y) * tokens_per_block;
  o.nt = tokens - o.t0 < tokens_per_block ? tokens - o.t0 : tokens_per_block;
  o.values = reinterpret_cast<const uint8_t*>(o.seg.values);
  o.scales = reinterpret_cast<const uint8_t*>(o.seg.scales);
  o.act = reinterpret_cast<const uint8_t*>(act);
  o.values_aligned = reinterpret_cast<uintptr_t>(o.values) % 16 == 0;
  o.act_aligned = reinterpret_cast<uintptr_t>(o.act) % 16 == 0;
  return o;
}

// Rows n0 .. n0 + rows - 1 of the block's segment, `bytes` values and their scales from kb on,
// into swizzled rows and `scales` (zeros past the segment's rows).
__device__ inline void stage_weights(const BlockOperands& o, int k, int64_t kb, uint8_t* w, uint8_t* scales,
                                     int rows, int bytes, int first, int step) {
  const int left = o.seg.rows - o.n0;
  tc::stage_rows(w, bytes, rows, left < rows ? left : rows, o.values + static_cast<int64_t>(o.n0) * k + kb, k,
                 o.values_aligned, 1, first, step);
  for (int r = first; r < rows && r < left; r += step)
    tc::stage_small(scales + r * (bytes / 16),
                    o.scales + 2 * (static_cast<int64_t>(o.n0 + r) * (k / 32) + kb / 32), bytes / 16);
}

// The block's tokens' `count` values from kb on, into swizzled rows (zeros past the tokens).
__device__ inline void stage_tokens(const BlockOperands& o, int k, int64_t kb, uint8_t* x, int tokens,
                                    int count, int first, int step) {
  tc::stage_rows(x, 2 * count, tokens, o.nt, o.act + (static_cast<int64_t>(o.t0) * k + kb) * 2, 2 * k,
                 o.act_aligned, 2, first, step);
}

__device__ inline float scale_at(const uint8_t* p) {
  return __half2float(__ushort_as_half(*reinterpret_cast<const unsigned short*>(p)));
}

// One 32-value block of 16 staged rows (row bytes `row_bytes`, swizzled) against the 8-token
// fragments of `tiles` token tiles: the exact sum of the block per (row, token), then scaled
// by the rows' scales with one FMA into acc.
template <int kTiles>
__device__ inline void q8_block(float (&acc)[kTiles][4], const uint8_t* rows, int r0, int b0, int row_bytes,
                                const float (&sc)[2], const uint8_t* act, int x0, int act_bytes) {
  const int lane = static_cast<int>(threadIdx.x) & 31, g = lane / 4, t = lane % 4;
  unsigned r[4];
  {
    const int j = lane / 8, row = r0 + lane % 8 + 8 * (j % 2);
    ldmatrix_x4(r, rows + tc::swizzled(row, b0 + 16 * (j / 2), row_bytes));
  }
  const unsigned a0[4] = {tc::s8_pair(r[0], 0), tc::s8_pair(r[1], 0), tc::s8_pair(r[0], 1),
                          tc::s8_pair(r[1], 1)};
  const unsigned a1[4] = {tc::s8_pair(r[2], 0), tc::s8_pair(r[3], 0), tc::s8_pair(r[2], 1),
                          tc::s8_pair(r[3], 1)};
  for (int j = 0; j < kTiles; ++j) {
    const int x = x0 + 8 * j + g;
    unsigned p0[2], p1[2];
    tc::act4(p0, act + tc::swizzled(x, 2 * (b0 + 4 * t), act_bytes));
    tc::act4(p1, act + tc::swizzled(x, 2 * (b0 + 16 + 4 * t), act_bytes));
    float part[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    tc::mma(part, a0, p0);
    tc::mma(part, a1, p1);
    for (int e = 0; e < 4; ++e) acc[j][e] = __fmaf_rn(part[e], sc[e / 2], acc[j][e]);
  }
}

template <class S>
struct ScheduleShape;
template <int BN, int BM, int BK, int WN, int WM, int P6, int P7>
struct ScheduleShape<Schedule<BN, BM, BK, WN, WM, P6, P7>> {
  static constexpr int rows = BN, tokens = BM, threads = 32 * (BN / WN) * (BM / WM);
  static constexpr int smem = BN * (3 * BK + 16) + BM * BK * 2 * P6;
  static constexpr int bk = BK, wn = WN, wm = WM, stages = P6, min_blocks = P7;
};

// Block (x, y): BN rows of one segment for BM tokens over the whole of K, BK values a stage
// through a ring of P6 stages (weight rows, their scales and the tokens' values, staged with
// asynchronous copies where the sources are 16-byte aligned). Warp w takes the WN-row, WM-token
// tile (w mod (BN / WN), w / (BN / WN)).
template <class S>
__global__ void __launch_bounds__(ScheduleShape<S>::threads, ScheduleShape<S>::min_blocks)
    q8_a16_mma_kernel(const bf16* act, Segs segs, int k, int tokens) {
  using Sh = ScheduleShape<S>;
  constexpr int BN = Sh::rows, BM = Sh::tokens, BK = Sh::bk, WN = Sh::wn, WM = Sh::wm, P6 = Sh::stages;
  constexpr int kThreads = Sh::threads, kMf = WN / 16, kNt = WM / 8;
  constexpr int kWBytes = BN * BK, kSBytes = BN * (BK / 16), kABytes = BM * BK * 2;
  static_assert(P6 * (kWBytes + kSBytes + kABytes) <= BN * (3 * BK + 16) + BM * BK * 2 * P6, "the ring fits");
  uint8_t* smem = dynamic_smem<uint8_t>();
  uint8_t* wring = smem;
  uint8_t* sring = smem + P6 * kWBytes;
  uint8_t* aring = sring + P6 * kSBytes;
  const int tid = static_cast<int>(threadIdx.x), warp = tid >> 5, lane = tid & 31;
  const int g = lane / 4, t = lane % 4;
  const int wr = WN * (warp % (BN / WN)), wt = WM * (warp / (BN / WN));
  const BlockOperands o = block_operands(segs, act, tokens, BN, BM);
  const Q8Seg& seg = o.seg;
  const int n0 = o.n0, t0 = o.t0, nt = o.nt;
  const int stages = k / BK;
  const auto issue_weights = [&](int st) {
    stage_weights(o, k, static_cast<int64_t>(st) * BK, wring + (st % P6) * kWBytes,
                  sring + (st % P6) * kSBytes, BN, BK, tid, kThreads);
  };
  const auto issue_tokens = [&](int st) {
    stage_tokens(o, k, static_cast<int64_t>(st) * BK, aring + (st % P6) * kABytes, BM, BK, tid, kThreads);
  };
  // The first stages' weights do not depend on the preceding grid: requested before its wait.
  for (int st = 0; st < P6 - 1 && st < stages; ++st) issue_weights(st);
  grid_dependency_wait();
  for (int st = 0; st < P6 - 1; ++st) {
    if (st < stages) issue_tokens(st);
    cp_async_commit();
  }
  float acc[kMf][kNt][4] = {};
  for (int st = 0; st < stages; ++st) {
    __syncthreads();  // the slot about to be refilled is read
    if (st + P6 - 1 < stages) {
      issue_weights(st + P6 - 1);
      issue_tokens(st + P6 - 1);
    }
    cp_async_commit();
    cp_async_wait<P6 - 1>();
    __syncthreads();
    const int slot = st % P6;
    const uint8_t* w = wring + slot * kWBytes;
    const uint8_t* sc = sring + slot * kSBytes;
    const uint8_t* x = aring + slot * kABytes;
    for (int blk = 0; blk < BK / 32; ++blk)
      for (int i = 0; i < kMf; ++i) {
        const int r0 = wr + 16 * i;
        const float rs[2] = {scale_at(sc + (r0 + g) * (BK / 16) + 2 * blk),
                             scale_at(sc + (r0 + g + 8) * (BK / 16) + 2 * blk)};
        q8_block<kNt>(acc[i], w, r0, 32 * blk, BK, rs, x, wt, 2 * BK);
      }
  }
  cp_async_wait<0>();
  for (int i = 0; i < kMf; ++i)
    for (int j = 0; j < kNt; ++j)
      for (int e = 0; e < 4; ++e) {
        const int n = n0 + wr + 16 * i + g + 8 * (e / 2), tok = wt + 8 * j + 2 * t + e % 2;
        if (n < seg.rows && tok < nt) seg.out[static_cast<int64_t>(t0 + tok) * seg.ld + n] = acc[i][j][e];
      }
}

template <class S, bool B>
struct SlicedShape;
template <int BM, int W, int P3, bool B>
struct SlicedShape<Sliced<BM, W, P3, B>, B> {
  static constexpr int tokens = BM, warps = W, threads = 32 * W, smem = W * (1088 + 128 * BM);
};

// Block (x, y): 16 rows of one segment for BM tokens; each step of 64 W values of K gives warp
// w the 64 values from 64 w on, which the warp stages itself (16 rows of 64 values, their two
// scales a row, 64 values a token) and multiplies as two 32-value blocks. The warps' sums are
// added in warp order at the end.
template <class S, bool B>
__global__ void __launch_bounds__(SlicedShape<S, B>::threads)
    q8_sliced_kernel(const bf16* act, Segs segs, int k, int tokens) {
  constexpr int BM = SlicedShape<S, B>::tokens, W = SlicedShape<S, B>::warps, kNt = BM / 8;
  constexpr int kSlot = 1088 + 128 * BM;
  static_assert(W * 16 * BM * 4 <= W * kSlot, "the warps' sums fit");
  uint8_t* smem = dynamic_smem<uint8_t>();
  const int tid = static_cast<int>(threadIdx.x), warp = tid >> 5, lane = tid & 31;
  const int g = lane / 4, t = lane % 4;
  uint8_t* slot = smem + warp * kSlot;
  const BlockOperands o = block_operands(segs, act, tokens, 16, BM);
  const Q8Seg& seg = o.seg;
  const int n0 = o.n0, t0 = o.t0, nt = o.nt;
  bool waited = false;
  float acc[kNt][4] = {};
  for (int64_t kb = 64 * warp; kb < k; kb += 64 * W) {
    stage_weights(o, k, kb, slot, slot + 1024, 16, 64, lane, 32);
    if (!waited) {  // the warp's first weights were requested before the wait
      grid_dependency_wait();
      waited = true;
    }
    stage_tokens(o, k, kb, slot + 1088, BM, 64, lane, 32);
    cp_async_wait_all();
    __syncwarp();
    for (int blk = 0; blk < 2; ++blk) {
      const float rs[2] = {scale_at(slot + 1024 + 4 * g + 2 * blk),
                           scale_at(slot + 1024 + 4 * (g + 8) + 2 * blk)};
      q8_block<kNt>(acc, slot, 0, 32 * blk, 64, rs, slot + 1088, 0, 128);
    }
    __syncwarp();
  }
  if (!waited) grid_dependency_wait();
  __syncthreads();
  float* sums = reinterpret_cast<float*>(smem);  // [warp][16][BM]
  for (int j = 0; j < kNt; ++j)
    for (int e = 0; e < 4; ++e) sums[(warp * 16 + g + 8 * (e / 2)) * BM + 8 * j + 2 * t + e % 2] = acc[j][e];
  __syncthreads();
  for (int u = tid; u < 16 * BM; u += 32 * W) {
    const int n = n0 + u / BM, tok = u % BM;
    if (n >= seg.rows || tok >= nt) continue;
    float v = sums[u];
    for (int q = 1; q < W; ++q) v = __fadd_rn(v, sums[q * 16 * BM + u]);
    seg.out[static_cast<int64_t>(t0 + tok) * seg.ld + n] = v;
  }
}

template <int BN, int BM, int BK, int WN, int WM, int P6, int P7>
Q8Instance schedule(const char* name) {
  using S = Schedule<BN, BM, BK, WN, WM, P6, P7>;
  Q8Instance i;
  i.kernel = q8_a16_mma_kernel<S>;
  i.name = name;
  i.threads = ScheduleShape<S>::threads;
  i.smem = ScheduleShape<S>::smem;
  i.rows = BN;
  i.tokens = BM;
  return i;
}

template <int BM, int W, int P3, bool B>
Q8Instance sliced(const char* name) {
  using S = Sliced<BM, W, P3, B>;
  Q8Instance i;
  i.kernel = q8_sliced_kernel<S, B>;
  i.name = name;
  i.threads = SlicedShape<S, B>::threads;
  i.smem = SlicedShape<S, B>::smem;
  i.rows = 16;
  i.tokens = BM;
  i.sliced = true;
  return i;
}

}  // namespace

#define TREVIK_SCHEDULE(a, b, c, d, e, f, g) \
  schedule<a, b, c, d, e, f, g>("Schedule<" #a ", " #b ", " #c ", " #d ", " #e ", " #f ", " #g ">")
#define TREVIK_SLICED(a, b, c, d) sliced<a, b, c, d>("Sliced<" #a ", " #b ", " #c ", " #d ">")

Table& table() {
  static Table t = [] {
    Table x;
    x.at[S32x64] = TREVIK_SCHEDULE(32, 64, 64, 32, 16, 2, 3);
    x.at[S32x80] = TREVIK_SCHEDULE(32, 80, 64, 32, 16, 2, 3);
    x.at[S32x96] = TREVIK_SCHEDULE(32, 96, 64, 32, 16, 2, 2);
    x.at[S32x128] = TREVIK_SCHEDULE(32, 128, 64, 32, 16, 2, 2);
    x.at[S64x64] = TREVIK_SCHEDULE(64, 64, 64, 64, 16, 2, 2);
    x.at[S64x96] = TREVIK_SCHEDULE(64, 96, 64, 64, 16, 2, 2);
    x.at[S64x128] = TREVIK_SCHEDULE(64, 128, 64, 64, 16, 2, 2);
    x.at[S128x64] = TREVIK_SCHEDULE(128, 64, 64, 64, 16, 2, 2);
    x.at[S128x80] = TREVIK_SCHEDULE(128, 80, 64, 64, 16, 2, 2);
    x.at[S64x64k128] = TREVIK_SCHEDULE(64, 64, 128, 32, 16, 1, 2);
    x.at[L8_8_2f] = TREVIK_SLICED(8, 8, 2, false);
    x.at[L8_8_2t] = TREVIK_SLICED(8, 8, 2, true);
    x.at[L8_8_5f] = TREVIK_SLICED(8, 8, 5, false);
    x.at[L8_8_5t] = TREVIK_SLICED(8, 8, 5, true);
    x.at[L16_8_2] = TREVIK_SLICED(16, 8, 2, true);
    x.at[L16_8_4] = TREVIK_SLICED(16, 8, 4, true);
    x.at[L24_8_2] = TREVIK_SLICED(24, 8, 2, true);
    x.at[L24_8_3] = TREVIK_SLICED(24, 8, 3, true);
    x.at[L32_8_2] = TREVIK_SLICED(32, 8, 2, true);
    x.at[L40_8_2] = TREVIK_SLICED(40, 8, 2, true);
    x.at[L48_8_2] = TREVIK_SLICED(48, 8, 2, true);
    x.at[L8_16_1f] = TREVIK_SLICED(8, 16, 1, false);
    x.at[L8_16_1t] = TREVIK_SLICED(8, 16, 1, true);
    x.at[L16_16_1] = TREVIK_SLICED(16, 16, 1, true);
    x.at[L32_4_2] = TREVIK_SLICED(32, 4, 2, true);
    x.at[L40_4_2] = TREVIK_SLICED(40, 4, 2, true);
    x.at[L40_4_3] = TREVIK_SLICED(40, 4, 3, true);
    x.at[L48_4_2] = TREVIK_SLICED(48, 4, 2, true);
    x.at[L48_4_3] = TREVIK_SLICED(48, 4, 3, true);
    return x;
  }();
  return t;
}

#undef TREVIK_SCHEDULE
#undef TREVIK_SLICED

}  // namespace trevik::kernels::q8mma
