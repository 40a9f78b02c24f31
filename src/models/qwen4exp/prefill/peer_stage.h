// The peer stage: blobs held on a second card reach the main card through 16 page-locked bounce
// buffers. Copy i goes through buffer i mod 16: the peer card copies the blob into the buffer on
// its own stream, the main card's copy stream copies it on to the destination, and the two
// streams hand each buffer back and forth through a device-to-host and a host-to-device event.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::models::qwen4exp {

class PeerStage {
 public:
  static constexpr int32_t kBuffers = 16;

  PeerStage() = default;
  ~PeerStage() { release(); }
  PeerStage(const PeerStage&) = delete;
  PeerStage& operator=(const PeerStage&) = delete;

  // Makes the stage ready for `peer_device` with buffers of at least `blob_bytes`, built on the
  // current (main) card: kept as it is when it already is, else released and built again. A
  // failure clears the CUDA error, releases what was built and leaves the stage not ready;
  // nothing is reported. Returns whether the stage is ready.
  bool prepare(int peer_device, uint64_t blob_bytes);
  // Copies `bytes` from `src` on the peer card to `dst` on the main card, the last step on
  // `copy_stream`. Every failed step ends the process ("prefill peer stage: %s: %s").
  void copy(void* dst, const void* src, uint64_t bytes, cudaStream_t copy_stream);
  // Synchronises the peer stream, destroys the events and the stream, frees the buffers.
  void release();

  bool ready() const { return ready_; }
  int peer_device() const { return peer_; }
  uint64_t buffer_bytes() const { return bytes_; }
  uint64_t uses() const { return uses_; }

 private:
  int peer_ = -1, main_ = -1;
  bool ready_ = false;
  uint64_t bytes_ = 0;
  uint64_t uses_ = 0;
  void* buffers_[kBuffers] = {};
  cudaEvent_t to_host_[kBuffers] = {};    // on the peer card
  cudaEvent_t to_device_[kBuffers] = {};  // on the main card
  cudaStream_t stream_ = nullptr;         // on the peer card
};

}  // namespace trevik::models::qwen4exp
