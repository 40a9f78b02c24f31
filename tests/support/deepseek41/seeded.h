// Seeded values of the deepseek41 kernel-level tests: a xorshift generator and vectors of
// uniform floats drawn from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace trevik::testing_support::deepseek41 {

struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  float uniform(float lo, float hi) { return lo + (hi - lo) * static_cast<float>(next() >> 40) / 16777216.0f; }
};

// n values uniform in [lo, hi) from `seed`.
inline std::vector<float> floats(size_t n, uint64_t seed, float lo, float hi) {
  Rng r{seed * 0x9e3779b97f4a7c15ull + 1};
  std::vector<float> v(n);
  for (float& x : v) x = r.uniform(lo, hi);
  return v;
}

}  // namespace trevik::testing_support::deepseek41
