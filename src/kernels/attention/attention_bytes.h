// Scratch sizes of the attention kernels, for callers that carve them ahead of a launch.
#pragma once

#include <algorithm>
#include <cstdint>

namespace trevik::kernels {

// Floats of the window attention's partial results for a context of `positions`.
inline int64_t gqa_window_attn_scratch(int64_t positions, int rows, int heads, int head_width) {
  const int64_t parts =
      std::max<int64_t>(1, std::min<int64_t>((std::max<int64_t>(positions, 0) + 31) / 32 + 1, 64));
  return parts * (head_width + 2) * rows * heads;
}

// Floats of the decode attention's partials.
inline int64_t gqa_decode_attn_scratch(int64_t rows, int heads, int splits) {
  return rows * heads * splits * 258;
}

}  // namespace trevik::kernels
