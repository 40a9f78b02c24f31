// Synthetic qwen35 and qwen35moe packs for the family's tests: a description of the model's
// shape, turned into a packgen spec with every tensor the loader reads, which a test may then
// change (drop, retype or reshape a tensor, change a key) before the pack is written.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/packgen/packgen.h"

namespace trevik::test {

struct Qwen35Shape {
  bool moe = false;
  int32_t layers = 1;
  int32_t interval = 1;  // full_attention_interval: every layer attends with 1
  int32_t embd = 256;
  int32_t ff = 256;  // the dense FFN, or the shared expert's width
  int32_t heads = 1;
  int32_t kv_heads = 1;
  int32_t head_dim = 256;
  int32_t rot = 64;
  std::vector<int64_t> sections = {11, 11, 10};
  int32_t vocab = 512;
  int64_t ctx_train = 0;     // 0: no context_length key
  uint32_t matrix_type = 8;  // Q8_0 (44 F8_E4M3 and 45 NVFP4_PLANES carry a tensor scale each)
  // The block drafter's keys and values (0: matrix_type). Creation takes 128-row keys and values
  // only as Q8_0, which it copies to NVFP4 planes for decode windows.
  uint32_t drafter_kv_type = 0;
  bool head_row_scales = false;  // an F8_E4M3 LM head scaled row by row
  // Matrices of another type than matrix_type, by tensor name ("blk.0.attn_v.weight").
  std::vector<std::pair<std::string, uint32_t>> retyped;
  // GDN geometry (keys always written, non-zero)
  int32_t d_state = 128;
  int32_t groups = 16;
  int32_t dt_rank = 32;
  int32_t d_conv = 4;
  // qwen35moe
  int32_t experts = 4;
  int32_t experts_used = 2;
  int32_t expert_ff = 64;
  int64_t experts_bytes_delta = 0;  // added to the "experts" section's size
  bool mtp = false;
  bool block_drafter = false;
  bool selector_scales = false;
  int32_t conv_group = 0;  // the block drafter's convolution branch (kernel 2) when above 0
};

// qwen35moe at the expert tiles' widths: a GDN layer, then an attention layer with two 256-wide
// query heads, at width 2048; each followed by eight routed experts 512 wide (two used) and a
// shared expert 256 wide.
Qwen35Shape moe_shape();

// The packgen description of a pack of that shape (weights zero-filled, so packs write in
// milliseconds).
tools::packgen::PackSpec qwen35_pack_spec(const Qwen35Shape& shape);

// Gives every tensor seeded random weights conditioned like a trained model's, so that a rounding
// difference does not grow from layer to layer and a reference can follow the engine to its
// float rounding (for generation tests): matrices with gains near 1 / sqrt(fan-in) under block
// scales that vary within them (Q8_0 and fp32 as packgen's condition_tensor gives them; BF16,
// F8_E4M3, NVFP4 planes and the routed experts' NVFP4 blobs alike), norms 1 +- 0.1, negative
// decay rates, finite values only.
void randomize_weights(tools::packgen::PackSpec& spec, const Qwen35Shape& shape);

// Removes a tensor by name; false when the description holds no such tensor.
bool drop_tensor(tools::packgen::PackSpec& spec, const std::string& name);
// The tensor of a name, or null.
tools::packgen::TensorSpec* find_tensor(tools::packgen::PackSpec& spec, const std::string& name);
// Replaces or adds a GGUF key.
void set_key(tools::packgen::PackSpec& spec, const std::string& key, const tools::packgen::GgufValue& value);
void drop_key(tools::packgen::PackSpec& spec, const std::string& key);

// Writes the pack, registers its GGUF view and returns its path; false with a message.
bool write_qwen35_pack(const tools::packgen::PackSpec& spec, const std::string& path, std::string& error);

}  // namespace trevik::test
