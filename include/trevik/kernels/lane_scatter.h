// The sums over a warp, or over a group of its lanes, of many outputs at once: one
// reduce-scatter that leaves each output's total, bit for bit the butterfly's, on some of the
// lanes, with the helpers that say which output a lane ends with and which lane stores it.
// Shared by the row products, the expert row passes and the model families' kernels.
#pragma once

#include <cuda_runtime.h>

#include "trevik/kernels/butterfly.h"

namespace trevik::kernels {

// Which outputs a step pairs across a lane bit. `halves`: output j with output j + ceil(M / 2),
// two values to a 64-bit shuffle, the fewest shuffles. `neighbours`: output 2j with output
// 2j + 1, one value to a shuffle; the expert row passes, at their register limit, take this one
// (with halves nvcc gives several of them more instructions and local memory).
enum class LanePairs { halves, neighbours };

namespace lane_scatter_detail {

constexpr bool power_of_two(int m) {
  return m > 0 && (m & (m - 1)) == 0;
}

// The step at distance D with M outputs in v[0 .. M - 1].
template <LanePairs P, int D, int M, int N>
__device__ __forceinline__ void step(float (&v)[N], unsigned lane) {
  if constexpr (D >= 1) {
    const bool upper = (lane & static_cast<unsigned>(D)) != 0;
    if constexpr (M == 1) {
      v[0] += __shfl_xor_sync(0xffffffffu, v[0], D);
    } else if constexpr (P == LanePairs::neighbours) {
      for (int i = 0; i < M / 2; ++i) {
        const float keep = upper ? v[2 * i + 1] : v[2 * i];
        const float give = upper ? v[2 * i] : v[2 * i + 1];
        v[i] = keep + __shfl_xor_sync(0xffffffffu, give, D);
      }
      // An odd count's last output has no partner: both lanes sum it whole.
      if constexpr (M % 2 == 1) v[M / 2] = v[M - 1] + __shfl_xor_sync(0xffffffffu, v[M - 1], D);
    } else {
      constexpr int H = (M + 1) / 2;
      for (int j = 0; j < H; j += 2) {
        float keep[2] = {}, give[2] = {};
        for (int e = 0; e < 2 && j + e < H; ++e) {
          // An odd count's middle output has no partner: both lanes keep it and hand it over.
          const float lo = v[j + e], hi = j + e + H < M ? v[j + e + H] : lo;
          keep[e] = upper ? hi : lo;
          give[e] = upper ? lo : hi;
        }
        if (j + 1 < H) {
          const unsigned long long both =
              (static_cast<unsigned long long>(__float_as_uint(give[1])) << 32) | __float_as_uint(give[0]);
          const unsigned long long got = __shfl_xor_sync(0xffffffffu, both, D);
          v[j] = keep[0] + __uint_as_float(static_cast<unsigned>(got));
          v[j + 1] = keep[1] + __uint_as_float(static_cast<unsigned>(got >> 32));
        } else {
          v[j] = keep[0] + __shfl_xor_sync(0xffffffffu, give[0], D);
        }
      }
    }
    step<P, D / 2, (M + 1) / 2>(v, lane);
  }
}

// The output (of C at distance D) that lane `lane` ends with, followed back from the last
// distance. Slot s after a step pairing halves is output s of the lower lanes' half, output
// s + ceil(C / 2) of the upper lanes' half, or, for the middle one of an odd count, output s in
// both; pairing neighbours, it is output 2s, or 2s + 1 on the upper lanes, or, for the last one of
// an odd count, output C - 1 in both. Either way the unpaired output lands in slot ceil(C / 2) - 1.
template <LanePairs P, int D, int C>
__host__ __device__ constexpr int output_of(unsigned lane) {
  if constexpr (C == 1) {
    return 0;
  } else {
    constexpr int H = (C + 1) / 2;
    const int s = output_of<P, D / 2, H>(lane);
    const bool upper = (lane & static_cast<unsigned>(D)) != 0;
    if constexpr (P == LanePairs::neighbours) {
      return s < C / 2 ? 2 * s + (upper ? 1 : 0) : C - 1;
    } else {
      if (!upper) return s;
      if constexpr (C % 2 == 0)
        return s + H;
      else
        return s < C / 2 ? s + H : s;
    }
  }
}

// Whether lane `lane` is the lowest of those ending with its output: its bits are clear at the
// distances that sum one output whole and at those where it keeps an odd count's unpaired one.
template <LanePairs P, int D, int C>
__host__ __device__ constexpr bool lowest_of(unsigned lane) {
  if constexpr (C == 1) {
    return D == 0 || (lane & static_cast<unsigned>(2 * D - 1)) == 0;
  } else {
    constexpr int H = (C + 1) / 2;
    const bool below = lowest_of<P, D / 2, H>(lane);
    if constexpr (C % 2 == 0) {
      return below;
    } else {
      const bool unpaired = output_of<P, D / 2, H>(lane) == H - 1;
      return below & !(unpaired & ((lane & static_cast<unsigned>(D)) != 0));
    }
  }
}

#if !defined(__CUDACC__)
// The host flavour's form of `step`, for all 32 lanes of the warp at once: at each distance every
// lane's kept and handed-over values are taken from what the step before left (as `step` pairs
// them), then each lane adds its partner's handed-over share to its kept one, own value first;
// an entry `step` does not write keeps its value. The same sums of the same operands.
template <LanePairs P, int D, int M, int N>
inline void steps_of_warp(float (&v)[32][N], const unsigned (&lane)[32]) {
  if constexpr (D >= 1) {
    constexpr int K = (M + 1) / 2;  // the values a lane keeps (one when M is 1)
    float keep[32][K], give[32][K];
    for (int l = 0; l < 32; ++l) {
      const bool upper = (lane[l] & static_cast<unsigned>(D)) != 0;
      if constexpr (M == 1) {
        keep[l][0] = give[l][0] = v[l][0];
      } else if constexpr (P == LanePairs::neighbours) {
        for (int i = 0; i < M / 2; ++i) {
          keep[l][i] = upper ? v[l][2 * i + 1] : v[l][2 * i];
          give[l][i] = upper ? v[l][2 * i] : v[l][2 * i + 1];
        }
        if constexpr (M % 2 == 1) keep[l][M / 2] = give[l][M / 2] = v[l][M - 1];
      } else {
        constexpr int H = (M + 1) / 2;
        for (int i = 0; i < H; ++i) {
          const float lo = v[l][i], hi = i + H < M ? v[l][i + H] : lo;
          keep[l][i] = upper ? hi : lo;
          give[l][i] = upper ? lo : hi;
        }
      }
    }
    for (int l = 0; l < 32; ++l)
      for (int i = 0; i < K; ++i) v[l][i] = keep[l][i] + give[l ^ D][i];
    steps_of_warp<P, D / 2, (M + 1) / 2>(v, lane);
  }
}
#endif

}  // namespace lane_scatter_detail

// The totals over a group of LANES lanes (a power of two up to 32; `lane` is the thread's lane
// in its group, 0 .. LANES - 1) of each lane's v[0 .. M - 1], M up to LANES. A
// butterfly would add, for each output, the value of lane l ^ d to lane l's at d = LANES / 2,
// LANES / 4, ... 1. Here, at each of those distances, the outputs a lane carries are taken in
// pairs (as P says); a lane keeps one of each pair (the first when that bit of the lane is clear,
// the second when set; an odd count's unpaired one in both), hands the other to its partner
// across the bit and adds the partner's share to its own, own value first; once one output is
// left, the remaining distances sum it whole. Each kept sum adds the same two operands as the
// butterfly at that lane, so each total has the butterfly's bits on whichever lane holds it. A
// step hands over ceil(M / 2) values where a butterfly per output hands over M.
// Returns the lane's total, that of output lane_scatter_index<LANES, M, P>(lane); `v` is used up.
template <int LANES, int M, LanePairs P = LanePairs::halves, int N>
__device__ __forceinline__ float lane_scatter(float (&v)[N], unsigned lane) {
  static_assert(lane_scatter_detail::power_of_two(LANES) && LANES <= 32,
                "a lane group is a power of two up to 32");
  static_assert(M >= 1 && M <= LANES && M <= N, "every output's total ends in some lane");
#if !defined(__CUDACC__)
  // The host flavour takes the warp's steps in one exchange.
  butterfly_host::on_lane_values<N>(v, lane, [](float (&all)[32][N], const unsigned (&lane_of)[32]) {
    lane_scatter_detail::steps_of_warp<P, LANES / 2, M>(all, lane_of);
  });
#else
  lane_scatter_detail::step<P, LANES / 2, M>(v, lane);
#endif
  return v[0];
}

// The output whose total lane_scatter leaves in lane `lane`. Pairing halves, output k of a
// power of two M ends on the group's lanes k x LANES / M .. (k + 1) x LANES / M - 1.
template <int LANES, int M, LanePairs P = LanePairs::halves>
__host__ __device__ constexpr int lane_scatter_index(unsigned lane) {
  static_assert(M >= 1 && M <= LANES, "every output's total ends in some lane");
  if constexpr (M == 1)
    return 0;
  else if constexpr (P == LanePairs::halves && lane_scatter_detail::power_of_two(M))
    return static_cast<int>(lane / static_cast<unsigned>(LANES / M));
  else
    return lane_scatter_detail::output_of<P, LANES / 2, M>(lane);
}

// Whether lane `lane` stores the total it holds: the lowest of the lanes that end with its output,
// so that exactly one lane stores each output. A power of two M leaves each output on a run of
// LANES / M lanes whichever the pairing. Runs of two are tested with the group's bound as well,
// which every lane meets: nvcc turns a test of bit 0 alone into two instructions, but folds it
// and the bound into one mask.
template <int LANES, int M, LanePairs P = LanePairs::halves>
__host__ __device__ constexpr bool lane_scatter_stores(unsigned lane) {
  static_assert(M >= 1 && M <= LANES, "every output's total ends in some lane");
  if constexpr (M == LANES / 2)
    return lane % 2 == 0 && lane < static_cast<unsigned>(LANES);
  else if constexpr (lane_scatter_detail::power_of_two(M))
    return lane % static_cast<unsigned>(LANES / M) == 0;
  else
    return lane_scatter_detail::lowest_of<P, LANES / 2, M>(lane);
}

// The lane that stores output j (the one for which lane_scatter_stores holds): output j followed
// forward through the steps, taking at each distance the bit of the lane that keeps it, clear for
// an odd count's unpaired one, which both lanes keep. A lane that already knows its output may
// compare itself with this; the expert passes do (with lane_scatter_stores' bit tests nvcc gives
// some of them more instructions or local memory, others fewer).
template <int LANES, int M, LanePairs P = LanePairs::halves>
__host__ __device__ constexpr unsigned lane_scatter_owner(int j) {
  static_assert(M >= 1 && M <= LANES, "every output's total ends in some lane");
  unsigned lane = 0;
  int c = M;
  for (int d = LANES / 2; d > 0; d >>= 1) {
    if constexpr (P == LanePairs::neighbours) {
      if (j < c / 2 * 2) {
        if (j % 2) lane |= static_cast<unsigned>(d);
        j /= 2;
      } else {
        j = c / 2;
      }
    } else if (j >= (c + 1) / 2) {
      lane |= static_cast<unsigned>(d);
      j -= (c + 1) / 2;
    }
    c = (c + 1) / 2;
  }
  return lane;
}

}  // namespace trevik::kernels
