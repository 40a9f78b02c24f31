// The gemma4 prompt path's device arena, laid out with or without a base: every buffer at the
// next multiple of 256 bytes, all row buffers for 2048 rows.
#pragma once

#include <cstdint>

#include "models/gemma4/pack_meta.h"

namespace trevik::models::gemma4 {

inline constexpr int64_t kPromptRows = 2048;

// The buffers of the arena (null without a base or when the model needs none of that kind).
struct PromptBuffers {
  int32_t* ids = nullptr;  // 2048 ids, then 2048 positions at byte 8192
  float *x = nullptr, *attn_out = nullptr, *dense_out = nullptr, *moe_in = nullptr;
  float *q = nullptr, *q_prep = nullptr, *k = nullptr, *v = nullptr, *gate = nullptr, *up = nullptr;
  uint8_t* fp8_act = nullptr;
  uint8_t* fp4_act = nullptr;
  float* fp4_scales = nullptr;
  void *k16 = nullptr, *v16 = nullptr;
  uint64_t* expert_table = nullptr;  // layers x experts card addresses
  float* router_logits = nullptr;
  float* pick_weights = nullptr;
  int32_t* pick_ids = nullptr;
  // The picks sorted by expert: each expert's first sorted pick, then per sorted pick its token,
  // its pick and its expert, and the sort's scratch.
  int32_t *sort_offsets = nullptr, *sorted_rows = nullptr, *sorted_picks = nullptr, *sorted_experts = nullptr;
  int32_t* sort_scratch = nullptr;
  // NVFP4 experts: the 64-row padded offsets and the 128-row block offsets of each expert's
  // sorted picks, the token rows in two-term FP4 with their row scales, the gated hidden rows
  // (one a sorted pick) and their two-term FP4 tiles at the padded offsets with one scale a
  // padded row.
  int32_t *fp4_padded = nullptr, *fp4_blocks = nullptr;
  uint8_t* fp4_tokens = nullptr;
  float* fp4_token_scales = nullptr;
  uint8_t* fp4_hidden = nullptr;
  float* fp4_hidden_scales = nullptr;
  float* hidden = nullptr;
  // MXFP8 experts: the token rows and the hidden rows in MXFP8, the fp16 hidden rows (zeroed
  // once: the padding past the expert width stays zero) and the 128-row block plan.
  uint8_t *mx_tokens = nullptr, *mx_hidden = nullptr;
  uint16_t* hidden16 = nullptr;
  uint64_t hidden16_bytes = 0;
  int32_t* mx_plan = nullptr;
  // The q8_1 rows the routing writes beside the normed rows (the prompt's experts read float
  // rows).
  void* expert_input = nullptr;
  float* pick_rows = nullptr;  // one row of n per pick
};

// Lays the arena out from `base` (0: sizes only) and returns its bytes. `mlp_width`: the dense
// feed-forward width padded for the products; `positions`: the longest conversation; `kv_fp8`:
// the caches are FP8.
uint64_t prompt_layout(const Gemma4Params& params, uint64_t mlp_width, bool mlp_nvfp4, int64_t positions, int kv_fp8,
                       bool any_mxfp8, uintptr_t base, PromptBuffers* out);

inline uint64_t prompt_path_bytes(const Gemma4Params& params, uint64_t mlp_width, bool mlp_nvfp4, int64_t positions,
                                  int kv_fp8, bool any_mxfp8) {
  return prompt_layout(params, mlp_width, mlp_nvfp4, positions, kv_fp8, any_mxfp8, 0, nullptr);
}

// Floats of the decode attention's partials: 64 chunk records of head width + 2 floats for every
// row and head.
inline uint64_t partials_floats(int64_t rows, int64_t heads, int64_t head_dim) {
  return static_cast<uint64_t>(rows * heads * 64 * (head_dim + 2));
}

}  // namespace trevik::models::gemma4
