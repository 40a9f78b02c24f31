// The latent rows of the deepseek41 caches: one 512-value row per token serves as key and value.
// Values 0..447 carry no position; values 448..511 are the 32 rotary pairs. The 8-bit cache mode
// (`--kv fp8`) keeps window rows as RowFp8, compressed rows as RowFp4 and 80-byte index keys; the
// 16-bit mode keeps RowF16 rows and f16 index keys. Row types are numbered 0 f32, 1 f16, 2 fp8,
// 3 fp4. The decoders here are the ones the attention kernels use.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__CUDACC__)
#define DS41_HD __host__ __device__ __forceinline__
#else
#define DS41_HD inline
#endif

namespace trevik::models::deepseek41 {

inline constexpr int kLatent = 512;
inline constexpr int kLatentRope = 448;   // first rotated value
inline constexpr int kRingRows = 136;     // window ring slots of a layer
inline constexpr int kStageRows = 1152;   // window stage slots of a prompt piece
inline constexpr int kIndexDim = 128;     // values of an index key
inline constexpr int kIndexKeyFp8Bytes = 80;
inline constexpr int kIndexKeyF16Bytes = 256;

enum RowType : int32_t { kRowF32 = 0, kRowF16 = 1, kRowFp8 = 2, kRowFp4 = 3 };

// 512 E4M3 values, then 16 E8M0 scales (scale k for values 32k..32k+31).
struct RowFp8 {
  uint8_t v[512];
  uint8_t scale[16];
};
// 512 E2M1 values, two a byte (value 2j in the low nibble), then 32 E4M3 scales (one per 16).
struct RowFp4 {
  uint8_t v[256];
  uint8_t scale[32];
};
struct RowF16 {
  uint16_t v[512];
};
struct RowF32 {
  float v[512];
};
static_assert(sizeof(RowFp8) == 528 && sizeof(RowFp4) == 288 && sizeof(RowF16) == 1024 && sizeof(RowF32) == 2048);

// The 8-bit index key: 128 E2M1 values (as in RowFp4), 8 E4M3 scales (one per 16), 8 zero bytes.
struct IndexKeyFp4 {
  uint8_t v[64];
  uint8_t scale[8];
  uint8_t pad[8];
};
static_assert(sizeof(IndexKeyFp4) == kIndexKeyFp8Bytes);

DS41_HD float ds41_bits_float(uint32_t u) {
  float f;
  memcpy(&f, &u, 4);
  return f;
}

// 2^k for k in -126..127.
DS41_HD float ds41_pow2(int k) { return ds41_bits_float(static_cast<uint32_t>(k + 127) << 23); }

DS41_HD float e4m3_decode(uint8_t b) {
  const int e = (b >> 3) & 15, m = b & 7;
  const float mag = e == 0 ? static_cast<float>(m) * ds41_pow2(-9) : static_cast<float>(8 + m) * ds41_pow2(e - 10);
  return (b & 0x80) ? -mag : mag;
}

// The E8M0 factor: the byte placed in a float's exponent field (byte 0 gives 0).
DS41_HD float e8m0_decode(uint8_t b) { return ds41_bits_float(static_cast<uint32_t>(b) << 23); }

DS41_HD float e2m1_decode(uint32_t nibble) {
  const uint32_t e = (nibble >> 1) & 3, m = nibble & 1;
  const float mag = e == 0 ? 0.5f * static_cast<float>(m) : static_cast<float>(2 + m) * ds41_pow2(static_cast<int>(e) - 2);
  return (nibble & 8) ? -mag : mag;
}

DS41_HD float f16_decode(uint16_t h) {
  const int e = (h >> 10) & 31, m = h & 1023;
  float mag;
  if (e == 0) mag = static_cast<float>(m) * ds41_pow2(-24);
  else if (e == 31) mag = m ? ds41_bits_float(0x7fc00000u) : ds41_bits_float(0x7f800000u);
  else mag = static_cast<float>(1024 + m) * ds41_pow2(e - 25);
  return (h & 0x8000) ? -mag : mag;
}

DS41_HD float fp8_row_value(const RowFp8& r, int i) { return e4m3_decode(r.v[i]) * e8m0_decode(r.scale[i >> 5]); }

DS41_HD float fp4_row_value(const RowFp4& r, int i) {
  const uint32_t byte = r.v[i >> 1];
  return e2m1_decode((i & 1) ? byte >> 4 : byte & 15) * e4m3_decode(r.scale[i >> 4]);
}

DS41_HD float index_key_value(const IndexKeyFp4& k, int i) {
  const uint32_t byte = k.v[i >> 1];
  return e2m1_decode((i & 1) ? byte >> 4 : byte & 15) * e4m3_decode(k.scale[i >> 4]);
}

}  // namespace trevik::models::deepseek41
