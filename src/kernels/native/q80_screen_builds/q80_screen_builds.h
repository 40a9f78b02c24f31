// The Q8_0 screen's kernel builds, one source per row width W (2048, 3072); the caller checks the
// arguments (planes rows only at width 2048) and the launch.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "trevik/kernels/launch.h"

namespace trevik::kernels {

// Packs `n` rows into their screen planes on `shape` (the planes zeroed before).
template <int W>
void q80_screen_pack_build(const LaunchShape& shape, const uint8_t* rows, long long n, uint8_t* planes,
                           bool planes_input);

// Scores the `groups` row groups (none for a head without rows) and rescores the best rows.
template <int W>
void q80_screen_top1_build(dim3 groups, cudaStream_t stream, const uint8_t* planes, const uint8_t* rows,
                           const uint8_t* activation, long long n, uint8_t* scratch, int32_t* out_id,
                           float* out_logit, float* out_prob, bool planes_input);

// The instances of one row width (2048 in q80_screen_2048.cu, 3072 in q80_screen_3072.cu). The
// builds and the left-out stub instantiate this one list.
#define TREVIK_Q80_SCREEN_INSTANCES(W)                                                                       \
  template void q80_screen_pack_build<W>(const LaunchShape&, const uint8_t*, long long, uint8_t*, bool);     \
  template void q80_screen_top1_build<W>(dim3, cudaStream_t, const uint8_t*, const uint8_t*, const uint8_t*, \
                                         long long, uint8_t*, int32_t*, float*, float*, bool);

}  // namespace trevik::kernels
