// Evictions of a refill round through the exchange buffers.
#include <cuda_runtime.h>

#include "core/expert_cache.h"
#include "core/file_expert_source.h"

namespace trevik::core {

namespace {

struct QueuedEviction {
  int32_t layer = 0;
  int32_t incoming = 0;
  int32_t outgoing = 0;
  uint64_t buffer = 0;
};

}  // namespace

// Works in two phases: the copies are all queued on the stream first, then one synchronize covers
// them and the places are moved. On failure list keeps its old contents, because it is replaced
// only at the end.
bool FileExpertSource::evict_to_exchange(const std::vector<int32_t>& residency, int64_t n_experts,
                                         std::vector<RefillMove>& list, const ExpertCache& cache,
                                         cudaStream_t stream) {
  if (!live_swaps() || list.empty()) return true;
  std::vector<RefillMove> kept;
  std::vector<QueuedEviction> evictions;
  for (const RefillMove& m : list) {
    // Only a move whose incoming expert is resident and whose outgoing one is not needs a buffer;
    // the others pass through unchanged.
    if (!is_resident(m.layer, m.incoming) || is_resident(m.layer, m.outgoing)) {
      kept.push_back(m);
      continue;
    }
    const int64_t flat_out = int64_t{m.layer} * n_experts + m.outgoing;
    const int32_t slot = flat_out >= 0 && static_cast<size_t>(flat_out) < residency.size()
                             ? residency[static_cast<size_t>(flat_out)]
                             : -1;
    const uint64_t e = evictions.size();
    void* buffer = exchange_buffer(e);
    // The move is dropped from the list here, and as evictions did not grow, the next move asks
    // for the same buffer index.
    if (buffer == nullptr || slot < 0) continue;
    if (cudaMemcpyAsync(buffer, cache.slot_ptr(slot), static_cast<size_t>(blob_bytes[static_cast<size_t>(m.layer)]),
                        cudaMemcpyDeviceToHost, stream) != cudaSuccess) {
      cudaGetLastError();
      return false;
    }
    evictions.push_back({m.layer, m.incoming, m.outgoing, e});
    kept.push_back(m);
  }
  if (!evictions.empty()) {
    // move_place must not run before the bytes have arrived in the buffers.
    if (cudaStreamSynchronize(stream) != cudaSuccess) {
      cudaGetLastError();
      return false;
    }
    for (const QueuedEviction& q : evictions)
      if (!move_place(q.layer, q.incoming, q.outgoing, q.buffer)) return false;
  }
  list = std::move(kept);
  return true;
}

}  // namespace trevik::core
