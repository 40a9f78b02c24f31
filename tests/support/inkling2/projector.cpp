/*
 * Describes a small vision projector as a GGUF in memory, keys first and then tensors, and
 * attaches it to a pack description as a section. All random tensors draw from one shared stream,
 * so adding, resizing or reordering a tensor changes the values of those after it.
 */
#include "tests/support/inkling2/projector.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "pack/gguf.h"

namespace trevik::test {

namespace pg = tools::packgen;

namespace {

// xorshift values in [-1, 1): the weights of a few tens of millions of values in a tenth of a
// second.
struct Draws {
  // Must not be 0: the shifts and XORs would keep it at 0 and each draw would be -1.
  uint64_t s;
  float next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    // The top 24 bits fit a float exactly. Divided by 2^23 they cover [0, 2), so 0 gives -1 and
    // 8388608 gives 0.
    return static_cast<float>(s >> 40) / 8388608.0f - 1.0f;
  }
};

// Rounds to nearest with ties to even: the added low bit of the kept half tips a tie upward when
// that half is odd. 0x3F808000 gives 0x3F80, 0x3F818000 gives 0x3F82.
uint16_t bf16_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return static_cast<uint16_t>((b + 0x7FFFu + ((b >> 16) & 1u)) >> 16);
}

}  // namespace

pg::GgufSpec inkling2_projector_gguf(const Inkling2ProjectorSpec& p) {
  namespace gt = pack::gguf_type;
  const uint64_t H = 1024, F = 4096, P = static_cast<uint64_t>(p.projection_dim);
  const uint64_t G = static_cast<uint64_t>(p.side);
  pg::GgufSpec s;
  const auto triple = [](float a, float b, float c) {
    return pg::kv_array(gt::FLOAT32, {pg::kv_f32(a), pg::kv_f32(b), pg::kv_f32(c)});
  };
  s.kv = {
      {"general.architecture", pg::kv_string("clip")},
      {"clip.projector_type", pg::kv_string(p.projector_type)},
      {"clip.vision.image_size", pg::kv_u32(1280)},
      {"clip.vision.patch_size", pg::kv_u32(20)},
      {"clip.vision.embedding_length", pg::kv_u32(static_cast<uint32_t>(H))},
      {"clip.vision.feed_forward_length", pg::kv_u32(static_cast<uint32_t>(F))},
      {"clip.vision.block_count", pg::kv_u32(static_cast<uint32_t>(p.blocks))},
      {"clip.vision.attention.head_count", pg::kv_u32(16)},
      {"clip.vision.projection_dim", pg::kv_u32(static_cast<uint32_t>(P))},
      {"clip.vision.attention.layer_norm_epsilon", pg::kv_f32(1e-6f)},
      {"clip.vision.image_mean", triple(0.5f, 0.45f, 0.4f)},
      {"clip.vision.image_std", triple(0.25f, 0.3f, 0.2f)},
  };
  // The + 1 gives seed 0 a state of 1.
  Draws d{p.seed * 0x9E3779B97F4A7C15ull + 1};
  // Values lie in [offset - scale, offset + scale). Type 0 is stored as 4-byte floats and any
  // other type as 2-byte BF16, so pass 0 or 30.
  const auto add = [&](const std::string& name, uint32_t type, std::vector<uint64_t> shape, float scale,
                       float offset = 0.0f) {
    pg::TensorSpec t;
    t.name = name;
    t.type = type;
    t.shape = shape;
    uint64_t n = 1;
    for (uint64_t e : shape) n *= e;
    if (p.zero) {
      t.fill = pg::Fill::zero;
    } else if (type == 0) {
      t.bytes.resize(n * 4);
      auto* v = reinterpret_cast<float*>(t.bytes.data());
      for (uint64_t i = 0; i < n; ++i) v[i] = offset + scale * d.next();
    } else {
      t.bytes.resize(n * 2);
      auto* v = reinterpret_cast<uint16_t*>(t.bytes.data());
      for (uint64_t i = 0; i < n; ++i) v[i] = bf16_of(offset + scale * d.next());
    }
    s.tensors.push_back(std::move(t));
  };
  // 1/32 and 1/64. The factor 1.7 used with them is close to sqrt(3), which gives a uniform draw a
  // standard deviation near 1 / sqrt(inputs).
  const float in_w = 1.0f / std::sqrt(static_cast<float>(H)), in_f = 1.0f / std::sqrt(static_cast<float>(F));
  // 1200 = 20 x 20 pixels x 3 channels.
  add("v.patch_embd.weight", 0, {1200, H}, 1.7f / std::sqrt(1200.0f));
  add("v.position_embd.weight", 0, {H, G * G}, 0.5f);
  add("v.class_embd", 0, {H}, 0.5f);
  add("v.class_position_embd.weight", 0, {H}, 0.5f);
  add("v.pre_ln.weight", 0, {H}, 0.2f, 1.0f);
  add("v.pre_ln.bias", 0, {H}, 0.1f);
  // The input is four tower rows side by side, 4096 values, which equals F; that is why in_f is
  // the right scale.
  add("mm.1.weight", 30, {4 * H, 4 * H}, 1.7f * in_f);
  add("mm.2.weight", 30, {4 * H, P}, 1.7f * in_f);
  for (int32_t b = 0; b < p.blocks; ++b) {
    const std::string n = "v.blk." + std::to_string(b) + ".";
    // The offset of 1 centres the norm weights, between 0.8 and 1.2.
    add(n + "ln1.weight", 0, {H}, 0.2f, 1.0f);
    add(n + "ln1.bias", 0, {H}, 0.1f);
    add(n + "ln2.weight", 0, {H}, 0.2f, 1.0f);
    add(n + "ln2.bias", 0, {H}, 0.1f);
    add(n + "ls1.weight", 0, {H}, 0.3f);
    add(n + "ls2.weight", 0, {H}, 0.3f);
    for (const char* part : {"attn_q", "attn_k", "attn_v"}) {
      add(n + part + ".weight", 30, {H, H}, 3.0f * in_w);
      add(n + part + ".bias", 0, {H}, 0.1f);
    }
    add(n + "attn_out.weight", 30, {H, H}, 1.7f * in_w);
    add(n + "attn_out.bias", 0, {H}, 0.1f);
    add(n + "ffn_up.weight", 30, {H, F}, 1.7f * in_w);
    add(n + "ffn_up.bias", 0, {F}, 0.1f);
    add(n + "ffn_down.weight", 30, {F, H}, 1.7f * in_f);
    add(n + "ffn_down.bias", 0, {H}, 0.1f);
  }
  return s;
}

// Appends without looking for an existing projector, so call it once a pack.
void add_inkling2_projector(pg::PackSpec& pack, const Inkling2ProjectorSpec& p) {
  pack.gguf_sections.emplace_back("vision/mmproj", inkling2_projector_gguf(p));
}

}  // namespace trevik::test
