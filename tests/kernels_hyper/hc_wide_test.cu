// The wide int8-row read of the 2048-wide geometry: windows of 9 to 256 tokens with both int8-row
// copies against the same tokens read in launches of at most 8 (the fused read), folded or not,
// in place or not, with and without the inject rows; its Q8_1 blocks against the rule applied to
// its own layer input; a window of zero streams; the refusal of 257 tokens.
#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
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

using testing_support::DeviceVector;
using testing_support::half_value;
using hyper_test::use_card;

constexpr int W = 2048, R = 256, K = 4 * W;

using hyper_test::random_floats;

// rows x cols codes, then (int8-row copies) one float scale per row.
std::vector<int8_t> i8rows(int rows, int cols, uint32_t seed, float top) {
  std::mt19937 g(seed);
  std::uniform_int_distribution<int> d(-127, 127);
  std::vector<int8_t> v(static_cast<size_t>(rows) * cols + static_cast<size_t>(rows) * 4);
  for (size_t i = 0; i < static_cast<size_t>(rows) * cols; ++i) v[i] = static_cast<int8_t>(d(g));
  const auto s = random_floats(rows, seed + 1, 0.5f * top, top);
  std::memcpy(v.data() + static_cast<size_t>(rows) * cols, s.data(), s.size() * 4);
  return v;
}

std::vector<int8_t> codes_of(std::vector<int8_t> v, size_t codes) {
  v.resize(codes);
  return v;
}

uint16_t half_rn_bits(float f) {
  const __half h = __float2half_rn(f);
  uint16_t b;
  std::memcpy(&b, &h, 2);
  return b;
}

struct Form {
  bool inject, parts, in_place;
};

// One window of T tokens: inputs, copies and outputs.
struct WideWindow {
  int T;
  Form k;
  std::vector<float> in;
  DeviceVector<float> d_in, d_out, w, prev, post_prev, parts, part_w, shared;
  DeviceVector<int8_t> down, up, inject;
  DeviceVector<uint16_t> inject_scales, dummy;
  DeviceVector<float> lr, rs, post, layer_in, aux;
  DeviceVector<block_q8_1> q8;

  WideWindow(int tokens, Form s, float stream_scale = 1.f)
      : T(tokens),
        k(s),
        in(random_floats(static_cast<size_t>(tokens) * K, 1, -stream_scale, stream_scale)),
        d_in(in),
        d_out(static_cast<size_t>(tokens) * K),
        w(random_floats(K, 2, 0.5f, 1.5f)),
        prev(random_floats(static_cast<size_t>(tokens) * W, 3, -1, 1)),
        post_prev(random_floats(tokens * 4, 4, -3, 3)),
        parts(random_floats(static_cast<size_t>(tokens) * 2 * W, 5, -1, 1)),
        part_w(random_floats(tokens * 2, 6, 0, 1)),
        shared(random_floats(static_cast<size_t>(tokens) * W, 7, -0.5f, 0.5f)),
        down(i8rows(R, K, 8, 0.02f / 127)),
        up(i8rows(K, R, 9, 0.1f / 127)),
        inject(codes_of(i8rows(4, K, 10, 1), 4 * K)),
        inject_scales(inject_scale_plane()),
        dummy(16),
        lr(static_cast<size_t>(tokens) * R),
        rs(tokens * 4),
        post(tokens * 4),
        layer_in(static_cast<size_t>(tokens) * W),
        aux(static_cast<size_t>(tokens) * K),
        q8(static_cast<size_t>(tokens) * W / 32) {}

  static std::vector<uint16_t> inject_scale_plane() {
    const int stride = (K / 32 + 7) / 8 * 8;
    std::vector<uint16_t> v(static_cast<size_t>(4) * stride, 0);
    const auto r = random_floats(v.size(), 11, 0.01f / 127, 0.02f / 127);
    for (size_t i = 0; i < v.size(); ++i) v[i] = half_rn_bits(r[i]);
    return v;
  }

  // The record of tokens t0 .. t0 + n - 1.
  HcFusedArgs args(int t0, int n) const {
    HcFusedArgs a;
    const size_t t = t0;
    a.n_tokens = n;
    a.n_embd = W;
    a.streams_in = d_in.p + t * K;
    a.streams_out = k.in_place ? a.streams_in : d_out.p + t * K;
    a.fused_write = true;
    a.prev_out = prev.p + t * W;
    if (k.parts) {
      a.prev_parts = parts.p + t * 2 * W;
      a.prev_part_weights = part_w.p + t * 2;
      a.prev_shared = shared.p + t * W;
      a.n_prev_parts = 2;
    }
    a.prev_post = post_prev.p + t * 4;
    a.norm_weight = w.p;
    a.w_down = dummy.p;
    a.w_up = dummy.p + 1;
    a.down_i8row = down.p;
    a.up_i8row = up.p;
    if (k.inject) {
      a.w_inject = dummy.p + 2;
      a.inject_codes = inject.p;
      a.inject_scales = inject_scales.p;
      a.post_out = post.p + t * 4;
    }
    a.lr_buf = lr.p + t * R;
    a.inv_rms_out = rs.p + t * 4;
    a.layer_in = layer_in.p + t * W;
    a.aux_buf = aux.p + t * K;
    a.q8_out = q8.p + t * (W / 32);
    return a;
  }

  void reset() const { cudaMemcpy(d_in.p, in.data(), in.size() * 4, cudaMemcpyHostToDevice); }

  struct Out {
    std::vector<float> streams, lr, rs, post, layer_in;
    std::vector<block_q8_1> q8;
  };
  Out read() const {
    cudaDeviceSynchronize();
    return {k.in_place ? d_in.get() : d_out.get(), lr.get(), rs.get(), post.get(), layer_in.get(), q8.get()};
  }
};


// Per token, every value within tol of the largest magnitude of the reference's token vector.
void expect_near_rows(const std::vector<float>& got, const std::vector<float>& want, int per_token, double tol,
                      const char* what) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t t = 0; t < want.size() / per_token; ++t) {
    double top = 0;
    for (int i = 0; i < per_token; ++i) top = std::max(top, std::fabs(double(want[t * per_token + i])));
    for (int i = 0; i < per_token; ++i)
      ASSERT_NEAR(got[t * per_token + i], want[t * per_token + i], tol * top) << what << " token " << t << " at " << i;
  }
}

// The Q8_1 rule on 32 layer-input values, as the reads apply it.
block_q8_1 q8_model(const float* v) {
  float amax = 0.f, sum = 0.f;
  for (int i = 0; i < 32; ++i) {
    amax = std::max(amax, std::fabs(v[i]));
    sum += v[i];
  }
  const float d = std::min(amax / 127.0f, 65504.0f);
  block_q8_1 b;
  b.d = half_rn_bits(d);
  b.s = half_rn_bits(std::clamp(sum, -65504.0f, 65504.0f));
  for (int i = 0; i < 32; ++i)
    b.qs[i] = static_cast<int8_t>(d == 0.f ? 0.f : std::clamp(std::round(v[i] / d), -127.0f, 127.0f));
  return b;
}

TEST(HcWide, MatchesTheChunkedFusedRead) {
  const hyper_test::SlowDeviceClock slow;
  use_card("5090:sm170");
  ASSERT_TRUE(hc_fused_ready());
  cudaStream_t stream;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  const struct {
    int T;
    Form k;
  } cases[] = {{9, {true, false, false}}, {32, {true, true, true}}, {33, {false, false, false}},
               {65, {true, false, true}}, {256, {true, false, false}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.T << " tokens, inject " << c.k.inject << ", parts " << c.k.parts
                                    << ", in place " << c.k.in_place);
    WideWindow win(c.T, c.k);
    // The fused read of at most 8 tokens per call.
    for (int t0 = 0; t0 < c.T; t0 += 8) hc_fused_read(win.args(t0, std::min(8, c.T - t0)), stream);
    const WideWindow::Out want = win.read();
    win.reset();
    hc_fused_read(win.args(0, c.T), stream);
    const WideWindow::Out got = win.read();
    EXPECT_EQ(got.streams, want.streams) << "the folded streams";
    expect_near_rows(got.rs, want.rs, 4, 1e-4, "inverse RMS");
    expect_near_rows(got.lr, want.lr, R, 1e-2, "lr");
    expect_near_rows(got.layer_in, want.layer_in, W, 1e-2, "layer input");
    if (c.k.inject) expect_near_rows(got.post, want.post, 4, 1e-2, "post");
    for (int t = 0; t < c.T; ++t)
      for (int b = 0; b < W / 32; ++b) {
        const block_q8_1 m = q8_model(&got.layer_in[static_cast<size_t>(t) * W + 32 * b]);
        ASSERT_EQ(0, std::memcmp(&m, &got.q8[static_cast<size_t>(t) * W / 32 + b], sizeof m))
            << "Q8_1 block " << b << " of token " << t;
      }
  }
  cudaStreamDestroy(stream);
  use_card("");
}

TEST(HcWide, ZeroStreamsGiveAZeroLayerInput) {
  const hyper_test::SlowDeviceClock slow;
  use_card("5090");
  cudaStream_t stream;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  WideWindow win(12, {false, false, false}, 0.f);
  HcFusedArgs a = win.args(0, 12);
  a.fused_write = false;
  hc_fused_read(a, stream);
  const WideWindow::Out got = win.read();
  for (float r : got.rs) EXPECT_NEAR(r, 1000.f, 1.f);  // 1 / sqrt(eps)
  for (float v : got.layer_in) ASSERT_EQ(v, 0.f);
  for (const block_q8_1& b : got.q8) {
    ASSERT_EQ(b.d, 0);
    for (int8_t q : b.qs) ASSERT_EQ(q, 0);
  }
  cudaStreamDestroy(stream);
  use_card("");
}

// 257 tokens; a card that cannot give the x kernels their shared memory (its context is not
// ready); inject rows without their 8-bit copy.
TEST(HcWideDeathTest, RefusedWindowsAndCards) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* card;
    int tokens;
    bool no_inject_copy;
    const char* text;
  } cases[] = {
      {"5090", 257, false, "hc_fused_read: invalid arguments for a wide int8-row read"},
      {"5090:optin=48k", 9, false, "hc_fused_read: invalid arguments for a wide int8-row read"},
      {"5090", 9, true, "hc_fused_read: w_inject needs its 8-bit copy \\(hc8_prepare\\)"},
  };
  for (const auto& c : cases) {
    use_card(c.card);
    WideWindow win(9, {true, false, false});
    HcFusedArgs a = win.args(0, 9);
    a.n_tokens = c.tokens;
    if (c.no_inject_copy) a.inject_codes = nullptr;
    EXPECT_EXIT(hc_fused_read(a, nullptr), testing::ExitedWithCode(1), c.text) << c.card << ", " << c.tokens
                                                                                 << " tokens";
  }
  use_card("");
}

// Any of the read's launches refused: the x, down, lo and up-and-mix kernels of 9 tokens (one
// token per x block); the int8-row product and the mix kernel of 33 (after two x launches, the
// down and the lo kernel).
TEST(HcWideDeathTest, ARefusedLaunchEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  use_card("5090");
  cudaStream_t stream;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  const struct {
    int tokens, nth;
  } cases[] = {{9, 1}, {9, 2}, {9, 3}, {9, 4}, {33, 5}, {33, 6}};
  for (const auto& c : cases) {
    WideWindow win(c.tokens, {true, false, false});
    const HcFusedArgs a = win.args(0, c.tokens);
    EXPECT_EXIT(
        {
          hostcuda::inject_fault(hostcuda::FaultSite::kernel_launch, c.nth);
          hc_fused_read(a, stream);
        },
        testing::ExitedWithCode(1), "hc_fused_read \\(wide\\): .*too many resources requested for launch")
        << c.tokens << " tokens, launch " << c.nth;
  }
  cudaStreamDestroy(stream);
}

}  // namespace
}  // namespace trevik::kernels
