// The loaded deepseek41 model: the pack as read, the dense tensors on the card, the Engram
// table reader, the settled context with its compressed caches, the sessions' KV pool and the
// load plan that creates them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/batch_session.h"
#include "model/loaded_model.h"
#include "model/split_hooks.h"
#include "model/tier_peer_hooks.h"
#include "core/expert_tier.h"
#include "models/deepseek41/context.h"
#include "models/deepseek41/kernels/encoder/image_encoder.h"
#include "models/deepseek41/kernels/engram.h"
#include "models/deepseek41/pack_reader.h"
#include "ngram/ple_reader.h"
#include "platform/gpu/device_array.h"
#include "vision/input/picture.h"
#include "vision/input/projector_file.h"

namespace trevik::models::deepseek41 {

// A dense tensor on a card. A BF16 router is kept as F32 (type 0) of twice the pack's bytes.
struct DeviceTensor {
  void* ptr = nullptr;
  uint32_t type = 0;
  int64_t bytes = 0;
  int32_t device = 0;
  std::vector<uint64_t> shape;
};

// The figures the layer operations and the prompt path size their device workspaces from.
struct DsGeometry {
  uint64_t width = 0;
  uint64_t experts_used = 0;
  uint64_t experts = 0;
  uint64_t expert_ffn = 0;
  uint64_t c24 = 24;
  uint64_t c8 = 8;
  uint64_t engram_values = 0;     // per token: (n-gram size - 1) x heads x 256
  uint64_t largest_blob = 0;      // of any layer, not rounded
  uint64_t engram_row_bytes = 0;  // per token: (n-gram size - 1) x heads x row bytes
  uint64_t session_fixed = 0;     // the fixed device bytes of one session
  uint64_t row_bytes = 10268;

  // The device bytes of one card's workspaces for n rows.
  uint64_t workspace_bytes(uint64_t rows) const;
};

// One card's KV pool: its bytes and, in the budget, the bytes the sessions have backed (the
// budget's limit follows `bytes` whenever a session backs its caches).
struct KvPool {
  uint64_t bytes = 0;
  core::KvPoolBudget budget;
  int32_t state = 2;
  int32_t owner = -1;
};

class DsModel;
struct CardScratch;
class DsparkDrafter;
class Session;

// One card's expert tier, shared by every session on the card: the tier with the hooks that
// place its second-card share, and the pinned, mapped hidden rows (64 rows of 5120 floats) and
// output rows (64 x k rows) that the CPU and the second card read and write.
struct CardTier {
  std::shared_ptr<core::ExpertTier> tier;
  std::unique_ptr<model::TierPeerHooks> hooks;
  void* in_rows = nullptr;
  void* out_rows = nullptr;
  CardTier() = default;
  CardTier(const CardTier&) = delete;
  CardTier& operator=(const CardTier&) = delete;
  ~CardTier();
};
struct IndexerWorkspace;

// The prompt path's host buffers: the expert ring and staging blocks, the activations, the mapped
// rows, the ids and the Engram staging. Pinned memory is page-locked; `pageable` and the lists
// are ordinary memory.
struct PromptHostBuffers {
  uint64_t stride = 0;  // the largest expert blob stride of any layer
  void* ring = nullptr;
  int32_t ring_slots = 0;
  void* stage_a = nullptr;
  void* stage_b = nullptr;
  void* activations = nullptr;
  void* mapped = nullptr;
  void* pageable = nullptr;
  int32_t chunk_rows = 0;
  std::vector<int32_t> ids;
  void* engram_stage = nullptr;
  std::vector<uint8_t> engram_rows[2];
  uint64_t engram_part = 0;
  // One session's picture buffers: the decoded picture and its patch rows, kept from one picture
  // to the next (a fixed pool, one record a session, never handed back).
  struct ImageBuffers {
    vision::RgbImage picture;
    std::vector<float> patch_rows;
  };
  std::vector<ImageBuffers> images;
  size_t images_used = 0;
  uint64_t pinned_bytes = 0;
  uint64_t host_bytes = 0;

  PromptHostBuffers() = default;
  PromptHostBuffers(const PromptHostBuffers&) = delete;
  PromptHostBuffers& operator=(const PromptHostBuffers&) = delete;
  ~PromptHostBuffers();

  bool allocate(const DsModel& model, int32_t ring_slots, int32_t sessions, bool vision, std::string& error);
  bool resize_ring(int32_t slots, std::string& error);
  // The next free record of the pool; null when every one is taken.
  ImageBuffers* take_image_buffers();
};

// The bytes of one expert blob rounded up to whole blocks of both its types (their least common
// multiple).
uint64_t expert_blob_stride(const LayerExperts& layer);

class DsModel final : public model::LoadedModel, public model::SplitHooks {
 public:
  DsModel();
  ~DsModel() override;
  DsModel(const DsModel&) = delete;
  DsModel& operator=(const DsModel&) = delete;

  const model::ModelFacts& info() const override { return facts; }
  int64_t max_context() const override { return context > 0 ? context : 8192; }
  model::Result plan(const model::LoadRequest& request, model::LoadPlan& plan,
                     model::SessionList& sessions) override;
  model::Result finish_load(const model::LoadRequest& request, model::SessionList& sessions) override;
  model::PeerHooks* peer_hooks() override { return nullptr; }
  std::string card_text(int32_t card) override;
  // What the sessions' batch windows share: two sessions batch only with the same one.
  model::GraphCache batch_cache;

  // The layer split over two cards.
  model::SplitSpec split_spec(const core::GpuCards& cards) override;
  bool place_split(const std::vector<int32_t>& starts, const std::vector<int32_t>& devices,
                   std::string& error) override;
  std::string part_text(uint64_t part) override;
  // The bytes of one part of a cut, from the split figures.
  int64_t split_part(int32_t cut_layer, int32_t part) const;

  // Context and caches.
  static std::vector<int32_t> cache_layer_ratios(int32_t layers, const std::vector<int32_t>& ratios);
  // The cache layer list of card 0 or 1.
  std::vector<int32_t> card_ratios(int32_t card) const;
  bool settle_context(int64_t requested, std::string& error);
  uint64_t card_cache_bytes(int32_t card) const;
  int64_t initial_positions(int64_t positions, int32_t card) const;

  // The expert tier of card 0 or 1.
  core::ExpertTierSpec tier_spec(int32_t card);

  // Opens the pack's vision projector; false with the reason (also when the pack has none).
  bool check_vision(vision::ProjectorFile& projector, std::string& error) const;

  // Dense weights.
  bool load_dense(model::LoadPlan& plan, bool ram, std::string& error);
  // The free bytes of card 0 or 1; false with the load's result set.
  bool card_free(int32_t card, uint64_t& free, model::Result& result) const;
  // The CUDA device of card 0 or 1.
  int32_t card_device(int32_t card) const;

  model::LoadPlan* loading_plan = nullptr;
  bool kv_fp16 = false;
  DsPack pack;
  model::ModelFacts facts;
  std::vector<int32_t> gate_up_types;  // per checked layer
  std::vector<int32_t> down_types;
  std::map<std::string, DeviceTensor> device_tensors;
  std::string diag_dump;
  std::string pack_path;
  int32_t diag_tier_ram = -1;
  // The most rows of one prompt chunk (at most the prompt path's 1,024; tests lower it).
  int32_t prompt_chunk_rows = 1024;
  // Chunks of this many rows or more run their routed experts as MMQ launches; shorter ones
  // through the tier's window procedure (tests lower it).
  int32_t prompt_mmq_rows = 512;
  // A prompt path of chunks this long reads their attention through the batched attention;
  // shorter chunks read it in the decode windows' pieces, to their bits (tests change it).
  int32_t prompt_batch_rows = 512;
  // A prompt read of at most this many rows keeps its prompt path for the next short read and
  // leaves the expert tiers whole; a longer one gives up their side slots (tests lower it).
  int32_t prompt_warm_rows = 2048;
  // A prompt read of this many rows or more borrows every VRAM slot of the tiers, and a short
  // tail after such a read gave way goes through decode windows (tests lower it).
  int32_t prompt_lend_rows = 4096;
  // A prompt read over two devices of this many rows or more gives each card a share of its
  // routed experts on the other (tests lower it).
  int32_t prompt_share_rows = 128;
  // A prompt chunk of this many routed rows (rows x experts per token) or more streams every
  // expert of its layers instead of launching the routed ones; 0: the engine's bound of 50,000
  // (tests lower it).
  int64_t prompt_stream_rows = 0;
  // The prompt path dequantizes Engram rows on the host even where the card's kernels take
  // their type (tests set it).
  bool prompt_engram_host = false;
  int32_t diag_tier_vram = -1;
  core::GpuCards cards;
  int32_t main_device = 0;
  int32_t cut = 0;
  int32_t second_device = -1;
  int32_t drafter_card = 0;
  int64_t drafter_bytes = 0;
  int64_t drafter_head_bytes = 0;
  std::vector<int64_t> part_bytes;
  std::vector<uint64_t> card_free_bytes;
  model::SplitSpec split;
  const model::LoadRequest* request_in_split = nullptr;
  int32_t layer_ranges[4] = {0, 0, 0, 0};
  model::LoadRequest request;
  KvPool kv_pools[2];
  // Per card what its sessions share: the window scratch and the indexer workspace (the first
  // session of a card makes them).
  std::weak_ptr<CardScratch> card_scratch[2];
  std::weak_ptr<IndexerWorkspace> indexer_workspace[2];
  // The DSpark drafter the sessions hold (the first session that drafts makes it).
  std::weak_ptr<DsparkDrafter> drafter;
  // The session whose prompt path is kept warm between its reads (null: none). One set of prompt
  // workspaces at a time: another session's set-up has this one drop its path first. The sessions
  // set and clear it.
  Session* prompt_holder = nullptr;
  CardTier card_tiers[2];
  int64_t context = 0;
  int pack_fd = -1;
  int pack_fd2 = -1;
  std::unique_ptr<ngram::PleReader> engram_reader;
  // The Engram hash parameters of the pack's Engram layers (empty lists without a table).
  Engram engram;
  PromptHostBuffers host;
  uint32_t cards_ready = 0;
  ProductHandleBoxOwner encoder_handle;
  std::shared_ptr<kernels::cpu::ExpertPool> pool;
};

// The layers a split may cut in front of: the cache layers 2, 8, 14 and 20 below the count.
std::vector<int32_t> cut_candidates(int32_t layers);
// The device bytes of the pack's DSpark drafter; with `draft_experts` of 1 or more and the
// drafter's profile in `profile_dir`, its expert tensors count that many experts.
bool drafter_bytes(const DsPack& pack, int32_t draft_experts, const std::string& profile_dir, int64_t& bytes,
                   std::string& error);

// The fixed device bytes of one session for the cache format.
uint64_t session_fixed_bytes(bool fp16);
// The bytes of a tensor on the GPU: 0 for the two embedding tables, twice the bytes of a BF16
// router, else the pack's bytes.
int64_t gpu_tensor_bytes(const std::string& name, const pack::TensorInfo& info);
// The dense tensor of a name, null when absent.
const DeviceTensor* tensor(const DsModel& model, const std::string& name);
// One row of token_embd.weight read from the pack and decoded into `width` floats.
bool read_embedding_row(const DsModel& model, int32_t id, std::vector<float>& out, std::string& error);
DsGeometry geometry(const DsModel& model);
// The dense tensor "blk.<layer>.<suffix>", null when absent.
const DeviceTensor* layer_tensor(const DsModel& model, int32_t layer, const char* suffix);

// Creates one session of the model (its settle opens the card's expert tier).
bool make_session(std::unique_ptr<model::ModelSession>& out, DsModel& model, std::string& error);

}  // namespace trevik::models::deepseek41
