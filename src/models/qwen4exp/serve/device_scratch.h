// Device buffers of the prompt path cut from one description of their layout, in three modes:
// measuring (only the total is counted), carving out of one given block, or one allocation per
// buffer. The same takes run in every mode, so a measured total is exactly what a carve needs.
#pragma once

#include <cstdint>
#include <vector>

namespace trevik::models::qwen4exp {

struct DeviceScratch {
  uint8_t* base = nullptr;  // block to carve from; null: allocate each buffer
  uint64_t capacity = 0;
  uint64_t used = 0;
  bool measuring = false;
  std::vector<void*>* allocations = nullptr;  // the owner's list of separate allocations

  // Bytes a take of n bytes reserves: n rounded up to 256, plus 256.
  static uint64_t step(uint64_t n) { return (n + 511) & ~uint64_t{255}; }

  // A device address, or null: measuring always, otherwise on failure, when `ok` is cleared
  // (a take never sets it).
  void* take_bytes(uint64_t n, bool& ok);
  void* take_f16(uint64_t n, bool& ok) { return take_bytes(n > UINT64_MAX / 2 ? UINT64_MAX : 2 * n, ok); }
  void* take_f32(uint64_t n, bool& ok) { return take_bytes(n > UINT64_MAX / 4 ? UINT64_MAX : 4 * n, ok); }
};

}  // namespace trevik::models::qwen4exp
