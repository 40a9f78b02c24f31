// The gemma4 loaded model: everything the sessions of one model share. Its plan reads the pack,
// places every dense weight on the card (the token embedding in mapped page-locked RAM), builds
// the rotary tables and the assistant drafter's weights, checks the card's memory and opens the
// expert tier; finish_load fills the tier, creates the sessions and sizes the KV pool. The model
// runs on the card that is current when plan starts and outlives its sessions.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/expert_tier.h"
#include "model/loaded_model.h"
#include "models/gemma4/attn.h"
#include "models/gemma4/offcard.h"
#include "models/gemma4/pack_meta.h"
#include "models/gemma4/picture.h"
#include "platform/gpu/device_array.h"

namespace trevik::models::gemma4 {

// One projection on the card: FP8 E4M3 rows, or NVFP4 planes, with F32 scales.
struct ProjWeights {
  void* weight = nullptr;
  float* scale = nullptr;
  uint64_t rows = 0;  // output features
  uint64_t cols = 0;  // input features
  bool nvfp4 = false;
};

struct LayerWeights {
  LayerGeometry geometry;
  RopeTab rope;
  float* attn_norm = nullptr;
  float* attn_q_norm = nullptr;
  float* attn_k_norm = nullptr;
  float* post_attention_norm = nullptr;
  float* ffn_norm = nullptr;
  float* post_ffw_norm = nullptr;
  float* layer_scalar = nullptr;
  ProjWeights attn_q, attn_k, attn_v, attn_output, ffn_gate, ffn_up, ffn_down;
  // With routed experts.
  float* post_ffw_norm_1 = nullptr;
  float* post_ffw_norm_2 = nullptr;
  float* pre_ffw_norm_2 = nullptr;
  float* router = nullptr;
  uint64_t expert_blob_bytes = 0;
  int expert_gate_type = 0;
  int expert_up_type = 0;
};

// The attention shape of a layer whose caches are FP8 (`kv_fp8`) or F16.
AttnShape attn_shape(const LayerGeometry& g, int kv_fp8);
// The preparation of a layer's projected query, key and value rows (Q floats a query row, K a key
// or value row) at `positions`, with the layer's norms and rotary tables; the caller adds the
// output and the cache segments.
Prep attn_prep_of(const LayerWeights& w, const float* q, const float* k, const float* v, int64_t Q, int64_t K,
                  const int32_t* positions, float eps, const AttnShape& shape);

// A drafter layer: it attends over the caches of the last main layer of its kind.
struct DrafterLayer {
  LayerGeometry geometry;
  int main_layer = -1;
  RopeTab rope;
  float* attn_norm = nullptr;
  float* attn_q_norm = nullptr;
  float* post_attention_norm = nullptr;
  float* ffn_norm = nullptr;
  float* post_ffw_norm = nullptr;
  float* layer_scalar = nullptr;
  ProjWeights attn_q, attn_output, ffn_gate, ffn_up, ffn_down;
};

struct DrafterWeights {
  int width = 0;
  uint64_t mlp_width = 0;
  ProjWeights pre_proj, post_proj, head;
  float* output_norm = nullptr;
  std::vector<DrafterLayer> layers;
};

// The scratch the sessions of one model share (see session.cpp).
struct Shared;
class PromptPath;

class Gemma4Model : public model::LoadedModel {
 public:
  Gemma4Model() = default;
  ~Gemma4Model() override;
  Gemma4Model(const Gemma4Model&) = delete;
  Gemma4Model& operator=(const Gemma4Model&) = delete;

  const model::ModelFacts& info() const override { return facts; }
  int64_t max_context() const override { return max_context_; }
  model::Result plan(const model::LoadRequest& request, core::LoadPlan& plan, model::SessionList& sessions) override;
  model::Result finish_load(const model::LoadRequest& request, model::SessionList& sessions) override;

  bool load_projection(const std::string& name, uint64_t rows, uint64_t cols, core::LoadPlan& plan, int32_t file,
                       ProjWeights& target, std::string& error, bool per_row_scale, bool nvfp4);
  float* load_vector(const std::string& name, uint64_t count, core::LoadPlan& plan, int32_t file,
                     std::string& error);
  void* device_alloc(uint64_t bytes);
  // A device block of the tensor's bytes and the plan's copy of them into it; null with
  // "out of device memory loading NAME" when the card has no room.
  void* place_tensor(const pack::TensorInfo& t, const std::string& name, core::LoadPlan& plan, int32_t file,
                     std::string& error);

  // The memory budget (see budget.cpp).
  uint64_t kv_bytes_per_position() const;
  uint64_t ring_bytes() const;
  uint64_t free_beyond_reserve() const;
  // The sum over layers of every layer's blob bytes rounded up to 256, and the largest of those.
  std::pair<uint64_t, uint64_t> expert_blob_stats() const;
  bool open_tier(const model::LoadRequest& request, uint64_t need, uint64_t free, core::LoadPlan& plan,
                 std::string& error);
  int32_t window_rows() const;
  bool offcard_active() const;

  bool any_mxfp8 = false;
  // The sessions' prompt path, owned by their shared scratch; null before the first session.
  PromptPath* prompt_path = nullptr;
  // The prompt path's buffers are lent to the image encoder now.
  bool buffers_lent = false;
  // With --vision: the image encoder, and the card bytes a request's pictures take beyond the
  // prompt path's buffers they borrow.
  std::unique_ptr<PictureEncoder> pictures;
  uint64_t picture_share = 0;
  // The encoder's two hooks around its region: the prompt path's buffers lent to it (false with
  // the reason when the card has no room even so, the buffers given back), and given back.
  bool lend_for_encoder(uint64_t need, std::string& error);
  void return_from_encoder();
  uint64_t vram_reserve = 0;
  std::unique_ptr<core::ExpertTier> tier;
  bool pool_mode = false;
  // The card's KV pool that the sessions of a server back their caches from.
  core::KvPoolBudget kv_pool;
  cudaStream_t stream = nullptr;
  uint64_t slot_floor_bytes = 0;
  uint64_t reserve_total = 0;
  std::unique_ptr<OffCardExperts> offcard;
  void* expert_rows = nullptr;
  int offcard_per_layer = 0;
  uint64_t largest_blob = 0;
  Gemma4Pack pack;
  model::ModelFacts facts;
  model::LoadRequest request;
  std::vector<LayerWeights> layers;
  std::vector<void*> device_blocks;
  void* embedding_host = nullptr;
  void* embedding_dev = nullptr;
  ProjWeights head;
  float* output_norm = nullptr;
  float* ones = nullptr;
  RopeTab rope_sliding, rope_global;
  uint64_t mlp_width = 0;
  bool mlp_nvfp4 = false;
  uint64_t weight_bytes = 0;
  int kv_fp8 = 0;
  int device = 0;
  int pack_fd = -1;
  int64_t max_context_ = 8192;
  std::unique_ptr<DrafterWeights> drafter;
  // The sessions hold the scratch; the model only finds it for the next session.
  std::weak_ptr<Shared> shared_scratch;

 private:
  // The plan's steps after the pack is read; the text without "gemma4: " unless it has it.
  bool plan_weights(core::LoadPlan& plan, int32_t file, std::string& error);
  bool plan_drafter(core::LoadPlan& plan, int32_t file, std::string& error);
  bool rotary_table(bool sliding_kind, int64_t positions, RopeTab& out, std::string& error);
  // The image encoder with --vision: loaded, warmed up, its hooks installed and its share of
  // the card logged; the text with "gemma4: " on failure.
  bool plan_vision(int64_t positions, std::string& error);
  model::Result plan_budget(const model::LoadRequest& request, core::LoadPlan& plan);
};

// The loader of one layer's vectors: the name prefix ("blk.3." or "assistant.blk.0.").
struct LayerTensorLoader {
  Gemma4Model& model;
  std::string prefix;
  core::LoadPlan& plan;
  int32_t file;
  std::string& error;

  float* load(const std::string& name, uint64_t count) { return model.load_vector(prefix + name, count, plan, file, error); }
};

}  // namespace trevik::models::gemma4
