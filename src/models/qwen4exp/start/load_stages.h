// The qwen4exp load stages the family's chain runs, first stage first, and the helpers beside
// them that later stages and the serve engine share. Each stage fills its part of the Context,
// keeps what it made in its frame and calls the next stage (`next_stage`).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/expert_profile.h"
#include "models/qwen4exp/context.h"
#include "models/qwen4exp/serve/probe_adapt.h"
#include "models/qwen4exp/stages.h"

namespace trevik::pack {
struct DenseTensors;
}
namespace trevik::models::qwen4exp {
struct NativeState;
}

namespace trevik::models::qwen4exp::generate {

// The family's chain, set-up first, dispatch last.
const StageList& family_stages();

// Reads the geometry, RoPE, the load plan and its readers, the verify-window rule, the token
// embedding, the skip set and the expert profile.
int setup(Context& c);
// The prompt reserve, the layer split, the main card's dense set and the arena's bytes.
int layer_plan(Context& c);
// Reports the main card, checks the runtime and this build's kernels against it and opens the
// host-side expert source (the resident arena, or the mapped experts with --mmap-experts).
int gpu_report(Context& c);
// Checks a further card of a layer split before its weights go onto it: visible, initialised,
// its free memory readable. False with the reason.
bool card_preflight(int32_t index, std::string& error);
// "CUDA<card>: <call>: <the runtime's text for code>"; answers false.
bool cuda_call_error(std::string& error, int card, const char* call, int code);
// Sizes and creates CUDA0's VRAM expert cache and the batch windows' rows.
int cache_size(Context& c);
// The VRAM the prompt path's share of the experts takes on the peer card: the share for the
// options' prompt chunk when serving with a peer card, else 0.
unsigned long long prompt_peer_share_bytes(const Options& o, const ModelGeometry& g);
// Queues the profiled experts into the cache slots and registers the slot-0 check.
int cache_fill(Context& c);
// The RAM check, the byte totals, the dense arena, the hyper-connection copies, the native and
// int8 projections, the image position table, the control vectors and the context check.
int weights(Context& c);
// The per-layer-embedding table and its binding into the main session, the image encoder of a
// server that encodes pictures itself, and the parts buffer.
int ple_vision(Context& c);
// Binds the six blk.1.ple_* tensors of the dense map into the session: the key (its own BF16
// rows, or its data range and native form), the four weights and the F16 conv1d. The refusal's
// text, "" when bound.
std::string ple_bind_tensors(const pack::DenseTensors& tensors, NativeState& state);
// The native key forms the PLE block reads (Q2_0, Q8_0, IQ3_XXS, IQ4_XS).
bool ple_key_native_type(int32_t type);
// The main session, the KV window, the slot sessions, the LM head and the logits buffer.
int sessions(Context& c);

// The profile pairs re-ordered for the peer's share (the serve engine re-orders a profile that
// "PROBE adapt" reads the same way).
using serve::split_by_ratio;

// The prompt path's VRAM a card keeps back (MiB) for a prompt chunk; split layers without a
// profile add the expert ring of a chunk from 1024 tokens.
int64_t prompt_reserve_mib(int64_t chunk, bool profile_in_use, bool split_layers, uint64_t largest_blob);
// A card's room for the layer split from its free bytes: free less the prompt reserve, the VRAM
// reserve, the later stages' keep and `extra_mib`, never below 0.
int64_t card_room(uint64_t free_bytes, int64_t prompt_mib, int64_t reserve_mib, bool later_stage, bool two_card_extra,
                  int64_t stage_extra_mib, int64_t extra_mib);
// True for a dense-index name that a card running layers [first, end) leaves out.
bool outside_layers(const std::string& name, int64_t first, int64_t end);

// The refusal of experts that do not fit in pinnable RAM ("" when they fit or the figure is
// unknown).
std::string pinnable_ram_refusal(uint64_t expert_bytes, bool known, uint64_t pinnable);
// The image position table: for P = max_context + 64 positions and min(max(running, 1), 8) + 1
// rows, P x rows entries of three int32, entry j holding j mod P three times.
std::vector<int32_t> image_position_table(int64_t max_context, int32_t max_running);
// What everything but the experts takes on the cards.
struct WeightSizes {
  uint64_t dense = 0, int8 = 0, hc = 0, head = 0, native = 0, drafter = 0;
  bool head_twice = false;  // split layers with the MTP drafter drafting: the drafter's own head
};
uint64_t weight_byte_total(const WeightSizes& s);

// The stage of a layer split that runs `layer`: the leading split points at most the layer (0, the
// main card, also without a split).
int stage_of_layer(const std::vector<int64_t>& split_points, int64_t layer);
// The layers [first, end) of every stage after the main card's: split point i to split point
// i + 1, the last to the model's layer count.
std::vector<std::pair<int64_t, int64_t>> stage_ranges(const std::vector<int64_t>& split_points, int64_t layers);
// The ranked pairs of each stage (index 0: the main card), rank order kept.
std::vector<std::vector<core::ExpertPair>> divide_pairs(const std::vector<core::ExpertPair>& pairs,
                                                        const std::vector<int64_t>& split_points);
// A later stage's PCIe share: the main card's, or from its probed rate unless the experts are
// fixed for diagnosis.
double stage_pcie_frac(double main_frac, double rate_gbps, bool fixed_experts);

// The KV streaming window in cells (0: off): 32768 without slots, else 4096, kept only when
// serving a model with routed experts on one card without --kv-resident or --vram-elastic and
// below the context.
int64_t kv_window_cells(int32_t slots, bool serve, bool split, int64_t experts, bool kv_resident, bool vram_elastic,
                        int64_t max_context);
// Why the configured slots are off ("" when they run).
std::string slots_off_reason(int32_t slots, bool serve, bool same_card_split);
// Prints "kv [KIND ]CARD NOW TOKENS max(NOW, FULL)" under the tag "trevik load".
void kv_load_line(const std::string& card, uint64_t now, int64_t tokens, const std::string& kind, uint64_t full);

// The batch window's rows: max(draft length, min(8 x slots, 256), 2).
int32_t window_rows_for(int32_t slots, int32_t draft_length);
// The same unless an explicit row count is above 0.
int32_t window_row_capacity(int32_t explicit_rows, int32_t slots, int32_t draft_length);

// What the automatic expert-cache sizing weighs (bytes unless named otherwise).
struct CacheSizeInputs {
  int64_t free = 0;  // CUDA0 free memory when the sizing starts
  bool serve = false;
  int32_t slots = 0;  // serve slots
  bool solo_slot = false;
  bool modules_eager = false;  // CUDA_MODULE_LOADING is exactly "EAGER"
  int32_t reserve_mib = 700;   // --vram-reserve-mib
  bool reserve_given = false;
  int64_t chunk = 0;  // --prefill
  bool profile = false;
  int64_t pairs = 0;               // profiled pairs
  int64_t prompt_reserve_mib = 0;  // the layer plan's
  int64_t gdn_main_bytes = 0;      // the GDN split's bytes on CUDA0 (with a peer card)
  int64_t snapshot_bytes = 0;      // one state snapshot (serving with a prompt cache, no split)
  int64_t head = 0;                // the draft head
  int64_t slot = 0;                // the largest blob (rounded up to 256 with a profile)
  int64_t experts_total = 0;
  int32_t draft_length = 0;  // the draft length
  int64_t extra_slot_bytes = 0;
  int64_t chunk256_bytes = 0;  // the prompt buffers of a 256-token chunk
  int64_t session_bytes = 0;   // the session at --max-context (for the refusal's hint)
  int64_t max_context = 0;
  bool resident_copy = false;  // a resident RAM copy of the experts is configured
  int64_t map_cost = 0;        // VRAM that mapping 1 GiB of pinned host memory costs
};

// A line the sizing prints: 0 info ("trevik generate"), 1 warning, 2 warning of the tag
// "trevik", 3 error.
struct SizingLine {
  int kind = 0;
  std::string text;
};

struct CacheSizePlan {
  int64_t slots = 0;
  int32_t rows = 0;             // the batch windows' rows
  int64_t batch_row_bytes = 0;  // 0 unless windows are pipelined
  int32_t reserve_mib = 0;      // the reserve in force (lowered once when it leaves too few slots)
  bool reserve_lowered = false;
  int64_t module = 0, after = 0, total_fixed = 0, prompt_mib = 0;
  std::vector<SizingLine> lines;
};

// The automatic slot count and batch rows.
CacheSizePlan plan_auto_cache(const CacheSizeInputs& in);
// An explicit slot count on split cards, lowered to what CUDA0 holds beside the prompt buffers
// and the reserve (a warning line when lowered).
int64_t split_explicit_slots(int64_t count, int64_t free, int64_t prompt_mib, int32_t reserve_mib, int64_t slot,
                             std::vector<SizingLine>& lines);
// Sized slots of the profiled pairs in rank order (each blob rounded up to 256) within
// min(avail, slots x slot); `fit_alone` the pairs that fit in `avail` alone.
std::vector<uint64_t> sized_slots(const std::vector<core::ExpertPair>& pairs, const std::vector<uint64_t>& layer_blobs,
                                  int64_t avail, int64_t slots, int64_t slot, int64_t& fit_alone);
// max(figure - floor, 0), less one part in 37 of it when page tables need room.
uint64_t ram_above_floor(uint64_t figure, uint64_t floor, bool page_tables);

}  // namespace trevik::models::qwen4exp::generate
