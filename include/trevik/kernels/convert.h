// Conversions to and from the narrow formats, packed as the PTX cvt instructions pack them:
// the first operand goes to the upper half (or byte, or nibble) of the result.
#pragma once

#include <cstdint>

#include "trevik/kernels/ptx_target.h"

#if !defined(__CUDACC__)
#include "hostcuda/fp_bits.h"
#endif

namespace trevik::kernels {

// Two floats to f16x2 and bf16x2, rounded to nearest even: hi in bits 31-16, lo in 15-0.
__device__ __forceinline__ unsigned cvt_f16x2(float hi, float lo) {
#if defined(TREVIK_PTX_DEVICE)
  unsigned r;
  asm("cvt.rn.f16x2.f32 %0, %1, %2;" : "=r"(r) : "f"(hi), "f"(lo));
  return r;
#else
  using namespace ::trevik::hostcuda;
  return static_cast<unsigned>(float_to_half(hi)) << 16 | float_to_half(lo);
#endif
}

__device__ __forceinline__ unsigned cvt_bf16x2(float hi, float lo) {
#if defined(TREVIK_PTX_DEVICE)
  unsigned r;
  asm("cvt.rn.bf16x2.f32 %0, %1, %2;" : "=r"(r) : "f"(hi), "f"(lo));
  return r;
#else
  using namespace ::trevik::hostcuda;
  return static_cast<unsigned>(float_to_bf16(hi)) << 16 | float_to_bf16(lo);
#endif
}

// Two floats to E4M3, rounded to nearest even and saturated to +-448 (infinities too); NaN
// stays NaN. hi in bits 15-8.
__device__ __forceinline__ std::uint16_t cvt_e4m3x2(float hi, float lo) {
#if defined(TREVIK_PTX_DEVICE)
  unsigned short r;
  asm("cvt.rn.satfinite.e4m3x2.f32 %0, %1, %2;" : "=h"(r) : "f"(hi), "f"(lo));
  return r;
#else
  using namespace ::trevik::hostcuda;
  return static_cast<std::uint16_t>(double_to_e4m3(hi, true) << 8 | double_to_e4m3(lo, true));
#endif
}

// E4M3x2 to f16x2 (exact).
__device__ __forceinline__ unsigned cvt_e4m3x2_to_f16x2(std::uint16_t v) {
#if defined(TREVIK_PTX_DEVICE)
  unsigned r;
  asm("cvt.rn.f16x2.e4m3x2 %0, %1;" : "=r"(r) : "h"(v));
  return r;
#else
  using namespace ::trevik::hostcuda;
  return static_cast<unsigned>(e4m3_to_half_bits(static_cast<std::uint8_t>(v >> 8))) << 16 |
         e4m3_to_half_bits(static_cast<std::uint8_t>(v));
#endif
}

// Two floats to E2M1 ({0, 0.5, 1, 1.5, 2, 3, 4, 6}), rounded to nearest even, saturated to
// +-6; NaN gives +6. hi in bits 7-4.
__device__ __forceinline__ std::uint8_t cvt_e2m1x2(float hi, float lo) {
#if defined(TREVIK_PTX_SM120A)
  unsigned r;
  asm("{ .reg .b8 t; cvt.rn.satfinite.e2m1x2.f32 t, %1, %2; cvt.u32.u8 %0, t; }"
      : "=r"(r)
      : "f"(hi), "f"(lo));
  return static_cast<std::uint8_t>(r);
#elif defined(TREVIK_PTX_DEVICE)
  __trap();
  return 0;
#else
  using namespace ::trevik::hostcuda;
  return static_cast<std::uint8_t>(double_to_e2m1(hi, Round::nearest) << 4 |
                                   double_to_e2m1(lo, Round::nearest));
#endif
}

#if !defined(__CUDACC__)
namespace convert_host {
// UE8M0 of |x|: the exponent rounded down (toward zero) or up, clamped to 2^-127 (0x00) below
// and 2^127 (0xFE) above; NaN gives 0xFF.
inline std::uint8_t ue8m0(float x, bool up) {
  if (std::isnan(x)) return 0xff;
  double a = std::fabs(static_cast<double>(x));
  if (std::isinf(a)) return 0xfe;
  if (a == 0) return 0;
  int e;
  double m = std::frexp(a, &e);  // a = m * 2^e, m in [0.5, 1)
  int floor_log2 = e - 1;
  int k = up && m != 0.5 ? floor_log2 + 1 : floor_log2;
  int code = k + 127;
  return static_cast<std::uint8_t>(code < 0 ? 0 : code > 254 ? 254 : code);
}
}  // namespace convert_host
#endif

// Two floats to UE8M0 scale factors (powers of two), rounding the exponent toward zero (rz) or
// up (rp). hi in bits 15-8.
__device__ __forceinline__ std::uint16_t cvt_ue8m0x2_rz(float hi, float lo) {
#if defined(TREVIK_PTX_SM120A)
  unsigned short r;
  asm("cvt.rz.satfinite.ue8m0x2.f32 %0, %1, %2;" : "=h"(r) : "f"(hi), "f"(lo));
  return r;
#elif defined(TREVIK_PTX_DEVICE)
  __trap();
  return 0;
#else
  return static_cast<std::uint16_t>(convert_host::ue8m0(hi, false) << 8 | convert_host::ue8m0(lo, false));
#endif
}

__device__ __forceinline__ std::uint16_t cvt_ue8m0x2_rp(float hi, float lo) {
#if defined(TREVIK_PTX_SM120A)
  unsigned short r;
  asm("cvt.rp.satfinite.ue8m0x2.f32 %0, %1, %2;" : "=h"(r) : "f"(hi), "f"(lo));
  return r;
#elif defined(TREVIK_PTX_DEVICE)
  __trap();
  return 0;
#else
  return static_cast<std::uint16_t>(convert_host::ue8m0(hi, true) << 8 | convert_host::ue8m0(lo, true));
#endif
}

// UE8M0x2 to bf16x2 (exact: 2^(E-127); 0xFF gives NaN).
__device__ __forceinline__ unsigned cvt_ue8m0x2_to_bf16x2(std::uint16_t v) {
#if defined(TREVIK_PTX_SM120A)
  unsigned r;
  asm("cvt.rn.bf16x2.ue8m0x2 %0, %1;" : "=r"(r) : "h"(v));
  return r;
#elif defined(TREVIK_PTX_DEVICE)
  __trap();
  return 0;
#else
  auto one = [](unsigned e) -> unsigned { return e == 0xff ? 0x7fffu : e == 0 ? 0x0040u : e << 7; };
  return one(v >> 8) << 16 | one(v & 0xffu);
#endif
}

// f32 to tf32, rounded to nearest with ties away from zero (the low 13 bits become zero).
__device__ __forceinline__ unsigned cvt_tf32(float x) {
#if defined(TREVIK_PTX_DEVICE)
  unsigned r;
  asm("cvt.rna.tf32.f32 %0, %1;" : "=r"(r) : "f"(x));
  return r;
#else
  unsigned u = __float_as_uint(x);
  if ((u & 0x7f800000u) == 0x7f800000u && (u & 0x7fffffu)) return (u & 0xffffe000u) | 0x00400000u;  // NaN
  return (u + 0x1000u) & 0xffffe000u;
#endif
}

}  // namespace trevik::kernels
