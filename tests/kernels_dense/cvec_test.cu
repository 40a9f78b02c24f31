// The process-wide control vector: installation, replication on a second card and the kernel.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "../kernels_attention/attn_test_util.h"
#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "kernels/dense/cvec.h"

namespace trevik::kernels {
namespace {

using namespace testing;

// Runs first: no control vector is installed yet.
TEST(Cvec, WithoutAVectorNothingHappensEvenFused) {
  Dev<float> h(std::vector<float>(8, 1.0f));
  cvec_apply(h.get(), 0, 1, 8, nullptr, 0, nullptr, 0, true, nullptr);
  EXPECT_EQ(std::vector<float>(8, 1.0f), h.download());
  EXPECT_FALSE(cvec_global()->cvec_has_layer(0));
}

TEST(Cvec, InstallationChecksSizesAndMarksSteeredLayers) {
  std::string error;
  EXPECT_FALSE(cvec_set(std::vector<float>(4097), {1.0f}, 1, 0, 0, 4097, 1, error));
  EXPECT_EQ("control vector: unsupported n_embd", error);
  EXPECT_FALSE(cvec_set({}, {}, 1, 0, 0, 0, 1, error));
  EXPECT_EQ("control vector: unsupported n_embd", error);
  EXPECT_FALSE(cvec_set(std::vector<float>(10), {1.0f, 2.0f}, 1, 0, 1, 4, 1, error));
  EXPECT_EQ("control vector: bad table sizes", error);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(cvec_set(std::vector<float>(4096 * 4), {1.0f, 0.0f, nan, 2.0f}, 1, 1, 2, 4096, 1, error))
      << error;
  const CvecState* s = cvec_global();
  EXPECT_FALSE(s->cvec_has_layer(0));  // below layer_first
  EXPECT_FALSE(s->cvec_has_layer(1));  // scale 0
  EXPECT_TRUE(s->cvec_has_layer(2));   // a NaN scale counts
  EXPECT_FALSE(s->cvec_has_layer(3));  // above layer_last
}

TEST(Cvec, AddModeAddsTheWholeRowToEveryStream) {
  const int n = 300, streams = 3, rows = 2, layers = 2;
  const auto table = random_floats(n * layers, 80);
  std::string error;
  ASSERT_TRUE(cvec_set(table, {0.0f, 0.5f}, 1, 0, 1, n, streams, error));
  const int64_t stride = streams * n + 7;
  const auto h0 = random_floats(rows * stride, 81);
  Dev<float> h(h0);
  cvec_apply(h.get(), 1, rows, stride, nullptr, 0, nullptr, 0, false, nullptr);
  cvec_apply(h.get(), 0, rows, stride, nullptr, 0, nullptr, 0, false, nullptr);  // scale 0: nothing
  const auto got = h.download();
  for (int t = 0; t < rows; ++t)
    for (int k = 0; k < streams; ++k)
      for (int j = 0; j < n; ++j)
        ASSERT_EQ(h0[t * stride + k * n + j] + table[n + j], got[t * stride + k * n + j]);
  ASSERT_EQ(h0[stride - 1], got[stride - 1]);
}

TEST(Cvec, ProjectModeRemovesEachStreamsComponentFused) {
  const int n = 4096, streams = 2, rows = 2;
  auto u = random_floats(n, 82);
  double norm = 0;
  for (float x : u) norm += double(x) * x;
  for (float& x : u) x = static_cast<float>(x / std::sqrt(norm));
  std::vector<float> table(2 * n, 0.0f);
  std::copy(u.begin(), u.end(), table.begin() + n);
  std::string error;
  ASSERT_TRUE(cvec_set(table, {0.0f, 1.0f}, 0, 0, 1, n, streams, error));
  const auto h0 = random_floats(rows * streams * n, 83);
  const auto y = random_floats(rows * n, 84);
  const std::vector<float> logits = {0.3f, -1.0f, 2.0f, 0.0f};
  Dev<float> h(h0), dy(y), dl(logits);
  cvec_apply(h.get(), 1, rows, streams * n, dy.get(), n, dl.get(), streams, true, nullptr);
  const auto got = h.download();
  for (int t = 0; t < rows; ++t)
    for (int k = 0; k < streams; ++k) {
      const double gate = 2 / (1 + std::exp(-double(logits[t * streams + k]) / streams));
      std::vector<double> v(n);
      double dot = 0;
      for (int j = 0; j < n; ++j) {
        v[j] = h0[(t * streams + k) * n + j] + gate * y[t * n + j];
        dot += v[j] * u[j];
      }
      double after = 0;
      for (int j = 0; j < n; ++j) {
        ASSERT_NEAR(v[j] - dot * u[j], got[(t * streams + k) * n + j], 1e-4);
        after += double(got[(t * streams + k) * n + j]) * u[j];
      }
      EXPECT_NEAR(0.0, after, 1e-3);
    }
  // Layer 0 has scale 0: fused, it still writes the hyper-connection step.
  Dev<float> h2(h0);
  cvec_apply(h2.get(), 0, rows, streams * n, dy.get(), n, dl.get(), streams, true, nullptr);
  const auto g2 = h2.download();
  const double gate0 = 2 / (1 + std::exp(-0.3 / streams));
  EXPECT_NEAR(h0[5] + gate0 * y[5], g2[5], 1e-5);
  EXPECT_THROW(cvec_apply(h2.get(), 2, rows, streams * n, nullptr, 0, nullptr, 0, false, nullptr),
               std::runtime_error);
}

TEST(Cvec, ASecondCardNeedsItsOwnCopy) {
  hostcuda::configure_cards("5090,5090");
  trevik::platform::reset_device_caches();
  CUDA_OK(cudaSetDevice(0));
  std::string error;
  ASSERT_TRUE(cvec_set(std::vector<float>(64, 1.0f), {1.0f}, 1, 0, 0, 64, 1, error));
  CUDA_OK(cudaSetDevice(1));
  Dev<float> h(64);
  try {
    cvec_apply(h.get(), 0, 1, 64, nullptr, 0, nullptr, 0, false, nullptr);
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("cvec_apply: the control vector is not on this device (cvec_replicate)", e.what());
  }
  ASSERT_TRUE(cvec_replicate(error));
  cvec_apply(h.get(), 0, 1, 64, nullptr, 0, nullptr, 0, false, nullptr);
  EXPECT_EQ(std::vector<float>(64, 1.0f), h.download());
  // A failed copy leaves no control vector installed.
  CUDA_OK(cudaSetDevice(0));
  hostcuda::inject_fault(hostcuda::FaultSite::device_alloc, 2);
  EXPECT_FALSE(cvec_set(std::vector<float>(64, 1.0f), {1.0f}, 1, 0, 0, 64, 1, error));
  EXPECT_EQ("control vector: device allocation failed", error);
  EXPECT_EQ(nullptr, cvec_global()->data);
  hostcuda::clear_faults();
  cudaDeviceSynchronize();
  hostcuda::configure_cards("");
  trevik::platform::reset_device_caches();
}

}  // namespace
}  // namespace trevik::kernels
