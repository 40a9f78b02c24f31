// The model geometry a native qwen4exp session is laid out from: the family's hyper-parameters
// under the names the native engine uses. Defaults are the 2560-wide "flash" shape.
#pragma once

#include <cstdint>
#include <string>

namespace trevik::models::qwen4exp {

struct NativeState;

// The byte counts of a conversation checkpoint's running state.
struct StateSizes {
  uint64_t gdn_all = 0;     // every GDN layer's running state
  uint64_t ple_state = 0;   // the PLE running state
  uint64_t pool_carry = 0;  // per attention layer: the indexer's carry
  uint64_t pool_sum = 0;
  uint64_t pool_word = 0;
};

struct StateGeometry {
  int64_t hidden = 2560;
  int64_t layers = 48;
  int64_t attn_interval = 4;  // layer i is an attention (QSA) layer when (i + 1) is a multiple of it
  int64_t ssm_state = 128;
  int64_t ssm_groups = 16;
  int64_t ssm_heads = 48;
  int64_t conv_kernel = 4;
  int64_t conv_channels = 10240;  // (ssm_heads + 2 ssm_groups) ssm_state
  int64_t value_width = 6144;     // ssm_heads ssm_state
  int64_t heads = 24;
  int64_t kv_heads = 2;
  int64_t head_dim = 256;
  int64_t idx_heads = 4;
  int64_t idx_dim = 128;
  int64_t idx_top_k = 2048;
  int64_t compress = 4;
  int64_t rope_dim = 64;
  int64_t hc_count = 4;
  int64_t hc_rank = 320;
  int64_t experts = 512;  // 0: a model without routed experts
  int64_t expert_ffn = 640;
  int64_t experts_used = 10;
  int64_t vocab = 248044;
  // The router renormalises its picks' weights ("qwen4exp.expert_weights_norm", on by default).
  uint8_t expert_weights_norm = 1;

  // The running-state sizes (session state; messages prefixed "conversation snapshot: ").
  bool sizes(StateSizes& out, std::string& error) const;
  // sizes, then the state's carve checked against the model and gdn_all cut to its GDN layers.
  bool check_carve(const NativeState& state, StateSizes& out, std::string& error) const;
  // The running-state bytes of layers [begin, end) (256 for an empty range).
  int64_t row_state_bytes(int64_t begin, int64_t end) const;
  // One GDN layer's recurrent state and convolution history, float32.
  int64_t gdn_state_bytes() const { return (ssm_state * ssm_heads * ssm_state + (conv_kernel - 1) * conv_channels) * 4; }
  int64_t attention_layers() const { return layers / (attn_interval < 1 ? 1 : attn_interval); }
  int64_t gdn_layers() const { return layers - attention_layers(); }

  // Whether layer i is an attention layer.
  bool attention_layer(int64_t i) const { return attn_interval != 0 && (i % attn_interval) + 1 == attn_interval; }
};

}  // namespace trevik::models::qwen4exp
