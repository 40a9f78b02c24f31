// The gemma4 glue kernels against plain CPU references. The norms, the q8_1 copy and the bf16
// rounding are compared bit for bit: the references sum the squares in the kernels' order
// (per-thread column strides with fused multiply-adds, warp butterflies, warps in order). GELU
// and the soft cap go through tanhf; they are held to 4 ulps, the spread of a GPU's tanhf.
#include <cuda_fp16.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>

#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "models/gemma4/glue.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/block_dots.h"
#include "tests/models_gemma4/kernel_refs.h"
#include "tests/support/device_vector.h"
#include "tests/support/emulated_cards.h"

namespace trevik::test {
namespace {

using testing_support::bf16_rn;
using testing_support::DeviceVector;
namespace g4 = models::gemma4;


// Computes 1 / sqrt(mean of squares + eps) in a fixed order, because float addition is not
// associative and another order could change the last bits. Thread t sums columns t, t + threads
// and so on: with 300 columns and 256 threads, threads 0 to 43 take two columns and the rest take
// one. The thread count must be a multiple of 32, or the last threads would belong to no warp and
// be left out.
float ref_rsqrt(const float* row, int width, float eps, int threads) {
  std::vector<float> acc(threads, 0.0f);
  for (int t = 0; t < threads; ++t)
    for (int c = t; c < width; c += threads) acc[t] = std::fmaf(row[c], row[c], acc[t]);
  float sum = 0.0f;
  // Each warp's 32 sums are folded by the butterfly, then the warp totals are added from warp 0
  // upward. Threads beyond the width hold zero and add nothing.
  for (int w = 0; w < threads / 32; ++w) sum += butterfly(std::vector<float>(acc.begin() + 32 * w, acc.begin() + 32 * w + 32));
  return 1.0f / std::sqrt(sum / static_cast<float>(width) + eps);
}

uint16_t bf16_of(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  // NaNs are handled apart because cutting off the low 16 bits can lose the payload: 0x7F800001
  // shifted right by 16 is 0x7F80, an infinity. Setting 0x40 gives 0x7FC0, a quiet NaN, and the
  // sign is kept.
  if ((bits & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<uint16_t>((bits >> 16) | 0x40u);
  return bf16_rn(v);
}

// The tanh form of GELU, where 0.7978845608 is sqrt(2 / pi). For large positive t the tanh reaches
// 1 and the result is t itself; for large negative t it goes to 0.
float gelu(float t) { return 0.5f * t * (1.0f + std::tanh(0.7978845608f * (t + 0.044715f * t * t * t))); }

// Maps a float to an integer so that neighbouring floats differ by one, also across zero. Negative
// floats have the sign bit set and grow in magnitude with their bits, so they are mirrored: the
// smallest negative denormal becomes -1, and -0.0 becomes 0, the same as +0.0.
int32_t ordered(float f) {
  int32_t i;
  std::memcpy(&i, &f, 4);
  return i < 0 ? INT32_MIN - i : i;
}
// The subtraction is done in 64 bits, since two large values of opposite sign lie further apart
// than an int32_t can hold.
void expect_ulps(float got, float want, int ulps, const char* what, size_t i) {
  EXPECT_LE(std::abs(static_cast<int64_t>(ordered(got)) - ordered(want)), ulps) << what << " " << i << ": " << got
                                                                                 << " vs " << want;
}

class Gemma4Glue : public ::testing::Test {
 protected:
  // The emulated cards for the test, the device caches reset on the way in and out.
  trevik::testing_support::ScopedCards cards_{"sm120:sm2:1g"};
};

TEST_F(Gemma4Glue, EmbedAndAddNorm) {
  const int width = 96, rows = 3;
  std::vector<uint16_t> table(5 * width);
  const std::vector<float> values = random_floats(table.size(), 1);
  for (size_t i = 0; i < table.size(); ++i) table[i] = bf16_rn(values[i]);
  // Row 4 is asked for twice and row 0 once: the ids cover both ends of the five-row table, a
  // repeat and a step backwards.
  const std::vector<int32_t> ids = {4, 0, 4};
  DeviceVector<uint16_t> dt(table);
  DeviceVector<int32_t> di(ids);
  DeviceVector<float> out(static_cast<size_t>(rows * width));
  // A scale of 16 is a power of two, so the product is exact and the comparison below can ask for
  // equality.
  g4::embed_rows(dt.p, di.p, rows, width, 16.0f, out.p, nullptr);
  const std::vector<float> got = out.get();
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < width; ++c)
      ASSERT_EQ(got[r * width + c], 16.0f * testing_support::bf16_value(table[ids[r] * width + c]));

  // A width of 300 is not a multiple of the 256 threads, so the second stride over the columns is
  // a partial one.
  std::vector<float> x = random_floats(rows * 300, 2), a = random_floats(rows * 300, 3), w = random_floats(300, 4);
  DeviceVector<float> dx(x), da(a), dw(w);
  // The norm is taken over a, not x; the scaled row is then added to x in place, which is why the
  // result is read back from dx.
  g4::add_norm(dx.p, da.p, dw.p, 1e-6f, rows, 300, nullptr);
  const std::vector<float> y = dx.get();
  for (int r = 0; r < rows; ++r) {
    // The 256 is the thread count whose summing order the reference repeats; it has to match the
    // kernel's for the bits to agree.
    const float rs = ref_rsqrt(&a[r * 300], 300, 1e-6f, 256);
    for (int c = 0; c < 300; ++c) ASSERT_EQ(y[r * 300 + c], x[r * 300 + c] + (a[r * 300 + c] * rs) * w[c]) << r << c;
  }
  g4::add_norm(dx.p, da.p, dw.p, 1e-6f, 0, 300, nullptr);  // no rows: nothing runs
  EXPECT_EQ(dx.get(), y);
}

TEST_F(Gemma4Glue, MoeInputsAndTheirQ81Blocks) {
  const int rows = 2;
  // 2816 is 11 strides of 256 threads and 88 blocks a row; at 256 each thread has a single column
  // and a row has 8 blocks.
  for (int width : {2816, 256}) {
    SCOPED_TRACE(width);
    std::vector<float> x = random_floats(static_cast<size_t>(rows * width), 5), w = random_floats(width, 6);
    // Row 1's first block is all zeros: d = 0, s = 0, no values.
    for (int c = 0; c < 32; ++c) x[width + c] = 0.0f;
    // The outputs start with values that no correct result would leave everywhere: -1 in the rows,
    // 0x7777 in d and s. The all-zero block therefore has to be written, not merely skipped.
    DeviceVector<float> dx(x), dw(w), out(static_cast<size_t>(rows * width), -1.0f);
    const int blocks = width / 32;
    DeviceVector<kernels::Q81Fm> q(static_cast<size_t>(rows * blocks), kernels::Q81Fm{0x7777, 0x7777, {}});
    // One call fills two outputs: out takes the normed rows without the weight, q takes the same
    // rows times the weight, cut into blocks of 32.
    g4::moe_inputs(dx.p, dw.p, 1e-6f, rows, width, out.p, q.p, nullptr);
    const std::vector<float> o = out.get();
    const std::vector<kernels::Q81Fm> qb = q.get();
    for (int r = 0; r < rows; ++r) {
      const float rs = ref_rsqrt(&x[r * width], width, 1e-6f, 256);
      for (int b = 0; b < blocks; ++b) {
        std::vector<float> u(32);
        float amax = 0.0f;
        for (int l = 0; l < 32; ++l) {
          const int c = b * 32 + l;
          const float v = x[r * width + c] * rs;
          ASSERT_EQ(o[r * width + c], v) << r << " " << c;
          u[l] = v * w[c];
          amax = std::max(amax, std::fabs(u[l]));
        }
        // The largest magnitude of the block maps to 127. With amax = 2.54, d is 0.02 and a value
        // of -1.0 becomes -50. The sum s is taken over the float values, not over the rounded
        // ones, in butterfly order.
        const float d = amax / 127.0f, s = butterfly(u);
        const kernels::Q81Fm& got = qb[r * blocks + b];
        // Only the stored d is rounded to half precision; the values below are divided by the full
        // float d. Dividing by the stored one could move a value to the next integer.
        ASSERT_EQ(got.d, __half_as_ushort(__float2half_rn(d))) << r << " " << b;
        ASSERT_EQ(got.s, __half_as_ushort(__float2half_rn(s))) << r << " " << b;
        for (int l = 0; l < 32; ++l) {
          // std::round takes halves away from zero, and the clamp keeps the range symmetric, so
          // -128 does not occur. The test for amax == 0 avoids 0 / 0.
          const int8_t want =
              amax == 0.0f ? 0 : static_cast<int8_t>(std::fmin(std::fmax(std::round(u[l] / d), -127.0f), 127.0f));
          ASSERT_EQ(got.qs[l], want) << r << " " << b << " " << l;
        }
      }
    }
    // Index blocks is row 1's first block, the one zeroed above. It is checked against literal
    // zeros, independently of the reference.
    EXPECT_EQ(qb[blocks].d, 0);
    EXPECT_EQ(qb[blocks].s, 0);
  }
  // 2820 is 88 blocks of 32 and 4 columns over, so the call has to throw. ADD_FAILURE is reached
  // only if it returns.
  DeviceVector<float> dx(2820), dw(2820), out(2820);
  DeviceVector<kernels::Q81Fm> q(100);
  try {
    g4::moe_inputs(dx.p, dw.p, 1e-6f, 1, 2820, out.p, q.p, nullptr);
    ADD_FAILURE() << "a width of 2820 was taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "gemma4 moe_inputs: a width not a multiple of 32");
  }
}

TEST_F(Gemma4Glue, GeluRowsPadWithZeros) {
  const int rows = 2, n = 200;
  // Both strides are wider than the 200 values of a row. Input columns 200 to 255 hold random
  // numbers that must not show up in the output, and output columns 200 to 319 must be zero.
  const int64_t ld_in = 256, ld_out = 320;
  std::vector<float> gate = random_floats(rows * ld_in, 7, -4.0f, 4.0f), up = random_floats(rows * ld_in, 8);
  // This is row 1, column 3, which lets a NaN pass through both the float and the bf16 kernel.
  gate[ld_in + 3] = std::nanf("");
  // The fills of 9 and 0x1234 make the zero padding something the kernels must write themselves.
  DeviceVector<float> dg(gate), du(up), f32(static_cast<size_t>(rows * ld_out), 9.0f);
  DeviceVector<uint16_t> b16(static_cast<size_t>(rows * ld_out), 0x1234);
  g4::gelu_mul(dg.p, du.p, rows, n, ld_in, ld_out, f32.p, nullptr);
  g4::gelu_pack(dg.p, du.p, rows, n, ld_in, ld_out, b16.p, nullptr);
  const std::vector<float> f = f32.get();
  const std::vector<uint16_t> b = b16.get();
  for (int r = 0; r < rows; ++r)
    for (int64_t c = 0; c < ld_out; ++c) {
      const size_t i = static_cast<size_t>(r * ld_out + c);
      if (c >= n) {
        ASSERT_EQ(f[i], 0.0f) << i;
        ASSERT_EQ(b[i], 0u) << i;
        continue;
      }
      const float want = gelu(gate[r * ld_in + c]) * up[r * ld_in + c];
      // A NaN equals nothing, itself included, so it is checked by its kind and not by distance or
      // equality.
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(f[i]));
        EXPECT_EQ(b[i] & 0x7FC0u, 0x7FC0u) << std::hex << b[i];  // a quiet NaN
        continue;
      }
      expect_ulps(f[i], want, 4, "gelu", i);
      // bf16 rounding to nearest even of the kernel's own float value.
      ASSERT_EQ(b[i], bf16_of(f[i])) << i;
    }
}

TEST_F(Gemma4Glue, FfnEndInOnePass) {
  const int rows = 3, width = 256, k = 2;
  const float eps = 1e-6f, scale = 0.75f;
  const std::vector<float> x = random_floats(rows * width, 9), dense = random_floats(rows * width, 10);
  const std::vector<float> experts = random_floats(rows * k * width, 11), weights = random_floats(rows * k, 12, 0, 1);
  const std::vector<float> dn = random_floats(width, 13), en = random_floats(width, 14), pn = random_floats(width, 15),
                           nn = random_floats(width, 16);
  DeviceVector<float> dd(dense), de(experts), dwt(weights), ddn(dn), den(en), dpn(pn), dnn(nn), dscale(std::vector<float>{scale});
  // The reference of a row: the combine, four norms in order, the scale and the next input.
  const auto reference = [&](int r, bool with_experts, std::vector<float>& xr, std::vector<float>& next) {
    std::vector<float> s1(width), s2(width);
    const float* d = &dense[r * width];
    if (!with_experts) {
      s1.assign(d, d + width);
    } else {
      for (int c = 0; c < width; ++c) {
        float sum = 0.0f;
        for (int s = 0; s < k; ++s) sum += weights[r * k + s] * experts[(r * k + s) * width + c];
        s2[c] = sum;
      }
      // The reference sums in the order of 1,024 threads here, against 256 in the other kernels.
      // At a width of 256 each of the first 256 threads has one column and the others add zero.
      const float r1 = ref_rsqrt(d, width, eps, 1024), r2 = ref_rsqrt(s2.data(), width, eps, 1024);
      for (int c = 0; c < width; ++c) s1[c] = r1 * d[c] * dn[c] + r2 * s2[c] * en[c];
    }
    const float r3 = ref_rsqrt(s1.data(), width, eps, 1024);
    xr.assign(&x[r * width], &x[r * width] + width);
    // The scale covers the old x as well as the added row, and the next norm is measured on this
    // scaled result. Taking r4 before the scale would give another factor, as eps does not scale
    // along.
    for (int c = 0; c < width; ++c) xr[c] = scale * (xr[c] + r3 * s1[c] * pn[c]);
    const float r4 = ref_rsqrt(xr.data(), width, eps, 1024);
    next.resize(width);
    for (int c = 0; c < width; ++c) next[c] = r4 * xr[c] * nn[c];
  };
  struct Case {
    bool experts, next, bf16, f32;
  };
  // The second case has no bf16 output and the third no float output. The last one passes both
  // buffers but no next norm, and then neither may be touched.
  for (const Case c : {Case{true, true, true, true}, Case{false, true, false, true}, Case{true, true, true, false},
                       Case{false, false, true, true}}) {
    SCOPED_TRACE(std::to_string(c.experts) + std::to_string(c.next) + std::to_string(c.bf16) + std::to_string(c.f32));
    // ffn_end rewrites x in place, so each case starts from a new copy. The fills 5.0 and 0x5555
    // mark what was left unwritten.
    DeviceVector<float> dx(x), f32(static_cast<size_t>(rows * width), 5.0f);
    DeviceVector<uint16_t> b16(static_cast<size_t>(rows * width), 0x5555);
    g4::FfnEnd a;
    a.x = dx.p;
    a.dense = dd.p;
    // A null expert_rows selects the dense-only path; the pick weights and expert norm are set in
    // both cases and must then have no effect.
    a.expert_rows = c.experts ? de.p : nullptr;
    a.pick_weights = dwt.p;
    a.k = k;
    a.dense_norm = ddn.p;
    a.expert_norm = den.p;
    a.post_norm = dpn.p;
    a.layer_scale = dscale.p;
    a.eps = eps;
    a.next_norm = c.next ? dnn.p : nullptr;
    a.next_bf16 = c.bf16 ? b16.p : nullptr;
    a.next_f32 = c.f32 ? f32.p : nullptr;
    g4::ffn_end(a, rows, width, nullptr);
    const std::vector<float> gx = dx.get(), gf = f32.get();
    const std::vector<uint16_t> gb = b16.get();
    for (int r = 0; r < rows; ++r) {
      std::vector<float> xr, next;
      reference(r, c.experts, xr, next);
      for (int col = 0; col < width; ++col) {
        const size_t i = static_cast<size_t>(r * width + col);
        ASSERT_EQ(gx[i], xr[col]) << r << " " << col;
        // Where an output was not asked for, the fill value is the expected one.
        ASSERT_EQ(gf[i], c.next && c.f32 ? next[col] : 5.0f) << r << " " << col;
        ASSERT_EQ(gb[i], c.next && c.bf16 ? bf16_of(next[col]) : 0x5555) << r << " " << col;
      }
    }
  }
}

TEST_F(Gemma4Glue, Softcap) {
  std::vector<float> v = random_floats(5000, 17, -100.0f, 100.0f);
  v[0] = 0.0f;
  // At 1e30 the tanh is exactly 1 in float, so the cap itself is expected, bit for bit, and no
  // overflow or NaN.
  v[1] = 1e30f;
  v[2] = -1e30f;
  const std::vector<float> in = v;
  DeviceVector<float> dv(v);
  g4::softcap(dv.p, static_cast<int64_t>(v.size()), 30.0f, nullptr);
  const std::vector<float> got = dv.get();
  EXPECT_EQ(got[0], 0.0f);
  EXPECT_EQ(got[1], 30.0f);
  EXPECT_EQ(got[2], -30.0f);
  // The reference multiplies by 1 / 30 and does not divide by 30, because the two can round
  // differently before the tanh.
  for (size_t i = 0; i < in.size(); ++i) expect_ulps(got[i], 30.0f * std::tanh(in[i] * (1.0f / 30.0f)), 4, "softcap", i);
}

TEST_F(Gemma4Glue, DependentLaunchesKeepThePlainResults) {
  // A chain of glue launches on one stream, plain and then dependent with two plain launches
  // first: the same rows, and every launch after the countdown went dependent.
  const int rows = 2, width = 256;
  const std::vector<float> x0 = random_floats(rows * width, 30), a = random_floats(rows * width, 31),
                           w = random_floats(width, 32);
  // Runs the same launches under one of the two modes and returns the final rows together with the
  // number of dependent launches.
  const auto chain = [&](bool dependent) {
    // The launch state outlives this test, so it is saved here and restored after the chain; the
    // emulation's mode goes back to serial too.
    const kernels::PdlSaved saved = kernels::pdl_save();
    kernels::pdl_state().allowed = dependent;
    // In the dependent run the first two launches still go out plain, which is where the 2 in the
    // count below comes from.
    kernels::pdl_state().plain_left = dependent ? 2 : 0;
    hostcuda::set_programmatic_launch(dependent ? hostcuda::ProgrammaticLaunch::early_start
                                                : hostcuda::ProgrammaticLaunch::serial);
    DeviceVector<float> dx(x0), da(a), dw(w), out(x0.size());
    DeviceVector<kernels::Q81Fm> q(static_cast<size_t>(rows * width / 32));
    cudaStream_t st;
    // Work on a non-blocking stream is not ordered against the default stream, hence the explicit
    // synchronize before anything is read back.
    cudaStreamCreateWithFlags(&st, cudaStreamNonBlocking);
    const int before = kernels::pdl_state().launches;
    // Each launch reads what an earlier one wrote: moe_inputs takes the x of add_norm, softcap the
    // out of moe_inputs, and the next round the x again. A kernel that starts early without
    // waiting for its input would change the rows.
    for (int round = 0; round < 3; ++round) {
      g4::add_norm(dx.p, da.p, dw.p, 1e-6f, rows, width, st);
      g4::moe_inputs(dx.p, dw.p, 1e-6f, rows, width, out.p, q.p, st);
      g4::softcap(out.p, rows * width, 30.0f, st);
    }
    cudaStreamSynchronize(st);
    cudaStreamDestroy(st);
    const int launched = kernels::pdl_state().launches - before;
    kernels::pdl_restore(saved);
    hostcuda::set_programmatic_launch(hostcuda::ProgrammaticLaunch::serial);
    std::vector<float> got = out.get(), xs = dx.get();
    // Both buffers go into one vector, so a single comparison covers out and x.
    got.insert(got.end(), xs.begin(), xs.end());
    return std::pair{got, launched};
  };
  const auto [plain, none] = chain(false);
  const auto [dependent, launched] = chain(true);
  EXPECT_EQ(none, 0);
  // Three rounds of three launches make 9, and 7 of them follow the countdown.
  EXPECT_EQ(launched, 9 - 2);
  EXPECT_EQ(dependent, plain);
}

}  // namespace
}  // namespace trevik::test
