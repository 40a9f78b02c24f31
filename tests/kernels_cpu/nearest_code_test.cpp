// The quantisers that round to the nearest code of a small grid (E4M3 in
// F8_E4M3, NVFP4 and MXFP8; FP4 in NVFP4 and MXFP4) must give the bytes of the
// plain scan over every code, first code winning a tie. The model below is
// that scan; inputs sit on the grid values, their midpoints and the floats next
// to them, plus zeros, subnormals, infinities, NaN and values far above the
// grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "kernels/cpu/reference.h"
#include "kernels/cpu/scalar_numbers.h"

namespace trevik::kernels::cpu {
namespace {

// ------------------------------------------------------------- the plain scans

int scan_e4m3(float a) {
  // Starting from code 0 and replacing it only on a strictly smaller error hands a tie to the
  // first code. It also settles the odd inputs: a NaN error compares false and an infinite one is
  // never below infinity, so both keep code 0.
  int best = 0;
  float best_err = std::fabs(e4m3_to_float(0) - a);
  // The scan ends at 0x7E, which is 448, because 0x7F is the NaN of E4M3.
  for (int c = 1; c <= 0x7E; ++c) {
    const float err = std::fabs(e4m3_to_float(static_cast<std::uint8_t>(c)) - a);
    if (err < best_err) {
      best_err = err;
      best = c;
    }
  }
  return best;
}

int scan_fp4(float x, float s) {
  int best = 0;
  float best_err = std::fabs(0.0f - x);
  // The table carries the sign, so x comes in signed, whereas scan_e4m3 is given a magnitude. With
  // s = 0 every error equals that of code 0, which therefore stays.
  for (int c = 1; c < 16; ++c) {
    const float err = std::fabs(static_cast<float>(reference::fp4_values[c]) * s - x);
    if (err < best_err) {
      best_err = err;
      best = c;
    }
  }
  return best;
}

std::vector<std::uint8_t> model_f8(const std::vector<float>& in) {
  std::vector<std::uint8_t> out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const int code = scan_e4m3(std::fabs(in[i]));
    // The sign bit goes only on a nonzero code, so -0.0, negatives that round to zero and negative
    // infinity all give 0x00, not 0x80.
    out[i] = static_cast<std::uint8_t>(code | (in[i] < 0.0f && code != 0 ? 0x80 : 0));
  }
  return out;
}

// Derives the scale of 16 values from their largest magnitude and returns half of it, the step by
// which scan_fp4 multiplies its table. A peak of 6 gives 6 / 6 = 1 and a step of 0.5. NaN fails
// the comparison and is passed over. An infinite peak scans to code 0, so the step is 0 and the
// whole group gets code 0.
float nvfp4_scale_of(const float* x, int* sb) {
  float a = 0.0f;
  for (int i = 0; i < 16; ++i)
    if (std::fabs(x[i]) > a) a = std::fabs(x[i]);
  *sb = scan_e4m3(a / 6.0f);
  return e4m3_to_float(static_cast<std::uint8_t>(*sb)) * 0.5f;
}

std::vector<std::uint8_t> model_nvfp4(const std::vector<float>& in) {
  // Each 64 values become 36 bytes: four scale bytes, then eight bytes of codes per group of 16.
  // The buffer must start at zero because codes are ORed in.
  std::vector<std::uint8_t> out(in.size() / 64 * 36, 0);
  for (std::size_t k = 0; k < in.size() / 64; ++k) {
    std::uint8_t* b = out.data() + 36 * k;
    for (int g = 0; g < 4; ++g) {
      const float* x = in.data() + 64 * k + 16 * g;
      int sb = 0;
      const float s = nvfp4_scale_of(x, &sb);
      b[g] = static_cast<std::uint8_t>(sb);
      for (int i = 0; i < 16; ++i) {
        const int c = scan_fp4(x[i], s);
        // Values i and i + 8 share a byte, the earlier one in the low nibble. For g = 1 and i = 10
        // the code lands in the high nibble of byte 4 + 8 + 2 = 14.
        b[4 + 8 * g + i % 8] = static_cast<std::uint8_t>(b[4 + 8 * g + i % 8] | (i < 8 ? c : c << 4));
      }
    }
  }
  return out;
}

// Scales lie in tiles of 128 rows by 64 columns, 512 bytes each. Inside a tile, 16 consecutive
// bytes hold the four groups of rows r, r + 32, r + 64 and r + 96. For r = 33, g = 5 and cols =
// 128 the index is 1 * 512 + 1 * 16 + 1 * 4 + 1 = 533. The indices fill the plane without gaps
// only if rows is a multiple of 128 and cols of 64.
std::int64_t planes_scale_index(std::int64_t r, std::int64_t g, std::int64_t cols) {
  return ((r / 128) * (cols / 64) + g / 4) * 512 + (r % 32) * 16 + ((r / 32) % 4) * 4 + (g % 4);
}

std::vector<std::uint8_t> model_planes(const std::vector<float>& in, std::int64_t rows, std::int64_t cols) {
  // The codes of the whole matrix come first, half a byte per value, followed by one scale byte
  // for every 16 values.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(rows * cols / 2 + rows * cols / 16), 0);
  std::uint8_t* scales = out.data() + rows * cols / 2;
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t g = 0; g < cols / 16; ++g) {
      const float* x = in.data() + r * cols + 16 * g;
      int sb = 0;
      const float s = nvfp4_scale_of(x, &sb);
      scales[planes_scale_index(r, g, cols)] = static_cast<std::uint8_t>(sb);
      for (int i = 0; i < 16; ++i) {
        const int c = scan_fp4(x[i], s);
        // Here neighbours share a byte, even index low and odd index high, unlike the i and i + 8
        // pairing of model_nvfp4.
        std::uint8_t& byte = out[static_cast<std::size_t>((r * cols + 16 * g + i) / 2)];
        byte = static_cast<std::uint8_t>(byte | (i % 2 == 0 ? c : c << 4));
      }
    }
  return out;
}

int mxfp8_scale_byte(const float* x) {
  float a = 0.0f;
  for (int i = 0; i < 32; ++i)
    if (std::fabs(x[i]) > a) a = std::fabs(x[i]);
  // The negated test also catches a block of nothing but zeros and NaN, where a is still 0 and the
  // logarithm would be useless.
  if (!(a > 0.0f)) return 0;
  // Rounding the exponent up keeps the scaled peak within 448: a = 448 gives 0 and byte 127, a
  // scale of 1, while a = 449 gives 1 and byte 128, a scale of 2.
  const float lg = std::ceil(std::log2(a / 448.0f));
  // Finiteness is tested before the cast because converting an infinity to int is undefined. The
  // cap is 254 since 255 is the NaN of E8M0.
  return std::isfinite(lg) ? std::clamp(static_cast<int>(lg) + 127, 0, 254) : 254;
}

std::vector<std::uint8_t> model_mxfp8(const std::vector<float>& in) {
  std::vector<std::uint8_t> out(in.size() / 128 * 132, 0);
  for (std::size_t k = 0; k < in.size() / 128; ++k) {
    std::uint8_t* b = out.data() + 132 * k;
    for (int s = 0; s < 4; ++s) {
      const float* x = in.data() + 128 * k + 32 * s;
      const int byte = mxfp8_scale_byte(x);
      b[s] = static_cast<std::uint8_t>(byte);
      // Bytes 0 to 254 stand for 2^-127 to 2^127, so the reciprocal is finite and nonzero for each
      // of them.
      const float inv = 1.0f / e8m0_to_float(static_cast<std::uint8_t>(byte));
      for (int i = 0; i < 32; ++i) {
        const float v = x[i] * inv;
        int code = scan_e4m3(std::fabs(v));
        // Unlike model_f8, the sign is kept on code 0 too, so a small negative that rounds to zero
        // gives 0x80. -0.0 is not below zero and gives 0x00.
        if (v < 0.0f) code |= 0x80;
        b[4 + 32 * s + i] = static_cast<std::uint8_t>(code);
      }
    }
  }
  return out;
}

int mxfp4_scale_exponent(const float* x) {
  float amax = 0.0f;
  for (int j = 0; j < 32; ++j)
    if (std::fabs(x[j]) > amax) amax = std::fabs(x[j]);
  if (!(amax > 0.0f)) return 0;
  // ilogb of infinity may return INT_MAX, and adding the bias to that would overflow. 1000 is
  // simply large enough to be clamped to 254.
  const int lg = std::isfinite(amax) ? std::ilogb(amax) : 1000;
  // Subtracting 2 places the peak between 4 and 8 scale units: amax = 5 has exponent 2, so the
  // byte is 127 and the scale 1. Peaks above 6 units then saturate.
  return std::clamp(lg - 2 + 127, 0, 254);
}

std::vector<std::uint8_t> model_mxfp4(const std::vector<float>& in) {
  std::vector<std::uint8_t> out(in.size() / 32 * 17, 0);
  for (std::size_t k = 0; k < in.size() / 32; ++k) {
    std::uint8_t* b = out.data() + 17 * k;
    const float* x = in.data() + 32 * k;
    const int e = mxfp4_scale_exponent(x);
    b[0] = static_cast<std::uint8_t>(e);
    // The bias is 127, so e - 128 gives half the scale, the same halved step that nvfp4_scale_of
    // returns.
    const float scale = std::ldexp(1.0f, e - 128);
    for (int j = 0; j < 32; ++j) {
      const int c = scan_fp4(x[j], scale);
      // Values j and j + 16 share a byte. The first 16 assign the low nibbles and must come before
      // the others are ORed in above them.
      if (j < 16) b[1 + j] = static_cast<std::uint8_t>(c);
      else b[1 + j - 16] = static_cast<std::uint8_t>(b[1 + j - 16] | (c << 4));
    }
  }
  return out;
}

// ------------------------------------------------------------------ the inputs

constexpr float inf = std::numeric_limits<float>::infinity();
const float nan = std::numeric_limits<float>::quiet_NaN();

// A grid value, the midpoint to the next one, or a float next to either.
float near_grid(std::mt19937& rng, const std::vector<float>& grid) {
  // k stops one short of the last entry so that grid[k + 1] exists, which requires a grid of at
  // least two values.
  const std::size_t k = rng() % (grid.size() - 1);
  float v = (rng() & 1) ? grid[k] : 0.5f * (grid[k] + grid[k + 1]);
  const int step = static_cast<int>(rng() % 5) - 2;
  for (int i = 0; i < std::abs(step); ++i) v = std::nextafter(v, step < 0 ? -inf : inf);
  return v;
}

// A float of any exponent, subnormals included.
float any_float(std::mt19937& rng) {
  const std::uint32_t bits = rng() & 0x7FFFFFFFu;
  const float v = bits_float(bits);
  // Patterns with all exponent bits set are infinities or NaN. They become 1 here because element
  // draws those specials itself.
  return std::isfinite(v) ? v : 1.0f;
}

// An element of a block whose grid step is unit: near the grid, random or
// special, and no larger than the block's largest magnitude a unless infinite.
float element(std::mt19937& rng, const std::vector<float>& grid, float unit, float a) {
  // Of 32 picks, one each is NaN, infinity, zero and a random bit pattern, four are uniform below
  // a, and the other 24 sit near the grid, where rounding mistakes show.
  const unsigned pick = rng() % 32;
  float v;
  if (pick == 0) v = nan;
  else if (pick == 1) v = inf;
  else if (pick == 2) v = 0.0f;
  else if (pick == 3) v = any_float(rng);
  else if (pick < 8) v = std::uniform_real_distribution<float>(0.0f, 1.0f)(rng) * a;
  else v = near_grid(rng, grid) * unit;
  // A larger finite value would change the scale the quantiser derives, and the rest of the block
  // would no longer lie near the grid for unit.
  if (std::isfinite(v) && v > a) v = std::uniform_real_distribution<float>(0.0f, 1.0f)(rng) * a;
  return (rng() & 1) ? -v : v;
}

// A block's largest magnitude: mostly ordinary, sometimes tiny, huge or beyond the formats' range.
float block_max(std::mt19937& rng) {
  // The exponent runs from -160 to 139, past both ends of float, so a block's peak can also come
  // out as zero, subnormal or infinite.
  const int e = static_cast<int>(rng() % 300) - 160;
  return std::ldexp(std::uniform_real_distribution<float>(1.0f, 2.0f)(rng), e);
}

std::vector<float> e4m3_grid() {
  std::vector<float> g;
  for (int c = 0; c <= 0x7E; ++c) g.push_back(e4m3_to_float(static_cast<std::uint8_t>(c)));
  return g;
}

std::vector<float> fp4_grid() {
  std::vector<float> g;
  // Only the eight codes without the sign bit are taken, since element picks the sign afterwards.
  for (int c = 0; c < 8; ++c) g.push_back(static_cast<float>(reference::fp4_values[c]));
  return g;
}

// Blocks of the given size whose first element is the largest magnitude; the
// others lie near the grid under the unit the quantiser derives from it.
template <class Unit>
std::vector<float> blocks(std::mt19937& rng, std::size_t n, int block, const std::vector<float>& grid, Unit unit_of) {
  // n must be a multiple of block, because the inner loop fills a full block from every k.
  std::vector<float> x(n);
  for (std::size_t k = 0; k < n; k += static_cast<std::size_t>(block)) {
    const float a = block_max(rng);
    const float unit = unit_of(a);
    x[k] = (rng() & 1) ? -a : a;
    for (int i = 1; i < block; ++i) x[k + static_cast<std::size_t>(i)] = element(rng, grid, unit, a);
  }
  return x;
}

float nvfp4_unit(float a) { return e4m3_to_float(static_cast<std::uint8_t>(scan_e4m3(a / 6.0f))) * 0.5f; }

float mxfp8_unit(float a) {
  // A block holding only a and zeros has a as its peak, so the scale function of the model can be
  // reused as it is.
  std::vector<float> x(32, 0.0f);
  x[0] = a;
  return e8m0_to_float(static_cast<std::uint8_t>(mxfp8_scale_byte(x.data())));
}

float mxfp4_unit(float a) {
  std::vector<float> x(32, 0.0f);
  x[0] = a;
  return std::ldexp(1.0f, mxfp4_scale_exponent(x.data()) - 128);
}

// --------------------------------------------------------------------- tests

TEST(NearestCode, E4M3ElementsAreThoseOfTheScan) {
  const std::vector<float> grid = e4m3_grid();
  // 2^-10 is halfway between 0 and the smallest code 2^-9, so code 0 wins, while 3 * 2^-11 is
  // nearer to code 1. At 2^33 the floats just below are 512 apart: subtracting up to 256 rounds
  // back to 2^33, and 288 is the first to give a smaller error, so 0x79 wins. At 2^34 the spacing
  // is 1024, every error rounds to 2^34 and code 0 stays.
  std::vector<float> x = {0.0f, -0.0f, inf, -inf, nan, -nan, 448.0f, 464.0f, 480.0f, 1e30f, 0x1p33f, 0x1p34f,
                          std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(),
                          0x1p-10f, 0x3p-11f, std::numeric_limits<float>::max()};
  // Every grid value, every midpoint and the two floats on each side of both.
  for (std::size_t k = 0; k + 1 < grid.size(); ++k)
    for (const float v : {grid[k], 0.5f * (grid[k] + grid[k + 1])}) {
      const float lo = std::nextafter(v, -inf), hi = std::nextafter(v, inf);
      for (const float w : {v, lo, hi, std::nextafter(lo, -inf), std::nextafter(hi, inf)}) {
        x.push_back(w);
        x.push_back(-w);
      }
    }
  // Above 448 the rounded errors of the top codes tie, so the first of them wins.
  for (float v = 448.0f; v < 1e12f; v *= 1.37f) x.push_back(v);
  std::mt19937 rng(7);
  for (int i = 0; i < 400000; ++i) x.push_back((rng() & 1) ? -any_float(rng) : any_float(rng));
  // Random bit patterns spread over all exponents and few fall within the range of E4M3, so this
  // draw concentrates on it.
  for (int i = 0; i < 200000; ++i) x.push_back(std::uniform_real_distribution<float>(-500.0f, 500.0f)(rng));

  std::vector<std::uint8_t> got(x.size());
  reference::f8_e4m3_from_float(x.data(), got.data(), static_cast<std::int64_t>(x.size()));
  const std::vector<std::uint8_t> want = model_f8(x);
  std::size_t bad = 0;
  // The increment sits behind the mismatch test, so bad counts every wrong code while only the
  // first eight are printed.
  for (std::size_t i = 0; i < x.size(); ++i)
    if (got[i] != want[i] && ++bad <= 8)
      ADD_FAILURE() << "x = " << x[i] << " (bits " << std::hex << float_bits(x[i]) << "): code " << int{got[i]}
                    << ", the scan gives " << int{want[i]} << std::dec;
  EXPECT_EQ(bad, 0u);
}

TEST(NearestCode, BlockQuantisersGiveTheBytesOfTheScan) {
  std::mt19937 rng(11);
  const std::vector<float> e4m3 = e4m3_grid(), fp4 = fp4_grid();
  struct Case {
    const char* name;
    std::vector<float> in;
    std::vector<std::uint8_t> got, want;
  };
  std::vector<Case> cases;
  {
    // The block size passed is 16, not 64, because each group of 16 has its own scale and needs
    // its own peak.
    Case c{"nvfp4", blocks(rng, 64 * 6000, 16, fp4, nvfp4_unit), {}, {}};
    c.got.resize(c.in.size() / 64 * 36);
    reference::nvfp4_from_float(c.in.data(), c.got.data(), static_cast<std::int64_t>(c.in.size()));
    c.want = model_nvfp4(c.in);
    cases.push_back(std::move(c));
  }
  {
    // 256 by 128 makes two tiles down and two across, so the tile terms of planes_scale_index are
    // exercised in both directions.
    const std::int64_t rows = 256, cols = 128;
    Case c{"nvfp4 planes", blocks(rng, static_cast<std::size_t>(rows * cols), 16, fp4, nvfp4_unit), {}, {}};
    c.got.resize(static_cast<std::size_t>(rows * cols / 2 + rows * cols / 16));
    reference::nvfp4_planes_from_float(c.in.data(), rows, cols, c.got.data());
    c.want = model_planes(c.in, rows, cols);
    cases.push_back(std::move(c));
  }
  {
    // Each 32 values have their own scale byte, and four such groups make one 128-value block of
    // 132 bytes.
    Case c{"mxfp8", blocks(rng, 128 * 1500, 32, e4m3, mxfp8_unit), {}, {}};
    c.got.resize(c.in.size() / 128 * 132);
    reference::mxfp8_from_float(c.in.data(), c.got.data(), static_cast<std::int64_t>(c.in.size()));
    c.want = model_mxfp8(c.in);
    cases.push_back(std::move(c));
  }
  {
    Case c{"mxfp4", blocks(rng, 32 * 12000, 32, fp4, mxfp4_unit), {}, {}};
    c.got.resize(c.in.size() / 32 * 17);
    reference::mxfp4_from_float(c.in.data(), c.got.data(), static_cast<std::int64_t>(c.in.size()));
    c.want = model_mxfp4(c.in);
    cases.push_back(std::move(c));
  }
  for (const Case& c : cases) {
    std::size_t bad = 0;
    for (std::size_t i = 0; i < c.got.size(); ++i)
      if (c.got[i] != c.want[i] && ++bad <= 4)
        ADD_FAILURE() << c.name << ": byte " << i << " is " << int{c.got[i]} << ", the scan gives " << int{c.want[i]};
    EXPECT_EQ(bad, 0u) << c.name;
  }
}

}  // namespace
}  // namespace trevik::kernels::cpu
