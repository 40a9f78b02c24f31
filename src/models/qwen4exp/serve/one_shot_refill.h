// The adaptive refill of the one-shot decode loop: a round that plans swaps per layer from the
// routing counts, evicts through the file source's exchange buffers, issues the slot copies on
// the refill stream and leaves them pending until the loop applies them before its next
// window. The loop runs each round on a thread of its own and joins it before the next window.
#pragma once

#include <cuda_runtime.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace trevik::core {
class ExpertCache;
class ExpertSource;
class FileExpertSource;
}  // namespace trevik::core

namespace trevik::models::qwen4exp {

// A slot copy issued and not yet entered in the residency table.
struct PendingSlot {
  int32_t flat = 0;  // the incoming expert, layer x E + expert
  int32_t slot = 0;
};

struct AdaptiveRefill {
  // Copies the host residency table into the main card's device table.
  using Upload = std::function<void(int32_t* device_table, const std::vector<int32_t>& host)>;

  AdaptiveRefill() = default;
  ~AdaptiveRefill() { close(); }
  AdaptiveRefill(const AdaptiveRefill&) = delete;
  AdaptiveRefill& operator=(const AdaptiveRefill&) = delete;

  // Creates the refill stream and event; false with a message.
  bool open(std::string& error);
  // Enters a finished refill: waits for its copies, completes the queued place moves and lists
  // the incoming experts.
  void apply();
  // End-of-decode release: applies a pending refill, else waits for the stream, then drops
  // the stream and the event.
  void close();

  std::vector<PendingSlot> pending;
  cudaEvent_t event = nullptr;
  cudaStream_t stream = nullptr;
  bool armed = false;
  core::FileExpertSource* file_source = nullptr;
  core::ExpertSource* source = nullptr;
  std::vector<int32_t>* residency = nullptr;
  int64_t experts = 0;
  int32_t* device_residency = nullptr;
  Upload upload;
};

// What one round reads and writes.
struct RefillRound {
  int64_t* rounds = nullptr;
  AdaptiveRefill* refill = nullptr;
  int64_t layers = 0;
  std::vector<float>* counts = nullptr;
  std::vector<uint64_t> blob_bytes;  // per MoE layer
  int32_t adapt_swaps = 96;
  float adapt_decay = 0.7f;  // the option's value, given or not
  core::ExpertCache* cache = nullptr;
  int64_t* moved_total = nullptr;
  double* ms_total = nullptr;
};

bool refill_round(RefillRound& round);
// The loop's thread procedure: stores refill_round's result.
void refill_thread(RefillRound* round, std::atomic<bool>* result);

}  // namespace trevik::models::qwen4exp
