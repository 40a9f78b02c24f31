// The expert stream of a prompt chunk and its copy thread.
#include "models/qwen4exp/prefill/expert_stream.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace trevik::models::qwen4exp {

// Streams expert blobs through a ring of S GPU slots, with a copy thread running ahead of the
// compute side. start() builds one flat list ordered by layer and expert, and the thread puts
// entry i into slot i % S and raises issued_. The compute side calls wait_issued() before it uses
// an entry and release() afterwards, which raises consumed_ and frees slots. CUDA events order the
// GPU work: ready follows a copy, free follows the compute that read the slot. RouteCounts brings
// row counts to the host so that copies of unrouted experts can be skipped.
ExpertStream::~ExpertStream() { stop(); }

bool ExpertStream::start(const StreamSources& src, ExpertRing* ring, prefill::ExpertStaging* staging, int device,
                         int peer_device, cudaStream_t copy_stream, std::string& error) {
  stop();  // a thread of an earlier start ends first
  ring_ = ring;
  staging_ = staging;
  device_ = device;
  peer_device_ = peer_device;
  copy_stream_ = copy_stream;
  list_.clear();
  firsts_.assign(static_cast<size_t>(src.n_layers) + 1, 0);
  bytes_.assign(static_cast<size_t>(src.n_layers), 0);
  std::vector<prefill::StagingItem> staged;
  auto has = [](const auto& f, int32_t l, int32_t e) { return f && f(l, e); };
  for (int32_t l = 0; l < src.n_layers; ++l) {
    if (l < src.layer_begin || l >= src.layer_end) continue;
    firsts_[static_cast<size_t>(l)] = static_cast<int64_t>(list_.size());
    bytes_[static_cast<size_t>(l)] = src.blob_bytes ? src.blob_bytes(l) : 0;
    for (int32_t e = 0; e < src.experts; ++e) {
      // Experts already held get no entry, so a list index can't be worked out from an expert id;
      // firsts_ gives each layer's start.
      if (has(src.resident, l, e) || has(src.share_tier, l, e)) continue;
      // A remote source wins over the host blob, which is then not even looked up.
      if (const void* r = src.remote ? src.remote(l, e) : nullptr) {
        list_.push_back({l, e, nullptr, -1, r});
        continue;
      }
      const uint8_t* blob = src.blob ? src.blob(l, e) : nullptr;
      if (!blob) {
        error = "prefill: expert source has no blob";
        list_.clear();
        return false;
      }
      if (has(src.ram_resident, l, e)) {
        list_.push_back({l, e, blob, -1, nullptr});
        continue;
      }
      prefill::StagingItem item;
      item.host = blob;
      item.bytes = bytes_[static_cast<size_t>(l)];
      int32_t file = -1;
      uint64_t offset = 0;
      if (src.file_location && src.file_location(l, e, &file, &offset)) {
        item.file = file;
        item.offset = offset;
      }
      // The index is the item's place in staged before the push, so staging indices rise in list
      // order and the copy thread consumes them in sequence.
      list_.push_back({l, e, blob, static_cast<int32_t>(staged.size()), nullptr});
      staged.push_back(item);
    }
  }
  // Layers before the range start at 0 (the list is empty there); layers behind it at its end.
  for (int32_t l = src.layer_end; l <= src.n_layers; ++l)
    if (l >= 0) firsts_[static_cast<size_t>(l)] = static_cast<int64_t>(list_.size());
  // With nothing to stage, the staging object isn't touched and may be null.
  if (!staged.empty() && (!staging_ || !staging_->submit(std::move(staged), error))) {
    if (!staging_) error = "prefill: expert source has no blob";
    list_.clear();
    return false;
  }
  issued_.store(0);
  consumed_.store(0);
  stop_.store(false);
  thread_ = std::thread([this] { copy_thread(); });
  return true;
}

void ExpertStream::copy_thread() {
  int previous = -1;
  (void)cudaGetDevice(&previous);
  // CUDA's current device is per thread, so this thread must select its own.
  if (previous != device_) (void)cudaSetDevice(device_);
  const int64_t S = ring_->size();
  const int64_t count = static_cast<int64_t>(list_.size());
  const bool counting = counts_ && counts_->held();
  int32_t counted_layer = -1;
  const int32_t* counted = nullptr;
  for (int64_t i = 0; i < count; ++i) {
    const size_t s = static_cast<size_t>(i % S);
    // Entry i reuses the slot of entry i - S, which must be consumed first: with S = 4, entry 4
    // waits until consumed_ reaches 1. stop_ is polled only in this wait, so a thread with free
    // slots goes on issuing.
    if (i >= consumed_.load(std::memory_order_acquire) + S) {
      (void)cudaStreamQuery(copy_stream_);
      while (i >= consumed_.load(std::memory_order_acquire) + S) {
        if (stop_.load(std::memory_order_acquire)) {
          if (previous >= 0 && previous != device_) (void)cudaSetDevice(previous);
          return;
        }
        std::this_thread::yield();
      }
    }
    const auto t0 = std::chrono::steady_clock::now();
    const StreamEntry& e = list_[static_cast<size_t>(i)];
    // order names the slot whose free event covers this one, as one event may stand for several
    // released slots. A slot not yet used needs no guard.
    cudaEvent_t guard = ring_->used[s] ? ring_->free[static_cast<size_t>(ring_->order[s])] : nullptr;
    bool skip = false;
    // Staged entries are left out, as their buffers must still be consumed in turn; remote ones
    // are copied regardless of counts.
    if (counting && e.staging_index < 0 && !e.remote) {
      if (counted_layer != e.layer) {
        if (guard) (void)cudaEventSynchronize(guard);
        // If the counts aren't there yet, counted_layer stays unchanged: this entry is copied, and
        // the layer's next entry asks again.
        if (const int32_t* row = counts_->ready(e.layer)) {
          counted_layer = e.layer;
          counted = row;
        }
      }
      skip = counted_layer == e.layer && counted[e.expert] == 0;
    }
    // A skipped entry still waits, records its ready event and raises issued_, so the compute side
    // sees an unbroken sequence; the slot just keeps its old bytes.
    if (guard) (void)cudaStreamWaitEvent(copy_stream_, guard, 0);
    const uint64_t bytes = bytes_[static_cast<size_t>(e.layer)];
    if (skip) {
      ++skipped_;
    } else if (e.remote) {
      if (peer_stage_ && peer_stage_->ready() && peer_stage_->peer_device() == peer_device_)
        peer_stage_->copy(ring_->slots[s], e.remote, bytes, copy_stream_);
      else
        (void)cudaMemcpyPeerAsync(ring_->slots[s], device_, e.remote, peer_device_, bytes, copy_stream_);
      ++straight_;
    } else if (e.staging_index < 0) {
      (void)cudaMemcpyAsync(ring_->slots[s], e.blob, bytes, cudaMemcpyHostToDevice, copy_stream_);
      ++straight_;
    } else {
      (void)staging_->wait_ready(e.staging_index);
      (void)cudaMemcpyAsync(ring_->slots[s], staging_->buffer(e.staging_index), bytes, cudaMemcpyHostToDevice,
                            copy_stream_);
      (void)cudaEventRecord(staging_->event(e.staging_index), copy_stream_);
      // Comes after the event is recorded, so the event already stands for this copy when the
      // buffer is reported consumed.
      staging_->consume(e.staging_index + 1);
    }
    (void)cudaEventRecord(ring_->ready[s], copy_stream_);
    if (i % 16 == 15 || i + 1 == count || e.staging_index >= 0) (void)cudaStreamQuery(copy_stream_);
    ring_->used[s] = 1;
    copy_ms_ += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!skip) ++copied_;
    // The release store comes last: whoever sees issued_ above i also sees the ready event
    // recorded. Waiting on an event that was never recorded would not block at all.
    issued_.store(i + 1, std::memory_order_release);
  }
  if (previous >= 0 && previous != device_) (void)cudaSetDevice(previous);
}

bool RouteCounts::allocate(int32_t n_layers, int32_t experts) {
  release(nullptr);
  if (n_layers <= 0 || experts <= 0) return false;
  void* p = nullptr;
  if (cudaMallocHost(&p, static_cast<size_t>(n_layers) * static_cast<size_t>(experts) * sizeof(int32_t)) !=
      cudaSuccess) {
    (void)cudaGetLastError();
    return false;
  }
  host_ = static_cast<int32_t*>(p);
  layers_ = n_layers;
  experts_ = experts;
  events_.assign(static_cast<size_t>(n_layers), nullptr);
  for (cudaEvent_t& e : events_)
    if (cudaEventCreateWithFlags(&e, cudaEventDisableTiming) != cudaSuccess) {
      (void)cudaGetLastError();
      // release() destroys the non-null handles, so the failed one is cleared; later ones are
      // still null from the assign.
      e = nullptr;
      release(nullptr);
      return false;
    }
  return true;
}

bool RouteCounts::publish(int32_t layer, const int32_t* device_counts, cudaStream_t compute, std::string& error) {
  // Without a buffer the counts are simply off, which is no error.
  if (!host_) return true;
  if (layer < 0 || layer >= layers_ ||
      cudaMemcpyAsync(host_ + static_cast<int64_t>(layer) * experts_, device_counts,
                      static_cast<size_t>(experts_) * sizeof(int32_t), cudaMemcpyDeviceToHost,
                      compute) != cudaSuccess) {
    (void)cudaGetLastError();
    error = "prefill: could not read routing counts";
    return false;
  }
  // The copy is already queued here, so the failure path drains the stream before returning;
  // otherwise it could still write into host_ later.
  if (cudaEventRecord(events_[static_cast<size_t>(layer)], compute) != cudaSuccess) {
    (void)cudaGetLastError();
    (void)cudaStreamSynchronize(compute);
    error = "prefill: could not record routing readiness";
    return false;
  }
  // Raised only after the event is recorded, because querying an unrecorded event reports success.
  // ready() takes every layer up to last_ as published, so layers must be published in ascending
  // order.
  last_.store(layer, std::memory_order_release);
  return true;
}

const int32_t* RouteCounts::ready(int32_t layer) const {
  if (!host_ || layer < 0 || layer >= layers_ || last_.load(std::memory_order_acquire) < layer) return nullptr;
  if (cudaEventQuery(events_[static_cast<size_t>(layer)]) != cudaSuccess) return nullptr;
  return host_ + static_cast<int64_t>(layer) * experts_;
}

void RouteCounts::release(cudaStream_t compute) {
  // Queued copies may still write to host_, so they finish before it is freed. A null stream skips
  // the wait.
  if (last_.load() >= 0 && compute) (void)cudaStreamSynchronize(compute);
  for (cudaEvent_t e : events_)
    if (e) (void)cudaEventDestroy(e);
  events_.clear();
  if (host_) (void)cudaFreeHost(host_);
  host_ = nullptr;
  layers_ = experts_ = 0;
  last_.store(-1);
}

// Records one event for the whole batch: releasing {2, 5, 3} records free[3] and points all three
// slots at it.
void ExpertRing::release(const int32_t* released, int32_t n, cudaStream_t stream) {
  if (n <= 0) return;
  const int32_t last = released[n - 1];
  (void)cudaEventRecord(free[static_cast<size_t>(last)], stream);
  for (int32_t i = 0; i < n; ++i) order[static_cast<size_t>(released[i])] = last;
}

void ExpertStream::wait_issued(int64_t n) const {
  while (issued_.load(std::memory_order_acquire) <= n) std::this_thread::yield();
}

// Releases every entry from consumed_ through n at once. With S = 4, consumed_ at 2 and n = 5, all
// issued, the event of slot 1 is recorded and slots 2, 3, 0 and 1 point to it.
void ExpertStream::release(int64_t n, cudaStream_t compute) {
  const int64_t S = ring_->size();
  const int64_t from = consumed_.load(std::memory_order_relaxed);
  if (n >= from) {
    // The copy stream fills the slots in order, so the last slot's free event covers them all.
    // Only entries already issued can have been read; the order entry of a slot whose entry the
    // copy thread has yet to issue is left alone (that thread may be reading it for its guard).
    const int32_t last = static_cast<int32_t>(n % S);
    (void)cudaEventRecord(ring_->free[static_cast<size_t>(last)], compute);
    const int64_t top = std::min(n, issued_.load(std::memory_order_acquire) - 1);
    for (int64_t i = std::max(from, top - S + 1); i <= top; ++i) ring_->order[static_cast<size_t>(i % S)] = last;
  }
  (void)cudaStreamQuery(compute);
  // Stored last, so the copy thread sees the new order entries once it sees the slots free. An n
  // already released leaves the count where it is.
  if (n + 1 > consumed_.load(std::memory_order_relaxed)) consumed_.store(n + 1, std::memory_order_release);
}

void ExpertStream::stop() {
  stop_.store(true, std::memory_order_release);
  join();
}

// Without stop() this waits for the whole list, so the slots must still be released for the thread
// to finish.
void ExpertStream::join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace trevik::models::qwen4exp
