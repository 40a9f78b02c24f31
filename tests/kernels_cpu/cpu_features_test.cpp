/*
 * Tests how processor features are probed and how the resulting level selects a table of kernels.
 * FakeCpu feeds the probes invented CPUID leaves, so each required bit can be removed on its own
 * whatever machine runs the test. Further tests compare the cached answers with the real processor
 * and lower the level for a scope through ScopedCpuLevelCap. The last two check the contents of
 * the AVX2 and AVX-512 tables and which of them cpu_type_traits reads.
 */
#include "kernels/cpu/cpu_features.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

namespace trevik::kernels::cpu {
namespace {

// A processor described by its CPUID leaves and XCR0.
class FakeCpu final : public CpuidReader {
 public:
  // Keyed by leaf and subleaf. A leaf that was not set reads as all zeros, so features are absent
  // until a test adds them.
  std::map<std::pair<std::uint32_t, std::uint32_t>, CpuidRegs> leaves;
  std::uint64_t xcr0 = 0;
  CpuidRegs cpuid(std::uint32_t leaf, std::uint32_t subleaf) const override {
    auto it = leaves.find({leaf, subleaf});
    return it == leaves.end() ? CpuidRegs{} : it->second;
  }
  std::uint64_t xgetbv0() const override { return xcr0; }

  // AVX2 with FMA, F16C and the AVX state enabled.
  static FakeCpu avx2() {
    FakeCpu c;
    c.leaves[{0, 0}].eax = 0x16;
    // Bits 12, 27, 28 and 29: FMA, OSXSAVE, AVX and F16C, the same four that the AVX2 test clears
    // one at a time.
    c.leaves[{1, 0}].ecx = 0x38001000u;
    c.leaves[{7, 0}].ebx = 1u << 5 | 1u << 8;
    // Bits 0 to 2 say that the OS saves the x87, SSE and AVX registers.
    c.xcr0 = 0x7;
    return c;
  }
  // Adds the full AVX-512 level.
  static FakeCpu avx512() {
    FakeCpu c = avx2();
    c.leaves[{7, 0}].ebx |= 1u << 16 | 1u << 17 | 1u << 30 | 1u << 31;
    c.leaves[{7, 0}].ecx |= 1u << 1 | 1u << 11;
    // Adds bits 5 to 7, the mask registers and the two parts of the 512-bit state.
    c.xcr0 = 0xE7;
    return c;
  }
};

TEST(CpuProbes, Avx2NeedsFmaF16cAndTheOsEnabledState) {
  FakeCpu c = FakeCpu::avx2();
  EXPECT_TRUE(probe_avx2(c));
  EXPECT_FALSE(probe_avx512(c));
  FakeCpu no_state = c;
  no_state.xcr0 = 0x3;  // the OS has not enabled the AVX state
  EXPECT_FALSE(probe_avx2(no_state));
  for (int missing : {12, 27, 28, 29}) {
    FakeCpu m = c;
    m.leaves[{1, 0}].ecx &= ~(1u << missing);
    EXPECT_FALSE(probe_avx2(m)) << missing;
  }
  FakeCpu low_leaf = c;
  // The highest leaf is now 6, so leaf 7 must not be trusted although its AVX2 bit is still set
  // here.
  low_leaf.leaves[{0, 0}].eax = 6;
  EXPECT_FALSE(probe_avx2(low_leaf));
  FakeCpu no_avx2 = c;
  no_avx2.leaves[{7, 0}].ebx &= ~(1u << 5);
  EXPECT_FALSE(probe_avx2(no_avx2));
}

TEST(CpuProbes, Avx512NeedsEveryBitItsBuildsUse) {
  const FakeCpu full = FakeCpu::avx512();
  EXPECT_TRUE(probe_avx512(full));
  // EBX bits 5 (AVX2), 8 (BMI2), 16 (F), 17 (DQ), 30 (BW), 31 (VL); ECX 1 (VBMI), 11 (VNNI).
  for (int b : {5, 8, 16, 17, 30, 31}) {
    FakeCpu m = full;
    m.leaves[{7, 0}].ebx &= ~(1u << b);
    EXPECT_FALSE(probe_avx512(m)) << "ebx bit " << b;
  }
  for (int b : {1, 11}) {
    FakeCpu m = full;
    m.leaves[{7, 0}].ecx &= ~(1u << b);
    EXPECT_FALSE(probe_avx512(m)) << "ecx bit " << b;
  }
  for (int b : {12, 27, 29}) {  // FMA, OSXSAVE, F16C
    FakeCpu m = full;
    m.leaves[{1, 0}].ecx &= ~(1u << b);
    EXPECT_FALSE(probe_avx512(m)) << "leaf 1 ecx bit " << b;
  }
  // Each value clears one bit of 0xE7: 0x67 lacks bit 7, 0xA7 bit 6, 0xC7 bit 5 and 0xE3 bit 2.
  // Partly enabled state must count as no AVX-512.
  for (std::uint64_t x : {0x67ull, 0xA7ull, 0xC7ull, 0xE3ull}) {
    FakeCpu m = full;
    m.xcr0 = x;
    EXPECT_FALSE(probe_avx512(m)) << std::hex << x;
  }
}

TEST(CpuProbes, VnniLevelsSitOnTopOfAvx2) {
  FakeCpu c = FakeCpu::avx2();
  // The highest subleaf of leaf 7. The VNNI bits sit in subleaf 1, so with 0 here they must be
  // ignored even when set.
  c.leaves[{7, 0}].eax = 1;
  c.leaves[{7, 1}].eax = 1u << 4;
  c.leaves[{7, 1}].edx = 1u << 4;
  EXPECT_TRUE(probe_avx_vnni(c));
  EXPECT_TRUE(probe_avx_vnni_int8(c));
  FakeCpu no_bmi2 = c;
  no_bmi2.leaves[{7, 0}].ebx &= ~(1u << 8);
  EXPECT_FALSE(probe_avx_vnni(no_bmi2));
  FakeCpu no_subleaf = c;
  no_subleaf.leaves[{7, 0}].eax = 0;
  EXPECT_FALSE(probe_avx_vnni(no_subleaf));
  EXPECT_FALSE(probe_avx_vnni_int8(no_subleaf));
  FakeCpu no_avx2 = c;
  no_avx2.xcr0 = 0x3;
  EXPECT_FALSE(probe_avx_vnni(no_avx2));
  EXPECT_FALSE(probe_avx_vnni_int8(no_avx2));
}

// Holds only while no level cap is active, since a cap changes the cached answers but not the
// direct probe.
TEST(CpuProbes, CachedAnswersAgreeWithTheHardwareProbe) {
  EXPECT_EQ(cpu_has_avx2(), probe_avx2(hardware_cpuid()));
  EXPECT_EQ(cpu_has_avx512(), probe_avx512(hardware_cpuid()));
  EXPECT_EQ(cpu_has_avx_vnni(), probe_avx_vnni(hardware_cpuid()));
  EXPECT_EQ(cpu_has_avx_vnni_int8(), probe_avx_vnni_int8(hardware_cpuid()));
}

TEST(CpuProbes, LevelCapLowersButNeverRaises) {
  const bool had512 = cpu_has_avx512(), had2 = cpu_has_avx2();
  {
    ScopedCpuLevelCap cap(CpuLevel::avx2);
    EXPECT_FALSE(cpu_has_avx512());
    EXPECT_EQ(cpu_has_avx2(), had2);
    // Under this cap the pick comes from the AVX2 table even on an AVX-512 machine, and is null
    // where AVX2 itself is missing.
    EXPECT_EQ(cpu_type_traits(8), had2 ? cpu_type_traits_avx2(8) : nullptr);
  }
  {
    ScopedCpuLevelCap cap(CpuLevel::none);
    EXPECT_FALSE(cpu_has_avx2());
    EXPECT_FALSE(cpu_has_avx_vnni());
    for (ggml_type t = 0; t < 47; ++t) EXPECT_EQ(cpu_type_traits(t), nullptr) << t;
  }
  // Leaving the scopes must bring back the earlier answers, or later tests in this process would
  // run at the wrong level.
  EXPECT_EQ(cpu_has_avx512(), had512);
  EXPECT_EQ(cpu_has_avx2(), had2);
}

TEST(CpuTypeTraitsTables, SlotsTypesAndRowCounts) {
  struct Slot {
    ggml_type id;
    bool from, dot;
    // The format the other operand of the dot product must have. Types 9 and 15 have a quantizer
    // but no dot product, so they serve as activations only.
    ggml_type act;
  };
  // The slots this build fills.
  const Slot slots[] = {{6, false, true, 8},   {7, false, true, 9},   {8, true, true, 8},
                        {9, true, false, 9},   {10, false, true, 15}, {11, false, true, 15},
                        {12, false, true, 15}, {13, false, true, 15}, {14, false, true, 15},
                        {15, true, false, 15}, {16, false, true, 15}, {17, false, true, 15},
                        {18, false, true, 15}, {19, false, true, 15}, {20, false, true, 8},
                        {21, false, true, 15}, {22, false, true, 15}, {23, false, true, 15},
                        {29, false, true, 15}, {39, false, true, 8},  {40, false, true, 8},
                        {42, false, true, 8},  {46, false, true, 8}};
  // Both tables can be read on any processor, because the test looks at the entries and runs no
  // kernel.
  for (auto pick : {cpu_type_traits_avx2, cpu_type_traits_avx512}) {
    for (ggml_type id = -1; id <= 47; ++id) {
      SCOPED_TRACE(id);
      const Slot* s = nullptr;
      for (const Slot& x : slots)
        if (x.id == id) s = &x;
      const CpuTypeTraits* t = pick(id);
      if (s == nullptr) {
        EXPECT_EQ(t, nullptr);
        continue;
      }
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->from_float != nullptr, s->from);
      EXPECT_EQ(t->vec_dot != nullptr, s->dot);
      EXPECT_EQ(t->vec_dot_type, s->act);
      EXPECT_EQ(t->nrows, 1);
    }
    EXPECT_EQ(pick(1001), nullptr);
  }
  // Q2_0 and the Q8_K quantizer are the very same entries in both tables.
  EXPECT_EQ(cpu_type_traits_avx2(42)->vec_dot, cpu_type_traits_avx512(42)->vec_dot);
  EXPECT_EQ(cpu_type_traits_avx2(15)->from_float, cpu_type_traits_avx512(15)->from_float);
  // The block table shares this quantizer too, so Q8_K activations come out the same at either
  // level.
  EXPECT_EQ(cpu_type_traits_avx2(15)->from_float, block_formats[15].from_float);
}

TEST(CpuTypeTraitsTables, PickFollowsTheLevel) {
  const CpuTypeTraits* expect = cpu_has_avx512() ? cpu_type_traits_avx512(12)
                                : cpu_has_avx2() ? cpu_type_traits_avx2(12)
                                                 : nullptr;
  EXPECT_EQ(cpu_type_traits(12), expect);
  EXPECT_EQ(cpu_type_traits(0), nullptr);
  EXPECT_EQ(cpu_type_traits(47), nullptr);
  EXPECT_EQ(cpu_type_traits(-1), nullptr);
}

}  // namespace
}  // namespace trevik::kernels::cpu
