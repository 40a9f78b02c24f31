// The expert source of a model started without --mmap-experts: every routed expert of the
// pack read once into one RAM arena (large pages when allowed, locked, pinned for the GPU
// whole or in slices), in the pack's own order; afterwards every lookup is answered from
// the arena. No file view, no places, no swaps: the resident version stays 0.
//
// With a shared arena path the source computes a 64-bit identity of the pack's experts and
// hands it to the arena, which binds a shared arena file to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/expert_source.h"
#include "pack/expert_layout.h"
#include "pack/pack_file.h"
#include "platform/file.h"
#include "platform/host_memory.h"

namespace trevik::core {

struct ArenaOptions {
  std::string shared_path;  // --shared-expert-arena; empty: the arena stays in process memory
  // The pack's index and layout sections that the shared arena's identity covers (either
  // may have an empty path).
  pack::PackSection index;
  pack::PackSection layout;
};

// One sample of the experts section fed into the identity: offset and length.
struct ArenaSample {
  uint64_t offset = 0;
  uint64_t bytes = 0;
};
// The three samples of a section of `size` bytes (none for 0).
std::vector<ArenaSample> arena_identity_samples(uint64_t size);

class ArenaExpertSource : public ExpertSource {
 public:
  ArenaExpertSource() = default;
  ~ArenaExpertSource() override;
  ArenaExpertSource(const ArenaExpertSource&) = delete;
  ArenaExpertSource& operator=(const ArenaExpertSource&) = delete;

  bool open(const pack::PackSection& section, int64_t layers, int64_t experts, int readers, std::string& err,
            const ArenaOptions& options = {});
  // `sections`: the experts section, then "index" and "layout" (each may have an empty path).
  static bool arena_identity_hash(const std::vector<pack::PackSection>& sections,
                                  const pack::ExpertLayout& layout, uint64_t& hash_out, std::string& err);

  const void* blob(int64_t layer, int64_t expert) override;
  uint64_t lookups() const override { return lookup_count.load(); }
  const void* peek(int64_t layer, int64_t expert) const override { return address(layer, expert); }
  bool is_mapped(int64_t layer, int64_t expert) const override;
  uint64_t device_view(int64_t layer, int64_t expert, uint64_t unused) const override;
  uint64_t resident_version() const override { return 0; }
  void note_kept(int64_t, int64_t) override {}
  void prefetch(int64_t, const int*, int) override {}
  int64_t note_dropped(int64_t, int64_t) override { return 0; }
  bool device_readable(int64_t layer, uint64_t unused) const override {
    return device_view(layer, 0, unused) != 0;
  }
  bool file_location(int64_t, int64_t, int*, uint64_t*) const override { return false; }
  bool copy(int64_t layer, int64_t expert, void* dst) override;
  bool advise(const std::pair<int, int>* /*pairs*/, int /*count*/) override { return false; }

  bool is_open() const { return base != nullptr; }

  std::unique_ptr<platform::RamArena> arena;
  platform::MappedFile shared_view;  // a mapped shared arena; stays unmapped in this system
  std::vector<uint64_t> device_addresses;
  bool per_layer_devices = false;
  uint8_t* base = nullptr;
  uint64_t expert_count = 0;
  uint64_t experts_per_layer = 0;
  std::atomic<uint64_t> lookup_count{0};
  std::string arena_report;
  double load_rate = 0;  // GiB per second of the start's read
  uint64_t pinned_bytes = 0;

 private:
  void release();
  const uint8_t* address(int64_t layer, int64_t expert) const;
  std::vector<uint64_t> layer_offsets_;
  std::vector<uint64_t> blob_bytes_;
};

}  // namespace trevik::core
