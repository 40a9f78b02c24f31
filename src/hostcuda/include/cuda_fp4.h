// Host flavour: the 4-bit floating-point type E2M1 and its conversions. Conversion always
// saturates to +-6; NaN becomes +6.
#pragma once

#include "cuda_fp16.h"
#include "cuda_fp8.h"
#include "driver_types.h"
#include "hostcuda/fp_bits.h"

// Packs floating-point values into 4-bit codes and unpacks them to half bits or float. One code
// sits in the low four bits of a byte, and a pair shares a byte with x in the low half. Encoding
// from float, float2 or double ends in double_to_e2m1; float widens to double exactly, so only
// that last step rounds. The wrapper structs at the end use the same functions with rounding to
// nearest.
typedef unsigned char __nv_fp4_storage_t;
typedef unsigned char __nv_fp4x2_storage_t;
typedef unsigned short int __nv_fp4x4_storage_t;

typedef enum __nv_fp4_interpretation_t { __NV_E2M1 = 0 } __nv_fp4_interpretation_t;

namespace trevik::hostcuda {
// Nearest is also the fallback for a mode value outside the listed cases.
inline Round round_of(cudaRoundMode m) {
  switch (m) {
    case cudaRoundZero: return Round::zero;
    case cudaRoundPosInf: return Round::up;
    case cudaRoundMinInf: return Round::down;
    default: return Round::nearest;
  }
}
}  // namespace trevik::hostcuda

inline __nv_fp4_storage_t __nv_cvt_double_to_fp4(double x, __nv_fp4_interpretation_t, cudaRoundMode rounding) {
  return ::trevik::hostcuda::double_to_e2m1(x, ::trevik::hostcuda::round_of(rounding));
}
inline __nv_fp4_storage_t __nv_cvt_float_to_fp4(float x, __nv_fp4_interpretation_t t, cudaRoundMode rounding) {
  return __nv_cvt_double_to_fp4(static_cast<double>(x), t, rounding);
}
// With x = 1 (code 0x2) and y = -6 (code 0xf) the byte is 0xf2. The x code must leave the upper
// four bits clear, or it would mix into y.
inline __nv_fp4x2_storage_t __nv_cvt_float2_to_fp4x2(float2 x, __nv_fp4_interpretation_t t, cudaRoundMode rounding) {
  return static_cast<__nv_fp4x2_storage_t>(__nv_cvt_float_to_fp4(x.x, t, rounding) |
                                           (__nv_cvt_float_to_fp4(x.y, t, rounding) << 4));
}
inline __half_raw __nv_cvt_fp4_to_halfraw(__nv_fp4_storage_t x, __nv_fp4_interpretation_t) {
  return __half_raw{::trevik::hostcuda::e2m1_to_half_bits(x)};
}
// Undoes the packing: 0xf2 splits into 0x2 for x and 0xf for y. The mask is needed because x still
// has its neighbour above it.
inline __half2_raw __nv_cvt_fp4x2_to_halfraw2(__nv_fp4x2_storage_t x, __nv_fp4_interpretation_t t) {
  return __half2_raw{__nv_cvt_fp4_to_halfraw(static_cast<__nv_fp4_storage_t>(x & 0xfu), t).x,
                     __nv_cvt_fp4_to_halfraw(static_cast<__nv_fp4_storage_t>(x >> 4), t).x};
}

// The conversions are explicit, unlike those of __half, so a float never turns into a 4-bit value
// unnoticed.
struct __nv_fp4_e2m1 {
  __nv_fp4_storage_t __x;
  __nv_fp4_e2m1() = default;
  explicit __nv_fp4_e2m1(float f) : __x(__nv_cvt_float_to_fp4(f, __NV_E2M1, cudaRoundNearest)) {}
  explicit __nv_fp4_e2m1(double d) : __x(__nv_cvt_double_to_fp4(d, __NV_E2M1, cudaRoundNearest)) {}
  // Loses nothing, since the magnitudes 0, 0.5, 1, 1.5, 2, 3, 4 and 6 are exact in float.
  explicit operator float() const { return static_cast<float>(::trevik::hostcuda::e2m1_to_double(__x)); }
};
struct __nv_fp4x2_e2m1 {
  __nv_fp4x2_storage_t __x;
  __nv_fp4x2_e2m1() = default;
  explicit __nv_fp4x2_e2m1(float2 f) : __x(__nv_cvt_float2_to_fp4x2(f, __NV_E2M1, cudaRoundNearest)) {}
};
