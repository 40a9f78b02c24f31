// The routed experts a second card keeps for the main card (peer mode): the card's own slot
// cache and residency map, its compute and read streams, the buffers through which a window's
// expert rows reach the card and come back, scratch slots for experts fetched for one window,
// and the bookkeeping of swaps, loans, placement and sleep.
//
// The main card is CUDA device 0; the second card is device 1 or above. Every operation that
// touches the card makes it current only when it is not and makes the previous device current
// again before it returns, also on failure. The record has no worker thread of its own: the
// only other thread is the wake worker, which exists while a sleeping tier wakes.
//
// A plan block (24600 bytes, 6150 u32 words) tells the card's grouped launch what to compute:
//   bytes 0..8191       up to 1024 u64 device addresses, one per group (distinct expert)
//   words 2048..        group starts (entry offsets), then the entry total
//   words 3073..        per planned entry: its position in the grouped list
//   words 4097..        per planned entry: its input row (entry index / experts per row)
//   word 5121, 5122     the number of groups, the number of entries
//   words 5125..        per planned entry: its entry index, the destination row of its result
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/expert_cache.h"
#include "core/expert_source.h"
#include "kernels/experts/native_expert_layout.h"
#include "platform/gpu/device_handles.h"

namespace trevik::core {

class FileExpertSource;
class LoadPlan;

inline constexpr int64_t kPeerPlanBytes = 24600;
inline constexpr int32_t kPeerPlanWords = 6150;
inline constexpr int32_t kPeerPlanMaxGroups = 1024;
inline constexpr int32_t kPeerWordGroupStarts = 2048;
inline constexpr int32_t kPeerWordPositions = 3073;
inline constexpr int32_t kPeerWordInputRows = 4097;
inline constexpr int32_t kPeerWordGroups = 5121;
inline constexpr int32_t kPeerWordEntries = 5122;
inline constexpr int32_t kPeerWordDestinations = 5125;
inline constexpr int32_t kPeerExchangeMarks = 256;
inline constexpr int64_t kPeerSegmentBytes = int64_t{1} << 29;

// The largest peer window in expert entries (starts at 128): it becomes
// min(max(current, n), 1024) and never shrinks.
void set_peer_max_window(int64_t n);
int64_t peer_max_window();
void set_peer_scratch_floor(int64_t bytes);
int64_t peer_scratch_floor();
// Makes other subsystems' mapped pinned buffers portable across devices.
void set_peer_mode(bool flag);
bool peer_mode();
// VRAM a second card needs besides its slots.
int64_t peer_staging_bytes(int64_t width, int64_t ffn_width);
// The slot size of a layer on a second card.
int64_t peer_slot_bytes(int64_t layer);

// A swap candidate: (score, expert).
struct PeerSwapCandidate {
  float score = 0;
  int32_t expert = 0;
};
// A chosen swap.
struct PeerSwap {
  float gain = 0;
  int32_t layer = 0;
  int32_t in = 0;
  int32_t out = 0;
};
// The adaptive choice of one round: per layer, wanted experts (not on either card, score
// >= 2.0) against held ones (-1.0 when the main card also has them), a margin of 1.5, then
// the largest gains of all layers first, at most max_swaps of them.
std::vector<PeerSwap> choose_peer_swaps(const std::vector<float>& scores,
                                        const std::vector<int32_t>& main_slot_of,
                                        const std::vector<int32_t>& peer_slot_of,
                                        const std::vector<uint8_t>& busy,
                                        const std::vector<uint8_t>& swap_hold, int64_t n_layers,
                                        int64_t n_experts, int64_t max_swaps);

class PeerExperts {
 public:
  using Pair = std::pair<int32_t, int32_t>;  // (expert index or layer, slot or expert)
  struct PendingEviction {
    int32_t layer = 0;
    int32_t in = 0;
    int32_t out = 0;
    int32_t slot = 0;
    int64_t place = -1;
  };
  struct WakeJob {
    const void* host = nullptr;
    void* slot = nullptr;
    uint64_t bytes = 0;
  };
  // Asked by the wake worker before each copy with the host address and length.
  using ReadyCallback = std::function<bool(const void* host, uint64_t bytes)>;

  PeerExperts();
  ~PeerExperts();
  PeerExperts(const PeerExperts&) = delete;
  PeerExperts& operator=(const PeerExperts&) = delete;

  // ---- set-up and slots ----
  bool setup(int device, ExpertSource* source, int64_t n_layers, int64_t n_experts, int64_t width,
             int64_t ffn_width, std::string& error);
  bool allocate_staging(int device, int64_t n_layers, int64_t n_experts, int64_t width, int64_t ffn_width,
                        void* mapped_rows_host, std::string& error);
  bool allocate_fetch(int64_t count, int64_t blob_bytes, std::string& error);
  bool create_slots(const std::vector<uint64_t>& sizes, std::string& error);
  // Creates the slots for the pairs (layer, expert) and reads those experts in from filler.
  bool fill(const std::vector<Pair>& pairs, FileExpertSource& filler, std::string& error);
  // The same slots, with the reads of the listed experts from the card's expert source added to
  // `plan` instead: the slots are full once the plan has run.
  bool fill(const std::vector<Pair>& pairs, LoadPlan& plan, std::string& error);
  void release();
  bool check_error(std::string& error);
  bool copy_out(int64_t layer, int64_t expert, void* dst, cudaStream_t stream, std::string& error);
  uint64_t free_vram();

  // ---- swaps, loans, placement and sleep ----
  bool swap_experts(const std::vector<float>& scores, const std::vector<int32_t>& main_slot_of,
                    int64_t max_swaps, std::string& error);
  void finish_swaps(bool wait);
  bool finish_exclusive_swaps(bool wait);
  std::vector<int64_t> pending_experts() const;
  bool reassign(int64_t old_layer, int64_t old_expert, int64_t new_layer, int64_t new_expert,
                const void* host_blob, std::string& error);
  bool lend(int64_t from_slot, std::vector<Pair>& lent_out, std::string& error);
  bool give_back(const std::vector<Pair>& lent, std::string& error);
  bool give_back_done(std::vector<Pair>& lent, std::string& error);
  bool place(const std::vector<Pair>& placement, int64_t& moved_out, std::string& error);
  bool start_copy_back(std::string& error);
  bool give_back_async(std::string& error, ReadyCallback ready_callback);
  bool finish_copy_back(std::string& error);
  void write_slot_part(int64_t slot, const void* host_base, uint64_t offset, uint64_t bytes);
  void read_slot_part(int64_t slot, void* host_base, uint64_t offset, uint64_t bytes);
  int64_t mark_reads();
  bool wait_reads(int64_t mark, std::string& error);
  bool wait_all_reads(std::string& error);
  void wait_event(cudaEvent_t event);

  // ---- window shares ----
  bool stage_window(const kernels::NativeExpertLayout& layout, const float* activations, int64_t rows,
                    int64_t topk, int64_t launch_hint, std::string& error);
  bool flush_share(int64_t layer, const int32_t* ids, const int32_t* codes, std::string& error);
  bool plan_share(int64_t layer, const int32_t* ids, int64_t rows, int64_t topk, const int32_t* codes,
                  int64_t* groups_out, int64_t* entries_out, std::string& error);
  bool plan_fetched(const int32_t* ids, int64_t entries, const int32_t* codes, std::string& error);
  void* fetch_expert(int64_t expert, const void* host_blob, int64_t bytes);
  bool fetch_busy();
  bool compute_fetched(std::string& error);
  bool collect(float* out, std::string& error);
  bool finish(std::string& error);
  bool check_pump(std::string& error);
  bool compute_share(int64_t layer, const kernels::NativeExpertLayout& layout, const float* activations,
                     const int32_t* ids, int64_t rows, int64_t topk, const int32_t* codes, std::string& error,
                     float* device_out);
  bool compute_share_layer(int64_t layer, const float* activations, const int32_t* ids, int64_t rows,
                           int64_t topk, const int32_t* codes, std::string& error, float* device_out);

  int32_t slot_for(int64_t layer, int64_t expert) const {
    if (layer < 0 || layer >= n_layers || expert < 0 || expert >= n_experts) return -1;
    return slot_of[static_cast<size_t>(layer * n_experts + expert)];
  }
  bool is_open() const { return device >= 0; }

  // ---- state ----
  double wait_ms = 0;
  int32_t device = -1;
  int64_t n_layers = 0;
  int64_t n_experts = 0;
  ExpertCache slots;
  ExpertSource* source = nullptr;
  std::vector<int32_t> slot_of;
  uint64_t lent_count = 0;
  uint64_t reassign_not_resident = 0;
  uint64_t reassign_slot_busy = 0;
  uint64_t reassign_already_resident = 0;
  uint64_t reassign_no_host_copy = 0;
  uint64_t reassign_already_pending = 0;
  std::vector<Pair> pending_refills;
  FileExpertSource* exclusive_source = nullptr;
  std::vector<Pair> asleep;
  std::thread wake_thread;
  bool wake_failed = false;
  std::vector<uint8_t> swap_hold;
  std::vector<PendingEviction> pending_evictions;
  cudaEvent_t evict_event = nullptr;
  uint64_t placed_count = 0;
  uint64_t planned_entries = 0;
  uint64_t planned_experts = 0;
  uint64_t refills_issued = 0;
  int32_t first_layer = -1;
  int32_t first_expert = -1;
  cudaStream_t stream = nullptr;
  cudaStream_t read_stream = nullptr;
  cudaEvent_t refill_event = nullptr;
  std::vector<cudaEvent_t> exchange_marks;
  int64_t marks_issued = 0;
  float* input_staging = nullptr;
  float* input = nullptr;
  float* result_staging = nullptr;
  float* rows = nullptr;
  uint8_t* plan_staging = nullptr;
  uint8_t* plan = nullptr;
  void* q8_rows = nullptr;
  void* scratch = nullptr;
  std::vector<int32_t> result_entries;
  uint64_t pending_rows = 0;
  bool results_scattered = false;
  int64_t width = 0;
  float* mapped_rows = nullptr;
  uint8_t* mapped_plan = nullptr;
  const float* activations_host = nullptr;
  const float* activations = nullptr;
  uint32_t* plan_word = nullptr;
  uint32_t* mapped_plan_word = nullptr;
  int32_t window_seq = 0;
  bool armed = false;
  bool collect_pending = false;
  int64_t window_rows = 0;
  int64_t window_topk = 0;
  kernels::NativeExpertLayout layout = blank_layout();
  uint8_t* scratch_slots = nullptr;
  int64_t scratch_slot_bytes = 0;
  std::vector<int64_t> scratch_expert;
  int32_t scratch_used = 0;
  cudaStream_t fetch_stream = nullptr;
  cudaEvent_t fetch_event = nullptr;
  uint8_t* fetched_plan_staging = nullptr;
  uint8_t* mapped_fetched_plan = nullptr;
  uint8_t* fetched_plan = nullptr;
  int32_t fetched_experts = 0;
  int32_t fetched_entries = 0;
  std::vector<kernels::NativeExpertLayout> warmed_layouts;
  // The largest window the buffers were sized for at set-up.
  int64_t sized_window = 0;

  static kernels::NativeExpertLayout blank_layout() {
    kernels::NativeExpertLayout l;
    l.gate_type = l.down_type = l.up_type = -1;
    return l;
  }

 private:
  void open_maps(int device_number, int64_t layers, int64_t experts);
  // Creates the slots for the pairs and adds their copies from `from` to `copies`.
  bool plan_fill(const std::vector<Pair>& pairs, ExpertSource& from, LoadPlan& copies, std::string& error);
  int64_t layer_bytes(int64_t layer) const;
  void wake_worker(ReadyCallback callback, std::vector<WakeJob> jobs);
  bool window_too_large(int64_t n, std::string& error) const;
  void warm_layout(const kernels::NativeExpertLayout& l, int64_t launch_hint);
  // Queues the grouped launch of a plan and the results' scatter.
  void run_plan(const kernels::NativeExpertLayout& l, const uint8_t* device_plan, int64_t n, int64_t hint,
                float* destination, cudaStream_t on);
};

}  // namespace trevik::core
