// NVFP4 and MXFP4 rows: every build against a lane model written from the
// block formats and the summation contract, the gate/up activation cases,
// the width checks and the scratch limits.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kernels/cpu/cpu_features.h"
#include "kernels/cpu/fp4.h"
#include "kernels/cpu/isa_avx512_model.h"
#include "kernels/cpu/scalar_numbers.h"

namespace trevik::kernels::cpu {
namespace {

enum class Fmt { nvfp4, mxfp4 };
// The order in which the 16 lane sums are folded to one float. Float addition is not associative,
// so a build matches model_P bit for bit only under its own order: halving starts with
// (A0+A8)+(A4+A12), group_pair with (A0+A4)+(A8+A12).
enum class Tree { halving, group_pair };

constexpr int doubled[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};

// Bit 7 is masked off, code 127 gives zero, and exponent field 0 is subnormal with steps of 2^-9.
// For 0x38, E is 7 and M is 0, so the scale is 1.0 and the result 0.5; 0x01 gives 2^-9 and so
// 2^-10.
float ue4m3_half(std::uint8_t byte) {
  const int c = byte & 0x7F;
  if (c == 127) return 0.0f;
  const int E = c >> 3, M = c & 7;
  const double s = E == 0 ? std::ldexp(M, -9) : std::ldexp(1.0 + M / 8.0, E - 7);
  return static_cast<float>(s / 2);
}

// The halved scale keeps every exponent finite in a float: 255 gives 2^127, where the full 2^128
// would overflow. Exponent 127 gives 0.5, and 0 gives 2^-128, a subnormal float.
float e8m0_half(std::uint8_t e) { return static_cast<float>(std::ldexp(1.0, e - 128)); }

// Code and half scale of value v of a row.
void weight_at(Fmt f, const std::uint8_t* row, int v, int* code, float* half_scale) {
  if (f == Fmt::nvfp4) {
    // A block is 36 bytes for 64 values: four scale bytes, then 8 bytes for each group of 16, with
    // values 0 to 7 in the low nibbles and 8 to 15 in the high ones. Value 45 has j = 2 and i =
    // 13, so it is the high nibble of byte 4 + 16 + 5 = 25 under scale byte 2.
    const std::uint8_t* blk = row + 36 * (v / 64);
    const int j = (v % 64) / 16, i = v % 16;
    const std::uint8_t q = blk[4 + 8 * j + (i % 8)];
    *code = i < 8 ? (q & 15) : (q >> 4);
    *half_scale = ue4m3_half(blk[j]);
  } else {
    // A block is 17 bytes for 32 values: one exponent byte, then 16 bytes with values 0 to 15 in
    // the low nibbles and 16 to 31 in the high ones. Value 50 is number 18 of block 1, the high
    // nibble of byte 17 + 1 + 2 = 20.
    const std::uint8_t* blk = row + 17 * (v / 32);
    const int j = v % 32;
    const std::uint8_t q = blk[1 + (j % 16)];
    *code = j < 16 ? (q & 15) : (q >> 4);
    *half_scale = e8m0_half(blk[0]);
  }
}

// P of one row and one Q8_0 activation row by the lane contract.
float model_P(Fmt f, Tree tree, const std::uint8_t* row, const std::uint8_t* act, int n_in) {
  // Sixteen running sums, each taking four neighbouring values out of every 64. The width must be
  // a multiple of 64, as the loop leaves out any remainder.
  float A[16] = {};
  for (int u = 0; u < n_in / 64; ++u) {
    for (int L = 0; L < 16; ++L) {
      std::int32_t I = 0;
      // Each of the four values overwrites this with the same number: v0 is a multiple of 4, so
      // the four never straddle a scale group of 16 or 32 values.
      float hs = 0;
      const int v0 = 64 * u + 4 * L;
      for (int k = 0; k < 4; ++k) {
        int code;
        weight_at(f, row, v0 + k, &code, &hs);
        // An activation block is 34 bytes: a 2-byte half-float scale and 32 signed bytes. Value 45
        // lies at 34 + 2 + 13 = 49.
        const auto a = static_cast<std::int8_t>(act[34 * ((v0 + k) / 32) + 2 + (v0 + k) % 32]);
        // The sum is exact: four products of at most 12 * 128 in size reach 6144, which also
        // converts to float without rounding.
        I += doubled[code] * a;
      }
      std::uint16_t dh;
      std::memcpy(&dh, act + 34 * (v0 / 32), 2);
      // The two scales are multiplied and rounded first, and the fused step then rounds once more.
      // Another grouping, or a separate multiply and add, could change the last bit and fail the
      // bit comparisons.
      const float M = hs * half_to_float(dh);
      A[L] = std::fmaf(M, static_cast<float>(I), A[L]);
    }
  }
  float s[8], t[4];
  if (tree == Tree::halving) {
    for (int i = 0; i < 8; ++i) s[i] = A[i] + A[i + 8];
    for (int i = 0; i < 4; ++i) t[i] = s[i] + s[i + 4];
  } else {
    for (int i = 0; i < 4; ++i) {
      s[i] = A[i] + A[i + 4];
      s[4 + i] = A[8 + i] + A[12 + i];
    }
    for (int j = 0; j < 4; ++j) t[j] = s[j] + s[j + 4];
  }
  // Both trees end in this same fold, pairing 0 with 2 and 1 with 3; they differ only in how t was
  // formed.
  return (t[0] + t[2]) + (t[1] + t[3]);
}

// The expected output for one gate and up pair. The cases are tried in a fixed order: GELU wins
// over the soft caps, these over the limit, and the plain form is left when none applies. The
// grouping of each expression matters as much as its formula, since results are compared by their
// bits.
float model_act(float g, float u, const GateUpParams& p) {
  if (p.gelu) {
    // The tanh approximation of GELU, g/2 * (1 + tanh(sqrt(2/pi) * (g + 0.044715 g^3))), with the
    // cube built up from the left.
    const float t = (((g * 0.044715f) * g) * g + g) * 0.7978846f;
    return ((tanhf(t) + 1.0f) * (g * 0.5f)) * u;
  }
  // The up cap counts only when the gate cap is on. The sigmoid factor takes the uncapped g, so
  // with a gate cap of 0.3 a large g gives nearly 0.3 * u.
  if (p.gate_softcap > 0) {
    if (p.up_softcap > 0) u = tanhf(u / p.up_softcap) * p.up_softcap;
    return ((tanhf(g / p.gate_softcap) * p.gate_softcap) * (1.0f / (expf(-g) + 1.0f))) * u;
  }
  // The gate is clipped from above only, the up value on both sides: with a limit of 0.05, g = -2
  // stays -2 while u = -2 becomes -0.05. A NaN limit fails the comparison and clips nothing.
  if (p.limit > 0) {
    g = fminf(g, p.limit);
    u = fmaxf(fminf(u, p.limit), -p.limit);
  }
  return (g / (expf(-g) + 1.0f)) * u;
}

// Random weight rows: nvfp4 scale bytes over the whole code range, mxfp4
// exponents near 127 with the extremes mixed in.
std::vector<std::uint8_t> random_rows(Fmt f, int rows, int n_in, std::size_t stride, std::mt19937& rng) {
  std::vector<std::uint8_t> w(rows * stride + 64, 0);
  std::uniform_int_distribution<int> byte(0, 255), e(112, 140);
  for (int r = 0; r < rows; ++r) {
    std::uint8_t* row = w.data() + r * stride;
    if (f == Fmt::nvfp4) {
      for (int b = 0; b < n_in / 64; ++b) {
        for (int i = 0; i < 36; ++i) row[36 * b + i] = static_cast<std::uint8_t>(byte(rng));
        // About half the scale bytes are drawn from 0x20 to 0x5F, scales 0.125 to 30, so that sums
        // have ordinary sizes; the others may be any byte, including the zero codes 0x7F and 0xFF.
        for (int j = 0; j < 4; ++j) row[36 * b + j] = static_cast<std::uint8_t>(byte(rng) % 2 ? 0x20 + byte(rng) % 0x40 : byte(rng));
      }
    } else {
      for (int b = 0; b < n_in / 32; ++b) {
        for (int i = 0; i < 17; ++i) row[17 * b + i] = static_cast<std::uint8_t>(byte(rng));
        // Replaces the random first byte, keeping the half scales between 2^-16 and 2^12.
        row[17 * b] = static_cast<std::uint8_t>(e(rng));
      }
    }
  }
  return w;
}

// One activation row in 34-byte blocks, with positive scales and values from -127 to 127. The
// value -128 is never drawn and has its own test below.
std::vector<std::uint8_t> random_act(int n_in, std::mt19937& rng) {
  std::vector<std::uint8_t> a(static_cast<std::size_t>(n_in / 32) * 34);
  std::uniform_int_distribution<int> q(-127, 127);
  std::uniform_real_distribution<float> d(0.001f, 0.1f);
  for (int b = 0; b < n_in / 32; ++b) {
    const std::uint16_t h = float_to_half(d(rng));
    std::memcpy(a.data() + 34 * b, &h, 2);
    for (int i = 0; i < 32; ++i) a[34 * b + 2 + i] = static_cast<std::uint8_t>(static_cast<std::int8_t>(q(rng)));
  }
  return a;
}

// One build of one format under a common signature.
struct Build {
  std::string name;
  Fmt fmt;
  Tree tree;
  // Whether this processor can execute the build. The entry is listed either way, so a test must
  // look at this before calling any of the functions.
  bool runs;
  // Arguments in order: weights, row stride in bytes, width, output scale, activation rows, their
  // count, one output array per activation, first row and end row.
  std::function<void(const void*, std::uint64_t, int, float, const void* const*, int, float* const*, int, int)> job;
  std::function<void(const void*, std::uint64_t, std::uint64_t, int, float, float, const GateUpParams*,
                     const void* const*, int, float* const*, int, int)>
      gu;
  // Bytes packed by the latest call, so it has to be read straight after the job it is meant to
  // describe.
  std::function<std::size_t()> pack_bytes;
};

// The position in this list is the test parameter and also goes into the random seeds, so moving
// an entry changes the data it is tested with.
std::vector<Build> builds() {
  std::vector<Build> b;
  // The signed-byte build needs both the processor feature and a program that was built with it.
  const bool a2 = cpu_has_avx2(), vnni = cpu_has_avx_vnni(), int8 = cpu_has_avx_vnni_int8() && have_avx_vnni_int8_build();
  const bool a512 = cpu_has_avx512();
  b.push_back({"nvfp4 avx2", Fmt::nvfp4, Tree::group_pair, a2, avx2::nvfp4_avx2::job_rows, avx2::nvfp4_avx2::gu_rows,
               avx2::nvfp4_avx2::last_pack_bytes});
  b.push_back({"nvfp4 avx-vnni", Fmt::nvfp4, Tree::group_pair, vnni, avxvnni::nvfp4_avx2::job_rows,
               avxvnni::nvfp4_avx2::gu_rows, avxvnni::nvfp4_avx2::last_pack_bytes});
  b.push_back({"nvfp4 dpbssd model", Fmt::nvfp4, Tree::group_pair, a2, dpbssd_model::nvfp4_avx2::job_rows,
               dpbssd_model::nvfp4_avx2::gu_rows, dpbssd_model::nvfp4_avx2::last_pack_bytes});
  b.push_back({"nvfp4 avx512", Fmt::nvfp4, Tree::halving, a512, nvfp4_rows_avx512, nvfp4_gate_up_avx512,
               avx512::nvfp4_avx512::last_pack_bytes});
  // The MXFP4 routines take no output scale, so these adapters accept the float arguments of the
  // common signature and drop them. That is why the tests expect P unscaled for MXFP4. The routine
  // is captured by value because the returned lambda outlives the call.
  auto mx_job = [](auto fn) {
    return [fn](const void* w, std::uint64_t s, int n, float, const void* const* a, int c, float* const* o, int rb,
                int re) { fn(w, s, n, a, c, o, rb, re); };
  };
  auto mx_gu = [](auto fn) {
    return [fn](const void* w, std::uint64_t s, std::uint64_t up, int n, float, float, const GateUpParams* p,
                const void* const* a, int c, float* const* o, int rb, int re) { fn(w, s, up, n, p, a, c, o, rb, re); };
  };
  b.push_back({"mxfp4 avx2", Fmt::mxfp4, Tree::halving, a2, mx_job(avx2::mxfp4_avx2::job_rows),
               mx_gu(avx2::mxfp4_avx2::gu_rows), avx2::mxfp4_avx2::last_pack_bytes});
  b.push_back({"mxfp4 avx-vnni", Fmt::mxfp4, Tree::halving, vnni, mx_job(avxvnni::mxfp4_avx2::job_rows),
               mx_gu(avxvnni::mxfp4_avx2::gu_rows), avxvnni::mxfp4_avx2::last_pack_bytes});
  b.push_back({"mxfp4 avx512", Fmt::mxfp4, Tree::halving, a512, mx_job(mxfp4_rows_avx512),
               mx_gu(mxfp4_gate_up_avx512), avx512::mxfp4_avx512::last_pack_bytes});
  // The AVX-512 source over a portable form of its 512-bit instructions.
  b.push_back({"nvfp4 avx512 model", Fmt::nvfp4, Tree::halving, a2, avx512_model::nvfp4_rows,
               avx512_model::nvfp4_gate_up, avx512_model::nvfp4_avx512::last_pack_bytes});
  b.push_back({"mxfp4 avx512 model", Fmt::mxfp4, Tree::halving, a2, mx_job(avx512_model::mxfp4_rows),
               mx_gu(avx512_model::mxfp4_gate_up), avx512_model::mxfp4_avx512::last_pack_bytes});
  // A null pointer means the routines do not exist here and the list is one entry shorter. Being
  // added last, the entry leaves the positions of the others unchanged.
  if (const Nvfp4BuildRoutines* r = nvfp4_avx_vnni_int8_routines()) {
    b.push_back({"nvfp4 avx-vnni-int8", Fmt::nvfp4, Tree::group_pair, int8, r->job_rows, r->gu_rows,
                 r->last_pack_bytes});
  }
  return b;
}

std::size_t row_bytes(Fmt f, int n_in) { return f == Fmt::nvfp4 ? 36 * (n_in / 64) : 17 * (n_in / 32); }

class Fp4Builds : public ::testing::TestWithParam<int> {};

TEST_P(Fp4Builds, JobRowsFollowTheLaneModel) {
  const Build b = builds()[static_cast<std::size_t>(GetParam())];
  if (!b.runs) GTEST_SKIP() << "this processor cannot run the " << b.name << " build";
  std::mt19937 rng(100 + GetParam());
  const int n_in = 192, rows = 7;
  // Five spare bytes after each row make a build that assumes packed rows read the wrong weights:
  // the NVFP4 stride is 108 + 5 = 113 bytes.
  const std::size_t stride = row_bytes(b.fmt, n_in) + 5;
  const auto w = random_rows(b.fmt, rows, n_in, stride, rng);
  const float scale = b.fmt == Fmt::nvfp4 ? 0.75f : 1.0f;
  // Counts on both sides of 8 and 16 exercise full groups of columns as well as leftovers.
  for (int n_cols : {1, 2, 3, 5, 8, 9, 16, 17}) {
    std::vector<std::vector<std::uint8_t>> acts;
    for (int c = 0; c < n_cols; ++c) acts.push_back(random_act(n_in, rng));
    std::vector<const void*> ap;
    for (auto& a : acts) ap.push_back(a.data());
    // Ranges that start or end inside the rows, one of them a single row; outputs are indexed by
    // the absolute row, not from rb.
    for (auto [rb, re] : {std::pair{0, 7}, std::pair{1, 7}, std::pair{3, 4}, std::pair{2, 6}, std::pair{5, 7}}) {
      std::vector<std::vector<float>> out(n_cols, std::vector<float>(rows, -99.0f));
      std::vector<float*> op;
      for (auto& o : out) op.push_back(o.data());
      b.job(w.data(), stride, n_in, scale, ap.data(), n_cols, op.data(), rb, re);
      for (int c = 0; c < n_cols; ++c) {
        for (int r = 0; r < rows; ++r) {
          // Rows outside the range must still hold the mark written before the call.
          if (r < rb || r >= re) {
            ASSERT_EQ(out[c][r], -99.0f);
            continue;
          }
          const float P = model_P(b.fmt, b.tree, w.data() + r * stride, acts[c].data(), n_in);
          // Comparing bits also tells -0 from +0. The NVFP4 scale is applied once, to the folded
          // sum, and not to the lanes.
          ASSERT_EQ(float_bits(out[c][r]), float_bits(b.fmt == Fmt::nvfp4 ? scale * P : P))
              << b.name << " cols " << n_cols << " col " << c << " row " << r << " range " << rb << ".." << re;
        }
      }
    }
  }
  // Nothing is written without columns or rows.
  std::vector<float> o(rows, -1.0f);
  float* op[1] = {o.data()};
  const auto a = random_act(n_in, rng);
  const void* ap[1] = {a.data()};
  // First no columns, then an empty row range with one column.
  b.job(w.data(), stride, n_in, scale, ap, 0, op, 0, rows);
  b.job(w.data(), stride, n_in, scale, ap, 1, op, 3, 3);
  for (float v : o) EXPECT_EQ(v, -1.0f);
}

// Every scale code of each format in every build, one code for all the
// scales of a row so that no larger scale hides it: the NVFP4 scale bytes 0
// to 255 (subnormal codes, 0x7F and 0xFF, bit 7 set) and the MXFP4 exponents
// 0, 1, 2, 126, 254 and 255 (the subnormal half scales and the largest). The
// activation scales are small (2^-24 to 2^-14) so that the products stay
// finite at exponent 255 and reach the subnormal floats at exponent 0.
TEST_P(Fp4Builds, EveryScaleCodeFollowsTheLaneModel) {
  const Build b = builds()[static_cast<std::size_t>(GetParam())];
  if (!b.runs) GTEST_SKIP() << "this processor cannot run the " << b.name << " build";
  std::mt19937 rng(400 + GetParam());
  const std::uint8_t exps[] = {0, 1, 2, 126, 254, 255};
  const int n_in = 128, rows = b.fmt == Fmt::nvfp4 ? 256 : 6;
  const std::size_t stride = row_bytes(b.fmt, n_in);
  auto w = random_rows(b.fmt, rows, n_in, stride, rng);
  for (int r = 0; r < rows; ++r) {
    std::uint8_t* row = w.data() + r * stride;
    if (b.fmt == Fmt::nvfp4) {
      // Row r carries scale byte r in all its groups, so the failing row number is the failing
      // code.
      for (int blk = 0; blk < n_in / 64; ++blk)
        for (int j = 0; j < 4; ++j) row[36 * blk + j] = static_cast<std::uint8_t>(r);
    } else {
      for (int blk = 0; blk < n_in / 32; ++blk) row[17 * blk] = exps[r];
    }
  }
  std::uniform_int_distribution<int> q(-127, 127), e(-24, -14);
  for (int n_cols : {1, 2, 3}) {
    std::vector<std::vector<std::uint8_t>> acts;
    for (int c = 0; c < n_cols; ++c) {
      std::vector<std::uint8_t> a(static_cast<std::size_t>(n_in / 32) * 34);
      for (int blk = 0; blk < n_in / 32; ++blk) {
        // These powers of two are exact in half precision, from its smallest subnormal, 2^-24, to
        // its smallest normal number, 2^-14.
        const std::uint16_t h = float_to_half(std::ldexp(1.0f, e(rng)));
        std::memcpy(a.data() + 34 * blk, &h, 2);
        for (int i = 0; i < 32; ++i) a[34 * blk + 2 + i] = static_cast<std::uint8_t>(static_cast<std::int8_t>(q(rng)));
      }
      acts.push_back(a);
    }
    std::vector<const void*> ap;
    for (auto& a : acts) ap.push_back(a.data());
    std::vector<std::vector<float>> out(n_cols, std::vector<float>(rows));
    std::vector<float*> op;
    for (auto& o : out) op.push_back(o.data());
    b.job(w.data(), stride, n_in, 1.0f, ap.data(), n_cols, op.data(), 0, rows);
    for (int c = 0; c < n_cols; ++c)
      for (int r = 0; r < rows; ++r) {
        const float P = model_P(b.fmt, b.tree, w.data() + r * stride, acts[c].data(), n_in);
        // Guards the test itself: an infinite P could match an infinite output and hide a wrong
        // scale.
        ASSERT_TRUE(std::isfinite(P));
        ASSERT_EQ(float_bits(out[c][r]), float_bits(P)) << b.name << " cols " << n_cols << " col " << c << " row " << r;
      }
  }
}

TEST_P(Fp4Builds, GateUpRowsApplyTheActivation) {
  const Build b = builds()[static_cast<std::size_t>(GetParam())];
  if (!b.runs) GTEST_SKIP() << "this processor cannot run the " << b.name << " build";
  std::mt19937 rng(200 + GetParam());
  const int n_in = 128, rows = 5;
  const std::size_t stride = row_bytes(b.fmt, n_in);
  // The up row lies this many bytes after its gate row. For NVFP4 the stride is 72 and the offset
  // 363, so gate row 1 starts at byte 72 and up row 1 at 435. The extra 3 bytes keep the up rows
  // off the gate rows' grid, so their scale bytes are not the ones random_rows placed.
  const std::uint64_t up_offset = stride * rows + 3;
  // The one row beyond the gate and up sets makes room for the 3-byte shift of the last up row.
  const auto w = random_rows(b.fmt, 2 * rows + 1, n_in, stride, rng);
  // Different gate and up scales, so that exchanging them would show.
  const float gs = b.fmt == Fmt::nvfp4 ? 1.5f : 1.0f, us = b.fmt == Fmt::nvfp4 ? 0.5f : 1.0f;
  // Each activation alone, then GELU together with other settings that it must override, and a NaN
  // that must act like zero and leave the plain form.
  const GateUpParams cases[] = {
      {0, 0, 0, false},      {0.05f, 0, 0, false},  {0, 0.3f, 0, false},  {0, 0.3f, 0.02f, false},
      {0.05f, 0, 0, true},   {0, 0, 0.02f, false},  {0.05f, 0.3f, 0.02f, true}, {std::nanf(""), 0, 0, false},
  };
  for (const GateUpParams& p : cases) {
    for (int n_cols : {1, 2, 4, 9}) {
      std::vector<std::vector<std::uint8_t>> acts;
      for (int c = 0; c < n_cols; ++c) acts.push_back(random_act(n_in, rng));
      std::vector<const void*> ap;
      for (auto& a : acts) ap.push_back(a.data());
      std::vector<std::vector<float>> out(n_cols, std::vector<float>(rows, -99.0f));
      std::vector<float*> op;
      for (auto& o : out) op.push_back(o.data());
      // Starting at row 1 leaves row 0 as a check that nothing before the range is written.
      b.gu(w.data(), stride, up_offset, n_in, gs, us, &p, ap.data(), n_cols, op.data(), 1, rows);
      for (int c = 0; c < n_cols; ++c) {
        ASSERT_EQ(out[c][0], -99.0f);
        for (int r = 1; r < rows; ++r) {
          const std::uint8_t* gate = w.data() + r * stride;
          float g = model_P(b.fmt, b.tree, gate, acts[c].data(), n_in);
          float u = model_P(b.fmt, b.tree, gate + up_offset, acts[c].data(), n_in);
          // The scales go in before the activation, which is not linear, so scaling its result
          // would give other values.
          if (b.fmt == Fmt::nvfp4) {
            g = gs * g;
            u = us * u;
          }
          ASSERT_EQ(float_bits(out[c][r]), float_bits(model_act(g, u, p))) << b.name << " row " << r;
        }
      }
    }
  }
}

TEST_P(Fp4Builds, ScratchIsExactlyFullAtTheWidestRowsAndEightColumns) {
  const Build b = builds()[static_cast<std::size_t>(GetParam())];
  if (!b.runs) GTEST_SKIP() << "this processor cannot run the " << b.name << " build";
  std::mt19937 rng(300);
  // The widest row the width checks accept.
  const int n_in = 16384;
  const std::size_t stride = row_bytes(b.fmt, n_in);
  const auto w = random_rows(b.fmt, 2, n_in, stride, rng);
  std::vector<std::vector<std::uint8_t>> acts;
  for (int c = 0; c < 8; ++c) acts.push_back(random_act(n_in, rng));
  std::vector<const void*> ap;
  for (auto& a : acts) ap.push_back(a.data());
  std::vector<std::vector<float>> out(8, std::vector<float>(2));
  std::vector<float*> op;
  for (auto& o : out) op.push_back(o.data());
  b.job(w.data(), stride, n_in, 1.0f, ap.data(), 8, op.data(), 0, 2);
  std::size_t cap = 0;
  // A prefix test, so the build over the portable 512-bit forms is held to the same limit as the
  // real one.
  if (b.name.rfind("mxfp4 avx512", 0) == 0) cap = mxfp4_avx512_scratch_bytes;
  else if (b.name.rfind("nvfp4 avx512", 0) == 0) cap = nvfp4_avx512_scratch_bytes;
  else cap = b.fmt == Fmt::nvfp4 ? nvfp4_avx2_scratch_bytes : mxfp4_avx2_scratch_bytes;
  // Equality, not an upper bound: the constant must be neither too small for the widest job nor
  // larger than it needs.
  EXPECT_EQ(b.pack_bytes(), cap);
  for (int c = 0; c < 8; ++c)
    for (int r = 0; r < 2; ++r)
      EXPECT_EQ(float_bits(out[c][r]), float_bits(model_P(b.fmt, b.tree, w.data() + r * stride, acts[c].data(), n_in)));
}

// The range follows the length of the list, so a new entry in builds() gets every test of the
// suite.
INSTANTIATE_TEST_SUITE_P(All, Fp4Builds, ::testing::Range(0, static_cast<int>(builds().size())),
                         [](const ::testing::TestParamInfo<int>& i) {
                           std::string n = builds()[static_cast<std::size_t>(i.param)].name;
                           // Test names may hold only letters, digits and underscores: "nvfp4
                           // avx-vnni" becomes "nvfp4_avx_vnni".
                           for (char& ch : n)
                             if (ch == ' ' || ch == '-') ch = '_';
                           return n;
                         });

TEST(Fp4Formats, SpecialScalesAndCodes) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "this processor has no AVX2";
  std::mt19937 rng(7);
  const auto act = random_act(64, rng);
  const void* ap[1] = {act.data()};
  float out[2];
  float* op[1] = {out};
  // NVFP4: scale bytes 0x7F and 0xFF silence their group; 0xB8 reads as 0x38.
  std::vector<std::uint8_t> row(36);
  for (int i = 4; i < 36; ++i) row[i] = static_cast<std::uint8_t>(0x77);  // code 7 everywhere (+6 doubled: 12)
  row[0] = 0x7F;
  row[1] = 0xFF;
  row[2] = 0xB8;
  row[3] = 0x38;
  avx2::nvfp4_avx2::job_rows(row.data(), 36, 64, 1.0f, ap, 1, op, 0, 1);
  EXPECT_EQ(float_bits(out[0]), float_bits(model_P(Fmt::nvfp4, Tree::group_pair, row.data(), act.data(), 64)));
  double expect = 0;
  // Only the last two groups count, each value being 6.0 at scale 1.0. Values 32 to 63 use the
  // second activation block, which starts at byte 34. This sum is worked out without model_P, so
  // an error shared by the model and the build would still show.
  for (int v = 32; v < 64; ++v)
    expect += 6.0 * 1.0 * half_to_float(static_cast<std::uint16_t>(act[34] | (act[35] << 8))) *
              static_cast<std::int8_t>(act[34 + 2 + v - 32]);
  EXPECT_NEAR(out[0], expect, 1e-3 * std::fabs(expect) + 1e-6);
  // Codes 0 and 8 add nothing.
  for (int i = 4; i < 36; ++i) row[i] = 0x80;
  row[0] = row[1] = row[2] = row[3] = 0x38;
  avx2::nvfp4_avx2::job_rows(row.data(), 36, 64, 1.0f, ap, 1, op, 0, 1);
  EXPECT_EQ(out[0], 0.0f);
  // MXFP4: exponent 255 is 2^128 (finite with tiny activations), 0 is 2^-127.
  std::vector<std::uint8_t> mx(34, 0x11);  // code 1 (0.5) everywhere
  // The first block gets the largest exponent and the second the smallest.
  mx[0] = 255;
  mx[17] = 0;
  std::vector<std::uint8_t> small = act;
  // Only the first activation block is scaled down: 2^128 * 2^-24 is 2^104, well inside the float
  // range. The second block, at 2^-127, is too small to matter in the sum below.
  const std::uint16_t tiny = float_to_half(0x1p-24f);
  std::memcpy(small.data(), &tiny, 2);
  const void* sp[1] = {small.data()};
  avx2::mxfp4_avx2::job_rows(mx.data(), 34, 64, sp, 1, op, 0, 1);
  EXPECT_TRUE(std::isfinite(out[0]));
  EXPECT_EQ(float_bits(out[0]), float_bits(model_P(Fmt::mxfp4, Tree::halving, mx.data(), small.data(), 64)));
  double s0 = 0;
  for (int i = 0; i < 32; ++i) s0 += static_cast<std::int8_t>(small[2 + i]);
  EXPECT_NEAR(out[0], 0.5 * std::ldexp(1.0, 128) * 0x1p-24 * s0, 1e-6 * std::fabs(out[0]) + 1e-30);
}

TEST(Fp4Formats, SignedBytesOfTheInt8Build) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "this processor has no AVX2";
  // A -128 activation byte (never produced by the quantizer) is multiplied
  // as -128 by the signed-by-signed product: against -12 it gives +1536.
  std::vector<std::uint8_t> row(36, 0);
  row[0] = row[1] = row[2] = row[3] = 0x38;  // half scale 0.5
  row[4] = 0x0F;                             // value 0: code 15, doubled -12
  std::vector<std::uint8_t> act(68, 0);
  const std::uint16_t one = float_to_half(1.0f);
  std::memcpy(act.data(), &one, 2);
  std::memcpy(act.data() + 34, &one, 2);
  act[2] = 0x80;
  const void* ap[1] = {act.data()};
  float out[1];
  float* op[1] = {out};
  dpbssd_model::nvfp4_avx2::job_rows(row.data(), 36, 64, 1.0f, ap, 1, op, 0, 1);
  // -128 * -12 = 1536, times the half scale 0.5 and the activation scale 1.0, gives exactly 768.
  EXPECT_EQ(out[0], 1536.0f * 0.5f);
}

TEST(Fp4Formats, WidthChecks) {
  EXPECT_TRUE(nvfp4_rows_ok(16384, 16384));
  EXPECT_TRUE(mxfp4_rows_ok(16384, 64));
  // 16448 is 16384 + 64, still a whole number of 64-value units, so it is refused for its size
  // alone.
  EXPECT_FALSE(nvfp4_rows_ok(16448, 64));
  EXPECT_FALSE(mxfp4_rows_ok(64, 16448));
  // The two checks differ at zero width: NVFP4 accepts it, MXFP4 does not.
  EXPECT_TRUE(nvfp4_rows_ok(0, 64));
  EXPECT_FALSE(mxfp4_rows_ok(0, 64));
  // 32 values fill one MXFP4 block but only half of the 64-value unit that the lanes work in; 96
  // is one and a half units.
  EXPECT_FALSE(mxfp4_rows_ok(32, 64));
  EXPECT_FALSE(mxfp4_rows_ok(96, 64));
  EXPECT_FALSE(nvfp4_rows_ok(96, 64));
}

TEST(Fp4Formats, BuildChoice) {
  EXPECT_EQ(nvfp4_build_for(false, false), Fp4Build::avx2);
  EXPECT_EQ(nvfp4_build_for(false, true), Fp4Build::avx_vnni);
  // Without a compiled signed-byte build, the choice falls back to AVX-VNNI even when the
  // processor has the feature.
  EXPECT_EQ(nvfp4_build_for(true, true), have_avx_vnni_int8_build() ? Fp4Build::avx_vnni_int8 : Fp4Build::avx_vnni);
  EXPECT_EQ(mxfp4_build_for(true), Fp4Build::avx_vnni);
  EXPECT_EQ(mxfp4_build_for(false), Fp4Build::avx2);
}

TEST(Fp4Formats, Avx512NvFp4AgreesToTheFinalFold) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "this processor has no AVX2";
  // The real AVX-512 build where the processor has it, else its source over
  // the portable 512-bit forms.
  auto avx512_rows = cpu_has_avx512() ? nvfp4_rows_avx512 : avx512_model::nvfp4_rows;
  std::mt19937 rng(9);
  const int n_in = 512, rows = 16;
  const auto w = random_rows(Fmt::nvfp4, rows, n_in, 36 * 8, rng);
  int differ = 0;
  for (int rep = 0; rep < 4; ++rep) {
    const auto a = random_act(n_in, rng);
    const void* ap[1] = {a.data()};
    float x[rows], y[rows];
    float* xp[1] = {x};
    float* yp[1] = {y};
    avx512_rows(w.data(), 36 * 8, n_in, 1.0f, ap, 1, xp, 0, rows);
    avx2::nvfp4_avx2::job_rows(w.data(), 36 * 8, n_in, 1.0f, ap, 1, yp, 0, rows);
    for (int r = 0; r < rows; ++r) {
      // The 16 lane sums are the same; only their association differs, so
      // the results part by a few roundings of the summed magnitudes.
      const std::uint8_t* row = w.data() + r * 36 * 8;
      // Sum of the absolute products. Rounding error grows with this and not with the result,
      // which can be close to zero when the terms cancel.
      double mag = 0;
      for (int v = 0; v < n_in; ++v) {
        int code;
        float hs;
        weight_at(Fmt::nvfp4, row, v, &code, &hs);
        mag += std::fabs(doubled[code] * static_cast<double>(hs) * static_cast<std::int8_t>(a[34 * (v / 32) + 2 + v % 32]) *
                         half_to_float(static_cast<std::uint16_t>(a[34 * (v / 32)] | (a[34 * (v / 32) + 1] << 8))));
      }
      // 2^-24 is the relative rounding error of one float operation, so four of them are allowed;
      // the small constant covers a row whose products are all zero.
      EXPECT_NEAR(x[r], y[r], 4 * 0x1p-24 * mag + 1e-30) << r;
      differ += float_bits(x[r]) != float_bits(y[r]);
    }
  }
  // Different association does show in some results.
  EXPECT_GT(differ, 0);
}

}  // namespace
}  // namespace trevik::kernels::cpu
