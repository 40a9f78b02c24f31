// Q8-plane prompt products: activation rows quantized to int8 with one float scale per 32 values,
// multiplied by one to three int8 weight matrices with fp16 scales per 32 values ("segments").
// Scale planes are group-major with row counts rounded up to 128. Failures log one line and end
// the process.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::prefill::q8 {

inline int64_t rows128(int64_t n) { return (n + 127) / 128 * 128; }
inline int64_t quantized_bytes(int64_t T, int64_t K) { return (T * K + 15) / 16 * 16 + rows128(T) * (K / 32) * 4; }
inline int64_t scale_bytes(int64_t R, int64_t K) { return rows128(R) * (K / 32) * 2; }

struct Segment {
  const int8_t* codes = nullptr;
  int64_t rows = 0;
  const __half* scales = nullptr;  // group-major plane (transpose_scales)
  float* output = nullptr;
  int64_t ld = 0;
};

// True when the 128 x 128 tile serves T rows against `blocks128` 128-row weight blocks.
inline bool wide_tile(int64_t T, int64_t blocks128) {
  return T >= 1024 && blocks128 >= 32 && (T + 127) / 128 * blocks128 >= 800;
}

void gemm(const Segment* segments, int count, int64_t K, const uint8_t* act, int64_t T, int mode, cudaStream_t stream);
void gemm_one(const int8_t* codes, const __half* scales, int64_t rows, int64_t K, const uint8_t* act, int64_t T,
              float* output, int64_t ld, int mode, cudaStream_t stream);
void quantize(const float* source, int64_t T, int64_t K, int64_t ld, uint8_t* destination, cudaStream_t stream);
// Row-major fp16 scales (R rows of K/32) into the group-major plane; rows past R get zeros.
void transpose_scales(const __half* source, int64_t R, int64_t K, __half* destination, cudaStream_t stream);

}  // namespace trevik::prefill::q8
