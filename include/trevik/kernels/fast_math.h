// The fast approximate forms and flush-to-zero arithmetic of single precision (the .approx and
// .ftz instructions). Subnormal inputs and results are flushed to zero of the same sign.
//
// A card's approximations are not correctly rounded; the host flavour computes the exact value
// rounded to f32 (then flushed), so bit comparisons between flavours do not hold for these.
#pragma once

#include "trevik/kernels/ptx_target.h"

#if !defined(__CUDACC__)
#include <bit>
#include <cmath>
#include <cstdint>
#if defined(__SSE2__)
// SSE2 alone (the least-normal test below): not the whole set of <immintrin.h>, which costs half
// a second of parsing in every unit that reaches this header.
#include <emmintrin.h>
#endif
#endif

namespace trevik::kernels {

#if !defined(__CUDACC__)
namespace fast_host {
// A subnormal becomes the zero of its sign; anything else (zeros too) keeps its bits. Without
// branches: the inner loops call this several times per operation, often in the chain of an
// accumulator. With SSE the test stays in the vector registers (a magnitude not below the least
// normal, or a NaN, keeps every bit; else only the sign), where moving the value to an integer
// register and back would add two transfers to that chain; elsewhere by the exponent field.
inline float ftz(float x) {
#if defined(__SSE2__)
  const __m128 v = _mm_set_ss(x);
  const __m128 sign = _mm_castsi128_ps(_mm_cvtsi32_si128(static_cast<int>(0x80000000u)));
  const __m128 least_normal = _mm_castsi128_ps(_mm_cvtsi32_si128(0x00800000));
  const __m128 keep = _mm_cmpnlt_ss(_mm_andnot_ps(sign, v), least_normal);
  return _mm_cvtss_f32(_mm_and_ps(v, _mm_or_ps(keep, sign)));
#else
  const std::uint32_t u = std::bit_cast<std::uint32_t>(x);
  const std::uint32_t keep = (u & 0x7f800000u) ? 0xffffffffu : 0x80000000u;
  return std::bit_cast<float>(u & keep);
#endif
}
}  // namespace fast_host
#define TREVIK_FAST_UNARY(NAME, PTX, HOST)         \
  __device__ __forceinline__ float NAME(float x) { \
    using fast_host::ftz;                          \
    x = ftz(x);                                    \
    return ftz(static_cast<float>(HOST));          \
  }
#else
#define TREVIK_FAST_UNARY(NAME, PTX, HOST)         \
  __device__ __forceinline__ float NAME(float x) { \
    float r;                                       \
    asm(PTX " %0, %1;" : "=f"(r) : "f"(x));        \
    return r;                                      \
  }
#endif

TREVIK_FAST_UNARY(fast_exp2, "ex2.approx.ftz.f32", std::exp2(static_cast<double>(x)))
TREVIK_FAST_UNARY(fast_log2, "lg2.approx.ftz.f32", std::log2(static_cast<double>(x)))
TREVIK_FAST_UNARY(fast_rcp, "rcp.approx.ftz.f32", 1.0 / static_cast<double>(x))
TREVIK_FAST_UNARY(fast_rsqrt, "rsqrt.approx.ftz.f32", 1.0 / std::sqrt(static_cast<double>(x)))
TREVIK_FAST_UNARY(fast_sqrt, "sqrt.approx.ftz.f32", std::sqrt(static_cast<double>(x)))
TREVIK_FAST_UNARY(fast_sin, "sin.approx.ftz.f32", std::sin(static_cast<double>(x)))
TREVIK_FAST_UNARY(fast_cos, "cos.approx.ftz.f32", std::cos(static_cast<double>(x)))
TREVIK_FAST_UNARY(fast_tanh, "tanh.approx.f32", std::tanh(static_cast<double>(x)))
#undef TREVIK_FAST_UNARY

// a / b by the approximate division.
__device__ __forceinline__ float fast_div(float a, float b) {
#if defined(TREVIK_PTX_DEVICE)
  float r;
  asm("div.approx.ftz.f32 %0, %1, %2;" : "=f"(r) : "f"(a), "f"(b));
  return r;
#else
  using fast_host::ftz;
  return ftz(static_cast<float>(static_cast<double>(ftz(a)) / static_cast<double>(ftz(b))));
#endif
}

// Correctly rounded arithmetic with subnormals flushed.
__device__ __forceinline__ float ftz_add(float a, float b) {
#if defined(TREVIK_PTX_DEVICE)
  float r;
  asm("add.rn.ftz.f32 %0, %1, %2;" : "=f"(r) : "f"(a), "f"(b));
  return r;
#else
  using fast_host::ftz;
  return ftz(ftz(a) + ftz(b));
#endif
}
__device__ __forceinline__ float ftz_mul(float a, float b) {
#if defined(TREVIK_PTX_DEVICE)
  float r;
  asm("mul.rn.ftz.f32 %0, %1, %2;" : "=f"(r) : "f"(a), "f"(b));
  return r;
#else
  using fast_host::ftz;
  return ftz(ftz(a) * ftz(b));
#endif
}
__device__ __forceinline__ float ftz_fma(float a, float b, float c) {
#if defined(TREVIK_PTX_DEVICE)
  float r;
  asm("fma.rn.ftz.f32 %0, %1, %2, %3;" : "=f"(r) : "f"(a), "f"(b), "f"(c));
  return r;
#else
  using fast_host::ftz;
  return ftz(std::fmaf(ftz(a), ftz(b), ftz(c)));
#endif
}
__device__ __forceinline__ float ftz_div(float a, float b) {
#if defined(TREVIK_PTX_DEVICE)
  float r;
  asm("div.rn.ftz.f32 %0, %1, %2;" : "=f"(r) : "f"(a), "f"(b));
  return r;
#else
  using fast_host::ftz;
  return ftz(ftz(a) / ftz(b));
#endif
}

}  // namespace trevik::kernels
