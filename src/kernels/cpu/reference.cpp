/*
 * Converts rows of floats to packed quantized blocks and back, in plain loops whose byte offsets
 * spell out the layout of each format. An encoder finds a block's scale, and for some formats a
 * min, from its extremes or by a least-squares search, stores that header, then packs one small
 * code per value. The matching decoder reads the same offsets, so the two halves of a pair must
 * change together. The K encoders and the FP4 ones choose their final codes against the scale as
 * stored, after its rounding, because that is what the decoder multiplies by. Block loops run over
 * n divided by the block size, so a remainder of n is left untouched. The functions share no
 * mutable state, just constant tables of E4M3 values.
 */
#include "kernels/cpu/reference.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "kernels/cpu/scalar_numbers.h"

namespace trevik::kernels::cpu::reference {

namespace {

// Fields sit at offsets with no alignment (blocks of 17, 22 or 110 bytes follow each other
// directly), so they are copied with memcpy; reading through a cast pointer would break alignment
// and aliasing rules. Bytes keep the host's order.
std::uint16_t load_u16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void store_u16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }
std::uint32_t load_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void store_u32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
void store_f32(std::uint8_t* p, float v) { std::memcpy(p, &v, 4); }

float half_at(const std::uint8_t* p) { return half_to_float(load_u16(p)); }

// std::roundf (halves away from zero) without the library call where the truncation to int
// is exact; NaN and magnitudes from 2^23 up (already integers) take roundf itself. The
// magnitude's fraction is exact and its carry a 0 or 1, with no branch on the data.
float round_half_away(float v) {
  const float a = std::fabs(v);
  // The comparison is negated on purpose: NaN fails it and so takes the roundf path, where a plain
  // a >= 2^23 test would let NaN reach the int conversion.
  if (!(a < 0x1p23f)) return std::roundf(v);
  // For -2.5, t is 2, the fraction 0.5 adds 1, and copysign gives -3. Testing the fraction, not
  // truncating a + 0.5, keeps the float just below 0.5 at 0, since that sum would round up to 1.
  const float t = static_cast<float>(static_cast<std::int32_t>(a));
  return std::copysign(t + static_cast<float>(a - t >= 0.5f), v);
}

int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

constexpr float half_max = 65504.0f;

// The 6-bit scale and min of sub-block j of a Q4_K / Q5_K block.
void k_scale_min(const std::uint8_t* b, int j, int* sc, int* mn) {
  // Eight scales and eight mins share 12 bytes. Bytes 0-3 hold scales 0-3 and bytes 4-7 mins 0-3
  // in their low six bits; bytes 8-11 hold the low nibbles of scales and mins 4-7, whose top two
  // bits sit in the spare high bits of bytes 0-3 and 4-7. Scale 5 with value 45 is 13 in the low
  // nibble of byte 9 and 2 in the top of byte 1.
  if (j < 4) {
    *sc = b[j] & 63;
    *mn = b[j + 4] & 63;
  } else {
    *sc = (b[j + 4] & 0x0F) | ((b[j - 4] >> 6) << 4);
    *mn = (b[j + 4] >> 4) | ((b[j] >> 6) << 4);
  }
}

// Inverse of k_scale_min. Inputs must be at most 63, or their upper bits run into the fields of a
// neighbour.
void k_pack_scale_min(std::uint8_t* b, const std::uint8_t* sc, const std::uint8_t* mn) {
  std::memset(b, 0, 12);
  // The rising order matters: entries 0-3 assign whole bytes, and entries 4-7 then OR their top
  // bits into those bytes. The other way round, the assignments would wipe the bits.
  for (int j = 0; j < 8; ++j) {
    if (j < 4) {
      b[j] = static_cast<std::uint8_t>(sc[j]);
      b[j + 4] = static_cast<std::uint8_t>(mn[j]);
    } else {
      b[j + 4] = static_cast<std::uint8_t>((sc[j] & 0x0F) | ((mn[j] & 0x0F) << 4));
      b[j - 4] = static_cast<std::uint8_t>(b[j - 4] | ((sc[j] >> 4) << 6));
      b[j] = static_cast<std::uint8_t>(b[j] | ((mn[j] >> 4) << 6));
    }
  }
}

// Signed 6-bit scale i (as stored, 0..63) of a Q3_K block.
int q3_scale(const std::uint8_t* b, int i) {
  // Sixteen 6-bit scales lie in 12 bytes as four columns of four rows. Bytes 0-7 hold the low
  // nibbles and bytes 8-11 the top two bits, one byte per column. Scale 9 is column 1, row 2: its
  // low part is the high nibble of byte 1, its high part bits 4-5 of byte 9. Callers subtract 32
  // to get the signed value.
  const int j = i & 3;
  const int row = i >> 2;
  int low;
  if (row == 0) low = b[j] & 0x0F;
  else if (row == 1) low = b[4 + j] & 0x0F;
  else if (row == 2) low = b[j] >> 4;
  else low = b[4 + j] >> 4;
  const int high = (b[8 + j] >> (2 * row)) & 3;
  return low | (high << 4);
}

// Inverse of q3_scale, for entries of at most 63. Since fields are merged by OR, the bytes have to
// start at zero, and the order of the scales then does not matter.
void q3_pack_scales(std::uint8_t* b, const std::uint8_t* s) {
  std::memset(b, 0, 12);
  for (int i = 0; i < 16; ++i) {
    const int j = i & 3;
    const int row = i >> 2;
    const int low = s[i] & 0x0F;
    const int high = s[i] >> 4;
    if (row == 0) b[j] = static_cast<std::uint8_t>(b[j] | low);
    else if (row == 1) b[4 + j] = static_cast<std::uint8_t>(b[4 + j] | low);
    else if (row == 2) b[j] = static_cast<std::uint8_t>(b[j] | (low << 4));
    else b[4 + j] = static_cast<std::uint8_t>(b[4 + j] | (low << 4));
    b[8 + j] = static_cast<std::uint8_t>(b[8 + j] | (high << (2 * row)));
  }
}

// The first index k of a nondecreasing v[0..n) whose |v[k] - t| (as float
// arithmetic rounds it) is least, for t not NaN, given above = the first index
// with v[above] > t (n when none): what a scan from the front with a strict "<"
// finds. Left of `above` the rounded errors do not grow with k and from it on
// they do not shrink, so the least one is at one of the two neighbours of t;
// rounding can make earlier codes tie with it, so the search walks back over
// equal errors.
int first_nearest(const float* v, int n, int above, float t) {
  if (above == 0) return 0;
  int best = above - 1;
  const float err = t - v[best];
  // The strict comparison sends an exact midpoint to the lower index: among the E4M3 values, 432
  // lies halfway between 416 and 448 and gets 416. With above == n there is no upper neighbour to
  // read and the last entry stays the candidate.
  if (above < n && v[above] - t < err) return above;
  while (best > 0 && t - v[best - 1] == err) --best;
  return best;
}

// Values of the positive E4M3 codes 0x00..0x7E (0x7F is not a number), rising.
const auto e4m3_positive = [] {
  std::array<float, 127> v{};
  for (int c = 0; c < 127; ++c) v[static_cast<std::size_t>(c)] = e4m3_to_float(static_cast<std::uint8_t>(c));
  return v;
}();

// The last positive E4M3 code whose value is at most a (finite, a >= 0): below
// 2^-6 the codes step by 2^-9; above it a code is a's exponent and its top
// three mantissa bits; 448 and more give 0x7E.
int e4m3_floor_code(float a) {
  if (a < 0x1p-6f) return static_cast<int>(a * 512.0f);
  // This cap has to come before the bit arithmetic: 480 has exponent 8 and top mantissa bits 111,
  // which would assemble to 0x7F, a code that is not a number.
  if (a >= 448.0f) return 0x7E;
  const std::uint32_t bits = float_bits(a);
  // For 3.3 the exponent is 1 and the top mantissa bits are 5, so the code is (8 << 3) | 5 = 0x45,
  // with value 3.25. At 2^-6 the formula gives 8, directly after the codes 0-7 of the range below.
  const int e = static_cast<int>(bits >> 23) - 127;
  return ((e + 7) << 3) | static_cast<int>((bits >> 20) & 7u);
}

// The first positive E4M3 code whose value is nearest to a. NaN and infinities
// are equally far from every code, so they get code 0, as does any a below 0.
int nearest_e4m3(float a) {
  if (!std::isfinite(a) || a < 0.0f) return 0;
  return first_nearest(e4m3_positive.data(), 127, e4m3_floor_code(a) + 1, a);
}

// nearest_e4m3 for the magnitudes a[0..4) at once. The code at or below a
// finite a >= 0 and its neighbours come from a's bits: from 2^-6 up a code is
// a's float with the mantissa cut to three bits, and one step up or down is
// one unit of the third mantissa bit (2^-6 itself steps down to 7 x 2^-9);
// below 2^-6 the codes step by 2^-9; 448 and more sit at 0x7E. A lane whose
// error ties the code before its neighbour (rare) is left to nearest_e4m3's
// walk back.
void nearest_e4m3_x4(const float* a, int* codes) {
  typedef float f4 __attribute__((vector_size(16)));
  typedef int i4 __attribute__((vector_size(16)));
  typedef unsigned u4 __attribute__((vector_size(16)));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  f4 t;
  std::memcpy(&t, a, sizeof t);
  // Vector comparisons yield -1 in lanes that hold and 0 elsewhere, so they serve as bit masks.
  // NaN fails both tests and infinity the second; those lanes are computed like the others and
  // cleared to code 0 at the end.
  const i4 valid = (t >= 0.0f) & (t < inf);
  const u4 bits = reinterpret_cast<u4>(t);
  // From 2^-6 to below 448.
  const u4 cut = bits & 0xFFF00000u;
  // The shift leaves the biased exponent followed by three mantissa bits; 960 is (127 - 7) x 8,
  // the difference between the two exponent biases. For 3.3 this is 1029 - 960 = 69, the same 0x45
  // that e4m3_floor_code finds.
  i4 code = reinterpret_cast<i4>(bits >> 20) - 960;
  f4 lo = reinterpret_cast<f4>(cut);
  // Adding one unit of the third mantissa bit carries into the exponent when the bits are 111, so
  // 1.875 steps to 2.0 with no special case.
  f4 hi = reinterpret_cast<f4>(cut + 0x00100000u);
  f4 prev = reinterpret_cast<f4>(cut - 0x00100000u);
  // By its bits alone 2^-6 would step down to 7.5 x 2^-9, which is no code's value, so the true
  // predecessor is put in by hand.
  prev = code == 8 ? f4{} + 7 * 0x1p-9f : prev;
  // Below 2^-6.
  const i4 small = t < 0x1p-6f;
  // Lanes outside the small range become 0 before the conversion to int, because converting NaN or
  // a huge float to int has no defined result.
  const f4 clipped = small ? t : f4{} + 0.0f;
  const i4 sub = __builtin_convertvector(clipped * 512.0f, i4);
  const f4 sub_lo = __builtin_convertvector(sub, f4) * 0x1p-9f;
  code = small ? sub : code;
  lo = small ? sub_lo : lo;
  hi = small ? sub_lo + 0x1p-9f : hi;
  // Code 0 has no predecessor. A NaN there equals nothing, so the tie test below cannot fire for
  // it.
  prev = small ? (sub == 0 ? f4{} + nan : sub_lo - 0x1p-9f) : prev;
  // 448 and more.
  const i4 top = t >= 448.0f;
  code = top ? i4{} + 0x7E : code;
  lo = top ? f4{} + 448.0f : lo;
  // An infinite upper neighbour is no nearer to a finite value than 448 is, which pins these lanes
  // at 0x7E.
  hi = top ? f4{} + inf : hi;
  prev = top ? f4{} + 416.0f : prev;
  const f4 err = t - lo;
  const i4 up = (hi - t) < err;
  // A tie counts just where the lower code was kept, since a strictly nearer upper code leaves
  // nothing to walk back from. One tied lane sends all four through the scalar search, which gives
  // the untied lanes the same codes.
  const i4 tie = ~up & (t - prev == err) & valid;
  if (tie[0] | tie[1] | tie[2] | tie[3]) {
    for (int k = 0; k < 4; ++k) codes[k] = nearest_e4m3(a[k]);
    return;
  }
  // up is -1 where the upper neighbour won, so subtracting it adds one to the code.
  const i4 out = (code - up) & valid;
  std::memcpy(codes, &out, sizeof out);
}

// The magnitudes of an FP4 block under scale s: fp4_values[c] * s at index
// c + 1 for c in 0..7, framed by a NaN (equal to nothing) and an infinity (no
// finite value is nearer to it), so that both neighbours of any code can be read.
using Fp4Magnitudes = std::array<float, 10>;

Fp4Magnitudes fp4_magnitudes(float s) {
  Fp4Magnitudes m{};
  m[0] = std::numeric_limits<float>::quiet_NaN();
  for (int c = 0; c < 8; ++c) m[static_cast<std::size_t>(c + 1)] = static_cast<float>(fp4_values[c]) * s;
  m[9] = std::numeric_limits<float>::infinity();
  return m;
}

// The first FP4 code c (0..15) whose fp4_values[c] * s is nearest to x, for a
// finite scale s >= 0 (the products may overflow to infinity); m is
// fp4_magnitudes(s). The codes of x's own sign hold the nearest value; a code
// of the other sign can only tie with it when the nearest error is |x| itself,
// which code 0 has first. NaN and infinite x are no nearer to any code than to
// code 0. The choice of first_nearest, made without branches on the data
// (their outcomes are as random as the values) except the rare walk back over
// tied errors. fp4_values[0] * s = 0 <= |x|, so the code below always exists.
int nearest_fp4(const Fp4Magnitudes& m, float x) {
  if (!std::isfinite(x)) return 0;
  const float* v = m.data() + 1;
  const float t = std::fabs(x);
  int above = 0;
  // The values rise, so counting those at or below t gives the index of the first one above it.
  // Under a zero scale all eight products are 0 and count: k becomes 7, the infinity at v[8]
  // loses, and the walk back over equal errors ends at code 0.
  for (int c = 0; c < 8; ++c) above += v[c] <= t ? 1 : 0;
  int k = above - 1;
  const float err = t - v[k];
  const bool up = v[above] - t < err;
  // The single & evaluates both sides without a branch. That makes v[k - 1] a read at index -1
  // when k is 0, which lands on the NaN in m[0] and compares unequal.
  if (!up & (t - v[k - 1] == err)) {
    while (k > 0 && t - v[k - 1] == err) --k;
  }
  k = up ? above : k;
  const bool neg = x < 0.0f;
  // A negative x whose best error is |x| itself is as near to zero, and code 0 comes before the
  // negative codes 8-15. Other negatives add 8, so magnitude code 3 becomes 11.
  const bool tie_with_zero = std::fabs(v[k] - t) == t;
  const int code = k + (neg ? 8 : 0);
  return (neg & tie_with_zero) ? 0 : code;
}

// nearest_fp4 for x[0..n), n a multiple of 4, four lanes at a time: the
// neighbours below and above |x| and the one before them are picked by
// compares instead of loads at a counted index. A lane whose error ties the
// code before its neighbour (rare) is left to nearest_fp4's walk back.
void nearest_fp4_codes(const Fp4Magnitudes& m, const float* x, int n, int* codes) {
  typedef float f4 __attribute__((vector_size(16)));
  typedef int i4 __attribute__((vector_size(16)));
  const float* v = m.data() + 1;
  const float inf = std::numeric_limits<float>::infinity();
  for (int i = 0; i < n; i += 4) {
    f4 xs;
    std::memcpy(&xs, x + i, sizeof xs);
    const f4 t = reinterpret_cast<f4>(reinterpret_cast<i4>(xs) & 0x7FFFFFFF);
    // NaN and infinity fail this test; the mask both keeps them from triggering the scalar path
    // and forces their code to 0 at the end.
    const i4 finite = t < inf;
    // The magnitudes rise and are never NaN, so the codes at or below t are
    // the first k + 1: lo is the largest of them and prev the one before it
    // (maxima, to which the codes above t add 0), hi the least magnitude
    // above t (a minimum, to which the codes at or below t add +inf).
    i4 k = i4{} + 0;
    f4 prev = f4{} + 0.0f, lo = f4{} + v[0], hi = f4{} + v[8];
    for (int c = 1; c < 8; ++c) {
      const i4 at = v[c] <= t;
      // A true lane is -1, so subtracting the mask counts the magnitudes at or below t, not
      // counting code 0. k is therefore already the lower neighbour's index, with no extra
      // decrement.
      k -= at;
      const f4 below = reinterpret_cast<f4>(at & reinterpret_cast<i4>(f4{} + v[c]));
      const f4 below_prev = reinterpret_cast<f4>(at & reinterpret_cast<i4>(f4{} + v[c - 1]));
      const f4 over = (f4{} + v[c]) + reinterpret_cast<f4>(at & reinterpret_cast<i4>(f4{} + inf));
      lo = lo > below ? lo : below;
      prev = prev > below_prev ? prev : below_prev;
      hi = hi < over ? hi : over;
    }
    // With k at 0 the maximum left prev at 0, equal to lo, which would look like a tie; the NaN
    // rules that out.
    prev = k == 0 ? f4{} + m[0] : prev;
    const f4 err = t - lo;
    const i4 up = (hi - t) < err;
    const i4 tie = ~up & (t - prev == err) & finite;
    if (tie[0] | tie[1] | tie[2] | tie[3]) {
      for (int j = 0; j < 4; ++j) codes[i + j] = nearest_fp4(m, x[i + j]);
      continue;
    }
    k -= up;
    const f4 near = up ? hi : lo;
    const f4 gap = near - t;
    const f4 dist = reinterpret_cast<f4>(reinterpret_cast<i4>(gap) & 0x7FFFFFFF);
    const i4 neg = xs < 0.0f;
    const i4 to_zero = neg & (dist == t);
    // neg & 8 adds the sign bit of the code. The two masks then clear negatives that are as near
    // to zero and lanes that are not finite, matching nearest_fp4.
    const i4 code = (k + (neg & 8)) & ~to_zero & finite;
    std::memcpy(codes + i, &code, sizeof code);
  }
}

}  // namespace

// ---------------------------------------------------------------- Q5_0, Q5_1

void q5_0_to_float(const void* blocks, float* out, std::int64_t n) {
  // A block is 22 bytes: a half-float scale, 32 fifth bits, then 16 bytes of nibbles in which
  // values j and j + 16 share a byte. Nibble 5 with its fifth bit set is code 21, which decodes to
  // 5 x d.
  const auto* b = static_cast<const std::uint8_t*>(blocks);
  for (std::int64_t k = 0; k < n / 32; ++k, b += 22, out += 32) {
    const float d = half_at(b);
    const std::uint32_t qh = load_u32(b + 2);
    for (int j = 0; j < 32; ++j) {
      const int nib = j < 16 ? (b[6 + j] & 0x0F) : (b[6 + j - 16] >> 4);
      const int code = nib | static_cast<int>(((qh >> j) & 1u) << 4);
      out[j] = static_cast<float>(code - 16) * d;
    }
  }
}

void q5_0_from_float(const float* in, void* blocks, std::int64_t n) {
  auto* b = static_cast<std::uint8_t*>(blocks);
  for (std::int64_t k = 0; k < n / 32; ++k, b += 22, in += 32) {
    float amax = 0.0f, m = 0.0f;
    for (int j = 0; j < 32; ++j) {
      if (std::fabs(in[j]) > amax) {
        amax = std::fabs(in[j]);
        m = in[j];
      }
    }
    // Dividing the signed extreme by -16 puts it on code 0, the end of the range with the extra
    // step. With an extreme of -8, d is 0.5: -8 gives 0.5, cut to code 0, while +8 gives 32.5 and
    // is limited to code 31, decoding to 7.5. If the extreme is positive, d is negative.
    const float d = m / -16.0f;
    // The codes use the inverse of d before its rounding to half, while the decoder multiplies by
    // the rounded one. A zero block gets an inverse of 0, so its values take code 16, which is
    // zero.
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    store_u16(b, float_to_half(d));
    std::uint32_t qh = 0;
    std::memset(b + 6, 0, 16);
    for (int j = 0; j < 32; ++j) {
      // The 16.5 is the offset 16 plus a half, so cutting off the fraction rounds to nearest. The
      // extreme maps to about 0.5, so the low end needs no clamp.
      int code = static_cast<std::int8_t>(in[j] * id + 16.5f);
      if (code > 31) code = 31;
      const int nib = code & 0x0F;
      if (j < 16) b[6 + j] = static_cast<std::uint8_t>(b[6 + j] | nib);
      else b[6 + j - 16] = static_cast<std::uint8_t>(b[6 + j - 16] | (nib << 4));
      qh |= static_cast<std::uint32_t>((code >> 4) & 1) << j;
    }
    store_u32(b + 2, qh);
  }
}

void q5_1_to_float(const void* blocks, float* out, std::int64_t n) {
  const auto* b = static_cast<const std::uint8_t*>(blocks);
  for (std::int64_t k = 0; k < n / 32; ++k, b += 24, out += 32) {
    // Unlike Q5_0 the code is unsigned and counts up from a stored min: scale at byte 0, min at 2,
    // fifth bits at 4, nibbles from 8.
    const float d = half_at(b);
    const float m = half_at(b + 2);
    const std::uint32_t qh = load_u32(b + 4);
    for (int j = 0; j < 32; ++j) {
      const int nib = j < 16 ? (b[8 + j] & 0x0F) : (b[8 + j - 16] >> 4);
      const int code = nib | static_cast<int>(((qh >> j) & 1u) << 4);
      out[j] = static_cast<float>(code) * d + m;
    }
  }
}

void q5_1_from_float(const float* in, void* blocks, std::int64_t n) {
  auto* b = static_cast<std::uint8_t*>(blocks);
  for (std::int64_t k = 0; k < n / 32; ++k, b += 24, in += 32) {
    float mn = 3.40282347e38f, mx = -3.40282347e38f;
    for (int j = 0; j < 32; ++j) {
      if (in[j] < mn) mn = in[j];
      if (in[j] > mx) mx = in[j];
    }
    // The 32 codes span 31 steps. For values from -1 to 5.2, d is 0.2 and the value 1 codes as 10.
    // A block of equal values has d and id of 0, so its codes are 0 and it decodes to the min
    // alone.
    const float d = (mx - mn) / 31.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    store_u16(b, float_to_half(d));
    store_u16(b + 2, float_to_half(mn));
    std::uint32_t qh = 0;
    std::memset(b + 8, 0, 16);
    for (int j = 0; j < 32; ++j) {
      const int code = static_cast<std::uint8_t>((in[j] - mn) * id + 0.5f);
      const int nib = code & 0x0F;
      if (j < 16) b[8 + j] = static_cast<std::uint8_t>(b[8 + j] | nib);
      else b[8 + j - 16] = static_cast<std::uint8_t>(b[8 + j - 16] | (nib << 4));
      qh |= static_cast<std::uint32_t>((code >> 4) & 1) << j;
    }
    store_u32(b + 4, qh);
  }
}

// ---------------------------------------------------------------- Q8_0, Q8_1, Q8_K

void q8_0_to_float(const void* blocks, float* out, std::int64_t n) {
  const auto* b = static_cast<const std::uint8_t*>(blocks);
  for (std::int64_t k = 0; k < n / 32; ++k, b += 34, out += 32) {
    const float d = half_at(b);
    for (int j = 0; j < 32; ++j) out[j] = static_cast<float>(static_cast<std::int8_t>(b[2 + j])) * d;
  }
}

void q8_0_from_float(const float* in, void* blocks, std::int64_t n) {
  auto* b = static_cast<std::uint8_t*>(blocks);
  for (std::int64_t k = 0; k < n / 32; ++k, b += 34, in += 32) {
    float amax = 0.0f;
    for (int j = 0; j < 32; ++j) {
      const float a = std::fabs(in[j]);
      if (a > amax) amax = a;  // as fmax from +0: a NaN leaves amax
    }
    // Codes are symmetric about zero: with a largest magnitude of 2.54, d is 0.02 and 1.0 codes as
    // 50. The scale is stored as a half, but the codes come from the inverse of the unrounded d.
    const float d = amax / 127.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    store_u16(b, float_to_half(d));
    for (int j = 0; j < 32; ++j) {
      // The low byte of the value as an int32. A block of subnormal values has an infinite id,
      // and its NaN and out-of-range values give INT32_MIN, as the processor's conversion does.
      const float r = round_half_away(in[j] * id);
      const std::int32_t q = std::fabs(r) < 0x1p31f ? static_cast<std::int32_t>(r) : INT32_MIN;
      b[2 + j] = static_cast<std::uint8_t>(q);
    }
  }
}

void q8_1_from_float(const float* in, void* blocks, std::int64_t n) {
  auto* b = static_cast<std::uint8_t*>(blocks);
  for (std::int64_t k = 0; k < n / 32; ++k, b += 36, in += 32) {
    float m = 0.0f;
    bool nan = false;
    for (int j = 0; j < 32; ++j) {
      if (std::isnan(in[j])) nan = true;
      else if (std::fabs(in[j]) > m) m = std::fabs(in[j]);
    }
    // One NaN marks the whole block: both half-float fields become NaN and the codes are zeroed,
    // so the block's bytes are fully defined and whatever multiplies by either field turns into
    // NaN.
    if (nan) {
      store_u16(b, 0x7E00);
      store_u16(b + 2, 0x7E00);
      std::memset(b + 4, 0, 32);
      continue;
    }
    float d = m / 127.0f;
    // 65504 is the largest finite half, so the limit keeps the stored scale from turning into
    // infinity, also for a block that contains one.
    if (std::fabs(d) > half_max) d = half_max;
    float id = d != 0.0f ? 1.0f / d : 0.0f;
    // For a very small d the inverse overflows. Setting it to 0 codes such a block as zeros; left
    // infinite, it would turn zero values into NaN.
    if (!std::isfinite(id)) id = 0.0f;
    store_u16(b, float_to_half(d));
    int sum = 0;
    for (int j = 0; j < 32; ++j) {
      // Clamped as a float first, so that an infinity codes as +-127.
      const float r = std::fmin(127.0f, std::fmax(-127.0f, std::roundf(in[j] * id)));
      const int q = static_cast<int>(r);
      b[4 + j] = static_cast<std::uint8_t>(static_cast<std::int8_t>(q));
      sum += q;
    }
    // The second header field is the sum of the codes times the scale, close to the sum of the
    // block's values. That is the factor a constant offset per block, such as Q5_1's min, meets in
    // a dot product. The sum reaches at most 32 x 127 = 4064, but times a large d it can leave the
    // range of a half, hence the limits.
    float s = static_cast<float>(sum) * d;
    if (s > half_max) s = half_max;
    if (s < -half_max) s = -half_max;
    store_u16(b + 2, float_to_half(s));
  }
}

void q8_K_from_float(const float* in, void* blocks, std::int64_t n) {
  auto* b = static_cast<std::uint8_t*>(blocks);
  for (std::int64_t k = 0; k < n / 256; ++k, b += 292, in += 256) {
    bool nan = false;
    float amax = 0.0f, max = 0.0f;
    for (int j = 0; j < 256; ++j) {
      if (std::isnan(in[j])) {
        nan = true;
      } else if (std::fabs(in[j]) > amax) {
        amax = std::fabs(in[j]);
        max = in[j];
      }
    }
    // Clearing codes and sums before the early exits means that NaN and all-zero blocks are
    // complete once their scale is written.
    std::memset(b + 4, 0, 288);
    if (nan) {
      store_u32(b, 0x7FC00000u);
      continue;
    }
    if (amax == 0.0f) {
      store_f32(b, 0.0f);
      continue;
    }
    // The value of largest magnitude maps to -127, so the stored scale is negative when that value
    // is positive. With max = 2, iscale is -63.5: 2 codes as -127 and -2 as 127.
    const float iscale = -127.0f / max;
    for (int i = 0; i < 16; ++i) {
      int sum = 0;
      for (int j = 16 * i; j < 16 * i + 16; ++j) {
        int q = nearest_int(iscale * in[j]);
        if (q > 127) q = 127;
        b[4 + j] = static_cast<std::uint8_t>(static_cast<std::int8_t>(q));
        sum += q;
      }
      // Sixteen codes of magnitude up to 127 sum to at most 2032, well inside 16 bits. The 16 sums
      // follow the codes, from byte 260.
      const std::int16_t s = static_cast<std::int16_t>(sum);
      std::memcpy(b + 260 + 2 * i, &s, 2);
    }
    store_f32(b, 1.0f / iscale);
  }
}

// ---------------------------------------------------------------- scale searches

float search_scale_min(int n, int nmax, const float* x, const float* w, std::uint8_t* codes,
                       float* out_min, float rmin, float rdelta, int nstep, bool absolute_error) {
  // Fits x[i] as scale x code + min with codes 0..nmax and returns the min negated through
  // out_min. A plain min-to-max mapping sets the error to beat, then nstep + 1 slightly different
  // scales are tried. n must be 1 to 256.
  float mn = x[0], mx = x[0];
  for (int i = 1; i < n; ++i) {
    if (x[i] < mn) mn = x[i];
    if (x[i] > mx) mx = x[i];
  }
  // Holding the min at or below zero makes the negated result nonnegative, so callers can store it
  // as an unsigned field.
  if (mn > 0.0f) mn = 0.0f;
  // This is reached when the values are all equal and not positive: all -2 gives codes 0, scale 0
  // and a returned min of 2. Equal positive values do not come here, because the min was lowered
  // to 0 and they take the top code.
  if (mx == mn) {
    for (int i = 0; i < n; ++i) codes[i] = 0;
    *out_min = -mn;
    return 0.0f;
  }
  float iscale = static_cast<float>(nmax) / (mx - mn);
  float scale = 1.0f / iscale;
  float best = 0.0f;
  for (int i = 0; i < n; ++i) {
    const int l = clampi(nearest_int(iscale * (x[i] - mn)), 0, nmax);
    codes[i] = static_cast<std::uint8_t>(l);
    const float diff = scale * static_cast<float>(l) + mn - x[i];
    best += w[i] * (absolute_error ? std::fabs(diff) : diff * diff);
  }
  std::uint8_t trial[256];
  for (int k = 0; k <= nstep; ++k) {
    // The trial pretends the range has slightly fewer or more steps: for nmax = 15, rmin = -1 and
    // 20 steps of 0.1 it runs from 14 to 16. mn is the best min found so far, so an accepted trial
    // also shifts the starting point of the later ones.
    iscale = (rmin + rdelta * static_cast<float>(k) + static_cast<float>(nmax)) / (mx - mn);
    float sw = 0.0f, sx = 0.0f, sl = 0.0f, sll = 0.0f, sxl = 0.0f;
    for (int i = 0; i < n; ++i) {
      const int l = clampi(nearest_int(iscale * (x[i] - mn)), 0, nmax);
      trial[i] = static_cast<std::uint8_t>(l);
      const float fl = static_cast<float>(l);
      sw += w[i];
      sx += w[i] * x[i];
      sl += w[i] * fl;
      sll += w[i] * fl * fl;
      sxl += w[i] * fl * x[i];
    }
    // With the trial codes fixed, the best scale and min solve a weighted least-squares line
    // through the pairs (code, x), and D is its determinant. When the codes all agree no line is
    // defined and D is zero, so the trial is passed over.
    const float D = sw * sll - sl * sl;
    if (D > 0.0f) {
      float s = (sw * sxl - sx * sl) / D;
      float m = (sll * sx - sl * sxl) / D;
      // A positive min is not allowed, so it is pinned to 0 and the scale is fitted again for a
      // line through the origin. D > 0 implies sll > 0, so the division is defined.
      if (m > 0.0f) {
        m = 0.0f;
        s = sxl / sll;
      }
      float err = 0.0f;
      // The fit minimises squared error in both modes; absolute_error changes just the measure by
      // which trials are compared.
      for (int i = 0; i < n; ++i) {
        const float diff = s * static_cast<float>(trial[i]) + m - x[i];
        err += w[i] * (absolute_error ? std::fabs(diff) : diff * diff);
      }
      // Codes, scale and min are replaced together, so the results belong to the same trial. On
      // equal error the earlier one stays.
      if (err < best) {
        for (int i = 0; i < n; ++i) codes[i] = trial[i];
        best = err;
        scale = s;
        mn = m;
      }
    }
  }
  *out_min = -mn;
  return scale;
}

namespace {

// Value of largest magnitude, the first one on ties.
float largest_magnitude(int n, const float* x) {
  float amax = 0.0f, m = 0.0f;
  for (int i = 0; i < n; ++i) {
    if (std::fabs(x[i]) > amax) {
      amax = std::fabs(x[i]);
      m = x[i];
    }
  }
  return m;
}

}  // namespace

float refine_symmetric_scale(int n, int nmax, const float* x, std::int8_t* codes) {
  const float M = largest_magnitude(n, x);
  // An almost zero group returns scale 0 with codes 0 instead of the centre code nmax; with a zero
  // scale the codes have no effect on the decoded value.
  if (std::fabs(M) < 1e-15f) {
    for (int i = 0; i < n; ++i) codes[i] = 0;
    return 0.0f;
  }
  // The extreme lands on -nmax, the end with one more step. For nmax = 4 and M = 2, the value 2
  // codes as -4, while -2 would be 4 and is limited to 3.
  const float iscale = static_cast<float>(-nmax) / M;
  int l[256];
  float slx = 0.0f, sll = 0.0f;
  for (int i = 0; i < n; ++i) {
    l[i] = clampi(nearest_int(iscale * x[i]), -nmax, nmax - 1);
    // Values are weighted by their square, so large ones dominate. For fixed codes the best scale
    // is slx / sll, and the weighted error falls as slx^2 / sll grows; that ratio is what the
    // passes below raise.
    const float w = x[i] * x[i];
    slx += w * x[i] * static_cast<float>(l[i]);
    sll += w * static_cast<float>(l[i]) * static_cast<float>(l[i]);
  }
  for (int pass = 0; pass < 5; ++pass) {
    bool changed = false;
    for (int i = 0; i < n; ++i) {
      const float w = x[i] * x[i];
      const float li = static_cast<float>(l[i]);
      // Takes value i out of both sums, finds the code that suits it under the scale s1 / s2
      // fitted to the others, then adds it back with that code.
      float s1 = slx - w * x[i] * li;
      if (s1 > 0.0f) {
        float s2 = sll - w * li * li;
        const int nl = clampi(nearest_int(x[i] * s2 / s1), -nmax, nmax - 1);
        if (nl != l[i]) {
          const float fn = static_cast<float>(nl);
          s1 += w * x[i] * fn;
          s2 += w * fn * fn;
          // Compares s1^2 / s2 with slx^2 / sll by cross-multiplying, so no division is needed.
          // The sums are updated along with the code, so the next value is judged against the
          // current state.
          if (s2 > 0.0f && s1 * s1 * sll > slx * slx * s2) {
            l[i] = nl;
            slx = s1;
            sll = s2;
            changed = true;
          }
        }
      }
    }
    if (!changed) break;
  }
  // Signed codes -nmax..nmax - 1 are returned shifted to start at 0, the form the packers expect.
  // The scale keeps its sign and can be negative.
  for (int i = 0; i < n; ++i) codes[i] = static_cast<std::int8_t>(l[i] + nmax);
  return sll > 0.0f ? slx / sll : 0.0f;
}

float search_symmetric_scale(int n, int nmax, const float* x, std::int8_t* codes) {
  const float M = largest_magnitude(n, x);
  if (std::fabs(M) < 1e-15f) {
    for (int i = 0; i < n; ++i) codes[i] = 0;
    return 0.0f;
  }
  // Codes the group under one inverse scale and gathers the two sums from which its best scale and
  // score follow. The buffers hold 256 codes, which bounds n.
  auto trial = [&](float iscale, int* l, float* slx, float* sll) {
    *slx = 0.0f;
    *sll = 0.0f;
    for (int i = 0; i < n; ++i) {
      l[i] = clampi(nearest_int(iscale * x[i]), -nmax, nmax - 1);
      const float w = x[i] * x[i];
      const float fl = static_cast<float>(l[i]);
      *slx += w * x[i] * fl;
      *sll += w * fl * fl;
    }
  };
  int l[256], t[256];
  float slx, sll;
  trial(static_cast<float>(-nmax) / M, l, &slx, &sll);
  float scale = sll != 0.0f ? slx / sll : 0.0f;
  float best = scale * slx;
  // Eighteen more inverse scales are tried around the first; for nmax = 32 they act as if the
  // extreme were mapped to 31.1 up to 32.9. k = 0 is the mapping already done above.
  for (int k = -9; k <= 9; ++k) {
    if (k == 0) continue;
    float tlx, tll;
    trial(-(static_cast<float>(nmax) + 0.1f * static_cast<float>(k)) / M, t, &tlx, &tll);
    // The score tlx^2 / tll is compared without dividing. Squaring makes it independent of the
    // scale's sign, so a negative scale competes on equal terms.
    if (tll > 0.0f && tlx * tlx > best * tll) {
      for (int i = 0; i < n; ++i) l[i] = t[i];
      scale = tlx / tll;
      best = scale * tlx;
    }
  }
  for (int i = 0; i < n; ++i) codes[i] = static_cast<std::int8_t>(l[i] + nmax);
  return scale;
}

// ---------------------------------------------------------------- Q2_K

void q2_K_to_float(const void* blocks, float* out, std::int64_t n) {
  // A block is 84 bytes: 16 bytes with a 4-bit scale (low) and min (high) per 16 values, 64 bytes
  // of 2-bit codes, then the half-float units of the scales and of the mins.
  const auto* b = static_cast<const std::uint8_t*>(blocks);
  for (std::int64_t k = 0; k < n / 256; ++k, b += 84, out += 256) {
    const float d = half_at(b + 80);
    const float dmin = half_at(b + 82);
    for (int v = 0; v < 256; ++v) {
      // Values 32 apart within a half of 128 share a byte. Value 170 has h = 1, s = 1 and l = 10:
      // bits 2-3 of byte 58, with its scale and min in byte 10.
      const int h = v / 128, s = (v % 128) / 32, l = v % 32;
      const int q = (b[16 + 32 * h + l] >> (2 * s)) & 3;
      const int sb = b[v / 16];
      out[v] = d * static_cast<float>(sb & 0x0F) * static_cast<float>(q) - dmin * static_cast<float>(sb >> 4);
    }
  }
}

void q2_K_from_float(const float* in, void* blocks, std::int64_t n) {
  auto* b = static_cast<std::uint8_t*>(blocks);
  for (std::int64_t k = 0; k < n / 256; ++k, b += 84, in += 256) {
    std::uint8_t L[256];
    float scales[16], mins[16], w[16];
    float max_scale = 0.0f, max_min = 0.0f;
    for (int j = 0; j < 16; ++j) {
      for (int i = 0; i < 16; ++i) w[i] = std::fabs(in[16 * j + i]);
      // The codes written to L here are provisional. They are replaced below once the scales and
      // mins have been rounded to 4 bits, except where a scale rounds to zero.
      scales[j] = search_scale_min(16, 3, in + 16 * j, w, L + 16 * j, &mins[j], -0.5f, 0.1f, 15, true);
      if (scales[j] > max_scale) max_scale = scales[j];
      if (mins[j] > max_min) max_min = mins[j];
    }
    std::uint8_t sc[16] = {}, mn[16] = {};
    if (max_scale > 0.0f) {
      const float iscale = 15.0f / max_scale;
      for (int j = 0; j < 16; ++j) sc[j] = static_cast<std::uint8_t>(clampi(nearest_int(iscale * scales[j]), 0, 15));
      store_u16(b + 80, float_to_half(max_scale / 15.0f));
    } else {
      store_u16(b + 80, 0);
    }
    if (max_min > 0.0f) {
      const float iscale = 15.0f / max_min;
      for (int j = 0; j < 16; ++j) mn[j] = static_cast<std::uint8_t>(clampi(nearest_int(iscale * mins[j]), 0, 15));
      store_u16(b + 82, float_to_half(max_min / 15.0f));
    } else {
      store_u16(b + 82, 0);
    }
    for (int j = 0; j < 16; ++j) b[j] = static_cast<std::uint8_t>(sc[j] | (mn[j] << 4));
    // The two units are read back from the block, so the final codes are fitted to the rounded
    // halves the decoder will see.
    const float d = half_at(b + 80), dmin = half_at(b + 82);
    for (int j = 0; j < 16; ++j) {
      const float dq = d * static_cast<float>(sc[j]);
      // Skipping a zero step avoids dividing by it. The codes left from the search do no harm,
      // since the decoder multiplies them by zero and yields minus the min.
      if (dq == 0.0f) continue;
      const float dm = dmin * static_cast<float>(mn[j]);
      for (int i = 0; i < 16; ++i) L[16 * j + i] = static_cast<std::uint8_t>(clampi(nearest_int((in[16 * j + i] + dm) / dq), 0, 3));
    }
    std::memset(b + 16, 0, 64);
    for (int v = 0; v < 256; ++v) {
      const int h = v / 128, s = (v % 128) / 32, l = v % 32;
      b[16 + 32 * h + l] = static_cast<std::uint8_t>(b[16 + 32 * h + l] | (L[v] << (2 * s)));
    }
  }
}

// ---------------------------------------------------------------- Q3_K

void q3_K_to_float(const void* blocks, float* out, std::int64_t n) {
  // A block is 110 bytes: 32 bytes of high bits, 64 bytes of low bit pairs, 12 bytes of packed
  // scales and a half-float unit.
  const auto* b = static_cast<const std::uint8_t*>(blocks);
  for (std::int64_t k = 0; k < n / 256; ++k, b += 110, out += 256) {
    const float d = half_at(b + 108);
    for (int v = 0; v < 256; ++v) {
      // Value 200 has g = 6, l = 8, h = 1 and s = 2: its high bit is bit 6 of byte 8 and its low
      // pair is bits 4-5 of byte 72. A set high bit means 0..3 and a clear one -4..-1, so the
      // three bits together hold the value plus 4.
      const int g = v / 32, l = v % 32, h = v / 128, s = (v % 128) / 32;
      const int low = (b[32 + 32 * h + l] >> (2 * s)) & 3;
      const int q = ((b[l] >> g) & 1) ? low : low - 4;
      const int sc = q3_scale(b + 96, v / 16) - 32;
      out[v] = d * static_cast<float>(sc) * static_cast<float>(q);
    }
  }
}

void q3_K_from_float(const float* in, void* blocks, std::int64_t n) {
  auto* b = static_cast<std::uint8_t*>(blocks);
  for (std::int64_t k = 0; k < n / 256; ++k, b += 110, in += 256) {
    std::int8_t L[256];
    float scales[16];
    float amax = 0.0f, max_scale = 0.0f;
    for (int j = 0; j < 16; ++j) {
      scales[j] = refine_symmetric_scale(16, 4, in + 16 * j, L + 16 * j);
      if (std::fabs(scales[j]) > amax) {
        amax = std::fabs(scales[j]);
        max_scale = scales[j];
      }
    }
    std::uint8_t sc[16];
    if (max_scale != 0.0f) {
      // The sub-block scale of largest magnitude becomes -32 and is stored as 0; the offset of 32
      // makes the 6-bit field unsigned. The unit 1 / iscale carries the sign needed to undo this.
      const float iscale = -32.0f / max_scale;
      for (int j = 0; j < 16; ++j) sc[j] = static_cast<std::uint8_t>(clampi(nearest_int(iscale * scales[j]), -32, 31) + 32);
      store_u16(b + 108, float_to_half(1.0f / iscale));
    } else {
      // 32 is the stored form of a zero scale. Writing 0 would mean -32 to the decoder.
      for (int j = 0; j < 16; ++j) sc[j] = 32;
      store_u16(b + 108, 0);
    }
    q3_pack_scales(b + 96, sc);
    const float d = half_at(b + 108);
    for (int j = 0; j < 16; ++j) {
      // The offset is taken off again and the unit is read from the block, so the codes are chosen
      // for exactly the step used in decoding.
      const float dl = d * static_cast<float>(static_cast<int>(sc[j]) - 32);
      if (dl == 0.0f) continue;
      for (int i = 0; i < 16; ++i) L[16 * j + i] = static_cast<std::int8_t>(clampi(nearest_int(in[16 * j + i] / dl), -4, 3) + 4);
    }
    std::memset(b, 0, 96);
    for (int v = 0; v < 256; ++v) {
      int c = L[v];
      const int g = v / 32, l = v % 32, h = v / 128, s = (v % 128) / 32;
      if (c > 3) {
        b[l] = static_cast<std::uint8_t>(b[l] | (1 << g));
        c -= 4;
      }
      b[32 + 32 * h + l] = static_cast<std::uint8_t>(b[32 + 32 * h + l] | (c << (2 * s)));
    }
  }
}

// ---------------------------------------------------------------- Q4_K, Q5_K

namespace {

// Scales, mins and codes of the 32-value groups of one Q4_K / Q5_K block.
void k_quantize_32(const float* x, int nmax, float rmin, int nstep, std::uint8_t* head /* d, dmin, 12 bytes */,
                   std::uint8_t* L) {
  float scales[8], mins[8], w[32];
  float max_scale = 0.0f, max_min = 0.0f;
  for (int j = 0; j < 8; ++j) {
    float sum_x2 = 0.0f;
    for (int i = 0; i < 32; ++i) sum_x2 += x[32 * j + i] * x[32 * j + i];
    // The weight is the group's root mean square plus the value's magnitude: large values count
    // more, yet values near zero keep a share in the fit.
    const float av = std::sqrt(sum_x2 / 32.0f);
    for (int i = 0; i < 32; ++i) w[i] = av + std::fabs(x[32 * j + i]);
    scales[j] = search_scale_min(32, nmax, x + 32 * j, w, L + 32 * j, &mins[j], rmin, 0.1f, nstep, false);
    if (scales[j] > max_scale) max_scale = scales[j];
    if (mins[j] > max_min) max_min = mins[j];
  }
  // The largest scale and the largest min become 63 and the others are rounded relative to them. A
  // maximum of zero gives an inverse of 0, and then the whole field is zero.
  const float inv_scale = max_scale > 0.0f ? 63.0f / max_scale : 0.0f;
  const float inv_min = max_min > 0.0f ? 63.0f / max_min : 0.0f;
  std::uint8_t sc[8], mn[8];
  for (int j = 0; j < 8; ++j) {
    sc[j] = static_cast<std::uint8_t>(clampi(nearest_int(inv_scale * scales[j]), 0, 63));
    mn[j] = static_cast<std::uint8_t>(clampi(nearest_int(inv_min * mins[j]), 0, 63));
  }
  store_u16(head, float_to_half(max_scale / 63.0f));
  store_u16(head + 2, float_to_half(max_min / 63.0f));
  k_pack_scale_min(head + 4, sc, mn);
  // Packing has to come first, because the codes are computed again from the units as stored.
  // Groups whose step is zero keep the codes of the search.
  const float d = half_at(head), dmin = half_at(head + 2);
  for (int j = 0; j < 8; ++j) {
    const float dq = d * static_cast<float>(sc[j]);
    if (dq == 0.0f) continue;
    const float dm = dmin * static_cast<float>(mn[j]);
    for (int i = 0; i < 32; ++i) L[32 * j + i] = static_cast<std::uint8_t>(clampi(nearest_int((x[32 * j + i] + dm) / dq), 0, nmax));
  }
}

}  // namespace

void q4_K_to_float(const void* blocks, float* out, std::int64_t n) {
  const auto* b = static_cast<const std::uint8_t*>(blocks);
  for (std::int64_t k = 0; k < n / 256; ++k, b += 144, out += 256) {
    const float d = half_at(b), dmin = half_at(b + 2);
    for (int v = 0; v < 256; ++v) {
      int sc, mn;
      k_scale_min(b + 4, v / 32, &sc, &mn);
      // After the 16-byte head come four runs of 32 bytes for 64 values each, the first 32 in the
      // low nibbles and the next 32 in the high ones. Value 100 is the high nibble of byte 52 and
      // uses scale and min 3.
      const int c = v / 64, l = v % 32;
      const int q = (v % 64) < 32 ? (b[16 + 32 * c + l] & 0x0F) : (b[16 + 32 * c + l] >> 4);
      out[v] = d * static_cast<float>(sc) * static_cast<float>(q) - dmin * static_cast<float>(mn);
    }
  }
}

void q4_K_from_float(const float* in, void* blocks, std::int64_t n) {
  auto* b = static_cast<std::uint8_t*>(blocks);
  for (std::int64_t k = 0; k < n / 256; ++k, b += 144, in += 256) {
    std::uint8_t L[256];
    k_quantize_32(in, 15, -1.0f, 20, b, L);
    // Both nibbles are written in one assignment per byte, so the code area needs no clearing
    // beforehand. The search limit of 15 keeps each code within its nibble.
    for (int c = 0; c < 4; ++c)
      for (int l = 0; l < 32; ++l) b[16 + 32 * c + l] = static_cast<std::uint8_t>(L[64 * c + l] | (L[64 * c + 32 + l] << 4));
  }
}

void q5_K_to_float(const void* blocks, float* out, std::int64_t n) {
  const auto* b = static_cast<const std::uint8_t*>(blocks);
  for (std::int64_t k = 0; k < n / 256; ++k, b += 176, out += 256) {
    const float d = half_at(b), dmin = half_at(b + 2);
    for (int v = 0; v < 256; ++v) {
      int sc, mn;
      const int sub = v / 32;
      k_scale_min(b + 4, sub, &sc, &mn);
      const int c = v / 64, l = v % 32;
      const int nib = (v % 64) < 32 ? (b[48 + 32 * c + l] & 0x0F) : (b[48 + 32 * c + l] >> 4);
      // The fifth bits sit in 32 bytes between head and nibbles, one bit per 32-value group. Value
      // 100 finds its own in bit 3 of byte 20.
      const int q = nib | (((b[16 + l] >> sub) & 1) << 4);
      out[v] = d * static_cast<float>(sc) * static_cast<float>(q) - dmin * static_cast<float>(mn);
    }
  }
}

void q5_K_from_float(const float* in, void* blocks, std::int64_t n) {
  auto* b = static_cast<std::uint8_t*>(blocks);
  for (std::int64_t k = 0; k < n / 256; ++k, b += 176, in += 256) {
    std::uint8_t L[256];
    k_quantize_32(in, 31, -0.5f, 15, b, L);
    // Just the fifth-bit area is cleared, since it is filled by OR. Clearing from the start of the
    // block would erase the head that k_quantize_32 has written.
    std::memset(b + 16, 0, 32);
    for (int v = 0; v < 256; ++v) {
      if (L[v] & 16) b[16 + v % 32] = static_cast<std::uint8_t>(b[16 + v % 32] | (1 << (v / 32)));
    }
    for (int c = 0; c < 4; ++c)
      for (int l = 0; l < 32; ++l)
        b[48 + 32 * c + l] = static_cast<std::uint8_t>((L[64 * c + l] & 0x0F) | ((L[64 * c + 32 + l] & 0x0F) << 4));
  }
}

// ---------------------------------------------------------------- Q6_K

void q6_K_to_float(const void* blocks, float* out, std::int64_t n) {
  const auto* b = static_cast<const std::uint8_t*>(blocks);
  for (std::int64_t k = 0; k < n / 256; ++k, b += 210, out += 256) {
    const float d = half_at(b + 208);
    for (int v = 0; v < 256; ++v) {
      // A block is 210 bytes: 128 of low nibbles, 64 of high bit pairs, 16 signed scales and a
      // half-float unit. Value 200 has h = 1, r = 72, l = 8 and quarter = 2: the high nibble of
      // byte 72, bits 4-5 of byte 168, and the scale in byte 204.
      const int h = v / 128, r = v % 128, l = r % 64, quarter = r / 32;
      const std::uint8_t lowb = b[64 * h + l];
      const int low = r < 64 ? (lowb & 0x0F) : (lowb >> 4);
      const int high = (b[128 + 32 * h + r % 32] >> (2 * quarter)) & 3;
      const int q = low | (high << 4);
      const int sc = static_cast<std::int8_t>(b[192 + v / 16]);
      out[v] = d * static_cast<float>(sc) * static_cast<float>(q - 32);
    }
  }
}

void q6_K_from_float(const float* in, void* blocks, std::int64_t n) {
  auto* b = static_cast<std::uint8_t*>(blocks);
  for (std::int64_t k = 0; k < n / 256; ++k, b += 210, in += 256) {
    std::int8_t L[256];
    float scales[16];
    float amax = 0.0f, max_scale = 0.0f;
    for (int j = 0; j < 16; ++j) {
      scales[j] = search_symmetric_scale(16, 32, in + 16 * j, L + 16 * j);
      if (std::fabs(scales[j]) > amax) {
        amax = std::fabs(scales[j]);
        max_scale = scales[j];
      }
    }
    // An almost zero block is written as all zero bytes, so its unit is 0 and it decodes to zeros.
    // This also keeps max_scale from being a zero divisor below.
    if (amax < 1e-15f) {
      std::memset(b, 0, 210);
      continue;
    }
    // The largest scale maps to -128, the end of the signed byte with the extra step. One of equal
    // size and opposite sign would reach 128, so the upper side is limited to 127.
    const float iscale = -128.0f / max_scale;
    store_u16(b + 208, float_to_half(1.0f / iscale));
    std::int8_t sc[16];
    for (int j = 0; j < 16; ++j) {
      int s = nearest_int(iscale * scales[j]);
      if (s > 127) s = 127;
      sc[j] = static_cast<std::int8_t>(s);
      b[192 + j] = static_cast<std::uint8_t>(sc[j]);
    }
    const float d = half_at(b + 208);
    for (int j = 0; j < 16; ++j) {
      const float dl = d * static_cast<float>(sc[j]);
      if (dl == 0.0f) continue;
      for (int i = 0; i < 16; ++i) L[16 * j + i] = static_cast<std::int8_t>(clampi(nearest_int(in[16 * j + i] / dl), -32, 31) + 32);
    }
    // Clears the 192 code bytes for the OR packing and stops short of the scales and unit stored
    // above.
    std::memset(b, 0, 192);
    for (int v = 0; v < 256; ++v) {
      const int q = L[v];
      const int h = v / 128, r = v % 128, l = r % 64, quarter = r / 32;
      if (r < 64) b[64 * h + l] = static_cast<std::uint8_t>(b[64 * h + l] | (q & 0x0F));
      else b[64 * h + l] = static_cast<std::uint8_t>(b[64 * h + l] | ((q & 0x0F) << 4));
      b[128 + 32 * h + r % 32] = static_cast<std::uint8_t>(b[128 + 32 * h + r % 32] | ((q >> 4) << (2 * quarter)));
    }
  }
}

// ---------------------------------------------------------------- MXFP4, NVFP4

void mxfp4_to_float(const void* blocks, float* out, std::int64_t n) {
  // A block is 17 bytes: an exponent byte and 16 code bytes, with values j and j + 16 in the low
  // and high nibble. The exponent is read with 128 taken off, and the encoder builds its scale in
  // the same way.
  const auto* b = static_cast<const std::uint8_t*>(blocks);
  for (std::int64_t k = 0; k < n / 32; ++k, b += 17, out += 32) {
    const float scale = std::ldexp(1.0f, static_cast<int>(b[0]) - 128);
    for (int j = 0; j < 16; ++j) {
      out[j] = static_cast<float>(fp4_values[b[1 + j] & 0x0F]) * scale;
      out[j + 16] = static_cast<float>(fp4_values[b[1 + j] >> 4]) * scale;
    }
  }
}

void mxfp4_from_float(const float* in, void* blocks, std::int64_t n) {
  auto* b = static_cast<std::uint8_t*>(blocks);
  for (std::int64_t k = 0; k < n / 32; ++k, b += 17, in += 32) {
    float amax = 0.0f;
    for (int j = 0; j < 32; ++j)
      if (std::fabs(in[j]) > amax) amax = std::fabs(in[j]);
    // The exponent is clamped into the byte so that tiny and infinite blocks
    // still get a valid scale.
    int e = 0;
    if (amax > 0.0f) {
      const int lg = std::isfinite(amax) ? std::ilogb(amax) : 1000;
      e = clampi(lg - 2 + 127, 0, 254);
    }
    b[0] = static_cast<std::uint8_t>(e);
    const float scale = std::ldexp(1.0f, e - 128);
    const Fp4Magnitudes m = fp4_magnitudes(scale);
    int nearest[32];
    nearest_fp4_codes(m, in, 32, nearest);
    for (int j = 0; j < 32; ++j) {
      const int best = nearest[j];
      // The first 16 values assign their bytes and the next 16 add the high nibbles. This order
      // makes clearing the block unnecessary and must be kept.
      if (j < 16) b[1 + j] = static_cast<std::uint8_t>(best);
      else b[1 + j - 16] = static_cast<std::uint8_t>(b[1 + j - 16] | (best << 4));
    }
  }
}

void nvfp4_to_float(const void* blocks, float* out, std::int64_t n) {
  const auto* b = static_cast<const std::uint8_t*>(blocks);
  for (std::int64_t k = 0; k < n / 64; ++k, b += 36, out += 64) {
    for (int g = 0; g < 4; ++g) {
      // The scale's sign bit is masked off, so a group scale is not negative. Each of the four
      // scales covers 16 values, held in 8 bytes, with values i and i + 8 sharing one.
      const float s = e4m3_to_float(static_cast<std::uint8_t>(b[g] & 0x7F)) * 0.5f;
      for (int i = 0; i < 8; ++i) {
        const std::uint8_t c = b[4 + 8 * g + i];
        out[16 * g + i] = static_cast<float>(fp4_values[c & 0x0F]) * s;
        out[16 * g + 8 + i] = static_cast<float>(fp4_values[c >> 4]) * s;
      }
    }
  }
}

void nvfp4_from_float(const float* in, void* blocks, std::int64_t n) {
  typedef float f4 __attribute__((vector_size(16)));
  typedef std::uint32_t u4 __attribute__((vector_size(16)));
  auto* b = static_cast<std::uint8_t*>(blocks);
  for (std::int64_t k = 0; k < n / 64; ++k, b += 36, in += 64) {
    for (int g = 0; g < 4; ++g) {
      const float* x = in + 16 * g;
      // The largest magnitude, NaNs passed over: four lanes of four values, then the lanes.
      f4 lanes = f4{} + 0.0f;
      for (int i = 0; i < 16; i += 4) {
        f4 v;
        std::memcpy(&v, x + i, sizeof v);
        const f4 mag = reinterpret_cast<f4>(reinterpret_cast<u4>(v) & 0x7FFFFFFFu);
        // NaN compares false, so the lane keeps its previous maximum.
        lanes = mag > lanes ? mag : lanes;
      }
      float a = 0.0f;
      for (int i = 0; i < 4; ++i)
        if (lanes[i] > a) a = lanes[i];
      // 6 is the largest FP4 magnitude, so the scale aims to put the group's peak on the top code.
      // Rounding to E4M3 can fall short: a peak of 6.9 asks for 1.15, gets 1.125 and decodes to
      // 6.75.
      const int sb = nearest_e4m3(a / 6.0f);
      b[g] = static_cast<std::uint8_t>(sb);
      const float s = e4m3_to_float(static_cast<std::uint8_t>(sb)) * 0.5f;
      const Fp4Magnitudes m = fp4_magnitudes(s);
      int nearest[16];
      nearest_fp4_codes(m, x, 16, nearest);
      for (int i = 0; i < 8; ++i) b[4 + 8 * g + i] = static_cast<std::uint8_t>(nearest[i] | nearest[i + 8] << 4);
    }
  }
}

// ---------------------------------------------------------------- F8_E4M3 and NVFP4 planes

namespace {

// Every E4M3 code's value, so that whole planes decode by lookup instead of branching per code.
const auto e4m3_values = [] {
  std::array<float, 256> v{};
  for (int c = 0; c < 256; ++c) v[static_cast<std::size_t>(c)] = e4m3_to_float(static_cast<std::uint8_t>(c));
  return v;
}();

}  // namespace

void f8_e4m3_to_float(const void* codes, float* out, std::int64_t n) {
  const auto* b = static_cast<const std::uint8_t*>(codes);
  for (std::int64_t i = 0; i < n; ++i) out[i] = e4m3_values[b[i]];
}

void f8_e4m3_from_float(const float* in, void* codes, std::int64_t n) {
  auto* b = static_cast<std::uint8_t*>(codes);
  std::int64_t i = 0;
  // Whole groups of four go through the vector search and the rest through nearest_e4m3; both pick
  // the same codes, so a value's result does not depend on its position.
  for (; i + 4 <= n; i += 4) {
    float a[4];
    int code[4];
    for (int k = 0; k < 4; ++k) a[k] = std::fabs(in[i + k]);
    nearest_e4m3_x4(a, code);
    for (int k = 0; k < 4; ++k)
      b[i + k] = static_cast<std::uint8_t>(code[k] | (in[i + k] < 0.0f && code[k] != 0 ? 0x80 : 0));
  }
  for (; i < n; ++i) {
    const int code = nearest_e4m3(std::fabs(in[i]));
    // The sign is set just for nonzero codes, so -0 and negatives that round to zero are stored as
    // 0x00.
    b[i] = static_cast<std::uint8_t>(code | (in[i] < 0.0f && code != 0 ? 0x80 : 0));
  }
}

namespace {

// Byte of (row r, group g of 16 columns) in the scale plane of the NVFP4 planes.
std::int64_t planes_scale_index(std::int64_t r, std::int64_t g, std::int64_t cols) {
  // Scales are grouped in tiles of 128 rows by 64 columns, 512 bytes each. Inside a tile, rows 32
  // apart lie in the same 16 bytes, four scales per row. For 128 columns, row 37 and group 6 give
  // 512 + 5 x 16 + 1 x 4 + 2 = 598. The indexes fill the plane without gaps when rows is a
  // multiple of 128 and cols of 64.
  return ((r / 128) * (cols / 64) + g / 4) * 512 + (r % 32) * 16 + ((r / 32) % 4) * 4 + (g % 4);
}

}  // namespace

void nvfp4_planes_to_float(const void* planes, std::int64_t rows, std::int64_t cols, float* out) {
  const auto* codes = static_cast<const std::uint8_t*>(planes);
  // Codes take half a byte per value, so the scale plane starts after rows x cols / 2 bytes. The
  // codes stay in plain row order; just the scales are rearranged.
  const std::uint8_t* scales = codes + rows * cols / 2;
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t c = 0; c < cols; ++c) {
      const std::uint8_t byte = codes[(r * cols + c) / 2];
      const int code = c % 2 == 0 ? byte & 0x0F : byte >> 4;
      const float s = e4m3_to_float(scales[planes_scale_index(r, c / 16, cols)]) * 0.5f;
      out[r * cols + c] = static_cast<float>(fp4_values[code]) * s;
    }
}

void nvfp4_planes_from_float(const float* in, std::int64_t rows, std::int64_t cols, void* planes) {
  auto* codes = static_cast<std::uint8_t*>(planes);
  std::uint8_t* scales = codes + rows * cols / 2;
  // Codes are merged into their bytes by OR and need a zero start. The scale bytes are assigned
  // whole, so they are not cleared.
  std::memset(codes, 0, static_cast<std::size_t>(rows * cols / 2));
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t g = 0; g < cols / 16; ++g) {
      const float* x = in + r * cols + 16 * g;
      float a = 0.0f;
      // The argument order matters: std::max returns its first argument when the comparison with
      // NaN fails, so a NaN leaves a unchanged.
      for (int i = 0; i < 16; ++i) a = std::max(a, std::fabs(x[i]));
      const int sb = nearest_e4m3(a / 6.0f);
      scales[planes_scale_index(r, g, cols)] = static_cast<std::uint8_t>(sb);
      const float s = e4m3_to_float(static_cast<std::uint8_t>(sb)) * 0.5f;
      const Fp4Magnitudes m = fp4_magnitudes(s);
      int nearest[16];
      nearest_fp4_codes(m, x, 16, nearest);
      for (int i = 0; i < 16; ++i) {
        const int best = nearest[i];
        std::uint8_t& byte = codes[(r * cols + 16 * g + i) / 2];
        byte = static_cast<std::uint8_t>(byte | (i % 2 == 0 ? best : best << 4));
      }
    }
}

// ---------------------------------------------------------------- Q2_0

void q2_0_to_float(const void* blocks, float* out, std::int64_t n) {
  // A block is 18 bytes: a half-float scale and 64 codes of two bits, four to a byte from the low
  // end. Codes 0..3 stand for -1, 0, 1 and 2 times the scale.
  const auto* b = static_cast<const std::uint8_t*>(blocks);
  for (std::int64_t k = 0; k < n / 64; ++k, b += 18, out += 64) {
    const float d = half_at(b);
    for (int j = 0; j < 64; ++j) {
      const int code = (b[2 + j / 4] >> (2 * (j % 4))) & 3;
      out[j] = static_cast<float>(code - 1) * d;
    }
  }
}

void q2_0_from_float(const float* in, void* blocks, std::int64_t n) {
  auto* b = static_cast<std::uint8_t*>(blocks);
  for (std::int64_t k = 0; k < n / 64; ++k, b += 18, in += 64) {
    float m = 0.0f;
    for (int j = 0; j < 64; ++j) m = std::fmax(m, std::fabs(in[j]));
    // The scale is the largest magnitude itself, so scaled finite values lie within -1..1 and get
    // codes 0, 1 or 2. With a largest magnitude of 4, the value 3 becomes 0.75, rounds to 1 and
    // decodes to 4, while -1 rounds to 0.
    store_u16(b, float_to_half(m));
    const float id = m > 0.0f ? 1.0f / m : 0.0f;
    std::memset(b + 2, 0, 16);
    for (int j = 0; j < 64; ++j) {
      const int code = clampi(static_cast<int>(std::roundf(in[j] * id)) + 1, 0, 3);
      b[2 + j / 4] = static_cast<std::uint8_t>(b[2 + j / 4] | (code << (2 * (j % 4))));
    }
  }
}

// ---------------------------------------------------------------- MXFP8

void mxfp8_to_float(const void* blocks, float* out, std::int64_t n) {
  const auto* b = static_cast<const std::uint8_t*>(blocks);
  for (std::int64_t k = 0; k < n / 128; ++k, b += 132, out += 128) {
    for (int s = 0; s < 4; ++s) {
      const float scale = e8m0_to_float(b[s]);
      for (int i = 0; i < 32; ++i) out[32 * s + i] = e4m3_to_float(b[4 + 32 * s + i]) * scale;
    }
  }
}

void mxfp8_from_float(const float* in, void* blocks, std::int64_t n) {
  auto* b = static_cast<std::uint8_t*>(blocks);
  for (std::int64_t k = 0; k < n / 128; ++k, b += 132, in += 128) {
    for (int s = 0; s < 4; ++s) {
      const float* x = in + 32 * s;
      float a = 0.0f;
      for (int i = 0; i < 32; ++i)
        if (std::fabs(x[i]) > a) a = std::fabs(x[i]);
      int byte = 0;
      if (a > 0.0f) {
        // Picks the smallest power of two that brings the peak to 448, the largest E4M3 value, or
        // below. For a peak of 1000 the logarithm is about 1.16, so the exponent is 2, the byte
        // 129 and the scale 4; 1000 then becomes 250 and takes the code for 256.
        const float lg = std::ceil(std::log2(a / 448.0f));
        byte = std::isfinite(lg) ? clampi(static_cast<int>(lg) + 127, 0, 254) : 254;
      }
      b[s] = static_cast<std::uint8_t>(byte);
      const float scale = e8m0_to_float(static_cast<std::uint8_t>(byte));
      // The scale is a power of two, so its inverse is exact and multiplying by it equals
      // dividing.
      const float inv = 1.0f / scale;
      for (int i = 0; i < 32; i += 4) {
        // These arrays and the inner k hide the outer peak a and block counter k; inside this loop
        // the names mean the four lanes.
        float v[4], a[4];
        int code[4];
        for (int k = 0; k < 4; ++k) {
          v[k] = x[i + k] * inv;
          a[k] = std::fabs(v[k]);
        }
        nearest_e4m3_x4(a, code);
        // The sign bit is set from the scaled value even when the code is 0, which stores 0x80, a
        // negative zero. This differs from f8_e4m3_from_float, which drops the sign there.
        for (int k = 0; k < 4; ++k)
          b[4 + 32 * s + i + k] = static_cast<std::uint8_t>(code[k] | (v[k] < 0.0f ? 0x80 : 0));
      }
    }
  }
}

}  // namespace trevik::kernels::cpu::reference
