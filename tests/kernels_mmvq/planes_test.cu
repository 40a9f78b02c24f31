// Q8_0 planes products and the int8-row weights on the planes path: a scalar model of both sum
// orders (bit for bit), the tile choice, segments and the checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "support.h"

namespace trevik::kernels {
namespace {

using test::bits;
using test::ftz;

float fma_(float a, float b, float c) {
  return ftz(std::fmaf(a, b, c));
}

// Random planes (or int8 rows when row_scale) of R rows of K values.
std::vector<uint8_t> planes_of(int K, int R, bool row_scale, std::mt19937& rng) {
  std::vector<uint8_t> w(static_cast<size_t>(R) * K + (row_scale ? 4 * R : R * (K / 32) * 2));
  std::uniform_int_distribution<int> q(-127, 127);
  std::uniform_real_distribution<float> s(0.001f, 0.02f);
  for (size_t i = 0; i < static_cast<size_t>(R) * K; ++i) w[i] = static_cast<uint8_t>(q(rng));
  uint8_t* tail = w.data() + static_cast<size_t>(R) * K;
  if (row_scale) {
    for (int r = 0; r < R; ++r) {
      const float v = s(rng);
      std::memcpy(tail + 4 * r, &v, 4);
    }
  } else {
    for (int i = 0; i < R * (K / 32); ++i) {
      const uint16_t h = cpu::float_to_half(s(rng));
      std::memcpy(tail + 2 * i, &h, 2);
    }
  }
  return w;
}

struct Form {
  const std::vector<uint8_t>& w;
  int K, R;
  bool row_scale;
  float scale(int r, int b) const {
    if (row_scale) return 1.0f;
    uint16_t h;
    std::memcpy(&h, w.data() + static_cast<size_t>(R) * K + 2 * (static_cast<size_t>(r) * (K / 32) + b), 2);
    return cpu::half_to_float(h);
  }
  float row_scale_of(int r) const {
    float v;
    std::memcpy(&v, w.data() + static_cast<size_t>(R) * K + 4 * r, 4);
    return v;
  }
  int dot(int r, int b, const Q81Block& x) const {
    int d = 0;
    for (int k = 0; k < 32; ++k)
      d += static_cast<int8_t>(w[static_cast<size_t>(r) * K + 32 * b + k]) * x.qs[k];
    return d;
  }
  float finish(int r, float sum) const { return row_scale ? ftz(sum * row_scale_of(r)) : sum; }
};

// 1 to 3 columns: per group of 8 blocks, accumulator k takes blocks k and k + 4.
float gemv_model(const Form& f, int r, const Q81Block* x) {
  float acc[4] = {0, 0, 0, 0};
  for (int grp = 0; grp < f.K / 256; ++grp)
    for (int k = 0; k < 4; ++k)
      for (int b : {8 * grp + k, 8 * grp + k + 4})
        acc[k] = fma_(ftz(f.scale(r, b) * cpu::half_to_float(x[b].d)), static_cast<float>(f.dot(r, b, x[b])),
                      acc[k]);
  return f.finish(r, ftz(ftz(acc[0] + acc[1]) + ftz(acc[2] + acc[3])));
}

// Wider: accumulator q takes block q of every 128-value stage.
float tile_model(const Form& f, int r, const Q81Block* x) {
  float acc[4] = {0, 0, 0, 0};
  for (int b = 0; b < f.K / 32; ++b)
    acc[b % 4] = fma_(ftz(f.scale(r, b) * cpu::half_to_float(x[b].d)), static_cast<float>(f.dot(r, b, x[b])),
                      acc[b % 4]);
  return f.finish(r, ftz(ftz(acc[0] + acc[1]) + ftz(acc[2] + acc[3])));
}

TEST(Planes, TileChoice) {
  const int32_t tall[1] = {8192};
  PlanesTile t = planes_tile(tall, 1, 17, 170);
  EXPECT_EQ(32, t.rows);
  EXPECT_EQ(64, t.cols);
  t = planes_tile(tall, 1, 100, 170);  // 64 x 2 = 128 < 170, 128 x 2 = 256: 64 x 64
  EXPECT_EQ(64, t.rows);
  EXPECT_EQ(64, t.cols);
  t = planes_tile(tall, 1, 200, 170);  // 64 x 4 = 256 tiles of 128 x 64
  EXPECT_EQ(128, t.rows);
  t = planes_tile(tall, 1, 17, 2);
  EXPECT_EQ(128, t.rows);
  const int32_t three[3] = {100, 40, 60};
  t = planes_tile(three, 3, 40, 6);  // 128 x 64: 3 tiles; 64 x 64: 4; 64 x 32: 4 x 2 = 8
  EXPECT_EQ(64, t.rows);
  EXPECT_EQ(32, t.cols);
  EXPECT_EQ(4, planes_tile(three, 3, 3, 170).rows);
  EXPECT_EQ(8, planes_tile(three, 3, 5, 170).cols);
  EXPECT_EQ(16, planes_tile(three, 3, 12, 170).cols);
}

TEST(Planes, ProductsMatchTheModel) {
  std::mt19937 rng(71);
  test::Stream st;
  // 2304 (72 blocks) also takes the matrix-vector kernel's second half-pass and a short last pass.
  for (auto [K, ncols] : std::vector<std::pair<int, int>>{{512, 1}, {512, 3}, {512, 4}, {512, 12}, {512, 20},
                                                          {2304, 1}, {2304, 3}}) {
    const int R = 7;
    const auto w = planes_of(K, R, false, rng);
    const auto xq = test::quantize_columns(cpu::test::random_floats(K * ncols, rng), K, ncols, st.s);
    uint8_t* dw = test::to_device(w);
    Q81Block* dx = test::to_device(xq);
    float* dy = test::to_device(std::vector<float>(R * ncols, 3.0f));
    native_q8_planes_mmvq_pair(reinterpret_cast<int8_t*>(dw), dx, dy, K, R, ncols, st.s, 0.0f);
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(st.s));
    const auto y = test::from_device(dy, R * ncols);
    const Form f{w, K, R, false};
    for (int c = 0; c < ncols; ++c)
      for (int r = 0; r < R; ++r) {
        const Q81Block* x = xq.data() + c * (K / 32);
        const float want = ncols <= 3 ? gemv_model(f, r, x) : tile_model(f, r, x);
        EXPECT_EQ(bits(want), bits(y[c * R + r])) << K << " " << ncols << " " << c << " " << r;
      }
    cudaFree(dw);
    cudaFree(dx);
    cudaFree(dy);
  }
}

// Each wide tile on a card whose multiprocessor count makes the choice take it.
TEST(Planes, EveryWideTile) {
  struct Pick {
    const char* card;
    int rows, ncols, tile_rows, tile_cols;
  };
  std::mt19937 rng(75);
  for (const Pick pk : {Pick{"sm120:sm1", 7, 20, 128, 64}, Pick{"sm120:sm3", 129, 20, 64, 64},
                        Pick{"sm120:sm5", 129, 40, 64, 32}, Pick{"sm120:sm170", 40, 17, 32, 64}}) {
    hostcuda::configure_cards(pk.card);
    platform::reset_device_caches();
    const int32_t r[1] = {pk.rows};
    const PlanesTile t = planes_tile(r, 1, pk.ncols, native_sm_count());
    ASSERT_EQ(pk.tile_rows, t.rows) << pk.card;
    ASSERT_EQ(pk.tile_cols, t.cols) << pk.card;
    test::Stream st;
    const int K = 256, R = pk.rows, ncols = pk.ncols;
    const auto w = planes_of(K, R, false, rng);
    const auto xq = test::quantize_columns(cpu::test::random_floats(K * ncols, rng), K, ncols, st.s);
    uint8_t* dw = test::to_device(w);
    Q81Block* dx = test::to_device(xq);
    float* dy = test::to_device(std::vector<float>(R * ncols));
    native_q8_planes_mmvq_pair(reinterpret_cast<int8_t*>(dw), dx, dy, K, R, ncols, st.s, 0.0f);
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(st.s));
    const auto y = test::from_device(dy, R * ncols);
    const Form f{w, K, R, false};
    for (int c = 0; c < ncols; ++c)
      for (int row = 0; row < R; ++row)
        ASSERT_EQ(bits(tile_model(f, row, xq.data() + c * (K / 32))), bits(y[c * R + row]))
            << pk.card << " " << c << " " << row;
    cudaFree(dw);
    cudaFree(dx);
    cudaFree(dy);
  }
  hostcuda::configure_cards("");
  platform::reset_device_caches();
}

// K of ten 128-value stages runs through the 8-deep ring of the narrow tiles and the 2-deep
// ring of the wide ones, each slot refilled; 37 rows leave the last row tile partly clamped.
TEST(Planes, ManyStagesRefillTheRing) {
  struct Run {
    const char* card;
    int ncols;
  };
  std::mt19937 rng(76);
  for (const Run run : {Run{"", 5}, Run{"", 12}, Run{"sm120:sm170", 20}, Run{"sm120:sm1", 70}}) {
    hostcuda::configure_cards(run.card);
    platform::reset_device_caches();
    test::Stream st;
    const int K = 1280, R = 37, ncols = run.ncols;
    for (bool row_scale : {false, true}) {
      const auto w = planes_of(K, R, row_scale, rng);
      const auto xq = test::quantize_columns(cpu::test::random_floats(K * ncols, rng), K, ncols, st.s);
      uint8_t* dw = test::to_device(w);
      Q81Block* dx = test::to_device(xq);
      float* dy = test::to_device(std::vector<float>(R * ncols, std::nanf("")));
      if (row_scale)
        native_i8row_gemv(reinterpret_cast<int8_t*>(dw), dx, dy, K, R, ncols, st.s);
      else
        native_q8_planes_mmvq_pair(reinterpret_cast<int8_t*>(dw), dx, dy, K, R, ncols, st.s, 0.0f);
      ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(st.s));
      const auto y = test::from_device(dy, R * ncols);
      const Form f{w, K, R, row_scale};
      for (int c = 0; c < ncols; ++c)
        for (int r = 0; r < R; ++r)
          ASSERT_EQ(bits(tile_model(f, r, xq.data() + c * (K / 32))), bits(y[c * R + r]))
              << run.ncols << " columns, row scales " << row_scale << ": " << c << " " << r;
      cudaFree(dw);
      cudaFree(dx);
      cudaFree(dy);
    }
  }
  hostcuda::configure_cards("");
  platform::reset_device_caches();
}

// A card whose shared-memory opt-in ends at 48 KiB runs the 8-column tile (48,768 bytes) and
// refuses the 16-column one (58,112) before launching anything; the flag stays clear, so the
// next call asks again and is refused the same way. A fresh process, so that no opt-in of
// another test is remembered.
TEST(PlanesDeathTest, SharedMemoryOptInFailsOnASmallCard) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto body = [] {
    hostcuda::configure_cards("sm120:optin=48k");
    platform::reset_device_caches();
    std::mt19937 rng(77);
    test::Stream st;
    const int K = 256, R = 9;
    const auto w = planes_of(K, R, false, rng);
    const auto xq = test::quantize_columns(cpu::test::random_floats(K * 12, rng), K, 12, st.s);
    uint8_t* dw = test::to_device(w);
    Q81Block* dx = test::to_device(xq);
    float* dy = test::to_device(std::vector<float>(R * 12, -1.0f));
    const auto* planes = reinterpret_cast<int8_t*>(dw);
    native_q8_planes_mmvq_pair(planes, dx, dy, K, R, 8, st.s, 0.0f);
    if (cudaStreamSynchronize(st.s) != cudaSuccess) std::exit(2);
    const auto eight = test::from_device(dy, R * 8);
    const Form f{w, K, R, false};
    for (int i = 0; i < R * 8; ++i)
      if (bits(eight[i]) != bits(tile_model(f, i % R, xq.data() + (i / R) * (K / 32)))) std::exit(3);
    const std::vector<float> before = test::from_device(dy, R * 12);
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        native_q8_planes_mmvq_pair(planes, dx, dy, K, R, 12, st.s, 0.0f);
        std::exit(4);
      } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "attempt %d: %s\n", attempt, e.what());
      }
    }
    if (cudaStreamSynchronize(st.s) != cudaSuccess || cudaGetLastError() != cudaSuccess) std::exit(5);
    const auto after = test::from_device(dy, R * 12);
    for (int i = 0; i < R * 12; ++i)
      if (bits(before[i]) != bits(after[i])) std::exit(6);
    std::exit(0);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "attempt 1: native MMVQ: shared-memory opt-in failed");
}

// The planes kernels request their weights (and the ring's first weight stages) before waiting
// on the preceding grid and the columns only after it: started while the preceding kernel still
// has to write the columns, they give the serial run's bits.
TEST(Planes, EarlyStartedKernelsReadColumnsOnlyAfterTheirWait) {
  std::mt19937 rng(78);
  test::Stream st;
  const int K = 1280, R = 21;
  const auto w = planes_of(K, R, false, rng);
  uint8_t* dw = test::to_device(w);
  float* dy = test::to_device(std::vector<float>(R * 20));
  for (int ncols : {2, 5, 20}) {
    const auto xq = test::quantize_columns(cpu::test::random_floats(K * ncols, rng), K, ncols, st.s);
    Q81Block* dx = test::to_device(xq);
    const auto [serial, early] = test::serial_and_early(
        xq, dx, dy, static_cast<size_t>(R) * ncols, st.s,
        [&] { native_q8_planes_mmvq_pair(reinterpret_cast<int8_t*>(dw), dx, dy, K, R, ncols, st.s, 0.0f); });
    for (int i = 0; i < R * ncols; ++i) EXPECT_EQ(bits(serial[i]), bits(early[i])) << ncols << " " << i;
    cudaFree(dx);
  }
  cudaFree(dw);
  cudaFree(dy);
}

TEST(Planes, SoftcapBoundsTheResults) {
  std::mt19937 rng(72);
  test::Stream st;
  const int K = 256, R = 5, ncols = 2;
  const auto w = planes_of(K, R, false, rng);
  auto xf = cpu::test::random_floats(K * ncols, rng);
  for (auto& v : xf) v *= 200.0f;
  const auto xq = test::quantize_columns(xf, K, ncols, st.s);
  uint8_t* dw = test::to_device(w);
  Q81Block* dx = test::to_device(xq);
  float* plain = test::to_device(std::vector<float>(R * ncols));
  float* capped = test::to_device(std::vector<float>(R * ncols));
  native_q8_planes_mmvq_pair(reinterpret_cast<int8_t*>(dw), dx, plain, K, R, ncols, st.s, -1.0f);
  native_q8_planes_mmvq_pair(reinterpret_cast<int8_t*>(dw), dx, capped, K, R, ncols, st.s, 30.0f);
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(st.s));
  const auto p = test::from_device(plain, R * ncols), c = test::from_device(capped, R * ncols);
  const Form f{w, K, R, false};
  for (int i = 0; i < R * ncols; ++i) {
    EXPECT_EQ(bits(gemv_model(f, i % R, xq.data() + (i / R) * (K / 32))), bits(p[i]));
    EXPECT_LE(std::fabs(c[i]), 30.0f);
    EXPECT_NEAR(30.0 * std::tanh(p[i] / 30.0), c[i], 1e-4 * 30.0) << i;
  }
  cudaFree(dw);
  cudaFree(dx);
  cudaFree(plain);
  cudaFree(capped);
}

TEST(Planes, SegmentsWriteTheirOwnOutputs) {
  std::mt19937 rng(73);
  test::Stream st;
  const int K = 256, R = 12, ncols = 5;
  const auto w = planes_of(K, R, false, rng);
  PlaneSegList segs{};
  segs.count = 3;
  const int first[3] = {0, 3, 9}, rows[3] = {3, 6, 2};
  std::vector<std::vector<Q81Block>> xs;
  for (int s = 0; s < 3; ++s) {
    xs.push_back(test::quantize_columns(cpu::test::random_floats(K * ncols, rng), K, ncols, st.s));
    segs.first_row[s] = first[s];
    segs.rows[s] = rows[s];
    segs.x[s] = test::to_device(xs[s]);
    segs.y[s] = test::to_device(std::vector<float>(rows[s] * ncols));
  }
  uint8_t* dw = test::to_device(w);
  native_q8_planes_mmvq_segments(reinterpret_cast<int8_t*>(dw), R, &segs, K, ncols, st.s);
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(st.s));
  const Form f{w, K, R, false};
  for (int s = 0; s < 3; ++s) {
    const auto y = test::from_device(segs.y[s], rows[s] * ncols);
    for (int c = 0; c < ncols; ++c)
      for (int r = 0; r < rows[s]; ++r)
        EXPECT_EQ(bits(tile_model(f, first[s] + r, xs[s].data() + c * (K / 32))), bits(y[c * rows[s] + r]))
            << s << " " << c << " " << r;
    cudaFree(const_cast<Q81Block*>(segs.x[s]));
    cudaFree(segs.y[s]);
  }
  cudaFree(dw);
}

TEST(Planes, Int8RowsOnThePlanesPath) {
  std::mt19937 rng(74);
  test::Stream st;
  for (auto [K, ncols] : std::vector<std::pair<int, int>>{{1280, 2}, {1280, 5}, {512, 4}}) {
    const int R = 6;
    const auto w = planes_of(K, R, true, rng);
    const auto xq = test::quantize_columns(cpu::test::random_floats(K * ncols, rng), K, ncols, st.s);
    uint8_t* dw = test::to_device(w);
    Q81Block* dx = test::to_device(xq);
    float* dy = test::to_device(std::vector<float>(R * ncols));
    native_i8row_gemv(reinterpret_cast<int8_t*>(dw), dx, dy, K, R, ncols, st.s);
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(st.s));
    const auto y = test::from_device(dy, R * ncols);
    const Form f{w, K, R, true};
    for (int c = 0; c < ncols; ++c)
      for (int r = 0; r < R; ++r) {
        const Q81Block* x = xq.data() + c * (K / 32);
        EXPECT_EQ(bits(ncols <= 3 ? gemv_model(f, r, x) : tile_model(f, r, x)), bits(y[c * R + r]))
            << K << " " << ncols << " " << c << " " << r;
      }
    cudaFree(dw);
    cudaFree(dx);
    cudaFree(dy);
  }
}

template <class F>
std::string thrown(F f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "nothing";
}

TEST(Planes, Checks) {
  test::Stream st;
  uint8_t* buf = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&buf, 1 << 16));
  auto* p = reinterpret_cast<int8_t*>(buf);
  auto* x = reinterpret_cast<Q81Block*>(buf);
  auto* x4 = reinterpret_cast<Q81Block*>(buf + 4);
  auto* y = reinterpret_cast<float*>(buf);
  EXPECT_EQ("native MMVQ: Q8_0 planes need K a multiple of 256",
            thrown([&] { native_q8_planes_mmvq_pair(p, x, y, 384, 1, 1, st.s, 0.0f); }));
  EXPECT_EQ("native MMVQ: Q8_1 columns must be 16-byte aligned",
            thrown([&] { native_q8_planes_mmvq_pair(p, x4, y, 256, 1, 1, st.s, 0.0f); }));
  EXPECT_EQ("native MMVQ: Q8_0 planes need K a multiple of 256",
            thrown([&] { native_i8row_gemv(p, x, y, 1312, 1, 1, st.s); }));
  EXPECT_EQ("native planes MMVQ requires 1 <= ncols <= 320 (ncols 321, n_in 256)",
            thrown([&] { native_q8_planes_mmvq_pair(p, x, y, 256, 1, 321, st.s, 0.0f); }));
  PlaneSegList segs{};
  for (int count : {0, 4}) {
    segs.count = count;
    EXPECT_EQ("native_q8_planes_mmvq_segments takes 1 to 3 segments",
              thrown([&] { native_q8_planes_mmvq_segments(p, 4, &segs, 256, 1, st.s); }));
  }
  segs.count = 1;
  segs.x[0] = x;
  segs.y[0] = y;
  segs.rows[0] = 0;
  EXPECT_EQ("native MMVQ requires n_out > 0",
            thrown([&] { native_q8_planes_mmvq_segments(p, 4, &segs, 256, 1, st.s); }));
  EXPECT_EQ("native MMVQ: Q8_0 planes must be 16-byte aligned",
            thrown([&] { native_q8_planes_mmvq_pair(p + 4, x, y, 256, 1, 1, st.s, 0.0f); }));
  EXPECT_EQ("native MMVQ: int8 rows must be 16-byte aligned",
            thrown([&] { native_i8row_gemv(p + 4, x, y, 512, 1, 1, st.s); }));
  cudaFree(buf);
}

}  // namespace
}  // namespace trevik::kernels
