// The loaded model of both qwen35 names: it owns what the sessions share (the dense model,
// the per-card weight blocks, the page-locked token embedding, the routed-experts block) and
// the tensor table and load plans used while the pack is read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dense/config.h"
#include "dense/model.h"
#include "dense/records.h"
#include "model/loaded_model.h"
#include "model/split_hooks.h"
#include "pack/gguf.h"
#include "pack/load_plan.h"
#include "pack/pack_file.h"
#include "pack/tensor_info.h"

namespace trevik::models::qwen35 {

// One card's device allocation for the tensors of its part.
struct WeightBlock {
  void* base = nullptr;
  uint64_t capacity = 0;
  uint64_t used = 0;
};

// The prompt layers a peer card holds in gpu-mode peer.
struct PromptSplitRecord {
  int32_t device = -1;
  int32_t first_layer = 0;
  int32_t end_layer = 0;
  int32_t host_memory = 0;
  uint64_t bytes = 0;
};

class Loaded final : public model::LoadedModel, public model::PeerHooks, public model::SplitHooks {
 public:
  Loaded() = default;
  ~Loaded() override;

  // LoadedModel
  const model::ModelFacts& info() const override { return facts; }
  model::Result plan(const model::LoadRequest& request, core::LoadPlan& plan,
                     model::SessionList& sessions) override;
  model::Result finish_load(const model::LoadRequest& request, model::SessionList& sessions) override;
  std::string card_text(int32_t card) override;

  // PeerHooks
  bool open_peer(uint64_t card, int32_t device, std::string& error) override {
    (void)card;
    (void)device;
    (void)error;
    return true;
  }
  int64_t card_room(uint64_t card) override;
  model::PeerNeed peer_need() override;
  bool peer_place(const model::PeerPlacement& plan, std::string& error) override;
  std::string main_text() override { return "every layer and its cells"; }

  // SplitHooks: per-layer figures of a layer split, its placement and what each part holds.
  model::SplitSpec split_spec(const model::GpuCards& cards) override;
  bool place_split(const std::vector<int32_t>& starts, const std::vector<int32_t>& devices,
                   std::string& error) override;
  std::string part_text(uint64_t part) override;

  // The first check of a load on several cards: refuses what the gpu mode cannot run, then plans
  // the layer split (gpu-mode split) or the peer share (gpu-mode peer).
  bool check_gpu_mode(const pack::GgufFile& gguf, const dense::Config& config, const dense::ModelSettings& settings,
                      const dense::BlockDrafterWeights& drafter_shape, const model::LoadRequest& request,
                      std::string& error);

  // Weight blocks and placement.
  bool reserve_block(const pack::GgufFile& gguf, const dense::ModelSettings& settings, int first, int end,
                     std::string& error);
  void* block_alloc(uint64_t bytes, const std::string& name, std::string& error);
  void* place_tensor(const pack::GgufFile& gguf, const pack::TensorInfo& tensor, std::string& error);
  void queue_copy(const pack::GgufFile& gguf, const pack::TensorInfo& tensor, void* address);
  bool place_experts(const std::string& path, const dense::Config& config, bool mtp, std::string& error);
  bool place_prompt_layers(const pack::GgufFile& gguf, const dense::Config& config,
                           const model::GpuCards& cards, std::string& error);
  void queue_section_copy(const pack::PackSection& section, uint64_t offset);

  // Tensor readers.
  const pack::TensorInfo* find_tensor(const std::string& name, int32_t type, uint64_t count,
                                      std::string& error);
  void* load_vector(const pack::GgufFile& gguf, const std::string& name, uint64_t count, std::string& error);
  bool load_linear(const pack::GgufFile& gguf, const std::string& name, int64_t rows, int64_t cols,
                   dense::Linear& out, std::string& error);
  bool read_layer(const pack::GgufFile& gguf, const dense::Config& config, int32_t layer, dense::Layer& out,
                  std::string& error);
  bool read_moe_ffn(const pack::GgufFile& gguf, const dense::Config& config, const std::string& prefix,
                    int32_t layer, dense::Layer& out, std::string& error);
  bool read_block_drafter(const pack::GgufFile& gguf, dense::BlockDrafterWeights& drafter, int32_t n_embd,
                          int32_t n_layer, std::string& error);

  // Fills the tensor table from the pack's tensor directory (a name met twice keeps the later entry).
  void read_tensor_table(const pack::GgufFile& gguf);
  // The load: plan's body.
  bool plan_load(const model::LoadRequest& request, core::LoadPlan& plan, std::string& error);

  model::ModelFacts facts;
  std::unique_ptr<dense::Model> model;
  pack::TensorMap tensors;
  std::map<int32_t, WeightBlock> weight_blocks;
  int64_t block_allocs = 0;
  uint64_t queued_bytes = 0;
  void* embedding_host = nullptr;
  uint64_t embedding_bytes = 0;
  bool moe = false;
  void* experts_block = nullptr;
  uint64_t expert_layer_bytes = 0;
  core::LoadPlan main_plan;
  core::LoadPlan side_plan;
  core::LoadPlan* active_plan = &main_plan;
  int32_t main_plan_file = 0;
  int32_t side_plan_file = 0;
  int32_t split_at = 0;
  std::vector<uint64_t> part_bytes;
  std::vector<int32_t> part_bounds;
  uint64_t split_bytes = 0;
  PromptSplitRecord prompt_split;
  int32_t peer_first_layer = 0;
  // The running load, valid only while plan runs (the split and peer hooks read them).
  struct PlanRefs {
    const pack::GgufFile* gguf = nullptr;
    const dense::Config* config = nullptr;
    const dense::ModelSettings* settings = nullptr;
    const dense::BlockDrafterWeights* drafter_shape = nullptr;
    const model::LoadRequest* request = nullptr;
  } plan_refs;
  const dense::Config* config_seen = nullptr;
  const model::LoadRequest* request_seen = nullptr;
};

// Whether a card part holding layers [first, end) loads the tensor.
bool tensor_in_part(const std::string& name, const dense::ModelSettings& settings, int first, int end);
// Empty when the dense kernels read a matrix of this type and shape, else why not.
std::string linear_type_error(const std::string& name, int32_t type, int64_t rows, int64_t cols);
// Reads and checks the block drafter's geometry and prepares its empty layers.
bool read_block_drafter_shape(const pack::GgufFile& gguf, dense::BlockDrafterWeights& drafter, int32_t n_embd,
                              int32_t n_layer, std::string& error);
// The settings of a load from the request and the pack.
dense::ModelSettings load_settings(const pack::GgufFile& gguf, int64_t max_context, int32_t sessions,
                                   int32_t spec, bool draft_wanted, bool vision, const std::string& kv,
                                   int64_t resident);

}  // namespace trevik::models::qwen35
