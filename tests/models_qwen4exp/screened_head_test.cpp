// The screened Q6_K head of the decode window. A Q6_K head of a shape the screen takes gets its
// proxy pack from the head's derived forms and, with it, the screen's scratch in the verify
// engine's arena; the window head then scores every row by the proxy and rescores only the rows
// at or above each row's screen. The window's greedy ids are the exact head's, and a draw or a
// read that needs more than the screen's candidates gets the exact product's logits first.
#include <gtest/gtest.h>
#include <hostcuda/testing.h>

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../support/device_vector.h"
#include "../support/emulated_cards.h"
#include "kernels/cpu/block_format.h"
#include "kernels/heads/kquant_heads.h"
#include "kernels/hyper/fused_gr.h"
#include "kernels/sampler/sampler.h"
#include "models/qwen4exp/engine_settings.h"
#include "models/qwen4exp/geometry.h"
#include "models/qwen4exp/serve/native_head.h"
#include "models/qwen4exp/verify/verify_engine.h"
#include "models/qwen4exp/verify/window_builder.h"
#include "tests/models_qwen4exp/hc_read_kept.h"
#include "verify_stage_rig.h"

namespace trevik::test {
namespace {

namespace q4 = models::qwen4exp;
namespace cpu = kernels::cpu;
template <class T>
using Dev = testing_support::DeviceVector<T>;

constexpr int kE = 2560;  // the only width the screen takes
constexpr int kV = 2048;  // 128 groups of 16 rows: the score pass has 64 blocks and more

// One window head of the verify tests' stage with a head of V rows of Q6_K, on a card of 170 SMs
// (the score pass runs a block per 16 rows, so the 64th best block maximum exists).
struct ScreenRig {
  testing_support::ScopedCards cards{"5090:sm170"};
  VerifyStageRig stage;
  std::unique_ptr<Dev<float>> norm;
  std::unique_ptr<Dev<uint16_t>> down, up;
  q4::NativeHead head;
  q4::VerifyEngine e;
  size_t row_bytes = cpu::block_row_bytes(cpu::type_id::Q6_K, kE);

  // `launches`: a session state the window launch can commit to.
  explicit ScreenRig(bool launches = false) : stage(16, launches) {
    kernels::gr_check_tokens_for_test(1);
    hc_read_kept::take_kept_variants();  // card 0's check, kept for the build
    EXPECT_EQ(q4::set_native_geometry(q4::ModelGeometry{}), 0);
    q4::set_fused_hc_read(true);
    const q4::StateGeometry& g = stage.g;
    pack::DenseTensors& dense = stage.dense;
    // The output hyper-connection read's weights: norms near 1, small mixing matrices.
    const size_t K = static_cast<size_t>(g.hc_count) * kE, R = static_cast<size_t>(g.hc_rank);
    std::mt19937 r(31);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> n(K);
    std::vector<uint16_t> d(R * K), w(K * R);
    for (auto& v : n) v = 1.0f + 0.2f * u(r);
    for (auto& v : d) v = testing_support::bf16_rn(0.02f * u(r));
    for (auto& v : w) v = testing_support::bf16_rn(0.1f * u(r));
    norm = std::make_unique<Dev<float>>(n);
    down = std::make_unique<Dev<uint16_t>>(d);
    up = std::make_unique<Dev<uint16_t>>(w);
    dense.entries["output_hc_norm.weight"].address = reinterpret_cast<uint64_t>(norm->p);
    dense.entries["output_hc_down.weight"].address = reinterpret_cast<uint64_t>(down->p);
    dense.entries["output_hc_up.weight"].address = reinterpret_cast<uint64_t>(up->p);
    pack::DenseTensor& out = dense.entries["output.weight"];
    out.ne0 = kE;
    out.ne1 = kV;
    // The head as the start leaves it: the Q6_K rows and, for a shape the screen takes, the
    // proxy that the derived forms pack (zero rows until a test writes its own).
    EXPECT_TRUE(kernels::q6k_vscore_supported(kE, kV, 1));
    EXPECT_EQ(cudaMalloc(&head.weights, row_bytes * kV), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&head.proxy, kernels::q6k_proxy_bytes(kV)), cudaSuccess);
    cudaMemset(head.weights, 0, row_bytes * kV);
    head.type = 14;
    head.n_embd = kE;
    head.n_vocab = kV;
    head.bytes = row_bytes * kV;
    std::string error;
    EXPECT_TRUE(head.build_planes(error)) << error;
    EXPECT_TRUE(stage.setup(e, 8, error, &head)) << error;
    // Residual streams of eight rows for the head's read.
    std::vector<float> streams(8 * K);
    for (auto& v : streams) v = u(r);
    cudaMemcpy(e.pieces.hc_rows, streams.data(), streams.size() * 4, cudaMemcpyHostToDevice);
  }
  ~ScreenRig() {
    cudaDeviceSynchronize();
    head.release();
  }

  // A window of T rows as the launch runs it: the head's settings for the window, then the head
  // captured into a graph and replayed on the engine's stream. Answers the logits of its rows.
  std::vector<float> window(int T) {
    e.window_tokens = T;
    e.set_head_topk(e.head_topk());
    std::string error;
    cudaGraph_t graph = nullptr;
    cudaGraphExec_t exec = nullptr;
    EXPECT_EQ(cudaStreamBeginCapture(e.stream, cudaStreamCaptureModeThreadLocal), cudaSuccess);
    q4::WindowBuilder b(e, T, e.stream, error);
    EXPECT_TRUE(b.head()) << error;
    EXPECT_EQ(cudaStreamEndCapture(e.stream, &graph), cudaSuccess);
    EXPECT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
    EXPECT_EQ(cudaGraphLaunch(exec, e.stream), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(e.stream), cudaSuccess);
    cudaGraphExecDestroy(exec);
    cudaGraphDestroy(graph);
    return logits(T);
  }
  std::vector<float> logits(int T) const {
    std::vector<float> l(static_cast<size_t>(T) * kV);
    cudaMemcpy(l.data(), e.pieces.logits, l.size() * 4, cudaMemcpyDeviceToHost);
    return l;
  }
  // The q8_1 head input the window left, as values (column c at c x kE).
  std::vector<double> head_input(int T) const {
    std::vector<uint8_t> q(static_cast<size_t>(T) * kE / 32 * 36);
    cudaMemcpy(q.data(), e.pieces.act_q8, q.size(), cudaMemcpyDeviceToHost);
    std::vector<double> x(static_cast<size_t>(T) * kE);
    for (size_t b = 0; b < x.size() / 32; ++b) {
      __half h;
      std::memcpy(&h, &q[36 * b], 2);
      for (int j = 0; j < 32; ++j) x[32 * b + j] = static_cast<double>(__half2float(h)) * static_cast<int8_t>(q[36 * b + 4 + j]);
    }
    return x;
  }
  // The screen's threshold of each column, from the scratch the score pass leaves.
  std::vector<float> thresholds(int T) const {
    std::vector<float> t(static_cast<size_t>(T));
    cudaMemcpy(t.data(), static_cast<const uint8_t*>(e.pieces.head_scratch) + 32768, t.size() * 4,
               cudaMemcpyDeviceToHost);
    return t;
  }
};

// Head rows over the head input x of T columns: noise whose logits spread by about 10 (well past
// the screen's margin of 4, so that most rows stay below it), and row lean[c] lifted 60 above the
// rest in column c. Their values after the Q6_K round trip go to `values`.
std::vector<uint8_t> leaning_rows(const std::vector<double>& x, int T, const std::vector<int>& lean,
                                  std::vector<float>& values) {
  const auto* f = cpu::block_format(cpu::type_id::Q6_K);
  const size_t rb = cpu::block_row_bytes(cpu::type_id::Q6_K, kE);
  double ss = 0;
  for (int k = 0; k < kE; ++k) ss += x[static_cast<size_t>(k)] * x[static_cast<size_t>(k)];
  std::mt19937 g(77);
  std::normal_distribution<float> nd(0.f, static_cast<float>(10.0 / std::sqrt(ss)));
  std::vector<uint8_t> bytes(rb * kV);
  values.assign(static_cast<size_t>(kV) * kE, 0.f);
  std::vector<float> v(kE);
  for (int i = 0; i < kV; ++i) {
    for (int k = 0; k < kE; ++k) v[static_cast<size_t>(k)] = nd(g);
    for (int c = 0; c < T; ++c)
      if (lean[static_cast<size_t>(c)] == i) {
        double sc = 0;
        for (int k = 0; k < kE; ++k) sc += x[static_cast<size_t>(c) * kE + k] * x[static_cast<size_t>(c) * kE + k];
        for (int k = 0; k < kE; ++k) v[static_cast<size_t>(k)] += static_cast<float>(60.0 * x[static_cast<size_t>(c) * kE + k] / sc);
      }
    f->from_float(v.data(), &bytes[rb * i], kE);
    f->to_float(&bytes[rb * i], &values[static_cast<size_t>(i) * kE], kE);
  }
  return bytes;
}

// The exact logits in double and the sums of |w x| their tolerance scales with.
void exact_model(const std::vector<float>& w, const std::vector<double>& x, int T, std::vector<double>& y,
                 std::vector<double>& mag) {
  y.assign(static_cast<size_t>(T) * kV, 0.0);
  mag.assign(y.size(), 0.0);
  for (int c = 0; c < T; ++c)
    for (int i = 0; i < kV; ++i) {
      double s = 0, m = 0;
      for (int k = 0; k < kE; ++k) {
        const double t = static_cast<double>(w[static_cast<size_t>(i) * kE + k]) * x[static_cast<size_t>(c) * kE + k];
        s += t;
        m += std::fabs(t);
      }
      y[static_cast<size_t>(c) * kV + i] = s;
      mag[static_cast<size_t>(c) * kV + i] = m;
    }
}

// The exact logits are fp32 sums of exact block products: 1e-5 of sum |w x|, as the head
// kernels' own tests.
void expect_exact(const std::vector<float>& got, const std::vector<double>& y, const std::vector<double>& mag,
                  const char* what) {
  for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(got[i], y[i], 1e-5 * mag[i] + 1e-12) << what << " entry " << i;
}

// The head rows of the tests: row lean[c] leads column c of the head input of T rows (which
// does not depend on the head's rows: one window gives it), the proxy packed again by the
// head's derived forms. Answers the head input; `y` and `mag` get the exact model.
std::vector<double> lean_head(ScreenRig& rig, int T, const std::vector<int>& lean, std::vector<double>& y,
                              std::vector<double>& mag) {
  rig.e.sampler.greedy = true;
  rig.window(T);
  const std::vector<double> x = rig.head_input(T);
  std::vector<float> w;
  const std::vector<uint8_t> bytes = leaning_rows(x, T, lean, w);
  EXPECT_EQ(cudaMemcpy(rig.head.weights, bytes.data(), bytes.size(), cudaMemcpyHostToDevice), cudaSuccess);
  std::string error;
  EXPECT_TRUE(rig.head.build_planes(error)) << error;
  exact_model(w, x, T, y, mag);
  return x;
}

TEST(ScreenedHead, TheGreedyIdsAreTheExactHeadsAndEveryReadOfMoreRowsGetsTheExactProduct) {
  ScreenRig rig;
  q4::VerifyEngine& e = rig.e;
  ASSERT_NE(e.head->proxy, nullptr) << "the derived forms kept the proxy";
  ASSERT_NE(e.pieces.head_scratch, nullptr) << "the arena carves the screen's scratch beside the proxy";
  ASSERT_NE(e.pieces.head_words_a, nullptr);
  const int T = 3;
  const std::vector<int> lean = {3, 700, 1500};
  std::vector<double> y, mag;
  const std::vector<double> x = lean_head(rig, T, lean, y, mag);
  std::string error;

  for (const int rows : {T, 1}) {
    SCOPED_TRACE(std::to_string(rows) + " rows");
    const std::vector<float> screened = rig.window(rows);
    EXPECT_EQ(e.screen_pending, 1);
    EXPECT_EQ(e.exact_pending, 0) << "a greedy window of the Q6_K head has no Q8_0 pass pending";
    ASSERT_EQ(rig.head_input(rows), std::vector<double>(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(rows) * kE));
    const std::vector<float> thr = rig.thresholds(rows);
    const auto* ids = static_cast<const int32_t*>(e.row_words_a.host);
    for (int c = 0; c < rows; ++c) {
      const size_t at = static_cast<size_t>(c) * kV;
      const int best = static_cast<int>(std::max_element(y.begin() + static_cast<std::ptrdiff_t>(at),
                                                         y.begin() + static_cast<std::ptrdiff_t>(at + kV)) -
                                        (y.begin() + static_cast<std::ptrdiff_t>(at)));
      ASSERT_EQ(best, lean[static_cast<size_t>(c)]);
      EXPECT_EQ(ids[c], best) << "column " << c << ": the greedy id is the exact head's";
      ASSERT_TRUE(std::isfinite(thr[static_cast<size_t>(c)])) << "the screen has a bound";
      // Every row at or above the screen holds its exact logit, every other one its proxy
      // score below the screen: a coarse copy of the logit (their correlation is about 0.9).
      int rescored = 0;
      double sp = 0, se = 0, spp = 0, see = 0, spe = 0;
      int kept = 0;
      for (int i = 0; i < kV; ++i) {
        const float v = screened[at + i];
        if (v >= thr[static_cast<size_t>(c)]) {
          ++rescored;
          ASSERT_NEAR(v, y[at + i], 1e-5 * mag[at + i]) << "row " << i << " at or above the screen";
        } else {
          ++kept;
          sp += v;
          se += y[at + i];
          spp += static_cast<double>(v) * v;
          see += y[at + i] * y[at + i];
          spe += v * y[at + i];
        }
      }
      const double corr = (spe - sp * se / kept) / std::sqrt((spp - sp * sp / kept) * (see - se * se / kept));
      EXPECT_GT(corr, 0.8) << "the rows below the screen hold their proxy scores";
      // The screen sits 4 below the 64th best block maximum: at least 64 rows pass, and with
      // logits spread by 10 most stay out.
      EXPECT_GE(rescored, 64);
      EXPECT_LT(rescored, kV / 4) << "the screen let through most rows";
    }
  }

  // A read of a row's logits after a screened window gets the exact row and leaves the pass done.
  rig.window(T);
  std::vector<float> row(kV);
  ASSERT_TRUE(e.read_logits_row(2, row.data()));
  EXPECT_EQ(e.screen_pending, 0);
  expect_exact(row, std::vector<double>(y.begin() + 2 * kV, y.end()), std::vector<double>(mag.begin() + 2 * kV, mag.end()),
               "read row");
  expect_exact(rig.logits(T), y, mag, "after the read");

  // A draw from more than 64 candidates: the head still screens (the Q6_K head has no short
  // list), and the exact head the draw runs first gives every row's exact logit.
  e.sampler.greedy = false;
  e.sampler.temperature = 0.8f;
  e.sampler.top_k = 0;
  EXPECT_EQ(e.head_topk(), 0);
  const std::vector<float> wide = rig.window(T);
  EXPECT_EQ(e.screen_pending, 1);
  int proxies = 0;
  for (size_t i = 0; i < y.size(); ++i) proxies += std::fabs(wide[i] - y[i]) > 1e-5 * mag[i] ? 1 : 0;
  EXPECT_GT(proxies, T * kV / 2) << "the window's logits are the screen's";
  ASSERT_TRUE(e.exact_head(T, error)) << error;
  EXPECT_EQ(e.screen_pending, 0);
  ASSERT_EQ(cudaStreamSynchronize(e.stream), cudaSuccess);
  expect_exact(rig.logits(T), y, mag, "after the exact head");
  // Log-probabilities over the exact rows of a screened window.
  rig.window(T);
  const int32_t tokens[T] = {5, 700, 1500};
  std::vector<uint8_t> records(520 * T);
  ASSERT_TRUE(e.read_logits_rows(0, T, tokens, 2, records.data(), false));
  EXPECT_EQ(e.screen_pending, 0);
  expect_exact(rig.logits(T), y, mag, "after the log-probabilities");
}

// Through the window launch, with the head as the graph's whole body: a greedy draw under a
// bias takes the exact product first, so a row the screen left at a proxy score below its logit
// wins by its logit; a draw from more than 64 candidates draws over the exact logits too.
TEST(ScreenedHead, TheLaunchDrawsABiasedOrWideWindowFromTheExactLogits) {
  ScreenRig rig(true);
  q4::VerifyEngine& e = rig.e;
  e.window_body = [](q4::VerifyEngine& v, int32_t tokens, cudaStream_t on, std::string& why) {
    q4::WindowBuilder b(v, tokens, on, why);
    return b.head();
  };
  const int T = 3;
  const std::vector<int> lean = {3, 700, 1500};
  std::vector<double> y, mag;
  lean_head(rig, T, lean, y, mag);
  std::string error;
  const int32_t ids[T] = {1, 2, 3};
  int32_t out[T] = {-1, -1, -1};
  // Greedy: the graph's picks.
  ASSERT_TRUE(e.run_window(1, ids, 7, nullptr, nullptr, out, error)) << error;
  EXPECT_EQ(out[0], lean[0]);
  EXPECT_FALSE(e.sampled_at_launch);
  // A row below the screen whose proxy score is more than 2 under its logit, biased to lead by 1
  // on its logit: by its proxy score it stays more than 1 behind the leading row.
  const std::vector<float> screened = rig.logits(1);
  const float thr = rig.thresholds(1)[0];
  int low = -1;
  for (int i = 0; i < kV && low < 0; ++i)
    if (screened[static_cast<size_t>(i)] < thr && y[static_cast<size_t>(i)] - screened[static_cast<size_t>(i)] > 2.0)
      low = i;
  ASSERT_GE(low, 0);
  std::vector<float> bias(static_cast<size_t>(kV), 0.0f);
  bias[static_cast<size_t>(low)] = static_cast<float>(y[static_cast<size_t>(lean[0])] - y[static_cast<size_t>(low)] + 1.0);
  ASSERT_TRUE(e.logit_bias(bias, error)) << error;
  ASSERT_TRUE(e.run_window(1, ids, 7, nullptr, nullptr, out, error)) << error;
  EXPECT_TRUE(e.sampled_at_launch);
  EXPECT_EQ(out[0], low) << "the biased row by its exact logit";
  EXPECT_EQ(e.screen_pending, 0);
  ASSERT_TRUE(e.logit_bias({}, error)) << error;
  // A draw from every row: the logits it drew from are the exact ones, and its ids the same
  // draw's by hand over them.
  e.sampler = kernels::SamplerParams{};
  e.sampler.temperature = 0.8f;
  e.sampler.top_k = 0;
  e.sampler.seed = 5;
  ASSERT_TRUE(e.run_window(T, ids, 7, nullptr, nullptr, out, error)) << error;
  EXPECT_TRUE(e.sampled_at_launch);
  const std::vector<float> drawn = rig.logits(T);
  expect_exact(drawn, y, mag, "the wide draw's logits");
  kernels::SamplerParams p = e.sampler;
  p.counter = 7;
  p.cand_out = static_cast<int32_t*>(e.row_words_d.dev);
  p.cand_width = 8;
  Dev<int32_t> want_dev(size_t{T});
  kernels::sample_tokens_drafts(static_cast<const float*>(e.pieces.logits), T, kV, nullptr, 0, &p, want_dev.p, nullptr,
                                0, nullptr, nullptr);
  const std::vector<int32_t> want = want_dev.get();
  for (int t = 0; t < T; ++t) EXPECT_EQ(out[t], want[static_cast<size_t>(t)]) << "row " << t;
}

}  // namespace
}  // namespace trevik::test
