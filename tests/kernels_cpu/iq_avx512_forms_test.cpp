// The AVX-512 entries' drivers and tile families built here with the VNNI
// dot steps written out in AVX2 and the 512-bit steps in the portable form of
// isa_avx512_model.inc.h (the production build needs AVX-512), and checked
// against the scalar model on any processor with AVX2 and BMI2.

#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "iq_model.h"
#include "kernels/cpu/iq_isa.h"
#include "kernels/cpu/iq_passes.h"
#include "kernels/cpu/iq_rows.h"
#include "kernels/cpu/iq_tables.h"
#include "kernels/cpu/scalar_numbers.h"
#include "kernels/cpu/weight_prefetch.h"

namespace trevik::kernels::cpu::avx512_forms {

namespace {
#include "iq_emulated_dots.h"
#define IQ_DOT 3
#define IQ_PDEP 1
#include "kernels/cpu/isa_iq_rows.inc.h"
#include "kernels/cpu/isa_avx512_model.inc.h"
using v512i = vec512i;
using v512 = vec512;
using mask32 = std::uint32_t;
inline void pin512(v512i&) {}
}  // namespace

#include "kernels/cpu/isa_iq_512.inc.h"

}  // namespace trevik::kernels::cpu::avx512_forms

namespace trevik::kernels::cpu {
namespace {

using iqtest::Fam;
using iqtest::same_bits;

// Outputs start with this value; a cell that still has its exact bits after a call counts as not
// written.
constexpr float sentinel = 99.75f;

bool can_run() {
  return cpu_has_avx2() && __builtin_cpu_supports("bmi2");
}

// One random problem with the pointer arrays the entries take. ap and op aim into this object's
// own act and out, so a copy would still point at the original's buffers.
struct Mat {
  int type, nb, rows, n;
  std::vector<std::uint8_t> w;
  std::vector<std::vector<std::uint8_t>> act;
  std::vector<std::vector<float>> out;
  std::vector<const void*> ap;
  std::vector<float*> op;
  std::uint64_t stride() const { return static_cast<std::uint64_t>(nb) * iqtest::superblock_bytes(type); }
  const std::uint8_t* row(int r) const { return w.data() + r * stride(); }
  Mat(int t, int nb_, int rows_, int n_, std::mt19937& rng) : type(t), nb(nb_), rows(rows_), n(n_) {
    // Twice the row count, so that row r + rows can serve as the up row of gate row r.
    w = iqtest::random_rows(type, 2 * rows, nb, rng);
    for (int i = 0; i < n; ++i) act.push_back(iqtest::random_q8k(nb, rng));
    // One output row more than there are tokens; op includes it, so a write for token n lands in
    // memory that expect checks.
    out.assign(n + 1, std::vector<float>(rows, sentinel));
    for (auto& a : act) ap.push_back(a.data());
    for (auto& o : out) op.push_back(o.data());
  }
  // Checks the whole output, written cells and untouched ones alike. With rb equal to re no cell
  // is in range, so want is not called and the sentinel must be everywhere. A failed ASSERT leaves
  // this method only, not the test that called it.
  template <class Want>
  void expect(int rb, int re, Want want) const {
    for (int t = 0; t <= n; ++t)
      for (int r = 0; r < rows; ++r) {
        const bool in = t < n && r >= rb && r < re;
        ASSERT_TRUE(same_bits(out[t][r], in ? want(t, r) : sentinel)) << "token " << t << " row " << r;
      }
  }
};

class Iq512Forms : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!can_run()) GTEST_SKIP() << "needs AVX2 and BMI2";
  }
};

TEST_P(Iq512Forms, PlainRowsPassesOfEightOrSix) {
  const int type = GetParam();
  std::mt19937 rng(type);
  for (int n : {1, 6, 7, 8, 9, 13}) {
    SCOPED_TRACE(n);
    Mat m(type, 2, 5, n, rng);
    // Rows 1 to 3 of five are asked for, so rows 0 and 4 show a write on either side of the range.
    // 512 values are two superblocks of 256.
    avx512_forms::iq_rows(0, type, m.w.data(), m.stride(), 512, m.ap.data(), n, m.op.data(), 1, 4);
    m.expect(1, 4,
             [&](int t, int r) { return iqtest::model_dot(type, Fam::job, m.row(r), 2, m.act[t].data()); });
  }
}

TEST_P(Iq512Forms, SecondFormAndGateUpRows) {
  const int type = GetParam();
  // Types 19 and 29 of the list below come through here: with no second family, both calls must
  // return without writing.
  if (!iq512_gu_serves(type)) {
    std::mt19937 rng(1);
    Mat m(type, 1, 2, 2, rng);
    avx512_forms::iq_rows(1, type, m.w.data(), m.stride(), 256, m.ap.data(), 2, m.op.data(), 0, 2);
    avx512_forms::iq_gu_rows(false, type, m.w.data(), m.stride(), 0, 256, 1, 1, false, 0, m.ap.data(), 2,
                             m.op.data(), 0, 2);
    m.expect(0, 0, [](int, int) { return 0.0f; });
    return;
  }
  std::mt19937 rng(50 + type);
  for (int n : {1, 4, 5, 8, 9}) {
    SCOPED_TRACE(n);
    Mat m(type, 2, 4, n, rng);
    avx512_forms::iq_rows(1, type, m.w.data(), m.stride(), 512, m.ap.data(), n, m.op.data(), 0, 4);
    m.expect(0, 4, [&](int t, int r) {
      return iqtest::model_dot(type, Fam::second, m.row(r), 2, m.act[t].data());
    });
    Mat g(type, 2, 4, n, rng);
    avx512_forms::iq_gu_rows(false, type, g.w.data(), g.stride(), 4 * g.stride(), 512, 1, 1, false, 0,
                             g.ap.data(), n, g.op.data(), 0, 4);
    g.expect(0, 4, [&](int t, int r) {
      const float gv = iqtest::model_dot(type, Fam::second, g.row(r), 2, g.act[t].data());
      const float uv = iqtest::model_dot(type, Fam::second, g.row(r + 4), 2, g.act[t].data());
      return silu_product(gv, uv);
    });
  }
}

TEST_P(Iq512Forms, SwigluRowsWithScalesAndLimit) {
  const int type = GetParam();
  std::mt19937 rng(80 + type);
  for (float limit : {0.0f, 0.5f}) {
    Mat m(type, 1, 3, 9, rng);
    // The first argument true selects the SwiGLU epilogue, false the SiLU product.
    avx512_forms::iq_gu_rows(true, type, m.w.data(), m.stride(), 3 * m.stride(), 256, 40.0f, 50.0f, true,
                             limit, m.ap.data(), 9, m.op.data(), 0, 3);
    m.expect(0, 3, [&](int t, int r) {
      const float gv = iqtest::model_dot(type, Fam::job, m.row(r), 1, m.act[t].data());
      const float uv = iqtest::model_dot(type, Fam::job, m.row(r + 3), 1, m.act[t].data());
      return swiglu_epilogue(gv, uv, 40.0f, 50.0f, true, limit);
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Types, Iq512Forms, ::testing::Values(16, 17, 18, 19, 21, 22, 29));

TEST(Iq512FormsEntries, UnservedTypesAndShortRows) {
  if (!can_run()) GTEST_SKIP() << "needs AVX2 and BMI2";
  std::mt19937 rng(3);
  Mat m(16, 1, 2, 2, rng);
  // Neither type is served, so the sentinels must outlast both calls. This check has to come
  // first, since the calls after it write the same outputs.
  for (int t : {20, 23})
    avx512_forms::iq_rows(0, t, m.w.data(), m.stride(), 256, m.ap.data(), 2, m.op.data(), 0, 2);
  m.expect(0, 0, [](int, int) { return 0.0f; });
  // 100 values hold no whole superblock of 256, so both products are empty sums and the result is
  // positive zero, still written to the outputs.
  avx512_forms::iq_gu_rows(false, 16, m.w.data(), m.stride(), 0, 100, 1, 1, false, 0, m.ap.data(), 2,
                           m.op.data(), 0, 2);
  m.expect(0, 2, [](int, int) { return 0.0f; });
  // 300 values hold one whole superblock; the other 44 are left out, so the model runs with one.
  avx512_forms::iq_rows(1, 16, m.w.data(), m.stride(), 300, m.ap.data(), 2, m.op.data(), 0, 2);
  m.expect(0, 2,
           [&](int t, int r) { return iqtest::model_dot(16, Fam::second, m.row(r), 1, m.act[t].data()); });
}

}  // namespace
}  // namespace trevik::kernels::cpu
