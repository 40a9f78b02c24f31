#include <cuda_bf16.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../support/device_vector.h"
#include "hostcuda/testing.h"
#include "kernels/gemm8/i8_gemm.h"
#include "platform/device_caches.h"

namespace i8 = trevik::prefill::i8;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;

namespace {

void card(const char* spec) {
  trevik::hostcuda::configure_cards(spec);
  trevik::platform::reset_device_caches();
}

// A plane of `rows` rows of `cols` random codes with positive scales.
std::vector<uint8_t> plane(int64_t rows, int64_t cols, std::mt19937& g) {
  std::vector<uint8_t> p(i8::i8_plane_bytes(rows, cols), 0);
  for (int64_t i = 0; i < rows * cols; ++i) p[i] = static_cast<uint8_t>(static_cast<int>(g() % 255) - 127);
  for (int64_t r = 0; r < rows; ++r) {
    const float s = 0.001f * static_cast<float>(1 + g() % 100);
    std::memcpy(&p[(rows * cols + 15) / 16 * 16 + 4 * r], &s, 4);
  }
  return p;
}

float scale_at(const std::vector<uint8_t>& p, int64_t rows, int64_t cols, int64_t r) {
  float s;
  std::memcpy(&s, &p[(rows * cols + 15) / 16 * 16 + 4 * r], 4);
  return s;
}

// The value every form stores: (activation scale x weight scale) x exact integer sum.
float want(const std::vector<uint8_t>& act, int64_t tokens, const std::vector<uint8_t>& w, int64_t rows,
           int64_t k, int64_t t, int64_t r) {
  int sum = 0;
  for (int64_t j = 0; j < k; ++j)
    sum += static_cast<int8_t>(act[t * k + j]) * static_cast<int8_t>(w[r * k + j]);
  return scale_at(act, tokens, k, t) * scale_at(w, rows, k, r) * static_cast<float>(sum);
}

struct GemmCase {
  const char* card;
  int64_t tokens;
  std::vector<int64_t> rows;
  int64_t k;
  bool workspace;
  int cfg, splits, sk_head, sk_ctas;
  bool persistent;
};

TEST(I8Gemm, EveryFormEqualsTheIntegerReference) {
  const GemmCase cases[] = {
      {"5090:sm8", 5, {128}, 96, false, -1, 1, 0, 0, false},        // the few-token form
      {"5090:sm8", 20, {128}, 1024, true, 0, 4, 0, 0, false},       // split-K of the 32-token tile
      {"5090:sm8", 20, {128}, 1024, false, 0, 1, 0, 0, false},      // plain
      {"5090:sm4", 40, {128, 256}, 256, false, 1, 1, 0, 0, false},  // two segments in one tile space
      {"5090:sm2", 128, {256}, 512, true, 2, 2, 0, 0, false},       // split-K of the wide tile
      {"5090:sm2", 130, {128}, 256, false, 3, 1, 0, 0, false},      // the narrow tile
      {"5090:sm1", 192, {384}, 256, false, 2, 1, 0, 0, true},       // persistent; a half-empty 256-row tile
      {"5090:sm11", 1472, {256}, 1024, true, 2, 1, 11, 8, false},   // stream-K tail
  };
  for (const auto& gc : cases) {
    card(gc.card);
    std::mt19937 g(static_cast<unsigned>(gc.tokens + gc.k));
    const auto act = plane(gc.tokens, gc.k, g);
    Dev<uint8_t> actd(act);
    std::vector<std::vector<uint8_t>> ws;
    std::vector<std::unique_ptr<Dev<uint8_t>>> wd;
    std::vector<std::unique_ptr<Dev<float>>> outs;
    std::vector<i8::I8Segment> segs;
    for (int64_t rows : gc.rows) {
      ws.push_back(plane(rows, gc.k, g));
      wd.push_back(std::make_unique<Dev<uint8_t>>(ws.back()));
      outs.push_back(std::make_unique<Dev<float>>(static_cast<size_t>(gc.tokens * (rows + 2)), -9.f));
      i8::I8Segment s;
      s.weight = reinterpret_cast<const int8_t*>(wd.back()->p);
      s.rows = rows;
      s.out = outs.back()->p;
      s.ld = rows + 2;  // a stride above the row count: the two extra columns stay untouched
      segs.push_back(s);
    }
    const int64_t wbytes = 64 << 20;
    Dev<uint8_t> work(gc.workspace ? wbytes : 16);
    i8::i8_gemm(segs.data(), static_cast<int>(segs.size()), gc.k, actd.p, gc.tokens, i8::kOutF32, nullptr,
                gc.workspace ? work.p : nullptr, gc.workspace ? wbytes : 0);
    const auto info = i8::i8_last_launch();
    const std::string what = std::string(gc.card) + " tokens " + std::to_string(gc.tokens);
    EXPECT_EQ(info.cfg, gc.cfg) << what;
    EXPECT_EQ(info.splits, gc.splits) << what;
    EXPECT_EQ(info.sk_head, gc.sk_head) << what;
    EXPECT_EQ(info.sk_ctas, gc.sk_ctas) << what;
    EXPECT_EQ(info.persistent, gc.persistent) << what;
    for (size_t i = 0; i < segs.size(); ++i) {
      const auto out = outs[i]->get();
      int bad = 0;
      for (int64_t t = 0; t < gc.tokens; ++t)
        for (int64_t r = 0; r < segs[i].rows + 2; ++r) {
          const float got = out[t * segs[i].ld + r];
          const float w = r < segs[i].rows ? want(act, gc.tokens, ws[i], segs[i].rows, gc.k, t, r) : -9.f;
          if (got != w && bad++ < 3)
            ADD_FAILURE() << what << " segment " << i << " token " << t << " row " << r;
        }
    }
  }
}

TEST(I8Gemm, OutputKindsAndRowMaps) {
  card("5090:sm8");
  std::mt19937 g(2);
  const int64_t k = 64, rows = 8, tokens = 3;
  const auto act = plane(tokens, k, g);
  const auto w = plane(rows, k, g);
  Dev<uint8_t> actd(act), wd(w);
  // A row map selecting rows 5, 0, 5 with the weight's own scales passed explicitly.
  const std::vector<int32_t> map = {5, 0, 5};
  Dev<int32_t> mapd(map);
  Dev<float> out(tokens * 3, 1.5f);
  i8::I8Segment s;
  s.weight = reinterpret_cast<const int8_t*>(wd.p);
  s.rows = 3;
  s.out = out.p;
  s.ld = 3;
  s.scales = reinterpret_cast<const float*>(static_cast<const uint8_t*>(i8::i8_plane_scales(wd.p, rows, k)));
  s.row_map = mapd.p;
  i8::i8_gemv(&s, 1, k, actd.p, tokens, i8::kOutAddF32, nullptr);
  const auto o = out.get();
  for (int64_t t = 0; t < tokens; ++t)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(o[t * 3 + j], 1.5f + want(act, tokens, w, rows, k, t, map[j]));
  EXPECT_EQ(i8::i8_last_launch().gemv_n, 4);
  // BF16 output, null scales: the plane's own.
  Dev<uint16_t> ob(tokens * rows, 0);
  s.rows = rows;
  s.out = ob.p;
  s.ld = rows;
  s.scales = nullptr;
  s.row_map = nullptr;
  i8::i8_gemm(&s, 1, k, actd.p, tokens, i8::kOutBf16, nullptr, nullptr, 0);
  const auto b = ob.get();
  for (int64_t t = 0; t < tokens; ++t)
    for (int64_t r = 0; r < rows; ++r) {
      const __nv_bfloat16 e = __float2bfloat16_rn(want(act, tokens, w, rows, k, t, r));
      uint16_t eb;
      std::memcpy(&eb, &e, 2);
      EXPECT_EQ(b[t * rows + r], eb);
    }
}

TEST(I8Gemm, Refusals) {
  card("5090:sm8");
  Dev<uint8_t> buf(1 << 16);
  i8::I8Segment s;
  s.weight = reinterpret_cast<const int8_t*>(buf.p);
  s.rows = 128;
  s.out = buf.p;
  s.ld = 128;
  const int32_t* map = reinterpret_cast<const int32_t*>(buf.p);
  // Nothing to do: no launch, no refusal.
  i8::i8_gemm(&s, 1, 48, buf.p, 0, 0, nullptr, nullptr, 0);
  i8::i8_gemm(&s, 0, 48, buf.p, 9, 0, nullptr, nullptr, 0);
  EXPECT_EXIT(i8::i8_gemm(&s, 1, 48, buf.p, 9, 0, nullptr, nullptr, 0), ::testing::ExitedWithCode(1),
              "i8 gemm: 1 segments of 48 columns");
  i8::I8Segment six[6] = {s, s, s, s, s, s};
  EXPECT_EXIT(i8::i8_gemm(six, 6, 128, buf.p, 9, 0, nullptr, nullptr, 0), ::testing::ExitedWithCode(1),
              "i8 gemm: 6 segments of 128 columns");
  EXPECT_EXIT(i8::i8_gemm(six, 6, 128, buf.p, 8, 0, nullptr, nullptr, 0), ::testing::ExitedWithCode(1),
              "i8 gemv: 6 segments of 128 columns, 8 tokens");
  i8::I8Segment bad = s;
  bad.rows = 192;
  EXPECT_EXIT(i8::i8_gemm(&bad, 1, 128, buf.p, 9, 0, nullptr, nullptr, 0), ::testing::ExitedWithCode(1),
              "i8 gemm: segment 0: \\[192 x 128\\] matrix, ld 128, 9 tokens");
  i8::I8Segment two[2] = {s, s};
  two[1].ld = 255;
  EXPECT_EXIT(i8::i8_gemm(two, 2, 128, buf.p, 9, 0, nullptr, nullptr, 0), ::testing::ExitedWithCode(1),
              "i8 gemm: segment 1: \\[128 x 128\\] matrix, ld 255, 9 tokens");
  bad = s;
  bad.out = buf.p + 4;
  EXPECT_EXIT(i8::i8_gemm(&bad, 1, 128, buf.p, 9, 0, nullptr, nullptr, 0), ::testing::ExitedWithCode(1),
              "i8 gemm: segment 0");
  bad = s;
  bad.row_map = map;
  EXPECT_EXIT(i8::i8_gemm(&bad, 1, 128, buf.p, 9, 0, nullptr, nullptr, 0), ::testing::ExitedWithCode(1),
              "i8 gemm: a row map over 9 tokens \\(the few-token form only\\)");
  EXPECT_EXIT(i8::i8_gemv(&bad, 1, 128, buf.p, 2, 0, nullptr), ::testing::ExitedWithCode(1),
              "i8 gemv: a row map takes the weight's own scales");
  EXPECT_EXIT(i8::i8_gemm(&s, 1, 128, buf.p + 8, 9, 0, nullptr, nullptr, 0), ::testing::ExitedWithCode(1),
              "i8 gemm: tensor map for a \\[9 x 128\\] matrix");
}

// The schedule's worked examples on a 170-SM card (host arithmetic only).
TEST(I8Schedule, Examples) {
  card("5090:sm170");
  int dummy;
  auto sched = [&](int64_t tokens, int64_t rows, int64_t k, bool ws) {
    i8::I8Shape s;
    s.tokens = tokens;
    s.k = k;
    s.rows = &rows;
    s.nseg = 1;
    s.workspace = ws ? &dummy : nullptr;
    s.workspace_bytes = ws ? (int64_t{1} << 40) : 0;
    return i8::i8_schedule(s);
  };
  auto a = sched(20, 4096, 4096, true);
  EXPECT_EQ(a.cfg, 0);
  EXPECT_EQ(a.splits, 4);
  a = sched(512, 4096, 4096, true);
  EXPECT_EQ(a.cfg, 2);
  EXPECT_EQ(a.splits, 2);
  a = sched(512, 4096, 4096, false);
  EXPECT_EQ(a.cfg, 3);
  EXPECT_EQ(a.splits, 1);
  a = sched(2048, 4096, 4096, true);
  EXPECT_EQ(a.cfg, 2);
  EXPECT_TRUE(a.persistent);
  EXPECT_EQ(a.plan.ctas, 0);
  a = sched(2048, 6144, 2048, true);
  EXPECT_EQ(a.cfg, 2);
  EXPECT_EQ(a.plan.head, 14);
  EXPECT_EQ(a.plan.ctas, 170);
  a = sched(100, 1024, 8192, true);
  EXPECT_EQ(a.cfg, 1);
  EXPECT_EQ(a.splits, 8);
  // K = 256 never splits; K = 512 at most twice; no workspace: never split.
  EXPECT_EQ(sched(20, 4096, 256, true).splits, 1);
  EXPECT_LE(sched(20, 4096, 512, true).splits, 2);
  EXPECT_EQ(sched(20, 4096, 4096, false).splits, 1);
  // Two segments never take stream-K.
  int64_t rows2[2] = {6144, 128};
  i8::I8Shape s;
  s.tokens = 2048;
  s.k = 2048;
  s.rows = rows2;
  s.nseg = 2;
  s.workspace = &dummy;
  s.workspace_bytes = int64_t{1} << 40;
  EXPECT_EQ(i8::i8_schedule(s).plan.ctas, 0);
}

TEST(I8Schedule, RasterGroup) {
  unsetenv("TREVIK_I8_RASTER");
  card("5090:sm170");
  // The default card's L2 decides: 4 token tiles a group at 64 MiB or more, tokens fastest below.
  int l2 = 0;
  cudaDeviceGetAttribute(&l2, cudaDevAttrL2CacheSize, 0);
  EXPECT_EQ(i8::i8_raster(9), l2 >= (64 << 20) ? 4 : 9);
  setenv("TREVIK_I8_RASTER", "2", 1);
  card("5090:sm170");
  EXPECT_EQ(i8::i8_raster(9), 2);
  EXPECT_EQ(i8::i8_raster(1), 1);
  setenv("TREVIK_I8_RASTER", "abc", 1);
  card("5090:sm170");
  EXPECT_EQ(i8::i8_raster(9), 9);
  unsetenv("TREVIK_I8_RASTER");
}

TEST(I8Quantize, ScalesCodesAndRefusals) {
  card("5090:sm8");
  // Row 0: largest magnitude 254 -> scale 2; row 1: zeros; ld 12 > values 8 skips elements.
  std::vector<float> src = {254, -254, 3, 1, 0.9f, -7, 100, 2, 55, 55, 55, 55,  //
                            0,   0,    0, 0, 0,    0,  0,   0, 55, 55, 55, 55};
  Dev<float> s(src);
  Dev<uint8_t> p(i8::i8_plane_bytes(2, 8), 0xAA);
  i8::i8_quantize(s.p, 0, 2, 8, 12, p.p, nullptr);
  const auto out = p.get();
  EXPECT_EQ(static_cast<int8_t>(out[0]), 127);
  EXPECT_EQ(static_cast<int8_t>(out[1]), -127);
  EXPECT_EQ(static_cast<int8_t>(out[2]), 2);  // 1.5 rounds to even
  EXPECT_EQ(static_cast<int8_t>(out[4]), 0);  // 0.45
  EXPECT_EQ(static_cast<int8_t>(out[6]), 50);
  EXPECT_EQ(scale_at(out, 2, 8, 0), 2.f);
  EXPECT_EQ(scale_at(out, 2, 8, 1), 0.f);
  for (int i = 8; i < 16; ++i) EXPECT_EQ(out[i], 0);
  // BF16 (any type but 0 and 1): 2.0 and -1.0.
  const std::vector<uint16_t> bf = {0x4000, 0xBF80, 0, 0};
  Dev<uint16_t> b(bf);
  Dev<uint8_t> q(i8::i8_plane_bytes(1, 4), 0);
  i8::i8_quantize(b.p, 5, 1, 4, 4, q.p, nullptr);
  const auto qo = q.get();
  EXPECT_EQ(static_cast<int8_t>(qo[0]), 127);
  EXPECT_EQ(static_cast<int8_t>(qo[1]), -64);  // -63.5 to even
  i8::i8_quantize(b.p, 0, 0, 4, 4, q.p, nullptr);
  EXPECT_EXIT(i8::i8_quantize(s.p, 0, 1, 6, 8, p.p, nullptr), ::testing::ExitedWithCode(1),
              "i8 gemm: rows of 6 values \\(ld 8\\)");
  EXPECT_EXIT(i8::i8_quantize(s.p, 0, 1, 8, 10, p.p, nullptr), ::testing::ExitedWithCode(1),
              "i8 gemm: rows of 8 values \\(ld 10\\)");
}

}  // namespace
