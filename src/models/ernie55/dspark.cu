// The DSpark drafter's record, its load on the drafter's card, its queries, its session rings and
// its teardown with the statistics line.
#include "models/ernie55/dspark.h"

#include <cublas_v2.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "kernels/mmvq/native_mmvq.h"
#include "models/ernie55/dspark_impl.h"
#include "models/ernie55/kernels/dspark.h"
#include "models/ernie55/kernels/q8x.h"
#include "models/ernie55/model.h"
#include "kernels/dense/row_norm.h"
#include "platform/log.h"

namespace trevik::models::ernie55 {

namespace {

constexpr const char* kTag = "trevik ernie55";
constexpr uint64_t kQ8Tail = 256;
constexpr uint64_t kExpertPiece = 67108864;

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The [n_in, n_out] the drafter's products read of a weight, or {0, 0} for other tensors.
std::pair<uint64_t, uint64_t> product_dims(const std::string& name, const DsparkHyper& h, const ErnieDsparkMeta& d) {
  const uint64_t E = static_cast<uint64_t>(h.n_embd), Q = static_cast<uint64_t>(h.q_lora_rank),
                 K = static_cast<uint64_t>(h.key_length), H = static_cast<uint64_t>(h.n_head),
                 G = static_cast<uint64_t>(std::max(h.output_group_count, 1)),
                 R = static_cast<uint64_t>(h.output_lora_rank), F = static_cast<uint64_t>(h.expert_ff_length),
                 LAT = static_cast<uint64_t>(h.expert_latent_length);
  const struct {
    const char* tail;
    uint64_t n_in, n_out;
  } table[] = {
      {"feature_proj.weight", static_cast<uint64_t>(d.target_layers.size()) * E, E},
      {"attn_q_a.weight", E, Q},
      {"attn_q_b.weight", Q, H * K},
      {"attn_kv.weight", E, K},
      {"attn_gate.weight", Q, R * G},
      {"attn_output_a.weight", H / G * K, R * G},
      {"attn_output_b.weight", R * G, E},
      {"ffn_routed_down.weight", E, LAT},
      {"ffn_routed_up.weight", LAT, E},
      {"ffn_gate_shexp.weight", E, F},
      {"ffn_up_shexp.weight", E, F},
      {"ffn_down_shexp.weight", F, E},
      {"markov_w2.weight", static_cast<uint64_t>(d.markov_rank), static_cast<uint64_t>(h.n_vocab)},
      {"ffn_gate_inp.weight", E, 2 * static_cast<uint64_t>(d.n_expert)},
  };
  for (const auto& t : table)
    if (ends_with(name, t.tail)) return {t.n_in, t.n_out};
  return {0, 0};
}

}  // namespace

bool dspark_check(cudaError_t result, const char* label, std::string& error) {
  if (result == cudaSuccess) return true;
  error = std::string("ernie55 dspark: ") + label + ": " + cudaGetErrorString(result);
  cudaGetLastError();
  return false;
}

CardGuard::CardGuard(int device) {
  if (cudaGetDevice(&previous_) != cudaSuccess) previous_ = -1;
  if (previous_ != device) cudaSetDevice(device);
}
CardGuard::~CardGuard() {
  int now = -1;
  if (previous_ >= 0 && cudaGetDevice(&now) == cudaSuccess && now != previous_) cudaSetDevice(previous_);
}

void StageCache::init(int32_t slot_count, int32_t n_expert, uint64_t blob) {
  slots = slot_count;
  blob_bytes = blob;
  slot_of.assign(static_cast<size_t>(std::max(n_expert, 0)), -1);
  expert_in.assign(static_cast<size_t>(std::max(slot_count, 0)), -1);
  stamp.assign(static_cast<size_t>(std::max(slot_count, 0)), 0);
  misses.assign(static_cast<size_t>(std::max(n_expert, 0)), 0);
  clock = 0;
}

uint64_t ErnieConfig::dspark_device_bytes(int32_t cache_slots) const {
  uint64_t total = 0;
  for (const auto& [name, t] : dspark.tensors) {
    if (name == "markov_w1.weight") continue;
    total += t.type == 0 && ends_with(name, "ffn_gate_inp.weight") ? t.bytes / 2 : t.bytes;
  }
  const int64_t slots = std::clamp<int64_t>(cache_slots, 0, dspark.n_expert);
  return total + static_cast<uint64_t>(dspark.layers) * dspark.blob_bytes * static_cast<uint64_t>(slots) + 268435456ull;
}

Dspark::Dspark(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Dspark::~Dspark() = default;

Dspark::Impl::~Impl() {
  CardGuard card(device);
  if (promote_stream != nullptr) cudaStreamSynchronize(promote_stream);
  if (stream != nullptr) cudaStreamSynchronize(stream);
  if (blocks > 0) {
    const double rate = cache_lookups > 0 ? 100.0 * static_cast<double>(cache_hits) / static_cast<double>(cache_lookups)
                                          : 0.0;
    platform::log_info(kTag, "dspark stats: %lld blocks, %.2f ms/block, gpu-cache hit=%.1f%% (%lld/%lld)",
                       static_cast<long long>(blocks), total_ms / static_cast<double>(blocks), rate,
                       static_cast<long long>(cache_hits), static_cast<long long>(cache_lookups));
  }
  for (cudaEvent_t e : promote_ev)
    if (e != nullptr) cudaEventDestroy(e);
  if (stage_gpu_ev != nullptr) cudaEventDestroy(stage_gpu_ev);
  if (promote_stream != nullptr) cudaStreamDestroy(promote_stream);
  for (auto& [name, t] : tensors) cudaFree(t.data);
  if (experts_pinned != nullptr) cudaFreeHost(experts_pinned);
  for (StageCache& s : stages)
    if (s.arena != nullptr) cudaFree(s.arena);
  for (DsparkSession& s : sessions)
    for (void* r : s.rings) cudaFree(r);
  for (void* p : device_buffers) cudaFree(p);
  for (void* p : host_buffers) cudaFreeHost(p);
  for (cudaEvent_t e : {sync_ev, ids_ev, hint_ev, conf_h_ev})
    if (e != nullptr) cudaEventDestroy(e);
  if (cublas != nullptr) cublasDestroy(cublas);
  if (stream != nullptr) cudaStreamDestroy(stream);
}

const uint8_t* Dspark::Impl::host_blob(int32_t stage, int32_t expert) const {
  const uint8_t* base = experts_pinned != nullptr ? static_cast<const uint8_t*>(experts_pinned) : experts_pageable.data();
  return base + static_cast<uint64_t>(stage) * d.stage_stride + static_cast<uint64_t>(expert) * d.blob_bytes;
}

std::unique_ptr<Dspark> Dspark::load(ErnieModel& model, int32_t file, core::LoadPlan& plan, int32_t session_slots,
                                     int32_t cache_slots, std::string& error) {
  const ErnieConfig& cfg = model.cfg;
  if (!cfg.dspark.present) {
    error = "ernie55 dspark: pack has no dspark section";
    return nullptr;
  }
  auto owned = std::make_unique<Impl>();
  Impl& m = *owned;
  m.model = &model;
  m.h = DsparkHyper::of(cfg);
  m.d = cfg.dspark;
  const DsparkHyper& h = m.h;
  const ErnieDsparkMeta& d = m.d;
  m.device = model.split_cut > 0 && model.second_device >= 0 ? model.second_device : model.main_device;
  CardGuard card(m.device);
  if (d.block_size < 1 || d.block_size > 7) {
    error = "ernie55 dspark: unsupported block_size " + std::to_string(d.block_size);
    return nullptr;
  }
  // The Markov matrix is read in blocks of 32 values.
  if (d.markov_rank < 32 || d.markov_rank % 32 != 0) {
    error = "ernie55 dspark: markov_w2.weight shape/type mismatch";
    return nullptr;
  }
  m.rope = rope_table_plain(d.rope_theta);
  std::string why;
  if (!kernels::cpu::check_native_experts(39, 39, h.expert_latent_length, h.expert_ff_length, &m.pool_layout, &why,
                                          0.0f)) {
    error = "ernie55 dspark: " + why;
    return nullptr;
  }
  m.pool_layout.activation.gate_softcap = h.expert_gate_softcap;
  m.pool_layout.activation.up_softcap = h.expert_up_softcap;
  kernels::native_expert_layout(m.gpu_layout, 39, 39, h.expert_latent_length, h.expert_ff_length, 0.0f, -1);
  m.gpu_layout.gate_softcap = h.expert_gate_softcap;
  m.gpu_layout.up_softcap = h.expert_up_softcap;
  m.act_row_bytes = m.pool_layout.gate_act_bytes;

  const int32_t slots = std::clamp(cache_slots, 0, d.n_expert);
  m.stages.resize(static_cast<size_t>(std::max(d.layers, 0)));
  for (StageCache& s : m.stages) {
    s.init(slots, d.n_expert, d.blob_bytes);
    if (slots > 0) {
      const uint64_t bytes = static_cast<uint64_t>(slots) * d.blob_bytes;
      if (!dspark_check(cudaMalloc(&s.arena, bytes), "dspark gpu cache", error)) return nullptr;
      m.device_bytes += bytes;
    }
  }

  if (!dspark_check(cudaStreamCreate(&m.stream), "stream", error)) return nullptr;
  for (cudaEvent_t* e : {&m.sync_ev, &m.ids_ev, &m.hint_ev})
    if (!dspark_check(cudaEventCreateWithFlags(e, cudaEventDisableTiming), "event", error)) return nullptr;
  if (slots > 0) {
    if (!dspark_check(cudaStreamCreateWithFlags(&m.promote_stream, cudaStreamNonBlocking), "promote_stream", error) ||
        !dspark_check(cudaEventCreateWithFlags(&m.stage_gpu_ev, cudaEventDisableTiming), "stage_gpu_ev", error))
      return nullptr;
    m.promote_ev.assign(m.stages.size(), nullptr);
    for (cudaEvent_t& e : m.promote_ev)
      if (!dspark_check(cudaEventCreateWithFlags(&e, cudaEventDisableTiming), "promote_ev", error)) return nullptr;
    m.promote_pending.assign(m.stages.size(), false);
  }

  if (cublasCreate(&m.cublas) != CUBLAS_STATUS_SUCCESS) {
    m.cublas = nullptr;
    error = "ernie55 dspark: cublasCreate failed";
    return nullptr;
  }
  cublasSetStream(m.cublas, m.stream);
  m.conf_tail.assign(static_cast<size_t>(d.markov_rank), 0.0f);

  for (const auto& [name, t] : d.tensors) {
    core::CopyItem item;
    item.file = file;
    item.source_offset = t.offset;
    item.length = t.bytes;
    if (name == "markov_w1.weight") {
      if (t.type != 30 || t.shape.size() != 2 || t.shape[0] != static_cast<uint64_t>(d.markov_rank) ||
          t.shape[1] != static_cast<uint64_t>(h.n_vocab) ||
          t.bytes != static_cast<uint64_t>(d.markov_rank) * static_cast<uint64_t>(h.n_vocab) * 2) {
        error = "ernie55 dspark: markov_w1.weight shape/type mismatch";
        return nullptr;
      }
      m.markov_w1.assign(t.bytes / 2, 0);
      item.host_destination = m.markov_w1.data();
      item.output_bytes = t.bytes;
      plan.add_item(item);
      continue;
    }
    int32_t type = static_cast<int32_t>(t.type);
    uint64_t bytes = t.bytes;
    const bool router = ends_with(name, "ffn_gate_inp.weight");
    if (router && type == 0) {
      bool exact = false;
      if (!read_f_tensor(model.pack_fd, t.offset, t.bytes, exact, error)) return nullptr;
      if (exact) {
        type = 30;
        bytes = t.bytes / 2;
        item.conversion = static_cast<uint8_t>(core::LoadConversion::f32_to_bf16);
      }
    }
    // The products read every projection as a Q8_0 matrix and every router as an F32 or BF16
    // one, of the shape the model's geometry gives.
    const auto [n_in, n_out] = product_dims(name, h, d);
    if (n_in != 0) {
      const uint64_t want = type == 8 ? n_in / 32 * 34 * n_out : type == 30 ? n_in * n_out * 2 : n_in * n_out * 4;
      const bool typed = router ? (type == 0 || type == 30) : type == 8;
      if (!typed || t.shape.size() != 2 || t.shape[0] != n_in || t.shape[1] != n_out || n_in % 32 != 0 ||
          bytes != want) {
        error = "ernie55 dspark: " + name + " shape/type mismatch";
        return nullptr;
      }
    }
    if (name == "conf_proj.weight" &&
        (type != 0 || t.bytes < (static_cast<uint64_t>(h.n_embd) + static_cast<uint64_t>(d.markov_rank)) * 4)) {
      error = "ernie55 dspark: conf_proj.weight shape/type mismatch";
      return nullptr;
    }
    const uint64_t extra = type == 8 ? kQ8Tail : 0;
    DsparkTensor entry;
    entry.type = type;
    entry.bytes = bytes;
    entry.shape.assign(t.shape.begin(), t.shape.end());
    if (!dspark_check(cudaMalloc(&entry.data, bytes + extra), name.c_str(), error)) return nullptr;
    m.tensors[name] = entry;
    if (extra != 0 &&
        !dspark_check(cudaMemset(static_cast<uint8_t*>(entry.data) + bytes, 0, extra), name.c_str(), error))
      return nullptr;
    item.device_destination = reinterpret_cast<uint64_t>(entry.data);
    item.destination_device = m.device;
    item.output_bytes = bytes;
    plan.add_item(item);
    if (name == "conf_proj.weight") {
      core::CopyItem tail;
      tail.file = file;
      const uint64_t n = static_cast<uint64_t>(d.markov_rank) * 4;
      tail.source_offset = t.offset + t.bytes - n;
      tail.length = n;
      tail.host_destination = m.conf_tail.data();
      tail.output_bytes = n;
      plan.add_item(tail);
    }
    m.device_bytes += bytes + extra;
  }

  // The routed experts stay in host memory, pinned when promotions copy from them.
  m.experts_host_bytes = d.experts_bytes;
  if (slots > 0 && d.experts_bytes > 0) {
    if (cudaHostAlloc(&m.experts_pinned, d.experts_bytes, cudaHostAllocDefault) != cudaSuccess) {
      cudaGetLastError();
      m.experts_pinned = nullptr;
      platform::log_warning(kTag, "dspark: %.1f GiB of draft experts in pageable RAM (host pinning declined)",
                            static_cast<double>(d.experts_bytes) / 1073741824.0);
    }
  }
  if (m.experts_pinned == nullptr) m.experts_pageable.assign(d.experts_bytes, 0);
  uint8_t* experts = m.experts_pinned != nullptr ? static_cast<uint8_t*>(m.experts_pinned) : m.experts_pageable.data();
  for (uint64_t done = 0; done < d.experts_bytes; done += kExpertPiece) {
    core::CopyItem item;
    item.file = file;
    item.source_offset = d.experts_offset + done;
    item.length = std::min(kExpertPiece, d.experts_bytes - done);
    item.host_destination = experts + done;
    item.output_bytes = item.length;
    plan.add_item(item);
  }

  m.sessions.resize(static_cast<size_t>(std::max(session_slots, 1)));
  const uint64_t ring_bytes = static_cast<uint64_t>(kRingSlots) * static_cast<uint64_t>(h.key_length) * 2;
  for (DsparkSession& s : m.sessions) {
    s.rings.assign(m.stages.size(), nullptr);
    for (void*& r : s.rings) {
      if (!dspark_check(cudaMalloc(&r, ring_bytes), "ctx_ring", error) ||
          !dspark_check(cudaMemsetAsync(r, 0, ring_bytes, m.stream), "ctx_ring", error))
        return nullptr;
      m.device_bytes += ring_bytes;
    }
  }
  if (!m.allocate_buffers(error)) return nullptr;
  return std::make_unique<Dspark>(std::move(owned));
}

bool Dspark::Impl::allocate_buffers(std::string& error) {
  const uint64_t R = 8;
  const uint64_t E = 8 * static_cast<uint64_t>(entries_per_row());
  const int64_t G = std::max(h.output_group_count, 1);
  const int64_t A = h.n_head / G * h.key_length;
  const int64_t fw = static_cast<int64_t>(d.target_layers.size()) * h.n_embd;
  const int64_t W = std::max({fw, static_cast<int64_t>(h.n_embd), static_cast<int64_t>(h.output_lora_rank) * G,
                              static_cast<int64_t>(h.expert_ff_length), static_cast<int64_t>(h.q_lora_rank),
                              static_cast<int64_t>(h.expert_latent_length), static_cast<int64_t>(d.markov_rank)});
  const uint64_t f = 4;
  const auto dev = [&](void** p, uint64_t bytes, const char* label) {
    if (!dspark_check(cudaMalloc(p, std::max<uint64_t>(bytes, 4)), label, error)) return false;
    device_buffers.push_back(*p);
    return true;
  };
  const auto host = [&](void** p, uint64_t bytes, const char* label) {
    if (!dspark_check(cudaHostAlloc(p, std::max<uint64_t>(bytes, 4), cudaHostAllocPortable), label, error))
      return false;
    host_buffers.push_back(*p);
    return true;
  };
  const uint64_t xq = std::max<uint64_t>(
      kernels::native_q8_1_bytes(static_cast<int32_t>(A), 1) * static_cast<uint64_t>(G) * R,
      kernels::native_q8_1_bytes(static_cast<int32_t>(W), static_cast<int32_t>(R)));
  const uint64_t embd = static_cast<uint64_t>(h.n_embd);
  const struct {
    void** p;
    uint64_t bytes;
    const char* label;
  } device_table[] = {
      {reinterpret_cast<void**>(&d_pos), 8 * 4, "d_pos"},
      {reinterpret_cast<void**>(&d_res_a), 4 * R * embd * f, "d_res_a"},
      {reinterpret_cast<void**>(&d_res_b), 4 * R * embd * f, "d_res_b"},
      {reinterpret_cast<void**>(&d_x_in), R * static_cast<uint64_t>(std::max<int64_t>(h.n_embd, A)) * f, "d_x_in"},
      {reinterpret_cast<void**>(&d_x_norm), R * embd * f, "d_x_norm"},
      {reinterpret_cast<void**>(&d_sub_out), R * embd * f, "d_sub_out"},
      {reinterpret_cast<void**>(&d_routed_out), R * embd * f, "d_routed_out"},
      {reinterpret_cast<void**>(&d_hcout), R * embd * f, "d_hcout"},
      {reinterpret_cast<void**>(&d_hnorm), R * embd * f, "d_hnorm"},
      {reinterpret_cast<void**>(&d_mhc_ws), mhc_workspace_bytes(static_cast<int64_t>(R)), "d_mhc_ws"},
      {reinterpret_cast<void**>(&d_mhc_coef), R * 24 * f, "d_mhc_coef"},
      {reinterpret_cast<void**>(&d_qr), R * static_cast<uint64_t>(h.q_lora_rank) * f, "d_qr"},
      {reinterpret_cast<void**>(&d_q), R * static_cast<uint64_t>(h.n_head) * h.key_length * f, "d_q"},
      {reinterpret_cast<void**>(&d_attn_o), R * static_cast<uint64_t>(h.n_head) * h.key_length * f, "d_attn_o"},
      {reinterpret_cast<void**>(&d_kv), R * static_cast<uint64_t>(h.key_length) * f, "d_kv"},
      {reinterpret_cast<void**>(&d_gate), R * static_cast<uint64_t>(h.output_lora_rank) * static_cast<uint64_t>(G) * f, "d_gate"},
      {reinterpret_cast<void**>(&d_ff_g), R * static_cast<uint64_t>(h.expert_ff_length) * f, "d_ff_g"},
      {reinterpret_cast<void**>(&d_ff_u), R * static_cast<uint64_t>(h.expert_ff_length) * f, "d_ff_u"},
      {reinterpret_cast<void**>(&d_rlogits), R * 2 * static_cast<uint64_t>(d.n_expert) * f, "d_rlogits"},
      {reinterpret_cast<void**>(&d_exp_w), E * f, "d_exp_w"},
      {reinterpret_cast<void**>(&d_exp_ids), E * 4, "d_exp_ids"},
      {reinterpret_cast<void**>(&d_hint_ids), 64 * 4, "d_hint_ids"},
      {reinterpret_cast<void**>(&d_hint_w), 64 * f, "d_hint_w"},
      {reinterpret_cast<void**>(&d_x_lat), R * static_cast<uint64_t>(h.expert_latent_length) * f, "d_x_lat"},
      {reinterpret_cast<void**>(&d_exp_out), E * static_cast<uint64_t>(h.expert_latent_length) * f, "d_exp_out"},
      {reinterpret_cast<void**>(&d_base_logits), 7 * static_cast<uint64_t>(h.n_vocab) * f, "d_base_logits"},
      {reinterpret_cast<void**>(&d_mbias), static_cast<uint64_t>(h.n_vocab) * f, "d_mbias"},
      {reinterpret_cast<void**>(&d_me), static_cast<uint64_t>(d.markov_rank) * f, "d_me"},
      {reinterpret_cast<void**>(&d_amax_v), 256 * f, "d_amax_v"},
      {reinterpret_cast<void**>(&d_amax_i), 256 * 4, "d_amax_i"},
      {reinterpret_cast<void**>(&d_tok), 4, "d_tok"},
      {&d_xq, xq, "d_xq"},
      {&d_exp_scratch, static_cast<uint64_t>(kernels::native_expert_grouped_bytes(static_cast<int64_t>(E), h.expert_ff_length)),
       "d_exp_scratch"},
      {reinterpret_cast<void**>(&d_conf_h), 7 * f, "d_conf_h"},
      {reinterpret_cast<void**>(&d_mhc_cnt), 7 * 4, "d_mhc_cnt"},
      {reinterpret_cast<void**>(&d_grp_ptr), E * 8, "d_grp_ptr"},
      {reinterpret_cast<void**>(&d_grp_start), (E + 1) * 4, "d_grp_start"},
      {reinterpret_cast<void**>(&d_n_groups), 4, "d_n_groups"},
      {reinterpret_cast<void**>(&d_ent_dst), E * 4, "d_ent_dst"},
      {reinterpret_cast<void**>(&d_ent_tok), E * 4, "d_ent_tok"},
  };
  for (const auto& b : device_table)
    if (!dev(b.p, b.bytes, b.label)) return false;
  const struct {
    void** p;
    uint64_t bytes;
    const char* label;
  } host_table[] = {
      {reinterpret_cast<void**>(&h_emb), R * embd * f, "h_emb"},
      {reinterpret_cast<void**>(&h_x_lat), R * static_cast<uint64_t>(h.expert_latent_length) * f, "h_x_lat"},
      {reinterpret_cast<void**>(&h_exp_out), E * static_cast<uint64_t>(h.expert_latent_length) * f, "h_exp_out"},
      {reinterpret_cast<void**>(&h_exp_ids), E * 4, "h_exp_ids"},
      {reinterpret_cast<void**>(&h_hint_ids), 64 * 4, "h_hint_ids"},
      {reinterpret_cast<void**>(&h_me), static_cast<uint64_t>(d.markov_rank) * f, "h_me"},
      {reinterpret_cast<void**>(&h_tok), 4, "h_tok"},
      {reinterpret_cast<void**>(&h_conf_h), 7 * f, "h_conf_h"},
      {reinterpret_cast<void**>(&h_grp_ptr), E * 8, "h_grp_ptr"},
      {reinterpret_cast<void**>(&h_grp_start), (E + 1) * 4, "h_grp_start"},
      {reinterpret_cast<void**>(&h_n_groups), 4, "h_n_groups"},
      {reinterpret_cast<void**>(&h_ent_dst), E * 4, "h_ent_dst"},
      {reinterpret_cast<void**>(&h_ent_tok), E * 4, "h_ent_tok"},
  };
  for (const auto& b : host_table)
    if (!host(b.p, b.bytes, b.label)) return false;
  if (!dspark_check(cudaEventCreateWithFlags(&conf_h_ev, cudaEventDisableTiming), "conf_h_ev", error) ||
      !dspark_check(cudaMemset(d_mhc_cnt, 0, 7 * 4), "d_mhc_cnt", error))
    return false;
  host_act.assign(act_row_bytes * 8, 0);
  return true;
}

int32_t Dspark::block_size() const { return impl_->d.block_size; }
int32_t Dspark::stage_count() const { return impl_->d.layers; }
int32_t Dspark::device() const { return impl_->device; }
uint64_t Dspark::device_bytes() const { return impl_->device_bytes; }
uint64_t Dspark::host_bytes() const { return impl_->experts_host_bytes + impl_->markov_w1.size() * 2; }
int64_t Dspark::feature_width() const {
  return static_cast<int64_t>(impl_->d.target_layers.size()) * impl_->h.n_embd;
}

int32_t Dspark::target_index(int32_t layer) const {
  const std::vector<int32_t>& t = impl_->d.target_layers;
  for (size_t i = 0; i < t.size(); ++i)
    if (t[i] == layer) return static_cast<int32_t>(i);
  return -1;
}

int32_t Dspark::claim_session() {
  if (impl_->next_session >= static_cast<int32_t>(impl_->sessions.size())) return -1;
  return impl_->next_session++;
}

const DsparkTensor* Dspark::tensor(const std::string& name, std::string& error) const {
  auto it = impl_->tensors.find(name);
  if (it == impl_->tensors.end()) {
    error = "ernie55 dspark: missing tensor " + name;
    return nullptr;
  }
  return &it->second;
}

const DsparkTensor* Dspark::layer_tensor(int32_t stage, const std::string& name, std::string& error) const {
  return tensor("blk." + std::to_string(stage) + "." + name, error);
}

void Dspark::project(const DsparkTensor& weight, const float* input, float* output, int32_t n_in, int32_t n_out,
                     int32_t rows, cudaStream_t stream) {
  kernels::native_quantize_q8_1(input, static_cast<kernels::Q81Block*>(impl_->d_xq), n_in, rows, stream);
  impl_->product(weight, output, n_in, n_out, rows, stream);
}

void Dspark::Impl::product(const DsparkTensor& weight, float* output, int32_t n_in, int32_t n_out, int32_t rows,
                           cudaStream_t on) {
  Q8xMatrix mat;
  mat.weights = weight.data;
  mat.x = static_cast<const Q81*>(d_xq);
  mat.y = output;
  mat.rows = n_out;
  q8x_mmvq_batch(&mat, 1, n_in, rows, on);
}

bool Dspark::window_features(int32_t session, int64_t start, int32_t rows, const float* features, cudaStream_t stream,
                             std::string& error) {
  Impl& m = *impl_;
  if (rows < 1) return true;
  if (session < 0 || session >= static_cast<int32_t>(m.sessions.size())) {
    error = "ernie55 dspark: invalid window";
    return false;
  }
  CardGuard card(m.device);
  const DsparkTensor* proj = tensor("feature_proj.weight", error);
  if (proj == nullptr) return false;
  const DsparkTensor* norm = tensor("feature_norm.weight", error);
  if (norm == nullptr) return false;
  DsparkSession& s = m.sessions[static_cast<size_t>(session)];
  const int32_t fw = static_cast<int32_t>(feature_width());
  // Without a caller's stream the work goes on the drafter's own (the products need one).
  if (stream == nullptr) stream = m.stream;
  for (int32_t u = 0; u < rows; u += 8) {
    const int32_t n = std::min(8, rows - u);
    project(*proj, features + static_cast<int64_t>(u) * fw, m.d_x_norm, fw, m.h.n_embd, n, stream);
    kernels::row_rms_norm(m.d_x_norm, static_cast<const float*>(norm->data), n, m.h.n_embd, m.h.rms_eps, m.d_x_norm,
                          stream);
    for (int32_t i = 0; i < m.d.layers; ++i) {
      const DsparkTensor* kv = layer_tensor(i, "attn_kv.weight", error);
      if (kv == nullptr) return false;
      const DsparkTensor* kv_norm = layer_tensor(i, "attn_kv_a_norm.weight", error);
      if (kv_norm == nullptr) return false;
      project(*kv, m.d_x_norm, m.d_kv, m.h.n_embd, m.h.key_length, n, stream);
      dspark_kv_ctx_store(m.d_kv, static_cast<const float*>(kv_norm->data), start + u, n, m.h.key_length, kRingSlots,
                          m.h.rms_eps, m.rope, s.rings[static_cast<size_t>(i)], stream);
    }
  }
  if ((s.hi == 0 && start > 0) || (s.hi != 0 && s.hi < start)) s.lo = start;
  s.hi = start + rows;
  if (s.hi - s.lo > kRingSlots) s.lo = s.hi - kRingSlots;
  return true;
}

void Dspark::rewind(int32_t session, int64_t p) {
  if (session < 0 || session >= static_cast<int32_t>(impl_->sessions.size())) return;
  DsparkSession& s = impl_->sessions[static_cast<size_t>(session)];
  if (p <= s.lo) {
    s.lo = s.hi = p;
  } else if (p < s.hi) {
    s.hi = p;
  }
}

void Dspark::reset_session(int32_t session) {
  if (session < 0 || session >= static_cast<int32_t>(impl_->sessions.size())) return;
  if (impl_->pending_session == session) {
    impl_->pending_rows = 0;
    impl_->pending_session = -1;
  }
  DsparkSession& s = impl_->sessions[static_cast<size_t>(session)];
  s.lo = s.hi = 0;
}

}  // namespace trevik::models::ernie55
