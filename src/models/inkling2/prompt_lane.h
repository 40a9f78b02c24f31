// The device memory of a prompt lane: one plain allocation, or on the main card an address
// range reserved for 8192 rows whose first part (4096 rows) is backed and whose extension is
// backed only while the wider chunk is in force.
#pragma once

#include <cuda.h>

#include <cstdint>
#include <string>

namespace trevik::models::inkling2 {

struct LaneMemory {
  void* base = nullptr;
  uint64_t backed = 0;    // bytes backed from base on (the plain allocation's length)
  uint64_t reserved = 0;  // bytes of address space (0: a plain allocation)
  CUmemGenericAllocationHandle first = 0, wide = 0;
};

// A plain allocation of `bytes`, or (reserve true) a reservation of `wide_bytes` rounded up to
// the card's granularity whose first `bytes` (rounded up likewise) are backed. False with
// "out of device memory for the prompt path (<bytes in whole MiB> MiB)".
bool lane_memory_setup(LaneMemory& m, bool reserve, uint64_t bytes, uint64_t wide_bytes, std::string& error);
// Backs [base + backed, base + reserved); false on failure, `out_of_memory` telling a full card.
bool lane_memory_widen(LaneMemory& m, bool& out_of_memory);
// Unmaps and releases the extension; false when that failed (the handle is kept).
bool lane_memory_narrow(LaneMemory& m);
// Frees everything: the range part by part, or the plain allocation.
void lane_memory_free(LaneMemory& m);

}  // namespace trevik::models::inkling2
