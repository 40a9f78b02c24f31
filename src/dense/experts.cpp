// The MoE feed-forward block of the dense runtime: the shared expert (gate, up, SwiGLU and down
// through the ordinary products) and the routed experts (router logits, top-k, the per-expert
// plan over the layer's table of expert blobs, the gate/up and down tiles, and the combine that
// adds the weighted expert rows and the gated shared-expert rows into the residual). Nothing
// here synchronises or checks errors.
#include <algorithm>

#include "dense/model.h"
#include "kernels/dense/dense_ops.h"
#include "kernels/moe/moe.h"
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

void Model::routed_experts(const Layer& y, uint16_t* resid, const float* normed, const float* shared,
                           int64_t rows, bool prompt, cudaStream_t stream, cudaEvent_t join) {
  namespace km = kernels::moe;
  const ExpertScratch& s = prompt ? expert_prompt : expert_decode;
  const int32_t k = n_expert_used, X = n_expert, columns = X + 1;
  const int64_t E = n_embd;
  // One plan holds at most kPlanMaxPairs (row, expert) pairs; a window is always one pass.
  const int64_t pass = prompt ? kernels::kPlanMaxPairs / k : rows;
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
  for (int64_t first = 0; first < rows; first += pass) {
    const int32_t n = static_cast<int32_t>(std::min(pass, rows - first));
    const float* x = normed + first * E;
    km::router(x, static_cast<const uint16_t*>(y.router), n, n_embd, columns, logits, columns, stream);
    km::top_k(logits, columns, n, X, k, ids, weights, stream);
    kernels::moe_plan(ids, n, k, X, static_cast<const uint64_t*>(y.expert_table),
                      static_cast<uint64_t*>(s.pairs), static_cast<int32_t*>(s.plan_words),
                      static_cast<int32_t*>(s.done_word), static_cast<int32_t*>(s.sorted_rows),
                      static_cast<int32_t*>(s.sorted_ids), stream);
    auto* act = static_cast<uint16_t*>(s.act16);
    auto* out = static_cast<float*>(s.expert_rows);
    km::gate_up_tile(shape, plan, n * k, x, n, static_cast<uint16_t*>(s.input16), act, stream);
    km::down_tile(shape, plan, n * k, act, out, stream);
    if (join && first == 0) cudaStreamWaitEvent(stream, join, 0);
    km::combine(resid + first * E, out, weights, logits + X, columns, shared + first * E, n, k, n_embd,
                stream);
  }
}

}  // namespace trevik::dense
