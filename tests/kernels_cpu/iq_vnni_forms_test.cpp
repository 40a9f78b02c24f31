// The AVX-VNNI forms of the IQ row kernels (fused 16-bit step, byte dots of
// four, offset IQ4_NL weights with the correction table, bit-deposit grid
// indices) built here with the two dot instructions written out in AVX2, so
// that their layout is checked against the AVX2 build on any processor with
// AVX2 and BMI2. The real AVX-VNNI build is compared where the processor has it.

#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "iq_model.h"
#include "kernels/cpu/iq_isa.h"
#include "kernels/cpu/iq_passes.h"
#include "kernels/cpu/iq_tables.h"
#include "kernels/cpu/scalar_numbers.h"
#include "kernels/cpu/weight_prefetch.h"
#include "platform/log.h"

namespace trevik::kernels::cpu::vnni_forms {

namespace {
#include "iq_emulated_dots.h"
// Both macros must be set before the include below, because that header's text is compiled here
// with these values.
#define IQ_DOT 3
#define IQ_PDEP 1
#include "kernels/cpu/isa_iq_rows.inc.h"
}  // namespace

#include "kernels/cpu/isa_iq_256.inc.h"

}  // namespace trevik::kernels::cpu::vnni_forms

namespace trevik::kernels::cpu {
namespace {

using iqtest::same_bits;

// BMI2 is needed for the bit-deposit indices. AVX-VNNI is not asked for, since its dots are
// emulated in this namespace.
bool can_run() {
  return cpu_has_avx2() && __builtin_cpu_supports("bmi2");
}

// One set of weights and activations with two sets of outputs, `a` for the forms under test and
// `b` for the AVX2 build. The pointer vectors point into the object's own buffers, so a copy would
// still refer to the source.
struct Pair {
  std::vector<std::uint8_t> w;
  std::vector<std::vector<std::uint8_t>> act;
  std::vector<const void*> ap;
  std::vector<std::vector<float>> a_out, b_out;
  std::vector<float*> a_op, b_op;
  Pair(std::vector<std::uint8_t> weights, std::vector<std::vector<std::uint8_t>> acts, int rows)
      : w(std::move(weights)), act(std::move(acts)) {
    // Pointers are taken only once the vectors have their final size; growing them later would
    // leave these dangling.
    for (auto& a : act) ap.push_back(a.data());
    // Both sides start at -1.0f, so a row written by just one build shows up as a difference.
    a_out.assign(act.size(), std::vector<float>(rows, -1.0f));
    b_out = a_out;
    for (auto& o : a_out) a_op.push_back(o.data());
    for (auto& o : b_out) b_op.push_back(o.data());
  }
  // Compares bit patterns, so a zero of the other sign or a last-bit rounding difference fails.
  void expect_same() const {
    for (std::size_t t = 0; t < a_out.size(); ++t)
      for (std::size_t r = 0; r < a_out[t].size(); ++r)
        ASSERT_TRUE(same_bits(a_out[t][r], b_out[t][r])) << t << " " << r;
  }
};

// Each entry point is compared with its own AVX2 counterpart on the same inputs. The AVX2 side
// stays at variant 0, so the test also requires that the variant changes no result bit.
TEST(IqVnniForms, RowsOfEveryTypeAndVariantGiveTheAvx2Bits) {
  if (!can_run()) GTEST_SKIP() << "needs AVX2 and BMI2";
  std::mt19937 rng(41);
  for (int type : {16, 17, 18, 21, 22, 23}) {
    for (int v : {0, 1}) {
      SCOPED_TRACE(::testing::Message() << type << " variant " << v);
      const int nb = 2, rows = 4, bytes = iqtest::superblock_bytes(type);
      std::vector<std::vector<std::uint8_t>> acts;
      for (int t = 0; t < 9; ++t) acts.push_back(iqtest::random_q8k(nb, rng));
      // Twice the rows are made because the gate-up call reads two matrices, the second starting
      // rows * stride bytes in. The job and block calls use the first half.
      Pair s(iqtest::random_rows(type, 2 * rows, nb, rng), acts, rows);
      const std::uint64_t stride = static_cast<std::uint64_t>(nb) * bytes;
      const auto ut = static_cast<std::uint32_t>(type);
      vnni_forms::iq_job_rows(v, ut, s.w.data(), stride, 512, s.ap.data(), 9, s.a_op.data(), 0, rows);
      avx2::iq_job_rows(0, ut, s.w.data(), stride, 512, s.ap.data(), 9, s.b_op.data(), 0, rows);
      s.expect_same();
      // The output buffers are reused; each call overwrites rows 0 to 3 for all nine activations
      // before the next comparison.
      vnni_forms::iq_block_rows(v, ut, s.w.data(), stride, 512, s.ap.data(), 9, s.a_op.data(), 0, rows);
      avx2::iq_block_rows(0, ut, s.w.data(), stride, 512, s.ap.data(), 9, s.b_op.data(), 0, rows);
      s.expect_same();
      vnni_forms::iq_gu_rows(v, ut, s.w.data(), stride, rows * stride, 512, s.ap.data(), 9, s.a_op.data(), 0,
                             rows);
      avx2::iq_gu_rows(0, ut, s.w.data(), stride, rows * stride, 512, s.ap.data(), 9, s.b_op.data(), 0, rows);
      s.expect_same();
    }
  }
}

TEST(IqVnniForms, Iq1RowsGiveTheAvx2Bits) {
  if (!can_run()) GTEST_SKIP() << "needs AVX2 and BMI2";
  std::mt19937 rng(42);
  for (int type : {19, 29}) {
    const int nb = 2, rows = 3, bytes = iqtest::superblock_bytes(type);
    std::vector<std::vector<std::uint8_t>> acts;
    // Seven activations are split by iq1_pass into passes of 4 and 3, so more than one pass width
    // runs.
    for (int t = 0; t < 7; ++t) acts.push_back(iqtest::random_q8k(nb, rng));
    Pair s(iqtest::random_rows(type, rows, nb, rng), acts, rows);
    vnni_forms::iq1_driver(type, s.w.data(), nb * bytes, 512, s.ap.data(), 7, s.a_op.data(), 0, rows);
    avx2::iq1_driver(type, s.w.data(), nb * bytes, 512, s.ap.data(), 7, s.b_op.data(), 0, rows);
    s.expect_same();
  }
}

// Holds the forms against the scalar model, with hand-built superblocks that push the index and
// factor fields to their limits.
TEST(IqVnniForms, Iq1IndexAndSignEdges) {
  if (!can_run()) GTEST_SKIP() << "needs AVX2 and BMI2";
  std::mt19937 rng(43);
  std::vector<std::vector<std::uint8_t>> acts = {iqtest::random_q8k(1, rng)};
  // IQ1_S: index bytes 0xFF with h = 0x0FFF (index 2047 everywhere), then
  // h = 0x7000 (factor 15, indices equal to the index bytes).
  for (std::uint16_t h : {std::uint16_t{0x0FFF}, std::uint16_t{0x7000}, std::uint16_t{0xFFFF}}) {
    // An IQ1_S superblock is 50 bytes: a 2-byte scale, 32 index bytes and eight 16-bit words from
    // byte 34.
    std::vector<std::uint8_t> sb(50, 0xFF);
    // Must follow the fill, which would otherwise leave 0xFFFF, a NaN, as the scale.
    iqtest::put_half(sb.data(), 0.5f);
    // Each word extends four indices by three bits: 0x0FFF gives 7 * 256 + 255 = 2047. Bits 12 to
    // 14 hold the factor field, and 7 there means 2 * 7 + 1 = 15.
    for (int g = 0; g < 8; ++g) std::memcpy(sb.data() + 34 + 2 * g, &h, 2);
    Pair s(sb, acts, 1);
    vnni_forms::iq1_driver(19, s.w.data(), 50, 256, s.ap.data(), 1, s.a_op.data(), 0, 1);
    EXPECT_TRUE(
        same_bits(s.a_out[0][0], iqtest::model_dot(19, iqtest::Fam::job, sb.data(), 1, acts[0].data())));
  }
  // IQ1_M: high words 0x8000 and 0x0008 (one part's delta each), factors 15
  // and 1 side by side.
  for (std::uint16_t h : {std::uint16_t{0x8000}, std::uint16_t{0x0008}, std::uint16_t{0x7777}}) {
    // IQ1_M has no leading scale: 32 index bytes, eight 16-bit words from byte 32 and four scale
    // words from byte 48 make 56.
    std::vector<std::uint8_t> sb(56, 0);
    for (int i = 0; i < 32; ++i) sb[i] = static_cast<std::uint8_t>(rng());
    // 0x7777 fills the low three bits of each nibble, the index extension, and leaves clear the
    // top bit that the other two patterns set.
    for (int g = 0; g < 8; ++g) std::memcpy(sb.data() + 32 + 2 * g, &h, 2);
    const std::uint16_t c[4] = {0x3007, 0xC007, 0x0007, 0x0007};  // D = 1.0; half factors 15 and 1
    std::memcpy(sb.data() + 48, c, 8);
    Pair s(sb, acts, 1);
    vnni_forms::iq1_driver(29, s.w.data(), 56, 256, s.ap.data(), 1, s.a_op.data(), 0, 1);
    EXPECT_TRUE(
        same_bits(s.a_out[0][0], iqtest::model_dot(29, iqtest::Fam::job, sb.data(), 1, acts[0].data())));
  }
}

TEST(IqVnniForms, Iq4nlOffsetWeightsGiveTheAvx2Bits) {
  if (!can_run()) GTEST_SKIP() << "needs AVX2 and BMI2";
  std::mt19937 rng(44);
  const int n = 2048, rows = 7;
  // Each block packs 32 weights into 18 bytes, a 2-byte scale and 16 bytes of nibbles, so a row of
  // 2048 takes 64 * 18 = 1152 bytes.
  std::vector<std::uint8_t> w(static_cast<std::size_t>(rows) * n / 32 * 18);
  for (auto& b : w) b = static_cast<std::uint8_t>(rng());
  // Overwrites the random scale bytes, which could otherwise form infinities or NaNs and hide
  // errors in the sums.
  for (std::size_t k = 0; k < w.size() / 18; ++k) iqtest::put_half(w.data() + 18 * k, 0.01f);
  std::vector<std::vector<std::uint8_t>> acts;
  for (int t = 0; t < 5; ++t) acts.push_back(iqtest::random_q8_0(n, rng));
  // Extremes in the first block of token 0: all -127.
  for (int j = 0; j < 32; ++j) acts[0][2 + j] = static_cast<std::uint8_t>(-127);
  Pair s(w, acts, rows);
  vnni_forms::iq4nl_down_rows(s.w.data(), n / 32 * 18, n, s.ap.data(), 5, s.a_op.data(), 0, rows);
  avx2::iq4nl_down_rows(s.w.data(), n / 32 * 18, n, s.ap.data(), 5, s.b_op.data(), 0, rows);
  s.expect_same();
}

TEST(IqVnniForms, BitDepositIndexEdges) {
  if (!can_run()) GTEST_SKIP() << "needs AVX2 and BMI2";
  std::mt19937 rng(45);
  std::vector<std::vector<std::uint8_t>> acts = {iqtest::random_q8k(1, rng)};
  // IQ3_S high index bytes 0x80 and 0x01; IQ2_S high index byte 0xC0.
  for (int type : {21, 22}) {
    // IQ3_S adds one high bit per index, so 0x80 touches the last of eight and 0x01 the first.
    // IQ2_S adds two, so 0xC0 raises the fourth of four by 3 * 256 = 768.
    for (std::uint8_t hb : {std::uint8_t{0x80}, std::uint8_t{0x01}, std::uint8_t{0xC0}, std::uint8_t{0xFF}}) {
      auto sb = iqtest::random_rows(type, 1, 1, rng);
      // In both types the eight high index bytes follow the 2-byte scale and 64 low index bytes,
      // hence offset 66. The other bytes stay random.
      for (int g = 0; g < 8; ++g) sb[66 + g] = hb;
      Pair s(sb, acts, 1);
      // A stride of 0 is enough because only row 0 is computed.
      vnni_forms::iq_job_rows(0, type, s.w.data(), 0, 256, s.ap.data(), 1, s.a_op.data(), 0, 1);
      EXPECT_TRUE(
          same_bits(s.a_out[0][0], iqtest::model_dot(type, iqtest::Fam::job, sb.data(), 1, acts[0].data())))
          << type << " " << int(hb);
    }
  }
}

}  // namespace
}  // namespace trevik::kernels::cpu
