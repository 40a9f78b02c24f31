// Windows: fused multiply-adds rounded once. MinGW-w64's fmaf and fma round the product and the
// sum apart (a quarter of random float triples come out an ulp or more off), while device code
// and the stand-in's own conversions rely on a single rounding, as the Linux C library and the
// FMA instructions give. These definitions take the place of the library's in every program the
// stand-in links into.
#if defined(_WIN32)
#include <cmath>
#include <limits>

namespace {

// The product of two Narrow values is exact in Wide (twice the significand and more), so the only
// rounding before the last is the sum's. Its error comes out exactly (two-sum); it decides the
// result only where the rounded sum lies on a tie between two Narrow values, which the conversion
// would break to even whatever side the exact sum lies on.
template <class Narrow, class Wide>
Narrow fused(Narrow a, Narrow b, Narrow c) {
  const Wide p = static_cast<Wide>(a) * static_cast<Wide>(b);
  const Wide s = p + static_cast<Wide>(c);
  const Narrow r = static_cast<Narrow>(s);
  if (static_cast<Wide>(r) == s || !std::isfinite(r)) return r;
  const Wide back = s - p;
  const Wide error = (p - (s - back)) + (static_cast<Wide>(c) - back);
  if (error == 0) return r;
  const Narrow inf = std::numeric_limits<Narrow>::infinity();
  const Narrow other = std::nextafter(r, s > static_cast<Wide>(r) ? inf : -inf);
  if (s != (static_cast<Wide>(r) + static_cast<Wide>(other)) / 2) return r;
  return (error > 0) == (other > r) ? other : r;
}

}  // namespace

extern "C" float fmaf(float a, float b, float c) {
  return fused<float, double>(a, b, c);
}
extern "C" double fma(double a, double b, double c) {
  return fused<double, __float128>(a, b, c);
}
#endif
