// The ernie55 forward on the live card: the inputs, every layer's hyper-connection mixes,
// attention (HCA compressed or MLA with the sparse indexer), the dense or routed feed-forward,
// the plain decode MoE over the expert tier's homes, and the output head.
#include <cuda_runtime.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/expert_tier.h"
#include "kernels/decode_moe/native_router.h"
#include "kernels/dense/row_norm.h"
#include "kernels/elementwise.h"
#include "kernels/signal_kernels.h"
#include "kernels/experts/expert_kernels.h"
#include "kernels/mmvq/native_mmvq.h"
#include "models/ernie55/kernels/dspark.h"
#include "models/ernie55/kernels/hca.h"
#include "models/ernie55/kernels/mla.h"
#include "models/ernie55/kernels/ops.h"
#include "models/ernie55/kernels/q8x.h"
#include "models/ernie55/kernels/rope.h"
#include "models/ernie55/session_impl.h"
#include "platform/progress_record.h"

namespace trevik::models::ernie55 {

namespace {

constexpr int kPiece = 128;

ProductWeight weight(const DeviceTensor* t) {
  return {t->data, t->type, t->bytes};
}

const float* f32(const DeviceTensor* t) {
  return static_cast<const float*>(t->data);
}

// The Q8_0 bytes of `rows` rows of `width` values.
uint64_t q8_0_rows_bytes(int64_t rows, int64_t width) {
  return static_cast<uint64_t>(rows) * static_cast<uint64_t>(width / 32) * 34;
}

}  // namespace

const DeviceTensor* ErnieSession::tensor(const std::string& name, std::string& error) const {
  const DeviceTensor* t = model_.tensor(name);
  if (t == nullptr) error = "ernie55: missing tensor " + name;
  return t;
}

const DeviceTensor* ErnieSession::layer_tensor(int layer, const std::string& suffix, std::string& error) const {
  return tensor("blk." + std::to_string(layer) + "." + suffix, error);
}

bool ErnieSession::forward(const int32_t* ids, int64_t position, int n, bool want_head, int first, int end,
                           std::string& error, bool prompt_moe) {
  const int E = cfg_.n_embd;
  cudaStream_t st = live_.stream;
  forward_position_ = position;
  prompt_moe_ = prompt_moe && live_.prompt.active;
  const int room = live_.prompt.active ? std::max(live_.prompt.wide ? live_.prompt.rows : kPiece, kPiece) : kPiece;
  if (n > room || (n > 8 && prompt_moe && !prompt_moe_)) {
    error = "ernie55: a forward of " + std::to_string(n) + " rows without room for them";
    return false;
  }
  if (!inputs_staged_) {
    if (first != 0) {
      if (!cuda_ok(cudaMemcpyAsync(buf("d_pos"), host_pos_.data(), static_cast<size_t>(n) * 4,
                                   cudaMemcpyHostToDevice, st),
                   "d_pos", error))
        return false;
    } else {
      for (int i = 0; i < n; ++i) {
        host_pos_[static_cast<size_t>(i)] = static_cast<int32_t>(position + i);
        if (!model_.embedding_row(ids[i], host_embd_.data() + static_cast<size_t>(i) * E)) {
          error = "ernie55: token id out of vocabulary range";
          return false;
        }
      }
      if (!cuda_ok(cudaMemcpyAsync(buf("d_pos"), host_pos_.data(), static_cast<size_t>(n) * 4,
                                   cudaMemcpyHostToDevice, st),
                   "d_pos", error) ||
          !cuda_ok(cudaMemcpyAsync(buf("d_x_in"), host_embd_.data(), static_cast<size_t>(n) * E * 4,
                                   cudaMemcpyHostToDevice, st),
                   "d_x_in", error))
        return false;
      broadcast_streams(buf("d_x_in"), n, E, buf("d_res_a"), st);
    }
  } else if (first == 0) {
    broadcast_streams(buf("d_x_in"), n, E, buf("d_res_a"), st);
  }
  // Windows (the head or staged inputs) route by the tier's residency when it asks for lossy
  // routing; a call without staged inputs refreshes the tier's flags first.
  core::ExpertTier* lossy_tier = tier(live_card_);
  lossy_routing_ = (want_head || inputs_staged_) && !prompt_moe_ && lossy_tier != nullptr &&
                   (lossy_tier->route_tail_skip > 0 || lossy_tier->route_prior > 0);
  if (lossy_routing_ && !inputs_staged_) lossy_tier->refresh_route_flags(st);
  // A chunk that reads the ring starts from empty halves: the first MoE layer fills its own.
  PromptRing& ring = live_.ring;
  const bool ring_chunk = prompt_moe_ && ring.ring != nullptr && n >= ring_rows_;
  if (ring_chunk) {
    join_ring_fills();
    ring.half_layers[0] = ring.half_layers[1] = -1;
  }
  // Windows of up to 8 rows (and 128 picks) on cards that all have a tier run as graphs: the
  // dense layers as one, each MoE layer as two around the host's expert hand-off, the head.
  graph_mode_ = live_.graphs_on && graphs_allowed_ && !prompt_moe_ && n <= 8 && cfg_.n_expert_used * n <= 128;
  GraphSegment prefix;
  bool prefix_begun = false;
  for (int layer = first; layer < end; ++layer) {
    if (graph_mode_ && layer < cfg_.first_k_dense_replace) {
      if (!prefix_begun) {
        prefix_begun = true;
        if (!prefix.begin(*this, &live_.prefix_graphs[static_cast<size_t>(n - 1)], error)) return false;
      }
      if (prefix.replayed) continue;
    } else if (prefix.capturing && !prefix.end(error, true)) {
      return false;
    }
    if (prompt_moe_) {
      // The watchdog sees the prompt chunk move layer by layer.
      platform::ProgressRecord& progress = platform::progress_record();
      platform::progress_step();
      progress.layers_served.fetch_add(1, std::memory_order_relaxed);
      platform::watchdog_stage("ernie55 prompt chunk: layer", layer, position);
      progress.stage_start.store(platform::steady_ms(), std::memory_order_relaxed);
    }
    // The first MoE layer's experts load while the dense layers run.
    if (layer == first && ring_chunk && ring.half_layers[0] != 0) start_ring_fill(0);
    // The next prompt layer's peer work is queued a layer ahead; the card's first MoE layer
    // queues its own here.
    if (prompt_moe_ && layer == first_moe_layer() && n >= share_rows_) prepare_peer_share(0, tier(live_card_));
    if (!layer_forward(layer, n, error)) return false;
  }
  if (prefix.capturing && !prefix.end(error, true)) return false;
  if (want_head) {
    GraphSegment head;
    const bool graphs = live_.graphs_on && graphs_allowed_ && n <= 8;
    if (!head.begin(*this, graphs ? &live_.head_graphs[static_cast<size_t>(n)] : nullptr, error)) return false;
    if (!head.replayed && (!head_forward(n, error) || !head.end(error, true))) return false;
  }
  return cuda_ok(cudaGetLastError(), "the forward's launches", error);
}

bool ErnieSession::layer_forward(int layer, int n, std::string& error) {
  const int E = cfg_.n_embd;
  cudaStream_t st = live_.stream;
  const float eps = cfg_.rms_eps;
  const bool dense = layer < cfg_.first_k_dense_replace;
  // A MoE layer's graph form: part A from the attention mix through the router, the shared
  // expert and the doorbell; the hand-off; part B the routed-up product and the mix back.
  const bool moe_graph = graph_mode_ && !dense;
  GraphSegment part_a, part_b;
  auto& pair = moe_graph ? live_.layer_graphs[static_cast<size_t>(n - 1) * cfg_.block_count + layer]
                         : live_.layer_graphs[0];
  if (moe_graph && !part_a.begin(*this, &pair.first, error)) return false;
  // One mix in: coefficients, the pre sum and the norm; up to 8 rows fused with the q8_1 columns.
  const auto mix = [&](const char* prefix, const char* norm, const float* res) -> bool {
    const DeviceTensor* fn = layer_tensor(layer, std::string(prefix) + "fn.weight", error);
    const DeviceTensor* scale = fn ? layer_tensor(layer, std::string(prefix) + "scale.weight", error) : nullptr;
    const DeviceTensor* base = scale ? layer_tensor(layer, std::string(prefix) + "base.weight", error) : nullptr;
    const DeviceTensor* nw = base ? layer_tensor(layer, norm, error) : nullptr;
    if (nw == nullptr) return false;
    if (n > 8) {
      mhc_mixes(res, f32(fn), f32(scale), f32(base), n, E, eps, cfg_.hc_eps, cfg_.hc_sinkhorn_iterations,
                buf("d_mhc_ws"), buf("d_mhc_coef"), st);
      mhc_pre(res, buf("d_mhc_coef"), 24, n, E, buf("d_x_in"), st);
      kernels::row_rms_norm(buf("d_x_in"), f32(nw), n, E, eps, buf("d_x_norm"), st);
    } else {
      mhc_pre_norm(res, f32(fn), f32(scale), f32(base), n, E, eps, cfg_.hc_eps, cfg_.hc_sinkhorn_iterations,
                   f32(nw), eps, buf("d_mhc_ws"), static_cast<uint32_t*>(live_.buffer("d_mhc_cnt")),
                   buf("d_mhc_coef"), buf("d_x_norm"), static_cast<Q81*>(live_.buffer("d_xq")), st);
    }
    return true;
  };
  if (!part_a.replayed) {
    if (!mix("hc_attn_", "attn_norm.weight", buf("d_res_a"))) return false;
    const bool hca = cfg_.compress_ratios[static_cast<size_t>(layer)] >= 1;
    if (!(hca ? attend_hca(layer, n, error) : attend_dsa(layer, n, error))) return false;
    mhc_post(buf("d_sub_out"), buf("d_res_a"), buf("d_mhc_coef"), 24, n, E, buf("d_res_b"), st);
    if (!mix("hc_ffn_", "ffn_norm.weight", buf("d_res_b"))) return false;
    const bool ok = dense       ? feed_forward_dense(layer, n, error)
                    : moe_graph ? moe_graph_part_a(layer, n, error)
                                : feed_forward_moe(layer, n, error);
    if (!ok || !part_a.end(error, true)) return false;
  }
  if (moe_graph) {
    ++live_.published_layers;
    const DeviceTensor* norm = layer_tensor(layer, "ffn_latent_norm.weight", error);
    const DeviceTensor* up = norm ? layer_tensor(layer, "ffn_routed_up.weight", error) : nullptr;
    if (up == nullptr || !moe_handoff(layer, layer - first_moe_layer(), n, f32(norm), error) ||
        !part_b.begin(*this, &pair.second, error))
      return false;
    if (part_b.replayed) return true;
    const Q8xMatrix m{up->data, static_cast<const Q81*>(live_.buffer("d_xq")), buf("d_routed_out"), E};
    q8x_mmvq_batch(&m, 1, cfg_.expert_latent_length, n, st);
    mhc_post(buf("d_sub_out"), buf("d_res_b"), buf("d_mhc_coef"), 24, n, E, buf("d_res_a"), st, buf("d_routed_out"));
  } else {
    mhc_post(buf("d_sub_out"), buf("d_res_b"), buf("d_mhc_coef"), 24, n, E, buf("d_res_a"), st);
  }
  // The drafter's target features: the stream mean of the last rows on the head card.
  if (model_.dspark && live_card_ == card_count_ - 1 && live_.buffer("d_feat") != nullptr) {
    const int32_t s = model_.dspark->target_index(layer);
    if (s >= 0) {
      const int rows = std::min(n, kPiece);
      mhc_stream_mean(buf("d_res_a") + static_cast<size_t>(n - rows) * 4 * E, rows, E,
                      buf("d_feat") + static_cast<size_t>(s) * E, static_cast<int>(model_.dspark->feature_width()),
                      st);
    }
  }
  return part_b.end(error, true);
}

// The router's picks and weights of `n` rows from the logits in d_rlogits. A lossy window's
// router reads the tier's residency flags into `tabs` and favours held experts by the route
// prior; the tier is returned (nullptr when the window routes plainly).
core::ExpertTier* ErnieSession::route_rows(int layer, int n, const DeviceTensor* bias,
                                           const DeviceTensor* scale, int32_t* ids,
                                           kernels::ResidentTabs& tabs) {
  float bonus = 0.0f;
  core::ExpertTier* lossy = lossy_routing_ ? tier(live_card_) : nullptr;
  if (lossy != nullptr) {
    tabs.tables[0] = lossy->layer_route_flags(layer - first_moe_layer());
    tabs.n_tables = 1;
    bonus = lossy->route_prior;
  }
  split_sigmoid_route(buf("d_rlogits"), f32(bias), f32(scale), n, cfg_.n_expert, cfg_.n_expert_used,
                      cfg_.expert_weights_norm, ids, buf("d_exp_w"), live_.stream, tabs, bonus);
  return lossy;
}

// The distinct experts of `picks` router picks in first-seen order, each with its picks' token
// rows and output rows; dropped picks (id < 0) are passed over. `slot_of`, when given, receives
// each pick's index into `distinct` (-1 for a dropped pick).
bool ErnieSession::group_picks(const int32_t* ids, int picks, std::vector<int32_t>& distinct,
                               std::vector<kernels::cpu::RoutingRecord>& routes, int32_t* slot_of,
                               std::string& error) const {
  const int U = cfg_.n_expert_used;
  for (int p = 0; p < picks; ++p) {
    const int32_t e = ids[p];
    if (slot_of != nullptr) slot_of[p] = -1;
    if (e < 0) continue;
    if (e >= cfg_.n_expert) {
      error = "ernie55: the router picked expert " + std::to_string(e);
      return false;
    }
    size_t k = 0;
    while (k < distinct.size() && distinct[k] != e) ++k;
    if (k == distinct.size()) {
      distinct.push_back(e);
      routes.push_back(kernels::cpu::RoutingRecord{});
    }
    kernels::cpu::RoutingRecord& r = routes[k];
    r.token[r.count] = p / U;
    r.output_row[r.count] = p;
    ++r.count;
    if (slot_of != nullptr) slot_of[p] = static_cast<int32_t>(k);
  }
  return true;
}

bool ErnieSession::moe_graph_part_a(int layer, int n, std::string& error) {
  const int E = cfg_.n_embd, L = cfg_.expert_latent_length, X = cfg_.n_expert, U = cfg_.n_expert_used;
  const int F = cfg_.expert_ff_length;
  cudaStream_t st = live_.stream;
  const char* names[] = {"ffn_gate_inp.weight",   "exp_probs_b.bias",    "exp_probs_scale.weight",
                         "ffn_routed_down.weight", "ffn_gate_shexp.weight", "ffn_up_shexp.weight",
                         "ffn_down_shexp.weight"};
  const DeviceTensor* t[7];
  for (int i = 0; i < 7; ++i)
    if ((t[i] = layer_tensor(layer, names[i], error)) == nullptr) return false;
  Products& p = live_.prod;
  const bool routed = t[0]->type == kTypeBF16
                          ? p.product_bf16(weight(t[0]), buf("d_x_norm"), buf("d_rlogits"), E, 2 * X, n, error)
                          : p.sgemm_f32(weight(t[0]), buf("d_x_norm"), buf("d_rlogits"), E, 2 * X, n, error);
  if (!routed) return false;
  auto* ids = static_cast<int32_t*>(live_.buffer("d_exp_ids"));
  kernels::ResidentTabs tabs;
  core::ExpertTier* lossy = route_rows(layer, n, t[1], t[2], ids, tabs);
  if (lossy != nullptr && lossy->route_tail_skip > 0)
    kernels::route_tail_skip(ids, buf("d_exp_w"), tabs, U * n, U, lossy->route_tail_skip, X,
                             reinterpret_cast<kernels::RouteStats*>(lossy->route_counters), st);
  // The latent rows from the mix-in's q8_1 columns, published with the ids for the host.
  if (!p.products_q8_shared({{weight(t[3]), buf("d_x_lat"), L}}, E, n, error)) return false;
  kernels::doorbell_publish(buf("d_x_lat"), ids, nullptr, n * L, n * U, static_cast<float*>(live_.h_x_dev),
                            static_cast<int32_t*>(live_.bell_ids_dev), nullptr,
                            static_cast<unsigned*>(live_.bell_words_dev), st);
  if (!p.products_q8_shared({{weight(t[4]), buf("d_ff_g"), F}, {weight(t[5]), buf("d_ff_u"), F}}, E, n, error))
    return false;
  situ_glu_q8(buf("d_ff_g"), buf("d_ff_u"), n, F, cfg_.expert_gate_softcap, cfg_.expert_up_softcap,
              static_cast<Q81*>(live_.buffer("d_xq")), st);
  const Q8xMatrix down{t[6]->data, static_cast<const Q81*>(live_.buffer("d_xq")), buf("d_sub_out"), E};
  q8x_mmvq_batch(&down, 1, F, n, st);
  kernels::native_quantize_q8_1(buf("d_x_lat"), static_cast<kernels::Q81Block*>(live_.buffer("d_xq_lat")), L, n, st);
  return true;
}

bool ErnieSession::feed_forward_dense(int layer, int n, std::string& error) {
  const int E = cfg_.n_embd, F = cfg_.n_ff;
  const DeviceTensor* g = layer_tensor(layer, "ffn_gate.weight", error);
  const DeviceTensor* u = g ? layer_tensor(layer, "ffn_up.weight", error) : nullptr;
  const DeviceTensor* d = u ? layer_tensor(layer, "ffn_down.weight", error) : nullptr;
  if (d == nullptr) return false;
  Products& p = live_.prod;
  for (int r = 0; r < n; r += kPiece) {
    const int rows = std::min(kPiece, n - r);
    const float* x = buf("d_x_norm") + static_cast<size_t>(r) * E;
    if (!p.product_q8(weight(g), x, buf("d_ff_g"), E, F, rows, error) ||
        !p.product_q8(weight(u), x, buf("d_ff_u"), E, F, rows, error))
      return false;
    situ_glu(buf("d_ff_g"), buf("d_ff_u"), rows, F, cfg_.expert_gate_softcap, cfg_.expert_up_softcap, buf("d_ff_h"),
             live_.stream);
    if (!p.product_q8(weight(d), buf("d_ff_h"), buf("d_sub_out") + static_cast<size_t>(r) * E, F, E, rows, error))
      return false;
  }
  return true;
}

bool ErnieSession::feed_forward_moe(int layer, int n, std::string& error) {
  const int E = cfg_.n_embd, L = cfg_.expert_latent_length, X = cfg_.n_expert, U = cfg_.n_expert_used;
  const int F = cfg_.expert_ff_length;
  cudaStream_t st = live_.stream;
  const char* names[] = {"ffn_gate_inp.weight",   "exp_probs_b.bias",     "exp_probs_scale.weight",
                         "ffn_routed_down.weight", "ffn_latent_norm.weight", "ffn_routed_up.weight",
                         "ffn_gate_shexp.weight", "ffn_up_shexp.weight",  "ffn_down_shexp.weight"};
  const DeviceTensor* t[9];
  for (int i = 0; i < 9; ++i)
    if ((t[i] = layer_tensor(layer, names[i], error)) == nullptr) return false;
  Products& p = live_.prod;
  PromptWorkspace& w = live_.prompt;
  // Router logits, 2 x X a row; wide chunks widen a BF16 router into the workspace's copy.
  if (t[0]->type == kTypeBF16 && n > 8 && w.active && w.router_f32 != nullptr) {
    bf16_widen(static_cast<const uint16_t*>(t[0]->data), w.router_f32, static_cast<int64_t>(2) * X * E, st);
    if (!p.sgemm_f32({w.router_f32, kTypeF32, static_cast<int64_t>(2) * X * E * 4}, buf("d_x_norm"), buf("d_rlogits"),
                     E, 2 * X, n, error))
      return false;
  } else if (t[0]->type == kTypeBF16) {
    if (!p.product_bf16(weight(t[0]), buf("d_x_norm"), buf("d_rlogits"), E, 2 * X, n, error)) return false;
  } else if (!p.sgemm_f32(weight(t[0]), buf("d_x_norm"), buf("d_rlogits"), E, 2 * X, n, error)) {
    return false;
  }
  auto* ids = static_cast<int32_t*>(live_.buffer("d_exp_ids"));
  kernels::ResidentTabs tabs;
  core::ExpertTier* lossy = route_rows(layer, n, t[1], t[2], ids, tabs);
  // Tail picks of experts the card does not hold are dropped (id -1, weight 0), a group of up
  // to 8 rows at a time.
  if (lossy != nullptr && lossy->route_tail_skip > 0)
    for (int g = 0; g < n; g += 8) {
      const int rows = std::min(8, n - g);
      kernels::route_tail_skip(ids + static_cast<size_t>(g) * U, buf("d_exp_w") + static_cast<size_t>(g) * U, tabs,
                               U * rows, U, lossy->route_tail_skip, X,
                               reinterpret_cast<kernels::RouteStats*>(lossy->route_counters), st);
    }
  const float* x = buf("d_x_norm");
  if (prompt_moe_ && n > 8) {
    // The router ids go to the host on the copy stream while the latent rows and the shared
    // expert run; the routed experts then run through the workspace.
    if (!cuda_ok(cudaEventRecord(w.ids_start, st), "moe_prompt ids", error) ||
        !cuda_ok(cudaStreamWaitEvent(live_.copy_stream, w.ids_start, 0), "moe_prompt ids", error) ||
        !cuda_ok(cudaMemcpyAsync(w.host_ids, ids, static_cast<size_t>(n) * U * 4, cudaMemcpyDeviceToHost,
                                 live_.copy_stream),
                 "moe_prompt ids", error) ||
        !cuda_ok(cudaEventRecord(w.ids_done, live_.copy_stream), "moe_prompt ids", error))
      return false;
    void* q8 = n > kPiece ? w.q8_gathered : live_.buffer("d_xq");
    p.quantize_rows(x, q8, E, n);
    if (!p.product_q8_quantized(weight(t[3]), q8, buf("d_x_lat"), E, L, n, error) ||
        !cuda_ok(cudaEventRecord(w.x_ready, st), "moe_prompt latent rows", error) ||
        !p.product_q8_quantized(weight(t[6]), q8, buf("d_ff_g"), E, F, n, error) ||
        !p.product_q8_quantized(weight(t[7]), q8, buf("d_ff_u"), E, F, n, error))
      return false;
    situ_glu(buf("d_ff_g"), buf("d_ff_u"), n, F, cfg_.expert_gate_softcap, cfg_.expert_up_softcap, buf("d_ff_h"), st);
    if (!p.product_q8(weight(t[8]), buf("d_ff_h"), buf("d_sub_out"), F, E, n, error) ||
        !moe_prompt(layer, layer - first_moe_layer(), n, buf("d_x_lat"), buf("d_exp_w"), buf("d_lat_sum"), error))
      return false;
    kernels::row_rms_norm(buf("d_lat_sum"), f32(t[4]), n, L, cfg_.rms_eps, buf("d_lat_norm"), st);
    if (!p.product_q8(weight(t[5]), buf("d_lat_norm"), buf("d_routed_out"), L, E, n, error)) return false;
    add_f32(buf("d_sub_out"), buf("d_routed_out"), static_cast<int64_t>(n) * E, st);
    return true;
  }
  if (!p.product_q8(weight(t[3]), x, buf("d_x_lat"), E, L, n, error) ||
      !p.product_q8(weight(t[6]), x, buf("d_ff_g"), E, F, n, error) ||
      !p.product_q8(weight(t[7]), x, buf("d_ff_u"), E, F, n, error))
    return false;
  situ_glu(buf("d_ff_g"), buf("d_ff_u"), n, F, cfg_.expert_gate_softcap, cfg_.expert_up_softcap, buf("d_ff_h"), st);
  if (!p.product_q8(weight(t[8]), buf("d_ff_h"), buf("d_sub_out"), F, E, n, error)) return false;
  if (!decode_moe(layer - first_moe_layer(), n, buf("d_x_lat"), ids, error)) return false;
  weighted_sum(buf("d_exp_out"), buf("d_exp_w"), n, U, L, buf("d_lat_sum"), st);
  kernels::row_rms_norm(buf("d_lat_sum"), f32(t[4]), n, L, cfg_.rms_eps, buf("d_lat_norm"), st);
  if (!p.product_q8(weight(t[5]), buf("d_lat_norm"), buf("d_routed_out"), L, E, n, error)) return false;
  add_f32(buf("d_sub_out"), buf("d_routed_out"), static_cast<int64_t>(n) * E, st);
  return true;
}

bool ErnieSession::decode_moe(int moe_index, int n, const float* x_lat, const int32_t* ids, std::string& error) {
  core::ExpertTier* t = tier(live_card_);
  if (t == nullptr) {
    error = "ernie55: expert tier not prepared";
    return false;
  }
  const int L = cfg_.expert_latent_length, U = cfg_.n_expert_used;
  cudaStream_t st = live_.stream;
  CardTier& homes = model_.tiers[live_card_];
  auto* h_x = static_cast<float*>(homes.h_x);
  auto* h_rows = static_cast<float*>(homes.h_rows);
  float* exp_out = buf("d_exp_out");
  for (int r0 = 0; r0 < n; r0 += 8) {
    const int rows = std::min(8, n - r0);
    const int picks = rows * U;
    if (!cuda_ok(cudaMemcpyAsync(host_ids_.data(), ids + static_cast<size_t>(r0) * U, static_cast<size_t>(picks) * 4,
                                 cudaMemcpyDeviceToHost, st),
                 "moe ids", error) ||
        !cuda_ok(cudaMemcpyAsync(h_x, x_lat + static_cast<size_t>(r0) * L, static_cast<size_t>(rows) * L * 4,
                                 cudaMemcpyDeviceToHost, st),
                 "moe rows", error) ||
        !cuda_ok(cudaStreamSynchronize(st), "moe sync", error))
      return false;
    t->advance(rows);
    // The distinct experts in first-seen order with the picks that use each.
    std::vector<int32_t> distinct;
    std::vector<kernels::cpu::RoutingRecord> routes;
    if (!group_picks(host_ids_.data(), picks, distinct, routes, nullptr, error)) return false;
    kernels::native_quantize_q8_1(x_lat + static_cast<size_t>(r0) * L,
                                  static_cast<kernels::Q81Block*>(live_.buffer("d_xq")), L, rows, st);
    float* out = exp_out + static_cast<size_t>(r0) * U * L;
    if (distinct.empty()) continue;
    // The second card's share is queued before the plan; it reads the pinned activation rows
    // and writes its picks' rows into the pinned result rows.
    core::PeerExperts* peer = t->layer_second_card(moe_index);
    if (peer != nullptr && !peer->stage_window(routed_layout_, h_x, rows, U, 8, error)) {
      error = "ernie55: " + error;
      return false;
    }
    bool cpu = false, file = false, armed = false;
    std::string why;
    // A failure past this point first lets the work in flight end: the pool's batch writes into
    // the pinned rows and the second card waits for its plan.
    const auto fail = [&](const std::string& message) {
      if (cpu) t->adapt_bus_share();
      if (peer != nullptr) {
        std::string ignored;
        if (armed)
          peer->collect(nullptr, ignored);
        else
          peer->flush_share(0, nullptr, nullptr, ignored);
        cudaSetDevice(live_.device);
      }
      error = message;
      return false;
    };
    kernels::cpu::StepPlan plan;
    if (!t->lookup(moe_index, distinct.data(), static_cast<int32_t>(distinct.size()), plan, error))
      return fail("ernie55: " + error);
    t->plan_layer_bus(moe_index, plan, routes.data());
    if (peer != nullptr) {
      // Per pick: 2 an expert in the second card's slots, 3 one it fetched this step, 0 not its pick.
      std::vector<int32_t> codes(static_cast<size_t>(picks), 0);
      for (int k = 0; k < plan.count; ++k) {
        if (plan.vram_ptr[k] != nullptr || plan.peer_ptr[k] == nullptr || plan.skipped[k]) continue;
        for (int j = 0; j < routes[static_cast<size_t>(k)].count; ++j)
          codes[static_cast<size_t>(routes[static_cast<size_t>(k)].output_row[j])] = plan.bus[k] ? 3 : 2;
      }
      armed = true;
      if (!peer->flush_share(moe_index, host_ids_.data(), codes.data(), why)) return fail("ernie55: " + why);
    }
    for (int k = 0; k < plan.count; ++k)
      if (plan.vram_ptr[k] == nullptr && plan.peer_ptr[k] == nullptr && !plan.skipped[k]) {
        (plan.read[k] ? file : cpu) = true;
        if (cpu_pick_store_ != nullptr && !plan.read[k])
          for (int j = 0; j < routes[static_cast<size_t>(k)].count; ++j)
            cpu_pick_store_->push_back({first_moe_layer() + moe_index,
                                        forward_position_ + r0 + routes[static_cast<size_t>(k)].token[j],
                                        distinct[static_cast<size_t>(k)]});
      }
    if (cpu && !t->cpu_experts_batch(moe_index, h_x, plan, routes.data(), h_rows, 0, &why)) {
      cpu = false;
      return fail("ernie55: " + why);
    }
    // The card's experts as groups of their picks.
    std::vector<uint64_t> grp_ptr;
    std::vector<int32_t> grp_start = {0}, ent_dst, ent_tok;
    for (int k = 0; k < plan.count; ++k) {
      if (plan.vram_ptr[k] == nullptr || plan.skipped[k]) continue;
      grp_ptr.push_back(reinterpret_cast<uint64_t>(plan.vram_ptr[k]));
      for (int j = 0; j < routes[static_cast<size_t>(k)].count; ++j) {
        ent_dst.push_back(routes[static_cast<size_t>(k)].output_row[j]);
        ent_tok.push_back(routes[static_cast<size_t>(k)].token[j]);
      }
      grp_start.push_back(static_cast<int32_t>(ent_dst.size()));
    }
    if (!grp_ptr.empty()) {
      t->wait_promotions(st);
      const int32_t groups = static_cast<int32_t>(grp_ptr.size());
      if (!cuda_ok(cudaMemcpyAsync(live_.buffer("d_grp_ptr"), grp_ptr.data(), grp_ptr.size() * 8,
                                   cudaMemcpyHostToDevice, st),
                   "d_grp_ptr", error) ||
          !cuda_ok(cudaMemcpyAsync(live_.buffer("d_grp_start"), grp_start.data(), grp_start.size() * 4,
                                   cudaMemcpyHostToDevice, st),
                   "d_grp_start", error) ||
          !cuda_ok(cudaMemcpyAsync(live_.buffer("d_n_groups"), &groups, 4, cudaMemcpyHostToDevice, st), "d_n_groups",
                   error) ||
          !cuda_ok(cudaMemcpyAsync(live_.buffer("d_ent_dst"), ent_dst.data(), ent_dst.size() * 4,
                                   cudaMemcpyHostToDevice, st),
                   "d_ent_dst", error) ||
          !cuda_ok(cudaMemcpyAsync(live_.buffer("d_ent_tok"), ent_tok.data(), ent_tok.size() * 4,
                                   cudaMemcpyHostToDevice, st),
                   "d_ent_tok", error))
        return fail(std::string(error));
      kernels::native_expert_grouped(routed_layout_, static_cast<const uint64_t*>(live_.buffer("d_grp_ptr")),
                                     static_cast<const int32_t*>(live_.buffer("d_grp_start")),
                                     static_cast<const int32_t*>(live_.buffer("d_n_groups")),
                                     static_cast<const int32_t*>(live_.buffer("d_ent_dst")),
                                     static_cast<const int32_t*>(live_.buffer("d_ent_tok")), groups,
                                     static_cast<int64_t>(ent_dst.size()), live_.buffer("d_xq"),
                                     live_.buffer("d_exp_scratch"), out, st);
      t->record_copy_event(st);
    }
    if (peer != nullptr && !peer->compute_fetched(why)) return fail("ernie55: " + why);
    if (cpu) t->adapt_bus_share();
    cpu = false;
    if (peer != nullptr) {
      armed = false;
      const bool collected = peer->collect(nullptr, why);
      cudaSetDevice(live_.device);
      peer = nullptr;
      if (!collected) return fail("ernie55: " + why);
    }
    if (file) {
      if (!t->finish_reads(why) || !t->cpu_experts_batch(moe_index, h_x, plan, routes.data(), h_rows, 1, &why)) {
        error = "ernie55: " + why;
        return false;
      }
      t->adapt_bus_share();
    }
    t->promote_misses(moe_index, plan);
    // The host results of the CPU, file and second-card picks.
    for (int k = 0; k < plan.count; ++k) {
      if (plan.vram_ptr[k] != nullptr || plan.skipped[k]) continue;
      for (int j = 0; j < routes[static_cast<size_t>(k)].count; ++j) {
        const int pick = routes[static_cast<size_t>(k)].output_row[j];
        if (!cuda_ok(cudaMemcpyAsync(out + static_cast<size_t>(pick) * L, h_rows + static_cast<size_t>(pick) * L,
                                     static_cast<size_t>(L) * 4, cudaMemcpyHostToDevice, st),
                     "moe results", error))
          return false;
      }
    }
    // Picks with no expert (negative ids) read zero rows.
    for (int p = 0; p < picks; ++p)
      if (host_ids_[static_cast<size_t>(p)] < 0 &&
          !cuda_ok(cudaMemsetAsync(out + static_cast<size_t>(p) * L, 0, static_cast<size_t>(L) * 4, st), "moe results",
                   error))
        return false;
  }
  return true;
}

bool ErnieSession::head_forward(int n, std::string& error) {
  const int E = cfg_.n_embd, V = cfg_.n_vocab;
  cudaStream_t st = live_.stream;
  const DeviceTensor* fn = tensor("hc_head_fn.weight", error);
  const DeviceTensor* scale = fn ? tensor("hc_head_scale.weight", error) : nullptr;
  const DeviceTensor* base = scale ? tensor("hc_head_base.weight", error) : nullptr;
  const DeviceTensor* norm = base ? tensor("output_norm.weight", error) : nullptr;
  const DeviceTensor* out = norm ? tensor("output.weight", error) : nullptr;
  const DeviceTensor* ranges = out ? tensor("output_multimax_ranges", error) : nullptr;
  const DeviceTensor* ts = ranges ? tensor("output_multimax_ts", error) : nullptr;
  if (ts == nullptr) return false;
  mhc_contract(buf("d_res_a"), f32(fn), f32(scale), f32(base), n, E, cfg_.rms_eps, cfg_.hc_eps, buf("d_mhc_ws"),
               buf("d_mhc_coef"), buf("d_x_in"), st);
  Products& p = live_.prod;
  float* logits = buf("d_logits");
  if (out->type == kTypeQ8_0 && n <= 8) {
    rms_norm_q8(buf("d_x_in"), f32(norm), n, E, cfg_.rms_eps, nullptr, static_cast<Q81*>(live_.buffer("d_xq")), st);
    const Q8xMatrix m{out->data, static_cast<const Q81*>(live_.buffer("d_xq")), logits, V};
    q8x_mmvq_batch(&m, 1, E, n, st);
  } else {
    kernels::row_rms_norm(buf("d_x_in"), f32(norm), n, E, cfg_.rms_eps, buf("d_x_norm"), st);
    const bool ok = out->type == kTypeQ8_0 ? p.product_q8(weight(out), buf("d_x_norm"), logits, E, V, n, error)
                                           : p.product_bf16(weight(out), buf("d_x_norm"), logits, E, V, n, error);
    if (!ok) return false;
  }
  multimax(logits, f32(ranges), f32(ts), n, V, st);
  return true;
}

bool ErnieSession::attend_hca(int layer, int n, std::string& error) {
  const int E = cfg_.n_embd, D = cfg_.key_length, H = cfg_.n_head, G = std::max(cfg_.output_group_count, 1);
  const int rank = cfg_.output_lora_rank, b = rank * G, h = H / G, w = h * D, Q = cfg_.q_lora_rank;
  const int ratio = cfg_.compress_ratios[static_cast<size_t>(layer)];
  const float eps = cfg_.rms_eps;
  const bool fp8 = !model_.kv_fp16;
  cudaStream_t st = live_.stream;
  const char* names[] = {"attn_q_a.weight",          "attn_q_a_norm.weight",     "attn_q_b.weight",
                         "attn_kv.weight",           "attn_kv_a_norm.weight",    "attn_gate.weight",
                         "attn_sinks.weight",        "attn_vha_mix.weight",      "attn_output_a.weight",
                         "attn_output_b.weight",     "attn_compressor_kv.weight", "attn_compressor_gate.weight",
                         "attn_compressor_ape.weight", "attn_compressor_norm.weight"};
  const DeviceTensor* t[14];
  for (int i = 0; i < 14; ++i)
    if ((t[i] = layer_tensor(layer, names[i], error)) == nullptr) return false;
  HcaCache& c = hca_[static_cast<size_t>(layer)];
  Products& p = live_.prod;
  auto* xq = live_.buffer("d_xq");
  const auto* pos_all = static_cast<const int32_t*>(live_.buffer("d_pos"));
  for (int r = 0; r < n; r += kPiece) {
    const int rows = std::min(kPiece, n - r);
    const bool wide = rows > 8;
    const float* x = buf("d_x_norm") + static_cast<size_t>(r) * E;
    const int32_t* pos = pos_all + r;
    if (wide) {
      p.quantize_rows(x, xq, E, rows);
      if (!p.product_q8_quantized(weight(t[0]), xq, buf("d_qr"), E, Q, rows, error) ||
          !p.product_q8_quantized(weight(t[3]), xq, buf("d_kv"), E, D, rows, error))
        return false;
      kernels::row_rms_norm(buf("d_qr"), f32(t[1]), rows, Q, eps, buf("d_qr"), st);
      if (!p.product_q8(weight(t[2]), buf("d_qr"), buf("d_q"), Q, D * H, rows, error) ||
          !p.product_q8(weight(t[5]), buf("d_qr"), buf("d_gate"), Q, b, rows, error))
        return false;
    } else {
      if (n > 8) p.quantize_rows(x, xq, E, rows);
      if (!p.products_q8_shared({{weight(t[0]), buf("d_qr"), Q}, {weight(t[3]), buf("d_kv"), D}}, E, rows, error))
        return false;
      rms_norm_q8(buf("d_qr"), f32(t[1]), rows, Q, eps, nullptr, static_cast<Q81*>(xq), st);
      if (!p.products_q8_shared({{weight(t[2]), buf("d_q"), D * H}, {weight(t[5]), buf("d_gate"), b}}, Q, rows,
                                error))
        return false;
    }
    const bool fused = !wide && hca_window_ >= cfg_.sliding_window + 8;
    if (fused) {
      hca_qkv_rope_commit(buf("d_q"), buf("d_kv"), f32(t[4]), pos, rows, H, D, eps, live_.rope_compressed, buf("d_kv"),
                          static_cast<int>(hca_window_), c.win_cache, fp8, st);
    } else {
      hca_q_norm_rope(buf("d_q"), pos, rows, H, D, eps, live_.rope_compressed, st);
      hca_kv_norm_rope(buf("d_kv"), f32(t[4]), pos, rows, D, eps, live_.rope_compressed, buf("d_kv"), st);
    }
    // The compressor's key/value and gate rows, then the block pooling.
    if (wide) {
      kernels::f32_to_bf16_bulk(x, live_.prod.d_bf16_x, static_cast<int64_t>(rows) * E, st);
      if (!p.gemm_bf16(weight(t[10]), live_.prod.d_bf16_x, buf("d_ckv"), E, D, rows, error) ||
          !p.gemm_bf16(weight(t[11]), live_.prod.d_bf16_x, buf("d_cscore"), E, D, rows, error))
        return false;
    } else if (!p.product_bf16(weight(t[10]), x, buf("d_ckv"), E, D, rows, error) ||
               !p.product_bf16(weight(t[11]), x, buf("d_cscore"), E, D, rows, error)) {
      return false;
    }
    hca_compress(buf("d_ckv"), buf("d_cscore"), f32(t[12]), f32(t[13]), pos, rows, ratio, D, eps,
                 live_.rope_compressed, static_cast<float*>(c.state_kv), static_cast<float*>(c.state_score),
                 c.comp_cache, fp8, st, wide ? static_cast<int>(forward_position_) + r : -1);
    if (wide && query_store_ != nullptr) {
      if (query_store_->size() < static_cast<size_t>(cfg_.block_count)) query_store_->resize(cfg_.block_count);
      std::vector<float>& store = (*query_store_)[static_cast<size_t>(layer)];
      const size_t at = store.size(), count = static_cast<size_t>(rows) * H * D;
      store.resize(at + count);
      if (!cuda_ok(cudaMemcpyAsync(store.data() + at, buf("d_q"), count * 4, cudaMemcpyDeviceToHost, st),
                   "query capture", error) ||
          !cuda_ok(cudaStreamSynchronize(st), "query capture", error))
        return false;
    }
    hca_attention(buf("d_q"), c.comp_cache, c.win_cache, buf("d_kv"), f32(t[6]), pos, rows, H, D,
                  cfg_.sliding_window, ratio, fp8, buf("d_attn_o"), st, static_cast<int>(hca_window_));
    if (!fused) hca_win_commit(buf("d_kv"), pos, rows, D, cfg_.sliding_window, c.win_cache, fp8, st,
                               static_cast<int>(hca_window_));
    float* sub = buf("d_sub_out") + static_cast<size_t>(r) * E;
    if (wide) {
      vha_postmix(buf("d_attn_o"), f32(t[7]), rows, H, D, buf("d_attn_o2"), st);
      hca_inv_rope(buf("d_attn_o2"), pos, rows, H, D, live_.rope_compressed, st);
      for (int g = 0; g < G; ++g) {
        hca_group_split(buf("d_attn_o2"), rows, G, g, w, buf("d_x_in"), st);
        const ProductWeight slice{static_cast<const uint8_t*>(t[8]->data) + q8_0_rows_bytes(rank, w) * g, kTypeQ8_0,
                                  static_cast<int64_t>(q8_0_rows_bytes(rank, w))};
        if (!p.product_q8(slice, buf("d_x_in"), buf("d_ff_h"), w, rank, rows, error)) return false;
        hca_group_merge(buf("d_ff_h"), rows, G, g, rank, buf("d_z"), st);
      }
      sigmoid_gate_mul(buf("d_z"), buf("d_gate"), static_cast<int64_t>(b) * rows, st);
      if (!p.product_q8(weight(t[9]), buf("d_z"), sub, b, E, rows, error)) return false;
    } else {
      hca_post_rope_q8(buf("d_attn_o"), f32(t[7]), pos, rows, H, D, h, live_.rope_compressed, static_cast<Q81*>(xq),
                       st);
      std::vector<Q8xMatrix> groups(static_cast<size_t>(G));
      const uint64_t column = kernels::native_q8_1_bytes(w, 1);
      for (int g = 0; g < G; ++g)
        groups[static_cast<size_t>(g)] = {static_cast<const uint8_t*>(t[8]->data) + q8_0_rows_bytes(rank, w) * g,
                                          reinterpret_cast<const Q81*>(static_cast<const uint8_t*>(xq) +
                                                                       column * static_cast<uint64_t>(g * rows)),
                                          buf("d_ff_h") + static_cast<size_t>(g) * rank * rows, rank};
      for (int g0 = 0; g0 < G; g0 += 8)
        q8x_mmvq_batch(groups.data() + g0, std::min(8, G - g0), w, rows, st);
      merge_gate_q8(buf("d_ff_h"), buf("d_gate"), rows, G, rank, static_cast<Q81*>(xq), st);
      const Q8xMatrix o{t[9]->data, static_cast<const Q81*>(xq), sub, E};
      q8x_mmvq_batch(&o, 1, b, rows, st);
    }
  }
  return true;
}

bool ErnieSession::attend_dsa(int layer, int n, std::string& error) {
  const int E = cfg_.n_embd, H = cfg_.mla_n_head, Q = cfg_.mla_q_lora_rank, lat = cfg_.mla_kv_lora_rank;
  const int nope = cfg_.mla_qk_nope_dim, rope = cfg_.mla_qk_rope_dim, v = cfg_.mla_v_head_dim;
  const int ih = cfg_.indexer_n_head, ik = cfg_.indexer_key_length;
  const int s = cfg_.indexer_top_k + cfg_.sliding_window;
  const float eps = cfg_.rms_eps;
  const bool fp8 = !model_.kv_fp16;
  cudaStream_t st = live_.stream;
  const char* names[] = {"attn_q_a.weight",        "attn_q_a_norm.weight",   "attn_q_b.weight",
                         "attn_kv_a_mqa.weight",   "attn_kv_a_norm.weight",  "attn_kv_b.weight",
                         "attn_output.weight",     "indexer.attn_q_b.weight", "indexer.attn_k.weight",
                         "indexer.k_norm.weight",  "indexer.k_norm.bias",    "indexer.proj.weight",
                         "attn_gate.weight",       "attn_sinks.weight",      "attn_vha_mix.weight"};
  const DeviceTensor* t[15];
  for (int i = 0; i < 15; ++i)
    if ((t[i] = layer_tensor(layer, names[i], error)) == nullptr) return false;
  DsaCache& c = dsa_[static_cast<size_t>(layer)];
  Products& p = live_.prod;
  auto* xq = live_.buffer("d_xq");
  const auto* pos_all = static_cast<const int32_t*>(live_.buffer("d_pos"));
  auto* sel = static_cast<int32_t*>(live_.buffer("d_sel_idx"));
  const int64_t P = model_.context_limit;
  for (int r = 0; r < n; r += kPiece) {
    const int rows = std::min(kPiece, n - r);
    const bool wide = rows > 8;
    const float* x = buf("d_x_norm") + static_cast<size_t>(r) * E;
    const int32_t* pos = pos_all + r;
    if (wide) {
      p.quantize_rows(x, xq, E, rows);
      if (!p.product_q8_quantized(weight(t[0]), xq, buf("d_qr"), E, Q, rows, error) ||
          !p.product_q8_quantized(weight(t[3]), xq, buf("d_kv"), E, rope + lat, rows, error))
        return false;
      kernels::row_rms_norm(buf("d_qr"), f32(t[1]), rows, Q, eps, buf("d_qr"), st);
      p.quantize_rows(buf("d_qr"), xq, Q, rows);
      if (!p.product_q8_quantized(weight(t[12]), xq, buf("d_gate"), Q, v * H, rows, error) ||
          !p.product_q8_quantized(weight(t[2]), xq, buf("d_q"), Q, (nope + rope) * H, rows, error) ||
          !p.product_q8_quantized(weight(t[7]), xq, buf("d_iq"), Q, ik * ih, rows, error))
        return false;
    } else {
      if (n > 8) p.quantize_rows(x, xq, E, rows);
      if (!p.products_q8_shared({{weight(t[0]), buf("d_qr"), Q}, {weight(t[3]), buf("d_kv"), rope + lat}}, E, rows,
                                error))
        return false;
      rms_norm_q8(buf("d_qr"), f32(t[1]), rows, Q, eps, nullptr, static_cast<Q81*>(xq), st);
      if (!p.products_q8_shared({{weight(t[12]), buf("d_gate"), v * H},
                                 {weight(t[2]), buf("d_q"), (nope + rope) * H},
                                 {weight(t[7]), buf("d_iq"), ik * ih}},
                                Q, rows, error))
        return false;
    }
    dsa_kv_store(buf("d_q"), buf("d_kv"), f32(t[4]), pos, rows, H, nope, rope, lat, eps, live_.rope_plain, c.kv, fp8,
                 st);
    if (wide) {
      kernels::f32_to_bf16_bulk(x, live_.prod.d_bf16_x, static_cast<int64_t>(rows) * E, st);
      if (!p.gemm_bf16(weight(t[8]), live_.prod.d_bf16_x, buf("d_ik"), E, ik, rows, error) ||
          !p.gemm_bf16(weight(t[11]), live_.prod.d_bf16_x, buf("d_iw"), E, ih, rows, error))
        return false;
    } else if (!p.product_bf16(weight(t[8]), x, buf("d_ik"), E, ik, rows, error) ||
               !p.product_bf16(weight(t[11]), x, buf("d_iw"), E, ih, rows, error)) {
      return false;
    }
    dsa_index_keys(buf("d_iq"), buf("d_ik"), f32(t[9]), f32(t[10]), pos, rows, ih, ik, rope, eps, live_.rope_plain,
                   c.index, fp8, st);
    for (int g = 0; g < rows; g += 8) {
      const int m = std::min(8, rows - g);
      dsa_indexer_topk(buf("d_iq") + static_cast<size_t>(g) * ih * ik, buf("d_iw") + static_cast<size_t>(g) * ih,
                       c.index, pos + g, m, ih, ik, cfg_.indexer_top_k, cfg_.sliding_window, fp8,
                       sel + static_cast<size_t>(g) * s, st, buf("d_idx_scores"), static_cast<int>(P),
                       live_.buffer("d_idx_sel_ws"));
    }
    const bool absorbed = !wide && dsa_mla_attention_absorbed(buf("d_q"), c.kv, t[5]->data, f32(t[13]), sel, pos, rows,
                                                              H, nope, rope, lat, v, s, fp8, buf("d_attn_o"),
                                                              buf("d_attn_part"), buf("d_attn_qlat"), st);
    if (!absorbed)
      dsa_mla_attention(buf("d_q"), c.kv, t[5]->data, f32(t[13]), sel, rows, H, nope, rope, lat, v, s, fp8,
                        buf("d_attn_o"), st);
    vha_postmix(buf("d_attn_o"), f32(t[14]), rows, H, v, buf("d_attn_o2"), st);
    float* sub = buf("d_sub_out") + static_cast<size_t>(r) * E;
    if (wide) {
      sigmoid_gate_mul(buf("d_attn_o2"), buf("d_gate"), static_cast<int64_t>(H) * v * rows, st);
      if (!p.product_q8(weight(t[6]), buf("d_attn_o2"), sub, H * v, E, rows, error)) return false;
    } else {
      merge_gate_q8(buf("d_attn_o2"), buf("d_gate"), rows, 1, H * v, static_cast<Q81*>(xq), st);
      const Q8xMatrix o{t[6]->data, static_cast<const Q81*>(xq), sub, E};
      q8x_mmvq_batch(&o, 1, H * v, rows, st);
    }
  }
  return true;
}

}  // namespace trevik::models::ernie55
