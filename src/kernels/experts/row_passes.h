// One lane group's work on one weight row: the row's units dotted with the q8_1 rows of a range
// of entries, in passes of up to six entries that decode each unit once, then one butterfly per
// entry and a plain store by the entry's lane. Shared by the gate/up and down kernels.
#pragma once

#include <cstdint>

#include "trevik/kernels/block_dots.h"

namespace trevik::kernels {

// Entry e reads activation row in_map[e] (e when in_map is null) of `pitch` blocks and stores
// its total x scale to dst[out e x dst_pitch], out e = out_map[e] (e when null).
struct RowIo {
  const block_q8_1* acts;
  const int32_t* in_map;
  int64_t pitch;
  const int32_t* out_map;
  float* dst;
  int64_t dst_pitch;
};

template <int T, int units, int N>
__device__ __forceinline__ void row_pass(const uint8_t* row, int U, const void* grid, const RowIo& io,
                                         int32_t e0, int n, unsigned lane, float scale) {
  constexpr int upb = block_units(T), bb = block_bytes_of(T), qpb = block_values(T) / 32;
  const block_q8_1* base[N];
  for (int j = 0; j < N; ++j) {
    const int32_t e = e0 + (j < n ? j : n - 1);
    base[j] = io.acts + static_cast<int64_t>(io.in_map ? __ldg(io.in_map + e) : e) * io.pitch;
  }
  float acc[N];
  for (int j = 0; j < N; ++j) acc[j] = 0.0f;
  const int count = units ? units : U;
  for (int k = static_cast<int>(lane); k < count; k += 32) {
    const int b = k / upb, u = k % upb;
    const block_q8_1* cols[N];
    for (int j = 0; j < N; ++j) cols[j] = base[j] + b * qpb;
    unit_dot<T, N>(row + static_cast<int64_t>(b) * bb, u, cols, acc, grid);
  }
  for (int j = 0; j < N; ++j) {
    float v = acc[j];
    for (int d = 16; d > 0; d >>= 1) v += __shfl_xor_sync(0xffffffffu, v, d);
    if (static_cast<int>(lane) == j && j < n) {
      const int32_t e = e0 + j;
      const int64_t out_row = io.out_map ? __ldg(io.out_map + e) : e;
      io.dst[out_row * io.dst_pitch] = T == 40 ? v * scale : v;
    }
  }
}

// Lane `lane` of a warp owns units lane, lane + 32, ... of the row (U units; `units` fixes U
// at build time). The entries first .. end - 1 go in passes of up to six.
template <int T, int units>
__device__ __forceinline__ void row_passes(const uint8_t* row, int U, const void* grid, const RowIo& io,
                                           int32_t first, int32_t end, unsigned lane, float scale) {
  for (int32_t e0 = first; e0 < end; e0 += 6) {
    const int n = end - e0 < 6 ? end - e0 : 6;
    if (n == 1)
      row_pass<T, units, 1>(row, U, grid, io, e0, n, lane, scale);
    else if (n == 2)
      row_pass<T, units, 2>(row, U, grid, io, e0, n, lane, scale);
    else
      row_pass<T, units, 6>(row, U, grid, io, e0, n, lane, scale);
  }
}

}  // namespace trevik::kernels
