/*
 * Turns random tensor and expert blob bytes into weights of a controlled magnitude. The tensor
 * functions create the bytes themselves, from seeded F32 values or from an ordinary fill that is
 * then scaled, and return false with the tensor untouched when its fill, shape or type does not
 * qualify. The blob functions rework bytes the caller has already filled, in place, and rely on
 * its offsets and sizes.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "kernels/cpu/block_format.h"
#include "kernels/cpu/scalar_numbers.h"
#include "pack/tensor_bytes.h"
#include "tools/packgen/packgen.h"
#include "tools/packgen/packgen_internal.h"

namespace trevik::tools::packgen {

namespace {

constexpr uint64_t kQ8Block = 34;     // an fp16 scale, then 32 int8 codes
constexpr uint64_t kMxfp4Block = 17;  // an E8M0 scale, then 32 fp4 codes
constexpr uint64_t kMxfp8Block = 132;  // four E8M0 scales, then 128 E4M3 codes
constexpr uint64_t kNvfp4Block = 36;   // four E4M3 scales, then 64 fp4 codes
constexpr uint32_t kF32 = static_cast<uint32_t>(kernels::cpu::type_id::F32);
constexpr uint32_t kF16 = static_cast<uint32_t>(kernels::cpu::type_id::F16);
constexpr uint32_t kBF16 = static_cast<uint32_t>(kernels::cpu::type_id::BF16);
constexpr uint32_t kQ8_0 = static_cast<uint32_t>(kernels::cpu::type_id::Q8_0);
constexpr uint32_t kMxfp4 = static_cast<uint32_t>(kernels::cpu::type_id::MXFP4);

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A norm's weight: "...norm.weight", or a numbered one of a layer's several ("...norm_2.weight").
bool norm_weight(const std::string& name) {
  if (ends_with(name, "norm.weight")) return true;
  if (!ends_with(name, ".weight")) return false;
  size_t at = name.size() - 7;
  const size_t digits_end = at;
  while (at > 0 && name[at - 1] >= '0' && name[at - 1] <= '9') --at;
  // Requires at least one digit before ".weight" and "norm_" before the digits:
  // "attn_norm_2.weight" passes, "attn_norm_.weight" does not.
  return at < digits_end && ends_with(name.substr(0, at), "norm_");
}

// uniform() spans -1 to 1, so values lie within spread of base: 0.6 and 0.4 give 0.2 to 1.0.
void f32_values(uint64_t seed, uint8_t* out, uint64_t bytes, float base, float spread) {
  Rng rng{seed};
  for (uint64_t i = 0; i + 4 <= bytes; i += 4) {
    const float f = base + spread * rng.uniform();
    std::memcpy(out + i, &f, 4);
  }
}

}  // namespace

// Multiplies each block's fp16 scale by the gain and a factor between 0.5 and 1.5, leaving the
// codes alone. The xor gives these draws another stream than the fill, which condition_tensor runs
// with the same seed.
void condition_q8_0(uint64_t seed, float gain, uint8_t* blocks, uint64_t bytes) {
  Rng rng{seed ^ 0x5bd1e995ull};
  for (uint64_t b = 0; b + kQ8Block <= bytes; b += kQ8Block) {
    uint16_t h;
    std::memcpy(&h, blocks + b, 2);
    const float factor = 1.0f + 0.5f * rng.uniform();
    h = half_of(kernels::cpu::half_to_float(h) * gain * factor);
    std::memcpy(blocks + b, &h, 2);
  }
}

// An E8M0 scale is a bare power of two, so a gain can only shift its exponent. A gain of 3/32 has
// a log2 of about -3.42: the exponent drops by 4 for some 42% of the blocks and by 3 for the rest.
void condition_mxfp4(uint64_t seed, float gain, uint8_t* blocks, uint64_t bytes) {
  Rng rng{seed ^ 0x27d4eb2full};
  const double shift = std::log2(static_cast<double>(gain));
  for (uint64_t b = 0; b + kMxfp4Block <= bytes; b += kMxfp4Block) {
    // log2(gain) rounded down or up at random, so that the mean factor is near the gain and
    // neighbouring blocks' scales differ.
    const double u = 0.5 * (static_cast<double>(rng.uniform()) + 1.0);
    const int e = static_cast<int>(blocks[b]) + static_cast<int>(std::floor(shift + u));
    // The clamp keeps the byte from wrapping and away from 255, the E8M0 code for NaN.
    blocks[b] = static_cast<uint8_t>(std::clamp(e, 1, 254));
  }
}

void condition_mxfp8(uint64_t seed, float gain, uint8_t* blocks, uint64_t bytes) {
  Rng rng{seed ^ 0x165667b1ull};
  const double shift = std::log2(static_cast<double>(gain));
  for (uint64_t b = 0; b + kMxfp8Block <= bytes; b += kMxfp8Block)
    for (int s = 0; s < 4; ++s) {
      // Each of the block's four scales draws its own rounding, so they may differ within a block.
      const double u = 0.5 * (static_cast<double>(rng.uniform()) + 1.0);
      const int e = static_cast<int>(blocks[b + static_cast<uint64_t>(s)]) + static_cast<int>(std::floor(shift + u));
      blocks[b + static_cast<uint64_t>(s)] = static_cast<uint8_t>(std::clamp(e, 1, 254));
    }
}

void condition_mxfp8_blob(int64_t hidden, int64_t feed_forward, uint64_t up_offset, uint64_t down_offset,
                          uint64_t seed, uint8_t* blob) {
  // Whole blocks times block size: hidden 256 and ff 128 give 32768 / 128 = 256 blocks, 33792
  // bytes. The gate starts at byte 0, and up and down at the given offsets.
  const uint64_t gate_up = static_cast<uint64_t>(feed_forward) * static_cast<uint64_t>(hidden) / 128 * kMxfp8Block;
  const uint64_t down = static_cast<uint64_t>(hidden) * static_cast<uint64_t>(feed_forward) / 128 * kMxfp8Block;
  const float in_gain = 3.0f / std::sqrt(static_cast<float>(hidden));
  const float out_gain = 1.0f / std::sqrt(static_cast<float>(feed_forward));
  condition_mxfp8(seed, in_gain, blob, gate_up);
  condition_mxfp8(seed + 1, in_gain, blob + up_offset, gate_up);
  condition_mxfp8(seed + 2, out_gain, blob + down_offset, down);
}

void condition_nvfp4_blob(int64_t hidden, int64_t feed_forward, uint64_t tail_at, uint64_t seed, uint8_t* blob) {
  Rng rng{seed ^ 0x9e3779b1ull};
  for (uint64_t b = 0; b + kNvfp4Block <= tail_at; b += kNvfp4Block)
    for (uint64_t s = 0; s < 4; ++s) {
      const uint8_t c = blob[b + s];
      // Bits 3 to 6 hold the E4M3 exponent, so subtracting 8 halves the value: 0x38 (1.0) becomes
      // 0x30 (0.5). About half of the eligible scales are halved.
      const int e = (c >> 3) & 15;
      // Halved: the exponent one less, where that leaves a normal value.
      if (e > 1 && e < 15 && rng.uniform() < 0.0f) blob[b + s] = static_cast<uint8_t>(c - 8);
    }
  const float scales[4] = {3.0f / std::sqrt(static_cast<float>(hidden)), 3.0f / std::sqrt(static_cast<float>(hidden)),
                           1.0f / std::sqrt(static_cast<float>(feed_forward)), 0.0f};
  // The gains go into the four floats at the tail and not into the block scales, so the blob must
  // hold 16 bytes from tail_at on.
  std::memcpy(blob + tail_at, scales, 16);
}

bool condition_tensor(TensorSpec& t, uint64_t seed) {
  if (t.fill != Fill::random || t.shape.empty()) return false;
  const uint64_t tseed = tensor_seed(seed, t.name);
  const uint64_t fan_in = t.shape[0];
  const float gain = 1.0f / std::sqrt(static_cast<float>(fan_in));
  // condition_norm derives the tensor's seed from the name itself, so it gets the plain seed and
  // not tseed.
  if (t.type == kF32 && norm_weight(t.name)) return condition_norm(t, seed, 1.0f);
  if (t.type == kF32) {
    t.bytes.assign(static_cast<size_t>(pack::tensor_bytes(t.type, t.shape)), 0);
    // The name tests come before the shape test, so a bias of two dimensions still gets values
    // within 0.1 and not the row gain.
    if (ends_with(t.name, "layer_scalar"))
      f32_values(tseed, t.bytes.data(), t.bytes.size(), 0.6f, 0.4f);
    else if (ends_with(t.name, ".bias"))
      f32_values(tseed, t.bytes.data(), t.bytes.size(), 0.0f, 0.1f);
    else if (t.shape.size() >= 2)
      f32_values(tseed, t.bytes.data(), t.bytes.size(), 0.0f, gain);
    else
      f32_values(tseed, t.bytes.data(), t.bytes.size(), 0.0f, 1.0f);
    return true;
  }
  if (t.type == kQ8_0 && t.shape.size() >= 2) {
    t.bytes.assign(static_cast<size_t>(pack::tensor_bytes(t.type, t.shape)), 0);
    // The fill has to come first, as conditioning multiplies the scales that are already there.
    fill_tensor(t.type, tseed, t.bytes.data(), t.bytes.size());
    condition_q8_0(tseed, gain, t.bytes.data(), t.bytes.size());
    return true;
  }
  return false;
}

bool condition_norm(TensorSpec& t, uint64_t seed, float gain) {
  if (t.fill != Fill::random || t.shape.empty() || t.type != kF32) return false;
  t.bytes.assign(static_cast<size_t>(pack::tensor_bytes(t.type, t.shape)), 0);
  f32_values(tensor_seed(seed, t.name), t.bytes.data(), t.bytes.size(), gain, 0.1f * gain);
  return true;
}

bool condition_table(TensorSpec& t, uint64_t seed, float gain) {
  if (t.fill != Fill::random || t.shape.empty() || (t.type != kF16 && t.type != kBF16)) return false;
  t.bytes.assign(static_cast<size_t>(pack::tensor_bytes(t.type, t.shape)), 0);
  fill_tensor(t.type, tensor_seed(seed, t.name), t.bytes.data(), t.bytes.size());
  for (size_t i = 0; i + 2 <= t.bytes.size(); i += 2) {
    uint16_t h;
    std::memcpy(&h, t.bytes.data() + i, 2);
    if (t.type == kF16) {
      h = half_of(kernels::cpu::half_to_float(h) * gain);
    } else {
      // BF16 is the upper half of an fp32, so the shift widens it exactly.
      const uint32_t x = static_cast<uint32_t>(h) << 16;
      float f;
      std::memcpy(&f, &x, 4);
      h = kernels::cpu::float_to_bf16(f * gain);
    }
    std::memcpy(t.bytes.data() + i, &h, 2);
  }
  return true;
}

void condition_expert_blob(uint32_t type, int64_t hidden, int64_t feed_forward, uint64_t up_offset,
                           uint64_t down_offset, uint64_t seed, uint8_t* blob) {
  // Blobs of other types keep their bytes.
  if (type != kQ8_0 && type != kMxfp4) return;
  const uint64_t block = type == kQ8_0 ? kQ8Block : kMxfp4Block;
  const uint64_t gate_up = static_cast<uint64_t>(feed_forward) * static_cast<uint64_t>(hidden) / 32 * block;
  const uint64_t down = static_cast<uint64_t>(hidden) * static_cast<uint64_t>(feed_forward) / 32 * block;
  const float in_gain = 3.0f / std::sqrt(static_cast<float>(hidden));
  const float out_gain = 1.0f / std::sqrt(static_cast<float>(feed_forward));
  const auto scale = type == kQ8_0 ? condition_q8_0 : condition_mxfp4;
  scale(seed, in_gain, blob, gate_up);
  // Different seeds keep the gate, up and down factors from repeating one another.
  scale(seed + 1, in_gain, blob + up_offset, gate_up);
  scale(seed + 2, out_gain, blob + down_offset, down);
}

}  // namespace trevik::tools::packgen
