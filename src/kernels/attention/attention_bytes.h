// Scratch sizes of the attention kernels, for callers that carve them ahead of a launch (defined
// with the kernels, in gqa_window.cu and gqa_decode.cu).
#pragma once

#include <cstdint>

namespace trevik::kernels {

// Floats of the window attention's partial results for a context of `positions`.
int64_t gqa_window_attn_scratch(int64_t positions, int rows, int heads, int head_width);

// Floats of the decode attention's partials.
int64_t gqa_decode_attn_scratch(int64_t rows, int heads, int splits);

}  // namespace trevik::kernels
