// Small kernels the model code calls outside its fused kernels: an in-place add, float to
// bf16, the expansion of one packed embedding row, and a row scatter.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::kernels {

// dst[i] += src[i]; with the null stream the device is synchronised afterwards.
void add_inplace(float* dst, const float* src, int64_t n, cudaStream_t stream);
// Round to nearest even, NaN kept quiet; with the null stream the device is synchronised.
void f32_to_bf16_bulk(const float* src, uint16_t* dst, int64_t n, cudaStream_t stream);
// The same conversion on the caller's stream without a synchronisation: nothing for n <= 0; a
// failed launch logs "to_bf16: error text" and exits with code 1.
void to_bf16(const float* in, uint16_t* out, int64_t n, cudaStream_t stream);
// out[i] = float(code_i + code_offset) * scales[g] + biases[g] (or 0), g = i / group_size.
void embedding_gather(const uint8_t* codes, const float* scales, const float* biases, int64_t n, int32_t bits,
                      int32_t code_offset, int32_t group_size, float* out, cudaStream_t stream);
// Source row r to destination row rows_index[r]; rows at or past *device_count (when given)
// are left alone.
void scatter_rows_f32(const float* src, float* dst, const int32_t* rows_index, int64_t rows, int64_t width,
                      cudaStream_t stream, const int32_t* device_count = nullptr);

// The bf16 bits of a float as the conversion kernel computes them.
__host__ __device__ inline uint16_t f32_to_bf16_bits(uint32_t x) {
  if ((x & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<uint16_t>((x >> 16) | 0x0040u);
  return static_cast<uint16_t>((x + 0x7FFFu + ((x >> 16) & 1u)) >> 16);
}

}  // namespace trevik::kernels
