/*
 * Loads a whole expert section into one host memory arena and hands out host or device addresses
 * of single blobs in it. Opening checks the process-wide layout against the caller's geometry and
 * the section's size, tests the memory limits for a private arena or computes an identity for a
 * shared one, then reserves, fills and publishes the arena. Lookups are plain arithmetic over the
 * per-layer offsets and blob sizes kept from that layout. They find nothing until an open has
 * succeeded, and pointers obtained from them end with the next open or release.
 */
#include "core/arena_expert_source.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/memory_figures.h"
#include "core/pinning.h"
#include "pack/load_plan.h"
#include "pack/weight_loader.h"
#include "platform/cgroup_paths.h"
#include "platform/fnv1a64.h"

namespace trevik::core {

namespace {

constexpr double kGiBf = 1073741824.0;
constexpr uint64_t kSampleBytes = 65536;
// The identity's starting state: "trevikAR" as a big-endian word, the same in every process.
constexpr uint64_t kIdentityBasis = 0x74726576696b4152ull;

// Each call continues from the state the previous one returned, so the order of the feeds is part
// of the result.
uint64_t feed(uint64_t state, const void* bytes, size_t n) {
  return platform::fnv1a64(bytes, n, state);
}

// The number is fed as eight bytes, lowest first, whatever the host's byte order: 258 goes in as
// 2, 1 and six zeros.
uint64_t feed_number(uint64_t state, uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return feed(state, b, 8);
}

}  // namespace

// Samples the start, middle and end, pulling each offset back so that a full sample fits. For
// 100000 bytes n is 65536, so the middle offset 50000 becomes 34464, the same as the end sample;
// duplicates are kept. Up to 65536 bytes, all three samples cover the whole section.
std::vector<ArenaSample> arena_identity_samples(uint64_t size) {
  if (size == 0) return {};
  const uint64_t n = std::min(size, kSampleBytes);
  std::vector<ArenaSample> out;
  for (uint64_t offset : {uint64_t{0}, size / 2, size > kSampleBytes ? size - kSampleBytes : 0})
    out.push_back({std::min(offset, size - n), n});
  return out;
}

ArenaExpertSource::~ArenaExpertSource() {
  release();
}

// Open calls this first, so a source can be reopened, and a repeated call skips the arena that is
// already gone. Clearing the base makes later lookups return null instead of pointing into
// released memory.
void ArenaExpertSource::release() {
  shared_view.close();
  if (arena) {
    release_arena(*arena);
    arena.reset();
  }
  base = nullptr;
  expert_count = experts_per_layer = 0;
  device_addresses.clear();
  per_layer_devices = false;
  pinned_bytes = 0;
  layer_offsets_.clear();
  blob_bytes_.clear();
  lookup_count = 0;
}

// Expects the sections in the order experts, index, layout. It mixes the layout's figures, the
// full content of the two small sections and only samples of the experts, so the cost does not
// grow with the size of the weights.
bool ArenaExpertSource::arena_identity_hash(const std::vector<pack::PackSection>& sections,
                                            const pack::ExpertLayout& layout, uint64_t& hash_out,
                                            std::string& err) {
  static const char kLabel[] = "trevik-shared-expert-arena-pack-v1";
  uint64_t h = feed(kIdentityBasis, kLabel, sizeof kLabel - 1);
  h = feed_number(h, static_cast<uint64_t>(layout.layers));
  h = feed_number(h, static_cast<uint64_t>(layout.experts));
  h = feed_number(h, layout.total_bytes);
  h = feed_number(h, layout.largest_blob);
  h = feed_number(h, layout.present ? 1 : 0);
  const char* names[] = {"index", "layout"};
  for (size_t k = 0; k < 2; ++k) {
    h = feed(h, names[k], std::strlen(names[k]));
    std::vector<uint8_t> content;
    std::string ignored;
    // Entry 0 is the experts section, hence the shift by one. An absent or unreadable section is
    // not an error here: it feeds a 0 marker where a readable one feeds 1 and its content.
    const pack::PackSection* s = k + 1 < sections.size() ? &sections[k + 1] : nullptr;
    if (s != nullptr && !s->path.empty() && s->read_all(content, ignored)) {
      h = feed_number(h, 1);
      h = feed(h, content.data(), content.size());
    } else {
      h = feed_number(h, 0);
    }
  }
  h = feed(h, "experts", 7);
  const uint64_t size = sections.empty() ? 0 : sections[0].size();
  h = feed_number(h, size);
  std::vector<uint8_t> sample;
  for (const ArenaSample& s : arena_identity_samples(size)) {
    sample.resize(s.bytes);
    std::string read_error;
    if (!sections[0].read_at(s.offset, sample.data(), s.bytes, read_error)) {
      err = "ArenaExpertSource: cannot sample the experts: " + read_error;
      return false;
    }
    h = feed_number(h, s.offset);
    h = feed(h, sample.data(), sample.size());
  }
  // Zero is remapped to 1, so a computed identity never equals the 0 that open passes along for a
  // private arena.
  hash_out = h == 0 ? 1 : h;
  return true;
}

bool ArenaExpertSource::open(const pack::PackSection& section, int64_t layers, int64_t experts, int readers,
                             std::string& err, const ArenaOptions& options) {
  release();
  const pack::ExpertLayout& layout = pack::expert_layout();
  if (layout.layers != layers || layout.experts != experts || layers < 1 || experts < 1 ||
      layout.offsets.size() != static_cast<size_t>(layers) ||
      layout.blob_bytes.size() != static_cast<size_t>(layers)) {
    err = "ArenaExpertSource: the expert layout was loaded for a different geometry";
    return false;
  }
  const uint64_t K = layout.total_bytes, J = layout.largest_blob;
  if (!section.valid()) {
    err = "ArenaExpertSource: cannot open " + section.path;
    return false;
  }
  const uint64_t size = section.size();
  // The section may hold just the blobs, or the blobs plus one largest blob of extra room at the
  // end. The arena always reserves that extra room, but the load below fills only the layers.
  if (size != K && size != K + J) {
    char text[400];
    std::snprintf(
        text, sizeof text,
        "ArenaExpertSource: %s is %llu B but %lld layers x %lld experts (blobs up to %lld B) make %llu B - "
        "this is not the model this geometry came from",
        section.path.c_str(), static_cast<unsigned long long>(size), static_cast<long long>(layers),
        static_cast<long long>(experts), static_cast<long long>(J), static_cast<unsigned long long>(K));
    err = text;
    return false;
  }
  const uint64_t N = K + J;
  // Only a private arena is measured against the memory limits; with a shared path, or when the
  // figures cannot be read, the reservation itself decides.
  if (options.shared_path.empty()) {
    const platform::HostCgroupPaths paths = platform::host_cgroup_paths();
    MemoryFigures f;
    if (read_cgroup_memory(f, paths.meminfo, paths.membership, paths.root)) {
      if (f.limit < N) {
        char text[512];
        std::snprintf(
            text, sizeof text,
            "ArenaExpertSource: the expert arena needs %.2f GiB of RAM but this process's memory limit "
            "(cgroup memory.max / memory.limit_in_bytes) is %.2f GiB: it would be killed while loading. "
            "Raise the container's limit, or run with less RAM: --mmap-experts with --resident-budget-gib N "
            "keeps only the hottest experts in RAM",
            N / kGiBf, f.limit / kGiBf);
        err = text;
        return false;
      }
      const uint64_t pinnable = ram_free_for(nullptr, true);
      // A limit of UINT64_MAX means no cgroup limit was found, so only the general pinnable figure
      // counts then.
      const bool from_cgroup = f.limit != UINT64_MAX;
      if ((from_cgroup && pinnable < N) || f.pinnable < N) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "the experts need %.1f GiB of RAM, %.1f GiB can be pinned; use --resident-experts or "
                      "--mmap-experts",
                      N / kGiBf, (from_cgroup ? std::min(pinnable, f.pinnable) : f.pinnable) / kGiBf);
        err = text;
        return false;
      }
    }
  }
  uint64_t identity = 0;
  if (!options.shared_path.empty()) {
    const std::vector<pack::PackSection> sections{section, options.index, options.layout};
    if (!arena_identity_hash(sections, layout, identity, err)) return false;
  }
  // One boundary per layer start plus the end of the last layer, so layers + 1 values; the extra
  // room after K lies beyond the last one.
  std::vector<uint64_t> bounds;
  for (int64_t l = 0; l < layers; ++l)
    bounds.push_back(static_cast<uint64_t>(layout.offsets[static_cast<size_t>(l)]));
  bounds.push_back(K);
  // From here until the members are assigned, each failing path has to call release_arena itself,
  // because the members do not own the arena yet.
  auto made = std::make_unique<platform::RamArena>(pin_arena(N, bounds, options.shared_path, identity));
  if (made->address == nullptr) {
    err = "ArenaExpertSource: the arena could not be reserved (" + std::to_string(N) + " B)";
    if (!made->page_text.empty()) err += ": " + made->page_text;
    release_arena(*made);
    return false;
  }
  const int fd = platform::file_open_read(section.path);
  if (fd < 0) {
    release_arena(*made);
    err = "ArenaExpertSource: cannot open " + section.path;
    return false;
  }
  auto* arena_base = static_cast<uint8_t*>(made->address);
  LoadPlan plan;
  const int32_t file = plan.fd_index(fd);
  // One copy per layer, which relies on a layer's blobs lying back to back. The arena keeps the
  // section's own offsets, while the file position also adds where the section begins in its file.
  for (int64_t l = 0; l < layers; ++l) {
    CopyItem item;
    item.file = file;
    item.source_offset = section.offset + static_cast<uint64_t>(layout.offsets[static_cast<size_t>(l)]);
    item.length = static_cast<uint64_t>(experts) * layout.blob_bytes[static_cast<size_t>(l)];
    item.host_destination = arena_base + layout.offsets[static_cast<size_t>(l)];
    item.output_bytes = item.length;
    plan.add_item(item);
  }
  std::string load_error;
  auto loader = pack::WeightLoader::create(std::max(readers, 1));
  const auto t0 = std::chrono::steady_clock::now();
  const bool loaded = loader->execute(plan, load_error);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The loader goes before the descriptor its plan refers to is closed.
  loader.reset();
  platform::file_close(fd);
  if (!loaded) {
    release_arena(*made);
    err = "ArenaExpertSource: the expert load was refused: " + load_error;
    return false;
  }
  // Members change only after a complete load, so a failed open leaves no base address and no blob
  // can be looked up.
  arena = std::move(made);
  base = arena_base;
  pinned_bytes = arena->pinned_bytes;
  per_layer_devices = arena->sliced;
  layer_offsets_.assign(layout.offsets.begin(), layout.offsets.end());
  blob_bytes_ = layout.blob_bytes;
  if (pinned_bytes != 0) {
    // An unsliced arena needs one device address for its start; a sliced one needs an address for
    // each slice.
    const std::vector<uint64_t> starts = arena->sliced ? arena->slice_offsets : std::vector<uint64_t>{0};
    std::vector<uint64_t> pointers;
    for (uint64_t start : starts) {
      void* d = nullptr;
      if (cudaHostGetDevicePointer(&d, base + start, 0) != cudaSuccess || d == nullptr) {
        cudaGetLastError();
        // One failed lookup discards the addresses already found. The open still succeeds, and
        // device_view then returns 0 while host lookups keep working.
        pointers.clear();
        break;
      }
      pointers.push_back(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(d)));
    }
    if (!pointers.empty() && per_layer_devices) {
      // One address per layer whose slice starts at the layer's offset.
      device_addresses.assign(static_cast<size_t>(layers), 0);
      // A layer whose offset matches no slice start keeps address 0. With layer offsets 0, 300 and
      // 600 and slices at 0 and 600, layer 1 has no device view.
      for (size_t s = 0; s < starts.size(); ++s)
        for (int64_t l = 0; l < layers; ++l)
          if (layer_offsets_[static_cast<size_t>(l)] == starts[s])
            device_addresses[static_cast<size_t>(l)] = pointers[s];
    } else {
      device_addresses = std::move(pointers);
    }
  }
  expert_count = static_cast<uint64_t>(layers * experts);
  experts_per_layer = static_cast<uint64_t>(experts);
  lookup_count = 0;
  arena_report = arena->page_text;
  load_rate = seconds > 0 ? K / kGiBf / seconds : 0;
  return true;
}

// Yields null for a closed source or an index out of range. With a layer offset of 1000 and blobs
// of 100 bytes, expert 3 is at base + 1300.
const uint8_t* ArenaExpertSource::address(int64_t layer, int64_t expert) const {
  if (base == nullptr || layer < 0 || expert < 0 || static_cast<uint64_t>(expert) >= experts_per_layer ||
      static_cast<size_t>(layer) >= layer_offsets_.size())
    return nullptr;
  if (static_cast<uint64_t>(layer) * experts_per_layer + static_cast<uint64_t>(expert) >= expert_count)
    return nullptr;
  return base + layer_offsets_[static_cast<size_t>(layer)] +
         static_cast<uint64_t>(expert) * blob_bytes_[static_cast<size_t>(layer)];
}

const void* ArenaExpertSource::blob(int64_t layer, int64_t expert) {
  const uint8_t* p = address(layer, expert);
  // Only successful lookups count. Relaxed order is enough because the counter publishes no other
  // data.
  if (p != nullptr) lookup_count.fetch_add(1, std::memory_order_relaxed);
  return p;
}

// The pinned part is taken as a prefix of the arena, and the whole blob must lie inside it. A blob
// spanning bytes 1200 to 1300 is not mapped when 1299 bytes are pinned.
bool ArenaExpertSource::is_mapped(int64_t layer, int64_t expert) const {
  if (address(layer, expert) == nullptr) return false;
  const uint64_t bb = blob_bytes_[static_cast<size_t>(layer)];
  return layer_offsets_[static_cast<size_t>(layer)] + (static_cast<uint64_t>(expert) + 1) * bb <=
         pinned_bytes;
}

// A result of 0 means the device cannot address this blob, and the caller has to go through host
// memory.
uint64_t ArenaExpertSource::device_view(int64_t layer, int64_t expert, uint64_t) const {
  if (device_addresses.empty() || !is_mapped(layer, expert)) return 0;
  const uint64_t bb = blob_bytes_[static_cast<size_t>(layer)];
  // A single address covers the arena from its start, so the layer offset is added; a per-layer
  // address already includes it.
  if (!per_layer_devices)
    return device_addresses[0] + layer_offsets_[static_cast<size_t>(layer)] +
           static_cast<uint64_t>(expert) * bb;
  const uint64_t d = device_addresses[static_cast<size_t>(layer)];
  return d == 0 ? 0 : d + static_cast<uint64_t>(expert) * bb;
}

// The destination needs room for this layer's blob size, which can differ between layers. The
// lookup goes through blob, so it is counted even when the destination is null.
bool ArenaExpertSource::copy(int64_t layer, int64_t expert, void* dst) {
  const void* p = blob(layer, expert);
  if (p == nullptr || dst == nullptr) return false;
  std::memcpy(dst, p, blob_bytes_[static_cast<size_t>(layer)]);
  return true;
}

}  // namespace trevik::core
