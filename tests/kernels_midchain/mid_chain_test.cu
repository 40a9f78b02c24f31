#include <cuda_bf16.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "../kernels_native/native_common.h"
#include "hostcuda/testing.h"
#include "kernels/midchain/mid_chain.h"
#include "kernels/native/dense_tc.h"
#include "platform/gpu/abort_word.h"

using namespace native_test;
namespace mc = trevik::kernels::midchain;

namespace {

struct Geo {
  int E, K, V;
  int C() const { return 2 * K * 128 + V * 128; }
  int Z() const { return V * 128; }
};

// One layer, its inputs and a CPU reference of the whole mixer.
struct Layer {
  Geo geo;
  int tokens;
  Matrix wqkv, wz, wout;
  std::vector<float> x, conv_w, dt_bias, ssm_a, norm_w, state;
  std::vector<uint16_t> alpha, beta;  // bf16
  std::vector<float> alpha_f, beta_f;
  Acts xq;
};

Layer make_layer(Geo geo, int tokens, int tq, int tz, int to, std::mt19937& g) {
  Layer L;
  L.geo = geo;
  L.tokens = tokens;
  const int E = geo.E, C = geo.C(), Z = geo.Z(), V = geo.V;
  L.wqkv = random_matrix(tq, E, C, g);
  L.wz = random_matrix(tz, E, Z, g);
  L.wout = random_matrix(to, Z, E, g);
  std::uniform_real_distribution<float> u(-1.f, 1.f);
  L.xq = random_acts(E, tokens, g);
  L.x = L.xq.values;
  L.conv_w.resize(static_cast<size_t>(C) * 4);
  for (auto& v : L.conv_w) v = 0.5f * u(g);
  L.dt_bias.resize(V);
  L.ssm_a.resize(V);
  for (int h = 0; h < V; ++h) {
    L.dt_bias[h] = h == 0 ? 25.f : 0.5f * u(g);  // head 0: above the softplus threshold
    L.ssm_a[h] = -0.2f - 0.1f * std::fabs(u(g));
  }
  L.norm_w.resize(128);
  for (auto& v : L.norm_w) v = 1.f + 0.2f * u(g);
  L.alpha.resize(static_cast<size_t>(V) * E);
  L.beta.resize(static_cast<size_t>(V) * E);
  L.alpha_f.resize(L.alpha.size());
  L.beta_f.resize(L.beta.size());
  for (size_t i = 0; i < L.alpha.size(); ++i) {
    const __nv_bfloat16 a = __float2bfloat16_rn(0.02f * u(g)), b = __float2bfloat16_rn(0.02f * u(g));
    std::memcpy(&L.alpha[i], &a, 2);
    std::memcpy(&L.beta[i], &b, 2);
    L.alpha_f[i] = __bfloat162float(a);
    L.beta_f[i] = __bfloat162float(b);
  }
  L.state.resize(static_cast<size_t>(128) * V * 128 + static_cast<size_t>(C) * 3);
  for (auto& v : L.state) v = 0.1f * u(g);
  return L;
}

struct Reference {
  std::vector<double> mixed, z, y, state;
};

Reference reference(const Layer& L) {
  const int E = L.geo.E, C = L.geo.C(), Z = L.geo.Z(), V = L.geo.V, K = L.geo.K, T = L.tokens;
  Reference R;
  auto proj = [&](const Matrix& m, int rows, std::vector<double>& out) {
    out.assign(static_cast<size_t>(T) * rows, 0);
    for (int t = 0; t < T; ++t)
      for (int r = 0; r < rows; ++r) {
        double s = 0;
        for (int e = 0; e < E; ++e)
          s += static_cast<double>(m.values[static_cast<size_t>(r) * E + e]) *
               L.xq.values[static_cast<size_t>(t) * E + e];
        out[static_cast<size_t>(t) * rows + r] = s;
      }
  };
  proj(L.wqkv, C, R.mixed);
  proj(L.wz, Z, R.z);
  R.y.assign(static_cast<size_t>(T) * Z, 0);
  R.state.assign(L.state.begin(), L.state.end());
  const double* hist0 = nullptr;
  (void)hist0;
  for (int h = 0; h < V; ++h) {
    const int kh = h % K;
    std::vector<double> S(128 * 128);
    for (int i = 0; i < 128; ++i)
      for (int j = 0; j < 128; ++j) S[i * 128 + j] = L.state[static_cast<size_t>(i) * V * 128 + h * 128 + j];
    for (int t = 0; t < T; ++t) {
      double ga = 0, gb = 0;
      for (int e = 0; e < E; ++e) {
        ga += static_cast<double>(L.alpha_f[static_cast<size_t>(h) * E + e]) *
              L.x[static_cast<size_t>(t) * E + e];
        gb += static_cast<double>(L.beta_f[static_cast<size_t>(h) * E + e]) *
              L.x[static_cast<size_t>(t) * E + e];
      }
      const double a = ga + L.dt_bias[h];
      const double sp = a > 20 ? a : std::log1p(std::exp(a));
      const double gd = sp * L.ssm_a[h], beta = 1 / (1 + std::exp(-gb));
      auto conv = [&](int c) {
        double in[4];
        for (int s = 0; s < 4; ++s) {
          const int pos = t - 3 + s;
          in[s] = pos >= 0
                      ? R.mixed[static_cast<size_t>(pos) * C + c]
                      : L.state[static_cast<size_t>(128) * V * 128 + static_cast<size_t>(c) * 3 + (3 + pos)];
        }
        double u = 0;
        for (int s = 0; s < 4; ++s) u += in[s] * L.conv_w[static_cast<size_t>(c) * 4 + s];
        return u / (1 + std::exp(-u));
      };
      std::vector<double> q(128), k(128), v(128), o(128);
      double sq = 0, sk = 0;
      for (int i = 0; i < 128; ++i) {
        q[i] = conv(kh * 128 + i);
        k[i] = conv(K * 128 + kh * 128 + i);
        v[i] = conv(2 * K * 128 + h * 128 + i);
        sq += q[i] * q[i];
        sk += k[i] * k[i];
      }
      for (int i = 0; i < 128; ++i) {
        q[i] /= std::sqrt(sq + 1e-6);
        k[i] /= std::sqrt(sk + 1e-6);
      }
      const double e = std::exp(gd);
      for (int j = 0; j < 128; ++j) {
        double m = 0;
        for (int i = 0; i < 128; ++i) m += S[i * 128 + j] * k[i];
        const double d = beta * (v[j] - e * m);
        double oj = 0;
        for (int i = 0; i < 128; ++i) {
          S[i * 128 + j] = e * S[i * 128 + j] + k[i] * d;
          oj += S[i * 128 + j] * q[i];
        }
        o[j] = oj / std::sqrt(128.0);
      }
      double so = 0;
      for (int j = 0; j < 128; ++j) so += o[j] * o[j];
      const double r = 1 / std::sqrt(so / 128 + 1e-6);
      for (int j = 0; j < 128; ++j) {
        const double zv = R.z[static_cast<size_t>(t) * Z + h * 128 + j];
        R.y[static_cast<size_t>(t) * Z + h * 128 + j] = L.norm_w[j] * o[j] * r * (zv / (1 + std::exp(-zv)));
      }
    }
    for (int i = 0; i < 128; ++i)
      for (int j = 0; j < 128; ++j) R.state[static_cast<size_t>(i) * V * 128 + h * 128 + j] = S[i * 128 + j];
  }
  if (T == 1) {
    const size_t hb = static_cast<size_t>(128) * V * 128;
    for (int c = 0; c < C; ++c) {
      R.state[hb + 3 * c] = L.state[hb + 3 * c + 1];
      R.state[hb + 3 * c + 1] = L.state[hb + 3 * c + 2];
      R.state[hb + 3 * c + 2] = R.mixed[c];
    }
  }
  return R;
}

// Device buffers of one launch.
struct LayerRun {
  Dev<uint8_t> wqkv, wz, wout, xq;
  Dev<float> x, conv_w, dt, a, nw, state, mixed, z, conv_out, g_out, b_out, y, out;
  Dev<uint16_t> alpha, beta;
  Dev<uint8_t> q8;
  mc::MidChainArgs args;
  LayerRun(const Layer& L, int tq, int tz, int to)
      : wqkv(L.wqkv.bytes),
        wz(L.wz.bytes),
        wout(L.wout.bytes),
        xq(L.xq.bytes),
        x(L.x),
        conv_w(L.conv_w),
        dt(L.dt_bias),
        a(L.ssm_a),
        nw(L.norm_w),
        state(L.state),
        mixed(static_cast<size_t>(L.tokens) * L.geo.C()),
        z(static_cast<size_t>(L.tokens) * L.geo.Z()),
        conv_out(static_cast<size_t>(L.tokens) * L.geo.C()),
        g_out(static_cast<size_t>(L.tokens) * L.geo.V),
        b_out(static_cast<size_t>(L.tokens) * L.geo.V),
        y(static_cast<size_t>(L.tokens) * L.geo.Z()),
        out(static_cast<size_t>(L.tokens) * L.geo.E, -5.f),
        alpha(L.alpha),
        beta(L.beta),
        q8(static_cast<size_t>(L.tokens) * L.geo.Z() / 32 * 36) {
    args.tokens = L.tokens;
    args.x_q8 = xq.p;
    args.w_qkv = wqkv.p;
    args.w_z = wz.p;
    args.w_out = wout.p;
    args.type_qkv = tq;
    args.type_z = tz;
    args.type_out = to;
    auto& r = args.rec;
    r.state = state.p;
    r.qkv = mixed.p;
    r.conv_w = conv_w.p;
    r.x = x.p;
    r.w_alpha = reinterpret_cast<const __nv_bfloat16*>(alpha.p);
    r.w_beta = reinterpret_cast<const __nv_bfloat16*>(beta.p);
    r.dt_bias = dt.p;
    r.ssm_a = a.p;
    r.z = z.p;
    r.norm_w = nw.p;
    r.conv_out = conv_out.p;
    r.g_out = g_out.p;
    r.beta_out = b_out.p;
    r.out_f32 = y.p;
    r.out_q8 = reinterpret_cast<trevik::kernels::Q81Block*>(q8.p);
    r.qkv_cols = L.geo.C();
    r.width = L.geo.E;
    r.k_heads = L.geo.K;
    r.v_heads = L.geo.V;
    r.eps = 1e-6f;
    r.gate_silu = 1;
    args.out = out.p;
    args.with_out_proj = true;
  }
};

void expect_close(const std::vector<float>& got, const std::vector<double>& want, double rel,
                  const char* what) {
  double scale = 0;
  for (double w : want) scale = std::max(scale, std::fabs(w));
  int bad = 0;
  for (size_t i = 0; i < want.size(); ++i)
    if (!(std::fabs(got[i] - want[i]) <= rel * scale) && bad++ < 5)
      ADD_FAILURE() << what << "[" << i << "] got " << got[i] << " want " << want[i] << " (scale " << scale
                    << ")";
}

// The output projection from the kernel's own Q8_1 head outputs.
std::vector<double> out_reference(const Layer& L, const std::vector<uint8_t>& q8) {
  const int E = L.geo.E, Z = L.geo.Z();
  std::vector<double> out(static_cast<size_t>(L.tokens) * E);
  for (int t = 0; t < L.tokens; ++t) {
    std::vector<double> yq(Z);
    for (int b = 0; b < Z / 32; ++b) {
      const uint8_t* blk = &q8[(static_cast<size_t>(t) * (Z / 32) + b) * 36];
      uint16_t dh;
      std::memcpy(&dh, blk, 2);
      __half hh;
      std::memcpy(&hh, &dh, 2);
      for (int i = 0; i < 32; ++i) yq[b * 32 + i] = __half2float(hh) * static_cast<int8_t>(blk[4 + i]);
    }
    for (int r = 0; r < E; ++r) {
      double s = 0;
      for (int k = 0; k < Z; ++k) s += L.wout.values[static_cast<size_t>(r) * Z + k] * yq[k];
      out[static_cast<size_t>(t) * E + r] = s;
    }
  }
  return out;
}

// The finishing tests run the device clock ten times slower than real time: on a loaded host
// the emulated blocks may take longer than the waits' 2 s limit to meet.
struct SlowDeviceClock {
  SlowDeviceClock() { trevik::hostcuda::set_device_clock_slowdown(10.0); }
  ~SlowDeviceClock() { trevik::hostcuda::set_device_clock_slowdown(1.0); }
};

struct MidCase {
  const char* card;
  Geo geo;
  int tokens, tq, tz, to, blocks;
  bool commit, fine;
};

TEST(MidChain, MatchesTheMixerReference) {
  const MidCase cases[] = {
      {"5090:sm16", {2560, 16, 48}, 3, 23, 21, 12, 16, false, false},  // the mixed instance, three tokens
      {"5090:sm16", {2560, 16, 48}, 1, 8, 8, 8, 16, true, true},       // Q8_0, commit, fine waits
      {"5090:sm16", {2048, 16, 32}, 5, 1001, 1001, 1001, 16, false, false},  // a3b int8 rows, class 8
      {"5090:sm170", {2560, 16, 48}, 1, 14, 14, 14, 170, true, false},       // the fixed 170-block split
  };
  const SlowDeviceClock slow;
  for (const auto& mcs : cases) {
    card(mcs.card);
    mc::mid_chain_init();
    ASSERT_TRUE(mc::mid_chain_device(mcs.geo.E).ready);
    std::mt19937 g(mcs.tokens * 100 + mcs.tq);
    const Layer L = make_layer(mcs.geo, mcs.tokens, mcs.tq, mcs.tz, mcs.to, g);
    LayerRun run(L, mcs.tq, mcs.tz, mcs.to);
    run.args.blocks = mcs.blocks;
    run.args.commit = mcs.commit;
    run.args.fine_waits = mcs.fine;
    ASSERT_TRUE(mc::mid_chain_ok(run.args));
    mc::mid_chain(run.args, nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(trevik::core::abort_word_first_raised(), 0u);
    const Reference R = reference(L);
    expect_close(run.mixed.get(), R.mixed, 1e-4, "mixed");
    expect_close(run.z.get(), R.z, 1e-4, "gate");
    expect_close(run.y.get(), R.y, 1e-3, "norm output");
    expect_close(run.out.get(), out_reference(L, run.q8.get()), 1e-3, "output projection");
    const auto st = run.state.get();
    if (mcs.commit) {
      expect_close(st, R.state, 1e-3, "committed state");
    } else {
      for (size_t i = 0; i < st.size(); ++i) ASSERT_EQ(st[i], L.state[i]) << "state changed without commit";
    }
  }
}

}  // namespace

namespace {

// projections_only fills the mixed and gate outputs and leaves the state, the records and the
// outputs alone; a second launch (launch index 1) runs on the other counter bank.
TEST(MidChain, ProjectionsOnlyAndTheSecondBank) {
  card("5090:sm16");
  mc::mid_chain_init();
  std::mt19937 g(77);
  const Geo geo{2048, 16, 32};
  const Layer L = make_layer(geo, 2, 12, 13, 14, g);
  LayerRun run(L, 12, 13, 14);
  run.args.projections_only = true;
  const Reference R = reference(L);
  for (int index : {0, 1}) {
    run.args.launch_index = index;
    mc::mid_chain(run.args, nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    expect_close(run.mixed.get(), R.mixed, 1e-4, "mixed");
    expect_close(run.z.get(), R.z, 1e-4, "gate");
  }
  for (float v : run.out.get()) ASSERT_EQ(v, -5.f);
  for (float v : run.conv_out.get()) ASSERT_EQ(v, 0.f);
  const auto st = run.state.get();
  for (size_t i = 0; i < st.size(); ++i) ASSERT_EQ(st[i], L.state[i]);
}

}  // namespace

namespace {

// The fused chain against the unfused path: the dense products for the two projections, then
// the decode recurrence and gated norm of the gated-delta-net kernels.
TEST(MidChain, AgreesWithTheUnfusedPath) {
  card("5090:sm16");
  mc::mid_chain_init();
  std::mt19937 g(91);
  const Geo geo{2048, 16, 32};
  const int T = 2;
  const Layer L = make_layer(geo, T, 12, 23, 12, g);
  const SlowDeviceClock slow;
  LayerRun fused(L, 12, 23, 12);
  Dev<uint64_t> stamps(170 * 24, 0);
  fused.args.stamps = stamps.p;  // the timed generic instance
  mc::mid_chain(fused.args, nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const auto st = stamps.get();
  for (int b = 0; b < 16; ++b)
    for (int k = 1; k < 5; ++k) {
      ASSERT_NE(st[b * 24 + k], 0u) << "block " << b;
      ASSERT_GE(st[b * 24 + k], st[b * 24 + k - 1]) << "block " << b;
    }
  LayerRun plain(L, 12, 23, 12);
  trevik::kernels::native::dense_tc(12, plain.wqkv.p, plain.xq.p, plain.mixed.p, geo.E, geo.C(), T, nullptr);
  trevik::kernels::native::dense_tc(23, plain.wz.p, plain.xq.p, plain.z.p, geo.E, geo.Z(), T, nullptr);
  ASSERT_EQ(trevik::kernels::dec_gdn_rec(plain.args.rec, T, nullptr), 0);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const auto yf = fused.y.get(), yp = plain.y.get();
  std::vector<double> want(yp.begin(), yp.end());
  expect_close(yf, want, 1e-3, "fused against unfused");
  const auto cf = fused.conv_out.get(), cp = plain.conv_out.get();
  expect_close(cf, std::vector<double>(cp.begin(), cp.end()), 1e-3, "convolution record");
}

}  // namespace

namespace {

// A card that holds only 15 of the 16 blocks at once (other work occupies an SM): the running
// blocks wait for the missing block's projections, give up after 2 s and raise the abort word
// with the mid chain's code for a counter wait; the launch still ends, and once the word is up
// the late block's waits give up at once.
TEST(MidChain, AStarvedCounterWaitRaisesTheAbortWord) {
  card("5090:sm16");
  mc::mid_chain_init();
  ASSERT_TRUE(trevik::core::abort_words_create());
  unsigned long long* word = trevik::core::abort_word_current();
  ASSERT_EQ(cudaMemset(word, 0, sizeof(unsigned long long)), cudaSuccess);
  std::mt19937 g(5);
  const Layer L = make_layer({2048, 16, 32}, 1, 12, 12, 12, g);
  LayerRun run(L, 12, 12, 12);
  run.args.blocks = 16;
  trevik::hostcuda::set_resident_block_limit(15);
  mc::mid_chain(run.args, nullptr);
  const cudaError_t e = cudaDeviceSynchronize();
  trevik::hostcuda::set_resident_block_limit(0);
  ASSERT_EQ(e, cudaSuccess);
  const uint64_t v = trevik::core::abort_word_first_raised();
  ASSERT_NE(v, 0u) << "no wait gave up";
  EXPECT_EQ(v >> 56, 0x81u) << std::hex << v;
  EXPECT_EQ((v >> 48) & 0xff, 2u) << "a wait on the global counters";
  EXPECT_NE((v >> 32) & 0xffff, 0u) << "the waiting statement's line";
  EXPECT_LT(v & 0xffffffffu, 16u) << "the block index";
  ASSERT_EQ(cudaMemset(word, 0, sizeof(unsigned long long)), cudaSuccess);
}

}  // namespace
