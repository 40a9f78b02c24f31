// Bit-exact conversions between float and the narrow floating-point formats, with CUDA's
// rounding, saturation and NaN rules.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__F16C__)
#include <immintrin.h>
#endif

namespace trevik::hostcuda {

enum class Round { nearest, zero, up, down };

// The conversions below sit in the inner loops of device code, so they are forced inline.
#define TREVIK_FP_INLINE inline __attribute__((always_inline))

TREVIK_FP_INLINE std::uint32_t f32_bits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
TREVIK_FP_INLINE float f32_from(std::uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// Whether to add one unit to a truncated magnitude, given the discarded bits (`rem` of `half`
// being one half unit) and the sign.
TREVIK_FP_INLINE bool round_up(std::uint32_t truncated, std::uint64_t rem, std::uint64_t half, bool negative, Round mode) {
  switch (mode) {
    case Round::nearest: return rem > half || (rem == half && (truncated & 1u));
    case Round::zero: return false;
    case Round::up: return rem != 0 && !negative;
    case Round::down: return rem != 0 && negative;
  }
  return false;
}

// float to IEEE half. NaN gives the canonical 0x7fff. Overflow gives infinity or the largest
// finite value as the rounding direction says.
inline std::uint16_t float_to_half_slow(float f, Round mode);

TREVIK_FP_INLINE std::uint16_t float_to_half(float f, Round mode = Round::nearest) {
#if defined(__F16C__)
  // The processor's conversion rounds to nearest even with the same subnormals and overflow; only
  // a NaN differs (it keeps the payload), and takes the canonical code. The immediate rounding
  // mode ignores the control word.
  if (mode == Round::nearest) {
    const auto h = static_cast<std::uint16_t>(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT));
    return f != f ? static_cast<std::uint16_t>(0x7fffu) : h;
  }
#endif
  std::uint32_t x = f32_bits(f);
  std::uint32_t ax = x & 0x7fffffffu;
  // Round to nearest even for magnitudes in [2^-14, 2^16), the normal halves and the overflow just
  // above them: add one less than half a unit plus the kept lowest bit, and let a carry run into
  // the exponent (from 65520 up it reaches infinity's code, as the overflow rule wants). The
  // other modes and the subnormal, larger, infinite and NaN inputs take the full path.
  if (mode == Round::nearest && ax - 0x38800000u < 0x47800000u - 0x38800000u) {
    std::uint32_t r = (ax + 0x0fffu + ((ax >> 13) & 1u)) >> 13;
    return static_cast<std::uint16_t>(((x >> 16) & 0x8000u) | (r - (112u << 10)));
  }
  return float_to_half_slow(f, mode);
}

// The full conversion: every mode, and the subnormal, overflow, infinite and NaN inputs.
inline std::uint16_t float_to_half_slow(float f, Round mode) {
  std::uint32_t x = f32_bits(f);
  std::uint32_t sign = (x >> 16) & 0x8000u, ax = x & 0x7fffffffu;
  bool neg = sign != 0;
  if (ax > 0x7f800000u) return 0x7fffu;
  auto overflow = [&]() -> std::uint16_t {
    bool to_inf = mode == Round::nearest || (mode == Round::up && !neg) || (mode == Round::down && neg);
    return static_cast<std::uint16_t>(sign | (to_inf ? 0x7c00u : 0x7bffu));
  };
  if (ax == 0x7f800000u) return static_cast<std::uint16_t>(sign | 0x7c00u);
  if (ax >= 0x47800000u) return overflow();  // 2^16 and above
  if (ax < 0x33000000u) {                    // below 2^-25: zero or the smallest subnormal
    bool up = ax != 0 && ((mode == Round::up && !neg) || (mode == Round::down && neg));
    return static_cast<std::uint16_t>(sign | (up ? 1u : 0u));
  }
  std::uint32_t e = ax >> 23;
  std::uint32_t r;
  if (ax < 0x38800000u) {  // half subnormal
    std::uint32_t mant = (ax & 0x7fffffu) | 0x800000u;
    std::uint32_t shift = 126 - e;
    r = mant >> shift;
    std::uint64_t rem = mant & ((1u << shift) - 1u), half = 1ull << (shift - 1);
    if (round_up(r, rem, half, neg, mode)) ++r;
  } else {
    r = (ax >> 13) - (112u << 10);
    if (round_up(r, ax & 0x1fffu, 0x1000u, neg, mode)) ++r;
    if (r >= 0x7c00u) return overflow();
  }
  return static_cast<std::uint16_t>(sign | r);
}

TREVIK_FP_INLINE float half_to_float(std::uint16_t h) {
#if defined(__F16C__)
  // Exact for every half but a signalling NaN, which the processor makes quiet: NaNs take the
  // bits below.
  if ((h & 0x7fffu) <= 0x7c00u) return _cvtsh_ss(h);
#endif
  std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t e = (h >> 10) & 0x1fu, m = h & 0x3ffu;
  if (e == 0x1f) return f32_from(sign | 0x7f800000u | (m << 13));
  if (e == 0) {  // m * 2^-24, which a float multiplication gives exactly
    float v = static_cast<float>(m) * 0x1p-24f;
    return sign ? -v : v;
  }
  return f32_from(sign | ((e + 112u) << 23) | (m << 13));
}

// float to bfloat16. NaN gives the canonical 0x7fff.
TREVIK_FP_INLINE std::uint16_t float_to_bf16(float f, Round mode = Round::nearest) {
  std::uint32_t x = f32_bits(f);
  if ((x & 0x7fffffffu) > 0x7f800000u) return 0x7fffu;
  std::uint32_t r = x >> 16;
  bool neg = (x >> 31) != 0;
  std::uint32_t mag = r & 0x7fffu;
  if (mag == 0x7f80u) return static_cast<std::uint16_t>(r);  // infinity stays
  if (round_up(mag, x & 0xffffu, 0x8000u, neg, mode)) ++r;
  return static_cast<std::uint16_t>(r);
}

TREVIK_FP_INLINE float bf16_to_float(std::uint16_t b) { return f32_from(static_cast<std::uint32_t>(b) << 16); }

// The magnitude code of a finite, non-negative value in a format with `mbits` mantissa bits
// and exponent bias `bias`, rounded as asked; the code may exceed the format's largest one.
inline std::uint32_t encode_small(double ax, int mbits, int bias, Round mode, bool negative) {
  if (ax == 0) return 0;
  int e2;
  std::frexp(ax, &e2);
  int exp = e2 - 1;
  if (exp < 1 - bias) exp = 1 - bias;
  double scaled = std::ldexp(ax, mbits - exp);  // units of the last mantissa place
  double r;
  switch (mode) {
    case Round::nearest: r = std::nearbyint(scaled); break;  // ties to even
    case Round::zero: r = std::trunc(scaled); break;
    case Round::up: r = negative ? std::trunc(scaled) : std::ceil(scaled); break;
    default: r = negative ? std::ceil(scaled) : std::trunc(scaled); break;
  }
  double one = std::ldexp(1.0, mbits);
  if (r >= 2 * one) {
    r /= 2;
    exp += 1;
  }
  if (r < one) return static_cast<std::uint32_t>(r);  // subnormal (or zero)
  return (static_cast<std::uint32_t>(exp + bias) << mbits) | static_cast<std::uint32_t>(r - one);
}

inline double decode_small(std::uint32_t code, int ebits, int mbits, int bias) {
  std::uint32_t e = (code >> mbits) & ((1u << ebits) - 1u), m = code & ((1u << mbits) - 1u);
  if (e == 0) return std::ldexp(static_cast<double>(m), 1 - bias - mbits);
  return std::ldexp(static_cast<double>(m + (1u << mbits)), static_cast<int>(e) - bias - mbits);
}

// double to half with one rounding to nearest even (no detour through float), by
// the general encoder: what double_to_half gives, kept as its plain statement.
inline std::uint16_t double_to_half_by_encoder(double d) {
  if (std::isnan(d)) return 0x7fffu;
  std::uint32_t sign = std::signbit(d) ? 0x8000u : 0u;
  double ax = std::fabs(d);
  std::uint32_t code = std::isinf(ax) ? 0x7c00u : encode_small(ax, 10, 15, Round::nearest, false);
  if (code >= 0x7c00u) code = 0x7c00u;
  return static_cast<std::uint16_t>(sign | code);
}

// double to half with one rounding to nearest even, from the double's bits: the
// 53-bit significand is shifted to the half's last place (further for the
// subnormal halves) and the dropped bits round it; a carry out of the mantissa
// moves into the exponent. From 65520 (halfway above the largest half) up the
// result is infinity.
inline std::uint16_t double_to_half(double d) {
  std::uint64_t x;
  std::memcpy(&x, &d, sizeof x);
  const std::uint64_t ax = x & 0x7fffffffffffffffull;
  if (ax > 0x7ff0000000000000ull) return 0x7fffu;
  const std::uint32_t sign = static_cast<std::uint32_t>(x >> 48) & 0x8000u;
  if (!(std::fabs(d) < 65520.0)) return static_cast<std::uint16_t>(sign | 0x7c00u);
  const int e = static_cast<int>(ax >> 52) - 1023;
  const std::uint64_t full = (ax & 0x000fffffffffffffull) | (1ull << 52);
  const int shift = e >= -14 ? 42 : 28 - e;
  if (shift > 63) return static_cast<std::uint16_t>(sign);
  std::uint64_t q = full >> shift;
  const std::uint64_t rem = full & ((1ull << shift) - 1u), half = 1ull << (shift - 1);
  if (rem > half || (rem == half && (q & 1u))) ++q;
  const std::uint64_t code = e >= -14 ? (static_cast<std::uint64_t>(e + 14) << 10) + q : q;
  return static_cast<std::uint16_t>(sign | static_cast<std::uint32_t>(code));
}

inline std::uint16_t double_to_bf16(double d) {
  if (std::isnan(d)) return 0x7fffu;
  std::uint32_t sign = std::signbit(d) ? 0x8000u : 0u;
  double ax = std::fabs(d);
  std::uint32_t code = std::isinf(ax) ? 0x7f80u : encode_small(ax, 7, 127, Round::nearest, false);
  if (code >= 0x7f80u) code = 0x7f80u;
  return static_cast<std::uint16_t>(sign | code);
}

// E4M3: no infinity, NaN 0x7f, largest finite 448. Without saturation, values beyond the range
// (and infinities) become NaN; with it they clamp to +-448. NaN stays NaN. By the general
// encoder: what double_to_e4m3 gives, kept as its plain statement.
inline std::uint8_t double_to_e4m3_by_encoder(double x, bool satfinite) {
  if (std::isnan(x)) return 0x7f;
  std::uint8_t sign = std::signbit(x) ? 0x80 : 0;
  double ax = std::fabs(x);
  std::uint32_t code = std::isinf(ax) ? 0x7f : encode_small(ax, 3, 7, Round::nearest, sign != 0);
  if (code > 0x7e) return static_cast<std::uint8_t>(sign | (satfinite ? 0x7e : 0x7f));
  return static_cast<std::uint8_t>(sign | code);
}

// double to E4M3 from the double's bits, as double_to_half: the significand is shifted to the
// code's last place (further for the subnormal codes) and the dropped bits round it to nearest
// even; a carry out of the mantissa moves into the exponent. Above 464 (halfway from 448 to the
// next step, which rounds to even, down) the value is out of range; doubles below 2^-10 round to
// zero.
inline std::uint8_t double_to_e4m3(double x, bool satfinite) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  const std::uint64_t ab = b & 0x7fffffffffffffffull;
  if (ab > 0x7ff0000000000000ull) return 0x7f;
  const auto sign = static_cast<std::uint32_t>(b >> 56) & 0x80u;
  if (!(std::fabs(x) <= 464.0)) return static_cast<std::uint8_t>(sign | (satfinite ? 0x7eu : 0x7fu));
  const int e = static_cast<int>(ab >> 52) - 1023;
  const int shift = e >= -6 ? 49 : 43 - e;
  if (shift > 63) return static_cast<std::uint8_t>(sign);
  const std::uint64_t full = (ab & 0x000fffffffffffffull) | (1ull << 52);
  std::uint64_t q = full >> shift;
  const std::uint64_t rem = full & ((1ull << shift) - 1u), half = 1ull << (shift - 1);
  if (rem > half || (rem == half && (q & 1u))) ++q;
  const std::uint64_t code = e >= -6 ? (static_cast<std::uint64_t>(e + 6) << 3) + q : q;
  return static_cast<std::uint8_t>(sign | static_cast<std::uint32_t>(code));
}

// E5M2: infinity 0x7c, NaN 0x7f, largest finite 57344. Without saturation, overflow gives
// infinity; with it, +-57344 (infinite inputs too).
inline std::uint8_t double_to_e5m2(double x, bool satfinite) {
  if (std::isnan(x)) return 0x7f;
  std::uint8_t sign = std::signbit(x) ? 0x80 : 0;
  double ax = std::fabs(x);
  std::uint32_t code = std::isinf(ax) ? 0x7c : encode_small(ax, 2, 15, Round::nearest, sign != 0);
  if (code > 0x7b) return static_cast<std::uint8_t>(sign | (satfinite ? 0x7b : 0x7c));
  return static_cast<std::uint8_t>(sign | code);
}

inline double e4m3_to_double(std::uint8_t v) {
  if ((v & 0x7f) == 0x7f) return std::nan("");
  double m = decode_small(v & 0x7fu, 4, 3, 7);
  return (v & 0x80) ? -m : m;
}

inline double e5m2_to_double(std::uint8_t v) {
  std::uint32_t a = v & 0x7fu;
  if (a > 0x7c) return std::nan("");
  double m = a == 0x7c ? INFINITY : decode_small(a, 5, 2, 15);
  return (v & 0x80) ? -m : m;
}

// E2M1: magnitudes {0, 0.5, 1, 1.5, 2, 3, 4, 6}; no infinity or NaN. Always saturating:
// beyond +-6 gives +-6, NaN gives +6.
inline std::uint8_t double_to_e2m1(double x, Round mode) {
  if (std::isnan(x)) return 0x7;
  std::uint8_t sign = std::signbit(x) ? 0x8 : 0;
  double ax = std::fabs(x);
  std::uint32_t code = std::isinf(ax) ? 0x7 : encode_small(ax, 1, 1, mode, sign != 0);
  if (code > 0x7) code = 0x7;
  return static_cast<std::uint8_t>(sign | code);
}

inline double e2m1_to_double(std::uint8_t v) {
  double m = decode_small(v & 0x7u, 2, 1, 1);
  return (v & 0x8) ? -m : m;
}

// ---- the narrow formats as half bits, by table ----
//
// Every E4M3, E5M2 and E2M1 value is exact in half, so a code's half is a fixed word: the bits
// double_to_half gives for the decoded value (NaN codes of either sign give the canonical
// 0x7fff). The tables are made at compile time from the formats' integer rules; tests/hostcuda
// (narrow_tables_test) checks every code against the conversions above.
namespace narrow_detail {

// The half bits of sign * m * 2^exp for a magnitude m below 2^11 that half holds exactly.
constexpr std::uint16_t half_bits_exact(bool negative, std::uint32_t m, int exp) {
  const std::uint16_t sign = negative ? 0x8000u : 0u;
  if (m == 0) return sign;
  while (m < 0x400u) {  // normalise to 11 significant bits: m in [2^10, 2^11)
    m <<= 1;
    --exp;
  }
  // value = m * 2^exp = 1.f * 2^(exp + 10); half exponent field exp + 10 + 15.
  return static_cast<std::uint16_t>(sign | static_cast<std::uint32_t>(exp + 25) << 10 | (m & 0x3ffu));
}

constexpr std::uint16_t e4m3_half(std::uint32_t v) {
  if ((v & 0x7fu) == 0x7fu) return 0x7fffu;
  const std::uint32_t e = (v >> 3) & 0xfu, m = v & 7u;
  const bool neg = (v & 0x80u) != 0;
  if (e == 0) return half_bits_exact(neg, m, -9);
  return half_bits_exact(neg, m | 8u, static_cast<int>(e) - 10);
}

constexpr std::uint16_t e5m2_half(std::uint32_t v) {
  if ((v & 0x7fu) > 0x7cu) return 0x7fffu;
  return static_cast<std::uint16_t>(v << 8);  // E5M2 is the upper byte of a half
}

constexpr std::uint16_t e2m1_half(std::uint32_t v) {
  const std::uint32_t e = (v >> 1) & 3u, m = v & 1u;
  const bool neg = (v & 8u) != 0;
  if (e == 0) return half_bits_exact(neg, m, -1);
  return half_bits_exact(neg, m | 2u, static_cast<int>(e) - 2);
}

template <std::size_t N, class F>
struct HalfTable {
  std::uint16_t bits[N];
  constexpr explicit HalfTable(F f) : bits{} {
    for (std::size_t i = 0; i < N; ++i) bits[i] = f(static_cast<std::uint32_t>(i));
  }
};

inline constexpr HalfTable<256, std::uint16_t (*)(std::uint32_t)> kE4m3Half{&e4m3_half};
inline constexpr HalfTable<256, std::uint16_t (*)(std::uint32_t)> kE5m2Half{&e5m2_half};
inline constexpr HalfTable<16, std::uint16_t (*)(std::uint32_t)> kE2m1Half{&e2m1_half};

}  // namespace narrow_detail

// The half bits of an E4M3, E5M2 or E2M1 code (the low nibble of v for E2M1).
inline std::uint16_t e4m3_to_half_bits(std::uint8_t v) { return narrow_detail::kE4m3Half.bits[v]; }
inline std::uint16_t e5m2_to_half_bits(std::uint8_t v) { return narrow_detail::kE5m2Half.bits[v]; }
inline std::uint16_t e2m1_to_half_bits(std::uint8_t v) { return narrow_detail::kE2m1Half.bits[v & 0xfu]; }

}  // namespace trevik::hostcuda

#undef TREVIK_FP_INLINE
