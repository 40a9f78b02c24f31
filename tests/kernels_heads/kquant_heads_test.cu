// Q6_K, Q5_K and Q8_0 heads: exact products against a double model, the proxy packers against a
// CPU model of the quantizer, the proxy scores and top-1 against models of their rules, the Q5_K
// top-1 head, and the Q4_0 copy against the reference quantizer.
#include <algorithm>

#include "heads_common.h"
#include "kernels/cpu/block_format.h"
#include "kernels/heads/kquant_heads.h"
#include "../support/device_vector.h"

namespace tk = trevik::kernels;
namespace cpu = trevik::kernels::cpu;
using heads_test::card;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;

namespace {

struct Rows {
  int type, n_in, n_out;
  std::vector<uint8_t> bytes;
  std::vector<float> values;  // the reference decode
};

// Rows of `type` from random values; rows listed in `lean` lean towards `towards`.
Rows make_rows(int type, int n_in, int n_out, std::mt19937& g, const std::vector<float>& towards = {},
               const std::vector<int>& lean = {}) {
  Rows r{type, n_in, n_out, {}, {}};
  const auto* f = cpu::block_format(type);
  const size_t rb = cpu::block_row_bytes(type, n_in);
  r.bytes.resize(rb * n_out);
  r.values.resize(static_cast<size_t>(n_in) * n_out);
  std::normal_distribution<float> nd(0.f, 0.02f);
  std::vector<float> v(n_in);
  for (int i = 0; i < n_out; ++i) {
    const bool l = std::find(lean.begin(), lean.end(), i) != lean.end();
    for (int k = 0; k < n_in; ++k) v[k] = nd(g) + (l ? 0.01f * towards[k] : 0.f);
    f->from_float(v.data(), &r.bytes[rb * i], n_in);
    f->to_float(&r.bytes[rb * i], &r.values[static_cast<size_t>(n_in) * i], n_in);
  }
  return r;
}

std::vector<float> dequant_columns(const std::vector<uint8_t>& x, int n_in, int ncols) {
  std::vector<float> out(static_cast<size_t>(n_in) * ncols);
  for (size_t b = 0; b < out.size() / 32; ++b) {
    const float d = heads_test::half_value(&x[36 * b]);
    for (int j = 0; j < 32; ++j) out[32 * b + j] = d * static_cast<int8_t>(x[36 * b + 4 + j]);
  }
  return out;
}

void expect_exact(const Rows& r, const std::vector<uint8_t>& x, int ncols, const std::vector<float>& got,
                  const char* what) {
  const auto xv = dequant_columns(x, r.n_in, ncols);
  for (int c = 0; c < ncols; ++c)
    for (int i = 0; i < r.n_out; ++i) {
      double s = 0, m = 0;
      for (int k = 0; k < r.n_in; ++k) {
        const double t = static_cast<double>(r.values[static_cast<size_t>(i) * r.n_in + k]) * xv[static_cast<size_t>(c) * r.n_in + k];
        s += t;
        m += std::fabs(t);
      }
      ASSERT_NEAR(got[static_cast<size_t>(c) * r.n_out + i], s, 1e-5 * std::max(1.0, m))
          << what << " width " << r.n_in << " row " << i << " column " << c;
    }
}

// CPU model of the proxy quantizer of one group (the rule written out again).
float model_quantize(const float* v, uint32_t (&w)[2]) {
  auto rh = [](float f) { return __half2float(__float2half(f)); };
  float a = 1e-9f;
  for (int j = 0; j < 32; ++j) a = std::max(a, std::fabs(v[j]));
  const float s0 = a / 1.5f;
  float best = 0, best_e = 0;
  for (int k = 0; k < 6; ++k) {
    const float s = rh(s0 * (1.f - 0.1f * static_cast<float>(k)));
    float e = 0;
    for (int j = 0; j < 32; ++j) {
      const float c = std::min(std::max(std::floor(v[j] / s + 2.f), 0.f), 3.f);
      const float dd = s * (c - 1.5f) - v[j];
      e += dd * dd;
    }
    if (k == 0 || e < best_e) {
      best_e = e;
      best = s;
    }
  }
  w[0] = w[1] = 0;
  float A = 0, B = 0;
  for (int j = 0; j < 32; ++j) {
    const float c = std::min(std::max(std::floor(v[j] / best + 2.f), 0.f), 3.f);
    const int k = j % 16;
    w[j / 16] |= static_cast<uint32_t>(c) << (8 * (k % 4) + 2 * (k / 4));
    A += v[j] * v[j];
    B += v[j] * best * (c - 1.5f);
  }
  return B > 0 ? rh(best * std::sqrt(A / B)) : best;
}

// The proxy of proxy rows first..first+count-1 (head row map[r] when a map is given).
std::vector<uint8_t> model_proxy(const Rows& r, int first, int count, int sized, const std::vector<int32_t>& map) {
  const int P = (sized + 31) / 32;
  std::vector<uint8_t> out(tk::q5k_proxy_bytes(sized), 0);
  for (int pr = first; pr < first + count; ++pr) {
    const int hr = map.empty() ? pr : map[pr];
    for (int g = 0; g < 80; ++g) {
      uint32_t w[2];
      const float s = model_quantize(&r.values[static_cast<size_t>(hr) * 2560 + 32 * g], w);
      const size_t tile = static_cast<size_t>(pr / 32) * 40 + g / 2;
      std::memcpy(&out[tile * 512 + (pr % 32) * 16 + (g % 2) * 8], w, 8);
      const uint16_t hb = heads_test::half_bits(s);
      std::memcpy(&out[static_cast<size_t>(P) * 20480 + tile * 128 + (pr % 32) * 4 + 2 * (g % 2)], &hb, 2);
    }
  }
  return out;
}

std::vector<float> exact_logits(const Rows& r, const Dev<uint8_t>& rows, const Dev<uint8_t>& x) {
  Dev<float> out(r.n_out, 0.f);
  if (r.type == cpu::type_id::Q6_K) {
    tk::q6k_head_mmvq(rows.p, x.p, out.p, r.n_in, r.n_out, 1, nullptr);
  } else if (r.type == cpu::type_id::Q5_K) {
    tk::q5k_head_mmvq(rows.p, x.p, out.p, r.n_in, r.n_out, 1, nullptr);
  } else {
    std::vector<int32_t> all(r.n_out);
    for (int i = 0; i < r.n_out; ++i) all[i] = i;
    Dev<int32_t> list(all);
    tk::q80_mmvq_rows(rows.p, list.p, x.p, out.p, r.n_in, r.n_out, nullptr);
  }
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  return out.get();
}

}  // namespace

TEST(KquantHeads, ExactHeadsMatchADoubleModel) {
  card("");
  struct Case {
    int type, n_in, ncols;
  };
  for (const Case k : {Case{cpu::type_id::Q6_K, 2560, 1}, Case{cpu::type_id::Q6_K, 2560, 8},
                       Case{cpu::type_id::Q5_K, 2560, 3}, Case{cpu::type_id::Q5_K, 2048, 2},
                       Case{cpu::type_id::Q5_K, 4096, 1}}) {
    std::mt19937 g(k.type * 100 + k.ncols);
    const Rows r = make_rows(k.type, k.n_in, 21, g);
    const auto x = heads_test::random_columns(k.n_in, k.ncols, g);
    Dev<uint8_t> rows(r.bytes), dx(x);
    Dev<float> logits(static_cast<size_t>(r.n_out) * k.ncols, 0.f);
    if (k.type == cpu::type_id::Q6_K)
      tk::q6k_head_mmvq(rows.p, dx.p, logits.p, k.n_in, r.n_out, k.ncols, nullptr);
    else
      tk::q5k_head_mmvq(rows.p, dx.p, logits.p, k.n_in, r.n_out, k.ncols, nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    expect_exact(r, x, k.ncols, logits.get(), k.type == cpu::type_id::Q6_K ? "Q6_K" : "Q5_K");
  }
}

TEST(KquantHeads, Q80RowListScoresEachListedRow) {
  card("");
  std::mt19937 g(3);
  const Rows r = make_rows(cpu::type_id::Q8_0, 2560, 12, g);
  const auto x = heads_test::random_columns(2560, 1, g);
  Dev<uint8_t> rows(r.bytes), dx(x);
  const std::vector<int32_t> list = {7, -1, 11, 0, 7, 3, 2, 9, 1};  // -1 reads row 0
  Dev<int32_t> dl(list);
  Dev<float> out(list.size(), 0.f);
  tk::q80_mmvq_rows(rows.p, dl.p, dx.p, out.p, 2560, static_cast<int>(list.size()), nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const auto all = exact_logits(r, rows, dx);
  expect_exact(r, x, 1, all, "Q8_0 rows");
  const auto got = out.get();
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(got[i], all[std::max(list[i], 0)]) << i;
  EXPECT_EXIT(tk::q80_mmvq_rows(rows.p, dl.p, dx.p, out.p, 2048, 1, nullptr), testing::ExitedWithCode(1),
              "q80_mmvq_rows: unsupported shape \\(n_in 2048, n_out 1\\)");
}

TEST(KquantHeads, ProxyPackersMatchTheQuantizerModel) {
  card("");
  struct Case {
    int type;
    bool mapped;
  };
  for (const Case k : {Case{cpu::type_id::Q6_K, true}, Case{cpu::type_id::Q5_K, false}, Case{cpu::type_id::Q8_0, true},
                       Case{cpu::type_id::Q8_0, false}}) {
    std::mt19937 g(k.type + 9 * k.mapped);
    const Rows r = make_rows(k.type, 2560, 70, g);
    // A group of equal values: every code 3 and the scale the magnitude / 1.5.
    std::vector<int32_t> map;
    if (k.mapped)
      for (int i = 0; i < 70; ++i) map.push_back((i * 17) % 70);
    Dev<uint8_t> rows(r.bytes);
    Dev<int32_t> dmap(map.empty() ? std::vector<int32_t>{0} : map);
    const int sized = 70, first = 5, count = 50;
    Dev<uint8_t> proxy(tk::q5k_proxy_bytes(sized), 0);
    if (k.type == cpu::type_id::Q6_K)
      tk::q6k_proxy_pack(rows.p, first, count, proxy.p, sized, nullptr, dmap.p);
    else if (k.type == cpu::type_id::Q5_K)
      tk::q5k_proxy_pack(rows.p, first, count, proxy.p, sized, nullptr);
    else
      tk::q80_proxy_pack(rows.p, first, count, proxy.p, sized, nullptr, k.mapped ? dmap.p : nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(proxy.get(), model_proxy(r, first, count, sized, map)) << k.type << " mapped " << k.mapped;
  }
  // Equal non-zero values: codes 3 (0 for negative values), scale |v| / 1.5 up to fp16 rounding.
  for (const float v : {0.75f, -0.3f}) {
    float vals[32];
    std::fill(vals, vals + 32, v);
    uint32_t w[2];
    const float s = model_quantize(vals, w);
    EXPECT_EQ(w[0], v > 0 ? 0xffffffffu : 0u);
    EXPECT_NEAR(s, std::fabs(v) / 1.5f, std::fabs(v) / 1.5f * 1e-3);
  }
}

TEST(KquantHeads, ProxyTop1ReturnsTheBestCandidateAndItsProbability) {
  card("");
  struct Case {
    int type;
    int R;
    bool all_excluded;
  };
  for (const Case k : {Case{cpu::type_id::Q6_K, 301, false}, Case{cpu::type_id::Q5_K, 250, false},
                       Case{cpu::type_id::Q8_0, 333, false}, Case{cpu::type_id::Q8_0, 40, true}}) {
    std::mt19937 g(k.type * 7 + k.R);
    std::vector<float> xv;
    const auto x = heads_test::random_columns(2560, 1, g, &xv);
    const Rows r = make_rows(k.type, 2560, k.R, g, xv, {k.R - 1, 17, 100 % k.R, 5});
    std::vector<int32_t> map(k.R);
    for (int i = 0; i < k.R; ++i) map[i] = k.all_excluded || i % 11 == 4 ? -1 : 1000 + i;
    if (!k.all_excluded) map[5] = -1;  // a leaning row that can never win
    Dev<uint8_t> rows(r.bytes), dx(x), proxy(tk::q5k_proxy_bytes(k.R), 0), scratch(tk::q5k_proxy_aux_bytes(k.R), 0);
    Dev<int32_t> dmap(map), id(1, -7);
    Dev<float> prob(1, -1.f);
    bool ok = false;
    if (k.type == cpu::type_id::Q6_K) {
      tk::q6k_proxy_pack(rows.p, 0, k.R, proxy.p, k.R, nullptr);
      ok = tk::q6k_proxy_top1(proxy.p, rows.p, dx.p, k.R, k.R, dmap.p, id.p, prob.p, scratch.p, nullptr);
    } else if (k.type == cpu::type_id::Q5_K) {
      tk::q5k_proxy_pack(rows.p, 0, k.R, proxy.p, k.R, nullptr);
      ok = tk::q5k_proxy_top1(proxy.p, rows.p, dx.p, k.R, k.R, dmap.p, id.p, prob.p, scratch.p, nullptr);
    } else {
      tk::q80_proxy_pack(rows.p, 0, k.R, proxy.p, k.R, nullptr);
      ok = tk::q80_proxy_top1(proxy.p, rows.p, dx.p, k.R, k.R, dmap.p, id.p, prob.p, scratch.p, nullptr);
    }
    ASSERT_TRUE(ok);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    if (k.all_excluded) {
      EXPECT_EQ(id.get()[0], 0);
      EXPECT_EQ(prob.get()[0], 1.f);
      continue;
    }
    // The candidates the score pass left, checked against the exact rule of the final step.
    const auto exact = exact_logits(r, rows, dx);
    const int P = (k.R + 31) / 32;
    const auto sc = scratch.get();
    std::vector<std::pair<float, int>> cand;
    float M = -INFINITY;
    for (int i = 0; i < 4 * P; ++i) {
      float s;
      int32_t row;
      std::memcpy(&s, &sc[8 * i], 4);
      std::memcpy(&row, &sc[8 * i + 4], 4);
      if (s != -INFINITY) {
        ASSERT_LT(row, k.R);
        ASSERT_GE(map[row], 0) << "an excluded row was listed";
        cand.push_back({s, row});
        M = std::max(M, s);
      }
    }
    std::vector<std::pair<float, int>> kept;
    for (auto& c : cand)
      if (c.first >= M - 5.f) kept.push_back(c);
    std::sort(kept.begin(), kept.end(), [](auto a, auto b) { return a.first > b.first || (a.first == b.first && a.second < b.second); });
    if (kept.size() > 64) kept.resize(64);
    int win = -1;
    for (auto& c : kept)
      if (win < 0 || exact[c.second] > exact[win] || (exact[c.second] == exact[win] && c.second < win)) win = c.second;
    const float xs = exact[win];
    double Z = 0;
    for (int p = 0; p < P; ++p) {
      float m, s;
      std::memcpy(&m, &sc[32 * P + 8 * p], 4);
      std::memcpy(&s, &sc[32 * P + 8 * p + 4], 4);
      if (s > 0) Z += s * std::exp(static_cast<double>(m) - xs);
    }
    for (auto& c : kept) Z += std::exp(static_cast<double>(exact[c.second]) - xs) - std::exp(static_cast<double>(c.first) - xs);
    Z = std::max(Z, 1.0);
    EXPECT_EQ(id.get()[0], map[win]) << k.type;
    EXPECT_NEAR(prob.get()[0], 1.0 / Z, 1e-5) << k.type;
    // The proxy must point near the truth: the leaning rows hold the best exact logits.
    int best = 0;
    for (int i = 0; i < k.R; ++i)
      if (map[i] >= 0 && exact[i] > exact[best]) best = i;
    EXPECT_EQ(win, best) << "the proxy lost the best row";
  }
}

TEST(KquantHeads, ProxyTop1RefusesBadShapes) {
  card("");
  Dev<uint8_t> buf(64, 0);
  Dev<int32_t> id(1, 0);
  Dev<float> prob(1, 0.f);
  EXPECT_FALSE(tk::q80_proxy_top1(buf.p, buf.p, buf.p, 0, 10, nullptr, id.p, prob.p, buf.p, nullptr));
  EXPECT_FALSE(tk::q80_proxy_top1(buf.p, buf.p, buf.p, 20, 10, nullptr, id.p, prob.p, buf.p, nullptr));
  EXPECT_FALSE(tk::q6k_proxy_top1(buf.p, buf.p, buf.p, 5, 10, nullptr, id.p, prob.p, nullptr, nullptr));
  EXPECT_FALSE(tk::q5k_proxy_top1(nullptr, buf.p, buf.p, 5, 10, nullptr, id.p, prob.p, buf.p, nullptr));
}

TEST(KquantHeads, Q5kTop1FindsTheBestRowAndItsProbability) {
  struct Case {
    const char* card;
    int n_out;
    bool all_excluded;
  };
  for (const Case k : {Case{"", 203, false}, Case{"5090:sm170", 1500, false}, Case{"", 40, true}}) {
    card(k.card);
    std::mt19937 g(k.n_out);
    std::vector<float> xv;
    const auto x = heads_test::random_columns(2560, 1, g, &xv);
    Rows r = make_rows(cpu::type_id::Q5_K, 2560, k.n_out, g, xv, {k.n_out - 2, 9});
    // Row 9 is copied to the last row: equal best logits in different blocks, the lower row wins.
    std::copy(r.bytes.begin() + 9 * 1760, r.bytes.begin() + 10 * 1760, r.bytes.end() - 1760);
    std::vector<int32_t> map(k.n_out);
    for (int i = 0; i < k.n_out; ++i) map[i] = k.all_excluded || i == k.n_out - 2 ? -1 : 50000 + i;
    Dev<uint8_t> rows(r.bytes), dx(x), scratch(tk::q5k_top1_scratch_bytes(), 0);
    Dev<int32_t> dmap(map), id(1, -3);
    Dev<float> logits(k.n_out, 0.f), prob(1, 0.f);
    ASSERT_TRUE(tk::q5k_head_top1(rows.p, dx.p, logits.p, 2560, k.n_out, dmap.p, id.p, prob.p, scratch.p, nullptr));
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    r.values.clear();
    const auto exact = exact_logits(r, rows, dx);
    const auto got = logits.get();
    int best = -1;
    double M = -INFINITY;
    for (int i = 0; i < k.n_out; ++i) {
      if (map[i] < 0) {
        EXPECT_EQ(got[i], -INFINITY) << i;
        continue;
      }
      EXPECT_EQ(got[i], exact[i]) << i;
      if (exact[i] > M) {
        M = exact[i];
        best = i;
      }
    }
    if (k.all_excluded) {
      EXPECT_EQ(id.get()[0], 0);
      EXPECT_EQ(prob.get()[0], 1.f);
    } else {
      double Z = 0;
      for (int i = 0; i < k.n_out; ++i)
        if (map[i] >= 0) Z += std::exp(static_cast<double>(exact[i]) - M);
      EXPECT_EQ(best, 9);
      EXPECT_EQ(id.get()[0], map[best]);
      EXPECT_NEAR(prob.get()[0], 1.0 / Z, 1e-5);
    }
    const auto s = scratch.get();
    uint32_t done;
    std::memcpy(&done, &s[49152], 4);
    EXPECT_EQ(done, 0u);
  }
  Dev<float> l(4, 1.f);
  Dev<int32_t> m(std::vector<int32_t>{3, -1, 0, -5});
  tk::q5k_mask_unmapped(l.p, m.p, 4, nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(l.get(), (std::vector<float>{1.f, -INFINITY, 1.f, -INFINITY}));
}

TEST(KquantHeads, Q40CopyEqualsTheReferenceQuantizer) {
  card("");
  std::mt19937 g(8);
  const Rows r = make_rows(cpu::type_id::Q8_0, 256, 4, g);
  auto blocks = r.bytes;
  // A block of zeros, and a block whose largest magnitude is negative.
  std::fill(blocks.begin(), blocks.begin() + 34, 0);
  blocks[34 + 2 + 5] = static_cast<uint8_t>(-127);
  const int n = static_cast<int>(blocks.size() / 34);
  Dev<uint8_t> src(blocks), dst(static_cast<size_t>(n) * 18, 0xee);
  tk::q80_to_q40(src.p, dst.p, n, nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<float> v(static_cast<size_t>(n) * 32);
  cpu::block_format(cpu::type_id::Q8_0)->to_float(blocks.data(), v.data(), static_cast<int64_t>(v.size()));
  // The published reference Q4_0 quantizer: the value of largest magnitude (its sign kept, the
  // first one on ties) over -8 is the scale; each value becomes min(15, trunc(v / d + 8.5)).
  std::vector<uint8_t> want(static_cast<size_t>(n) * 18);
  for (int b = 0; b < n; ++b) {
    const float* x = &v[32 * b];
    float amax = 0, m = 0;
    for (int j = 0; j < 32; ++j)
      if (amax < std::fabs(x[j])) {
        amax = std::fabs(x[j]);
        m = x[j];
      }
    const float d = m / -8.f, id = d != 0.f ? 1.f / d : 0.f;
    const uint16_t hb = heads_test::half_bits(d);
    std::memcpy(&want[18 * b], &hb, 2);
    for (int j = 0; j < 16; ++j) {
      const int lo = std::min(15, static_cast<int>(static_cast<int8_t>(x[j] * id + 8.5f)));
      const int hi = std::min(15, static_cast<int>(static_cast<int8_t>(x[j + 16] * id + 8.5f)));
      want[18 * b + 2 + j] = static_cast<uint8_t>(lo | hi << 4);
    }
  }
  const auto got = dst.get();
  EXPECT_EQ(got, want);
  EXPECT_EQ(heads_test::half_value(&got[0]), 0.f);  // 0 / -8 is -0
  for (int j = 2; j < 18; ++j) EXPECT_EQ(got[j], 0x88);
  EXPECT_GT(heads_test::half_value(&got[18]), 0.f);
}

TEST(KquantHeads, ScreenedQ6kHeadRescoresEveryRowAtOrAboveTheThreshold) {
  struct Case {
    const char* card;
    int n_out, ncols;
    bool screened;  // at least 64 score blocks: a finite threshold
  };
  // Two SMs and every row listed: each rescore block fills and empties its list several times.
  for (const Case k : {Case{"", 32, 2, false}, Case{"5090:sm170", 1600, 3, true}, Case{"5090:sm2", 4096, 3, false}}) {
    card(k.card);
    std::mt19937 g(k.n_out + k.ncols);
    std::vector<float> xv;
    const auto x = heads_test::random_columns(2560, k.ncols, g, &xv);
    const Rows r = make_rows(cpu::type_id::Q6_K, 2560, k.n_out, g, xv, {3, 700 % k.n_out, 1200 % k.n_out});
    Dev<uint8_t> rows(r.bytes), dx(x), proxy(tk::q6k_proxy_bytes(k.n_out), 0xff), scratch(tk::q6k_vscratch_bytes(), 0);
    Dev<float> exact(static_cast<size_t>(k.n_out) * k.ncols, 0.f), logits(static_cast<size_t>(k.n_out) * k.ncols, 0.f);
    tk::q6k_head_mmvq(rows.p, dx.p, exact.p, 2560, k.n_out, k.ncols, nullptr);
    tk::q6k_vproxy_pack(rows.p, k.n_out, proxy.p, nullptr);
    tk::q6k_vhead(proxy.p, rows.p, dx.p, logits.p, 2560, k.n_out, k.ncols, scratch.p, nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const auto e = exact.get(), got = logits.get();
    const auto s = scratch.get();
    float thr[8];
    std::memcpy(thr, &s[32768], sizeof thr);
    int kept = 0;
    for (int c = 0; c < k.ncols; ++c) {
      if (!k.screened) {
        EXPECT_EQ(thr[c], -INFINITY);
      }
      int best = 0;
      for (int i = 0; i < k.n_out; ++i) {
        const size_t at = static_cast<size_t>(c) * k.n_out + i;
        if (e[at] > e[static_cast<size_t>(c) * k.n_out + best]) best = i;
        if (got[at] == e[at]) continue;
        ++kept;
        ASSERT_LT(got[at], thr[c]) << "row " << i << " at or above the threshold kept its proxy score";
        // A proxy score approximates the exact logit.
        EXPECT_NEAR(got[at], e[at], 0.5f * (1 + std::fabs(e[at]))) << i;
      }
      EXPECT_EQ(got[static_cast<size_t>(c) * k.n_out + best], e[static_cast<size_t>(c) * k.n_out + best]);
    }
    if (k.screened) {
      EXPECT_GT(kept, 0) << "the screen rescored every row";
    } else {
      EXPECT_EQ(kept, 0);
    }
    for (int b = 0; b < 8 * 1024 * 4; ++b) ASSERT_EQ(s[b], 0) << "histogram left behind";
  }
  // A skip word at ncols: both passes do nothing.
  card("");
  std::mt19937 g(1);
  const auto x = heads_test::random_columns(2560, 1, g);
  const Rows r = make_rows(cpu::type_id::Q6_K, 2560, 16, g);
  Dev<uint8_t> rows(r.bytes), dx(x), proxy(tk::q6k_proxy_bytes(16), 0), scratch(tk::q6k_vscratch_bytes(), 0);
  Dev<float> logits(16, 42.f);
  Dev<int32_t> skip(1, 1);
  tk::q6k_vproxy_pack(rows.p, 16, proxy.p, nullptr);
  tk::q6k_vhead(proxy.p, rows.p, dx.p, logits.p, 2560, 16, 1, scratch.p, nullptr, skip.p);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(logits.get(), std::vector<float>(16, 42.f));
  EXPECT_EXIT(tk::q6k_vproxy_pack(rows.p, 20, proxy.p, nullptr), testing::ExitedWithCode(1),
              "q6k_vproxy_pack: 20 rows \\(a positive multiple of 16\\)");
  EXPECT_EXIT(tk::q6k_vhead(proxy.p, rows.p, dx.p, logits.p, 2560, 20, 1, scratch.p, nullptr),
              testing::ExitedWithCode(1), "q6k_vhead: unsupported shape \\(n_in 2560, n_out 20, ncols 1\\)");
  // The rescore's list and eight columns of activations need 57,344 bytes of shared memory.
  const auto on_a_48k_card = [&] {
    card("5090:optin=48k");
    Dev<uint8_t> proxy48(tk::q6k_proxy_bytes(16), 0), scratch48(tk::q6k_vscratch_bytes(), 0), rows48(r.bytes), x48(x);
    Dev<float> logits48(16, 0.f);
    tk::q6k_vhead(proxy48.p, rows48.p, x48.p, logits48.p, 2560, 16, 1, scratch48.p, nullptr);
  };
  EXPECT_DEATH(on_a_48k_card(), "q6k_vhead: shared-memory opt-in failed: ");
}
