// The doubles a bit-level conversion to a narrow format is held to its general encoder on.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace trevik::test {

// `edges`, then for each of the format's finite values `values` (ascending, from zero), the
// midpoint to the next one up (`past_last` above the largest) and the doubles on both sides of
// each, with both signs; then 300,000 doubles of exponents in [exp_lo, exp_hi) of either sign and
// 100,000 of random bits, from `seed`.
inline std::vector<double> rounding_samples(std::vector<double> edges, const std::vector<double>& values,
                                            double past_last, int exp_lo, int exp_hi, unsigned seed) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> xs = std::move(edges);
  for (size_t i = 0; i < values.size(); ++i) {
    const double v = values[i], next = i + 1 < values.size() ? values[i + 1] : past_last;
    const double mid = 0.5 * (v + next);
    for (const double w : {v, mid, std::nextafter(v, -inf), std::nextafter(v, inf), std::nextafter(mid, -inf),
                           std::nextafter(mid, inf)})
      for (const double s : {w, -w}) xs.push_back(s);
  }
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 300000; ++i) {
    const int e = static_cast<int>(rng() % static_cast<unsigned>(exp_hi - exp_lo)) + exp_lo;
    const double m = std::uniform_real_distribution<double>(1.0, 2.0)(rng);
    xs.push_back((rng() & 1) ? std::ldexp(m, e) : -std::ldexp(m, e));
  }
  for (int i = 0; i < 100000; ++i) {
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    xs.push_back(d);
  }
  return xs;
}

}  // namespace trevik::test
