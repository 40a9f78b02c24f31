#pragma once

// Portable scalar number conversions shared by the reference conversions,
// the dispatch code and the tests: IEEE half precision, the FP8 E4M3 grid,
// E8M0 exponents and the round-to-nearest helpers of the quantizers.

#include <cstdint>
#include <cstring>

namespace trevik::kernels::cpu {

inline std::uint32_t float_bits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

inline float bits_float(std::uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// Half precision to float, exact.
inline float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1Fu;
  std::uint32_t man = h & 0x3FFu;
  if (exp == 0x1F) return bits_float(sign | 0x7F800000u | (man << 13));
  if (exp != 0) return bits_float(sign | ((exp + 112) << 23) | (man << 13));
  if (man == 0) return bits_float(sign);
  // Subnormal half: normalise into a float.
  int e = -1;
  do {
    ++e;
    man <<= 1;
  } while ((man & 0x400u) == 0);
  return bits_float(sign | (static_cast<std::uint32_t>(112 - e) << 23) | ((man & 0x3FFu) << 13));
}

// Float to bfloat16, rounded to nearest with ties to even (a magnitude past the largest value
// becomes infinity); a NaN stays a NaN of its sign, made quiet.
inline std::uint16_t float_to_bf16(float f) {
  const std::uint32_t u = float_bits(f);
  if ((u & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<std::uint16_t>((u >> 16) | 0x0040u);
  // Just under half a unit, plus one when the kept part is odd: a tie goes to the even side.
  return static_cast<std::uint16_t>((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}

// Expands an 8-bit copy of a matrix to bfloat16: rows x cols int8 codes, row after row, with one
// IEEE half scale per 32 codes of a row (`scale_stride` scales from one row's first to the
// next's); each value code x scale (exact in float) rounded once, row-major into `out`.
inline void hc8_rows_to_bf16(const std::int8_t* codes, const std::uint16_t* scales, std::int64_t rows,
                             std::int64_t cols, std::int64_t scale_stride, std::uint16_t* out) {
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t c = 0; c < cols; ++c)
      out[r * cols + c] =
          float_to_bf16(static_cast<float>(codes[r * cols + c]) * half_to_float(scales[r * scale_stride + c / 32]));
}

// Float to half precision, round to nearest with ties to even; too large a
// magnitude becomes infinity; a NaN becomes 0x7E00 with the input's sign.
inline std::uint16_t float_to_half(float f) {
  const std::uint32_t u = float_bits(f);
  const std::uint16_t sign = static_cast<std::uint16_t>((u >> 16) & 0x8000u);
  const std::uint32_t a = u & 0x7FFFFFFFu;
  if (a > 0x7F800000u) return static_cast<std::uint16_t>(sign | 0x7E00u);
  if (a >= 0x47800000u) return static_cast<std::uint16_t>(sign | 0x7C00u);  // >= 65536
  if (a < 0x38800000u) {
    // Result is subnormal or zero: value / 2^-24, rounded to nearest even.
    if (a < 0x33000000u) return sign;  // below half of the smallest subnormal
    // value = man x 2^(exp - 150); in units of the smallest subnormal 2^-24
    // that is man x 2^(exp - 126), a right shift by 14 to 24 bits.
    const std::uint32_t exp = a >> 23;
    const std::uint32_t man = (a & 0x7FFFFFu) | 0x800000u;
    const std::uint32_t s = 126 - exp;
    std::uint32_t q = man >> s;
    const std::uint32_t rem = man & ((1u << s) - 1);
    const std::uint32_t half = 1u << (s - 1);
    if (rem > half || (rem == half && (q & 1u))) ++q;
    return static_cast<std::uint16_t>(sign | q);
  }
  // Normal range: rebias and round the 13 dropped bits.
  std::uint32_t r = a - 0x38000000u;  // exponent rebias 127 -> 15
  const std::uint32_t rem = r & 0x1FFFu;
  r >>= 13;
  if (rem > 0x1000u || (rem == 0x1000u && (r & 1u))) ++r;  // may carry into infinity
  return static_cast<std::uint16_t>(sign | r);
}

// Round to nearest, ties to even, as the float addition v + 1.5 x 2^23 rounds
// (valid for |v| < 2^22).
inline int nearest_int(float v) {
  const float t = v + 12582912.0f;
  return static_cast<int>(float_bits(t) & 0x007FFFFFu) - 0x00400000;
}

// FP8 E4M3: sign in bit 7, exponent in bits 6-3 (bias 7), mantissa in bits
// 2-0. The codes 0x7F and 0xFF are not numbers and read as 0.
inline float e4m3_to_float(std::uint8_t b) {
  const std::uint32_t c = b & 0x7Fu;
  if (c == 0x7F) return 0.0f;
  const std::uint32_t e = c >> 3;
  const std::uint32_t m = c & 7u;
  float v;
  if (e > 0) {
    v = bits_float(((e + 120) << 23) | (m << 20));  // (1 + m/8) * 2^(e-7)
  } else {
    v = static_cast<float>(m) * 0x1p-9f;
  }
  return (b & 0x80u) ? -v : v;
}

// E8M0 scale of an MXFP8 sub-block: 0xFF gives 0, 0 gives 2^-127, else 2^(e-127).
inline float e8m0_to_float(std::uint8_t e) {
  if (e == 0xFF) return 0.0f;
  if (e == 0) return 0x1p-127f;
  return bits_float(static_cast<std::uint32_t>(e) << 23);
}

}  // namespace trevik::kernels::cpu
