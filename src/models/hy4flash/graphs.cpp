// The per-layer graph sets of a hy4flash decode window: each routed layer as captured graph
// pieces around the work that stays live (the position-dependent attention step of an indexed
// layer and the host's expert window), keyed by (rows, layer, piece), captured on first use and
// replayed after; the model keeps the graphs of at most two sessions.
#include <cuda_runtime.h>

#include <algorithm>
#include <string>
#include <utility>

#include "kernels/dense/dense_ops.h"
#include "kernels/dense/row_norm.h"
#include "kernels/dense/mhc.h"
#include "models/hy4flash/kernels/ops.h"
#include "models/hy4flash/model.h"
#include "models/hy4flash/session.h"
#include "trevik/kernels/launch_dependent.h"

namespace trevik::models::hy4flash {

void Session::touch_layer_graphs() {
  auto& list = model.graph_sessions;
  const auto at = std::find(list.begin(), list.end(), this);
  if (at != list.end()) {
    list.erase(at);
    list.push_back(this);
    return;
  }
  while (list.size() >= 2) {
    Session* oldest = list.front();
    oldest->release_layer_graphs();
    // A session without graphs is not on the list; make sure the loop ends in every case.
    if (!list.empty() && list.front() == oldest) list.erase(list.begin());
  }
  list.push_back(this);
}

bool Session::graph_piece(std::vector<cudaGraphExec_t>& table, int R, int layer, int r, int k,
                          const std::function<bool()>& body, std::string& err) {
  if (table.empty()) table.assign(static_cast<size_t>(hp.layers) * R * 3, nullptr);
  const size_t entry = (static_cast<size_t>(r - 1) * hp.layers + static_cast<size_t>(layer)) * 3 + static_cast<size_t>(k);
  cudaStream_t st = live.stream;
  if (table[entry] == nullptr) {
    if (!finish_window_job(err)) return false;
    if (cudaStreamBeginCapture(st, cudaStreamCaptureModeRelaxed) != cudaSuccess) {
      cudaGetLastError();
      err = "cannot begin a graph capture";
      return false;
    }
    const kernels::PdlSaved saved = kernels::pdl_save();
    kernels::pdl_state().allowed = true;
    kernels::pdl_state().plain_left = 1;
    bool ok = false;
    try {
      ok = body();
    } catch (...) {
      kernels::pdl_restore(saved);
      cudaGraph_t g = nullptr;
      cudaStreamEndCapture(st, &g);
      if (g != nullptr) cudaGraphDestroy(g);
      cudaGetLastError();
      throw;
    }
    kernels::pdl_restore(saved);
    cudaGraph_t graph = nullptr;
    cudaError_t e = cudaStreamEndCapture(st, &graph);
    cudaGraphExec_t exec = nullptr;
    if (e == cudaSuccess) e = cudaGraphInstantiate(&exec, graph, 0);
    if (graph != nullptr) cudaGraphDestroy(graph);
    if (e != cudaSuccess) {
      cudaGetLastError();
      if (exec != nullptr) cudaGraphExecDestroy(exec);
      err = std::string("graph capture: ") + cudaGetErrorString(e);
      return false;
    }
    if (!ok) {
      // The body's own failure (its text is in err): nothing of it is kept.
      cudaGraphExecDestroy(exec);
      return false;
    }
    table[entry] = exec;
  }
  if (cudaGraphLaunch(table[entry], st) != cudaSuccess) {
    cudaGetLastError();
    err = "a graph launch failed";
    return false;
  }
  return true;
}

bool Session::layer_graph_set(int layer, int64_t pos, int n, std::string& err) {
  const Hy4ExpertLayer& el = hp.expert_layout[static_cast<size_t>(layer)];
  kernels::NativeExpertLayout layout;
  kernels::native_expert_layout(layout, el.gate_type, el.down_type, hp.expert_latent, hp.expert_ffn_length,
                                hp.swiglu_clamp[static_cast<size_t>(layer)]);
  if (static_cast<uint64_t>(layout.blob_bytes) != el.blob_bytes) {
    err = "layer " + std::to_string(layer) + "'s expert blob size does not match the layout";
    return false;
  }
  const int W = hp.n_embd;
  const bool window = hp.window_layers.size() > static_cast<size_t>(layer) && hp.window_layers[static_cast<size_t>(layer)];
  cudaStream_t st = live.stream;
  // A batch window's pieces are the card's, shared by the model's sessions: they run over the
  // window's rows rounded up to a multiple of 8 (up to 8 rows as they are) and hold nothing of one
  // session; the attention itself and the expert window run live over the actual rows.
  const bool batch = in_batch();
  const int rows = batch && n > 8 ? (n + 7) / 8 * 8 : n;
  kernels::HcPlainGeometry mix;
  mix.n = W;
  mix.eps = hp.rms_eps;
  mix.pre_eps = hp.hc_eps;
  mix.post_scale = hp.hc_magnitude;
  const auto f32 = [&](const char* name) { return static_cast<const float*>(weight(layer, name).data); };
  float* hc_mix = F("hc_mix");
  float* hc_partial = F("hc_partial");
  float* pre_rows = F("embed_rows");  // the pre-mix shares the embedding rows
  // The attention half's mix and pre-norm into the layer input rows.
  const auto attention_mix = [&] {
    kernels::hc_mixes_plain(streams, f32("hc_attn_fn.weight"), f32("hc_attn_scale.weight"), f32("hc_attn_base.weight"),
                            rows, 8, &mix, hc_partial, hc_mix, st);
    kernels::hc_pre_rms_norm(streams, hc_mix, 24, f32("attn_norm.weight"), rows, W, hp.rms_eps, pre_rows, layer_in, st);
  };
  // After the attention output: its norm and stream write, the FFN half's mix and pre-norm over
  // the new streams, and the router with the shared expert.
  const auto attention_out = [&] {
    add_norm_hc_post(F("attn_out"), nullptr, f32("post_attention_norm.weight"), hp.rms_eps, streams, hc_mix, 24, rows,
                     W, streams_next, st);
    kernels::hc_mixes_plain(streams_next, f32("hc_ffn_fn.weight"), f32("hc_ffn_scale.weight"),
                            f32("hc_ffn_base.weight"), rows, 8, &mix, hc_partial, hc_mix, st);
    kernels::hc_pre_rms_norm(streams_next, hc_mix, 24, f32("ffn_norm.weight"), rows, W, hp.rms_eps, pre_rows, layer_in,
                             st);
    router_block(layer, rows, false);
  };
  const int64_t c = bound_scratch != nullptr ? bound_scratch->router_count : 0;
  const auto piece = [&](int k, const std::function<bool()>& body) {
    if (batch) return graph_piece(live.scratch->graphs, kBatchSetRows, layer, rows, k, body, err);
    if (layer_graphs.empty()) touch_layer_graphs();
    if (graph_piece(layer_graphs, 8, layer, n, k, body, err)) return true;
    // A capture that failed counted a publication of the router that never reaches the card.
    if (k < 2 && bound_scratch != nullptr) bound_scratch->router_count = c;
    return false;
  };
  if (batch) {
    // Prelude, the live attention over the members' caches, then the output and the FFN mix.
    if (!piece(0, [&] {
          attention_mix();
          return attention_block(layer, pos, rows, 0, err, kProject);
        }))
      return false;
    if (!attention_block(layer, pos, n, 0, err, kPrepare | kAttend)) return false;
    if (!piece(1, [&] {
          if (!attention_block(layer, pos, rows, 0, err, kOutput | kNoAttend | kNoPostNorm)) return false;
          attention_out();
          return true;
        })) {
      if (bound_scratch != nullptr) bound_scratch->router_count = c;
      return false;
    }
  } else if (window) {
    const bool ok = piece(0, [&] {
      attention_mix();
      if (!attention_block(layer, pos, n, 0, err, kProject | kPrepare | kOutput | kNoPostNorm | kDeviceSpans))
        return false;
      attention_out();
      return true;
    });
    if (!ok) return false;
  } else {
    if (!piece(0, [&] {
          attention_mix();
          return attention_block(layer, pos, n, 0, err, kProject);
        }))
      return false;
    if (!attention_block(layer, pos, n, 0, err, kPrepare)) return false;
    if (!piece(1, [&] {
          if (!attention_block(layer, pos, n, 0, err, kOutput | kNoPostNorm)) return false;
          attention_out();
          return true;
        }))
      return false;
  }
  // The layer's router published once, whether its piece was replayed or captured.
  if (bound_scratch != nullptr) bound_scratch->router_count = c + 1;
  std::swap(streams, streams_next);
  if (!expert_window(layer, layer - live.moe_first, layout, 0, n, err)) return false;
  if (!piece(2, [&] {
        float* moe_out = layer_in;  // the routed output shares the layer input rows
        product(weight(layer, "ffn_routed_up.weight"), F("moe_latent_out"), moe_out, hp.expert_latent, W, rows);
        add_norm_hc_post(moe_out, F("embed_rows"), f32("post_ffw_norm.weight"), hp.rms_eps, streams, hc_mix, 24, rows,
                         W, streams_next, st);
        return true;
      }))
    return false;
  std::swap(streams, streams_next);
  return true;
}

void* Session::handoff_buffer(int n, std::string& err) {
  const int64_t b = static_cast<int64_t>(hp.n_embd) * n * 4;
  if (handoff_capacity < b) {
    for (void*& p : handoff_host) {
      if (p != nullptr) cudaFreeHost(p);
      p = nullptr;
    }
    handoff_capacity = 0;
    for (void*& p : handoff_host) {
      if (cudaMallocHost(&p, static_cast<size_t>(4 * b)) != cudaSuccess) {
        cudaGetLastError();
        p = nullptr;
        err = "no pinned room for the hand-off";
        return nullptr;
      }
    }
    handoff_capacity = b;
  }
  void* buffer = handoff_host[handoff_index];
  handoff_index ^= 1;
  return buffer;
}

bool Session::hand_off_rows(int n, int64_t pos, std::string& err) {
  const int64_t b = static_cast<int64_t>(hp.n_embd) * n * 4;
  void* buffer = handoff_buffer(n, err);
  if (buffer == nullptr) return false;
  const bool out = cudaMemcpyAsync(buffer, streams, static_cast<size_t>(4 * b), cudaMemcpyDeviceToHost, live.stream) ==
                   cudaSuccess;
  if (!finish_window_job(err)) return false;
  if (live.ahead_stream != nullptr) cudaStreamSynchronize(live.ahead_stream);
  if (!out || cudaStreamSynchronize(live.stream) != cudaSuccess) {
    cudaGetLastError();
    err = "the hand-off out failed";
    return false;
  }
  use_part(1);
  if (cudaStreamSynchronize(live.stream) != cudaSuccess) {
    cudaGetLastError();
    err = "the hand-off in failed";
    return false;
  }
  if (core::ExpertTier* tier = live.tier.get()) tier->advance(in_batch() ? n : std::min(n, 8));
  if (live.handoff_tier != nullptr) live.handoff_tier->refresh_route_flags(live.stream);
  if (graph_mode) {
    int32_t* pos_host = I("pos_host");
    *pos_host = static_cast<int32_t>(pos);
    cudaMemcpyAsync(I("pos_word"), pos_host, 4, cudaMemcpyHostToDevice, live.stream);
  }
  if (cudaMemcpyAsync(streams, buffer, static_cast<size_t>(4 * b), cudaMemcpyHostToDevice, live.stream) !=
      cudaSuccess) {
    cudaGetLastError();
    err = "the hand-off in failed";
    return false;
  }
  return true;
}

}  // namespace trevik::models::hy4flash
