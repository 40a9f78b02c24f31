// The loaded inkling2 model: the one object per loaded Rizuvov 2 pack that owns what its sessions
// share (the pack and its geometry, the dense weights on the card, the BF16 token table in mapped
// host memory, the routed experts in their slabs and tables, the RAM copy and prompt staging of the
// experts that leave the card, the per-card KV pool sizes), its load plan, its card plan and its
// start.
#pragma once

#include <cuda.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/peer_experts.h"
#include "model/loaded_model.h"
#include "model/split_hooks.h"
#include "platform/gpu/device_array.h"
#include "models/inkling2/dspark_weights.h"
#include "models/inkling2/pack.h"
#include "models/inkling2/spill.h"
#include "vision/input/picture.h"

namespace trevik::vision {
class ArenaVisionHost;
}

namespace trevik::models::inkling2 {

// Rows of the projection stack (q, rel, gate, sink, k, k conv, v, v conv) and its scale groups.
inline constexpr int64_t kStackRows = 8664;
inline constexpr int64_t kStackGroup1 = 6552;  // first row of the k group
inline constexpr int64_t kStackGroup2 = 7608;  // first row of the v group
inline constexpr int64_t kAttnOutCols = 3072;
inline constexpr uint64_t kMiB = 1ull << 20;
inline constexpr uint64_t kGiB = 1ull << 30;

// One layer's device weights and expert-slot geometry (all device pointers on the layer's card).
struct InklingLayer {
  void* qkv = nullptr;       // the stack: Q8_0 rows after the load, Q8 planes after the start
  void* qkv_bf16 = nullptr;  // the BF16 trunk copy of the stack, only with a BF16 trunk
  void* attn_out = nullptr;  // width rows of 3072 values as Q8_0, then planes
  void* scales[4] = {};      // scale planes of stack rows 0-6551, 6552-7607, 7608-8663 and attn_out
  void* attn_norm = nullptr;
  void* q_norm = nullptr;
  void* k_norm = nullptr;
  void* v_norm = nullptr;
  void* q_clip = nullptr;
  void* rel_clip = nullptr;
  void* rel_bias = nullptr;
  void* k_conv = nullptr;
  void* v_conv = nullptr;
  void* attn_post_conv = nullptr;
  void* ffn_post_conv = nullptr;
  void* attn_res_query = nullptr;  // null on layer 0
  void* ffn_res_query = nullptr;
  void* ffn_norm = nullptr;
  void* router = nullptr;
  void* router_bias = nullptr;
  void* expert_slab = nullptr;
  int32_t gate_up_type = 0;
  int32_t down_type = 0;
  uint64_t blob_bytes = 0;
  uint64_t expert_stride = 0;
  void* expert_table = nullptr;  // E device addresses; 0 for an expert in RAM or on the second card
  int32_t ram_count = 0;
  void* slot_table = nullptr;      // E slots, -1 for the second card's experts
  void* raw_slot_table = nullptr;  // E slots
  uint8_t* ram_slots = nullptr;    // the layer's first RAM slot in the RAM copy
  void* msg_query = nullptr;
  void* ctrl_down[4] = {};
  void* ctrl_gain_forget[4] = {};
};

// One card slab made through virtual memory management.
struct VmmRange {
  void* base = nullptr;
  uint64_t bytes = 0;   // the reserved range
  uint64_t backed = 0;  // bytes from base backed by `handle`
  CUmemGenericAllocationHandle handle = 0;
};

// A card's KV pool: `bytes` sized at the load, also the budget's limit the sessions' caches
// are charged against.
struct KvPool : core::KvPoolBudget {
  uint64_t bytes = 0;
};

struct Shared;

// One copy run of a layer's RAM slots when the prompt path stages them.
struct StagingRun {
  uint8_t kind = 0;  // 0 host run, 1 device copy from the expert's card copy, 2 clear 64 KiB
  int32_t first = 0;
  int32_t count = 0;
};

// The copy runs of n RAM slots: `copied[k]` when slot k's expert has a card copy, `wanted` (or
// null: all) the slots the chunk needs, `first_flag` as if a slot before the first were wanted.
std::vector<StagingRun> staging_runs(int32_t n, const std::vector<bool>& copied, const std::vector<bool>* wanted,
                                     bool first_flag);

// The token grid of a picture: one token covers 40 x 40 pixels.
inline constexpr int32_t kMaxImageTokens = 10609;
struct ImageGrid {
  int32_t width = 0;  // the size the encoder reads
  int32_t height = 0;
  int32_t columns = 0;  // in tokens
  int32_t rows = 0;
  uint8_t resize = 0;
};
// False with "an empty image" for a side below 1; pictures over 10609 tokens are resized.
bool image_grid(int32_t width, int32_t height, ImageGrid& grid, std::string& error);
// The picture flattened over a checkerboard where the alpha plane makes it transparent, and
// resized when the grid says so.
vision::RgbImage prepare_picture(const vision::RgbImage& picture, const std::vector<uint8_t>* alpha,
                                 const ImageGrid& grid);

class InklingModel;
// Makes one session of a planned model; null with the reason in `error`.
using SessionFactory = std::function<std::unique_ptr<model::ModelSession>(InklingModel&, std::string& error)>;
// The factory `plan` makes its sessions with: `Session::make` unless a test replaces it.
SessionFactory& session_factory();

class InklingModel final : public model::LoadedModel, public model::SplitHooks, public model::PeerHooks {
 public:
  InklingModel();
  ~InklingModel() override;
  InklingModel(const InklingModel&) = delete;
  InklingModel& operator=(const InklingModel&) = delete;

  // LoadedModel
  const model::ModelFacts& info() const override { return facts; }
  int64_t max_context() const override { return context_limit; }
  model::Result plan(const model::LoadRequest& request, core::LoadPlan& plan, model::SessionList& sessions) override;
  model::Result finish_load(const model::LoadRequest& request, model::SessionList& sessions) override;
  model::PeerHooks* peer_hooks() override { return peer ? this : nullptr; }
  std::string card_text(int32_t card) override;

  // SplitHooks
  model::SplitSpec split_spec(const model::GpuCards& cards) override;
  bool place_split(const std::vector<int32_t>& starts, const std::vector<int32_t>& chosen,
                   std::string& error) override;
  std::string part_text(uint64_t part) override;

  // PeerHooks
  bool open_peer(uint64_t card, int32_t device, std::string& error) override;
  int64_t card_room(uint64_t card) override;
  model::PeerNeed peer_need() override;
  bool peer_place(const model::PeerPlacement& placement, std::string& error) override;
  std::string main_text() override;
  // Reads the cards' link and compute rates once; false (with one warning) when unreadable.
  bool read_link_rates();
  // {main link, peer link, main rows per second, peer rows per second, main compute}.
  std::array<double, 5> peer_link_rates();
  // Which layers' second-card experts the prompt path may also run on the main card.
  void price_peer_arena();
  // Copies those layers' second-card experts into their RAM slots.
  void fill_peer_arena();

  // The image encoder's hooks: memory lent from the experts for `bytes` of encoder work, and
  // everything lent given back.
  bool lend_to_image_encoder(uint64_t bytes, std::string& error);
  void image_encoder_refill();

  // Allocates on the current card and keeps the block; null on failure.
  void* device_alloc(uint64_t bytes);
  bool on_second_card(int32_t layer) const { return split_layer > 0 && layer >= split_layer; }
  int32_t device_of(bool second) const { return second ? second_device : main_device; }
  bool trunk_is_bf16() const;
  // R, the window row capacity of the sessions.
  int32_t session_rows() const;
  // Card memory still missing to keep `bytes` free and hold a copy of every RAM expert.
  uint64_t copy_shortfall(uint64_t bytes) const;
  // Bit (layer mod 64) for each layer whose window still has experts for the CPU workers.
  uint64_t cpu_layer_mask() const;
  // The RAM experts (layer x E + expert) without a card copy.
  std::vector<int64_t> uncopied_ram_experts() const;

  // A named F32 (or BF16) tensor of `values` values as one copy item into `destination`, or into a
  // new block of the current card when null; null with the reason in `error`.
  void* plan_f32(const std::string& name, uint64_t values, core::LoadPlan& plan, int32_t file, std::string& error,
                 void* destination = nullptr);
  void* plan_bf16(const std::string& name, uint64_t values, core::LoadPlan& plan, int32_t file, std::string& error,
                  void* destination = nullptr);

  // The card plan's quantities for card c (0 main, 1 second) at `slots` slots.
  uint64_t window_bytes(int32_t layer, int64_t ctx) const;
  uint64_t kv_bytes(int32_t card, int64_t positions, uint64_t align) const;
  uint64_t pool_fixed(int32_t card, int64_t ctx) const;
  uint64_t pool_bytes(int32_t card, int64_t positions, int64_t ctx, int32_t slots) const;
  uint64_t state_bytes(int32_t card, int64_t ctx) const;
  uint64_t own_bytes(int32_t card, int64_t ctx) const;
  uint64_t runtime_bytes(int32_t slots) const;
  uint64_t shared_bytes(int32_t card, int64_t ctx, int32_t slots) const;
  // The KV pool of card c from the free bytes measured after its experts were placed.
  model::Result size_kv_pool(int32_t card, uint64_t free_bytes);
  // Positions each of n full slots can reach in card k's pool.
  int64_t pool_positions(int32_t card, int64_t n) const;
  // Places every layer's experts (slabs, copy items, tables), adding the card bytes to `on_gpu`.
  model::Result place_experts(core::LoadPlan& plan, int32_t file, uint64_t& on_gpu);
  // The largest context (a multiple of 1024, 0 below 1024) whose least pool fits in `room`.
  int64_t largest_context(uint64_t room, int64_t ctx, int32_t slots) const;
  // Takes the spill plan as the model's.
  void adopt_spill(SpillPlan&& spill);
  // Starts the per-expert routing statistics of the elastic spill.
  void start_routing_statistics();
  // Places copies of RAM experts while `keep` bytes stay free; the bytes placed.
  uint64_t refill_expert_copies(uint64_t keep);

  // The elastic spill: routing heat, and the copies of RAM experts in the copy arena.
  void init_heat(const std::vector<int32_t>& visit_counts);
  void fold_heat(const std::vector<uint32_t>& counts, int64_t tokens);
  float score(uint64_t id) const { return heat[id] * heat_weight[id] + heat_bias[id]; }
  std::vector<uint64_t> order_by_heat(std::vector<uint64_t> ids) const;
  // The blob a copy is made from: the expert's RAM slot.
  const uint8_t* expert_source(uint64_t id) const;
  // The RAM slot the CPU workers read, or null when the card (or a copy) serves the expert.
  const uint8_t* cpu_expert_address(int32_t layer, int32_t expert) const;
  bool set_table_entry(uint64_t id, uint64_t value);
  bool confirm_copies();
  uint64_t place_copies(const std::vector<uint64_t>& ids, uint64_t keep);
  bool return_copies(uint64_t wanted, uint64_t* freed);
  bool release_spare_granules();
  int32_t swap_copies(int32_t most);
  // The copy pairs (out, in) a rebalance would swap, the largest gain first.
  std::vector<std::pair<uint64_t, uint64_t>> plan_swaps(int32_t most) const;
  bool sleep_wake(bool sleep);
  bool set_vram_reserve(uint64_t bytes);
  void spill_line(const std::string& label, int64_t before, uint64_t to_map, bool force, bool warn);
  void report_shortage(const std::string& where);
  // The hash of the copy set that the spill line prints.
  uint64_t copy_set_hash() const;
  int64_t copies_and_loans() const { return static_cast<int64_t>(copy_list.size() + loans.size()); }
  uint64_t keep_free_floor() const;
  // Marks the model wedged with its error line.
  void wedge(const char* message);

  InklingPack pack;
  model::ModelFacts facts;
  std::vector<InklingLayer> layers;
  std::vector<void*> device_allocs;
  void* lm_head_q8 = nullptr;
  void* embd_host = nullptr;
  void* embd_host_dev = nullptr;
  void* embd_norm = nullptr;
  void* output_norm = nullptr;
  void* output_res_query = nullptr;
  void* loop_queries[3] = {};
  int32_t split_layer = 0;
  int32_t second_device = -1;
  std::vector<uint64_t> split_part_bytes;
  model::LoadRequest request;
  int32_t main_device = 0;
  int32_t pack_fd = -1;
  int32_t load_device = 0;
  bool kv_fp8 = false;
  bool kv_int8 = false;
  bool kv_nvfp4 = false;
  bool trunk_bf16 = false;
  int64_t context_limit = 8192;
  KvPool kv_pools[2];
  std::recursive_mutex forward_lock;
  // The sessions' shared record, while a session holds it.
  std::weak_ptr<Shared> shared;
  // Sessions holding a growth floor of the KV pool.
  int32_t floor_holders = 0;
  bool drafter = false;  // drafter weights loaded
  std::unique_ptr<DsparkWeights> drafter_weights;  // null without a drafter
  uint64_t plan_free = 0;  // the main card's free bytes when the card plan began

  // The spill plan: per layer the slot of each expert (empty: slot = expert), RAM counts.
  std::vector<std::vector<int32_t>> slot_of;
  std::vector<int32_t> ram_count;
  std::vector<std::pair<int32_t, int32_t>> ram_experts;
  int64_t ram_expert_count = 0;
  uint64_t staging_bytes = 0;
  uint64_t card_expert_bytes = 0;
  uint64_t resident_expert_bytes = 0;
  // Placement.
  std::vector<VmmRange> vmm_ranges;
  std::vector<CUmemGenericAllocationHandle> staging_handles;
  uint8_t* pinned_base = nullptr;
  uint64_t pinned_bytes = 0;
  std::vector<uint8_t*> ram_slots;
  bool spill_active = false;
  uint64_t vram_keep = 0;
  uint64_t vram_reserve = 0;
  uint64_t vram_reserve_auto = 0;
  bool asleep = false;
  bool wedged = false;
  bool started = false;
  // Expert copies in the card's spare memory (experts are named by id = layer x E + expert).
  std::vector<uint64_t> copy_slot;  // per expert: its copy's or loan's address, 0 for none
  std::vector<float> heat, heat_bias, heat_weight;
  std::vector<uint64_t> heat_rank;
  std::vector<uint64_t> copy_list;  // the experts with a copy, in arena order
  int64_t copy_budget = 0;
  bool shortage_changed = false;
  // A cache growth met a device-memory shortage since the last growth that succeeded.
  bool growth_shortage_reported = false;
  uint8_t* copy_arena = nullptr;
  std::vector<uint64_t> copy_starts, copy_ends;
  uint64_t copy_granule = 0;
  uint64_t copy_arena_bytes = 0;
  std::vector<CUmemGenericAllocationHandle> copy_handles;
  uint64_t copy_epoch = 0;
  bool copies_frozen = false;
  std::vector<int32_t> copies_per_layer;
  // Loans of copies into the prompt arena: the experts on loan and a byte per expert.
  std::vector<uint64_t> loans;
  std::vector<uint8_t> loaned;
  // The prompt path's idle arena and staging lent to hot RAM experts between prompt reads.
  void* prompt_arena = nullptr;
  uint64_t prompt_arena_bytes = 0;
  void* staging_view = nullptr;  // every staging granule mapped once more, in order
  uint64_t staging_view_bytes = 0;
  int32_t loan_state = 0;  // 0 not set up, 1 ready, -1 setting up failed
  bool loan_replan = true;
  struct PlannedLoan {
    uint64_t id = 0;
    uint64_t address = 0;
  };
  std::vector<PlannedLoan> loan_plan;
  uint64_t loan_uploaded = 0;
  int64_t loan_commit_at = -1;
  bool loan_upload_open = false;
  bool loan_broken = false;
  cudaStream_t loan_stream = nullptr;
  cudaEvent_t loan_event = nullptr;
  uint64_t* loan_table_host = nullptr;
  std::vector<uint64_t> wide_chunk_copies;
  bool serving_done = false;

  bool set_prompt_arena(void* arena, uint64_t bytes);
  bool plan_loans(int64_t position);
  bool upload_loans(uint64_t budget);
  bool commit_loans(cudaStream_t stream, int64_t position);
  bool recall_loans(cudaStream_t stream, const std::string& label);
  bool drain_loan_upload();
  // Copies a layer's RAM experts (the needed ones, or all) into its staging slots.
  bool prompt_stage_layer(int32_t layer, const std::vector<uint8_t>* needed, cudaStream_t stream, bool all,
                          bool from_copies);
  int32_t cpu_slot_count(int32_t layer) const;
  // 0 granted, 1 not possible, 2 failed.
  int32_t loan_for_wide_chunk(uint64_t bytes);
  bool loan_expert_memory(uint64_t bytes);
  model::Result serving_start();
  int32_t measure_copy_budget();
  bool on_loan(int32_t layer, int32_t expert) const;
  // The loans' stream, event, page-locked table and staging view, freed before the staging granules.
  void free_loan_resources();
  // Memory lent to the image encoder: card slabs (by their range) moved to RAM, copies given back.
  struct ImageLoan {
    int32_t range = 0;
    void* host = nullptr;
  };
  std::vector<ImageLoan> image_loans;
  int64_t image_borrowed_copies = 0;
  uint64_t image_budget_before = 0;
  double image_lend_ms = 0;
  // The image encoder with `--vision`; null without it.
  std::unique_ptr<vision::ArenaVisionHost> vision;
  // Gpu-mode peer: the second card's experts; per expert its slot there, or -1.
  std::unique_ptr<core::PeerExperts> peer;
  std::vector<int32_t> peer_slot_of;
  std::vector<int32_t> peer_count, peer_first;
  std::vector<void*> peer_maps;  // per layer on the second card: E local indexes or -1
  struct PeerBuffer {
    int32_t device = 0;
    void* data = nullptr;
  };
  std::vector<PeerBuffer> peer_buffers;
  uint64_t peer_expert_bytes = 0;
  uint64_t peer_arena_layers = 0;
  double link_rates[4] = {};
  bool link_rates_read = false;
  bool link_rates_warned = false;
  bool peer_arena_done = false;

 private:
  void* plan_typed(const std::string& name, uint64_t values, uint32_t type, uint64_t element, const char* type_name,
                   core::LoadPlan& plan, int32_t file, std::string& error, void* destination);
  model::Result card_plan(core::LoadPlan& plan, int32_t file, int64_t ctx, uint64_t& on_gpu);
};

// `bytes` rounded up to whole blocks of both expert types (and 16 bytes).
uint64_t align_expert_bytes(int32_t gate_up_type, int32_t down_type, uint64_t bytes);

// The indexes of the non-zero flags, highest first.
std::vector<int32_t> flagged_indexes_desc(const std::vector<uint8_t>& flags);

// The read-past pad behind a layer's experts: the larger MMQ row pad of its two types, at least 16.
uint64_t expert_pad(const InklingLayer& layer, int64_t n_embd, int64_t n_ff);

// The device bytes of the prompt path: its workspace for 4096 rows plus 32 MiB.
uint64_t prompt_path_bytes(const InklingGeometry& geometry, bool with_features);

// The 47 slots of a prompt lane's workspace, cut from a base for a chunk of rows.
struct PromptWorkspace {
  static constexpr int kSlots = 47;
  // Fills `slots` from `base` (null: null slots, the length still summed) and returns the
  // length. The FP4 fit is checked only when some layer runs the NVFP4 chain; a failed check
  // throws std::logic_error with its message.
  static uint64_t carve(void* base, void** slots, const InklingGeometry& geometry, int64_t rows, bool with_features);
  // Carves from `base` and, on `stream`, fills the pair index (slot 45) with 0..K x rows - 1 and
  // clears the sort outputs (slots 36-38); false when a queued step failed.
  static bool recarve(void* base, void** slots, const InklingGeometry& geometry, int64_t rows, bool with_features,
                      cudaStream_t stream);
};

// The product chain of a prompt layer's routed experts by the weight types (gate/up, down),
// the width E, the expert hidden width F and the expert count N: NVFP4 for 40/40 with E 2304,
// F 1152 and N at most 1024; MXFP8 for 46/46 with E and F multiples of 128 and N at most 1024;
// the MMQ products otherwise.
enum class ExpertChain { mmq, nvfp4, mxfp8 };
ExpertChain prompt_expert_chain(int32_t gate_up_type, int32_t down_type, int64_t width, int64_t hidden,
                                int64_t experts);

// Whether a prompt layer's expert products need MMQ tiles: every layer but those of the MXFP8
// chain (46/46, E and F multiples of 128, N at most 1024).
bool prompt_needs_mmq_tiles(int32_t gate_up_type, int32_t down_type, int64_t width, int64_t hidden,
                            int64_t experts);
// True, with the type prepared, when the MMQ code has a tile for `type` at `rows` output rows on
// every card; else false with "the prompt path's MMQ has no tile for type <type> at <rows> rows".
bool check_prompt_mmq_tile(int32_t type, int64_t rows, std::string& error);

// A new, empty InklingModel, as the adapter hands it out.
std::unique_ptr<model::LoadedModel> make_model();

}  // namespace trevik::models::inkling2
