// The staging readers: claiming items through the claim word, waiting for their buffer, and
// filling it from the pack file or from RAM.
#include "prefill/staging/expert_staging.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/file.h"
#include "platform/host_memory.h"
#include "platform/progress_record.h"

namespace trevik::prefill {

namespace {

// Distance, in list positions, of the prefetch hints: `submit` hints the RAM items among positions
// 0 to 63, and filling RAM item d then hints item d + 64.
constexpr int64_t kPrefetchAhead = 64;

// Bits 32 to 63 hold the generation, 16 to 31 the item count and 0 to 15 the next item:
// claim_word(3, 40, 2) is 0x0000000200280003. A count of 65,536 would mask to 0 and leave nothing
// to claim, hence the limit in `submit`.
uint64_t claim_word(uint64_t next, uint64_t count, uint32_t generation) {
  return (static_cast<uint64_t>(generation) << 32) | ((count & 0xffff) << 16) | (next & 0xffff);
}

}  // namespace

// The readers start last because they use the buffers and events without a lock.
bool ExpertStaging::start(uint64_t blob_bytes, int32_t threads) {
  if (cudaGetDevice(&card_) != cudaSuccess) {
    cudaGetLastError();
    card_ = 0;
  }
  blob_bytes_ = blob_bytes;
  buffers_.assign(kBuffers, nullptr);
  pinned_.assign(kBuffers, 0);
  fallback_.resize(kBuffers);
  events_.assign(kBuffers, nullptr);
  for (int32_t b = 0; b < kBuffers; ++b) {
    void* p = nullptr;
    // A blob size of 0 still asks for one byte, so the buffer gets a real address.
    if (cudaHostAlloc(&p, blob_bytes ? blob_bytes : 1, cudaHostAllocDefault) == cudaSuccess) {
      buffers_[static_cast<size_t>(b)] = static_cast<uint8_t*>(p);
      pinned_[static_cast<size_t>(b)] = 1;
    } else {
      cudaGetLastError();
      fallback_[static_cast<size_t>(b)].resize(blob_bytes ? blob_bytes : 1);
      buffers_[static_cast<size_t>(b)] = fallback_[static_cast<size_t>(b)].data();
    }
    if (cudaEventCreateWithFlags(&events_[static_cast<size_t>(b)], cudaEventDisableTiming) != cudaSuccess) {
      cudaGetLastError();
      events_[static_cast<size_t>(b)] = nullptr;
      return false;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  add_readers(threads);
  return true;
}

// The team only grows: with 4 running, a count of 20 starts 12 more. A new reader begins with
// `served` at 0, so it joins a list that is already posted.
void ExpertStaging::add_readers(int32_t count) {
  while (static_cast<int32_t>(threads_.size()) < std::min(count, kMostReaders))
    threads_.emplace_back([this] { worker(); });
}

int32_t ExpertStaging::readers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int32_t>(threads_.size());
}

void ExpertStaging::drain() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A count of 0 ends claiming, and it also makes the exchange of a reader still holding the old
    // word fail.
    claim_.store(static_cast<uint64_t>(generation_) << 32, std::memory_order_release);
  }
  // Frees readers that hold an item but wait for `consumed_`; without it the loop below could spin
  // forever.
  abort_.store(1, std::memory_order_release);
  while (busy_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

bool ExpertStaging::submit(std::vector<StagingItem> items, std::string& error) {
  const int64_t n = static_cast<int64_t>(items.size());
  if (n > kMostItems) {
    error = "prefill: " + std::to_string(n) + " experts to stream, at most 65535";
    return false;
  }
  if (n == 0) return true;
  // Readers still inside the previous list finish their item before the list changes under them.
  drain();
  std::lock_guard<std::mutex> lock(mutex_);
  items_ = std::move(items);
  // The flags may be replaced here because `drain` has left no reader using them. Room is doubled:
  // 100 items allocate 200 flags.
  if (ready_size_ < static_cast<size_t>(n)) {
    ready_size_ = 2 * static_cast<size_t>(n);
    ready_ = std::make_unique<std::atomic<uint8_t>[]>(ready_size_);
  }
  for (int64_t j = 0; j < n; ++j) ready_[static_cast<size_t>(j)].store(0, std::memory_order_relaxed);
  item_count_ = n;
  bool file_reads = false;
  for (int64_t j = 0; j < n; ++j) {
    const StagingItem& it = items_[static_cast<size_t>(j)];
    if (it.file >= 0)
      file_reads = true;
    else if (j < kPrefetchAhead && it.host)
      platform::prefetch_range(it.host, it.bytes);
  }
  if (file_reads) add_readers(kMostReaders);
  // Both resets must precede the new claim word. A stale count would let a reader overwrite a
  // buffer still in use, and a stale abort would make it drop its item.
  consumed_.store(0, std::memory_order_release);
  abort_.store(0, std::memory_order_release);
  ++generation_;
  claim_.store(claim_word(0, static_cast<uint64_t>(n), generation_), std::memory_order_release);
  cv_.notify_all();
  return true;
}

bool ExpertStaging::wait_ready(int64_t item) const {
  if (item < 0 || item >= item_count_) return false;
  while (!ready(item)) std::this_thread::yield();
  return true;
}

void ExpertStaging::fill(int64_t d) {
  const StagingItem& it = items_[static_cast<size_t>(d)];
  uint8_t* dst = buffers_[static_cast<size_t>(d % kBuffers)];
  const uint64_t bytes = std::min(it.bytes, blob_bytes_);
  bool done = false;
  if (it.file >= 0) {
    uint64_t got = 0;
    // A read may return fewer bytes than asked, so the loop goes on from `got`; an interrupted
    // call is repeated.
    while (got < bytes) {
      const int64_t r = platform::file_read_at(it.file, dst + got, bytes - got, it.offset + got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;  // a read error or the end of the file
      got += static_cast<uint64_t>(r);
    }
    done = got == bytes;
  } else {
    const int64_t ahead = d + kPrefetchAhead;
    if (ahead < item_count_) {
      const StagingItem& next = items_[static_cast<size_t>(ahead)];
      if (next.file < 0 && next.host) platform::prefetch_range(next.host, next.bytes);
    }
  }
  // Also the fallback for a file read that fell short: the RAM copy then overwrites the buffer
  // from its start.
  if (!done && it.host) std::memcpy(dst, it.host, bytes);
  // The release store pairs with the acquire load in `ready`, so a consumer that sees 1 also sees
  // the bytes.
  ready_[static_cast<size_t>(d)].store(1, std::memory_order_release);
  platform::progress_step();
}

void ExpertStaging::worker() {
  // CUDA keeps the current card per host thread, so each reader selects it for itself.
  if (card_ >= 0) cudaSetDevice(card_);
  uint32_t served = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [&] { return stop_ || generation_ != served; });
      if (stop_) return;
      // Raised under the mutex that `drain` also takes: a reader is either counted before `drain`
      // looks or finds the emptied claim word.
      busy_.fetch_add(1, std::memory_order_acq_rel);
      served = generation_;
    }
    for (;;) {
      uint64_t word = claim_.load(std::memory_order_acquire);
      int64_t d = -1;
      // A failed exchange reloads `word`, so generation and range are tested again before the next
      // try.
      while (static_cast<uint32_t>(word >> 32) == served && (word & 0xffff) < ((word >> 16) & 0xffff)) {
        const uint64_t next = claim_word((word & 0xffff) + 1, (word >> 16) & 0xffff, served);
        if (claim_.compare_exchange_weak(word, next, std::memory_order_acq_rel)) {
          d = static_cast<int64_t>(word & 0xffff);
          break;
        }
      }
      if (d < 0) break;
      if (d >= kBuffers) {
        // Item 40 shares buffer 8 with item 8, so it waits until `consumed_` is at least 9.
        while (consumed_.load(std::memory_order_acquire) <= d - kBuffers && !abort_.load(std::memory_order_acquire))
          std::this_thread::yield();
        if (abort_.load(std::memory_order_acquire)) break;
      }
      cudaEvent_t e = events_[static_cast<size_t>(d % kBuffers)];
      // Consumed means only that the copy was queued; the event tells when the card has finished
      // reading. An event never recorded counts as complete.
      if (e && cudaEventSynchronize(e) != cudaSuccess) cudaGetLastError();
      fill(d);
    }
    busy_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

ExpertStaging::~ExpertStaging() {
  // Comes before `stop_`, which a reader waiting for `consumed_` does not look at.
  if (!threads_.empty()) drain();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
  int previous = -1;
  if (cudaGetDevice(&previous) != cudaSuccess) previous = -1;
  if (card_ >= 0) cudaSetDevice(card_);
  for (cudaEvent_t e : events_)
    if (e) cudaEventDestroy(e);
  // Pageable buffers belong to `fallback_` and are released with it.
  for (size_t b = 0; b < buffers_.size(); ++b)
    if (pinned_[b]) cudaFreeHost(buffers_[b]);
  if (previous >= 0) cudaSetDevice(previous);
  cudaGetLastError();
}

}  // namespace trevik::prefill
