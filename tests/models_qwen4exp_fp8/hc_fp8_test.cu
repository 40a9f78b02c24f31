// The FP8 hyper-connection read: both paths and the three fused-write modes against a double model
// of the read over the dequantised FP8 matrices (within 3e-2 of each token's largest value), the
// registry's answers and the refusals.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "../kernels_hyper/hyper_model.h"
#include "../support/device_vector.h"
#include "hostcuda/testing.h"
#include "kernels/hyper/fp8_hooks.h"
#include "kernels/hyper/fused_gr.h"
#include "kernels/hyper/gr_entry.h"
#include "kernels/hyper/hc_fused_args.h"
#include "kernels/qsa/qsa_records.h"
#include "models/qwen4exp/kernels/hc_fp8_mix.h"
#include "platform/device_caches.h"

namespace trevik::models::qwen4exp {
namespace {

using kernels::HcFusedArgs;
using kernels::hyper_test::random_floats;
using testing_support::bf16_rn;
using testing_support::bf16_value;
using testing_support::DeviceVector;
using testing_support::e4m3_value;

constexpr int W = 2048, H = 4, K = 8192, R = 256;

// An FP8 matrix: codes of magnitudes 0.25 to 3.75, one BF16 scale per row near `scale`.
struct Fp8Host {
  std::vector<uint8_t> codes;
  std::vector<uint16_t> scales;
  std::vector<double> values;
};

Fp8Host fp8_matrix(int rows, int cols, uint32_t seed, float scale) {
  std::mt19937 g(seed);
  std::uniform_int_distribution<int> mag(0x28, 0x47), sign(0, 1);
  std::uniform_real_distribution<float> s(0.5f * scale, 1.5f * scale);
  Fp8Host m;
  m.codes.resize(size_t(rows) * cols);
  for (auto& c : m.codes) c = static_cast<uint8_t>(mag(g) | (sign(g) << 7));
  for (int r = 0; r < rows; ++r) m.scales.push_back(bf16_rn(s(g)));
  m.values.resize(m.codes.size());
  for (size_t i = 0; i < m.codes.size(); ++i)
    m.values[i] = double(e4m3_value(m.codes[i])) * bf16_value(m.scales[i / cols]);
  return m;
}

struct Fp8Matrix {
  Fp8Host host;
  DeviceVector<uint8_t> d_codes;
  DeviceVector<uint16_t> d_scales;
  Fp8Matrix(int rows, int cols, uint32_t seed, float scale)
      : host(fp8_matrix(rows, cols, seed, scale)), d_codes(host.codes), d_scales(host.scales) {}
  const std::vector<double>& values() const { return host.values; }
};

std::vector<uint16_t> bf16_of(const std::vector<float>& v) {
  std::vector<uint16_t> b;
  for (float f : v) b.push_back(bf16_rn(f));
  return b;
}

std::vector<double> values_of(const std::vector<uint16_t>& b) {
  std::vector<double> v;
  for (uint16_t x : b) v.push_back(bf16_value(x));
  return v;
}

struct Fp8Fixture {
  Fp8Matrix down{R, K, 1, 0.01f}, up{K, R, 2, 0.15f};  // gates across the whole sigmoid
  std::vector<uint16_t> inject = bf16_of(random_floats(size_t(H) * K, 3, -0.02f, 0.02f));
  std::vector<double> inject_values = values_of(inject);
  DeviceVector<uint16_t> d_inject{inject};
  std::vector<float> weight = random_floats(K, 4, 0.8f, 1.2f);
  DeviceVector<float> d_weight{weight};
  Fp8Fixture() { register_matrices(); }
  void register_matrices() {
    hc_fp8_register(down.d_codes.p, down.d_codes.p, down.d_scales.p);
    hc_fp8_register(up.d_codes.p, up.d_codes.p, up.d_scales.p);
  }
};

Fp8Fixture& fixture() {
  static Fp8Fixture* f = new Fp8Fixture();  // registered matrices must outlive every read
  // A reconfiguration of the cards makes the registry forget its matrices and scratch with the
  // other device caches: the matrices are registered again on the cards as they are now.
  if (!hc_fp8_has(f->down.d_codes.p)) f->register_matrices();
  return *f;
}

void expect_within(const std::vector<float>& got, const std::vector<double>& want, const char* what, int token) {
  double largest = 0;
  for (double v : want) largest = std::max(largest, std::fabs(v));
  for (size_t i = 0; i < want.size(); ++i)
    ASSERT_NEAR(got[i], want[i], 3e-2 * largest) << what << " token " << token << " element " << i;
}

struct Case {
  int m, mode;
  bool inject, separate_out;
  int check_every = 1;  // tokens checked against the model: 0, every this many, and the last
};

void run_case(const Case& c) {
  Fp8Fixture& f = fixture();
  const int m = c.m, parts = 3;
  const auto streams = random_floats(size_t(m) * K, 10 + m, -2.0f, 2.0f);
  const auto prev_out = random_floats(size_t(m) * W, 11 + m);
  const auto prev_parts = random_floats(size_t(m) * parts * W, 12 + m);
  const auto part_weights = random_floats(size_t(m) * parts, 13 + m, 0.0f, 1.0f);
  const auto prev_shared = random_floats(size_t(m) * W, 14 + m, -0.5f, 0.5f);
  const auto prev_post = random_floats(size_t(m) * H, 15 + m, -3.0f, 3.0f);
  DeviceVector<float> d_streams(streams), d_out(streams.size(), 9.0f), d_prev_out(prev_out), d_parts(prev_parts),
      d_weights(part_weights), d_shared(prev_shared), d_post_in(prev_post), d_layer_in(size_t(m) * W),
      d_post(size_t(m) * H, -7.0f);
  HcFusedArgs a;
  a.n_tokens = m;
  a.n_embd = W;
  a.streams_in = d_streams.p;
  a.streams_out = c.separate_out ? d_out.p : d_streams.p;
  a.fused_write = c.mode != 0;
  a.prev_out = c.mode == 1 ? d_prev_out.p : nullptr;
  if (c.mode == 2) {
    a.prev_parts = d_parts.p;
    a.prev_part_weights = d_weights.p;
    a.prev_shared = d_shared.p;
    a.n_prev_parts = parts;
  }
  a.prev_post = c.mode != 0 ? d_post_in.p : nullptr;
  a.norm_weight = f.d_weight.p;
  a.w_down = reinterpret_cast<const uint16_t*>(f.down.d_codes.p);
  a.w_up = reinterpret_cast<const uint16_t*>(f.up.d_codes.p);
  a.w_inject = c.inject ? f.d_inject.p : nullptr;
  a.post_out = d_post.p;
  a.layer_in = d_layer_in.p;
  ASSERT_TRUE(a.fp8_read(nullptr));
  const auto layer_in = d_layer_in.get(), post = d_post.get();
  const auto out_streams = c.separate_out ? d_out.get() : d_streams.get();
  kernels::hyper_test::ReadMatrices mats{f.down.values(), f.up.values(),
                                         c.inject ? f.inject_values : std::vector<double>{}};
  for (int t = 0; t < m; t = t + c.check_every < m || t == m - 1 ? t + c.check_every : m - 1) {
    std::vector<float> p(W);
    for (int j = 0; j < W; ++j) {
      if (c.mode == 1) p[j] = prev_out[size_t(t) * W + j];
      if (c.mode == 2) {
        double v = prev_shared[size_t(t) * W + j];
        for (int k = 0; k < parts; ++k) v += double(part_weights[t * parts + k]) * prev_parts[(size_t(t) * parts + k) * W + j];
        p[j] = static_cast<float>(v);
      }
    }
    std::vector<double> x(streams.begin() + size_t(t) * K, streams.begin() + size_t(t + 1) * K);
    const auto want = kernels::hyper_test::read_model(x, f.weight, mats, W, H, R, 1e-6, c.mode ? p.data() : nullptr,
                                                      c.mode ? &prev_post[size_t(t) * H] : nullptr);
    expect_within(std::vector<float>(layer_in.begin() + size_t(t) * W, layer_in.begin() + size_t(t + 1) * W),
                  want.layer_in, "layer input", t);
    if (c.inject)
      expect_within(std::vector<float>(post.begin() + t * H, post.begin() + (t + 1) * H), want.post, "post logits", t);
    else
      for (int s = 0; s < H; ++s) ASSERT_EQ(post[t * H + s], -7.0f);
    // The updated streams: the folded write, or the streams unchanged.
    const bool written = c.mode != 0 || c.separate_out;
    for (int e = 0; e < K; e += 37) {
      const double expect = written ? want.streams[e] : streams[size_t(t) * K + e];
      ASSERT_NEAR(out_streams[size_t(t) * K + e], expect, 1e-4) << "streams, token " << t;
    }
  }
}

TEST(HcFp8Read, BothPathsAndEveryModeMatchTheDoubleModel) {
  // 1 to 4 tokens take the one-kernel down path, 5 and more the encoded path, up to the largest
  // window (512 tokens: 32 token tiles; some of its tokens are checked, the last among them).
  for (const Case& c : {Case{1, 0, true, false}, Case{3, 1, true, true}, Case{4, 2, false, false},
                        Case{2, 0, false, true}, Case{5, 1, true, false}, Case{17, 2, true, true},
                        Case{6, 0, false, true}, Case{512, 2, true, true, 73}}) {
    SCOPED_TRACE(testing::Message() << c.m << " tokens, mode " << c.mode << (c.inject ? ", inject" : ""));
    run_case(c);
  }
}

// The down kernels opt in to their shared memory on each card: the card of a new configuration
// opts in again before its launches there (both down paths).
TEST(HcFp8Read, AReconfiguredCardOptsInAfresh) {
  for (const char* cards : {"5090", "5090:sm16"}) {
    SCOPED_TRACE(cards);
    hostcuda::configure_cards(cards);
    platform::reset_device_caches();
    for (const Case& c : {Case{3, 1, true, true}, Case{6, 0, false, true}}) {
      SCOPED_TRACE(testing::Message() << c.m << " tokens");
      run_case(c);
    }
  }
  hostcuda::configure_cards("");
  platform::reset_device_caches();
}

TEST(HcFp8Read, GrReadTakesTheFp8Read) {
  Fp8Fixture& f = fixture();
  const auto streams = random_floats(K, 40, -2.0f, 2.0f);
  DeviceVector<float> d_streams(streams), d_layer_in(W), d_post(H);
  const kernels::GrGeometry g{W, H, R};
  kernels::GrWorkspace ws;
  DeviceVector<char> space(kernels::gr_workspace_init(&g, nullptr, &ws));
  kernels::gr_workspace_init(&g, space.p, &ws);
  kernels::gr_read(d_streams.p, f.d_weight.p, reinterpret_cast<const uint16_t*>(f.down.d_codes.p),
                   reinterpret_cast<const uint16_t*>(f.up.d_codes.p), f.d_inject.p, 1e-6f, &g, &ws, d_layer_in.p,
                   d_post.p, nullptr);
  kernels::hyper_test::ReadMatrices mats{f.down.values(), f.up.values(), f.inject_values};
  const auto want = kernels::hyper_test::read_model(std::vector<double>(streams.begin(), streams.end()), f.weight,
                                                    mats, W, H, R, 1e-6);
  expect_within(d_layer_in.get(), want.layer_in, "layer input", 0);
  expect_within(d_post.get(), want.post, "post logits", 0);
}

TEST(HcFp8Read, TheA3bMultiTokenReadHandsEachTokenToTheFp8Read) {
  Fp8Fixture& f = fixture();
  const int T = 3;
  const auto streams = random_floats(size_t(T) * K, 41, -2.0f, 2.0f), prev = random_floats(size_t(T) * W, 42),
             post_in = random_floats(size_t(T) * H, 43, -2.0f, 2.0f);
  DeviceVector<float> d_streams(streams), d_prev(prev), d_post_in(post_in), d_layer_in(size_t(T) * W),
      d_post(size_t(T) * H), scratch(size_t(T) * K);
  std::vector<kernels::FusedGrArgs> a(T);
  for (int t = 0; t < T; ++t) {
    a[t].streams_in = d_streams.p + size_t(t) * K;  // no streams_out: updated in place
    a[t].fused_write = true;
    a[t].prev_out = d_prev.p + size_t(t) * W;
    a[t].prev_post = d_post_in.p + size_t(t) * H;
    a[t].norm_weight = f.d_weight.p;
    a[t].down = reinterpret_cast<const uint16_t*>(f.down.d_codes.p);
    a[t].up = reinterpret_cast<const uint16_t*>(f.up.d_codes.p);
    a[t].inject = f.d_inject.p;
    a[t].post_out = d_post.p + size_t(t) * H;
    a[t].layer_in = d_layer_in.p + size_t(t) * W;
  }
  kernels::set_native_geometry(2);
  kernels::fused_gr_read_multi(a.data(), T, scratch.p, nullptr);
  kernels::set_native_geometry(0);
  const auto layer_in = d_layer_in.get(), post = d_post.get(), updated = d_streams.get();
  kernels::hyper_test::ReadMatrices mats{f.down.values(), f.up.values(), f.inject_values};
  for (int t = 0; t < T; ++t) {
    std::vector<double> x(streams.begin() + size_t(t) * K, streams.begin() + size_t(t + 1) * K);
    const auto want = kernels::hyper_test::read_model(x, f.weight, mats, W, H, R, 1e-6, &prev[size_t(t) * W],
                                                      &post_in[size_t(t) * H]);
    expect_within(std::vector<float>(layer_in.begin() + size_t(t) * W, layer_in.begin() + size_t(t + 1) * W),
                  want.layer_in, "layer input", t);
    expect_within(std::vector<float>(post.begin() + t * H, post.begin() + (t + 1) * H), want.post, "post logits", t);
    for (int e = 0; e < K; e += 101) ASSERT_NEAR(updated[size_t(t) * K + e], want.streams[e], 1e-4);
  }
}

TEST(HcFp8Read, UnregisteredMatricesAreDeclined) {
  Fp8Fixture& f = fixture();
  DeviceVector<float> out(W, 5.0f);
  HcFusedArgs a;
  a.n_tokens = 9999;  // refused before any argument test
  a.n_embd = 2560;
  a.w_down = reinterpret_cast<const uint16_t*>(f.down.d_codes.p);
  a.w_up = reinterpret_cast<const uint16_t*>(f.inject.data());
  a.layer_in = out.p;
  EXPECT_TRUE(hc_fp8_has(f.down.d_codes.p));
  EXPECT_FALSE(hc_fp8_has(a.w_up));
  EXPECT_FALSE(a.fp8_read(nullptr));
  for (float v : out.get()) ASSERT_EQ(v, 5.0f);
}

TEST(HcFp8ReadDeathTest, InvalidReadsEndTheProcess) {
  Fp8Fixture& f = fixture();
  DeviceVector<float> buf(size_t(K) * 4);
  HcFusedArgs a;
  a.n_embd = W;
  a.streams_in = a.streams_out = buf.p;
  a.norm_weight = f.d_weight.p;
  a.layer_in = buf.p;
  a.w_down = reinterpret_cast<const uint16_t*>(f.down.d_codes.p);
  a.w_up = reinterpret_cast<const uint16_t*>(f.up.d_codes.p);
  for (int m : {0, 513}) {
    a.n_tokens = m;
    EXPECT_DEATH(a.fp8_read(nullptr), "hc read: invalid read \\(" + std::to_string(m) + " tokens at width 2048\\)");
  }
  a.n_tokens = 2;
  a.n_embd = 2560;
  EXPECT_DEATH(a.fp8_read(nullptr), "hc read: invalid read \\(2 tokens at width 2560\\)");
  a.n_embd = W;
  a.fused_write = true;  // without its post logits
  EXPECT_DEATH(a.fp8_read(nullptr), "hc read: invalid read \\(2 tokens at width 2048\\)");
  a.fused_write = false;
  a.w_inject = f.d_inject.p;  // without a post-logits output
  EXPECT_DEATH(a.fp8_read(nullptr), "hc read: invalid read \\(2 tokens at width 2048\\)");
}

}  // namespace
}  // namespace trevik::models::qwen4exp
