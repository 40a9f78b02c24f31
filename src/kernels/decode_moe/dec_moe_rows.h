// Warp-per-row dot products of expert weight rows with the q8_1 rows of up to six positions,
// shared by the glue and peer kernels.
#pragma once

#include <trevik/kernels/block_dots.h>
#include <trevik/kernels/block_shapes.h>

namespace trevik::kernels {

inline constexpr int kBatch = 6;  // positions sharing every loaded weight word

// Dot products of one weight row (type T, `units` units) with the q8_1 rows of N positions.
template <int T, int N>
__device__ __forceinline__ void row_dots(const uint8_t* row, int64_t blocks, const block_q8_1* q8, int64_t q8_row,
                                         const int32_t* toks, const void* grid, float* acc) {
  constexpr int U = block_units(T), B = block_bytes_of(T), QB = block_values(T) / 32;
  const int lane = static_cast<int>(threadIdx.x % 32);
  for (int c = 0; c < N; ++c) acc[c] = 0.0f;
  for (int64_t i = lane; i < blocks * U; i += 32) {
    const int64_t b = i / U;
    const block_q8_1* cols[N];
    for (int c = 0; c < N; ++c) cols[c] = q8 + toks[c] * q8_row + b * QB;
    unit_dot<T, N>(row + b * B, static_cast<int>(i % U), cols, acc, grid);
  }
  for (int c = 0; c < N; ++c)
    for (int d = 16; d > 0; d >>= 1) acc[c] += __shfl_xor_sync(0xffffffffu, acc[c], d);
}

template <int T>
__device__ inline void row_batch(const uint8_t* row, int64_t blocks, const block_q8_1* q8, int64_t q8_row,
                                 const int32_t* toks, int count, const void* grid, float* out, int64_t out_stride,
                                 float scale) {
  float acc[kBatch];
  switch (count) {
    case 1: row_dots<T, 1>(row, blocks, q8, q8_row, toks, grid, acc); break;
    case 2: row_dots<T, 2>(row, blocks, q8, q8_row, toks, grid, acc); break;
    case 3: row_dots<T, 3>(row, blocks, q8, q8_row, toks, grid, acc); break;
    case 4: row_dots<T, 4>(row, blocks, q8, q8_row, toks, grid, acc); break;
    case 5: row_dots<T, 5>(row, blocks, q8, q8_row, toks, grid, acc); break;
    default: row_dots<T, 6>(row, blocks, q8, q8_row, toks, grid, acc); break;
  }
  const int lane = static_cast<int>(threadIdx.x % 32);
  for (int c = 0; c < count; ++c)
    if (lane == c) out[c * out_stride] = T == 40 ? acc[c] * scale : acc[c];
}

}  // namespace trevik::kernels
