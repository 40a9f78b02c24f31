// The plain q8_1 MMQ quantizer in its three header layouts, against a CPU reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "mmq_support.h"

namespace {

using namespace mmq_test;
namespace mmq = trevik::prefill::mmq;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;

// The expected 144-byte blocks of one source row (k values, padded to ne0).
std::vector<uint8_t> reference_column(const float* row, int64_t k, int64_t ne0, int layout) {
  std::vector<uint8_t> out(static_cast<size_t>(ne0 / 128 * 144), 0);
  const int group = layout == 2 ? 64 : 32;
  for (int64_t g0 = 0; g0 < ne0; g0 += group) {
    float amax = 0.0f;
    for (int64_t i = g0; i < g0 + group; ++i) {
      const float v = i < k ? row[i] : 0.0f;
      if (!std::isnan(v)) amax = std::max(amax, std::fabs(v));
    }
    float inv = 0.0f, d = 0.0f;
    if (amax > 0.0f) {
      inv = static_cast<float>(127.0 / static_cast<double>(amax));
      d = static_cast<float>(1.0 / static_cast<double>(inv));
      if (layout != 0 && d > 65504.0f) {
        d = 65504.0f;
        inv = 1.0f / 65504.0f;
      }
    }
    uint8_t* blk = out.data() + (g0 / 128) * 144;
    const int in = static_cast<int>(g0 % 128);
    for (int64_t i = g0; i < g0 + group; ++i) {
      const float v = i < k ? row[i] : 0.0f;
      const float t = v * inv;
      int q = amax > 0.0f && !std::isnan(t) ? static_cast<int>(std::round(t)) : 0;
      q = std::clamp(q, -127, 127);
      blk[16 + i % 128] = static_cast<uint8_t>(static_cast<int8_t>(q));
    }
    auto sum_of = [&](int from, int n) {
      int s = 0;
      for (int j = from; j < from + n; ++j) s += static_cast<int8_t>(blk[16 + j]);
      return d * static_cast<float>(s);
    };
    auto put_half = [&](int at, float x) {
      const uint16_t h = half_bits(std::fmin(std::fmax(x, -65504.0f), 65504.0f));
      std::memcpy(blk + at, &h, 2);
    };
    if (layout == 0) {
      std::memcpy(blk + 4 * (in / 32), &d, 4);
    } else if (layout == 1) {
      put_half(4 * (in / 32), d);
      put_half(4 * (in / 32) + 2, sum_of(in, 32));
    } else {
      put_half(2 * (in / 64), d);
      for (int j = in; j < in + 64; j += 16)
        if (j < 96) put_half(4 + 2 * (j / 16), sum_of(j, 16));
    }
  }
  return out;
}

void check(const std::vector<float>& src, int64_t k, int64_t stride, const std::vector<int32_t>& ids,
           int64_t cols, int type, int layout) {
  Dev<float> x(src);
  const int64_t ne0 = (k + 511) / 512 * 512;
  Dev<uint8_t> y(mmq::q8_1_bytes(static_cast<uint64_t>(cols), k), 0xcd);
  Dev<int32_t> idv(ids.empty() ? std::vector<int32_t>{0} : ids);
  mmq::quantize(x.p, ids.empty() ? nullptr : idv.p, y.p, type, k, stride, cols, nullptr);
  const auto got = y.get();
  for (int64_t c = 0; c < cols; ++c) {
    const int64_t row = ids.empty() ? c : ids[static_cast<size_t>(c)];
    const auto want = reference_column(src.data() + row * stride, k, ne0, layout);
    for (int64_t s = 0; s < ne0 / 128; ++s) {
      const uint8_t* g = got.data() + 144 * (s * cols + c);
      const uint8_t* w = want.data() + 144 * s;
      if (layout == 2) {
        // The sum of values 96-127 is never written: compare everything else.
        EXPECT_EQ(0, std::memcmp(g, w, 16)) << "column " << c << " slice " << s;
        EXPECT_EQ(0, std::memcmp(g + 16, w + 16, 128)) << "column " << c << " slice " << s;
      } else {
        EXPECT_EQ(0, std::memcmp(g, w, 144)) << "layout " << layout << " column " << c << " slice " << s;
      }
    }
  }
}

TEST(MmqQuantize, ThreeLayoutsAgainstTheReference) {
  std::mt19937 g(5);
  std::normal_distribution<float> d(0.0f, 2.0f);
  const int64_t k = 1000, stride = 1004, rows = 4;
  std::vector<float> src(static_cast<size_t>(stride * rows));
  for (float& v : src) v = d(g);
  // A zero column, a NaN among finite values, a huge value that saturates the half scale.
  for (int64_t i = 0; i < k; ++i) src[static_cast<size_t>(stride + i)] = 0.0f;
  src[static_cast<size_t>(2 * stride + 5)] = std::numeric_limits<float>::quiet_NaN();
  src[static_cast<size_t>(3 * stride + 70)] = 1e7f;
  for (const auto& [type, layout] :
       {std::pair{8, 0}, std::pair{42, 0}, std::pair{12, 1}, std::pair{7, 1}, std::pair{10, 2}}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(layout, mmq::ds_layout_for_type(type));
    check(src, k, stride, {}, rows, type, layout);
  }
  check(src, k, stride, {3, 0}, 2, 12, 1);  // output column 0 is source row 3
}

TEST(MmqQuantize, ShortRowsArePaddedWithZeros) {
  std::vector<float> src(100, 1.5f);
  src[99] = -3.0f;
  Dev<float> x(src);
  Dev<uint8_t> y(mmq::q8_1_bytes(1, 100), 0xcd);
  mmq::quantize(x.p, nullptr, y.p, 8, 100, 100, 1, nullptr);
  const auto got = y.get();
  float d3;
  std::memcpy(&d3, got.data() + 12, 4);
  EXPECT_EQ(static_cast<float>(1.0 / (127.0 / 3.0)), d3);  // values 96-99 alone set it
  for (int s = 1; s < 4; ++s)
    for (int b = 0; b < 144; ++b) ASSERT_EQ(0, got[static_cast<size_t>(144 * s + b)]) << s << " " << b;
  for (int i = 100; i < 128; ++i) EXPECT_EQ(0, got[static_cast<size_t>(16 + i)]);
  check(src, 100, 100, {}, 1, 12, 1);
  mmq::quantize(x.p, nullptr, y.p, 8, 100, 100, 0, nullptr);  // no rows: nothing
}

TEST(MmqQuantize, Assertions) {
  EXPECT_DEATH(mmq::launch_quantize_mmq_q8_1(nullptr, nullptr, nullptr, 8, 6, 6, 6, 6, 512, 1, 1, 1, nullptr),
               "GGML_ASSERT\\(ne00 % 4 == 0\\) failed");
  EXPECT_DEATH(mmq::launch_quantize_mmq_q8_1(nullptr, nullptr, nullptr, 8, 8, 8, 8, 8, 200, 1, 1, 1, nullptr),
               "GGML_ASSERT\\(ne0 % QK8_1_MMQ == 0\\) failed");
  EXPECT_DEATH(mmq::launch_quantize_mmq_q8_1(nullptr, nullptr, nullptr, 2, 8, 8, 8, 8, 512, 1, 1, 1, nullptr),
               "fatal error");
}

}  // namespace
