// The record the qwen4exp load stages share. Each stage keeps the objects it creates in its own
// frame, stores their addresses here and calls the next stage, so every object lives until the
// run ends and the chain unwinds. Pointers are null and values zero until their stage runs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/expert_profile.h"
#include "models/qwen4exp/geometry.h"
#include "models/qwen4exp/options.h"
#include "pack/dense_index.h"
#include "pack/pack_file.h"
#include "platform/gpu/gpu_cards.h"
#include "trevik/kernels/rope_scaling.h"

namespace trevik::core {
class LoadPlan;
class ExpertCache;
class ExpertSource;
class PeerExperts;
}
namespace trevik::kernels::cpu {
class ExpertPool;
}
namespace trevik::ngram {
class PleTable;
}
namespace trevik::vision {
struct GpuEncoder;
}
namespace trevik::pack {
class WeightLoader;
struct DenseTensors;
}

namespace trevik::models::qwen4exp {

class Int8TensorMap;
struct MtpDrafter;
class Dflash2Drafter;
namespace engine_local {
class LayerSplit;
class TierPeers;
}

// The pack's known sections ("dense", "dense.index", "experts", ... "vision/mmproj") and its path.
using ModelSections = pack::PackSections;

// The sections the expert tiers read.
struct ExpertSections {
  pack::PackSection experts;
  pack::PackSection dense_index;
  pack::PackSection layout;
};

namespace serve {
struct PromptStage;
}  // namespace serve

namespace generate {

struct SplitStage;
struct TokenHitPath;

// A step run after the weights are read; false with the reason ends the start.
using PostStep = std::function<bool(std::string& error)>;

struct StageList;

struct Context {
  // The set-up stage.
  core::LoadPlan* plan = nullptr;
  std::vector<PostStep>* post_steps = nullptr;
  pack::WeightLoader* loader = nullptr;
  ModelGeometry shape;
  int64_t top_k = 10;  // routed experts a token
  // Dense tensors the arena leaves out: another path serves them (native matrices, embedding, head).
  std::set<std::string>* skip_tensors = nullptr;
  std::vector<core::ExpertPair>* profile_pairs = nullptr;  // ranked, best first; empty without a profile
  double peer_hot_share = 0.0;  // the peer's --gpu-share when the pairs were re-ranked for it
  std::vector<core::ExpertPair>* profile_save_pairs = nullptr;  // the pairs when a profile is saved

  // The layer plan stage.
  bool profile_in_use = false;
  int64_t prompt_reserve_mib = 0;  // every card keeps it back for the prompt path
  // The room a card offers after the reserves (device -1: the current one).
  std::function<int64_t(int32_t device, bool later_stage, int64_t extra_mib)> stage_room;
  std::set<std::string>* skip_tensors_full = nullptr;  // the skip set before the main card's trim
  bool split_on = false;
  // Adds every dense-index tensor of a layer outside [first, end) to the set.
  std::function<void(int64_t first, int64_t end, std::set<std::string>& names)> skip_outside;
  std::set<std::string>* hc_skip = nullptr;  // hyper-connection matrices held only as 8-bit copies
  uint64_t dense_bytes = 0;                  // the dense arena's bytes

  // The weights stage (sizes 0 until it runs).
  uint64_t model_bytes = 0;   // weights and experts
  uint64_t expert_bytes = 0;  // every expert of every layer
  uint64_t weight_bytes = 0;  // everything but the experts; 0 when it could not be computed
  pack::DenseTensors* tensors = nullptr;
  void* weight_arena = nullptr;                     // the dense arena on the main card
  void* int8_block = nullptr;                       // the int8 projections of the main card's layers
  void* int8_scratch = nullptr;                     // one q8_1 column of 8192 values
  std::vector<int32_t>* image_positions = nullptr;  // the image position table's host copy
  void* image_positions_dev = nullptr;              // its device copy, null when not built
  std::string* cvec_state = nullptr;                // "0" without control vectors

  // The per-layer embeddings and image-encoder stage.
  ngram::PleTable* ple_table = nullptr;       // opened only for a model with per-layer embeddings
  vision::GpuEncoder* image_encoder = nullptr;  // loaded only for a server that encodes pictures itself
  float* parts_buffer = nullptr;              // top_k x hidden floats, zeroed

  // The sessions stage.
  void* native_state = nullptr;    // the main session's NativeState (made by the weights stage)
  void* head = nullptr;            // the NativeHead on CUDA0 for the final rows
  // With a layer split the final head is the last stage's: the drafter on CUDA0 reads a second
  // NativeHead there (null without a split or without a drafter).
  void* mtp_head = nullptr;
  float* logits = nullptr;         // n_vocab float32 logits
  std::vector<int64_t>* slot_tokens = nullptr;  // each slot's token capacity
  std::function<int(long long layer)> stage_of_layer;
  std::vector<std::unique_ptr<SplitStage>>* split_stages = nullptr;  // the further cards of a layer split
  SplitStage* head_stage = nullptr;                 // the stage that holds the LM head (the last)
  std::vector<core::ExpertPair>* all_pairs = nullptr;  // every ranked pair before the cards' division
  int64_t kv_window_cells = 0;     // the KV streaming window, 0 when streaming is off
  int64_t extra_slot_bytes = 0;    // CUDA0 VRAM of the slot sessions beyond the solo one
  bool solo_slot = false;          // slot 0 is the solo session
  // The main card's slot sessions' NativeStates, slot by slot (slot 0 the main session's when it
  // is the solo one); null without serve slots.
  std::vector<void*>* slot_states = nullptr;
  // Every card's slot sessions' NativeStates, card by card (CUDA0 first, then the split stages in
  // order; CUDA0's list is `slot_states`); null without serve slots.
  std::vector<std::vector<void*>>* slot_groups = nullptr;
  int64_t n_vocab = 0;             // rows of the LM head
  uint64_t draft_head_bytes = 0;   // the draft head's bytes when a drafter reads one, else 0
  MtpDrafter* mtp = nullptr;        // the MTP draft layer, null unless loaded
  Dflash2Drafter* dflash2 = nullptr;  // the DFlash 2 drafter, null unless loaded

  // The prompt pipeline's chunk buffers: bytes of a chunk of that many tokens (unset: 0).
  std::function<uint64_t(int64_t tokens)> prefill_chunk_bytes;

  // The GPU report stage.
  core::ExpertSource* expert_source = nullptr;  // null for a model without experts
  bool experts_mapped = false;                  // the experts are read through the mapped pack file

  // The expert-cache stages.
  core::ExpertCache* cache = nullptr;
  int64_t elastic_slots = 0;  // the cache's last slots that hold KV instead of experts
  std::function<unsigned long long()> peer_share_bytes;
  int64_t cached_bytes = 0;                    // profiled experts queued into the VRAM caches
  std::function<long long(int card)> split_room;  // VRAM a card keeps for split layers
  std::function<unsigned long long()> peer_room;  // the peer cards' free VRAM for experts

  // The token path.
  TokenHitPath* hit_path = nullptr;  // the GPU side of the pool's hand-off, null when it is off
  bool hit_path_on = false;          // armed, with a non-empty expert profile
  std::FILE* routing_dump = nullptr;  // --dump-routing, opened "wb"
  float* embedding_buffer = nullptr;  // one float row of the model width on the main card
  int32_t* sampler_output = nullptr;  // the drawn id
  std::vector<int64_t>* generated = nullptr;  // the one-shot run's ids
  double start_ms = 0.0;        // the run's start (steady clock)
  double prompt_ms = 0.0;       // the prompt read's milliseconds
  double first_token_ms = 0.0;  // time to the first token
  int64_t prompt_count = 0;     // tokens of the prompt (--tokens)
  int64_t first_prompt_id = -1;
  // Per (layer, expert), layer-major: the slot of the VRAM cache that serves its layer, -1 when
  // not in VRAM. Empty unless the hit path is on.
  std::vector<int32_t>* residency = nullptr;
  int32_t* residency_device = nullptr;  // the main card's copy
  // Copies the host table into a device table of its size; answers the CUDA error code.
  std::function<int(int32_t* device_table)> upload_residency;
  // Each split stage's card and its own copy of the same table (empty without a split or without
  // the table).
  std::vector<std::pair<int32_t, int32_t*>>* stage_residency = nullptr;

  // The peer tier (gpu-mode peer): card 1's experts (device -1 until opened), those of cards 2
  // and up, and the family's peer hooks that place them.
  core::PeerExperts* peer_experts = nullptr;
  std::vector<std::unique_ptr<core::PeerExperts>>* more_peer_experts = nullptr;
  engine_local::TierPeers* tier_peers = nullptr;

  // The resident plan.
  int32_t loan_percent = 90;   // the most of the main cache the prompt path may borrow
  int64_t chunk_ceiling = 16384;
  int64_t loan_chunk = 8192;   // the prompt chunk the loan is sized for
  int64_t kept_slots = -1;     // main-cache slots that stay with decoding; -1: no loan
  // The (layer, expert) pairs the split stages' caches hold in slots the prompt path does not
  // borrow (they need no RAM copy), and the blob bytes of those in slots it does.
  std::vector<std::pair<int32_t, int32_t>>* split_kept = nullptr;
  uint64_t split_lent_bytes = 0;
  kernels::cpu::ExpertPool* pool = nullptr;  // the CPU expert pool
  // The peer placement: 0 once the peer cards hold their experts, else the start's exit code
  // (the error line is printed). Unset: nothing to place.
  std::function<int()> place_peers;
  // The experts card 1 holds when they were placed in the resident plan (--peer-exclusive), and
  // their blob bytes.
  std::vector<std::pair<int32_t, int32_t>>* peer_pairs = nullptr;
  uint64_t peer_pair_bytes = 0;

  // run_engine.
  Options* options = nullptr;
  const std::string* ppl_base = nullptr;
  const std::string* ppl_out = nullptr;
  std::vector<core::GpuCard>* gpus = nullptr;
  ModelSections* sections = nullptr;
  pack::PackFile* pack = nullptr;
  pack::DenseIndexSources* dense_index = nullptr;
  ExpertSections* expert_sections = nullptr;
  bool prompt_split_wanted = false;  // --serve with a peer card whose kernels run the prompt layers
  // The prompt split's stages on the peer cards (null or empty: the split is off) and the count
  // of cards a split read runs on (0: off).
  std::vector<std::unique_ptr<serve::PromptStage>>* prompt_stages = nullptr;
  int32_t split_count = 0;
  // The first layer of each stage of the split (empty when off), and its summary: the layer
  // count, the first stage's first layer twice, and 1 when one stage reads on rates the start may
  // still tune (no --gpu-share, no --reproducible), else 0.
  std::vector<int32_t> split_firsts;
  int32_t split_summary[4] = {0, 0, 0, 0};
  std::vector<int64_t>* split_points = nullptr;  // first layer of each later stage of a layer split
  std::vector<int32_t>* split_cards = nullptr;   // CUDA device of each later stage
  bool split_same_card = false;                  // --diag-gpu-same: the split runs on the main card
  Int8TensorMap* int8_tensors = nullptr;
  engine_local::LayerSplit* layer_split = nullptr;
  bool split_layers = false;    // gpu-mode split over cards
  bool two_card_extra = false;  // two cards, MTP, serving, no running-slot count: a larger reserve
  int32_t stage_extra_mib = 0;
  bool drafting_off = false;  // --serve with --spec below 2 switched the drafters off
  kernels::RopeScaling* rope = nullptr;
  std::string* error = nullptr;
  double pcie_rate = 0.0;  // probed host-to-device GB/s, 0 when not probed

  // Where the chain stands: the stage list it runs and the index of the running stage.
  const StageList* stages = nullptr;
  size_t stage = 0;
};

}  // namespace generate
}  // namespace trevik::models::qwen4exp
