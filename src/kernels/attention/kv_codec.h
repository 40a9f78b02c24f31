// The row encoders and decoders of the quantized KV formats. Each encoder is one thread's work
// over one scale group; scales are rounded to their stored type first and the codes computed
// with the rounded scale.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/elementwise.h"
#include "trevik/kernels/convert.h"

namespace trevik::kernels {

inline constexpr int kQ8Block = 34;  // fp16 d, 32 int8 codes
inline constexpr int kQ5Block = 24;  // fp16 d, fp16 m, 32 fifth bits, 16 bytes of low nibbles
inline constexpr float kNvfp4ScaleFloor = 0.01171875f;

__device__ __forceinline__ uint16_t half_bits(float x) {
  return __half_as_ushort(__float2half_rn(x));
}
__device__ __forceinline__ float half_value(uint16_t bits) {
  return __half2float(__ushort_as_half(bits));
}
__device__ __forceinline__ float e4m3_value(uint8_t code) {
  return half_value(static_cast<uint16_t>(cvt_e4m3x2_to_f16x2(code) & 0xffffu));
}
__device__ __forceinline__ uint8_t e4m3_code(float x) {
  return static_cast<uint8_t>(cvt_e4m3x2(0.0f, x) & 0xffu);
}

// A bf16 value held as its bits, for kernels templated on the row type.
struct Bf16Bits {
  uint16_t bits;
};
__device__ __forceinline__ float to_float(float x) {
  return x;
}
__device__ __forceinline__ float bf16_to_float(uint16_t bits) {
  return __uint_as_float(static_cast<uint32_t>(bits) << 16);
}
__device__ __forceinline__ uint16_t float_to_bf16(float v) {
  return f32_to_bf16_bits(__float_as_uint(v));
}
__device__ __forceinline__ float to_float(Bf16Bits b) {
  return bf16_to_float(b.bits);
}
__device__ __forceinline__ void from_float(float* p, float v) {
  *p = v;
}
__device__ __forceinline__ void from_float(Bf16Bits* p, float v) {
  p->bits = float_to_bf16(v);
}

// The int8 code of x under scale d: round half to even, clamped to +-127; 0 when d <= 0.
__device__ __forceinline__ int8_t int8_code(float x, float d) {
  if (!(d > 0.0f)) return 0;
  int q = __float2int_rn(x / d);
  q = q > 127 ? 127 : q < -127 ? -127 : q;
  return static_cast<int8_t>(q);
}

// int8 format: 64 values to 64 codes and one fp16 scale (amax / 127).
__device__ inline void encode_int8_group(const float* x, int8_t* codes, uint16_t* scale) {
  float amax = 0.0f;
  for (int i = 0; i < 64; ++i) amax = fmaxf(amax, fabsf(x[i]));
  const uint16_t s = half_bits(amax / 127.0f);
  const float d = half_value(s);
  for (int i = 0; i < 64; ++i) codes[i] = int8_code(x[i], d);
  *scale = s;
}

// The E2M1 code of a value already divided by its scale (bit 3 the sign).
__device__ __forceinline__ uint8_t e2m1_code(float r) {
  const float a = fminf(fabsf(r), 6.0f);
  uint8_t m = a <= 0.25f   ? 0
              : a < 0.75f  ? 1
              : a <= 1.25f ? 2
              : a < 1.75f  ? 3
              : a <= 2.5f  ? 4
              : a < 3.5f   ? 5
              : a <= 5.0f  ? 6
                           : 7;
  return static_cast<uint8_t>(m | (r < 0.0f ? 8 : 0));
}

// nvfp4 format: 16 values to 8 bytes (element 2k low nibble, 2k+1 high) and one E4M3 scale.
__device__ inline void encode_nvfp4_group(const float* x, uint8_t* codes, uint8_t* scale) {
  float amax = 0.0f;
  for (int i = 0; i < 16; ++i) amax = fmaxf(amax, fabsf(x[i]));
  const uint8_t s = e4m3_code(fmaxf(amax, kNvfp4ScaleFloor) / 6.0f);
  const float d = e4m3_value(s);
  for (int k = 0; k < 8; ++k)
    codes[k] = static_cast<uint8_t>(e2m1_code(x[2 * k] / d) | e2m1_code(x[2 * k + 1] / d) << 4);
  *scale = s;
}

// Q8_0 block: fp16 d = amax / 127, then 32 codes.
__device__ inline void encode_q8_0_block(const float* x, uint8_t* block) {
  float amax = 0.0f;
  for (int i = 0; i < 32; ++i) amax = fmaxf(amax, fabsf(x[i]));
  const uint16_t s = half_bits(amax / 127.0f);
  const float d = half_value(s);
  block[0] = static_cast<uint8_t>(s);
  block[1] = static_cast<uint8_t>(s >> 8);
  for (int i = 0; i < 32; ++i) block[2 + i] = static_cast<uint8_t>(int8_code(x[i], d));
}

// Q5_1 block: fp16 d = (max - min) / 31, fp16 m = min, the fifth bits (bit k for code k), then
// code k and code k + 16 in the low and high nibble of byte k.
__device__ inline void encode_q5_1_block(const float* x, uint8_t* block) {
  float lo = x[0], hi = x[0];
  for (int i = 1; i < 32; ++i) {
    lo = fminf(lo, x[i]);
    hi = fmaxf(hi, x[i]);
  }
  const uint16_t sd = half_bits((hi - lo) / 31.0f);
  const uint16_t sm = half_bits(lo);
  const float d = half_value(sd);
  const float m = half_value(sm);
  uint8_t q[32];
  uint32_t high = 0;
  for (int i = 0; i < 32; ++i) {
    int c = 0;
    if (d != 0.0f) {
      c = __float2int_rn((x[i] - m) / d);
      c = c < 0 ? 0 : c > 31 ? 31 : c;
    }
    q[i] = static_cast<uint8_t>(c);
    high |= static_cast<uint32_t>(c >> 4) << i;
  }
  block[0] = static_cast<uint8_t>(sd);
  block[1] = static_cast<uint8_t>(sd >> 8);
  block[2] = static_cast<uint8_t>(sm);
  block[3] = static_cast<uint8_t>(sm >> 8);
  for (int b = 0; b < 4; ++b) block[4 + b] = static_cast<uint8_t>(high >> (8 * b));
  for (int k = 0; k < 16; ++k) block[8 + k] = static_cast<uint8_t>((q[k] & 15) | (q[k + 16] & 15) << 4);
}

// Decoders: 8 consecutive values (d0 a multiple of 8) of one row.
// 8 int8 codes under one scale.
__device__ __forceinline__ void decode_int8_codes(const int8_t* codes, float s, float* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<float>(codes[i]) * s;
}
__device__ __forceinline__ void decode_int8_8(const int8_t* row, const uint16_t* scales, int d0, float* out) {
  decode_int8_codes(row + d0, half_value(scales[d0 / 64]), out);
}
__device__ __forceinline__ float e2m1_value(unsigned nib) {
  const float mag[8] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};
  const float a = mag[nib & 7];
  return (nib & 8) ? -a : a;
}
// 4 bytes of E2M1 pairs (element 2i in the low nibble of byte i) under one scale.
__device__ __forceinline__ void decode_nvfp4_codes(const uint8_t* codes, float s, float* out) {
  for (int i = 0; i < 4; ++i) {
    const unsigned b = codes[i];
    out[2 * i] = e2m1_value(b & 15) * s;
    out[2 * i + 1] = e2m1_value(b >> 4) * s;
  }
}
__device__ __forceinline__ void decode_nvfp4_8(const uint8_t* row, const uint8_t* scales, int d0,
                                               float* out) {
  decode_nvfp4_codes(row + d0 / 2, e4m3_value(scales[d0 / 16]), out);
}
__device__ __forceinline__ void decode_q8_0_8(const uint8_t* row, int d0, float* out) {
  const uint8_t* blk = row + (d0 / 32) * kQ8Block;
  const float d = half_value(static_cast<uint16_t>(blk[0] | blk[1] << 8));
  const int8_t* q = reinterpret_cast<const int8_t*>(blk + 2) + d0 % 32;
  for (int i = 0; i < 8; ++i) out[i] = d * static_cast<float>(q[i]);
}
__device__ __forceinline__ void decode_q5_1_8(const uint8_t* row, int d0, float* out) {
  const uint8_t* blk = row + (d0 / 32) * kQ5Block;
  const float d = half_value(static_cast<uint16_t>(blk[0] | blk[1] << 8));
  const float m = half_value(static_cast<uint16_t>(blk[2] | blk[3] << 8));
  const uint32_t high = blk[4] | blk[5] << 8 | blk[6] << 16 | static_cast<uint32_t>(blk[7]) << 24;
  for (int i = 0; i < 8; ++i) {
    const int j = d0 % 32 + i;
    const unsigned nib = j < 16 ? (blk[8 + j] & 15) : (blk[8 + j - 16] >> 4);
    const unsigned code = nib | ((high >> j) & 1u) << 4;
    out[i] = d * static_cast<float>(code) + m;
  }
}

}  // namespace trevik::kernels
