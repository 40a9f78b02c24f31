// The inkling2 pack: everything the family reads of a .trevik pack before any weight moves
// (the hyper-parameters, the two drafters' settings, the tensor directory, the routed-expert
// layout and the sections the model reads later), and the refusal of every geometry other
// than the one Rizuvov 2 geometry this engine runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pack/json.h"
#include "pack/pack_file.h"
#include "pack/tensor_info.h"

namespace trevik::models::inkling2 {

// The most routed experts a layer may have (the routing kernels' plan) and the loop
// controllers' ranks: multiples of 16 up to 128.
inline constexpr int32_t kMaxExperts = 256;
inline constexpr int32_t kMaxGateRank = 128;

// One run of one layer in the looped forward.
struct Visit {
  int32_t layer = 0;
  int32_t pass = 0;   // 0 for the first run of a layer, 1.. for the loop's repeats
  int32_t cache = 0;  // the attention cache this run reads and writes
};

// One layer's routed experts inside the "experts" section.
struct ExpertLayoutRow {
  int32_t gate_up_type = 0;  // ggml_type of the gate and up rows
  int32_t down_type = 0;
  uint64_t offset = 0;      // of the layer's first blob inside the section
  uint64_t blob_bytes = 0;  // of one expert; a layer's experts follow at this stride
};

struct InklingGeometry {
  int32_t block_count = 0;
  int32_t width = 0;
  int32_t n_vocab = 0;
  int32_t head_count = 0;
  int32_t head_count_kv = 0;
  int32_t key_length = 0;
  int32_t sliding_window = 0;
  int32_t relative_length = 0;
  int32_t relative_extent = 0;
  int32_t conv_cache = 0;
  int32_t block_size = 0;
  float qk_clip = 22.627417f;
  float relative_clip = 8.0f;
  float log_scale_floor = 8192.0f;
  float log_scale_alpha = 0.1f;
  float rms_eps = 1e-6f;
  int32_t expert_count = 0;
  int32_t expert_used = 0;
  int32_t expert_ff = 0;
  float expert_weights_scale = 1.0f;
  float gate_softcap = 0.0f;
  float up_softcap = 0.0f;
  float logit_softcap = 0.0f;
  int32_t loop_start = 0;
  int32_t loop_end = 0;
  int32_t loop_count = 1;
  int32_t loop_gate_rank = 0;
  int32_t image_token = -1;
  int64_t context_length = 0;
  std::vector<bool> window_pattern;  // true: a sliding-window layer
  std::vector<Visit> visits;

  bool has_dspark = false;
  int32_t dspark_block_count = 0;
  int32_t dspark_block_size = 0;
  int32_t dspark_head_count = 0;
  int32_t dspark_head_count_kv = 0;
  int32_t dspark_key_length = 0;
  int32_t dspark_ff = 0;
  int32_t dspark_sliding_window = 0;
  int32_t dspark_markov_rank = 0;
  float dspark_rope_base = 1000000.0f;
  float dspark_rms_eps = 1e-6f;
  std::vector<int32_t> dspark_targets;
  std::vector<bool> dspark_window_pattern;

  bool has_dflash2 = false;
  int32_t dflash2_block_count = 0;
  int32_t dflash2_block_size = 0;
  int32_t dflash2_mask_token = 0;
  int32_t dflash2_head_count = 0;
  int32_t dflash2_head_count_kv = 0;
  int32_t dflash2_key_length = 0;
  int32_t dflash2_ff = 0;
  int32_t dflash2_sliding_window = 0;
  int32_t dflash2_conv_kernel = 0;
  int32_t dflash2_conv_group = 0;
  int32_t dflash2_selector_rank = 0;
  int32_t dflash2_selector_top_k = 0;
  float dflash2_logit_softcap = 30.0f;
  float dflash2_rope_base = 10000.0f;
  float dflash2_rms_eps = 1e-6f;
  std::vector<int32_t> dflash2_targets;

  pack::TensorMap tensors;
  std::vector<ExpertLayoutRow> expert_layout;  // one per layer

  bool in_loop(int32_t layer) const { return loop_start <= layer && layer < loop_end; }
  pack::PackSection experts_section;
  pack::PackSection mmproj_section;
};

struct InklingPack {
  pack::PackFile file;
  InklingGeometry geometry;

  // Opens and reads the pack at `path`; false with the refusal in `error` (the record may be
  // partly filled).
  static bool read(const std::string& path, InklingPack& out, std::string& error);
  // The member "inkling2." + name of the gguf_kv object, or null.
  static const pack::JsonValue* key(const pack::JsonValue& gguf_kv, const std::string& name);
};

// The visits of the looped forward in run order: the prelude once, the loop `loop_count` times
// (repeats take cache indexes counted on from `block_count`), then the coda.
std::vector<Visit> make_visits(int32_t block_count, int32_t loop_start, int32_t loop_end, int32_t loop_count);

}  // namespace trevik::models::inkling2
