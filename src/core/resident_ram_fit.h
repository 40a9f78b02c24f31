// How much host RAM a resident copy of the experts must leave to the
// operating system's file cache for the experts that stay in the pack file.
// The resident-expert start owns the full plan; this is the sizing rule the
// automatic host settings share with it.
#pragma once

#include <cstdint>

namespace trevik::core {

// The two figures of the file-cache model.
struct FileCacheModel {
  uint64_t largest_layer_bytes = 0;  // the largest layer's expert bytes
  uint64_t loan_bytes = 0;           // bytes the expert cache's loan needs pinned
};

// `available` and `reserve` in bytes; `locked` trims 1/37 of the room (a
// page-locked copy); `wanted` the bytes of the copy. Returns 0 when the room
// already holds the wanted bytes, else the file-cache allowance refined over
// two passes of the model, never more than the shortfall.
uint64_t resident_ram_fit(uint64_t available, uint64_t reserve, bool locked, uint64_t wanted,
                          const FileCacheModel& model);

}  // namespace trevik::core
