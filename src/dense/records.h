// The records a dense hybrid model is made of: one matrix, one layer, the block drafter,
// the weights as loaded and the settings a model is created with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pack/pack_file.h"

namespace trevik::dense {

// Weight type ids the dense runtime names.
inline constexpr int32_t kTypeF32 = 0;
inline constexpr int32_t kTypeQ8_0 = 8;
inline constexpr int32_t kTypeBF16 = 30;
inline constexpr int32_t kTypeNvfp4Blocks = 40;
inline constexpr int32_t kTypeF8E4M3 = 44;
inline constexpr int32_t kTypeNvfp4Planes = 45;
inline constexpr int32_t kTypeQ8Planes = 108;

// One matrix: `rows` outputs of `cols` inputs. type -1 marks an absent matrix.
struct Linear {
  int32_t type = -1;
  void* data = nullptr;
  int64_t rows = 0;
  int64_t cols = 0;
  void* scale = nullptr;      // per-tensor scale (F8_E4M3, NVFP4 planes)
  void* row_scale = nullptr;  // per-row scales (F8_E4M3 LM head only)
};

// One layer: a GDN layer uses attn_qkv, attn_gate and ssm_out, an attention layer the four
// attention matrices; both have the feed-forward block.
struct Layer {
  int32_t kind = 0;  // 1 full attention, 0 GDN
  void* attn_norm = nullptr;
  void* post_attention_norm = nullptr;
  Linear attn_qkv, attn_gate, ssm_out;
  void* ssm_alpha_beta = nullptr;
  void* ssm_dt_bias = nullptr;
  void* ssm_a = nullptr;
  void* ssm_conv1d = nullptr;
  void* ssm_norm = nullptr;
  Linear attn_q, attn_k, attn_v, attn_output;
  void* attn_q_norm = nullptr;
  void* attn_k_norm = nullptr;
  Linear ffn_gate, ffn_up, ffn_down;
  void* router = nullptr;
  void* experts_base = nullptr;
  void* expert_table = nullptr;
};

struct BlockDrafterLayer {
  void* attn_norm = nullptr;
  void* post_attention_norm = nullptr;
  void* attn_q_norm = nullptr;
  void* attn_k_norm = nullptr;
  void* attn_conv_base = nullptr;
  void* ffn_conv_base = nullptr;
  Linear attn_q, attn_k, attn_v, attn_output, ffn_gate, ffn_up, ffn_down, attn_conv, ffn_conv;
};

struct BlockDrafterWeights {
  uint8_t present = 0;
  int32_t block_size = 0;
  int32_t mask_token_id = 0;
  int32_t conv_group = 0;
  int32_t selector_rank = 0;
  int32_t selector_top_k = 0;
  int32_t sliding_window = 0;
  int32_t n_head = 0;
  int32_t n_head_kv = 0;
  int32_t head_dim = 0;
  float rope_freq_base = 0.0f;
  float rms_eps = 1e-6f;
  std::vector<int32_t> target_layers;
  std::vector<Linear> fc;
  void* hidden_norm = nullptr;
  void* norm = nullptr;
  std::vector<BlockDrafterLayer> layers;
  void* selector_hidden = nullptr;
  void* selector_pred = nullptr;
  void* selector_succ = nullptr;
  void* unary_scale = nullptr;
  void* corr_scale = nullptr;
};

struct Weights {
  std::vector<Layer> layers;
  void* token_embd = nullptr;  // device alias of the page-locked table
  void* output_norm = nullptr;
  Linear output;
  uint8_t has_mtp = 0;
  Linear mtp_fc;
  void* mtp_embed_norm = nullptr;
  void* mtp_hidden_norm = nullptr;
  void* mtp_output_norm = nullptr;
  Layer mtp_layer;
  BlockDrafterWeights block_drafter;
};

// The settings the load driver creates a model with.
struct ModelSettings {
  int64_t max_context = 0;
  int32_t sessions = 0;
  int32_t spec = 0;
  uint8_t draft_wanted = 0;
  int32_t drafter = 0;  // 0 none, 1 the MTP head, 2 the block drafter
  uint64_t host_bytes = 0;
  uint64_t device_bytes = 0;
  uint8_t vision = 0;
  uint8_t kv_int8 = 0;  // also set with kv_nvfp4
  uint8_t kv_nvfp4 = 0;
  uint8_t kv_k8v5 = 0;
  int64_t kv_resident = 0;
  uint8_t kv_pool = 0;
  int32_t first_layer = 0;
  int32_t end_layer = 0;  // below 1: the last layer
  pack::PackSection vision_section;
  std::string name;
};

// KV format codes.
inline constexpr int32_t kKvFp16 = 0;
inline constexpr int32_t kKvInt8 = 1;
inline constexpr int32_t kKvNvfp4 = 2;
inline constexpr int32_t kKvK8v5 = 3;

// The KV format code of the settings: k8v5, then nvfp4, then int8 (nvfp4 sets kv_int8 too).
inline int32_t kv_format(const ModelSettings& s) {
  if (s.kv_k8v5) return kKvK8v5;
  if (s.kv_nvfp4) return kKvNvfp4;
  if (s.kv_int8) return kKvInt8;
  return kKvFp16;
}

}  // namespace trevik::dense
