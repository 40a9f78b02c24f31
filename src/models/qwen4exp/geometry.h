// The qwen4exp hyper-parameters, their reader and checks, the three shapes the family's
// kernels are built for and the process-wide index of the shape in use.
#pragma once

#include <cstdint>
#include <string>

#include "model/model_adapter.h"

namespace trevik::models::qwen4exp {

// Every field defaults to the value the kernels are built for; an absent key keeps it.
struct ModelGeometry {
  int64_t hidden = 2560;
  int64_t layers = 48;
  int64_t attn_interval = 4;
  int64_t gdn_state = 128;
  int64_t gdn_groups = 16;
  int64_t gdn_value_heads = 48;
  int64_t conv_kernel = 4;
  int64_t conv_channels = 10240;   // (gdn_value_heads + 2 gdn_groups) gdn_state
  int64_t gdn_value_width = 6144;  // gdn_value_heads gdn_state
  int64_t heads = 24;
  int64_t kv_heads = 2;
  int64_t head_width = 256;
  int64_t indexer_heads = 4;
  int64_t indexer_width = 128;
  int64_t indexer_top_k = 2048;
  int64_t compress_ratio = 4;
  int64_t rope_dims = 64;
  int64_t hc_count = 4;
  int64_t hc_rank = 320;
  bool no_int8_out_proj = false;  // set from the options when the model starts
  bool no_hc_down = false;
  int64_t experts = 512;  // 0: a dense model
  int64_t expert_width = 640;
  int64_t experts_used = 10;
  bool expert_weights_norm = true;
  bool gate_silu = false;
  int64_t ple_layer = 1;
  int64_t ple_width = 160;
  int64_t ple_eos = 248044;
};

// The vocabulary rows of every qwen4exp model.
inline constexpr int64_t kVocabRows = 248320;
// The rows the start asks of the token embedding: kVocabRows, or in the host flavour the value of
// TREVIK_HOST_VOCAB_ROWS when it is a positive number (tests keep their packs small with it).
int64_t vocab_rows();
// The side of the square picture the image encoder's warm-up encodes: 2048. In the host flavour
// TREVIK_HOST_WARMUP_SIDE (1 to 2048) asks for a smaller one, as the stand-in runs the encoder's
// 16384 patch rows on CPU threads.
int32_t image_warmup_side();

// Fills the geometry from the pack's metadata; the problems found joined by "; ", empty when
// the geometry is accepted.
std::string read_geometry(const model::GgufFile& gguf, ModelGeometry& geometry);
// The built shape the geometry matches (0 flash, 1 moe, 2 a3b), -1 for none.
int geometry_index_of(const ModelGeometry& geometry);
// Stores the geometry's built shape as the native one when it has one (the one index the kernel
// launchers read, `kernels::native_geometry`); answers the index.
int set_native_geometry(const ModelGeometry& geometry);
// The built shape the family's kernel launchers use; 0 before a model starts.
int native_geometry();

}  // namespace trevik::models::qwen4exp
