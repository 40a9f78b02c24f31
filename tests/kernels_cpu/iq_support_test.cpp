// The IQ tables, the Q8_K quantizers, the per-core variant choice and the
// activation epilogues.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "iq_model.h"
#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/iq_passes.h"
#include "kernels/cpu/iq_rows.h"
#include "kernels/cpu/iq_tables.h"
#include "kernels/cpu/reference.h"

namespace trevik::kernels::cpu {
namespace {

using iqtest::same_bits;

// ---------------------------------------------------------------- tables

template <class T>
void expect_ascending(const T* v, int n, const char* name) {
  // Strict less-than proves order and distinctness in one pass, since two equal neighbours fail as
  // well. ASSERT in a void helper ends the helper alone, so the calling test goes on to its next
  // table.
  for (int i = 1; i < n; ++i) ASSERT_LT(v[i - 1], v[i]) << name << " entry " << i;
}

// Checks the low `width` bytes of each entry against a set of unsigned values. A stored -1
// therefore has to be listed as 0xFF.
template <class T>
void expect_bytes_in(const T* v, int n, int width, std::set<int> allowed, const char* name) {
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < width; ++j) {
      // Widening to 64 bits before the shift keeps shifts of up to 56 bits defined and lets 4-byte
      // and 8-byte entries share the helper.
      const int b = static_cast<int>((static_cast<std::uint64_t>(v[i]) >> (8 * j)) & 0xFF);
      ASSERT_TRUE(allowed.count(b)) << name << " entry " << i << " byte " << j << " = " << b;
    }
}

// iq1s_grid gets the byte check but no ascending check here: its -1 bytes read as 0xFF, so entry 0
// is the largest unsigned number in the table. The base-three test below covers its order.
TEST(IqTables, GridsHoldTheirStatedBytesDistinctAndAscending) {
  expect_bytes_in(iq2xxs_grid, 256, 8, {8, 25, 43}, "iq2xxs_grid");
  expect_bytes_in(iq2xs_grid, 512, 8, {8, 25, 43}, "iq2xs_grid");
  expect_bytes_in(iq2s_grid, 1024, 8, {8, 25, 43}, "iq2s_grid");
  expect_bytes_in(iq3xxs_grid, 256, 4, {4, 12, 20, 28, 36, 44, 52, 62}, "iq3xxs_grid");
  expect_bytes_in(iq3s_grid, 512, 4, {1, 3, 5, 7, 9, 11, 13, 15}, "iq3s_grid");
  expect_bytes_in(iq1s_grid, 2048, 8, {0xFF, 0x00, 0x01}, "iq1s_grid");
  expect_ascending(iq2xxs_grid, 256, "iq2xxs_grid");
  expect_ascending(iq2xs_grid, 512, "iq2xs_grid");
  expect_ascending(iq2s_grid, 1024, "iq2s_grid");
  expect_ascending(iq3xxs_grid, 256, "iq3xxs_grid");
  expect_ascending(iq3s_grid, 512, "iq3s_grid");
  expect_ascending(kvalues_iq4nl, 16, "kvalues_iq4nl");
}

TEST(IqTables, StatedFirstAndLastEntries) {
  EXPECT_EQ(iq2s_grid[0], 0x0808080808080808ull);
  EXPECT_EQ(iq2s_grid[1023], 0x2b2b2b2b2b2b2b2bull);
  EXPECT_EQ(iq2xs_grid[0], 0x0808080808080808ull);
  EXPECT_EQ(iq2xs_grid[511], 0x2b2b2b2b2b2b2b2bull);
  EXPECT_EQ(iq3xxs_grid[0], 0x04040404u);
  EXPECT_EQ(iq3s_grid[0], 0x01010101u);
  // The last IQ3_S entry holds 1, 1, 15, 15 in memory order.
  const std::uint8_t last[4] = {1, 1, 15, 15};
  // Comparing memory instead of a literal avoids spelling out byte order; on a little-endian
  // machine these bytes read as 0x0F0F0101.
  EXPECT_EQ(std::memcmp(&iq3s_grid[511], last, 4), 0);
  EXPECT_EQ(iq1s_grid[0], 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(iq1s_grid[2047], 0x0101010101010101ull);
  EXPECT_EQ(kvalues_iq4nl[0], -127);
  EXPECT_EQ(kvalues_iq4nl[15], 113);
  for (int i = 0; i < 16; ++i) EXPECT_NE(kvalues_iq4nl[i], 0);
}

TEST(IqTables, Iq1GridRisesAsBaseThreeNumbers) {
  // Turns the bytes -1, 0, 1 into the digits 0, 1, 2, with byte 7 as the most significant. Eight
  // 0xFF bytes give 0 and eight 0x01 bytes give 3^8 - 1 = 6560.
  auto value = [](std::uint64_t e) {
    long v = 0;
    for (int j = 7; j >= 0; --j) v = 3 * v + (static_cast<std::int8_t>((e >> (8 * j)) & 0xFF) + 1);
    return v;
  };
  for (int i = 1; i < 2048; ++i) ASSERT_LT(value(iq1s_grid[i - 1]), value(iq1s_grid[i])) << i;
}

TEST(IqTables, SignTablesCarryTheParityBit) {
  for (int i = 0; i < 128; ++i) {
    // The index supplies the seven low sign bits and the eighth follows from their parity, so 128
    // entries cover every stored sign pattern.
    EXPECT_EQ(ksigns_iq2xs[i], iqtest::with_parity(i)) << i;
    for (int j = 0; j < 8; ++j) {
      const int b = static_cast<int>((iq_sign_bytes[i] >> (8 * j)) & 0xFF);
      // A set sign bit becomes the byte 0xFF (-1) and a clear one 0x01 (+1), which makes each
      // entry a row of eight multipliers.
      EXPECT_EQ(b, ((ksigns_iq2xs[i] >> j) & 1) ? 0xFF : 0x01) << i << " " << j;
    }
  }
  // An odd number of set bits gives 0x80: 7 has three and yields 0x80, while 3 has two and yields
  // 0.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(iq_parity_bytes[i], __builtin_popcount(i) % 2 ? 0x80 : 0) << i;
  for (int j = 0; j < 8; ++j) EXPECT_EQ(kmask_iq2xs[j], 1 << j);
}

// ---------------------------------------------------------------- Q8_K quantizers

// The quantizer written out step by step.
void model_q8k(const float* x, std::uint8_t* out) {
  // Value-initialising the block settles two cases: an all-zero input leaves every byte zero, and
  // a NaN input leaves the values and sums zero with just d replaced.
  BlockQ8K b{};
  bool nan = false;
  float amax = 0.0f;
  for (int i = 0; i < 256; ++i) {
    // NaN needs its own flag because every comparison with it is false, so the search for the
    // largest magnitude passes over it.
    nan = nan || std::isnan(x[i]);
    amax = std::fabs(x[i]) > amax ? std::fabs(x[i]) : amax;
  }
  if (nan) {
    // The NaN is stored as a fixed bit pattern because the blocks are later compared byte by byte.
    const std::uint32_t q = 0x7FC00000u;
    std::memcpy(&b.d, &q, 4);
  } else if (amax != 0.0f) {
    float max = 0.0f;
    // The first element of the largest magnitude wins, sign included. With -3.5 at 10 and 3.5 at
    // 20, max is -3.5, so the scale is positive.
    for (int i = 0; i < 256; ++i)
      if (std::fabs(x[i]) == amax) {
        max = x[i];
        break;
      }
    // The chosen element lands on -127 whatever its sign, so a positive max makes both iscale and
    // d negative.
    const float iscale = -127.0f / max;
    int q[256];
    for (int i = 0; i < 256; ++i) {
      const float p = iscale * x[i];
      // nearbyint follows the current rounding mode, which by default sends ties to the even
      // neighbour.
      const int r = static_cast<int>(std::nearbyint(p));
      // Just the upper side is limited. No element exceeds max in magnitude, so products stay
      // within about 127 either way.
      q[i] = r < 127 ? r : 127;
      b.qs[i] = static_cast<std::int8_t>(q[i]);
    }
    // Each sum covers 16 consecutive values. Its magnitude is at most 16 * 127 = 2032, well inside
    // 16 bits.
    for (int g = 0; g < 16; ++g) {
      int s = 0;
      for (int i = 0; i < 16; ++i) s += q[16 * g + i];
      b.bsums[g] = static_cast<std::int16_t>(s);
    }
    b.d = 1.0f / iscale;
  }
  // A block takes 292 bytes: a 4-byte scale, 256 values and 16 two-byte sums.
  std::memcpy(out, &b, 292);
}

using Quantizer = void (*)(const float*, void*, std::int64_t);

// Runs four blocks through a single call, so a quantizer that carried its maximum or its NaN state
// from one block to the next would differ from the model, which sees each block alone.
void check_quantizer(Quantizer quantize) {
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> val(-3.0f, 3.0f);
  std::vector<float> x(256 * 4);
  for (auto& v : x) v = val(rng);
  // Block 1: two equal largest magnitudes of opposite sign.
  x[256 + 10] = -3.5f;
  x[256 + 20] = 3.5f;
  // Block 2: all zeros, some negative.
  for (int i = 0; i < 256; ++i) x[512 + i] = (i % 2) ? -0.0f : 0.0f;
  // Block 3: one NaN.
  x[768 + 77] = std::numeric_limits<float>::quiet_NaN();
  // The 0xAA fill makes a byte the quantizer fails to write show up, above all in the all-zero
  // block.
  std::vector<std::uint8_t> got(292 * 4, 0xAA), want(292 * 4);
  quantize(x.data(), got.data(), 1024);
  for (int b = 0; b < 4; ++b) model_q8k(x.data() + 256 * b, want.data() + 292 * b);
  for (int b = 0; b < 4; ++b)
    EXPECT_EQ(std::memcmp(got.data() + 292 * b, want.data() + 292 * b, 292), 0) << b;
  // The tie block is also checked with fixed numbers, independent of the model: taking -3.5 gives
  // iscale = 127 / 3.5, so element 10 becomes -127, element 20 becomes 127 and d is positive.
  BlockQ8K b1;
  std::memcpy(&b1, got.data() + 292, 292);
  EXPECT_EQ(b1.qs[10], -127);
  EXPECT_EQ(b1.qs[20], 127);
  EXPECT_GT(b1.d, 0.0f);
  BlockQ8K b3;
  std::memcpy(&b3, got.data() + 3 * 292, 292);
  // Bits are compared because a NaN never equals itself.
  std::uint32_t bits;
  std::memcpy(&bits, &b3.d, 4);
  EXPECT_EQ(bits, 0x7FC00000u);
  // Finite blocks: the published reference quantization.
  std::vector<std::uint8_t> ref(292);
  // The reference is given the first 256 floats, the plain random block.
  reference::q8_K_from_float(x.data(), ref.data(), 256);
  EXPECT_EQ(std::memcmp(got.data(), ref.data(), 292), 0);
}

// Covers counts that are not whole blocks, rounding ties and an infinite input, with expected
// values worked out by hand.
void check_quantizer_edges(Quantizer quantize) {
  std::vector<float> x(512, 0.0f);
  x[7] = 2.0f;
  std::vector<std::uint8_t> y(584, 0xAA);
  quantize(x.data(), y.data(), 300);  // one block; the rest untouched
  BlockQ8K b;
  std::memcpy(&b, y.data(), 292);
  // The largest element is 2.0, so iscale is -63.5. Element 7 becomes -127 and, with zeros around
  // it, is the whole sum of group 0.
  EXPECT_EQ(b.d, 1.0f / (-127.0f / 2.0f));
  EXPECT_EQ(b.qs[7], -127);
  EXPECT_EQ(b.bsums[0], -127);
  for (int i = 0; i < 256; ++i)
    if (i != 7) {
      EXPECT_EQ(b.qs[i], 0);
    }
  // Byte 292 is the first one after the finished block; the 44 leftover floats must not start a
  // second.
  EXPECT_EQ(y[292], 0xAA);
  std::vector<std::uint8_t> z(292, 0xAA);
  // Neither 200 nor a negative count holds a whole block, so nothing may be written.
  quantize(x.data(), z.data(), 200);
  quantize(x.data(), z.data(), -256);
  for (auto v : z) EXPECT_EQ(v, 0xAA);
  // Ties go to even.
  std::vector<float> t(256, 0.0f);
  // With -127 as the largest element iscale is exactly 1, so the following inputs reach the
  // rounding step unchanged as true ties.
  t[0] = -127.0f;
  t[1] = 2.5f;
  t[2] = 3.5f;
  t[3] = -2.5f;
  quantize(t.data(), y.data(), 256);
  std::memcpy(&b, y.data(), 292);
  EXPECT_EQ(b.qs[0], -127);
  EXPECT_EQ(b.qs[1], 2);
  EXPECT_EQ(b.qs[2], 4);
  EXPECT_EQ(b.qs[3], -2);
  // An infinite first largest element: a scale of infinite magnitude and
  // zero values.
  t[5] = std::numeric_limits<float>::infinity();
  // Here iscale is -127 / inf = -0, hence d = 1 / -0 = -inf. Finite elements give zero, but
  // element 5 computes inf * -0, which is NaN, and must still be stored as 0.
  quantize(t.data(), y.data(), 256);
  std::memcpy(&b, y.data(), 292);
  EXPECT_EQ(b.d, -std::numeric_limits<float>::infinity());
  for (int i = 0; i < 256; ++i) EXPECT_EQ(b.qs[i], 0);
  for (int g = 0; g < 16; ++g) EXPECT_EQ(b.bsums[g], 0);
}

TEST(IqQ8KQuantizer, Avx2MatchesTheModel) {
  check_quantizer(quantize_row_q8_K_avx2);
}
TEST(IqQ8KQuantizer, Avx2Edges) {
  check_quantizer_edges(quantize_row_q8_K_avx2);
}
TEST(IqQ8KQuantizer, Avx512MatchesTheModel) {
  if (!cpu_has_avx512()) GTEST_SKIP() << "this processor has no AVX-512; its build is compiled but not run";
  check_quantizer(quantize_q8_K_avx512);
  check_quantizer_edges(quantize_q8_K_avx512);
}

// ---------------------------------------------------------------- per-core variant

class FakeCpu final : public CpuidReader {
 public:
  // Registers by (leaf, subleaf). A pair that was not set answers with all registers zero.
  std::map<std::pair<std::uint32_t, std::uint32_t>, CpuidRegs> leaves;
  // Counts queries per leaf over all subleaves; mutable because cpuid() is const.
  mutable std::map<std::uint32_t, int> reads;
  CpuidRegs cpuid(std::uint32_t leaf, std::uint32_t subleaf) const override {
    ++reads[leaf];
    auto it = leaves.find({leaf, subleaf});
    return it == leaves.end() ? CpuidRegs{} : it->second;
  }
  std::uint64_t xgetbv0() const override { return 0; }
  // Builds a processor whose vendor register spells "Genu", with the hybrid flag in bit 15 of leaf
  // 7 and the core type in the top byte of leaf 0x1A.
  static FakeCpu intel(std::uint32_t max_leaf, bool hybrid, std::uint32_t core_type) {
    FakeCpu c;
    c.leaves[{0, 0}].eax = max_leaf;
    c.leaves[{0, 0}].ebx = 0x756E6547u;
    c.leaves[{7, 0}].edx = hybrid ? 1u << 15 : 0;
    c.leaves[{0x1A, 0}].eax = core_type << 24;
    return c;
  }
};

TEST(IqCoreVariant, ModesFromCpuid) {
  // The highest leaf, 0x16, lies below 0x1A. The mode must come out without reading leaf 7 or
  // 0x1A, even though the fake has a core type set there.
  FakeCpu old_intel = FakeCpu::intel(0x16, false, 0x40);
  EXPECT_EQ(core_variant_mode(old_intel), CoreVariantMode::all_variant1);
  EXPECT_EQ(old_intel.reads[7], 0);
  EXPECT_EQ(old_intel.reads[0x1A], 0);
  FakeCpu other = FakeCpu::intel(0x20, true, 0x40);
  other.leaves[{0, 0}].ebx = 0x68747541u;  // "Auth"
  // Another vendor gets variant 0 although its hybrid flag and core type are both set.
  EXPECT_EQ(core_variant_mode(other), CoreVariantMode::all_variant0);
  EXPECT_EQ(core_variant_mode(FakeCpu::intel(0x20, false, 0x20)), CoreVariantMode::all_variant0);
  EXPECT_EQ(core_variant_mode(FakeCpu::intel(0x20, false, 0x40)), CoreVariantMode::all_variant1);
  // On a hybrid processor the core type seen here describes just the current core, so the choice
  // is left to each thread.
  EXPECT_EQ(core_variant_mode(FakeCpu::intel(0x20, true, 0x20)), CoreVariantMode::per_thread);
}

TEST(IqCoreVariant, FixedModesNeverReadCpuid) {
  FakeCpu c = FakeCpu::intel(0x20, false, 0x20);
  CoreVariantThread th;
  EXPECT_EQ(core_variant_step(CoreVariantMode::all_variant0, th, c), 0);
  EXPECT_EQ(core_variant_step(CoreVariantMode::all_variant1, th, c), 1);
  // empty() is used because looking up a count with operator[] would itself insert an entry.
  EXPECT_TRUE(c.reads.empty());
}

TEST(IqCoreVariant, PerThreadReadsTheCoreTypeOnCallsOne65And129) {
  FakeCpu c = FakeCpu::intel(0x20, true, 0x20);
  CoreVariantThread th;
  // The first call has nothing kept and must read the leaf; type 0x20 gives variant 0.
  EXPECT_EQ(core_variant_step(CoreVariantMode::per_thread, th, c), 0);
  EXPECT_EQ(c.reads[0x1A], 1);
  c.leaves[{0x1A, 0}].eax = 0x40u << 24;  // the thread moves to a Core core
  // Calls 2 to 64 keep answering 0 although the core type has changed: the kept answer may be
  // stale for up to 63 calls.
  for (int call = 2; call <= 64; ++call)
    EXPECT_EQ(core_variant_step(CoreVariantMode::per_thread, th, c), 0) << call;
  EXPECT_EQ(c.reads[0x1A], 1);
  EXPECT_EQ(core_variant_step(CoreVariantMode::per_thread, th, c), 1);  // call 65
  EXPECT_EQ(c.reads[0x1A], 2);
  c.leaves[{0x1A, 0}].eax = 0;  // no type reported: not Atom
  for (int call = 66; call <= 128; ++call) core_variant_step(CoreVariantMode::per_thread, th, c);
  EXPECT_EQ(c.reads[0x1A], 2);
  EXPECT_EQ(core_variant_step(CoreVariantMode::per_thread, th, c), 1);  // call 129
  // The answer was already 1 from call 65, so the read count is what proves that call 129 asked
  // again.
  EXPECT_EQ(c.reads[0x1A], 3);
}

TEST(IqCoreVariant, ThisProcessorAnswersZeroOrOne) {
  // The answer depends on the machine running the test, so just its range can be checked.
  const int v = cpu_core_variant();
  EXPECT_TRUE(v == 0 || v == 1);
}

// ---------------------------------------------------------------- epilogues

TEST(IqEpilogues, SiluProduct) {
  EXPECT_TRUE(same_bits(silu_product(0.0f, 5.0f), 0.0f));
  // 2 * sigmoid(2) * 3 = 2 * 0.8808 * 3 = 5.2848.
  EXPECT_NEAR(silu_product(2.0f, 3.0f), 5.2848f, 1e-4f);
  // The sigmoid of -200 is about 1e-87, far below the smallest float, so the product is a zero
  // with the gate's sign. Equality cannot tell -0 from +0, hence the signbit check.
  const float z = silu_product(-200.0f, 3.0f);
  EXPECT_EQ(z, 0.0f);
  EXPECT_TRUE(std::signbit(z));
  EXPECT_TRUE(std::isnan(silu_product(std::numeric_limits<float>::quiet_NaN(), 1.0f)));
}

TEST(IqEpilogues, SwigluScalesAndLimits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Limit 7: the gate is clamped from above, the up value on both sides.
  EXPECT_TRUE(same_bits(swiglu_epilogue(10.0f, -9.0f, 1.0f, 1.0f, false, 7.0f), silu_product(7.0f, -7.0f)));
  // A gate of -10 passes through a limit of 7 unchanged, while the up value 9 is cut to 7.
  EXPECT_TRUE(same_bits(swiglu_epilogue(-10.0f, 9.0f, 1.0f, 1.0f, false, 7.0f), silu_product(-10.0f, 7.0f)));
  // A limit that is zero, negative or NaN turns clamping off.
  for (float limit : {0.0f, -1.0f, nan})
    EXPECT_TRUE(
        same_bits(swiglu_epilogue(10.0f, -9.0f, 1.0f, 1.0f, false, limit), silu_product(10.0f, -9.0f)));
  // The two scales count only when the flag is true: 1.5 * 2 = 3 and 2 * 3 = 6 on the next line,
  // the raw values here.
  EXPECT_TRUE(same_bits(swiglu_epilogue(1.5f, 2.0f, 2.0f, 3.0f, false, 0.0f), silu_product(1.5f, 2.0f)));
  EXPECT_TRUE(same_bits(swiglu_epilogue(1.5f, 2.0f, 2.0f, 3.0f, true, 0.0f), silu_product(3.0f, 6.0f)));
  // A NaN gate (or up value) is replaced by the limit.
  EXPECT_TRUE(same_bits(swiglu_epilogue(nan, 1.0f, 1.0f, 1.0f, false, 5.0f), silu_product(5.0f, 1.0f)));
  EXPECT_TRUE(same_bits(swiglu_epilogue(1.0f, nan, 1.0f, 1.0f, false, 5.0f), silu_product(1.0f, 5.0f)));
  const float z = swiglu_epilogue(-100.0f, 2.0f, 1.0f, 1.0f, false, 0.0f);
  EXPECT_EQ(z, 0.0f);
  EXPECT_TRUE(std::signbit(z));
}

}  // namespace
}  // namespace trevik::kernels::cpu

namespace trevik::kernels::cpu {
namespace {

// The activation format follows each weight type separately, so one expert can need Q8_K for its
// gate and Q8_0 for its down projection.
TEST(IqExpertLayers, IqLayersAreAcceptedWithTheirProductFormats) {
  ActivationFormat rec{};
  std::string error;
  ASSERT_TRUE(check_native_experts(type_id::IQ2_XXS, type_id::IQ4_NL, 2048, 768, &rec, &error, 0.0f))
      << error;
  EXPECT_EQ(rec.gate_act_type, type_id::Q8_K);
  EXPECT_EQ(rec.down_act_type, type_id::Q8_0);
  for (ggml_type t : {16, 17, 18, 19, 21, 22, 23, 29}) {
    ASSERT_TRUE(check_native_experts(t, t, 2048, 768, &rec, &error, 0.0f)) << t << ": " << error;
    EXPECT_EQ(rec.gate_act_type, type_id::Q8_K);
  }
}

// The 512 floats make two blocks of 292 bytes. The expected side picks its quantizer by the same
// processor check, so the whole output must agree byte for byte.
TEST(IqExpertLayers, ActivationConversionWritesTheQuantizerBlocks) {
  std::mt19937 rng(31);
  std::uniform_real_distribution<float> val(-2.0f, 2.0f);
  std::vector<float> x(512);
  for (auto& v : x) v = val(rng);
  std::vector<std::uint8_t> a(584), b(584);
  convert_activation_row(type_id::Q8_K, x.data(), a.data(), 512);
  (cpu_has_avx512() ? quantize_q8_K_avx512 : quantize_row_q8_K_avx2)(x.data(), b.data(), 512);
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace trevik::kernels::cpu

namespace trevik::kernels::cpu {
namespace {

// Feeds the remaining token count to `pass` until none are left and records each size. `pass` must
// return at least 1, or the loop never ends.
template <class Pass>
std::vector<int> passes(int n_tokens, Pass pass) {
  std::vector<int> out;
  for (int done = 0; done < n_tokens;) {
    const int k = pass(n_tokens - done);
    out.push_back(k);
    done += k;
  }
  return out;
}

using V = std::vector<int>;

TEST(IqPasses, RowDriversOfTheAvx2Builds) {
  // Variant 0 takes a remainder of 5 or 6 in one pass but 4 from anything larger, so 13 goes 13,
  // 9, 5 and gives 4, 4, 5. Variant 1 never exceeds 4 here.
  auto v0 = [](int r) { return iq256_row_pass(0, r); };
  auto v1 = [](int r) { return iq256_row_pass(1, r); };
  EXPECT_EQ(passes(8, v0), (V{4, 4}));
  EXPECT_EQ(passes(7, v0), (V{4, 3}));
  EXPECT_EQ(passes(6, v0), (V{6}));
  EXPECT_EQ(passes(10, v0), (V{4, 6}));
  EXPECT_EQ(passes(13, v0), (V{4, 4, 5}));
  EXPECT_EQ(passes(8, v1), (V{4, 4}));
  EXPECT_EQ(passes(7, v1), (V{4, 3}));
  EXPECT_EQ(passes(6, v1), (V{4, 2}));
  EXPECT_EQ(passes(5, v1), (V{4, 1}));
  EXPECT_EQ(passes(10, v1), (V{4, 4, 2}));
}

TEST(IqPasses, GateUpAndIq1Drivers) {
  // Gate-up takes 8 while it can and then the whole rest. The IQ1 driver takes 4 at a time, except
  // that a remainder of 5 stays together instead of leaving a pass of 1.
  EXPECT_EQ(passes(9, iq256_gu_pass), (V{8, 1}));
  EXPECT_EQ(passes(13, iq256_gu_pass), (V{8, 5}));
  EXPECT_EQ(passes(16, iq256_gu_pass), (V{8, 8}));
  EXPECT_EQ(passes(5, iq256_gu_pass), (V{5}));
  EXPECT_EQ(passes(7, iq1_pass), (V{4, 3}));
  EXPECT_EQ(passes(9, iq1_pass), (V{4, 5}));
  EXPECT_EQ(passes(11, iq1_pass), (V{4, 4, 3}));
  EXPECT_EQ(passes(13, iq1_pass), (V{4, 4, 5}));
}

TEST(IqPasses, Avx512Entries) {
  // The first argument is the widest pass; the last one takes whatever remains.
  EXPECT_EQ(passes(9, [](int r) { return iq512_pass(8, r); }), (V{8, 1}));
  EXPECT_EQ(passes(13, [](int r) { return iq512_pass(6, r); }), (V{6, 6, 1}));
  EXPECT_EQ(passes(9, [](int r) { return iq512_pass(4, r); }), (V{4, 4, 1}));
}

}  // namespace
}  // namespace trevik::kernels::cpu
