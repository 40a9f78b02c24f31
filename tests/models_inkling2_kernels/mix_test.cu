// Block-output mixes, controllers and the post-attention convolutions against float64
// references; Q8_1 rows bit-exact against the CPU encoder of the float outputs; refusals.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "hostcuda/testing.h"
#include "models/inkling2/kernels/mix.h"
#include "platform/device_caches.h"
#include "support.h"

namespace trevik::models::inkling2::test {
namespace {

constexpr int H = kHidden;

// The mix of one row in double (e: the per-state epsilon; attnres weights are the same values).
std::vector<double> mix_ref(const std::vector<const float*>& xs, const float* q, double e) {
  const int n = static_cast<int>(xs.size());
  std::vector<double> inv(n), logit(n);
  double m = -1e300;
  for (int i = 0; i < n; ++i) {
    double ss = 0, d = 0;
    for (int c = 0; c < H; ++c) {
      ss += static_cast<double>(xs[i][c]) * xs[i][c];
      d += static_cast<double>(q[c]) * xs[i][c];
    }
    inv[i] = 1 / std::sqrt(ss / H + e);
    logit[i] = d * inv[i] / 48;
    m = std::max(m, logit[i]);
  }
  double z = 0;
  for (int i = 0; i < n; ++i) z += std::exp(logit[i] - m);
  std::vector<double> out(H, 0.0);
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < H; ++c) out[c] += std::exp(logit[i] - m) / z * inv[i] * xs[i][c];
  return out;
}
std::vector<double> norm_ref(const std::vector<double>& x, const float* w, double eps) {
  double ss = 0;
  for (double v : x) ss += v * v;
  const double inv = 1 / std::sqrt(ss / H + eps);
  std::vector<double> y(H);
  for (int c = 0; c < H; ++c) y[c] = x[c] * inv * w[c];
  return y;
}
double max_diff(const float* got, const std::vector<double>& want) {
  double e = 0;
  for (size_t i = 0; i < want.size(); ++i) e = std::max(e, std::fabs(got[i] - want[i]));
  return e;
}
// f32 sums over 2304 columns of values near 1: outputs of magnitude up to about 4 agree with
// float64 to a few parts in 10^6.
constexpr double kTol = 2e-5;
// A Q8_1 value dequantised with the stored (half) scale: half a code plus 127 codes times the
// scale's half rounding (2^-11), in units of the scale.
constexpr double kQ8Codes = 0.5 + 127.0 / 2048 + 1e-3;

TEST(Mix, MixNormMatchesTheReference) {
  const int rows = 3;
  std::vector<std::vector<float>> states;
  std::vector<Dev<float>> dstates;
  for (int i = 0; i < 6; ++i) {
    states.push_back(random_floats(rows * H, 10 + i, -1.0f - i, 1.0f + i));
    dstates.emplace_back(states.back());
  }
  const auto query = random_floats(3 * H, 20, -0.2f, 0.2f);
  std::vector<std::vector<float>> nw;
  std::vector<Dev<float>> dnw;
  for (int y = 0; y < 3; ++y) {
    nw.push_back(random_floats(H, 30 + y, 0.5f, 1.5f));
    dnw.emplace_back(nw.back());
  }
  Dev<float> dq(query);
  for (int count : {1, 2, 6})
    for (bool with_query : {true, false}) {
      SCOPED_TRACE(count * 10 + with_query);
      MixNorm m;
      for (int i = 0; i < 6; ++i) m.states[i] = dstates[i].get();
      m.count = count;
      m.query = with_query ? dq.get() : nullptr;
      std::vector<Dev<Q81>> q8;
      for (int y = 0; y < 3; ++y) {
        m.norm_weight[y] = dnw[y].get();
        q8.emplace_back(rows * 72);
        m.q8_out[y] = q8[y].get();
      }
      Dev<float> f32(rows * H);
      m.f32_out = f32.get();
      // The warming block reads a position and names caches; it writes nothing.
      Dev<int32_t> pos(std::vector<int32_t>{100});
      Dev<uint8_t> kc(256 * 64), vc(256 * 64);
      m.position = pos.get();
      m.k_cache = kc.get();
      m.v_cache = vc.get();
      m.cache_positions = 256;
      m.position_bytes = 64;
      m.window = 64;
      mix_norm(m, 3, rows, nullptr);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      const auto got = f32.download();
      for (int r = 0; r < rows; ++r) {
        std::vector<const float*> xs;
        for (int i = 0; i < count; ++i) xs.push_back(&states[i][r * H]);
        for (int y = 0; y < 3; ++y) {
          std::vector<double> mix;
          if (with_query) {
            mix = mix_ref(xs, &query[y * H], 1e-6);
          } else {
            mix.assign(xs.back(), xs.back() + H);
          }
          const auto want = norm_ref(mix, nw[y].data(), 1e-6);
          const auto q8row = q8[y].download();
          if (y == 0) {
            EXPECT_LE(max_diff(&got[r * H], want), kTol);
          } else {
            double e = 0;  // dequantised: within half a code of the reference
            for (int b = 0; b < 72; ++b) {
              const Q81& blk = q8row[r * 72 + b];
              const double d = hostcuda::half_to_float(blk.d);
              for (int i = 0; i < 32; ++i) e = std::max(e, std::fabs(blk.qs[i] * d - want[b * 32 + i]) / d);
            }
            EXPECT_LE(e, kQ8Codes);
          }
        }
      }
      expect_q8_rows(q8[0].download(), got, rows * 72);
      EXPECT_EQ(kc.download(), std::vector<uint8_t>(256 * 64, 0));
    }
}

TEST(Mix, RawMixesAndRefusals) {
  const int rows = 2;
  std::vector<std::vector<float>> states;
  std::vector<Dev<float>> ds;
  for (int i = 0; i < 3; ++i) {
    states.push_back(random_floats(rows * H, 40 + i, -2, 2));
    ds.emplace_back(states.back());
  }
  const auto query = random_floats(5 * H, 45, -0.3f, 0.3f);
  Dev<float> dq(query), raw(5 * rows * H);
  MixNorm m;
  for (int i = 0; i < 3; ++i) m.states[i] = ds[i].get();
  m.count = 3;
  m.query = dq.get();
  m.raw_out = raw.get();
  m.raw_stride = rows * H;
  mix_norm(m, 5, rows, nullptr);  // any number of outputs with raw_out
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const auto got = raw.download();
  for (int y = 0; y < 5; ++y)
    for (int r = 0; r < rows; ++r) {
      std::vector<const float*> xs;
      for (int i = 0; i < 3; ++i) xs.push_back(&states[i][r * H]);
      EXPECT_LE(max_diff(&got[(y * rows + r) * H], mix_ref(xs, &query[y * H], 1e-6)), kTol);
    }
  // attnres_mix: 1, 3 and 4 queries with the eps argument.
  MixStates s;
  for (int i = 0; i < 3; ++i) s.states[i] = ds[i].get();
  s.count = 3;
  for (int qn : {1, 3, 4}) {
    Dev<float> out(qn * rows * H);
    attnres_mix(s, dq.get(), qn, rows, 1e-3f, out.get(), rows * H, nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const auto o = out.download();
    for (int j = 0; j < qn; ++j)
      for (int r = 0; r < rows; ++r) {
        std::vector<const float*> xs;
        for (int i = 0; i < 3; ++i) xs.push_back(&states[i][r * H]);
        EXPECT_LE(max_diff(&o[(j * rows + r) * H], mix_ref(xs, &query[j * H], 1e-3)), kTol) << qn;
      }
  }
  MixNorm bad = m;
  bad.raw_out = nullptr;
  expect_error([&] { mix_norm(bad, 4, rows, nullptr); }, "inkling2 mix_norm: states or outputs");
  bad.count = 0;
  expect_error([&] { mix_norm(bad, 1, rows, nullptr); }, "inkling2 mix_norm: states or outputs");
  bad.count = 7;
  expect_error([&] { mix_norm(bad, 1, rows, nullptr); }, "inkling2 mix_norm: states or outputs");
  expect_error([&] { mix_norm(bad, 1, 321, nullptr); }, "inkling2 mix_norm: more rows than a batch window");
  mix_norm(bad, 1, 0, nullptr);  // nothing
  s.count = 7;
  expect_error([&] { attnres_mix(s, dq.get(), 1, rows, 1e-6f, nullptr, 0, nullptr); },
               "inkling2 attnres_mix: state count");
  s.count = 2;
  expect_error([&] { attnres_mix(s, dq.get(), 2, rows, 1e-6f, nullptr, 0, nullptr); },
               "inkling2 attnres_mix: query count");
}

// ---- controllers ------------------------------------------------------------------------------

std::vector<uint16_t> bf16_weights(size_t n, uint32_t seed, float scale) {
  const auto f = random_floats(n, seed, -scale, scale);
  std::vector<uint16_t> b(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t u;
    std::memcpy(&u, &f[i], 4);
    b[i] = static_cast<uint16_t>(u >> 16);
  }
  return b;
}
double bf(uint16_t b) {
  const uint32_t u = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

int interleaved(int c) {
  const int i = c % 16;
  return c - i + (i < 8 ? 2 * i : 2 * (i - 8) + 1);
}

TEST(Controllers, DownUpBlendMatchTheReference) {
  struct Row {
    int rank, streams, rows;
    bool out16, bf16;
  };
  const std::vector<Row> table = {
      {64, 1, 1, true, false},  {32, 3, 2, false, false}, {128, 2, 5, false, false}, {80, 2, 3, false, false},
      {16, 4, 9, false, false}, {64, 2, 17, true, true},  {48, 1, 33, false, false}};
  for (const Row& t : table) {
    SCOPED_TRACE(t.rank * 1000 + t.rows);
    std::vector<std::vector<float>> x0, x1, nw;
    std::vector<std::vector<uint16_t>> dw, uw;
    std::vector<Dev<float>> dx0, dx1, dnw;
    std::vector<Dev<uint16_t>> ddw, duw;
    std::vector<Dev<Q81>> q8;
    CtrlArgs a;
    a.rank = t.rank;
    a.eps = 1e-5f;
    Dev<float> scratch(controller_scratch_floats(t.rank)), f32(t.rows * H);
    Dev<uint16_t> o16(t.rows * H);
    a.scratch = scratch.get();
    a.f32_out = f32.get();
    if (t.out16) {
      a.out16 = o16.get();
      a.out16_bf16 = t.bf16;
    }
    for (int s = 0; s < t.streams; ++s) {
      x0.push_back(random_floats(t.rows * H, 100 + s, -1, 1));
      x1.push_back(random_floats(t.rows * H, 110 + s, -1.5f, 1.5f));
      nw.push_back(random_floats(H, 120 + s, 0.5f, 1.5f));
      dw.push_back(bf16_weights(static_cast<size_t>(t.rank) * 4608, 130 + s, 0.05f));
      uw.push_back(bf16_weights(4608 * static_cast<size_t>(t.rank), 140 + s, 0.2f));
      dx0.emplace_back(x0.back());
      dx1.emplace_back(x1.back());
      dnw.emplace_back(nw.back());
      ddw.emplace_back(dw.back());
      duw.emplace_back(uw.back());
      q8.emplace_back(t.rows * 72);
      a.x0[s] = dx0[s].get();
      a.x1[s] = dx1[s].get();
      a.norm_weight[s] = dnw[s].get();
      a.down_weight[s] = ddw[s].get();
      a.up_weight[s] = duw[s].get();
      a.q8_out[s] = q8[s].get();
    }
    controllers(a, t.streams, t.rows, nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const auto got32 = f32.download();
    const auto got16 = o16.download();
    for (int s = 0; s < t.streams; ++s) {
      const auto q8row = q8[s].download();
      for (int r = 0; r < t.rows; ++r) {
        const float* a0 = &x0[s][r * H];
        const float* a1 = &x1[s][r * H];
        double s0 = 0, s1 = 0;
        for (int c = 0; c < H; ++c) {
          s0 += static_cast<double>(a0[c]) * a0[c];
          s1 += static_cast<double>(a1[c]) * a1[c];
        }
        const double inv0 = 1 / std::sqrt(s0 / H + 1e-6), inv1 = 1 / std::sqrt(s1 / H + 1e-6);
        std::vector<double> h(t.rank);
        for (int o = 0; o < t.rank; ++o) {
          double d0 = 0, d1 = 0;
          for (int c = 0; c < H; ++c) {
            d0 += bf(dw[s][o * 4608 + c]) * a0[c];
            d1 += bf(dw[s][o * 4608 + H + c]) * a1[c];
          }
          h[o] = d0 * inv0 + d1 * inv1;
        }
        std::vector<double> blend(H);
        for (int c = 0; c < H; ++c) {
          double ga = 0, gb = 0;
          for (int k = 0; k < t.rank; ++k) {
            ga += bf(uw[s][c * t.rank + k]) * h[k];
            gb += bf(uw[s][(H + c) * t.rank + k]) * h[k];
          }
          blend[c] = (1 - std::tanh(gb)) * a0[c] + std::tanh(ga) * a1[c];
        }
        const auto want = norm_ref(blend, nw[s].data(), 1e-5);
        if (s == 0) {
          EXPECT_LE(max_diff(&got32[r * H], want), kTol);
          if (t.out16) {
            for (int c = 0; c < H; ++c) {
              const float v = got32[r * H + c];
              uint16_t b;
              if (t.bf16) {
                // round to nearest even
                uint32_t u;
                std::memcpy(&u, &v, 4);
                b = static_cast<uint16_t>((u + 0x7fff + ((u >> 16) & 1)) >> 16);
              } else {
                b = hostcuda::float_to_half(v);
              }
              ASSERT_EQ(got16[r * H + interleaved(c)], b) << c;
            }
          }
        } else {
          double e = 0;
          for (int b = 0; b < 72; ++b) {
            const Q81& blk = q8row[r * 72 + b];
            const double d = hostcuda::half_to_float(blk.d);
            for (int i = 0; i < 32; ++i) e = std::max(e, std::fabs(blk.qs[i] * d - want[b * 32 + i]) / d);
          }
          EXPECT_LE(e, kQ8Codes);
        }
      }
    }
    if (!t.out16) {
      expect_q8_rows(q8[0].download(), got32, static_cast<size_t>(t.rows) * 72);
    } else {
      EXPECT_EQ(q8[0].download()[0].d, 0);  // the 16-bit row replaces the Q8_1 row
    }
  }
}

TEST(Controllers, DownKernelsAgreeAndRefusals) {
  EXPECT_EQ(controller_down_kernel(1), 0);
  EXPECT_EQ(controller_down_kernel(2), 0);
  EXPECT_EQ(controller_down_kernel(3), 1);
  EXPECT_EQ(controller_down_kernel(8), 2);
  EXPECT_EQ(controller_down_kernel(16), 3);
  EXPECT_EQ(controller_down_kernel(17), 4);
  EXPECT_EQ(controller_scratch_floats(64), (64 + 4608) * 1280);
  // The small and wide down kernels give the same bits for the rows they share.
  const int rank = 16;
  const auto x0 = random_floats(17 * H, 1, -1, 1), x1 = random_floats(17 * H, 2, -1, 1),
             nw = random_floats(H, 3, 1, 1);
  const auto dw = bf16_weights(rank * 4608, 4, 0.05f), uw = bf16_weights(4608 * rank, 5, 0.1f);
  Dev<float> dx0(x0), dx1(x1), dnw(nw);
  Dev<uint16_t> ddw(dw), duw(uw);
  std::vector<float> h[2];
  for (int k = 0; k < 2; ++k) {
    Dev<float> scratch(controller_scratch_floats(rank));
    Dev<Q81> q8(17 * 72);
    CtrlArgs a;
    a.x0[0] = dx0.get();
    a.x1[0] = dx1.get();
    a.down_weight[0] = ddw.get();
    a.up_weight[0] = duw.get();
    a.norm_weight[0] = dnw.get();
    a.q8_out[0] = q8.get();
    a.scratch = scratch.get();
    a.rank = rank;
    controllers(a, 1, k ? 17 : 2, nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    h[k] = scratch.download();
    h[k].resize(2 * rank);
  }
  EXPECT_EQ(h[0], h[1]);
  CtrlArgs a;
  a.rank = 16;
  for (int rank_ : {8, 24, 0, 144}) {
    a.rank = rank_;
    expect_error([&] { controllers(a, 1, 1, nullptr); }, "inkling2 controllers: streams or rank");
  }
  a.rank = 16;
  expect_error([&] { controllers(a, 5, 1, nullptr); }, "inkling2 controllers: streams or rank");
  expect_error([&] { controllers(a, 0, 1, nullptr); }, "inkling2 controllers: streams or rank");
  expect_error([&] { controllers(a, 1, 321, nullptr); },
               "inkling2 controllers: more rows than a batch window");
  controllers(a, 0, 0, nullptr);  // rows of 0: nothing, not even the checks
}

// The wide down kernel (more than 16 rows) takes more shared memory than a kernel has unraised:
// the card of a new configuration raises it again before its launch there, and the sums agree.
TEST(Controllers, AReconfiguredCardRaisesTheWideDownKernelAfresh) {
  const int rank = 16;
  std::vector<float> h[2];
  int k = 0;
  for (const char* cards : {"5090", "5090:sm16"}) {
    SCOPED_TRACE(cards);
    hostcuda::configure_cards(cards);
    platform::reset_device_caches();
    Dev<float> dx0(random_floats(17 * H, 1, -1, 1)), dx1(random_floats(17 * H, 2, -1, 1)),
        dnw(random_floats(H, 3, 1, 1));
    Dev<uint16_t> ddw(bf16_weights(rank * 4608, 4, 0.05f)), duw(bf16_weights(4608 * rank, 5, 0.1f));
    Dev<float> scratch(controller_scratch_floats(rank));
    Dev<Q81> q8(17 * 72);
    CtrlArgs a;
    a.x0[0] = dx0.get();
    a.x1[0] = dx1.get();
    a.down_weight[0] = ddw.get();
    a.up_weight[0] = duw.get();
    a.norm_weight[0] = dnw.get();
    a.q8_out[0] = q8.get();
    a.scratch = scratch.get();
    a.rank = rank;
    EXPECT_NO_THROW(controllers(a, 1, 17, nullptr));
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    h[k] = scratch.download();
    h[k++].resize(2 * rank);
  }
  EXPECT_EQ(h[0], h[1]);
  hostcuda::configure_cards("");
  platform::reset_device_caches();
}

// ---- post-attention block and the prompt convolution ------------------------------------------

double conv_ref(const float* w, const double (&x)[4]) {
  double s = 0;
  for (int k = 0; k < 4; ++k) s += w[3 - k] * x[k];
  return (s + x[0]) / std::sqrt(5.0);
}

TEST(Post, PostAttnMatchesTheReference) {
  // Two sequences: rows 0-4 at positions 0-4, rows 5-7 at positions 40-42 (history from their ring).
  const std::vector<int32_t> pos{0, 1, 2, 3, 4, 40, 41, 42};
  const int rows = 8;
  const auto attn = random_floats(rows * H, 1, -1, 1), w = random_floats(H * 4, 2, -0.5f, 0.5f);
  const auto input = random_floats(rows * H, 3, -1, 1), query = random_floats(H, 4, -0.2f, 0.2f);
  const auto nw = random_floats(H, 5, 0.5f, 1.5f);
  std::vector<std::vector<float>> fin;
  std::vector<Dev<float>> dfin;
  for (int i = 0; i < 5; ++i) {
    fin.push_back(random_floats(rows * H, 10 + i, -1, 1));
    dfin.emplace_back(fin.back());
  }
  Dev<float> dattn(attn), dw(w), dinput(input), dq(query), dnw(nw);
  Dev<int32_t> dpos(pos);
  struct Case {
    int finished;
    bool state, raw, bf16;
  };
  for (const Case& c : {Case{0, false, false, false}, Case{4, true, false, true}, Case{5, false, true, false},
                        Case{2, true, true, false}}) {
    SCOPED_TRACE(c.finished * 10 + c.state);
    const auto ring0 = random_floats(19 * H, 20, -1, 1), ring1 = random_floats(19 * H, 21, -1, 1);
    Dev<float> dr0(ring0), dr1(ring1), out(rows * H), f32(rows * H), raw(rows * H);
    Dev<uint16_t> o16(rows * H);
    PostAttn p;
    p.attn_out = dattn.get();
    p.positions = dpos.get();
    p.conv_weight = dw.get();
    p.block_input = dinput.get();
    p.input_is_state = c.state;
    p.block_out = out.get();
    for (int i = 0; i < c.finished; ++i) p.finished[i] = dfin[i].get();
    p.finished_count = c.finished;
    p.query = dq.get();
    p.norm_weight = dnw.get();
    p.eps = 1e-5f;
    p.out16 = o16.get();
    p.out16_bf16 = c.bf16;
    p.f32_out = f32.get();
    if (c.raw) p.raw_out = raw.get();
    p.segs.count = 2;
    p.segs.row_begin[0] = 0;
    p.segs.row_begin[1] = 5;
    p.segs.row_begin[2] = 8;
    p.segs.entry[0][4] = dr0.get();
    p.segs.entry[1][4] = dr1.get();
    post_attn(p, rows, nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const auto gy = out.download(), g32 = f32.download(), graw = raw.download();
    const auto gr0 = dr0.download(), gr1 = dr1.download();
    for (int r = 0; r < rows; ++r) {
      const int first = r < 5 ? 0 : 5;
      const auto& ring = r < 5 ? ring0 : ring1;
      std::vector<double> y(H);
      for (int col = 0; col < H; ++col) {
        double x[4];
        for (int d = 0; d < 4; ++d) {
          if (r - d >= first)
            x[d] = attn[(r - d) * H + col];
          else
            x[d] = pos[r] - d >= 0 ? ring[((pos[r] - d) % 19) * H + col] : 0.0;
        }
        y[col] = conv_ref(&w[col * 4], x) + (c.state ? 0.0 : input[r * H + col]);
      }
      EXPECT_LE(max_diff(&gy[r * H], y), 1e-5);
      std::vector<std::vector<float>> st;
      for (int i = 0; i < c.finished; ++i) st.emplace_back(&fin[i][r * H], &fin[i][r * H] + H);
      if (c.state) st.emplace_back(&input[r * H], &input[r * H] + H);
      st.emplace_back(&gy[r * H], &gy[r * H] + H);
      std::vector<const float*> xs;
      for (auto& v : st) xs.push_back(v.data());
      const auto mix = mix_ref(xs, query.data(), 1e-6);
      if (c.raw) {
        EXPECT_LE(max_diff(&graw[r * H], mix), kTol);
      } else {
        EXPECT_LE(max_diff(&g32[r * H], norm_ref(mix, nw.data(), 1e-5)), kTol);
      }
      // The ring slot of the row holds its raw attention output.
      const auto& gring = r < 5 ? gr0 : gr1;
      for (int col = 0; col < H; ++col) ASSERT_EQ(gring[(pos[r] % 19) * H + col], attn[r * H + col]);
    }
  }
  PostAttn bad;
  Dev<uint16_t> dummy(H);
  bad.out16 = dummy.get();
  bad.finished_count = 5;
  bad.input_is_state = 1;
  expect_error([&] { post_attn(bad, 1, nullptr); }, "inkling2 post_attn: blocks");
  bad.input_is_state = 0;
  expect_error([&] { post_attn(bad, 321, nullptr); }, "inkling2 post_attn: more rows than a batch window");
  bad.out16 = nullptr;
  expect_error([&] { post_attn(bad, 1, nullptr); }, "inkling2 post_attn: no output row");
}

TEST(Post, PostConvAndRing) {
  const int rows = 40;
  std::vector<int32_t> pos;
  for (int r = 0; r < rows; ++r) pos.push_back(1 + r);  // row 0 at position 1: x(t-1) from the ring
  const auto x = random_floats(rows * H, 1, -1, 1), w = random_floats(H * 4, 2, -0.5f, 0.5f);
  const auto res = random_floats(rows * H, 3, -1, 1), ring0 = random_floats(19 * H, 4, -1, 1);
  Dev<float> dx(x), dw(w), dres(res);
  Dev<int32_t> dpos(pos);
  for (bool residual : {false, true}) {
    Dev<float> ring(ring0), out(rows * H);
    post_conv(dx.get(), dpos.get(), dw.get(), ring.get(), residual ? dres.get() : nullptr, rows, out.get(),
              nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const auto got = out.download(), gring = ring.download();
    for (int r = 0; r < rows; ++r) {
      std::vector<double> want(H);
      for (int c = 0; c < H; ++c) {
        double v[4];
        for (int d = 0; d < 4; ++d)
          v[d] =
              r - d >= 0 ? x[(r - d) * H + c] : (pos[r] - d >= 0 ? ring0[((pos[r] - d) % 19) * H + c] : 0.0);
        want[c] = conv_ref(&w[c * 4], v) + (residual ? res[r * H + c] : 0.0);
      }
      EXPECT_LE(max_diff(&got[r * H], want), 1e-5);
    }
    // The ring holds the last 19 rows of the call.
    for (int r = rows - 19; r < rows; ++r)
      for (int c = 0; c < H; ++c) ASSERT_EQ(gring[(pos[r] % 19) * H + c], x[r * H + c]);
  }
}

}  // namespace
}  // namespace trevik::models::inkling2::test
