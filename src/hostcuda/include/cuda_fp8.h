// Host flavour: the 8-bit floating-point types (E4M3, E5M2) and their conversions, with CUDA's
// rounding (to nearest even), saturation and NaN rules.
#pragma once

#include "cuda_bf16.h"
#include "cuda_fp16.h"
#include "hostcuda/fp_bits.h"

// Narrows double, float, half and bfloat16 values to one-byte floats in the E4M3 or E5M2 format,
// and widens the bytes back to half. Each narrowing path ends in __nv_cvt_double_to_fp8, which
// picks the encoder; the other forms widen their input first or pack two results into one word. A
// stored byte carries no mark of its format, so it must be decoded with the interpretation it was
// encoded with.
typedef unsigned char __nv_fp8_storage_t;
typedef unsigned short int __nv_fp8x2_storage_t;
typedef unsigned int __nv_fp8x4_storage_t;

typedef enum __nv_saturation_t { __NV_NOSAT = 0, __NV_SATFINITE = 1 } __nv_saturation_t;
typedef enum __nv_fp8_interpretation_t { __NV_E4M3 = 0, __NV_E5M2 = 1 } __nv_fp8_interpretation_t;

// Any interpretation other than __NV_E4M3 falls to the E5M2 encoder, so a third enumerator would
// need its own branch here and in the decoder.
inline __nv_fp8_storage_t __nv_cvt_double_to_fp8(double x, __nv_saturation_t sat, __nv_fp8_interpretation_t t) {
  return t == __NV_E4M3 ? ::trevik::hostcuda::double_to_e4m3(x, sat == __NV_SATFINITE)
                        : ::trevik::hostcuda::double_to_e5m2(x, sat == __NV_SATFINITE);
}
// Float to double is exact, so the value is rounded once, in the encoder.
inline __nv_fp8_storage_t __nv_cvt_float_to_fp8(float x, __nv_saturation_t sat, __nv_fp8_interpretation_t t) {
  return __nv_cvt_double_to_fp8(static_cast<double>(x), sat, t);
}
// The x lane goes in the low byte and y in the high byte: encoded bytes 0x3C and 0x40 pack to
// 0x403C. The bytes promote to int before the shift, so no bits are lost.
inline __nv_fp8x2_storage_t __nv_cvt_float2_to_fp8x2(float2 x, __nv_saturation_t sat, __nv_fp8_interpretation_t t) {
  return static_cast<__nv_fp8x2_storage_t>(__nv_cvt_float_to_fp8(x.x, sat, t) |
                                           (__nv_cvt_float_to_fp8(x.y, sat, t) << 8));
}
inline __nv_fp8_storage_t __nv_cvt_halfraw_to_fp8(__half_raw x, __nv_saturation_t sat, __nv_fp8_interpretation_t t) {
  return __nv_cvt_float_to_fp8(::trevik::hostcuda::half_to_float(x.x), sat, t);
}
inline __nv_fp8_storage_t __nv_cvt_bfloat16raw_to_fp8(__nv_bfloat16_raw x, __nv_saturation_t sat,
                                                     __nv_fp8_interpretation_t t) {
  return __nv_cvt_float_to_fp8(::trevik::hostcuda::bf16_to_float(x.x), sat, t);
}
inline __half_raw __nv_cvt_fp8_to_halfraw(__nv_fp8_storage_t x, __nv_fp8_interpretation_t t) {
  // Every E4M3 and E5M2 value is exact in half.
  return __half_raw{t == __NV_E4M3 ? ::trevik::hostcuda::e4m3_to_half_bits(x) : ::trevik::hostcuda::e5m2_to_half_bits(x)};
}
// Undoes the packing order: 0x403C yields 0x3C for the x lane and 0x40 for y.
inline __half2_raw __nv_cvt_fp8x2_to_halfraw2(__nv_fp8x2_storage_t x, __nv_fp8_interpretation_t t) {
  return __half2_raw{__nv_cvt_fp8_to_halfraw(static_cast<__nv_fp8_storage_t>(x & 0xffu), t).x,
                     __nv_cvt_fp8_to_halfraw(static_cast<__nv_fp8_storage_t>(x >> 8), t).x};
}

// The class types convert with saturation to the largest finite value.
#define HOSTCUDA_FP8_CLASS(NAME, KIND, DECODE)                                                     \
  struct NAME {                                                                                    \
    __nv_fp8_storage_t __x;                                                                        \
    NAME() = default;                                                                              \
    explicit NAME(float f) : __x(__nv_cvt_float_to_fp8(f, __NV_SATFINITE, KIND)) {}                \
    explicit NAME(double d) : __x(__nv_cvt_double_to_fp8(d, __NV_SATFINITE, KIND)) {}              \
    explicit NAME(__half h) : NAME(static_cast<float>(h)) {}                                       \
    explicit NAME(__nv_bfloat16 h) : NAME(static_cast<float>(h)) {}                                \
    explicit operator float() const { return static_cast<float>(::trevik::hostcuda::DECODE(__x)); } \
    explicit operator __half() const { return __half(__nv_cvt_fp8_to_halfraw(__x, KIND)); }        \
  };
// The half and bfloat16 constructors delegate to the float one, so they saturate too. Every
// conversion is explicit, which keeps a narrowing from happening unnoticed.
HOSTCUDA_FP8_CLASS(__nv_fp8_e4m3, __NV_E4M3, e4m3_to_double)
HOSTCUDA_FP8_CLASS(__nv_fp8_e5m2, __NV_E5M2, e5m2_to_double)
#undef HOSTCUDA_FP8_CLASS

struct __nv_fp8x2_e4m3 {
  __nv_fp8x2_storage_t __x;
  // Defaulted, so a default-initialised object holds an indeterminate __x.
  __nv_fp8x2_e4m3() = default;
  explicit __nv_fp8x2_e4m3(float2 f) : __x(__nv_cvt_float2_to_fp8x2(f, __NV_SATFINITE, __NV_E4M3)) {}
  explicit operator __half2() const { return __half2(__nv_cvt_fp8x2_to_halfraw2(__x, __NV_E4M3)); }
};
struct __nv_fp8x2_e5m2 {
  __nv_fp8x2_storage_t __x;
  __nv_fp8x2_e5m2() = default;
  explicit __nv_fp8x2_e5m2(float2 f) : __x(__nv_cvt_float2_to_fp8x2(f, __NV_SATFINITE, __NV_E5M2)) {}
  explicit operator __half2() const { return __half2(__nv_cvt_fp8x2_to_halfraw2(__x, __NV_E5M2)); }
};
