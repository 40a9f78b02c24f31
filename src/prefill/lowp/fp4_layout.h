// Where the 4-bit activations of the NVFP4 prompt products live: the layouts written by the
// quantizers in moe_fp4 and read by the products, defined once here.
//
// A quantized row holds P 4-bit positions (P = columns, or 2 x columns in the two-term form).
// Position p's code sits in value byte p / 2, low nibble for even p, high nibble for odd p;
// the E4M3 scale of positions 16g..16g+15 is scale byte g. Every value is
// e2m1(code) x e4m3(scale byte) x row scale.
//
// Two-term form: source columns 16g..16g+15 become positions 32g..32g+15 (first term) and
// 32g+16..32g+31 (the remainder after the first term), so source column k maps to positions
// 32(k/16) + k%16 and that plus 16; both terms share the row scale.
//
// Token rows: the value plane (rows x P/2 bytes, row by row), then the scale plane
// (rows x P/16 bytes), then nothing else; row scales are a separate float array.
//
// Token tiles: 64 rows x 128 positions per 4608-byte tile, 4096 value bytes (row by row, 64
// bytes a row) followed by 512 scale bytes (row by row, 8 a row). Tiles are stored band by
// band: tile (band, c) at (band x ceil(P / 128) + c) x 4608, band = padded row / 64.
#pragma once

#include <cstdint>

#include <cuda_runtime.h>

namespace trevik::prefill::fp4 {

inline constexpr int kTileRows = 64;
inline constexpr int kTileCols = 128;
inline constexpr int kTileValueBytes = kTileRows * kTileCols / 2;
inline constexpr int kTileBytes = kTileValueBytes + kTileRows * kTileCols / 16;

// Positions of one quantized row of `columns` source values.
__host__ __device__ inline int64_t positions(int64_t columns, bool two_terms) {
  return two_terms ? 2 * columns : columns;
}

// Token rows: value byte of position p of row r, and scale byte of group g of row r.
__host__ __device__ inline int64_t row_value_offset(int64_t r, int64_t p, int64_t P) {
  return r * (P / 2) + p / 2;
}
__host__ __device__ inline int64_t row_scale_offset(int64_t rows, int64_t r, int64_t g, int64_t P) {
  return rows * (P / 2) + r * (P / 16) + g;
}

// Token tiles: the same for padded row r.
__host__ __device__ inline int64_t tile_base(int64_t r, int64_t p, int64_t P) {
  const int64_t per_band = (P + kTileCols - 1) / kTileCols;
  return ((r / kTileRows) * per_band + p / kTileCols) * kTileBytes;
}
__host__ __device__ inline int64_t tile_value_offset(int64_t r, int64_t p, int64_t P) {
  return tile_base(r, p, P) + (r % kTileRows) * (kTileCols / 2) + (p % kTileCols) / 2;
}
__host__ __device__ inline int64_t tile_scale_offset(int64_t r, int64_t g, int64_t P) {
  return tile_base(r, g * 16, P) + kTileValueBytes + (r % kTileRows) * (kTileCols / 16) + g % (kTileCols / 16);
}

}  // namespace trevik::prefill::fp4
