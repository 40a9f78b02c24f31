// Host flavour: the half-precision type and intrinsics, with CUDA's rounding and NaN rules.
// Arithmetic is done in double and rounded once to half.
#pragma once

#include <cmath>
#include <cstdint>

#include "hostcuda/device.h"
#include "hostcuda/fp_bits.h"
#include "vector_types.h"

// Keeps a half as its 16 bits and runs arithmetic by widening, computing and rounding back through
// half_from_double. Named intrinsics do the work, operators forward to them, and functions on
// pairs repeat the scalar one for each lane. Values that are already encoded travel in the raw
// structs, so they reach the class without a numeric conversion. The atomic additions reuse
// __hadd, so they round exactly as ordinary additions do.
#define HOSTCUDA_CONVERT_INLINE inline __attribute__((always_inline))

// An aggregate with no constructors, so a function can return encoded bits and let __half adopt
// them: 0x3c00 in here is 1.0, not 15360.
struct __half_raw {
  unsigned short x;
};
struct __half2_raw {
  unsigned short x;
  unsigned short y;
};

// The conversions from and to float are forced inline like the bit conversions they wrap: device
// code calls them in its inner loops, where the compiler might otherwise leave each one a call.
struct alignas(2) __half {
  unsigned short __x;
  __half() = default;
  constexpr __half(const __half_raw& r) : __x(r.x) {}
  // Not explicit, so a float passed where a half is expected is narrowed silently, with whatever
  // precision that costs.
  HOSTCUDA_CONVERT_INLINE __half(float f) : __x(::trevik::hostcuda::float_to_half(f)) {}
  __half(double d) : __x(::trevik::hostcuda::double_to_half(d)) {}
  // A 32-bit integer is exact in double, so only the step to half rounds. The unsigned overload
  // avoids reading values above 2147483647 as negative.
  __half(int i) : __half(static_cast<double>(i)) {}
  __half(unsigned int i) : __half(static_cast<double>(i)) {}
  // Assigns encoded bits directly, with no rounding and no change to a NaN pattern.
  __half& operator=(const __half_raw& r) {
    __x = r.x;
    return *this;
  }
  operator __half_raw() const { return __half_raw{__x}; }
  // Exact for finite values, because float has more exponent and fraction bits than half. Mixed
  // code can therefore compute in float and narrow once at the end.
  HOSTCUDA_CONVERT_INLINE operator float() const { return ::trevik::hostcuda::half_to_float(__x); }
};

struct alignas(4) __half2 {
  __half x, y;
  __half2() = default;
  constexpr __half2(const __half& a, const __half& b) : x(a), y(b) {}
  // Each lane is wrapped as a scalar raw value, so both bit patterns arrive unchanged.
  constexpr __half2(const __half2_raw& r) : x(__half_raw{r.x}), y(__half_raw{r.y}) {}
  operator __half2_raw() const { return __half2_raw{x.__x, y.__x}; }
};

typedef __half half;
typedef __half2 half2;

namespace trevik::hostcuda {
// The common way back for add, subtract, multiply, divide, fused multiply-add and square root. For
// 2048 + 1 the double holds 2049, halfway between the halves 2048 and 2050, and rounding to even
// gives 2048.
inline __half half_from_double(double d) {
  // Double holds every sum, difference and product of two halves exactly, and the quotient
  // closely enough that rounding it once more to half is the correctly rounded result.
  return __half(__half_raw{double_to_half(d)});
}
}  // namespace trevik::hostcuda

HOSTCUDA_CONVERT_INLINE __half __float2half(float a) { return __half(a); }
HOSTCUDA_CONVERT_INLINE __half __float2half_rn(float a) { return __half(a); }
// The directed variants differ by sign. Above 1.0 the next half is 1.0009765625: 1.0005 goes to
// 1.0 here and in the down variant but to 1.0009765625 going up, while -1.0005 goes to -1.0 here
// and going up but to -1.0009765625 going down.
inline __half __float2half_rz(float a) { return __half_raw{::trevik::hostcuda::float_to_half(a, ::trevik::hostcuda::Round::zero)}; }
inline __half __float2half_ru(float a) { return __half_raw{::trevik::hostcuda::float_to_half(a, ::trevik::hostcuda::Round::up)}; }
inline __half __float2half_rd(float a) { return __half_raw{::trevik::hostcuda::float_to_half(a, ::trevik::hostcuda::Round::down)}; }
HOSTCUDA_CONVERT_INLINE float __half2float(__half a) { return static_cast<float>(a); }
inline __half __double2half(double a) { return ::trevik::hostcuda::half_from_double(a); }
// Returns the encoding, not the value: 1.0 gives 0x3c00. Use __half2int_rz or __half2int_rn for a
// numeric conversion.
inline unsigned short __half_as_ushort(__half h) { return h.__x; }
inline short __half_as_short(__half h) { return static_cast<short>(h.__x); }
inline __half __ushort_as_half(unsigned short u) { return __half_raw{u}; }
inline __half __short_as_half(short s) { return __half_raw{static_cast<unsigned short>(s)}; }
// The largest finite half is 65504, so most of the int range lies outside what the result can
// hold.
inline __half __int2half_rn(int i) { return ::trevik::hostcuda::half_from_double(i); }
inline int __half2int_rz(__half h) { return ::trevik::hostcuda::float_to_int<int>(std::trunc(static_cast<double>(static_cast<float>(h)))); }
// nearbyint follows the thread's current rounding mode. In the default mode ties go to the even
// integer, so 2.5 gives 2 and 3.5 gives 4, while __half2int_rz gives 2 and 3.
inline int __half2int_rn(__half h) { return ::trevik::hostcuda::float_to_int<int>(std::nearbyint(static_cast<double>(static_cast<float>(h)))); }

// The exponent field of a half ends at 0x7c00, so the limit differs from the bfloat16 overload of
// the same name.
inline bool __hisnan(__half a) { return (a.__x & 0x7fffu) > 0x7c00u; }
inline bool __hisinf(__half a) { return (a.__x & 0x7fffu) == 0x7c00u; }
inline __half __hadd(__half a, __half b) { return ::trevik::hostcuda::half_from_double(double(float(a)) + double(float(b))); }
inline __half __hsub(__half a, __half b) { return ::trevik::hostcuda::half_from_double(double(float(a)) - double(float(b))); }
inline __half __hmul(__half a, __half b) { return ::trevik::hostcuda::half_from_double(double(float(a)) * double(float(b))); }
inline __half __hdiv(__half a, __half b) { return ::trevik::hostcuda::half_from_double(double(float(a)) / double(float(b))); }
// Keeps the product unrounded until c is added. With a = b = 1 + 2^-10 and c = -(1 + 2^-9) the
// result is 2^-20, whereas __hmul followed by __hadd loses that last term and gives 0.
inline __half __hfma(__half a, __half b, __half c) {
  return ::trevik::hostcuda::half_from_double(std::fma(double(float(a)), double(float(b)), double(float(c))));
}
inline __half __hneg(__half a) { return __half_raw{static_cast<unsigned short>(a.__x ^ 0x8000u)}; }
// Clears the sign bit only, so -0 becomes +0 and a NaN stays a NaN.
inline __half __habs(__half a) { return __half_raw{static_cast<unsigned short>(a.__x & 0x7fffu)}; }
// Float is wide enough here, since the result is one of the operands and narrowing it back loses
// nothing. If one operand is NaN, the other is returned.
inline __half __hmax(__half a, __half b) { return __half(std::fmax(float(a), float(b))); }
inline __half __hmin(__half a, __half b) { return __half(std::fmin(float(a), float(b))); }
inline bool __heq(__half a, __half b) { return float(a) == float(b); }
// False when either operand is NaN, unlike the built-in float comparison, which is true there. So
// a != a does not detect NaN, and for NaN operands both == and != are false; use __hisnan.
inline bool __hne(__half a, __half b) { return float(a) != float(b) && !__hisnan(a) && !__hisnan(b); }
// The ordered comparisons are false when an operand is NaN, so !(a < b) cannot be replaced by a >=
// b.
inline bool __hlt(__half a, __half b) { return float(a) < float(b); }
inline bool __hle(__half a, __half b) { return float(a) <= float(b); }
inline bool __hgt(__half a, __half b) { return float(a) > float(b); }
inline bool __hge(__half a, __half b) { return float(a) >= float(b); }
// A negative input gives NaN, except -0, which stays -0.
inline __half hsqrt(__half a) { return ::trevik::hostcuda::half_from_double(std::sqrt(double(float(a)))); }

inline __half operator+(__half a, __half b) { return __hadd(a, b); }
inline __half operator-(__half a, __half b) { return __hsub(a, b); }
inline __half operator*(__half a, __half b) { return __hmul(a, b); }
inline __half operator/(__half a, __half b) { return __hdiv(a, b); }
inline __half operator-(__half a) { return __hneg(a); }
// The sum is rounded to half at every update. Adding 1 repeatedly stops growing at 2048, where
// neighbouring halves are 2 apart.
inline __half& operator+=(__half& a, __half b) { return a = __hadd(a, b); }
inline __half& operator-=(__half& a, __half b) { return a = __hsub(a, b); }
inline __half& operator*=(__half& a, __half b) { return a = __hmul(a, b); }
inline __half& operator/=(__half& a, __half b) { return a = __hdiv(a, b); }
inline bool operator==(__half a, __half b) { return __heq(a, b); }
inline bool operator!=(__half a, __half b) { return __hne(a, b); }
inline bool operator<(__half a, __half b) { return __hlt(a, b); }
inline bool operator<=(__half a, __half b) { return __hle(a, b); }
inline bool operator>(__half a, __half b) { return __hgt(a, b); }
inline bool operator>=(__half a, __half b) { return __hge(a, b); }

inline __half2 make_half2(__half x, __half y) { return __half2(x, y); }
// The first argument goes to x, the lane that the low accessors read, and the second to y, which
// the high accessors read.
inline __half2 __halves2half2(__half lo, __half hi) { return __half2(lo, hi); }
inline __half2 __half2half2(__half a) { return __half2(a, a); }
HOSTCUDA_CONVERT_INLINE __half2 __float2half2_rn(float a) { return __half2(__half(a), __half(a)); }
HOSTCUDA_CONVERT_INLINE __half2 __floats2half2_rn(float lo, float hi) { return __half2(__half(lo), __half(hi)); }
HOSTCUDA_CONVERT_INLINE __half2 __float22half2_rn(float2 a) { return __half2(__half(a.x), __half(a.y)); }
HOSTCUDA_CONVERT_INLINE float2 __half22float2(__half2 a) { return float2{float(a.x), float(a.y)}; }
inline __half __low2half(__half2 a) { return a.x; }
inline __half __high2half(__half2 a) { return a.y; }
HOSTCUDA_CONVERT_INLINE float __low2float(__half2 a) { return float(a.x); }
HOSTCUDA_CONVERT_INLINE float __high2float(__half2 a) { return float(a.y); }
// Regroups two pairs by lane: from (1, 2) and (3, 4) this makes (1, 3), and __highs2half2 makes
// (2, 4).
inline __half2 __lows2half2(__half2 a, __half2 b) { return __half2(a.x, b.x); }
inline __half2 __highs2half2(__half2 a, __half2 b) { return __half2(a.y, b.y); }
inline __half2 __hadd2(__half2 a, __half2 b) { return __half2(__hadd(a.x, b.x), __hadd(a.y, b.y)); }
inline __half2 __hsub2(__half2 a, __half2 b) { return __half2(__hsub(a.x, b.x), __hsub(a.y, b.y)); }
inline __half2 __hmul2(__half2 a, __half2 b) { return __half2(__hmul(a.x, b.x), __hmul(a.y, b.y)); }
inline __half2 __h2div(__half2 a, __half2 b) { return __half2(__hdiv(a.x, b.x), __hdiv(a.y, b.y)); }
// Each lane keeps its own unrounded product, so this can differ from __hmul2 followed by __hadd2.
inline __half2 __hfma2(__half2 a, __half2 b, __half2 c) { return __half2(__hfma(a.x, b.x, c.x), __hfma(a.y, b.y, c.y)); }
inline __half2 __hneg2(__half2 a) { return __half2(__hneg(a.x), __hneg(a.y)); }
inline __half2 __habs2(__half2 a) { return __half2(__habs(a.x), __habs(a.y)); }
// Lanes are decided independently, so the result may take x from one argument and y from the
// other.
inline __half2 __hmax2(__half2 a, __half2 b) { return __half2(__hmax(a.x, b.x), __hmax(a.y, b.y)); }
inline __half2 __hmin2(__half2 a, __half2 b) { return __half2(__hmin(a.x, b.x), __hmin(a.y, b.y)); }
// Pairs have operators for sum, difference and product; division is reached by name through
// __h2div.
inline __half2 operator+(__half2 a, __half2 b) { return __hadd2(a, b); }
inline __half2 operator-(__half2 a, __half2 b) { return __hsub2(a, b); }
inline __half2 operator*(__half2 a, __half2 b) { return __hmul2(a, b); }
inline __half2& operator+=(__half2& a, __half2 b) { return a = __hadd2(a, b); }
inline __half2& operator*=(__half2& a, __half2 b) { return a = __hmul2(a, b); }

// Returns the value before the addition. If the word holds 1.0 and val is 1.0, next is 2.0; should
// another thread store 2.0 first, the exchange fails, old becomes 2.0, next becomes 3.0, and the
// call stores 3.0 and returns 2.0.
inline __half atomicAdd(__half* address, __half val) {
  auto* word = reinterpret_cast<unsigned short*>(address);
  unsigned short old = __atomic_load_n(word, __ATOMIC_RELAXED);
  for (;;) {
    // Must stay inside the loop: a sum computed once before it would overwrite another thread's
    // addition after a failed exchange.
    unsigned short next = __hadd(__half(__half_raw{old}), val).__x;
    if (__atomic_compare_exchange_n(word, &old, next, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) return __half_raw{old};
  }
}
inline __half2 atomicAdd(__half2* address, __half2 val) {
  // Each half is added atomically on its own, as the card does.
  return __half2(atomicAdd(&address->x, val.x), atomicAdd(&address->y, val.y));
}

#undef HOSTCUDA_CONVERT_INLINE
