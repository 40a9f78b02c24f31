// RoPE tables, the process-wide scaling, image positions and the native rotation.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>

#include "../kernels_attention/attn_test_util.h"
#include "kernels/dense/rope.h"

namespace trevik::kernels {
namespace {

using namespace testing;

RopeScaling yarn() {
  RopeScaling s;
  s.type = RopeScaling::kYarn;
  s.freq_base = 1e6;
  s.factor = 4;
  s.orig_ctx = 8192;
  s.ext_factor = 1;
  s.attn_factor = 1.25;
  return s;
}

TEST(RopeTable, PlainAndYarnEqualTheDoubleFormula) {
  const int n_rot = 64, n_pos = 9;
  std::vector<float> c(n_pos * 32), s(n_pos * 32);
  RopeScaling off;
  off.freq_base = 1e4;
  off.factor = 8;       // ignored with scaling off
  off.attn_factor = 3;  // ignored too
  rope_table_build(n_rot, off, n_pos, c.data(), s.data());
  for (int p = 0; p < n_pos; ++p)
    for (int j = 0; j < 32; ++j) {
      const double a = p * std::pow(1e4, j * -2.0 / n_rot);
      EXPECT_EQ(static_cast<float>(std::cos(a)), c[p * 32 + j]);
      EXPECT_EQ(static_cast<float>(std::sin(a)), s[p * 32 + j]);
    }
  const RopeScaling y = yarn();
  rope_table_build(n_rot, y, n_pos, c.data(), s.data());
  const double sc = 0.25, m = 1.25 * (1 + 0.1 * std::log(4.0));
  const double lo = std::floor(64 * std::log(8192 / (2 * std::numbers::pi * 32)) / (2 * std::log(1e6)));
  const double hi = std::ceil(64 * std::log(8192 / (2 * std::numbers::pi * 1)) / (2 * std::log(1e6)));
  const float lo_f = static_cast<float>(std::max(0.0, lo)), hi_f = static_cast<float>(std::min(63.0, hi));
  for (int p = 0; p < n_pos; ++p)
    for (int j = 0; j < 32; ++j) {
      const double theta = std::pow(1e6, j * -2.0 / n_rot);
      const double ramp = 1.0f - std::min(std::max((j - lo_f) / std::max(hi_f - lo_f, 0.001f), 0.0f), 1.0f);
      const double a = p * theta * sc * (1 - ramp) + p * theta * ramp;
      EXPECT_EQ(static_cast<float>(std::cos(a) * m), c[p * 32 + j]) << p << " " << j;
      EXPECT_EQ(static_cast<float>(std::sin(a) * m), s[p * 32 + j]);
    }
}

TEST(RopeGlobal, PublishCopiesTheWholeRecordAndTheSideRecordIsEmpty) {
  const RopeScaling saved = rope_tab_global();
  EXPECT_EQ(10000000.0, saved.freq_base);  // the value before any publish
  EXPECT_EQ(262144.0, saved.orig_ctx);
  EXPECT_EQ(0, saved.type);
  yarn().publish();
  EXPECT_EQ(8192.0, rope_tab_global().orig_ctx);
  EXPECT_EQ(1.25, rope_tab_global().attn_factor);
  saved.publish();
  float dummy = 0;
  RopeTab tab{&dummy, &dummy, 5};
  EXPECT_EQ(&tab, clear_rope_side(&tab, yarn()));
  EXPECT_EQ(nullptr, tab.cos);
  EXPECT_EQ(0, tab.count);
}

class NativeRope : public ::testing::Test {
 protected:
  void SetUp() override { CUDA_OK(cudaStreamCreate(&stream_)); }
  void TearDown() override {
    set_image_positions(nullptr);
    cudaStreamDestroy(stream_);
  }
  // Reference rotation of one row with the kernel's formula, in double.
  static std::vector<float> ref_row(const float* x, int width, int p, const int32_t* image,
                                    const RopeScaling& sc) {
    std::vector<float> y(x, x + width);
    const bool on = sc.type != 0;
    const double s = on ? (sc.freq_scale > 0 ? sc.freq_scale : 1 / sc.factor) : 1.0;
    const double lo =
        on ? std::max(0.0, std::floor(64 * std::log(sc.orig_ctx / (2 * std::numbers::pi * sc.beta_fast)) /
                                      (2 * std::log(sc.freq_base))))
           : 0;
    const double hi =
        on ? std::min(63.0, std::ceil(64 * std::log(sc.orig_ctx / (2 * std::numbers::pi * sc.beta_slow)) /
                                      (2 * std::log(sc.freq_base))))
           : 0;
    const double ext = on ? sc.ext_factor : 0;
    for (int i = 0; i < 32; ++i) {
      const int q = image ? image[3 * p + i % 3] : p;
      const double te =
          q *
          std::pow(static_cast<double>(static_cast<float>(std::pow(static_cast<float>(sc.freq_base), -0.03125f))),
                   i);
      double angle = s * te, m = on ? sc.attn_factor : 1.0;
      if (ext != 0) {
        const double r = ext * (1 - std::min(std::max((i - lo) / std::max(hi - lo, 0.001), 0.0), 1.0));
        angle = angle * (1 - r) + te * r;
        m = sc.attn_factor * (1 + 0.1 * std::log(1 / s));
      }
      y[i] = static_cast<float>(m * std::cos(angle) * x[i] - m * std::sin(angle) * x[i + 32]);
      y[i + 32] = static_cast<float>(m * std::cos(angle) * x[i + 32] + m * std::sin(angle) * x[i]);
    }
    return y;
  }
  cudaStream_t stream_ = nullptr;
};

TEST_F(NativeRope, InPlaceAndCopyingWithAndWithoutScaling) {
  const int rows = 3, width = 256;
  const auto x = random_floats(rows * width, 50);
  const std::vector<int32_t> pos = {0, 7, 40};
  Dev<int32_t> dpos(pos);
  RopeScaling linear = yarn();  // scaling on, ext_factor 0: no ramp and no magnitude correction
  linear.type = RopeScaling::kLinear;
  linear.ext_factor = 0;
  for (const RopeScaling& sc : {RopeScaling{}, yarn(), linear}) {
    Dev<float> a(x), src(x), b(rows * width);
    native_rope(a.get(), a.get(), rows, width, 64, sc, dpos.get(), stream_);
    native_rope(src.get(), b.get(), rows, width, 64, sc, dpos.get(), stream_);
    CUDA_OK(cudaStreamSynchronize(stream_));
    const auto ia = a.download(), ib = b.download();
    for (int r = 0; r < rows; ++r) {
      const auto want = ref_row(&x[r * width], width, pos[r], nullptr, sc);
      for (int i = 0; i < width; ++i) {
        ASSERT_NEAR(want[i], ia[r * width + i], 1e-4) << r << " " << i;
        ASSERT_EQ(ia[r * width + i], ib[r * width + i]);  // values 64.. are copied
      }
    }
  }
}

TEST_F(NativeRope, ImagePositionsGiveEachPairItsAxis) {
  const int rows = 2, width = 128;
  const auto x = random_floats(rows * width, 51);
  std::vector<int32_t> image(3 * 10);
  for (int p = 0; p < 10; ++p) image[3 * p] = p, image[3 * p + 1] = 100 + p, image[3 * p + 2] = 200 + p;
  Dev<int32_t> dimage(image), dpos(std::vector<int32_t>{2, 9});
  set_image_positions(dimage.get());
  EXPECT_EQ(dimage.get(), image_positions());
  Dev<float> a(x);
  native_rope(a.get(), a.get(), rows, width, 64, RopeScaling{}, dpos.get(), stream_);
  CUDA_OK(cudaStreamSynchronize(stream_));
  const auto got = a.download();
  for (int r = 0; r < rows; ++r) {
    const auto want = ref_row(&x[r * width], width, r ? 9 : 2, image.data(), RopeScaling{});
    for (int i = 0; i < width; ++i) ASSERT_NEAR(want[i], got[r * width + i], 1e-4);
  }
}

TEST_F(NativeRope, RefusesBadShapesAndPartialOverlap) {
  Dev<float> buf(2 * 256 * 70000 / 64);
  Dev<int32_t> pos(70000);
  const char* bad =
      "native RoPE requires aligned F32 rows, width 128/256, rotation 64, valid base/scaling and explicit "
      "stream";
  auto expect_throw = [&](auto f, const char* text) {
    try {
      f();
      ADD_FAILURE() << "no throw";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(text, e.what());
    }
  };
  expect_throw([&] { native_rope(buf.get(), buf.get(), 65536, 128, 64, RopeScaling{}, pos.get(), stream_); },
               bad);
  expect_throw([&] { native_rope(buf.get(), buf.get(), 1, 128, 128, RopeScaling{}, pos.get(), stream_); },
               bad);
  expect_throw([&] { native_rope(buf.get(), buf.get(), 1, 128, 64, RopeScaling{}, pos.get(), nullptr); },
               bad);
  RopeScaling broken;
  broken.freq_base = 1;
  expect_throw([&] { native_rope(buf.get(), buf.get(), 1, 128, 64, broken, pos.get(), stream_); }, bad);
  expect_throw([&] { native_rope(buf.get(), buf.get() + 4, 2, 128, 64, RopeScaling{}, pos.get(), stream_); },
               "native RoPE buffers partially overlap");
  expect_throw(
      [&] {
        native_rope(buf.get(), buf.get() + 512, 2, 128, 64, RopeScaling{},
                    reinterpret_cast<int32_t*>(buf.get() + 520), stream_);
      },
      "native RoPE buffers partially overlap");
}

}  // namespace
}  // namespace trevik::kernels
