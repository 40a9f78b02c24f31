// Int8 activation blocks and the Q2_0 multi-row kernels.

#include <gtest/gtest.h>

#include <memory>

#include "kernels/cpu/int8_blocks.h"
#include "kernels/cpu/isa.h"
#include "kernels/cpu/isa_avx512_model.h"
#include "test_support.h"

namespace trevik::kernels::cpu {
namespace {

using namespace test;

std::unique_ptr<Int8ActivationBlocks> blocks_of(const std::vector<float>& x,
                                                void (*q)(const float*, int, Int8ActivationBlocks*)) {
  auto b = std::make_unique<Int8ActivationBlocks>();
  // The fill pattern makes bytes the quantiser leaves alone recognisable, and gives two results
  // identical tails so that they can be compared as raw memory.
  std::memset(b.get(), 0x5A, sizeof(Int8ActivationBlocks));
  q(x.data(), static_cast<int>(x.size()), b.get());
  return b;
}

class Int8Blocks : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, which matters because it calls AVX2 code
    // directly.
    if (!cpu_has_avx2()) GTEST_SKIP() << "this processor lacks the AVX2 level";
  }
};

TEST_F(Int8Blocks, RoundsHalfAwayFromZeroAndKeepsSums) {
  std::mt19937 rng(1);
  std::vector<float> x = random_floats(100, rng);  // 3 whole blocks; values 96..99 ignored
  // 254 is 2 * 127, so as the peak of block 0 it makes the step exactly 2, and 3 and -3 become the
  // ties 1.5 and -1.5.
  x[0] = 254.0f;
  x[1] = 3.0f;
  x[2] = -3.0f;
  // Block 1 is all zeros, so its step is 0 and its codes and sums must be 0 rather than the result
  // of a division by zero.
  for (int i = 32; i < 64; ++i) x[i] = 0.0f;
  auto b = blocks_of(x, quantize_int8_blocks_avx2);
  EXPECT_EQ(b->nb, 3);
  EXPECT_EQ(b->d[0], 2.0f);
  EXPECT_EQ(b->q[0], 127);
  EXPECT_EQ(b->q[1], 2);  // 1.5 rounds away from zero
  EXPECT_EQ(b->q[2], -2);
  EXPECT_EQ(b->d[1], 0.0f);
  EXPECT_EQ(b->sum[1], 0);
  EXPECT_EQ(b->sum_d[1], 0.0f);
  for (int k = 0; k < 3; ++k) {
    float amax = 0;
    for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(x[32 * k + i]));
    const float d = amax / 127.0f;
    const float inv = d > 0 ? 1.0f / d : 0.0f;
    int sum = 0;
    for (int i = 0; i < 32; ++i) {
      const float y = x[32 * k + i] * inv;
      // Adding half with the sign of y and then truncating rounds ties outwards: -1.5 - 0.5 = -2.
      // Rounding to even would differ at 2.5, for example.
      const int q = std::clamp(static_cast<int>(y >= 0 ? y + 0.5f : y - 0.5f), -127, 127);
      EXPECT_EQ(b->q[32 * k + i], q);
      sum += q;
    }
    EXPECT_EQ(b->sum[k], sum);
    EXPECT_EQ(b->sum_d[k], static_cast<float>(sum) * d);
  }
  EXPECT_EQ(static_cast<std::uint8_t>(b->q[96]), 0x5A);  // past nb: untouched
  std::uint32_t past;
  // The bits are copied out so that the untouched fill of d[3] is compared as an integer pattern.
  std::memcpy(&past, &b->d[3], 4);
  EXPECT_EQ(past, 0x5A5A5A5Au);
  if (cpu_has_avx512()) {
    auto c = blocks_of(x, quantize_int8_blocks_avx512);
    // This covers the untouched tail as well, so the AVX-512 version must write the same bytes and
    // no others.
    EXPECT_EQ(std::memcmp(b.get(), c.get(), sizeof(Int8ActivationBlocks)), 0);
  }
}

// ptrs points at objects owned by acts. They live on the heap, so moving a Q2Problem leaves the
// pointers valid.
struct Q2Problem {
  int nb, rows;
  std::vector<std::uint8_t> w;
  std::vector<std::unique_ptr<Int8ActivationBlocks>> acts;
  std::vector<const Int8ActivationBlocks*> ptrs;
};

// One weight block covers 64 values and so two activation blocks of 32, each with its own step.
// The activations always come from the AVX2 quantiser, so callers must have checked for that
// level.
Q2Problem make_q2(int nb, int rows, int n_act, unsigned seed) {
  std::mt19937 rng(seed);
  Q2Problem p{nb, rows, random_weights(42, static_cast<std::size_t>(nb) * rows, rng), {}, {}};
  for (int j = 0; j < n_act; ++j)
    p.acts.push_back(blocks_of(random_floats(64 * nb, rng), quantize_int8_blocks_avx2));
  for (auto& a : p.acts) p.ptrs.push_back(a.get());
  return p;
}

// A block is 18 bytes, a half-precision scale and then 64 two-bit codes, lowest bits first. Value
// 6 is in byte 2 + 1 = 3, shifted down by 4. The weight it stands for is the code minus 1, from -1
// to 2.
int code(const std::uint8_t* blk, int v) {
  return (blk[2 + v / 4] >> (2 * (v % 4))) & 3;
}

// The AVX2 groups' order of operations.
float model_avx2(const std::uint8_t* row, int nb, const Int8ActivationBlocks& a) {
  // The lanes sum code * q without the minus 1, and off gathers the sum of q times the scales, to
  // be subtracted once at the end. That keeps the codes unsigned in the integer products.
  float acc[8] = {}, off = 0.0f;
  for (int b = 0; b < nb; ++b) {
    const std::uint8_t* blk = row + 18 * b;
    const float w = half_at(blk);
    for (int h = 0; h < 2; ++h) {
      const float s = w * a.d[2 * b + h];
      for (int L = 0; L < 8; ++L) {
        int p = 0;
        for (int i = 0; i < 4; ++i) p += code(blk, 32 * h + 4 * L + i) * a.q[64 * b + 32 * h + 4 * L + i];
        // The four products add up to at most 4 * 3 * 127 = 1524 in magnitude, so the conversion
        // to float is exact and rounding happens only in the fused add.
        acc[L] = std::fmaf(s, static_cast<float>(p), acc[L]);
      }
    }
    // The two sums are added before the multiplication, and the product is not fused by an fmaf
    // call as in the lanes. Regrouping this can change the last bits, and the test compares bits.
    off = off + w * (a.sum_d[2 * b] + a.sum_d[2 * b + 1]);
  }
  return hsum8(acc) - off;
}

float h16(const float* v) {
  float r[8];
  for (int i = 0; i < 8; ++i) r[i] = v[i] + v[i + 8];
  return hsum8(r);
}

// The AVX-512 tiles' order of operations.
float model_avx512(const std::uint8_t* row, int nb, const Int8ActivationBlocks& a) {
  float acc[16] = {}, off[16] = {};
  for (int c = 0; 8 * c < nb; ++c) {
    // Blocks are taken eight at a time, and the last tile may be shorter: nb = 9 gives tiles of 8
    // and 1.
    const int m = std::min(8, nb - 8 * c);
    float s[16] = {};
    // j runs over half blocks: weight block j / 2 pairs with activation block j of the tile. Each
    // j has its own offset lane, and in a short tile the lanes beyond 2 * m stay as they were.
    for (int j = 0; j < 2 * m; ++j) {
      const float w2 = half_at(row + 18 * (8 * c + j / 2));
      s[j] = w2 * a.d[16 * c + j];
      off[j] = std::fmaf(w2, a.sum_d[16 * c + j], off[j]);
    }
    for (int t = 0; t < m; ++t) {
      const int b = 8 * c + t;
      const std::uint8_t* blk = row + 18 * b;
      for (int L = 0; L < 16; ++L) {
        int p = 0;
        for (int i = 0; i < 4; ++i) p += code(blk, 4 * L + i) * a.q[64 * b + 4 * L + i];
        // Lanes 0 to 7 cover the first 32 values of the block and lanes 8 to 15 the other 32, so
        // the lane number selects which activation step applies.
        acc[L] = std::fmaf(s[2 * t + (L >= 8)], static_cast<float>(p), acc[L]);
      }
    }
  }
  return h16(acc) - h16(off);
}

// Reference in double from the definition, with the minus 1 applied to each code. mag sums the
// absolute terms, so the tolerance stays meaningful when the terms cancel.
double exact(const std::uint8_t* row, int nb, const Int8ActivationBlocks& a, double* mag) {
  double s = 0;
  *mag = 0;
  for (int b = 0; b < nb; ++b)
    for (int v = 0; v < 64; ++v) {
      const double t = static_cast<double>(half_at(row + 18 * b)) * (code(row + 18 * b, v) - 1) *
                       a.d[(64 * b + v) / 32] * a.q[64 * b + v];
      s += t;
      *mag += std::fabs(t);
    }
  return s;
}

using Q2Rows = void (*)(const void*, std::uint64_t, int, const Int8ActivationBlocks* const*, int,
                        float* const*, int, int);

// Each build is tied to the model with its order of operations, since float sums taken in another
// order need not agree bit for bit.
struct Q2Build {
  const char* name;
  Q2Rows rows;
  float (*model)(const std::uint8_t*, int, const Int8ActivationBlocks&);
  bool (*available)();
};

bool have_vnni() {
  return cpu_has_avx_vnni();
}

// The model builds run the AVX-512 and AVX-VNNI sources over portable forms of their
// instructions, so an AVX2 processor checks those designs bit for bit.
const Q2Build q2_builds[] = {{"avx2", avx2::q2_0_groups, model_avx2, have_avx2},
                             {"avxvnni", avxvnni::q2_0_groups, model_avx2, have_vnni},
                             {"avx512", avx512::q2_0_rows, model_avx512, have_avx512},
                             {"avxvnni_model", avx512_model::q2_0_groups_vnni, model_avx2, have_avx2},
                             {"avx512_model", avx512_model::q2_0_rows, model_avx512, have_avx2}};

class Q2Builds : public ::testing::TestWithParam<Q2Build> {
 protected:
  void SetUp() override {
    if (!GetParam().available()) GTEST_SKIP() << "this processor lacks the " << GetParam().name << " level";
  }
};

TEST_P(Q2Builds, EveryActivationCountMatchesTheModel) {
  const Q2Build build = GetParam();
  // With tiles of eight blocks, 1 is a lone partial tile, 9 is a full tile plus one block, and 40
  // is five full tiles.
  for (int nb : {1, 9, 40}) {
    for (int n_act : {1, 2, 3, 4, 5, 8, 9}) {
      SCOPED_TRACE(testing::Message() << "nb " << nb << " n_act " << n_act);
      Q2Problem p = make_q2(nb, 3, n_act, 31 * nb + n_act);
      // Each output has a fourth slot beyond the three rows computed, and its -9 must survive as
      // proof that nothing is written past the range.
      std::vector<std::vector<float>> out(n_act, std::vector<float>(4, -9.0f));
      std::vector<float*> outs;
      for (auto& o : out) outs.push_back(o.data());
      build.rows(p.w.data(), 18u * nb, nb, p.ptrs.data(), n_act, outs.data(), 0, 3);
      for (int j = 0; j < n_act; ++j) {
        for (int i = 0; i < 3; ++i) {
          const std::uint8_t* row = p.w.data() + 18 * nb * i;
          EXPECT_TRUE(same_bits(out[j][i], build.model(row, nb, *p.acts[j]))) << j << "," << i;
          double mag = 0;
          const double ref = exact(row, nb, *p.acts[j], &mag);
          // The bit comparison only shows agreement with the model. This one checks model and
          // kernel alike against the true dot product.
          EXPECT_NEAR(out[j][i], ref, 1e-4 * mag + 1e-5);
        }
        EXPECT_EQ(out[j][3], -9.0f);
      }
    }
  }
}

TEST_P(Q2Builds, ZeroRowsEmptyRangesAndExtremes) {
  const Q2Build build = GetParam();
  Q2Problem p = make_q2(4, 2, 2, 3);
  std::vector<float> o0(2, 4.0f), o1(2, 4.0f);
  float* outs[2] = {o0.data(), o1.data()};
  // An empty row range and then an activation count of zero must both leave the outputs at 4.
  build.rows(p.w.data(), 72, 4, p.ptrs.data(), 2, outs, 1, 1);
  build.rows(p.w.data(), 72, 4, p.ptrs.data(), 0, outs, 0, 2);
  EXPECT_EQ(o0[0], 4.0f);
  EXPECT_EQ(o1[1], 4.0f);
  // With no blocks the rows still exist, so each output is written as an empty sum, 0.
  build.rows(p.w.data(), 72, 0, p.ptrs.data(), 2, outs, 0, 2);
  EXPECT_EQ(o0[0], 0.0f);
  EXPECT_EQ(o1[1], 0.0f);
  // All codes 1: a zero row.
  std::vector<std::uint8_t> zero(72);
  for (int b = 0; b < 4; ++b) {
    put_half(zero.data() + 18 * b, 1.5f);
    // 0x55 is 01 in all four bit pairs, so each weight is 1 - 1 = 0. The product sum and the
    // offset are rounded separately, hence a tolerance and not an exact zero.
    std::memset(zero.data() + 18 * b + 2, 0x55, 16);
  }
  build.rows(zero.data(), 72, 4, p.ptrs.data(), 2, outs, 0, 1);
  EXPECT_NEAR(o0[0], 0.0f, 1e-4);
  // All codes 3 against +-127 activations: exact integers, no saturation.
  std::vector<std::uint8_t> ff(72, 0xFF);
  // The scale is written over the first two 0xFF bytes of each block, leaving the 16 code bytes at
  // 3.
  for (int b = 0; b < 4; ++b) put_half(ff.data() + 18 * b, 1.0f);
  for (int sign : {1, -1}) {
    auto a = blocks_of(std::vector<float>(256, 127.0f * sign), quantize_int8_blocks_avx2);
    const Int8ActivationBlocks* ap[1] = {a.get()};
    build.rows(ff.data(), 72, 4, ap, 1, outs, 0, 1);
    // A peak of 127 gives a step of 1 and codes of +-127. The lanes reach 3 * 256 * 127 = 97536
    // and the offset 32512, which leaves 65024, all exact in float.
    EXPECT_EQ(o0[0], 2.0f * 256 * 127 * sign);
  }
}

// The build name becomes the test suffix, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Builds, Q2Builds, ::testing::ValuesIn(q2_builds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Q2Dispatch, EntriesFollowTheLevel) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "this processor lacks the AVX2 level";
  Q2Problem p = make_q2(5, 4, 6, 77);
  std::vector<std::vector<float>> a(6, std::vector<float>(4)), b(6, std::vector<float>(4));
  std::vector<float*> oa, ob;
  for (auto& o : a) oa.push_back(o.data());
  for (auto& o : b) ob.push_back(o.data());
  q2_0_rows_dot(p.w.data(), 90, 5, p.ptrs.data(), 6, oa.data(), 0, 4);
  // The test repeats the expected preference, AVX-512 before AVX2. The results must be equal
  // exactly, because the two levels add in different orders and a tolerance would hide a wrong
  // choice.
  if (cpu_has_avx512())
    q2_0_rows_avx512(p.w.data(), 90, 5, p.ptrs.data(), 6, ob.data(), 0, 4);
  else
    q2_0_rows_avx2(p.w.data(), 90, 5, p.ptrs.data(), 6, ob.data(), 0, 4);
  EXPECT_EQ(a, b);
  if (cpu_has_avx_vnni()) {
    // Both output sets are overwritten here, so the comparison below is between the AVX2 and
    // AVX-VNNI groups alone.
    avx2::q2_0_groups(p.w.data(), 90, 5, p.ptrs.data(), 6, ob.data(), 0, 4);
    avxvnni::q2_0_groups(p.w.data(), 90, 5, p.ptrs.data(), 6, oa.data(), 0, 4);
    EXPECT_EQ(a, b);
  }
}

}  // namespace
}  // namespace trevik::kernels::cpu
