// Host flavour: the bfloat16 type and intrinsics, with CUDA's rounding and NaN rules.
// Arithmetic is done in double and rounded once to bfloat16.
#pragma once

#include <cmath>
#include <cstdint>

#include "cuda_fp16.h"
#include "hostcuda/device.h"
#include "hostcuda/fp_bits.h"
#include "vector_types.h"

// Holds a bfloat16 as its 16 bits, widens it to compute and rounds the result back. Operators
// forward to the __h functions, and the functions on pairs apply the scalar ones to each lane. Raw
// structs carry finished bit patterns past the numeric constructors, which is how rounded results
// return to the class type. The macro is undefined again at the end, and cuda_fp16.h does the same
// with its own, so the two headers can define one name in turn.
#define HOSTCUDA_CONVERT_INLINE inline __attribute__((always_inline))

// Marks a value as bits rather than a number. __nv_bfloat16_raw{0x3f80} becomes 1.0, while
// __nv_bfloat16(0x3f80) takes the int constructor and becomes 16256.
struct __nv_bfloat16_raw {
  unsigned short x;
};
struct __nv_bfloat162_raw {
  unsigned short x;
  unsigned short y;
};

// Its conversions from and to float are forced inline, as half's are.
struct alignas(2) __nv_bfloat16 {
  unsigned short __x;
  // Leaves the bits unset, so a local variable or array declared without an initialiser holds
  // indeterminate values, not zeros.
  __nv_bfloat16() = default;
  constexpr __nv_bfloat16(const __nv_bfloat16_raw& r) : __x(r.x) {}
  HOSTCUDA_CONVERT_INLINE __nv_bfloat16(float f) : __x(::trevik::hostcuda::float_to_bf16(f)) {}
  __nv_bfloat16(double d) : __x(::trevik::hostcuda::double_to_bf16(d)) {}
  // Goes through double because it holds every 32-bit integer exactly, leaving one rounding.
  // Through float, 16842753 would first become 16842752, a tie between two bfloat16 values, and
  // end at 16777216 instead of the nearer 16908288.
  __nv_bfloat16(int i) : __nv_bfloat16(static_cast<double>(i)) {}
  __nv_bfloat16(unsigned int i) : __nv_bfloat16(static_cast<double>(i)) {}
  __nv_bfloat16& operator=(const __nv_bfloat16_raw& r) {
    __x = r.x;
    return *this;
  }
  operator __nv_bfloat16_raw() const { return __nv_bfloat16_raw{__x}; }
  // Widening is exact, since a bfloat16 has the exponent range of a float and fewer fraction bits.
  HOSTCUDA_CONVERT_INLINE operator float() const { return ::trevik::hostcuda::bf16_to_float(__x); }
};

// The four-byte alignment lets a pair be moved as one 32-bit word, which two separate two-byte
// values would not guarantee.
struct alignas(4) __nv_bfloat162 {
  __nv_bfloat16 x, y;
  __nv_bfloat162() = default;
  constexpr __nv_bfloat162(const __nv_bfloat16& a, const __nv_bfloat16& b) : x(a), y(b) {}
  constexpr __nv_bfloat162(const __nv_bfloat162_raw& r) : x(__nv_bfloat16_raw{r.x}), y(__nv_bfloat16_raw{r.y}) {}
  operator __nv_bfloat162_raw() const { return __nv_bfloat162_raw{x.__x, y.__x}; }
};

typedef __nv_bfloat16 nv_bfloat16;
typedef __nv_bfloat162 nv_bfloat162;

namespace trevik::hostcuda {
inline __nv_bfloat16 bf16_from_double(double d) { return __nv_bfloat16_raw{double_to_bf16(d)}; }
}  // namespace trevik::hostcuda

HOSTCUDA_CONVERT_INLINE __nv_bfloat16 __float2bfloat16(float a) { return __nv_bfloat16(a); }
HOSTCUDA_CONVERT_INLINE __nv_bfloat16 __float2bfloat16_rn(float a) { return __nv_bfloat16(a); }
// The rounded bits must be wrapped as raw. A bare unsigned short would promote to int and be
// converted as a number.
inline __nv_bfloat16 __float2bfloat16_rz(float a) {
  return __nv_bfloat16_raw{::trevik::hostcuda::float_to_bf16(a, ::trevik::hostcuda::Round::zero)};
}
// Rounds toward plus infinity, so the sign matters: neighbours of 1.0 are 0.0078125 apart above
// it, so 1.001 goes up to 1.0078125 but -1.001 goes to -1.0.
inline __nv_bfloat16 __float2bfloat16_ru(float a) {
  return __nv_bfloat16_raw{::trevik::hostcuda::float_to_bf16(a, ::trevik::hostcuda::Round::up)};
}
inline __nv_bfloat16 __float2bfloat16_rd(float a) {
  return __nv_bfloat16_raw{::trevik::hostcuda::float_to_bf16(a, ::trevik::hostcuda::Round::down)};
}
inline __nv_bfloat16 __double2bfloat16(double a) { return ::trevik::hostcuda::bf16_from_double(a); }
HOSTCUDA_CONVERT_INLINE float __bfloat162float(__nv_bfloat16 a) { return static_cast<float>(a); }
inline unsigned short __bfloat16_as_ushort(__nv_bfloat16 h) { return h.__x; }
inline short __bfloat16_as_short(__nv_bfloat16 h) { return static_cast<short>(h.__x); }
inline __nv_bfloat16 __ushort_as_bfloat16(unsigned short u) { return __nv_bfloat16_raw{u}; }
inline __nv_bfloat16 __short_as_bfloat16(short s) { return __nv_bfloat16_raw{static_cast<unsigned short>(s)}; }
inline __nv_bfloat16 __int2bfloat16_rn(int i) { return ::trevik::hostcuda::bf16_from_double(i); }
// The fraction is dropped before the integer conversion, toward zero for both signs: 2.75 gives 2
// and -2.75 gives -2.
inline int __bfloat162int_rz(__nv_bfloat16 h) {
  return ::trevik::hostcuda::float_to_int<int>(std::trunc(static_cast<double>(static_cast<float>(h))));
}

// With the sign masked off, 0x7f80 is infinity and anything above it has fraction bits set, which
// means NaN. For example, 0xffc0 masks to 0x7fc0 and counts as NaN.
inline bool __hisnan(__nv_bfloat16 a) { return (a.__x & 0x7fffu) > 0x7f80u; }
inline bool __hisinf(__nv_bfloat16 a) { return (a.__x & 0x7fffu) == 0x7f80u; }
// EXPR is written in terms of the x and y that the macro body declares, so those names must not
// change without changing the uses below.
#define HOSTCUDA_BF_BIN(NAME, EXPR)                                  \
  inline __nv_bfloat16 NAME(__nv_bfloat16 a, __nv_bfloat16 b) {      \
    double x = double(float(a)), y = double(float(b));               \
    return ::trevik::hostcuda::bf16_from_double(EXPR);               \
  }
// The maximum and minimum follow fmax and fmin: if just one operand is NaN the other is returned,
// so __hmax of NaN and 2 gives 2. The arithmetic entries pass NaN on.
HOSTCUDA_BF_BIN(__hadd, x + y)
HOSTCUDA_BF_BIN(__hsub, x - y)
HOSTCUDA_BF_BIN(__hmul, x * y)
HOSTCUDA_BF_BIN(__hdiv, x / y)
HOSTCUDA_BF_BIN(__hmax, std::fmax(x, y))
HOSTCUDA_BF_BIN(__hmin, std::fmin(x, y))
#undef HOSTCUDA_BF_BIN
inline __nv_bfloat16 __hfma(__nv_bfloat16 a, __nv_bfloat16 b, __nv_bfloat16 c) {
  // The product of two bfloat16 values is exact in double; the sum is rounded once more.
  return ::trevik::hostcuda::bf16_from_double(std::fma(double(float(a)), double(float(b)), double(float(c))));
}
// Flipping the sign bit involves no rounding and also handles zero: +0 becomes -0, where
// subtracting from zero would give +0.
inline __nv_bfloat16 __hneg(__nv_bfloat16 a) { return __nv_bfloat16_raw{static_cast<unsigned short>(a.__x ^ 0x8000u)}; }
inline __nv_bfloat16 __habs(__nv_bfloat16 a) { return __nv_bfloat16_raw{static_cast<unsigned short>(a.__x & 0x7fffu)}; }
// Compares values, not bits, so 0x0000 and 0x8000 (+0 and -0) are equal. A NaN operand makes this
// and the two comparisons below false.
inline bool __heq(__nv_bfloat16 a, __nv_bfloat16 b) { return float(a) == float(b); }
inline bool __hlt(__nv_bfloat16 a, __nv_bfloat16 b) { return float(a) < float(b); }
inline bool __hgt(__nv_bfloat16 a, __nv_bfloat16 b) { return float(a) > float(b); }

// Both operands must already be bfloat16. With one float beside one bfloat16, this overload and
// the built-in float addition match equally well and the call is ambiguous, so cast one side.
inline __nv_bfloat16 operator+(__nv_bfloat16 a, __nv_bfloat16 b) { return __hadd(a, b); }
inline __nv_bfloat16 operator-(__nv_bfloat16 a, __nv_bfloat16 b) { return __hsub(a, b); }
inline __nv_bfloat16 operator*(__nv_bfloat16 a, __nv_bfloat16 b) { return __hmul(a, b); }
inline __nv_bfloat16 operator/(__nv_bfloat16 a, __nv_bfloat16 b) { return __hdiv(a, b); }
inline __nv_bfloat16 operator-(__nv_bfloat16 a) { return __hneg(a); }
// Each step rounds to bfloat16, so long sums stall: at 256 neighbours are 2 apart, 256 + 1 is a
// tie and goes back to 256. Accumulate in float where that matters.
inline __nv_bfloat16& operator+=(__nv_bfloat16& a, __nv_bfloat16 b) { return a = __hadd(a, b); }
inline __nv_bfloat16& operator*=(__nv_bfloat16& a, __nv_bfloat16 b) { return a = __hmul(a, b); }
inline bool operator==(__nv_bfloat16 a, __nv_bfloat16 b) { return __heq(a, b); }
inline bool operator<(__nv_bfloat16 a, __nv_bfloat16 b) { return __hlt(a, b); }
inline bool operator>(__nv_bfloat16 a, __nv_bfloat16 b) { return __hgt(a, b); }

inline __nv_bfloat162 make_bfloat162(__nv_bfloat16 x, __nv_bfloat16 y) { return __nv_bfloat162(x, y); }
inline __nv_bfloat162 __halves2bfloat162(__nv_bfloat16 lo, __nv_bfloat16 hi) { return __nv_bfloat162(lo, hi); }
// Copies one value into both lanes.
inline __nv_bfloat162 __bfloat162bfloat162(__nv_bfloat16 a) { return __nv_bfloat162(a, a); }
HOSTCUDA_CONVERT_INLINE __nv_bfloat162 __float2bfloat162_rn(float a) { return __nv_bfloat162(__nv_bfloat16(a), __nv_bfloat16(a)); }
HOSTCUDA_CONVERT_INLINE __nv_bfloat162 __floats2bfloat162_rn(float lo, float hi) {
  return __nv_bfloat162(__nv_bfloat16(lo), __nv_bfloat16(hi));
}
inline __nv_bfloat162 __float22bfloat162_rn(float2 a) { return __nv_bfloat162(__nv_bfloat16(a.x), __nv_bfloat16(a.y)); }
HOSTCUDA_CONVERT_INLINE float2 __bfloat1622float2(__nv_bfloat162 a) { return float2{float(a.x), float(a.y)}; }
inline __nv_bfloat16 __low2bfloat16(__nv_bfloat162 a) { return a.x; }
inline __nv_bfloat16 __high2bfloat16(__nv_bfloat162 a) { return a.y; }
// Shares its name with the overload for half pairs; the argument type decides which bit format is
// decoded.
HOSTCUDA_CONVERT_INLINE float __low2float(__nv_bfloat162 a) { return float(a.x); }
HOSTCUDA_CONVERT_INLINE float __high2float(__nv_bfloat162 a) { return float(a.y); }
inline __nv_bfloat162 __hadd2(__nv_bfloat162 a, __nv_bfloat162 b) { return __nv_bfloat162(__hadd(a.x, b.x), __hadd(a.y, b.y)); }
inline __nv_bfloat162 __hsub2(__nv_bfloat162 a, __nv_bfloat162 b) { return __nv_bfloat162(__hsub(a.x, b.x), __hsub(a.y, b.y)); }
inline __nv_bfloat162 __hmul2(__nv_bfloat162 a, __nv_bfloat162 b) { return __nv_bfloat162(__hmul(a.x, b.x), __hmul(a.y, b.y)); }
inline __nv_bfloat162 __hfma2(__nv_bfloat162 a, __nv_bfloat162 b, __nv_bfloat162 c) {
  return __nv_bfloat162(__hfma(a.x, b.x, c.x), __hfma(a.y, b.y, c.y));
}
inline __nv_bfloat162 __hmax2(__nv_bfloat162 a, __nv_bfloat162 b) { return __nv_bfloat162(__hmax(a.x, b.x), __hmax(a.y, b.y)); }
inline __nv_bfloat162 operator+(__nv_bfloat162 a, __nv_bfloat162 b) { return __hadd2(a, b); }
inline __nv_bfloat162 operator*(__nv_bfloat162 a, __nv_bfloat162 b) { return __hmul2(a, b); }

// Adds through a compare-and-swap loop on the 16-bit word and returns the value held before the
// addition. Comparing bits rather than numbers matters for NaN, which never equals itself and
// would keep a numeric comparison retrying forever.
inline __nv_bfloat16 atomicAdd(__nv_bfloat16* address, __nv_bfloat16 val) {
  auto* word = reinterpret_cast<unsigned short*>(address);
  // This load is only a first guess, so relaxed order is enough: the exchange below verifies it
  // before anything is stored.
  unsigned short old = __atomic_load_n(word, __ATOMIC_RELAXED);
  for (;;) {
    unsigned short next = __hadd(__nv_bfloat16(__nv_bfloat16_raw{old}), val).__x;
    // On failure the builtin writes the current word into old, so the next pass recomputes the sum
    // from fresh data without another load.
    if (__atomic_compare_exchange_n(word, &old, next, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
      return __nv_bfloat16_raw{old};
  }
}
// The lanes are two separate atomic updates, so another thread can see one lane changed and the
// other not yet.
inline __nv_bfloat162 atomicAdd(__nv_bfloat162* address, __nv_bfloat162 val) {
  return __nv_bfloat162(atomicAdd(&address->x, val.x), atomicAdd(&address->y, val.y));
}

#undef HOSTCUDA_CONVERT_INLINE
