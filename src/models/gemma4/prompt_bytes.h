// The bytes of the gemma4 prompt path's device arena, laid out without allocating: every buffer
// at the next multiple of 256 bytes, all row buffers for 2048 rows.
#pragma once

#include <cstdint>

#include "models/gemma4/pack_meta.h"

namespace trevik::models::gemma4 {

inline constexpr int64_t kPromptRows = 2048;

// `mlp_width`: the dense feed-forward width padded for the products; `positions`: the longest
// conversation; `kv_fp8`: the caches are FP8.
uint64_t prompt_path_bytes(const Gemma4Params& params, uint64_t mlp_width, bool mlp_nvfp4, int64_t positions,
                           int kv_fp8, bool any_mxfp8);

// Floats of the decode attention's partials: 64 chunk records of head width + 2 floats for every
// row and head.
inline uint64_t partials_floats(int64_t rows, int64_t heads, int64_t head_dim) {
  return static_cast<uint64_t>(rows * heads * 64 * (head_dim + 2));
}

}  // namespace trevik::models::gemma4
