// A gemma4 pack as the loaded model works from it: the family's hyper-parameters read from the
// meta's gguf_kv, the attention geometry of every layer, the tensor table, the per-layer expert
// layout and the two sections read besides the tensors ("experts" and "vision/mmproj"). The
// read checks that the geometry is one the family's kernels run. Read-only after loading.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pack/json.h"
#include "pack/pack_file.h"
#include "pack/tensor_info.h"

namespace trevik::models::gemma4 {

// The attention geometry of one layer.
struct LayerGeometry {
  int heads = 0;
  int kv_heads = 0;
  int head_dim = 0;
  int rope_pairs = 0;  // rotated pairs of a head
  int window = 0;      // positions a sliding layer attends to; 0 for a global layer
  bool shared_kv = false;  // the layer's values are its keys
};

struct Gemma4Params {
  int n_layer = 0;
  int n_embd = 0;
  int n_vocab = 0;
  int n_ff = 0;
  int n_head = 0;
  int n_head_kv = 0;
  int n_head_kv_full = 0;
  int head_dim = 0;
  int head_dim_full = 0;
  int window = 0;
  bool shared_kv = false;
  float rms_eps = 0;
  float rope_base = 0;
  float rope_base_swa = 0;
  float partial_rotary = 0;
  float softcap = 0;
  float embed_scale = 0;
  int n_expert = 0;
  int n_expert_used = 0;
  int n_ff_expert = 0;
  int image_token_id = 0;
  int image_tokens = 0;
  int64_t context_length = 0;
  std::vector<bool> sliding;  // set: a sliding layer
  bool has_assistant = false;
  int a_n_layer = 0;
  int a_n_embd = 0;
  int a_n_ff = 0;
  int a_n_head = 0;
  int a_draft_tokens = 0;
  std::vector<bool> a_sliding;

  LayerGeometry layer(int index) const;

  // The memory budget's estimates (bytes), with `kv_fp8` 1 for FP8 caches, else FP16: the caches
  // of one conversation of `positions` positions with its rings, logits and spare; the NVFP4
  // MLP's window GEMM workspace {bytes, flag words}; the sessions' shared scratch with the
  // prompt path's buffers.
  uint64_t session_kv_bytes(int64_t positions, int kv_fp8) const;
  std::pair<uint64_t, uint64_t> mlp_gemm_workspace(uint64_t mlp_width, bool mlp_nvfp4) const;
  uint64_t shared_bytes(uint64_t mlp_width, bool mlp_nvfp4, int64_t positions, int kv_fp8, bool any_mxfp8,
                        bool pool) const;
};

// One layer's routed experts inside the "experts" section.
struct ExpertLayoutRow {
  int gate_type = 0;
  int up_type = 0;
  uint64_t offset = 0;      // of the layer's first blob inside the section
  uint64_t blob_bytes = 0;  // of one expert
};

// The limits of the attention and expert layouts the family's kernels run.
inline constexpr int kMaxQueryHeads = 32;
inline constexpr int kMaxGroup = 16;
inline constexpr int kMaxExperts = 256;
inline constexpr int kMaxExpertsUsed = 16;

struct Gemma4Pack {
  pack::PackFile pack;
  Gemma4Params params;
  pack::TensorMap tensors;
  std::vector<ExpertLayoutRow> expert_layout;
  pack::PackSection experts;
  pack::PackSection projector;

  // Fills the record from the pack at `path`; false with one message in `error`. The record is
  // not to be used after a failure.
  bool read(const std::string& path, std::string& error);
  const pack::TensorInfo* find_tensor(const std::string& name) const;

 private:
  // Helpers over meta.gguf_kv; each puts "gemma4." in front of the key. The required lookup
  // records the first key that is absent.
  const pack::JsonValue* gguf_kv_required(const std::string& key);
  double gguf_kv_number(const std::string& key);
  const pack::JsonValue* gguf_kv_optional(const std::string& key) const;

  const pack::JsonValue* gguf_kv_ = nullptr;
  std::string first_missing_;
};

// A meta number as a 32-bit integer: truncated toward zero inside [-2^31, 2^31), else -2^31.
int meta_int(double value);
// The same with 64 bits.
int64_t meta_int64(double value);

}  // namespace trevik::models::gemma4
