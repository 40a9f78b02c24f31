// A stream's work recorded once as a CUDA graph and replayed with a completion event.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <string>
#include <utility>

namespace trevik::core {

class CapturedGraph {
 public:
  CapturedGraph() = default;
  CapturedGraph(const CapturedGraph&) = delete;
  CapturedGraph& operator=(const CapturedGraph&) = delete;
  CapturedGraph(CapturedGraph&& other) noexcept { *this = std::move(other); }
  CapturedGraph& operator=(CapturedGraph&& other) noexcept;
  ~CapturedGraph() { reset(); }

  // Starts capturing the stream (thread-local capture mode unless another is given).
  bool begin(cudaStream_t stream, std::string& error,
             cudaStreamCaptureMode mode = cudaStreamCaptureModeThreadLocal);
  // Ends the capture and makes the object replayable; a body that launched nothing fails.
  bool end(cudaStream_t stream, std::string& error);
  // Replays the graph on the stream and records the completion event.
  bool launch(cudaStream_t stream, std::string& error);
  // Releases everything; returns the result of the last destroy call.
  cudaError_t reset();

  bool recorded() const { return exec_ != nullptr; }
  cudaEvent_t done() const { return done_; }
  uint64_t nodes() const { return nodes_; }
  int32_t last_error() const { return last_error_; }

 private:
  bool failed(cudaError_t code, const char* call, std::string& error);

  cudaGraph_t graph_ = nullptr;
  cudaGraphExec_t exec_ = nullptr;
  cudaEvent_t done_ = nullptr;
  uint64_t nodes_ = 0;
  int32_t last_error_ = 0;
};

}  // namespace trevik::core
