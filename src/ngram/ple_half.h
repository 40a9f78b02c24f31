// The exact half-to-float conversion of the PLE row formats, for host and device code alike:
// sign kept, subnormals normalised, infinities and NaN payloads carried over.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__CUDACC__)
#define TREVIK_PLE_HD __host__ __device__
#else
#define TREVIK_PLE_HD
#endif

namespace trevik::ngram {

TREVIK_PLE_HD inline float ple_f16_to_f32(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 31u, mant = h & 0x3ffu;
  uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {
      int e = -1;
      uint32_t m = mant;
      do {
        ++e;
        m <<= 1;
      } while ((m & 0x400u) == 0);
      bits = sign | static_cast<uint32_t>(127 - 15 - e) << 23 | (m & 0x3ffu) << 13;
    }
  } else if (exp == 31) {
    bits = sign | 0x7f800000u | mant << 13;
  } else {
    bits = sign | (exp + 112) << 23 | mant << 13;
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

}  // namespace trevik::ngram
