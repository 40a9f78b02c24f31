#include "tests/support/ernie55/ref_math.h"

namespace trevik::testing_support::ernie55 {

// Each row sums its blocks in order, each block its 32 products in order. Four rows go at a
// time, each summed as it would be alone: the four rows' additions overlap where one row's would
// each wait for the last.
RefMath::Vec RefMath::q8_0(const std::vector<uint8_t>& w, const Vec& x, int rows, size_t row0) {
  const int k = static_cast<int>(x.size());
  const int blocks = k / 32;
  const size_t rb = static_cast<size_t>(blocks) * 34;
  Vec y(static_cast<size_t>(rows));
  int r = 0;
  for (; r + 4 <= rows; r += 4) {
    const uint8_t* p0 = w.data() + (row0 + static_cast<size_t>(r)) * rb;
    const uint8_t* p1 = p0 + rb;
    const uint8_t* p2 = p1 + rb;
    const uint8_t* p3 = p2 + rb;
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (int b = 0; b < blocks; ++b) {
      const size_t at = 34 * static_cast<size_t>(b);
      const int8_t* q0 = reinterpret_cast<const int8_t*>(p0 + at + 2);
      const int8_t* q1 = reinterpret_cast<const int8_t*>(p1 + at + 2);
      const int8_t* q2 = reinterpret_cast<const int8_t*>(p2 + at + 2);
      const int8_t* q3 = reinterpret_cast<const int8_t*>(p3 + at + 2);
      const double* xb = x.data() + 32 * static_cast<size_t>(b);
      double t0 = 0, t1 = 0, t2 = 0, t3 = 0;
      for (int i = 0; i < 32; ++i) {
        const double v = xb[i];
        t0 += q0[i] * v;
        t1 += q1[i] * v;
        t2 += q2[i] * v;
        t3 += q3[i] * v;
      }
      s0 += half(p0 + at) * t0;
      s1 += half(p1 + at) * t1;
      s2 += half(p2 + at) * t2;
      s3 += half(p3 + at) * t3;
    }
    y[static_cast<size_t>(r)] = s0;
    y[static_cast<size_t>(r + 1)] = s1;
    y[static_cast<size_t>(r + 2)] = s2;
    y[static_cast<size_t>(r + 3)] = s3;
  }
  for (; r < rows; ++r) {
    const uint8_t* p = w.data() + (row0 + static_cast<size_t>(r)) * rb;
    double s = 0;
    for (int b = 0; b < blocks; ++b) {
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
