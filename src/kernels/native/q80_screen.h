// The Q8_0 screen: the best row of an LM head stored as Q8_0 rows (width 2048 or 3072) for one
// q8_1 activation, from a 2-bit proxy of every row (the screen planes, packed once per head)
// and exact rescoring of at most 64 rows within 5.0 of the best proxy score; optionally the
// winner's exact logit and an estimate of its softmax probability.
//
// Q8_0-planes rows (the planes input, width 2048 only), 2176 bytes per row: 64 float16 block
// scales, then the values offset by 128 (u = q + 128) in three bit planes: a 4-bit plane of
// 1024 bytes (bits 0-3 of value j in byte j / 2, the low nibble for even j), then a 2-bit plane
// of 512 bytes with bits 4-5 and one of 512 bytes with bits 6-7 (value j in byte j / 4 at bit
// 2 x (j mod 4)).
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::kernels {

bool q80_screen_width_ok(int width);
// Bytes of the screen planes of `rows` rows; the group scratch takes ceil(rows / 32) x 40.
uint64_t q8_planes_bytes(int32_t width, int64_t rows);
void q80_screen_pack(const void* rows, int width, int64_t n, void* planes, cudaStream_t stream,
                     bool planes_input = false);
void q80_screen_top1(const void* planes, const void* rows, const void* activation, int width, int64_t n,
                     void* scratch, int32_t* out_id, cudaStream_t stream, float* out_logit = nullptr,
                     float* out_prob = nullptr, bool planes_input = false);

}  // namespace trevik::kernels
