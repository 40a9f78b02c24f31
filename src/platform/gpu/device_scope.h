// Making a card current for a while, the engine's free-memory query, and owning holders of
// device memory, streams, events and page-locked host memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/gpu/device_handles.h"

namespace trevik::core {

// Makes `device` current when it is not (and the device is >= 0); switches back at the end
// only when it switched. Failures are not reported and their CUDA error is left in place.
class DeviceScope {
 public:
  explicit DeviceScope(int device);
  ~DeviceScope();
  DeviceScope(const DeviceScope&) = delete;
  DeviceScope& operator=(const DeviceScope&) = delete;
  int previous() const { return previous_; }

 private:
  int previous_ = -1;
};

// True when some CUDA device is integrated; computed once.
bool any_integrated_gpu();
// NVML's free and total memory of the current device; false when NVML cannot tell.
bool nvml_memory_info(uint64_t& free, uint64_t& total);
// Free and total memory of the current device (integrated cards capped by NVML or host RAM);
// 0 or the error of cudaMemGetInfo.
int cuda_mem_get_info(size_t& free, size_t& total);
// The smallest VRAM reserve, in MiB.
int vram_floor_mib();

struct DeviceBuffer {
  void* ptr = nullptr;
  int device = -1;
  DeviceBuffer() = default;
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  ~DeviceBuffer();
  bool allocate(int device, size_t bytes);
};

struct DeviceStream {
  cudaStream_t stream = nullptr;
  int device = -1;
  DeviceStream() = default;
  DeviceStream(const DeviceStream&) = delete;
  DeviceStream& operator=(const DeviceStream&) = delete;
  ~DeviceStream();
};

struct DeviceEvent {
  cudaEvent_t event = nullptr;
  int device = -1;
  DeviceEvent() = default;
  DeviceEvent(const DeviceEvent&) = delete;
  DeviceEvent& operator=(const DeviceEvent&) = delete;
  ~DeviceEvent();
};

struct PinnedBuffer {
  void* ptr = nullptr;
  PinnedBuffer() = default;
  PinnedBuffer(const PinnedBuffer&) = delete;
  PinnedBuffer& operator=(const PinnedBuffer&) = delete;
  ~PinnedBuffer();
  // Zero-filled on success.
  bool allocate(size_t bytes, unsigned flags);
};

}  // namespace trevik::core
