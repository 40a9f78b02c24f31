// One lane group's work on one weight row: the row's units dotted with the q8_1 rows of a range
// of entries, in passes of up to six entries that decode each unit once, then the entries' sums
// over the lanes (`lane_scatter`, pairing neighbours) and a plain store by the lane that owns the
// entry's total. Shared by the gate/up and down kernels.
#pragma once

#include <cstdint>

#include "trevik/kernels/block_dots.h"
#include "trevik/kernels/lane_scatter.h"

namespace trevik::kernels {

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
  const float total = lane_scatter<LANES, N, LanePairs::neighbours>(v, lane);
  const int j = lane_scatter_index<LANES, N, LanePairs::neighbours>(lane);
  if (j < n && lane == lane_scatter_owner<LANES, N, LanePairs::neighbours>(j)) {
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
