/*
 * Turns chunks of weight bytes from one number format into another, chosen by a conversion code.
 * convert_chunk handles single values by widening, narrowing or moving bits, and hands groups of
 * 32 bf16 values to the two block functions, which pick a scale per block. Nothing is shared
 * between calls, so separate chunks can be converted in any order as long as they start on a whole
 * value or block.
 */
#include "pack/load_conversions.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kernels/cpu/scalar_numbers.h"

namespace trevik::pack {

namespace {

// memcpy allows an address of any alignment, which a cast to uint32_t* would not; the bytes are
// taken in the machine's own order.
uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint16_t load_u16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

void store_u16(uint8_t* p, uint16_t v) {
  std::memcpy(p, &v, 2);
}
void store_u32(uint8_t* p, uint32_t v) {
  std::memcpy(p, &v, 4);
}

// bf16 is the upper half of an fp32, so a shift restores the value exactly: 0x3F80 becomes
// 0x3F800000, which is 1.0.
float bf16_value(const uint8_t* p) {
  return kernels::cpu::bits_float(static_cast<uint32_t>(load_u16(p)) << 16);
}

constexpr uint64_t kBlockValues = 32;
constexpr uint64_t kBlockSourceBytes = 64;

// GGUF Q8_0: an fp16 scale and 32 signed bytes.
void bf16_block_to_q8_0(const uint8_t* in, uint8_t* out) {
  float v[kBlockValues];
  float amax = 0.0f;
  for (uint64_t i = 0; i < kBlockValues; ++i) {
    v[i] = bf16_value(in + 2 * i);
    amax = std::fmax(amax, std::fabs(v[i]));
  }
  const float d = amax / 127.0f;
  // A block of zeros has d = 0; id = 0 then avoids the division and makes each code 0. The codes
  // use the fp32 scale, not its rounded fp16 copy.
  const float id = d != 0.0f ? 1.0f / d : 0.0f;
  store_u16(out, fp16_from_f32(d));
  for (uint64_t i = 0; i < kBlockValues; ++i)
    out[2 + i] = static_cast<uint8_t>(static_cast<int8_t>(std::roundf(v[i] * id)));
}

// GGUF Q4_0: an fp16 scale and 32 four-bit codes, value j and j + 16 in one byte.
void bf16_block_to_q4_0(const uint8_t* in, uint8_t* out) {
  float v[kBlockValues];
  float amax = 0.0f;
  float max = 0.0f;
  for (uint64_t i = 0; i < kBlockValues; ++i) {
    v[i] = bf16_value(in + 2 * i);
    if (std::fabs(v[i]) > amax) {
      amax = std::fabs(v[i]);
      // Keeps the sign of the largest magnitude, which sets the sign of the scale. With equal
      // magnitudes the first value wins.
      max = v[i];
    }
  }
  // Maps that value to -8. With max = 4, d is -0.5 and id is -2: 4 gives -8 + 8.5 = 0.5 and code
  // 0, 0 gives code 8, and -4 gives 16.5, which is cut to 15.
  const float d = max / -8.0f;
  const float id = d != 0.0f ? 1.0f / d : 0.0f;
  store_u16(out, fp16_from_f32(d));
  for (uint64_t j = 0; j < kBlockValues / 2; ++j) {
    const float a = v[j] * id + 8.5f;
    const float b = v[j + 16] * id + 8.5f;
    // The cast truncates, and the added 8.5 is the offset 8 plus a half for rounding. The sum is
    // at least about 0.5, so only the upper end needs a limit.
    const int qa = std::min(15, static_cast<int>(a));
    const int qb = std::min(15, static_cast<int>(b));
    out[2 + j] = static_cast<uint8_t>(qa | (qb << 4));
  }
}

}  // namespace

uint16_t fp16_from_f32(float value) {
  return kernels::cpu::float_to_half(value);
}

float f32_from_fp16(uint16_t bits) {
  return kernels::cpu::half_to_float(bits);
}

// n counts source bytes, not values, and a remainder smaller than one element or block is not
// converted.
void convert_chunk(uint8_t conversion, const void* source, uint64_t n, void* destination) {
  const auto* in = static_cast<const uint8_t*>(source);
  auto* out = static_cast<uint8_t*>(destination);
  switch (conversion) {
    case 0:
      // memcpy may not be given null pointers even for zero bytes, hence the test.
      if (n != 0) std::memcpy(out, in, n);
      return;
    // fp32 to bf16 by dropping the low 16 bits, so the value is cut toward zero and not rounded.
    case 1:
      for (uint64_t i = 0; i < n / 4; ++i)
        store_u16(out + 2 * i, static_cast<uint16_t>(load_u32(in + 4 * i) >> 16));
      return;
    case 2:
      for (uint64_t i = 0; i < n / 4; ++i)
        store_u16(out + 2 * i, fp16_from_f32(kernels::cpu::bits_float(load_u32(in + 4 * i))));
      return;
    case 3:
      for (uint64_t i = 0; i < n / 2; ++i)
        store_u32(out + 4 * i, kernels::cpu::float_bits(f32_from_fp16(load_u16(in + 2 * i))));
      return;
    case 4:
      for (uint64_t i = 0; i < n / 2; ++i)
        store_u32(out + 4 * i, static_cast<uint32_t>(load_u16(in + 2 * i)) << 16);
      return;
    // Each 64 source bytes become 34: a 2-byte scale and 32 codes. Code 6 packs two codes per byte
    // and needs 18.
    case 5:
      for (uint64_t b = 0; b < n / kBlockSourceBytes; ++b)
        bf16_block_to_q8_0(in + b * kBlockSourceBytes, out + b * 34);
      return;
    case 6:
      for (uint64_t b = 0; b < n / kBlockSourceBytes; ++b)
        bf16_block_to_q4_0(in + b * kBlockSourceBytes, out + b * 18);
      return;
    default:
      return;
  }
}

}  // namespace trevik::pack
