// The device memory of a prompt lane.
#include "models/inkling2/prompt_lane.h"

#include <cuda_runtime.h>

#include "platform/gpu/vmm.h"

namespace trevik::models::inkling2 {

namespace {
// Rounds n up to a multiple of g, so 5 MiB at a 2 MiB granularity becomes 6 MiB; a granularity of
// 0 leaves n as it is.
uint64_t round_up(uint64_t n, uint64_t g) { return g == 0 ? n : (n + g - 1) / g * g; }
}  // namespace

// Overwrites m without freeing it, so m must hold no memory on entry. The fields are filled only
// after the step they describe has succeeded, which leaves m empty after a failure.
bool lane_memory_setup(LaneMemory& m, bool reserve, uint64_t bytes, uint64_t wide_bytes, std::string& error) {
  m = LaneMemory{};
  auto fail = [&] {
    error = "out of device memory for the prompt path (" + std::to_string(bytes >> 20) + " MiB)";
    return false;
  };
  if (!reserve) {
    if (cudaMalloc(&m.base, bytes) != cudaSuccess) {
      cudaGetLastError();
      m.base = nullptr;
      return fail();
    }
    m.backed = bytes;
    return true;
  }
  const uint64_t g = core::vmm_granularity();
  const uint64_t backed = round_up(bytes, g), reserved = round_up(wide_bytes > bytes ? wide_bytes : bytes, g);
  void* base = core::vmm_reserve_range(reserved);
  if (!base) return fail();
  bool oom = false;
  const CUmemGenericAllocationHandle h = core::vmm_back(base, backed, oom);
  if (!h) {
    core::vmm_free_range(base, reserved);
    return fail();
  }
  m.base = base;
  m.backed = backed;
  m.reserved = reserved;
  m.first = h;
  return true;
}

bool lane_memory_widen(LaneMemory& m, bool& out_of_memory) {
  out_of_memory = false;
  // An extension already in force counts as success. A lane with nothing to extend returns false
  // while out_of_memory stays false, so the caller can tell it from a full card.
  if (m.reserved <= m.backed || m.wide) return m.wide != 0;
  const CUmemGenericAllocationHandle h =
      core::vmm_back(static_cast<uint8_t*>(m.base) + m.backed, m.reserved - m.backed, out_of_memory);
  if (!h) return false;
  m.wide = h;
  return true;
}

bool lane_memory_narrow(LaneMemory& m) {
  if (!m.wide) return true;
  if (!core::vmm_unback(static_cast<uint8_t*>(m.base) + m.backed, m.reserved - m.backed, m.wide)) return false;
  m.wide = 0;
  return true;
}

// Unmaps both backed parts before giving up the address range they lie in. The final reset makes a
// second call do nothing.
void lane_memory_free(LaneMemory& m) {
  if (!m.base) return;
  if (m.reserved == 0) {
    cudaFree(m.base);
  } else {
    if (m.wide) core::vmm_unback(static_cast<uint8_t*>(m.base) + m.backed, m.reserved - m.backed, m.wide);
    if (m.first) core::vmm_unback(m.base, m.backed, m.first);
    core::vmm_free_range(m.base, m.reserved);
  }
  m = LaneMemory{};
}

}  // namespace trevik::models::inkling2
