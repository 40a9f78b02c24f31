// The hy4flash pack reader: the checks that a .trevik pack holds a hy4flash model this engine
// runs, and the record of its hyper-parameters, per-layer attention kinds, tensor directory,
// routed-expert layout, Engram table and the sections the model reads later; beside it the
// reader of the DFly2 drafter's description.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "models/hy4flash/dfly_config.h"
#include "pack/json.h"
#include "pack/pack_file.h"
#include "pack/tensor_info.h"

namespace trevik::models::hy4flash {

// The widest Engram row the Engram kernels hold (values, one byte each).
inline constexpr int32_t kEngramMaxRowValues = 128;

struct Hy4ExpertLayer {
  bool present = false;
  int32_t gate_type = 0;  // gate and up
  int32_t down_type = 0;
  uint64_t offset = 0;      // within the "experts" section
  uint64_t blob_bytes = 0;  // one expert
};

struct Hy4Params {
  int32_t layers = 0;
  int32_t n_embd = 0;
  int32_t n_vocab = 0;
  int32_t ffn_length = 0;
  int32_t leading_dense = 0;
  int32_t q_lora_rank = 0;
  int32_t kv_lora_rank = 0;
  int32_t key_length_mla = 0;
  int32_t value_length_mla = 0;
  int32_t rope_dims = 0;
  int32_t expert_count = 0;
  int32_t expert_used = 0;
  int32_t expert_ffn_length = 0;
  int32_t expert_shared = 0;
  int32_t expert_latent = 0;
  float expert_weights_scale = 1.0f;
  float rms_eps = 1e-5f;
  float hc_eps = 1e-6f;
  float hc_magnitude = 2.0f;
  int32_t hc_count = 4;
  int32_t sliding_window = 512;
  float rope_base = 10000000.0f;
  float rope_base_swa = 10000.0f;
  int32_t indexer_heads = 0;
  int32_t indexer_key_length = 0;
  int32_t indexer_top_k = 0;
  int32_t indexer_kpool = 0;
  bool kpool_select_tail = true;
  int64_t context_length = 0;
  std::vector<int32_t> head_counts;
  std::vector<bool> window_layers;
  std::vector<bool> indexed_layers;
  std::vector<float> swiglu_clamp;
  pack::TensorMap tensors;
  std::vector<Hy4ExpertLayer> expert_layout;
  pack::PackSection experts_section;
  bool has_engram = false;
  int64_t engram_offset = 0;
  uint64_t engram_rows = 0;
  uint32_t engram_row_bytes = 0;
  int32_t engram_row_values = 0;
  std::vector<int32_t> engram_layers;
  int32_t ngram_size = 3;
  int32_t heads_per_ngram = 8;
  int32_t engram_pad_token = 0;
  std::vector<uint64_t> engram_multipliers;
  std::vector<uint64_t> engram_head_sizes;
  std::vector<uint64_t> engram_head_offsets;
  std::vector<int32_t> engram_token_map;
  pack::PackSection mmproj_section;
};

struct Hy4Pack {
  pack::PackFile file;
  Hy4Params hp;
};

struct Dfly2Tensor {
  uint64_t offset = 0;  // absolute file offset
  uint64_t bytes = 0;
  std::vector<uint64_t> shape;  // rows first
};

struct Dfly2Meta {
  bool valid = false;
  DflyConfig config;
  std::vector<int32_t> target_kv_layers;
  std::vector<int32_t> target_index_layers;
  std::map<std::string, Dfly2Tensor> tensors;
};

// Opens the pack, checks it and fills `out`. False with the reason in `error`; `out` is then
// partly filled and not to be used.
bool read_hy4_pack(const std::string& path, Hy4Pack& out, std::string& error);

// Reads the meta's "dfly2" object (tensor offsets are relative to the "dfly" section, which
// starts at `dfly_offset`). True with `valid` false when `dfly2` is not an object.
bool read_dfly2_meta(const pack::JsonValue& dfly2, uint64_t dfly_offset, Dfly2Meta& out, std::string& error);

// The number of layers whose window-layer bit is not set.
int32_t indexed_layer_count(const Hy4Params& hp, int32_t first = 0, int32_t count = -1);

}  // namespace trevik::models::hy4flash
