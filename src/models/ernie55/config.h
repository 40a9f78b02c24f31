// The ernie55 pack as the family reads it: the hyper-parameters of the meta's gguf_kv object,
// the main tensor table, the per-layer layout of the expert blobs and the description of the
// DSpark drafter. read_pack fills ErnieConfig and refuses every geometry the family's kernels
// do not implement; the model, its sessions, the drafter and the kernels read its fields.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pack/json.h"
#include "pack/pack_file.h"
#include "pack/tensor_info.h"

namespace trevik::models::ernie55 {

// One tensor of a pack table; its offset is absolute in the file.
using PackTensor = pack::TensorInfo;
using PackTensorMap = std::map<std::string, PackTensor>;

// One layer's expert blobs: the layer's experts occupy [offset, offset + n_expert x stride)
// of the "experts" section. Layers without a layout line stay absent with all fields 0.
struct ErnieExpertLayer {
  bool present = false;
  int32_t gate_up_type = 0;
  int32_t down_type = 0;
  uint64_t offset = 0;
  uint64_t stride = 0;
};

// The DSpark drafter's description; the defaults stand when the pack has no drafter.
struct ErnieDsparkMeta {
  bool present = false;
  int32_t layers = 0;
  int32_t block_size = 7;
  int32_t noise_token_id = 1024;
  int32_t markov_rank = 256;
  int32_t window = 128;
  float rope_theta = 8000000.0f;
  std::vector<int32_t> target_layers;
  PackTensorMap tensors;  // offsets absolute
  uint64_t experts_offset = 0;  // absolute
  uint64_t experts_bytes = 0;
  int32_t n_expert = 0;
  uint64_t blob_bytes = 0;
  uint64_t stage_stride = 0;
};

struct ErnieConfig {
  pack::PackFile pack;
  int32_t block_count = 0;
  int32_t first_k_dense_replace = 1;
  int32_t n_embd = 0;
  int32_t n_ff = 0;
  int32_t n_vocab = 0;
  int64_t n_ctx_train = 0;
  float rms_eps = 1e-6f;
  int32_t sliding_window = 128;
  std::vector<int32_t> compress_ratios;  // > 0: an HCA layer of that ratio, <= 0: MLA-DSA
  int32_t n_head = 64;
  int32_t n_head_kv = 1;
  int32_t key_length = 512;
  int32_t value_length = 512;
  int32_t q_lora_rank = 1024;
  int32_t kv_lora_rank = 512;
  int32_t output_group_count = 8;
  int32_t output_lora_rank = 1024;
  int32_t rope_dim = 64;
  float rope_freq_base = 8000000.0f;
  float compress_rope_freq_base = 160000.0f;
  float rope_scaling_factor = 16.0f;
  float rope_beta_fast = 32.0f;
  float rope_beta_slow = 1.0f;
  int32_t rope_orig_ctx = 65536;
  int32_t mla_n_head = 64;
  int32_t mla_q_lora_rank = 1024;
  int32_t mla_kv_lora_rank = 512;
  int32_t mla_qk_nope_dim = 192;
  int32_t mla_qk_rope_dim = 64;
  int32_t mla_v_head_dim = 256;
  int32_t indexer_n_head = 64;
  int32_t indexer_key_length = 128;
  int32_t indexer_top_k = 2048;
  int32_t n_expert = 512;
  int32_t n_expert_used = 10;
  int32_t n_expert_shared = 1;
  int32_t expert_ff_length = 2048;
  int32_t expert_latent_length = 2048;
  bool expert_weights_norm = true;
  float expert_gate_softcap = 4.0f;
  float expert_up_softcap = 25.0f;
  int32_t hc_count = 4;
  int32_t hc_sinkhorn_iterations = 20;
  float hc_eps = 1e-6f;
  bool has_flashindexer = false;
  PackTensorMap tensors;
  std::vector<ErnieExpertLayer> expert_layout;  // block_count entries
  pack::PackSection experts_section;
  ErnieDsparkMeta dspark;

  // Device bytes the drafter will take with `cache_slots` experts cached per stage: its tensors
  // (markov_w1 stays in host memory; F32 routers at half their bytes), the stage caches and
  // 256 MiB of rings and buffers.
  uint64_t dspark_device_bytes(int32_t cache_slots) const;
};

// Opens the pack, checks that it is an ernie55 pack the kernels implement and fills `cfg`.
// On false `error` holds the message (the pack path first) and `cfg` is not to be used.
bool read_pack(const std::string& path, ErnieConfig& cfg, std::string& error);

// Typed readers of a meta object's member. Each fails when the member is absent or of the
// wrong kind, with error = context + message + key.
bool meta_bool(const pack::JsonValue& object, const std::string& key, bool& out, const std::string& context,
               std::string& error);
bool meta_float(const pack::JsonValue& object, const std::string& key, float& out, const std::string& context,
                std::string& error);
bool meta_i64(const pack::JsonValue& object, const std::string& key, int64_t& out, const std::string& context,
              std::string& error);
bool meta_i32(const pack::JsonValue& object, const std::string& key, int32_t& out, const std::string& context,
              std::string& error);
// The integer word as the JSON reader keeps it (exact beyond 2^53); a negative integer and a
// number written with a fraction or an exponent are refused like a missing one.
bool meta_u64(const pack::JsonValue& object, const std::string& key, uint64_t& out, const std::string& context,
              std::string& error);
bool meta_i32_list(const pack::JsonValue& object, const std::string& key, std::vector<int32_t>& out,
                   const std::string& context, std::string& error);
bool meta_i64_list(const pack::JsonValue& object, const std::string& key, std::vector<int64_t>& out,
                   const std::string& context, std::string& error);

// True when value equals required, else error = path + ": unsupported NAME=VALUE (kernels
// require REQUIRED)".
bool check_equal(int value, int required, const char* name, const std::string& path, std::string& error);

// Bytes of one MXFP4 expert of latent width L and feed-forward width F: gate and up rows of L
// values, down rows of F values.
uint64_t mxfp4_expert_bytes(int64_t latent, int64_t ff);

}  // namespace trevik::models::ernie55
