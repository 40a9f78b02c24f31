/*
 * Allocates the slot arena, hands out slots, copies expert blobs into them and resizes the arena
 * by whole segments. create takes either one cudaMalloc block or, through reserve_segments, an
 * address range backed piece by piece; create_sized builds on create and then lays its own offsets
 * over the arena. The mapped segments form one run from the bottom, counted by mapped_segments;
 * grow_to and shrink_to move its end and recompute usable_slots from it. assign_slot fills
 * slot_map, which resizing does not touch.
 */
#include "core/expert_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "pack/expert_layout.h"
#include "platform/gpu/device_scope.h"
#include "platform/gpu/vmm.h"

namespace trevik::core {

namespace {

constexpr double kGiB = 1073741824.0;
constexpr uint64_t kHeadPiece = uint64_t{1} << 30;

std::string cuda_text(cudaError_t e) {
  const char* s = cudaGetErrorString(e);
  return s ? s : "unknown CUDA error";
}

uint64_t round_up(uint64_t n, uint64_t g) {
  return g == 0 ? n : (n + g - 1) / g * g;
}

}  // namespace

std::vector<CacheSegment> cut_cache_segments(uint64_t total, uint64_t head_bytes, uint64_t unit, uint64_t g) {
  std::vector<CacheSegment> out;
  // A zero g would divide by zero below, and a zero unit would leave offset standing still and
  // loop forever.
  if (g == 0 || unit == 0) return out;
  // With g of 2 MiB the piece is exactly 1 GiB; with 3 MiB it is 1023 MiB. For a g above 1 GiB the
  // subtraction gives 0, so max falls back to one g.
  const uint64_t head_piece = std::max(g, kHeadPiece - kHeadPiece % g);
  for (uint64_t offset = 0; offset < total;) {
    // The last head piece is cut short at head_bytes, so no segment straddles the border between
    // the large pieces and the units. A head of 2.5 GiB gives 1, 1 and 0.5 GiB.
    const uint64_t size =
        offset < head_bytes ? std::min(head_bytes - offset, head_piece) : std::min(total - offset, unit);
    out.push_back({static_cast<int64_t>(offset), static_cast<int64_t>(size)});
    offset += size;
  }
  return out;
}

ExpertCache::ExpertCache() = default;

ExpertCache::~ExpertCache() {
  reset();
}

bool ExpertCache::create(int64_t slots, int64_t layers, int64_t experts, int64_t blob_bytes,
                         std::string& error) {
  reset();
  if (slots <= 0) {
    error = "ExpertCache: n_slots must be positive";
    return false;
  }
  if (layers < 1 || experts < 1 || blob_bytes < 1) {
    error = "ExpertCache: n_layers, n_expert and blob_bytes must all be positive";
    return false;
  }
  if (slots > INT64_MAX / blob_bytes || layers > INT64_MAX / experts) {
    error = "ExpertCache: the slot arena or the slot map is too large to address";
    return false;
  }
  const int64_t need = slots * blob_bytes;
  size_t free = 0, total = 0;
  if (cuda_mem_get_info(free, total) != 0) {
    cudaGetLastError();  // no figure: the allocation decides
  } else if (free < static_cast<uint64_t>(need)) {
    char text[320];
    std::snprintf(text, sizeof text,
                  "ExpertCache: %lld slots x %lld B = %.2f GiB, but only %.2f GiB of VRAM is free (%.2f GiB "
                  "of %.2f GiB "
                  "total). Lower --expert-cache.",
                  static_cast<long long>(slots), static_cast<long long>(blob_bytes), need / kGiB, free / kGiB,
                  (total - free) / kGiB, total / kGiB);
    error = text;
    return false;
  }
  // Both fields are read here, so the owner has to set them before create; reset leaves them
  // alone.
  if (segment_bytes > 0 || elastic_tail_bytes > 0) {
    if (!reserve_segments(static_cast<uint64_t>(need), error)) return false;
  } else {
    void* p = nullptr;
    cudaError_t e = cudaMalloc(&p, static_cast<size_t>(need));
    if (e != cudaSuccess) {
      // Called for its side effect: it clears the thread's stored CUDA error, so that a later
      // check does not report this one again.
      cudaGetLastError();
      char text[320];
      std::snprintf(text, sizeof text, "ExpertCache: cudaMalloc(%.2f GiB) failed: %s", need / kGiB,
                    cuda_text(e).c_str());
      error = text;
      base = nullptr;
      return false;
    }
    base = p;
  }
  if (cudaMemset(base, 0, static_cast<size_t>(need)) != cudaSuccess) {
    cudaGetLastError();
    error = "ExpertCache: cudaMemset of the slot arena failed";
    reset();
    return false;
  }
  slot_map.assign(static_cast<size_t>(layers * experts), -1);
  n_slots = usable_slots = slots;
  n_layers = layers;
  n_expert = experts;
  slot_bytes = blob_bytes;
  next_slot = 0;
  queued_copies.exchange(0);
  return true;
}

bool ExpertCache::create_sized(const std::vector<uint64_t>& sizes, int64_t layers, int64_t experts,
                               std::string& error) {
  if (sizes.empty()) {
    reset();
    error = "ExpertCache: no slots";
    return false;
  }
  std::vector<uint64_t> offsets(sizes.size() + 1, 0);
  uint64_t largest = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    offsets[i + 1] = offsets[i] + round_up(sizes[i], 256);
    largest = std::max(largest, sizes[i]);
  }
  // Here create counts in bytes: one-byte slots, as many as the arena needs, plus 4096 bytes of
  // room past the last slot. Sizes 1000 and 300 give offsets 0, 1024, 1536 and an arena of 5632
  // bytes.
  if (!create(static_cast<int64_t>(offsets.back() + 4096), layers, experts, 1, error)) return false;
  // The byte counts left by create are replaced with the real slot figures. This must follow
  // create, whose reset empties slot_offsets.
  n_slots = usable_slots = static_cast<int64_t>(sizes.size());
  slot_bytes = static_cast<int64_t>(largest);
  slot_offsets = std::move(offsets);
  return true;
}

// Reserves addresses for the whole arena, then backs every segment in ascending order. A failure
// part way gives everything back through release_segments, so create is left with no arena.
bool ExpertCache::reserve_segments(uint64_t bytes, std::string& error) {
  if (!vmm_supported()) {
    cudaGetLastError();
    error =
        "ExpertCache: a segmented cache needs the driver's virtual memory management, which this GPU or "
        "driver does "
        "not offer";
    return false;
  }
  const uint64_t g = vmm_granularity();
  if (g == 0) {
    error = "ExpertCache: cannot read the driver's allocation granularity";
    return false;
  }
  const uint64_t total = round_up(bytes, g);
  uint64_t unit = g;
  // segment_bytes takes precedence and cuts the whole arena into units. Otherwise only the top
  // elastic_tail_bytes, rounded down to g, is cut finely: a 10 GiB arena with a 3 GiB tail and g
  // of 2 MiB has 7 head pieces and 1536 segments of 2 MiB.
  if (segment_bytes > 0) {
    unit = round_up(static_cast<uint64_t>(segment_bytes), g);
    head_bytes = 0;
  } else {
    const uint64_t tail = static_cast<uint64_t>(std::max<int64_t>(elastic_tail_bytes, 0)) / g * g;
    head_bytes = total - std::min(tail, total);
  }
  segment_unit = static_cast<int64_t>(unit);
  void* range = vmm_reserve_range(total);
  if (range == nullptr) {
    cudaGetLastError();
    error = "ExpertCache: cannot reserve the address range of the segmented expert cache";
    return false;
  }
  // base and reserved_bytes are set before the backing loop because release_segments needs both to
  // undo a partial mapping.
  base = range;
  reserved_bytes = total;
  for (const CacheSegment& s : cut_cache_segments(total, head_bytes, unit, g)) {
    segment_offsets.push_back(s.offset);
    segment_sizes.push_back(s.bytes);
    segments.push_back(0);
  }
  for (size_t i = 0; i < segments.size(); ++i) {
    bool out_of_memory = false;
    CUmemGenericAllocationHandle h = vmm_back(static_cast<uint8_t*>(base) + segment_offsets[i],
                                              static_cast<uint64_t>(segment_sizes[i]), out_of_memory);
    if (h == 0) {
      cudaGetLastError();
      char text[320];
      std::snprintf(
          text, sizeof text,
          "ExpertCache: cudaMalloc failed: segment %zu of %zu (%.2f GiB) of the segmented cache could not be "
          "allocated",
          i + 1, segments.size(), segment_sizes[i] / kGiB);
      error = text;
      release_segments();
      return false;
    }
    segments[i] = h;
    ++mapped_segments;
  }
  return true;
}

void ExpertCache::release_segments() {
  if (base != nullptr) {
    // Kernels and copies already queued may still use the arena, so the device is drained before
    // memory is unmapped.
    if (cudaDeviceSynchronize() != cudaSuccess) cudaGetLastError();
  }
  for (size_t i = 0; i < segments.size(); ++i) {
    if (segments[i] == 0) continue;
    vmm_unback(static_cast<uint8_t*>(base) + segment_offsets[i], static_cast<uint64_t>(segment_sizes[i]),
               segments[i]);
    segments[i] = 0;
  }
  // The range goes back only after its segments are unmapped, and before reserved_bytes is
  // cleared, as that is its length.
  if (base != nullptr && reserved_bytes != 0) vmm_free_range(base, reserved_bytes);
  segments.clear();
  segment_sizes.clear();
  segment_offsets.clear();
  mapped_segments = 0;
  reserved_bytes = 0;
  head_bytes = 0;
  segment_unit = 0;
  base = nullptr;
}

void ExpertCache::reset() {
  slot_offsets.clear();
  // Mapped ranges and cudaMalloc blocks need different release calls; a nonzero reserved_bytes
  // tells them apart.
  if (reserved_bytes != 0 || !segments.empty()) {
    release_segments();
  } else if (base != nullptr) {
    if (cudaFree(base) != cudaSuccess) cudaGetLastError();
    base = nullptr;
  }
  slot_map.clear();
  slot_map.shrink_to_fit();
  n_slots = usable_slots = n_layers = n_expert = slot_bytes = next_slot = 0;
  queued_copies.exchange(0);
}

void* ExpertCache::slot_ptr(int64_t slot) const {
  if (base == nullptr || slot < 0 || slot >= n_slots) return nullptr;
  if (!slot_offsets.empty()) return static_cast<uint8_t*>(base) + slot_offsets[static_cast<size_t>(slot)];
  return static_cast<uint8_t*>(base) + slot * slot_bytes;
}

int32_t ExpertCache::slot_of(int64_t layer, int64_t expert) const {
  if (layer < 0 || layer >= n_layers || expert < 0 || expert >= n_expert) return -1;
  return slot_map[static_cast<size_t>(layer * n_expert + expert)];
}

// Slots are handed out in rising order and not taken back before reset. An expert that already has
// one gets the same slot again; -1 means a bad index or a full cache.
int32_t ExpertCache::assign_slot(int64_t layer, int64_t expert) {
  if (layer < 0 || layer >= n_layers || expert < 0 || expert >= n_expert) return -1;
  int32_t& entry = slot_map[static_cast<size_t>(layer * n_expert + expert)];
  if (entry >= 0) return entry;
  if (next_slot >= n_slots) return -1;
  entry = static_cast<int32_t>(next_slot++);
  return entry;
}

// Queues the copy and returns; host_blob must stay valid and unchanged until the stream has passed
// it. A bytes of 0, or one above slot_bytes, becomes slot_bytes.
bool ExpertCache::fill_slot(int64_t slot, const void* host_blob, cudaStream_t stream, std::string& error,
                            int64_t bytes) {
  bytes = clamp_bytes(bytes);
  void* dst = slot_ptr(slot);
  if (dst == nullptr) {
    error = "ExpertCache::fill_slot: slot " + std::to_string(slot) + " is outside 0.." +
            std::to_string(n_slots - 1);
    return false;
  }
  if (host_blob == nullptr) {
    error = "ExpertCache::fill_slot: the host blob is null";
    return false;
  }
  cudaError_t e = cudaMemcpyAsync(dst, host_blob, static_cast<size_t>(bytes), cudaMemcpyHostToDevice, stream);
  if (e != cudaSuccess) {
    cudaGetLastError();
    error = "ExpertCache::fill_slot: " + cuda_text(e);
    return false;
  }
  queued_copies.fetch_add(1);
  return true;
}

bool ExpertCache::fill_slot_queued(int64_t slot, const void* host_blob, std::string& error, int64_t bytes) {
  bytes = clamp_bytes(bytes);
  void* dst = slot_ptr(slot);
  if (dst == nullptr) {
    error = "ExpertCache::fill_slot_queued: slot outside the arena";
    return false;
  }
  if (host_blob == nullptr) {
    error = "ExpertCache::fill_slot_queued: the host blob is null";
    return false;
  }
  // A null stream is CUDA's default stream, the one sync_queued waits for.
  cudaError_t e =
      cudaMemcpyAsync(dst, host_blob, static_cast<size_t>(bytes), cudaMemcpyHostToDevice, nullptr);
  if (e != cudaSuccess) {
    cudaGetLastError();
    error = "ExpertCache::fill_slot_queued: " + cuda_text(e);
    return false;
  }
  queued_copies.fetch_add(1);
  return true;
}

bool ExpertCache::sync_queued(std::string& error) {
  cudaError_t e = cudaStreamSynchronize(nullptr);
  if (e != cudaSuccess) {
    cudaGetLastError();
    error = "ExpertCache::sync_queued: " + cuda_text(e);
    return false;
  }
  return true;
}

bool ExpertCache::verify_slot(int64_t slot, const void* host_blob, std::string& error, int64_t bytes) const {
  bytes = clamp_bytes(bytes);
  const void* src = slot_ptr(slot);
  if (src == nullptr || host_blob == nullptr) {
    error = "ExpertCache::verify_slot: slot outside the arena";
    return false;
  }
  std::vector<uint8_t> back(static_cast<size_t>(bytes), 0);
  cudaError_t e = cudaMemcpy(back.data(), src, back.size(), cudaMemcpyDeviceToHost);
  if (e != cudaSuccess) {
    cudaGetLastError();
    error = "ExpertCache::verify_slot: " + cuda_text(e);
    return false;
  }
  if (std::memcmp(back.data(), host_blob, back.size()) == 0) return true;
  const auto* want = static_cast<const uint8_t*>(host_blob);
  size_t at = 0;
  while (at < back.size() && back[at] == want[at]) ++at;
  char text[160];
  std::snprintf(
      text, sizeof text, "ExpertCache::verify_slot: slot %d differs from the arena at byte %llu (of %lld)",
      static_cast<int>(slot), static_cast<unsigned long long>(at), static_cast<long long>(slot_bytes));
  error = text;
  return false;
}

int64_t ExpertCache::mapped_end() const {
  if (mapped_segments <= 0) return 0;
  const size_t last = static_cast<size_t>(mapped_segments - 1);
  return segment_offsets[last] + segment_sizes[last];
}

int64_t ExpertCache::first_segment_at_or_above(int64_t bytes) const {
  for (size_t i = 0; i < segment_offsets.size(); ++i)
    if (segment_offsets[i] >= bytes) return static_cast<int64_t>(i);
  return static_cast<int64_t>(segment_offsets.size());
}

bool ExpertCache::grow_to(int64_t bytes, std::string& error) {
  if (!segmented()) {
    error = "the expert cache is not segmented (the engine needs --vram-elastic)";
    return false;
  }
  bool ok = true;
  while (mapped_segments < static_cast<int64_t>(segments.size())) {
    const size_t i = static_cast<size_t>(mapped_segments);
    // A segment is added only if it ends at or below bytes. With 4 MiB units and one mapped, 10
    // MiB adds the segment ending at 8 and stops before the one ending at 12.
    if (bytes < segment_offsets[i] + segment_sizes[i]) break;
    bool out_of_memory = false;
    CUmemGenericAllocationHandle h = vmm_back(static_cast<uint8_t*>(base) + segment_offsets[i],
                                              static_cast<uint64_t>(segment_sizes[i]), out_of_memory);
    if (h == 0) {
      cudaGetLastError();
      error = "the driver has no VRAM for another expert-cache segment";
      ok = false;
      break;
    }
    segments[i] = h;
    ++mapped_segments;
  }
  // Recomputed after a failure too, as earlier passes may have added segments.
  usable_slots = slots_below(used_bytes());
  return ok;
}

bool ExpertCache::shrink_to(int64_t bytes, std::string& error) {
  if (!segmented()) {
    error = "the expert cache is not segmented (the engine needs --vram-elastic)";
    return false;
  }
  // The segment that bytes falls inside is kept, so the mapped end can stay above bytes: with 4
  // MiB units, 5 MiB leaves 8 MiB mapped.
  const int64_t first = first_segment_at_or_above(bytes);
  if (first >= mapped_segments) return true;
  cudaError_t e = cudaDeviceSynchronize();
  if (e != cudaSuccess) {
    cudaGetLastError();
    error = "the device failed before the cache shrank: " + cuda_text(e);
    return false;
  }
  bool ok = true;
  // Releasing from the top down keeps the mapped segments one unbroken run, even when the driver
  // refuses part way.
  while (mapped_segments > first) {
    const size_t i = static_cast<size_t>(mapped_segments - 1);
    if (!vmm_unback(static_cast<uint8_t*>(base) + segment_offsets[i], static_cast<uint64_t>(segment_sizes[i]),
                    segments[i])) {
      error = "the driver refused to release an expert-cache segment";
      ok = false;
      break;
    }
    segments[i] = 0;
    --mapped_segments;
  }
  usable_slots = slots_below(mapped_end());
  return ok;
}

int64_t ExpertCache::arena_bytes() const {
  if (!slot_offsets.empty()) return static_cast<int64_t>(slot_offsets.back());
  return n_slots * slot_bytes;
}

int64_t ExpertCache::used_bytes() const {
  if (segmented()) return mapped_end();
  return base == nullptr ? 0 : arena_bytes();
}

int64_t ExpertCache::slots_below(int64_t bytes) const {
  if (bytes >= arena_bytes()) return n_slots;
  if (bytes <= 0) return 0;
  if (slot_offsets.empty()) return slot_bytes > 0 ? bytes / slot_bytes : 0;
  // Searches the slot ends, so a slot counts only when it lies wholly below bytes. With offsets 0,
  // 1024, 1536, both 1024 and 1100 bytes give 1.
  auto end = std::upper_bound(slot_offsets.begin() + 1, slot_offsets.end(), static_cast<uint64_t>(bytes));
  return static_cast<int64_t>(end - (slot_offsets.begin() + 1));
}

// Foretells usable_slots after shrink_to(bytes) without releasing anything, by making the same
// segment choice and taking the end of the last one kept.
int64_t ExpertCache::slots_within(int64_t bytes) const {
  if (!segmented()) return usable_slots;
  const int64_t i = first_segment_at_or_above(bytes);
  if (i >= mapped_segments) return usable_slots;
  if (i == 0) return 0;
  const size_t prev = static_cast<size_t>(i - 1);
  return slots_below(segment_offsets[prev] + segment_sizes[prev]);
}

int64_t ExpertCache::segment_headroom() const {
  // With segment_bytes set there is no split into head and tail, so 0 is returned although the
  // arena can still shrink.
  if (!segmented() || segment_bytes > 0) return 0;
  return static_cast<int64_t>(reserved_bytes - head_bytes);
}

// Finds how many slots, counted down from the highest usable one, span at least n bytes. With
// sized slots, usable_slots + 1 says that all of them together are too few. The uniform branch
// just rounds up: 10 bytes at 4 a blob give 3.
int64_t ExpertCache::top_slots_for_bytes(int64_t n) const {
  if (n == 0) return 0;
  if (slot_offsets.empty()) {
    const int64_t blob = static_cast<int64_t>(pack::expert_layout().largest_blob);
    if (blob <= 0) return usable_slots + 1;
    return (n + blob - 1) / blob;
  }
  const int64_t u = usable_slots;
  if (u <= 0) return u + 1;
  const uint64_t end = slot_offsets[static_cast<size_t>(u)];
  if (end == 0 || static_cast<int64_t>(end) < n) return u + 1;
  // With offsets 0, 1024, 1536, 2560 and three usable slots, n of 1200 fails at k = 1 (1024 bytes)
  // and succeeds at k = 2 (1536).
  for (int64_t k = 1; k <= u; ++k)
    if (static_cast<int64_t>(end - slot_offsets[static_cast<size_t>(u - k)]) >= n) return k;
  return u + 1;
}

}  // namespace trevik::core
