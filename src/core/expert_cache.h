// The expert slot cache: a region of one card's video memory cut into expert slots, with a
// map from (layer, expert) to slot. A slot holds one expert blob exactly as the pack stores
// it, and the GPU expert kernels read it in place.
//
// The arena is one ordinary device allocation, or (when the owner asks before `create`) a
// reserved address range mapped segment by segment through the driver's virtual memory
// management, whose top can be given back and taken again while the engine runs. Slots are
// uniform (one size) or sized (one size per slot, each rounded up to 256 bytes).
//
// Every operation is made with the cache's card current (the caller's duty). The cache has
// no lock; `queued_copies` alone is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/gpu/device_handles.h"

namespace trevik::core {

// One segment of a segmented arena.
struct CacheSegment {
  int64_t offset = 0;
  int64_t bytes = 0;
};

// How a segmented arena of `total` bytes (a multiple of the granularity g) is cut: below
// `head_bytes`, segments of about 1 GiB (the largest multiple of g not above 1 GiB, at least
// g); above it, segments of `unit`.
std::vector<CacheSegment> cut_cache_segments(uint64_t total, uint64_t head_bytes, uint64_t unit, uint64_t g);

class ExpertCache {
 public:
  ExpertCache();
  ~ExpertCache();
  ExpertCache(const ExpertCache&) = delete;
  ExpertCache& operator=(const ExpertCache&) = delete;

  bool create(int64_t n_slots, int64_t n_layers, int64_t n_expert, int64_t blob_bytes, std::string& error);
  bool create_sized(const std::vector<uint64_t>& sizes, int64_t n_layers, int64_t n_expert,
                    std::string& error);
  void reset();
  bool reserve_segments(uint64_t bytes, std::string& error);
  void release_segments();

  void* slot_ptr(int64_t slot) const;
  int32_t slot_of(int64_t layer, int64_t expert) const;
  int32_t assign_slot(int64_t layer, int64_t expert);

  bool fill_slot(int64_t slot, const void* host_blob, cudaStream_t stream, std::string& error,
                 int64_t bytes = 0);
  bool fill_slot_queued(int64_t slot, const void* host_blob, std::string& error, int64_t bytes = 0);
  bool sync_queued(std::string& error);
  bool verify_slot(int64_t slot, const void* host_blob, std::string& error, int64_t bytes = 0) const;

  bool grow_to(int64_t bytes, std::string& error);
  bool shrink_to(int64_t bytes, std::string& error);

  int64_t arena_bytes() const;
  int64_t used_bytes() const;
  int64_t slots_below(int64_t bytes) const;
  int64_t slots_within(int64_t bytes) const;
  int64_t segment_headroom() const;
  int64_t top_slots_for_bytes(int64_t bytes) const;

  bool segmented() const { return !segment_sizes.empty(); }

  void* base = nullptr;
  int64_t usable_slots = 0;
  int64_t segment_bytes = 0;
  int64_t segment_unit = 0;
  uint64_t reserved_bytes = 0;
  std::vector<CUmemGenericAllocationHandle> segments;
  std::vector<int64_t> segment_sizes;
  std::vector<int64_t> segment_offsets;
  int64_t elastic_tail_bytes = 0;
  uint64_t head_bytes = 0;
  int64_t mapped_segments = 0;
  std::vector<int32_t> slot_map;
  int64_t n_slots = 0;
  int64_t n_layers = 0;
  int64_t n_expert = 0;
  int64_t slot_bytes = 0;
  int64_t next_slot = 0;
  std::atomic<uint64_t> queued_copies{0};
  std::vector<uint64_t> slot_offsets;

 private:
  int64_t clamp_bytes(int64_t bytes) const { return bytes < 1 || bytes > slot_bytes ? slot_bytes : bytes; }
  int64_t first_segment_at_or_above(int64_t bytes) const;
  int64_t mapped_end() const;
};

}  // namespace trevik::core
