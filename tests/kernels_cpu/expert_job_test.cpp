// The expert row functions: which kernel each type, activation count and CPU
// level takes, and whole experts (gate/up, activation, down) against scalar
// references for every type.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "iq_model.h"
#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/cpu_features.h"
#include "kernels/cpu/exl3.h"
#include "kernels/cpu/expert_job.h"
#include "expert_blob.h"
#include "test_support.h"

namespace trevik::kernels::cpu {
namespace {

using R = ExpertRoute;

// The three flags are, in order, avx512, avx2 and avx_vnni, and each level keeps the flags of the
// one before it. The route functions take such a value as an argument, so the tables below can be
// checked for levels this processor lacks.
constexpr CpuLevels none{false, false, false};
constexpr CpuLevels avx2{false, true, false};
constexpr CpuLevels vnni{false, true, true};
constexpr CpuLevels avx512{true, true, true};

// Builds the layer record the tests work on and lets check_native_experts fill in offsets and
// sizes. With u left at -1 the up matrix has the gate's type. EXPECT is used because ASSERT needs
// a void function, so a refused layer is reported but f is still returned. Gelu is switched off
// after the check; a test that wants it sets f.activation itself.
ActivationFormat layer(ggml_type g, ggml_type d, int n_in = 256, int n_ff = 256, float limit = 0.0f,
                       ggml_type u = -1) {
  ActivationFormat f{};
  std::string err;
  EXPECT_TRUE(check_native_experts(g, d, n_in, n_ff, &f, &err, limit, u)) << err;
  f.activation.gelu = 0;
  return f;
}

// Turns the route name into a std::string so that EXPECT_EQ compares the text. Two const char*
// would be compared by address.
std::string route(ExpertRoute r) { return expert_route_name(r); }

// Expected job-row kernels: per level (none, AVX2, AVX2 + AVX-VNNI, AVX-512)
// for one and for two activations.
struct JobCase {
  // The four columns of one and two follow the order of the levels array in the test, so the two
  // must be changed together.
  ggml_type type;
  int n_ff;
  const char* one[4];
  const char* two[4];
};

// Asks for the choice only and runs no rows, so it needs neither weights nor a particular
// processor.
TEST(ExpertRoutes, JobRows) {
  // The count matters as much as the level. Type 19 at plain AVX2 stays on per_row for one
  // activation but takes iq1_rows for two, while AVX-VNNI gives it iq1_rows for both. Type 39 on
  // AVX-512 uses mxfp4_avx2 for one activation and mxfp4_avx512 for two.
  const JobCase cases[] = {
      {10, 256, {"per_row", "per_row", "per_row", "per_row"}, {"per_row", "quant_rows", "quant_rows", "quant_rows"}},
      {14, 256, {"per_row", "per_row", "per_row", "per_row"}, {"per_row", "quant_rows", "quant_rows", "quant_rows"}},
      {7, 256, {"per_row", "per_row", "per_row", "per_row"}, {"per_row", "quant_rows", "quant_rows", "quant_rows"}},
      {6, 256, {"per_row", "per_row", "per_row", "per_row"}, {"per_row", "quant_rows", "quant_rows", "quant_rows"}},
      {8, 256, {"per_row", "per_row", "per_row", "per_row"}, {"per_row", "quant_rows", "quant_rows", "quant_rows"}},
      {20, 256, {"per_row", "iq4nl256", "iq4nl256", "iq4nl256"}, {"per_row", "iq4nl256", "iq4nl256", "iq4nl256"}},
      {46, 256, {"mxfp8", "mxfp8", "mxfp8", "mxfp8"}, {"mxfp8", "mxfp8", "mxfp8", "mxfp8"}},
      {40, 256, {"per_row", "nvfp4_avx2", "nvfp4_avx2", "nvfp4_avx512"},
       {"per_row", "nvfp4_avx2", "nvfp4_avx2", "nvfp4_avx512"}},
      {39, 256, {"per_row", "mxfp4_avx2", "mxfp4_avx2", "mxfp4_avx2"},
       {"per_row", "mxfp4_avx2", "mxfp4_avx2", "mxfp4_avx512"}},
      {19, 256, {"per_row", "per_row", "iq1_rows", "iq1s512"}, {"per_row", "iq1_rows", "iq1_rows", "iq1s512"}},
      {29, 256, {"per_row", "per_row", "iq1_rows", "iq512_rows"}, {"per_row", "iq1_rows", "iq1_rows", "iq512_rows"}},
      {16, 256, {"per_row", "per_row", "per_row", "iq512_rows"}, {"per_row", "iq256_rows", "iq256_rows", "iq512_rows"}},
      {21, 256, {"per_row", "per_row", "per_row", "iq512_rows"}, {"per_row", "iq256_rows", "iq256_rows", "iq512_rows"}},
      {23, 256, {"per_row", "per_row", "per_row", "per_row"}, {"per_row", "iq256_rows", "iq256_rows", "iq256_rows"}},
      {42, 256, {"per_row", "per_row", "per_row", "per_row"}, {"per_row", "per_row", "per_row", "per_row"}},
      {166, 256, {"exl3", "exl3", "exl3", "exl3"}, {"exl3", "exl3", "exl3", "exl3"}},
  };
  const CpuLevels levels[4] = {none, avx2, vnni, avx512};
  for (const JobCase& c : cases) {
    const ActivationFormat f = layer(c.type, c.type, 256, c.n_ff);
    for (int l = 0; l < 4; ++l) {
      EXPECT_EQ(route(native_job_route(f, 1, levels[l])), c.one[l]) << "type " << c.type << " level " << l;
      EXPECT_EQ(route(native_job_route(f, 2, levels[l])), c.two[l]) << "type " << c.type << " level " << l;
    }
  }
  // Q5_1, Q5_0 and Q8_0 on AVX-512 take the frame for more activations too.
  for (const ggml_type t : {7, 6, 8}) EXPECT_EQ(route(native_job_route(layer(t, t), 3, avx512)), "quant_rows") << t;
  // Widths the kernels cannot take fall back to the per-row loop.
  const ActivationFormat wide = layer(20, 20, 256, 2304);
  // The table above expects iq4nl256 for this type, count and level at an n_ff of 256. Only the
  // width of 2304 differs here, so the width alone causes the fallback.
  EXPECT_EQ(route(native_job_route(wide, 2, avx2)), "per_row");
}

struct GuCase {
  ggml_type gate, up;
  GateActivation act;
  const char* one[4];
  const char* two[4];
};

TEST(ExpertRoutes, GateUpRows) {
  // The fields are limit, gate_softcap, up_softcap and gelu, and zero turns a step off. All four
  // at zero leave the plain SiLU gate times up.
  const GateActivation plain{0, 0, 0, 0}, limit{7.0f, 0, 0, 0}, softcap{0, 30.0f, 0, 0}, gelu{0, 0, 0, 1};
  // The activation can move a type to another kernel. Type 16 on AVX2 is iq256_gu_fused when
  // plain; with a limit, one activation falls back to traits_gu_rows and two take iq256_gu_split.
  // Differing gate and up types have routes of their own, such as mixed_iq256 for 16 with 21, but
  // only while the activation is plain.
  const GuCase cases[] = {
      {16, 16, plain, {"traits_gu_rows", "iq256_gu_fused", "iq256_gu_fused", "iq512_gu_fused"},
       {"traits_gu_rows", "iq256_gu_fused", "iq256_gu_fused", "iq512_gu_fused"}},
      {16, 16, limit, {"traits_gu_rows", "traits_gu_rows", "traits_gu_rows", "iq512_swiglu"},
       {"traits_gu_rows", "iq256_gu_split", "iq256_gu_split", "iq512_swiglu"}},
      {21, 21, limit, {"traits_gu_rows", "traits_gu_rows", "traits_gu_rows", "traits_gu_rows"},
       {"traits_gu_rows", "iq256_gu_split", "iq256_gu_split", "iq512_swiglu"}},
      {21, 21, softcap, {"traits_gu_rows", "traits_gu_rows", "traits_gu_rows", "traits_gu_rows"},
       {"traits_gu_rows", "iq256_gu_split", "iq256_gu_split", "traits_gu_rows"}},
      {23, 23, plain, {"traits_gu_rows", "iq256_gu_fused", "iq256_gu_fused", "traits_gu_rows"},
       {"traits_gu_rows", "iq256_gu_fused", "iq256_gu_fused", "iq256_gu_split"}},
      {23, 23, gelu, {"traits_gu_rows", "traits_gu_rows", "traits_gu_rows", "traits_gu_rows"},
       {"traits_gu_rows", "iq256_gu_split", "iq256_gu_split", "iq256_gu_split"}},
      {19, 19, plain, {"traits_gu_rows", "traits_gu_rows", "iq256_gu_split", "iq1s512_swiglu"},
       {"traits_gu_rows", "iq256_gu_split", "iq256_gu_split", "iq1s512_swiglu"}},
      {29, 29, limit, {"traits_gu_rows", "traits_gu_rows", "iq256_gu_split", "iq512_swiglu"},
       {"traits_gu_rows", "iq256_gu_split", "iq256_gu_split", "iq512_swiglu"}},
      {29, 29, gelu, {"traits_gu_rows", "traits_gu_rows", "iq256_gu_split", "traits_gu_rows"},
       {"traits_gu_rows", "iq256_gu_split", "iq256_gu_split", "traits_gu_rows"}},
      {12, 12, plain, {"traits_gu_rows", "traits_gu_rows", "traits_gu_rows", "traits_gu_rows"},
       {"traits_gu_rows", "quant_gu_rows", "quant_gu_rows", "quant_gu_rows"}},
      {8, 8, plain, {"traits_gu_rows", "traits_gu_rows", "traits_gu_rows", "traits_gu_rows"},
       {"traits_gu_rows", "quant_gu_rows", "quant_gu_rows", "quant_gu_rows"}},
      {46, 46, plain, {"mxfp8_gu_rows", "mxfp8_gu_rows", "mxfp8_gu_rows", "mxfp8_gu_rows"},
       {"mxfp8_gu_rows", "mxfp8_gu_rows", "mxfp8_gu_rows", "mxfp8_gu_rows"}},
      {40, 40, gelu, {"traits_gu_rows", "nvfp4_avx2", "nvfp4_avx2", "nvfp4_avx512"},
       {"traits_gu_rows", "nvfp4_avx2", "nvfp4_avx2", "nvfp4_avx512"}},
      {39, 39, softcap, {"traits_gu_rows", "mxfp4_avx2", "mxfp4_avx2", "mxfp4_avx512"},
       {"traits_gu_rows", "mxfp4_avx2", "mxfp4_avx2", "mxfp4_avx512"}},
      {20, 20, plain, {"traits_gu_rows", "traits_gu_rows", "traits_gu_rows", "traits_gu_rows"},
       {"traits_gu_rows", "traits_gu_rows", "traits_gu_rows", "traits_gu_rows"}},
      {42, 42, plain, {"traits_gu_rows", "traits_gu_rows", "traits_gu_rows", "traits_gu_rows"},
       {"traits_gu_rows", "traits_gu_rows", "traits_gu_rows", "traits_gu_rows"}},
      {166, 166, plain, {"exl3", "exl3", "exl3", "exl3"}, {"exl3", "exl3", "exl3", "exl3"}},
      {166, 166, gelu, {"exl3_refused", "exl3_refused", "exl3_refused", "exl3_refused"},
       {"exl3_refused", "exl3_refused", "exl3_refused", "exl3_refused"}},
      // Gate and up of different types.
      {16, 21, plain, {"traits_gu_rows", "mixed_iq256", "mixed_iq256", "mixed_iq512"},
       {"traits_gu_rows", "mixed_iq256", "mixed_iq256", "mixed_iq512"}},
      {16, 21, limit, {"traits_gu_rows", "traits_gu_rows", "traits_gu_rows", "traits_gu_rows"},
       {"traits_gu_rows", "iq256_gu_split", "iq256_gu_split", "traits_gu_rows"}},
      {19, 29, limit, {"traits_gu_rows", "traits_gu_rows", "iq256_gu_split", "traits_gu_rows"},
       {"traits_gu_rows", "iq256_gu_split", "iq256_gu_split", "traits_gu_rows"}},
      {19, 16, limit, {"traits_gu_rows", "traits_gu_rows", "traits_gu_rows", "traits_gu_rows"},
       {"traits_gu_rows", "iq256_gu_split", "iq256_gu_split", "traits_gu_rows"}},
      {12, 13, plain, {"traits_gu_rows", "traits_gu_rows", "traits_gu_rows", "traits_gu_rows"},
       {"traits_gu_rows", "quant_gu_rows", "quant_gu_rows", "quant_gu_rows"}},
  };
  const CpuLevels levels[4] = {none, avx2, vnni, avx512};
  for (const GuCase& c : cases) {
    // Down takes the gate's type, so gate and up are the only types that vary in a case.
    ActivationFormat f = layer(c.gate, c.gate, 256, 256, 0.0f, c.up);
    // The activation is replaced after the layer was accepted. That is how the EXL3 GELU case gets
    // as far as the route function and shows exl3_refused.
    f.activation = c.act;
    for (int l = 0; l < 4; ++l) {
      EXPECT_EQ(route(native_gu_route(f, 1, levels[l])), c.one[l]) << c.gate << "/" << c.up << " level " << l;
      EXPECT_EQ(route(native_gu_route(f, 2, levels[l])), c.two[l]) << c.gate << "/" << c.up << " level " << l;
    }
  }
}

TEST(ExpertRoutes, TheLevelCapReachesTheChoice) {
  {
    ScopedCpuLevelCap cap(CpuLevel::none);
    const CpuLevels l = current_cpu_levels();
    EXPECT_FALSE(l.avx2 || l.avx512 || l.avx_vnni);
  }
  {
    // A cap lowers the level but grants nothing: avx512 must be off, while avx2 must still equal
    // what the processor reports. The separate blocks keep the two caps from overlapping.
    ScopedCpuLevelCap cap(CpuLevel::avx2);
    EXPECT_FALSE(current_cpu_levels().avx512);
    EXPECT_EQ(current_cpu_levels().avx2, cpu_has_avx2());
  }
}

// The activation check is separate from the layer check: the same accepted record passes with a
// plain gate and fails once gelu or a softcap is set. Type 12 with GELU passes, which ties the
// refusal to the EXL3 types.
TEST(ExpertRoutes, Exl3LayerChecks) {
  ActivationFormat f = layer(166, 166, 256, 768);
  std::string err;
  EXPECT_TRUE(check_native_gate_activation(f, &err));
  f.activation.gelu = 1;
  EXPECT_FALSE(check_native_gate_activation(f, &err));
  EXPECT_EQ(err, "native experts: the EXL3 types take no GELU gate or SwiGLU softcap");
  f.activation.gelu = 0;
  // An up softcap alone must be refused as well, with gelu back at 0 and gate_softcap still 0.
  f.activation.up_softcap = 5.0f;
  EXPECT_FALSE(check_native_gate_activation(f, &err));
  ActivationFormat q = layer(12, 12);
  q.activation.gelu = 1;
  EXPECT_TRUE(check_native_gate_activation(q, &err));
  // The fp32 staging row of the down input holds 768 values.
  ActivationFormat wide{};
  // An n_ff of 768 was accepted at the start of this test; 896, which is 128 more, has to be
  // refused by the layer check itself.
  EXPECT_FALSE(check_native_experts(166, 166, 256, 896, &wide, &err, 0.0f));
  EXPECT_EQ(err, "native experts: activation larger than the pool's buffers");
  // The pool's input rows cover the widest EXL3 gate/up input.
  const ActivationFormat widest = layer(166, 166, 4096, 128);
  // EXL3 rows read fp32 inputs, so 4096 values at 4 bytes each need at least 16384 bytes per pool
  // row.
  EXPECT_GE(pool_buffer_width_over(&widest, 1), 4096u * 4u);
}

TEST(ExpertRoutesDeathTest, Exl3GateUpWithALimitEndsTheProcess) {
  // The threadsafe style runs the test binary again for the child process instead of continuing
  // from a plain fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ActivationFormat f = layer(166, 166, 128, 128);
  // Set after the layer check and without calling check_native_gate_activation, so the row
  // function has to stop the process on its own.
  f.activation.gate_softcap = 10.0f;
  std::vector<std::uint8_t> blob(f.blob_bytes, 0);
  std::vector<float> x(128, 0.0f), o(128);
  const void* a[1] = {x.data()};
  float* op[1] = {o.data()};
  EXPECT_DEATH(native_gu_rows(f, blob.data(), a, 1, op, 0, 128),
               "trevik: error: native_gu_rows: the EXL3 types take no GELU gate, SwiGLU softcap or limit");
}

// ---------------------------------------------------------------- whole experts

using test::make_blob;

// Unpacks one stored row through the type's own to_float and widens it to double, so the reference
// sums add almost no rounding of their own. The pointer must be at the start of a row.
std::vector<double> dequant_row(ggml_type t, const std::uint8_t* row, int n) {
  std::vector<float> w(static_cast<std::size_t>(n));
  block_formats[t].to_float(row, w.data(), n);
  return std::vector<double>(w.begin(), w.end());
}

// Reference for the gate activation. The steps exclude each other in this order: GELU, then
// softcap, then limit, then plain SiLU. An up softcap has no effect unless the gate softcap is set
// too.
double act_double(double g, double u, const GateActivation& a) {
  if (a.gelu) return 0.5 * g * (1.0 + std::tanh(0.7978846 * (g + 0.044715 * g * g * g))) * u;
  if (a.gate_softcap > 0) {
    if (a.up_softcap > 0) u = std::tanh(u / a.up_softcap) * a.up_softcap;
    // The sigmoid takes the raw g and only the factor in front of it is capped. The limit branch
    // differs: there the sigmoid sees the limited g.
    return std::tanh(g / a.gate_softcap) * a.gate_softcap / (1.0 + std::exp(-g)) * u;
  }
  if (a.limit > 0) {
    // The gate is limited from above only, up on both sides. With limit 0.5, g = 2 and u = -3
    // become 0.5 and -0.5, and the result is 0.5 / (1 + exp(-0.5)) * -0.5, about -0.156.
    g = std::min<double>(g, a.limit);
    u = std::max<double>(std::min<double>(u, a.limit), -a.limit);
  }
  return g / (1.0 + std::exp(-g)) * u;
}

// Gives the scale for the tolerances. An empty vector gives 0, and a NaN element is passed over
// because std::max keeps its first argument when the comparison is false.
double max_abs(const std::vector<double>& v) {
  double m = 0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

// Runs one expert for n_act activations the way the pool does (two tasks per
// step) and checks each step against double references on the same inputs.
void check_expert(ActivationFormat f, const GateActivation& act, int n_act, std::mt19937& rng, const char* what) {
  // The record is a copy, so the activation set here does not reach the caller's next run.
  f.activation = act;
  const auto blob = make_blob(f, rng);
  const int H = static_cast<int>(f.n_in), I = static_cast<int>(f.n_ff);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<std::vector<float>> x(n_act, std::vector<float>(H));
  for (auto& r : x)
    for (auto& v : r) v = d(rng);
  std::vector<std::vector<std::uint8_t>> xa(n_act, std::vector<std::uint8_t>(f.gate_act_bytes));
  std::vector<const void*> xp;
  for (int j = 0; j < n_act; ++j) {
    f.convert(x[j].data(), xa[j].data());
    xp.push_back(xa[j].data());
  }
  // The outputs start as NaN. A row that neither task writes stays NaN and fails the later
  // comparison, so a gap between the two ranges cannot go unnoticed.
  std::vector<std::vector<float>> h(n_act, std::vector<float>(I, std::nanf("")));
  std::vector<float*> hp;
  for (auto& r : h) hp.push_back(r.data());
  // With the n_ff of 256 used by the callers the tasks meet at row 128. This is also a boundary at
  // which EXL3 ranges are not moved.
  native_gu_rows(f, blob.data(), xp.data(), n_act, hp.data(), 0, I / 2);
  native_gu_rows(f, blob.data(), xp.data(), n_act, hp.data(), I / 2, I);

  // Types without the 16-byte tail keep scales of 1. Otherwise the tail holds the gate, up and
  // down scales as floats in that order; make_blob writes 0.8, 1.25 and 0.5, and the fourth float
  // is not read here.
  float gs = 1, us = 1, ds = 1;
  if (f.tail_bytes == 16) {
    std::memcpy(&gs, blob.data() + f.blob_bytes - 16, 4);
    std::memcpy(&us, blob.data() + f.blob_bytes - 12, 4);
    std::memcpy(&ds, blob.data() + f.blob_bytes - 8, 4);
  }
  const bool exl3 = exl3_bits_x2(f.gate_type) != 0;
  for (int j = 0; j < n_act; ++j) {
    std::vector<double> ref(I);
    double gu_mag = 0;
    // EXL3 has no double reference here. Its rows must match, bit for bit, a direct exl3_gu_rows
    // call for this activation alone over the full range, which also shows that neither batching
    // nor the split changes a result. That call takes the float inputs, not the converted bytes.
    if (exl3) {
      std::vector<float> one(I);
      float* op[1] = {one.data()};
      const float* px[1] = {x[j].data()};
      exl3_gu_rows(0, f, blob.data(), px, 1, op, 0, I);
      for (int r = 0; r < I; ++r) ASSERT_EQ(test::same_bits(one[r], h[j][r]), true) << what << " act " << j;
      continue;
    }
    // The reference reads the activation back from its converted bytes, so the rounding done by
    // convert is in both sides and does not count as kernel error.
    const std::vector<double> a = test::activation_values(f.gate_act_type, xa[j].data(), H);
    for (int r = 0; r < I; ++r) {
      const auto gw = dequant_row(f.gate_type, blob.data() + r * f.gate_row_bytes, H);
      const auto uw = dequant_row(f.up_type, blob.data() + f.up_offset + r * f.up_row_bytes, H);
      double g = 0, u = 0;
      for (int i = 0; i < H; ++i) {
        g += gw[i] * a[i];
        u += uw[i] * a[i];
      }
      // The tail scales go in before the activation, because it is not linear and scaling its
      // result would give another value.
      ref[r] = act_double(g * gs, u * us, act);
      // Keeps the size of the product before any clamping. With limit 0.5 a result stays below
      // about 0.16, but if the largest g * u is 4 the tolerance becomes 3e-3 * (0.156 + 4) + 1e-5,
      // about 0.0125.
      gu_mag = std::max(gu_mag, std::fabs(g * gs * u * us));
    }
    // Q8_1's half-precision block sums and the other activation formats
    // carry errors relative to the products, not to the clamped results.
    const double tol = 3e-3 * (max_abs(ref) + gu_mag) + 1e-5;
    for (int r = 0; r < I; ++r) ASSERT_NEAR(h[j][r], ref[r], tol) << what << " gate/up act " << j << " row " << r;
  }

  // Down is fed the h that the tested gate/up rows produced, not the reference, so each step is
  // judged on its own error.
  std::vector<std::vector<std::uint8_t>> ha(n_act, std::vector<std::uint8_t>(f.down_act_bytes));
  std::vector<const void*> hap;
  for (int j = 0; j < n_act; ++j) {
    f.convert_padded(h[j].data(), ha[j].data());
    hap.push_back(ha[j].data());
  }
  std::vector<std::vector<float>> y(n_act, std::vector<float>(H, std::nanf("")));
  std::vector<float*> yp;
  for (auto& r : y) yp.push_back(r.data());
  // The split is fixed at row 128, so n_in must be larger than that; the callers use 256.
  native_job_rows(f, blob.data(), hap.data(), n_act, yp.data(), 0, 128);
  native_job_rows(f, blob.data(), hap.data(), n_act, yp.data(), 128, H);
  for (int j = 0; j < n_act; ++j) {
    if (exl3) {
      std::vector<float> one(H);
      float* op[1] = {one.data()};
      const float* ph[1] = {h[j].data()};
      exl3_down_rows(0, f, blob.data(), ph, 1, op, 0, H);
      for (int r = 0; r < H; ++r) ASSERT_EQ(test::same_bits(one[r], y[j][r]), true) << what << " down act " << j;
      continue;
    }
    const int P = static_cast<int>(f.n_ff_padded);
    // A down row is n_ff_padded values wide, so the sum runs over the padded width and takes the
    // padding as it was converted.
    const std::vector<double> a = test::activation_values(f.down_act_type, ha[j].data(), P);
    std::vector<double> ref(H);
    for (int r = 0; r < H; ++r) {
      const auto w = dequant_row(f.down_type, blob.data() + f.down_offset + r * f.down_row_bytes, P);
      double s = 0;
      for (int i = 0; i < P; ++i) s += w[i] * a[i];
      ref[r] = s * ds;
    }
    // Down is a plain scaled sum with no clamping after it, so the largest result is enough to set
    // the tolerance.
    const double tol = 3e-3 * max_abs(ref) + 1e-5;
    for (int r = 0; r < H; ++r) ASSERT_NEAR(y[j][r], ref[r], tol) << what << " down act " << j << " row " << r;
  }
}

struct ExpertCase {
  ggml_type gate, up, down;
};

// The position in this table is the test parameter and also part of the random seed, so inserting
// an entry in the middle changes the data of those after it. The last entries mix types: 163 with
// a 172 down matrix, and gate and up that differ.
const ExpertCase expert_cases[] = {
    {6, 6, 6},       {7, 7, 7},       {8, 8, 8},       {10, 10, 10},    {11, 11, 11},    {12, 12, 12},
    {13, 13, 13},    {14, 14, 14},    {16, 16, 16},    {17, 17, 17},    {18, 18, 18},    {19, 19, 19},
    {20, 20, 20},    {21, 21, 21},    {22, 22, 22},    {23, 23, 23},    {29, 29, 29},    {39, 39, 39},
    {40, 40, 40},    {42, 42, 42},    {46, 46, 46},    {166, 166, 166}, {163, 163, 172}, {16, 21, 12},
    {12, 13, 14},    {19, 29, 19},
};

class WholeExpert : public ::testing::TestWithParam<int> {};

TEST_P(WholeExpert, MatchesTheScalarReferenceAtEveryLevel) {
  const ExpertCase c = expert_cases[GetParam()];
  const bool exl3 = exl3_bits_x2(c.gate) != 0;
  if (!exl3 && !cpu_has_avx2()) GTEST_SKIP() << "this processor has no AVX2";
  // Holds the levels this processor can run, highest first. The list cannot be empty: EXL3 adds
  // the none level, and other types have been skipped by now if AVX2 is missing.
  std::vector<CpuLevel> caps;
  if (cpu_has_avx512()) caps.push_back(CpuLevel::avx512);
  if (cpu_has_avx2()) caps.push_back(CpuLevel::avx2);
  if (exl3) caps.push_back(CpuLevel::none);
  // One generator runs through all levels and counts, so each run gets new weights and inputs. A
  // failure repeats with the same case on a processor with the same levels, but the AVX2 runs see
  // other numbers where AVX-512 runs came first.
  std::mt19937 rng(1000 + GetParam());
  const std::string name = std::to_string(c.gate) + "/" + std::to_string(c.up) + "/" + std::to_string(c.down);
  for (CpuLevel cap : caps) {
    // The cap has to be in place before the layer is built and last until its rows have run, hence
    // its scope of one loop pass.
    ScopedCpuLevelCap scoped(cap);
    const ActivationFormat f = layer(c.gate, c.down, 256, 256, 0.0f, c.up);
    // Covers the one-activation routes, the routes for several, and the odd remainders in between.
    for (int n_act = 1; n_act <= 9; ++n_act) {
      check_expert(f, GateActivation{0, 0, 0, 0}, n_act, rng, (name + " level " + std::to_string(int(cap))).c_str());
      // A failed ASSERT leaves only check_expert, so the test has to stop itself here.
      if (HasFatalFailure()) return;
    }
    // EXL3 is left out because its rows end the process on a limit, softcap or GELU. The three
    // activations are a limit, both softcaps together, and GELU.
    if (!exl3 && c.gate == c.up) {
      for (const GateActivation& a : {GateActivation{0.5f, 0, 0, 0}, GateActivation{0, 1.5f, 0.8f, 0},
                                      GateActivation{0, 0, 0, 1}}) {
        check_expert(f, a, 3, rng, (name + " activation " + std::to_string(a.limit) + " " + std::to_string(a.gate_softcap) + " " + std::to_string(int(a.gelu))).c_str());
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST(ExpertRows, EmptyCallsWriteNothingAndExl3RangesMoveUp) {
  std::mt19937 rng(77);
  const ActivationFormat f = layer(166, 166, 256, 256);
  const auto blob = make_blob(f, rng);
  std::vector<float> h(256, 0.25f), y(256, std::nanf(""));
  // The EXL3 down rows take fp32 values, so h is passed directly without a conversion.
  const void* hp[1] = {h.data()};
  float* yp[1] = {y.data()};
  native_job_rows(f, blob.data(), hp, 0, yp, 0, 256);
  native_job_rows(f, blob.data(), hp, 1, yp, 40, 40);
  for (float v : y) EXPECT_TRUE(std::isnan(v));
  // Both ends move up to a multiple of 128: 100..200 becomes 128..256. Rows 200 to 255 are
  // therefore written although they were not asked for, and rows 100 to 127 belong to the task
  // that ends at 100. Tasks that share their boundaries still cover each row once.
  native_job_rows(f, blob.data(), hp, 1, yp, 100, 200);
  for (int r = 0; r < 256; ++r) EXPECT_EQ(std::isnan(y[r]), r < 128) << r;
  // A plain return, not a skip, since the EXL3 half has already been checked on this processor.
  if (!cpu_has_avx2()) return;
  const ActivationFormat q = layer(12, 12);
  const auto qb = make_blob(q, rng);
  std::vector<std::uint8_t> a(q.gate_act_bytes, 0);
  const void* ap[1] = {a.data()};
  std::vector<float> o(256, -3.0f);
  float* op[1] = {o.data()};
  // A negative count must act like zero activations, and an empty range must leave the output at
  // its fill value.
  native_gu_rows(q, qb.data(), ap, -1, op, 0, 256);
  native_gu_rows(q, qb.data(), ap, 1, op, 10, 10);
  for (float v : o) EXPECT_EQ(v, -3.0f);
}

// The range follows the size of the table, so a new entry is tested without a change here.
INSTANTIATE_TEST_SUITE_P(Types, WholeExpert, ::testing::Range(0, static_cast<int>(std::size(expert_cases))));

// One token's down rows and gate/up rows of the IQ and frame types run their
// row kernels over the whole range: every row must carry the bits of the
// type's own row products, with rows outside the range left alone.
TEST(ExpertRows, OneTokenRowsEqualTheRowProducts) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "this processor has no AVX2";
  std::mt19937 rng(77);
  std::normal_distribution<float> d(0.0f, 1.0f);
  // Rows [begin, end) of got against expected(r); the others still -7.
  const auto check = [](const std::vector<float>& got, int begin, int end, auto expected, const std::string& what) {
    for (int r = 0; r < static_cast<int>(got.size()); ++r) {
      if (r < begin || r >= end)
        ASSERT_EQ(got[r], -7.0f) << what << " row " << r;
      else
        ASSERT_TRUE(test::same_bits(got[r], expected(r))) << what << " row " << r;
    }
  };
  for (const ggml_type t : {6, 7, 8, 10, 11, 12, 13, 14, 16, 17, 18, 21, 22, 23, 46}) {
    ActivationFormat f = layer(t, t, 256, 512);
    f.activation.limit = 0.5f;  // the IQ types' fused gate/up rows take no limit
    const std::vector<std::uint8_t> blob = make_blob(f, rng);
    // The reference is the type's own vec_dot for a single row, called with the same converted
    // bytes as the row kernels. Both sides then share their input, and equality of bits can be
    // asked for instead of a tolerance.
    const VecDotFn dot = cpu_type_traits(t)->vec_dot;
    const auto product = [&](std::uint64_t offset, const std::vector<std::uint8_t>& act, int n) {
      float s = 0.0f;
      dot(n, &s, 0, blob.data() + offset, 0, act.data(), 0, 1);
      return s;
    };
    std::vector<float> h(static_cast<std::size_t>(f.n_ff_padded)), x(static_cast<std::size_t>(f.n_in));
    for (float& v : h) v = d(rng);
    for (float& v : x) v = d(rng);
    std::vector<std::uint8_t> ha(f.down_act_bytes), xa(f.gate_act_bytes);
    f.convert_padded(h.data(), ha.data());
    f.convert(x.data(), xa.data());
    const void* ap[1] = {ha.data()};
    const void* xp[1] = {xa.data()};
    // The fill of -7 marks untouched rows; check expects it in each row outside the range.
    std::vector<float> y(static_cast<std::size_t>(f.n_in), -7.0f), z(static_cast<std::size_t>(f.n_ff), -7.0f);
    float* yp[1] = {y.data()};
    float* zp[1] = {z.data()};
    // Both ranges begin and end at uneven rows, so the kernels have to deal with partial groups at
    // either end.
    native_job_rows(f, blob.data(), ap, 1, yp, 3, 250);
    native_gu_rows(f, blob.data(), xp, 1, zp, 5, 300);
    const int n_ff = static_cast<int>(f.n_ff), n_in = static_cast<int>(f.n_in);
    check(y, 3, 250, [&](int r) { return product(f.down_offset + r * f.down_row_bytes, ha, n_ff); },
          "type " + std::to_string(t) + " down");
    check(z, 5, 300, [&](int r) {
      return gate_activation(product(r * f.gate_row_bytes, xa, n_in),
                             product(f.up_offset + r * f.up_row_bytes, xa, n_in), f.activation);
    }, "type " + std::to_string(t) + " gate/up");
  }
}

// Gate/up and down rows of the frame types, IQ4_XS and MXFP8 for two and
// three tokens carry each token's one-token bits, over ranges that start and
// end off the 64-row pieces, with gate and up of one type (read side by side)
// and of two.
TEST(ExpertRows, SeveralTokensGiveEachTokensOneTokenBits) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "this processor has no AVX2";
  std::mt19937 rng(78);
  std::normal_distribution<float> d(0.0f, 1.0f);
  struct Types {
    ggml_type gate, up;
  };
  for (const Types t : {Types{8, 8}, Types{12, 12}, Types{14, 14}, Types{12, 14}, Types{13, 13},
                        Types{23, 23}, Types{46, 46}}) {
    // Both widths are 512, so the same row ranges fit the gate/up output and the down output.
    const ActivationFormat f = layer(t.gate, t.gate, 512, 512, 0.0f, t.up);
    const std::vector<std::uint8_t> blob = make_blob(f, rng);
    const int n_ff = static_cast<int>(f.n_ff), n_in = static_cast<int>(f.n_in);
    // The inputs of three tokens are prepared once; the two-token runs use the first two.
    std::vector<std::vector<std::uint8_t>> xa(3, std::vector<std::uint8_t>(f.gate_act_bytes));
    std::vector<std::vector<std::uint8_t>> ha(3, std::vector<std::uint8_t>(f.down_act_bytes));
    const void* xp[3];
    const void* hp[3];
    for (int j = 0; j < 3; ++j) {
      std::vector<float> x(static_cast<std::size_t>(n_in)), h(static_cast<std::size_t>(f.n_ff_padded));
      for (float& v : x) v = d(rng);
      for (float& v : h) v = d(rng);
      f.convert(x.data(), xa[j].data());
      f.convert_padded(h.data(), ha[j].data());
      xp[j] = xa[j].data();
      hp[j] = ha[j].data();
    }
    // The range 63..130 meets three cases at once: a single row before 64, the whole piece 64 to
    // 127, and two rows after it. The range 0..1 is one row alone.
    for (const int tokens : {2, 3})
      for (const auto& [b, e] : {std::pair{5, 300}, std::pair{0, 1}, std::pair{63, 130}, std::pair{1, 512}}) {
        SCOPED_TRACE(::testing::Message() << "types " << t.gate << "/" << t.up << ", " << tokens << " tokens, rows "
                                          << b << ".." << e);
        std::vector<std::vector<float>> z(tokens, std::vector<float>(n_ff, -7.0f));
        std::vector<std::vector<float>> y(tokens, std::vector<float>(n_in, -7.0f));
        float* zp[3];
        float* yp[3];
        for (int j = 0; j < tokens; ++j) {
          zp[j] = z[j].data();
          yp[j] = y[j].data();
        }
        native_gu_rows(f, blob.data(), xp, tokens, zp, b, e);
        native_job_rows(f, blob.data(), hp, tokens, yp, b, e);
        for (int j = 0; j < tokens; ++j) {
          // The one-token outputs get the same fill, so the bit comparison can run over all rows.
          // The extra test for -7 is still needed: it catches both calls writing the same value
          // outside the range.
          std::vector<float> z1(n_ff, -7.0f), y1(n_in, -7.0f);
          float* z1p[1] = {z1.data()};
          float* y1p[1] = {y1.data()};
          native_gu_rows(f, blob.data(), &xp[j], 1, z1p, b, e);
          native_job_rows(f, blob.data(), &hp[j], 1, y1p, b, e);
          for (int r = 0; r < n_ff; ++r) {
            ASSERT_TRUE(test::same_bits(z[j][r], z1[r])) << "gate/up " << j << "," << r;
            if (r < b || r >= e) {
              ASSERT_EQ(z[j][r], -7.0f) << "gate/up " << j << "," << r;
            }
          }
          for (int r = 0; r < n_in; ++r) {
            ASSERT_TRUE(test::same_bits(y[j][r], y1[r])) << "down " << j << "," << r;
            if (r < b || r >= e) {
              ASSERT_EQ(y[j][r], -7.0f) << "down " << j << "," << r;
            }
          }
        }
      }
  }
}

// The gate activation over a row gives each value's own bits, for every
// gate, at lengths around its 64-value pieces, in place or not, with values
// at the edges of the exponential and the limit.
TEST(GateActivationRows, GiveTheBitsOfEachValue) {
  const GateActivation gates[] = {{0, 0, 0, 0}, {7.0f, 0, 0, 0}, {0, 30.0f, 0, 0}, {0, 30.0f, 20.0f, 0}, {0, 0, 0, 1}};
  // 7.000001 lies just above the limit of 7, the values near 88 and 104 in size are where a float
  // exponential overflows or fades to zero, and 1e-40 is subnormal.
  const float edges[] = {0.0f,   -0.0f,  7.0f,    -7.0f,    7.000001f, 88.72f, -88.72f,   -103.9f,  104.0f,
                         1e30f,  -1e30f, 1e-40f,  -1e-40f,  INFINITY,  -INFINITY, NAN,     -NAN,     0.5f};
  std::mt19937 rng(17);
  std::normal_distribution<float> d(0.0f, 6.0f);
  for (const GateActivation& a : gates) {
    for (const int n : {1, 63, 64, 65, 200}) {
      std::vector<float> g(static_cast<std::size_t>(n)), u(g.size());
      for (int i = 0; i < n; ++i) {
        // Edges go to every third g and every fifth u, shifted so that they sometimes meet: at i =
        // 6, g is 7 and u is 7.000001. A full cycle of the 18 edges takes g up to index 51, so 63
        // values are enough, but u up to index 86, which only the length 200 reaches.
        g[i] = i % 3 == 0 ? edges[(i / 3) % std::size(edges)] : d(rng);
        u[i] = i % 5 == 1 ? edges[(i / 5 + 3) % std::size(edges)] : d(rng);
      }
      std::vector<float> out(g.size(), 1.5f), in_place = g;
      gate_activation_rows(a, g.data(), u.data(), out.data(), n);
      // Input and output are the same array here. It is a copy, so g stays intact for the
      // one-value reference below.
      gate_activation_rows(a, in_place.data(), u.data(), in_place.data(), n);
      for (int i = 0; i < n; ++i) {
        const float want = gate_activation(g[i], u[i], a);
        ASSERT_TRUE(test::same_bits(out[i], want)) << "n " << n << " value " << i << " g " << g[i] << " u " << u[i];
        ASSERT_TRUE(test::same_bits(in_place[i], want)) << "in place, n " << n << " value " << i;
      }
    }
  }
}

}  // namespace
}  // namespace trevik::kernels::cpu
