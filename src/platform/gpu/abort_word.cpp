/*
 * Creates a host-mapped 64-bit word for a CUDA device on first need, hands out its device alias,
 * and lets the host read, raise and describe it. The words sit in one table indexed by device
 * ordinal: creation takes a mutex, while readers use only atomic loads. With two or more devices a
 * portable word is tried first and shared; a device that cannot use it gets a word of its own. A
 * value of 0 means not raised.
 */
#include "platform/gpu/abort_word.h"

#include <cuda_runtime.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/log.h"

namespace trevik::core {

namespace {

constexpr const char* kTag = "trevik";

// The two pointer arrays are atomic because readers look at them without the mutex. The host
// pointer is stored before the device alias, so a thread that sees a non-null alias also finds the
// host pointer set.
struct AbortWords {
  std::atomic<uint64_t*> host[kAbortDevices] = {};
  std::atomic<unsigned long long*> device[kAbortDevices] = {};
  uint64_t* portable = nullptr;  // written under the mutex
  std::mutex m;
};

// The table is allocated on first use and never deleted, so it stays valid while static
// destructors run.
AbortWords& words() {
  static AbortWords* w = new AbortWords;
  return *w;
}

// A zeroed 64-byte page-locked word and its device alias; false with the failing call's error.
bool make_word(unsigned flags, uint64_t*& host, unsigned long long*& dev, cudaError_t& alloc_error,
               cudaError_t& alias_error) {
  alloc_error = alias_error = cudaSuccess;
  void* p = nullptr;
  alloc_error = cudaHostAlloc(&p, 64, flags);
  if (alloc_error != cudaSuccess) {
    // Clears the thread's stored CUDA error, so that a later, unrelated check does not pick it up.
    cudaGetLastError();
    return false;
  }
  *static_cast<volatile uint64_t*>(p) = 0;
  void* d = nullptr;
  alias_error = cudaHostGetDevicePointer(&d, p, 0);
  if (alias_error != cudaSuccess) {
    cudaGetLastError();
    // Without an alias the memory is of no use to the device, so it is freed here; host and dev
    // stay untouched.
    cudaFreeHost(p);
    return false;
  }
  host = static_cast<uint64_t*>(p);
  dev = static_cast<unsigned long long*>(d);
  return true;
}

}  // namespace

bool abort_words_create() {
  int device = 0;
  cudaError_t e = cudaGetDevice(&device);
  if (e != cudaSuccess) {
    cudaGetLastError();
    platform::log_error(kTag, "wait abort word: %s", cudaGetErrorString(e));
    return false;
  }
  if (device < 0 || device >= kAbortDevices) {
    platform::log_error(kTag, "wait abort word: device %d out of range", device);
    return false;
  }
  AbortWords& w = words();
  if (w.device[device].load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> g(w.m);
  // Another thread may have created the word between the unlocked check and taking the mutex; a
  // second allocation would replace a pointer already handed out.
  if (w.device[device].load(std::memory_order_acquire)) return true;

  // The shared word exists already, so this device only needs its own alias of it. If that fails,
  // control drops to the per-device allocation at the end.
  if (w.portable) {
    void* d = nullptr;
    if (cudaHostGetDevicePointer(&d, w.portable, 0) == cudaSuccess) {
      w.host[device].store(w.portable, std::memory_order_release);
      w.device[device].store(static_cast<unsigned long long*>(d), std::memory_order_release);
      return true;
    }
    cudaGetLastError();
  } else {
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess) {
      cudaGetLastError();
      // An unknown device count is treated as one device, which skips the portable attempt.
      count = 1;
    }
    if (count >= 2) {
      uint64_t* host = nullptr;
      unsigned long long* dev = nullptr;
      cudaError_t ae, de;
      if (make_word(cudaHostAllocPortable | cudaHostAllocMapped, host, dev, ae, de)) {
        w.portable = host;
        w.host[device].store(host, std::memory_order_release);
        w.device[device].store(dev, std::memory_order_release);
        return true;
      }
      if (ae != cudaSuccess)
        platform::log_warning(
            kTag,
            "wait abort word: portable allocation failed on device %d (%s); falling back to "
            "per-device mapped memory",
            device, cudaGetErrorString(ae));
      else
        platform::log_warning(
            kTag,
            "wait abort word: portable device alias failed on device %d (%s); falling back to "
            "per-device mapped memory",
            device, cudaGetErrorString(de));
    }
  }

  uint64_t* host = nullptr;
  unsigned long long* dev = nullptr;
  cudaError_t ae, de;
  if (!make_word(cudaHostAllocMapped, host, dev, ae, de)) {
    if (ae != cudaSuccess)
      platform::log_error(kTag, "wait abort word: mapped allocation failed on device %d: %s", device,
                          cudaGetErrorString(ae));
    else
      platform::log_error(kTag, "wait abort word: device alias failed on device %d: %s", device,
                          cudaGetErrorString(de));
    return false;
  }
  w.host[device].store(host, std::memory_order_release);
  w.device[device].store(dev, std::memory_order_release);
  return true;
}

unsigned long long* abort_word_current() {
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess) {
    cudaGetLastError();
    return nullptr;
  }
  if (device < 0 || device >= kAbortDevices) return nullptr;
  AbortWords& w = words();
  if (unsigned long long* d = w.device[device].load(std::memory_order_acquire)) return d;
  if (!abort_words_create()) {
    cudaGetLastError();
    return nullptr;
  }
  return w.device[device].load(std::memory_order_acquire);
}

// First means lowest device ordinal, not earliest in time. A shared word is read once for each
// device that registered it, which does not change the result.
uint64_t abort_word_first_raised() {
  AbortWords& w = words();
  for (int i = 0; i < kAbortDevices; ++i) {
    const uint64_t* h = w.host[i].load(std::memory_order_acquire);
    if (!h) continue;
    uint64_t v = __atomic_load_n(h, __ATOMIC_ACQUIRE);
    if (v != 0) return v;
  }
  return 0;
}

void abort_words_release() {
  AbortWords& w = words();
  for (int i = 0; i < kAbortDevices; ++i) {
    uint64_t* h = w.host[i].load(std::memory_order_acquire);
    if (!h) continue;
    // A word already seen raised is left alone, so the place where a wait gave up stays readable.
    // A shared word is raised at its first index and skipped at the later ones.
    if (__atomic_load_n(h, __ATOMIC_ACQUIRE) == 0)
      __atomic_store_n(h, kAbortReleasedByHost, __ATOMIC_RELEASE);
  }
}

std::string abort_word_text(uint64_t value) {
  const unsigned source = static_cast<unsigned>((value >> 56) & 0x7F);
  const unsigned kind = static_cast<unsigned>((value >> 48) & 0xFF);
  const unsigned line = static_cast<unsigned>((value >> 32) & 0xFFFF);
  const unsigned block = static_cast<unsigned>(value & 0xFFFFFFFF);
  const char* text = source == 1   ? "mid chain"
                     : source == 2 ? "commit finisher"
                     : source == 3 ? "released by the host"
                                   : "device wait";
  char buf[128];
  std::snprintf(buf, sizeof buf, "%s: kind %u, line %u, block %u", text, kind, line, block);
  return buf;
}

}  // namespace trevik::core
