// The MoE feed-forward block of the dense runtime: the shared expert (gate, up, SwiGLU and down
// through the ordinary products) and the routed experts, in passes of rows: router logits and
// top-k, then in windows the per-expert plan over the layer's table of expert blobs with the
// gate/up and down tiles, in prompt chunks the grouping by expert with the NVFP4 expert products;
// both end in the combine that adds the weighted expert rows and the gated shared-expert rows into
// the residual. Nothing here synchronises or checks errors.
#include <algorithm>

#include "dense/model.h"
#include "kernels/dense/dense_ops.h"
#include "kernels/gdn/rows_dot.h"
#include "kernels/moe/moe.h"
#include "prefill/lowp/moe_fp4.h"
#include "trevik/kernels/launch_dependent.h"

namespace trevik::dense {

void Model::moe_window(const Layer& y, int64_t rows, cudaStream_t stream) {
  float* normed = static_cast<float*>(dec.normed);
  uint16_t* resid = static_cast<uint16_t*>(dec.resid);
  const void* in =
      prepare_normed(resid, y.post_attention_norm, normed, y.ffn_gate.type, n_embd, rows, rms_eps, stream);
  // The shared expert runs beside the router and the expert tiles; only the combine waits.
  cudaEventRecord(shexp_events[0], stream);
  cudaStreamWaitEvent(shexp_stream, shexp_events[0], 0);
  const kernels::PdlSaved saved = kernels::pdl_save();
  kernels::pdl_state().plain_left = 1;
  float* act = static_cast<float*>(dec.act);
  float* shared = static_cast<float*>(dec.out);
  gate_up_swiglu(y.ffn_gate, y.ffn_up, normed, in, act, rows, shexp_stream);
  const void* down_in = prepare_rows(act, y.ffn_down.type, n_ff, rows, shexp_stream);
  product(y.ffn_down, down_in, shared, rows, shexp_stream);
  kernels::pdl_restore(saved);
  cudaEventRecord(shexp_events[1], shexp_stream);
  routed_experts(y, resid, normed, shared, rows, false, stream, shexp_events[1]);
}

void Model::moe_chunk(const Layer& y, int32_t rows, cudaStream_t stream) {
  float* normed = static_cast<float*>(pr.normed);
  uint16_t* resid = static_cast<uint16_t*>(pr.resid);
  kernels::rms_norm_rows_bf16(resid, static_cast<const float*>(y.post_attention_norm), normed, rows, n_embd,
                              rms_eps, stream);
  float* gate = static_cast<float*>(pr.gate);
  float* up = static_cast<float*>(pr.up);
  float* act = static_cast<float*>(pr.act);
  float* shared = static_cast<float*>(pr.out);
  chunk_quantize(normed, y.ffn_gate.type, n_embd, rows, stream);
  chunk_product(y.ffn_gate, gate, rows, stream);
  if (y.ffn_up.type != y.ffn_gate.type) chunk_quantize(normed, y.ffn_up.type, n_embd, rows, stream);
  chunk_product(y.ffn_up, up, rows, stream);
  kernels::swiglu_scaled(gate, up, caller_scale(y.ffn_gate), caller_scale(y.ffn_up), act, rows, n_ff, n_ff,
                         stream);
  chunk_quantize(act, y.ffn_down.type, n_ff, rows, stream);
  chunk_product(y.ffn_down, shared, rows, stream);
  if (caller_scale(y.ffn_down))
    kernels::scale_values(shared, caller_scale(y.ffn_down), static_cast<int64_t>(rows) * n_embd, stream);
  routed_experts(y, resid, normed, shared, rows, true, stream, nullptr);
}

int64_t Model::expert_pass_rows(int32_t used, bool prompt) const {
  // A window's plan holds kPlanMaxPairs pairs and its scratch a window's rows; the prompt
  // grouping holds kGroupMaxPairs pairs and the prompt scratch expert_prompt_rows rows.
  if (!prompt) return std::min<int64_t>(kWindowRows, kernels::kPlanMaxPairs / std::max(used, 1));
  return std::min<int64_t>(expert_prompt_rows, kernels::moe::kGroupMaxPairs / std::max(used, 1));
}

void Model::routed_experts(const Layer& y, uint16_t* resid, const float* normed, const float* shared,
                           int64_t rows, bool prompt, cudaStream_t stream, cudaEvent_t join) {
  const int64_t pass = expert_pass_rows(n_expert_used, prompt);
  const int64_t E = n_embd;
  for (int64_t first = 0; first < rows; first += pass) {
    const int32_t n = static_cast<int32_t>(std::min(pass, rows - first));
    const float* x = normed + first * E;
    uint16_t* out = resid + first * E;
    const float* side = shared + first * E;
    if (prompt)
      routed_prompt_pass(y, out, x, side, n, stream, first == 0 ? join : nullptr);
    else
      routed_window_pass(y, out, x, side, n, stream, first == 0 ? join : nullptr);
  }
}

void Model::routed_window_pass(const Layer& y, uint16_t* resid, const float* x, const float* shared, int32_t n,
                               cudaStream_t stream, cudaEvent_t join) {
  namespace km = kernels::moe;
  const ExpertScratch& s = expert_decode;
  const int32_t k = n_expert_used, X = n_expert, columns = X + 1;
  auto* logits = static_cast<float*>(s.route_logits);
  auto* ids = static_cast<int32_t*>(s.route_ids);
  auto* weights = static_cast<float*>(s.route_weights);
  kernels::xt::Plan plan;
  plan.group_weights = static_cast<const uint64_t*>(s.pairs);
  plan.group_start = static_cast<const int32_t*>(s.plan_words);
  plan.n_groups = static_cast<const int32_t*>(s.done_word);
  plan.pair_of = static_cast<const int32_t*>(s.sorted_rows);
  plan.row_of = static_cast<const int32_t*>(s.sorted_ids);
  const kernels::xt::Shape shape{X, n_embd, n_ff_exp};
  km::router(x, static_cast<const uint16_t*>(y.router), n, n_embd, columns, logits, columns, stream);
  km::top_k(logits, columns, n, X, k, ids, weights, stream);
  kernels::moe_plan(ids, n, k, X, static_cast<const uint64_t*>(y.expert_table), static_cast<uint64_t*>(s.pairs),
                    static_cast<int32_t*>(s.plan_words), static_cast<int32_t*>(s.done_word),
                    static_cast<int32_t*>(s.sorted_rows), static_cast<int32_t*>(s.sorted_ids), stream);
  auto* act = static_cast<uint16_t*>(s.act16);
  auto* out = static_cast<float*>(s.expert_rows);
  km::gate_up_tile(shape, plan, n * k, x, n, static_cast<uint16_t*>(s.input16), act, stream);
  km::down_tile(shape, plan, n * k, act, out, stream);
  if (join) cudaStreamWaitEvent(stream, join, 0);
  km::combine(resid, out, weights, logits + X, columns, shared, n, k, n_embd, stream);
}

// The prompt form: the rows and their expert rows quantized to two-term NVFP4, the layer's
// picked experts multiplied in place from their blobs (gate/up with SwiGLU into fp16 rows in
// expert order, down into fp16 rows in pair order), then the same combine as a window.
void Model::routed_prompt_pass(const Layer& y, uint16_t* resid, const float* x, const float* shared, int32_t n,
                               cudaStream_t stream, cudaEvent_t join) {
  namespace km = kernels::moe;
  namespace fp4 = prefill::fp4;
  const ExpertScratch& s = expert_prompt;
  const int32_t k = n_expert_used, X = n_expert, columns = X + 1;
  const int64_t E = n_embd, F = n_ff_exp, pairs = static_cast<int64_t>(n) * k;
  auto* logits = static_cast<float*>(s.route_logits);
  auto* ids = static_cast<int32_t*>(s.route_ids);
  auto* weights = static_cast<float*>(s.route_weights);
  auto* offsets = static_cast<int32_t*>(s.expert_offsets);
  auto* padded = static_cast<int32_t*>(s.expert_cursor);
  auto* blk_off = static_cast<int32_t*>(s.expert_counts);
  auto* row_of = static_cast<int32_t*>(s.sorted_rows);
  auto* pair_of = static_cast<int32_t*>(s.sorted_ids);
  auto* expert_of = static_cast<int32_t*>(s.sorted_weights);
  auto* token_scales = static_cast<float*>(s.row_index);
  auto* tile_scales = static_cast<float*>(s.tile_rows);
  auto* act = static_cast<uint16_t*>(s.act16);
  auto* out = static_cast<uint16_t*>(s.expert_rows);
  kernels::bf16_rows_dot(x, static_cast<const __nv_bfloat16*>(y.router), logits, n, columns, E, stream, true);
  km::top_k(logits, columns, n, X, k, ids, weights, stream);
  km::group(ids, n, k, X, offsets, row_of, pair_of, expert_of, stream);
  fp4::plan_blocks(offsets, X, padded, blk_off, stream);
  fp4::quantize_tokens(x, n, E, E, static_cast<uint8_t*>(s.fp4_input), token_scales, stream, true);

  fp4::GemmDesc gate;
  gate.n = 2 * F;
  gate.k = E;
  gate.experts = X;
  gate.a = s.fp4_input;
  gate.a_row_scales = token_scales;
  gate.row_offsets = offsets;
  gate.out_f16 = act;
  gate.ldo = F;
  gate.gate = true;
  gate.token_rows = row_of;
  gate.a_rows = n;
  gate.tail_offset = kernels::moe_expert_bytes(E, F);
  gate.expert_base = y.experts_base;
  gate.expert_stride = kernels::moe_expert_stride(E, F);
  gate.blk_off = blk_off;
  gate.blocks = (pairs + 127) / 128 + X;
  gate.two_terms = true;
  fp4::gemm(gate, stream);

  fp4::quantize_f16(act, offsets, padded, X, static_cast<uint8_t*>(s.fp4_tiles), tile_scales, F, F, pairs, stream);
  fp4::GemmDesc down = gate;
  down.matrix_offset = 2 * F * (E / 64) * 36;
  down.n = E;
  down.k = F;
  down.a = s.fp4_tiles;
  down.a_row_scales = tile_scales;
  down.padded_offsets = padded;
  down.out_f16 = out;
  down.ldo = E;
  down.gate = false;
  down.token_rows = nullptr;
  down.a_rows = 0;
  down.dst_rows = pair_of;
  fp4::gemm(down, stream);
  if (join) cudaStreamWaitEvent(stream, join, 0);
  km::combine_half(resid, out, weights, logits + X, columns, shared, n, k, n_embd, stream);
}

}  // namespace trevik::dense
