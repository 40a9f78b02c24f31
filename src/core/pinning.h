// Pinning host memory for the GPU: registers host ranges with CUDA (portable,
// mapped on request) within the pin budget the mapping allowance gives,
// whole or in slices at cut points the owner chooses, and keeps what was done
// in a report from which the range is unpinned and host offsets are mapped to
// device addresses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/host_buffer.h"
#include "platform/host_memory.h"

namespace trevik::core {

inline constexpr uint64_t kUnlimitedPin = ~uint64_t{0};

struct PinReport {
  uint64_t pinned_bytes = 0;  // registered, from the start of the range
  bool vmm = false;           // host virtual memory: counted as pinned without registering
  bool sliced = false;        // registration in slices was tried
  std::vector<uint64_t> slice_offsets;
  std::vector<uint64_t> device_pointers;  // per slice, when asked for
  int slice_count = 0;
  uint64_t locked_bytes = 0;  // filled by the owner that locks the rest
  uint64_t lock_offset = 0;
  std::string reason;  // why the range is not wholly pinned
  bool over_budget = false;
  uint64_t budget = 0;
  std::string allowance_text;
  std::string note;  // "none (kept pageable)" when fewer bytes than needed were pinned
};

// Registers [base, base + bytes) whole, or from its start in slices at `cuts`
// when the whole range is over the budget or refused. `device_pointer`
// (optional) receives the device address of the range or its first slice.
PinReport pin_host_range(void* base, uint64_t bytes, uint64_t needed, const std::vector<uint64_t>& cuts,
                         bool mapped, uint64_t* device_pointer, uint64_t cap = kUnlimitedPin);

// Pins one buffer (a virtual-memory buffer counts as pinned as it is).
PinReport pin_range(const HostBuffer& buffer, const std::vector<uint64_t>& cuts, bool mapped,
                    uint64_t* device_pointer);
// Pins several plain ranges in order under one shared budget: earlier ranges
// take the budget first; a range that does not fit wholly stays pageable.
std::vector<PinReport> pin_list(const std::vector<void*>& addresses, const std::vector<uint64_t>& sizes,
                                bool mapped);
// One report per buffer, in order.
std::vector<PinReport> pin_buffers(const std::vector<const HostBuffer*>& buffers, bool mapped);
// Undoes what the report says was done to the range at `base`.
void unpin_range(void* base, const PinReport& report);

// Allocates the RAM arena of expert copies and pins it (portable, mapped),
// writing what happened in front of its page text.
platform::RamArena pin_arena(uint64_t bytes, const std::vector<uint64_t>& cuts,
                             const std::string& shared_path, uint64_t identity);
// Unlocks, unregisters and frees the arena.
void release_arena(platform::RamArena& arena);

// Cut points for slicing: 0, the candidates below `limit` that are multiples
// of `alignment` and at least `min_gap` past the last cut, then `limit`.
std::vector<uint64_t> choose_cuts(std::vector<uint64_t>& candidates, uint64_t limit, uint64_t alignment,
                                  uint64_t min_gap);
// Maps a host offset to a device address through slice starts and targets.
uint64_t translate_offset(const std::vector<uint64_t>& starts, const std::vector<uint64_t>& targets,
                          uint64_t offset);

}  // namespace trevik::core
