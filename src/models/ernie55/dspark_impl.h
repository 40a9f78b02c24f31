// The DSpark drafter's record: its copy of the model's hyper-parameters and drafter description,
// its tensors, host experts, stage caches, session entries, streams, events and fixed buffers.
// Shared by the drafter's sources and its tests.
#pragma once

#include <cublas_v2.h>
#include <cuda_runtime.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kernels/cpu/activation_format.h"
#include "kernels/experts/native_expert_layout.h"
#include "models/ernie55/config.h"
#include "models/ernie55/dspark.h"
#include "models/ernie55/kernels/rope.h"

namespace trevik::models::ernie55 {

// success: true; otherwise error = "ernie55 dspark: " + label + ": " + the CUDA error string.
bool dspark_check(cudaError_t result, const char* label, std::string& error);

// The next stage's experts to read ahead from `rows` rows of 8 predicted ids: column by column
// (every row's first choice before any row's second), each valid id once, at most 6. Returns the
// count written to `out`.
int32_t dspark_hint_list(const int32_t* ids, int32_t rows, int32_t n_expert, int32_t* out);

// Makes `device` current when it is not and makes the previous card current again at the end.
class CardGuard {
 public:
  explicit CardGuard(int device);
  ~CardGuard();
  CardGuard(const CardGuard&) = delete;
  CardGuard& operator=(const CardGuard&) = delete;

 private:
  int previous_ = -1;
};

// The model's hyper-parameters the drafter reads.
struct DsparkHyper {
  int32_t n_embd = 0;
  int32_t n_vocab = 0;
  float rms_eps = 1e-6f;
  int32_t n_head = 64;
  int32_t key_length = 512;
  int32_t q_lora_rank = 1024;
  int32_t output_group_count = 8;
  int32_t output_lora_rank = 1024;
  int32_t n_expert_used = 10;
  int32_t expert_ff_length = 2048;
  int32_t expert_latent_length = 2048;
  bool expert_weights_norm = true;
  float expert_gate_softcap = 4.0f;
  float expert_up_softcap = 25.0f;
  int32_t hc_sinkhorn_iterations = 20;
  float hc_eps = 1e-6f;

  static DsparkHyper of(const ErnieConfig& c) {
    DsparkHyper h;
    h.n_embd = c.n_embd;
    h.n_vocab = c.n_vocab;
    h.rms_eps = c.rms_eps;
    h.n_head = c.n_head;
    h.key_length = c.key_length;
    h.q_lora_rank = c.q_lora_rank;
    h.output_group_count = c.output_group_count;
    h.output_lora_rank = c.output_lora_rank;
    h.n_expert_used = c.n_expert_used;
    h.expert_ff_length = c.expert_ff_length;
    h.expert_latent_length = c.expert_latent_length;
    h.expert_weights_norm = c.expert_weights_norm;
    h.expert_gate_softcap = c.expert_gate_softcap;
    h.expert_up_softcap = c.expert_up_softcap;
    h.hc_sinkhorn_iterations = c.hc_sinkhorn_iterations;
    h.hc_eps = c.hc_eps;
    return h;
  }
};

struct Dspark::Impl {
  Impl() = default;
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // A block routes 4 experts a row; the entry buffers hold 8 rows of at least that many.
  int32_t entries_per_row() const { return std::max(h.n_expert_used, 4); }
  const uint8_t* host_blob(int32_t stage, int32_t expert) const;
  bool allocate_buffers(std::string& error);
  // One Q8_0 product over the q8_1 activations already in d_xq.
  void product(const DsparkTensor& weight, float* output, int32_t n_in, int32_t n_out, int32_t rows,
               cudaStream_t on);

  ErnieModel* model = nullptr;
  DsparkHyper h;
  ErnieDsparkMeta d;
  int32_t device = 0;
  RopeTable rope{};
  std::map<std::string, DsparkTensor> tensors;
  uint64_t device_bytes = 0;
  std::vector<uint16_t> markov_w1;
  void* experts_pinned = nullptr;
  std::vector<uint8_t> experts_pageable;
  uint64_t experts_host_bytes = 0;
  kernels::cpu::ActivationFormat pool_layout{};
  uint64_t act_row_bytes = 0;
  kernels::NativeExpertLayout gpu_layout{};
  std::vector<StageCache> stages;
  std::vector<DsparkSession> sessions;
  int32_t next_session = 0;

  cudaStream_t stream = nullptr;
  cudaStream_t promote_stream = nullptr;
  cublasHandle_t cublas = nullptr;
  cudaEvent_t sync_ev = nullptr, ids_ev = nullptr, hint_ev = nullptr;
  cudaEvent_t stage_gpu_ev = nullptr;
  std::vector<cudaEvent_t> promote_ev;
  std::vector<bool> promote_pending;
  cudaEvent_t conf_h_ev = nullptr;

  int32_t* d_pos = nullptr;
  float *d_res_a = nullptr, *d_res_b = nullptr, *d_x_in = nullptr;
  float *d_x_norm = nullptr, *d_sub_out = nullptr, *d_routed_out = nullptr, *d_hcout = nullptr, *d_hnorm = nullptr;
  float* d_mhc_ws = nullptr;
  float* d_mhc_coef = nullptr;
  float *d_qr = nullptr, *d_q = nullptr, *d_attn_o = nullptr, *d_kv = nullptr, *d_gate = nullptr;
  float *d_ff_g = nullptr, *d_ff_u = nullptr, *d_rlogits = nullptr;
  float* d_exp_w = nullptr;
  int32_t* d_exp_ids = nullptr;
  int32_t* d_hint_ids = nullptr;
  float* d_hint_w = nullptr;
  float *d_x_lat = nullptr, *d_exp_out = nullptr, *d_base_logits = nullptr, *d_mbias = nullptr, *d_me = nullptr;
  float* d_amax_v = nullptr;
  int32_t *d_amax_i = nullptr, *d_tok = nullptr;
  void* d_xq = nullptr;
  void* d_exp_scratch = nullptr;
  float* d_conf_h = nullptr;
  uint32_t* d_mhc_cnt = nullptr;
  uint64_t* d_grp_ptr = nullptr;
  int32_t *d_grp_start = nullptr, *d_n_groups = nullptr, *d_ent_dst = nullptr, *d_ent_tok = nullptr;

  float *h_emb = nullptr, *h_x_lat = nullptr, *h_exp_out = nullptr;
  int32_t *h_exp_ids = nullptr, *h_hint_ids = nullptr;
  float* h_me = nullptr;
  int32_t* h_tok = nullptr;
  float* h_conf_h = nullptr;
  uint64_t* h_grp_ptr = nullptr;
  int32_t *h_grp_start = nullptr, *h_n_groups = nullptr, *h_ent_dst = nullptr, *h_ent_tok = nullptr;
  std::vector<void*> device_buffers, host_buffers;

  std::vector<float> conf_tail;
  int32_t pending_rows = 0;
  int32_t pending_session = -1;
  int32_t pending_token = 0;
  std::chrono::steady_clock::time_point pending_start{};
  std::vector<uint8_t> host_act;

  int64_t blocks = 0;
  int64_t cache_hits = 0;
  int64_t cache_lookups = 0;
  double total_ms = 0.0;
  int32_t hint_rows = 0;
};

}  // namespace trevik::models::ernie55
