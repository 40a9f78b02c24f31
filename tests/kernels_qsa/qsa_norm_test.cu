// The QSA row norm and output gate.
#include <gtest/gtest.h>

#include <stdexcept>

#include "kernels/qsa/qsa_norm.h"
#include "qsa_test_util.h"

namespace trevik::kernels {
namespace {

using namespace testing;

class QsaNormGate : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(cudaSuccess, cudaStreamCreate(&stream_)); }
  void TearDown() override { cudaStreamDestroy(stream_); }
  cudaStream_t stream_ = nullptr;
};

TEST_F(QsaNormGate, NormMatchesTheFormulaAtBothBlockSizesAndInPlace) {
  for (int width : {1023, 1024, 1500, 256, 5}) {
    const int rows = 3;
    const std::vector<float> x = random_floats(rows * width, width, -3, 3),
                             w = random_floats(width, 2, 0.5f, 1.5f);
    for (float eps : {0.0f, 1e-6f}) {
      Dev<float> dx(x), dw(w), out(x.size());
      native_qsa_norm(dx.get(), dw.get(), out.get(), width, rows, eps, stream_);
      native_qsa_norm(dx.get(), dw.get(), dx.get(), width, rows, eps, stream_);  // in place
      ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(stream_));
      const std::vector<float> got = out.download();
      EXPECT_EQ(got, dx.download()) << width;
      for (int r = 0; r < rows; ++r) {
        double ss = 0;
        for (int c = 0; c < width; ++c) ss += static_cast<double>(x[r * width + c]) * x[r * width + c];
        const double inv = 1 / std::sqrt(ss / width + eps);
        for (int c = 0; c < width; ++c)
          ASSERT_NEAR(x[r * width + c] * inv * w[c], got[r * width + c],
                      1e-5 * (1 + std::fabs(got[r * width + c])))
              << width << " " << r << " " << c;
      }
    }
  }
}

TEST_F(QsaNormGate, GateMultipliesBySigmoidOfTheSecondHalf) {
  const int rows = 2, width = 300;
  const std::vector<float> x = random_floats(rows * width, 3, -2, 2);
  std::vector<float> g = random_floats(2 * rows * width, 4, -6, 6);
  g[width + 0] = 0.0f;     // halves
  g[width + 1] = 100.0f;   // unchanged
  g[width + 2] = -100.0f;  // zero
  Dev<float> dx(x), dg(g), out(x.size());
  native_qsa_gate(dx.get(), dg.get(), out.get(), rows, width, stream_);
  native_qsa_gate(dx.get(), dg.get(), dx.get(), rows, width, stream_);
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(stream_));
  const std::vector<float> got = out.download();
  EXPECT_EQ(got, dx.download());
  EXPECT_EQ(x[0] * 0.5f, got[0]);
  EXPECT_EQ(x[1], got[1]);
  EXPECT_EQ(0.0f, got[2]);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < width; ++c) {
      const double want =
          x[r * width + c] / (1 + std::exp(-static_cast<double>(g[r * 2 * width + width + c])));
      ASSERT_NEAR(want, got[r * width + c], 1e-6) << r << " " << c;
    }
}

TEST_F(QsaNormGate, Refusals) {
  Dev<float> a(64), w(16);
  auto message = [](auto&& f) {
    try {
      f();
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  const std::string spans =
      "native QSA requires a stream, aligned spans, and disjoint buffers or exact input/output alias";
  EXPECT_EQ("native QSA requires positive bounded dimensions",
            message([&] { native_qsa_norm(a.get(), w.get(), a.get(), 0, 1, 0, stream_); }));
  EXPECT_EQ("native QSA requires positive bounded dimensions",
            message([&] { native_qsa_gate(a.get(), w.get(), a.get(), 65536, 65536, stream_); }));
  EXPECT_EQ("native QSA requires finite nonnegative epsilon",
            message([&] { native_qsa_norm(a.get(), w.get(), a.get(), 16, 1, -1e-6f, stream_); }));
  EXPECT_EQ("native QSA requires finite nonnegative epsilon",
            message([&] { native_qsa_norm(a.get(), w.get(), a.get(), 16, 1, std::nanf(""), stream_); }));
  EXPECT_EQ(spans, message([&] { native_qsa_norm(a.get(), w.get(), a.get() + 8, 16, 2, 0, stream_); }));
  EXPECT_EQ(spans, message([&] { native_qsa_norm(a.get(), w.get(), a.get(), 16, 1, 0, nullptr); }));
  EXPECT_EQ(spans, message([&] { native_qsa_norm(a.get(), a.get() + 8, a.get(), 16, 1, 0, stream_); }));
  EXPECT_EQ(spans, message([&] { native_qsa_gate(a.get(), a.get() + 8, a.get(), 1, 16, stream_); }));
  EXPECT_EQ(spans, message([&] { native_qsa_gate(a.get(), nullptr, a.get(), 1, 16, stream_); }));
  EXPECT_EQ("accepted", message([&] { native_qsa_gate(a.get(), a.get() + 32, a.get(), 1, 8, stream_); }));
  cudaStreamSynchronize(stream_);
}

}  // namespace
}  // namespace trevik::kernels
