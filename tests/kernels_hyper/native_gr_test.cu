// The plain read's norm and elementwise kernels and the write, bit for bit against scalar models
// of their operation order, and the launchers' refusals.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/device_vector.h"
#include "hostcuda/testing.h"
#include "hyper_model.h"
#include "kernels/hyper/native_gr.h"

namespace trevik::kernels {
namespace {

using hyper_test::bits;
using hyper_test::random_floats;
using testing_support::DeviceVector;

void expect_bits(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(bits(got[i]), bits(want[i])) << what << " element " << i << ": " << got[i] << " vs " << want[i];
}

struct NormCase {
  int n, rows;
  float eps;
};

TEST(NativeGrNorm, MatchesScalarModelForBothBlockSizes) {
  // 1023 takes 256-thread blocks, 1024 and the geometry widths 1024-thread blocks; 4 rows of 2560
  // is the per-layer-embedding use, each row with its own weight row.
  for (const NormCase c : {NormCase{1023, 2, 1e-6f}, NormCase{1024, 3, 1e-6f}, NormCase{2560, 4, 1e-6f},
                           NormCase{2048, 4, 0.0f}, NormCase{37, 1, 0.5f}}) {
    const size_t len = static_cast<size_t>(c.n) * c.rows;
    const auto x = random_floats(len, 11 + c.n, -3.0f, 3.0f), w = random_floats(len, 13 + c.n, 0.5f, 1.5f);
    DeviceVector<float> dx(x), dw(w), dy(len);
    native_gr_rms_norm(dx.p, dw.p, dy.p, c.n, c.rows, c.eps, nullptr);
    const auto got = dy.get();
    expect_bits(got, hyper_test::rms_norm_model(x, w, c.n, c.rows, c.eps), "norm");
    // The model itself against a plain double norm, so an ordering fault shared by both shows too.
    for (int r = 0; r < c.rows; ++r) {
      double ss = 0;
      for (int i = 0; i < c.n; ++i) ss += static_cast<double>(x[r * c.n + i]) * x[r * c.n + i];
      const double k = 1.0 / std::sqrt(ss / c.n + c.eps);
      for (int i = 0; i < c.n; i += 97)
        EXPECT_NEAR(got[r * c.n + i], x[r * c.n + i] * k * w[r * c.n + i], 1e-5 * std::fabs(k) * 4.5);
    }
  }
}

TEST(NativeGrNorm, ZeroRowGivesNanWithoutEpsilonAndZerosWithIt) {
  const std::vector<float> x(2 * 1024, 0.0f), w(2 * 1024, 1.0f);
  DeviceVector<float> dx(x), dw(w), dy(x.size(), 7.0f);
  native_gr_rms_norm(dx.p, dw.p, dy.p, 1024, 2, 0.0f, nullptr);
  for (float v : dy.get()) ASSERT_TRUE(std::isnan(v));
  native_gr_rms_norm(dx.p, dw.p, dy.p, 1024, 2, 1e-6f, nullptr);
  for (float v : dy.get()) ASSERT_EQ(v, 0.0f);
}

TEST(NativeGrPostops, DownSiluMatchesModel) {
  for (int n : {1, 255, 320}) {
    auto v = random_floats(n, 3 + n, -20.0f, 20.0f);
    DeviceVector<float> dv(v);
    native_gr_down_silu(dv.p, n, 4, nullptr);
    hyper_test::down_silu_model(v, 4);
    expect_bits(dv.get(), v, "down_silu");
  }
}

TEST(NativeGrPostops, PreGatedMatchesModelInBothSummationForms) {
  const int n = 2048 + 3, hc = 4;
  const auto normed = random_floats(static_cast<size_t>(n) * hc, 5, -2.0f, 2.0f);
  const auto gates0 = random_floats(static_cast<size_t>(n) * hc, 6, -8.0f, 8.0f);
  std::vector<std::vector<float>> outs;
  for (bool fma : {false, true}) {
    auto gates = gates0;
    DeviceVector<float> dn(normed), dg(gates), dout(n);
    native_gr_pre_gated(dn.p, dg.p, dout.p, n, hc, fma, nullptr);
    const auto want = hyper_test::pre_gated_model(normed, gates, n, hc, fma);
    expect_bits(dout.get(), want, fma ? "out (fma)" : "out (plain)");
    expect_bits(dg.get(), gates, "gated streams");
    outs.push_back(dout.get());
  }
  // The two forms differ only by rounding: some column shows it, none by more than a few ulps.
  int differ = 0;
  for (int j = 0; j < n; ++j) {
    differ += bits(outs[0][j]) != bits(outs[1][j]);
    ASSERT_NEAR(outs[0][j], outs[1][j], 1e-6 + 1e-6 * std::fabs(outs[0][j]));
  }
  EXPECT_GT(differ, 0);
}

TEST(NativeGrPostops, PostMatchesModelAndWorksInPlace) {
  const int n = 2560, hc = 4;
  const auto streams = random_floats(static_cast<size_t>(n) * hc, 7, -4.0f, 4.0f);
  const auto y = random_floats(n, 8), p = random_floats(hc, 9, -6.0f, 6.0f);
  const auto want = hyper_test::post_model(streams, y, p, n, hc);
  DeviceVector<float> ds(streams), dy(y), dp(p), dout(streams.size());
  native_gr_post(ds.p, dy.p, dp.p, dout.p, n, hc, nullptr);
  expect_bits(dout.get(), want, "post");
  native_gr_post(ds.p, dy.p, dp.p, ds.p, n, hc, nullptr);
  expect_bits(ds.get(), want, "post in place");
}

template <class F>
void expect_invalid(F f, const std::string& text) {
  try {
    f();
    FAIL() << "no refusal, wanted: " << text;
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
}

TEST(NativeGrRefusals, EachLauncherNamesItsFault) {
  DeviceVector<float> a(64), b(64), c(64);
  const std::string dims = "native GR postops require positive bounded dimensions";
  const std::string ptrs = "native GR postops require non-null four-byte aligned pointers";
  const std::string ndims = "native GR RMSNorm requires positive dimensions and finite nonnegative epsilon";
  const std::string nptrs = "native GR RMSNorm requires non-null four-byte aligned pointers";
  float* odd = reinterpret_cast<float*>(reinterpret_cast<char*>(a.p) + 2);
  expect_invalid([&] { native_gr_rms_norm(a.p, b.p, c.p, 0, 1, 1e-6f, nullptr); }, ndims);
  expect_invalid([&] { native_gr_rms_norm(a.p, b.p, c.p, 8, 0, 1e-6f, nullptr); }, ndims);
  expect_invalid([&] { native_gr_rms_norm(a.p, b.p, c.p, 8, 1, -1e-6f, nullptr); }, ndims);
  expect_invalid([&] { native_gr_rms_norm(a.p, b.p, c.p, 8, 1, NAN, nullptr); }, ndims);
  expect_invalid([&] { native_gr_rms_norm(a.p, b.p, c.p, 8, 1, INFINITY, nullptr); }, ndims);
  expect_invalid([&] { native_gr_rms_norm(a.p, nullptr, c.p, 8, 1, 1e-6f, nullptr); }, nptrs);
  expect_invalid([&] { native_gr_rms_norm(a.p, b.p, odd, 8, 1, 1e-6f, nullptr); }, nptrs);
  expect_invalid([&] { native_gr_down_silu(a.p, 0, 4, nullptr); }, dims);
  expect_invalid([&] { native_gr_down_silu(odd, 8, 4, nullptr); }, ptrs);
  // Both positive, product above the 32-bit bound.
  expect_invalid([&] { native_gr_pre_gated(a.p, b.p, c.p, 65536, 32768, true, nullptr); }, dims);
  expect_invalid([&] { native_gr_pre_gated(a.p, nullptr, c.p, 8, 4, true, nullptr); }, ptrs);
  expect_invalid([&] { native_gr_post(a.p, b.p, c.p, a.p, 65536, 32768, nullptr); }, dims);
  expect_invalid([&] { native_gr_post(a.p, b.p, nullptr, a.p, 8, 4, nullptr); }, ptrs);
  expect_invalid([&] { native_gr_post(a.p, b.p, c.p, a.p, 8, -1, nullptr); }, dims);
  // Nothing was written by a refused call.
  for (float v : a.get()) ASSERT_EQ(v, 0.0f);
}

TEST(NativeGrRefusals, ARefusedLaunchNamesTheLauncher) {
  DeviceVector<float> a(64), b(64), c(64), d(64);
  const std::string refused = "too many resources requested for launch";
  const struct {
    std::function<void()> call;
    std::string text;
  } cases[] = {
      {[&] { native_gr_rms_norm(a.p, b.p, c.p, 16, 4, 1e-6f, nullptr); }, "native GR RMSNorm launch: " + refused},
      {[&] { native_gr_down_silu(a.p, 16, 4, nullptr); }, "native GR postops launch: " + refused},
      {[&] { native_gr_pre_gated(a.p, b.p, c.p, 16, 4, true, nullptr); }, "native GR postops launch: " + refused},
      {[&] { native_gr_post(a.p, b.p, c.p, d.p, 16, 4, nullptr); }, "native GR postops launch: " + refused},
  };
  for (const auto& k : cases) {
    hostcuda::inject_fault(hostcuda::FaultSite::kernel_launch, 1);
    try {
      k.call();
      ADD_FAILURE() << "no error for a refused launch: " << k.text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(k.text, e.what());
    }
    EXPECT_EQ(cudaSuccess, cudaGetLastError()) << "the error is taken once";
  }
  hostcuda::clear_faults();
}

}  // namespace
}  // namespace trevik::kernels
