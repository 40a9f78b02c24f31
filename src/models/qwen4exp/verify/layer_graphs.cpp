#include "models/qwen4exp/verify/layer_graphs.h"

#include <functional>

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
    if (recorded || failure.empty()) failure = "verify: " + what + ": end capture: " + cudaGetErrorString(ended);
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

}  // namespace

bool capture_layer_graphs(VerifyEngine& e, int32_t id, int64_t position, ReplayGraphs& out, std::string& error) {
  out.destroy();
  const StateGeometry& g = e.geometry;
  if (e.state == nullptr || !e.has_geometry || e.arena == nullptr)
    return (error = "verify: the per-layer graphs need a set-up engine with its session", false);
  if (e.first_layer != 0 || e.end_layer != g.layers)
    return (error = "verify: the per-layer graphs take every layer of the model on one card", false);
  if (g.experts > 0 && (!e.zero_doorbell() || e.tail != nullptr))
    return (error = "verify: the per-layer graphs replay without the host hand-off, and this window plans its "
                    "experts through the host",
            false);
  if (e.reads_ple())
    return (error = "verify: the per-layer graphs replay without the host hand-off, and this window reads its "
                    "per-layer embeddings from the host",
            false);
  if (!e.commit_pending(error)) return false;
  core::DeviceScope scope(e.device);
  cudaStream_t stream = e.stream;
  // Plain launches: a graph's first kernel has no kernel before it in its graph to overlap.
  e.pdl_live = false;
  e.prepare_inputs(1, &id, position);
  std::string failure;
  WindowBuilder b(e, 1, stream, failure);
  if (b.tail_on) return (error = "verify: the per-layer graphs take no device-planned MoE tail", false);
  // The inputs once: the mapped token, row record and head positions into the arena, the
  // embedded row into every hyper-connection row.
  if (!b.side_inputs()) return (error = failure, false);
  if (cudaStreamSynchronize(stream) != cudaSuccess) {
    error = std::string("verify: the per-layer graphs' inputs failed: ") + cudaGetErrorString(cudaGetLastError());
    return false;
  }
  b.head_fuses_write = b.head_takes_write();
  const int64_t L = g.layers;
  out.layers = L;
  out.pre = new cudaGraphExec_t[static_cast<size_t>(L)]();
  out.post = new cudaGraphExec_t[static_cast<size_t>(L)]();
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
        !capture_piece(stream, [&] { return b.layer_back(l); }, out.post[l], at + " post", failure)) {
      out.destroy();
      error = failure;
      return false;
    }
  }
  out.captured = 1;
  out.split = 0;
  return true;
}

}  // namespace trevik::models::qwen4exp
