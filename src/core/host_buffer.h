// Host buffers the GPU can reach, and the mapping allowance: the host memory
// the graphics adapters in use let the GPU map.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace trevik::core {

// A block of host memory: from the host virtual-memory path (already mapped
// for the device) or a 2 MiB-aligned block registered with CUDA later.
// Movable, not copyable; owns its memory.
class HostBuffer {
 public:
  HostBuffer() = default;
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  HostBuffer(HostBuffer&& other) noexcept;
  HostBuffer& operator=(HostBuffer&& other) noexcept;
  ~HostBuffer();

  // Releases what the buffer held, then allocates n bytes. True for n 0 (the
  // buffer stays empty) and on success.
  bool allocate(uint64_t n, bool try_vmm, bool hint);
  void release();

  void* address = nullptr;
  uint64_t bytes = 0;         // the size asked for
  uint64_t mapped_bytes = 0;  // the size actually backed
  bool vmm = false;           // from the host virtual-memory path
};

// The allowance a device's adapter gives: (device, count reservations, out
// allowance, out text) -> whether the adapter gave a figure.
using AdapterBudget =
    std::function<bool(int device, bool count_reservation, uint64_t& allowance, std::string& text)>;

// The smallest mapping allowance over the devices considered (the current one
// only, or every device in use), with a text naming the device and figures.
bool host_mapping_allowance(uint64_t& allowance, std::string& text, bool current_only);
// The same with the adapters' budgets taken from `budget`.
bool host_mapping_allowance_with(uint64_t& allowance, std::string& text, bool current_only,
                                 const AdapterBudget& budget);
// host_mapping_allowance over every device in use.
bool mapping_allowance(uint64_t& allowance, std::string& text);

// Replaces the adapters' budget source for the whole process (null: the
// platform's own). Tests use it to give the adapters figures.
void set_adapter_budget(AdapterBudget budget);

uint64_t round_up_2mib(uint64_t n);
// Whether taking n more bytes of ordinary memory would eat into a
// contiguous-memory pool of at least 256 MiB.
bool cma_tight(uint64_t n);

}  // namespace trevik::core
