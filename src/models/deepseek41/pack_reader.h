// The deepseek41 pack reader: the meta's geometry, the tensor table, the per-layer expert layout,
// where the vision and drafter sections lie, and the description of the Engram table; beside it
// the check of a read pack against the fixed widths of the family's layer kernels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pack/pack_file.h"
#include "pack/tensor_info.h"

namespace trevik::models::deepseek41 {

// One layer's routed experts in the "experts" section.
struct LayerExperts {
  uint32_t gate_up_type = 0;
  uint32_t down_type = 0;
  uint64_t offset = 0;     // inside the "experts" section
  int64_t blob_bytes = 0;  // one expert
};

// The hashed n-gram embedding table and how tokens index it.
struct EngramSpec {
  bool present = false;
  uint64_t offset = 0;  // file offset of the table's section
  uint64_t rows = 0;
  uint32_t type = 20;
  uint32_t row_bytes = 144;
  uint32_t row_values = 256;
  std::vector<int32_t> engram_layers;
  int32_t ngram_size = 4;
  int32_t heads_per_ngram = 8;
  int32_t pad_token = 2;
  std::vector<int32_t> token_map;
  std::vector<int64_t> layer_multipliers;
  std::vector<int64_t> head_vocab_sizes;
  std::vector<int64_t> head_offsets;
};

struct DsPack {
  pack::PackFile pack;
  int32_t layers = 0;
  int32_t width = 0;
  int32_t vocab = 0;
  uint32_t head_count = 0;
  uint32_t key_length = 0;
  uint32_t rope_dims = 0;
  uint32_t q_lora_rank = 0;
  uint32_t sliding_window = 0;
  uint32_t output_group_count = 0;
  uint32_t output_lora_rank = 0;
  int32_t experts = 0;
  int32_t experts_used = 0;
  int32_t expert_ffn = 0;
  int32_t shared_experts = 0;
  float expert_weights_scale = 1.0f;
  float rms_eps = 1e-20f;
  float hc_eps = 1e-6f;
  uint32_t sinkhorn_iters = 20;
  uint32_t indexer_heads = 0;
  uint32_t indexer_key_length = 0;
  uint32_t indexer_top_k = 0;
  float rope_freq_base = 10000.0f;
  float compress_rope_freq_base = 160000.0f;
  int64_t context_length = 0;
  float rope_scale = 16.0f;
  float beta_fast = 32.0f;
  float beta_slow = 1.0f;
  int32_t rope_train_context = 65536;
  std::vector<float> swiglu_clamp_exp;
  std::vector<float> swiglu_clamp_shexp;
  std::vector<int32_t> compress_ratios;
  pack::TensorMap tensors;
  std::vector<LayerExperts> layer_experts;
  pack::PackSection experts_section;
  pack::PackSection vision_section;
  pack::PackSection drafter_section;
  EngramSpec engram;

  // Opens and checks the pack at `path` and fills `out` from its defaults. False with one
  // message (most begin with the path); `out` is then partly filled and not to be used.
  static bool read(const std::string& path, DsPack& out, std::string& error);
  const pack::TensorInfo* find_tensor(const std::string& name) const;
};

// The bytes of an Engram row of n values of a type: 0 for a type outside the table, n not
// positive or not whole blocks.
uint64_t engram_row_bytes(uint32_t type, int64_t n);

// Checks a read pack against what the layer kernels are built for (a width of 5120, 64 heads of
// 512, a query latent of 1280, 8 output groups of 1024, an indexer of 32 heads of 128 keeping
// 512, compress ratios of 0 to 2, one ratio per layer group and none on layers 0 and 1, F32 or
// BF16 routers over a multiple of 32 experts up to 512), every tensor's bytes against its type and
// shape, and every layer's expert blob against the grouped kernels' layout. Empty when the pack
// fits, else the first misfit naming the key or tensor, its value and the expected one.
std::string kernel_fit_error(const DsPack& pack);

}  // namespace trevik::models::deepseek41
