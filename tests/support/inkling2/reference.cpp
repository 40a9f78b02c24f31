#include "tests/support/inkling2/reference.h"

#include <fcntl.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "pack/json.h"
#include "pack/pack_file.h"
#include "tests/support/inkling2/head_rotation.h"

namespace trevik::test {
namespace {

constexpr int kW = 2304;
constexpr int kHeads = 24, kKv = 8, kDim = 128, kTerms = 16, kBias = 1024;
constexpr int kStack = 8664;
// Following the prompt reader's output projection (Inkling2Reference::follow_projection): the
// decisions tried are those within kCodeNear of their row's largest value of a midpoint (the
// reader's float sums stand some 1e-7 of it from these), at most kQueryCodesTried of the query
// side's codes and kHeadTurnsTried of the heads' decisions; a projection within kRowFollowed of
// its largest value is followed (what is left of the float sums, observed up to 3e-6).
constexpr double kCodeNear = 2e-6;
constexpr int kQueryCodesTried = 4;
constexpr int kHeadTurnsTried = 128;
constexpr double kRowFollowed = 1e-5;

double half_value_of(uint16_t h) {
  const int sign = h >> 15, exp = (h >> 10) & 31, man = h & 1023;
  double v;
  if (exp == 0)
    v = std::ldexp(static_cast<double>(man), -24);
  else if (exp == 31)
    v = man ? NAN : INFINITY;
  else
    v = std::ldexp(static_cast<double>(man | 1024), exp - 25);
  return sign ? -v : v;
}

// The value of every FP16 code, worked out once: the products read one weight scale per block.
const double* half_table() {
  static const std::vector<double> table = [] {
    std::vector<double> t(65536);
    for (uint32_t c = 0; c < 65536; ++c) t[c] = half_value_of(static_cast<uint16_t>(c));
    return t;
  }();
  return table.data();
}
double half_value(uint16_t h) { return half_table()[h]; }

// The nearest FP16 value (ties to even), saturating to infinity past the range.
double round_half(double x) {
  if (x == 0 || std::isnan(x)) return x;
  const double a = std::fabs(x);
  if (a >= 65520.0) return std::copysign(INFINITY, x);
  int e;
  std::frexp(a, &e);                        // a = m x 2^e, m in [0.5, 1)
  const int q = std::max(e - 11, -24);      // the spacing of FP16 values near a: 2^q
  const double r = std::nearbyint(std::ldexp(a, -q));  // ties to even under the default mode
  return std::copysign(std::ldexp(r, q), x);
}

// The distance from |x| to the next larger FP16 value.
double half_spacing(double x) {
  int e;
  std::frexp(std::fabs(x), &e);
  return std::ldexp(1.0, std::max(e - 11, -24));
}

double bf16_value(uint16_t b) {
  uint32_t u = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// The value of an E4M3 code (sign, 4 exponent bits of bias 7, 3 mantissa bits; exponent 0 the
// subnormals, 0x7f and 0xff NaN).
double e4m3_value(uint8_t c) {
  const int e = (c >> 3) & 15, f = c & 7;
  if (e == 15 && f == 7) return NAN;
  const double v = e == 0 ? std::ldexp(f, -9) : std::ldexp(8 + f, e - 10);
  return (c & 0x80) ? -v : v;
}

// The E4M3 value nearest x (ties to even), saturated to +-448.
double round_e4m3(double x) {
  const double a = std::fabs(x);
  if (!(a > 0)) return 0.0 * x;
  if (a >= 448) return std::copysign(448.0, x);
  int e;
  std::frexp(a, &e);                       // a = m x 2^e, m in [0.5, 1)
  const int q = std::max(e - 4, -9);       // the spacing of E4M3 values near a: 2^q
  return std::copysign(std::ldexp(std::nearbyint(std::ldexp(a, -q)), q), x);
}

// The power of two 2^(e - 127) of a UE8M0 scale byte (0: 2^-127).
double ue8m0_value(uint8_t e) { return std::ldexp(1.0, static_cast<int>(e) - 127); }

// MXFP8 activations as the prompt reader's chain makes them, as values: each group of 32 under
// the power of two at or above its largest magnitude over 448 (the quotient in float), every
// value the E4M3 nearest it over that scale, times the scale. No value lies within float error
// of a midpoint here: the inputs are the engine's own floats or FP16 values, and the scale a
// power of two.
std::vector<double> mx8_values(const double* x, int n) {
  std::vector<double> out(static_cast<size_t>(n));
  for (int b = 0; b < n / 32; ++b) {
    float m = 0;
    for (int i = 0; i < 32; ++i) m = std::max(m, std::fabs(static_cast<float>(x[32 * b + i])));
    const float q = m / 448.0f;
    int e = 0;
    if (q > 0) {
      const double f = std::frexp(static_cast<double>(q), &e);  // q = f x 2^e
      if (f == 0.5) --e;                                        // a power of two stays
    } else {
      e = -127;
    }
    const double s = std::ldexp(1.0, std::max(e, -127));
    for (int i = 0; i < 32; ++i) out[static_cast<size_t>(32 * b + i)] = round_e4m3(static_cast<float>(x[32 * b + i]) / s) * s;
  }
  return out;
}

// The E2M1 value nearest x (0, 0.5, 1, 1.5, 2, 3, 4, 6; ties to the even code), saturated to +-6.
double round_e2m1(double x) {
  const double a = std::fabs(x);
  const double r = a <= 2 ? 0.5 * std::nearbyint(2 * a) : a <= 4 ? std::nearbyint(a) : a < 6 ? 2 * std::nearbyint(0.5 * a) : 6;
  return std::copysign(r, x);
}

// Two-term NVFP4 activations as the prompt reader's NVFP4 chain makes them, as values: the row's
// scale its largest magnitude over 2688, each group of 16 values coded twice, the second time
// what the first left over, each under the E4M3 scale nearest its largest magnitude over 6 over
// the row scale; a value the sum of its two codes times their scales times the row scale. The
// codes come from float quotients and differences, worked here in float as the chain works them
// (the inputs being the engine's own floats or FP16 values, the same codes).
// `global` the row scale where given (a part of a row).
std::vector<double> nv4_values(const double* x, int n, float global = -1) {
  float amax = 0;
  for (int i = 0; i < n; ++i) amax = std::max(amax, std::fabs(static_cast<float>(x[i])));
  if (global < 0) global = amax / 2688.0f;
  std::vector<double> out(static_cast<size_t>(n), 0.0);
  for (int g = 0; g < n / 16; ++g) {
    float v[16];
    for (int i = 0; i < 16; ++i) v[i] = static_cast<float>(x[16 * g + i]);
    for (int t = 0; t < 2; ++t) {
      float ga = 0;
      for (float y : v) ga = std::max(ga, std::fabs(y));
      if (!(global > 0)) break;
      const float q = ga / 6.0f / global;
      const float scale = static_cast<float>(round_e4m3(q));
      const float step = scale * global;
      for (int i = 0; i < 16; ++i) {
        const float c = step > 0 ? static_cast<float>(round_e2m1(v[i] / step)) : 0.0f;
        out[static_cast<size_t>(16 * g + i)] += static_cast<double>(c) * scale * global;
        v[i] = v[i] - c * step;
      }
    }
  }
  return out;
}

}  // namespace

// (Named: the forward's state holds them.)
namespace inkling2_ref {

// One activation block as the products read it: a scale rounded to FP16 and 32 codes.
struct Block8 {
  double d = 0;
  int8_t q[32] = {};
};

// The rounding decisions of a step (set while the step runs, null otherwise): each rounding is
// counted in the step's order; one nearer than the noise to the midpoint between its value and
// the neighbouring one is noted, and a turned one takes the neighbour.
struct Rounding {
  double noise = 2e-6;
  int64_t count = 0;
  int stage = 0;
  std::vector<Inkling2Reference::Decision> near;
  std::vector<int64_t> turns;  // sorted
};

// How an activation row becomes 8-bit blocks of 32 values.
//  - `fp16_blocks` (the windows' products): d = amax / 127 rounded to FP16, codes round(x / d),
//    halves away from zero;
//  - `planes` (the prompt reader's dense projections): the float scale amax x (1 / 127), codes
//    x x (127 / amax) rounded to nearest, ties to even;
//  - `mmq_blocks` (the prompt reader's expert products): inv = 127 / amax and d = 1 / inv in
//    float, codes round(x x inv), halves away from zero.
enum class Q8Form { fp16_blocks, planes, mmq_blocks };

}  // namespace inkling2_ref

namespace {

using inkling2_ref::Block8;
using inkling2_ref::Q8Form;
using inkling2_ref::Rounding;
thread_local Rounding* rounding = nullptr;

// u rounds to r (both in units of `unit`); `other` is the neighbour on u's other side (r when
// there is none); `scale` is the magnitude the margin is taken relative to. The value taken.
double decide(double u, double r, double other, double unit, double scale, const char* what) {
  if (rounding == nullptr) return r;
  const int64_t at = rounding->count++;
  if (other == r || !(scale > 0)) return r;
  const double margin = std::fabs(u - 0.5 * (r + other)) * unit / scale;
  if (margin < rounding->noise)
    rounding->near.push_back({at, what, margin, std::fabs(other - r) * unit / scale, rounding->stage});
  return std::binary_search(rounding->turns.begin(), rounding->turns.end(), at) ? other : r;
}

// The FP16 rounding of x as a decision relative to `scale`.
double round_half_decided(double x, double scale, const char* what) {
  if (x == 0 || std::isnan(x)) return round_half(x);
  const double a = std::fabs(x);
  if (a >= 65520.0) return std::copysign(INFINITY, x);
  int e;
  std::frexp(a, &e);
  const int q = std::max(e - 11, -24);
  const double u = std::ldexp(a, -q), r = std::nearbyint(u);
  // Below 1024 units of a binade (but the lowest) the spacing halves.
  const double other = u >= r ? r + 1 : (r == 1024 && q > -24 ? r - 0.5 : r - 1);
  return std::copysign(std::ldexp(decide(u, r, other, std::ldexp(1.0, q), scale, what), q), x);
}

// Rows of n values quantised to 32-value blocks in the given form. Every code, and the FP16
// scale of `fp16_blocks`, is a decision relative to the row's largest value (its code step over
// 127 for the scale); the float scales of the others are the engine's own within float error.
std::vector<Block8> quantise(const double* x, int n, Q8Form form = Q8Form::fp16_blocks) {
  std::vector<Block8> out(static_cast<size_t>(n / 32));
  double row = 0;
  for (int i = 0; i < n; ++i) row = std::max(row, std::fabs(static_cast<double>(static_cast<float>(x[i]))));
  for (int b = 0; b < n / 32; ++b) {
    float amax = 0;
    for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(static_cast<float>(x[32 * b + i])));
    Block8& o = out[static_cast<size_t>(b)];
    if (form != Q8Form::fp16_blocks) {
      const float inv = amax > 0 ? 127.0f / amax : 0.0f;
      const float d = form == Q8Form::planes ? amax * (1.0f / 127.0f) : (amax > 0 ? 1.0f / inv : 0.0f);
      o.d = d;
      for (int i = 0; i < 32; ++i) {
        const float v = static_cast<float>(x[32 * b + i]) * inv;
        const double r = std::clamp<double>(form == Q8Form::planes ? std::nearbyint(v) : std::round(v), -127.0, 127.0);
        const double other = std::clamp(v >= r ? r + 1 : r - 1, -127.0, 127.0);
        o.q[i] = static_cast<int8_t>(decide(v, r, amax > 0 ? other : r, amax / 127.0, row, "a q8 code"));
      }
      continue;
    }
    const float d = amax / 127.0f;
    o.d = round_half_decided(d, row / 127.0, "a q8_1 scale");
    for (int i = 0; i < 32; ++i) {
      const float v = d > 0 ? static_cast<float>(x[32 * b + i]) / d : 0.0f;
      const double r = std::clamp(std::round(v), -127.0f, 127.0f);
      const double other = std::clamp(v >= r ? r + 1 : r - 1, -127.0, 127.0);
      o.q[i] = static_cast<int8_t>(decide(v, r, d > 0 ? other : r, d, row, "a q8_1 code"));
    }
  }
  return out;
}

// The integer sum of a block's 32 weight codes times its 32 activation codes (exact in any
// order: each product is at most 2^14 in size).
inline int32_t block_dot(const int8_t* q, const int16_t* a) {
#if defined(__SSE2__)
  const __m128i q0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  const __m128i q1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16));
  // Each code sign-extended to 16 bits: the byte put in a lane's high half, shifted down.
  const __m128i w0 = _mm_srai_epi16(_mm_unpacklo_epi8(q0, q0), 8);
  const __m128i w1 = _mm_srai_epi16(_mm_unpackhi_epi8(q0, q0), 8);
  const __m128i w2 = _mm_srai_epi16(_mm_unpacklo_epi8(q1, q1), 8);
  const __m128i w3 = _mm_srai_epi16(_mm_unpackhi_epi8(q1, q1), 8);
  const __m128i* av = reinterpret_cast<const __m128i*>(a);
  __m128i sum = _mm_add_epi32(_mm_madd_epi16(w0, _mm_loadu_si128(av)), _mm_madd_epi16(w1, _mm_loadu_si128(av + 1)));
  sum = _mm_add_epi32(sum, _mm_madd_epi16(w2, _mm_loadu_si128(av + 2)));
  sum = _mm_add_epi32(sum, _mm_madd_epi16(w3, _mm_loadu_si128(av + 3)));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
  return _mm_cvtsi128_si32(sum);
#else
  int32_t dot = 0;
  for (int i = 0; i < 32; ++i) dot += static_cast<int16_t>(q[i]) * a[i];
  return dot;
#endif
}

#if defined(__SSE2__)
// 256 times the four 32-bit partial sums of a block's 32 products (the caller adds the lanes):
// each weight code taken as the high byte of a 16-bit lane, 256 times its value, spares the
// shifts that would widen it. Exact: the block's sum is at most 32 * 128 * 128 * 256 = 2^27.
inline __m128i block_sums256(const uint8_t* q, const int16_t* a) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i q0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  const __m128i q1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16));
  const __m128i* av = reinterpret_cast<const __m128i*>(a);
  __m128i sum = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(zero, q0), _mm_loadu_si128(av)),
                              _mm_madd_epi16(_mm_unpackhi_epi8(zero, q0), _mm_loadu_si128(av + 1)));
  sum = _mm_add_epi32(sum, _mm_madd_epi16(_mm_unpacklo_epi8(zero, q1), _mm_loadu_si128(av + 2)));
  return _mm_add_epi32(sum, _mm_madd_epi16(_mm_unpackhi_epi8(zero, q1), _mm_loadu_si128(av + 3)));
}
#endif

// Q8_0 rows (34-byte blocks: FP16 scale, 32 codes) against quantised activations. Each row's
// blocks are summed in double in block order.
void q8_rows(const uint8_t* w, int rows, int n_in, const std::vector<Block8>& x, double* y) {
  const int blocks = n_in / 32;
  // The activation codes widened once (the integer sums are exact either way).
  std::vector<int16_t> codes(static_cast<size_t>(blocks) * 32);
  std::vector<double> scales(static_cast<size_t>(blocks));
  for (int b = 0; b < blocks; ++b) {
    for (int i = 0; i < 32; ++i) codes[static_cast<size_t>(b) * 32 + i] = x[static_cast<size_t>(b)].q[i];
    scales[static_cast<size_t>(b)] = x[static_cast<size_t>(b)].d;
  }
  const double* half = half_table();
  const int16_t* a = codes.data();
  const size_t row_bytes = static_cast<size_t>(blocks) * 34;
  for (int r = 0; r < rows; ++r) {
    const uint8_t* row = w + static_cast<size_t>(r) * row_bytes;
    double s = 0;
    int b = 0;
#if defined(__SSE2__)
    // Four blocks' integer sums at once (one transposed reduction for the four), then their
    // terms added one by one in block order as below.
    for (; b + 4 <= blocks; b += 4) {
      const uint8_t* p = row + 34 * b;
      const int16_t* ab = a + 32 * b;
      const __m128i s0 = block_sums256(p + 2, ab), s1 = block_sums256(p + 36, ab + 32);
      const __m128i s2 = block_sums256(p + 70, ab + 64), s3 = block_sums256(p + 104, ab + 96);
      const __m128i t01 = _mm_add_epi32(_mm_unpacklo_epi32(s0, s1), _mm_unpackhi_epi32(s0, s1));
      const __m128i t23 = _mm_add_epi32(_mm_unpacklo_epi32(s2, s3), _mm_unpackhi_epi32(s2, s3));
      const __m128i dots =
          _mm_srai_epi32(_mm_add_epi32(_mm_unpacklo_epi64(t01, t23), _mm_unpackhi_epi64(t01, t23)), 8);
      const __m128d d01 = _mm_cvtepi32_pd(dots), d23 = _mm_cvtepi32_pd(_mm_unpackhi_epi64(dots, dots));
      uint16_t h[4];
      for (int k = 0; k < 4; ++k) std::memcpy(&h[k], p + 34 * k, 2);
      s += half[h[0]] * scales[static_cast<size_t>(b)] * _mm_cvtsd_f64(d01);
      s += half[h[1]] * scales[static_cast<size_t>(b) + 1] * _mm_cvtsd_f64(_mm_unpackhi_pd(d01, d01));
      s += half[h[2]] * scales[static_cast<size_t>(b) + 2] * _mm_cvtsd_f64(d23);
      s += half[h[3]] * scales[static_cast<size_t>(b) + 3] * _mm_cvtsd_f64(_mm_unpackhi_pd(d23, d23));
    }
#endif
    for (; b < blocks; ++b) {
      uint16_t h;
      std::memcpy(&h, row + 34 * b, 2);
      const int32_t dot = block_dot(reinterpret_cast<const int8_t*>(row + 34 * b + 2), a + static_cast<size_t>(b) * 32);
      s += half[h] * scales[static_cast<size_t>(b)] * dot;
    }
    y[r] = s;
  }
}

// The 8-bit codes of a row (x, n values, in `form`, as quantise makes them) that lie within
// `near` of the row's largest value of a midpoint, nearest first: where, by how much, the
// block's scale and the code's other value less its own.
struct NearCode {
  int at;
  double margin, d, change;
};
std::vector<NearCode> near_codes(const double* x, int n, Q8Form form, double near) {
  std::vector<NearCode> codes;
  double row = 0;
  for (int i = 0; i < n; ++i) row = std::max(row, std::fabs(static_cast<double>(static_cast<float>(x[i]))));
  if (!(row > 0)) return codes;
  for (int b = 0; b < n / 32; ++b) {
    float amax = 0;
    for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(static_cast<float>(x[32 * b + i])));
    if (!(amax > 0)) continue;
    double d = 0;
    float inv = 0, fd = 0;
    if (form == Q8Form::fp16_blocks) {
      fd = amax / 127.0f;
      d = round_half(fd);
    } else {
      inv = 127.0f / amax;
      d = form == Q8Form::planes ? amax * (1.0f / 127.0f) : 1.0f / inv;
    }
    for (int i = 0; i < 32; ++i) {
      const float v = form == Q8Form::fp16_blocks ? static_cast<float>(x[32 * b + i]) / fd : static_cast<float>(x[32 * b + i]) * inv;
      const double r = std::clamp<double>(form == Q8Form::planes ? std::nearbyint(v) : std::round(v), -127.0, 127.0);
      const double other = std::clamp(v >= r ? r + 1 : r - 1, -127.0, 127.0);
      if (other == r) continue;
      const double margin = std::fabs(v - 0.5 * (r + other)) * amax / 127.0 / row;
      if (margin < near) codes.push_back({32 * b + i, margin, d, other - r});
    }
  }
  std::sort(codes.begin(), codes.end(), [](const NearCode& a, const NearCode& b) { return a.margin < b.margin; });
  return codes;
}

// Carrying on from the engine's rows, the near codes of a product's input (near_codes) are taken
// the way that brings this forward's output y (rows x n Q8_0 weights w) nearer the engine's
// `theirs`: a code's other value moves y by its block scale times the weight column, exactly,
// and is kept where that lessens the squared distance. The nearest codes are tried first, each
// once. The codes taken.
int64_t follow_codes(const double* x, int n, Q8Form form, const uint8_t* w, int rows, double near, double* y,
                     const std::vector<float>& theirs) {
  const std::vector<NearCode> codes = near_codes(x, n, form, near);
  if (codes.empty()) return 0;
  const double* half = half_table();
  const size_t row_bytes = static_cast<size_t>(n / 32) * 34;
  std::vector<double> apart(static_cast<size_t>(rows)), move(static_cast<size_t>(rows));
  for (int r = 0; r < rows; ++r) apart[static_cast<size_t>(r)] = theirs[static_cast<size_t>(r)] - y[r];
  int64_t taken = 0;
  for (const NearCode& c : codes) {
    double gain = 0;
    for (int r = 0; r < rows; ++r) {
      const uint8_t* blk = w + static_cast<size_t>(r) * row_bytes + 34 * static_cast<size_t>(c.at / 32);
      uint16_t h;
      std::memcpy(&h, blk, 2);
      const double m = half[h] * c.d * c.change * static_cast<int8_t>(blk[2 + c.at % 32]);
      move[static_cast<size_t>(r)] = m;
      gain += m * (2 * apart[static_cast<size_t>(r)] - m);
    }
    if (gain <= 0) continue;
    ++taken;
    for (int r = 0; r < rows; ++r) {
      y[r] += move[static_cast<size_t>(r)];
      apart[static_cast<size_t>(r)] -= move[static_cast<size_t>(r)];
    }
  }
  return taken;
}

std::vector<double> rms_norm(const std::vector<double>& x, const float* w, double eps) {
  double ss = 0;
  for (double v : x) ss += v * v;
  const double inv = 1.0 / std::sqrt(ss / static_cast<double>(x.size()) + eps);
  std::vector<double> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * inv * w[i];
  return y;
}

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

using Row = std::vector<double>;

// A mix of states under one query: each state RMS-normalised (constant 1e-6), scored against the
// query, weighted by the softmax of the scores.
Row mix(const std::vector<const Row*>& states, const float* query) {
  if (query == nullptr) return *states.back();
  const size_t n = states.size();
  std::vector<double> inv(n), logit(n);
  for (size_t i = 0; i < n; ++i) {
    double ss = 0, dot = 0;
    for (int c = 0; c < kW; ++c) {
      ss += (*states[i])[c] * (*states[i])[c];
      dot += query[c] * (*states[i])[c];
    }
    inv[i] = 1.0 / std::sqrt(ss / kW + 1e-6);
    logit[i] = dot * inv[i] / std::sqrt(static_cast<double>(kW));
  }
  const double m = *std::max_element(logit.begin(), logit.end());
  double z = 0;
  for (size_t i = 0; i < n; ++i) z += logit[i] = std::exp(logit[i] - m);
  Row out(kW, 0.0);
  for (size_t i = 0; i < n; ++i)
    for (int c = 0; c < kW; ++c) out[c] += logit[i] / z * (*states[i])[c] * inv[i];
  return out;
}

// One query head as the prompt reader's chunk attention computes it: the query q x qs and the
// bias coefficients coef x cs enter as FP16 values (the bias table too, a fixed rounding), the
// scores are Q K^T times 0.088388346 x log2(e) plus the bias times log2(e), the keys run in
// blocks of 32 positions under a running maximum, each block's probabilities (against the
// maximum so far) rounded to FP16 where they weight the values while the normaliser sums them
// unrounded, and the sink joins at the end.
void reader_attention(const double* q, double qs, const double* coef, double cs, const std::vector<double>& keys,
                      const std::vector<double>& values, int g, int64_t lo, int64_t p, const float* ptab, double sink,
                      double* out) {
  const float log2e = 1.4426950408889634f;
  const double qscale = static_cast<double>(0.088388346f * log2e);
  double qh[kDim], ch[kTerms], qv[kDim], cv[kTerms], qmax = 0, cmax = 0;
  for (int d = 0; d < kDim; ++d) {
    qv[d] = static_cast<float>(q[d] * qs);
    qmax = std::max(qmax, std::fabs(qv[d]));
  }
  for (int i = 0; i < kTerms; ++i) {
    cv[i] = static_cast<float>(coef[i] * cs);
    cmax = std::max(cmax, std::fabs(cv[i]));
  }
  for (int d = 0; d < kDim; ++d) qh[d] = round_half_decided(qv[d], qmax, "an FP16 query value");
  for (int i = 0; i < kTerms; ++i) ch[i] = round_half_decided(cv[i], cmax, "an FP16 bias coefficient");
  double run = -INFINITY, l = 0, o[kDim] = {};
  std::vector<double> t;
  for (int64_t b0 = lo / 32 * 32; b0 <= p; b0 += 32) {
    const int64_t first = std::max(b0, lo), last = std::min(b0 + 31, p);
    t.clear();
    double bm = -INFINITY;
    for (int64_t k = first; k <= last; ++k) {
      double dot = 0;
      for (int d = 0; d < kDim; ++d) dot += qh[d] * keys[(static_cast<size_t>(k) * kKv + g) * kDim + d];
      double bias = 0;
      if (p - k < kBias)
        for (int i = 0; i < kTerms; ++i) bias += ch[i] * round_half(ptab[i * kBias + (p - k)]);
      t.push_back(dot * qscale + bias * log2e);
      bm = std::max(bm, t.back());
    }
    if (t.empty()) continue;
    const double now = std::max(run, bm), factor = run == -INFINITY ? 0.0 : std::exp2(run - now);
    l *= factor;
    for (double& v : o) v *= factor;
    for (int64_t k = first; k <= last; ++k) {
      const double pr = std::exp2(t[static_cast<size_t>(k - first)] - now);
      l += pr;
      const double e = round_half_decided(pr, 1.0, "an FP16 probability");
      for (int d = 0; d < kDim; ++d) o[d] += e * values[(static_cast<size_t>(k) * kKv + g) * kDim + d];
    }
    run = now;
  }
  const double s2 = sink * log2e, mm = std::max(run, s2);
  const double f = run == -INFINITY ? 0.0 : std::exp2(run - mm);
  const double inv = f / (l * f + std::exp2(s2 - mm));
  for (int d = 0; d < kDim; ++d) out[d] = o[d] * inv;
}

}  // namespace

using inkling2_ref::Block8;
using inkling2_ref::Q8Form;
using inkling2_ref::Rounding;

struct Inkling2Reference::Impl {
  int fd = -1;
  pack::PackFile file;
  struct Tensor {
    uint32_t type = 0;
    uint64_t offset = 0, bytes = 0;
  };
  std::map<std::string, Tensor> tensors;
  std::map<std::string, std::vector<uint8_t>> bytes;
  // Geometry.
  int layers = 0, E = 0, K = 0, F = 0, V = 0, B = 1, loop_start = 0, loop_end = 0, loop_count = 1, rank = 0;
  int window = 1024;
  double eps = 1e-6, qk_clip = 0, rel_clip = 0, log_floor = 8192, log_alpha = 0.1, weights_scale = 1,
         gate_cap = 0, up_cap = 0, logit_cap = 0;
  std::vector<bool> sliding;
  uint64_t experts_offset = 0;
  std::vector<uint64_t> layer_offset, blob_bytes;
  std::vector<uint8_t> head_q8;  // the LM head rounded to Q8_0
  double embed_eps = 1e-6;       // the DFlash 2 block's embedding norm's epsilon
  // The DFlash 2 head's draft vocabulary (list order; empty: the whole vocabulary), the selector's
  // tables cut down to its rows (256 BF16 values a listed row) and the map from a token to its row
  // there (-1: not listed).
  std::vector<int32_t> listed;
  std::vector<uint16_t> listed_pred, listed_succ;
  std::vector<int32_t> listed_map;
  // The DFlash 2 block's weights as values, made at their first use in a block (the tensors never
  // change): by "q8:" or "nv:" and the tensor's name (its Q8_0 values, or their NVFP4 values), and
  // the head's NVFP4 values of the draft vocabulary they were made for. Kept for the next blocks
  // with `df2_keep` (keep_dflash2_values), else let go at the block's end.
  bool df2_keep = false;
  std::map<std::string, std::vector<float>> df2_values;
  std::vector<float> df2_head_values;
  std::vector<int32_t> df2_head_listed;
  bool df2_head_made = false;
  // The caches and histories of every visit.
  struct VisitCache {
    std::vector<double> k, v;                  // [position][8][128], FP16 values
    std::vector<Row> raw_k, raw_v;             // raw projections (1024 + 32 taps), by position
    std::vector<Row> attn_hist, moe_hist;      // the post-convolution inputs, by position
    std::vector<uint16_t> offered_k, offered_v;  // the engine's FP16 rows of the next position, or empty
  };
  std::vector<VisitCache> caches;
  struct VisitRef {
    int layer, pass, cache;
  };
  std::vector<VisitRef> visits;
  std::map<int, Row> states;  // of the last step, by id
  std::vector<Row> ffn_inputs;  // of the last step, by visit
  std::vector<Row> outputs;     // the state each visit of the last step wrote
  std::vector<Row> inputs;      // the state each visit of the last step read
  Row final_row;                // the last step's normed output mix
  std::vector<Row> projected, moe;  // each visit's attention output projection and experts' sum
  std::vector<int> written;     // its id
  int64_t kv_taken = 0;         // cache values of the last step taken from the offered rows
  int64_t codes_taken = 0;      // carrying on, output projection input codes taken the engine's way
  int64_t raw_codes_taken = 0;  // and the raw projections' input codes
  int64_t heads_turned = 0;     // and the heads' decisions turned
  std::vector<int> kv_off;      // by visit, the offered cache values neither equal nor taken
  double kv_apart = 0;          // the largest distance of an offered value not taken, in FP16 steps
  Rounding rounding;            // of the last step
  bool reader = false;          // positions read as the prompt reader reads them
  bool carry_on = false;        // step_as continues from the engine's rows
  bool follow_projection = false;  // and follows the reader's output projections
  double raw_apart = 0;         // the engine's raw projections from this forward's, of the last step
  const Inkling2Reference::Seen* engine = nullptr;  // those rows, while step_as reads a position
  // Row `vi` of `list` (the engine's) in place of `own`, where the engine's row is there.
  void carry(Row& own, const std::vector<std::vector<float>>& list, size_t vi) const {
    if (engine == nullptr || vi >= list.size() || list[vi].size() != own.size()) return;
    for (size_t i = 0; i < own.size(); ++i) own[i] = list[vi][i];
  }
  // Asked after each visit of a step with the visit's index: true ends the step there (its
  // logits empty), where what the later visits would give cannot matter.
  std::function<bool(size_t)> stop_after;

  // One routed expert's output for the quantised FFN input.
  std::vector<double> expert(int layer, int e, const std::vector<Block8>& fq, Q8Form form);

  // MXFP8 experts (type 46): every blob's gate, up and down matrices as float values (exact:
  // an E4M3 code times a power of two), kept for the experts a step reads.
  int expert_type = 8;
  std::map<std::pair<int, int>, std::vector<float>> mx_weights;
  const float* mx_matrix(int layer, int e);
  // The windows' product of an MXFP8 expert over Q8_1 blocks of the FFN input.
  std::vector<double> mx_expert(int layer, int e, const std::vector<Block8>& fq);
  // The prompt reader's MXFP8 chain over the FFN input f for the chosen experts and weights:
  // f to MXFP8 once, gate and up, the capped SwiGLU rounded to FP16, those values to MXFP8 again,
  // down rounded to an FP16 row a pair, the rows' weighted sum in float. Carrying on from the
  // reader's rows (`theirs` its experts' sum), the decisions near a midpoint of the FP16 roundings
  // are taken the way that brings the sum nearer the reader's: the hidden values whose two sides
  // give other MXFP8 values (by their exact move of the pair's down row), then every pair value
  // (each element of the sum on its own).
  Row mx_reader_moe(int layer, const std::vector<int>& chosen, const std::vector<double>& weights, const Row& f,
                    const std::vector<float>* theirs);
  int64_t experts_taken = 0;  // carrying on, the chain's FP16 values taken the reader's way

  // Products kept from the readings before. step_as reads one position many times over, and
  // only the stages after a turned decision see other activations: the earlier products (the
  // dense rows of the weights this forward keeps, the routed experts' gate, up and down rows) are
  // asked again with the same weights and codes, and are given the sums they gave (the same
  // function of the same inputs: q8_rows makes no rounding decision; the quantising that feeds
  // it runs, and counts its decisions, at every reading). A memo is emptied when it holds
  // kMemoProducts.
  struct ProductMemo {
    struct Entry {
      uint64_t id[3];
      std::vector<Block8> x;
      std::vector<double> y;
    };
    static constexpr size_t kMemoProducts = 256;
    std::unordered_multimap<uint64_t, Entry> entries;
    static uint64_t hash(const uint64_t (&id)[3], const std::vector<Block8>& x) {
      static_assert(sizeof(Block8) == 40, "Block8 without padding: its bytes are its value");
      uint64_t h = 0xcbf29ce484222325ull;
      for (uint64_t v : id) h = (h ^ v) * 0x100000001b3ull;
      const auto* b = reinterpret_cast<const uint8_t*>(x.data());
      for (size_t i = 0; i < x.size() * sizeof(Block8); ++i) h = (h ^ b[i]) * 0x100000001b3ull;
      return h;
    }
    // The kept output of the product `id` over `x`, or null; `h` its hash.
    const std::vector<double>* find(const uint64_t (&id)[3], const std::vector<Block8>& x, uint64_t& h) const {
      h = hash(id, x);
      const auto [first, last] = entries.equal_range(h);
      for (auto it = first; it != last; ++it) {
        const Entry& e = it->second;
        if (std::equal(id, id + 3, e.id) && e.x.size() == x.size() &&
            std::memcmp(e.x.data(), x.data(), x.size() * sizeof(Block8)) == 0)
          return &e.y;
      }
      return nullptr;
    }
    void keep(uint64_t h, const uint64_t (&id)[3], const std::vector<Block8>& x, std::vector<double> y) {
      if (entries.size() >= kMemoProducts) entries.clear();
      entries.emplace(h, Entry{{id[0], id[1], id[2]}, x, std::move(y)});
    }
  };
  ProductMemo dense_memo, expert_memo;
  // q8_rows of weights that stay where they are (`bytes`, the head) through the memo.
  void dense_rows(const uint8_t* w, int rows, int n_in, const std::vector<Block8>& x, double* y) {
    const uint64_t id[3] = {reinterpret_cast<uintptr_t>(w), static_cast<uint64_t>(rows), static_cast<uint64_t>(n_in)};
    uint64_t h = 0;
    if (const std::vector<double>* kept = dense_memo.find(id, x, h)) {
      std::copy(kept->begin(), kept->end(), y);
      return;
    }
    q8_rows(w, rows, n_in, x, y);
    dense_memo.keep(h, id, x, std::vector<double>(y, y + rows));
  }

  // Back to `p` positions read.
  void truncate(int64_t p) {
    const size_t n = static_cast<size_t>(p);
    for (VisitCache& c : caches) {
      if (c.raw_k.size() <= n) continue;
      c.k.resize(n * kKv * kDim);
      c.v.resize(n * kKv * kDim);
      for (std::vector<Row>* h : {&c.raw_k, &c.raw_v, &c.attn_hist, &c.moe_hist}) h->resize(n);
    }
  }

  const uint8_t* data(const std::string& name) {
    auto it = bytes.find(name);
    if (it != bytes.end()) return it->second.data();
    const Tensor& t = tensors.at(name);
    std::vector<uint8_t>& b = bytes[name];
    b.resize(t.bytes);
    if (pread(fd, b.data(), t.bytes, static_cast<off_t>(t.offset)) != static_cast<ssize_t>(t.bytes)) b.assign(t.bytes, 0);
    return b.data();
  }
  const float* f32(const std::string& name) { return reinterpret_cast<const float*>(data(name)); }
  bool has(const std::string& name) const { return tensors.count(name) != 0; }
  std::string blk(int l, const char* name) const { return "blk." + std::to_string(l) + "." + name; }

  std::vector<uint8_t> blob(int l, int e) {
    std::vector<uint8_t> b(blob_bytes[static_cast<size_t>(l)]);
    const uint64_t at = experts_offset + layer_offset[static_cast<size_t>(l)] + static_cast<uint64_t>(e) * b.size();
    if (pread(fd, b.data(), b.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(b.size())) b.assign(b.size(), 0);
    return b;
  }

  // The projection stack of a layer as Q8_0 rows in stack order (the sliding layers' missing
  // dynamic taps are zero rows).
  const uint8_t* stack(int l) {
    const std::string key = blk(l, "stack");
    auto it = bytes.find(key);
    if (it != bytes.end()) return it->second.data();
    std::vector<uint8_t> s;
    const std::pair<const char*, int> parts[] = {{"attn_q.weight", 3072},  {"attn_rel.weight", 384},
                                                 {"attn_gate.weight", 3072}, {"attn_sink.weight", 24},
                                                 {"attn_k.weight", 1024},  {"attn_k_conv_proj.weight", 32},
                                                 {"attn_v.weight", 1024},  {"attn_v_conv_proj.weight", 32}};
    const size_t row = kW / 32 * 34;
    for (const auto& [name, rows] : parts) {
      const size_t n = static_cast<size_t>(rows) * row;
      if (has(blk(l, name))) {
        const uint8_t* d = data(blk(l, name));
        s.insert(s.end(), d, d + n);
      } else {
        s.insert(s.end(), n, 0);
      }
    }
    return (bytes[key] = std::move(s)).data();
  }
};

namespace {

double kv_number(const pack::JsonValue& kv, const std::string& name, double fallback) {
  const pack::JsonValue* v = kv.member("inkling2." + name);
  return v != nullptr && v->is_number() ? v->as_double() : fallback;
}

}  // namespace

Inkling2Reference::~Inkling2Reference() {
  if (impl_ && impl_->fd >= 0) close(impl_->fd);
}

std::unique_ptr<Inkling2Reference> Inkling2Reference::open(const std::string& path, std::string& error) {
  std::unique_ptr<Inkling2Reference> r(new Inkling2Reference());
  r->impl_ = std::make_unique<Impl>();
  Impl& m = *r->impl_;
  if (!m.file.open(path, error) || !m.file.load_meta(error)) return nullptr;
  m.fd = ::open(path.c_str(), O_RDONLY);
  if (m.fd < 0) {
    error = "cannot open " + path;
    return nullptr;
  }
  const pack::JsonValue* kv = m.file.meta().member("gguf_kv");
  const pack::JsonValue* tensors = m.file.meta().member("tensors");
  if (kv == nullptr || tensors == nullptr) {
    error = "no gguf_kv or tensors";
    return nullptr;
  }
  for (const auto& [name, t] : tensors->members) {
    Impl::Tensor x;
    x.type = static_cast<uint32_t>(t.member("type_id")->as_double());
    x.bytes = static_cast<uint64_t>(t.member("bytes")->as_double());
    const pack::JsonValue* sec = t.member("section");
    const pack::PackSectionEntry* entry = m.file.find_entry(sec != nullptr && sec->is_string() ? sec->text : "gguf");
    if (entry == nullptr) {
      error = "tensor " + name + " has no section";
      return nullptr;
    }
    x.offset = entry->offset + static_cast<uint64_t>(t.member("offset")->as_double());
    m.tensors[name] = x;
  }
  m.layers = static_cast<int>(kv_number(*kv, "block_count", 0));
  m.E = static_cast<int>(kv_number(*kv, "expert_count", 0));
  m.K = static_cast<int>(kv_number(*kv, "expert_used_count", 0));
  m.F = static_cast<int>(kv_number(*kv, "expert_feed_forward_length", 0));
  m.B = static_cast<int>(kv_number(*kv, "attn_res.block_size", 1));
  m.loop_start = static_cast<int>(kv_number(*kv, "loop.start", 0));
  m.loop_end = static_cast<int>(kv_number(*kv, "loop.end", 0));
  m.loop_count = static_cast<int>(kv_number(*kv, "loop.count", 1));
  m.rank = static_cast<int>(kv_number(*kv, "loop.gate_rank", 0));
  m.window = static_cast<int>(kv_number(*kv, "attention.sliding_window", 1024));
  m.eps = static_cast<float>(kv_number(*kv, "attention.layer_norm_rms_epsilon", 1e-6));
  m.embed_eps = m.eps;
  m.qk_clip = static_cast<float>(kv_number(*kv, "attention.qk_clip", 22.627417));
  m.rel_clip = static_cast<float>(kv_number(*kv, "attention.relative_clip", 8.0));
  m.log_floor = static_cast<float>(kv_number(*kv, "attention.log_scale_floor", 8192));
  m.log_alpha = static_cast<float>(kv_number(*kv, "attention.log_scale_alpha", 0.1));
  m.weights_scale = static_cast<float>(kv_number(*kv, "expert_weights_scale", 1));
  m.gate_cap = static_cast<float>(kv_number(*kv, "expert_gate_softcap", 0));
  m.up_cap = static_cast<float>(kv_number(*kv, "expert_up_softcap", 0));
  m.logit_cap = static_cast<float>(kv_number(*kv, "final_logit_softcapping", 0));
  m.sliding = pack::json_bool_array(kv->member("inkling2.attention.sliding_window_pattern"));
  m.sliding.resize(static_cast<size_t>(m.layers), false);
  m.V = static_cast<int>(m.tensors.at("token_embd.weight").bytes / (2 * kW));
  r->vocab_ = m.V;

  // The routed experts' layout: "layer gate down offset blob" a line.
  const pack::PackSectionEntry* experts = m.file.find_entry("experts");
  std::vector<uint8_t> layout;
  if (experts == nullptr || !m.file.read_section("experts.layout", layout, error)) {
    if (error.empty()) error = "no experts section";
    return nullptr;
  }
  m.experts_offset = experts->offset;
  m.layer_offset.assign(static_cast<size_t>(m.layers), 0);
  m.blob_bytes.assign(static_cast<size_t>(m.layers), 0);
  std::istringstream lines(std::string(layout.begin(), layout.end()));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    int64_t l = -1, gate = 0, down = 0;
    uint64_t offset = 0, blob = 0;
    if (!(fields >> l >> gate >> down >> offset >> blob) || l < 0 || l >= m.layers) {
      error = "a bad experts.layout line: " + line;
      return nullptr;
    }
    if (gate != down || (gate != 8 && gate != 46 && gate != 40)) {
      error = "the reference reads Q8_0, MXFP8 and NVFP4 experts only";
      return nullptr;
    }
    m.expert_type = static_cast<int>(gate);
    m.layer_offset[static_cast<size_t>(l)] = offset;
    m.blob_bytes[static_cast<size_t>(l)] = blob;
  }

  // The LM head from BF16 to Q8_0: d = amax / 127 stored as FP16, codes round(x / d).
  const uint16_t* head = reinterpret_cast<const uint16_t*>(m.data("output.weight"));
  m.head_q8.resize(static_cast<size_t>(m.V) * kW / 32 * 34);
  for (size_t b = 0; b < static_cast<size_t>(m.V) * kW / 32; ++b) {
    float amax = 0;
    for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(static_cast<float>(bf16_value(head[32 * b + i]))));
    const float d = amax / 127.0f, id = d != 0 ? 1.0f / d : 0.0f;
    const double dh = round_half(d);
    // FP16 bits of the rounded scale.
    uint16_t bits = 0;
    if (dh != 0) {
      int e;
      const double f = std::frexp(dh, &e);  // dh = f x 2^e
      if (e - 1 >= -14) {
        bits = static_cast<uint16_t>(((e - 1 + 15) << 10) | (static_cast<int>(std::ldexp(f, 11)) & 1023));
      } else {
        bits = static_cast<uint16_t>(std::ldexp(dh, 24));
      }
    }
    uint8_t* o = m.head_q8.data() + 34 * b;
    std::memcpy(o, &bits, 2);
    for (int i = 0; i < 32; ++i)
      o[2 + i] = static_cast<uint8_t>(static_cast<int8_t>(std::round(static_cast<float>(bf16_value(head[32 * b + i])) * id)));
  }

  // The visits: the prelude once, the loop loop_count times (repeats on caches of their own),
  // then the coda.
  int caches = 0;
  for (int x = 0; x < m.loop_start; ++x) m.visits.push_back({x, 0, x});
  for (int p = 0; p < m.loop_count; ++p)
    for (int x = m.loop_start; x < m.loop_end; ++x)
      m.visits.push_back({x, p, p == 0 ? x : m.layers + (m.loop_end - m.loop_start) * (p - 1) + (x - m.loop_start)});
  for (int x = m.loop_end; x < m.layers; ++x) m.visits.push_back({x, 0, x});
  for (const auto& v : m.visits) caches = std::max(caches, v.cache + 1);
  m.caches.resize(static_cast<size_t>(caches));
  return r;
}

std::vector<double> Inkling2Reference::step(int32_t token) {
  Impl& m = *impl_;
  const int64_t p = position_++;
  const double s5 = 1.0 / std::sqrt(5.0);
  m.rounding.count = 0;
  m.rounding.stage = 0;
  m.rounding.near.clear();
  m.kv_taken = 0;
  m.codes_taken = 0;
  m.raw_codes_taken = 0;
  m.experts_taken = 0;
  m.heads_turned = 0;
  m.kv_apart = 0;
  m.raw_apart = 0;
  m.outputs.assign(m.visits.size(), Row());
  m.inputs.assign(m.visits.size(), Row());
  m.final_row.clear();
  m.projected.assign(m.visits.size(), Row());
  m.moe.assign(m.visits.size(), Row());
  m.written.assign(m.visits.size(), -1);
  m.kv_off.assign(m.visits.size(), 0);
  rounding = &m.rounding;
  struct Done {
    Impl& m;
    ~Done() {
      rounding = nullptr;
      for (Impl::VisitCache& c : m.caches) c.offered_k.clear(), c.offered_v.clear();
    }
  } done{m};

  // The embedded row.
  Row x0(kW);
  const uint16_t* table = reinterpret_cast<const uint16_t*>(m.data("token_embd.weight"));
  for (int c = 0; c < kW; ++c) x0[c] = bf16_value(table[static_cast<size_t>(token) * kW + c]);
  std::map<int, Row>& state = m.states;
  state.clear();
  state[0] = rms_norm(x0, m.f32("token_embd_norm.weight"), m.eps);

  // The saved states (by id) a mix reads, in save order; the copy taken on entering the loop.
  std::vector<int> saved, saved_at_loop;
  int running = 0;
  // Per pass, the loop messages of every loop layer (4 rows each).
  std::map<int, std::vector<Row>> messages;
  int messages_pass = -1;

  for (size_t vi = 0; vi < m.visits.size(); ++vi) {
    const auto& v = m.visits[vi];
    const int l = v.layer;
    m.rounding.stage = static_cast<int>(2 * vi);
    const bool win = m.sliding[static_cast<size_t>(l)];
    Impl::VisitCache& cache = m.caches[static_cast<size_t>(v.cache)];
    if (l == m.loop_start) {
      if (v.pass == 0)
        saved_at_loop = saved;
      else
        saved = saved_at_loop;
    }
    // Where this visit writes.
    int w;
    if (vi + 1 < m.visits.size()) {
      const auto& n = m.visits[vi + 1];
      if (n.layer == m.loop_start)
        w = n.pass == 0 ? 1 : 4;
      else if (n.layer == m.loop_start + m.B)
        w = n.pass % 2 == 0 ? 2 : 3;
      else if (n.layer == m.loop_end)
        w = 5;
      else
        w = running == 6 ? 7 : 6;
    } else {
      w = running == 6 ? 7 : 6;
    }
    const Row x = state.at(running);
    m.inputs[vi] = x;
    std::vector<const Row*> states;
    for (int id : saved) states.push_back(&state.at(id));
    const size_t finished = states.size();
    states.push_back(&x);

    // The loop messages of a later pass: mixes of the previous pass's middle and end states.
    const bool controlled = v.pass > 0;
    if (controlled && messages_pass != v.pass) {
      messages_pass = v.pass;
      messages.clear();
      const Row& mid = state.at((v.pass - 1) % 2 == 0 ? 2 : 3);
      const Row& end = state.at(4);
      for (int j = m.loop_start; j < m.loop_end; ++j) {
        const float* q = m.f32(m.blk(j, "loop_msg_query.weight"));
        for (int o = 0; o < 4; ++o) messages[j].push_back(mix({&mid, &end}, q + o * kW));
      }
    }
    // A controller blend of x0 and x1 with part g of the layer's controllers, then the norm.
    const auto control = [&](const Row& a0, const Row& a1, int g, const float* norm) {
      static const char* names[4] = {"q", "k", "v", "ffn"};
      const std::string c = m.blk(l, ("loop_" + std::string(names[g]) + "_ctrl_").c_str());
      const uint16_t* down = reinterpret_cast<const uint16_t*>(m.data(c + "down.weight"));
      const uint16_t* gain = reinterpret_cast<const uint16_t*>(m.data(c + "gain.weight"));
      const uint16_t* forget = reinterpret_cast<const uint16_t*>(m.data(c + "forget.weight"));
      double ss0 = 0, ss1 = 0;
      for (int i = 0; i < kW; ++i) {
        ss0 += a0[i] * a0[i];
        ss1 += a1[i] * a1[i];
      }
      const double inv0 = 1.0 / std::sqrt(ss0 / kW + 1e-6), inv1 = 1.0 / std::sqrt(ss1 / kW + 1e-6);
      std::vector<double> h(static_cast<size_t>(m.rank));
      for (int o = 0; o < m.rank; ++o) {
        double d0 = 0, d1 = 0;
        for (int i = 0; i < kW; ++i) {
          d0 += bf16_value(down[static_cast<size_t>(o) * 2 * kW + i]) * a0[i];
          d1 += bf16_value(down[static_cast<size_t>(o) * 2 * kW + kW + i]) * a1[i];
        }
        h[static_cast<size_t>(o)] = d0 * inv0 + d1 * inv1;
      }
      Row blended(kW);
      for (int i = 0; i < kW; ++i) {
        double a = 0, b = 0;
        for (int k = 0; k < m.rank; ++k) {
          a += bf16_value(gain[static_cast<size_t>(i) * m.rank + k]) * h[static_cast<size_t>(k)];
          b += bf16_value(forget[static_cast<size_t>(i) * m.rank + k]) * h[static_cast<size_t>(k)];
        }
        blended[i] = (1 - std::tanh(b)) * a0[i] + std::tanh(a) * a1[i];
      }
      return rms_norm(blended, norm, m.eps);
    };

    // Attention inputs: one mix (sliding layers) or three (query, key, value), normalised.
    const float* query = m.has(m.blk(l, "attn_res_query.weight")) ? m.f32(m.blk(l, "attn_res_query.weight")) : nullptr;
    const float* norms[3];
    for (int g = 0; g < 3; ++g)
      norms[g] = m.f32(win ? m.blk(l, "attn_norm.weight")
                           : m.blk(l, g == 0 ? "attn_q_inp_norm.weight" : g == 1 ? "attn_k_inp_norm.weight"
                                                                                  : "attn_v_inp_norm.weight"));
    Row in[3];
    for (int g = 0; g < 3; ++g) {
      const Row mixed = mix(states, query == nullptr ? nullptr : query + (win ? 0 : g) * kW);
      in[g] = controlled ? control(mixed, messages.at(l)[static_cast<size_t>(g)], g, norms[g]) : rms_norm(mixed, norms[g], m.eps);
    }
    // The projections: query side from input 0, keys from input 1, values from input 2.
    const uint8_t* stack = m.stack(l);
    const size_t row_bytes = kW / 32 * 34;
    std::vector<double> proj(kStack);
    // A window layer's three inputs are one row, quantised once.
    const bool one_input = win && !controlled;
    const Q8Form dense = m.reader ? Q8Form::planes : Q8Form::fp16_blocks;
    const auto q0 = quantise(in[0].data(), kW, dense);
    const auto q1 = one_input ? q0 : quantise(in[1].data(), kW, dense);
    const auto q2 = one_input ? q0 : quantise(in[2].data(), kW, dense);
    m.dense_rows(stack, 6552, kW, q0, proj.data());
    m.dense_rows(stack + 6552 * row_bytes, 1056, kW, q1, proj.data() + 6552);
    m.dense_rows(stack + 7608 * row_bytes, 1056, kW, q2, proj.data() + 7608);

    // Keys and values: the short convolution over the raw projections, the key's norm limit,
    // the value's RMS norm, stored as FP16.
    cache.raw_k.emplace_back(proj.begin() + 6552, proj.begin() + 7608);
    cache.raw_v.emplace_back(proj.begin() + 7608, proj.end());
    const bool sw = !win;
    const double tau = sw ? 1 + m.log_alpha * std::log(std::max((p + 1) / m.log_floor, 1.0)) : 1.0;
    const float* kconv = m.f32(m.blk(l, "attn_k_conv.weight"));
    const float* vconv = m.f32(m.blk(l, "attn_v_conv.weight"));
    cache.k.resize(static_cast<size_t>(p + 1) * kKv * kDim);
    cache.v.resize(static_cast<size_t>(p + 1) * kKv * kDim);
    for (int kv = 0; kv < 2; ++kv) {
      const std::vector<Row>& hist = kv == 0 ? cache.raw_k : cache.raw_v;
      const float* taps = kv == 0 ? kconv : vconv;
      for (int g = 0; g < kKv; ++g) {
        double y[kDim];
        for (int c = 0; c < kDim; ++c) {
          const int col = g * kDim + c;
          double sum = 0;
          for (int k = 0; k <= 3; ++k) {
            if (p - k < 0) continue;
            double tap = taps[col * 4 + 3 - k];
            if (sw) tap += hist[static_cast<size_t>(p)][1024 + 4 * g + k];
            sum += tap * hist[static_cast<size_t>(p - k)][col];
          }
          y[c] = (sum + hist[static_cast<size_t>(p)][col]) * (sw ? 1.0 / 3.0 : s5);
        }
        double scale;
        if (kv == 0) {
          double nn = 0;
          for (double t : y) nn += t * t;
          scale = std::min(m.qk_clip / (std::sqrt(nn) + 1e-6), 1.0);
        } else {
          double ss = 0;
          for (double t : y) ss += t * t;
          scale = 1.0 / std::sqrt(ss / kDim + m.eps);
        }
        std::vector<double>& dst = kv == 0 ? cache.k : cache.v;
        const std::vector<uint16_t>& offered = kv == 0 ? cache.offered_k : cache.offered_v;
        double rowmax = 0;
        for (int c = 0; c < kDim; ++c) rowmax = std::max(rowmax, std::fabs(y[c] * scale));
        for (int c = 0; c < kDim; ++c) {
          const double exact = y[c] * scale;
          double own = round_half(exact);
          if (offered.size() == static_cast<size_t>(kKv) * kDim) {
            // The engine's rounding of the same value: another FP16 value is taken where it is
            // the rounding of a value within the noise of the unrounded one (the engine's float
            // value may have fallen on the other side of a midpoint); any other difference is
            // counted against the visit, with its distance in steps of the row's largest value.
            const double theirs = half_value(offered[static_cast<size_t>(g) * kDim + c]);
            if (theirs != own) {
              if (std::fabs(theirs - exact) <= 0.5 * half_spacing(theirs) + m.rounding.noise * rowmax) {
                ++m.kv_taken;
                own = theirs;
              } else {
                ++m.kv_off[vi];
                m.kv_apart = std::max(m.kv_apart, std::fabs(theirs - own) / half_spacing(rowmax));
              }
            }
          }
          if (m.engine != nullptr && offered.size() == static_cast<size_t>(kKv) * kDim)
            own = half_value(offered[static_cast<size_t>(g) * kDim + c]);
          dst[(static_cast<size_t>(p) * kKv + g) * kDim + c] = own;
        }
      }
    }
    // Carrying on from the reader, its raw projections are products of its own 8-bit planes of
    // rows within float error of this forward's: a code the reader rounded the other way at a
    // midpoint (one within the noise of it) moves a raw projection by up to some 2.5e-4 of its
    // largest value. Each such code, nearest first, is taken the reader's way where that brings
    // the raw projection nearer the reader's by half the square of its move at least (the move
    // exact: the code's step times its weights), and counted.
    const auto follow_raw_codes = [&](const Row& x, const std::vector<Block8>& codes, const uint8_t* w,
                                      const std::vector<float>& theirs, Row& own) {
      const int rows = static_cast<int>(theirs.size());
      double row = 0;
      for (int i = 0; i < kW; ++i)
        row = std::max(row, std::fabs(static_cast<double>(static_cast<float>(x[i]))));
      struct Near {
        int b, i, delta;
        double margin;
      };
      std::vector<Near> near;
      for (int b = 0; b < kW / 32 && row > 0; ++b) {
        float amax = 0;
        for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(static_cast<float>(x[32 * b + i])));
        if (!(amax > 0)) continue;
        const float inv = 127.0f / amax;
        for (int i = 0; i < 32; ++i) {
          const float v = static_cast<float>(x[32 * b + i]) * inv;
          const int r = codes[static_cast<size_t>(b)].q[i];
          const int other = std::clamp(v >= static_cast<float>(r) ? r + 1 : r - 1, -127, 127);
          const double margin = std::fabs(v - 0.5 * (r + other)) * (amax / 127.0) / row;
          if (other != r && margin < m.rounding.noise) near.push_back({b, i, other - r, margin});
        }
      }
      std::sort(near.begin(), near.end(), [](const Near& a, const Near& b) { return a.margin < b.margin; });
      const double* half = half_table();
      const size_t row_bytes = kW / 32 * 34;
      std::vector<double> apart(static_cast<size_t>(rows)), move(static_cast<size_t>(rows));
      for (int r = 0; r < rows; ++r)
        apart[static_cast<size_t>(r)] = theirs[static_cast<size_t>(r)] - own[static_cast<size_t>(r)];
      for (const Near& n : near) {
        double along = 0, size = 0;
        for (int r = 0; r < rows; ++r) {
          const uint8_t* blk = w + static_cast<size_t>(r) * row_bytes + 34 * static_cast<size_t>(n.b);
          uint16_t hw;
          std::memcpy(&hw, blk, 2);
          const double mv =
              half[hw] * codes[static_cast<size_t>(n.b)].d * static_cast<int8_t>(blk[2 + n.i]) * n.delta;
          move[static_cast<size_t>(r)] = mv;
          along += apart[static_cast<size_t>(r)] * mv;
          size += mv * mv;
        }
        // Nearer by half the square of the move: 2 along - size >= size / 2.
        if (!(size > 0) || 2 * along - size < 0.5 * size) continue;
        for (int r = 0; r < rows; ++r) {
          own[static_cast<size_t>(r)] += move[static_cast<size_t>(r)];
          apart[static_cast<size_t>(r)] -= move[static_cast<size_t>(r)];
        }
        ++m.raw_codes_taken;
      }
    };
    // Carrying on from the engine, the later positions' convolutions read its raw projections.
    if (m.engine != nullptr) {
      const size_t ci = static_cast<size_t>(v.cache);
      for (int kv = 0; kv < 2; ++kv) {
        const std::vector<std::vector<float>>& raw = kv == 0 ? m.engine->raw_keys : m.engine->raw_values;
        if (ci >= raw.size() || raw[ci].size() != static_cast<size_t>(kKv) * kDim) continue;
        Row& own = (kv == 0 ? cache.raw_k : cache.raw_v).back();
        if (m.reader)
          follow_raw_codes(one_input ? in[0] : in[kv + 1], kv == 0 ? q1 : q2,
                           stack + static_cast<size_t>(kv == 0 ? 6552 : 7608) * row_bytes, raw[ci], own);
        double worst = 0, mag = 0;
        for (size_t c = 0; c < raw[ci].size(); ++c) {
          worst = std::max(worst, std::fabs(own[c] - raw[ci][c]));
          mag = std::max(mag, std::fabs(own[c]));
        }
        m.raw_apart = std::max(m.raw_apart, mag > 0 ? worst / mag : worst);
        for (size_t c = 0; c < raw[ci].size(); ++c) own[c] = raw[ci][c];
      }
    }
    // Queries and position-bias coefficients, with their norm limits and the temperature.
    const float* qw = m.f32(m.blk(l, "attn_q_clip.weight"));
    const float* cw = m.f32(m.blk(l, "attn_rel_clip.weight"));
    const float* ptab = m.f32(m.blk(l, "attn_rel_bias.weight"));
    std::vector<double> att(3072);
    const int64_t lo = win ? std::max<int64_t>(p - m.window, -1) + 1 : 0;
    // Carrying on from the reader's rows with its output projection seen, each head's decisions
    // (FP16 query values, bias coefficients and probabilities) are kept in a book of its own, so
    // that a head can be read again with one of them turned (follow_heads below).
    const bool follow_heads = m.reader && m.follow_projection && m.engine != nullptr && vi < m.engine->projected.size() &&
                              m.engine->projected[vi].size() == static_cast<size_t>(kW);
    struct HeadIn {
      double q[kDim], coef[kTerms], qs, cs;
    };
    std::vector<HeadIn> head_in(follow_heads ? kHeads : 0);
    std::vector<Rounding> head_book(follow_heads ? kHeads : 0);
    const auto reader_head = [&](int h, Rounding* book) {
      const HeadIn& in = head_in[static_cast<size_t>(h)];
      Rounding* const was = rounding;
      book->count = 0;
      book->near.clear();
      rounding = book;
      reader_attention(in.q, in.qs, in.coef, in.cs, cache.k, cache.v, h / 3, lo, p, ptab, proj[6528 + h],
                       att.data() + 128 * h);
      rounding = was;
      for (int d = 0; d < kDim; ++d) att[128 * h + d] *= sigmoid(proj[3456 + 128 * h + d]);
    };
    // A head's query and bias coefficients from the projections, with their norm limits.
    const auto head_inputs = [&](int h, HeadIn& in) {
      double nn = 0, cn = 0;
      for (int d = 0; d < kDim; ++d) {
        in.q[d] = proj[128 * h + d] * qw[h * kDim + d];
        nn += in.q[d] * in.q[d];
      }
      for (int i = 0; i < kTerms; ++i) {
        in.coef[i] = proj[3072 + 16 * h + i] * cw[h * kTerms + i];
        cn += in.coef[i] * in.coef[i];
      }
      in.qs = std::min(m.qk_clip / (std::sqrt(nn) + 1e-6), 1.0) * tau;
      in.cs = std::min(m.rel_clip / (std::sqrt(cn) + 1e-6), 1.0) * tau;
    };
    for (int h = 0; h < kHeads; ++h) {
      HeadIn own;
      head_inputs(h, own);
      const double* q = own.q;
      const double* coef = own.coef;
      const double qs = own.qs, cs = own.cs;
      const int g = h / 3;
      if (follow_heads) {
        head_in[static_cast<size_t>(h)] = own;
        head_book[static_cast<size_t>(h)].noise = m.rounding.noise;
        reader_head(h, &head_book[static_cast<size_t>(h)]);
        continue;
      }
      if (m.reader) {
        reader_attention(q, qs, coef, cs, cache.k, cache.v, g, lo, p, ptab, proj[6528 + h], att.data() + 128 * h);
        for (int d = 0; d < kDim; ++d) att[128 * h + d] *= sigmoid(proj[3456 + 128 * h + d]);
        continue;
      }
      // The FP16-cache attention multiplies half-precision tiles in base 2: the query enters
      // as FP16 of q x scale x log2(e), the bias coefficients times log2(e), and the
      // probabilities are rounded to FP16 before they weight the values; the running maximum
      // is taken per chunk of 64 positions and the chunks are merged with the sink at the end.
      const double log2e = 1.4426950408889634, ln2 = 0.6931471805599453;
      double qh[kDim], qf[kDim], qmax = 0;
      for (int d = 0; d < kDim; ++d) {
        qf[d] = static_cast<float>(static_cast<float>(q[d] * qs) * 0.08838834764831845f * 1.4426950408889634f);
        qmax = std::max(qmax, std::fabs(qf[d]));
      }
      for (int d = 0; d < kDim; ++d) qh[d] = round_half_decided(qf[d], qmax, "an FP16 query value");
      const double sink = proj[6528 + h];
      struct Chunk {
        double m = -INFINITY, l = 0;
        double acc[kDim] = {};
      };
      std::map<int64_t, Chunk> chunks;
      std::map<int64_t, std::vector<std::pair<int64_t, double>>> keys;
      for (int64_t k = lo; k <= p; ++k) {
        double dot = 0;
        for (int d = 0; d < kDim; ++d) dot += qh[d] * cache.k[(static_cast<size_t>(k) * kKv + g) * kDim + d];
        double bias = 0;
        if (p - k < kBias)
          for (int i = 0; i < kTerms; ++i)
            bias += static_cast<double>(static_cast<float>(coef[i] * cs) * 1.4426950408889634f) * ptab[i * kBias + (p - k)];
        keys[k / 64].push_back({k, dot + bias});
      }
      for (auto& [c, list] : keys) {
        Chunk& ch = chunks[c];
        for (const auto& kl : list) ch.m = std::max(ch.m, kl.second);
        for (const auto& [k, t] : list) {
          const double e = round_half_decided(std::exp2(t - ch.m), 1.0, "an FP16 probability");
          ch.l += e;
          for (int d = 0; d < kDim; ++d) ch.acc[d] += e * cache.v[(static_cast<size_t>(k) * kKv + g) * kDim + d];
        }
      }
      double mx = sink;
      for (const auto& [c, ch] : chunks) mx = std::max(mx, ch.m * ln2);
      double z = std::exp(sink - mx);
      double out[kDim] = {};
      for (const auto& [c, ch] : chunks) {
        const double wgt = std::exp(ch.m * ln2 - mx);
        z += ch.l * wgt;
        for (int d = 0; d < kDim; ++d) out[d] += ch.acc[d] * wgt;
      }
      (void)log2e;
      for (int d = 0; d < kDim; ++d) att[128 * h + d] = out[d] / z * sigmoid(proj[3456 + 128 * h + d]);
    }
    // The output projection and the first post-convolution.
    Row projected(kW);
    m.dense_rows(m.data(m.blk(l, "attn_output.weight")), kW, 3072, quantise(att.data(), 3072, dense), projected.data());
    if (follow_heads) {
      // The reader's projection is seen: this forward takes the reader's side of the decisions
      // near a midpoint that feed it, where its own projection stands further than kRowFollowed
      // (of its largest value) from the reader's. First the query side's 8-bit codes (of the
      // attention's input row; one taken the other way moves every head's query): all heads are
      // read again, and the turn is kept where the projection comes clearly nearer (to 0.7 of its
      // distance). Then the heads' own decisions (FP16 query values, bias coefficients and
      // probabilities), nearest in parts of their step first, each turned once: the head is read
      // again, and the turn is kept where the projection comes nearer by half the square of its
      // move at least (the distance left lies along the move by three quarters of it or more).
      // Then the codes of the projection's input blocks (follow_codes).
      const uint8_t* wo = m.data(m.blk(l, "attn_output.weight"));
      const std::vector<float>& theirs = m.engine->projected[vi];
      const double* half = half_table();
      const size_t row_bytes = 3072 / 32 * 34;
      constexpr int kBlocks = 3072 / 32;
      Rounding quiet;  // the decisions of the blocks made again, not the step's
      const auto blocks_now = [&]() {
        Rounding* const was = rounding;
        rounding = &quiet;
        std::vector<Block8> x8 = quantise(att.data(), 3072, dense);
        rounding = was;
        quiet.near.clear();
        return x8;
      };
      std::vector<double> apart(kW), move(kW);
      double left = 0, mag = 0;
      for (int r = 0; r < kW; ++r) {
        apart[static_cast<size_t>(r)] = theirs[static_cast<size_t>(r)] - projected[static_cast<size_t>(r)];
        left += apart[static_cast<size_t>(r)] * apart[static_cast<size_t>(r)];
        mag = std::max(mag, std::fabs(static_cast<double>(theirs[static_cast<size_t>(r)])));
      }
      const double followed = kRowFollowed * kRowFollowed * mag * mag;
      if (left > followed) {
        // The projection's terms: each input block's codes and scale, and for every row its
        // weight scale and the integer sum of its weight codes against the block's codes. Other
        // blocks move the projection by the blocks that changed, exactly: `moved` gives the move
        // (into `move`) and its gain in squared distance, `keep` takes it.
        std::vector<Block8> blocks = blocks_now();
        std::vector<double> wscale(static_cast<size_t>(kBlocks) * kW);
        std::vector<int32_t> dots(static_cast<size_t>(kBlocks) * kW), fresh(dots.size());
        std::vector<char> changed(kBlocks);
        const auto dots_of = [&](int b, const Block8& x8, int32_t* out) {
          int16_t codes[32];
          for (int i = 0; i < 32; ++i) codes[i] = x8.q[i];
          for (int r = 0; r < kW; ++r)
            out[r] = block_dot(reinterpret_cast<const int8_t*>(wo + static_cast<size_t>(r) * row_bytes + 34 * static_cast<size_t>(b) + 2),
                               codes);
        };
        for (int b = 0; b < kBlocks; ++b) {
          for (int r = 0; r < kW; ++r) {
            uint16_t hw;
            std::memcpy(&hw, wo + static_cast<size_t>(r) * row_bytes + 34 * static_cast<size_t>(b), 2);
            wscale[static_cast<size_t>(b) * kW + r] = half[hw];
          }
          dots_of(b, blocks[static_cast<size_t>(b)], dots.data() + static_cast<size_t>(b) * kW);
        }
        double moved_squared = 0;
        const auto moved = [&](const std::vector<Block8>& now, int b0, int b1) {
          std::fill(move.begin(), move.end(), 0.0);
          for (int b = b0; b < b1; ++b) {
            const Block8& was = blocks[static_cast<size_t>(b)];
            const Block8& is = now[static_cast<size_t>(b)];
            changed[static_cast<size_t>(b)] = std::memcmp(is.q, was.q, 32) != 0;
            if (!changed[static_cast<size_t>(b)] && is.d == was.d) continue;
            const int32_t* old_dots = dots.data() + static_cast<size_t>(b) * kW;
            const int32_t* new_dots = old_dots;
            if (changed[static_cast<size_t>(b)]) {
              dots_of(b, is, fresh.data() + static_cast<size_t>(b) * kW);
              new_dots = fresh.data() + static_cast<size_t>(b) * kW;
            }
            const double* sc = wscale.data() + static_cast<size_t>(b) * kW;
            for (int r = 0; r < kW; ++r) move[static_cast<size_t>(r)] += sc[r] * (is.d * new_dots[r] - was.d * old_dots[r]);
          }
          double gain = 0;
          moved_squared = 0;
          for (int r = 0; r < kW; ++r) {
            gain += move[static_cast<size_t>(r)] * (2 * apart[static_cast<size_t>(r)] - move[static_cast<size_t>(r)]);
            moved_squared += move[static_cast<size_t>(r)] * move[static_cast<size_t>(r)];
          }
          return gain;
        };
        const auto keep = [&](const std::vector<Block8>& now, int b0, int b1, double gain) {
          for (int b = b0; b < b1; ++b) {
            if (changed[static_cast<size_t>(b)])
              std::copy(fresh.begin() + static_cast<std::ptrdiff_t>(b) * kW, fresh.begin() + static_cast<std::ptrdiff_t>(b + 1) * kW,
                        dots.begin() + static_cast<std::ptrdiff_t>(b) * kW);
            blocks[static_cast<size_t>(b)] = now[static_cast<size_t>(b)];
          }
          for (int r = 0; r < kW; ++r) {
            projected[static_cast<size_t>(r)] += move[static_cast<size_t>(r)];
            apart[static_cast<size_t>(r)] -= move[static_cast<size_t>(r)];
          }
          left -= gain;
        };
        // The query side's codes.
        std::vector<NearCode> codes = near_codes(in[0].data(), kW, dense, kCodeNear);
        if (codes.size() > static_cast<size_t>(kQueryCodesTried)) codes.resize(static_cast<size_t>(kQueryCodesTried));
        const size_t stack_row = kW / 32 * 34;
        for (const NearCode& c : codes) {
          if (left <= followed) break;
          const std::vector<double> proj_before = proj, att_before = att;
          const std::vector<HeadIn> in_before = head_in;
          const std::vector<Rounding> books_before = head_book;
          for (int r = 0; r < 6552; ++r) {
            const uint8_t* blk = stack + static_cast<size_t>(r) * stack_row + 34 * static_cast<size_t>(c.at / 32);
            uint16_t hw;
            std::memcpy(&hw, blk, 2);
            proj[static_cast<size_t>(r)] += half[hw] * c.d * c.change * static_cast<int8_t>(blk[2 + c.at % 32]);
          }
          for (int h = 0; h < kHeads; ++h) {
            head_inputs(h, head_in[static_cast<size_t>(h)]);
            reader_head(h, &head_book[static_cast<size_t>(h)]);
          }
          const std::vector<Block8> now = blocks_now();
          const double gain = moved(now, 0, kBlocks);
          if (left - gain < 0.49 * left) {
            keep(now, 0, kBlocks, gain);
            ++m.codes_taken;
          } else {
            proj = proj_before;
            att = att_before;
            head_in = in_before;
            head_book = books_before;
          }
        }
        // The heads' decisions.
        struct Turn {
          int h;
          Inkling2Reference::Decision d;
        };
        std::vector<Turn> near;
        for (int h = 0; h < kHeads; ++h)
          for (const Inkling2Reference::Decision& d : head_book[static_cast<size_t>(h)].near) near.push_back({h, d});
        std::sort(near.begin(), near.end(),
                  [](const Turn& x, const Turn& y) { return x.d.margin / x.d.step < y.d.margin / y.d.step; });
        if (near.size() > static_cast<size_t>(kHeadTurnsTried)) near.resize(static_cast<size_t>(kHeadTurnsTried));
        std::vector<std::vector<int64_t>> kept(kHeads);
        for (const Turn& t : near) {
          if (left <= followed) break;
          const std::vector<double> att_before(att.begin() + 128 * t.h, att.begin() + 128 * (t.h + 1));
          Rounding book;
          book.noise = m.rounding.noise;
          book.turns = kept[static_cast<size_t>(t.h)];
          book.turns.push_back(t.d.index);
          std::sort(book.turns.begin(), book.turns.end());
          reader_head(t.h, &book);
          std::vector<Block8> now = blocks;
          {
            Rounding* const was = rounding;
            rounding = &quiet;
            const std::vector<Block8> head = quantise(att.data() + 128 * t.h, 128, dense);
            rounding = was;
            quiet.near.clear();
            std::copy(head.begin(), head.end(), now.begin() + 4 * t.h);
          }
          const double gain = moved(now, 4 * t.h, 4 * t.h + 4);
          if (gain > 0.5 * moved_squared) {
            keep(now, 4 * t.h, 4 * t.h + 4, gain);
            kept[static_cast<size_t>(t.h)] = book.turns;
            ++m.heads_turned;
          } else {
            std::copy(att_before.begin(), att_before.end(), att.begin() + 128 * t.h);
          }
        }
        m.codes_taken += follow_codes(att.data(), 3072, dense, wo, kW, kCodeNear, projected.data(), theirs);
      }
    }
    const auto conv = [&](std::vector<Row>& hist, const Row& now, const float* taps) {
      hist.push_back(now);
      Row out(kW);
      for (int c = 0; c < kW; ++c) {
        double sum = 0;
        for (int k = 0; k <= 3; ++k)
          if (p - k >= 0) sum += taps[c * 4 + 3 - k] * hist[static_cast<size_t>(p - k)][c];
        out[c] = (sum + now[c]) * s5;
      }
      return out;
    };
    const bool block_start = l % m.B == 0;
    m.projected[vi] = projected;
    if (m.engine != nullptr) m.carry(projected, m.engine->projected, vi);
    Row y = conv(cache.attn_hist, projected, m.f32(m.blk(l, "attn_post_conv.weight")));
    if (!block_start)
      for (int c = 0; c < kW; ++c) y[c] += x[c];
    // The FFN input: the mix of the finished states, the block input at a block start, and y.
    std::vector<const Row*> ffn_states(states.begin(), states.begin() + static_cast<long>(finished));
    if (block_start) ffn_states.push_back(&x);
    ffn_states.push_back(&y);
    const Row fm = mix(ffn_states, m.f32(m.blk(l, "ffn_res_query.weight")));
    const float* ffn_norm = m.f32(m.blk(l, "ffn_norm.weight"));
    Row f = controlled ? control(fm, messages.at(l)[3], 3, ffn_norm) : rms_norm(fm, ffn_norm, m.eps);
    if (m.ffn_inputs.size() <= vi) m.ffn_inputs.resize(vi + 1);
    m.ffn_inputs[vi] = f;
    if (m.engine != nullptr) m.carry(f, m.engine->ffn_inputs, vi);
    m.rounding.stage = static_cast<int>(2 * vi + 1);

    // Routing: sigmoid scores, the bias ranks, the weights are the chosen scores rescaled.
    const float* router = m.f32(m.blk(l, "ffn_gate_inp.weight"));
    const float* rbias = m.f32(m.blk(l, "exp_probs_b.bias"));
    std::vector<std::pair<double, int>> scores;
    std::vector<double> sig(static_cast<size_t>(m.E));
    for (int e = 0; e < m.E; ++e) {
      double dot = 0;
      for (int c = 0; c < kW; ++c) dot += router[static_cast<size_t>(e) * kW + c] * f[c];
      sig[static_cast<size_t>(e)] = sigmoid(dot);
      scores.push_back({sig[static_cast<size_t>(e)] + rbias[e], e});
    }
    std::stable_sort(scores.begin(), scores.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    const Q8Form experts_form = m.reader ? Q8Form::mmq_blocks : Q8Form::fp16_blocks;
    double total = 0;
    for (int j = 0; j < m.K; ++j) total += sig[static_cast<size_t>(scores[static_cast<size_t>(j)].second)];
    std::vector<int> chosen;
    std::vector<double> weights;
    for (int j = 0; j < m.K; ++j) {
      const int e = scores[static_cast<size_t>(j)].second;
      chosen.push_back(e);
      weights.push_back(m.weights_scale * sig[static_cast<size_t>(e)] / (total + 1e-20));
    }
    Row moe(kW, 0.0);
    if (m.expert_type != 8 && m.reader) {
      const std::vector<float>* theirs =
          m.engine != nullptr && vi < m.engine->moe.size() && m.engine->moe[vi].size() == static_cast<size_t>(kW)
              ? &m.engine->moe[vi]
              : nullptr;
      moe = m.mx_reader_moe(l, chosen, weights, f, theirs);
    } else {
      const auto fq = quantise(f.data(), kW, experts_form);
      for (int j = 0; j < m.K; ++j) {
        const std::vector<double> out =
            m.expert_type != 8 ? m.mx_expert(l, chosen[static_cast<size_t>(j)], fq)
                                : m.expert(l, chosen[static_cast<size_t>(j)], fq, experts_form);
        for (int c = 0; c < kW; ++c) moe[c] += weights[static_cast<size_t>(j)] * out[c];
      }
    }
    // The second post-convolution over the experts' sum, added to y.
    m.moe[vi] = moe;
    if (m.engine != nullptr) m.carry(moe, m.engine->moe, vi);
    Row next = conv(cache.moe_hist, moe, m.f32(m.blk(l, "ffn_post_conv.weight")));
    for (int c = 0; c < kW; ++c) next[c] += y[c];
    state[w] = std::move(next);
    m.outputs[vi] = state[w];
    m.written[vi] = w;
    if (block_start) saved.push_back(running);
    running = (vi + 1 < m.visits.size() && m.visits[vi + 1].layer == m.loop_start) ? 1 : w;
    if (m.stop_after && m.stop_after(vi)) return {};
  }

  // The output mix over the saved states and the last state, normalised, through the head.
  m.rounding.stage = static_cast<int>(2 * m.visits.size());
  std::vector<const Row*> finals;
  for (int id : saved) finals.push_back(&state.at(id));
  finals.push_back(&state.at(running));
  const Row out = rms_norm(mix(finals, m.f32("output_res_query.weight")), m.f32("output_norm.weight"), m.eps);
  m.final_row = out;
  std::vector<double> logits(static_cast<size_t>(m.V));
  m.dense_rows(m.head_q8.data(), m.V, kW, quantise(out.data(), kW), logits.data());
  if (m.logit_cap > 0)
    for (double& t : logits) t = std::tanh(t / m.logit_cap) * m.logit_cap;
  return logits;
}

std::vector<double> Inkling2Reference::expert_output(int layer, int expert, const std::vector<double>& f) const {
  return impl_->expert(layer, expert, quantise(f.data(), kW), Q8Form::fp16_blocks);
}

std::vector<double> Inkling2Reference::Impl::expert(int layer, int e, const std::vector<Block8>& fq, Q8Form form) {
  const size_t row_bytes = kW / 32 * 34;
  // The blob's products (0 gate, 1 up, 2 down) through the memo; the blob is read for the first
  // one it does not hold.
  std::vector<uint8_t> b;
  const auto product = [&](int part, int rows, int n_in, const std::vector<Block8>& x, double* y) {
    const uint64_t id[3] = {static_cast<uint64_t>(layer), static_cast<uint64_t>(e), static_cast<uint64_t>(part)};
    uint64_t h = 0;
    if (const std::vector<double>* kept = expert_memo.find(id, x, h)) {
      std::copy(kept->begin(), kept->end(), y);
      return;
    }
    if (b.empty()) b = blob(layer, e);
    q8_rows(b.data() + static_cast<size_t>(part) * static_cast<size_t>(F) * row_bytes, rows, n_in, x, y);
    expert_memo.keep(h, id, x, std::vector<double>(y, y + rows));
  };
  std::vector<double> gate(static_cast<size_t>(F)), up(static_cast<size_t>(F)), act(static_cast<size_t>(F));
  product(0, F, kW, fq, gate.data());
  product(1, F, kW, fq, up.data());
  for (int i = 0; i < F; ++i) {
    // The logistic factor takes the gate before its cap.
    double g = gate[static_cast<size_t>(i)], u = up[static_cast<size_t>(i)];
    if (up_cap > 0) u = std::tanh(u / up_cap) * up_cap;
    const double gc = gate_cap > 0 ? std::tanh(g / gate_cap) * gate_cap : g;
    act[static_cast<size_t>(i)] = gc * sigmoid(g) * u;
  }
  std::vector<double> out(kW);
  product(2, kW, F, quantise(act.data(), F, form), out.data());
  return out;
}

const float* Inkling2Reference::Impl::mx_matrix(int layer, int e) {
  std::vector<float>& w = mx_weights[{layer, e}];
  if (!w.empty()) return w.data();
  // Gate rows, then up rows (F of kW values each), then down rows (kW of F values). MXFP8: blocks
  // of 128 values, four UE8M0 scales and then 128 E4M3 codes. NVFP4: blocks of 64 values, four
  // E4M3 scales (their sign bit unread, 0x7f none) and then 32 bytes of E2M1 codes, group g's
  // values 0-7 in the low halves of bytes 8g to 8g + 7 and values 8-15 in the high halves; the
  // blob's tail of float scales (gate, up, down) times each matrix.
  const std::vector<uint8_t> b = blob(layer, e);
  w.resize(static_cast<size_t>(3) * F * kW);
  const size_t values = w.size();
  if (expert_type == 46) {
    for (size_t blk = 0; blk < values / 128; ++blk) {
      const uint8_t* p = b.data() + blk * 132;
      for (int i = 0; i < 128; ++i)
        w[blk * 128 + static_cast<size_t>(i)] = static_cast<float>(e4m3_value(p[4 + i]) * ue8m0_value(p[i / 32]));
    }
    return w.data();
  }
  static const double e2m1[16] = {0, 0.5, 1, 1.5, 2, 3, 4, 6, -0.0, -0.5, -1, -1.5, -2, -3, -4, -6};
  float tail[3];
  std::memcpy(tail, b.data() + b.size() - 16, 12);
  for (size_t blk = 0; blk < values / 64; ++blk) {
    const uint8_t* p = b.data() + blk * 36;
    const size_t at = blk * 64;
    const float t = tail[at < static_cast<size_t>(F) * kW ? 0 : at < static_cast<size_t>(2) * F * kW ? 1 : 2];
    for (int g = 0; g < 4; ++g) {
      const uint8_t c = p[g] & 0x7f;
      const double sc = c == 0x7f ? 0.0 : e4m3_value(c);
      for (int i = 0; i < 8; ++i) {
        const uint8_t q = p[4 + 8 * g + i];
        w[at + static_cast<size_t>(16 * g + i)] = static_cast<float>(e2m1[q & 15] * sc) * t;
        w[at + static_cast<size_t>(16 * g + 8 + i)] = static_cast<float>(e2m1[q >> 4] * sc) * t;
      }
    }
  }
  return w.data();
}

namespace {

// Row r of an n-value matrix (float) against x.
double dot_row(const float* w, int r, int n, const double* x) {
  const float* row = w + static_cast<size_t>(r) * static_cast<size_t>(n);
  int i = 0;
#if defined(__SSE2__)
  // Eight partial sums in four double pairs (the weights widen exactly).
  __m128d s0 = _mm_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
  for (; i + 8 <= n; i += 8) {
    const __m128 a = _mm_loadu_ps(row + i), b = _mm_loadu_ps(row + i + 4);
    s0 = _mm_add_pd(s0, _mm_mul_pd(_mm_cvtps_pd(a), _mm_loadu_pd(x + i)));
    s1 = _mm_add_pd(s1, _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(a, a)), _mm_loadu_pd(x + i + 2)));
    s2 = _mm_add_pd(s2, _mm_mul_pd(_mm_cvtps_pd(b), _mm_loadu_pd(x + i + 4)));
    s3 = _mm_add_pd(s3, _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(b, b)), _mm_loadu_pd(x + i + 6)));
  }
  const __m128d t = _mm_add_pd(_mm_add_pd(s0, s1), _mm_add_pd(s2, s3));
  double s = _mm_cvtsd_f64(t) + _mm_cvtsd_f64(_mm_unpackhi_pd(t, t));
#else
  double s = 0;
#endif
  for (; i < n; ++i) s += static_cast<double>(row[i]) * x[i];
  return s;
}

// row(r) for the rows [0, n) of a product, in four parts at once (a row is a function of its own
// inputs alone, so its value does not depend on the parts: nothing of the machine enters).
void each_row(int n, const std::function<void(int)>& row) {
  constexpr int kParts = 4;
  const auto part = [&](int p) {
    for (int r = n * p / kParts; r < n * (p + 1) / kParts; ++r) row(r);
  };
  std::thread others[kParts - 1];
  for (int p = 1; p < kParts; ++p) others[p - 1] = std::thread(part, p);
  part(0);
  for (std::thread& t : others) t.join();
}

// The capped SwiGLU: the logistic factor takes the gate before its cap.
double capped_swiglu(double g, double u, double gate_cap, double up_cap) {
  if (up_cap > 0) u = std::tanh(u / up_cap) * up_cap;
  const double gc = gate_cap > 0 ? std::tanh(g / gate_cap) * gate_cap : g;
  return gc * sigmoid(g) * u;
}

// Q8 blocks as values (scale times code).
std::vector<double> block_values(const std::vector<Block8>& x) {
  std::vector<double> v(x.size() * 32);
  for (size_t b = 0; b < x.size(); ++b)
    for (int i = 0; i < 32; ++i) v[32 * b + static_cast<size_t>(i)] = x[b].d * x[b].q[i];
  return v;
}

}  // namespace

std::vector<double> Inkling2Reference::Impl::mx_expert(int layer, int e, const std::vector<Block8>& fq) {
  // Through the memo as `expert` (step_as reads a position many times over): gate and up (part
  // 3) over the FFN input's blocks, down (part 4) over the hidden row's.
  const auto product = [&](int part, const std::vector<Block8>& x, int rows, int n, const float* w) {
    const uint64_t id[3] = {static_cast<uint64_t>(layer), static_cast<uint64_t>(e), static_cast<uint64_t>(part)};
    uint64_t h = 0;
    if (const std::vector<double>* kept = expert_memo.find(id, x, h)) return *kept;
    const std::vector<double> v = block_values(x);
    std::vector<double> y(static_cast<size_t>(rows));
    each_row(rows, [&](int r) { y[static_cast<size_t>(r)] = dot_row(w, r, n, v.data()); });
    expert_memo.keep(h, id, x, y);
    return y;
  };
  const float* w = mx_matrix(layer, e);
  const std::vector<double> gu = product(3, fq, 2 * F, kW, w);
  std::vector<double> act(static_cast<size_t>(F));
  for (int i = 0; i < F; ++i)
    act[static_cast<size_t>(i)] = capped_swiglu(gu[static_cast<size_t>(i)], gu[static_cast<size_t>(F + i)], gate_cap, up_cap);
  return product(4, quantise(act.data(), F), kW, F, w + static_cast<size_t>(2) * F * kW);
}

Row Inkling2Reference::Impl::mx_reader_moe(int layer, const std::vector<int>& chosen, const std::vector<double>& weights,
                                           const Row& f, const std::vector<float>* theirs) {
  // The chain's activations: MXFP8, or two-term NVFP4 rows.
  const auto quant = [&](const double* v, int n) { return expert_type == 46 ? mx8_values(v, n) : nv4_values(v, n); };
  const std::vector<double> x = quant(f.data(), kW);
  const size_t K2 = chosen.size();
  // The windows of the decisions followed: the step's noise (2e-6 of the row's largest value).
  const double hidden_near = rounding.noise, pair_near = rounding.noise;
  // A value's FP16 rounding and, where it lies within the noise (of `scale`) of the midpoint
  // between two FP16 values, the other one (else the same).
  struct Halves {
    double own, other;
  };
  const auto halves = [&](double v, double scale, const char* what, double near) {
    const double own = round_half_decided(v, scale, what);
    if (!(scale > 0) || own == v) return Halves{own, own};
    // The neighbour on v's side of own: away from zero one step of own's binade, toward zero
    // half of it below a power of two (but the lowest binade).
    const double a = std::fabs(v), ao = std::fabs(own);
    double step = ao > 0 ? half_spacing(ao) : std::ldexp(1.0, -24);
    if (a < ao && ao == 1024 * step && step > std::ldexp(1.0, -24)) step *= 0.5;
    const double other = std::copysign(a > ao ? ao + step : ao - step, v);
    return Halves{own, std::fabs(a - 0.5 * (ao + std::fabs(other))) < near * scale ? other : own};
  };
  std::vector<Row> outs(K2);
  std::vector<std::vector<double>> hidden(K2);  // the chain's values of each pair's FP16 hidden row
  struct Alt {
    size_t k;
    int at;
    double value;  // the other FP16 value of hidden value `at`
  };
  std::vector<Alt> alts;
  std::vector<std::vector<double>> h16(K2);
  for (size_t k = 0; k < K2; ++k) {
    const float* w = mx_matrix(layer, chosen[k]);
    std::vector<double> gu(static_cast<size_t>(2) * F), act(static_cast<size_t>(F));
    each_row(2 * F, [&](int r) { gu[static_cast<size_t>(r)] = dot_row(w, r, kW, x.data()); });
    double amax = 0;
    for (int i = 0; i < F; ++i) {
      act[static_cast<size_t>(i)] = capped_swiglu(gu[static_cast<size_t>(i)], gu[static_cast<size_t>(F + i)], gate_cap, up_cap);
      amax = std::max(amax, std::fabs(act[static_cast<size_t>(i)]));
    }
    h16[k].resize(static_cast<size_t>(F));
    for (int i = 0; i < F; ++i) {
      const Halves hv = halves(act[static_cast<size_t>(i)], amax, "an FP16 hidden value", hidden_near);
      h16[k][static_cast<size_t>(i)] = hv.own;
      if (hv.other != hv.own) alts.push_back({k, i, hv.other});
    }
    hidden[k] = quant(h16[k].data(), F);
    const float* down = w + static_cast<size_t>(2) * F * kW;
    outs[k].resize(kW);
    each_row(kW, [&](int c) { outs[k][static_cast<size_t>(c)] = dot_row(down, c, F, hidden[k].data()); });
  }
  // The hidden values near a midpoint whose other side gives other values of the chain's coding:
  // kept where its exact move of the pair's row brings the weighted sum nearer the reader's.
  if (theirs != nullptr) {
    for (const Alt& a : alts) {
      std::vector<double> row = h16[a.k];
      row[static_cast<size_t>(a.at)] = a.value;
      // The values the turn moves: its group's (32 MXFP8 values, 16 NVFP4 ones), or the whole
      // NVFP4 row where the turned value is (or was) the row's largest (its scale the row's).
      float amax = 0;
      for (int j = 0; j < F; ++j)
        if (j != a.at) amax = std::max(amax, std::fabs(static_cast<float>(row[static_cast<size_t>(j)])));
      const float turned = std::fabs(static_cast<float>(a.value)), was = std::fabs(static_cast<float>(h16[a.k][static_cast<size_t>(a.at)]));
      const bool whole = expert_type != 46 && (turned >= amax || was >= amax);
      const int g0 = whole ? 0 : expert_type == 46 ? a.at / 32 * 32 : a.at / 16 * 16;
      const int gn = whole ? F : expert_type == 46 ? 32 : 16;
      std::vector<double> now = hidden[a.k];
      const std::vector<double> part =
          expert_type == 46 ? mx8_values(row.data() + g0, gn) : nv4_values(row.data() + g0, gn, whole ? -1.0f : amax / 2688.0f);
      std::copy(part.begin(), part.end(), now.begin() + g0);
      std::vector<int> moved;
      for (int j = g0; j < g0 + gn; ++j)
        if (now[static_cast<size_t>(j)] != hidden[a.k][static_cast<size_t>(j)]) moved.push_back(j);
      if (moved.empty()) continue;
      const float* down = mx_matrix(layer, chosen[a.k]) + static_cast<size_t>(2) * F * kW;
      std::vector<double> move(kW);
      double gain = 0, moved_squared = 0;
      for (int c = 0; c < kW; ++c) {
        double d = 0;
        for (int j : moved)
          d += static_cast<double>(down[static_cast<size_t>(c) * F + j]) *
               (now[static_cast<size_t>(j)] - hidden[a.k][static_cast<size_t>(j)]);
        move[static_cast<size_t>(c)] = d;
        double now = 0;
        for (size_t k = 0; k < K2; ++k) now += weights[k] * outs[k][static_cast<size_t>(c)];
        const double mv = weights[a.k] * d, apart = (*theirs)[static_cast<size_t>(c)] - now;
        gain += mv * (2 * apart - mv);
        moved_squared += mv * mv;
      }
      // Kept where the distance left lies along the move by three quarters of it or more.
      if (gain <= 0.5 * moved_squared) continue;
      ++experts_taken;
      h16[a.k] = row;
      hidden[a.k] = now;
      for (int c = 0; c < kW; ++c) outs[a.k][static_cast<size_t>(c)] += move[static_cast<size_t>(c)];
    }
  }
  // Each pair's row to FP16, the weighted sum; carrying on, a pair value near a midpoint takes
  // the side that brings its element of the sum nearer the reader's.
  Row moe(kW, 0.0);
  std::vector<Halves> hv(K2);
  std::vector<double> rowmax(K2, 0.0);
  for (size_t k = 0; k < K2; ++k)
    for (double v : outs[k]) rowmax[k] = std::max(rowmax[k], std::fabs(v));
  for (int c = 0; c < kW; ++c) {
    double sum = 0;
    bool near = false;
    for (size_t k = 0; k < K2; ++k) {
      hv[k] = halves(outs[k][static_cast<size_t>(c)], rowmax[k], "an FP16 pair value", pair_near);
      sum += weights[k] * hv[k].own;
      near |= hv[k].other != hv[k].own;
    }
    if (near && theirs != nullptr) {
      // Every combination of the near pair values' sides (a few pairs at most): the fewest turns
      // that bring the element within the float error of the reader's weighted sum (some units
      // in the 7th digit of its terms), or else the nearest. Two large turns of opposite signs
      // may nearly cancel: only a sum that the own sides leave apart is turned.
      const double want = (*theirs)[static_cast<size_t>(c)];
      double terms = 0;
      for (size_t k = 0; k < K2; ++k) terms += std::fabs(weights[k] * hv[k].own);
      const double tolerance = 8 * std::ldexp(terms, -24);
      std::vector<size_t> at;
      for (size_t k = 0; k < K2; ++k)
        if (hv[k].other != hv[k].own) at.push_back(k);
      double best = sum;
      int best_turns = 0;
      if (std::fabs(sum - want) > tolerance) {
        for (uint32_t mask = 1; mask < (1u << at.size()); ++mask) {
          double turned = sum;
          for (size_t b = 0; b < at.size(); ++b)
            if (mask & (1u << b)) turned += weights[at[b]] * (hv[at[b]].other - hv[at[b]].own);
          const int turns = __builtin_popcount(mask);
          const double d = std::fabs(turned - want), db = std::fabs(best - want);
          const bool within = d <= tolerance, best_within = db <= tolerance;
          if ((within && (!best_within || turns < best_turns)) || (!within && !best_within && d < db)) {
            best = turned;
            best_turns = turns;
          }
        }
      }
      sum = best;
      experts_taken += best_turns;
    }
    moe[static_cast<size_t>(c)] = sum;
  }
  return moe;
}

void Inkling2Reference::set_noise(double noise) { impl_->rounding.noise = noise; }
void Inkling2Reference::read_as_reader(bool on) { impl_->reader = on; }
void Inkling2Reference::carry_on_from_engine(bool on) { impl_->carry_on = on; }
void Inkling2Reference::follow_projection(bool on) { impl_->follow_projection = on; }
double Inkling2Reference::raw_apart() const { return impl_->raw_apart; }
const std::vector<Inkling2Reference::Decision>& Inkling2Reference::near() const { return impl_->rounding.near; }
int Inkling2Reference::visit_count() const { return static_cast<int>(impl_->visits.size()); }
int Inkling2Reference::cache_of(int visit) const { return impl_->visits.at(static_cast<size_t>(visit)).cache; }
int Inkling2Reference::written_state(int visit) const {
  return visit >= 0 && static_cast<size_t>(visit) < impl_->written.size() ? impl_->written[static_cast<size_t>(visit)] : -1;
}
const std::vector<double>* Inkling2Reference::output(int visit) const {
  return visit >= 0 && static_cast<size_t>(visit) < impl_->outputs.size() ? &impl_->outputs[static_cast<size_t>(visit)]
                                                                          : nullptr;
}
const std::vector<double>* Inkling2Reference::input(int visit) const {
  return visit >= 0 && static_cast<size_t>(visit) < impl_->inputs.size() ? &impl_->inputs[static_cast<size_t>(visit)]
                                                                          : nullptr;
}
const std::vector<double>* Inkling2Reference::final_row() const {
  return impl_->final_row.empty() ? nullptr : &impl_->final_row;
}
const std::vector<double>* Inkling2Reference::projected(int visit) const {
  return visit >= 0 && static_cast<size_t>(visit) < impl_->projected.size() ? &impl_->projected[static_cast<size_t>(visit)]
                                                                            : nullptr;
}
const std::vector<double>* Inkling2Reference::moe(int visit) const {
  return visit >= 0 && static_cast<size_t>(visit) < impl_->moe.size() ? &impl_->moe[static_cast<size_t>(visit)] : nullptr;
}
int64_t Inkling2Reference::kv_taken() const { return impl_->kv_taken; }
int64_t Inkling2Reference::raw_codes_taken() const { return impl_->raw_codes_taken; }
int64_t Inkling2Reference::codes_taken() const { return impl_->codes_taken; }
int64_t Inkling2Reference::experts_taken() const { return impl_->experts_taken; }
int64_t Inkling2Reference::heads_turned() const { return impl_->heads_turned; }
int Inkling2Reference::kv_off(int visit) const {
  return visit >= 0 && static_cast<size_t>(visit) < impl_->kv_off.size() ? impl_->kv_off[static_cast<size_t>(visit)] : -1;
}
double Inkling2Reference::kv_apart() const { return impl_->kv_apart; }

std::string Inkling2Reference::closest_tie() const {
  const std::vector<Decision>& near = impl_->rounding.near;
  if (near.empty()) return "no decision near a midpoint";
  const Decision* best = &near[0];
  for (const Decision& d : near)
    if (d.margin / d.step < best->margin / best->step) best = &d;
  std::ostringstream o;
  o << near.size() << " decisions near a midpoint, the nearest " << best->what << " (decision " << best->index
    << ", stage " << best->stage << ") " << best->margin / best->step << " of its step from it";
  return o.str();
}

namespace {

// The largest difference of `seen` from `own` over own's largest value (infinity where the
// sizes differ).
double rel_apart(const std::vector<double>& own, const std::vector<float>& seen) {
  if (own.size() != seen.size() || own.empty()) return INFINITY;
  double worst = 0, mag = 0;
  for (size_t i = 0; i < own.size(); ++i) {
    worst = std::max(worst, std::isfinite(seen[i]) ? std::fabs(own[i] - seen[i]) : INFINITY);
    mag = std::max(mag, std::fabs(own[i]));
  }
  return mag > 0 ? worst / mag : worst;
}

}  // namespace

std::vector<double> Inkling2Reference::step_as(int32_t token, const Seen& seen, double row_bound, double logit_bound,
                                               int max_turns, int max_trials, std::vector<Decision>* turned) {
  Impl& m = *impl_;
  const int64_t start = position_;
  const int V = static_cast<int>(m.visits.size());
  const auto read = [&](const std::vector<int64_t>& turns) {
    m.truncate(start);
    position_ = start;
    for (size_t c = 0; c < m.caches.size(); ++c) {
      m.caches[c].offered_k = c < seen.keys.size() ? seen.keys[c] : std::vector<uint16_t>();
      m.caches[c].offered_v = c < seen.values.size() ? seen.values[c] : std::vector<uint16_t>();
    }
    m.rounding.turns = turns;
    std::sort(m.rounding.turns.begin(), m.rounding.turns.end());
    m.engine = m.carry_on ? &seen : nullptr;
    std::vector<double> out = step(token);
    m.engine = nullptr;
    m.rounding.turns.clear();
    return out;
  };
  // The first stage whose row lies apart (2 V + 1: none) and how far.
  // `after`: the last stage seen before it (-1: none), so that the decisions feeding the row
  // apart are those of the stages after it up to `stage`.
  struct Score {
    int stage = 0;
    double apart = 0;
    int after = -1;
  };
  // The first row apart among the visits before `visits` (true), in the order of the stages.
  const auto visits_score = [&](int visits, Score& out) {
    int after = -1;
    // A row of `list` (by visit) feeding stage `stage`, apart or seen.
    const auto check = [&](const std::vector<std::vector<float>>& list, size_t i, const Row& own, int stage,
                           bool& seen_one, Score& found) {
      if (i >= list.size() || list[i].empty()) return false;
      seen_one = true;
      const double a = rel_apart(own, list[i]);
      if (a <= row_bound) return false;
      found = Score{stage, a, after};
      return true;
    };
    for (int v = 0; v < visits; ++v) {
      const size_t i = static_cast<size_t>(v);
      if (m.kv_off[i] > 0) {
        out = Score{2 * v, static_cast<double>(m.kv_off[i]), after};
        return true;
      }
      bool seen_one = false;
      if (check(seen.projected, i, m.projected[i], 2 * v, seen_one, out) ||
          check(seen.ffn_inputs, i, m.ffn_inputs[i], 2 * v, seen_one, out))
        return true;
      if (seen_one) after = 2 * v;
      seen_one = false;
      std::vector<std::vector<float>> state(i + 1);
      const size_t id = static_cast<size_t>(std::max(m.written[i], 0));
      if (id < seen.states.size()) state[i] = seen.states[id];
      if (check(seen.moe, i, m.moe[i], 2 * v + 1, seen_one, out) || check(state, i, m.outputs[i], 2 * v + 1, seen_one, out))
        return true;
      if (seen_one) after = 2 * v + 1;
    }
    out = Score{2 * V + 1, 0.0, after};
    return false;
  };
  const auto score = [&](const std::vector<double>& logits) {
    Score out;
    if (visits_score(V, out) || seen.logits.empty()) return out;
    const double a = rel_apart(logits, seen.logits);
    return a > logit_bound ? Score{2 * V, a, out.after} : out;
  };
  const auto better = [](const Score& a, const Score& b) {
    return a.stage != b.stage ? a.stage > b.stage : a.apart < 0.7 * b.apart;
  };
  std::vector<int64_t> turns;
  std::vector<Decision> kept;
  std::vector<double> out = read(turns);
  Score best = score(out);
  const Score first = best;
  bool reread = false;
  // Two orders of the near decisions, nearest first: in parts of their own step, then (where
  // the first order's trials found no reading that follows) by their margin over the row's
  // largest value, the float error that turns them. The first ranks a q8_1 scale (an FP16 step,
  // 2^-11 of itself) behind codes the engine's float error turns far less readily (seen: a
  // scale two float units from its midpoint tried after more than a hundred codes).
  for (int order = 0; order < 2 && best.stage <= 2 * V; ++order) {
    if (order == 1) {
      turns.clear();
      kept.clear();
      out = read(turns);
      best = first;
      reread = false;
    }
    std::vector<Decision> near = m.rounding.near;
    int trials = 0;
    const auto key = [order](const Decision& d) { return order == 0 ? d.margin / d.step : d.margin; };
    while (best.stage <= 2 * V && static_cast<int>(kept.size()) < max_turns && trials < max_trials) {
      std::vector<Decision> list;
      for (const Decision& d : near)
        if (d.stage <= best.stage && std::find(turns.begin(), turns.end(), d.index) == turns.end()) list.push_back(d);
      const int after = best.after;
      std::stable_sort(list.begin(), list.end(), [&](const Decision& a, const Decision& b) {
        const bool fa = a.stage > after, fb = b.stage > after;
        return fa != fb ? fa : key(a) < key(b);
      });
      bool found = false;
      for (const Decision& d : list) {
        if (trials >= max_trials) break;
        ++trials;
        std::vector<int64_t> t = turns;
        t.push_back(d.index);
        // A trial whose rows part from the engine's at a visit, no closer than the best reading's,
        // ends there: its score is that row's (the first apart in the order of the stages), and
        // it cannot be kept.
        m.stop_after = [&](size_t vi) {
          Score sc;
          return visits_score(static_cast<int>(vi) + 1, sc) && !better(sc, best);
        };
        std::vector<double> l = read(t);
        m.stop_after = nullptr;
        reread = true;
        if (l.empty()) continue;
        const Score sc = score(l);
        if (better(sc, best)) {
          best = sc;
          turns = std::move(t);
          kept.push_back(d);
          near = m.rounding.near;
          out = std::move(l);
          reread = false;
          found = true;
          break;
        }
      }
      if (!found) break;
    }
  }
  // The reading kept, read again where a trial came after it.
  if (reread) out = read(turns);
  if (turned != nullptr) *turned = std::move(kept);
  return out;
}

const std::vector<double>* Inkling2Reference::ffn_input(int visit) const {
  return visit >= 0 && static_cast<size_t>(visit) < impl_->ffn_inputs.size() ? &impl_->ffn_inputs[static_cast<size_t>(visit)] : nullptr;
}

const std::vector<double>* Inkling2Reference::state(int id) const {
  auto it = impl_->states.find(id);
  return it == impl_->states.end() ? nullptr : &it->second;
}

int32_t argmax(const std::vector<double>& v, double* gap) {
  int32_t best = 0;
  for (size_t i = 1; i < v.size(); ++i)
    if (v[i] > v[static_cast<size_t>(best)]) best = static_cast<int32_t>(i);
  if (gap != nullptr) {
    double second = -INFINITY;
    for (size_t i = 0; i < v.size(); ++i)
      if (static_cast<int32_t>(i) != best) second = std::max(second, v[i]);
    *gap = v[static_cast<size_t>(best)] - second;
  }
  return best;
}

}  // namespace trevik::test

namespace trevik::test {
namespace {

// Following the engine through the BF16 roundings it does not keep, the decisions tried a row
// and stage at most, and a row within this of the engine's (of its largest value) is followed:
// the float sums of a product leave some 1e-7.
constexpr int kDf2Trials = 48;
constexpr double kDf2RowFollowed = 2e-6;
constexpr double kDf2SearchNear = 5e-6;

// The NVFP4 values of rows x cols values (the drafter's binding of its Q8_0 products and of the
// target's head): the matrix scale its largest magnitude over 2688 (1 for a zero matrix), each
// group of 16 under the E4M3 scale nearest its largest magnitude over 6 over the matrix scale,
// each value the E2M1 code nearest its quotient by the group's step (float quotients, as the
// binding works them).
std::vector<float> df2_nvfp4(const std::vector<float>& v, int64_t rows, int64_t cols) {
  float a = 0;
  for (float x : v) a = std::fmax(a, std::fabs(x));
  const float gs = a > 0 ? a / 2688.0f : 1.0f;
  std::vector<float> out(v.size(), 0.0f);
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t g = 0; g < cols / 16; ++g) {
      const float* x = &v[static_cast<size_t>(r * cols + 16 * g)];
      float m = 0;
      for (int k = 0; k < 16; ++k) m = std::fmax(m, std::fabs(x[k]));
      const float scale = static_cast<float>(round_e4m3(std::fmin(m / (gs * 6.0f), 448.0f)));
      const float inv = scale > 0 ? 1.0f / (gs * scale) : 0.0f;
      for (int k = 0; k < 16; ++k)
        out[static_cast<size_t>(r * cols + 16 * g + k)] =
            static_cast<float>(round_e2m1(inv * x[k])) * scale * gs;
    }
  return out;
}

// The values of rows x cols Q8_0 blocks.
std::vector<float> df2_q8_values(const uint8_t* q8, int64_t rows, int64_t cols) {
  std::vector<float> v(static_cast<size_t>(rows * cols));
  for (size_t b = 0; b < v.size() / 32; ++b) {
    uint16_t h;
    std::memcpy(&h, q8 + 34 * b, 2);
    const double d = half_value(h);
    for (int j = 0; j < 32; ++j)
      v[32 * b + j] = static_cast<float>(d * static_cast<int8_t>(q8[34 * b + 2 + j]));
  }
  return v;
}

// y = W x for W [rows][n] (n a multiple of 4) and each of the rows xs, one pass over W (rows
// spread over threads).
std::vector<Row> df2_products(const std::vector<float>& w, const std::vector<Row>& xs, int64_t rows) {
  std::vector<Row> ys(xs.size(), Row(static_cast<size_t>(rows), 0.0));
  if (xs.empty()) return ys;
  const size_t n = xs[0].size();
  each_row(static_cast<int>(rows), [&](int r) {
    const float* row = w.data() + static_cast<size_t>(r) * n;
    for (size_t j = 0; j < xs.size(); ++j) {
      const double* x = xs[j].data();
      double s[4] = {0, 0, 0, 0};
      for (size_t i = 0; i < n; i += 4)
        for (int k = 0; k < 4; ++k) s[k] += row[i + k] * x[i + k];
      ys[j][static_cast<size_t>(r)] = (s[0] + s[1]) + (s[2] + s[3]);
    }
  });
  return ys;
}

double df2_row_max(const Row& x) {
  double m = 0;
  for (double v : x) m = std::fabs(v) > m ? std::fabs(v) : m;
  return m;
}

// The nearest BF16 value of the float (ties to even) and the other neighbour of x.
double df2_bf16(double x, double* other = nullptr) {
  const float f = static_cast<float>(x);
  uint32_t u;
  std::memcpy(&u, &f, 4);
  const uint32_t lo = u & 0xffff0000u, r = (u + 0x7fffu + ((u >> 16) & 1u)) & 0xffff0000u;
  float a, b;
  const uint32_t o = r == lo ? lo + 0x10000u : lo;
  std::memcpy(&a, &r, 4);
  std::memcpy(&b, &o, 4);
  if (other != nullptr) *other = b;
  return a;
}

// Rows rounded to BF16; where the engine's BF16 values of them are seen (`seen`, rows of the
// same width one after another), an engine value that is the BF16 rounding of a value within
// `noise` (of the row's largest value) of this one is taken as the engine took it: the other
// neighbour of a value near a midpoint, or a value some steps away where a row's small values
// have BF16 steps finer than the noise.
void df2_round_bf16(std::vector<Row>& rows, const std::vector<uint16_t>* seen, double noise, int64_t& taken,
                    int64_t& apart, double* excess = nullptr) {
  for (size_t r = 0; r < rows.size(); ++r) {
    Row& x = rows[r];
    const double m = df2_row_max(x);
    for (size_t i = 0; i < x.size(); ++i) {
      const double mine = df2_bf16(x[i]);
      if (seen == nullptr || seen->size() < rows.size() * x.size()) {
        x[i] = mine;
        continue;
      }
      const uint16_t eb = (*seen)[r * x.size() + i];
      const double e = bf16_value(eb);
      // The engine's value taken where it is the rounding of a value within the noise of this one:
      // the other neighbour of a value near the midpoint, or for a value whose BF16 steps are
      // finer than the noise, a value some steps away. Half of e's step toward x.
      const uint16_t toward =
          (x[i] > e) == (e >= 0) ? static_cast<uint16_t>(eb + 1) : static_cast<uint16_t>(eb - 1);
      const double half = e == 0 ? 0.0 : 0.5 * std::fabs(bf16_value(toward) - e);
      if (e != mine && std::fabs(x[i] - e) <= half + noise * m) {
        ++taken;
        x[i] = e;
      } else {
        if (e != mine) {
          ++apart;
          if (excess != nullptr) *excess += (std::fabs(x[i] - e) - std::fabs(mine - e) / 2) / m;
        }
        x[i] = mine;
      }
    }
  }
}

// The FP16 cells of raw key and value rows (replaced by their cells): each the value's rounding,
// or the engine's cell where that is the other rounding of a value within `noise` (of the row's
// largest value) of this one.
void df2_cells(Row& k, Row& v, const std::array<std::vector<uint16_t>, 2>* theirs, double noise,
               int64_t& taken, int64_t& apart, double* excess = nullptr) {
  Row* rows[2] = {&k, &v};
  for (int kv = 0; kv < 2; ++kv) {
    Row& x = *rows[kv];
    const double m = df2_row_max(x);
    const bool seen = theirs != nullptr && (*theirs)[static_cast<size_t>(kv)].size() == x.size();
    for (size_t i = 0; i < x.size(); ++i) {
      const double mine = round_half(x[i]);
      if (!seen) {
        x[i] = mine;
        continue;
      }
      const double e = half_value((*theirs)[static_cast<size_t>(kv)][i]);
      if (e != mine && std::fabs(x[i] - e) <= std::fabs(mine - e) / 2 + noise * m) {
        ++taken;
        x[i] = e;
      } else {
        if (e != mine) {
          ++apart;
          if (excess != nullptr) *excess += (std::fabs(x[i] - e) - std::fabs(mine - e) / 2) / m;
        }
        x[i] = mine;
      }
    }
  }
}

// The 2-tap convolution of rows x (a block's rows in order) with taps `first` and first + 1:
// tap weights base[t][i] + dyn[n][t][i / 16], the first row without a previous one.
std::vector<Row> df2_conv(const std::vector<Row>& x, const std::vector<Row>& dyn, const float* base,
                          int first) {
  std::vector<Row> y(x.size(), Row(kW, 0.0));
  for (size_t n = 0; n < x.size(); ++n)
    for (int i = 0; i < kW; ++i) {
      const double w0 =
          static_cast<double>(base[first * kW + i]) + dyn[n][static_cast<size_t>(first * 144 + i / 16)];
      double s = w0 * x[n][static_cast<size_t>(i)];
      if (n > 0) {
        const double w1 = static_cast<double>(base[(first + 1) * kW + i]) +
                          dyn[n][static_cast<size_t>((first + 1) * 144 + i / 16)];
        s += w1 * x[n - 1][static_cast<size_t>(i)];
      }
      y[n][static_cast<size_t>(i)] = s;
    }
  return y;
}

const pack::JsonValue* df2_key(const pack::PackFile& file, const std::string& name) {
  const pack::JsonValue* kv = file.meta().member("gguf_kv");
  return kv != nullptr ? kv->member("inkling2.dflash2." + name) : nullptr;
}
double df2_number(const pack::PackFile& file, const std::string& name, double fallback) {
  const pack::JsonValue* v = df2_key(file, name);
  return v != nullptr && v->is_number() ? v->as_double() : fallback;
}

// A row rounded to BF16, the decisions at the indices in `turned` taken the other way; `near`
// (when given) receives the decisions within `window` (of the row's largest value) of their
// midpoint, by their margin.
Row df2_bf16_row(const Row& u, const std::set<int>& turned, double window,
                 std::vector<std::pair<double, int>>* near) {
  Row x(u.size());
  const double m = df2_row_max(u);
  for (size_t i = 0; i < u.size(); ++i) {
    double other = 0;
    const double mine = df2_bf16(u[i], &other);
    const double margin = std::fabs(u[i] - 0.5 * (mine + other)) / m;
    if (near != nullptr && margin <= window) near->push_back({margin, static_cast<int>(i)});
    x[i] = turned.count(static_cast<int>(i)) != 0 ? other : mine;
  }
  return x;
}

// Turns the decisions `near` (nearest first, at most `trials`) one at a time, each kept where
// `far` (a measure of how far the rows read stand from the engine's, 0 where followed) comes
// down to 0.9 of it; then each turn kept is undone again where that brings `far` down (a turn
// kept before the one the engine took may have helped only by chance). The turns kept.
int df2_search(std::vector<std::pair<double, int>> near, std::set<int>& turned,
               const std::function<double()>& far, int trials, double& widest) {
  std::sort(near.begin(), near.end());
  double now = far();
  std::vector<int> kept;
  for (size_t c = 0; c < near.size() && static_cast<int>(c) < trials && now > 0; ++c) {
    const int i = near[c].second;
    if (turned.count(i) != 0) continue;
    turned.insert(i);
    const double d = far();
    if (d < 0.9 * now) {
      now = d;
      kept.push_back(i);
    } else {
      turned.erase(i);
    }
  }
  int count = static_cast<int>(kept.size());
  for (int i : kept) {
    turned.erase(i);
    const double d = far();
    if (d < now) {
      now = d;
      --count;
    } else {
      turned.insert(i);
    }
  }
  for (const auto& [margin, i] : near)
    if (turned.count(i) != 0) widest = std::max(widest, margin);
  return count;
}

// The nearest FP16 value of x (ties to even) and the other neighbour of x.
double df2_half(double x, double* other) {
  const double mine = round_half(x);
  if (x == 0 || !std::isfinite(mine)) {
    *other = x == 0 ? std::ldexp(1.0, -24) : mine;
    return mine;
  }
  const double a = std::fabs(x);
  int e;
  std::frexp(a, &e);
  const int q = std::max(e - 11, -24);
  const double u = std::ldexp(a, -q), r = std::nearbyint(u);
  // Below 1024 units of a binade (but the lowest) the spacing halves.
  const double o = u >= r ? r + 1 : (r == 1024 && q > -24 ? r - 0.5 : r - 1);
  *other = std::copysign(std::ldexp(o, q), x);
  return mine;
}

// How far n values `own` stand from the engine's `seen`: 0 where their largest difference is
// within kDf2RowFollowed of `largest` (their row's largest value), else the root of the summed
// squares of the differences beyond half that, over `largest`.
double df2_far_values(const double* own, const float* seen, size_t n, double largest) {
  double worst = 0, sq = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = std::fabs(own[i] - seen[i]);
    worst = std::max(worst, d);
    const double beyond = std::max(0.0, d - 0.5 * kDf2RowFollowed * largest);
    sq += beyond * beyond;
  }
  return worst <= kDf2RowFollowed * largest ? 0.0 : std::sqrt(sq) / largest;
}

// How far `own` stands from the engine's row `at` of `seen` (rows of own's width): 0 where its
// largest difference is within kDf2RowFollowed of own's largest value, else the root of the
// summed squares of the differences beyond half that (what float sums leave stays below it),
// over that value; 0 where not seen.
double df2_far(const Row& own, const std::vector<float>& seen, size_t at) {
  if (seen.size() < (at + 1) * own.size()) return 0;
  const double m = df2_row_max(own);
  double worst = 0, sq = 0;
  for (size_t i = 0; i < own.size(); ++i) {
    const double d = std::fabs(own[i] - seen[at * own.size() + i]);
    worst = std::max(worst, d);
    const double beyond = std::max(0.0, d - 0.5 * kDf2RowFollowed * m);
    sq += beyond * beyond;
  }
  return worst <= kDf2RowFollowed * m ? 0.0 : std::sqrt(sq) / m;
}

}  // namespace

Inkling2Reference::Df2Block Inkling2Reference::dflash2_block(
    const std::vector<std::array<std::vector<float>, 4>>& features, int32_t token, int64_t position,
    int drafts, const Df2Seen* seen, double noise) {
  Impl& m = *impl_;
  Df2Block out;
  const int layers = static_cast<int>(df2_number(m.file, "block_count", 1));
  const int ff = static_cast<int>(df2_number(m.file, "feed_forward_length", 0));
  const int32_t mask_token = static_cast<int32_t>(df2_number(m.file, "mask_token_id", 0));
  const double eps = static_cast<float>(df2_number(m.file, "attention.layer_norm_rms_epsilon", 1e-6));
  const double base = static_cast<float>(df2_number(m.file, "rope.freq_base", 10000.0));
  const int64_t window = static_cast<int64_t>(df2_number(m.file, "sliding_window", 0));
  if (position + 8 > window || static_cast<int64_t>(features.size()) < position) return out;
  const Df2Seen none;
  const Df2Seen& theirs = seen != nullptr ? *seen : none;
  struct LetGo {
    Impl& m;
    ~LetGo() {
      if (m.df2_keep) return;
      m.df2_values.clear();
      m.df2_head_values.clear();
      m.df2_head_made = false;
    }
  } let_go{m};
  const auto q8 = [&](const std::string& name, int64_t rows, int64_t cols) -> const std::vector<float>& {
    std::vector<float>& v = m.df2_values["q8:" + name];
    if (v.empty()) v = df2_q8_values(m.data(name), rows, cols);
    return v;
  };
  const auto nv = [&](const std::string& name, int64_t rows, int64_t cols) -> const std::vector<float>& {
    std::vector<float>& v = m.df2_values["nv:" + name];
    if (v.empty()) v = df2_nvfp4(df2_q8_values(m.data(name), rows, cols), rows, cols);
    return v;
  };
  const auto blk = [](int l, const char* name) { return "dflash2.blk." + std::to_string(l) + "." + name; };
  const auto cells_of = [&](int l, int64_t p) -> const std::array<std::vector<uint16_t>, 2>* {
    if (static_cast<size_t>(l) >= theirs.cells.size()) return nullptr;
    const auto it = theirs.cells[static_cast<size_t>(l)].find(p);
    return it == theirs.cells[static_cast<size_t>(l)].end() ? nullptr : &it->second;
  };
  const auto one = [](const std::vector<float>& w, const Row& x, int64_t rows) {
    return df2_products(w, std::vector<Row>{x}, rows)[0];
  };
  // Raw key and value rows into their FP16 cells at position p of layer l: the cells, and the
  // cells taken and apart.
  struct Cells {
    Row k, v;
    int64_t taken = 0, apart = 0;
    double excess = 0;  // how far the values apart stand beyond the midpoints to the engine's cells
  };
  const auto cells_at = [&](int l, int64_t p, Row k, Row v) {
    Cells c;
    inkling2_heads::norm_rotate(k.data(), kKv, m.f32(blk(l, "attn_k_norm.weight")), eps, base, p);
    df2_cells(k, v, cells_of(l, p), noise, c.taken, c.apart, &c.excess);
    c.k = std::move(k);
    c.v = std::move(v);
    return c;
  };

  // The context: each position's four features as BF16, the feature projection, its norm in
  // BF16, then each layer's keys (normed, rotated) and values into FP16 cells. Where a
  // position's cells stand apart from the engine's, the norm's BF16 decisions near a midpoint
  // are turned one at a time (kept where fewer cells stand apart).
  const std::vector<float>& fc = q8("dflash2.fc.weight", kW, 4 * kW);
  std::vector<Row> packed(static_cast<size_t>(position), Row(4 * kW));
  for (int64_t p = 0; p < position; ++p)
    for (int t = 0; t < 4; ++t)
      for (int i = 0; i < kW; ++i)
        packed[static_cast<size_t>(p)][static_cast<size_t>(t * kW + i)] =
            df2_bf16(features[static_cast<size_t>(p)][static_cast<size_t>(t)][static_cast<size_t>(i)]);
  std::vector<Row> context = df2_products(fc, packed, kW);
  for (Row& r : context) r = rms_norm(r, m.f32("dflash2.hidden_norm.weight"), eps);
  std::vector<const std::vector<float>*> k_w(static_cast<size_t>(layers)), v_w(static_cast<size_t>(layers));
  for (int l = 0; l < layers; ++l) {
    k_w[static_cast<size_t>(l)] = &nv(blk(l, "attn_k.weight"), 1024, kW);
    v_w[static_cast<size_t>(l)] = &nv(blk(l, "attn_v.weight"), 1024, kW);
  }
  std::vector<std::vector<std::pair<Row, Row>>> cells(static_cast<size_t>(layers));
  for (int64_t p = 0; p < position; ++p) {
    std::set<int> turned;
    std::vector<std::pair<double, int>> near;
    const auto read = [&](int l) {
      const Row x = df2_bf16_row(context[static_cast<size_t>(p)], turned, noise, nullptr);
      return cells_at(l, p, one(*k_w[static_cast<size_t>(l)], x, 1024),
                      one(*v_w[static_cast<size_t>(l)], x, 1024));
    };
    df2_bf16_row(context[static_cast<size_t>(p)], turned, kDf2SearchNear, &near);
    out.turned += df2_search(
        near, turned,
        [&] {
          double excess = 0;
          for (int l = 0; l < layers; ++l) excess += read(l).excess;
          return excess;
        },
        kDf2Trials, out.widest_turn);
    for (int l = 0; l < layers; ++l) {
      Cells c = read(l);
      out.cells_taken += c.taken;
      out.cells_apart += c.apart;
      cells[static_cast<size_t>(l)].emplace_back(std::move(c.k), std::move(c.v));
    }
  }

  // The block's inputs: the token's normed embedding, then the mask row (the mask token's).
  const uint16_t* table = reinterpret_cast<const uint16_t*>(m.data("token_embd.weight"));
  const auto embedded = [&](int32_t t) {
    Row x(kW);
    for (int i = 0; i < kW; ++i)
      x[static_cast<size_t>(i)] = bf16_value(table[static_cast<size_t>(t) * kW + i]);
    return rms_norm(x, m.f32("token_embd_norm.weight"), m.embed_eps);
  };
  std::vector<Row> h(8, embedded(mask_token));
  h[0] = embedded(token);
  const Row zero(kW, 0.0);
  for (int l = 0; l < layers; ++l) {
    const float* attn_base = m.f32(blk(l, "attn_conv.base"));
    const float* ffn_base = m.f32(blk(l, "ffn_conv.base"));
    const std::vector<float>& attn_conv = q8(blk(l, "attn_conv.weight"), 576, kW);
    const std::vector<float>& ffn_conv = q8(blk(l, "ffn_conv.weight"), 576, kW);
    const std::vector<float>& q_w = nv(blk(l, "attn_q.weight"), 4096, kW);
    // The engine's rows of the last layer are seen, the earlier ones' are not.
    const bool last = l == layers - 1;
    const Df2Seen& at = last ? theirs : none;
    // One row's 2-tap convolution (taps `first`, first + 1) of x with the row before (none for
    // row 0) under the row's group weights dyn.
    const auto conv_row = [&](const Row& x, const Row* before, const Row& dyn, const float* w, int first) {
      const std::vector<Row> two =
          before != nullptr ? std::vector<Row>{*before, x} : std::vector<Row>{zero, x};
      std::vector<Row> dyns{dyn, dyn};
      Row y = df2_conv(two, dyns, w, first)[1];
      return y;
    };
    // The attention half of row r: the norm's BF16 row, its convolution weights, taps 0 and 1
    // over the normed rows, their BF16 row and the raw q, k and v rows. Where the engine's raw
    // rows are seen and stand apart from these by more than float sums leave, the decisions of
    // the convolution's BF16 row near a midpoint, then those of the norm's, are turned one at a
    // time (kept where the rows come nearer).
    std::vector<Row> n(8), attn_dyn(8), q(8), k(8), v(8);
    for (int r = 0; r < 8; ++r)
      n[static_cast<size_t>(r)] = rms_norm(h[static_cast<size_t>(r)], m.f32(blk(l, "attn_norm.weight")), eps);
    for (int r = 0; r < 8; ++r) {
      const size_t R = static_cast<size_t>(r);
      std::set<int> turned_n, turned_a;
      const auto read = [&] {
        attn_dyn[R] = one(attn_conv, df2_bf16_row(n[R], turned_n, noise, nullptr), 576);
        const Row a = df2_bf16_row(conv_row(n[R], r > 0 ? &n[R - 1] : nullptr, attn_dyn[R], attn_base, 0),
                                   turned_a, noise, nullptr);
        q[R] = one(q_w, a, 4096);
        k[R] = one(*k_w[static_cast<size_t>(l)], a, 1024);
        v[R] = one(*v_w[static_cast<size_t>(l)], a, 1024);
        return df2_far(q[R], at.query, R) + df2_far(k[R], at.keys, R) + df2_far(v[R], at.values, R);
      };
      const auto far = read;
      if (far() > 0) {
        std::vector<std::pair<double, int>> near;
        df2_bf16_row(conv_row(n[R], r > 0 ? &n[R - 1] : nullptr, attn_dyn[R], attn_base, 0), turned_a,
                     kDf2SearchNear, &near);
        out.turned += df2_search(near, turned_a, far, kDf2Trials, out.widest_turn);
        near.clear();
        df2_bf16_row(n[R], turned_n, kDf2SearchNear, &near);
        out.turned += df2_search(near, turned_n, far, kDf2Trials, out.widest_turn);
      }
      read();
      if (last) out.query.push_back(q[R]);
      inkling2_heads::norm_rotate(q[R].data(), 32, m.f32(blk(l, "attn_q_norm.weight")), eps, base,
                                  position + r);
      Cells c = cells_at(l, position + r, k[R], v[R]);
      out.cells_taken += c.taken;
      out.cells_apart += c.apart;
      cells[static_cast<size_t>(l)].emplace_back(std::move(c.k), std::move(c.v));
    }
    // Each row over every cell (the context and the whole block): FP16 queries of
    // q x log2(e) / sqrt(128), the running maximum per 32 positions, FP16 probabilities where
    // they weight the values, the denominator of the unrounded ones. One head of one row, the
    // FP16 decisions in `turned` taken the other way (query value i < 128, probability 128 + j);
    // `near` (when given) receives those within kDf2SearchNear of their midpoints (of the head's
    // largest query value, of the chunk's largest probability, 1).
    const auto& all = cells[static_cast<size_t>(l)];
    const float scale = 1.4426950f / std::sqrt(128.0f);
    const auto head = [&](int r, int hd, const std::set<int>& turned,
                          std::vector<std::pair<double, int>>* near, double* o) {
      const int kh = hd / 4;
      double qf[kDim], qh[kDim], qmax = 0;
      for (int i = 0; i < kDim; ++i) {
        qf[i] = static_cast<float>(
            static_cast<float>(q[static_cast<size_t>(r)][static_cast<size_t>(hd * kDim + i)]) * scale);
        qmax = std::max(qmax, std::fabs(qf[i]));
      }
      for (int i = 0; i < kDim; ++i) {
        double other = 0;
        const double mine = df2_half(qf[i], &other);
        if (near != nullptr && qmax > 0) {
          const double margin = std::fabs(qf[i] - 0.5 * (mine + other)) / qmax;
          if (margin <= kDf2SearchNear) near->push_back({margin, i});
        }
        qh[i] = turned.count(i) != 0 ? other : mine;
      }
      std::vector<double> t(all.size());
      std::map<int64_t, double> chunk;
      for (size_t j = 0; j < all.size(); ++j) {
        double d = 0;
        for (int i = 0; i < kDim; ++i) d += qh[i] * all[j].first[static_cast<size_t>(kh * kDim + i)];
        t[j] = d;
        const auto it = chunk.find(static_cast<int64_t>(j) / 32);
        if (it == chunk.end())
          chunk[static_cast<int64_t>(j) / 32] = d;
        else
          it->second = std::max(it->second, d);
      }
      double top = -INFINITY;
      for (const auto& [c, mx] : chunk) top = std::max(top, mx);
      double z = 0;
      for (int i = 0; i < kDim; ++i) o[i] = 0;
      for (size_t j = 0; j < all.size(); ++j) {
        const double mc = chunk[static_cast<int64_t>(j) / 32];
        const double pr = std::exp2(t[j] - mc);
        double other = 0;
        const double mine = df2_half(pr, &other);
        const int at_j = kDim + static_cast<int>(j);
        if (near != nullptr) {
          const double margin = std::fabs(pr - 0.5 * (mine + other));
          if (margin <= kDf2SearchNear) near->push_back({margin, at_j});
        }
        const double e = (turned.count(at_j) != 0 ? other : mine) * std::exp2(mc - top);
        z += pr * std::exp2(mc - top);
        for (int i = 0; i < kDim; ++i) o[i] += e * all[j].second[static_cast<size_t>(kh * kDim + i)];
      }
      for (int i = 0; i < kDim; ++i) o[i] /= z;
    };
    std::vector<Row> att(8, Row(4096, 0.0));
    each_row(8 * 32, [&](int rh) {
      head(rh / 32, rh % 32, {}, nullptr, att[static_cast<size_t>(rh / 32)].data() + (rh % 32) * kDim);
    });
    // The engine's output rows of the last layer seen: a head standing apart from them by more
    // than float sums leave has its FP16 decisions near a midpoint turned one at a time, nearest
    // first, each kept where the head comes nearer.
    if (last && at.attention_out.size() >= 8 * 4096) {
      std::vector<int> apart;
      std::vector<double> largest(8);
      for (int r = 0; r < 8; ++r) {
        largest[static_cast<size_t>(r)] = df2_row_max(att[static_cast<size_t>(r)]);
        for (int hd = 0; hd < 32; ++hd)
          if (df2_far_values(att[static_cast<size_t>(r)].data() + hd * kDim,
                             at.attention_out.data() + r * 4096 + hd * kDim, kDim,
                             largest[static_cast<size_t>(r)]) > 0)
            apart.push_back(r * 32 + hd);
      }
      std::vector<int> turns(apart.size(), 0);
      std::vector<double> widest(apart.size(), 0.0);
      each_row(static_cast<int>(apart.size()), [&](int a) {
        const int r = apart[static_cast<size_t>(a)] / 32, hd = apart[static_cast<size_t>(a)] % 32;
        double* o = att[static_cast<size_t>(r)].data() + hd * kDim;
        const float* theirs_o = at.attention_out.data() + r * 4096 + hd * kDim;
        std::set<int> turned;
        std::vector<std::pair<double, int>> near;
        head(r, hd, turned, &near, o);
        turns[static_cast<size_t>(a)] = df2_search(
            near, turned,
            [&] {
              head(r, hd, turned, nullptr, o);
              return df2_far_values(o, theirs_o, kDim, largest[static_cast<size_t>(r)]);
            },
            kDf2Trials, widest[static_cast<size_t>(a)]);
        head(r, hd, turned, nullptr, o);
      });
      for (size_t a = 0; a < apart.size(); ++a) {
        out.fp16_turned += turns[a];
        out.widest_fp16_turn = std::max(out.widest_fp16_turn, widest[a]);
      }
    }
    if (last) out.attention = att;
    df2_round_bf16(att, last ? &at.attention_bf16 : nullptr, noise, out.bf16_taken, out.bf16_apart);
    // The output product, taps 2 and 3 of it into the residual.
    const std::vector<Row> o = df2_products(nv(blk(l, "attn_output.weight"), kW, 4096), att, kW);
    const std::vector<Row> oc = df2_conv(o, attn_dyn, attn_base, 2);
    for (int r = 0; r < 8; ++r)
      for (int i = 0; i < kW; ++i)
        h[static_cast<size_t>(r)][static_cast<size_t>(i)] +=
            oc[static_cast<size_t>(r)][static_cast<size_t>(i)];
    // The feed-forward half likewise: its norm, convolution weights (the norm's BF16 decisions
    // near a midpoint turned where the engine's weights are seen and stand apart), taps 0 and 1,
    // the SwiGLU pair over their BF16 row (its decisions turned where the SwiGLU values stand
    // apart from the engine's BF16 ones), the down product, taps 2 and 3 into the residual.
    const std::vector<float>& gate_w = nv(blk(l, "ffn_gate.weight"), ff, kW);
    const std::vector<float>& up_w = nv(blk(l, "ffn_up.weight"), ff, kW);
    const std::vector<float>& down_w = nv(blk(l, "ffn_down.weight"), kW, ff);
    std::vector<Row> n2(8), ffn_dyn(8), s(8);
    for (int r = 0; r < 8; ++r)
      n2[static_cast<size_t>(r)] =
          rms_norm(h[static_cast<size_t>(r)], m.f32(blk(l, "post_attention_norm.weight")), eps);
    for (int r = 0; r < 8; ++r) {
      const size_t R = static_cast<size_t>(r);
      std::set<int> turned_n, turned_c;
      const auto dyn_far = [&] {
        ffn_dyn[R] = one(ffn_conv, df2_bf16_row(n2[R], turned_n, noise, nullptr), 576);
        return df2_far(ffn_dyn[R], at.ffn_dyn, R);
      };
      if (dyn_far() > 0) {
        std::vector<std::pair<double, int>> near;
        df2_bf16_row(n2[R], turned_n, kDf2SearchNear, &near);
        out.turned += df2_search(near, turned_n, dyn_far, kDf2Trials, out.widest_turn);
      }
      dyn_far();
      int64_t taken = 0, apart = 0;
      const auto swiglu = [&] {
        const Row c = df2_bf16_row(conv_row(n2[R], r > 0 ? &n2[R - 1] : nullptr, ffn_dyn[R], ffn_base, 0),
                                   turned_c, noise, nullptr);
        const Row g = one(gate_w, c, ff), u = one(up_w, c, ff);
        std::vector<Row> sv(1, Row(static_cast<size_t>(ff)));
        for (int i = 0; i < ff; ++i) {
          const double gv = g[static_cast<size_t>(i)];
          sv[0][static_cast<size_t>(i)] = u[static_cast<size_t>(i)] * gv / (1.0 + std::exp(-gv));
        }
        std::vector<uint16_t> row_seen;
        if (at.swiglu_bf16.size() >= (R + 1) * static_cast<size_t>(ff))
          row_seen.assign(at.swiglu_bf16.begin() + static_cast<int64_t>(R) * ff,
                          at.swiglu_bf16.begin() + static_cast<int64_t>(R + 1) * ff);
        taken = apart = 0;
        double excess = 0;
        df2_round_bf16(sv, row_seen.empty() ? nullptr : &row_seen, noise, taken, apart, &excess);
        s[R] = std::move(sv[0]);
        return excess;
      };
      if (swiglu() > 0) {
        std::vector<std::pair<double, int>> near;
        df2_bf16_row(conv_row(n2[R], r > 0 ? &n2[R - 1] : nullptr, ffn_dyn[R], ffn_base, 0), turned_c,
                     kDf2SearchNear, &near);
        out.turned += df2_search(near, turned_c, swiglu, kDf2Trials, out.widest_turn);
      }
      swiglu();
      out.bf16_taken += taken;
      out.bf16_apart += apart;
    }
    const std::vector<Row> d = df2_products(down_w, s, kW);
    const std::vector<Row> dc = df2_conv(d, ffn_dyn, ffn_base, 2);
    for (int r = 0; r < 8; ++r)
      for (int i = 0; i < kW; ++i)
        h[static_cast<size_t>(r)][static_cast<size_t>(i)] +=
            dc[static_cast<size_t>(r)][static_cast<size_t>(i)];
  }
  out.hidden = h;

  // The head: rows 1 .. drafts normed, as E2M1 codes under E4M3 scales per 16 and a row scale,
  // against the target's head as NVFP4 values.
  static_assert(kW % 16 == 0, "16-value groups");
  if (!m.df2_head_made || m.df2_head_listed != m.listed) {
    std::vector<float> q8v = df2_q8_values(m.head_q8.data(), m.V, kW);
    if (!m.listed.empty()) {
      // The listed rows in list order, the matrix scale theirs.
      std::vector<float> rows(m.listed.size() * kW);
      for (size_t i = 0; i < m.listed.size(); ++i)
        std::copy_n(q8v.begin() + static_cast<int64_t>(m.listed[i]) * kW, kW,
                    rows.begin() + static_cast<int64_t>(i) * kW);
      q8v = std::move(rows);
    }
    m.df2_head_values = df2_nvfp4(q8v, static_cast<int64_t>(q8v.size() / kW), kW);
    m.df2_head_listed = m.listed;
    m.df2_head_made = true;
  }
  const std::vector<float>& head_values = m.df2_head_values;
  const int head_rows = m.listed.empty() ? m.V : static_cast<int>(m.listed.size());
  for (int r = 1; r <= drafts && r < 8; ++r) {
    const Row z = rms_norm(h[static_cast<size_t>(r)], m.f32("dflash2.norm.weight"), eps);
    out.normed.push_back(z);
    const size_t k = static_cast<size_t>(r - 1);
    const bool given = theirs.head_codes.size() >= (k + 1) * kW &&
                       theirs.head_scales.size() >= (k + 1) * (kW / 16) && theirs.head_row_scales.size() > k;
    float amax = 0;
    for (double x : z) amax = std::max(amax, std::fabs(static_cast<float>(x)));
    const float global = amax / 2688.0f;
    Row act(kW, 0.0);
    for (int grp = 0; grp < kW / 16; ++grp) {
      float gm = 0;
      for (int i = 0; i < 16; ++i)
        gm = std::max(gm, std::fabs(static_cast<float>(z[static_cast<size_t>(16 * grp + i)])));
      if (!(global > 0)) break;
      const float quotient = gm / 6.0f / global;
      float sc = static_cast<float>(round_e4m3(quotient));
      if (given) {
        const double e = e4m3_value(theirs.head_scales[k * (kW / 16) + static_cast<size_t>(grp)]);
        if (e != sc) {
          // The scale's two neighbours stand one E4M3 step apart: taken within the noise (of the
          // row's largest value) of their midpoint, in the quotient's units.
          if (std::fabs(quotient - 0.5 * (e + sc)) <= noise * amax / 6.0 / global) {
            ++out.codes_taken;
            sc = static_cast<float>(e);
          } else {
            ++out.codes_apart;
          }
        }
      }
      const float step = sc * global;
      for (int i = 0; i < 16; ++i) {
        const size_t at = static_cast<size_t>(16 * grp + i);
        const float v = static_cast<float>(z[at]);
        const double ratio = step > 0 ? static_cast<double>(v) / step : 0.0;
        double c = step > 0 ? round_e2m1(static_cast<float>(v / step)) : 0.0;
        if (given && step > 0) {
          static const double e2m1[16] = {0, 0.5, 1, 1.5, 2, 3, 4, 6, -0.0, -0.5, -1, -1.5, -2, -3, -4, -6};
          const double e = e2m1[theirs.head_codes[k * kW + at] & 15];
          if (e != c) {
            // Within the noise (of the row's largest value, in steps) of the two codes' midpoint.
            if (std::fabs(ratio - 0.5 * (e + c)) <= noise * amax / step) {
              ++out.codes_taken;
              c = e;
            } else {
              ++out.codes_apart;
            }
          }
        }
        act[at] = c * step;
      }
    }
    Row logits(static_cast<size_t>(head_rows), 0.0);
    each_row(head_rows, [&](int t) {
      const float* w = head_values.data() + static_cast<size_t>(t) * kW;
      double s = 0;
      for (int i = 0; i < kW; ++i) s += static_cast<double>(w[i]) * act[static_cast<size_t>(i)];
      logits[static_cast<size_t>(t)] = s;
    });
    out.logits.push_back(std::move(logits));
  }
  return out;
}

}  // namespace trevik::test

namespace trevik::test {

bool Inkling2Reference::set_dflash2_target(std::vector<uint8_t> head_q8,
                                           const std::vector<uint16_t>& embedding, const std::vector<float>& norm,
                                           double eps) {
  Impl& m = *impl_;
  const size_t V = static_cast<size_t>(m.V);
  if (head_q8.size() != V * (kW / 32) * 34 || embedding.size() != V * kW || norm.size() != kW) return false;
  m.head_q8 = std::move(head_q8);
  m.df2_head_made = false;  // the head's values kept for the blocks are the old head's
  std::vector<uint8_t>& table = m.bytes["token_embd.weight"];
  table.resize(embedding.size() * 2);
  std::memcpy(table.data(), embedding.data(), table.size());
  std::vector<uint8_t>& weights = m.bytes["token_embd_norm.weight"];
  weights.resize(norm.size() * 4);
  std::memcpy(weights.data(), norm.data(), weights.size());
  m.embed_eps = eps;
  return true;
}

void Inkling2Reference::keep_dflash2_values(bool keep) {
  impl_->df2_keep = keep;
  if (keep) return;
  impl_->df2_values.clear();
  impl_->df2_head_values.clear();
  impl_->df2_head_made = false;
}

void Inkling2Reference::set_draft_vocab(std::vector<int32_t> ids) {
  Impl& m = *impl_;
  m.listed = std::move(ids);
  m.listed_pred.clear();
  m.listed_succ.clear();
  m.listed_map.assign(static_cast<size_t>(m.V), -1);
  const uint16_t* pred = reinterpret_cast<const uint16_t*>(m.data("dflash2.selector.pred"));
  const uint16_t* succ = reinterpret_cast<const uint16_t*>(m.data("dflash2.selector.succ"));
  for (size_t i = 0; i < m.listed.size(); ++i) {
    const int32_t t = m.listed[i];
    m.listed_map[static_cast<size_t>(t)] = static_cast<int32_t>(i);
    m.listed_pred.insert(m.listed_pred.end(), pred + static_cast<size_t>(t) * 256,
                         pred + static_cast<size_t>(t + 1) * 256);
    m.listed_succ.insert(m.listed_succ.end(), succ + static_cast<size_t>(t) * 256,
                         succ + static_cast<size_t>(t + 1) * 256);
  }
}

Inkling2Reference::Df2Picks Inkling2Reference::dflash2_picks(const Df2Block& block, int32_t token,
                                                             const Df2PickSeen* seen, double noise,
                                                             double window) {
  Impl& m = *impl_;
  Df2Picks out;
  const int rows = static_cast<int>(std::min(block.normed.size(), block.logits.size()));
  const int V = m.V;
  constexpr int32_t kInvalid = 2147483647;
  constexpr int kBlocks = kW / 32;
  const double cap = df2_number(m.file, "logit_softcap", 30.0);
  const auto capped = [&](double x) { return cap > 0 ? cap * std::tanh(x / cap) : x; };
  const Df2PickSeen none;
  const Df2PickSeen& theirs = seen != nullptr ? *seen : none;
  const uint16_t* hidden_w = reinterpret_cast<const uint16_t*>(m.data("dflash2.selector.hidden.weight"));
  const uint16_t* pred = reinterpret_cast<const uint16_t*>(m.data("dflash2.selector.pred"));
  const uint16_t* succ = reinterpret_cast<const uint16_t*>(m.data("dflash2.selector.succ"));
  const auto valid = [&](int32_t id) { return id >= 0 && id < V; };
  // The head's rows: the listed tokens (a logit a list position) or the whole vocabulary.
  const bool listed = !m.listed.empty();
  const int n = listed ? static_cast<int>(m.listed.size()) : V;
  const auto token_of = [&](int32_t at) { return listed ? m.listed[static_cast<size_t>(at)] : at; };
  const auto row_of = [&](int32_t id) {
    return !valid(id) ? -1 : listed ? m.listed_map[static_cast<size_t>(id)] : id;
  };
  // A selector table's row of a token as the drafter lays them out: a listed token's row of the
  // cut-down table, any other token's row of the whole one.
  const auto table_row = [&](bool second, int32_t id) -> const uint16_t* {
    const int32_t r = listed ? m.listed_map[static_cast<size_t>(id)] : -1;
    if (r >= 0) return (second ? m.listed_succ.data() : m.listed_pred.data()) + static_cast<size_t>(r) * 256;
    return (second ? succ : pred) + static_cast<size_t>(id) * 256;
  };
  // Larger value first, equal values the lower id.
  const auto ahead = [](double av, int32_t ak, double bv, int32_t bk) {
    return av > bv || (av == bv && ak < bk);
  };

  int32_t prev = token;
  bool walking = true;
  for (int r = 0; r < rows; ++r) {
    const Row& z = block.normed[static_cast<size_t>(r)];
    const Row& logits = block.logits[static_cast<size_t>(r)];
    const double zmax = df2_row_max(z);
    double lmax = 0;
    for (double v : logits) lmax = std::max(lmax, std::fabs(v));

    // The row's Q8_1 blocks: each block's scale and codes, the engine's where it rounded a value
    // within the noise of a midpoint the other way.
    const bool q8_seen = theirs.draft_q8.size() >= static_cast<size_t>(r + 1) * kBlocks * 36;
    std::vector<double> dx(kBlocks);
    std::vector<int> codes(kW);
    for (int b = 0; b < kBlocks; ++b) {
      double a = 0;
      for (int i = 0; i < 32; ++i) a = std::max(a, std::fabs(z[static_cast<size_t>(32 * b + i)]));
      const uint8_t* blk =
          q8_seen ? theirs.draft_q8.data() + (static_cast<size_t>(r) * kBlocks + b) * 36 : nullptr;
      const double d = a / 127;
      double dh = round_half(d);
      if (blk != nullptr) {
        uint16_t bits;
        std::memcpy(&bits, blk, 2);
        const double e = half_value(bits);
        if (e != dh) {
          if (std::fabs(d - 0.5 * (e + dh)) <= noise * zmax / 127) {
            ++out.q8_taken;
            dh = e;
          } else {
            ++out.q8_apart;
          }
        }
      }
      dx[static_cast<size_t>(b)] = dh;
      for (int i = 0; i < 32; ++i) {
        const double ratio = a > 0 ? z[static_cast<size_t>(32 * b + i)] / d : 0.0;
        int c = static_cast<int>(std::max(-127.0, std::min(127.0, std::round(ratio))));
        if (blk != nullptr) {
          const int e = static_cast<int8_t>(blk[4 + i]);
          if (e != c) {
            if (std::abs(e - c) == 1 && std::fabs(ratio - 0.5 * (e + c)) <= noise * zmax / d) {
              ++out.q8_taken;
              c = e;
            } else {
              ++out.q8_apart;
            }
          }
        }
        codes[static_cast<size_t>(32 * b + i)] = c;
      }
    }
    const auto exact = [&](int32_t t) {
      const uint8_t* w = m.head_q8.data() + static_cast<size_t>(t) * kBlocks * 34;
      double s = 0;
      for (int b = 0; b < kBlocks; ++b) {
        uint16_t h;
        std::memcpy(&h, w + 34 * b, 2);
        int64_t dot = 0;
        for (int i = 0; i < 32; ++i)
          dot += static_cast<int8_t>(w[34 * b + 2 + i]) * codes[static_cast<size_t>(32 * b + i)];
        s += half_value(h) * dx[static_cast<size_t>(b)] * static_cast<double>(dot);
      }
      return s;
    };

    // The search: each part's best 16 by logit (ties to the lower row), the best 64 of them
    // merged by logit and token id; the engine's members at the cut taken where their logits
    // stand within the window of it.
    const int parts = (n + 4095) / 4096;
    std::vector<std::pair<double, int32_t>> merged;
    for (int p = 0; p < parts; ++p) {
      std::vector<std::pair<double, int32_t>> part;
      for (int32_t t = p * 4096; t < std::min(n, (p + 1) * 4096); ++t)
        if (!std::isnan(logits[static_cast<size_t>(t)])) part.push_back({logits[static_cast<size_t>(t)], t});
      std::sort(part.begin(), part.end(),
                [&](const auto& x, const auto& y) { return ahead(x.first, x.second, y.first, y.second); });
      part.resize(std::min<size_t>(16, part.size()));
      for (const auto& e : part) merged.push_back({e.first, token_of(e.second)});
    }
    std::sort(merged.begin(), merged.end(),
              [&](const auto& x, const auto& y) { return ahead(x.first, x.second, y.first, y.second); });
    if (merged.size() > 64) merged.resize(64);
    std::vector<int32_t> pool;
    for (const auto& e : merged) pool.push_back(e.second);
    {
      // The lead of the last member over the best entry left out (of the row's largest logit).
      double left = -INFINITY;
      for (int32_t t = 0; t < n; ++t)
        if (std::find(pool.begin(), pool.end(), token_of(t)) == pool.end())
          left = std::max(left, logits[static_cast<size_t>(t)]);
      out.cut_gap.push_back(!merged.empty() && std::isfinite(left) && lmax > 0
                                ? (merged.back().first - left) / lmax
                                : 1.0);
    }
    const bool cands_seen = theirs.candidates.size() >= static_cast<size_t>(r + 1) * 16;
    if (cands_seen) {
      const double cut = merged.empty() ? 0 : merged.back().first;
      for (int i = 0; i < 16; ++i) {
        const int32_t e = theirs.candidates[static_cast<size_t>(r) * 16 + i];
        if (!valid(e) || std::find(pool.begin(), pool.end(), e) != pool.end()) continue;
        // An engine candidate outside the pool: taken in place of the pool's last member the
        // engine did not choose, when both stand within the window of the cut.
        auto last = pool.end();
        for (auto it = pool.begin(); it != pool.end(); ++it) {
          bool chosen = false;
          for (int j = 0; j < 16; ++j)
            chosen = chosen || theirs.candidates[static_cast<size_t>(r) * 16 + j] == *it;
          if (!chosen) last = it;
        }
        if (last != pool.end() && row_of(e) >= 0 &&
            std::fabs(logits[static_cast<size_t>(row_of(e))] - cut) <= window * lmax &&
            std::fabs(logits[static_cast<size_t>(row_of(*last))] - cut) <= window * lmax) {
          ++out.members_taken;
          *last = e;
        } else {
          ++out.members_apart;
        }
      }
    }

    // The pool rescored exactly and ranked; the engine's order taken between scores within the
    // window of the row's largest.
    std::vector<std::pair<double, int32_t>> ranked;
    for (int32_t t : pool) ranked.push_back({exact(t), t});
    std::sort(ranked.begin(), ranked.end(),
              [&](const auto& x, const auto& y) { return ahead(x.first, x.second, y.first, y.second); });
    double smax = 0;
    for (const auto& e : ranked) smax = std::max(smax, std::fabs(e.first));
    ranked.resize(std::min<size_t>(16, ranked.size()));
    if (cands_seen)
      for (size_t i = 0; i < ranked.size(); ++i) {
        const int32_t e = theirs.candidates[static_cast<size_t>(r) * 16 + i];
        if (e == ranked[i].second) continue;
        size_t j = i + 1;
        while (j < ranked.size() && ranked[j].second != e) ++j;
        if (j < ranked.size() && ranked[i].first - ranked[j].first <= window * smax) {
          ++out.order_taken;
          std::swap(ranked[i], ranked[j]);
        } else {
          ++out.order_apart;
        }
      }
    std::vector<int32_t> ids(16, kInvalid);
    std::vector<double> scores(16, -INFINITY);
    for (size_t i = 0; i < ranked.size(); ++i) {
      ids[i] = ranked[i].second;
      scores[i] = ranked[i].first;
    }
    out.largest_score.push_back(smax);

    // The rest mass of the capped logits.
    double M = -INFINITY;
    for (double v : logits) M = std::max(M, capped(v));
    double S = 0;
    for (double v : logits) S += std::exp(capped(v) - M);
    double R = S;
    for (int i = 0; i < 16; ++i)
      if (valid(ids[static_cast<size_t>(i)]))
        R -= std::exp(capped(logits[static_cast<size_t>(row_of(ids[static_cast<size_t>(i)]))]) - M);
    R = std::max(R, 0.0);
    out.rest.push_back({M, R, S});

    // The selector's row from the BF16 draft row (the engine's values taken at their midpoints).
    std::vector<Row> zb{z};
    std::vector<uint16_t> bf_row;
    if (theirs.draft_bf16.size() >= static_cast<size_t>(r + 1) * kW)
      bf_row.assign(theirs.draft_bf16.begin() + static_cast<int64_t>(r) * kW,
                    theirs.draft_bf16.begin() + static_cast<int64_t>(r + 1) * kW);
    df2_round_bf16(zb, bf_row.empty() ? nullptr : &bf_row, noise, out.bf16_taken, out.bf16_apart);
    Row q(256, 0.0);
    for (int k = 0; k < 256; ++k) {
      double s = 0;
      for (int i = 0; i < kW; ++i)
        s += bf16_value(hidden_w[static_cast<size_t>(k) * kW + i]) * zb[0][static_cast<size_t>(i)];
      q[static_cast<size_t>(k)] = s;
    }
    out.selector.push_back(q);
    out.ids.push_back(ids);
    out.scores.push_back(scores);

    // The walk's step.
    // Carrying on from the engine's selector row and exact scores where seen (each held to this
    // forward's own above), so that the walk differs from the engine's by its own arithmetic only.
    Row qw = q;
    if (theirs.selector.size() >= static_cast<size_t>(r + 1) * 256)
      for (int k = 0; k < 256; ++k)
        qw[static_cast<size_t>(k)] = theirs.selector[static_cast<size_t>(r) * 256 + k];
    std::vector<double> walk(16, -INFINITY);
    for (int w = 0; w < 16; ++w) {
      const int32_t id = ids[static_cast<size_t>(w)];
      if (!valid(id)) continue;
      double bil = 0;
      if (valid(prev)) {
        const uint16_t* a = table_row(false, prev);
        const uint16_t* b = table_row(true, id);
        for (int k = 0; k < 256; ++k) bil += qw[static_cast<size_t>(k)] * bf16_value(a[k]) * bf16_value(b[k]);
      }
      double sc = scores[static_cast<size_t>(w)];
      if (cands_seen && theirs.scores.size() >= static_cast<size_t>(r + 1) * 16 &&
          theirs.candidates[static_cast<size_t>(r) * 16 + w] == id)
        sc = theirs.scores[static_cast<size_t>(r) * 16 + w];
      walk[static_cast<size_t>(w)] = bil + sc;
    }
    int best = 0;
    double wmax = 0;
    for (int w = 0; w < 16; ++w) {
      if (ahead(walk[static_cast<size_t>(w)], ids[static_cast<size_t>(w)], walk[static_cast<size_t>(best)],
                ids[static_cast<size_t>(best)]))
        best = w;
      if (valid(ids[static_cast<size_t>(w)])) wmax = std::max(wmax, std::fabs(walk[static_cast<size_t>(w)]));
    }
    double second = -INFINITY;
    for (int w = 0; w < 16; ++w)
      if (w != best && valid(ids[static_cast<size_t>(w)]))
        second = std::max(second, walk[static_cast<size_t>(w)]);
    out.walk.push_back(walk);
    out.walk_gap.push_back(
        wmax > 0 && std::isfinite(second) ? (walk[static_cast<size_t>(best)] - second) / wmax : 1.0);
    if (walking && static_cast<size_t>(r) < theirs.picks.size()) {
      const int32_t e = theirs.picks[static_cast<size_t>(r)];
      if (e != ids[static_cast<size_t>(best)]) {
        int w = 0;
        while (w < 16 && ids[static_cast<size_t>(w)] != e) ++w;
        if (w < 16 && walk[static_cast<size_t>(best)] - walk[static_cast<size_t>(w)] <= window * wmax) {
          ++out.picks_taken;
          best = w;
        } else {
          ++out.picks_apart;
        }
      }
    }
    const int32_t pick = ids[static_cast<size_t>(best)];
    const double top = capped(walk[static_cast<size_t>(best)]);
    double mm = top, rest = 0;
    if (std::isfinite(M) && R > 0) {
      mm = std::max(top, M);
      rest = R * std::exp(M - mm);
    }
    double Z = rest;
    for (int w = 0; w < 16; ++w)
      if (valid(ids[static_cast<size_t>(w)])) Z += std::exp(capped(walk[static_cast<size_t>(w)]) - mm);
    out.tokens.push_back(pick);
    out.probs.push_back(valid(pick) ? std::exp(top - mm) / Z : 0.0);
    if (walking && valid(pick))
      ++out.kept;
    else
      walking = false;
    prev = pick;
  }
  return out;
}

}  // namespace trevik::test
