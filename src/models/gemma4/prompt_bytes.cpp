/*
 * Places the prompt path's buffers in one device allocation and returns the bytes it needs.
 * prompt_layout first scans the layers for the widest attention rows, then takes the buffers one
 * after another through Layout, whose running total is both the next offset and the final size. A
 * call with base 0 measures, and a second call with the allocated base sets the pointers; the
 * other arguments must be the same in both, or the pointers can run past the allocation.
 */
#include "models/gemma4/prompt_bytes.h"

#include <algorithm>

#include "kernels/moe/moe.h"
#include "prefill/prompt_bytes.h"

namespace trevik::models::gemma4 {

namespace {

// Each take first rounds the running total up to 256, so a 100-byte buffer at offset 0 puts the
// next one at 256. The pointers are 256-aligned only if the base is.
struct Layout {
  uintptr_t base = 0;
  uint64_t total = 0;
  template <typename T>
  void take(uint64_t bytes, T** at = nullptr) {
    total = (total + 255) / 256 * 256;
    if (at != nullptr) *at = base != 0 ? reinterpret_cast<T*>(base + total) : nullptr;
    total += bytes;
  }
  void take(uint64_t bytes) { take<void>(bytes, nullptr); }
};

// MXFP8 rows: one scale byte per 32 values and the values, 16-aligned.
uint64_t mxfp8_bytes(uint64_t rows, uint64_t cols) { return rows * (cols / 32) + (rows * cols + 15) / 16 * 16; }

}  // namespace

uint64_t prompt_layout(const Gemma4Params& p, uint64_t mlp_width, bool mlp_nvfp4, int64_t positions, int kv_fp8,
                       bool any_mxfp8, uintptr_t base, PromptBuffers* out) {
  PromptBuffers none;
  PromptBuffers& b = out != nullptr ? *out : none;
  // Cleared first, so a buffer this model does not take stays null; lay_out tests hidden16 that
  // way.
  b = PromptBuffers{};
  const uint64_t rows = kPromptRows, rows4 = 4 * rows;
  const uint64_t n = static_cast<uint64_t>(p.n_embd), F = mlp_width;
  uint64_t wq = 0, wkv = 0, wkv_global = 0;
  bool shared_global = false;
  for (int i = 0; i < p.n_layer; ++i) {
    const LayerGeometry g = p.layer(i);
    // The layers share one set of buffers, so each width is the largest over all of them.
    wq = std::max<uint64_t>(wq, static_cast<uint64_t>(g.heads) * g.head_dim);
    wkv = std::max<uint64_t>(wkv, static_cast<uint64_t>(g.kv_heads) * g.head_dim);
    if (g.window == 0 && g.shared_kv) {
      shared_global = true;
      wkv_global = std::max<uint64_t>(wkv_global, static_cast<uint64_t>(g.kv_heads) * g.head_dim);
    }
  }
  Layout l;
  l.base = base;
  l.take(16384, &b.ids);
  l.take(n * rows4, &b.x);
  l.take(n * rows4, &b.attn_out);
  l.take(n * rows4, &b.dense_out);
  l.take(n * rows4, &b.moe_in);
  l.take(wq * rows4, &b.q);
  l.take(wq * rows4, &b.q_prep);
  l.take(wkv * rows4, &b.k);
  l.take(wkv * rows4, &b.v);
  l.take(F * rows4, &b.gate);
  l.take(F * rows4, &b.up);
  // One buffer holds in turn the embedding-wide, query-wide and feed-forward-wide rows, hence the
  // largest of the three.
  l.take(prefill::fp8::quantized_bytes(rows, std::max({n, wq, F})), &b.fp8_act);
  if (mlp_nvfp4) {
    l.take(static_cast<uint64_t>(prefill::fp4_dense::quantized_bytes(static_cast<int64_t>(rows),
                                                                      static_cast<int64_t>(std::max(n, F)))),
           &b.fp4_act);
    l.take(8192, &b.fp4_scales);
  }
  if (shared_global) {
    // Two bytes a value for the whole conversation, not for one piece of 2048 rows; a negative
    // length counts as 0.
    const uint64_t derived = static_cast<uint64_t>(positions < 0 ? 0 : positions) * wkv_global * 2;
    l.take(derived, &b.k16);
    if (kv_fp8 == 1) l.take(derived, &b.v16);
  }
  const uint64_t X = static_cast<uint64_t>(p.n_expert > 0 ? p.n_expert : 0);
  if (X > 0) {
    // One entry a pick: 2048 rows with 8 experts each make 16384.
    const uint64_t P = rows * static_cast<uint64_t>(p.n_expert_used);
    const uint64_t Fe = static_cast<uint64_t>(p.n_ff_expert);
    // The expert width in steps of 128, rounded up: 700 gives 6, so the padded rows are 768 wide.
    const uint64_t fe128 = (Fe + 127) / 128;
    l.take(X * static_cast<uint64_t>(p.n_layer) * 8, &b.expert_table);
    l.take(X * 8192, &b.router_logits);
    l.take(P * 4, &b.pick_weights);
    l.take(P * 4, &b.pick_ids);
    // The extra entry leaves room for the end of the last expert's picks.
    l.take((X + 1) * 4, &b.sort_offsets);
    l.take((X + 1) * 4, &b.fp4_padded);
    l.take((X + 1) * 4, &b.fp4_blocks);
    l.take(P * 4, &b.sorted_rows);
    l.take(P * 4, &b.sorted_picks);
    l.take(P * 4, &b.sorted_experts);
    l.take(static_cast<uint64_t>(kernels::moe_sort_scratch_bytes(static_cast<int64_t>(P), static_cast<int64_t>(X))),
           &b.sort_scratch);
    l.take(prefill::fp4::quantized_bytes(rows, static_cast<int64_t>(2 * n)), &b.fp4_tokens);
    l.take(8192, &b.fp4_token_scales);
    l.take(static_cast<uint64_t>(prefill::fp4::token_tile_bytes(static_cast<int64_t>(P), static_cast<int64_t>(fe128 * 256),
                                                                static_cast<int>(X))),
           &b.fp4_hidden);
    l.take(static_cast<uint64_t>(prefill::fp4::padded_rows(static_cast<int64_t>(P), static_cast<int>(X))) * 4,
           &b.fp4_hidden_scales);
    l.take(Fe * P * 4, &b.hidden);
    l.take(n * P * 4, &b.pick_rows);
    if (any_mxfp8) {
      l.take(mxfp8_bytes(rows, n), &b.mx_tokens);
      l.take(mxfp8_bytes(P, fe128 * 128), &b.mx_hidden);
      // Kept in the record because lay_out zeroes exactly this many bytes.
      b.hidden16_bytes = fe128 * 128 * P * 2;
      l.take(b.hidden16_bytes, &b.hidden16);
      l.take((X + 1) * 4, &b.mx_plan);
    }
    // Each 32 values take 36 bytes, so a row of 2560 takes 2880.
    l.take(rows * (n / 32) * 36, &b.expert_input);
  }
  return l.total;
}

}  // namespace trevik::models::gemma4
