// Conversions around the grouped-query attention: the first cells of an nvfp4 cache to an int8
// staging cache (the prompt attention reads no nvfp4), and the orthonormal 256-point
// Walsh-Hadamard transform of rows in place (its own inverse: a k8v5 cache's attention output
// is rotated back with it).
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/attention/kv_views.h"

namespace trevik::kernels {

// Cells 0 .. cells-1 of 256-wide heads; the destination is packed [cell][kv head]. Nothing for
// cells or kv_heads of 0.
void kv4_to_int8(const KvInt8* src, const KvInt8* dst, int64_t cells, int32_t kv_heads, cudaStream_t stream);

// n rows of 256 values (float or bf16 bits), in place.
void kv8_rotate_rows(float* rows, int64_t n, cudaStream_t stream);
void kv8_rotate_rows_bf16(uint16_t* rows, int64_t n, cudaStream_t stream);

}  // namespace trevik::kernels
