// One lane group's work on one weight row: the row's units dotted with the q8_1 rows of a range
// of entries, in passes of up to six entries that decode each unit once, then the entries' sums
// over the lanes (`lane_sums`) and a plain store by a lane that holds the entry's total. Shared
// by the gate/up and down kernels.
#pragma once

#include <cstdint>

#include "trevik/kernels/block_dots.h"

namespace trevik::kernels {

// One step of lane_sums: distance D with C values in use (both fixed at build time, so that `v`
// stays in registers).
template <int D, int C, int N>
__device__ __forceinline__ float lane_sums_from(float (&v)[N], unsigned lane) {
  if constexpr (D == 0) {
    static_assert(C == 1, "every value's total ends in some lane");
    return v[0];
  } else {
    const bool upper = (lane & static_cast<unsigned>(D)) != 0;
    for (int i = 0; i < C / 2; ++i) {
      const float keep = upper ? v[2 * i + 1] : v[2 * i];
      const float give = upper ? v[2 * i] : v[2 * i + 1];
      v[i] = keep + __shfl_xor_sync(0xffffffffu, give, D);
    }
    if constexpr (C % 2 == 1) v[C / 2] = v[C - 1] + __shfl_xor_sync(0xffffffffu, v[C - 1], D);
    return lane_sums_from<D / 2, (C + 1) / 2>(v, lane);
  }
}

// The totals over a group of LANES lanes of N values a lane, each summed in the butterfly's
// tree (lane l adds the value of lane l ^ d at d = LANES / 2, then LANES / 4, ... 1), but with
// the values spread over the lanes as the sums go: at each distance the values are taken in
// pairs, a lane with that bit clear keeps the first of a pair and its partner the second, each
// sending the one it gives up; an odd last value is exchanged whole. Where a lane keeps a value
// it adds the same two operands as the butterfly does there, so each total has the butterfly's
// bits, from ceil(N / 2) + ceil(N / 4) + ... shuffles in place of N log2(LANES). `v` is used up;
// the result is the total of value lane_sum_index<LANES, N>(lane).
template <int LANES, int N>
__device__ __forceinline__ float lane_sums(float (&v)[N], unsigned lane) {
  return lane_sums_from<LANES / 2, N>(v, lane);
}

// The value whose total lane_sums leaves in lane `lane` of the group: the slot the lane keeps is
// followed back from the last distance, where it is slot 0 (slot p after distance D with C
// values was slot 2p + bit D of the lane, or C - 1 for the odd last one).
template <int D, int C>
__host__ __device__ constexpr int lane_sum_slot(unsigned lane) {
  if constexpr (D == 0) {
    return 0;
  } else {
    const int p = lane_sum_slot<D / 2, (C + 1) / 2>(lane);
    return p < C / 2 ? 2 * p + ((lane & static_cast<unsigned>(D)) != 0 ? 1 : 0) : C - 1;
  }
}

template <int LANES, int N>
__host__ __device__ constexpr int lane_sum_index(unsigned lane) {
  static_assert(N >= 1 && N <= LANES, "every value's total ends in some lane");
  return lane_sum_slot<LANES / 2, N>(lane);
}

// The lowest lane that lane_sums leaves holding the total of value j (the one that stores it).
template <int LANES, int N>
__host__ __device__ constexpr unsigned lane_sum_owner(int j) {
  unsigned lane = 0;
  int c = N;
  for (int d = LANES / 2; d > 0; d >>= 1) {
    if (j < c / 2 * 2) {
      if (j % 2) lane |= static_cast<unsigned>(d);
      j /= 2;
    } else {
      j = c / 2;
    }
    c = (c + 1) / 2;
  }
  return lane;
}

// Entry e reads activation row in_map[e] (e - act_first when in_map is null) of `pitch` blocks
// and stores its total x scale to dst[out e x dst_pitch], out e = out_map[e] (e when null).
struct RowIo {
  const block_q8_1* acts;
  const int32_t* in_map;
  int64_t pitch;
  const int32_t* out_map;
  float* dst;
  int64_t dst_pitch;
  int32_t act_first = 0;
};

// A pass over N entry slots (the first n in use) by a group of LANES lanes. Lane l owns units
// l, l + LANES, ...; with PARTS = 4 its k-th unit goes to partial sum k mod 4 and the partials
// are combined as (p0 + p2) + (p1 + p3) before the sum over the lanes.
template <int T, int units, int LANES, int PARTS, int N>
__device__ __forceinline__ void row_pass(const uint8_t* row, int U, const void* grid, const RowIo& io,
                                         int32_t e0, int n, unsigned lane, float scale) {
  constexpr int upb = block_units(T), bb = block_bytes_of(T), qpb = block_values(T) / 32;
  const block_q8_1* base[N];
  for (int j = 0; j < N; ++j) {
    const int32_t e = e0 + (j < n ? j : n - 1);
    base[j] = io.acts + static_cast<int64_t>(io.in_map ? __ldg(io.in_map + e) : e - io.act_first) * io.pitch;
  }
  float acc[PARTS][N];
  for (int p = 0; p < PARTS; ++p)
    for (int j = 0; j < N; ++j) acc[p][j] = 0.0f;
  const int count = units ? units : U;
  int kk = 0;
  for (int k = static_cast<int>(lane); k < count; k += LANES, ++kk) {
    const int b = k / upb, u = k % upb;
    const block_q8_1* cols[N];
    for (int j = 0; j < N; ++j) cols[j] = base[j] + b * qpb;
    unit_dot<T, N>(row + static_cast<int64_t>(b) * bb, u, cols, acc[kk % PARTS], grid);
  }
  float v[N];
  for (int j = 0; j < N; ++j) {
    v[j] = acc[0][j];
    if constexpr (PARTS == 4) v[j] = (acc[0][j] + acc[2][j]) + (acc[1][j] + acc[3][j]);
  }
  const float total = lane_sums<LANES, N>(v, lane);
  const int j = lane_sum_index<LANES, N>(lane);
  if (j < n && lane == lane_sum_owner<LANES, N>(j)) {
    const int32_t e = e0 + j;
    const int64_t out_row = io.out_map ? __ldg(io.out_map + e) : e;
    io.dst[out_row * io.dst_pitch] = T == 40 ? total * scale : total;
  }
}

// One pass of n (1 to 6) entries from e0.
template <int T, int units, int LANES, int PARTS>
__device__ __forceinline__ void row_pass_n(const uint8_t* row, int U, const void* grid, const RowIo& io,
                                           int32_t e0, int n, unsigned lane, float scale) {
  if (n == 1)
    row_pass<T, units, LANES, PARTS, 1>(row, U, grid, io, e0, n, lane, scale);
  else if (n == 2)
    row_pass<T, units, LANES, PARTS, 2>(row, U, grid, io, e0, n, lane, scale);
  else
    row_pass<T, units, LANES, PARTS, 6>(row, U, grid, io, e0, n, lane, scale);
}

// The entries first .. end - 1 in passes of up to six. A warp per row by default (lane l owns
// units l, l + 32, ...; `units` fixes U at build time).
template <int T, int units, int LANES = 32, int PARTS = 1>
__device__ __forceinline__ void row_passes(const uint8_t* row, int U, const void* grid, const RowIo& io,
                                           int32_t first, int32_t end, unsigned lane, float scale) {
  for (int32_t e0 = first; e0 < end; e0 += 6)
    row_pass_n<T, units, LANES, PARTS>(row, U, grid, io, e0, end - e0 < 6 ? end - e0 : 6, lane, scale);
}

}  // namespace trevik::kernels
