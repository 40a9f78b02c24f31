/*
 * Reads a card's memory figures and holds device resources so that cleanup happens on the right
 * card. Calls that act on a particular card open a DeviceScope first, which moves the calling
 * thread to it and back on leaving the block. The memory query starts from CUDA's own figures and
 * corrects them with NVML's or, on an integrated card, with host RAM. Failed CUDA calls in the
 * queries and allocations are mostly followed by cudaGetLastError, so later error checks do not
 * see them.
 */
#include "platform/gpu/device_scope.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/memory_figures.h"
#include "platform/gpu/nvml_library.h"

namespace trevik::core {

DeviceScope::DeviceScope(int device) {
  if (device < 0) return;
  int current = -1;
  if (cudaGetDevice(&current) != cudaSuccess || current == device) return;
  // A card in an error state may answer the switch with its error and still
  // become current: switch back whenever the thread moved.
  cudaSetDevice(device);
  int now = -1;
  // Recorded only once the thread is seen on the new card; otherwise previous_ stays -1 and the
  // destructor leaves the thread alone.
  if (cudaGetDevice(&now) == cudaSuccess && now == device) previous_ = current;
}

DeviceScope::~DeviceScope() {
  if (previous_ >= 0) cudaSetDevice(previous_);
}

bool any_integrated_gpu() {
  static const bool answer = [] {
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess) {
      cudaGetLastError();
      return false;
    }
    for (int i = 0; i < count; ++i) {
      int v = 0;
      if (cudaDeviceGetAttribute(&v, cudaDevAttrIntegrated, i) != cudaSuccess) {
        cudaGetLastError();
        continue;
      }
      if (v) return true;
    }
    return false;
  }();
  return answer;
}

bool nvml_memory_info(uint64_t& free, uint64_t& total) {
  static const bool ready = [] {
    auto init = nvml_function<NvmlInitFn>("nvmlInit_v2");
    return init && init() == 0;
  }();
  // The card is matched by PCI bus id because CUDA's device numbers follow CUDA_VISIBLE_DEVICES
  // and need not equal NVML's indexes.
  auto by_bus = nvml_function<NvmlHandleByBusIdFn>("nvmlDeviceGetHandleByPciBusId_v2");
  auto memory = nvml_function<NvmlMemoryFn>("nvmlDeviceGetMemoryInfo");
  int device = 0;
  char bus[32] = {};
  if (!ready || !by_bus || !memory || cudaGetDevice(&device) != cudaSuccess ||
      cudaDeviceGetPCIBusId(bus, sizeof bus, device) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  NvmlDevice handle = nullptr;
  NvmlMemory m{};
  if (by_bus(bus, &handle) != 0 || memory(handle, &m) != 0 || m.total == 0) return false;
  free = m.free;
  total = m.total;
  return true;
}

int cuda_mem_get_info(size_t& free, size_t& total) {
  size_t f = 0, t = 0;
  cudaError_t e = cudaMemGetInfo(&f, &t);
  if (e != cudaSuccess) return e;
  uint64_t nf = 0, nt = 0;
  if (any_integrated_gpu()) {
    int device = 0, integrated = 0;
    if (cudaGetDevice(&device) != cudaSuccess ||
        cudaDeviceGetAttribute(&integrated, cudaDevAttrIntegrated, device) != cudaSuccess) {
      cudaGetLastError();
      integrated = 0;
    }
    if (integrated) {
      if (nvml_memory_info(nf, nt)) {
        // The total is capped first because the free figure is then capped by it: CUDA 20 of 32
        // with NVML 10 of 24 gives 10 of 24.
        t = std::min<uint64_t>(t, nt);
        f = std::min<uint64_t>({f, nf, t});
      } else {
        // Without NVML, free host RAM can raise the figure but not past the total: 4 free, 12 of
        // RAM and a total of 16 give 12.
        f = std::min<uint64_t>(std::max<uint64_t>(f, platform::ram_free()), t);
      }
      free = f;
      total = t;
      return 0;
    }
  }
  // On other cards NVML's free figure replaces CUDA's even when it is larger, while the total
  // stays CUDA's.
  if (nvml_memory_info(nf, nt)) f = std::min<uint64_t>(nf, t);
  free = f;
  total = t;
  return 0;
}

int vram_floor_mib() {
  return 256;
}

DeviceBuffer::~DeviceBuffer() {
  if (!ptr) return;
  DeviceScope scope(device);
  cudaFree(ptr);
}

bool DeviceBuffer::allocate(int dev, size_t bytes) {
  device = dev;
  DeviceScope scope(dev);
  if (cudaMalloc(&ptr, bytes) != cudaSuccess) {
    cudaGetLastError();
    ptr = nullptr;
    return false;
  }
  return true;
}

DeviceStream::~DeviceStream() {
  if (!stream) return;
  DeviceScope scope(device);
  // cudaStreamDestroy returns at once while work is pending; waiting first means memory released
  // after this holder is no longer used by that work.
  cudaStreamSynchronize(stream);
  cudaStreamDestroy(stream);
}

DeviceEvent::~DeviceEvent() {
  if (!event) return;
  DeviceScope scope(device);
  cudaEventDestroy(event);
}

PinnedBuffer::~PinnedBuffer() {
  if (ptr) cudaFreeHost(ptr);
}

bool PinnedBuffer::allocate(size_t bytes, unsigned flags) {
  if (cudaHostAlloc(&ptr, bytes, flags) != cudaSuccess) {
    cudaGetLastError();
    ptr = nullptr;
    return false;
  }
  std::memset(ptr, 0, bytes);
  return true;
}

}  // namespace trevik::core
