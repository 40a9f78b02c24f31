// The layer loop of a hy4flash session: the router and shared expert of a routed layer, the
// publication of the routed rows for the expert window, the attention of a pass in passes of the
// set's pass rows, and the layers over the four hyper-connection streams (mix, pre-norm, block,
// post-norm and write-back for each half).
#include <cuda_runtime.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "kernels/dense/dense_ops.h"
#include "kernels/dense/mhc.h"
#include "kernels/decode_moe/native_router.h"
#include "kernels/dense/row_norm.h"
#include "kernels/mmvq/native_mmvq.h"
#include "kernels/moe/moe.h"
#include "kernels/signal_kernels.h"
#include "models/hy4flash/kernels/ops.h"
#include "models/hy4flash/model.h"
#include "models/hy4flash/session.h"
#include "prefill/mmq/mmq.h"

namespace trevik::models::hy4flash {

namespace {

namespace mmq = prefill::mmq;

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

void Session::publish_rows(int row_offset, int rows) {
  const int L = hp.expert_latent, k = hp.expert_used;
  float* moe_in = F("moe_in") + static_cast<int64_t>(row_offset) * L;
  const int32_t* ids = I("route_ids") + static_cast<int64_t>(row_offset) * k;
  int32_t* ids_dev = static_cast<int32_t*>(scratch_buffer("ids_mapped"));
  unsigned* words_dev = static_cast<unsigned*>(scratch_buffer("words_mapped"));
  kernels::doorbell_publish(moe_in, ids, nullptr, rows * L, rows * k, static_cast<float*>(live.tier_in_dev), ids_dev,
                            nullptr, words_dev, live.stream);
  if (bound_scratch != nullptr) ++bound_scratch->router_count;
  kernels::native_quantize_q8_1(moe_in, static_cast<kernels::Q81Block*>(scratch_buffer("moe_in_q8")), L, rows,
                                live.stream);
}

void Session::router_block(int layer, int n, bool prompt) {
  const int W = hp.n_embd, E = hp.expert_count, k = hp.expert_used, L = hp.expert_latent, S = hp.expert_ffn_length;
  cudaStream_t st = live.stream;
  kernels::RouterGeom geom;
  geom.n_expert = E;
  geom.hidden = W;
  geom.top_k = k;
  geom.scale = hp.expert_weights_scale;
  geom.score_mode = 1;
  core::ExpertTier* tier = live.tier.get();
  const bool tier_view = tier != nullptr && !prompt;
  if (tier_view) {
    geom.prior = tier->route_prior;
    geom.tabs.tables[0] = tier->layer_route_flags(layer - live.moe_first);
    geom.tabs.n_tables = 1;
  }
  const Hy4Tensor& gate_inp = weight(layer, "ffn_gate_inp.weight");
  const float* bias = static_cast<const float*>(weight(layer, "exp_probs_b.bias").data);
  float* logits = F("route_logits");
  int32_t* ids = I("route_ids");
  float* weights = F("route_weights");
  if (gate_inp.type == 30)
    kernels::router_route_bf16(layer_in, static_cast<const uint16_t*>(gate_inp.data), bias, n, &geom, logits, ids,
                               weights, st);
  else
    kernels::router_route(layer_in, static_cast<const float*>(gate_inp.data), bias, n, &geom, logits, ids, weights,
                          st);
  if (tier_view && tier->route_tail_skip > 0) {
    for (int g = 0; g < n; g += 8) {
      const int rows = std::min(8, n - g);
      kernels::route_tail_skip(ids + static_cast<int64_t>(g) * k, weights + static_cast<int64_t>(g) * k, geom.tabs,
                               k * rows, k, tier->route_tail_skip, E,
                               reinterpret_cast<kernels::RouteStats*>(tier->route_counters), st);
    }
  }
  int32_t* ids_host = I("route_ids_host");
  if (prompt && ids_host != nullptr) {
    cudaEventRecord(live.moe_events[0], st);
    cudaStreamWaitEvent(live.side_stream, live.moe_events[0], 0);
    cudaMemcpyAsync(ids_host, ids, static_cast<size_t>(n) * k * 4, cudaMemcpyDeviceToHost, live.side_stream);
    cudaEventRecord(live.moe_events[1], live.side_stream);
  }
  const Hy4Tensor& down = weight(layer, "ffn_routed_down.weight");
  const Hy4Tensor& sg = weight(layer, "ffn_gate_shexp.weight");
  const Hy4Tensor& su = weight(layer, "ffn_up_shexp.weight");
  float* moe_in = F("moe_in");
  float* gate_rows = F("gate_rows");
  if (prompt && mmq_act_in != nullptr && down.type == sg.type && down.type == su.type &&
      mmq::has_tile(down.type, L) && mmq::has_tile(down.type, S)) {
    for (int done = 0; done < n;) {
      const int c = std::min(pass_rows, n - done);
      mmq::quantize(layer_in + static_cast<int64_t>(done) * W, nullptr, mmq_act_in, down.type, W, W, c, st);
      mmq_in_type = -1;
      product_mmq(down, mmq_act_in, moe_in + static_cast<int64_t>(done) * L, W, L, c);
      product_mmq(sg, mmq_act_in, gate_rows + static_cast<int64_t>(done) * S, W, S, c);
      product_mmq(su, mmq_act_in, gate_rows + (static_cast<int64_t>(n) + done) * S, W, S, c);
      done += c;
    }
  } else {
    quantize_layer_in(n);
    product_in(down, moe_in, L, n);
    if (!prompt) publish_rows(0, in_batch() ? n : std::min(n, 8));
    if ((n <= 8 || in_batch()) && W == 3072 && sg.type == 8 && su.type == 8) {
      const Q8xMatrix mats[2] = {{sg.data, layer_in_q8, gate_rows, S},
                                 {su.data, layer_in_q8, gate_rows + static_cast<int64_t>(n) * S, S}};
      q8_products(*this, mats, 2, W, n);
    } else {
      product_in(sg, gate_rows, S, n);
      product_in(su, gate_rows + static_cast<int64_t>(n) * S, S, n);
    }
  }
  void* moe_act = set_buffer("moe_act");
  if (prompt && moe_act != nullptr) {
    const int32_t type = hp.expert_layout[static_cast<size_t>(layer)].gate_type;
    mmq::quantize(moe_in, nullptr, moe_act, type, L, L, n, st);
  }
  const Hy4Tensor& sd = weight(layer, "ffn_down_shexp.weight");
  float* shexp_out = F("embed_rows");  // the shared expert's output shares the embedding rows
  if (prompt && mmq_act != nullptr && mmq::has_tile(sd.type, W) && S % 4 == 0 && S <= 16384) {
    for (int done = 0; done < n;) {
      const int c = std::min(pass_rows, n - done);
      mmq::swiglu_clamped_quantize(gate_rows + static_cast<int64_t>(done) * S,
                                   gate_rows + (static_cast<int64_t>(n) + done) * S, mmq_act, sd.type, c, S, 0.0f, st,
                                   nullptr, true);
      product_mmq(sd, mmq_act, shexp_out + static_cast<int64_t>(done) * W, S, W, c);
      done += c;
    }
  } else {
    float* swiglu_rows = F("swiglu_rows");
    kernels::swiglu_scaled(gate_rows, gate_rows + static_cast<int64_t>(n) * S, nullptr, nullptr, swiglu_rows, n, S, S,
                           st);
    product(sd, swiglu_rows, shexp_out, S, W, n);
  }
}

bool Session::attention_chunks(int layer, int64_t pos, int n, std::string& err, bool fused_post) {
  const int W = hp.n_embd;
  float* const in0 = layer_in;
  float* const normed0 = attn_normed;
  bool ok = true;
  for (int e = 0, p = 0; ok && e < n; e += pass_rows, ++p) {
    const int l = std::min(pass_rows, n - e);
    layer_in = in0 + static_cast<int64_t>(e) * W;
    attn_normed = normed0 + static_cast<int64_t>(e) * W;
    ok = attention_block(layer, pos + e, l, p, err, kProject | kPrepare | kOutput | (fused_post ? kNoPostNorm : 0));
    if (ok && fused_post)
      add_norm_hc_post(F("attn_out"), nullptr,
                       static_cast<const float*>(weight(layer, "post_attention_norm.weight").data), hp.rms_eps,
                       streams + static_cast<int64_t>(e) * 4 * W, F("hc_mix") + static_cast<int64_t>(e) * 24, 24, l,
                       W, streams_next + static_cast<int64_t>(e) * 4 * W, live.stream);
  }
  layer_in = in0;
  attn_normed = normed0;
  return ok;
}

bool Session::engram_rows(const int* tokens, int n, int64_t pos, int i, std::string& err) {
  const int W = hp.n_embd;
  float* const streams0 = streams;
  for (int m = 0; m < n; m += pass_rows) {
    const int rows = std::min(pass_rows, n - m);
    streams = streams0 + static_cast<int64_t>(m) * 4 * W;
    const bool ok = engram_block(i, pos + m, rows, tokens + m, err, m);
    streams = streams0;
    if (!ok) return false;
  }
  return true;
}

bool Session::stage_layers(const int* tokens, int n, int64_t pos, int first, int end, std::string& err) {
  const int W = hp.n_embd;
  cudaStream_t st = live.stream;
  kernels::HcPlainGeometry mix;
  mix.n = W;
  mix.eps = hp.rms_eps;
  mix.pre_eps = hp.hc_eps;
  mix.post_scale = hp.hc_magnitude;
  const bool fused = W == 3072 && model.diag_dir.empty();
  float* hc_mix = F("hc_mix");
  float* hc_partial = F("hc_partial");
  float* pre_rows = F("embed_rows");  // the pre-mix shares the embedding rows
  for (int i = first; i < end; ++i) {
    // The ring loader fills the half of the next routed layer while this one runs.
    if (live.ring && live.tier && n >= 1024) {
      const int32_t r = i < live.moe_first ? 0 : i - live.moe_first + 1;
      if (r < live.moe_count && live.ring->layer[r & 1] != r) post_ring_layer(r, n);
    }
    if (!engram_rows(tokens, n, pos, i, err)) return false;
    const uint64_t nW = static_cast<uint64_t>(n) * W;
    const bool dump = dumping();
    const std::string li = std::to_string(i);
    if (dump && i > 0 && i < 3 && hp.has_engram) diag_dump_device("engram_out-" + li, streams, nW * 4);
    const auto f32 = [&](const char* name) { return static_cast<const float*>(weight(i, name).data); };
    // Attention half.
    const auto t0 = std::chrono::steady_clock::now();
    kernels::hc_mixes_plain(streams, f32("hc_attn_fn.weight"), f32("hc_attn_scale.weight"), f32("hc_attn_base.weight"),
                            n, 8, &mix, hc_partial, hc_mix, st);
    kernels::hc_pre_rms_norm(streams, hc_mix, 24, f32("attn_norm.weight"), n, W, hp.rms_eps, pre_rows, layer_in, st);
    if (dump && i < 3) diag_dump_device("attn_norm-" + li, layer_in, nW);
    if (!attention_chunks(i, pos, n, err, fused)) return false;
    if (!fused) kernels::hc_post(attn_normed, streams, hc_mix, 24, n, W, streams_next, st);
    std::swap(streams, streams_next);
    if (dump && i < 3) diag_dump_device("hc_attn_out-" + li, streams, nW * 4);
    attention_ms += ms_since(t0);
    // FFN half.
    const auto t1 = std::chrono::steady_clock::now();
    kernels::hc_mixes_plain(streams, f32("hc_ffn_fn.weight"), f32("hc_ffn_scale.weight"), f32("hc_ffn_base.weight"),
                            n, 8, &mix, hc_partial, hc_mix, st);
    kernels::hc_pre_rms_norm(streams, hc_mix, 24, f32("ffn_norm.weight"), n, W, hp.rms_eps, pre_rows, layer_in, st);
    if (dump && i < 3) diag_dump_device("ffn_norm-" + li, layer_in, nW);
    if (!ffn_block(i, n, err, fused)) return false;
    const bool routed = i >= hp.leading_dense;
    if (fused) {
      add_norm_hc_post(routed ? layer_in : ffn_out, routed ? F("embed_rows") : nullptr, f32("post_ffw_norm.weight"),
                       hp.rms_eps, streams, hc_mix, 24, n, W, streams_next, st);
    } else {
      float* ffn_normed = layer_in;  // the FFN's norm shares the layer input rows
      kernels::rms_norm_rows(ffn_out, f32("post_ffw_norm.weight"), ffn_normed, n, W, hp.rms_eps, st);
      if (dump && i < 3) diag_dump_device("ffn_out-" + li, ffn_normed, nW);
      kernels::hc_post(ffn_normed, streams, hc_mix, 24, n, W, streams_next, st);
    }
    std::swap(streams, streams_next);
    if (dump) diag_dump_device("l_out-" + li, streams, nW * 4);
    ffn_ms += ms_since(t1);
    // Inside a prompt chunk: the rows done so far, interpolated over the layers.
    if (chunk_progress != nullptr && *chunk_progress && i + 1 < hp.layers)
      (*chunk_progress)(chunk_offset + static_cast<int64_t>(chunk_rows) * (i + 1) / hp.layers);
  }
  return true;
}

}  // namespace trevik::models::hy4flash
