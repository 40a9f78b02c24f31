// What the gemma4 kernel tests share: seeded inputs and the warp butterfly sum their references
// reproduce.
#pragma once

#include <random>
#include <vector>

namespace trevik::test {

inline std::vector<float> random_floats(size_t n, uint32_t seed, float lo = -2.0f, float hi = 2.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// The 32 lanes' sum as the __shfl_xor_sync butterfly gives it.
inline float butterfly(std::vector<float> lanes) {
  for (int o = 16; o > 0; o >>= 1) {
    std::vector<float> next(32);
    for (int l = 0; l < 32; ++l) next[l] = lanes[l] + lanes[l ^ o];
    lanes = next;
  }
  return lanes[0];
}

}  // namespace trevik::test
