// One warp's quantization of one source row into the NVFP4 activation layouts (fp4_layout.h):
// shared by the quantizers of the expert products and of the batched pass.
#pragma once

#include <cstdint>

#include "prefill/lowp/fp4_coding.cuh"
#include "prefill/lowp/fp4_layout.h"

namespace trevik::prefill::lowp {

// Row `src` of `columns` values (N pieces of 512 at most) into destination row r: token rows
// (of `rows` rows) when RowLayout, else token tiles. Every lane of the warp calls.
template <int N, bool RowLayout, bool TwoTerms, class T>
__device__ void quantize_row(const T* src, int64_t r, int columns, int64_t rows, uint8_t* destination,
                             float* row_scales) {
  using namespace fp4;
  const int lane = static_cast<int>(threadIdx.x) & 31;
  const int groups = columns / 16;
  float amax = 0.0f;
  for (int g = lane; g < groups && g < N * 32; g += 32)
    for (int k = 0; k < 16; ++k) amax = fmaxf(amax, fabsf(load_value(src + g * 16 + k)));
  for (int o = 16; o > 0; o >>= 1) amax = fmaxf(amax, __shfl_xor_sync(0xffffffffu, amax, o));
  const float global = amax / 2688.0f;
  const int64_t P = positions(columns, TwoTerms);
  for (int g = lane; g < groups && g < N * 32; g += 32) {
    float v[16];
    for (int k = 0; k < 16; ++k) v[k] = load_value(src + g * 16 + k);
    for (int t = 0; t < (TwoTerms ? 2 : 1); ++t) {
      uint8_t codes[8];
      const uint8_t scale = quantize_group(v, global, codes);
      const int64_t q = TwoTerms ? 2 * g + t : g;  // group of positions
      uint8_t* values = destination + (RowLayout ? row_value_offset(r, q * 16, P) : tile_value_offset(r, q * 16, P));
      for (int j = 0; j < 8; ++j) values[j] = codes[j];
      destination[RowLayout ? row_scale_offset(rows, r, q, P) : tile_scale_offset(r, q, P)] = scale;
    }
  }
  if (lane == 0) row_scales[r] = global;
}

}  // namespace trevik::prefill::lowp
