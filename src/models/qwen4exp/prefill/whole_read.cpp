#include "models/qwen4exp/prefill/whole_read.h"

#include <cuda_runtime.h>

namespace trevik::models::qwen4exp {

bool read_whole(const WholeRead& in, const int64_t* ids, int64_t count, int64_t start, std::string& stats_line,
                std::string& error) {
  if (in.dense == nullptr || in.geometry == nullptr || in.session == nullptr) {
    error = "prefill: the prompt read has no session";
    return false;
  }
  if (count < 1 || ids == nullptr || start < 0) {
    error = "prefill: an empty prompt range";
    return false;
  }
  Prefill reader;
  reader.set_layer_range(0, -1, nullptr);
  if (in.pool != nullptr) {
    reader.set_expert_pool(in.pool);
    reader.set_cpu_share(in.cpu_share);
  }
  if (in.cancel) reader.cancel_hook = in.cancel;
  reader.image_rows = in.image_rows;
  if (in.progress) reader.chunk_hook = in.progress;
  cudaStream_t stream = nullptr;
  if (cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking) != cudaSuccess) {
    (void)cudaGetLastError();
    error = "prefill: cannot create the prompt reader's stream";
    return false;
  }
  // The reader writes the session's cells and states: whatever was queued before is done first,
  // and the read is done before anything else reads them.
  bool ok = cudaDeviceSynchronize() == cudaSuccess && reader.check_layer_range(in.geometry->layers, error) &&
            reader.setup(in.dense, in.geometry, in.session, in.source, in.cache, in.layout_tokens, stream, error,
                         in.block, in.bytes) &&
            reader.run(ids, count, start, error);
  if (ok && cudaStreamSynchronize(stream) != cudaSuccess) {
    error = std::string("prefill: the prompt read failed: ") + cudaGetErrorString(cudaGetLastError());
    ok = false;
  }
  if (ok && error.empty() && cudaDeviceSynchronize() != cudaSuccess) {
    error = std::string("prefill: the prompt read failed: ") + cudaGetErrorString(cudaGetLastError());
    ok = false;
  }
  reader.stop();
  (void)cudaStreamDestroy(stream);
  if (!ok) {
    if (error.empty()) error = "prefill: the prompt read failed";
    return false;
  }
  stats_line = prefill_stats_line(reader.stats());
  return true;
}

}  // namespace trevik::models::qwen4exp
