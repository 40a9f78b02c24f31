// Projectors at the CPU encoder's fixed widths, with one or two blocks.
#pragma once

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/vision/projector_fixture.h"

namespace trevik::vision::testing {

// Builds GGUF descriptions of vision projectors in memory, so that encoder and loading tests need
// no real model file. Each builder takes the small projector spec, drops its tensors, overrides
// some metadata and then appends its own tensors through a local helper that calls fixture_tensor.
// That function either leaves a tensor as a zero fill or draws its values from FixtureRng and
// stores them as float32 or bfloat16. Contents depend only on the seeds, so building the same spec
// twice gives the same weights.
struct EncoderFixtureOptions {
  int blocks = 1;
  int projection_dim = 64;
  bool zero = false;                // weights left as holes (loading tests)
  int position_grid = 48;           // side of the position table
  std::set<std::string> leave_out;  // tensors not written
  int patch_size = 16;
};

class FixtureRng {
 public:
  // The product wraps modulo 2^64. The added 1 turns seed 0 into state 1, because the shifts and
  // xors in next() can never leave state 0.
  explicit FixtureRng(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  float next(float scale) {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    // The top 24 bits fit a float exactly and give a value in [0, 1), which is then stretched to
    // [-scale, scale). For example 12582912 / 16777216 is 0.75, and so 0.5 * scale.
    return (static_cast<float>(s_ >> 40) / 16777216.0f * 2.0f - 1.0f) * scale;
  }

 private:
  uint64_t s_;
};

inline uint16_t fixture_bf16(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  // Rounds to the nearest bfloat16, with ties going to the even value. 0x3F808000 is a tie above
  // an even 0x3F80, gets 0x7FFF added and stays 0x3F80; 0x3F818000 sits above an odd value, gets
  // 0x8000 and becomes 0x3F82.
  b = (b + 0x7FFFu + ((b >> 16) & 1u)) >> 16;
  return static_cast<uint16_t>(b);
}

inline pg::TensorSpec fixture_tensor(const std::string& name, uint32_t type, std::vector<uint64_t> shape,
                                     bool zero, uint64_t seed, float scale, float offset = 0.0f) {
  pg::TensorSpec t;
  t.name = name;
  t.type = type;
  t.shape = shape;
  // A zero tensor keeps its shape but gets no bytes, so seed, scale and offset have no effect on
  // it.
  if (zero) {
    t.fill = pg::Fill::zero;
    return t;
  }
  uint64_t n = 1;
  for (uint64_t d : shape) n *= d;
  FixtureRng rng(seed);
  // Type 0 is written as four-byte floats and every other type as bfloat16. The builders here pass
  // only 0 and 30, and a further type would need its own branch.
  if (type == 0) {
    t.bytes.resize(n * 4);
    float* p = reinterpret_cast<float*>(t.bytes.data());
    for (uint64_t i = 0; i < n; ++i) p[i] = offset + rng.next(scale);
  } else {
    t.bytes.resize(n * 2);
    uint16_t* p = reinterpret_cast<uint16_t*>(t.bytes.data());
    for (uint64_t i = 0; i < n; ++i) p[i] = fixture_bf16(offset + rng.next(scale));
  }
  return t;
}

inline pg::GgufSpec merger_projector_spec(const EncoderFixtureOptions& o) {
  pg::GgufSpec s = small_projector_spec();
  // Only the tensors go; metadata that is not overridden below still comes from the small spec.
  s.tensors.clear();
  set_kv(s, "clip.vision.block_count", pg::kv_u32(static_cast<uint32_t>(o.blocks)));
  set_kv(s, "clip.vision.projection_dim", pg::kv_u32(static_cast<uint32_t>(o.projection_dim)));
  set_kv(s, "clip.vision.patch_size", pg::kv_u32(static_cast<uint32_t>(o.patch_size)));
  set_kv(s, "clip.vision.attention.layer_norm_epsilon", pg::kv_f32(1e-6f));
  const uint64_t H = 1152, F = 4304, M = 4608, D = static_cast<uint64_t>(o.projection_dim);
  uint64_t seed = 100;
  auto add = [&](const std::string& name, uint32_t type, std::vector<uint64_t> shape, float scale,
                 float offset = 0.0f) {
    // The seed advances even for a tensor that is left out, so the others keep their values.
    // Without "v.patch_embd.weight" (seed 101), "v.patch_embd.weight.1" still uses 102.
    ++seed;
    if (o.leave_out.count(name) != 0) return;
    s.tensors.push_back(fixture_tensor(name, type, shape, o.zero, seed, scale, offset));
  };
  const uint64_t g = static_cast<uint64_t>(o.position_grid);
  // 768 is 16 x 16 pixels x 3 channels and does not follow o.patch_size, which changes the
  // metadata alone. Dividing by the root of the input width keeps the outputs of wide and narrow
  // layers at a similar size.
  add("v.patch_embd.weight", 0, {768, H}, 1.0f / std::sqrt(768.0f));
  add("v.patch_embd.weight.1", 0, {768, H}, 1.0f / std::sqrt(768.0f));
  add("v.patch_embd.bias", 0, {H}, 0.1f);
  add("v.position_embd.weight", 0, {H, g * g}, 0.5f);
  // The offset centres normalisation gains on one, here between 0.8 and 1.2.
  add("v.post_ln.weight", 0, {H}, 0.2f, 1.0f);
  add("v.post_ln.bias", 0, {H}, 0.1f);
  add("mm.0.bias", 0, {M}, 0.1f);
  add("mm.2.bias", 0, {D}, 0.1f);
  add("mm.0.weight", 30, {M, M}, 1.0f / std::sqrt(4608.0f) * 1.7f);
  add("mm.2.weight", 30, {M, D}, 1.0f / std::sqrt(4608.0f) * 1.7f);
  for (int b = 0; b < o.blocks; ++b) {
    const std::string p = "v.blk." + std::to_string(b) + ".";
    add(p + "ln1.weight", 0, {H}, 0.2f, 1.0f);
    add(p + "ln1.bias", 0, {H}, 0.1f);
    add(p + "ln2.weight", 0, {H}, 0.2f, 1.0f);
    add(p + "ln2.bias", 0, {H}, 0.1f);
    add(p + "attn_qkv.bias", 0, {3 * H}, 0.1f);
    add(p + "attn_out.bias", 0, {H}, 0.1f);
    add(p + "ffn_up.bias", 0, {F}, 0.1f);
    add(p + "ffn_down.bias", 0, {H}, 0.1f);
    // Large query and key weights so that attention is far from uniform.
    add(p + "attn_qkv.weight", 30, {H, 3 * H}, 3.0f / std::sqrt(1152.0f));
    add(p + "attn_out.weight", 30, {H, H}, 1.7f / std::sqrt(1152.0f));
    add(p + "ffn_up.weight", 30, {H, F}, 1.7f / std::sqrt(1152.0f));
    add(p + "ffn_down.weight", 30, {F, H}, 1.7f / std::sqrt(4304.0f));
  }
  return s;
}

// A one-block "hy_v4_flash" projector of the encoder's width 1152: patches of 16 pixels merged
// two by two, a row-end embedding after every merged row, a 4 x 4 position table, rows of `width`.
inline pg::GgufSpec row_end_projector_spec(int64_t width = 64, uint64_t seed = 500) {
  pg::GgufSpec s = small_projector_spec();
  s.tensors.clear();
  set_kv(s, "clip.projector_type", pg::kv_string("hy_v4_flash"));
  set_kv(s, "clip.vision.block_count", pg::kv_u32(1));
  set_kv(s, "clip.vision.projection_dim", pg::kv_u32(static_cast<uint32_t>(width)));
  const uint64_t H = 1152, F = 4304, D = static_cast<uint64_t>(width);
  const auto add = [&](const std::string& name, uint32_t type, std::vector<uint64_t> shape, float scale,
                       float offset = 0.0f) {
    // The seed is raised before each use, so the default of 500 gives the first tensor 501.
    // Inserting a tensor in the middle therefore changes the values of all that follow.
    s.tensors.push_back(fixture_tensor(name, type, std::move(shape), false, ++seed, scale, offset));
  };
  add("v.patch_embd.weight", 0, {768, H}, 1.0f / std::sqrt(768.0f));
  add("v.patch_embd.bias", 0, {H}, 0.1f);
  add("v.position_embd.weight", 0, {H, 16}, 0.5f);
  // As long as an output row (D), not as the hidden width H.
  add("v.image_newline", 0, {D}, 0.5f);
  add("mm.pre_norm.weight", 0, {H}, 0.2f, 1.0f);
  add("mm.0.bias", 0, {4 * H}, 0.1f);
  add("mm.2.bias", 0, {D}, 0.1f);
  // Float32 here, where merger_projector_spec uses type 30: 4608 x 4608 x 4 bytes is about 85 MB
  // for this tensor alone.
  add("mm.0.weight", 0, {4 * H, 4 * H}, 1.7f / std::sqrt(4608.0f));
  add("mm.2.weight", 0, {4 * H, D}, 1.7f / std::sqrt(4608.0f));
  const std::string p = "v.blk.0.";
  for (const char* n : {"ln1.weight", "ln2.weight"}) add(p + n, 0, {H}, 0.2f, 1.0f);
  for (const char* n : {"ln1.bias", "ln2.bias", "attn_out.bias", "ffn_down.bias"}) add(p + n, 0, {H}, 0.1f);
  for (const char* n : {"attn_q", "attn_k", "attn_v"}) {
    add(p + n + ".weight", 30, {H, H}, 3.0f / std::sqrt(1152.0f));
    add(p + n + ".bias", 0, {H}, 0.1f);
  }
  add(p + "attn_out.weight", 30, {H, H}, 1.7f / std::sqrt(1152.0f));
  add(p + "ffn_up.weight", 30, {H, F}, 1.7f / std::sqrt(1152.0f));
  add(p + "ffn_up.bias", 0, {F}, 0.1f);
  add(p + "ffn_down.weight", 30, {F, H}, 1.7f / std::sqrt(4304.0f));
  return s;
}

// The class-token layout (hidden 1024, patch 20), weights left as holes.
inline pg::GgufSpec class_projector_spec(uint64_t positions) {
  pg::GgufSpec s = small_projector_spec();
  s.tensors.clear();
  set_kv(s, "clip.vision.embedding_length", pg::kv_u32(1024));
  set_kv(s, "clip.vision.feed_forward_length", pg::kv_u32(4096));
  set_kv(s, "clip.vision.patch_size", pg::kv_u32(20));
  set_kv(s, "clip.vision.block_count", pg::kv_u32(1));
  const uint64_t H = 1024, F = 4096, D = 64;
  auto add = [&](const std::string& name, uint32_t type, std::vector<uint64_t> shape) {
    // The zero flag makes fixture_tensor return early, so the seed and scale of 0 are never read
    // and even the large matrices take no memory for values.
    s.tensors.push_back(fixture_tensor(name, type, shape, true, 0, 0));
  };
  // 1200 is 20 x 20 pixels x 3 channels, in step with the patch size set above.
  add("v.patch_embd.weight", 0, {1200, H});
  add("v.position_embd.weight", 0, {H, positions});
  add("v.class_embd", 0, {H});
  add("v.class_position_embd.weight", 0, {H});
  add("v.pre_ln.weight", 0, {H});
  add("v.pre_ln.bias", 0, {H});
  // F serves twice, as the feed-forward width and as the projector's input width, since four
  // hidden vectors of 1024 also make 4096.
  add("mm.1.weight", 30, {F, F});
  add("mm.2.weight", 30, {F, D});
  const std::string p = "v.blk.0.";
  for (const char* n : {"ln1.weight", "ln1.bias", "ln2.weight", "ln2.bias", "ls1.weight", "ls2.weight"})
    add(p + n, 0, {H});
  for (const char* n : {"attn_q", "attn_k", "attn_v"}) {
    add(p + n + ".weight", 30, {H, H});
    add(p + n + ".bias", 0, {H});
  }
  add(p + "attn_out.weight", 30, {H, H});
  add(p + "attn_out.bias", 0, {H});
  add(p + "ffn_up.weight", 30, {H, F});
  add(p + "ffn_up.bias", 0, {F});
  add(p + "ffn_down.weight", 30, {F, H});
  add(p + "ffn_down.bias", 0, {H});
  return s;
}

}  // namespace trevik::vision::testing
