// NVFP4 routed experts of a prompt chunk: each blob ends in a 16-byte tail of tensor scales
// (gate, up, output) that the SwiGLU between the products applies per row, on the card's own
// launches, on a streamed layer and through the peer share, beside the CPU pool's share.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/block_format.h"
#include "kernels/cpu/expert_pool.h"
#include "kernels/cpu/reference.h"
#include "kernels/experts/native_expert_layout.h"
#include "models/deepseek41/prompt_experts.h"
#include "prefill/mmq/mmq.h"
#include "prefill/peer_share.h"
#include "tests/support/deepseek41/reference.h"
#include "tests/support/emulated_cards.h"

namespace trevik::models::deepseek41 {
namespace {

constexpr int E = 5120, F = 64, K = 2, T = 8, X = 12;
constexpr float kLimit = 1.5f;

std::vector<double> float_grid(const std::vector<double>& v);

// Twelve NVFP4 experts of FFN 64 over rows of 5120, from normal values (gate and up 1/sqrt(E),
// down 1/8), kept decoded for the reference, with tails that differ per expert and per factor.
// Experts 0..3 lie on the second card, 4..7 in RAM, 8 and 9 in the card's VRAM, 10 and 11 only
// in the pack. 8 tokens of 2 picks: pick r goes to expert r mod 12 (0..3 get two rows each).
struct Fixture {
  kernels::NativeExpertLayout layout;
  std::vector<std::vector<uint8_t>> blobs;
  std::vector<std::vector<float>> gate, up, down;  // F x E, F x E, E x F
  std::vector<float> tails;                        // 3 an expert
  std::vector<void*> device = std::vector<void*>(X, nullptr);
  std::vector<int32_t> ids;
  std::vector<float> w, x;

  Fixture() {
    kernels::native_expert_layout(layout, kNvfp4Type, kNvfp4Type, E, F, kLimit);
    std::mt19937 rng(41);
    std::normal_distribution<float> n(0.0f, 1.0f);
    for (int e = 0; e < X; ++e) {
      std::vector<uint8_t> b(static_cast<size_t>(layout.blob_bytes), 0);
      const auto make = [&](int64_t rows, int64_t cols, int64_t at, float sigma) {
        std::vector<float> m(static_cast<size_t>(rows * cols));
        for (float& v : m) v = sigma * n(rng);
        kernels::cpu::reference::nvfp4_from_float(m.data(), b.data() + at, rows * cols);
        kernels::cpu::reference::nvfp4_to_float(b.data() + at, m.data(), rows * cols);
        return m;
      };
      gate.push_back(make(F, E, 0, 1.0f / std::sqrt(float(E))));
      up.push_back(make(F, E, layout.up_offset, 1.0f / std::sqrt(float(E))));
      down.push_back(make(E, F, layout.down_offset, 0.125f));
      const float t[4] = {0.55f + 0.1f * float(e), 1.6f - 0.08f * float(e), 0.3f + 0.07f * float(e), 0.0f};
      std::memcpy(b.data() + layout.blob_bytes - kScaleTailBytes, t, sizeof t);
      tails.insert(tails.end(), t, t + 3);
      blobs.push_back(std::move(b));
    }
    for (int r = 0; r < T * K; ++r) ids.push_back(r % X);
    std::uniform_real_distribution<float> wd(0.25f, 1.0f);
    for (int r = 0; r < T * K; ++r) w.push_back(wd(rng));
    x.resize(static_cast<size_t>(T) * E);
    for (float& v : x) v = n(rng);
  }
  ~Fixture() {
    for (void* p : device) cudaFree(p);
  }

  // Each token's weighted sum of its picks by a double feed-forward over the decoded weights and
  // the grids of its input and of its SwiGLU row: gate and up dots times their scales, the gate
  // clamped from above and the up value on both sides, the SiLU product times the output scale.
  // The card's q8_1 rows keep each 32-value block's scale as a float; the CPU pool's rows (the
  // experts in `on_cpu`) keep it as an f16.
  std::vector<double> reference(const std::vector<int32_t>& on_cpu) const {
    namespace ref = testing_support::deepseek41;
    std::vector<double> out(static_cast<size_t>(T) * E, 0.0);
    for (int t = 0; t < T; ++t) {
      const ref::Vec row(x.begin() + t * E, x.begin() + (t + 1) * E);
      const ref::Vec x_card = float_grid(row), x_cpu = ref::q8_1_round(row);
      for (int j = 0; j < K; ++j) {
        const size_t e = static_cast<size_t>(ids[static_cast<size_t>(t * K + j)]);
        const bool cpu = std::find(on_cpu.begin(), on_cpu.end(), static_cast<int32_t>(e)) != on_cpu.end();
        const ref::Vec& xt = cpu ? x_cpu : x_card;
        ref::Vec act(F);
        for (int f = 0; f < F; ++f) {
          double g = 0, u = 0;
          for (int i = 0; i < E; ++i) {
            g += double(gate[e][static_cast<size_t>(f) * E + i]) * xt[static_cast<size_t>(i)];
            u += double(up[e][static_cast<size_t>(f) * E + i]) * xt[static_cast<size_t>(i)];
          }
          g = std::min(g * tails[3 * e], double(kLimit));
          u = std::clamp(u * tails[3 * e + 1], -double(kLimit), double(kLimit));
          act[static_cast<size_t>(f)] = u * g / (1 + std::exp(-g)) * tails[3 * e + 2];
        }
        const ref::Vec aq = cpu ? ref::q8_1_round(act) : float_grid(act);
        for (int i = 0; i < E; ++i) {
          double s = 0;
          for (int f = 0; f < F; ++f) s += double(down[e][static_cast<size_t>(i) * F + f]) * aq[static_cast<size_t>(f)];
          out[static_cast<size_t>(t) * E + static_cast<size_t>(i)] += w[static_cast<size_t>(t * K + j)] * s;
        }
      }
    }
    return out;
  }
};

// Values rounded to the q8_1 grid of the card: per 32 values d = amax / 127 in float, codes
// rounded half away from zero.
std::vector<double> float_grid(const std::vector<double>& v) {
  std::vector<double> out(v.size());
  for (size_t b = 0; b < v.size(); b += 32) {
    float amax = 0;
    for (size_t i = b; i < b + 32 && i < v.size(); ++i) amax = std::max(amax, std::fabs(static_cast<float>(v[i])));
    const float d = amax / 127.0f;
    for (size_t i = b; i < b + 32 && i < v.size(); ++i)
      out[i] = d > 0 ? double(std::round(static_cast<float>(v[i]) / d)) * double(d) : 0.0;
  }
  return out;
}

// Each token's largest difference from the reference against tolerance[t] of its largest value.
void expect_sums(const std::vector<double>& want, const std::vector<float>& got, const std::vector<double>& tolerance,
                 const std::string& what) {
  for (int t = 0; t < T; ++t) {
    double scale = 0, err = 0;
    for (int i = 0; i < E; ++i) {
      const size_t k = static_cast<size_t>(t) * E + static_cast<size_t>(i);
      scale = std::max(scale, std::fabs(want[k]));
      err = std::max(err, std::fabs(want[k] - double(got[k])));
    }
    EXPECT_GT(scale, 0.0) << what;
    EXPECT_LT(err, tolerance[static_cast<size_t>(t)] * scale)
        << what << ", token " << t << ": " << err / scale << " of its scale";
  }
}

// The chunk's routed experts through every place the prompt path computes them, each case's
// sums against the double reference: the card alone (one launch of the twelve, the second
// card's experts read from the pack); the CPU pool beside it (RAM experts 4 and 5); the peer
// share with it (the second card's experts and RAM expert 7, in launches of at most 3 rows, so
// a launch starts inside its group and at an expert's second row); and streamed, where the
// marked experts 0..3 and 6 go to the peer and the card's first launch starts at expert 4 of
// its ring group.
TEST(Ds41PromptNvfp4, TheScaleTailsHoldOnTheCardThePeerAndTheRing) {
  testing_support::ScopedCards cards{"5090:sm2:8g,5090:sm2:8g"};
  Fixture fx;
  const int64_t row = kernels::native_row_bytes(kNvfp4Type, E), down_row = kernels::native_row_bytes(kNvfp4Type, F);
  ASSERT_GT(row, 0);
  ASSERT_EQ(fx.layout.up_offset, F * row);
  ASSERT_EQ(fx.layout.blob_bytes, fx.layout.down_offset + E * down_row + kScaleTailBytes);
  ASSERT_EQ(fx.layout.up_offset, prefill::mmq::matrix_bytes(kNvfp4Type, F, E));
  for (int e = 0; e < X; ++e) {
    if ((e >= 4 && e < 8) || e >= 10) continue;  // only the second card's and the VRAM ones
    const std::vector<uint8_t>& b = fx.blobs[static_cast<size_t>(e)];
    ASSERT_EQ(cudaSetDevice(e < 4 ? 1 : 0), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&fx.device[static_cast<size_t>(e)], b.size()), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(fx.device[static_cast<size_t>(e)], b.data(), b.size(), cudaMemcpyHostToDevice), cudaSuccess);
  }
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  kernels::cpu::ActivationFormat format{};
  std::string error;
  ASSERT_TRUE(kernels::cpu::check_native_experts(kNvfp4Type, kNvfp4Type, E, F, &format, &error, kLimit)) << error;
  ASSERT_EQ(format.blob_bytes, static_cast<uint64_t>(fx.layout.blob_bytes));

  PromptExpertLayer L;
  L.gate_type = kNvfp4Type;
  L.down_type = kNvfp4Type;
  L.up_offset = fx.layout.up_offset;
  L.down_offset = fx.layout.down_offset;
  L.blob_bytes = fx.layout.blob_bytes;
  // Slots of whole blocks, as the model's blob stride: the tail leaves the blob off the block
  // grid, so each slot ends 20 bytes past its tail.
  const int64_t block = static_cast<int64_t>(kernels::cpu::block_bytes(kNvfp4Type));
  L.stride = (fx.layout.blob_bytes + block - 1) / block * block;
  ASSERT_GT(L.stride, fx.layout.blob_bytes);
  L.limit = kLimit;
  L.experts = X;
  const BlobLocator where = [&](int32_t e) {
    if (e >= 8 && e < 10) return BlobPlace{fx.device[static_cast<size_t>(e)], true, false};
    if (e >= 4 && e < 8) return BlobPlace{fx.blobs[static_cast<size_t>(e)].data(), false, true};
    return BlobPlace{};
  };
  int reads = 0;
  const BlobReader read = [&](int32_t e, void* dst) {
    ++reads;
    std::memcpy(dst, fx.blobs[static_cast<size_t>(e)].data(), fx.blobs[static_cast<size_t>(e)].size());
    return true;
  };
  std::unique_ptr<PromptExperts> pe = PromptExperts::create(0, T, K, E, F, L.stride, error);
  ASSERT_NE(pe, nullptr) << error;

  prefill::PeerShare share;
  prefill::PeerShare::Config config;
  config.width = E;
  config.expert_width = F;
  config.staging_bytes = 6 * static_cast<uint64_t>(L.stride);
  config.activation_bytes = prefill::mmq::q8_1_bytes(T, E);
  config.tokens = T;
  config.rows = T * K;
  config.experts = X;
  config.launch_rows = 3;
  ASSERT_TRUE(prefill::PeerShare::create(share, 0, 1, config, error)) << error;
  PeerSpec peer;
  peer.share = &share;
  peer.second_card = [&](int32_t e) { return e < 4 ? fx.device[static_cast<size_t>(e)] : nullptr; };
  peer.split = [](const std::vector<int64_t>&, int64_t, double, int64_t) { return 1; };
  kernels::cpu::ExpertPool pool(1, 0);
  CpuShareSpec cpu;
  cpu.pool = &pool;
  cpu.layout = &format;
  CpuShareSpec bound;
  bound.stream_rows = T * K;
  std::vector<uint8_t> marks(X, 0);
  for (int e : {0, 1, 2, 3, 6}) marks[static_cast<size_t>(e)] = 1;
  StreamSpec ring;
  ring.read_slots = 32;
  ring.to_peer = &marks;

  float *dx = nullptr, *dw = nullptr, *dout = nullptr;
  int32_t* dids = nullptr;
  cudaStream_t st = nullptr;
  ASSERT_EQ(cudaMalloc(&dx, fx.x.size() * 4), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dw, fx.w.size() * 4), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dout, fx.x.size() * 4), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dids, fx.ids.size() * 4), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(dx, fx.x.data(), fx.x.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(dw, fx.w.data(), fx.w.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(dids, fx.ids.data(), fx.ids.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&st), cudaSuccess);

  struct Case {
    const char* what;
    const CpuShareSpec* cpu;
    const StreamSpec* ring;
    const PeerSpec* peer;
    std::vector<int32_t> on_cpu, on_peer;
    bool streamed;
  };
  const Case cases[] = {
      {"the card alone", nullptr, nullptr, nullptr, {}, {}, false},
      {"the CPU pool beside the card", &cpu, nullptr, nullptr, {4, 5}, {}, false},
      {"the peer share and the CPU pool", &cpu, nullptr, &peer, {4, 5}, {0, 1, 2, 3, 7}, false},
      {"a streamed layer", &bound, &ring, &peer, {}, {0, 1, 2, 3, 6}, true},
  };
  std::vector<float> got(fx.x.size());
  for (const Case& c : cases) {
    ASSERT_EQ(cudaMemset(dout, 0, fx.x.size() * 4), cudaSuccess);
    ASSERT_TRUE(pe->run(L, T, dx, dids, dw, dout, where, read, st, error, c.cpu, c.ring, c.peer))
        << c.what << ": " << error;
    ASSERT_EQ(cudaMemcpy(got.data(), dout, got.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(pe->last_cpu_experts(), c.on_cpu) << c.what;
    EXPECT_EQ(pe->last_peer_experts(), c.on_peer) << c.what;
    EXPECT_EQ(pe->last_streamed(), c.streamed) << c.what;
    // The weights are the reference's own decoded values and its grids are the card's, so on
    // the card and the peer only float sums of 5120 and 64 terms against double ones are left
    // (~5e-7 of a token's scale seen): 1e-5. A token with a row on the CPU pool: 1e-3, for the
    // pool's own rounding of its activation rows, which the reference does not model (3e-4
    // seen). A tail left out, or read from another expert or at another offset, moves the sums
    // by tens of percent; a code of a SwiGLU row a step away moves one by ~2e-3.
    std::vector<double> tolerance(T, 1e-5);
    for (int r = 0; r < T * K; ++r)
      if (std::find(c.on_cpu.begin(), c.on_cpu.end(), fx.ids[static_cast<size_t>(r)]) != c.on_cpu.end())
        tolerance[static_cast<size_t>(r / K)] = 1e-3;
    expect_sums(fx.reference(c.on_cpu), got, tolerance, c.what);
  }
  EXPECT_GT(reads, 0);  // the pack's experts went through the reader
  cudaStreamDestroy(st);
  for (void* p : {static_cast<void*>(dx), static_cast<void*>(dw), static_cast<void*>(dout), static_cast<void*>(dids)})
    cudaFree(p);
}

}  // namespace
}  // namespace trevik::models::deepseek41
