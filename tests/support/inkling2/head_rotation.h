// The attention heads' norm and rotation as the family's kernels run them, for its references.
#pragma once

#include <cmath>
#include <cstdint>

namespace trevik::test::inkling2_heads {

// Per-head RMS norm of `heads` heads of 128 in place (weights `w`, float or double), then the
// half-split rotation at position p (the frequencies and the angle in float, as the kernels keep
// them).
template <typename Weight>
void norm_rotate(double* x, int heads, const Weight* w, double eps, double base, int64_t p) {
  constexpr int kDim = 128;
  for (int h = 0; h < heads; ++h) {
    double* v = x + h * kDim;
    double ss = 0;
    for (int i = 0; i < kDim; ++i) ss += v[i] * v[i];
    const double inv = 1.0 / std::sqrt(ss / kDim + eps);
    double n[kDim];
    for (int i = 0; i < kDim; ++i) n[i] = v[i] * inv * w[i];
    for (int i = 0; i < 64; ++i) {
      const float freq = static_cast<float>(std::pow(base, -2.0 * i / 128.0));
      const double angle = static_cast<float>(freq * static_cast<float>(p));
      const double c = std::cos(angle), s = std::sin(angle);
      v[i] = n[i] * c - n[i + 64] * s;
      v[i + 64] = n[i] * s + n[i + 64] * c;
    }
  }
}

}  // namespace trevik::test::inkling2_heads
