// A card's prompt workspace: the row buffers of a wide prompt chunk, the prompt MoE's device
// and pinned host buffers, and the two alternating staging sets of its expert launches. Built
// at a prompt's first chunk beside VRAM the card's expert tier lends, released at its end.
#pragma once

#include <cuda_runtime.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace trevik::models::ernie55 {

// Experts and rows of one grouped launch: the size of a staging set and of the launch buffers.
inline constexpr int32_t kLaunchExperts = 16;
inline constexpr int32_t kLaunchRows = 2048;

// One of the two staging sets: 16 expert places, the launch's token rows and expert bounds, and
// the events that order its refill against the products that read it.
struct StagingSet {
  void* blob_staging = nullptr;
  int32_t* launch_tokens = nullptr;
  int32_t* launch_bounds = nullptr;
  cudaEvent_t uploaded = nullptr;
  cudaEvent_t done = nullptr;
};

struct PromptWorkspace {
  bool active = false;
  int32_t rows = 0;   // R
  bool wide = false;  // R above 128: the row buffers are the workspace's own
  // The forward's per-row buffers for a chunk (name, pointer); only filled while wide.
  std::vector<std::pair<const char*, void*>> row_buffers;
  float* router_f32 = nullptr;
  float* expert_out = nullptr;
  int32_t* pair_pos = nullptr;
  int32_t* row_ids = nullptr;
  int32_t* host_pair_pos = nullptr;
  int32_t* host_ids = nullptr;
  int32_t* host_tokens = nullptr;
  int32_t* host_bounds = nullptr;
  int64_t bounds_capacity = 0;
  float* gate_up_out = nullptr;
  float* act_out = nullptr;
  void* q8_gathered = nullptr;
  void* q8_act = nullptr;
  void* q8_x = nullptr;
  std::array<void*, 8> attention{};
  int32_t group_rows = -1;
  StagingSet sets[2];
  cudaEvent_t ids_start = nullptr, ids_done = nullptr, x_ready = nullptr, map_done = nullptr;
  std::vector<void*> device_allocations;
  std::vector<void*> host_allocations;

  // The wide row buffer of that name, or null.
  void* row_buffer(const char* name) const {
    if (!active || !wide) return nullptr;
    for (const auto& [n, p] : row_buffers)
      if (std::strcmp(n, name) == 0) return p;
    return nullptr;
  }

  // Destroys the events and frees every allocation; inactive afterwards.
  void release() {
    for (cudaEvent_t* e : {&sets[0].uploaded, &sets[0].done, &sets[1].uploaded, &sets[1].done, &ids_start,
                           &ids_done, &x_ready, &map_done})
      if (*e != nullptr) {
        cudaEventDestroy(*e);
        *e = nullptr;
      }
    for (void* p : device_allocations) cudaFree(p);
    for (void* p : host_allocations) cudaFreeHost(p);
    device_allocations.clear();
    host_allocations.clear();
    *this = PromptWorkspace{};
  }

  // Room in host_bounds for a launch of `places` places after `used` entries of this layer.
  bool check_bounds(int64_t used, int64_t places, std::string& error) const {
    if (used + places + 1 <= bounds_capacity) return true;
    error = "ernie55: prompt launch bounds overflow (" + std::to_string(used) + " + " + std::to_string(places + 1) +
            " of " + std::to_string(bounds_capacity) + ")";
    return false;
  }
};

// A card's prompt expert ring: two halves of N expert places each; while a chunk computes MoE
// layer t from half t & 1, a fill thread copies layer t + 1's experts into the other half.
struct PromptRing {
  void* ring = nullptr;  // 2 x N x slot bytes + the MMQ row padding
  int32_t places = 0;    // N
  std::vector<int32_t> place_maps[2];  // per half: the place of each expert of its layer, -1 for none
  cudaEvent_t ready[2] = {nullptr, nullptr};     // the half's copies are queued (ring stream)
  cudaEvent_t consumed[2] = {nullptr, nullptr};  // the half's last launch is queued (compute stream)
  int32_t half_layers[2] = {-1, -1};  // the tier layer each half holds or is filling
  std::thread fills[2];
  bool fill_ok[2] = {false, false};
};

// Where an expert of a layer lies, as the ring's fill sees it.
struct RingSource {
  const void* vram = nullptr;  // its VRAM slot
  const void* host = nullptr;  // its RAM copy
  bool second_card = false;
};

// One copy of a ring fill: `count` experts from `first` on into places place .. place + count - 1
// (more than one only for RAM copies that lie back to back), from VRAM or from RAM.
struct RingCopy {
  int32_t first = 0, count = 0, place = 0;
  bool from_vram = false;
};

// The copies that fill a half of N places with a layer's experts (blob bytes B, place stride
// slot) and each expert's place (-1 for none): experts on the second card or with neither a VRAM
// slot nor a RAM copy stay out; with fewer places than experts, the RAM-only experts come first
// and the others fill what is left in a second pass.
std::vector<RingCopy> ring_fill_plan(const std::vector<RingSource>& experts, int32_t N, uint64_t B, uint64_t slot,
                                     std::vector<int32_t>& place);

// The prompt path's statistics, reset when a prompt's workspace is prepared and printed when
// the prompt ends.
struct PromptStats {
  double moe_ms = 0, peer_wait_ms = 0;
  int64_t dev = 0, bus = 0, file = 0, peer = 0, peer_rows = 0, cpu = 0, cpu_rows = 0, ring = 0;
  double ring_ms = 0;
};

// One direction's rates for the split-prompt share's cost model (bytes/s and rows/s); the
// model reads the first four.
struct SplitRates {
  double home_link = 0, peer_link = 0, home_rows = 0, peer_rows = 0, home_compute = 0;
};

// Both directions' rates from each card's link rate and compute rate (0 when unknown): rows/s
// are compute x 128 / (3 x L x F).
std::array<SplitRates, 2> split_rates_from(double link0, double compute0, double link1, double compute1,
                                           int64_t latent, int64_t ff);
// The tokens of a split-prompt share: min(R, max(hint, 8)), R = 32768 while no chunk rows are set.
int32_t split_share_tokens(int32_t prompt_rows, int64_t hint);

// The places per ring half a prompt wants: with a peer share (second_card >= 0 experts of the
// first layer on the second card) half the others in steps of 16; otherwise the RAM-only
// experts of the first layer plus those that `extra` lent bytes take from each of the MoE
// layers, rounded up to 16 plus 16 more; 0 when that is 0; at least 64, at most every expert.
int32_t ring_places_for(int32_t experts, int64_t ram_only, int64_t second_card, uint64_t extra, uint64_t slot_bytes,
                        int32_t moe_layers);

// One piece of an expert's routed rows in a launch: rows [first, first + rows) of the expert.
struct LaunchRecord {
  int32_t expert = 0, first = 0, rows = 0;
};

// A staged launch: its records (from first_record on), their rows, the largest record's rows and
// the first output position (the rows of the layer's earlier launches).
struct StagedLaunch {
  int32_t first_record = 0, records = 0, rows = 0, max_rows = 0, out_pos = 0;
};

// A ring launch: its records (from first_record on, in place order), the places it spans from
// first_place (places between records have no rows), its rows and its largest record's rows.
struct RingLaunch {
  int32_t first_record = 0, records = 0, first_place = 0, places = 0, rows = 0, max_rows = 0;
};

// Ring records (sorted by place; `place` gives each expert's) into launches: a launch spans at
// most 16 places and 2,048 rows, and a record of the previous record's expert starts a new one.
std::vector<RingLaunch> group_ring(const std::vector<LaunchRecord>& records, const std::vector<int32_t>& place);

// The chunk rows R for a prompt: a configured chunk clamped to [16, 32768], else the smallest
// power of two from 16 that covers the hint (at most 32768).
int32_t prompt_chunk_rows(int32_t configured, int64_t hint);
// Each expert's rows (counts[e]) as records of at most 2048 rows, experts in list order.
std::vector<LaunchRecord> launch_records(const std::vector<int32_t>& experts, const std::vector<int32_t>& counts);
// Records into launches of at most 16 records and, after the first, at most 2048 rows.
std::vector<StagedLaunch> group_staged(const std::vector<LaunchRecord>& records);
// The experts of the local list the CPU pool takes for a short prompt: RAM-only experts of 1 to
// 4 rows, fewest rows first, never more rows than the RAM-only experts left to the card.
std::vector<int32_t> cpu_share_picks(const std::vector<int32_t>& local, const std::vector<int32_t>& counts,
                                     const std::vector<uint8_t>& ram_only);

}  // namespace trevik::models::ernie55
