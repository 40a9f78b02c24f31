// The later changes of a file source's places: free places per blob size, the swap region,
// home regions with pending moves, exchanges through exchange buffers, and dropping and
// restoring the page-locked registration of the RAM copy.
#include <cuda_runtime.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/file_expert_source.h"
#include "core/memory_figures.h"
#include "core/resident_ram_fit.h"
#include "pack/weight_loader.h"
#include "platform/cgroup_paths.h"
#include "platform/host_memory.h"

namespace trevik::core {

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// Page-locked, portable and mapped host memory with its device address; null (and the CUDA
// error cleared) when either call fails.
void* mapped_host_alloc(uint64_t bytes, uint64_t& device) {
  device = 0;
  void* p = nullptr;
  if (cudaHostAlloc(&p, bytes, cudaHostAllocPortable | cudaHostAllocMapped) != cudaSuccess) {
    cudaGetLastError();
    return nullptr;
  }
  void* d = nullptr;
  if (cudaHostGetDevicePointer(&d, p, 0) != cudaSuccess || d == nullptr) {
    cudaFreeHost(p);
    cudaGetLastError();
    return nullptr;
  }
  device = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(d));
  return p;
}

}  // namespace

// ---- places ----

bool FileExpertSource::in_swap_places(int64_t layer, int64_t expert) const {
  // Places are byte offsets in one number range: the copy comes first, the swap region starts at
  // complement_bytes, and home regions lie above both. With a copy of 100 bytes and a swap region
  // of 20, places 100 to 119 pass.
  const uint64_t place = place_of(layer, expert);
  return place != kNoPlace && swap.host != nullptr && place >= complement_bytes &&
         place - complement_bytes < swap.bytes;
}

bool FileExpertSource::evict(int64_t layer, int64_t expert) {
  const uint64_t place = place_of(layer, expert);
  if (place == kNoPlace) return false;
  free_places.push_back({place, blob_bytes[static_cast<size_t>(layer)]});
  resident[flat(layer, expert)] = kNoPlace;
  ++version;
  return true;
}

// Evicts only from places above the copy and the swap region, where give_homes puts its regions.
bool FileExpertSource::evict_swapped(int64_t layer, int64_t expert) {
  const uint64_t place = place_of(layer, expert);
  if (place == kNoPlace || place < complement_bytes + swap.bytes) return false;
  return evict(layer, expert);
}

// Copies nothing, so the expert's bytes must be at the place before the call. take_place has
// already removed the place from free_places; give_place puts back one that is not adopted.
bool FileExpertSource::adopt(int64_t layer, int64_t expert, uint64_t place) {
  if (!complement_exists || !valid(layer, expert) || is_resident(layer, expert)) return false;
  if (place_address(place, blob_bytes[static_cast<size_t>(layer)]) == nullptr) return false;
  resident[flat(layer, expert)] = place;
  ++moves;
  ++version;
  return true;
}

void FileExpertSource::give_place(int64_t layer, uint64_t place) {
  if (layer < 0 || layer >= layers) return;
  free_places.push_back({place, blob_bytes[static_cast<size_t>(layer)]});
}

void* FileExpertSource::take_place(int64_t layer, uint64_t& place_out) {
  if (!complement_exists || layer < 0 || layer >= layers) return nullptr;
  const uint64_t bb = blob_bytes[static_cast<size_t>(layer)];
  // The list's size means none found. A match in the copy or swap region wins at once; a home
  // place is only the fallback, because count_regions can free a home region only when nothing
  // lives in it.
  size_t chosen = free_places.size(), home = free_places.size();
  for (size_t k = free_places.size(); k-- > 0;) {
    const FreePlace& f = free_places[k];
    if (f.bytes != bb) continue;
    if (f.place < complement_bytes + swap.bytes) {
      chosen = k;
      break;
    }
    if (home == free_places.size()) home = k;
  }
  if (chosen == free_places.size()) chosen = home;
  if (chosen == free_places.size()) return nullptr;
  const uint64_t place = free_places[chosen].place;
  free_places[chosen] = free_places.back();
  free_places.pop_back();
  place_out = place;
  return place_address(place, bb);
}

// ---- the swap region ----

uint64_t FileExpertSource::make_swap_places(const std::vector<std::pair<int, int>>& ranked_pairs,
                                            const HeldElsewhere& held_elsewhere, bool page_locked,
                                            long long& count_out) {
  if (!complement_exists || swap.host != nullptr || !exchange_places.empty() || !queued_exchanges.empty())
    return 0;
  const platform::HostCgroupPaths paths = platform::host_cgroup_paths();
  MemoryFigures figures;
  if (!read_cgroup_memory(figures, paths.meminfo, paths.membership, paths.root)) return 0;
  const uint64_t figure = page_locked ? figures.pinnable : figures.free;
  auto held = [&](int64_t l, int64_t e) {
    return held_elsewhere && held_elsewhere(static_cast<int>(l), static_cast<int>(e));
  };
  uint64_t wanted = 0;
  for (int64_t l = 0; l < layers; ++l)
    for (int64_t e = 0; e < experts; ++e)
      if (!is_resident(l, e) && !held(l, e)) wanted += blob_bytes[static_cast<size_t>(l)];
  // With the RAM guard off nothing is reserved; a guard of 4 GiB reserves 6.
  const uint64_t guard = ram_guard_bytes() == 0 ? 0 : ram_guard_bytes() + 2 * kGiB;
  uint64_t fit = resident_ram_fit(figure, guard, page_locked, wanted, page_counters);
  // The file cache can also use free RAM that cannot be pinned, so that part comes off the
  // allowance: 50 GiB free, 40 GiB pinnable and an allowance of 12 GiB leave 2.
  if (page_locked) fit -= std::min(fit, figures.free - std::min(figures.free, figures.pinnable));
  uint64_t room = figure > guard && figure - guard > fit ? figure - guard - fit : 0;
  if (page_locked) room -= (room + 36) / 37;

  // Keeps a pair that is repeated in ranked_pairs, or met again in the layer-order pass, from
  // being taken twice.
  std::vector<uint8_t> seen(static_cast<size_t>(expert_count), 0);
  std::vector<std::pair<uint64_t, uint64_t>> taken;  // (flat index, offset)
  uint64_t total = 0;
  // 0: passed over, 1: taken, 2: does not fit.
  auto consider = [&](int64_t l, int64_t e) {
    if (!valid(l, e)) return 0;
    const uint64_t i = flat(l, e);
    if (seen[i]) return 0;
    seen[i] = 1;
    if (is_resident(l, e) || held(l, e)) return 0;
    const uint64_t bb = blob_bytes[static_cast<size_t>(l)];
    if (room - total < bb) return 2;
    taken.emplace_back(i, total);
    total += bb;
    return 1;
  };
  bool stopped = false;
  for (const auto& [l, e] : ranked_pairs)
    if (consider(l, e) == 2) {
      stopped = true;
      break;
    }
  // Fills leftover room in layer order. The first expert that does not fit ends both passes, even
  // if a smaller one comes later.
  for (int64_t l = 0; l < layers && !stopped; ++l)
    for (int64_t e = 0; e < experts && !stopped; ++e)
      if (consider(l, e) == 2) stopped = true;
  if (total == 0) return 0;

  uint64_t device = 0, locked = 0;
  bool pinned = false;
  void* host = nullptr;
  if (page_locked) {
    host = mapped_host_alloc(total, device);
    pinned = host != nullptr;
  }
  if (host == nullptr) {
    host = std::malloc(total);
    if (host == nullptr) return 0;
    if (page_locked) locked = platform::lock_in_ram(host, total).locked;
  }
  // The bytes are loaded before swap and resident change, so a failed load only has to free the
  // memory.
  LoadPlan plan;
  for (const auto& [i, offset] : taken) {
    const int64_t l = static_cast<int64_t>(i) / experts, e = static_cast<int64_t>(i) % experts;
    add_file_copy(plan, l, e, static_cast<uint8_t*>(host) + offset, blob_bytes[static_cast<size_t>(l)]);
  }
  std::string error;
  auto loader = pack::WeightLoader::create(8);
  if (!loader->execute(plan, error)) {
    free_region_memory(host, pinned, locked);
    return 0;
  }
  swap = SwapRegion{host, device, total, locked, pinned};
  for (const auto& [i, offset] : taken) resident[i] = complement_bytes + offset;
  ++version;
  count_out = static_cast<long long>(taken.size());
  return total;
}

// ---- home regions and moves ----

bool FileExpertSource::give_homes(const std::vector<std::pair<int, int>>& pairs, std::string& err,
                                  std::vector<void*>& addresses_out) {
  // First step of a move: it reserves regions and queues pending_moves, while resident keeps the
  // old places. The caller fills the returned addresses, which follow the order of pairs, then
  // calls commit_moves, or discard_moves to give up.
  err.clear();
  addresses_out.clear();
  if (!complement_exists || !pending_moves.empty()) {
    err = "no resident copy to give homes to";
    return false;
  }
  if (!queued_exchanges.empty()) {
    err = "an exchange is in flight";
    return false;
  }
  if (pairs.empty()) return true;
  uint64_t need = 0;
  for (const auto& [l, e] : pairs) {
    if (!valid(l, e)) {
      err = "an expert outside the model";
      return false;
    }
    need += blob_bytes[static_cast<size_t>(l)];
  }
  if (need == 0) return true;
  const bool pinned_wanted = mapped_pinned || swap.page_locked;
  const uint64_t free = ram_free_for(nullptr, pinned_wanted);
  // The first test keeps free - need from wrapping. The message rounds the need up and the free
  // part down, so 1.5 MiB needed reads as 2.
  if (free < need || free - need < ram_floor) {
    const uint64_t above = free > ram_floor ? (free - ram_floor) / kMiB : 0;
    err = "the experts the cache gives back need " + std::to_string((need + kMiB - 1) / kMiB) +
          " MiB of RAM, and " + std::to_string(above) + " MiB are free above the RAM floor";
    return false;
  }
  // Only grows here, so a new region cannot share place numbers with an earlier one.
  next_region_place = std::max(next_region_place, complement_bytes + swap.bytes);
  const bool lock = locked_bytes != 0 || swap.locked_bytes != 0;
  for (size_t first = 0; first < pairs.size();) {
    size_t end = first;
    uint64_t size = 0;
    // A group closes once it reaches kHomeGroupBytes, and its last blob may carry it past: a limit
    // of 100 with blobs of 40 gives three blobs, 120 bytes.
    while (end < pairs.size() && (end == first || size < kHomeGroupBytes)) {
      size += blob_bytes[static_cast<size_t>(pairs[end].first)];
      ++end;
    }
    HomeRegion region;
    region.start = next_region_place;
    region.size = size;
    if (pinned_wanted) {
      region.host = mapped_host_alloc(size, region.device);
      region.page_locked = region.host != nullptr;
    }
    if (region.host == nullptr) {
      region.host = std::malloc(size);
      if (region.host == nullptr) {
        // With pending_moves cleared first, the regions built so far count as unused and
        // count_regions frees them.
        addresses_out.clear();
        pending_moves.clear();
        count_regions();
        err = "the RAM for the experts the cache gives back could not be allocated";
        return false;
      }
      if (lock) region.locked_bytes = platform::lock_in_ram(region.host, size).locked;
    }
    regions.push_back(region);
    next_region_place += size;
    uint64_t offset = 0;
    for (size_t k = first; k < end; ++k) {
      const auto [l, e] = pairs[k];
      pending_moves.push_back({flat(l, e), region.start + offset});
      addresses_out.push_back(static_cast<uint8_t*>(region.host) + offset);
      offset += blob_bytes[static_cast<size_t>(l)];
    }
    first = end;
  }
  return true;
}

// The bytes must be at the new places by now. Old places do not join free_places; compact_regions
// recovers their memory by freeing whole regions.
void FileExpertSource::commit_moves() {
  for (const PendingMove& m : pending_moves)
    if (m.index < resident.size()) resident[m.index] = m.place;
  pending_moves.clear();
  ++version;
}

uint64_t FileExpertSource::discard_moves() {
  pending_moves.clear();
  return count_regions();
}

// Frees each region that no resident place and no pending move points into; the result is bytes
// freed, not a number of regions.
uint64_t FileExpertSource::count_regions() {
  uint64_t freed = 0;
  // Backward, so erasing region r does not shift the indices still to visit.
  for (size_t r = regions.size(); r-- > 0;) {
    const HomeRegion region = regions[r];
    auto inside = [&](uint64_t place) { return place >= region.start && place - region.start < region.size; };
    bool used =
        std::any_of(resident.begin(), resident.end(), [&](uint64_t p) { return p != kNoPlace && inside(p); });
    used = used || std::any_of(pending_moves.begin(), pending_moves.end(),
                               [&](const PendingMove& m) { return inside(m.place); });
    if (used) continue;
    free_region_memory(region.host, region.page_locked, region.locked_bytes);
    // Free places inside the region go with it, or take_place could hand out freed memory.
    free_places.erase(std::remove_if(free_places.begin(), free_places.end(),
                                     [&](const FreePlace& f) { return inside(f.place); }),
                      free_places.end());
    regions.erase(regions.begin() + static_cast<std::ptrdiff_t>(r));
    freed += region.size;
  }
  return freed;
}

uint64_t FileExpertSource::region_bytes() const {
  uint64_t sum = 0;
  for (const HomeRegion& r : regions) sum += r.size;
  return sum;
}

// Copies the experts in home regions into tightly filled new ones and frees the old. Pending moves
// and exchanges block it because they depend on places that change here.
uint64_t FileExpertSource::compact_regions() {
  if (!complement_exists || regions.empty() || !pending_moves.empty() || !queued_exchanges.empty()) return 0;
  if (std::any_of(exchange_places.begin(), exchange_places.end(), [](uint8_t* p) { return p != nullptr; }))
    return 0;
  std::vector<std::pair<int, int>> held;
  uint64_t a = 0;
  for (int64_t l = 0; l < layers; ++l)
    for (int64_t e = 0; e < experts; ++e) {
      const uint64_t place = place_of(l, e);
      if (place == kNoPlace || region_of(place, blob_bytes[static_cast<size_t>(l)]) < 0) continue;
      held.emplace_back(static_cast<int>(l), static_cast<int>(e));
      a += blob_bytes[static_cast<size_t>(l)];
    }
  const uint64_t s = region_bytes();
  // a is what the experts need, s what the regions hold; less than one group of slack is not worth
  // a copy.
  if (s < a + kHomeGroupBytes) return 0;
  if (held.empty()) return count_regions();
  std::string err;
  std::vector<void*> addresses;
  // Old and new regions exist side by side until the copy is done, so RAM for a second set of
  // these blobs must be free.
  if (!give_homes(held, err, addresses)) return 0;
  for (size_t k = 0; k < held.size(); ++k) {
    const auto [l, e] = held[k];
    const uint64_t bb = blob_bytes[static_cast<size_t>(l)];
    const void* old = place_address(place_of(l, e), bb);
    if (old == nullptr) {
      discard_moves();
      return 0;
    }
    std::memcpy(addresses[k], old, bb);
  }
  // commit_moves must come first: only then do the old regions count as unused. Regions of 900
  // bytes with 300 in use return 600.
  commit_moves();
  count_regions();
  const uint64_t now = region_bytes();
  return s > now ? s - now : 0;
}

// ---- exchanges ----

bool FileExpertSource::ensure_exchange_buffers(uint64_t count, std::string& err) {
  err.clear();
  if (exchange_address != nullptr && exchange_count >= count) return true;
  // Growing replaces the block that queued exchanges still point into, so it waits for an empty
  // queue.
  if (!queued_exchanges.empty()) {
    err = "FileExpertSource: exchange buffers are in use";
    return false;
  }
  // Each buffer has room for the largest blob, so any expert fits: with 3 MiB as the largest,
  // buffer 5 starts at 15 MiB.
  uint64_t largest = 0;
  for (uint64_t b : blob_bytes) largest = std::max(largest, b);
  if (blob_bytes.empty() || largest == 0 || count == 0 || count > UINT64_MAX / largest) {
    err = "FileExpertSource: no expert geometry for the exchange buffers";
    return false;
  }
  // The old block goes before the new one is allocated; a failure from here on leaves no buffers,
  // and exchange_buffer returns null.
  free_region_memory(exchange_address, exchange_page_locked, 0);
  exchange_address = nullptr;
  exchange_count = exchange_stride = 0;
  exchange_page_locked = false;
  const uint64_t size = count * largest;
  if (ram_free_for(nullptr, false) < size) {
    err = "the exchange buffers need " + std::to_string(size / kMiB) + " MiB of RAM, which is not available";
    return false;
  }
  void* p = nullptr;
  if (ram_free_for(nullptr, true) >= size && cudaHostAlloc(&p, size, cudaHostAllocDefault) == cudaSuccess) {
    exchange_page_locked = true;
  } else {
    cudaGetLastError();
    p = std::malloc(size);
    if (p == nullptr) {
      err = "FileExpertSource: cannot allocate the exchange buffers";
      return false;
    }
  }
  exchange_address = static_cast<uint8_t*>(p);
  exchange_count = count;
  exchange_stride = largest;
  return true;
}

void* FileExpertSource::exchange_buffer(uint64_t i) const {
  if (exchange_address == nullptr || i >= exchange_count) return nullptr;
  return exchange_address + i * exchange_stride;
}

// Queues a handover: the target is to get the source's place, and until complete_reads
// exchange_places points it at the buffer while the source stays resident. Both are in one layer,
// so their blobs have one size.
bool FileExpertSource::move_place(int64_t layer, int64_t source_expert, int64_t target_expert,
                                  uint64_t buffer) {
  if (!complement_exists || !is_resident(layer, source_expert)) return false;
  if (!valid(layer, target_expert) || is_resident(layer, target_expert)) return false;
  if (buffer >= exchange_count || exchange_address == nullptr) return false;
  if (exchange_places.empty()) exchange_places.assign(static_cast<size_t>(expert_count), nullptr);
  const uint64_t source = flat(layer, source_expert), target = flat(layer, target_expert);
  if (exchange_places[target] != nullptr) return false;
  // A source has one place to give and a buffer holds one blob, so each may be in one queued
  // exchange; the check above covers the target.
  for (const QueuedExchange& q : queued_exchanges)
    if (q.source == source || q.buffer == buffer) return false;
  exchange_places[target] = static_cast<uint8_t*>(exchange_buffer(buffer));
  queued_exchanges.push_back({source, target, buffer, blob_bytes[static_cast<size_t>(layer)]});
  return true;
}

// The buffers must be filled by now, as their bytes overwrite the source's. The result counts the
// places that changed hands.
uint64_t FileExpertSource::complete_reads() {
  uint64_t count = 0;
  for (const QueuedExchange& q : queued_exchanges) {
    const void* buffer = exchange_buffer(q.buffer);
    const bool in_range = q.source < resident.size() && q.target < resident.size();
    // The place passes only while the source still holds it and the target has none; the
    // bytes go into it only then, so a source never keeps its place with another's bytes.
    const bool passes =
        in_range && q.source != q.target && resident[q.source] != kNoPlace && resident[q.target] == kNoPlace;
    void* place = passes ? place_address(resident[q.source], q.bytes) : nullptr;
    if (buffer != nullptr && place != nullptr) {
      std::memcpy(place, buffer, q.bytes);
      resident[q.target] = resident[q.source];
      resident[q.source] = kNoPlace;
      ++count;
    }
    // Cleared even when no place passed, because the buffer is free for other use after this.
    if (q.target < exchange_places.size()) exchange_places[q.target] = nullptr;
  }
  if (!queued_exchanges.empty()) {
    queued_exchanges.clear();
    ++version;
  }
  moves += count;
  return count;
}

// ---- dropping and restoring the registration ----

std::vector<uint64_t> FileExpertSource::piece_bounds_for(std::vector<uint64_t> places, uint64_t bytes) {
  // Cuts the copy at page-aligned places at least 1 GiB apart. Places at 0.5, 1.25 and 2 GiB in a
  // copy of 2.5 GiB give bounds 0, 1.25 and 2.5, as 2 is too near 1.25. The last bound is rounded
  // up to 2 MiB: 5 MiB would become 6.
  std::sort(places.begin(), places.end());
  std::vector<uint64_t> bounds{0};
  for (uint64_t p : places)
    if (p < bytes && p % 4096 == 0 && p >= bounds.back() + kGiB) bounds.push_back(p);
  bounds.push_back((bytes + (2 * kMiB - 1)) / (2 * kMiB) * (2 * kMiB));
  return bounds;
}

bool FileExpertSource::begin_live_swaps(std::string& err) {
  if (buffer_from_host_layer && host_buffer.vmm) {
    err = "host VMM keeps the expert RAM pinned";
    return false;
  }
  if (registration_dropped) return true;
  const uint64_t host = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(complement));
  // Device and host addresses must agree because plan_swap_regions registers the pieces by host
  // address and stores no device address.
  if (!complement_exists || complement == nullptr || !registered || pinned_bytes != complement_bytes ||
      device_base != host || range_devices.size() != range_starts.size()) {
    err = "the RAM copy is not one registered range read at its host addresses";
    return false;
  }
  for (size_t i = 0; i < range_starts.size(); ++i)
    if (range_devices[i] != host + range_starts[i]) {
      err = "the RAM copy is not registered at its host addresses";
      return false;
    }
  // Order matters: the threads must end before anything is unregistered, and unregister_copy must
  // run before the flag is set, since it then returns at once, and before the piece tables go,
  // since it reads them.
  join_registration();
  unregister_copy();
  registration_dropped = true;
  piece_bounds.clear();
  piece_states.reset();
  return true;
}

void FileExpertSource::unregister_copy() {
  if ((buffer_from_host_layer && host_buffer.vmm) || registration_dropped || complement == nullptr) return;
  // Undoes the registration in the shape it was made: by pieces, where state 1 marks the
  // registered ones, by ranges, or as one block.
  if (piece_bounds.size() >= 2 && piece_states) {
    for (size_t i = 0; i + 1 < piece_bounds.size(); ++i)
      if (piece_states[i].load() == 1) cudaHostUnregister(complement + piece_bounds[i]);
  } else if (!range_starts.empty()) {
    for (uint64_t start : range_starts) cudaHostUnregister(complement + start);
  } else {
    cudaHostUnregister(complement);
  }
  cudaGetLastError();
}

// Starts the new registration on background threads and does not wait; note_host_write waits for
// the pieces it needs, reregister for all.
void FileExpertSource::plan_swap_regions(int threads) {
  if (!registration_dropped || !registration_threads.empty() || complement == nullptr) return;
  if (piece_bounds.empty()) {
    std::vector<uint64_t> places;
    for (uint64_t p : resident)
      if (p != kNoPlace && p < complement_bytes) places.push_back(p);
    piece_bounds = piece_bounds_for(std::move(places), complement_bytes);
  }
  const size_t pieces = piece_bounds.size() - 1;
  piece_states = std::make_unique<std::atomic<int32_t>[]>(pieces);
  for (size_t i = 0; i < pieces; ++i) piece_states[i].store(0);
  next_piece.store(0);
  for (int t = 0; t < std::max(threads, 1); ++t)
    registration_threads.emplace_back([this, pieces] {
      for (;;) {
        const uint64_t i = next_piece.fetch_add(1);
        if (i >= pieces) return;
        const cudaError_t e =
            cudaHostRegister(complement + piece_bounds[i], piece_bounds[i + 1] - piece_bounds[i],
                             cudaHostRegisterPortable | cudaHostRegisterMapped);
        if (e != cudaSuccess) cudaGetLastError();
        // 0 is pending, 1 registered, 2 refused. A refusal also leaves 0, or the wait in
        // note_host_write would not end.
        piece_states[i].store(e == cudaSuccess ? 1 : 2);
      }
    });
}

// Waits until the pieces under the range have been tried; false means the driver refused one.
// Addresses outside the copy get true.
bool FileExpertSource::note_host_write(const void* address, uint64_t bytes) const {
  if (!registration_dropped || !piece_states || piece_bounds.size() < 2 || complement == nullptr) return true;
  const auto* a = static_cast<const uint8_t*>(address);
  const uint64_t last = piece_bounds.back();
  if (a < complement || a >= complement + last) return true;
  const uint64_t offset = static_cast<uint64_t>(a - complement);
  const uint64_t end = std::min(offset + bytes, last);
  // The first bound past the offset, less one, is the piece that holds it: for bounds 0, 4 and 10,
  // offset 4 finds index 2 and so piece 1.
  size_t i = static_cast<size_t>(std::upper_bound(piece_bounds.begin(), piece_bounds.end(), offset) -
                                 piece_bounds.begin()) -
             1;
  for (; i + 1 < piece_bounds.size() && (piece_bounds[i] < end || piece_bounds[i] <= offset); ++i) {
    int32_t state;
    while ((state = piece_states[i].load()) == 0) std::this_thread::yield();
    if (state != 1) return false;
  }
  return true;
}

bool FileExpertSource::reregister(std::string& err) {
  if (!registration_dropped) return true;
  join_registration();
  if (!piece_states || piece_bounds.size() < 2) {
    err = "the RAM copy was not registered again";
    return false;
  }
  for (size_t i = 0; i + 1 < piece_bounds.size(); ++i)
    if (piece_states[i].load() != 1) {
      err = "the driver refused to register the RAM copy again";
      return false;
    }
  // The piece tables stay, because unregister_copy needs them to undo this registration piece by
  // piece.
  registration_dropped = false;
  return true;
}

void FileExpertSource::join_registration() {
  // The threads use this object and piece_states, so both must outlive them.
  for (std::thread& t : registration_threads)
    if (t.joinable()) t.join();
  registration_threads.clear();
}

}  // namespace trevik::core
