// The expert source of a model started with --mmap-experts: the pack's experts section
// mapped read-only, plus a RAM copy of chosen experts (the cache complement), addressed
// through places.
//
// A place is an offset in the source's own RAM address space, made of three consecutive
// kinds of memory: the complement buffer (places 0 up to the complement bytes; its last part
// holds the free places of the adaptive swaps), the swap region (a second buffer filled later
// by make_swap_places), and home regions (separately allocated regions for experts the VRAM
// cache gives back). The resident map holds one place per flat index (layer x experts +
// expert), or kNoPlace.
//
// Lookups take no lock. Everything that changes the tables (open, close, the complement
// plan, the place operations) runs on the owner's control thread while no lookup of the
// experts concerned is in flight, and bumps the resident version.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/expert_source.h"
#include "core/host_buffer.h"
#include "core/resident_ram_fit.h"
#include "pack/expert_layout.h"
#include "pack/load_plan.h"
#include "pack/pack_file.h"
#include "platform/file.h"
#include "platform/gpu/device_handles.h"

namespace trevik::core {

class ExpertCache;

inline constexpr uint64_t kNoPlace = ~uint64_t{0};
// Pending read-ahead pairs beyond which a new batch is dropped whole.
inline constexpr size_t kPrefetchPending = 512;
// Home regions are allocated in groups of up to this many bytes.
inline constexpr uint64_t kHomeGroupBytes = uint64_t{96} << 20;
// Budget value that asks for as much as RAM has room for, by profile rank.
inline constexpr uint64_t kAutomaticBudget = ~uint64_t{0};

// One VRAM swap of a refill round: the incoming expert takes the outgoing one's slot in the
// same layer.
struct RefillMove {
  float gain = 0;
  int32_t layer = 0;
  int32_t incoming = 0;
  int32_t outgoing = 0;
};

class FileExpertSource : public ExpertSource {
 public:
  struct PrefetchWorker {
    FileExpertSource* source = nullptr;
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<std::pair<int32_t, int32_t>> pending;
    bool stop = false;
    std::thread thread;
  };
  struct SwapRegion {
    void* host = nullptr;
    uint64_t device = 0;
    uint64_t bytes = 0;
    uint64_t locked_bytes = 0;
    bool page_locked = false;
  };
  struct HomeRegion {
    uint64_t start = 0;
    uint64_t size = 0;
    void* host = nullptr;
    uint64_t device = 0;
    uint64_t locked_bytes = 0;
    bool page_locked = false;
  };
  struct PendingMove {
    uint64_t index = 0;
    uint64_t place = 0;
  };
  struct QueuedExchange {
    uint64_t source = 0;
    uint64_t target = 0;
    uint64_t buffer = 0;
    uint64_t bytes = 0;
  };
  struct FreePlace {
    uint64_t place = 0;
    uint64_t bytes = 0;
  };

  FileExpertSource();
  ~FileExpertSource() override;
  FileExpertSource(const FileExpertSource&) = delete;
  FileExpertSource& operator=(const FileExpertSource&) = delete;

  // ---- opening and the file view ----
  bool open(const pack::PackSection& section, int64_t layers, int64_t experts, std::string& err);
  // The same against a given layout in place of the process-wide one.
  bool open(const pack::PackSection& section, int64_t layers, int64_t experts, std::string& err,
            const pack::ExpertLayout& layout);
  void close();
  bool is_open() const { return base != nullptr; }
  const void* file_view(int64_t layer, int64_t expert) const;
  void* place_address(uint64_t place, uint64_t bytes) const;
  int region_of(uint64_t place, uint64_t bytes) const;
  bool is_resident(int64_t layer, int64_t expert) const;
  bool copy_from_view(int64_t layer, int64_t expert, void* dst) const;

  // ---- the ExpertSource operations ----
  const void* blob(int64_t layer, int64_t expert) override;
  uint64_t lookups() const override { return lookup_count.load(); }
  const void* peek(int64_t layer, int64_t expert) const override;
  bool is_mapped(int64_t layer, int64_t expert) const override;
  uint64_t device_view(int64_t layer, int64_t expert, uint64_t unused) const override;
  uint64_t resident_version() const override { return version; }
  void note_kept(int64_t, int64_t) override {}
  void prefetch(int64_t layer, const int* experts, int count) override;
  int64_t note_dropped(int64_t, int64_t) override { return 0; }
  bool device_readable(int64_t layer, uint64_t unused) const override;
  bool file_location(int64_t layer, int64_t expert, int* file, uint64_t* offset) const override;
  bool copy(int64_t layer, int64_t expert, void* dst) override;
  bool advise(const std::pair<int, int>* pairs, int count) override;

  // Adds to `plan` the copies that fill cache slots from any source: pairs hold the layer in
  // their low 32 bits and the expert in the high 32 bits; slots are the receiving slots.
  static bool fill_cache_slot(LoadPlan& plan, ExpertSource& source, ExpertCache& cache, int device,
                              const uint64_t* pairs, const int32_t* slots, int64_t count, std::string& err);

  // ---- the cache complement ----
  bool plan_cache_complement(LoadPlan& plan, const ExpertCache& cache, std::string& err, bool page_locked,
                             const std::vector<std::pair<int, int>>& additional_pairs,
                             long long first_lend_slot, unsigned long long reserve, unsigned long long budget,
                             const std::vector<std::pair<int, int>>* ranked_pairs, bool allow_empty);
  static bool layout_complement(int64_t layers, int64_t experts, const std::vector<uint64_t>& rounded_sizes,
                                const std::vector<std::pair<int, int>>& primary_pairs,
                                const std::vector<std::pair<int, int>>& additional_pairs,
                                std::vector<uint64_t>& places_out, uint64_t& total_out, std::string& err);
  static bool ram_figure(bool page_locked, uint64_t& figure_out);
  bool pin_complement();
  bool report_complement(bool unbuffered);
  uint64_t mapped_bytes() const;

  // ---- places ----
  bool in_swap_places(int64_t layer, int64_t expert) const;
  bool evict(int64_t layer, int64_t expert);
  bool evict_swapped(int64_t layer, int64_t expert);
  bool adopt(int64_t layer, int64_t expert, uint64_t place);
  void give_place(int64_t layer, uint64_t place);
  void* take_place(int64_t layer, uint64_t& place_out);

  // ---- the swap region ----
  using HeldElsewhere = std::function<bool(int layer, int expert)>;
  uint64_t make_swap_places(const std::vector<std::pair<int, int>>& ranked_pairs,
                            const HeldElsewhere& held_elsewhere, bool page_locked, long long& count_out);

  // ---- home regions and moves ----
  bool give_homes(const std::vector<std::pair<int, int>>& pairs, std::string& err,
                  std::vector<void*>& addresses_out);
  void commit_moves();
  uint64_t discard_moves();
  uint64_t count_regions();
  uint64_t region_bytes() const;
  uint64_t compact_regions();

  // ---- exchanges ----
  bool ensure_exchange_buffers(uint64_t count, std::string& err);
  void* exchange_buffer(uint64_t i) const;
  bool move_place(int64_t layer, int64_t source_expert, int64_t target_expert, uint64_t buffer);
  uint64_t complete_reads();
  // Keeps the RAM copy complementary to VRAM over a refill round: each move whose incoming
  // expert has a RAM place and whose outgoing one has none copies the outgoing expert's slot
  // (residency: slot per flat index) into the next exchange buffer on `stream` and queues the
  // hand-over of the incoming expert's place to it. Moves for which no exchange buffer or no
  // slot is left are dropped before anything of theirs is copied. False when a copy or a
  // hand-over fails.
  bool evict_to_exchange(const std::vector<int32_t>& residency, int64_t n_experts, std::vector<RefillMove>& moves,
                         const ExpertCache& cache, cudaStream_t stream);

  // ---- dropping and restoring the registration ----
  bool begin_live_swaps(std::string& err);
  // Live swaps are on: the registration is dropped and places may change hands.
  bool live_swaps() const { return registration_dropped; }
  void plan_swap_regions(int threads);
  bool note_host_write(const void* address, uint64_t bytes) const;
  bool reregister(std::string& err);
  void unregister_copy();
  void join_registration();
  // The registration pieces' bounds: 0, every place (sorted, page multiples below the
  // complement bytes) at least 1 GiB above the last bound, then the complement bytes rounded
  // up to 2 MiB.
  static std::vector<uint64_t> piece_bounds_for(std::vector<uint64_t> places, uint64_t complement_bytes);

  // ---- state (declaration order as the design lists it) ----
  std::unique_ptr<PrefetchWorker> prefetch_worker;
  std::mutex prefetch_create;  // guards the worker's creation (it is stopped again at close)
  std::atomic<uint64_t> file_copy_us{0};
  std::atomic<uint64_t> ram_hits{0};
  std::atomic<uint64_t> file_bytes{0};
  platform::MappedFile mapping;
  const uint8_t* base = nullptr;
  uint64_t section_offset = 0;
  int64_t expert_count = 0;
  int64_t layers = 0;
  int64_t experts = 0;
  uint64_t total_bytes = 0;
  std::vector<uint64_t> layer_offsets;
  std::vector<uint64_t> blob_bytes;
  uint8_t* complement = nullptr;
  uint8_t* place_base = nullptr;
  HostBuffer host_buffer;
  uint64_t device_base = 0;
  std::vector<uint64_t> range_starts;
  std::vector<uint64_t> range_devices;
  uint64_t complement_bytes = 0;
  SwapRegion swap;
  std::vector<HomeRegion> regions;
  uint64_t ram_floor = 0;
  FileCacheModel page_counters;
  uint64_t next_region_place = 0;
  std::vector<PendingMove> pending_moves;
  std::vector<uint64_t> resident;
  bool mapped_pinned = false;
  bool registration_dropped = false;
  std::vector<uint64_t> piece_bounds;
  std::unique_ptr<std::atomic<int32_t>[]> piece_states;
  std::atomic<uint64_t> next_piece{0};
  std::vector<std::thread> registration_threads;
  bool registered = false;
  uint64_t pinned_bytes = 0;
  uint64_t locked_offset = 0;
  bool complement_exists = false;
  uint64_t locked_bytes = 0;
  uint64_t lend_slots_kept = 0;
  double registration_seconds = 0;
  std::string registration_note;
  bool page_locked_mode = false;
  std::chrono::steady_clock::time_point start_time{};
  double allocation_seconds = 0;
  uint64_t planned_bytes = 0;
  bool lend_region_valid = false;
  int64_t slot_count = 0;
  int64_t first_lendable_slot = -1;
  uint64_t additional_card_pairs = 0;
  bool pin_step_pending = false;
  bool buffer_from_host_layer = false;
  std::vector<uint64_t> registration_cuts;
  std::vector<uint8_t*> exchange_places;
  std::vector<QueuedExchange> queued_exchanges;
  uint8_t* exchange_address = nullptr;
  bool exchange_page_locked = false;
  uint64_t exchange_count = 0;
  uint64_t exchange_stride = 0;
  uint64_t moves = 0;
  uint64_t version = 0;
  int64_t swap_places_wanted = 0;
  std::vector<FreePlace> free_places;
  std::atomic<uint64_t> file_fallbacks{0};
  std::atomic<uint64_t> lookup_count{0};
  int descriptor = -1;
  std::string path;

 private:
  bool valid(int64_t layer, int64_t expert) const {
    return layer >= 0 && layer < layers && expert >= 0 && expert < experts;
  }
  uint64_t flat(int64_t layer, int64_t expert) const {
    return static_cast<uint64_t>(layer * experts + expert);
  }
  uint64_t place_of(int64_t layer, int64_t expert) const;
  // RAM place, else exchange place, else null.
  const void* held(int64_t layer, int64_t expert) const;
  void free_region_memory(void* host, bool page_locked, uint64_t locked);
  // Adds to `plan` the copy of one expert's blob from the pack to host memory.
  void add_file_copy(LoadPlan& plan, int64_t layer, int64_t expert, void* destination,
                     uint64_t output_bytes) const;
  void stop_prefetch();
};

}  // namespace trevik::core
