// The 256-bit IQ row kernels against the scalar model (bit for bit) and the
// reference dequantizers (within rounding), through every driver form.

#include "kernels/cpu/iq_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "iq_model.h"
#include "kernels/cpu/block_format.h"
#include "kernels/cpu/iq_isa.h"

namespace trevik::kernels::cpu {
namespace {

using iqtest::Fam;
using iqtest::same_bits;

// Exactly representable, so an untouched cell can be recognised by its bits.
constexpr float sentinel = -12345.5f;

// One matrix, its tokens and their output rows (with one spare output row
// after the last token).
struct Problem {
  int type, rows, nb, n_tokens;
  std::vector<std::uint8_t> w;
  std::vector<std::vector<std::uint8_t>> act;
  std::vector<std::vector<float>> out;
  // These point into act and out of the object that was constructed. A copied Problem still points
  // at the buffers of its source, so a test that copies one must rebuild both lists before calling
  // a kernel.
  std::vector<const void*> ap;
  std::vector<float*> op;
  std::uint64_t stride() const { return static_cast<std::uint64_t>(nb) * iqtest::superblock_bytes(type); }
  // rows_alloc asks for more weight rows than output rows. The gate and up tests use it to put the
  // up rows behind the gate rows in one buffer.
  Problem(int type_, int rows_, int nb_, int n_tokens_, std::mt19937& rng, int rows_alloc = 0)
      : type(type_), rows(rows_), nb(nb_), n_tokens(n_tokens_) {
    w = iqtest::random_rows(type, rows_alloc > 0 ? rows_alloc : rows, nb, rng);
    for (int t = 0; t < n_tokens; ++t) act.push_back(iqtest::random_q8k(nb, rng));
    out.assign(n_tokens + 1, std::vector<float>(rows, sentinel));
    for (auto& a : act) ap.push_back(a.data());
    for (auto& o : out) op.push_back(o.data());
  }
  const std::uint8_t* row(int r) const { return w.data() + r * stride(); }
};

// Types for which the tests also run variant 1 of the 256-bit kernels; for the rest the variant
// loops stop after 0.
bool has_variants(int type) {
  return type == 18 || type == 21 || type == 22;
}

// Cells of [rs, re) hold want(t, r) bit for bit; every other cell, and the
// spare output row, still hold the sentinel.
template <class Want>
void expect_cells(const Problem& p, int rs, int re, Want want) {
  // The loop runs one token past the last, so a kernel that writes too many output rows is caught
  // by the spare row.
  for (int t = 0; t <= p.n_tokens; ++t)
    for (int r = 0; r < p.rows; ++r) {
      SCOPED_TRACE(::testing::Message() << "token " << t << " row " << r);
      const float got = p.out[t][r];
      // The token test comes first, because want indexes act, which has no entry for the spare
      // row.
      if (t < p.n_tokens && r >= rs && r < re) {
        const float w = want(t, r);
        ASSERT_TRUE(same_bits(got, w)) << got << " vs " << w;
      } else {
        ASSERT_TRUE(same_bits(got, sentinel)) << got;
      }
    }
}

// Computes g / (1 + exp(-g)) * u with a rounding after every step. The kernels are held to these
// bits, so rewriting it as g * u / s would change what is expected. For g = 0 the quotient is 0 /
// 2, and the result is zero for any finite u.
float model_silu(float g, float u) {
  const float e = std::exp(-g);
  const float s = e + 1.0f;
  return (g / s) * u;
}

class Iq256Types : public ::testing::TestWithParam<int> {};

// Each token count gets fresh weights and activations, and both forms are compared with the model
// in their own summation order. The generator is seeded from the type, so a failure repeats with
// the same data.
TEST_P(Iq256Types, JobAndBlockRowsMatchTheModelForEveryTokenCount) {
  const int type = GetParam();
  std::mt19937 rng(type);
  for (int variant : {0, 1}) {
    if (variant == 1 && !has_variants(type)) continue;
    for (int n_tokens : {1, 2, 3, 4, 5, 6, 7, 8, 9, 13}) {
      for (int fam = 0; fam < 2; ++fam) {
        SCOPED_TRACE(::testing::Message()
                     << "variant " << variant << " tokens " << n_tokens << " family " << fam);
        Problem p(type, 6, 2, n_tokens, rng);
        // Rows 0 and 5 stay outside the range, so a write before the first row or after the last
        // one hits a sentinel.
        const int rs = 1, re = 5;
        (fam == 0 ? avx2::iq_job_rows : avx2::iq_block_rows)(variant, static_cast<std::uint32_t>(type),
                                                             p.w.data(), p.stride(), 512, p.ap.data(),
                                                             n_tokens, p.op.data(), rs, re);
        expect_cells(p, rs, re, [&](int t, int r) {
          return iqtest::model_dot(type, fam == 0 ? Fam::job : Fam::block, p.row(r), p.nb, p.act[t].data());
        });
      }
    }
  }
}

// The expected value takes both products from the block form of the model, so a gate and up kernel
// that summed its lanes in the job order could miss by a bit.
TEST_P(Iq256Types, GateUpRowsApplySiluToTheBlockRowProducts) {
  const int type = GetParam();
  std::mt19937 rng(100 + type);
  for (int variant : {0, 1}) {
    if (variant == 1 && !has_variants(type)) continue;
    for (int n_tokens : {1, 5, 6, 7, 8, 9, 13, 16}) {
      SCOPED_TRACE(::testing::Message() << "variant " << variant << " tokens " << n_tokens);
      // Gate rows 0..4, up rows 5..9 of the same buffer.
      Problem p(type, 5, 1, n_tokens, rng, 10);
      // The up rows are given as a byte offset from the gate rows: with five gate rows, gate row r
      // pairs with row r + 5 of the buffer.
      const std::uint64_t up = 5 * p.stride();
      avx2::iq_gu_rows(variant, static_cast<std::uint32_t>(type), p.w.data(), p.stride(), up, 256,
                       p.ap.data(), n_tokens, p.op.data(), 0, 4);
      // Only four of the five output rows are requested; row 4 must keep its sentinel.
      expect_cells(p, 0, 4, [&](int t, int r) {
        const float g = iqtest::model_dot(type, Fam::block, p.row(r), 1, p.act[t].data());
        const float u = iqtest::model_dot(type, Fam::block, p.row(r + 5), 1, p.act[t].data());
        return model_silu(g, u);
      });
    }
  }
}

// Ranges walked as two halves side by side, or gate and up rows in step:
// every sub-range of nine rows (odd and even lengths, single rows, ranges
// off the first row) at one to three tokens, in all three forms.
TEST_P(Iq256Types, EverySubRangeOfNineRowsMatchesTheModel) {
  const int type = GetParam();
  std::mt19937 rng(700 + type);
  for (int n_tokens : {1, 2, 3}) {
    // Gate rows 0..8, up rows 9..17 of the same buffer.
    Problem p(type, 9, 2, n_tokens, rng, 18);
    const std::uint64_t up = 9 * p.stride();
    // Nine rows have 45 non-empty sub-ranges, so the three forms make 135 kernel calls for each
    // token count, all on the same weights and activations.
    for (int form = 0; form < 3; ++form)
      for (int rs = 0; rs < 9; ++rs)
        for (int re = rs + 1; re <= 9; ++re) {
          SCOPED_TRACE(::testing::Message()
                       << "tokens " << n_tokens << " form " << form << " rows " << rs << "-" << re);
          // Cells written by the previous range must be cleared, or they would fail the sentinel
          // check. Assigning the same size reuses each buffer, so the pointers in op stay valid.
          for (auto& o : p.out) o.assign(o.size(), sentinel);
          const auto ut = static_cast<std::uint32_t>(type);
          if (form == 0)
            avx2::iq_job_rows(0, ut, p.w.data(), p.stride(), 512, p.ap.data(), n_tokens, p.op.data(), rs, re);
          else if (form == 1)
            avx2::iq_block_rows(0, ut, p.w.data(), p.stride(), 512, p.ap.data(), n_tokens, p.op.data(), rs,
                                re);
          else
            avx2::iq_gu_rows(0, ut, p.w.data(), p.stride(), up, 512, p.ap.data(), n_tokens, p.op.data(), rs,
                             re);
          // The model is evaluated only for cells inside the range. The up product is computed
          // last, for the one form that needs it.
          expect_cells(p, rs, re, [&](int t, int r) {
            if (form == 0) return iqtest::model_dot(type, Fam::job, p.row(r), p.nb, p.act[t].data());
            const float g = iqtest::model_dot(type, Fam::block, p.row(r), p.nb, p.act[t].data());
            if (form == 1) return g;
            return model_silu(g, iqtest::model_dot(type, Fam::block, p.row(r + 9), p.nb, p.act[t].data()));
          });
        }
  }
}

// The bit-exact tests share the decoding in iq_model.h, so a misread layout could hide in both
// sides. Here the weights come from the to_float of the block format instead, which makes this an
// independent check of values.
TEST_P(Iq256Types, ResultsAgreeWithTheReferenceDequantizer) {
  const int type = GetParam();
  std::mt19937 rng(200 + type);
  const int nb = 3;
  Problem p(type, 4, nb, 3, rng);
  avx2::iq_job_rows(0, static_cast<std::uint32_t>(type), p.w.data(), p.stride(), 256 * nb, p.ap.data(), 3,
                    p.op.data(), 0, 4);
  std::vector<float> wf(256 * nb);
  for (int r = 0; r < 4; ++r) {
    block_format(type)->to_float(p.row(r), wf.data(), 256 * nb);
    for (int t = 0; t < 3; ++t) {
      const iqtest::RefDot ref = iqtest::reference_dot(wf.data(), p.act[t].data(), 256 * nb);
      // The relative part follows the sum of magnitudes, because the dot product itself may cancel
      // to nearly zero; the small absolute part covers rows whose magnitudes are tiny. With a
      // magnitude of 100 the allowed error is about 0.001.
      EXPECT_NEAR(p.out[t][r], ref.value, 1e-5 * ref.magnitude + 1e-6) << "row " << r << " token " << t;
    }
  }
}

// Both variants run on identical data, once per form, and must agree exactly. Types with a single
// kernel set are skipped.
TEST_P(Iq256Types, VariantsGiveTheSameBits) {
  const int type = GetParam();
  if (!has_variants(type)) GTEST_SKIP() << "one kernel set";
  std::mt19937 rng(300 + type);
  Problem a(type, 3, 2, 7, rng, 6);
  Problem b = a;
  for (auto& o : b.out) o.assign(o.size(), sentinel);
  // The copy still holds pointers into a, so without this rebuild variant 1 would write its
  // results over those of variant 0 and leave b.out at the sentinel.
  b.op.clear();
  for (auto& o : b.out) b.op.push_back(o.data());
  b.ap.clear();
  for (auto& x : b.act) b.ap.push_back(x.data());
  for (int form = 0; form < 3; ++form) {
    for (int v = 0; v < 2; ++v) {
      Problem& p = v == 0 ? a : b;
      if (form == 0)
        avx2::iq_job_rows(v, type, p.w.data(), p.stride(), 512, p.ap.data(), 7, p.op.data(), 0, 3);
      if (form == 1)
        avx2::iq_block_rows(v, type, p.w.data(), p.stride(), 512, p.ap.data(), 7, p.op.data(), 0, 3);
      if (form == 2)
        avx2::iq_gu_rows(v, type, p.w.data(), p.stride(), 3 * p.stride(), 512, p.ap.data(), 7, p.op.data(), 0,
                         3);
    }
    for (int t = 0; t < 7; ++t)
      for (int r = 0; r < 3; ++r)
        EXPECT_TRUE(same_bits(a.out[t][r], b.out[t][r])) << form << " " << t << " " << r;
  }
}

// The iq256 entries take no variant argument, so the expected bits come from variant 0 of the avx2
// build. Whatever build an entry selects has to reproduce them exactly.
TEST_P(Iq256Types, EntriesMatchTheBuildThisProcessorRuns) {
  const int type = GetParam();
  std::mt19937 rng(400 + type);
  Problem p(type, 3, 1, 8, rng, 6);
  Problem q = p;
  // q was copied from p, so its pointer lists are rebuilt to keep the two sets of outputs apart.
  q.op.clear();
  for (auto& o : q.out) q.op.push_back(o.data());
  q.ap.clear();
  for (auto& x : q.act) q.ap.push_back(x.data());
  const auto ut = static_cast<std::uint32_t>(type);
  for (int form = 0; form < 3; ++form) {
    if (form == 0) {
      iq256_rows(ut, p.w.data(), p.stride(), 256, p.ap.data(), 8, p.op.data(), 0, 3);
      avx2::iq_job_rows(0, ut, q.w.data(), q.stride(), 256, q.ap.data(), 8, q.op.data(), 0, 3);
    } else if (form == 1) {
      iq256_block_rows(ut, p.w.data(), p.stride(), 256, p.ap.data(), 8, p.op.data(), 0, 3);
      avx2::iq_block_rows(0, ut, q.w.data(), q.stride(), 256, q.ap.data(), 8, q.op.data(), 0, 3);
    } else {
      // The up rows start three rows after the gate rows, which is why six weight rows were
      // allocated for three output rows.
      iq256_gu_rows(ut, p.w.data(), p.stride(), 3 * p.stride(), 256, p.ap.data(), 8, p.op.data(), 0, 3);
      avx2::iq_gu_rows(0, ut, q.w.data(), q.stride(), 3 * q.stride(), 256, q.ap.data(), 8, q.op.data(), 0, 3);
    }
    for (int t = 0; t < 8; ++t)
      for (int r = 0; r < 3; ++r) EXPECT_TRUE(same_bits(p.out[t][r], q.out[t][r])) << form;
  }
}

// The length counts weights, and only whole superblocks of 256 contribute. A range with no whole
// superblock still has to be written, as +0 and not left at the sentinel.
TEST_P(Iq256Types, ShortRowsGiveZeroAndPartialSuperblocksAreIgnored) {
  const int type = GetParam();
  std::mt19937 rng(500 + type);
  Problem p(type, 2, 2, 2, rng);
  avx2::iq_job_rows(0, type, p.w.data(), p.stride(), 0, p.ap.data(), 2, p.op.data(), 0, 2);
  for (int t = 0; t < 2; ++t)
    for (int r = 0; r < 2; ++r) EXPECT_TRUE(same_bits(p.out[t][r], 0.0f));
  // 100 weights are less than one superblock, so gate and up products are both zero and the
  // activation yields 0 / 2 * 0. With an up offset of 0 each gate row also serves as its own up
  // row.
  avx2::iq_gu_rows(0, type, p.w.data(), p.stride(), 0, 100, p.ap.data(), 2, p.op.data(), 0, 2);
  for (int t = 0; t < 2; ++t)
    for (int r = 0; r < 2; ++r) EXPECT_TRUE(same_bits(p.out[t][r], 0.0f));
  // 300 / 256 leaves one superblock, so the model is asked for nb = 1. The stride still spans two,
  // and the second one holds random weights that would show up in the result if it were read.
  avx2::iq_block_rows(0, type, p.w.data(), p.stride(), 300, p.ap.data(), 2, p.op.data(), 0, 2);
  for (int t = 0; t < 2; ++t)
    for (int r = 0; r < 2; ++r)
      EXPECT_TRUE(same_bits(p.out[t][r], iqtest::model_dot(type, Fam::block, p.row(r), 1, p.act[t].data())));
}

TEST_P(Iq256Types, AVxVnniBuildGivesTheSameBits) {
  if (!cpu_has_avx_vnni())
    GTEST_SKIP() << "this processor has no AVX-VNNI; its build is compiled but not run";
  const int type = GetParam();
  std::mt19937 rng(600 + type);
  // Both variant numbers are run for every type, including those has_variants leaves out, and each
  // is compared with variant 0 of the avx2 build.
  for (int v = 0; v < 2; ++v) {
    Problem p(type, 3, 2, 9, rng, 6);
    Problem q = p;
    q.op.clear();
    for (auto& o : q.out) q.op.push_back(o.data());
    q.ap.clear();
    for (auto& x : q.act) q.ap.push_back(x.data());
    const auto ut = static_cast<std::uint32_t>(type);
    avxvnni::iq_job_rows(v, ut, p.w.data(), p.stride(), 512, p.ap.data(), 9, p.op.data(), 0, 3);
    avx2::iq_job_rows(0, ut, q.w.data(), q.stride(), 512, q.ap.data(), 9, q.op.data(), 0, 3);
    for (int t = 0; t < 9; ++t)
      for (int r = 0; r < 3; ++r) EXPECT_TRUE(same_bits(p.out[t][r], q.out[t][r]));
    avxvnni::iq_gu_rows(v, ut, p.w.data(), p.stride(), 3 * p.stride(), 512, p.ap.data(), 9, p.op.data(), 0,
                        3);
    avx2::iq_gu_rows(0, ut, q.w.data(), q.stride(), 3 * q.stride(), 512, q.ap.data(), 9, q.op.data(), 0, 3);
    avxvnni::iq_block_rows(v, ut, p.w.data(), p.stride(), 512, p.ap.data(), 9, p.op.data(), 0, 3);
    avx2::iq_block_rows(0, ut, q.w.data(), q.stride(), 512, q.ap.data(), 9, q.op.data(), 0, 3);
    for (int t = 0; t < 9; ++t)
      for (int r = 0; r < 3; ++r) EXPECT_TRUE(same_bits(p.out[t][r], q.out[t][r]));
  }
}

// 19 and 29 are left out although the model can decode them, because iq256_serves is expected to
// refuse them.
INSTANTIATE_TEST_SUITE_P(Types, Iq256Types, ::testing::Values(16, 17, 18, 21, 22, 23));

TEST(Iq256Entries, ServedTypes) {
  for (std::uint32_t t : {16u, 17u, 18u, 21u, 22u, 23u}) EXPECT_TRUE(iq256_serves(t)) << t;
  for (std::uint32_t t : {0u, 15u, 19u, 20u, 24u, 29u, 0xFFFFFFFFu}) EXPECT_FALSE(iq256_serves(t)) << t;
}

// The buffers are sized for type 16, yet other type numbers are passed with them: an unserved type
// has to be refused before any output is written.
TEST(Iq256Entries, UnservedTypesEmptyRangesAndNoTokensWriteNothing) {
  std::mt19937 rng(7);
  Problem p(16, 4, 1, 2, rng);
  for (std::uint32_t t : {15u, 19u, 20u, 24u, 29u, 3u}) {
    iq256_rows(t, p.w.data(), p.stride(), 256, p.ap.data(), 2, p.op.data(), 0, 4);
    iq256_block_rows(t, p.w.data(), p.stride(), 256, p.ap.data(), 2, p.op.data(), 0, 4);
    iq256_gu_rows(t, p.w.data(), p.stride(), 0, 256, p.ap.data(), 2, p.op.data(), 0, 4);
  }
  iq256_rows(16, p.w.data(), p.stride(), 256, p.ap.data(), 0, p.op.data(), 0, 4);
  // Two kinds of empty range follow: start equal to end, and start beyond end.
  iq256_rows(16, p.w.data(), p.stride(), 256, p.ap.data(), 2, p.op.data(), 3, 3);
  iq256_gu_rows(16, p.w.data(), p.stride(), 0, 256, p.ap.data(), 2, p.op.data(), 2, 1);
  // The range 0..0 contains no row, so the callback is never reached and every cell must still
  // hold the sentinel.
  expect_cells(p, 0, 0, [](int, int) { return 0.0f; });
}

// ---------------------------------------------------------------- worked results

// One superblock against an activation block of scale dy and constant value.
std::vector<std::uint8_t> q8k_const(float dy, int value) {
  // The value must fit a signed byte. The block sums are filled in to match, 16 * 127 = 2032 at
  // most, so the block is consistent.
  BlockQ8K b{};
  b.d = dy;
  for (auto& q : b.qs) q = static_cast<std::int8_t>(value);
  for (auto& s : b.bsums) s = static_cast<std::int16_t>(16 * value);
  std::vector<std::uint8_t> v(292);
  std::memcpy(v.data(), &b, 292);
  return v;
}

// Runs one superblock through the job and block forms, returning the first and storing the second
// in *block_out, which must not be null. Both results start as the sentinel, so a kernel that
// writes nothing cannot pass for one that returns a plausible sum.
float both_families(int type, const std::vector<std::uint8_t>& sb, const std::vector<std::uint8_t>& act,
                    float* block_out) {
  const void* a[1] = {act.data()};
  float job = sentinel, blk = sentinel;
  float* o1[1] = {&job};
  float* o2[1] = {&blk};
  // A stride of 0 is enough because only row 0 is requested.
  avx2::iq_job_rows(0, type, sb.data(), 0, 256, a, 1, o1, 0, 1);
  avx2::iq_block_rows(0, type, sb.data(), 0, 256, a, 1, o2, 0, 1);
  *block_out = blk;
  return job;
}

// With every code zero the scale factor is 1 and all signs are positive, so each weight comes to 1
// after the type factor and 256 activations of 1 sum to 256. Type 23 would not fit here, since its
// zero code means a factor of -32.
TEST(Iq256Worked, UnitWeightsSum256InEveryType) {
  const auto one = q8k_const(1.0f, 1);
  for (int type : {16, 17, 18, 21}) {
    std::vector<std::uint8_t> sb(iqtest::superblock_bytes(type), 0);
    iqtest::put_half(sb.data(), 1.0f);
    float blk;
    EXPECT_EQ(both_families(type, sb, one, &blk), 256.0f) << type;
    EXPECT_EQ(blk, 256.0f) << type;
  }
}

TEST(Iq256Worked, Iq2xsSignsAndExtremes) {
  std::vector<std::uint8_t> sb(74, 0);
  iqtest::put_half(sb.data(), 1.0f);
  for (int i = 0; i < 32; ++i) {
    sb[2 + 2 * i] = 0x00;
    // The sign field is 1 and its parity bit is set as well, giving 0x81. Six positive and two
    // negative unit weights leave 4 per entry, and 32 entries make 128.
    sb[3 + 2 * i] = 0x02;  // word 0x0200: weights 0 and 7 negative
  }
  float blk;
  EXPECT_EQ(both_families(17, sb, q8k_const(1.0f, 1), &blk), 128.0f);
  EXPECT_EQ(blk, 128.0f);
  for (int i = 0; i < 32; ++i) {
    sb[2 + 2 * i] = 0xFF;
    sb[3 + 2 * i] = 0x01;  // 0x01FF: magnitude 43, all signs +
  }
  // Every scale nibble is 15, so the factor is 31. The total is 31 * 43 * 0.125 * 127 * 256 =
  // 5417312.
  for (int k = 0; k < 8; ++k) sb[66 + k] = 0xFF;
  EXPECT_EQ(both_families(17, sb, q8k_const(1.0f, 127), &blk), 5417312.0f);
  EXPECT_EQ(blk, 5417312.0f);
  // Seven set sign bits have odd parity, so the derived eighth bit is set too. Negative weights
  // times activations of -127 bring back the same positive total.
  for (int i = 0; i < 32; ++i) sb[3 + 2 * i] = 0xFF;  // 0xFFFF: all eight negative
  EXPECT_EQ(both_families(17, sb, q8k_const(1.0f, -127), &blk), 5417312.0f);
  EXPECT_EQ(blk, 5417312.0f);
}

TEST(Iq256Worked, Iq3sSignsAndScales) {
  std::vector<std::uint8_t> sb(110, 0);
  iqtest::put_half(sb.data(), 2.0f);
  // Bytes 74 to 105 hold the signs, one bit per weight, and the four after them the scale nibbles.
  // Each weight becomes -31, the two scales multiply to 1, and -31 * 127 * 256 = -1007872.
  for (int i = 74; i < 106; ++i) sb[i] = 0xFF;
  for (int i = 106; i < 110; ++i) sb[i] = 0xFF;
  float blk;
  EXPECT_EQ(both_families(21, sb, q8k_const(0.5f, 127), &blk), -1007872.0f);
  EXPECT_EQ(blk, -1007872.0f);
}

// Each weight is -127 * -32 = 4064 and each product 4064 * -127 = -516128. A lane of 32 such
// products reaches -16516096, still below 2^24 = 16777216 in magnitude, so its conversion to float
// is exact; 256 of them give -132128768.
TEST(Iq256Worked, Iq4xsLargestLanesStayExact) {
  std::vector<std::uint8_t> sb(136, 0);
  iqtest::put_half(sb.data(), 1.0f);  // every index 0 (weight -127), every ls 0 (factor -32)
  float blk;
  EXPECT_EQ(both_families(23, sb, q8k_const(1.0f, -127), &blk), -132128768.0f);
  EXPECT_EQ(blk, -132128768.0f);
}

// IQ4_XS rows read activations re-laid once per call into a buffer the
// thread keeps: each call, longer or shorter than the last and with more or
// fewer tokens, must read its own.
TEST(Iq256Worked, Iq4xsCallsOfChangingShapeReadTheirOwnActivations) {
  std::mt19937 rng(23);
  // Superblocks times tokens run 12, 2, 27, 1, 20, 4, so large and small calls alternate and data
  // left behind by a larger call would show up in the next one.
  const int shapes[][2] = {{4, 3}, {1, 2}, {3, 9}, {1, 1}, {4, 5}, {2, 2}};
  for (const auto& [nb, n_tokens] : shapes) {
    for (int fam = 0; fam < 2; ++fam) {
      SCOPED_TRACE(::testing::Message() << "superblocks " << nb << " tokens " << n_tokens << " family " << fam);
      Problem p(23, 4, nb, n_tokens, rng);
      (fam == 0 ? avx2::iq_job_rows : avx2::iq_block_rows)(0, 23, p.w.data(), p.stride(), 256 * nb, p.ap.data(),
                                                           n_tokens, p.op.data(), 0, 4);
      expect_cells(p, 0, 4, [&](int t, int r) {
        return iqtest::model_dot(23, fam == 0 ? Fam::job : Fam::block, p.row(r), p.nb, p.act[t].data());
      });
    }
  }
}

// The activations are all zero, so each integer lane is zero and the NaN can reach the result only
// through the scale. A kernel that skipped zero lanes would return 0 instead.
TEST(Iq256Worked, NanActivationScaleGivesNan) {
  std::mt19937 rng(9);
  for (int type : {16, 17, 18, 21, 22, 23}) {
    auto w = iqtest::random_rows(type, 1, 1, rng);
    auto a = q8k_const(std::numeric_limits<float>::quiet_NaN(), 0);
    float blk;
    EXPECT_TRUE(std::isnan(both_families(type, w, a, &blk))) << type;
    EXPECT_TRUE(std::isnan(blk)) << type;
  }
}

}  // namespace
}  // namespace trevik::kernels::cpu
