// The sizes of the forward's device buffers, by the widest form each buffer holds.
#include <algorithm>

#include "kernels/experts/native_expert_layout.h"
#include "kernels/mmvq/native_mmvq.h"
#include "models/ernie55/kernels/mla.h"
#include "models/ernie55/kernels/ops.h"
#include "models/ernie55/session.h"
#include "prefill/mmq/mmq.h"

namespace trevik::models::ernie55 {

namespace {

// The 128-value MMQ blocks of 144 bytes that `rows` rows of `width` values take.
uint64_t mmq_q8_1_bytes(int64_t rows, int64_t width) {
  return static_cast<uint64_t>(rows) * static_cast<uint64_t>(prefill::mmq::q8_1_blocks(width)) * 144;
}

}  // namespace

bool q8_1_columns_repeat(int32_t width) {
  return kernels::native_q8_1_bytes(width, 8) == 8 * kernels::native_q8_1_bytes(width, 1);
}

uint64_t forward_xq_bytes(const ErnieConfig& c) {
  const int64_t group = static_cast<int64_t>(c.n_head / std::max(c.output_group_count, 1)) * c.key_length;
  const int64_t F = std::max(c.n_ff, c.expert_ff_length);
  const int64_t widths[] = {c.n_embd,
                            static_cast<int64_t>(c.output_lora_rank) * c.output_group_count,
                            static_cast<int64_t>(c.mla_v_head_dim) * c.mla_n_head,
                            F,
                            c.q_lora_rank,
                            c.mla_q_lora_rank,
                            c.expert_latent_length,
                            group};
  uint64_t bytes = 0;
  for (int64_t w : widths) {
    if (w < 1) continue;
    bytes = std::max(bytes, mmq_q8_1_bytes(128, w));
    bytes = std::max<uint64_t>(bytes, kernels::native_q8_1_bytes(static_cast<int32_t>(w), 8));
  }
  // hca_post_rope_q8: 8 rows of every head, in Q8_1 blocks of 32 values (36 bytes).
  bytes = std::max<uint64_t>(bytes, 8ull * static_cast<uint64_t>(c.n_head) * static_cast<uint64_t>(c.key_length) / 32 * 36);
  return bytes;
}

uint64_t forward_ff_bytes(const ErnieConfig& c) {
  const uint64_t F = static_cast<uint64_t>(std::max(c.n_ff, c.expert_ff_length));
  const uint64_t rank = static_cast<uint64_t>(c.output_lora_rank);
  return std::max({F * 512, rank * 512, static_cast<uint64_t>(c.output_group_count) * rank * 32});
}

std::vector<ForwardBuffer> forward_buffers(const ErnieConfig& c, int64_t positions, bool head_card) {
  const uint64_t E = static_cast<uint64_t>(c.n_embd), L = static_cast<uint64_t>(c.expert_latent_length);
  const uint64_t U = static_cast<uint64_t>(c.n_expert_used), X = static_cast<uint64_t>(c.n_expert);
  const uint64_t P = static_cast<uint64_t>(std::max<int64_t>(positions, 0));
  const uint64_t kl = static_cast<uint64_t>(c.key_length);
  const uint64_t heads = static_cast<uint64_t>(c.n_head), mla_heads = static_cast<uint64_t>(c.mla_n_head);
  const uint64_t group = heads / static_cast<uint64_t>(std::max(c.output_group_count, 1)) * kl;
  const uint64_t qk = static_cast<uint64_t>(c.mla_qk_nope_dim + c.mla_qk_rope_dim);
  const uint64_t attn_o = std::max({heads * kl, mla_heads * static_cast<uint64_t>(c.mla_v_head_dim),
                                    mla_heads * static_cast<uint64_t>(c.mla_kv_lora_rank)});
  const uint64_t gate = std::max(static_cast<uint64_t>(c.output_lora_rank) * static_cast<uint64_t>(c.output_group_count),
                                 static_cast<uint64_t>(c.mla_v_head_dim) * mla_heads);
  const uint64_t ih = static_cast<uint64_t>(c.indexer_n_head), ik = static_cast<uint64_t>(c.indexer_key_length);
  const uint64_t ff = forward_ff_bytes(c);
  std::vector<ForwardBuffer> b = {
      {"d_pos", 512},
      {"d_res_a", E * 2048},
      {"d_res_b", E * 2048},
      {"d_x_in", std::max(E, group) * 512},
      {"d_x_norm", E * 512},
      {"d_sub_out", E * 512},
      {"d_mhc_ws", mhc_workspace_bytes(128) / 4 * 4},
      {"d_mhc_coef", 12288},
      {"d_mhc_cnt", 32},
      {"d_qr", static_cast<uint64_t>(std::max(c.q_lora_rank, c.mla_q_lora_rank)) * 512},
      {"d_q", std::max(heads * kl, mla_heads * qk) * 512},
      {"d_kv", std::max(kl, static_cast<uint64_t>(c.mla_qk_rope_dim + c.mla_kv_lora_rank)) * 512},
      {"d_ckv", kl * 512},
      {"d_cscore", kl * 512},
      {"d_attn_o", attn_o * 512},
      {"d_attn_o2", attn_o * 512},
      {"d_gate", gate * 512},
      {"d_z", gate * 512},
      {"d_iq", ih * ik * 512},
      {"d_ik", ik * 512},
      {"d_iw", ih * 512},
      {"d_sel_idx", static_cast<uint64_t>(c.indexer_top_k + c.sliding_window) * 512},
      {"d_idx_scores", P * 32},
      {"d_ff_g", ff},
      {"d_ff_u", ff},
      {"d_ff_h", ff},
      {"d_rlogits", X * 1024},
      {"d_exp_ids", U * 512},
      {"d_exp_w", U * 512},
      {"d_x_lat", L * 512},
      {"d_lat_sum", L * 512},
      {"d_lat_norm", L * 512},
      {"d_routed_out", E * 512},
      {"d_exp_out", U * 128 * L * 4},
      {"d_mmq_bounds", 8},
      {"d_mmq_iota", 1024},
      {"d_attn_part", std::max(heads, mla_heads) * 65792},
      {"d_attn_qlat", static_cast<uint64_t>(c.mla_kv_lora_rank) * mla_heads * 32},
      {"d_bf16_x", E * 256},
      {"d_xq", forward_xq_bytes(c)},
      {"d_xq_lat", kernels::native_q8_1_bytes(static_cast<int32_t>(L), 8)},
      {"d_idx_sel_ws", dsa_select_workspace_bytes(8)},
      {"d_exp_scratch", static_cast<uint64_t>(kernels::native_expert_grouped_bytes(static_cast<int64_t>(U * 8),
                                                                                     c.expert_ff_length))},
      {"d_grp_ptr", U * 64},
      {"d_grp_start", (U * 8 + 1) * 4},
      {"d_n_groups", 4},
      {"d_ent_dst", U * 32},
      {"d_ent_tok", U * 32},
      {"d_ex_plan", 3608},
      {"d_ex_plan2", 2584},
  };
  if (head_card) {
    const uint64_t V = static_cast<uint64_t>(c.n_vocab);
    b.push_back({"d_logits", V * 32});
    b.push_back({"d_picks", 32});
    b.push_back({"d_lp_scratch", (V + 2047) / 2048 * 4224});
    b.push_back({"d_lp_out", 4160});
  }
  b.erase(std::remove_if(b.begin(), b.end(), [](const ForwardBuffer& f) { return f.bytes == 0; }), b.end());
  return b;
}

uint64_t prompt_pad_bytes(const ErnieConfig& c) {
  uint64_t pad = 16;
  for (const ErnieExpertLayer& e : c.expert_layout) {
    if (!e.present || e.stride == 0) continue;
    if (prefill::mmq::covers(e.gate_up_type))
      pad = std::max<uint64_t>(pad, static_cast<uint64_t>(prefill::mmq::row_pad_bytes(e.gate_up_type, c.expert_latent_length)));
    if (prefill::mmq::covers(e.down_type))
      pad = std::max<uint64_t>(pad, static_cast<uint64_t>(prefill::mmq::row_pad_bytes(e.down_type, c.expert_ff_length)));
  }
  return pad;
}

std::vector<uint64_t> prompt_workspace_sizes(const ErnieConfig& c, int32_t rows, uint64_t slot_bytes) {
  const uint64_t R = static_cast<uint64_t>(std::max(rows, 1));
  const uint64_t E = static_cast<uint64_t>(c.n_embd), F = static_cast<uint64_t>(c.expert_ff_length);
  const uint64_t L = static_cast<uint64_t>(c.expert_latent_length), U = static_cast<uint64_t>(c.n_expert_used);
  const uint64_t X = static_cast<uint64_t>(c.n_expert);
  const uint64_t group = static_cast<uint64_t>(c.n_head / std::max(c.output_group_count, 1)) *
                         static_cast<uint64_t>(c.key_length);
  std::vector<uint64_t> b;
  if (R > 128) {
    // The shared allocations hold every buffer that uses them: d_x_in also the latent rows and
    // the attention's group slices, d_ff_g the latent sums, d_ff_u the normed ones.
    const uint64_t ff = forward_ff_bytes(c);
    for (uint64_t v : {R * 4, R * E * 16, R * std::max({E, L, group}) * 4, R * E * 4, R * E * 4,
                       mhc_workspace_bytes(static_cast<int64_t>(R)) / 4 * 4, R * 96,
                       std::max(R * std::max({F, 2 * X, L}) * 4, ff), std::max(R * std::max(F, L) * 4, ff), R * U * 4,
                       R * U * 4})
      b.push_back(v);
  }
  if (R > 8) b.push_back(E * X * 8);
  for (uint64_t v : {R * U * L * 4, R * U * 4, R * U * 4 + 512, F * 16384, F * 8192,
                     mmq_q8_1_bytes(static_cast<int64_t>(std::max<uint64_t>(R, 2048)), static_cast<int64_t>(std::max(E, L))),
                     mmq_q8_1_bytes(static_cast<int64_t>(std::max<uint64_t>(R, 2048)), static_cast<int64_t>(std::max(F, L))),
                     mmq_q8_1_bytes(static_cast<int64_t>(R), static_cast<int64_t>(L))})
    b.push_back(v);
  const uint64_t v = static_cast<uint64_t>(c.mla_v_head_dim), nope = static_cast<uint64_t>(c.mla_qk_nope_dim);
  const uint64_t lora = static_cast<uint64_t>(c.mla_kv_lora_rank), mh = static_cast<uint64_t>(c.mla_n_head);
  const uint64_t ik = static_cast<uint64_t>(c.indexer_key_length), ih = static_cast<uint64_t>(c.indexer_n_head);
  const uint64_t groups = static_cast<uint64_t>(c.output_group_count);
  for (uint64_t a : {(v + nope) * lora * mh * 2, nope * mh * 256, lora * mh * 256, ik * ih * 256, ik * 8192,
                     ih * 131072, groups * 4 + 4, groups * 512})
    b.push_back(a);
  // Each staging set's 16 expert places carry the products' read past the last row.
  for (int set = 0; set < 2; ++set) {
    b.push_back(slot_bytes == 0 ? 16 : 16 * slot_bytes + prompt_pad_bytes(c));
    b.push_back(8192);
    b.push_back(68);
  }
  for (uint64_t& x : b) x = std::max<uint64_t>(x, 16);
  return b;
}

uint64_t prompt_workspace_bytes(const ErnieConfig& c, int32_t rows, uint64_t slot_bytes) {
  constexpr uint64_t kGranule = 2097152;
  uint64_t total = 0;
  for (uint64_t b : prompt_workspace_sizes(c, rows, slot_bytes)) total += (b + kGranule - 1) / kGranule * kGranule;
  return total;
}

}  // namespace trevik::models::ernie55
