#include "platform/gpu/smem_raise.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/device_caches.h"

namespace trevik::core {
namespace {

// One (card, kernel) raise. A slot is claimed once (kernel set last, with release) and keeps its
// card and kernel until the table is cleared; `bytes` only grows.
struct RaiseSlot {
  std::atomic<const void*> kernel{nullptr};
  std::atomic<int> device{-1};
  std::atomic<int> bytes{0};
};

// Open addressing with linear probing; slots are never freed one by one, so a probe ends at the
// first empty slot. A full table leaves further pairs unremembered (each call raises again).
constexpr uint32_t kRaiseSlots = 4096;
RaiseSlot g_raise_slots[kRaiseSlots];
std::mutex g_raise_mutex;

uint32_t raise_home(const void* kernel, int device) {
  uint64_t h = reinterpret_cast<uintptr_t>(kernel) ^ (static_cast<uint64_t>(static_cast<uint32_t>(device)) << 48);
  h *= 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(h >> 40) & (kRaiseSlots - 1);
}

// The slot of (kernel, device), or nullptr; `empty` receives the first empty slot of the probe
// (nullptr when the table is full).
RaiseSlot* find_raise(const void* kernel, int device, RaiseSlot** empty) {
  if (empty) *empty = nullptr;
  const uint32_t home = raise_home(kernel, device);
  for (uint32_t i = 0; i < kRaiseSlots; ++i) {
    RaiseSlot& s = g_raise_slots[(home + i) & (kRaiseSlots - 1)];
    const void* k = s.kernel.load(std::memory_order_acquire);
    if (!k) {
      if (empty) *empty = &s;
      return nullptr;
    }
    if (k == kernel && s.device.load(std::memory_order_relaxed) == device) return &s;
  }
  return nullptr;
}

void forget_smem_raises() {
  std::lock_guard<std::mutex> lock(g_raise_mutex);
  for (RaiseSlot& s : g_raise_slots) {
    s.bytes.store(0, std::memory_order_relaxed);
    s.kernel.store(nullptr, std::memory_order_release);
    s.device.store(-1, std::memory_order_relaxed);
  }
}

}  // namespace

cudaError_t raise_smem_once(const void* kernel, int bytes, bool* made) {
  if (made) *made = false;
  static const bool registered = platform::register_device_cache(&forget_smem_raises);
  (void)registered;
  int device = -1;
  if (const cudaError_t e = cudaGetDevice(&device); e != cudaSuccess) return e;
  if (const RaiseSlot* s = find_raise(kernel, device, nullptr);
      s && s->bytes.load(std::memory_order_acquire) >= bytes)
    return cudaSuccess;
  std::lock_guard<std::mutex> lock(g_raise_mutex);
  RaiseSlot* empty = nullptr;
  RaiseSlot* s = find_raise(kernel, device, &empty);
  if (s && s->bytes.load(std::memory_order_relaxed) >= bytes) return cudaSuccess;
  const cudaError_t e = cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, bytes);
  if (e != cudaSuccess) return e;
  if (made) *made = true;
  if (!s && empty) {
    empty->device.store(device, std::memory_order_relaxed);
    empty->bytes.store(bytes, std::memory_order_relaxed);
    empty->kernel.store(kernel, std::memory_order_release);
  } else if (s) {
    s->bytes.store(bytes, std::memory_order_release);
  }
  return cudaSuccess;
}

}  // namespace trevik::core
