#include "kernels/hyper/fp8_hooks.h"

#include <atomic>

namespace trevik::kernels {
namespace {

std::atomic<bool (*)(const void*)> g_has{nullptr};
std::atomic<bool (*)(const HcFusedArgs&, cudaStream_t)> g_read{nullptr};

}  // namespace

void install_hc_fp8_hooks(HcFp8Hooks hooks) {
  g_read.store(hooks.read);
  g_has.store(hooks.has);
}

bool hc_fp8_has(const void* key) {
  const auto has = g_has.load();
  return has != nullptr && has(key);
}

bool HcFusedArgs::fp8_read(cudaStream_t stream) const {
  const auto read = g_read.load();
  return read != nullptr && read(*this, stream);
}

}  // namespace trevik::kernels
