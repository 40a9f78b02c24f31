// The expert stream of a prompt chunk: every expert of the chunk's layer range that the main card
// lacks, listed in the order the layers need them, and a copy thread that copies the listed blobs
// one after another into the slots of the expert ring, at most one ring ahead of what the layer
// steps have released. Entry n always uses slot n mod S.
//
// Consumer contract, entry by entry in order: `wait_issued(n)`, make the compute stream wait for
// `ready_event(n)`, read `slot(n)`, then `release(n, compute stream)` after the last read.
#pragma once

#include <cuda_runtime.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "models/qwen4exp/prefill/peer_stage.h"
#include "prefill/staging/expert_staging.h"

namespace trevik::models::qwen4exp {

struct StreamEntry {
  int32_t layer = 0;
  int32_t expert = 0;
  const uint8_t* blob = nullptr;  // null for a blob on another card
  int32_t staging_index = -1;     // index in the staging list; -1 when copied straight
  const void* remote = nullptr;   // the blob on another card
};

// Where each expert of the chunk's layers sits.
struct StreamSources {
  int32_t n_layers = 0;
  int32_t experts = 0;
  int32_t layer_begin = 0, layer_end = 0;
  std::function<bool(int32_t, int32_t)> resident;             // in the main card's VRAM cache
  std::function<bool(int32_t, int32_t)> share_tier;           // held by the chunk's peer share tier
  std::function<const void*(int32_t, int32_t)> remote;        // on another card (peer tier or stage binding)
  std::function<const uint8_t*(int32_t, int32_t)> blob;       // the blob in host memory
  std::function<bool(int32_t, int32_t)> ram_resident;         // the blob is held in RAM
  std::function<bool(int32_t, int32_t, int32_t*, uint64_t*)> file_location;  // its place in the pack
  std::function<uint64_t(int32_t)> blob_bytes;                // a layer's blob bytes
};

// The ring of device slots the stream copies into, with a ready and a free event per slot.
struct ExpertRing {
  std::vector<uint8_t*> slots;
  std::vector<cudaEvent_t> ready;
  std::vector<cudaEvent_t> free;
  std::vector<uint8_t> used;         // a copy has targeted the slot
  std::vector<int32_t> order;        // whose free event guards the slot
  int32_t size() const { return static_cast<int32_t>(slots.size()); }
  // Releases the n slots a batch read: the free event of the last one recorded once on `stream`
  // after the batch's reads, and every slot's order entry set to that slot.
  void release(const int32_t* released, int32_t n, cudaStream_t stream);
};

// Host copies of each layer's routed-row counts per expert, for a run that reads the whole prompt
// in one chunk over every layer: the copy thread skips a streamed expert whose layer's counts
// are ready and give it no rows. Layer l's counts are E int32 at row l of a page-locked array,
// queued by `publish` on the compute stream right after the layer's router counted them.
class RouteCounts {
 public:
  RouteCounts() = default;
  RouteCounts(const RouteCounts&) = delete;
  RouteCounts& operator=(const RouteCounts&) = delete;
  ~RouteCounts() { release(nullptr); }

  // n_layers x E page-locked counts and one event per layer. On any failure nothing is kept (the
  // chunk then skips nothing) and false comes back; nothing is reported.
  bool allocate(int32_t n_layers, int32_t experts);
  bool held() const { return host_ != nullptr; }
  // Queues the layer's E device counts for the host and records the layer's event. True without
  // counts held; "prefill: could not read routing counts" or "prefill: could not record routing
  // readiness" on a failure.
  bool publish(int32_t layer, const int32_t* device_counts, cudaStream_t compute, std::string& error);
  // The layer's counts when they have been queued and have arrived; null otherwise.
  const int32_t* ready(int32_t layer) const;
  int32_t last_counted() const { return last_.load(std::memory_order_acquire); }
  // Synchronises `compute` first when a layer was queued, then destroys the events and frees.
  void release(cudaStream_t compute);

 private:
  int32_t* host_ = nullptr;
  int32_t layers_ = 0, experts_ = 0;
  std::vector<cudaEvent_t> events_;
  std::atomic<int32_t> last_{-1};
};

class ExpertStream {
 public:
  ExpertStream() = default;
  ExpertStream(const ExpertStream&) = delete;
  ExpertStream& operator=(const ExpertStream&) = delete;
  ~ExpertStream();

  // Blobs on another card go through the peer stage when it is ready for the peer card; the
  // route counts let the copy thread skip experts without rows. Both optional, set before start.
  void set_peer_stage(PeerStage* stage) { peer_stage_ = stage; }
  void set_route_counts(const RouteCounts* counts) { counts_ = counts; }

  // Lists the experts of the layer range, hands the staged ones to `staging` and starts the copy
  // thread on `device` with `copy_stream`. Fails with "prefill: expert source has no blob", or with
  // the staging readers' refusal of a list longer than their claim word counts; then no thread runs.
  bool start(const StreamSources& sources, ExpertRing* ring, prefill::ExpertStaging* staging, int device,
             int peer_device, cudaStream_t copy_stream, std::string& error);

  const std::vector<StreamEntry>& entries() const { return list_; }
  // Entries of layer l: [first(l), first(l + 1)).
  int64_t first(int32_t layer) const { return firsts_[static_cast<size_t>(layer)]; }

  // Yields until the copy of entry n is queued.
  void wait_issued(int64_t n) const;
  int64_t issued() const { return issued_.load(std::memory_order_acquire); }
  cudaEvent_t ready_event(int64_t n) const { return ring_->ready[static_cast<size_t>(n % ring_->size())]; }
  uint8_t* slot(int64_t n) const { return ring_->slots[static_cast<size_t>(n % ring_->size())]; }
  // Releases the entries not yet released up to n with one free event (that of entry n's slot)
  // recorded after the compute stream's reads; the released slots' order entries name it.
  void release(int64_t n, cudaStream_t compute);
  // Entries released so far.
  int64_t consumed() const { return consumed_.load(std::memory_order_relaxed); }
  int32_t ring_slots() const { return ring_ ? ring_->size() : 0; }

  // Ends a thread that waits for room (a chunk ending early) and joins it.
  void stop();
  // Joins the thread after its last entry.
  void join();

  double copy_ms() const { return copy_ms_; }
  int64_t copied() const { return copied_; }
  int64_t copied_straight() const { return straight_; }
  int64_t skipped() const { return skipped_; }

 private:
  void copy_thread();

  std::vector<StreamEntry> list_;
  std::vector<int64_t> firsts_;
  std::vector<uint64_t> bytes_;  // per layer
  ExpertRing* ring_ = nullptr;
  prefill::ExpertStaging* staging_ = nullptr;
  int device_ = 0, peer_device_ = -1;
  cudaStream_t copy_stream_ = nullptr;
  std::atomic<int64_t> issued_{0};
  std::atomic<int64_t> consumed_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  double copy_ms_ = 0;
  int64_t copied_ = 0, straight_ = 0, skipped_ = 0;
  PeerStage* peer_stage_ = nullptr;
  const RouteCounts* counts_ = nullptr;
};

}  // namespace trevik::models::qwen4exp
