#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <random>
#include <vector>

#include "../support/device_vector.h"
#include "hostcuda/testing.h"
#include "kernels/gemm8/fp8_gemm.h"
#include "platform/device_caches.h"

namespace f8 = trevik::kernels::fp8_tma;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;
using trevik::testing_support::e4m3_value;

namespace {

uint8_t random_e4m3(std::mt19937& g) {
  return static_cast<uint8_t>((g() % 2) << 7 | (4 + g() % 6) << 3 | g() % 8);
}

struct Fp8Case {
  int tokens, rows, k;
  int schedule;
  bool whole;
};

TEST(Fp8Gemm, SchedulesMatchTheReference) {
  trevik::hostcuda::configure_cards("5090:sm170");
  trevik::platform::reset_device_caches();
  const Fp8Case cases[] = {
      {5, 64, 256, 0, false},     // a row count not a multiple of 128: small
      {32, 128, 128, 0, true},    // 32 tokens: small, whole tiles
      {33, 128, 128, 1, false},   // medium
      {256, 128, 128, 1, true},   // medium, whole tiles
      {300, 256, 128, 2, false},  // large, three token tiles, the last partial
      {40, 320, 128, 0, false},   // 320 rows: small whatever the tokens
  };
  for (const auto& fc : cases) {
    std::mt19937 g(fc.tokens * 7 + fc.rows);
    std::vector<uint8_t> act(static_cast<size_t>(fc.tokens) * fc.k), w(static_cast<size_t>(fc.rows) * fc.k);
    for (auto& v : act) v = random_e4m3(g);
    for (auto& v : w) v = random_e4m3(g);
    std::vector<float> as(fc.tokens), ws(fc.rows);
    for (auto& s : as) s = 0.5f + 0.01f * static_cast<float>(g() % 100);
    for (auto& s : ws) s = 0.25f + 0.01f * static_cast<float>(g() % 100);
    Dev<uint8_t> ad(act), wd(w);
    Dev<float> asd(as), wsd(ws), out(static_cast<size_t>(fc.tokens) * fc.rows + 8, -1.f);
    f8::Fp8A8Operands ops;
    ops.act = ad.p;
    ops.act_scale = asd.p;
    ops.weight = wd.p;
    ops.weight_scale = wsd.p;
    ops.rows = fc.rows;
    ops.k = fc.k;
    ops.tokens = fc.tokens;
    f8::fp8_gemm(ops, out.p, nullptr);
    EXPECT_EQ(f8::fp8_last_launch().schedule, fc.schedule) << fc.tokens << " x " << fc.rows;
    EXPECT_EQ(f8::fp8_last_launch().whole_tiles, fc.whole) << fc.tokens << " x " << fc.rows;
    EXPECT_EQ(f8::fp8_last_launch().launches, 1);
    const auto o = out.get();
    int bad = 0;
    for (int t = 0; t < fc.tokens; ++t)
      for (int r = 0; r < fc.rows; ++r) {
        double s = 0, mag = 0;
        for (int j = 0; j < fc.k; ++j) {
          const double p = static_cast<double>(e4m3_value(act[static_cast<size_t>(t) * fc.k + j])) *
                           e4m3_value(w[static_cast<size_t>(r) * fc.k + j]);
          s += p;
          mag += std::fabs(p);
        }
        const double scale = static_cast<double>(as[t]) * ws[r];
        const double got = o[static_cast<size_t>(t) * fc.rows + r];
        if (std::fabs(got - s * scale) > 1e-5 * mag * scale && bad++ < 3)
          ADD_FAILURE() << fc.tokens << " x " << fc.rows << " token " << t << " row " << r;
      }
    for (size_t i = static_cast<size_t>(fc.tokens) * fc.rows; i < o.size(); ++i) ASSERT_EQ(o[i], -1.f);
  }
}

// The medium and large schedules take more shared memory than a kernel has unraised: a card of
// a new configuration raises them again before its launches there, and gives the same bits.
TEST(Fp8Gemm, AReconfiguredCardRaisesTheSchedulesAfresh) {
  std::mt19937 g(5);
  const int rows = 256, k = 128;
  std::vector<uint8_t> act(static_cast<size_t>(300) * k), w(static_cast<size_t>(rows) * k);
  for (auto& v : act) v = random_e4m3(g);
  for (auto& v : w) v = random_e4m3(g);
  const std::vector<float> as(300, 0.75f), ws(rows, 0.5f);
  std::vector<std::vector<float>> outs;
  for (const char* cards : {"5090:sm170", "5090"}) {
    trevik::hostcuda::configure_cards(cards);
    trevik::platform::reset_device_caches();
    Dev<uint8_t> ad(act), wd(w);
    Dev<float> asd(as), wsd(ws);
    for (const int tokens : {33, 300}) {  // medium, large
      Dev<float> out(static_cast<size_t>(tokens) * rows, -1.f);
      f8::Fp8A8Operands ops;
      ops.act = ad.p;
      ops.act_scale = asd.p;
      ops.weight = wd.p;
      ops.weight_scale = wsd.p;
      ops.rows = rows;
      ops.k = k;
      ops.tokens = tokens;
      f8::fp8_gemm(ops, out.p, nullptr);
      EXPECT_EQ(f8::fp8_last_launch().schedule, tokens == 33 ? 1 : 2) << cards;
      outs.push_back(out.get());
      EXPECT_NE(std::count(outs.back().begin(), outs.back().end(), -1.f), tokens * rows) << cards;
    }
  }
  EXPECT_EQ(outs[0], outs[2]);
  EXPECT_EQ(outs[1], outs[3]);
  trevik::hostcuda::configure_cards("");
  trevik::platform::reset_device_caches();
}

TEST(Fp8Gemm, Refusals) {
  trevik::hostcuda::configure_cards("5090:sm170");
  trevik::platform::reset_device_caches();
  Dev<uint8_t> buf(1 << 16);
  const float* f = reinterpret_cast<const float*>(buf.p);
  f8::Fp8A8Operands ok;
  ok.act = buf.p;
  ok.act_scale = f;
  ok.weight = buf.p;
  ok.weight_scale = f;
  ok.rows = 64;
  ok.k = 128;
  ok.tokens = 4;
  auto with = [&](auto change) {
    f8::Fp8A8Operands o = ok;
    change(o);
    return o;
  };
  float* out = reinterpret_cast<float*>(buf.p);
  const auto killed = ::testing::KilledBySignal(SIGABRT);
  EXPECT_EXIT(f8::fp8_gemm(with([](auto& o) { o.tokens = 0; }), out, nullptr), killed,
              "fp8 gemm: invalid operands \\(rows 64, k 128, tokens 0\\)");
  EXPECT_EXIT(f8::fp8_gemm(with([](auto& o) { o.act_scale = nullptr; }), out, nullptr), killed,
              "fp8 gemm: invalid operands");
  EXPECT_EXIT(f8::fp8_gemm(with([](auto& o) { o.k = 192; }), out, nullptr), killed,
              "fp8 gemm: invalid operands \\(rows 64, k 192, tokens 4\\)");
  EXPECT_EXIT(f8::fp8_gemm(with([](auto& o) { o.rows = 96; }), out, nullptr), killed,
              "fp8 gemm: invalid operands \\(rows 96, k 128, tokens 4\\)");
  EXPECT_EXIT(f8::fp8_gemm(with([](auto& o) { o.k = 0; }), out, nullptr), killed,
              "fp8 gemm: FP8 TMA descriptor for \\[4 x 0\\] \\(box 32 x 128\\) failed");
  EXPECT_EXIT(f8::fp8_gemm(with([&](auto& o) { o.act = buf.p + 8; }), out, nullptr), killed,
              "fp8 gemm: FP8 TMA descriptor for \\[4 x 128\\] \\(box 32 x 128\\) failed");
}

}  // namespace
