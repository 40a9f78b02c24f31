// The draft layer's working arena and its prompt pass as a captured graph: the embeddings and hidden rows into the
// hyper-connection streams, the attention read and the keys and values appended into the live
// K/V.
#include <cuda_runtime.h>

#include <algorithm>
#include <exception>
#include <string>

#include "kernels/decode_moe/combine.h"
#include "kernels/decode_moe/native_router.h"
#include "kernels/decode_moe/s2_experts.h"
#include "kernels/decode_moe/scratch.h"
#include "kernels/decode_moe/shared_expert.h"
#include "kernels/dense/rope.h"
#include "kernels/dequant/native_bf16.h"
#include "kernels/heads/kquant_heads.h"
#include "kernels/heads/q80_vhead.h"
#include "kernels/heads/w8a8_head.h"
#include "kernels/hyper/gr_entry.h"
#include "kernels/mmvq/native_mmvq.h"
#include "kernels/moe/moe.h"
#include "kernels/native/q80_screen.h"
#include "kernels/qsa/kv_append.h"
#include "kernels/qsa/qsa_decode_attn.h"
#include "kernels/qsa/qsa_norm.h"
#include "kernels/quantize/quantize.h"
#include "kernels/sampler/sampler.h"
#include "models/qwen4exp/draft/mtp_drafter.h"
#include "platform/gpu/device_scope.h"

namespace trevik::models::qwen4exp {

namespace {

constexpr float kEps = 1e-6f;

}  // namespace


uint64_t MtpDrafter::carve_arena(uint8_t* base) {
  uint64_t off = 0;
  const auto take = [&](auto*& field, uint64_t bytes) {
    if (base) field = reinterpret_cast<std::remove_reference_t<decltype(field)>>(base + off);
    off += (bytes + 255) / 256 * 256;
  };
  const uint64_t t = static_cast<uint64_t>(T), E = static_cast<uint64_t>(g.hidden), H = static_cast<uint64_t>(g.hc_count),
                 M = static_cast<uint64_t>(g.hc_rank), Hq = static_cast<uint64_t>(g.heads),
                 Hkv = static_cast<uint64_t>(g.kv_heads), D = static_cast<uint64_t>(g.head_dim),
                 X = static_cast<uint64_t>(g.experts), F = static_cast<uint64_t>(g.expert_ffn),
                 k = static_cast<uint64_t>(state ? state->routed_k : 0);
  void* p = nullptr;  // buffers the draft-layer graph names; the set-up only sizes them
  take(ids_d, 4 * t);
  take(quads_d, 2 * t * 16);
  take(rope_d, 2 * t * Hq * 4);
  take(ctl_d, 256);
  take(attn_index, static_cast<uint64_t>(attn_rows) * t * 4);
  take(rows_d, t * H * E * 4);
  take(streams_d, t * H * E * 4);
  take(embed, t * E * 4);
  take(embed_norm, t * E * 4);
  take(embed_fc, t * E * 4);
  take(hidden_norm, t * H * E * 4);
  take(hidden_fc, t * H * E * 4);
  take(x_d, t * E * 4);
  take(attn_coef, t * H * 4);
  take(mlp_coef, t * H * 4);
  take(p, t * M * 4);  // mix_coef
  take(stream_scale, t * H * 4);
  take(attn_out, t * E * 4);
  // The hyper-connection read's scratch: the one-row read's workspace when it is the larger.
  kernels::GrGeometry geo{g.hidden, g.hc_count, g.hc_rank};
  kernels::GrWorkspace ws;
  take(hc_scratch, std::max<uint64_t>(t * H * E * 4, kernels::gr_workspace_init(&geo, nullptr, &ws)));
  const uint64_t q8 = kernels::native_q8_1_bytes(static_cast<int32_t>(std::max(Hq * D, E)), 8);
  take(q8_act, q8);
  take(p, q8);                                                      // q8_act_side
  take(p, kernels::native_q8_1_bytes(static_cast<int32_t>(E), 1));  // q8_row
  take(qg_d, t * Hq * D * 8);
  take(q_d, t * Hq * D * 4);
  take(k_d, t * Hkv * D * 4);
  take(v_d, t * Hkv * D * 4);
  take(attn_d, t * Hq * D * 4);
  take(attn_gated, t * Hq * D * 4);
  take(partials_d, static_cast<uint64_t>(attn_partials) * t * 4);
  take(router_logits, t * X * 4);
  take(expert_w, t * k * 4);
  take(expert_ids, t * k * 4);
  take(shared_out, t * E * 4);
  take(expert_out, t * k * E * 4);
  take(moe_out, t * E * 4);
  take(final_d, t * E * 4);
  take(entry_of_pos, t * k * 4);
  take(token_of_pos, t * k * 4);
  take(group_weights, t * k * 8);
  take(group_start, t * k * 4 + 4);
  take(group_counts, 256);
  take(act_q8, E / 32 * t * 34);
  take(act_scales, E / 32 * t * 4);
  take(moe_scratch, static_cast<uint64_t>(std::max(
                        kernels::dec_moe_scratch_bytes(static_cast<int64_t>(t * k), g.hidden, g.expert_ffn),
                        kernels::moe_grouped_s2_scratch_bytes(static_cast<int64_t>(t * k), g.hidden, g.expert_ffn))));
  take(shexp_scratch, std::max<uint64_t>(static_cast<uint64_t>(kernels::shared_expert_scratch_bytes(static_cast<int64_t>(F))),
                                         (2 * t * F + t) * 4));
  take(pick_ids, 4 * t + 16);
  take(pick_probs, 4 * t + 16);
  take(p, H * 4);  // stream_sum
  return off;
}

bool MtpDrafter::record_kv_pass(int64_t c, std::string& error) {
  if (!mtp_capture_usable(stream, error)) return false;
  if (c < 1 || c > std::min<int64_t>(T, 8)) {
    error = "mtp: a prompt pass runs 1 to min(T, 8) rows";
    return false;
  }
  const NativeEmbedding* table = embedding ? embedding : native_embedding();
  if (!table) {
    error = "mtp: token_embd.weight is missing";
    return false;
  }
  const char* f32_names[] = {"pre_fc_norm_embedding.weight", "pre_fc_norm_hidden.weight",
                             "attn_hyper_connection.hc_norm.weight", "self_attn.k_norm.weight"};
  const float* norms[4];
  for (int i = 0; i < 4; ++i)
    if (!(norms[i] = lookup_f32(f32_names[i]))) {
      error = std::string("mtp: ") + f32_names[i] + " is missing (f32)";
      return false;
    }
  const char* mix_names[] = {"attn_hyper_connection.input_mix_weight_down.weight",
                             "attn_hyper_connection.input_mix_weight_up.weight"};
  const void* mixes[2];
  for (int i = 0; i < 2; ++i)
    if (!(mixes[i] = lookup_mix(mix_names[i]))) {
      error = std::string("mtp: ") + mix_names[i] + " is missing";
      return false;
    }
  const void* inject = lookup_mix("attn_hyper_connection.block_inject_weight.weight");
  const int32_t E = static_cast<int32_t>(g.hidden), H = static_cast<int32_t>(g.hc_count),
                D = static_cast<int32_t>(g.head_dim), Hkv = static_cast<int32_t>(g.kv_heads),
                Hq = static_cast<int32_t>(g.heads), n = static_cast<int32_t>(c);
  auto* act = static_cast<kernels::Q81Block*>(q8_act);
  const QsaLayerState& l = kv_state;
  const kernels::QsaShapes shape = qsa_shape_from_geometry(g);
  try {
    // The embeddings through their norm and fc_embedding.
    table->embed_rows(ids_d, c, embed, stream);
    kernels::native_qsa_norm(embed, norms[0], embed_norm, E, n, kEps, stream);
    kernels::native_quantize_q8_1(embed_norm, act, E, n, stream);
    kernels::native_mmvq(8, lookup_q8("fc_embedding.weight"), act, embed_fc, E, E, n, stream);
    // Every stream row of the hidden rows through its norm and fc_hidden, 8 rows at a time.
    kernels::native_qsa_norm(rows_d, norms[1], hidden_norm, E, n * H, kEps, stream);
    for (int32_t at = 0; at < n * H; at += 8) {
      const int32_t k = std::min(8, n * H - at);
      kernels::native_quantize_q8_1(hidden_norm + static_cast<int64_t>(at) * E, act, E, k, stream);
      kernels::native_mmvq(8, lookup_q8("fc_hidden.weight"), act, hidden_fc + static_cast<int64_t>(at) * E, E, E, k,
                           stream);
    }
    mtp_add_streams(hidden_fc, embed_fc, streams_d, E, H, n, stream);
    // The attention read of every row.
    kernels::GrGeometry geo{g.hidden, g.hc_count, g.hc_rank};
    kernels::GrWorkspace ws;
    kernels::gr_workspace_init(&geo, hc_scratch, &ws);
    for (int32_t t = 0; t < n; ++t)
      kernels::gr_read(streams_d + static_cast<int64_t>(t) * H * E, norms[2], static_cast<const uint16_t*>(mixes[0]),
                       static_cast<const uint16_t*>(mixes[1]), static_cast<const uint16_t*>(inject), kEps, &geo, &ws,
                       x_d + static_cast<int64_t>(t) * E, attn_coef + static_cast<int64_t>(t) * H, stream);
    // Keys and values, their norm, rotary and rotation, appended at each row's position.
    kernels::native_quantize_q8_1(x_d, act, E, n, stream);
    kernels::native_mmvq(8, lookup_q8("self_attn.k_proj.weight"), act, k_d, E, Hkv * D, n, stream);
    kernels::native_mmvq(8, lookup_q8("self_attn.v_proj.weight"), act, v_d, E, Hkv * D, n, stream);
    for (int32_t t = 0; t < n; ++t) {
      float* kr = k_d + static_cast<int64_t>(t) * Hkv * D;
      float* vr = v_d + static_cast<int64_t>(t) * Hkv * D;
      const int32_t* pos = quads_d + 4 * t;
      kernels::native_qsa_norm(kr, norms[3], kr, D, Hkv, kEps, stream);
      kernels::native_rope(kr, kr, Hkv, D, static_cast<int>(g.rope_dim), kernels::rope_tab_global(),
                           rope_d + static_cast<int64_t>(t) * Hq, stream);
      if (l.rotated && !l.is_k8v4) kernels::fwht256(kr, kr, Hkv, stream);
      if (l.rotated || l.is_k8v4) kernels::fwht256(vr, vr, Hkv, stream);
      if (l.is_q4)
        kernels::kv_append_q4(l.k_4bit, l.v_4bit, l.ring_table, pos, kr, vr, shape, stream, &l.host_planes,
                              l.is_nvfp4 != 0);
      else if (l.is_int8)
        kernels::kv_append_q8(l.k_int8, l.v_int8, l.k_int8_scales, l.v_int8_scales, l.ring_table, pos, kr, vr,
                              shape, stream, &l.host_planes);
      else
        kernels::kv_append(l.k_half, l.v_half, l.ring_table, pos, kr, vr, shape, stream, &l.host_planes);
    }
  } catch (const std::exception& ex) {
    error = std::string("mtp: ") + ex.what();
    return false;
  }
  return true;
}

bool MtpDrafter::record_layer(int64_t c, std::string& error) {
  if (!record_kv_pass(c, error)) return false;
  const char* f32_names[] = {"self_attn.q_norm.weight", "mlp_hyper_connection.hc_norm.weight",
                             "hyper_connection_mixer.hc_norm.weight"};
  const float* norms[3];
  for (int i = 0; i < 3; ++i)
    if (!(norms[i] = lookup_f32(f32_names[i]))) {
      error = std::string("mtp: ") + f32_names[i] + " is missing (f32)";
      return false;
    }
  const char* mix_names[] = {"mlp_hyper_connection.input_mix_weight_down.weight",
                             "mlp_hyper_connection.input_mix_weight_up.weight",
                             "hyper_connection_mixer.input_mix_weight_down.weight",
                             "hyper_connection_mixer.input_mix_weight_up.weight"};
  const void* mixes[4];
  for (int i = 0; i < 4; ++i)
    if (!(mixes[i] = lookup_mix(mix_names[i]))) {
      error = std::string("mtp: ") + mix_names[i] + " is missing";
      return false;
    }
  const void* mlp_inject = lookup_mix("mlp_hyper_connection.block_inject_weight.weight");
  const auto* router = static_cast<const uint16_t*>(lookup_tensor("mlp.gate.weight"));
  const auto* shexp_gate = static_cast<const uint16_t*>(lookup_tensor("mlp.shared_expert_gate.weight"));
  if (!router || !shexp_gate) {
    error = std::string("mtp: ") + (router ? "mlp.shared_expert_gate.weight" : "mlp.gate.weight") + " is missing (bf16)";
    return false;
  }
  if (!head || !head->loaded()) {
    error = "mtp: the draft layer needs the native head";
    return false;
  }
  const int32_t E = static_cast<int32_t>(g.hidden), H = static_cast<int32_t>(g.hc_count),
                D = static_cast<int32_t>(g.head_dim), Hq = static_cast<int32_t>(g.heads),
                X = static_cast<int32_t>(g.experts), F = static_cast<int32_t>(g.expert_ffn),
                k = static_cast<int32_t>(state->routed_k), n = static_cast<int32_t>(c);
  auto* act = static_cast<kernels::Q81Block*>(q8_act);
  const kernels::QsaShapes shape = qsa_shape_from_geometry(g);
  const auto* steps = reinterpret_cast<const kernels::QsaStep*>(quads_d);
  try {
    // The query: q and gate halves interleaved per head; q split out, normed and turned.
    kernels::native_mmvq(8, lookup_q8("self_attn.q_proj.weight"), act, qg_d, E, 2 * Hq * D, n, stream);
    const uint64_t row_bytes = static_cast<uint64_t>(D) * 4;
    if (cudaMemcpy2DAsync(q_d, row_bytes, qg_d, 2 * row_bytes, row_bytes, static_cast<size_t>(n * Hq),
                          cudaMemcpyDeviceToDevice, stream) != cudaSuccess) {
      error = "mtp: q split failed";
      return false;
    }
    kernels::native_qsa_norm(q_d, norms[0], q_d, D, n * Hq, kEps, stream);
    kernels::native_rope(q_d, q_d, n * Hq, D, static_cast<int>(g.rope_dim), kernels::rope_tab_global(), rope_d, stream);
    if (kv_state.rotated) kernels::fwht256(q_d, q_d, n * Hq, stream);
    // Attention over each row's positions, the sigmoid gate and o_proj.
    record_attention_lists(c);
    const kernels::QsaAttnPools pools = kv_state.attn_pools();
    kernels::qsa_decode_attn_batch(q_d, &pools, attn_index, steps, attn_rows, &shape, partials_d, attn_d, n, stream);
    if (kv_state.rotated || kv_state.is_k8v4) kernels::fwht256(attn_d, attn_d, n * Hq, stream);
    kernels::native_qsa_gate(attn_d, qg_d, attn_gated, n * Hq, D, stream);
    kernels::native_quantize_q8_1(attn_gated, act, Hq * D, n, stream);
    kernels::native_mmvq(8, lookup_q8("self_attn.o_proj.weight"), act, attn_out, Hq * D, E, n, stream);
    // The attention output into the streams, then the MLP read.
    kernels::GrGeometry geo{g.hidden, g.hc_count, g.hc_rank};
    kernels::GrWorkspace ws;
    kernels::gr_workspace_init(&geo, hc_scratch, &ws);
    for (int32_t t = 0; t < n; ++t) {
      float* st = streams_d + static_cast<int64_t>(t) * H * E;
      kernels::gr_write(st, attn_out + static_cast<int64_t>(t) * E, attn_coef + static_cast<int64_t>(t) * H, &geo, st,
                        stream);
      kernels::gr_read(st, norms[1], static_cast<const uint16_t*>(mixes[0]), static_cast<const uint16_t*>(mixes[1]),
                       static_cast<const uint16_t*>(mlp_inject), kEps, &geo, &ws, x_d + static_cast<int64_t>(t) * E,
                       mlp_coef + static_cast<int64_t>(t) * H, stream);
    }
    // The router and its top-k picks.
    for (int32_t t = 0; t < n; ++t)
      kernels::bf16_gemv_fp32_mmvf(x_d + static_cast<int64_t>(t) * E, router, router_logits + static_cast<int64_t>(t) * X,
                                   E, X, stream);
    kernels::router_top10(router_logits, n, X, k, expert_ids, expert_w, stream, g.expert_weights_norm != 0);
    // The routed experts (Q2_0 blobs, grouped by expert) on the Q8_0 rows of the read.
    kernels::quantize_q8_0_scaled(x_d, act_q8, act_scales, static_cast<int64_t>(n) * E, stream);
    const int64_t stride = kernels::s2_blob_bytes(E, F);
    kernels::moe_group_resident(expert_ids, n * k, k, experts, stride, group_weights, group_start, group_counts,
                                entry_of_pos, token_of_pos, stream);
    kernels::moe_grouped_s2(group_weights, group_start, group_counts, entry_of_pos, token_of_pos, n * k, n * k, act_q8,
                            act_scales, moe_scratch, expert_out, stream);
    // The shared expert with its sigmoid gate, and the combine.
    kernels::SharedExpertNative nv{};
    nv.gate_type = 8;
    nv.up_type = 8;
    nv.down_type = 8;
    nv.gate = lookup_q8("mlp.shared_expert.gate_proj.weight");
    nv.up = lookup_q8("mlp.shared_expert.up_proj.weight");
    nv.down = lookup_q8("mlp.shared_expert.down_proj.weight");
    nv.act_q8_1 = reinterpret_cast<kernels::block_q8_1*>(act);
    kernels::shared_expert_multi(n, x_d, &nv, shexp_gate, shexp_scratch, shexp_scratch + static_cast<int64_t>(T) * F,
                                 shexp_scratch + 2 * static_cast<int64_t>(T) * F, shared_out, E, F, stream, nullptr);
    kernels::native_moe_combine_multi(expert_out, expert_w, shared_out, moe_out, E, k, n, stream);
    // The MoE output into the streams, then the final mixer read (no inject).
    for (int32_t t = 0; t < n; ++t) {
      float* st = streams_d + static_cast<int64_t>(t) * H * E;
      kernels::gr_write(st, moe_out + static_cast<int64_t>(t) * E, mlp_coef + static_cast<int64_t>(t) * H, &geo, st,
                        stream);
      kernels::gr_read(st, norms[2], static_cast<const uint16_t*>(mixes[2]), static_cast<const uint16_t*>(mixes[3]),
                       nullptr, kEps, &geo, &ws, final_d + static_cast<int64_t>(t) * E, stream_scale + static_cast<int64_t>(t) * H,
                       stream);
    }
  } catch (const std::exception& ex) {
    error = std::string("mtp: ") + ex.what();
    return false;
  }
  // The head step: each row's pick and its probability.
  return record_head(c, error);
}

bool MtpDrafter::record_head(int64_t c, std::string& error) {
  if (!head || !head->loaded()) {
    error = "mtp: the draft layer needs the native head";
    return false;
  }
  const int32_t E = static_cast<int32_t>(g.hidden), n = static_cast<int32_t>(c);
  const int32_t type = mtp_head_type(*head);
  auto* act = static_cast<kernels::Q81Block*>(q8_act);
  const bool reduced = head_n > 0 && head_ids_d;
  const int64_t n_rows = reduced ? (bank == 1 ? head_n : static_cast<int64_t>(proxy_n)) : n_vocab;
  const int32_t R = static_cast<int32_t>(n_rows);
  const bool logged = spec_log_rows != nullptr;
  head_wrote_logits = false;
  try {
    if (type != -1) kernels::native_quantize_q8_1(final_d, act, E, n, stream);
    // One row: a top-1 form that rescores its few candidates exactly, when the head has one.
    if (c == 1 && !logged) {
      if (screen) {
        kernels::q80_screen_top1(screen, head->weights, act, E, n_vocab, screen_scales, pick_ids, stream,
                                 nullptr, pick_probs);
        return true;
      }
      if (reduced && proxy && n_rows == static_cast<int64_t>(proxy_n)) {
        const void* rows = rows_from_main ? head->weights : head_rows;
        const int64_t pn = static_cast<int64_t>(proxy_n);
        bool done;
        if (type == 13)
          done = kernels::q5k_proxy_top1(proxy, rows, act, n_rows, pn, head_ids_d, pick_ids, pick_probs,
                                         proxy_scales, stream);
        else if (type == 8)
          done = kernels::q80_proxy_top1(proxy, rows, act, n_rows, pn, head_ids_d, pick_ids, pick_probs,
                                         proxy_scales, stream, rows_from_main);
        else
          done = kernels::q6k_proxy_top1(proxy, rows, act, n_rows, pn, head_ids_d, pick_ids, pick_probs,
                                         proxy_scales, stream, rows_from_main);
        if (done) return true;
      }
      if (type == 13 && argmax &&
          kernels::q5k_head_top1(reduced ? head_rows : head->weights, act, logits, E, R,
                                 reduced ? head_ids_d : nullptr, pick_ids, pick_probs, argmax, stream))
        return true;
    }
    // Full logits of the n_rows rows.
    bool masked = reduced && ctx_cap > 0;
    if (type == -1) {
      kernels::w8a8_quantize(final_d, q8_act, E, n, stream);
      if (reduced)
        kernels::w8a8_head_rows(head->w8a8, E, head->n_vocab, head_read_d ? head_read_d : head_ids_d, R,
                                q8_act, n, logits, stream);
      else
        kernels::w8a8_head(head->w8a8, E, R, q8_act, n, logits, stream);
    } else if (q4_head) {
      kernels::native_mmvq(2, q4_head, act, logits, E, R, n, stream);
    } else if (rows_from_main) {
      for (int32_t t = 0; t < n; ++t) {
        const kernels::Q81Block* x = act + static_cast<int64_t>(t) * (E / 32);
        float* y = logits + static_cast<int64_t>(t) * n_rows;
        if (type == 8)
          kernels::q80_mmvq_rows(head->weights, head_ids_d, x, y, E, R, stream);
        else
          kernels::native_q6_k_mmvq_rows(head->weights, head_ids_d, x, y, E, R, stream);
      }
    } else if (type == 13 && kernels::q5k_head_supported(E, n)) {
      kernels::q5k_head_mmvq(reduced ? head_rows : head->weights, act, logits, E, R, n, stream);
    } else if (!reduced && head->panels) {
      // A main head rewritten into bit planes is read by its own product.
      kernels::q80p_mmvq(head->weights, act, logits, E, R, n, stream);
      masked = false;
    } else {
      const void* rows = reduced ? head_rows : head->weights;
      if (!rows || !kernels::native_mmvq_supports(static_cast<int32_t>(head->type))) {
        error = "mtp: the draft head's rows have no product";
        return false;
      }
      kernels::native_mmvq(static_cast<int32_t>(head->type), rows, act, logits, E, R, n, stream);
    }
    head_wrote_logits = !reduced;
    if (masked)
      for (int32_t t = 0; t < n; ++t)
        kernels::q5k_mask_unmapped(logits + static_cast<int64_t>(t) * n_rows + static_cast<int64_t>(base_n),
                                   head_ids_d + base_n, ctx_cap, stream);
    if (logged && c == 1 && head_slot >= 0 && head_slot < T && n_rows <= spec_log_n)
      cudaMemcpyAsync(spec_log_rows + head_slot * spec_log_n, logits, static_cast<size_t>(n_rows) * 4,
                      cudaMemcpyDeviceToHost, stream);
    if (kernels::sample_greedy_top_prob(logits, n, R, reduced ? head_ids_d : nullptr, pick_ids, pick_probs,
                                        stream))
      return true;
    // Without the cluster kernel: a greedy sampling pass, the pick's probability and its token id.
    greedy_params.top_k = 20;
    greedy_params.top_p = 0.95f;
    greedy_params.greedy = true;
    mtp_greedy_pick(logits, n, R, reduced ? head_ids_d : nullptr, &greedy_params, pick_ids, pick_probs,
                    stream);
  } catch (const std::exception& ex) {
    error = std::string("mtp: ") + ex.what();
    return false;
  }
  return true;
}

bool MtpDrafter::capture_prefill(int64_t n, std::string& error) {
  if (n < 1 || n >= static_cast<int64_t>(prefill_graphs.size())) {
    error = "mtp: a prompt pass runs 1 to min(T, 8) rows";
    return false;
  }
  cudaGraphExec_t& slot = prefill_graphs[static_cast<size_t>(n)];
  if (slot) return true;
  if (cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal) != cudaSuccess) {
    cudaGetLastError();
    error = "mtp: begin capture";
    return false;
  }
  const bool recorded = record_kv_pass(n, error);
  cudaGraph_t graph = nullptr;
  const cudaError_t ended = cudaStreamEndCapture(stream, &graph);
  cudaError_t made = ended;
  if (recorded && ended == cudaSuccess) made = cudaGraphInstantiate(&slot, graph, 0);
  if (graph) cudaGraphDestroy(graph);
  if (!recorded) {
    cudaGetLastError();
    slot = nullptr;
    return false;
  }
  if (made != cudaSuccess) {
    cudaGetLastError();
    slot = nullptr;
    error = std::string("mtp: prefill (device inputs) capture: ") + cudaGetErrorString(made);
    return false;
  }
  cudaGraphUpload(slot, stream);
  cudaStreamSynchronize(stream);
  return true;
}

}  // namespace trevik::models::qwen4exp
