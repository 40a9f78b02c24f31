/*
 * Serves expert blobs from a memory-mapped pack section, preferring copies held in RAM. open()
 * checks the layout against the file before it maps anything, and close() undoes all of it. A
 * lookup turns a (layer, expert) pair into a place, a logical offset that is resolved to the
 * complement buffer, the swap region or a home region; failing that it tries an exchange buffer
 * and then the mapped file. Copy plans can instead read the file directly by descriptor and
 * offset, and a background worker asks for read-ahead. Pointers handed out lose their validity at
 * close().
 */
#include "core/file_expert_source.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/expert_cache.h"
#include "core/pinning.h"
#include "core/ram_guard.h"
#include "platform/host_memory.h"

namespace trevik::core {

FileExpertSource::FileExpertSource() = default;

FileExpertSource::~FileExpertSource() {
  stop_prefetch();
  close();
}

// Joins the worker, which reads through the mapping and so must end before the mapping closes.
// Pairs already queued are still advised first, because the thread exits only when its queue is
// empty. The flag is set under the worker's mutex so that the wakeup cannot slip in between its
// test and its wait.
void FileExpertSource::stop_prefetch() {
  std::lock_guard<std::mutex> create(prefetch_create);
  if (!prefetch_worker) return;
  {
    std::lock_guard<std::mutex> lock(prefetch_worker->mutex);
    prefetch_worker->stop = true;
  }
  prefetch_worker->wake.notify_all();
  if (prefetch_worker->thread.joinable()) prefetch_worker->thread.join();
  prefetch_worker.reset();
}

bool FileExpertSource::open(const pack::PackSection& section, int64_t n_layers, int64_t n_experts,
                            std::string& err) {
  return open(section, n_layers, n_experts, err, pack::expert_layout());
}

// Closes the current section first, so a failed call leaves the source closed rather than on its
// old file. Results are gathered in locals, and the members are set only after the mapping has
// succeeded.
bool FileExpertSource::open(const pack::PackSection& section, int64_t n_layers, int64_t n_experts,
                            std::string& err, const pack::ExpertLayout& layout) {
  close();
  if (n_layers < 1 || n_experts < 1) {
    err = "FileExpertSource: the geometry is empty";
    return false;
  }
  if (layout.layers != n_layers || layout.experts != n_experts) {
    err = "FileExpertSource: the requested geometry does not match the loaded expert layout";
    return false;
  }
  // Tested by division, since n_layers * n_experts is formed further down and must not overflow.
  if (n_layers > std::numeric_limits<int64_t>::max() / n_experts) {
    err = "FileExpertSource: the expert count overflows";
    return false;
  }
  if (layout.total_bytes == 0) {
    err = "FileExpertSource: the loaded expert layout has an invalid size";
    return false;
  }
  const size_t n = static_cast<size_t>(n_layers);
  if (layout.rows.size() != n || layout.offsets.size() != n || layout.blob_bytes.size() != n) {
    err = "FileExpertSource: the native expert layout is incomplete";
    return false;
  }
  const uint64_t count = static_cast<uint64_t>(n_experts);
  std::vector<uint64_t> offsets(n), sizes(n);
  uint64_t sum = 0;
  // Layers must be packed without gaps, so each offset has to equal the running sum. With 4
  // experts and blobs of 100 and 200 bytes the offsets are 0 and 400, and the sum ends at 1200.
  for (size_t i = 0; i < n; ++i) {
    const uint64_t bb = layout.rows[i].blob_bytes;
    if (layout.offsets[i] < 0 || static_cast<uint64_t>(layout.offsets[i]) != sum || bb == 0 ||
        bb != layout.blob_bytes[i] || count > std::numeric_limits<uint64_t>::max() / bb) {
      err = "FileExpertSource: the native expert layout is invalid at layer " + std::to_string(i);
      return false;
    }
    // sum never passes total_bytes, so the subtraction cannot wrap, whereas adding first could.
    if (count * bb > layout.total_bytes - sum) {
      err = "FileExpertSource: the native expert layout exceeds its declared size at layer " +
            std::to_string(i);
      return false;
    }
    offsets[i] = sum;
    sizes[i] = bb;
    sum += count * bb;
  }
  if (sum != layout.total_bytes) {
    err = "FileExpertSource: the native expert layout has an inconsistent size";
    return false;
  }
  uint64_t file_bytes_total = 0;
  if (section.path.empty() || !platform::file_size(section.path, file_bytes_total)) {
    err = "FileExpertSource: cannot open " + section.path;
    return false;
  }
  // A recorded size of 0 runs from the section's offset to the end of the file.
  const uint64_t length = section.recorded_size != 0          ? section.recorded_size
                          : file_bytes_total > section.offset ? file_bytes_total - section.offset
                                                              : 0;
  // The length must match exactly, and comparing it with the space after the offset avoids an
  // overflow in offset + length.
  if (length != sum || section.offset > file_bytes_total || length > file_bytes_total - section.offset) {
    char text[400];
    std::snprintf(
        text, sizeof text,
        "FileExpertSource: %s is %llu B but the loaded expert layout requires %llu B - this is not the pack "
        "this geometry came from",
        section.path.c_str(), static_cast<unsigned long long>(length), static_cast<unsigned long long>(sum));
    err = text;
    return false;
  }
  std::string map_error;
  // The view covers just the section, so base is the first byte of layer 0, expert 0, and
  // file_location adds section_offset back.
  auto mapped = platform::map_file_range(section.path, &map_error, {section.offset, sum});
  if (!mapped) {
    err = "FileExpertSource: " + map_error;
    return false;
  }
  mapping = std::move(*mapped);
  base = mapping.data;
  // A failure here does not fail open(): the mapping still serves lookups, file_location returns
  // false and add_file_copy goes by path.
  descriptor = platform::file_open_read(section.path);
  path = section.path;
  section_offset = section.offset;
  layers = n_layers;
  experts = n_experts;
  expert_count = n_layers * n_experts;
  total_bytes = sum;
  layer_offsets = std::move(offsets);
  blob_bytes = std::move(sizes);
  return true;
}

// Memory must go back the way it was obtained: page-locked blocks through cudaFreeHost, others
// through free after any RAM lock is lifted. A null host is accepted.
void FileExpertSource::free_region_memory(void* host, bool page_locked, uint64_t locked) {
  if (host == nullptr) return;
  if (page_locked) {
    if (cudaFreeHost(host) != cudaSuccess) cudaGetLastError();
    return;
  }
  if (locked != 0) platform::unlock_ram(host, locked);
  std::free(host);
}

// Adds one whole-blob read to the plan. With the section at 4096, the layer at 400 and blobs of
// 200 bytes, expert 2 is read from 4096 + 400 + 2 * 200 = 4896.
void FileExpertSource::add_file_copy(LoadPlan& plan, int64_t layer, int64_t expert, void* destination,
                                     uint64_t output_bytes) const {
  const uint64_t bb = blob_bytes[static_cast<size_t>(layer)];
  CopyItem item;
  item.file = descriptor >= 0 ? plan.fd_index(descriptor) : plan.file_index(path);
  item.source_offset =
      section_offset + layer_offsets[static_cast<size_t>(layer)] + static_cast<uint64_t>(expert) * bb;
  item.length = bb;
  item.host_destination = destination;
  item.output_bytes = output_bytes;
  plan.add_item(item);
}

// Runs before each open and from the destructor, so it has to cope with a source that holds
// nothing. The prefetch worker and the registration are joined first, because the memory they may
// use is freed below.
void FileExpertSource::close() {
  stop_prefetch();
  join_registration();
  if (complement != nullptr) {
    // A vmm buffer is handed to release() whole. Otherwise the registration and the RAM lock are
    // undone while the memory still exists, and only then is it freed.
    if (buffer_from_host_layer && host_buffer.vmm) {
      host_buffer.release();
    } else {
      if (registered) unregister_copy();
      if (locked_bytes != 0) platform::unlock_ram(complement + locked_offset, locked_bytes);
      if (buffer_from_host_layer)
        host_buffer.release();
      else
        platform::aligned_free_checked(complement);
    }
  }
  host_buffer.release();
  complement = place_base = nullptr;
  free_region_memory(swap.host, swap.page_locked, swap.locked_bytes);
  swap = SwapRegion{};
  for (const HomeRegion& r : regions) free_region_memory(r.host, r.page_locked, r.locked_bytes);
  regions.clear();
  pending_moves.clear();
  free_region_memory(exchange_address, exchange_page_locked, 0);
  exchange_address = nullptr;
  exchange_page_locked = false;
  exchange_count = exchange_stride = 0;
  exchange_places.clear();
  queued_exchanges.clear();
  free_places.clear();
  // Moves on only if there were resident places to lose, so closing an empty source leaves the
  // version alone.
  if (!resident.empty()) ++version;
  resident.clear();
  piece_bounds.clear();
  piece_states.reset();
  next_piece.store(0);
  device_base = 0;
  range_starts.clear();
  range_devices.clear();
  complement_bytes = 0;
  ram_floor = 0;
  page_counters = FileCacheModel{};
  next_region_place = 0;
  mapped_pinned = registration_dropped = registered = complement_exists = false;
  pinned_bytes = locked_offset = locked_bytes = lend_slots_kept = 0;
  registration_seconds = allocation_seconds = 0;
  registration_note.clear();
  page_locked_mode = false;
  planned_bytes = 0;
  lend_region_valid = false;
  slot_count = 0;
  first_lendable_slot = -1;
  additional_card_pairs = 0;
  pin_step_pending = buffer_from_host_layer = false;
  registration_cuts.clear();
  moves = 0;
  swap_places_wanted = 0;
  file_copy_us = 0;
  ram_hits = 0;
  file_bytes = 0;
  file_fallbacks = 0;
  set_resident_range(nullptr, 0);
  mapping.close();
  base = nullptr;
  if (descriptor >= 0) platform::file_close(descriptor);
  descriptor = -1;
  path.clear();
  section_offset = 0;
  expert_count = layers = experts = 0;
  total_bytes = 0;
  layer_offsets.clear();
  blob_bytes.clear();
  lookup_count = 0;
}

// Gives the address of a blob in the mapping without reading it, or null if it would not lie
// wholly inside the section. Each test subtracts from a known bound, so a large offset cannot wrap
// around and pass.
const void* FileExpertSource::file_view(int64_t layer, int64_t expert) const {
  if (base == nullptr || !valid(layer, expert)) return nullptr;
  const uint64_t bb = blob_bytes[static_cast<size_t>(layer)];
  if (bb == 0) return nullptr;
  const uint64_t e = static_cast<uint64_t>(expert);
  if (e > std::numeric_limits<uint64_t>::max() / bb) return nullptr;
  const uint64_t offset = layer_offsets[static_cast<size_t>(layer)];
  if (offset > total_bytes || e * bb > total_bytes - offset || bb > total_bytes - offset - e * bb)
    return nullptr;
  return base + offset + e * bb;
}

// Finds the region that contains the whole span. For a region at 1000 of size 500, place 1200 fits
// 300 bytes but not 301.
int FileExpertSource::region_of(uint64_t place, uint64_t bytes) const {
  for (size_t i = 0; i < regions.size(); ++i) {
    const HomeRegion& r = regions[i];
    if (r.start <= place && place - r.start <= r.size && bytes <= r.size - (place - r.start))
      return static_cast<int>(i);
  }
  return -1;
}

// Places form one number line: first the complement, then the swap region, then the home regions.
// With 1000 complement bytes and a 200-byte swap region, place 1100 is swap.host + 100. A blob
// must fit within one area, so a span that crosses a boundary gives null.
void* FileExpertSource::place_address(uint64_t place, uint64_t bytes) const {
  if (place_base != nullptr && place < complement_bytes && bytes <= complement_bytes - place)
    return place_base + place;
  if (swap.host != nullptr && place >= complement_bytes && place - complement_bytes < swap.bytes &&
      bytes <= swap.bytes - (place - complement_bytes))
    return static_cast<uint8_t*>(swap.host) + (place - complement_bytes);
  const int r = region_of(place, bytes);
  if (r < 0) return nullptr;
  return static_cast<uint8_t*>(regions[static_cast<size_t>(r)].host) +
         (place - regions[static_cast<size_t>(r)].start);
}

uint64_t FileExpertSource::place_of(int64_t layer, int64_t expert) const {
  if (!complement_exists || !valid(layer, expert)) return kNoPlace;
  const uint64_t i = flat(layer, expert);
  return i < resident.size() ? resident[i] : kNoPlace;
}

bool FileExpertSource::is_resident(int64_t layer, int64_t expert) const {
  return place_of(layer, expert) != kNoPlace;
}

// Finds a RAM copy without touching the counters. An exchange buffer is tried when the pair has no
// place or its place does not resolve to an address.
const void* FileExpertSource::held(int64_t layer, int64_t expert) const {
  if (!complement_exists || !valid(layer, expert)) return nullptr;
  const uint64_t place = place_of(layer, expert);
  if (place != kNoPlace) {
    if (void* p = place_address(place, blob_bytes[static_cast<size_t>(layer)])) return p;
  }
  const uint64_t i = flat(layer, expert);
  if (i < exchange_places.size() && exchange_places[i] != nullptr) return exchange_places[i];
  return nullptr;
}

// Reads from the mapping even if a RAM copy exists, and adds nothing to the counters.
bool FileExpertSource::copy_from_view(int64_t layer, int64_t expert, void* dst) const {
  const void* view = file_view(layer, expert);
  if (view == nullptr || dst == nullptr) return false;
  std::memcpy(dst, view, blob_bytes[static_cast<size_t>(layer)]);
  return true;
}

// The counting lookup. A place in RAM adds to ram_hits, an exchange buffer only to lookup_count,
// and the file adds the full blob size to file_bytes, plus a fallback if a complement exists.
// Relaxed order is enough because the counters guard no other data.
const void* FileExpertSource::blob(int64_t layer, int64_t expert) {
  if (base == nullptr || !valid(layer, expert)) return nullptr;
  if (complement_exists) {
    const uint64_t place = place_of(layer, expert);
    if (place != kNoPlace) {
      if (void* p = place_address(place, blob_bytes[static_cast<size_t>(layer)])) {
        ram_hits.fetch_add(1, std::memory_order_relaxed);
        lookup_count.fetch_add(1, std::memory_order_relaxed);
        return p;
      }
    }
    const uint64_t i = flat(layer, expert);
    if (i < exchange_places.size() && exchange_places[i] != nullptr) {
      lookup_count.fetch_add(1, std::memory_order_relaxed);
      return exchange_places[i];
    }
  }
  const void* view = file_view(layer, expert);
  if (view != nullptr) {
    file_bytes.fetch_add(blob_bytes[static_cast<size_t>(layer)], std::memory_order_relaxed);
    if (complement_exists) file_fallbacks.fetch_add(1, std::memory_order_relaxed);
    lookup_count.fetch_add(1, std::memory_order_relaxed);
  }
  return view;
}

// Null means that no RAM copy exists, not that the pair is invalid; unlike blob() it never falls
// back to the file.
const void* FileExpertSource::peek(int64_t layer, int64_t expert) const {
  if (base == nullptr) return nullptr;
  return held(layer, expert);
}

// The complement may be pinned only up to pinned_bytes, so the whole blob must end by there: with
// 1000 pinned bytes and a 200-byte blob, place 800 qualifies and 801 does not. Swap and home
// regions are page-locked as a whole or not at all.
bool FileExpertSource::is_mapped(int64_t layer, int64_t expert) const {
  const uint64_t place = place_of(layer, expert);
  if (place == kNoPlace) return false;
  const uint64_t bb = blob_bytes[static_cast<size_t>(layer)];
  if (place < complement_bytes)
    return mapped_pinned && place_base != nullptr && place <= pinned_bytes && bb <= pinned_bytes - place;
  if (swap.host != nullptr && place - complement_bytes < swap.bytes) return swap.page_locked;
  const int r = region_of(place, bb);
  return r >= 0 && regions[static_cast<size_t>(r)].page_locked;
}

// Returns 0 when the device has no address for the blob.
uint64_t FileExpertSource::device_view(int64_t layer, int64_t expert, uint64_t) const {
  if (!is_mapped(layer, expert)) return 0;
  const uint64_t place = place_of(layer, expert);
  const uint64_t bb = blob_bytes[static_cast<size_t>(layer)];
  if (place < complement_bytes) {
    if (device_base == 0) return 0;
    // When the buffer is split into several ranges, their device addresses need not be contiguous,
    // so the offset is translated through the range tables.
    if (range_starts.empty()) return device_base + place;
    return translate_offset(range_starts, range_devices, place);
  }
  if (swap.host != nullptr && place - complement_bytes < swap.bytes)
    return swap.device == 0 ? 0 : swap.device + (place - complement_bytes);
  const int r = region_of(place, bb);
  if (r < 0 || regions[static_cast<size_t>(r)].device == 0) return 0;
  return regions[static_cast<size_t>(r)].device + (place - regions[static_cast<size_t>(r)].start);
}

// Answers for a layer, not for one expert. With a pinned complement any layer in range passes;
// otherwise expert 0 stands for the rest. A caller still needs device_view for the expert it
// wants, as that can be 0 even when this returns true.
bool FileExpertSource::device_readable(int64_t layer, uint64_t unused) const {
  if (!complement_exists || !mapped_pinned || device_base == 0) return device_view(layer, 0, unused) != 0;
  return base != nullptr && layer >= 0 && layer < layers;
}

// Gives a direct file position only for a pair that has no copy in RAM, which steers callers to
// the RAM copy otherwise. Either output pointer may be null.
bool FileExpertSource::file_location(int64_t layer, int64_t expert, int* file, uint64_t* offset) const {
  const void* view = file_view(layer, expert);
  if (view == nullptr || descriptor < 0) return false;
  if (complement_exists && held(layer, expert) != nullptr) return false;
  // Also refuses a pair that has a place whose address held() could not resolve.
  if (complement_exists && place_of(layer, expert) != kNoPlace) return false;
  if (file) *file = descriptor;
  if (offset) *offset = section_offset + static_cast<uint64_t>(static_cast<const uint8_t*>(view) - base);
  return true;
}

// Only copies out of the file are timed and counted; a RAM copy returns before the clock starts.
bool FileExpertSource::copy(int64_t layer, int64_t expert, void* dst) {
  if (dst == nullptr || base == nullptr || !valid(layer, expert)) return false;
  const uint64_t bb = blob_bytes[static_cast<size_t>(layer)];
  if (const void* p = held(layer, expert)) {
    std::memcpy(dst, p, bb);
    return true;
  }
  const auto start = std::chrono::steady_clock::now();
  const void* view = file_view(layer, expert);
  if (view == nullptr) return false;
  std::memcpy(dst, view, bb);
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  // Whole microseconds are added per copy, so 2500 ns count as 2 and anything under 1000 ns as 0.
  file_copy_us.fetch_add(static_cast<uint64_t>(ns / 1000), std::memory_order_relaxed);
  file_bytes.fetch_add(bb, std::memory_order_relaxed);
  return true;
}

// Skips invalid pairs and those with a place in RAM, whose file pages would be read for nothing. A
// null list succeeds if a section is open.
bool FileExpertSource::advise(const std::pair<int, int>* pairs, int count) {
  if (base == nullptr) return false;
  if (pairs == nullptr) return true;
  for (int i = 0; i < count; ++i) {
    const int64_t layer = pairs[i].first, expert = pairs[i].second;
    if (!valid(layer, expert)) continue;
    if (complement_exists && place_of(layer, expert) != kNoPlace) continue;
    if (const void* view = file_view(layer, expert))
      platform::prefetch_range(view, blob_bytes[static_cast<size_t>(layer)]);
  }
  return true;
}

// Hands the pairs to a worker that the first call creates, so the caller does not wait for the
// read-ahead requests.
void FileExpertSource::prefetch(int64_t layer, const int* list, int count) {
  if (base == nullptr || list == nullptr || count <= 0) return;
  PrefetchWorker* worker = nullptr;
  {
    std::lock_guard<std::mutex> create(prefetch_create);
    if (!prefetch_worker) {
      prefetch_worker = std::make_unique<PrefetchWorker>();
      prefetch_worker->source = this;
      PrefetchWorker* w = prefetch_worker.get();
      w->thread = std::thread([w] {
        std::vector<std::pair<int32_t, int32_t>> batch;
        std::unique_lock<std::mutex> lock(w->mutex);
        for (;;) {
          w->wake.wait(lock, [w] { return w->stop || !w->pending.empty(); });
          if (w->pending.empty()) return;
          batch.swap(w->pending);
          // The lock is dropped while advising so that callers can go on queuing. The swap emptied
          // the pending list, and the cleared batch goes back with the next swap, which reuses its
          // storage.
          lock.unlock();
          std::vector<std::pair<int, int>> pairs(batch.begin(), batch.end());
          w->source->advise(pairs.data(), static_cast<int>(pairs.size()));
          batch.clear();
          lock.lock();
        }
      });
    }
    worker = prefetch_worker.get();
  }
  {
    std::lock_guard<std::mutex> lock(worker->mutex);
    // A request that would exceed the limit is dropped whole, not cut short. That costs only
    // read-ahead, since lookups work without it.
    if (worker->pending.size() + static_cast<size_t>(count) > kPrefetchPending) return;
    for (int i = 0; i < count; ++i)
      worker->pending.emplace_back(static_cast<int32_t>(layer), static_cast<int32_t>(list[i]));
  }
  worker->wake.notify_one();
}

// Queues one copy per pair into its cache slot. If a pair fails, the items added before it stay in
// the plan while queued_copies is not raised, so the caller must not run that plan as if it were
// complete.
bool FileExpertSource::fill_cache_slot(LoadPlan& plan, ExpertSource& source, ExpertCache& cache, int device,
                                       const uint64_t* pairs, const int32_t* slots, int64_t count,
                                       std::string& err) {
  const pack::ExpertLayout& layout = pack::expert_layout();
  for (int64_t i = 0; i < count; ++i) {
    void* slot = cache.slot_ptr(slots[i]);
    if (slot == nullptr) {
      err = "ExpertCache::fill_slot: slot " + std::to_string(slots[i]) + " is outside the arena";
      return false;
    }
    // The layer is in the low 32 bits and the expert in the high 32: 5 * 2^32 + 3 means layer 3,
    // expert 5.
    const int64_t layer = static_cast<int64_t>(pairs[i] & 0xFFFFFFFFu);
    const int64_t expert = static_cast<int64_t>(pairs[i] >> 32);
    const uint64_t bytes = layer < static_cast<int64_t>(layout.blob_bytes.size())
                               ? layout.blob_bytes[static_cast<size_t>(layer)]
                               : 0;
    CopyItem item;
    item.length = bytes;
    item.device_destination = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(slot));
    item.destination_device = device;
    item.output_bytes = kDeriveOutputBytes;
    int fd = -1;
    uint64_t offset = 0;
    // A file position lets the plan read the blob itself; otherwise blob() supplies a host
    // pointer, which must stay valid until the plan has run. A size of 0, as for a layer beyond
    // the layout, skips both and ends in the error below.
    if (bytes != 0 && source.file_location(layer, expert, &fd, &offset)) {
      item.file = plan.fd_index(fd);
      item.source_offset = offset;
    } else {
      const void* host = bytes != 0 ? source.blob(layer, expert) : nullptr;
      if (host == nullptr) {
        err = "expert blob " + std::to_string(layer) + "/" + std::to_string(expert) + " is not readable";
        return false;
      }
      item.source = host;
    }
    plan.add_item(item);
  }
  cache.queued_copies.fetch_add(static_cast<uint64_t>(std::max<int64_t>(count, 0)));
  return true;
}

}  // namespace trevik::core
