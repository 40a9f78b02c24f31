#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "kernels/native/q80_screen.h"
#include "native_common.h"

using namespace native_test;
namespace k = trevik::kernels;

namespace {

float h2f(const uint8_t* p) {
  uint16_t b;
  std::memcpy(&b, p, 2);
  __half h;
  std::memcpy(&h, &b, 2);
  return __half2float(h);
}

// A head of n Q8_0 rows of width w: random rows, plus rows `lead` that lean towards the
// activation (the activation's codes scaled by `lean`).
struct Head {
  std::vector<uint8_t> q80;
  std::vector<uint8_t> act;
};

Head make_head(int w, int n, std::mt19937& g, const std::vector<std::pair<int, float>>& lead) {
  Head h;
  h.act.resize(static_cast<size_t>(w / 32) * 36);
  std::uniform_real_distribution<float> u(-1.f, 1.f);
  std::vector<float> a(w);
  for (auto& v : a) v = u(g);
  cpu::block_format(9)->from_float(a.data(), h.act.data(), w);
  std::vector<float> row(w);
  h.q80.resize(static_cast<size_t>(n) * (w / 32) * 34);
  for (int r = 0; r < n; ++r) {
    for (int j = 0; j < w; ++j) row[j] = 0.3f * u(g);
    for (const auto& [lr, lean] : lead)
      if (lr == r)
        for (int j = 0; j < w; ++j) row[j] += lean * a[j];
    cpu::block_format(8)->from_float(row.data(), &h.q80[static_cast<size_t>(r) * (w / 32) * 34], w);
  }
  return h;
}

double exact_logit(const Head& h, int w, int r) {
  double s = 0;
  for (int b = 0; b < w / 32; ++b) {
    const uint8_t* wb = &h.q80[(static_cast<size_t>(r) * (w / 32) + b) * 34];
    const uint8_t* ab = &h.act[static_cast<size_t>(b) * 36];
    int t = 0;
    for (int i = 0; i < 32; ++i) t += static_cast<int8_t>(wb[2 + i]) * static_cast<int8_t>(ab[4 + i]);
    s += static_cast<double>(h2f(wb)) * h2f(ab) * t;
  }
  return s;
}

// The proxy score of row r read back from the packed planes.
double proxy_score(const std::vector<uint8_t>& planes, const Head& h, int w, int n, int r) {
  const int P = w / 64, groups = (n + 31) / 32, G = r / 32, rr = r % 32;
  double s = 0;
  for (int b = 0; b < w / 32; ++b) {
    const int p = b / 2, half = b & 1;
    const uint8_t* code = &planes[(static_cast<size_t>(G) * P + p) * 512 + rr * 16 + half * 8];
    const float sc = h2f(&planes[static_cast<size_t>(groups) * P * 512 +
                                 (static_cast<size_t>(G) * P + p) * 128 + rr * 4 + half * 2]);
    const uint8_t* ab = &h.act[static_cast<size_t>(b) * 36];
    for (int j = 0; j < 32; ++j) {
      uint32_t word;
      std::memcpy(&word, code + 4 * (j / 16), 4);
      const int kk = j % 16;
      const int c = (word >> (8 * (kk % 4) + 2 * (kk / 4))) & 3;
      s += sc * (c - 1.5) * h2f(ab) * static_cast<int8_t>(ab[4 + j]);
    }
  }
  return s;
}

// Rows in the Q8_0-planes layout (the test packer of the layout the header describes).
std::vector<uint8_t> to_planes_rows(const Head& h, int n) {
  const int w = 2048;
  std::vector<uint8_t> out(static_cast<size_t>(n) * 2176, 0);
  for (int r = 0; r < n; ++r) {
    uint8_t* o = &out[static_cast<size_t>(r) * 2176];
    for (int b = 0; b < w / 32; ++b) {
      const uint8_t* src = &h.q80[(static_cast<size_t>(r) * (w / 32) + b) * 34];
      o[2 * b] = src[0];
      o[2 * b + 1] = src[1];
      for (int i = 0; i < 32; ++i) {
        const int j = 32 * b + i;
        const int u = static_cast<int8_t>(src[2 + i]) + 128;
        o[128 + j / 2] |= static_cast<uint8_t>((u & 15) << (4 * (j & 1)));
        o[128 + 1024 + j / 4] |= static_cast<uint8_t>(((u >> 4) & 3) << (2 * (j & 3)));
        o[128 + 1536 + j / 4] |= static_cast<uint8_t>(((u >> 6) & 3) << (2 * (j & 3)));
      }
    }
  }
  return out;
}

struct ScreenCase {
  int width, n;
  bool planes_input;
  std::vector<std::pair<int, float>> lead;
};

TEST(Q80Screen, TopOneIsTheExactArgmaxWhenItLiesInTheBand) {
  card("5090:sm170");
  const ScreenCase cases[] = {
      {2048, 70, false, {{41, 0.6f}}},              // a clear winner; the last group is partial
      {3072, 64, false, {{3, 0.5f}, {35, 0.5f}}},   // two close leaders: rescoring decides
      {2048, 40, true, {{17, 0.5f}, {18, 0.45f}}},  // the Q8_0-planes rows
  };
  for (const auto& sc : cases) {
    std::mt19937 g(sc.width + sc.n);
    const Head h = make_head(sc.width, sc.n, g, sc.lead);
    const std::vector<uint8_t> rows = sc.planes_input ? to_planes_rows(h, sc.n) : h.q80;
    Dev<uint8_t> rd(rows), ad(h.act), planes(k::q8_planes_bytes(sc.width, sc.n)),
        scratch(static_cast<size_t>((sc.n + 31) / 32) * 40);
    Dev<int32_t> id(1, -1);
    Dev<float> logit(1), prob(1);
    k::q80_screen_pack(rd.p, sc.width, sc.n, planes.p, nullptr, sc.planes_input);
    k::q80_screen_top1(planes.p, rd.p, ad.p, sc.width, sc.n, scratch.p, id.p, nullptr, logit.p, prob.p,
                       sc.planes_input);
    const auto pl = planes.get();
    std::vector<double> proxy(sc.n), exact(sc.n);
    for (int r = 0; r < sc.n; ++r) {
      proxy[r] = proxy_score(pl, h, sc.width, sc.n, r);
      exact[r] = exact_logit(h, sc.width, r);
    }
    const int best = static_cast<int>(std::max_element(exact.begin(), exact.end()) - exact.begin());
    const double top_proxy = *std::max_element(proxy.begin(), proxy.end());
    ASSERT_GE(proxy[best], top_proxy - 5.0) << "the fixture's winner must lie in the band";
    EXPECT_EQ(id.get()[0], best) << sc.width;
    EXPECT_NEAR(logit.get()[0], exact[best], 1e-4 * std::fabs(exact[best]) + 1e-3);
    const float p = prob.get()[0];
    EXPECT_GT(p, 0.f);
    EXPECT_LE(p, 1.f);
  }
}

TEST(Q80Screen, PackedProxyFollowsTheRows) {
  card("5090:sm170");
  std::mt19937 g(4);
  Head h = make_head(2048, 33, g, {});
  // Row 32 (alone in the second group): its first block all zero.
  std::memset(&h.q80[static_cast<size_t>(32) * 64 * 34], 0, 34);
  Dev<uint8_t> rd(h.q80), planes(k::q8_planes_bytes(2048, 33));
  k::q80_screen_pack(rd.p, 2048, 33, planes.p, nullptr);
  const auto pl = planes.get();
  const int P = 32, groups = 2;
  // The zero block packs with scale 0; rows past n in the last group keep scale 0.
  EXPECT_EQ(h2f(&pl[static_cast<size_t>(groups) * P * 512 + (1 * P + 0) * 128 + 0]), 0.f);
  EXPECT_EQ(h2f(&pl[static_cast<size_t>(groups) * P * 512 + (1 * P + 0) * 128 + 4]), 0.f);
  // Every packed value is within one step of the scale from the row's value.
  for (int r = 0; r < 4; ++r)
    for (int b = 0; b < 64; ++b) {
      const uint8_t* src = &h.q80[(static_cast<size_t>(r) * 64 + b) * 34];
      const float sc = h2f(&pl[static_cast<size_t>(groups) * P * 512 + (b / 2) * 128 + r * 4 + (b & 1) * 2]);
      const uint8_t* code = &pl[static_cast<size_t>(b / 2) * 512 + r * 16 + (b & 1) * 8];
      for (int j = 0; j < 32; ++j) {
        uint32_t word;
        std::memcpy(&word, code + 4 * (j / 16), 4);
        const int c = (word >> (8 * (j % 16 % 4) + 2 * (j % 16 / 4))) & 3;
        const float v = h2f(src) * static_cast<int8_t>(src[2 + j]);
        ASSERT_LE(std::fabs(sc * (c - 1.5f) - v), 1.05f * sc) << r << " " << b << " " << j;
      }
    }
}

// 100 identical rows: all lie in the band, the 64 best (by row on equal scores) are rescored and
// the smallest row wins the tie.
TEST(Q80Screen, MoreThan64CandidatesKeepTheBest) {
  card("5090:sm170");
  std::mt19937 g(8);
  Head h = make_head(2048, 100, g, {{0, 0.4f}});
  for (int r = 1; r < 100; ++r) std::memcpy(&h.q80[static_cast<size_t>(r) * 64 * 34], h.q80.data(), 64 * 34);
  Dev<uint8_t> rd(h.q80), ad(h.act), planes(k::q8_planes_bytes(2048, 100)), scratch(4 * 40);
  Dev<int32_t> id(1, -1);
  Dev<float> logit(1), prob(1);
  k::q80_screen_pack(rd.p, 2048, 100, planes.p, nullptr);
  k::q80_screen_top1(planes.p, rd.p, ad.p, 2048, 100, scratch.p, id.p, nullptr, logit.p, prob.p);
  EXPECT_EQ(id.get()[0], 0);
  EXPECT_NEAR(logit.get()[0], exact_logit(h, 2048, 0), 1e-3);
  EXPECT_LE(prob.get()[0], 1.f);
  EXPECT_GT(prob.get()[0], 0.f);
}

// Two rows with the same Q8_0 bytes have the same exact logit: the smaller row wins, its logit is
// exact and the probability counts both rows (at most one half).
TEST(Q80Screen, EqualExactLogitsGoToTheSmallerRow) {
  card("5090:sm170");
  struct TieCase {
    int width, n;
    bool planes_input;
    int lead, copy;  // the copy's row takes the lead row's bytes
  };
  const TieCase cases[] = {
      {2048, 70, false, 41, 9},   // the copy lies before the lead, in another group
      {2048, 40, false, 3, 4},    // neighbours in one group
      {3072, 64, false, 35, 2},   // width 3072
      {3072, 33, false, 32, 31},  // the last group's only row against the first group's last
      {2048, 40, true, 17, 38},   // the Q8_0-planes rows
      {2048, 64, true, 60, 0},    // the planes rows, row 0 against the last group
  };
  for (const auto& tc : cases) {
    std::mt19937 g(tc.width * 7 + tc.lead);
    Head h = make_head(tc.width, tc.n, g, {{tc.lead, 0.6f}});
    const size_t rb = static_cast<size_t>(tc.width / 32) * 34;
    std::memcpy(&h.q80[tc.copy * rb], &h.q80[tc.lead * rb], rb);
    const std::vector<uint8_t> rows = tc.planes_input ? to_planes_rows(h, tc.n) : h.q80;
    Dev<uint8_t> rd(rows), ad(h.act), planes(k::q8_planes_bytes(tc.width, tc.n)),
        scratch(static_cast<size_t>((tc.n + 31) / 32) * 40);
    Dev<int32_t> id(1, -1);
    Dev<float> logit(1), prob(1);
    k::q80_screen_pack(rd.p, tc.width, tc.n, planes.p, nullptr, tc.planes_input);
    k::q80_screen_top1(planes.p, rd.p, ad.p, tc.width, tc.n, scratch.p, id.p, nullptr, logit.p, prob.p,
                       tc.planes_input);
    std::vector<double> exact(tc.n);
    for (int r = 0; r < tc.n; ++r) exact[r] = exact_logit(h, tc.width, r);
    const int best = static_cast<int>(std::max_element(exact.begin(), exact.end()) - exact.begin());
    ASSERT_EQ(best, std::min(tc.lead, tc.copy)) << "the fixture's pair must lead";
    EXPECT_EQ(id.get()[0], best) << tc.width << " " << tc.lead << " " << tc.copy;
    EXPECT_NEAR(logit.get()[0], exact[best], 1e-4 * std::fabs(exact[best]) + 1e-3);
    const float p = prob.get()[0];
    EXPECT_GT(p, 0.f);
    EXPECT_LE(p, 0.5f * (1.f + 1e-4f)) << "both rows of the pair count";
  }
}

// A head of no rows scores nothing: row 0, logit minus infinity, probability 1, and no launch of
// an empty grid.
TEST(Q80Screen, NoRowsAnswerRowZero) {
  card("5090:sm170");
  for (int width : {2048, 3072}) {
    std::vector<uint8_t> act(static_cast<size_t>(width / 32) * 36, 1);
    Dev<uint8_t> rd(std::vector<uint8_t>(64, 0)), ad(act), planes(64), scratch(64);
    Dev<int32_t> id(1, -1);
    Dev<float> logit(1, 7.f), prob(1, 7.f);
    k::q80_screen_pack(rd.p, width, 0, planes.p, nullptr);
    k::q80_screen_top1(planes.p, rd.p, ad.p, width, 0, scratch.p, id.p, nullptr, logit.p, prob.p);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(id.get()[0], 0);
    EXPECT_EQ(logit.get()[0], -INFINITY);
    EXPECT_EQ(prob.get()[0], 1.f);
  }
}

TEST(Q80Screen, EmptyBandAndRefusals) {
  card("5090:sm170");
  // A head of zero rows scores 0 everywhere: row 0 wins (the smaller row on equal logits).
  std::vector<uint8_t> zero(static_cast<size_t>(40) * 64 * 34, 0);
  std::vector<uint8_t> act(64 * 36, 0);
  Dev<uint8_t> rd(zero), ad(act), planes(k::q8_planes_bytes(2048, 40)), scratch(2 * 40);
  Dev<int32_t> id(1, -1);
  Dev<float> prob(1);
  k::q80_screen_pack(rd.p, 2048, 40, planes.p, nullptr);
  k::q80_screen_top1(planes.p, rd.p, ad.p, 2048, 40, scratch.p, id.p, nullptr, nullptr, prob.p);
  EXPECT_EQ(id.get()[0], 0);
  EXPECT_LE(prob.get()[0], 1.f);
  EXPECT_EXIT(k::q80_screen_pack(rd.p, 2560, 40, planes.p, nullptr), ::testing::ExitedWithCode(1),
              "q80_screen_pack: no screen for rows of 2560 values");
  EXPECT_EXIT(k::q80_screen_top1(planes.p, rd.p, ad.p, 2560, 40, scratch.p, id.p, nullptr),
              ::testing::ExitedWithCode(1), "q80_screen_top1: no screen for rows of 2560 values");
  EXPECT_EXIT(k::q80_screen_pack(rd.p, 3072, 40, planes.p, nullptr, true), ::testing::ExitedWithCode(1),
              "q80_screen_pack: no planes for rows of 3072 values");
  EXPECT_EQ(k::q8_planes_bytes(2048, 33), 2u * 32 * 640);
}

}  // namespace
