// Staging readers: a small team of threads that brings expert blobs held in RAM or only in the
// pack file into 32 page-locked host buffers, from which the prompt path copies them to the
// card. Item d of a posted list always uses buffer d mod 32; a reader fills it only after the
// consumer has finished with item d - 32 and the card has finished copying out of the buffer.
//
// Consumer contract, item by item in order: wait until `ready(d)`, copy `buffer(d)` to the
// card, record `event(d)` on the copy's stream, then `consume(d + 1)`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/gpu/device_handles.h"

namespace trevik::prefill {

// One blob to stage.
struct StagingItem {
  const uint8_t* host = nullptr;  // the blob's RAM copy
  uint64_t bytes = 0;
  int32_t file = -1;              // below 0: read from RAM only
  uint64_t offset = 0;            // the blob's position in the pack file
};

class ExpertStaging {
 public:
  static constexpr int32_t kBuffers = 32;
  static constexpr int32_t kMostReaders = 16;
  static constexpr int64_t kMostItems = 65535;  // the claim word's item fields

  ExpertStaging() = default;
  ~ExpertStaging();
  ExpertStaging(const ExpertStaging&) = delete;
  ExpertStaging& operator=(const ExpertStaging&) = delete;

  // Buffers of `blob_bytes` (pageable where pinning fails), one event each, and `threads`
  // readers on the current card. False when an event cannot be created.
  bool start(uint64_t blob_bytes, int32_t threads);
  // Installs a new list and wakes the readers; items of an earlier list not yet claimed are no
  // longer read. Refuses more than 65,535 items ("prefill: N experts to stream, at most 65535").
  bool submit(std::vector<StagingItem> items, std::string& error);

  bool ready(int64_t item) const {
    return item >= 0 && item < item_count_ && ready_[static_cast<size_t>(item)].load(std::memory_order_acquire) != 0;
  }
  // Yields until item is ready; false when the item is not in the list.
  bool wait_ready(int64_t item) const;
  const uint8_t* buffer(int64_t item) const { return buffers_[static_cast<size_t>(item % kBuffers)]; }
  cudaEvent_t event(int64_t item) const { return events_[static_cast<size_t>(item % kBuffers)]; }
  bool pinned(int32_t buffer) const { return pinned_[static_cast<size_t>(buffer)] != 0; }
  // The consumer has finished with the items before `count`.
  void consume(int64_t count) { consumed_.store(count, std::memory_order_release); }
  // Stops reading what is still queued and returns once no reader is busy; a later `submit`
  // starts a new list.
  void cancel() { drain(); }
  int32_t readers() const;
  int32_t card() const { return card_; }
  uint64_t blob_bytes() const { return blob_bytes_; }

 private:
  void worker();
  void fill(int64_t d);
  void add_readers(int32_t count);  // under mutex_
  void drain();                     // stops claiming and waits for busy readers

  uint64_t blob_bytes_ = 0;
  std::vector<uint8_t*> buffers_;
  std::vector<uint8_t> pinned_;
  std::vector<std::vector<uint8_t>> fallback_;
  std::vector<cudaEvent_t> events_;
  std::vector<StagingItem> items_;
  std::unique_ptr<std::atomic<uint8_t>[]> ready_;
  size_t ready_size_ = 0;
  int64_t item_count_ = 0;
  std::atomic<uint64_t> claim_{0};
  std::atomic<int64_t> consumed_{0};
  std::atomic<int32_t> busy_{0};
  std::atomic<uint8_t> abort_{0};
  uint32_t generation_ = 0;
  bool stop_ = false;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::thread> threads_;
  int32_t card_ = -1;
};

}  // namespace trevik::prefill
