// The peer's share of a split gated-delta-net mixer: a fake main card publishes a layer's rows on
// the mixer doorbell; the peer's projections, recurrence, gated norm and output projection of
// its key heads are checked against double references and against the main card's own split
// recurrence and norm on the same inputs (bit for bit).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../kernels_experts/support.h"
#include "../kernels_gdn/gdn_reference.h"
#include "../support/device_vector.h"
#include "dm_test_support.h"
#include "kernels/decode_moe/combine.h"
#include "kernels/decode_moe/peer.h"
#include "route_model.h"
#include "platform/mapped_word.h"

namespace {

namespace tk = trevik::kernels;
using dm_test::decode;
using dm_test::Mapped;
template <class T>
using GdnDev = gdn_test::Dev<T>;

// The model: hidden width 2048, 2 key heads and 4 value heads; the peer holds key head 1 and
// with it value heads 1 and 3.
constexpr int kH = 2048, kK = 2, kV = 4, kD = 128;
constexpr int kFirst = 1, kNk = 1, kLocal = kNk * (kV / kK);
constexpr int kQkvRows = 2 * kNk * kD + kLocal * kD, kZRows = kLocal * kD;
constexpr int kCols = (2 * kK + kV) * kD;
constexpr int64_t kRowStride = 12LL * (kH / 32) * 36;
constexpr uint32_t kStop = 0xFFFFFFFFu;

int global_head(int l) {
  return (l / kNk) * kK + kFirst + l % kNk;
}

// Model channel of channel c of the peer's qkv row.
int global_channel(int c) {
  if (c < kD) return kFirst * kD + c;
  if (c < 2 * kD) return (kK + kFirst) * kD + c - kD;
  return 2 * kK * kD + global_head((c - 2 * kD) / kD) * kD + (c - 2 * kD) % kD;
}

std::vector<uint8_t> as_bytes(const std::vector<tk::Q81Block>& v) {
  std::vector<uint8_t> b(v.size() * sizeof(tk::Q81Block));
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// x . row for every row of a matrix in `form` against the token rows of q8_1 blocks, in double;
// also the sums of |terms| that bound a float result's rounding.
struct Products {
  std::vector<double> value, bound;  // [token][row]
};
Products products(int form, const std::vector<uint8_t>& w, int rows, int n_in,
                  const std::vector<tk::block_q8_1>& q8, int tokens) {
  const int64_t row_bytes = n_in / tk::block_values(form) * tk::block_bytes_of(form);
  Products p;
  p.value.assign(static_cast<size_t>(tokens) * rows, 0.0);
  p.bound = p.value;
  for (int r = 0; r < rows; ++r) {
    const auto wr = decode(form, w.data() + r * row_bytes, n_in);
    for (int t = 0; t < tokens; ++t) {
      double s = 0, b = 0;
      for (int i = 0; i < n_in; ++i) {
        const tk::block_q8_1& blk = q8[static_cast<size_t>(t) * (n_in / 32) + i / 32];
        const double term = double(wr[i]) * trevik::testing_support::half_value(blk.d) * blk.qs[i % 32];
        s += term;
        b += std::fabs(term);
      }
      p.value[static_cast<size_t>(t) * rows + r] = s;
      p.bound[static_cast<size_t>(t) * rows + r] = b;
    }
  }
  return p;
}

void expect_products(const char* what, const std::vector<float>& got, const Products& want) {
  ASSERT_EQ(want.value.size(), got.size()) << what;
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(want.value[i], got[i], 1e-5 * want.bound[i] + 1e-6) << what << " element " << i;
}

enum class Bell { rows, handshake, stop };

struct MixCase {
  const char* what;
  int qkv_form, gate_form, out_form;
  int tokens;
  Bell bell;
  int gate_silu;
  bool record = true;  // false: the build without mixer, which only answers the handshake
};

struct MixRig {
  MixCase c;
  gdn_test::Layer L{kK, kV, kH, 31};
  std::vector<uint8_t> qkv_w, gate_w, out_w;
  std::vector<float> x;            // tokens x kH
  std::vector<tk::block_q8_1> x8;  // the same as published q8_1 rows
  GdnDev<uint8_t> d_qkv_w, d_gate_w, d_out_w;
  GdnDev<float> state, conv_w, dt_bias, ssm_a, norm_w, qkv, xs, z, conv_out, g_out, beta_out, out_f32, pre_norm;
  GdnDev<__nv_bfloat16> w_alpha, w_beta;
  GdnDev<tk::Q81Block> out_q8;
  Mapped<uint32_t> ctl{64};  // doorbell 0, done 16, mixer doorbell 48, mixer done 52
  Mapped<tk::DmHostPlan> plans{1};
  Mapped<uint8_t> rows{static_cast<size_t>(kRowStride)};
  Mapped<uint8_t> mix_rows{static_cast<size_t>(kRowStride)};
  Mapped<float> mix_x{static_cast<size_t>(kRowStride / 36 * 32)};
  Mapped<float> mix_out{static_cast<size_t>(12) * kH};
  Mapped<float> out{static_cast<size_t>(128) * kH};
  Mapped<tk::DmAbortRecord> record{1};
  tk::DecRecArgs rec{};
  std::vector<uint64_t> stamps;  // after the run

  static std::vector<uint8_t> matrix(int form, int rows, int n_in, std::mt19937& g) {
    const int f = tk::block_values(form) ? form : 8;
    return tk::test::weights(f, static_cast<size_t>(rows) * n_in / tk::block_values(f), g);
  }

  explicit MixRig(const MixCase& mc)
      : c(mc),
        d_qkv_w(std::vector<uint8_t>{}),
        d_gate_w(std::vector<uint8_t>{}),
        d_out_w(std::vector<uint8_t>{}),
        state(L.state),
        conv_w(L.conv_w),
        dt_bias(L.dt_bias),
        ssm_a(L.ssm_a),
        norm_w(L.norm_w),
        qkv(static_cast<size_t>(12) * kQkvRows, 1e30f),  // a value no projection gives
        xs(static_cast<size_t>(12) * kH),
        z(static_cast<size_t>(12) * kZRows, 1e30f),
        conv_out(static_cast<size_t>(12) * kCols),
        g_out(static_cast<size_t>(12) * kV),
        beta_out(static_cast<size_t>(12) * kV),
        out_f32(static_cast<size_t>(12) * kZRows),
        pre_norm(static_cast<size_t>(12) * kZRows),
        w_alpha(L.w_alpha),
        w_beta(L.w_beta),
        out_q8(static_cast<size_t>(12) * kZRows / 32) {
    std::mt19937 g(static_cast<uint32_t>(40 + mc.qkv_form));
    qkv_w = matrix(mc.qkv_form, kQkvRows, kH, g);
    gate_w = matrix(mc.gate_form, kZRows, kH, g);
    out_w = matrix(mc.out_form, kH, kZRows, g);
    d_qkv_w = GdnDev<uint8_t>(qkv_w);
    d_gate_w = GdnDev<uint8_t>(gate_w);
    d_out_w = GdnDev<uint8_t>(out_w);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    const int T = mc.tokens > 0 ? mc.tokens : 1;
    x.resize(static_cast<size_t>(T) * kH);
    for (auto& v : x) v = nd(g);
    for (int b = 0; b < T * kH / 32; ++b) x8.push_back(dm_model::quantize(x.data() + 32 * b));
    const uint32_t sentinel = tk::kDmPeerSentinel;
    for (int i = 0; i < 12 * kH; ++i) std::memcpy(mix_out.p + i, &sentinel, 4);
    rec.state = state.p;
    rec.qkv = qkv.p;
    rec.conv_w = conv_w.p;
    rec.x = xs.p;
    rec.w_alpha = w_alpha.p;
    rec.w_beta = w_beta.p;
    rec.dt_bias = dt_bias.p;
    rec.ssm_a = ssm_a.p;
    rec.z = z.p;
    rec.norm_w = norm_w.p;
    rec.conv_out = conv_out.p;
    rec.g_out = g_out.p;
    rec.beta_out = beta_out.p;
    rec.out_f32 = out_f32.p;
    rec.pre_norm = pre_norm.p;
    rec.out_q8 = out_q8.p;
    rec.qkv_cols = kCols;
    rec.width = kH;
    rec.k_heads = kK;
    rec.v_heads = kV;
    rec.split_first = kFirst;
    rec.split_heads = kNk;
    rec.gate_silu = mc.gate_silu;
  }

  uint32_t word(int i) { return __atomic_load_n(ctl.p + i, __ATOMIC_ACQUIRE); }

  // One ring slot: the mixer share first, then a MoE step without entries.
  void run() {
    tk::DmMixRec mr{};
    mr.qkv_w = reinterpret_cast<uint64_t>(d_qkv_w.p);
    mr.gate_w = reinterpret_cast<uint64_t>(d_gate_w.p);
    mr.out_w = reinterpret_cast<uint64_t>(d_out_w.p);
    mr.qkv_form = c.qkv_form;
    mr.gate_form = c.gate_form;
    mr.out_form = c.out_form;
    mr.rec = rec;
    GdnDev<tk::DmMixRec> d_mr(std::vector<tk::DmMixRec>{mr});
    GdnDev<uint8_t> flags(std::vector<uint8_t>{1});
    GdnDev<uint8_t> rows_dev(static_cast<size_t>(kRowStride));
    GdnDev<uint8_t> scratch(static_cast<size_t>(tk::dm_peer_scratch_bytes(kH, 64)));
    GdnDev<uint32_t> ctrl(16);
    GdnDev<uint64_t> d_stamps(16);  // 8 for the slot, 8 for its mixer share
    tk::DmPeerArgs a{};
    a.host_plans = plans.p;
    a.rows = rows.p;
    a.row_stride = kRowStride;
    a.doorbell = ctl.p;
    a.done = ctl.p + 16;
    a.out = out.p;
    a.n_expert = 16;
    a.picks = 4;
    a.hidden = kH;
    a.width = 64;
    a.n_slots = 1;
    a.scratch = scratch.p;
    a.ctrl = ctrl.p;
    a.stamps = d_stamps.p;
    a.abort = record.p;
    a.mix_flags = flags.p;
    a.mix_doorbell = ctl.p + 48;
    a.mix_done = ctl.p + 52;
    a.mix_rows = mix_rows.p;
    a.mix_rows_dev = rows_dev.p;
    a.mix_x = mix_x.p;
    a.mix_rec = c.record ? d_mr.p : nullptr;
    a.mix_out = mix_out.p;
    cudaStream_t s;
    ASSERT_EQ(cudaSuccess, cudaStreamCreate(&s));
    ASSERT_TRUE(a.dec_moe_peer_launch(3, s, false));
    const int T = c.tokens;
    if (c.bell == Bell::stop) {
      __atomic_store_n(ctl.p + 48, kStop, __ATOMIC_RELEASE);
    } else {
      std::memcpy(mix_rows.p, x8.data(), x8.size() * sizeof(tk::block_q8_1));
      std::memcpy(mix_x.p, x.data(), x.size() * 4);
      trevik::platform::mapped_fence();
      __atomic_store_n(
          ctl.p + 48,
          1u | (static_cast<uint32_t>(T) << 16) | (c.bell == Bell::rows ? tk::kDmBellMixRows : 0u),
          __ATOMIC_RELEASE);
      while (word(52) == 0) std::this_thread::yield();
      __atomic_store_n(ctl.p, 1u | (static_cast<uint32_t>(T) << 16), __ATOMIC_RELEASE);
    }
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(s));
    cudaStreamDestroy(s);
    stamps = d_stamps.get();
  }
};

std::vector<float> head(const std::vector<float>& v, size_t n) {
  return std::vector<float>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
}

// The peer's recurrence and norm against a double reference of a layer made of its own heads.
void expect_reference(const MixRig& rig, const std::vector<float>& qkv, const std::vector<float>& z,
                      const std::vector<float>& pre_norm, const std::vector<float>& out_f32) {
  const int T = rig.c.tokens;
  gdn_test::Layer R(1, kLocal, kH, 1);
  const int rc = R.cols();
  const size_t dd = static_cast<size_t>(kD) * kD;
  for (int i = 0; i < kD; ++i)
    for (int l = 0; l < kLocal; ++l)
      for (int j = 0; j < kD; ++j)
        R.state[(static_cast<size_t>(i) * kLocal + l) * kD + j] =
            rig.L.state[(static_cast<size_t>(i) * kV + global_head(l)) * kD + j];
  for (int ch = 0; ch < rc; ++ch) {
    const int gc = global_channel(ch);
    for (int e = 0; e < 3; ++e) R.state[kLocal * dd + 3 * ch + e] = rig.L.state[kV * dd + 3 * gc + e];
    for (int e = 0; e < 4; ++e) R.conv_w[4 * ch + e] = rig.L.conv_w[4 * gc + e];
  }
  for (int l = 0; l < kLocal; ++l) {
    const int h = global_head(l);
    std::copy_n(rig.L.w_alpha.begin() + static_cast<std::ptrdiff_t>(h) * kH, kH, R.w_alpha.begin() + l * kH);
    std::copy_n(rig.L.w_beta.begin() + static_cast<std::ptrdiff_t>(h) * kH, kH, R.w_beta.begin() + l * kH);
    R.dt_bias[l] = rig.L.dt_bias[h];
    R.ssm_a[l] = rig.L.ssm_a[h];
  }
  R.norm_w = rig.L.norm_w;
  gdn_test::Rows rows(R, T, 2);
  rows.qkv = qkv;
  rows.x = rig.x;
  rows.z = z;
  const gdn_test::Ref ref = gdn_test::reference(R, rows, {}, rig.rec.eps, rig.c.gate_silu);
  EXPECT_LT(gdn_test::max_rel(pre_norm, ref.pre_norm), 1e-5) << "recurrence";
  EXPECT_LT(gdn_test::max_rel(out_f32, ref.out), 1e-4) << "gated norm";
}

class MixerShare : public ::testing::TestWithParam<MixCase> {};

TEST_P(MixerShare, ComputesThePeersHeads) {
  const MixCase c = GetParam();
  MixRig rig(c);
  rig.run();
  const int T = c.tokens;
  EXPECT_EQ(0u, rig.record.p->w[0]) << tk::dm_abort_report(rig.record.p);
  if (c.bell == Bell::stop) {
    EXPECT_EQ(0u, rig.word(52)) << "no mixer done after a stop";
    EXPECT_EQ(0u, rig.word(16));
    return;
  }
  // The share's stamps: rows copied, projections, recurrence, norm, done (without rows only the
  // first and the last); none from the build without mixer.
  uint64_t last = 0;
  for (int k = 0; k < 5; ++k) {
    const bool written = c.record && (c.bell == Bell::rows || k == 0 || k == 4);
    if (!written) {
      EXPECT_EQ(0u, rig.stamps[8 + k]) << "stamp " << k;
      continue;
    }
    EXPECT_NE(0u, rig.stamps[8 + k]) << "stamp " << k;
    EXPECT_LE(last, rig.stamps[8 + k]) << "stamp " << k;
    last = rig.stamps[8 + k];
  }
  EXPECT_EQ(1u, rig.word(52)) << "mixer done";
  EXPECT_EQ(1u, rig.word(16)) << "done";
  const auto qkv = head(rig.qkv.get(), static_cast<size_t>(T) * kQkvRows);
  const auto z = head(rig.z.get(), static_cast<size_t>(T) * kZRows);
  uint32_t first_out;
  std::memcpy(&first_out, rig.mix_out.p, 4);
  if (c.bell == Bell::handshake || !c.record) {
    EXPECT_EQ(1e30f, qkv[0]) << "nothing computed without rows";
    EXPECT_EQ(tk::kDmPeerSentinel, first_out);
    return;
  }
  if (c.gate_form == 13 || c.gate_form == 14 || c.gate_form == 12 || c.gate_form == 23)
    expect_products("gate rows", z, products(c.gate_form, rig.gate_w, kZRows, kH, rig.x8, T));
  if (c.qkv_form == 8) {
    for (float v : qkv) ASSERT_EQ(1e30f, v) << "a projection in an uncovered form is skipped";
    return;
  }
  expect_products("qkv rows", qkv, products(c.qkv_form, rig.qkv_w, kQkvRows, kH, rig.x8, T));

  // The main card's split recurrence and norm over the same rows give the same bits.
  tk::DecRecArgs on_main = rig.rec;
  GdnDev<float> pre2(static_cast<size_t>(12) * kZRows), out2(static_cast<size_t>(12) * kZRows),
      conv2(static_cast<size_t>(12) * kCols), g2(static_cast<size_t>(12) * kV),
      b2(static_cast<size_t>(12) * kV);
  GdnDev<tk::Q81Block> q2(static_cast<size_t>(12) * kZRows / 32);
  on_main.pre_norm = pre2.p;
  on_main.out_f32 = out2.p;
  on_main.conv_out = conv2.p;
  on_main.g_out = g2.p;
  on_main.beta_out = b2.p;
  on_main.out_q8 = q2.p;
  on_main.pdl_trigger = false;
  ASSERT_EQ(0, tk::dec_gdn_rec_split(on_main, T, nullptr));
  ASSERT_EQ(0, tk::dec_gdn_rec_norm(on_main, T, nullptr));
  ASSERT_EQ(cudaSuccess, cudaDeviceSynchronize());
  const auto pre = rig.pre_norm.get(), outf = rig.out_f32.get();
  EXPECT_EQ(pre2.get(), pre) << "recurrence";
  EXPECT_EQ(out2.get(), outf) << "gated norm";
  EXPECT_EQ(as_bytes(q2.get()), as_bytes(rig.out_q8.get())) << "q8_1 rows";
  EXPECT_EQ(conv2.get(), rig.conv_out.get()) << "convolved channels";
  EXPECT_EQ(g2.get(), rig.g_out.get()) << "log-decays";
  EXPECT_EQ(b2.get(), rig.beta_out.get()) << "write strengths";
  EXPECT_EQ(rig.L.state, rig.state.get()) << "the state is not committed";
  expect_reference(rig, qkv, z, head(pre, static_cast<size_t>(T) * kZRows),
                   head(outf, static_cast<size_t>(T) * kZRows));

  // The output projection of the peer's q8_1 rows, one partial row per token.
  const auto q8 = rig.out_q8.get();
  std::vector<tk::block_q8_1> y(static_cast<size_t>(T) * kZRows / 32);
  std::memcpy(y.data(), q8.data(), y.size() * sizeof(tk::block_q8_1));
  const std::vector<float> mix_out(rig.mix_out.p, rig.mix_out.p + static_cast<size_t>(T) * kH);
  expect_products("output rows", mix_out, products(c.out_form, rig.out_w, kH, kZRows, y, T));
  uint32_t past;
  std::memcpy(&past, rig.mix_out.p + static_cast<size_t>(T) * kH, 4);
  EXPECT_EQ(tk::kDmPeerSentinel, past) << "no row past the tokens";
}

INSTANTIATE_TEST_SUITE_P(
    Slots, MixerShare,
    ::testing::Values(MixCase{"q4k_q5k_q6k_three_rows", 12, 13, 14, 3, Bell::rows, 1},
                      MixCase{"iq4xs_q6k_q4k_one_row", 23, 14, 12, 1, Bell::rows, 0},
                      MixCase{"no_rows_published", 12, 13, 14, 2, Bell::handshake, 1},
                      MixCase{"qkv_in_an_uncovered_form", 8, 13, 14, 2, Bell::rows, 1},
                      MixCase{"a_stop", 12, 13, 14, 2, Bell::stop, 1},
                      MixCase{"the_build_without_mixer", 12, 13, 14, 2, Bell::rows, 1, false}),
    [](const ::testing::TestParamInfo<MixCase>& i) { return std::string(i.param.what); });

}  // namespace
