// The W8A8 LM head: an int8 copy of the head (n_out rows of n_in int8 values, then at the next
// 16-byte boundary one float scale per row) times the window's token columns quantized once into
// an int8 activation plane with one scale per column. The plane belongs to (device, activation
// buffer): `w8a8_quantize` fills it and records n_in and ncols; the head calls must name the
// same buffer, n_in and ncols.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>

namespace trevik::kernels {

// align16(rows x columns) + rows x 4.
size_t w8a8_plane_bytes(int64_t rows, int64_t columns);

// Quantizes ncols rows of n_in floats (n_in a multiple of 4, at most 1024 x 8192) into the plane of
// `key`: per column scale = max|v| / 127, codes rounded half to even within +-127.
void w8a8_quantize(const float* activations, const void* key, int n_in, int ncols, cudaStream_t stream);
// logits[c x n_out + r] for every row.
void w8a8_head(const void* head, int n_in, int n_out, const void* key, int ncols, float* logits,
               cudaStream_t stream);
// out[c x count + i] for head row list[i], with the head's own scales (`head_rows`: rows of the whole
// head, which place its scales).
void w8a8_head_rows(const void* head, int n_in, int head_rows, const int32_t* list, int count, const void* key,
                    int ncols, float* out, cudaStream_t stream);

// Test support: the device plane of `key` on the current device (null when none).
const void* w8a8_plane(const void* key);

}  // namespace trevik::kernels
