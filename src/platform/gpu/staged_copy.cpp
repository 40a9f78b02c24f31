/*
 * Queues copies between two cards as pairs of stream operations: card A's stream fills a pinned
 * buffer, card B's stream empties it, and events order the two on the cards. The buffers are used
 * in rotation, so A can fill one while B drains another. open comes first, then the copies, then
 * sync before the destination is relied on; close waits for both streams and releases them with
 * the events and buffers. copy and copy_2d cut the work into chunks, or hand it to copy_ends when
 * one end is already host memory known to CUDA.
 */
#include "platform/gpu/staged_copy.h"

#include "platform/gpu/device_scope.h"
#include "platform/gpu/vmm.h"

namespace trevik::core {

namespace {

constexpr const char* kStart = "a staged copy between two cards: ";

bool is_host(const void* p) {
  cudaPointerAttributes attr{};
  // A pointer CUDA cannot describe counts as not host memory, and the error is cleared so that a
  // later fail does not report it.
  if (cudaPointerGetAttributes(&attr, p) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  return attr.type == cudaMemoryTypeHost;
}

// A packed or pitched copy of `rows` rows of `width` bytes.
cudaError_t copy_block(void* dst, uint64_t dpitch, const void* src, uint64_t spitch, uint64_t width,
                       uint64_t rows, cudaMemcpyKind kind, cudaStream_t stream) {
  // Without gaps between rows the block is one contiguous run, so a single linear copy does.
  if (dpitch == width && spitch == width) return cudaMemcpyAsync(dst, src, width * rows, kind, stream);
  return cudaMemcpy2DAsync(dst, dpitch, src, spitch, width, rows, kind, stream);
}

}  // namespace

bool StagedCopy::fail(std::string& error) {
  // cudaGetLastError also clears the pending error, so the text can be taken once per failure.
  error = std::string(kStart) + cudaGetErrorString(cudaGetLastError());
  return false;
}

bool StagedCopy::open(int a, int b, uint64_t n, std::string& error) {
  // Reopening releases the old streams and buffers first. The card numbers are stored before
  // anything is created, because close needs them to clean up a half-finished open.
  close();
  card_a_ = a;
  card_b_ = b;
  buffer_bytes_ = n;
  bool ok = n > 0;
  for (int i = 0; ok && i < kBuffers; ++i)
    ok = pinned_host_alloc(&buffers_[i], n, cudaHostAllocPortable) == cudaSuccess;
  if (ok) {
    DeviceScope scope(a);
    // Non-blocking streams do not wait for the default stream, so work that produces the source
    // must be finished, or ordered by the caller, before a copy is queued.
    ok = cudaStreamCreateWithFlags(&stream_a_, cudaStreamNonBlocking) == cudaSuccess;
    for (int i = 0; ok && i < kBuffers; ++i)
      ok = cudaEventCreateWithFlags(&events_a_[i], cudaEventDisableTiming) == cudaSuccess;
  }
  if (ok) {
    DeviceScope scope(b);
    ok = cudaStreamCreateWithFlags(&stream_b_, cudaStreamNonBlocking) == cudaSuccess;
    for (int i = 0; ok && i < kBuffers; ++i)
      ok = cudaEventCreateWithFlags(&events_b_[i], cudaEventDisableTiming) == cudaSuccess;
  }
  if (!ok) {
    cudaGetLastError();
    // Handles not yet created are still null, so close can release whatever part of the set
    // exists.
    close();
    error = std::string(kStart) + "its pinned buffers or streams";
    return false;
  }
  return true;
}

bool StagedCopy::chunk(void* dst, uint64_t dpitch, const void* src, uint64_t spitch, uint64_t width,
                       uint64_t rows) {
  const int i = next_;
  next_ = (next_ + 1) % kBuffers;
  {
    DeviceScope scope(card_a_);
    // Card B may still be reading this buffer from its previous round, so A's stream waits for
    // that first. With four buffers the fifth chunk reuses buffer 0 and waits on events_b_[0];
    // pending_ skips the wait while no such read has been recorded.
    if (pending_[i] && cudaStreamWaitEvent(stream_a_, events_b_[i], 0) != cudaSuccess) return false;
    if (copy_block(buffers_[i], width, src, spitch, width, rows, cudaMemcpyDeviceToHost, stream_a_) !=
        cudaSuccess)
      return false;
    if (cudaEventRecord(events_a_[i], stream_a_) != cudaSuccess) return false;
  }
  DeviceScope scope(card_b_);
  // The two streams have no order of their own; without this wait B could read the buffer before A
  // has filled it.
  if (cudaStreamWaitEvent(stream_b_, events_a_[i], 0) != cudaSuccess) return false;
  if (copy_block(dst, dpitch, buffers_[i], width, width, rows, cudaMemcpyHostToDevice, stream_b_) !=
      cudaSuccess)
    return false;
  if (cudaEventRecord(events_b_[i], stream_b_) != cudaSuccess) return false;
  pending_[i] = true;
  return true;
}

bool StagedCopy::copy(void* dst, const void* src, uint64_t bytes, std::string& error) {
  if (bytes == 0) return true;
  if (is_host(src) || is_host(dst)) return copy_ends(dst, bytes, src, bytes, bytes, 1, error);
  const char* s = static_cast<const char*>(src);
  char* d = static_cast<char*>(dst);
  // Needs a successful open, as buffer_bytes_ is the step. With 4 MiB buffers, 10 MiB goes as 4, 4
  // and 2. If a chunk fails, earlier ones stay queued, so the destination may be partly written.
  for (uint64_t off = 0; off < bytes; off += buffer_bytes_) {
    const uint64_t n = bytes - off < buffer_bytes_ ? bytes - off : buffer_bytes_;
    if (!chunk(d + off, n, s + off, n, n, 1)) return fail(error);
  }
  return true;
}

bool StagedCopy::copy_ends(void* dst, uint64_t dpitch, const void* src, uint64_t spitch, uint64_t width,
                           uint64_t rows, std::string& error) {
  // From host memory, card B's stream does the whole copy, so no event is needed.
  if (is_host(src)) {
    DeviceScope scope(card_b_);
    if (copy_block(dst, dpitch, src, spitch, width, rows, cudaMemcpyHostToDevice, stream_b_) != cudaSuccess)
      return fail(error);
    return true;
  }
  // Uses this slot's events but not its buffer. B's stream runs in order, so the new events_b_
  // record also covers an earlier read of that buffer.
  const int i = next_;
  next_ = (next_ + 1) % kBuffers;
  {
    DeviceScope scope(card_a_);
    if (copy_block(dst, dpitch, src, spitch, width, rows, cudaMemcpyDeviceToHost, stream_a_) != cudaSuccess ||
        cudaEventRecord(events_a_[i], stream_a_) != cudaSuccess)
      return fail(error);
  }
  DeviceScope scope(card_b_);
  // Card B's stream is ordered after the copy, so sync covers it.
  pending_[i] = cudaStreamWaitEvent(stream_b_, events_a_[i], 0) == cudaSuccess &&
                cudaEventRecord(events_b_[i], stream_b_) == cudaSuccess;
  if (!pending_[i]) return fail(error);
  return true;
}

bool StagedCopy::copy_2d(void* dst, uint64_t dpitch, const void* src, uint64_t spitch, uint64_t width,
                         uint64_t rows, std::string& error) {
  if (width == 0 || rows == 0) return true;
  // Packed rows take the linear path, which may split inside a row and so accepts rows wider than
  // a buffer.
  if (dpitch == width && spitch == width) return copy(dst, src, width * rows, error);
  if (is_host(src) || is_host(dst)) return copy_ends(dst, dpitch, src, spitch, width, rows, error);
  // Chunks hold whole rows: a 1000-byte buffer and 300-byte rows give 3 per chunk, so 8 rows go as
  // 3, 3 and 2.
  const uint64_t per_chunk = buffer_bytes_ / width;
  if (per_chunk == 0) {
    error = std::string(kStart) + "a row wider than its pinned buffers";
    return false;
  }
  for (uint64_t r = 0; r < rows; r += per_chunk) {
    const uint64_t k = rows - r < per_chunk ? rows - r : per_chunk;
    if (!chunk(static_cast<char*>(dst) + r * dpitch, dpitch, static_cast<const char*>(src) + r * spitch,
               spitch, width, k))
      return fail(error);
  }
  return true;
}

bool StagedCopy::copy_rows(void* dst, const void* src, uint64_t width, uint64_t rows, uint64_t src_pitch,
                           std::string& error) {
  return copy_2d(dst, width, src, src_pitch, width, rows, error);
}

bool StagedCopy::sync(std::string& error) {
  DeviceScope scope(card_b_);
  // Waiting for B is enough, because a successful copy ends in B's stream, after A's part if it
  // has one.
  if (cudaStreamSynchronize(stream_b_) != cudaSuccess) return fail(error);
  return true;
}

void StagedCopy::close() {
  // Both streams are drained before anything is destroyed, because queued copies still use the
  // pinned buffers freed below.
  if (card_a_ >= 0 && stream_a_) {
    DeviceScope scope(card_a_);
    cudaStreamSynchronize(stream_a_);
  }
  if (card_b_ >= 0 && stream_b_) {
    DeviceScope scope(card_b_);
    cudaStreamSynchronize(stream_b_);
  }
  {
    DeviceScope scope(card_a_);
    if (stream_a_) cudaStreamDestroy(stream_a_);
    for (cudaEvent_t& e : events_a_) {
      if (e) cudaEventDestroy(e);
      e = nullptr;
    }
  }
  {
    DeviceScope scope(card_b_);
    if (stream_b_) cudaStreamDestroy(stream_b_);
    for (cudaEvent_t& e : events_b_) {
      if (e) cudaEventDestroy(e);
      e = nullptr;
    }
  }
  stream_a_ = stream_b_ = nullptr;
  for (void*& b : buffers_) {
    if (b) cudaFreeHost(b);
    b = nullptr;
  }
  for (bool& p : pending_) p = false;
  // Errors from the teardown are dropped so that they do not surface in a later, unrelated check.
  cudaGetLastError();
  card_a_ = card_b_ = -1;
  buffer_bytes_ = 0;
  next_ = 0;
}

}  // namespace trevik::core
