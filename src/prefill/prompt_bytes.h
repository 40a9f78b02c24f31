// Buffer sizes of the prompt kernels' quantized activations and expert tiles.
#pragma once

#include <cstdint>

namespace trevik::prefill {

namespace fp4 {
// Rows quantized to NVFP4.
inline uint64_t quantized_bytes(uint64_t rows, int64_t k) {
  return rows * static_cast<uint64_t>(k / 16 + k / 2);
}
// Expert-grouped token tiles of 64 rows and 128 values (4,608 bytes each) and their padded rows,
// with one spare tile an expert.
constexpr int64_t token_tile_bytes(int64_t rows, int64_t k, int experts) {
  return ((rows + 63) / 64 + experts) * ((k + 127) / 128) * 4608;
}
constexpr int64_t padded_rows(int64_t rows, int experts) {
  return ((rows + 63) / 64 + experts) * 64;
}
}  // namespace fp4

namespace fp4_dense {
// Planes and scales of rows quantized for the dense FP4 products.
inline int64_t quantized_bytes(int64_t rows, int64_t k) {
  return (rows + 255) / 256 * (k / 16) * 256 + rows * (k / 2);
}
}  // namespace fp4_dense

namespace fp8 {
// FP8 rows with one float scale per row.
inline uint64_t quantized_bytes(uint64_t rows, uint64_t k) {
  return (rows * k + 15) / 16 * 16 + rows * 4 + 16;
}
}  // namespace fp8

}  // namespace trevik::prefill
