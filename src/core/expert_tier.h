// The expert tier: where every routed expert of a mixture-of-experts model lives for one main
// card (a VRAM slot cache, slots on second cards in gpu-mode peer, host RAM places, the pack
// file) and how the tier is opened, its homes assigned and its contents loaded through the
// model's load plan.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cpu_share.h"
#include "core/expert_cache.h"
#include "core/expert_tier_reports.h"
#include "core/host_buffer.h"
#include "core/pack_expert_reader.h"
#include "core/peer_experts.h"
#include "core/peer_records.h"
#include "core/pinning.h"
#include "core/probe_env.h"
#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/step_plan.h"
#include "pack/load_plan.h"
#include "pack/pack_file.h"
#include "platform/file.h"
#include "platform/gpu/device_handles.h"
#include "platform/gpu/gpu_cards.h"
#include "prefill/peer_share.h"

namespace trevik::core {

// One layer of an expert tier.
struct ExpertLayerEntry {
  int32_t gate_type = 0;
  int32_t down_type = 0;
  uint64_t offset = 0;      // the layer's first blob inside the experts section
  uint64_t blob_bytes = 0;  // 0: the layer has no routed experts
  float swiglu_limit = 0.0f;
  float gate_softcap = 0.0f;
  float up_softcap = 0.0f;
  uint8_t gelu = 0;
};

// What a model tells the tier about its experts on one card.
struct ExpertTierSpec {
  std::string tag;
  std::string name;
  int32_t layers = 0;
  int32_t experts = 0;
  int32_t top_k = 0;
  int32_t hidden = 0;
  int32_t intermediate = 0;
  std::vector<ExpertLayerEntry> layer_entries;
  std::string experts_path;
  int32_t experts_fd = -1;
  pack::PackSection experts_section;
  GpuCards gpus;  // this tier's card, or the model's whole gpu-mode choice
  int32_t diag_tier_ram = -1;
  int32_t diag_tier_vram = -1;
  uint8_t diag_tier_frozen = 0;
  int32_t vram_reserve_mib = 0;
  int32_t peer_reserve_mib = 600;
  int32_t expert_cache = 0;
  uint64_t resident_budget = 0;
  int32_t pool_workers = 0;
  int32_t pool_affinity = 2;
  uint8_t pool_affinity_set = 0;
  std::shared_ptr<kernels::cpu::ExpertPool> pool;
  std::string expert_profile;
  int32_t model_layers = 0;
  int32_t first_layer = 0;
  int32_t miss_threshold = 0;
  int32_t promotions_per_token = 0;
  int32_t use_margin = 0;
  int32_t use_halving_tokens = 0;
  std::vector<float> layer_weights;
  uint8_t vram_homes = 0;
  uint64_t vram_segment_bytes = 0;
  int32_t staging_slots = 0;
  std::function<bool(std::string& error)> before_ram;
  std::function<uint64_t()> held_host_bytes;
  std::function<bool(int count, std::string& error)> on_file_homes;
  std::function<void()> on_no_file_homes;
  uint64_t host_bytes = 0;
  int32_t file_ring_entries = 0;
  uint64_t largest_blob = 0;
  int32_t peer_chunk_tokens = 0;
  int32_t route_tail_skip = 0;
  float route_prior = 0.0f;
};

// Device byte figures a model passes to `open`.
struct TierBudgets {
  uint64_t cache_floor_bytes = 0;
  uint64_t home_floor_bytes = 0;
  uint64_t prompt_bytes = 0;
  uint64_t margin_bytes = 0;
};

// Slots per layer that `free` bytes hold beside the reserve: all `most` when they fit, else
// what fits beside the margin too.
int64_t slots_that_fit(uint64_t free, uint64_t margin, uint64_t reserve, uint64_t unit, int64_t most);

// Integer counts that follow the weights: n x count in all, each within [lower, upper].
std::vector<int64_t> spread_slots(int64_t n, const std::vector<float>& weights, int64_t lower, int64_t upper);

// The fill order of a segmented arena: the rank of every slot, given the slots of each layer,
// so that every prefix of the arena holds nearly the same share of each layer's slots.
std::vector<int32_t> interleave_slots(const std::vector<int64_t>& per_layer);

using kernels::cpu::RoutingRecord;
using kernels::cpu::StepPlan;

// A promotion copy whose last piece was issued, waiting to be committed to the slot maps.
struct LandingRecord {
  int32_t layer, expert, slot, event, evicted, spare;
};

// A promotion copy advanced piece by piece between layers.
struct QueuedCopy {
  int32_t layer, expert, slot, event, evicted, spare;
  void* slot_address;
  const void* source;
  void* out_destination;
  uint64_t bytes, progress, out_progress;
};

// A swap of an expert into a second card's slot: the slot's old expert goes out to the layer's
// spare RAM place, then the new expert comes in from its host bytes.
struct RefillRecord {
  int32_t layer, expert, old_expert, slot, spare;
  void* destination;  // the spare RAM place, for the old expert
  const void* source;  // the new expert's host bytes
  uint64_t bytes, out_progress, in_progress;
  int64_t ticket;  // the card's read mark once the last piece was issued, else -1
};

// One card's share of the tier, for reports.
struct CardUsage {
  int32_t device = 0;         // CUDA index
  int64_t expert_slots = 0;   // expert slots the card holds
  uint64_t expert_bytes = 0;  // bytes of the card's expert caches in use
};

// The three places of an expert at this moment; any may be null.
struct ExpertPlaces {
  void* vram = nullptr;
  void* peer = nullptr;
  const void* host = nullptr;
};

inline constexpr uint64_t kPieceBytes = uint64_t{1} << 20;
inline constexpr int32_t kPumpAll = 1048576;

class ExpertTier : public std::enable_shared_from_this<ExpertTier> {
 public:
  explicit ExpertTier(ExpertTierSpec&& spec);
  ~ExpertTier();
  ExpertTier(const ExpertTier&) = delete;
  ExpertTier& operator=(const ExpertTier&) = delete;

  bool open(const TierBudgets& budgets, void* peer_host_rows, LoadPlan& plan, std::string& error);
  bool load_experts(std::string& error);
  // The lossy routing flags' tables (with route-tail-skip or route-prior on and some expert held
  // by no GPU), made by `load_experts`; a family that places its experts at `open` alone makes
  // them here once the homes are known.
  bool make_route_tables(std::string& error);

  int64_t slot_total() const;

  // Taking part in a gpu-mode peer plan (second cards numbered from 1). `place_peers` is set
  // by the model's PeerHooks adapter while it opens the tier; `open` runs it over the cards
  // its `ExpertTierSpec` names.
  std::function<bool(const GpuCards& cards, std::string& error)> place_peers;
  bool open_peer(uint64_t card, int32_t device, std::string& error);
  int64_t card_room(uint64_t card);
  PeerNeed peer_need() const;
  bool peer_place(const PeerPlacement& plan, std::string& error);
  std::string main_text() const;
  // The second card that holds a layer's second-card experts, or null.
  PeerExperts* layer_second_card(int32_t layer) const;
  const prefill::PeerShare* layer_peer_share(int32_t layer) const;
  // The expert's slot on its layer's second card, or null.
  void* second_slot_address(int32_t layer, int32_t expert) const;
  // VRAM slots of the main card (main and side) and of every second card.
  int64_t total_slots() const;
  // Every expert of every layer has a VRAM slot and nothing is in flight.
  bool all_in_vram() const;
  void set_layer_slots(int64_t n);
  void* slot_address(int64_t slot) const;
  // The RAM copy of an expert, or null when it has no RAM place.
  const void* ram_blob(int32_t layer, int32_t expert) const;
  // The main-card slot of an expert, or -1.
  int32_t vram_slot(int32_t layer, int32_t expert) const;
  // Lookups and miss planning.
  bool lookup(int32_t layer, const int32_t* ids, int32_t n, StepPlan& plan, std::string& error);
  int plan_layer_bus(int32_t layer, StepPlan& plan, const RoutingRecord* routes);
  int plan_layer_cpu(int32_t layer, StepPlan& plan, const int* offsets);
  void adapt_bus_share();
  // Waits for this step's on-demand reads into the RAM tier; false with the reader's text.
  bool finish_reads(std::string& error);
  // After a failed batch: its experts are no longer in RAM and their places are free.
  void forget_failed_reads();
  void record_copy_event(cudaStream_t stream);
  void wait_promotions(cudaStream_t stream);
  ExpertPlaces locate(int32_t layer, int32_t expert) const;
  // How many of a prompt layer's items (in the caller's order) its second card takes; 0 when
  // the tier keeps no rates for the layer. n x t is the main card's work, credited against its
  // link at the layer's main compute rate.
  int split_layer(int32_t layer, const std::vector<int64_t>& items, int64_t main_extra, double fixed_bytes,
                  int64_t peer_base, int64_t n, int64_t t) const;
  // The watched pairs (built on first use): their homes (0 VRAM, 1 second card, 2 RAM, 3 file
  // only) and lookup counts; returns how many pairs are watched.
  int32_t expert_homes(std::vector<uint8_t>& homes, std::vector<int32_t>& counts);
  // The lossy routing flags: per (layer, expert) -1 when no card holds the expert, else 0.
  void refresh_route_flags(cudaStream_t stream);
  const int32_t* layer_route_flags(int32_t layer) const;
  const void* host_blob(int32_t layer, int32_t expert) const;

  // Promotion and the counters.
  int advance(int32_t n);
  void promote_misses(int32_t layer, const StepPlan& plan);
  int promote(int32_t layer, int32_t expert, const void* source, cudaStream_t stream, bool allow_main_out,
              bool whole, bool queued);
  int pick_victim(int32_t layer, bool allow_main_out, uint64_t& out_stamp) const;
  bool promote_to_peer(int32_t layer, int32_t expert, const void* source);

  // Copy queues and syncs.
  void pump_copies(int32_t layer, int32_t budget);
  void pump_refills(int32_t layer, int32_t budget);
  // Makes the copy and out streams (and the layer's second card) wait for the caller's event,
  // then completes that layer's queued work.
  void wait_layer(int32_t layer, cudaEvent_t event);
  void land(int32_t layer, int32_t budget);
  void land_layer(int32_t layer);
  void land_all();
  void record_pending(cudaStream_t stream);
  void settle();

  // The CPU share of a step: the misses the plan left in host memory, on the CPU pool.
  bool cpu_experts_token(int layer, const float* activation, const StepPlan& plan, float* out, int kind,
                         std::string* error);
  bool cpu_experts_rows(int layer, const float* activations, const StepPlan& plan, const int* offsets,
                        const int* row_tokens, const int* row_outputs, float* out, int kind,
                        std::string* error);
  bool cpu_experts_batch(int layer, const float* activations, const StepPlan& plan,
                         const RoutingRecord* routes, float* out, int kind, std::string* error);

  // Lending VRAM to prompt work and taking it back.
  bool lend_vram(uint64_t bytes);
  void keep(const std::vector<int64_t>& kept);
  void lend_all_slots();
  bool take_back(std::string& error, bool restore_experts);
  bool refit_vram(int32_t reserve_mib, std::string& error);
  void add_side_slots();
  void drop_side_slots();
  bool retake_slots(int64_t n, std::string& error);
  void restore(bool fill);
  bool seed(int64_t n, bool all);
  void remember_released(int32_t layer, int64_t first, int64_t count);
  uint64_t take_back_shortfall(uint64_t free) const;
  // Main-cache slots of all layers (the side slots follow them).
  int64_t main_slot_count() const { return slot_starts.empty() ? 0 : slot_starts.back(); }
  // The layer's main slots in use.
  int64_t layer_slots_in_use(int32_t layer) const;

  // Fills the probe environment: the pool, the RAM blob reader, the CPU layouts and geometry,
  // and with a second card serving layer 0, that card and a PeerPath to it. When a
  // std::shared_ptr holds the tier, what the environment keeps holds the tier too.
  void probe_env(ProbeEnv& env);

  // Small figures for reports and restores.
  struct TableSizes {
    int64_t file_entries = 0;  // experts that live only in the file, over all layers
    int64_t pairs = 0;         // layers x experts
    uint64_t file_bytes = 0;   // the bytes of one file home of every layer, times the file homes
  };
  // The main tier's slots in use: in segmented mode the layers' mapped slots, else all.
  int64_t vram_slots_in_use() const;
  // The bytes of the RAM places, the spare place of every layer included; 0 without RAM places.
  uint64_t ram_place_bytes() const;
  TableSizes table_sizes() const;
  // The RAM place, else the expert's bytes in the mapped file, else null.
  const void* source_bytes(int32_t layer, int32_t expert) const;
  // The main card first, then every second card.
  std::vector<CardUsage> card_usage() const;
  void clear_use_counts() { std::fill(use_counts.begin(), use_counts.end(), uint16_t{0}); }

  // The "TIER <name>: ..." statistics line (empty when no lookup was served).
  std::string stats_line(const char* name) const;

  ExpertTierSpec spec;
  ExpertCache cache;
  ExpertCache side_cache;
  void* peer_host_rows = nullptr;
  int32_t main_device = 0;  // the card that was current at `open`
  int32_t home_budget = 0;
  int32_t layers = 0, experts = 0;
  int64_t vram_slots = 0;
  std::vector<int64_t> slot_starts;
  std::vector<int32_t> slot_layer, slot_position;
  std::vector<int32_t> slot_order;
  std::vector<uint64_t> mapped_slots;
  int64_t side_slots = 0;
  uint8_t ram_loading = 0;
  std::chrono::steady_clock::time_point ram_load_start;
  int64_t side_fit = 0;
  int64_t cache_request = 0;
  std::vector<int32_t> slot_of;
  std::vector<uint64_t> last_use;
  std::vector<uint16_t> use_counts;
  std::vector<int32_t> slot_owner;
  std::vector<uint8_t> slot_busy;
  int32_t promotion_budget = 128;
  int32_t step_tokens = 1;
  float bus_share_short = 0.5f, bus_share_long = 0.5f;
  cudaStream_t copy_stream = nullptr, out_stream = nullptr, fetch_stream = nullptr;
  cudaEvent_t promotion_event = nullptr, staging_event = nullptr, pending_event = nullptr;
  std::vector<cudaEvent_t> promotion_events_in, promotion_events_out;
  std::vector<int32_t> free_event_pairs;
  void* staging = nullptr;
  uint64_t staging_stride = 0;
  int32_t staging_count = 0;
  uint64_t unit_bytes = 0, raw_unit = 0, largest_rounded = 0;
  uint64_t prompt_bytes = 0, margin_bytes = 0, default_reserve_bytes = 0, reserve_bytes = 0;
  int64_t cache_cap = -1;
  std::vector<HostBuffer> ram_buffers;
  std::vector<PinReport> pinned_regions;
  std::vector<void*> ram_base;
  int32_t home_main = 0, home_second = 0, home_ram = 0, home_file = 0;
  std::vector<int32_t> profile_order;
  int32_t ram_places = 0;
  std::vector<int32_t> ram_place_of;
  std::vector<int32_t> ram_spare;
  std::vector<uint64_t> last_miss;
  uint64_t miss_clock = 0;
  std::vector<uint16_t> miss_counts;
  uint64_t model_host_bytes = 0;
  uint64_t ram_floor = 0;
  std::vector<kernels::cpu::ActivationFormat> cpu_layouts;
  std::shared_ptr<kernels::cpu::ExpertPool> pool;
  std::unique_ptr<CpuShare> cpu_share;
  bool own_pool = false;
  uint64_t cpu_row_width = 0;
  void* cpu_rows = nullptr;
  // Lookups served from VRAM, by the CPU, from RAM; promotions made; lookups served by a bus
  // copy; promotions dropped; lookups served by a second card; lookups that read the file.
  uint64_t counters[8] = {};
  uint64_t lookup_clock = 0;
  int32_t promotions_done = 0;
  std::vector<LandingRecord> pending_swaps;
  std::vector<QueuedCopy> pending_copies;
  std::optional<platform::MappedFile> experts_map;
  std::vector<std::vector<int32_t>> released;
  WatchList watch;
  // Per layer: main link, second link (bytes/s), the two compute rates per expert row, and the
  // main card's compute rate; zeros for layers without a second card.
  std::vector<std::array<double, 5>> layer_rates;
  std::unique_ptr<PackExpertReader> reader;  // on-demand reads into RAM places (file homes)
  int reader_fd = -1;                        // a descriptor the tier opened for the reader
  std::vector<ExpertReadJob> read_jobs;
  // The expert and place of each job in `read_jobs`; places a failed batch left without a
  // whole expert, per layer, taken before any victim.
  struct ReadTarget {
    int32_t layer = 0, expert = 0, place = 0;
  };
  std::vector<ReadTarget> read_targets;
  std::vector<std::vector<int32_t>> ram_free_places;
  uint64_t experts_read = 0;
  int32_t* route_flags = nullptr;      // device, L x E
  int32_t* route_host = nullptr;       // pinned host, L x E
  std::vector<int32_t> route_shadow;   // what was last uploaded
  uint64_t* route_counters = nullptr;  // device, 64 bytes
  uint32_t* route_zeros = nullptr;     // device, `hidden` zeroed words
  cudaEvent_t route_event = nullptr;
  int32_t route_tail_skip = 0;
  float route_prior = 0.0f;
  // Second cards: their experts, prompt shares, layer ranges and the plan that placed them.
  std::vector<std::unique_ptr<PeerExperts>> second_cards;
  std::vector<std::unique_ptr<prefill::PeerShare>> peer_shares;
  std::vector<int32_t> second_first_layer, second_end_layer;
  std::vector<int32_t> layer_card;
  PeerPlacement peer_plan;
  std::vector<int32_t> second_experts;  // per layer, the home_second experts of its card
  std::vector<RefillRecord> pending_refills;
  PeerExperts* peer_used = nullptr;  // the second card that fetched misses this layer
  int64_t lent_slots = 0, take_back_slots = 0;
  uint8_t planned = 0, bus_issued = 0, staging_used = 0, staging_wait_pending = 0, pending_flag = 0;

 private:
  int plan_layer(int32_t layer, StepPlan& plan, const RoutingRecord* routes, const int* offsets);
  void advance_copy(QueuedCopy& q, uint64_t pieces);
  void out_copy(QueuedCopy& q);
  void commit(const LandingRecord& r);
  void commit_refill(const RefillRecord& r);
  void advance_refill(RefillRecord& r, uint64_t pieces);
  bool refill_unfinished(int32_t layer) const;
  // The expert is the new one of a queued refill.
  bool refilling(int32_t layer, int32_t expert) const;
  void sync_event(cudaEvent_t event, const char* format, int32_t layer);
  size_t index(int32_t layer, int32_t expert) const {
    return static_cast<size_t>(layer) * static_cast<size_t>(experts) + static_cast<size_t>(expert);
  }
  uint64_t blob(int32_t layer) const { return spec.layer_entries[static_cast<size_t>(layer)].blob_bytes; }

  bool check_layers(std::string& error) const;
  uint64_t ram_available() const;
  int32_t ram_experts(uint64_t available, uint64_t guard) const;
  bool use_profile(std::string& error);
  bool create_vram_cache(int64_t n, std::string& error);
  void count_mapped_slots();
  std::vector<uint64_t> slots_in_use_below(int64_t mapped) const;
  bool assign_homes(LoadPlan& plan, std::string& error);
  bool pin_ram_tier(std::string& error);
  bool fit_expert_cache(std::string& error);
  bool read_misses(int32_t layer, const int32_t* ids, int32_t n, StepPlan& plan, std::string& error);
  bool place_now(int32_t layer, int32_t expert, const char* sync_name);
  int64_t empty_slots(int32_t layer) const;
  bool landing(int32_t layer, int32_t expert) const;
  // A named sync of the copy stream: a failure is logged under the tier's tag, never fatal.
  void sync_copy_stream(const char* format);
  bool query_free(uint64_t& free, std::string& error) const;
  void clear_slot_tables(int64_t total);
  std::string fail(const std::string& text) const { return spec.name + text; }
};

// The expert homes and lookup counts of several tiers, one after another (entries summed);
// false when there are no tiers.
bool gather_expert_homes(const std::vector<ExpertTier*>& tiers, int64_t& entries, std::vector<uint8_t>& homes,
                         std::vector<uint64_t>& lookups);

}  // namespace trevik::core
