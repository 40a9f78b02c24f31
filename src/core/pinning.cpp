/*
 * Page-locks host memory for CUDA, as one range where possible and otherwise as slices from the
 * front, so that what is pinned is a gapless prefix. The entry points look up how much the host
 * may map, try the registration piece by piece and describe the outcome in a PinReport. That
 * report must be kept, because unpinning needs the offsets in it. Arenas are allocated, pinned and
 * released here as a whole, with the outcome also put into words for display. Two helpers choose
 * the offsets to slice at and translate an offset through a table of pieces.
 */
#include "core/pinning.h"

#include <cuda_runtime.h>

#include <algorithm>

#include "platform/log.h"

namespace trevik::core {

namespace {

// Set as the note when fewer than the needed bytes were pinned, so also when some leading slices
// did succeed.
constexpr const char* kPageable = "none (kept pageable)";

// Registers one piece of the range; on failure the reason holds the CUDA
// text, a slice's refusal is logged, and the CUDA error is cleared.
bool register_piece(uint8_t* base, uint64_t offset, uint64_t length, uint64_t whole, bool mapped,
                    bool want_pointer, uint64_t& device_address, std::string& reason) {
  // Portable memory counts as pinned for all CUDA contexts, not just the current one; the mapped
  // flag also gives it an address on the device.
  const unsigned flags =
      mapped ? (cudaHostRegisterPortable | cudaHostRegisterMapped) : cudaHostRegisterPortable;
  const char* call = "cudaHostRegister";
  cudaError_t e = cudaHostRegister(base + offset, length, flags);
  device_address = 0;
  if (e == cudaSuccess && want_pointer) {
    void* p = nullptr;
    e = cudaHostGetDevicePointer(&p, base + offset, 0);
    // Success with a null address is treated as an error, since the caller could not use the
    // piece.
    if (e == cudaSuccess && p == nullptr) e = static_cast<cudaError_t>(1);
    if (e != cudaSuccess) {
      cudaGetLastError();
      // A false return must leave nothing registered, because the caller does not record this
      // piece.
      cudaHostUnregister(base + offset);
      call = "cudaHostGetDevicePointer";
    } else {
      device_address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
    }
  }
  if (e == cudaSuccess) return true;
  reason = cudaGetErrorString(e);
  // The refusal of a whole range is left to the caller, who has the reason; a slice from 0 to the
  // full length counts as whole here.
  if (offset != 0 || length != whole)
    platform::log_warning("RAM registration", "%s at %llu MiB for %llu MiB: %d (%s)", call,
                          static_cast<unsigned long long>(offset >> 20),
                          static_cast<unsigned long long>(length >> 20), static_cast<int>(e), reason.c_str());
  cudaGetLastError();
  return false;
}

// Tries the whole range first, then slices between neighbouring cuts. For 10 GiB with cuts at 0,
// 4, 8 and 10 GiB and a cap of 9 GiB, the whole is over budget, the first two slices are pinned,
// and the third is left out because it would end at 10: 8 GiB in 2 slices.
PinReport pin_with_allowance(void* base, uint64_t bytes, uint64_t needed, const std::vector<uint64_t>& cuts,
                             bool mapped, uint64_t* device_pointer, uint64_t cap, bool known,
                             uint64_t allowance, const std::string& allowance_text) {
  PinReport report;
  if (device_pointer != nullptr) *device_pointer = 0;
  auto* b = static_cast<uint8_t*>(base);
  const bool want_pointer = device_pointer != nullptr;
  report.allowance_text = allowance_text;
  // A known allowance can only lower the cap.
  if (known && allowance < cap) cap = allowance;
  if (cap < bytes) {
    report.over_budget = true;
    report.budget = cap;
    report.reason = "over the pin budget";
  }
  bool done = false;
  if (!report.over_budget) {
    uint64_t address = 0;
    if (register_piece(b, 0, bytes, bytes, mapped, want_pointer, address, report.reason)) {
      report.pinned_bytes = bytes;
      if (device_pointer != nullptr) *device_pointer = address;
      done = true;
    }
  }
  if (!done && cuts.size() >= 2) {
    report.sliced = true;
    const uint64_t page = platform::page_size();
    for (size_t k = 0; k + 1 < cuts.size(); ++k) {
      const uint64_t s = cuts[k], e = cuts[k + 1];
      // Each slice must start where the last one ended and lie on page borders. This keeps
      // pinned_bytes both the amount pinned and the end of the pinned prefix.
      if (s != report.pinned_bytes || e <= s || e > bytes || s % page != 0 || e % page != 0) break;
      if (report.over_budget && e > report.budget) break;
      uint64_t address = 0;
      if (!register_piece(b, s, e - s, bytes, mapped, want_pointer, address, report.reason)) break;
      report.slice_offsets.push_back(s);
      if (want_pointer) report.device_pointers.push_back(address);
      report.pinned_bytes = e;
      ++report.slice_count;
    }
    // Only the first slice's address fits here; the others are in device_pointers and need not
    // follow on from it.
    if (device_pointer != nullptr && !report.device_pointers.empty())
      *device_pointer = report.device_pointers[0];
    // The slices cover everything, so the failed attempt on the whole no longer matters. pin_arena
    // takes an empty reason as success.
    if (report.pinned_bytes >= bytes) report.reason.clear();
  }
  if (report.pinned_bytes < needed) report.note = kPageable;
  return report;
}

}  // namespace

PinReport pin_host_range(void* base, uint64_t bytes, uint64_t needed, const std::vector<uint64_t>& cuts,
                         bool mapped, uint64_t* device_pointer, uint64_t cap) {
  uint64_t allowance = 0;
  std::string text;
  const bool known = host_mapping_allowance(allowance, text, false);
  return pin_with_allowance(base, bytes, needed, cuts, mapped, device_pointer, cap, known, allowance, text);
}

PinReport pin_range(const HostBuffer& buffer, const std::vector<uint64_t>& cuts, bool mapped,
                    uint64_t* device_pointer) {
  if (buffer.address == nullptr) {
    if (device_pointer != nullptr) *device_pointer = 0;
    return PinReport{};
  }
  // Such a buffer is reported as pinned without being registered, and its own address serves as
  // the device pointer.
  if (buffer.vmm) {
    PinReport report;
    report.pinned_bytes = buffer.mapped_bytes;
    report.vmm = true;
    if (device_pointer != nullptr)
      *device_pointer = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(buffer.address));
    return report;
  }
  // The whole mapped size is registered, but only the bytes in use count as needed for the note.
  return pin_host_range(buffer.address, buffer.mapped_bytes, buffer.bytes, cuts, mapped, device_pointer,
                        kUnlimitedPin);
}

// Gives one report per address, in the same order; a null address or one without a size keeps a
// default report. Each range must be backed by memory up to its rounded size, since that is what
// gets registered.
std::vector<PinReport> pin_list(const std::vector<void*>& addresses, const std::vector<uint64_t>& sizes,
                                bool mapped) {
  std::vector<PinReport> reports(addresses.size());
  const size_t pairs = std::min(addresses.size(), sizes.size());
  uint64_t allowance = 0;
  std::string text;
  const bool known = host_mapping_allowance(allowance, text, false);
  uint64_t pinned = 0;
  for (size_t i = 0; i < pairs; ++i) {
    if (addresses[i] == nullptr) continue;
    // The allowance is read once, so what earlier entries pinned is taken off here: with 10 GiB
    // allowed and 6 pinned, the next entry gets 4. The minimum keeps the unsigned difference from
    // wrapping.
    const uint64_t cap = known ? allowance - std::min(pinned, allowance) : kUnlimitedPin;
    reports[i] = pin_with_allowance(addresses[i], round_up_2mib(sizes[i]), sizes[i], {}, mapped, nullptr, cap,
                                    known, allowance, text);
    pinned += reports[i].pinned_bytes;
  }
  return reports;
}

std::vector<PinReport> pin_buffers(const std::vector<const HostBuffer*>& buffers, bool mapped) {
  std::vector<void*> addresses;
  std::vector<uint64_t> sizes;
  bool any = false;
  for (const HostBuffer* b : buffers) {
    // Null stands in for buffers that need no registration, which keeps the indices of addresses,
    // buffers and reports in step.
    void* a = b != nullptr && !b->vmm ? b->address : nullptr;
    addresses.push_back(a);
    sizes.push_back(b != nullptr ? b->bytes : 0);
    any = any || a != nullptr;
  }
  std::vector<PinReport> reports =
      any ? pin_list(addresses, sizes, mapped) : std::vector<PinReport>(buffers.size());
  for (size_t i = 0; i < buffers.size(); ++i)
    if (buffers[i] != nullptr && buffers[i]->vmm) reports[i] = pin_range(*buffers[i], {}, mapped, nullptr);
  return reports;
}

// Needs the same base as the pinning call, since CUDA unregisters by the address each registration
// began at. Call it before the memory is freed.
void unpin_range(void* base, const PinReport& report) {
  if (report.vmm) return;
  auto* b = static_cast<uint8_t*>(base);
  if (report.locked_bytes != 0) platform::unlock_ram(b + report.lock_offset, report.locked_bytes);
  if (report.sliced) {
    for (uint64_t offset : report.slice_offsets) cudaHostUnregister(b + offset);
  } else if (report.pinned_bytes != 0) {
    cudaHostUnregister(b);
  }
  cudaGetLastError();
}

// Failing to pin is not fatal: the arena is returned usable but pageable, and page_text says so.
// Only a null address means there is no memory.
platform::RamArena pin_arena(uint64_t bytes, const std::vector<uint64_t>& cuts,
                             const std::string& shared_path, uint64_t identity) {
  platform::RamArena arena;
  arena.bytes = bytes;
  arena.pageable = 1;
  if (bytes == 0) return arena;
  int pageable = 1;
  arena.address = platform::arena_alloc(bytes, pageable, arena.page_text, shared_path, identity,
                                        arena.reservation_base, arena.reservation_bytes);
  arena.pageable = static_cast<uint32_t>(pageable);
  if (arena.address == nullptr) return arena;

  const PinReport report = pin_host_range(arena.address, bytes, bytes, cuts, true, nullptr, kUnlimitedPin);
  arena.pinned_bytes = report.pinned_bytes;
  arena.locked_bytes = report.locked_bytes;
  if (report.sliced) {
    arena.sliced = true;
    arena.slice_offsets = report.slice_offsets;
    arena.slice_count = report.slice_count;
  }
  const std::string before = arena.page_text;
  if (report.reason.empty()) {
    arena.page_text = "cudaHostRegister PORTABLE ok; " + before;
  } else if (report.sliced) {
    std::string text = "cudaHostRegister of the whole arena FAILED (" + report.reason + "); ";
    if (report.over_budget)
      text += "slices capped at " +
              platform::format_string("%.1f",
                                      static_cast<double>(report.budget) / static_cast<double>(1ull << 30)) +
              " GiB (" + report.allowance_text + "); ";
    // The shift rounds down to whole GiB, so 1.5 GiB shows as 1.
    text += std::to_string(report.slice_count) + " slices pinned (" +
            std::to_string(report.pinned_bytes >> 30) + " GiB); " + before;
    if (report.pinned_bytes < bytes) text = report.note + "; " + text;
    arena.page_text = text;
  } else {
    arena.page_text = report.note + "; " + "cudaHostRegister FAILED (" + report.reason +
                      ") - the arena is NOT pinned, so copies will be slow; " + before;
  }
  return arena;
}

// Unlocks and unregisters before freeing, as both need the memory to be there still. The cleared
// address makes a second call skip the release.
void release_arena(platform::RamArena& arena) {
  if (arena.address != nullptr) {
    auto* b = static_cast<uint8_t*>(arena.address);
    // In a sliced arena the locked part begins right after the pinned prefix.
    if (arena.locked_bytes != 0)
      platform::unlock_ram(b + (arena.sliced ? arena.pinned_bytes : 0), arena.locked_bytes);
    if (arena.sliced) {
      for (uint64_t offset : arena.slice_offsets)
        if (cudaHostUnregister(b + offset) != cudaSuccess) cudaGetLastError();
    } else if (arena.pinned_bytes != 0) {
      if (cudaHostUnregister(b) != cudaSuccess) cudaGetLastError();
    }
    // The memory goes back by the start of its reservation when there is one, which may differ
    // from the arena's address.
    platform::virtual_free(arena.reservation_base != nullptr ? arena.reservation_base : arena.address);
    arena.address = nullptr;
    arena.reservation_base = nullptr;
    arena.reservation_bytes = 0;
  }
  arena.slice_offsets.clear();
  arena.slice_offsets.shrink_to_fit();
  arena.page_text.clear();
}

// Picks slice borders from the candidates, which are used up. With limit 100, alignment 4 and gap
// 16, the candidates 8, 20, 30, 40 and 120 give 0, 20, 40, 100: 8 is too close to 0, 30 is not
// aligned and 120 is past the limit. The limit is added unchecked, so the last slice may be
// shorter than the gap.
std::vector<uint64_t> choose_cuts(std::vector<uint64_t>& candidates, uint64_t limit, uint64_t alignment,
                                  uint64_t min_gap) {
  std::vector<uint64_t> cuts{0};
  if (limit == 0) {
    candidates.clear();
    return cuts;
  }
  const uint64_t align = alignment == 0 ? 1 : alignment;
  const uint64_t gap = min_gap == 0 ? 1 : min_gap;
  std::sort(candidates.begin(), candidates.end());
  for (uint64_t d : candidates)
    if (d < limit && d % align == 0 && d - cuts.back() >= gap && d > cuts.back()) cuts.push_back(d);
  cuts.push_back(limit);
  candidates.clear();
  return cuts;
}

// Finds the last piece starting at or before offset and keeps the distance into it: with starts 0
// and 100 and targets 5000 and 9000, offset 130 becomes 9030. The starts must be in rising order.
// A result of 0 means no translation. Piece ends are not known here, so the caller must keep
// offset within the last piece.
uint64_t translate_offset(const std::vector<uint64_t>& starts, const std::vector<uint64_t>& targets,
                          uint64_t offset) {
  if (starts.size() != targets.size() || starts.empty()) return 0;
  auto it = std::upper_bound(starts.begin(), starts.end(), offset);
  if (it == starts.begin()) return 0;
  const size_t k = static_cast<size_t>(it - starts.begin()) - 1;
  if (targets[k] == 0) return 0;
  return targets[k] + (offset - starts[k]);
}

}  // namespace trevik::core
