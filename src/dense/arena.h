// One device block carved by 256-aligned bump allocation.
#pragma once

#include <cstdint>

namespace trevik::dense {

struct DeviceArena {
  void* base = nullptr;
  uint64_t bytes = 0;
  uint64_t used = 0;
  bool owned = true;

  DeviceArena() = default;
  DeviceArena(const DeviceArena&) = delete;
  DeviceArena& operator=(const DeviceArena&) = delete;
  ~DeviceArena();

  // The next `n` bytes from a 256-aligned offset, or null (and `used` unchanged) when they do not fit.
  void* carve(uint64_t n);
  void* carve_f16(uint64_t n) { return carve(2 * n); }
  void* carve_f32(uint64_t n) { return carve(4 * n); }
  // Frees an owned block, then allocates `n` bytes (none for 0); false when the allocation fails.
  bool reset(uint64_t n);
  // Frees an owned block, then borrows the given one.
  void adopt(void* address, uint64_t n);
  void release();
};

}  // namespace trevik::dense
