#include "tests/support/ernie55/ref_math.h"

namespace trevik::testing_support::ernie55 {

// Each row sums its blocks in order, each block its 32 products in order.
RefMath::Vec RefMath::q8_0(const std::vector<uint8_t>& w, const Vec& x, int rows, size_t row0) {
  const int k = static_cast<int>(x.size());
  const size_t rb = static_cast<size_t>(k / 32) * 34;
  Vec y(static_cast<size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    const uint8_t* p = w.data() + (row0 + static_cast<size_t>(r)) * rb;
    double s = 0;
    for (int b = 0; b < k / 32; ++b) {
      const double d = half(p + 34 * b);
      double t = 0;
      for (int i = 0; i < 32; ++i) t += static_cast<int8_t>(p[34 * b + 2 + i]) * x[static_cast<size_t>(32 * b + i)];
      s += d * t;
    }
    y[static_cast<size_t>(r)] = s;
  }
  return y;
}

}  // namespace trevik::testing_support::ernie55
