// Synthetic gemma4 packs for the family's tests: a description of the model's shape, turned into
// a packgen spec with every tensor the loader reads, the routed experts written as raw "experts"
// and "experts.layout" sections (a type per layer), the meta's "arch" and "hf_config"; a test may
// change the description (drop, retype or reshape a tensor, change a key) before the pack is written.
// Random weights are conditioned like a trained model's: projections of gains near one (see
// `projection` in the builder), an embedding whose rows times the embedding scale are near unit
// size, positive layer scalars, norms of 1 +- 0.1 (query and key norms width^(-1/4) times
// that, so that attention scores stay of order one), router rows within 1 / sqrt(width), expert
// blobs whose gate and up rows have a gain of 3 / sqrt(width), down rows 1 / sqrt(expert width).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/packgen/packgen.h"

namespace trevik::test {

struct Gemma4Shape {
  int32_t embd = 256;
  std::vector<bool> sliding = {true, true, true, false};  // one per layer
  int32_t window = 32;
  int32_t heads = 2;
  int32_t kv_heads = 1;       // sliding layers
  int32_t kv_heads_full = 1;  // global layers
  int32_t head_dim = 256;
  int32_t head_dim_full = 512;
  bool k_eq_v = true;  // global layers keep one tensor for keys and values
  float partial_rotary = 0.25f;
  int32_t ff = 512;      // the dense MLP (padded width equal)
  bool mlp_nvfp4 = false;  // the MLP as NVFP4 planes (type 45) instead of F8_E4M3
  int32_t vocab = 512;
  int64_t context = 0;  // context_length
  // Routed experts: 0 for a dense model. Their type per layer (40 NVFP4, 46 MXFP8); the layers
  // missing from the list are NVFP4.
  int32_t experts = 32;
  int32_t experts_used = 2;
  int32_t expert_ff = 128;
  std::vector<int32_t> expert_types = {40, 40, 46, 40};
  // Experts quantized from their own random values; expert x beyond them repeats expert
  // x mod this count (quantizing every blob takes most of a second). 0: all distinct.
  int32_t distinct_experts = 4;
  // The assistant drafter: 0 layers for none.
  int32_t a_layers = 1;
  int32_t a_embd = 128;
  int32_t a_ff = 256;
  int32_t a_heads = 2;
  int32_t a_draft_tokens = 3;
  std::vector<bool> a_sliding = {true};
  int32_t image_tokens = 280;  // hf_config.vision_config.default_output_length; 0: none written
  bool random_weights = true;  // false: every tensor zero (holes)
};

// Layers of the shape.
inline int32_t gemma4_layers(const Gemma4Shape& s) { return static_cast<int32_t>(s.sliding.size()); }

// The packgen description of a pack of that shape.
tools::packgen::PackSpec gemma4_pack_spec(const Gemma4Shape& shape);

// The bytes of one expert blob of a layer of that type at the shape's widths.
uint64_t gemma4_expert_blob(const Gemma4Shape& shape, int32_t type);

// Edits of a spec: a tensor by name (null when absent), its removal (false when absent), a key
// replaced or added, a key removed, a raw section replaced (its text) or removed.
tools::packgen::TensorSpec* gemma4_tensor(tools::packgen::PackSpec& spec, const std::string& name);
bool gemma4_drop_tensor(tools::packgen::PackSpec& spec, const std::string& name);
void gemma4_set_key(tools::packgen::PackSpec& spec, const std::string& key, const tools::packgen::GgufValue& value);
void gemma4_drop_key(tools::packgen::PackSpec& spec, const std::string& key);
void gemma4_set_section(tools::packgen::PackSpec& spec, const std::string& name, const std::string& text);
void gemma4_drop_section(tools::packgen::PackSpec& spec, const std::string& name);
void gemma4_set_meta(tools::packgen::PackSpec& spec, const std::string& member, const std::string& json);

}  // namespace trevik::test
