// The shared expert on int8-row weights against a double model, its chunking and its refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "../support/device_vector.h"
#include "kernels/decode_moe/shared_expert.h"
#include "kernels/mmvq/native_mmvq.h"
#include "route_model.h"

namespace {

namespace tk = trevik::kernels;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;

#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

constexpr int kEmbd = 512, kFf = 256;  // int8-row products take K in whole 256s

// n_out rows of n_in int8 values, then n_out float scales.
struct I8Rows {
  int n_in, n_out;
  std::vector<int8_t> bytes;
  I8Rows(int in, int out, std::mt19937& g) : n_in(in), n_out(out), bytes(static_cast<size_t>(out) * (in + 4)) {
    std::uniform_int_distribution<int> q(-127, 127);
    std::uniform_real_distribution<float> s(0.002f, 0.01f);
    for (int i = 0; i < in * out; ++i) bytes[i] = static_cast<int8_t>(q(g));
    for (int r = 0; r < out; ++r) {
      const float v = s(g);
      std::memcpy(bytes.data() + static_cast<size_t>(in) * out + 4 * r, &v, 4);
    }
  }
  double dot(int r, const double* x) const {
    float sc;
    std::memcpy(&sc, bytes.data() + static_cast<size_t>(n_in) * n_out + 4 * r, 4);
    double s = 0;
    for (int k = 0; k < n_in; ++k) s += bytes[static_cast<size_t>(r) * n_in + k] * x[k];
    return s * sc;
  }
};

// The values a q8_1 row of v holds.
std::vector<double> q8(const float* v, int n) {
  std::vector<double> r(static_cast<size_t>(n));
  for (int b = 0; b < n / 32; ++b) {
    const auto blk = dm_model::quantize(v + 32 * b);
    for (int i = 0; i < 32; ++i)
      r[32 * b + i] = static_cast<double>(trevik::testing_support::half_value(blk.d)) * blk.qs[i];
  }
  return r;
}

struct Weights {
  std::mt19937 g{17};
  I8Rows gate{kEmbd, kFf, g}, up{kEmbd, kFf, g}, down{kFf, kEmbd, g};
  std::vector<uint16_t> gv;
  Weights() {
    std::uniform_real_distribution<float> d(-0.1f, 0.1f);
    for (int i = 0; i < kEmbd; ++i) gv.push_back(trevik::testing_support::bf16_rn(d(g)));
  }
  // One token's output from its q8_1 input and q8_1 activation, as the products read them;
  // with_gate multiplies by the sigmoid of x . gate_vec (or of `logit`).
  std::vector<double> model(const float* x, bool with_gate, const float* logit = nullptr) const {
    std::vector<double> xd(x, x + kEmbd), xq = q8(x, kEmbd), act(kFf), out(kEmbd);
    std::vector<float> actf(kFf);
    for (int r = 0; r < kFf; ++r) {
      const double a = gate.dot(r, xq.data()), b = up.dot(r, xq.data());
      actf[r] = static_cast<float>(a / (1 + std::exp(-a)) * b);
    }
    act = q8(actf.data(), kFf);
    double l = 0;
    for (int i = 0; i < kEmbd; ++i) l += xd[i] * trevik::testing_support::bf16_value(gv[i]);
    if (logit) l = *logit;
    const double sg = with_gate ? 1 / (1 + std::exp(-l)) : 1.0;
    for (int c = 0; c < kEmbd; ++c) out[c] = down.dot(c, act.data()) * sg;
    return out;
  }
};

std::vector<float> rows(int n, uint32_t seed) {
  std::mt19937 g(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(static_cast<size_t>(n) * kEmbd);
  for (auto& x : v) x = d(g);
  return v;
}

// Within 1% of the row's rms (the products' float sums, the fast SiLU and sigmoid), for the
// listed tokens.
void expect_rows(const Weights& w, const std::vector<float>& x, const std::vector<float>& got,
                 const std::vector<int>& tokens, bool with_gate, const std::vector<float>* logits = nullptr) {
  for (int t : tokens) {
    const auto want = w.model(x.data() + static_cast<size_t>(t) * kEmbd, with_gate,
                              logits ? logits->data() + t : nullptr);
    double rms = 0;
    for (double v : want) rms += v * v;
    rms = std::sqrt(rms / kEmbd);
    for (int c = 0; c < kEmbd; ++c)
      ASSERT_NEAR(want[c], got[static_cast<size_t>(t) * kEmbd + c], 0.01 * rms) << "token " << t << " col " << c;
  }
}

struct Rig {
  Weights w;
  Dev<int8_t> g{w.gate.bytes}, u{w.up.bytes}, d{w.down.bytes};
  Dev<uint16_t> gv{w.gv};
  Dev<tk::block_q8_1> act{static_cast<size_t>(700 * kEmbd / 32)};
  tk::SharedExpertNative nv() {
    return tk::SharedExpertNative{tk::kInt8RowType, tk::kInt8RowType, tk::kInt8RowType, g.p, u.p, d.p, act.p};
  }
};

TEST(SharedExpert, MultiMatchesTheModelWithItsGateAndInChunks) {
  Rig rig;
  cudaStream_t s;
  CUDA_OK(cudaStreamCreate(&s));
  const auto nv = rig.nv();
  struct Case {
    int n;
    bool gate_vec;
    std::vector<int> check;
  } cases[] = {{1, true, {0}}, {3, true, {0, 1, 2}}, {700, false, {0, 319, 320, 639, 640, 699}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " tokens");
    const auto x = rows(c.n, static_cast<uint32_t>(c.n));
    std::vector<float> lg(static_cast<size_t>(c.n));
    for (int i = 0; i < c.n; ++i) lg[i] = 0.01f * static_cast<float>(i % 200) - 1.0f;
    Dev<float> dx(x), gate(static_cast<size_t>(c.n) * kFf), up(gate.n), logits(lg), out(x.size());
    cudaEvent_t ev;
    CUDA_OK(cudaEventCreate(&ev));
    CUDA_OK(cudaEventRecord(ev, s));  // the caller's logits are ready
    tk::shared_expert_multi(c.n, dx.p, &nv, c.gate_vec ? rig.gv.p : nullptr, gate.p, up.p, logits.p, out.p, kEmbd,
                            kFf, s, c.gate_vec ? nullptr : ev);
    CUDA_OK(cudaStreamSynchronize(s));
    expect_rows(rig.w, x, out.get(), c.check, true, c.gate_vec ? nullptr : &lg);
    cudaEventDestroy(ev);
  }
  CUDA_OK(cudaStreamDestroy(s));
}

TEST(SharedExpert, MultiRowsOnASideStreamLeavesTheGateToTheCaller) {
  Rig rig;
  cudaStream_t s, side;
  CUDA_OK(cudaStreamCreate(&s));
  CUDA_OK(cudaStreamCreate(&side));
  cudaEvent_t ev;
  CUDA_OK(cudaEventCreate(&ev));
  const int n = 5;
  const auto x = rows(n, 9);
  Dev<float> dx(x), gate(static_cast<size_t>(n) * kFf), up(gate.n), out(x.size());
  tk::native_quantize_q8_1(dx.p, rig.act.p, kEmbd, n, s);
  // Gate and up of different types take the separate products, up on the side stream.
  auto nv = rig.nv();
  tk::shared_expert_multi_rows(n, &nv, gate.p, up.p, out.p, kEmbd, kFf, s, side, ev);
  CUDA_OK(cudaStreamSynchronize(s));
  expect_rows(rig.w, x, out.get(), {0, 2, 4}, false);
  cudaEventDestroy(ev);
  cudaStreamDestroy(side);
  cudaStreamDestroy(s);
}

TEST(SharedExpert, OneTokenOnNativeWeights) {
  Rig rig;
  cudaStream_t s;
  CUDA_OK(cudaStreamCreate(&s));
  const auto x = rows(1, 4);
  Dev<float> dx(x), out(x.size());
  Dev<uint8_t> scratch(static_cast<size_t>(tk::shared_expert_scratch_bytes(kFf)));
  auto nv = rig.nv();
  const tk::SharedExpertSForm none{nullptr, nullptr, nullptr, nullptr};
  tk::shared_expert(nullptr, nullptr, none, none, none, rig.gv.p, scratch.p, out.p, kEmbd, kFf, 32, s, dx.p, &nv);
  CUDA_OK(cudaStreamSynchronize(s));
  expect_rows(rig.w, x, out.get(), {0}, true);
  CUDA_OK(cudaStreamDestroy(s));
}

TEST(SharedExpert, RefusalsAndScratchSizes) {
  EXPECT_EQ(5264, tk::shared_expert_scratch_bytes(512));
  EXPECT_EQ(592 + 688 + 2 * (2560 + 16), tk::shared_expert_scratch_bytes(640));
  Rig rig;
  cudaStream_t s, side;
  CUDA_OK(cudaStreamCreate(&s));
  CUDA_OK(cudaStreamCreate(&side));
  auto nv = rig.nv();
  Dev<float> f(static_cast<size_t>(4 * kEmbd));
  const auto message = [](auto&& call) {
    try {
      call();
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  EXPECT_EQ("shared_expert_multi: needs tokens, native weights, scratch and a stream",
            message([&] { tk::shared_expert_multi(2, f.p, &nv, nullptr, f.p, f.p, f.p, f.p, 64, 128, s, nullptr); }));
  EXPECT_EQ("shared_expert_multi: needs tokens, native weights, scratch and a stream",
            message([&] { tk::shared_expert_multi(0, f.p, &nv, nullptr, f.p, f.p, f.p, f.p, 512, 256, s, nullptr); }));
  EXPECT_EQ("shared_expert_multi_rows: needs tokens, native weights, rows and a stream",
            message([&] { tk::shared_expert_multi_rows(2, &nv, f.p, f.p, f.p, 64, 128, s, nullptr, nullptr); }));
  EXPECT_EQ("shared_expert_multi_rows: needs tokens, native weights, rows and a stream",
            message([&] { tk::shared_expert_multi_rows(2, &nv, f.p, f.p, f.p, 512, 256, s, side, nullptr); }));
  const tk::SharedExpertSForm none{nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ("shared_expert requires the unrounded x_f32", message([&] {
              tk::shared_expert(nullptr, nullptr, none, none, none, nullptr, nullptr, f.p, 256, 128, 32, s, nullptr,
                                &nv);
            }));
  EXPECT_EQ("shared_expert native projections require scratch, stream and int32 dimensions", message([&] {
              tk::shared_expert(nullptr, nullptr, none, none, none, nullptr, nullptr, f.p, 256, 128, 32, nullptr, f.p,
                                &nv);
            }));
  cudaStreamDestroy(side);
  cudaStreamDestroy(s);
}

TEST(SharedExpertDeath, AQ8KDownNeedsWholeSuperBlocks) {
  Rig rig;
  tk::native::SFormInfo q8k;
  q8k.code_bits = 4;
  q8k.act_contract = 1;
  auto nv = rig.nv();
  nv.down = nullptr;  // the down projection is the S-form one
  const tk::SharedExpertSForm none{nullptr, nullptr, nullptr, nullptr};
  const tk::SharedExpertSForm down{&q8k, nullptr, nullptr, nullptr};
  // Gate and up on int8 rows of 640 columns' worth: n_ff 640 is not a multiple of 256.
  std::mt19937 g(3);
  I8Rows gate(kEmbd, 640, g), up(kEmbd, 640, g);
  Dev<int8_t> dg(gate.bytes), du(up.bytes);
  nv.gate = dg.p;
  nv.up = du.p;
  Dev<float> x(kEmbd, 0.5f), out(kEmbd);
  Dev<uint8_t> scratch(static_cast<size_t>(tk::shared_expert_scratch_bytes(640)));
  cudaStream_t s;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&s));
  EXPECT_EXIT(tk::shared_expert(nullptr, nullptr, none, none, down, rig.gv.p, scratch.p, out.p, kEmbd, 640, 32, s, x.p,
                                &nv),
              testing::ExitedWithCode(1),
              "shared_expert: the down weight wants Q8_K but n_ff 640 is not a multiple of 256; Q8_K is "
              "structurally impossible here");
  cudaStreamDestroy(s);
}

}  // namespace
