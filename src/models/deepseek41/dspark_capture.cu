#include "models/deepseek41/dspark_capture.h"

#include <atomic>
#include <stdexcept>
#include <string>

#include "models/deepseek41/dspark_gguf.h"
#include "models/deepseek41/dspark_stages.h"
#include "models/deepseek41/dspark_windows.h"
#include "models/deepseek41/kernels/q_path.h"

namespace trevik::models::deepseek41 {

namespace {

std::atomic<std::vector<DsparkStageCapture>*> g_stage_capture{nullptr};

void fail(const char* what, cudaError_t e) {
  throw std::runtime_error(std::string("dspark capture: ") + what + ": " + cudaGetErrorString(e));
}

// `values` values (a multiple of 32) of q8_1 blocks at `from`, once the stream has made them.
void copy_blocks(std::vector<kernels::Q81Block>& to, const kernels::Q81Block* from, int64_t values,
                 cudaStream_t stream) {
  if (const cudaError_t e = cudaStreamSynchronize(stream); e != cudaSuccess) fail("stream", e);
  to.resize(static_cast<size_t>(values / 32));
  if (const cudaError_t e = cudaMemcpy(to.data(), from, to.size() * sizeof(kernels::Q81Block),
                                       cudaMemcpyDeviceToHost);
      e != cudaSuccess)
    fail("copy", e);
}

// The blocks the engine's quantizer makes of `rows` rows of `width` floats the stages keep whole
// (their own blocks are overwritten before the stage ends): the same kernel on the same rows.
void requantized(std::vector<kernels::Q81Block>& to, const float* x, int width, int rows, cudaStream_t stream) {
  void* area = nullptr;
  if (const cudaError_t e = cudaMalloc(&area, kernels::native_q8_1_bytes(width, rows)); e != cudaSuccess)
    fail("scratch", e);
  auto* q8 = static_cast<kernels::Q81Block*>(area);
  kernels::native_quantize_q8_1(x, q8, width, rows, stream);
  copy_blocks(to, q8, static_cast<int64_t>(width) * rows, stream);
  cudaFree(area);
}

}  // namespace

void dspark_stage_capture(std::vector<DsparkStageCapture>* store) {
  g_stage_capture.store(store, std::memory_order_release);
}

void dspark_capture_step(const DsparkStageBuffers& b, int stage, bool ffn, cudaStream_t stream) {
  std::vector<DsparkStageCapture>* store = g_stage_capture.load(std::memory_order_acquire);
  if (store == nullptr) return;
  cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
  if (cudaStreamIsCapturing(stream, &status) != cudaSuccess || status != cudaStreamCaptureStatusNone) return;
  constexpr int n = kDsparkBlockRows, w = static_cast<int>(kDsparkWidth), f = static_cast<int>(kDsparkFfn);
  if (!ffn) {
    store->emplace_back();
    DsparkStageCapture& c = store->back();
    c.stage = stage;
    copy_blocks(c.attn_in, b.q8, static_cast<int64_t>(n) * w, stream);
    requantized(c.heads, b.attn, kQHeadsWidth, n, stream);
    copy_blocks(c.grouped, b.out_q8, static_cast<int64_t>(n) * 8192, stream);
    return;
  }
  if (store->empty() || store->back().stage != stage) throw std::logic_error("dspark capture: a stage's halves");
  DsparkStageCapture& c = store->back();
  copy_blocks(c.latent, b.lat_q8, static_cast<int64_t>(n) * kDsparkQLatent, stream);
  copy_blocks(c.ffn_in, b.q8, static_cast<int64_t>(n) * w, stream);
  requantized(c.experts, b.gate_up, f, n * static_cast<int>(kDsparkUsedExperts), stream);
  copy_blocks(c.shared, b.ffn_q8, static_cast<int64_t>(n) * f, stream);
}

}  // namespace trevik::models::deepseek41
