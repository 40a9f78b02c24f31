/*
 * Captures a stream's work between begin and end, turns it into an executable graph, and replays
 * it with launch, which queues an event behind the replay. The object owns the graph, the
 * executable and the event; reset destroys them and serves the destructor, move assignment and a
 * failed end alike. An object that holds a recording must be reset before begin accepts it again.
 */
#include "platform/gpu/captured_graph.h"

#include "platform/gpu/device_query.h"

namespace trevik::core {

CapturedGraph& CapturedGraph::operator=(CapturedGraph&& other) noexcept {
  if (this == &other) return *this;
  reset();
  graph_ = other.graph_;
  exec_ = other.exec_;
  done_ = other.done_;
  nodes_ = other.nodes_;
  last_error_ = other.last_error_;
  // The source gives up its handles, otherwise its destructor would destroy what this object now
  // owns.
  other.graph_ = nullptr;
  other.exec_ = nullptr;
  other.done_ = nullptr;
  other.nodes_ = 0;
  return *this;
}

bool CapturedGraph::failed(cudaError_t code, const char* call, std::string& error) {
  reset();
  last_error_ = code;
  error = std::string(call) + ": " + cudaGetErrorString(code);
  return false;
}

bool CapturedGraph::begin(cudaStream_t stream, std::string& error, cudaStreamCaptureMode mode) {
  if (graph_ || exec_) {
    error = "begin: this CapturedGraph is already recorded";
    return false;
  }
  cudaError_t e = cudaStreamBeginCapture(stream, mode);
  if (e != cudaSuccess) {
    last_error_ = e;
    error = std::string("cudaStreamBeginCapture: ") + cudaGetErrorString(e);
    return false;
  }
  return true;
}

bool CapturedGraph::end(cudaStream_t stream, std::string& error) {
  cudaError_t e = cudaStreamEndCapture(stream, &graph_);
  if (e != cudaSuccess) {
    // The handle is cleared first, so that the reset inside failed does not destroy a graph that
    // was never delivered.
    graph_ = nullptr;
    return failed(e, "cudaStreamEndCapture", error);
  }
  size_t count = 0;
  // A null node array asks for the count alone.
  e = cudaGraphGetNodes(graph_, nullptr, &count);
  if (e != cudaSuccess) return failed(e, "cudaGraphGetNodes", error);
  if (count == 0) {
    reset();
    error = "end: the capture recorded ZERO nodes - the body launched nothing";
    return false;
  }
  e = cudaGraphInstantiate(&exec_, graph_, 0);
  if (e != cudaSuccess) {
    exec_ = nullptr;
    return failed(e, "cudaGraphInstantiate", error);
  }
  e = cudaEventCreateWithFlags(&done_, cudaEventDisableTiming);
  if (e != cudaSuccess) {
    done_ = nullptr;
    return failed(e, "cudaEventCreateWithFlags", error);
  }
  nodes_ = count;
  return true;
}

// A failure keeps the recording. When only the event record fails, the graph is already queued on
// the stream although false is returned.
bool CapturedGraph::launch(cudaStream_t stream, std::string& error) {
  if (!exec_) {
    error = "launch: not recorded";
    return false;
  }
  TimedSpan span{2, 7, steady_now_ns()};
  bool ok = true;
  cudaError_t e = cudaGraphLaunch(exec_, stream);
  if (e != cudaSuccess) {
    error = std::string("cudaGraphLaunch: ") + cudaGetErrorString(e);
    ok = false;
  } else if ((e = cudaEventRecord(done_, stream)) != cudaSuccess) {
    error = std::string("cudaEventRecord: ") + cudaGetErrorString(e);
    ok = false;
  }
  span_close(span);
  return ok;
}

// Handles are nulled as they are destroyed, so a repeated call does nothing and returns success.
cudaError_t CapturedGraph::reset() {
  cudaError_t last = cudaSuccess;
  if (exec_) last = cudaGraphExecDestroy(exec_);
  exec_ = nullptr;
  if (graph_) last = cudaGraphDestroy(graph_);
  graph_ = nullptr;
  if (done_) last = cudaEventDestroy(done_);
  done_ = nullptr;
  nodes_ = 0;
  return last;
}

}  // namespace trevik::core
