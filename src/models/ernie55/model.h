// The loaded ernie55 model: what its sessions and its drafter share (the pack's hyper-parameters
// and tables, the dense weights on the cards, the BF16 token table mapped in host memory, the
// per-card expert tiers, the CPU expert pool and the outcome of the layer split), its load plan,
// its context check, its layer split over two cards and its per-card expert tier specs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/expert_tier.h"
#include "model/loaded_model.h"
#include "model/split_hooks.h"
#include "model/tier_peer_hooks.h"
#include "models/ernie55/config.h"
#include "models/ernie55/dspark.h"
#include "platform/file.h"

namespace trevik::kernels::cpu {
class ExpertPool;
}

namespace trevik::models::ernie55 {

// One weight the plan placed on a card.
struct DeviceTensor {
  void* data = nullptr;
  int32_t type = 0;
  int64_t bytes = 0;  // on the card, without the read-past tail
  std::vector<int64_t> shape;
  int32_t card = 0;  // CUDA device
};

// One card's expert tier and its pinned host hand-off rows.
struct CardTier {
  std::shared_ptr<core::ExpertTier> tier;
  std::unique_ptr<model::TierPeerHooks> hooks;  // the tier as the model's PeerHooks
  void* h_x = nullptr;
  void* h_rows = nullptr;
};

// The result of check_context.
struct ContextCheck {
  int64_t context = 0;
  int64_t kv_bytes = 0;  // the startup cache of one session
  std::string error;     // empty when admitted
};

class ErnieModel final : public model::LoadedModel, public model::SplitHooks {
 public:
  ErnieModel() = default;
  ~ErnieModel() override;
  ErnieModel(const ErnieModel&) = delete;
  ErnieModel& operator=(const ErnieModel&) = delete;

  // LoadedModel
  const model::ModelFacts& info() const override { return facts; }
  int64_t max_context() const override { return context_limit; }
  model::Result plan(const model::LoadRequest& request, core::LoadPlan& plan, model::SessionList& sessions) override;
  model::Result finish_load(const model::LoadRequest& request, model::SessionList& sessions) override;
  model::PeerHooks* peer_hooks() override;
  std::string card_text(int32_t card) override;

  // SplitHooks
  model::SplitSpec split_spec(const model::GpuCards& cards) override;
  bool place_split(const std::vector<int32_t>& starts, const std::vector<int32_t>& devices,
                   std::string& error) override;
  std::string part_text(uint64_t part) override;

  // The tier spec of card 0 (the main card) or 1 (the second card of a layer split).
  core::ExpertTierSpec tier_spec(int card);

  const DeviceTensor* tensor(const std::string& name) const;
  // "blk.L.SUFFIX" of the table, or null.
  const DeviceTensor* layer_tensor(int layer, const std::string& suffix) const;
  // Widens the token's BF16 row into n_embd floats; false for an id outside the vocabulary.
  bool embedding_row(int token, float* out) const;
  // Bytes of one expert place: the largest layout stride rounded up to whole blocks of every
  // present layer's types (and 16 bytes).
  uint64_t expert_blob_stride() const;
  // Whether a drafter will be loaded for this request.
  bool wants_drafter(const model::LoadRequest& request) const;

  ErnieConfig cfg;
  model::ModelFacts facts;
  std::map<std::string, DeviceTensor> tensors;
  core::LoadPlan* loading_plan = nullptr;
  CardTier tiers[2];
  std::shared_ptr<kernels::cpu::ExpertPool> cpu_pool;
  model::GpuCards gpus;
  model::LoadRequest request;
  std::string model_path;
  std::optional<platform::MappedFile> embd_map;
  const uint16_t* embd_rows = nullptr;
  int32_t main_device = 0;
  int32_t pack_fd = -1;
  int32_t split_cut = 0;
  int32_t second_device = -1;
  std::vector<int64_t> card_bytes;
  std::vector<int64_t> card_free;
  std::vector<int64_t> split_layer_bytes, split_fixed_bytes, split_card_free;
  const model::LoadRequest* planning_request = nullptr;
  bool kv_fp16 = false;
  int64_t context_limit = 8192;
  int32_t session_count = 1;
  // The DSpark drafter, when the pack has one and speculation is on.
  std::unique_ptr<Dspark> dspark;
  bool dspark_loaded = false;
};

// The number of layers without compression (ratio <= 0).
int count_mla_layers(const std::vector<int32_t>& ratios);

// Admits a maximum context and sizes one session's startup cache (see the definition).
ContextCheck check_context(int64_t want, int64_t n_ctx_train, uint64_t free_per_session, int hca_layers,
                           int mla_layers, int ratio, int key_length, int mla_kv_lora_rank, int mla_qk_rope_dim,
                           int indexer_key_length, bool fp16, int sessions);
// The planning estimate of one layer's caches for one session at `context` positions.
int64_t layer_kv_bytes(bool mla, const ErnieConfig& cfg, bool fp16, int64_t context, int sessions);
// Whether layer `layer` keeps an MLA-DSA cache.
bool is_mla_layer(const ErnieConfig& cfg, int layer);
// The first compression ratio (at least 1), 128 when the list is empty.
int first_ratio(const ErnieConfig& cfg);
// Experts cached per drafter stage when --draft-experts was not given.
int auto_drafter_experts(const ErnieModel& model, const model::LoadRequest& request);
// Bytes a pack tensor takes on a card after the plan's conversions.
uint64_t tensor_card_bytes(const std::string& name, const PackTensor& t);
// Reads an F32 tensor in 256 KiB pieces and tells whether every value is exact in BF16.
bool read_f_tensor(int fd, uint64_t offset, uint64_t bytes, bool& bf16_exact, std::string& error);
// The built-in per-layer weights of the 42 MoE layers of the 512-expert model.
const std::vector<float>& ernie55_layer_weights();

// A new ErnieModel, as the adapter hands it out.
std::unique_ptr<model::LoadedModel> make_model();

}  // namespace trevik::models::ernie55
