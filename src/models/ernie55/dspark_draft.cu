// The DSpark draft step (the stages and heads of one block), the draft end (the Markov head's
// tokens row by row) and the routed expert staging of each stage between the card's cache and
// the CPU expert pool.
#include <cublas_v2.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kernels/cpu/expert_pool.h"
#include "kernels/dense/row_norm.h"
#include "kernels/dequant/native_bf16.h"
#include "kernels/experts/expert_kernels.h"
#include "kernels/mmvq/native_mmvq.h"
#include "models/ernie55/dspark_impl.h"
#include "models/ernie55/kernels/dspark.h"
#include "models/ernie55/kernels/hca.h"
#include "models/ernie55/kernels/ops.h"
#include "models/ernie55/kernels/q8x.h"
#include "models/ernie55/model.h"
#include "trevik/kernels/launch_dependent.h"

namespace trevik::models::ernie55 {

namespace {

constexpr int kRoutes = 4;  // experts a block row takes
constexpr int kHints = 8;   // predicted experts a row of the next stage
constexpr int kHintList = 6;

kernels::cpu::ExpertPool* pool_of(ErnieModel& model) {
  if (model.tiers[0].tier && model.tiers[0].tier->pool) return model.tiers[0].tier->pool.get();
  return model.cpu_pool.get();
}

// Dependent launches with one plain launch first, for one part of a stage.
class PdlSection {
 public:
  PdlSection() : saved_(kernels::pdl_save()) {
    kernels::pdl_state().allowed = true;
    kernels::pdl_state().plain_left = 1;
  }
  ~PdlSection() { kernels::pdl_restore(saved_); }

 private:
  kernels::PdlSaved saved_;
};

const float* f(const DsparkTensor* t) { return static_cast<const float*>(t->data); }

}  // namespace

int32_t dspark_hint_list(const int32_t* ids, int32_t rows, int32_t n_expert, int32_t* out) {
  int32_t n = 0;
  for (int32_t c = 0; c < kHints && n < kHintList; ++c)
    for (int32_t t = 0; t < rows && n < kHintList; ++t) {
      const int32_t id = ids[kHints * t + c];
      if (id < 0 || id >= n_expert || std::find(out, out + n, id) != out + n) continue;
      out[n++] = id;
    }
  return n;
}

bool Dspark::draft_begin(int32_t session, int32_t token, int64_t position, int32_t n, cudaStream_t caller,
                         std::string& error) {
  Impl& m = *impl_;
  if (m.pending_rows > 0) {
    DsparkBlock scratch;
    if (!draft_end(scratch, {}, error)) return false;
  }
  if (session < 0 || session >= static_cast<int32_t>(m.sessions.size())) {
    error = "ernie55 dspark: invalid window";
    return false;
  }
  CardGuard card(m.device);
  cudaStream_t st = m.stream;
  if (caller != nullptr && caller != st) {
    if (!dspark_check(cudaEventRecord(m.sync_ev, caller), "record sync_ev", error) ||
        !dspark_check(cudaStreamWaitEvent(st, m.sync_ev, 0), "wait sync_ev", error))
      return false;
  }
  m.pending_start = std::chrono::steady_clock::now();
  const DsparkHyper& h = m.h;
  const int32_t L = n < 1 ? 1 : std::min(n, m.d.block_size);
  int32_t pos[8] = {};
  for (int32_t i = 0; i < L; ++i) {
    pos[i] = static_cast<int32_t>(position + i);
    const int32_t t = i == 0 ? token : m.d.noise_token_id;
    if (!m.model->embedding_row(t, m.h_emb + static_cast<int64_t>(i) * h.n_embd)) {
      error = "ernie55 dspark: token id out of range";
      return false;
    }
  }
  const int32_t E = h.n_embd;
  cudaMemcpyAsync(m.d_pos, pos, sizeof(int32_t) * L, cudaMemcpyHostToDevice, st);
  cudaMemcpyAsync(m.d_x_in, m.h_emb, sizeof(float) * L * E, cudaMemcpyHostToDevice, st);
  broadcast_streams(m.d_x_in, L, E, m.d_res_a, st);
  DsparkSession& entry = m.sessions[static_cast<size_t>(session)];
  const int64_t ctx_end = std::min(entry.hi, position);
  Q81* xq = static_cast<Q81*>(m.d_xq);
  const int32_t G = std::max(h.output_group_count, 1), U = h.n_head / G, A = U * h.key_length,
                R = h.output_lora_rank;
  const int32_t NE = m.d.n_expert;

  for (int32_t i = 0; i < m.d.layers; ++i) {
    {
      const char* names[] = {"hc_attn_fn.weight",   "hc_attn_scale.weight", "hc_attn_base.weight",
                             "attn_norm.weight",    "attn_q_a.weight",      "attn_q_a_norm.weight",
                             "attn_q_b.weight",     "attn_kv.weight",       "attn_kv_a_norm.weight",
                             "attn_sinks.weight",   "attn_vha_mix.weight",  "attn_gate.weight",
                             "attn_output_a.weight", "attn_output_b.weight"};
      const DsparkTensor* t[14];
      for (int k = 0; k < 14; ++k)
        if ((t[k] = layer_tensor(i, names[k], error)) == nullptr) return false;
      PdlSection pdl;
      mhc_pre_norm(m.d_res_a, f(t[0]), f(t[1]), f(t[2]), L, E, h.rms_eps, h.hc_eps, h.hc_sinkhorn_iterations, f(t[3]),
                   h.rms_eps, m.d_mhc_ws, m.d_mhc_cnt, m.d_mhc_coef, m.d_x_norm, xq, st);
      Q8xMatrix qa[2] = {{t[4]->data, xq, m.d_qr, h.q_lora_rank}, {t[7]->data, xq, m.d_kv, h.key_length}};
      q8x_mmvq_batch(qa, 2, E, L, st);
      rms_norm_q8(m.d_qr, f(t[5]), L, h.q_lora_rank, h.rms_eps, nullptr, xq, st);
      Q8xMatrix qb[2] = {{t[6]->data, xq, m.d_q, h.n_head * h.key_length}, {t[11]->data, xq, m.d_gate, R * G}};
      q8x_mmvq_batch(qb, 2, h.q_lora_rank, L, st);
      hca_q_norm_rope(m.d_q, m.d_pos, L, h.n_head, h.key_length, h.rms_eps, m.rope, st);
      hca_kv_norm_rope(m.d_kv, f(t[8]), m.d_pos, L, h.key_length, h.rms_eps, m.rope, m.d_kv, st);
      dspark_swa_block_attn(m.d_q, entry.rings[static_cast<size_t>(i)], m.d_kv, f(t[9]), ctx_end, entry.lo, L,
                            h.n_head, h.key_length, m.d.window, kRingSlots, m.d_attn_o, st);
      hca_post_rope_q8(m.d_attn_o, f(t[10]), m.d_pos, L, h.n_head, h.key_length, U, m.rope, xq, st);
      std::vector<Q8xMatrix> groups(static_cast<size_t>(G));
      const uint64_t slice = static_cast<uint64_t>(R) * static_cast<uint64_t>(A / 32) * 34;
      const uint64_t act = kernels::native_q8_1_bytes(A, 1);
      for (int32_t g = 0; g < G; ++g) {
        groups[static_cast<size_t>(g)] = {static_cast<const uint8_t*>(t[12]->data) + g * slice,
                                          reinterpret_cast<const Q81*>(static_cast<uint8_t*>(m.d_xq) + g * L * act),
                                          m.d_q + static_cast<int64_t>(g) * L * R, R};
      }
      q8x_mmvq_batch(groups.data(), G, A, L, st);
      merge_gate_q8(m.d_q, m.d_gate, L, G, R, xq, st);
      m.product(*t[13], m.d_sub_out, R * G, E, L, st);
      mhc_post(m.d_sub_out, m.d_res_a, m.d_mhc_coef, 24, L, E, m.d_res_b, st);
    }
    {
      const char* names[] = {"hc_ffn_fn.weight",       "hc_ffn_scale.weight",    "hc_ffn_base.weight",
                             "ffn_norm.weight",        "ffn_gate_inp.weight",    "exp_probs_b.bias",
                             "exp_probs_scale.weight", "ffn_routed_down.weight", "ffn_latent_norm.weight",
                             "ffn_routed_up.weight",   "ffn_gate_shexp.weight",  "ffn_up_shexp.weight",
                             "ffn_down_shexp.weight"};
      const DsparkTensor* t[13];
      for (int k = 0; k < 13; ++k)
        if ((t[k] = layer_tensor(i, names[k], error)) == nullptr) return false;
      const DsparkTensor *next_gate = nullptr, *next_b = nullptr, *next_scale = nullptr;
      if (i + 1 < m.d.layers) {
        if ((next_gate = layer_tensor(i + 1, "ffn_gate_inp.weight", error)) == nullptr ||
            (next_b = layer_tensor(i + 1, "exp_probs_b.bias", error)) == nullptr ||
            (next_scale = layer_tensor(i + 1, "exp_probs_scale.weight", error)) == nullptr)
          return false;
      }
      {
        PdlSection pdl;
        mhc_pre_norm(m.d_res_b, f(t[0]), f(t[1]), f(t[2]), L, E, h.rms_eps, h.hc_eps, h.hc_sinkhorn_iterations,
                     f(t[3]), h.rms_eps, m.d_mhc_ws, m.d_mhc_cnt, m.d_mhc_coef, m.d_x_norm, xq, st);
        if (t[4]->type == 30) {
          kernels::bf16_gemv_fp32_columns(m.d_x_norm, static_cast<const uint16_t*>(t[4]->data), m.d_rlogits, E,
                                          2 * NE, L, st);
        } else {
          const float one = 1.0f, zero = 0.0f;
          cublasSgemm(m.cublas, CUBLAS_OP_T, CUBLAS_OP_N, 2 * NE, L, E, &one, f(t[4]), E, m.d_x_norm, E, &zero,
                         m.d_rlogits, 2 * NE);
        }
        split_sigmoid_route(m.d_rlogits, f(t[5]), f(t[6]), L, NE, kRoutes, h.expert_weights_norm, m.d_exp_ids,
                            m.d_exp_w, st);
        Q8xMatrix down = {t[7]->data, xq, m.d_x_lat, h.expert_latent_length};
        q8x_mmvq_batch(&down, 1, E, L, st);
        cudaMemcpyAsync(m.h_exp_ids, m.d_exp_ids, sizeof(int32_t) * L * kRoutes, cudaMemcpyDeviceToHost, st);
        cudaMemcpyAsync(m.h_x_lat, m.d_x_lat, sizeof(float) * L * h.expert_latent_length, cudaMemcpyDeviceToHost,
                        st);
        cudaEventRecord(m.ids_ev, st);
        kernels::pdl_state().plain_left = 1;
        if (next_gate != nullptr && next_gate->type == 30) {
          kernels::bf16_gemv_fp32_columns(m.d_x_norm, static_cast<const uint16_t*>(next_gate->data), m.d_rlogits, E,
                                          2 * NE, L, st);
          split_sigmoid_route(m.d_rlogits, f(next_b), f(next_scale), L, NE, kHints, h.expert_weights_norm,
                              m.d_hint_ids, m.d_hint_w, st);
          cudaMemcpyAsync(m.h_hint_ids, m.d_hint_ids, sizeof(int32_t) * L * kHints, cudaMemcpyDeviceToHost, st);
          cudaEventRecord(m.hint_ev, st);
          m.hint_rows = L;
        }
        Q8xMatrix shared[2] = {{t[10]->data, xq, m.d_ff_g, h.expert_ff_length},
                               {t[11]->data, xq, m.d_ff_u, h.expert_ff_length}};
        q8x_mmvq_batch(shared, 2, E, L, st);
        situ_glu_q8(m.d_ff_g, m.d_ff_u, L, h.expert_ff_length, h.expert_gate_softcap, h.expert_up_softcap, xq, st);
        m.product(*t[12], m.d_sub_out, h.expert_ff_length, E, L, st);
      }
      if (!stage_experts(i, L, error)) return false;
      PdlSection pdl;
      rms_norm_q8(m.d_exp_out, f(t[8]), L, h.expert_latent_length, h.rms_eps, nullptr, xq, st, m.d_exp_w, kRoutes);
      m.product(*t[9], m.d_routed_out, h.expert_latent_length, E, L, st);
      mhc_post(m.d_sub_out, m.d_res_b, m.d_mhc_coef, 24, L, E, m.d_res_a, st, m.d_routed_out);
    }
  }

  const DsparkTensor *fn, *scale, *base, *onorm, *conf;
  if ((fn = tensor("hc_head_fn.weight", error)) == nullptr || (scale = tensor("hc_head_scale.weight", error)) == nullptr ||
      (base = tensor("hc_head_base.weight", error)) == nullptr ||
      (onorm = tensor("output_norm.weight", error)) == nullptr || (conf = tensor("conf_proj.weight", error)) == nullptr)
    return false;
  const DeviceTensor* out = m.model->tensor("output.weight");
  if (out == nullptr) {
    error = "ernie55 dspark: main model missing output.weight";
    return false;
  }
  mhc_contract(m.d_res_a, f(fn), f(scale), f(base), L, E, h.rms_eps, h.hc_eps, m.d_mhc_ws, m.d_mhc_coef, m.d_hcout,
               st);
  dspark_conf_h(f(conf), m.d_hcout, L, E, m.d_conf_h, st);
  cudaMemcpyAsync(m.h_conf_h, m.d_conf_h, sizeof(float) * L, cudaMemcpyDeviceToHost, st);
  cudaEventRecord(m.conf_h_ev, st);
  if (out->type == 8) {
    rms_norm_q8(m.d_hcout, f(onorm), L, E, h.rms_eps, nullptr, xq, st);
    Q8xMatrix head = {out->data, xq, m.d_base_logits, h.n_vocab};
    q8x_mmvq_batch(&head, 1, E, L, st);
  } else {
    kernels::row_rms_norm(m.d_hcout, f(onorm), L, E, h.rms_eps, m.d_hnorm, st);
    kernels::bf16_gemv_fp32_columns(m.d_hnorm, static_cast<const uint16_t*>(out->data), m.d_base_logits, E, h.n_vocab,
                                    L, st);
  }
  m.pending_rows = L;
  m.pending_session = session;
  m.pending_token = token;
  return true;
}

bool Dspark::draft_end(DsparkBlock& result, const DsparkRowCallback& row_callback, std::string& error) {
  Impl& m = *impl_;
  result.count = 0;
  const int32_t L = m.pending_rows;
  if (L < 1) {
    error = "ernie55 dspark: draft_end without a pending draft_begin";
    return false;
  }
  m.pending_rows = 0;
  m.pending_session = -1;
  CardGuard card(m.device);
  const DsparkTensor* w2 = tensor("markov_w2.weight", error);
  if (w2 == nullptr) return false;
  const DeviceTensor* ranges = m.model->tensor("output_multimax_ranges");
  const DeviceTensor* ts = m.model->tensor("output_multimax_ts");
  if (ranges == nullptr || ts == nullptr) {
    error = "ernie55 dspark: main model missing multimax tensors";
    return false;
  }
  const int32_t r = m.d.markov_rank;
  const int32_t V = m.h.n_vocab;
  if (!dspark_check(cudaEventSynchronize(m.conf_h_ev), "conf_h sync", error)) return false;
  int32_t prev = m.pending_token;
  for (int32_t i = 0; i < L; ++i) {
    if (prev < 0 || prev >= V) {
      error = "ernie55 dspark: markov prev token out of range";
      return false;
    }
    const uint16_t* row = m.markov_w1.data() + static_cast<int64_t>(prev) * r;
    for (int32_t k = 0; k < r; ++k) {
      const uint32_t bits = static_cast<uint32_t>(row[k]) << 16;
      std::memcpy(m.h_me + k, &bits, 4);
    }
    double z = m.h_conf_h[i];
    for (int32_t k = 0; k < r; ++k) z += static_cast<double>(m.h_me[k]) * static_cast<double>(m.conf_tail[k]);
    result.conf[i] = static_cast<float>(1.0 / (1.0 + std::exp(-z)));
    if (row_callback && !row_callback(result.conf, i, L)) break;
    cudaMemcpyAsync(m.d_me, m.h_me, sizeof(float) * r, cudaMemcpyHostToDevice, m.stream);
    const float* base = m.d_base_logits + static_cast<int64_t>(i) * V;
    const float* rg = static_cast<const float*>(ranges->data);
    const float* tv = static_cast<const float*>(ts->data);
    if (w2->type == 8) {
      dspark_markov_q8_multimax_argmax(base, w2->data, m.d_me, rg, tv, V, r, m.d_amax_v, m.d_amax_i, m.d_tok,
                                       m.stream);
    } else {
      project(*w2, m.d_me, m.d_mbias, r, V, 1, m.stream);
      dspark_markov_multimax_argmax(base, m.d_mbias, rg, tv, V, m.d_amax_v, m.d_amax_i, m.d_tok, m.stream);
    }
    cudaMemcpyAsync(m.h_tok, m.d_tok, 4, cudaMemcpyDeviceToHost, m.stream);
    if (!dspark_check(cudaStreamSynchronize(m.stream), "markov step sync", error)) return false;
    result.tokens[i] = *m.h_tok;
    result.count += 1;
    prev = *m.h_tok;
  }
  if (kernels::cpu::ExpertPool* pool = pool_of(*m.model)) pool->close_batch();
  m.blocks += 1;
  m.total_ms +=
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m.pending_start).count();
  return true;
}

bool Dspark::stage_experts(int32_t stage, int32_t L, std::string& error) {
  Impl& m = *impl_;
  kernels::cpu::ExpertPool* pool = pool_of(*m.model);
  if (pool == nullptr) {
    error = "ernie55 dspark: CPU expert pool not ready";
    return false;
  }
  if (!dspark_check(cudaEventSynchronize(m.ids_ev), "stage expert D2H sync", error)) return false;
  struct Group {
    int32_t expert;
    int32_t n = 0;
    int32_t tok[8];
    int32_t pair[8];
  };
  Group groups[32];
  int32_t n_groups = 0;
  const int32_t NE = m.d.n_expert;
  for (int32_t k = 0; k < L; ++k)
    for (int32_t j = 0; j < kRoutes; ++j) {
      const int32_t e = m.h_exp_ids[kRoutes * k + j];
      if (e < 0 || e >= NE) {
        error = "ernie55 dspark: routed expert id out of range";
        return false;
      }
      int32_t g = 0;
      while (g < n_groups && groups[g].expert != e) ++g;
      if (g == n_groups) groups[n_groups++].expert = e;
      Group& gr = groups[g];
      gr.tok[gr.n] = k;
      gr.pair[gr.n] = kRoutes * k + j;
      gr.n += 1;
    }
  StageCache& cache = m.stages[static_cast<size_t>(stage)];
  int32_t gpu_groups = 0, gpu_entries = 0;
  std::vector<kernels::cpu::CpuJob> jobs;
  std::vector<int32_t> cpu_pairs;
  int32_t candidates[2];
  int32_t n_candidates = 0;
  for (int32_t g = 0; g < n_groups; ++g) {
    const Group& gr = groups[g];
    m.cache_lookups += 1;
    const int32_t s = cache.slots > 0 ? cache.slot_of[static_cast<size_t>(gr.expert)] : -1;
    if (s >= 0) {
      cache.clock += 1;
      cache.stamp[static_cast<size_t>(s)] = cache.clock;
      m.cache_hits += 1;
      m.h_grp_ptr[gpu_groups] = reinterpret_cast<uint64_t>(static_cast<uint8_t*>(cache.arena) + s * cache.blob_bytes);
      m.h_grp_start[gpu_groups] = gpu_entries;
      for (int32_t p = 0; p < gr.n; ++p) {
        m.h_ent_dst[gpu_entries] = gr.pair[p];
        m.h_ent_tok[gpu_entries] = gr.tok[p];
        ++gpu_entries;
      }
      ++gpu_groups;
      continue;
    }
    kernels::cpu::CpuJob job;
    job.blob = m.host_blob(stage, gr.expert);
    job.rows = gr.n;
    for (int32_t p = 0; p < gr.n; ++p) {
      job.in[p] = m.host_act.data() + static_cast<uint64_t>(gr.tok[p]) * m.act_row_bytes;
      job.out[p] = m.h_exp_out + static_cast<int64_t>(gr.pair[p]) * m.h.expert_latent_length;
      cpu_pairs.push_back(gr.pair[p]);
    }
    jobs.push_back(job);
    if (cache.slots > 0) {
      int32_t& misses = cache.misses[static_cast<size_t>(gr.expert)];
      misses += 1;
      if (misses >= 2 && n_candidates < 2) candidates[n_candidates++] = gr.expert;
    }
  }
  m.h_grp_start[gpu_groups] = gpu_entries;
  cudaStream_t st = m.stream;
  const int32_t LAT = m.h.expert_latent_length;
  if (gpu_groups > 0) {
    if (!m.promote_pending.empty() && m.promote_pending[static_cast<size_t>(stage)]) {
      cudaStreamWaitEvent(st, m.promote_ev[static_cast<size_t>(stage)], 0);
      m.promote_pending[static_cast<size_t>(stage)] = false;
    }
    *m.h_n_groups = gpu_groups;
    kernels::native_quantize_q8_1(m.d_x_lat, static_cast<kernels::Q81Block*>(m.d_xq), LAT, L, st);
    cudaMemcpyAsync(m.d_grp_ptr, m.h_grp_ptr, sizeof(uint64_t) * gpu_groups, cudaMemcpyHostToDevice, st);
    cudaMemcpyAsync(m.d_grp_start, m.h_grp_start, sizeof(int32_t) * (gpu_groups + 1), cudaMemcpyHostToDevice, st);
    cudaMemcpyAsync(m.d_n_groups, m.h_n_groups, sizeof(int32_t), cudaMemcpyHostToDevice, st);
    cudaMemcpyAsync(m.d_ent_dst, m.h_ent_dst, sizeof(int32_t) * gpu_entries, cudaMemcpyHostToDevice, st);
    cudaMemcpyAsync(m.d_ent_tok, m.h_ent_tok, sizeof(int32_t) * gpu_entries, cudaMemcpyHostToDevice, st);
    kernels::native_expert_grouped(m.gpu_layout, m.d_grp_ptr, m.d_grp_start, m.d_n_groups, m.d_ent_dst, m.d_ent_tok,
                                   gpu_groups, gpu_entries, m.d_xq, m.d_exp_scratch, m.d_exp_out, st);
    if (m.promote_stream != nullptr && n_candidates > 0) cudaEventRecord(m.stage_gpu_ev, st);
  }
  if (!jobs.empty()) {
    for (int32_t k = 0; k < L; ++k)
      m.pool_layout.convert(m.h_x_lat + static_cast<int64_t>(k) * LAT,
                            m.host_act.data() + static_cast<uint64_t>(k) * m.act_row_bytes);
    if (pool->begin_batch(m.pool_layout, jobs.data(), static_cast<int>(jobs.size()))) pool->wait_batch();
    if (gpu_groups > 0) {
      for (int32_t p : cpu_pairs)
        cudaMemcpyAsync(m.d_exp_out + static_cast<int64_t>(p) * LAT, m.h_exp_out + static_cast<int64_t>(p) * LAT,
                        sizeof(float) * LAT, cudaMemcpyHostToDevice, st);
    } else {
      cudaMemcpyAsync(m.d_exp_out, m.h_exp_out, sizeof(float) * kRoutes * L * LAT, cudaMemcpyHostToDevice, st);
    }
  }
  if (stage + 1 < m.d.layers && m.hint_rows > 0 && pool->active_workers() > 1) {
    if (!dspark_check(cudaEventSynchronize(m.hint_ev), "stage hint sync", error)) return false;
    pool->clear_rows();
    int32_t listed[kHintList];
    const int32_t n_listed = dspark_hint_list(m.h_hint_ids, m.hint_rows, NE, listed);
    for (int32_t k = 0; k < n_listed; ++k) pool->split_rows(m.pool_layout, m.host_blob(stage + 1, listed[k]));
    m.hint_rows = 0;
    pool->post_rows();
  }
  if (n_candidates > 0 && m.promote_stream != nullptr) {
    if (gpu_groups > 0) cudaStreamWaitEvent(m.promote_stream, m.stage_gpu_ev, 0);
    for (int32_t c = 0; c < n_candidates; ++c) {
      const int32_t e = candidates[c];
      int32_t s = cache.slot_of[static_cast<size_t>(e)];
      if (s < 0) {
        int32_t free_slot = -1, oldest = 0;
        for (int32_t k = 0; k < cache.slots; ++k) {
          if (cache.expert_in[static_cast<size_t>(k)] < 0) {
            free_slot = k;
            break;
          }
          if (cache.stamp[static_cast<size_t>(k)] < cache.stamp[static_cast<size_t>(oldest)]) oldest = k;
        }
        s = free_slot >= 0 ? free_slot : oldest;
        const int32_t previous = cache.expert_in[static_cast<size_t>(s)];
        if (previous >= 0) cache.slot_of[static_cast<size_t>(previous)] = -1;
        cache.expert_in[static_cast<size_t>(s)] = e;
        cache.slot_of[static_cast<size_t>(e)] = s;
      }
      cache.clock += 1;
      cache.stamp[static_cast<size_t>(s)] = cache.clock;
      cudaMemcpyAsync(static_cast<uint8_t*>(cache.arena) + s * cache.blob_bytes, m.host_blob(stage, e),
                      cache.blob_bytes, cudaMemcpyHostToDevice, m.promote_stream);
    }
    cudaEventRecord(m.promote_ev[static_cast<size_t>(stage)], m.promote_stream);
    m.promote_pending[static_cast<size_t>(stage)] = true;
  }
  return true;
}

}  // namespace trevik::models::ernie55
