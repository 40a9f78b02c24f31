// The peer stage's bounce buffers.
#include "models/qwen4exp/prefill/peer_stage.h"

#include <cstdlib>

#include "platform/log.h"

namespace trevik::models::qwen4exp {

namespace {

// Moves blobs from one card to another through page-locked host memory, as two chained copies that
// the host queues one after the other. A successful prepare must come before copy, which relies on
// the peer card, stream, buffers and events set there. A use counter picks the buffer and the
// events order the two streams around it. Set-up failures are undone and returned as false, while
// a failed copy step ends the process.
void check(cudaError_t status, const char* step) {
  if (status == cudaSuccess) return;
  platform::log_error("trevik", "prefill peer stage: %s: %s", step, cudaGetErrorString(status));
  std::exit(1);
}

}  // namespace

bool PeerStage::prepare(int peer_device, uint64_t blob_bytes) {
  // A larger request on the same card rebuilds everything; a smaller one keeps the larger buffers.
  if (ready_ && peer_ == peer_device && bytes_ >= blob_bytes) return true;
  release();
  if (peer_device < 0 || blob_bytes == 0) return false;
  int main = -1;
  if (cudaGetDevice(&main) != cudaSuccess) {
    (void)cudaGetLastError();
    return false;
  }
  peer_ = peer_device;
  main_ = main;
  bytes_ = blob_bytes;
  bool ok = true;
  // Portable memory counts as pinned for both cards, not only for the one current here.
  for (int32_t i = 0; i < kBuffers && ok; ++i) ok = cudaHostAlloc(&buffers_[i], blob_bytes, cudaHostAllocPortable) == cudaSuccess;
  for (int32_t i = 0; i < kBuffers && ok; ++i)
    ok = cudaEventCreateWithFlags(&to_device_[i], cudaEventDisableTiming) == cudaSuccess;
  if (ok && cudaSetDevice(peer_device) == cudaSuccess) {
    ok = cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking) == cudaSuccess;
    for (int32_t i = 0; i < kBuffers && ok; ++i)
      ok = cudaEventCreateWithFlags(&to_host_[i], cudaEventDisableTiming) == cudaSuccess;
  } else {
    ok = false;
  }
  (void)cudaSetDevice(main);
  if (!ok) {
    (void)cudaGetLastError();
    release();
    return false;
  }
  ready_ = true;
  return true;
}

void PeerStage::copy(void* dst, const void* src, uint64_t bytes, cudaStream_t copy_stream) {
  const int32_t i = static_cast<int32_t>(uses_++ % kBuffers);
  int caller = -1;
  check(cudaGetDevice(&caller), "read the current card");
  check(cudaSetDevice(peer_), "switch to the peer card");
  // An event never recorded counts as complete, so copies 0 to 15 pass at once; copy 16 reuses
  // buffer 0 and waits until copy 0 has left it.
  check(cudaStreamWaitEvent(stream_, to_device_[i], 0), "wait for the buffer's previous host-to-device copy");
  check(cudaMemcpyAsync(buffers_[i], src, bytes, cudaMemcpyDeviceToHost, stream_), "device-to-host copy");
  check(cudaEventRecord(to_host_[i], stream_), "record the device-to-host copy");
  check(cudaSetDevice(caller), "switch back to the main card");
  check(cudaStreamWaitEvent(copy_stream, to_host_[i], 0), "wait for the device-to-host copy");
  check(cudaMemcpyAsync(dst, buffers_[i], bytes, cudaMemcpyHostToDevice, copy_stream), "host-to-device copy");
  check(cudaEventRecord(to_device_[i], copy_stream), "record the host-to-device copy");
}

void PeerStage::release() {
  int caller = -1;
  const bool known = cudaGetDevice(&caller) == cudaSuccess;
  // The stream is drained before the buffers go, so no device-to-host copy is still writing into
  // one.
  if (stream_ && peer_ >= 0 && cudaSetDevice(peer_) == cudaSuccess) {
    (void)cudaStreamSynchronize(stream_);
    (void)cudaStreamDestroy(stream_);
    for (cudaEvent_t& e : to_host_)
      if (e) (void)cudaEventDestroy(e);
  }
  stream_ = nullptr;
  for (cudaEvent_t& e : to_host_) e = nullptr;
  if (main_ >= 0) (void)cudaSetDevice(main_);
  for (cudaEvent_t& e : to_device_) {
    if (e) (void)cudaEventDestroy(e);
    e = nullptr;
  }
  for (void*& b : buffers_) {
    if (b) (void)cudaFreeHost(b);
    b = nullptr;
  }
  if (known) (void)cudaSetDevice(caller);
  (void)cudaGetLastError();
  ready_ = false;
  peer_ = -1;
  main_ = -1;
  bytes_ = 0;
  uses_ = 0;
}

}  // namespace trevik::models::qwen4exp
