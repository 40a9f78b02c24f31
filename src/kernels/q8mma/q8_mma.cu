// The q8 MMA GEMM: the instance tables, the profile choice and the kernels.
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/pdl.h>
#include <trevik/kernels/shared_memory.h>

#include <atomic>
#include <cstdlib>

#include "kernels/q8mma/q8_mma.h"
#include "platform/log.h"

namespace trevik::kernels::q8mma {

template <int BN, int BM, int BK, int WN, int WM, int P6, int P7>
struct Schedule {};
template <int BM, int W, int P3, bool B>
struct Sliced {};

namespace {

// Block (x, y): the segment whose row blocks hold x, its rows from (x - base) x kRows, tokens
// from y x kTokens; every (row, token) gets the whole-K sum, formed per group of 32 values and
// then scaled. The block's tokens are staged in dynamic shared memory kSlice values of K at a
// time; each thread owns (row, group of 8 tokens) units and reads every weight once per unit.
template <int kRows, int kTokens, int kThreads, int kSlice>
__device__ void q8_block(const bf16* act, const Segs& segs, int k, int tokens) {
  static_assert(kSlice % 32 == 0, "slices hold whole scale groups");
  constexpr int kGroup = 8;
  constexpr int kGroups = (kTokens + kGroup - 1) / kGroup;
  constexpr int kUnits = (kRows * kGroups + kThreads - 1) / kThreads;
  grid_dependency_wait();
  const int x = blockIdx.x;
  int s = 0;
  while (s + 1 < segs.count && segs.block_base[s + 1] <= x) ++s;
  const Q8Seg& seg = segs.seg[s];
  const int n0 = (x - segs.block_base[s]) * kRows;
  const int t0 = blockIdx.y * kTokens;
  const int nt = t0 + kTokens < tokens ? kTokens : tokens - t0;
  const uint16_t* a = reinterpret_cast<const uint16_t*>(act);
  const uint16_t* sc = reinterpret_cast<const uint16_t*>(seg.scales);
  uint16_t* stage = dynamic_smem<uint16_t>();  // [kTokens][kSlice] BF16 bits
  // Unit q of this thread: row n and tokens tok0 .. tok0 + count - 1 (count 0: empty).
  auto unit = [&](int q, int n_first, int rows, int nt_block, int& n, int& tok0) {
    const int u = static_cast<int>(threadIdx.x) + q * kThreads;
    n = n_first + u % kRows;
    tok0 = (u / kRows) * kGroup;
    if (u >= kRows * kGroups || n >= rows || tok0 >= nt_block) return 0;
    return nt_block - tok0 < kGroup ? nt_block - tok0 : kGroup;
  };
  float acc[kUnits][kGroup] = {};
  for (int kb = 0; kb < k; kb += kSlice) {
    const int kn = k - kb < kSlice ? k - kb : kSlice;  // a multiple of 32: K is one of 256
    __syncthreads();
    for (int i = threadIdx.x; i < nt * kn; i += kThreads)
      stage[(i / kn) * kSlice + i % kn] = a[static_cast<int64_t>(t0 + i / kn) * k + kb + i % kn];
    __syncthreads();
    for (int q = 0; q < kUnits; ++q) {
      int n, tok0;
      const int count = unit(q, n0, seg.rows, nt, n, tok0);
      if (count == 0) continue;
      const int8_t* w = seg.values + static_cast<int64_t>(n) * k + kb;
      for (int b = 0; b < kn / 32; ++b) {
        float part[kGroup] = {};
        for (int j = 0; j < 32; ++j) {
          const float wv = static_cast<float>(w[32 * b + j]);
          for (int i = 0; i < kGroup; ++i)
            if (i < count)
              part[i] = __fmaf_rn(
                  wv, __uint_as_float(static_cast<uint32_t>(stage[(tok0 + i) * kSlice + 32 * b + j]) << 16),
                  part[i]);
        }
        const float scale =
            __half2float(__ushort_as_half(sc[static_cast<int64_t>(n) * (k / 32) + kb / 32 + b]));
        for (int i = 0; i < kGroup; ++i)
          if (i < count) acc[q][i] = __fmaf_rn(part[i], scale, acc[q][i]);
      }
    }
  }
  for (int q = 0; q < kUnits; ++q) {
    int n, tok0;
    const int count = unit(q, n0, seg.rows, nt, n, tok0);
    if (count == 0) continue;
    for (int i = 0; i < count; ++i) seg.out[static_cast<int64_t>(t0 + tok0 + i) * seg.ld + n] = acc[q][i];
  }
}

template <class S>
struct ScheduleShape;
template <int BN, int BM, int BK, int WN, int WM, int P6, int P7>
struct ScheduleShape<Schedule<BN, BM, BK, WN, WM, P6, P7>> {
  static constexpr int rows = BN, tokens = BM, threads = 32 * (BN / WN) * (BM / WM);
  static constexpr int smem = BN * (3 * BK + 16) + BM * BK * 2 * P6;
  static constexpr int slice = BK;  // K values of the staged tokens
};

template <class S>
__global__ void q8_a16_mma_kernel(const bf16* act, Segs segs, int k, int tokens) {
  q8_block<ScheduleShape<S>::rows, ScheduleShape<S>::tokens, ScheduleShape<S>::threads,
           ScheduleShape<S>::slice>(act, segs, k, tokens);
}

template <class S, bool B>
struct SlicedShape;
template <int BM, int W, int P3, bool B>
struct SlicedShape<Sliced<BM, W, P3, B>, B> {
  static constexpr int tokens = BM, threads = 32 * W, smem = W * (1088 + 128 * BM);
  static constexpr int slice = 64 * W;  // K values of the staged tokens
};

template <class S, bool B>
__global__ void q8_sliced_kernel(const bf16* act, Segs segs, int k, int tokens) {
  q8_block<16, SlicedShape<S, B>::tokens, SlicedShape<S, B>::threads, SlicedShape<S, B>::slice>(act, segs, k,
                                                                                                tokens);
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

#define TREVIK_SCHEDULE(a, b, c, d, e, f, g) \
  schedule<a, b, c, d, e, f, g>("Schedule<" #a ", " #b ", " #c ", " #d ", " #e ", " #f ", " #g ">")
#define TREVIK_SLICED(a, b, c, d) sliced<a, b, c, d>("Sliced<" #a ", " #b ", " #c ", " #d ">")

enum Id {
  S32x64,
  S32x80,
  S32x96,
  S32x128,
  S64x64,
  S64x96,
  S64x128,
  S128x64,
  S128x80,
  S64x64k128,
  L8_8_2f,
  L8_8_2t,
  L8_8_5f,
  L8_8_5t,
  L16_8_2,
  L16_8_4,
  L24_8_2,
  L24_8_3,
  L32_8_2,
  L40_8_2,
  L48_8_2,
  L8_16_1f,
  L8_16_1t,
  L16_16_1,
  L32_4_2,
  L40_4_2,
  L40_4_3,
  L48_4_2,
  L48_4_3,
  kInstances
};

struct Table {
  Q8Instance at[kInstances];
};

// Whether an instance's shared-memory attribute has been raised.
std::atomic<bool> g_raised[kInstances];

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

// The instance id for profile, token count t, rows of 16 and K; -1 for an unknown profile.
int choose(int profile, int t, bool rows16, int k) {
  switch (profile) {
    case 0:
      if (rows16 && t <= 4) return L8_8_5f;
      if (rows16 && t <= 8) return L8_8_5t;
      if (rows16 && t <= 16) return L16_8_4;
      if (rows16 && t <= 32) return L32_8_2;
      if (t <= 192) return S32x64;
      if (t <= 288) return S64x96;
      if (t <= 320) return S64x64;
      if (t <= 384) return S64x128;
      if (t <= 448) return S128x64;
      if (t <= 560) return S128x80;
      return S64x128;
    case 1:
      if (rows16 && t <= 4) return L8_8_5f;
      if (rows16 && t <= 8) return L8_8_5t;
      if (rows16 && t <= 16) return L16_8_4;
      if (rows16 && t <= 24) return L24_8_3;
      if (rows16 && t <= 32) return L32_8_2;
      if (t <= 64) return S32x64;
      if (t <= 80) return S32x80;
      if (t <= 96) return S32x96;
      if (t <= 128) return S64x64;
      if (t <= 192) return S32x64;
      if (t <= 240) return S128x80;
      if (t <= 255) return S32x128;
      if (t == 256) return S64x128;
      if (t <= 264) return S64x64;
      if (t <= 288) return S64x96;
      if (t <= 320) return S64x64;
      if (t <= 384) return S64x128;
      if (t <= 448) return S128x64;
      if (t <= 512) return S64x128;
      if (t <= 560) return S128x80;
      return S64x128;
    case 2: {
      const bool wide = k == 6144;
      if (rows16 && t <= 4) return wide ? L8_8_2f : L8_16_1f;
      if (rows16 && t <= 8) return wide ? L8_8_2t : L8_16_1t;
      if (rows16 && t <= 12) return wide ? L16_8_2 : L16_16_1;
      if (rows16 && t <= 16) return L16_8_2;
      if (rows16 && t <= 24) return L24_8_2;
      if (rows16 && t <= 32) return L32_8_2;
      if (rows16 && t <= 40) return wide ? L40_4_3 : L40_8_2;
      if (rows16 && t <= 48) return wide ? L48_4_3 : L48_8_2;
      return S64x64k128;
    }
    case 3:
      if (rows16 && t <= 4) return L8_8_2f;
      if (rows16 && t <= 8) return L8_8_2t;
      if (rows16 && t <= 16) return L16_8_2;
      if (rows16 && t <= 24) return L24_8_2;
      if (rows16 && t <= 32) return L32_4_2;
      if (rows16 && t <= 40) return L40_4_2;
      if (rows16 && t <= 48) return L48_4_2;
      if (t <= 256) return S32x64;
      return S64x128;
    default:
      return -1;
  }
}

}  // namespace

bool q8_mma_preferred(int profile, int64_t k, int tokens) {
  if (k % 256 != 0 || k > 1048576 || tokens < 1) return false;
  const bool whole = k % 1024 == 0;
  switch (profile) {
    case 0:
      return (whole && tokens <= 32) || tokens > 96;
    case 1:
      return (whole && tokens <= 32) || tokens > 48;
    case 2:
      return (whole && tokens <= 48) || tokens > 88;
    case 3:
      return whole || tokens > 48;
    default:
      return false;
  }
}

const Q8Instance* q8_mma_instance(const Q8MmaCall& call, int profile) {
  bool rows16 = true;
  for (int i = 0; i < call.count; ++i) rows16 = rows16 && call.segs[i].rows % 16 == 0;
  const int id = choose(profile, call.tokens, rows16, call.k);
  return id < 0 ? nullptr : &table().at[id];
}

void q8_mma(int profile, const Q8Seg* segs, int count, int k, const bf16* act, int tokens,
            cudaStream_t stream) {
  if (count < 1 || count > kMaxSegs) {
    platform::log_error("trevik", "q8_mma: %d matrices (1 to %d)", count, kMaxSegs);
    std::exit(1);
  }
  if (k % 256 != 0) {
    platform::log_error("trevik", "q8_mma: K %d is not a multiple of 256", k);
    std::exit(1);
  }
  if (tokens < 1) return;
  const Q8MmaCall call{segs, count, k, tokens, act, stream};
  const Q8Instance* chosen = q8_mma_instance(call, profile);
  if (!chosen) return;
  const Q8Instance& inst = *chosen;
  const int id = static_cast<int>(chosen - table().at);
  Segs s = {};
  int blocks = 0;
  for (int i = 0; i < count; ++i) {
    s.seg[i] = call.segs[i];
    s.block_base[i] = blocks;
    blocks += inst.sliced ? segs[i].rows / 16 : (segs[i].rows + inst.rows - 1) / inst.rows;
  }
  s.count = count;
  if (!g_raised[id].exchange(true))
    cudaFuncSetAttribute(inst.kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, inst.smem);
  launch_dependent(
      dim3(static_cast<unsigned>(blocks), static_cast<unsigned>((tokens + inst.tokens - 1) / inst.tokens), 1),
      dim3(static_cast<unsigned>(inst.threads)), static_cast<size_t>(inst.smem), stream, inst.kernel,
      call.act, s, k, tokens);
}

}  // namespace trevik::kernels::q8mma
