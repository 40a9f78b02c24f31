#include "models/qwen4exp/verify/layer_graphs.h"

#include <exception>
#include <functional>
#include <vector>

#include "kernels/hyper/gr_folded_write.h"
#include "models/qwen4exp/verify/window_builder.h"
#include "platform/gpu/device_scope.h"

namespace trevik::models::qwen4exp {

namespace {

// One piece of the window captured on `stream` and made executable; the recording's own text,
// else the capture's.
bool capture_piece(cudaStream_t stream, const std::function<bool()>& record, cudaGraphExec_t& exec,
                   const std::string& what, std::string& failure) {
  if (cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal) != cudaSuccess) {
    (void)cudaGetLastError();
    failure = "verify: " + what + ": begin capture failed";
    return false;
  }
  const bool recorded = record();
  cudaGraph_t graph = nullptr;
  const cudaError_t ended = cudaStreamEndCapture(stream, &graph);
  if (!recorded || ended != cudaSuccess || graph == nullptr) {
    if (graph != nullptr) cudaGraphDestroy(graph);
    if (recorded || failure.empty())
      failure = "verify: " + what + ": end capture: " + cudaGetErrorString(ended);
    (void)cudaGetLastError();
    return false;
  }
  const cudaError_t made = cudaGraphInstantiate(&exec, graph, 0);
  cudaGraphDestroy(graph);
  if (made != cudaSuccess) {
    exec = nullptr;
    failure = "verify: " + what + ": instantiate: " + cudaGetErrorString(made);
    (void)cudaGetLastError();
    return false;
  }
  return true;
}

// The checks both captures share: a set-up engine over every layer of the model whose MoE plans
// and per-layer embeddings need no host; its pending commit done.
bool replayable(VerifyEngine& e, std::string& error) {
  const StateGeometry& g = e.geometry;
  if (e.state == nullptr || !e.has_geometry || e.arena == nullptr)
    return (error = "verify: the per-layer graphs need a set-up engine with its session", false);
  if (e.first_layer != 0 || e.end_layer != g.layers)
    return (error = "verify: the per-layer graphs take every layer of the model on one card", false);
  if (g.experts > 0 && (!e.zero_doorbell() || e.tail != nullptr))
    return (error =
                "verify: the per-layer graphs replay without the host hand-off, and this window plans its "
                "experts through the host",
            false);
  if (e.reads_ple())
    return (error =
                "verify: the per-layer graphs replay without the host hand-off, and this window reads its "
                "per-layer embeddings from the host",
            false);
  return e.commit_pending(error);
}

// The window's inputs once, uncaptured: the mapped token, row record and head positions into the
// arena, the embedded row into every hyper-connection row. Every replay then reads the same row
// and position.
bool window_inputs(VerifyEngine& e, WindowBuilder& b, std::string& failure, std::string& error) {
  if (b.tail_on) return (error = "verify: the per-layer graphs take no device-planned MoE tail", false);
  if (!b.side_inputs()) return (error = failure, false);
  if (cudaStreamSynchronize(e.stream) != cudaSuccess) {
    error =
        std::string("verify: the per-layer graphs' inputs failed: ") + cudaGetErrorString(cudaGetLastError());
    return false;
  }
  b.head_fuses_write = b.head_takes_write();
  return true;
}

cudaGraphExec_t* graph_array(int64_t layers) {
  return new cudaGraphExec_t[static_cast<size_t>(layers)]();
}

// The five stages of a layer and its back over the per-row reads, each a piece of recording.
// The write after the mixer and the write of the layer's block output run as stages of their
// own (the window folds them into the next read, with the same arithmetic).
struct LayerStages {
  WindowBuilder& b;
  int64_t layer;

  float* mix(bool ffn_side) const {
    return static_cast<float*>(ffn_side ? b.engine->pieces.hc_mix_b : b.engine->pieces.hc_mix_a);
  }
  bool caught(const std::exception& ex) const {
    return b.fail("verify layer " + std::to_string(layer) + ": " + ex.what());
  }
  // Writes `block` rows (`ffn_rows`) into the residual rows with the coefficients `coefficients`.
  bool write(float* coefficients) const {
    VerifyEngine::Pieces& p = b.engine->pieces;
    try {
      kernels::gr_folded_write(static_cast<float*>(p.hc_rows), static_cast<const float*>(p.ffn_rows),
                               coefficients, static_cast<int>(b.hidden), static_cast<int>(b.hc_count), b.rows,
                               b.stream);
    } catch (const std::exception& ex) {
      return caught(ex);
    }
    return true;
  }
  // 1. The read before the mixer (the previous layer's back already wrote its block output).
  bool attn_read() const {
    return b.hc_read_rows(layer, 0, false, mix(true), mix(false)) && b.hidden_taps(layer);
  }
  // 2. The mixer, its output in `ffn_rows`.
  bool mixer() const {
    try {
      return b.geometry.attention_layer(layer) ? b.qsa_layer(layer, false) : b.gdn_layer(layer, false, false);
    } catch (const std::exception& ex) {
      return caught(ex);
    }
  }
  // 3. The mixer's output into the residual rows.
  bool attn_write() const { return write(mix(false)); }
  // 4. The read before the FFN.
  bool ffn_read() const {
    b.route_fused = b.packed = b.shexp_in_route = false;
    b.glue_args.reset();
    return b.hc_read_rows(layer, 1, false, mix(false), mix(true));
  }
  // 5. The router (the picks planned on the card, the shared expert's side branch joined, the
  // expert inputs), or a dense model's feed-forward.
  bool route() const {
    if (b.experts == 0) return b.dense_ffn(layer);
    if (!b.moe_front(layer)) return false;
    if (b.side_open) {
      cudaStreamWaitEvent(b.stream, b.engine->join_event, 0);
      b.side_open = false;
    }
    return true;
  }
  // The back: the expert products and their combine, then the block output written (a steered
  // layer's end writes it with the control vector; the model's last layer ends as the window).
  bool back() const {
    if (b.experts > 0 && !b.moe_back(layer)) return false;
    if (layer + 1 < b.geometry.layers && !WindowBuilder::steered(layer) && !write(mix(true))) return false;
    try {
      return b.layer_end(layer);
    } catch (const std::exception& ex) {
      return caught(ex);
    }
  }
  // Stages first to last, 1-based and inclusive.
  bool stages(int first, int last) const {
    for (int s = first; s <= last; ++s) {
      const bool ok = s == 1   ? attn_read()
                      : s == 2 ? mixer()
                      : s == 3 ? attn_write()
                      : s == 4 ? ffn_read()
                               : route();
      if (!ok) return false;
    }
    return true;
  }
};

}  // namespace

bool capture_layer_graphs(VerifyEngine& e, int32_t id, int64_t position, ReplayGraphs& out,
                          std::string& error) {
  out.destroy();
  if (!replayable(e, error)) return false;
  core::DeviceScope scope(e.device);
  cudaStream_t stream = e.stream;
  // Plain launches: a graph's first kernel has no kernel before it in its graph to overlap.
  e.pdl_live = false;
  e.prepare_inputs(1, &id, position);
  std::string failure;
  WindowBuilder b(e, 1, stream, failure);
  if (!window_inputs(e, b, failure, error)) return false;
  const int64_t L = e.geometry.layers;
  out.layers = L;
  out.pre = graph_array(L);
  out.post = graph_array(L);
  for (int64_t l = 0; l < L; ++l) {
    const std::string at = "layer " + std::to_string(l);
    // The front ends at the MoE hand-off: the shared expert's side branch joins the compute
    // stream there, so that each graph holds all the work it forked.
    const auto front = [&] {
      if (!b.layer_front(l)) return false;
      if (b.side_open) {
        cudaStreamWaitEvent(stream, e.join_event, 0);
        b.side_open = false;
      }
      return true;
    };
    if (!capture_piece(stream, front, out.pre[l], at + " pre", failure) ||
        !capture_piece(
            stream, [&] { return b.layer_back(l); }, out.post[l], at + " post", failure)) {
      out.destroy();
      error = failure;
      return false;
    }
  }
  out.captured = 1;
  out.split = 0;
  return true;
}

bool capture_layer_stages(VerifyEngine& e, int32_t id, int64_t position, ReplayGraphs& out,
                          std::string& error) {
  out.destroy();
  if (!e.per_row_reads || e.fused_reads)
    return (
        error =
            "verify: the layer's stages are cut between its per-row reads, and this engine takes the fused "
            "read",
        false);
  if (!replayable(e, error)) return false;
  core::DeviceScope scope(e.device);
  cudaStream_t stream = e.stream;
  e.pdl_live = false;
  e.prepare_inputs(1, &id, position);
  std::string failure;
  WindowBuilder b(e, 1, stream, failure);
  if (!window_inputs(e, b, failure, error)) return false;
  const int64_t L = e.geometry.layers;
  out.layers = L;
  out.pre = graph_array(L);
  out.post = graph_array(L);
  out.pre_a = graph_array(L);
  out.pre_b = graph_array(L);
  for (int k = 0; k < 4; ++k) out.prefix[static_cast<size_t>(k)] = graph_array(L);
  out.residual = static_cast<float*>(e.pieces.hc_rows);
  for (int64_t l = 0; l < L; ++l) {
    const LayerStages s{b, l};
    const std::string at = "layer " + std::to_string(l);
    struct Piece {
      cudaGraphExec_t& exec;
      std::function<bool()> record;
      std::string name;
    };
    std::vector<Piece> pieces = {
        {out.pre_a[l], [&] { return s.stages(1, 3); }, at + " mixer"},
        {out.pre_b[l], [&] { return s.stages(4, 5); }, at + " ffn front"},
        {out.post[l], [&] { return s.back(); }, at + " post"},
        {out.pre[l], [&] { return s.stages(1, 5); }, at + " pre"},
    };
    for (int k = 1; k <= 4; ++k)
      pieces.push_back({out.prefix[static_cast<size_t>(k - 1)][l], [&s, k] { return s.stages(1, k); },
                        at + " prefix " + std::to_string(k)});
    for (Piece& piece : pieces)
      if (!capture_piece(stream, piece.record, piece.exec, piece.name, failure)) {
        out.destroy();
        error = failure;
        return false;
      }
  }
  out.captured = 1;
  out.split = 1;
  return true;
}

}  // namespace trevik::models::qwen4exp
