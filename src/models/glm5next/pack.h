// The glm5next pack as loaded: its geometry (every number the forward, the caches and the tiers
// size themselves by), the tensor table, the expert sections and layouts, and the drafter's pool
// of small dense tensors. The readers refuse a pack whose meta does not describe a glm5next
// model this engine can run, naming the pack path and the offending value.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pack/pack_file.h"
#include "pack/tensor_info.h"

namespace trevik::models::glm5next {

// One layer of an expert layout; blob_bytes 0: the layer has no routed experts.
struct GlmExpertLayer {
  int32_t gate_up_type = 0;
  int32_t down_type = 0;
  uint64_t offset = 0;
  uint64_t blob_bytes = 0;
};

class GlmPack;

struct GlmGeometry {
  int32_t block_count = 0;
  int32_t nextn_predict_layers = 0;
  int32_t leading_dense_block_count = 0;
  int32_t embedding_length = 0;
  int32_t vocab_size = 0;
  int32_t head_count = 0;
  int32_t key_length = 0;
  int32_t value_length = 0;
  int32_t q_lora_rank = 0;
  int32_t kv_lora_rank = 0;
  int32_t kda_head_dim = 0;
  int32_t conv_kernel = 0;
  float kda_gate_lower_bound = 0.0f;
  int32_t indexer_head_count = 0;
  int32_t indexer_key_length = 0;
  int32_t indexer_top_k = 0;
  int32_t indexer_kpool = 0;
  int32_t expert_count = 0;
  int32_t expert_used_count = 0;
  int32_t expert_shared_count = 0;
  int32_t expert_ff = 0;
  int32_t ff = 0;
  int32_t expert_shared_ff = 0;  // 0: users take expert_ff
  float expert_weights_scale = 2.5f;
  int32_t hc_count = 4;
  float hc_epsilon = 1e-6f;
  float rms_epsilon = 1e-5f;
  float norm_epsilon = 1e-5f;
  std::vector<float> swiglu_clamp_exp;    // one per block, or empty
  std::vector<float> swiglu_clamp_shexp;  // one per block, or empty
  int32_t sinkhorn_iterations = 20;
  bool index_share_mtp = true;
  int64_t context_length = 0;
  std::vector<int32_t> layer_kinds;  // 0 KDA, else MLA; one per block

  // Blocks 0 .. main_layers() - 1 are the main stack; block main_layers() is the drafter.
  int32_t main_layers() const { return block_count - nextn_predict_layers; }
  // A layer past the kinds list counts as KDA.
  bool is_mla(int32_t layer) const;
  // The layer's expert clamp; 0 beyond the list.
  float clamp_exp(int32_t layer) const;
  // Floats of the forward's window workspace for a window of `rows` rows at context C.
  uint64_t workspace_floats(uint64_t context, int64_t rows) const;
  // The device bytes the forward holds on the card outside a window.
  uint64_t forward_bytes(const GlmPack& pack, bool with_snapshot) const;
};

class GlmPack {
 public:
  // Reads the pack's meta, tensor table, expert layouts and drafter pool; false with a text that
  // starts with the pack path (or a section's name).
  static bool read(const std::string& path, GlmPack& out, std::string& error);

  bool read_expert_layout(const std::string& section, int32_t layers, int32_t experts,
                          std::vector<GlmExpertLayer>& out, std::string& error) const;
  bool read_pool_index(const std::string& index_section, const std::string& pool_section,
                       pack::TensorMap& out, std::string& error) const;

  // "blk.<block>.<name>" in the tensor table or in the drafter pool table, or null.
  const pack::TensorInfo* find_block_tensor(int32_t block, const std::string& name) const;
  const pack::TensorInfo* find_pool_tensor(int32_t block, const std::string& name) const;

  // The main layout's layer i, all zero beyond the list.
  GlmExpertLayer main_layer(int32_t layer) const;

  // Over the main layout's layers with blob bytes (the MoE layers): the bytes of one expert
  // place (the largest blob rounded up to whole blocks of every type in use, 16 at least), 0
  // without MoE layers.
  uint64_t expert_stride() const;
  // The read-past padding the prompt products need after an expert place, 16 at least.
  uint64_t mmq_pad_bytes() const;
  // Every MoE layer can run through the prompt MMQ products (gate and up back to back).
  bool has_prompt_moe() const;
  // The prompt MoE's staging bytes on the card, 0 without a prompt MoE.
  uint64_t prompt_moe_bytes() const;

  pack::PackFile file;
  GlmGeometry geometry;
  pack::TensorMap tensors;
  std::vector<GlmExpertLayer> expert_layout;
  pack::PackSection experts;
  pack::PackSection mtp_experts;
  std::vector<GlmExpertLayer> drafter_layout;
  pack::PackSection mtp_dense;
  pack::TensorMap pool;
};

}  // namespace trevik::models::glm5next
