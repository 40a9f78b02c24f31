/*
 * Reads a prompt range into a session through a Prefill reader and returns a line of statistics.
 * read_on checks the input, lays the reader out if asked, lends it the caller's hooks, runs the
 * range and waits for the card before reporting success. read_whole wraps it with a reader and
 * stream of its own that last for one call.
 */
#include "models/qwen4exp/prefill/whole_read.h"

#include <cuda_runtime.h>

#include <memory>
#include <vector>

namespace trevik::models::qwen4exp {

// With `lay_out` false the reset and setup are skipped, so the reader must still hold the setup of
// an earlier call.
bool read_on(Prefill& reader, cudaStream_t stream, bool lay_out, const WholeRead& in, const int64_t* ids,
             int64_t count, int64_t start, std::string& stats_line, std::string& error) {
  if (in.dense == nullptr || in.geometry == nullptr || in.session == nullptr) {
    error = "prefill: the prompt read has no session";
    return false;
  }
  if (count < 1 || ids == nullptr || start < 0) {
    error = "prefill: an empty prompt range";
    return false;
  }
  if (lay_out) {
    reader.reset_keeping_peer_side();
    reader.set_expert_pool(in.pool);
    if (in.pool != nullptr) reader.set_cpu_share(in.cpu_share);
  }
  reader.cancel_hook = in.cancel;
  reader.image_rows = in.image_rows;
  reader.chunk_hook = in.progress;
  reader.rows_hook = nullptr;
  reader.drafter_taps = in.taps;
  if (in.rows)
    reader.rows_hook = [&reader, &in](const float* rows, int64_t n, int64_t pos, std::string& why) {
      return in.rows(reader, rows, n, pos, why);
    };
  reader.stats() = PrefillStats{};
  // The reader writes the session's cells and states: whatever was queued before is done first,
  // and the read is done before anything else reads them.
  bool ok = cudaDeviceSynchronize() == cudaSuccess &&
            (!lay_out || (reader.check_layer_range(in.geometry->layers, error) &&
                          reader.setup(in.dense, in.geometry, in.session, in.source, in.cache, in.layout_tokens,
                                       stream, error, in.block, in.bytes))) &&
            reader.run(ids, count, start, error);
  if (ok && cudaStreamSynchronize(stream) != cudaSuccess) {
    error = std::string("prefill: the prompt read failed: ") + cudaGetErrorString(cudaGetLastError());
    ok = false;
  }
  if (ok && error.empty() && cudaDeviceSynchronize() != cudaSuccess) {
    error = std::string("prefill: the prompt read failed: ") + cudaGetErrorString(cudaGetLastError());
    ok = false;
  }
  // Cleared on success and failure alike, so a reader that is used again keeps no hook or pointer
  // into this caller's data.
  reader.cancel_hook = nullptr;
  reader.chunk_hook = nullptr;
  reader.rows_hook = nullptr;
  reader.drafter_taps = {};
  reader.image_rows = nullptr;
  if (!ok) {
    if (error.empty()) error = "prefill: the prompt read failed";
    return false;
  }
  stats_line = prefill_stats_line(reader.stats());
  return true;
}

bool read_whole(const WholeRead& in, const int64_t* ids, int64_t count, int64_t start, std::string& stats_line,
                std::string& error) {
  Prefill reader;
  cudaStream_t stream = nullptr;
  if (cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking) != cudaSuccess) {
    (void)cudaGetLastError();
    error = "prefill: cannot create the prompt reader's stream";
    return false;
  }
  const bool ok = read_on(reader, stream, true, in, ids, count, start, stats_line, error);
  // The result is held in `ok` so that a failed read is cleaned up too; the reader stops before
  // the stream it was set up on is destroyed.
  reader.stop();
  (void)cudaStreamDestroy(stream);
  return ok;
}

}  // namespace trevik::models::qwen4exp
