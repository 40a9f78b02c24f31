// The loaded glm5next model: the pack as read, one device copy of every dense weight, the main
// and the drafter's expert tiers with their pinned host rows, the per-layer card layouts of the
// experts and a copy of the load request. Its plan reads the pack, plans the dense copies, opens
// the tiers and creates the one session; finish_load fills the tiers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/expert_tier.h"
#include "kernels/experts/native_expert_layout.h"
#include "model/loaded_model.h"
#include "model/tier_peer_hooks.h"
#include "models/glm5next/caches.h"
#include "models/glm5next/pack.h"

namespace trevik::models::glm5next {

// One dense weight on the model's card.
struct DenseTensor {
  std::string name;
  void* device = nullptr;
  int32_t type = 0;
  uint64_t bytes = 0;
  std::vector<int64_t> shape;
};

class GlmModel final : public model::LoadedModel {
 public:
  GlmModel();
  ~GlmModel() override;
  GlmModel(const GlmModel&) = delete;
  GlmModel& operator=(const GlmModel&) = delete;

  const model::ModelFacts& info() const override { return facts; }
  model::Result plan(const model::LoadRequest& request, model::LoadPlan& plan,
                     model::SessionList& sessions) override;
  model::Result finish_load(const model::LoadRequest& request, model::SessionList& sessions) override;
  model::PeerHooks* peer_hooks() override { return hooks.get(); }

  // Reads the pack and plans the dense copies; the text carries no family prefix.
  bool load(const std::string& path, model::LoadPlan& plan, std::string& error);
  const DenseTensor* dense_tensor(const std::string& name) const;

  bool check_expert_layouts(std::string& error);
  void check_drafter_block();
  core::ExpertTierSpec tier_spec() const;
  core::ExpertTierSpec drafter_tier_spec() const;
  // The room the main tier leaves on the card, from the model's copy of the request.
  core::TierBudgets tier_reserve() const;
  bool open_tier(model::LoadPlan& plan, std::string& error);
  bool open_drafter_tier(model::LoadPlan& plan, std::string& error);
  // The drafter block: the first next-n block.
  int32_t drafter_block() const { return pack.geometry.main_layers(); }

  GlmPack pack;
  model::ModelFacts facts;
  std::map<std::string, DenseTensor> dense;
  std::string pack_path;
  int32_t device = 0;
  int32_t pack_fd = -1;
  model::LoadRequest request;
  uint64_t session_cache_bytes = 0;
  uint64_t forward_fixed_bytes = 0;
  uint64_t dense_bytes = 0;
  std::shared_ptr<core::ExpertTier> tier;
  std::shared_ptr<core::ExpertTier> drafter_tier;
  std::unique_ptr<model::TierPeerHooks> hooks;  // the main tier as the model's PeerHooks
  void* expert_rows = nullptr;                  // pinned: U x E floats for up to 8 rows
  void* expert_rows_device = nullptr;
  void* peer_rows = nullptr;                              // pinned: up to 8 rows of E floats
  std::vector<kernels::NativeExpertLayout> card_layouts;  // one per main layer
  kernels::NativeExpertLayout drafter_layout;

 private:
  bool place(const pack::TensorInfo& t, model::LoadPlan& plan, int32_t file, std::string& error);
};

std::unique_ptr<GlmModel> make_glm_model();

// Whether a card layout was set (an unset one carries type ids -1).
inline bool layout_set(const kernels::NativeExpertLayout& l) {
  return l.gate_type >= 0 && l.blob_bytes > 0;
}

}  // namespace trevik::models::glm5next
