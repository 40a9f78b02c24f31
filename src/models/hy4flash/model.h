// The loaded hy4flash model: what its sessions share (the pack and its hyper-parameters, the
// dense weights on their cards, the token embedding rows in host memory, the Engram table
// reader, the DFly2 drafter's weights, the split of the layers over one or two cards) and the
// loading half of its start: the pack read, the dense tensors placed and planned with their
// conversions, the drafter loaded on the head card, the context sized and the Engram table
// opened, after the check that the pack holds every tensor the layer blocks read; then the
// sessions, each card's KV pool and, through the first session's settle, the expert tiers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/expert_tier.h"
#include "kernels/cpu/expert_pool.h"
#include "model/batch_session.h"
#include "model/loaded_model.h"
#include "model/split_hooks.h"
#include "model/tier_peer_hooks.h"
#include "models/hy4flash/dfly_weights.h"
#include "models/hy4flash/pack_reader.h"
#include "models/hy4flash/split.h"
#include "ngram/ple_reader.h"
#include "platform/gpu/device_array.h"
#include "vision/vision_host.h"

namespace trevik::models::hy4flash {

struct Scratch;
class Session;

struct Hy4Tensor {
  void* data = nullptr;
  int32_t type = 0;  // stored type id
  uint64_t bytes = 0;
  int32_t card = 0;
  std::vector<int64_t> shape;
};

class Hy4Model : public model::LoadedModel, public model::SplitHooks {
 public:
  Hy4Model() = default;
  ~Hy4Model() override;
  Hy4Model(const Hy4Model&) = delete;
  Hy4Model& operator=(const Hy4Model&) = delete;

  const model::ModelFacts& info() const override { return facts; }
  int64_t max_context() const override { return max_context_; }
  model::Result plan(const model::LoadRequest& request, model::LoadPlan& plan, model::SessionList& sessions) override;
  model::Result finish_load(const model::LoadRequest& request, model::SessionList& sessions) override;
  std::string card_text(int32_t card) override;
  model::PeerHooks* peer_hooks() override;

  model::SplitSpec split_spec(const core::GpuCards& cards) override;
  bool place_split(const std::vector<int32_t>& starts, const std::vector<int32_t>& devices,
                   std::string& error) override;
  std::string part_text(uint64_t part) override { return split.part_text(part); }

  // The loading half of `plan`: everything up to the sessions.
  model::Result place_weights(const model::LoadRequest& request, model::LoadPlan& plan);
  // The free bytes of each part's card less the reserve kept outside the KV pool.
  model::Result size_pools();

  const Hy4Tensor* tensor(const std::string& name) const;
  // "blk." + layer + "." + name, or null when the pack has no such tensor.
  const Hy4Tensor* layer_tensor(int layer, const char* name) const;
  // The token's embedding row as floats (n_embd of them); false outside the vocabulary.
  bool embedding_row(int32_t token, float* out) const;
  uint64_t expert_blob_stride() const;
  // What the expert tier of part k's card (0 or 1) is opened with.
  core::ExpertTierSpec tier_spec(int k);
  bool is_split() const { return split.second_card >= 0; }
  int32_t last_card() const { return is_split() ? split.second_card : main_card; }

  Hy4Pack pack;
  model::ModelFacts facts;
  std::map<std::string, Hy4Tensor> dense;
  std::vector<uint8_t> embd_rows;
  int32_t embd_type = 0;
  int pack_fd = -1;
  std::string pack_path;
  model::LoadRequest request;
  core::GpuCards cards;
  std::string diag_dir;
  int64_t max_context_ = 8192;
  int32_t draft_length = 0;
  bool kv_fp8 = false;
  bool kv_f32 = false;
  // A cap on the rows of a prompt chunk (--diag-rows; 0: the prompt set's rows).
  int32_t chunk_setting = 0;
  int32_t main_card = 0;
  Hy4Split split;
  std::unique_ptr<DflyWeights> dfly;
  std::unique_ptr<ngram::PleReader> engram;
  // The in-engine image encoder (empty unless started with --vision), on the main card.
  vision::VisionHost vision;
  std::shared_ptr<kernels::cpu::ExpertPool> cpu_pool;  // shared by the two cards of a split
  uint64_t pool_budget[2] = {0, 0};
  uint64_t device_bytes = 0;

  // Per card: the expert tier and the two mapped host tables of the rows it exchanges.
  struct TierRecord {
    std::shared_ptr<core::ExpertTier> tier;
    std::unique_ptr<model::TierPeerHooks> hooks;  // the tier as the model's peer hooks
    void* in_rows = nullptr;
    void* out_rows = nullptr;
  };
  TierRecord tiers[2];
  core::KvPoolBudget kv_pools[2];
  std::shared_ptr<Scratch> scratch[2];
  int64_t drafter_slot_bytes = 0;
  model::LoadPlan* plan_active = nullptr;
  model::GraphCache graph_cache;
  std::vector<Session*> graph_sessions;
  std::set<const void*> pinned_pools;

 private:
  const model::LoadRequest* active_request_ = nullptr;
};

}  // namespace trevik::models::hy4flash
