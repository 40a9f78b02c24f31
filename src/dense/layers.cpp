// The layer forward of a decode window for one session: token embedding, attention layers, GDN
// layers and the dense feed-forward block, layer by layer in the decode scratch. Nothing here
// synchronises or checks errors.
#include "dense/model.h"
#include "dense/session.h"
#include "kernels/attention/gqa_decode.h"
#include "kernels/attention/kv_convert.h"
#include "kernels/dense/dense_ops.h"
#include "kernels/elementwise.h"
#include "kernels/iqmv/iq_dequant.h"
#include "prefill/mmq/mmq.h"

namespace trevik::dense {

void Model::embed_tokens(const int32_t* ids, int64_t rows, cudaStream_t stream) {
  // The stride is in bytes, two for each bf16 value. The rows pass through dec.out as f32 before
  // they become the residual, so whatever dec.out held is lost.
  kernels::iq_embed_rows(kTypeBF16, weights.token_embd, 2 * static_cast<int64_t>(n_embd), n_vocab, ids, rows,
                         n_embd, static_cast<float*>(dec.out), stream);
  kernels::to_bf16(static_cast<const float*>(dec.out), static_cast<uint16_t*>(dec.resid), rows * n_embd,
                   stream);
}

void Model::attention_projections(const Layer& y, int64_t rows, cudaStream_t stream) {
  // A triple the window GEMM takes in one launch needs no f32 normalized rows.
  const bool fused =
      window_gemm_type(y.attn_q.type) && y.attn_k.type == y.attn_q.type && y.attn_v.type == y.attn_q.type;
  // When fused, dec.normed is not written and still holds an earlier layer's rows. If even one of
  // the three types differs, the f32 rows are needed, because the input prepared for attn_q's type
  // does not suit the others.
  float* normed = fused ? nullptr : static_cast<float*>(dec.normed);
  const void* in = prepare_normed(static_cast<const uint16_t*>(dec.resid), y.attn_norm, normed, y.attn_q.type,
                                  n_embd, rows, rms_eps, stream);
  products(normed, in, y.attn_q.type,
           {{&y.attn_q, static_cast<float*>(dec.qg)},
            {&y.attn_k, static_cast<float*>(dec.k)},
            {&y.attn_v, static_cast<float*>(dec.v)}},
           rows, stream);
}

// Only reads the residual, and writes the logits instead of adding to them.
void Model::head_rows(float* logits, int64_t rows, cudaStream_t stream) {
  const Linear& head = decode_weights.output;
  const void* in = prepare_normed(static_cast<const uint16_t*>(dec.resid), decode_weights.output_norm,
                                  static_cast<float*>(dec.normed), head.type, n_embd, rows, rms_eps, stream);
  product(head, in, logits, rows, stream);
}

// The slot is the layer's index in the card's own per-layer lists and is not range-checked here.
void Model::attention_window(const Layer& y, SessionCard& card, int32_t slot, int64_t rows,
                             cudaStream_t stream, const uint32_t* tree_masks) {
  const size_t s = static_cast<size_t>(slot);
  attention_window_kv(y, card.k_layers[s], card.v_layers[s], card.kv_planes[s], card.kv_stream[s], rows, stream,
                      tree_masks);
}

void Model::attention_window_kv(const Layer& y, void* k, void* v, const kernels::KvInt8& planes,
                                const kernels::KvFar& far, int64_t rows, cudaStream_t stream,
                                const uint32_t* tree_masks) {
  // The projections fill dec.qg, dec.k and dec.v, which the next kernel reads. That kernel's
  // result in dec.attn_out is in turn the input of the attention kernel, so the three must stay in
  // this order on one stream.
  attention_projections(y, rows, stream);
  const auto* pos = static_cast<const int32_t*>(dec.window_pos);
  kernels::attn_qk_prepare(static_cast<const float*>(dec.qg), static_cast<const float*>(dec.k),
                           static_cast<const float*>(dec.v), static_cast<const float*>(y.attn_q_norm),
                           static_cast<const float*>(y.attn_k_norm), rms_eps, rope(), dec.positions, rows, n_head,
                           n_head_kv, static_cast<float*>(dec.attn_out), k, v, 0, stream, 256, true, 0, pos, &planes,
                           &far);
  // The kernel has two output forms. For packed attention it gets dec.qg and writes gated rows to
  // dec.pack, with no dec.attn_tmp; otherwise it writes ungated f32 rows to dec.attn_tmp and the
  // other two are null. All three arguments must follow the same test.
  kernels::gqa_decode_attn(static_cast<const float*>(dec.attn_out), k, v, n_head, n_head_kv, 0,
                           static_cast<int>(rows), static_cast<float*>(dec.attn_partials), settings.max_context,
                           packed_attention(y, planes.k8v5) ? nullptr : static_cast<float*>(dec.attn_tmp), stream,
                           pos, &planes, packed_attention(y, planes.k8v5) ? static_cast<const float*>(dec.qg) : nullptr,
                           packed_attention(y, planes.k8v5) ? static_cast<uint16_t*>(dec.pack) : nullptr, &far,
                           tree_masks);
  // There is one vector for each row and head, so 3 rows of 32 heads make 96. dec.attn_tmp is sure
  // to be filled here, because packed_attention is false whenever k8v5 is set. The rotation must
  // come before attention_output applies the gate.
  if (planes.k8v5) kernels::kv8_rotate_rows(static_cast<float*>(dec.attn_tmp), rows * n_head, stream);
  attention_output(y, rows, stream, planes.k8v5);
}

// The k8v5 form is excluded because its rows still need a rotation in f32 after the attention
// kernel. attention_window_kv and attention_output must ask with the same flag, or one would read
// a buffer the other did not fill.
bool Model::packed_attention(const Layer& y, bool k8v5) const {
  return window_gemm_type(y.attn_output.type) && !k8v5;
}

void Model::attention_output(const Layer& y, int64_t rows, cudaStream_t stream, bool k8v5) {
  // In the packed case the attention kernel has already applied the gate, so dec.pack goes
  // straight to the product. Otherwise the gate is applied here, which needs dec.qg unchanged
  // since the projections.
  const void* in = dec.pack;
  if (!packed_attention(y, k8v5)) {
    float* gated = static_cast<float*>(dec.attn_gated);
    kernels::attn_gate(static_cast<const float*>(dec.attn_tmp), static_cast<const float*>(dec.qg), gated, rows,
                       n_head, stream);
    in = prepare_rows(gated, y.attn_output.type, static_cast<int64_t>(n_head) * head_dim, rows, stream);
  }
  product_add(y.attn_output, in, static_cast<uint16_t*>(dec.resid), rows, stream);
}

// Fills in what depends only on the layer and the shared scratch. The caller must still set the
// recurrent state, the qkv rows and the kept outputs, which depend on the session and slot.
kernels::DecRecArgs Model::gdn_args(const Layer& y) const {
  kernels::DecRecArgs a;
  a.x = static_cast<const float*>(dec.normed);
  a.w_alpha = static_cast<const __nv_bfloat16*>(y.ssm_alpha_beta);
  // Alpha and beta share one tensor, with beta after alpha's n_embd * ssm_dt_rank values: for 2048
  // and 32 it starts 65536 values in.
  a.w_beta = static_cast<const __nv_bfloat16*>(y.ssm_alpha_beta) + static_cast<int64_t>(n_embd) * ssm_dt_rank;
  a.dt_bias = static_cast<const float*>(y.ssm_dt_bias);
  a.ssm_a = static_cast<const float*>(y.ssm_a);
  a.conv_w = static_cast<const float*>(y.ssm_conv1d);
  a.norm_w = static_cast<const float*>(y.ssm_norm);
  a.z = static_cast<const float*>(dec.gdn_core);
  a.out_f32 = static_cast<float*>(dec.gdn_out);
  a.out_q8 = static_cast<kernels::Q81Block*>(dec.q8_1);
  a.width = n_embd;
  a.k_heads = ssm_n_group;
  a.v_heads = ssm_dt_rank;
  a.qkv_cols = static_cast<int32_t>(conv_channels());
  a.eps = rms_eps;
  a.gate_silu = gdn_fixed_one;
  a.pdl_trigger = true;
  return a;
}

void Model::gdn_window(SessionCard& card, const Layer& y, int32_t slot, int64_t rows, cudaStream_t stream,
                       const int32_t* parents) {
  float* normed = static_cast<float*>(dec.normed);
  const int64_t C = conv_channels(), Vh = ssm_dt_rank;
  // Each slot owns room for 128 rows in the four keep buffers, so a window of more than 128 would
  // run into the next slot's rows. With C at 6144, slot 2 starts 1572864 floats in. Separate parts
  // let one layer's rows outlast the windows of the layers after it.
  float* conv_a = static_cast<float*>(dec.gdn_conv_keep_a) + slot * C * 128;
  float* conv_b = static_cast<float*>(dec.gdn_conv_keep_b) + slot * C * 128;
  float* gate_a = static_cast<float*>(dec.gdn_gate_keep_a) + slot * Vh * 128;
  float* gate_b = static_cast<float*>(dec.gdn_gate_keep_b) + slot * Vh * 128;
  // The f32 rows are requested for every type here, unlike in the attention layers, because the
  // recurrence reads dec.normed itself through a.x.
  const void* in = prepare_normed(static_cast<const uint16_t*>(dec.resid), y.attn_norm, normed,
                                  y.attn_qkv.type, n_embd, rows, rms_eps, stream);
  // Both products must precede the recurrence, which reads them as a.qkv and a.z.
  products(normed, in, y.attn_qkv.type,
           {{&y.attn_qkv, conv_a}, {&y.attn_gate, static_cast<float*>(dec.gdn_core)}}, rows, stream);
  kernels::DecRecArgs a = gdn_args(y);
  a.state = card.rec_state + slot * card.rec_floats;
  a.qkv = conv_a;
  a.conv_out = conv_b;
  a.g_out = gate_a;
  a.beta_out = gate_b;
  // A one-row window keeps the state it read and writes the new one to the other copy, so that
  // accepting the row is a swap; larger windows only read the state (the commit advances it).
  if (rows == 1 && card.rec_alt) a.state_out = card.rec_alt + slot * card.rec_floats;
  a.parents = parents;
  // gdn_output makes the same test to decide whether to read dec.pack, so the two conditions must
  // change together.
  if (window_gemm_type(y.ssm_out.type)) a.out_bf16 = static_cast<__nv_bfloat16*>(dec.pack);
  kernels::dec_gdn_rec(a, static_cast<int>(rows), stream);
  gdn_output(y, rows, stream);
}

void Model::gdn_output(const Layer& y, int64_t rows, cudaStream_t stream) {
  // The recurrence wrote the window GEMM's input rows itself.
  const void* in = window_gemm_type(y.ssm_out.type)
                       ? dec.pack
                       : prepare_rows(static_cast<const float*>(dec.gdn_out), y.ssm_out.type,
                                      static_cast<int64_t>(ssm_dt_rank) * ssm_d_state, rows, stream);
  product_add(y.ssm_out, in, static_cast<uint16_t*>(dec.resid), rows, stream);
}

void Model::ffn_window(const Layer& y, int64_t rows, cudaStream_t stream) {
  // The expert path adds its own result to the residual in its combine step, so nothing is left to
  // add here.
  if (n_expert >= 1) return moe_window(y, rows, stream);
  // A pair the window GEMM takes in one launch needs no f32 normalized rows.
  const bool fused = window_gemm_type(y.ffn_gate.type) && y.ffn_up.type == y.ffn_gate.type;
  float* normed = fused ? nullptr : static_cast<float*>(dec.normed);
  const void* in = prepare_normed(static_cast<const uint16_t*>(dec.resid), y.post_attention_norm, normed,
                                  y.ffn_gate.type, n_embd, rows, rms_eps, stream);
  const void* down_in = nullptr;
  // When the down product is of a window GEMM type, the activation goes straight to dec.pack2 in
  // the form that product reads, and no f32 copy is made. Otherwise it lands in dec.act and
  // prepare_rows converts it to the type of ffn_down.
  if (window_gemm_type(y.ffn_down.type)) {
    gate_up_swiglu(y.ffn_gate, y.ffn_up, normed, in, nullptr, rows, stream, dec.pack2);
    down_in = dec.pack2;
  } else {
    float* act = static_cast<float*>(dec.act);
    gate_up_swiglu(y.ffn_gate, y.ffn_up, normed, in, act, rows, stream);
    down_in = prepare_rows(act, y.ffn_down.type, n_ff, rows, stream);
  }
  // The residual is still the one that was normalized above, so the block's output is added to its
  // own input.
  product_add(y.ffn_down, down_in, static_cast<uint16_t*>(dec.resid), rows, stream);
}

}  // namespace trevik::dense
