// TF32 as the tensor-core products take their operands: a value's float kept to ten fraction
// bits, rounded to nearest with ties away from zero. The families' references share it.
#pragma once

#include <cstdint>
#include <cstring>

namespace trevik::test {

inline double tf32_round(double x) {
  const float f = static_cast<float>(x);
  uint32_t u = 0;
  std::memcpy(&u, &f, 4);
  u = (u + 0x1000u) & 0xffffe000u;
  float r = 0;
  std::memcpy(&r, &u, 4);
  return r;
}

}  // namespace trevik::test
