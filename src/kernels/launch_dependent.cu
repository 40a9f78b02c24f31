// The per-thread dependent-launch state and the per-(kernel, device) support cache.
#include <map>
#include <mutex>
#include <utility>

#include "platform/device_caches.h"

#include "trevik/kernels/launch_dependent.h"

namespace trevik::kernels {
namespace {

thread_local PdlState tls_state;

std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::pair<const void*, int>, bool>& cache() {
  static std::map<std::pair<const void*, int>, bool> c;
  // Tests that reconfigure the emulated cards clear the answers with the other device caches.
  static const bool registered = platform::register_device_cache([] {
    std::lock_guard<std::mutex> lock(cache_mutex());
    cache().clear();
  });
  (void)registered;
  return c;
}

bool decide(const void* kernel, int device) {
  int major = 0;
  if (cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  if (major < 9) return false;
  cudaFuncAttributes attr{};
  if (cudaFuncGetAttributes(&attr, kernel) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  return attr.ptxVersion >= 90 && attr.binaryVersion >= 90;
}

}  // namespace

PdlState& pdl_state() {
  return tls_state;
}

PdlSaved pdl_save() {
  return PdlSaved{tls_state.allowed, tls_state.plain_left};
}

void pdl_restore(PdlSaved saved) {
  tls_state.allowed = saved.allowed;
  tls_state.plain_left = saved.plain_left;
}

bool pdl_supported(const void* kernel) {
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  std::lock_guard<std::mutex> lock(cache_mutex());
  const auto key = std::make_pair(kernel, device);
  const auto it = cache().find(key);
  if (it != cache().end()) return it->second;
  const bool answer = decide(kernel, device);
  cache().emplace(key, answer);
  return answer;
}

size_t pdl_cached_answers() {
  std::lock_guard<std::mutex> lock(cache_mutex());
  return cache().size();
}

bool pdl_take(const void* kernel) {
  PdlState& s = tls_state;
  if (!s.allowed) return false;
  if (s.plain_left > 0) {
    --s.plain_left;
    return false;
  }
  return pdl_supported(kernel);
}

}  // namespace trevik::kernels
