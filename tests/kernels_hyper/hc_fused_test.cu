// The persistent fused read of a window: every token of a window equals its one-token launch bit
// for bit, whatever the grid size, in place or not, through the chunked entry too; the outputs
// match a double model over the 8-bit matrices; the Q8_1 copies, the top-10 and the published
// counts; the per-card contexts and the refusals.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "../support/device_vector.h"
#include "hostcuda/testing.h"
#include "hyper_model.h"
#include "kernels/hyper/hc_fused.h"
#include "platform/device_caches.h"
#include "trevik/kernels/block_dots.h"

namespace trevik::kernels {
namespace {

using testing_support::bf16_rn;
using testing_support::bf16_value;
using testing_support::DeviceVector;
using testing_support::half_value;
using hyper_test::use_card;

uint16_t half_bits(float f) {
  const _Float16 h = static_cast<_Float16>(f);
  uint16_t b;
  std::memcpy(&b, &h, 2);
  return b;
}

std::vector<float> uniform(size_t n, uint32_t seed, float lo, float hi) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(g);
  return v;
}

std::vector<int8_t> codes(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::uniform_int_distribution<int> d(-127, 127);
  std::vector<int8_t> v(n);
  for (int8_t& c : v) c = static_cast<int8_t>(d(g));
  return v;
}

int stride_of(int cols) {
  return (cols / 32 + 7) / 8 * 8;
}

std::vector<uint16_t> scales(int rows, int cols, uint32_t seed, float top) {
  const int st = stride_of(cols);
  std::vector<uint16_t> v(static_cast<size_t>(rows) * st, 0);
  const auto r = uniform(v.size(), seed, 0.2f * top, top);
  for (int i = 0; i < rows; ++i)
    for (int g = 0; g < cols / 32; ++g) v[i * st + g] = half_bits(r[i * st + g]);
  return v;
}

// An int8-row copy: the codes followed by one float scale per row.
std::vector<int8_t> i8row(const std::vector<int8_t>& c, const std::vector<float>& row_scales) {
  std::vector<int8_t> v(c);
  v.resize(c.size() + row_scales.size() * 4);
  std::memcpy(v.data() + c.size(), row_scales.data(), row_scales.size() * 4);
  return v;
}

std::vector<uint16_t> bf16s(size_t n, uint32_t seed) {
  std::vector<uint16_t> v;
  for (float f : uniform(n, seed, -0.05f, 0.05f)) v.push_back(bf16_rn(f));
  return v;
}

struct Case {
  int W, R;
  bool router, inject, i8rows, fold_parts;
};

// Host matrices, device copies and outputs for up to 9 tokens.
struct FusedWindow {
  static constexpr int kMax = 9;
  Case c;
  int K;
  std::vector<float> in, w, prev, post_prev, parts, part_w, shared;
  std::vector<int8_t> dc, uc, ic;
  std::vector<uint16_t> ds, us, is, router, gate;
  std::vector<float> drow, urow;
  DeviceVector<float> d_in, d_out, d_w, d_prev, d_post_prev, d_parts, d_part_w, d_shared;
  DeviceVector<int8_t> d_dc, d_uc, d_ic, d_di8, d_ui8;
  DeviceVector<uint16_t> d_ds, d_us, d_is, d_router, d_gate;
  DeviceVector<float> lr, rs, post, layer_in, aux, logits, topw, gate_out;
  DeviceVector<int32_t> topi;
  DeviceVector<block_q8_1> q8, q8b;
  DeviceVector<uint32_t> published;
  DeviceVector<uint16_t> dummy;

  explicit FusedWindow(Case cs)
      : c(cs),
        K(4 * cs.W),
        in(uniform(size_t(kMax) * K, 1, -1, 1)),
        w(uniform(K, 2, 0.5f, 1.5f)),
        prev(uniform(size_t(kMax) * cs.W, 3, -1, 1)),
        post_prev(uniform(kMax * 4, 4, -3, 3)),
        parts(uniform(size_t(kMax) * 3 * cs.W, 5, -1, 1)),
        part_w(uniform(kMax * 3, 6, 0, 1)),
        shared(uniform(size_t(kMax) * cs.W, 7, -0.5f, 0.5f)),
        dc(codes(size_t(cs.R) * K, 8)),
        uc(codes(size_t(K) * cs.R, 9)),
        ic(codes(size_t(4) * K, 10)),
        ds(scales(cs.R, K, 11, 0.02f / 127)),
        us(scales(K, cs.R, 12, 0.1f / 127)),
        is(scales(4, K, 13, 0.02f / 127)),
        router(bf16s(size_t(512) * cs.W, 16)),
        gate(bf16s(cs.W, 17)),
        drow(uniform(cs.R, 14, 0.5f * 0.02f / 127, 0.02f / 127)),
        urow(uniform(K, 15, 0.5f * 0.1f / 127, 0.1f / 127)),
        d_in(in), d_out(in.size()), d_w(w), d_prev(prev), d_post_prev(post_prev), d_parts(parts),
        d_part_w(part_w), d_shared(shared), d_dc(dc), d_uc(uc), d_ic(ic), d_di8(i8row(dc, drow)),
        d_ui8(i8row(uc, urow)), d_ds(ds), d_us(us), d_is(is), d_router(router), d_gate(gate),
        lr(size_t(kMax) * cs.R), rs(kMax * 4), post(kMax * 4), layer_in(size_t(kMax) * cs.W),
        aux(size_t(kMax) * K), logits(kMax * 512), topw(kMax * 10), gate_out(kMax), topi(kMax * 10),
        q8(size_t(kMax) * cs.W / 32), q8b(size_t(kMax) * cs.W / 32), published(3, 0u), dummy(16) {
  }

  // A record for tokens t0 .. t0 + n - 1 (outputs at their own token positions).
  HcFusedArgs args(int t0, int n, bool in_place) const {
    HcFusedArgs a;
    const size_t t = t0;
    a.n_tokens = n;
    a.n_embd = c.W;
    a.streams_in = d_in.p + t * K;
    a.streams_out = in_place ? a.streams_in : d_out.p + t * K;
    a.fused_write = true;
    a.prev_out = d_prev.p + t * c.W;
    if (c.fold_parts) {
      a.prev_parts = d_parts.p + t * 3 * c.W;
      a.prev_part_weights = d_part_w.p + t * 3;
      a.prev_shared = d_shared.p + t * c.W;
      a.n_prev_parts = 3;
    }
    a.prev_post = d_post_prev.p + t * 4;
    a.norm_weight = d_w.p;
    a.w_down = dummy.p;
    a.w_up = dummy.p + 1;
    a.lr_buf = lr.p + t * c.R;
    a.inv_rms_out = rs.p + t * 4;
    a.layer_in = layer_in.p + t * c.W;
    a.aux_buf = aux.p + t * K;
    if (c.inject) {
      a.w_inject = dummy.p + 2;
      a.post_out = post.p + t * 4;
      a.inject_codes = d_ic.p;
      a.inject_scales = d_is.p;
    }
    if (c.i8rows) {
      a.down_i8row = d_di8.p;
      a.up_i8row = d_ui8.p;
    } else {
      a.down_codes = d_dc.p;
      a.down_scales = d_ds.p;
      a.up_codes = d_uc.p;
      a.up_scales = d_us.p;
    }
    a.q8_out = q8.p + t * (c.W / 32);
    if (c.router) {
      a.router_w = d_router.p;
      a.router_logits = logits.p + t * 512;
      a.topk_ids = topi.p + t * 10;
      a.topk_weights = topw.p + t * 10;
      a.shared_gate_w = d_gate.p;
      a.shared_gate_out = gate_out.p + t;
      a.q8_out2 = q8b.p + t * (c.W / 32);
    }
    return a;
  }

  // Every output of the first n tokens as raw words.
  std::vector<uint32_t> snapshot(int n, bool in_place) const {
    std::vector<uint32_t> v;
    auto add = [&](const void* p, size_t bytes) {
      const size_t at = v.size();
      v.resize(at + bytes / 4);
      cudaDeviceSynchronize();
      cudaMemcpy(v.data() + at, p, bytes, cudaMemcpyDeviceToHost);
    };
    add(in_place ? d_in.p : d_out.p, size_t(n) * K * 4);
    add(lr.p, size_t(n) * c.R * 4);
    add(rs.p, n * 16);
    add(layer_in.p, size_t(n) * c.W * 4);
    add(q8.p, size_t(n) * c.W / 32 * 36);
    if (c.inject) add(post.p, n * 16);
    if (c.router) {
      add(logits.p, n * 2048);
      add(topi.p, n * 40);
      add(topw.p, n * 40);
      add(gate_out.p, n * 4);
      add(q8b.p, size_t(n) * c.W / 32 * 36);
    }
    return v;
  }
  void reset_streams() { cudaMemcpy(d_in.p, in.data(), in.size() * 4, cudaMemcpyHostToDevice); }
};

const Case kCases[] = {
    {2560, 320, true, true, false, false},
    {2560, 320, false, true, true, true},
    {2048, 256, false, true, false, true},
    {2048, 256, false, false, true, false},
};


// The single-token snapshot of kMax tokens cut to the first n tokens of every field.
std::vector<uint32_t> first_tokens(const std::vector<uint32_t>& single, const Case& c, int K, int n) {
  std::vector<uint32_t> want;
  size_t at = 0;
  auto take = [&](size_t per_token_words) {
    want.insert(want.end(), single.begin() + at, single.begin() + at + n * per_token_words);
    at += FusedWindow::kMax * per_token_words;
  };
  take(K);
  take(c.R);
  take(4);
  take(c.W);
  take(c.W / 32 * 9);
  if (c.inject) take(4);
  if (c.router) {
    take(512);
    take(10);
    take(10);
    take(1);
    take(c.W / 32 * 9);
  }
  return want;
}

void expect_same_words(const std::vector<uint32_t>& want, const std::vector<uint32_t>& got, const char* what) {
  ASSERT_EQ(want.size(), got.size()) << what;
  size_t diff = 0;
  while (diff < got.size() && got[diff] == want[diff]) ++diff;
  EXPECT_EQ(got.size(), diff) << what << ": first difference at word " << diff;
}

// Each token of a window of 1..9 tokens equals its one-token launch bit for bit, in place or
// not, on the default card (80 x items); windows on a 170-SM card (82 x items) and a 300-SM card,
// whose last x item's 32-column window reaches past the width, equal the same one-token launches
// (the 300-SM card with the router part: without it the Q8_1 output fixes the x items at one
// 32-column block each).
TEST(HcFused, WindowTokensEqualOneTokenLaunchesOnEveryCard) {
  const hyper_test::SlowDeviceClock slow;
  for (const Case& c : kCases) {
    std::vector<uint32_t> single;
    for (const char* card : {"5090", "5090:sm170", "5090:sm300"}) {
      const bool first = std::strcmp(card, "5090") == 0;
      if (!c.router && std::strcmp(card, "5090:sm300") == 0) continue;
      use_card(card);
      ASSERT_TRUE(hc_fused_ready());
      SCOPED_TRACE(testing::Message() << card << " W " << c.W << " router " << c.router << " i8 " << c.i8rows);
      FusedWindow win(c);
      if (first) {
        for (int t = 0; t < FusedWindow::kMax; ++t) hc_fused_read(win.args(t, 1, false), nullptr);
        single = win.snapshot(FusedWindow::kMax, false);
      }
      const bool wide = c.W == 2048 && c.i8rows;  // the wide read takes 9 tokens
      const struct {
        int n;
        bool in_place;
      } windows[] = {{2, false}, {5, true}, {8, false}, {9, true}};
      for (const auto& w : windows) {
        if ((w.n > 8 && wide) || (!first && w.n != (wide ? 8 : 9))) continue;  // other cards: one window
        SCOPED_TRACE(testing::Message() << w.n << " tokens, in place " << w.in_place);
        win.reset_streams();
        hc_fused_read(win.args(0, w.n, w.in_place), nullptr);
        expect_same_words(first_tokens(single, c, win.K, w.n), win.snapshot(w.n, w.in_place), "window");
      }
    }
  }
  use_card("");
}

// The outputs against a double model over the dequantised matrices; the Q8_1 copies and the
// top-10 against the kernel's own layer input and logits.
TEST(HcFused, MatchesDoubleModel) {
  const hyper_test::SlowDeviceClock slow;
  use_card("5090");
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "W " << c.W << " router " << c.router << " i8 " << c.i8rows);
    FusedWindow win(c);
    const int n = 3, W = c.W, R = c.R, K = win.K;
    hc_fused_read(win.args(0, n, false), nullptr);
    const auto lr = win.lr.get(), rs = win.rs.get(), post = win.post.get(), li = win.layer_in.get();
    const auto out = win.d_out.get(), logits = win.logits.get(), topw = win.topw.get(), gate = win.gate_out.get();
    const auto topi = win.topi.get();
    const auto q8 = win.q8.get(), q8b = win.q8b.get();
    const int sd = stride_of(K), su = stride_of(R);
    auto down = [&](int i, int k) {
      return c.i8rows ? win.dc[size_t(i) * K + k] * double(win.drow[i])
                      : win.dc[size_t(i) * K + k] * double(half_value(win.ds[size_t(i) * sd + k / 32]));
    };
    for (int t = 0; t < n; ++t) {
      std::vector<double> x(K), u(K), r(4), lrm(R), g(K);
      for (int s = 0; s < 4; ++s) {
        const double gw = 2.0 / (1.0 + std::exp(-win.post_prev[t * 4 + s] / 4.0));
        double ss = 0;
        for (int j = 0; j < W; ++j) {
          double y = win.prev[size_t(t) * W + j];
          if (c.fold_parts) {
            y = win.shared[size_t(t) * W + j];
            for (int k = 0; k < 3; ++k) y += win.parts[(size_t(t) * 3 + k) * W + j] * double(win.part_w[t * 3 + k]);
          }
          const size_t q = size_t(s) * W + j;
          x[q] = win.in[size_t(t) * K + q] + gw * y;
          u[q] = x[q] * win.w[q];
          ss += x[q] * x[q];
        }
        r[s] = 1.0 / std::sqrt(ss / W + 1e-6);
      }
      double top = 0;
      for (int i = 0; i < R; ++i) {
        double v = 0;
        for (int s = 0; s < 4; ++s) {
          double d = 0;
          for (int j = 0; j < W; ++j) d += down(i, s * W + j) * u[size_t(s) * W + j];
          v += r[s] * d;
        }
        v *= 0.25;
        lrm[i] = v / (1.0 + std::exp(-v));
        top = std::max(top, std::fabs(lrm[i]));
      }
      for (int i = 0; i < R; ++i) ASSERT_NEAR(lrm[i], lr[size_t(t) * R + i], 1e-4 * top) << t << " lr " << i;
      for (int s = 0; s < 4; ++s) ASSERT_NEAR(r[s], rs[t * 4 + s], 1e-5 * r[s]);
      if (c.inject)
        for (int o = 0; o < 4; ++o) {
          double v = 0;
          for (int s = 0; s < 4; ++s) {
            double d = 0;
            for (int j = 0; j < W; ++j) {
              const size_t k = size_t(s) * W + j;
              d += win.ic[size_t(o) * K + k] * double(half_value(win.is[size_t(o) * sd + k / 32])) * u[k];
            }
            v += r[s] * d;
          }
          ASSERT_NEAR(v, post[t * 4 + o], 1e-4 * std::max(1.0, std::fabs(v)));
        }
      // The gates from the kernel's own lr (an int8-row up product quantises it first).
      double litop = 0;
      std::vector<double> lim(W, 0.0);
      for (int k = 0; k < K; ++k) {
        double z = 0;
        for (int i = 0; i < R; ++i) {
          const double wv = c.i8rows ? win.uc[size_t(k) * R + i] * double(win.urow[k])
                                     : win.uc[size_t(k) * R + i] * double(half_value(win.us[size_t(k) * su + i / 32]));
          z += wv * lr[size_t(t) * R + i];
        }
        g[k] = 1.0 / (1.0 + std::exp(-z));
        lim[k % W] += 0.25 * g[k] * r[k / W] * u[k];
      }
      for (int j = 0; j < W; ++j) litop = std::max(litop, std::fabs(lim[j]));
      const double tol = (c.i8rows ? 1e-2 : 1e-4) * litop;
      for (int j = 0; j < W; ++j) ASSERT_NEAR(lim[j], li[size_t(t) * W + j], tol) << t << " layer_in " << j;
      for (int k = 0; k < K; ++k) ASSERT_NEAR(x[k], out[size_t(t) * K + k], 1e-5 * (1 + std::fabs(x[k])));
      // Q8_1 blocks of the kernel's layer input, bit for bit.
      for (int b = 0; b < W / 32; ++b) {
        const float* v = li.data() + size_t(t) * W + b * 32;
        float amax = 0, sum = 0;
        for (int i = 0; i < 32; ++i) {
          amax = std::max(amax, std::fabs(v[i]));
          sum += v[i];
        }
        const float d = std::min(amax / 127.0f, 65504.0f);
        const block_q8_1& got = q8[size_t(t) * (W / 32) + b];
        ASSERT_EQ(half_bits(d), got.d) << b;
        ASSERT_EQ(half_bits(sum), got.s) << b;
        for (int i = 0; i < 32; ++i) {
          ASSERT_EQ(d == 0 ? 0 : static_cast<int>(std::clamp(std::round(v[i] / d), -127.0f, 127.0f)), got.qs[i]);
        }
        if (c.router) {
          ASSERT_EQ(0, std::memcmp(&got, &q8b[size_t(t) * (W / 32) + b], 36));
        }
      }
      if (!c.router) continue;
      std::vector<double> p(512);
      double m = -1e300, sum = 0;
      for (int e = 0; e < 512; ++e) {
        double v = 0;
        for (int j = 0; j < W; ++j) v += bf16_value(win.router[size_t(e) * W + j]) * double(li[size_t(t) * W + j]);
        ASSERT_NEAR(v, logits[t * 512 + e], 1e-5);
        m = std::max(m, double(logits[t * 512 + e]));
      }
      double gv = 0;
      for (int j = 0; j < W; ++j) gv += bf16_value(win.gate[j]) * double(li[size_t(t) * W + j]);
      ASSERT_NEAR(1.0 / (1.0 + std::exp(-gv)), gate[t], 1e-5);
      for (int e = 0; e < 512; ++e) sum += p[e] = std::exp(logits[t * 512 + e] - m);
      std::vector<int> order(512);
      std::iota(order.begin(), order.end(), 0);
      std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return p[a] > p[b]; });
      double s10 = 0;
      for (int k = 0; k < 10; ++k) s10 += p[order[k]];
      for (int k = 0; k < 10; ++k) {
        EXPECT_EQ(order[k], topi[t * 10 + k]) << t << " rank " << k;
        EXPECT_NEAR(p[order[k]] / s10, topw[t * 10 + k], 1e-4);
      }
    }
  }
}

// A read whose up matrix moved while its down matrix stayed gets maps of the new up matrix: its
// results equal those of a read after every cache was forgotten.
TEST(HcFused, MapsFollowTheMatricesOfTheRead) {
  const hyper_test::SlowDeviceClock slow;
  use_card("5090");
  FusedWindow win(kCases[0]);
  hc_fused_read(win.args(0, 2, false), nullptr);
  const DeviceVector<int8_t> other_up(codes(win.uc.size(), 99));
  HcFusedArgs a = win.args(0, 2, false);
  a.up_codes = other_up.p;
  hc_fused_read(a, nullptr);
  const auto moved = win.snapshot(2, false);
  platform::reset_device_caches();
  hc_fused_read(a, nullptr);
  const auto fresh = win.snapshot(2, false);
  expect_same_words(fresh, moved, "after the up matrix moved");
  hc_fused_read(win.args(0, 2, false), nullptr);
  EXPECT_NE(fresh, win.snapshot(2, false)) << "the other up matrix changes the layer input";
}

// The published counts grow by the router items, one top-10 and one finished layer input per
// launch.
TEST(HcFused, PublishedCountsPerLaunch) {
  const hyper_test::SlowDeviceClock slow;
  use_card("5090");
  FusedWindow win(kCases[0]);
  HcFusedArgs a = win.args(0, 4, false);
  a.published = win.published.p;
  hc_fused_read(a, nullptr);
  hc_fused_read(a, nullptr);
  const auto got = win.published.get();
  EXPECT_EQ(2u * hc_fused_router_items(), got[0]);
  EXPECT_EQ(2u, got[1]);
  EXPECT_EQ(2u, got[2]);
}

TEST(HcFused, ReadyOnlyOnCoveredCards) {
  const struct {
    const char* card;
    bool ready;
  } cases[] = {{"5090", true}, {"sm89", false}, {"5090:optin=48k", false}};
  for (const auto& c : cases) {
    use_card(c.card);
    EXPECT_EQ(c.ready, hc_fused_ready()) << c.card;
  }
  use_card("");
}

TEST(HcFusedDeathTest, Refusals) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the stand-in's worker threads do not survive a fork
  use_card("5090");
  FusedWindow win(kCases[0]);
  FusedWindow a3b(kCases[2]);
  const auto with = [&](auto change, FusedWindow& w, int n = 1) {
    HcFusedArgs a = w.args(0, n, false);
    change(a);
    return a;
  };
  struct Refusal {
    HcFusedArgs args;
    const char* text;
  };
  const Refusal cases[] = {
      {with([](HcFusedArgs& a) { a.n_embd = 3072; }, win), "hc_fused_read: built for width 2560, called at 3072"},
      {with([](HcFusedArgs& a) { a.n_tokens = 257; }, win), "hc_fused_read: a window of 257 tokens\n"},
      {with([&](HcFusedArgs& a) { a.n_tokens = 9; a.published = win.published.p; }, win),
       "hc_fused_read: a window of 9 tokens with published counts"},
      {with([](HcFusedArgs& a) { a.prev_post = a.post_out; }, win),
       "hc_fused_read: invalid arguments or unsupported device"},
      // The router part writes the q8_1 rows of every routed read.
      {with([](HcFusedArgs& a) { a.q8_out = nullptr; }, win),
       "hc_fused_read: invalid arguments or unsupported device"},
      {with([](HcFusedArgs& a) { a.down_codes = nullptr; a.down_i8row = nullptr; }, win),
       "hc_fused_read: the matrices need their 8-bit copies \\(hc8_prepare\\)"},
      {with([&](HcFusedArgs& a) { a.router_w = win.d_router.p; }, a3b),
       "hc_fused_read: the router part is built at Zazed-Orad's width only"},
  };
  for (const Refusal& r : cases) {
    EXPECT_EXIT(hc_fused_read(r.args, nullptr), testing::ExitedWithCode(1), r.text);
  }
  // A driver without the tensor-map encoder.
  EXPECT_EXIT(
      {
        hostcuda::set_entry_point_missing("cuTensorMapEncodeTiled", true);
        hc_fused_read(win.args(0, 1, false), nullptr);
      },
      testing::ExitedWithCode(1), "hc_fused_read: the tensor maps of the 8-bit matrices failed");
  // A launch the card refuses.
  const HcFusedArgs one = win.args(0, 1, false);
  EXPECT_EXIT(
      {
        hostcuda::inject_fault(hostcuda::FaultSite::kernel_launch, 1);
        hc_fused_read(one, nullptr);
      },
      testing::ExitedWithCode(1), "hc_fused_read: too many resources requested for launch");
}

}  // namespace
}  // namespace trevik::kernels
