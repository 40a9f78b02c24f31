/*
 * Builds the block grid by rounding each block's scale with the fp16 helpers and storing codes
 * beside their unrounded places, from which the last two functions derive the alternative code and
 * its margin.
 */
#include "tests/support/pool_grid/pool_q80.h"

#include <algorithm>
#include <cmath>

namespace trevik::testing_support {

double half_ulp(double m) {
  // frexp puts m in [2^(e-1), 2^e), so with 10 fraction bits m = 1 gives 2^-10; the -14 floor
  // holds subnormal spacing at 2^-24.
  int e;
  std::frexp(m, &e);
  return std::ldexp(1.0, std::max(e - 1, -14) - 10);
}

double half_nearest(double v) {
  if (v == 0 || !std::isfinite(v)) return v;
  const double m = std::fabs(v), ulp = half_ulp(m);
  return std::copysign(std::min(std::nearbyint(m / ulp) * ulp, 65504.0), v);
}

double half_other(double v) {
  const double m = std::fabs(v), ulp = half_ulp(m), below = std::floor(m / ulp) * ulp;
  return std::copysign(half_nearest(m) == below ? below + ulp : below, v);
}

double half_margin(double v) {
  if (v == 0) return 0;
  const double m = std::fabs(v), ulp = half_ulp(m);
  return std::fabs(m - (std::floor(m / ulp) * ulp + ulp / 2)) / m;
}

PoolQ80 pool_q80(const std::vector<double>& x) {
  const size_t blocks = x.size() / 32;
  PoolQ80 g;
  g.q.assign(x.size(), 0);
  g.at.assign(x.size(), 0.0);
  g.amax.assign(blocks, 0.0f);
  g.d.assign(blocks, 0.0f);
  g.dh.assign(blocks, 0.0);
  g.id.assign(blocks, 0.0f);
  for (size_t b = 0; b < blocks; ++b) {
    float amax = 0;
    for (size_t i = 32 * b; i < 32 * b + 32; ++i) amax = std::max(amax, std::fabs(static_cast<float>(x[i])));
    g.amax[b] = amax;
    if (amax == 0.0f) continue;
    g.d[b] = amax / 127.0f;
    g.dh[b] = half_nearest(g.d[b]);
    g.id[b] = 127.0f / amax;
    for (size_t i = 32 * b; i < 32 * b + 32; ++i) {
      // The place is a double product while the code rounds a float product, so near a midpoint
      // the two can disagree on the side.
      g.at[i] = x[i] * g.id[b];
      g.q[i] = static_cast<int>(std::clamp(std::nearbyint(static_cast<float>(x[i]) * g.id[b]), -127.0f, 127.0f));
    }
  }
  return g;
}

int pool_q80_other_code(const PoolQ80& g, size_t i) {
  if (g.amax[i / 32] == 0.0f) return g.q[i];
  // Place 2.4 with code 2 gives 3; place 2.6 with code 3 gives 2.
  return std::clamp(g.at[i] >= g.q[i] ? g.q[i] + 1 : g.q[i] - 1, -127, 127);
}

double pool_q80_code_margin(const PoolQ80& g, size_t i) {
  if (g.amax[i / 32] == 0.0f) return 0.5;
  return std::fabs(g.at[i] - std::floor(g.at[i]) - 0.5);
}

}  // namespace trevik::testing_support
