// EXL3 experts of a prompt chunk's MoE layer on the dequantise path (D = 2048, F = 512, the model's widths): their
// blobs are expanded to f16 on a side stream, an expert together with up to three following GPU
// experts that need no ring slot (cached ones), each into its own dequant pair (expert i in pair
// i mod 8), while the compute stream multiplies the pairs already filled. The expert outputs must
// match a double model over the weights the expanders give each blob alone, on a chunk that does
// not stream and on one that streams (the same bits), the pairs holding the experts they should.
#include <gtest/gtest.h>

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../support/device_vector.h"
#include "expert_ring_fixture.h"
#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/scalar_numbers.h"
#include "kernels/experts/exl3_kernels.h"
#include "kernels/experts/native_expert_layout.h"
#include "models/qwen4exp/prefill/expert_products.h"
#include "models/qwen4exp/prefill/expert_split.h"
#include "models/qwen4exp/prefill/expert_stream.h"
#include "models/qwen4exp/prefill/experts.h"
#include "prefill/gemm/gemm.h"
#include "prefill/kernels/prefill_kernels.h"

namespace qwen4exp_exl3_side_test {

namespace q = trevik::models::qwen4exp;
namespace pf = trevik::prefill;
namespace cpu = trevik::kernels::cpu;
namespace k = trevik::kernels;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;
using trevik::models::qwen4exp::testing_support::Geometry;
using trevik::models::qwen4exp::testing_support::Ring;

constexpr int32_t kGateUp = 164, kDown = 167;
constexpr int32_t kExperts = 12;
constexpr int64_t kTokens = 12, kPicks = 2, kPairs = kTokens * kPicks;

// 12 tokens of 2 picks: pair p to expert p mod 12, two rows each. Experts 1..4 and 9 are in the
// card's cache: expert 0 takes 1, 2 and 3 along, expert 4 goes alone (5 comes from a ring slot),
// expert 9 goes with 8 (10 from a slot); 8..11 reuse pairs 0..3. Blobs: random bytes with tails
// of f16 scales of 0.5 to 1.5.
struct Fixture {
  Geometry geometry;
  int64_t D = pf::current_geometry().width;
  int64_t F = pf::current_geometry().ffn;  // the dequantise path's SwiGLU runs at the model's width
  cpu::ActivationFormat f{};
  std::vector<int32_t> ids;
  std::vector<float> weights, x;
  std::vector<uint16_t> x16;
  std::vector<std::vector<uint8_t>> blobs;
  std::vector<std::unique_ptr<Dev<uint8_t>>> cached;
  std::vector<std::vector<float>> gate_up, down;  // as the expanders give them: 2F x D, D x F

  static bool is_cached(int32_t e) { return (e >= 1 && e <= 4) || e == 9; }

  Fixture() {
    std::string error;
    EXPECT_TRUE(cpu::check_native_experts(kGateUp, kDown, D, F, &f, &error, 0.0f)) << error;
    f.activation.gelu = 0;
    for (int64_t p = 0; p < kPairs; ++p) ids.push_back(static_cast<int32_t>(p % kExperts));
    for (int64_t p = 0; p < kPairs; ++p) weights.push_back(p % 2 ? 0.375f : 0.625f);
    std::mt19937 rng(91);
    std::uniform_real_distribution<float> u(-0.05f, 0.05f), sc(0.5f, 1.5f);
    x.resize(static_cast<size_t>(kTokens * D));
    for (float& v : x) v = u(rng);
    for (float& v : x) {
      x16.push_back(cpu::float_to_half(v));
      v = cpu::half_to_float(x16.back());
    }
    k::NativeExpertLayout layout;
    k::native_expert_layout(layout, kGateUp, kDown, D, F, 0.0f);
    EXPECT_EQ(static_cast<int64_t>(f.blob_bytes), layout.blob_bytes);
    Dev<__half> gu(static_cast<size_t>(2 * F * D)), dn(static_cast<size_t>(D * F));
    for (int32_t e = 0; e < kExperts; ++e) {
      std::vector<uint8_t> b(f.blob_bytes);
      for (auto& v : b) v = static_cast<uint8_t>(rng());
      auto* tail = reinterpret_cast<uint16_t*>(b.data() + b.size() - 6 * (D + F));
      for (int64_t i = 0; i < 3 * (D + F); ++i) tail[i] = cpu::float_to_half(sc(rng));
      Dev<uint8_t> db(b);
      const uint8_t* blob[1] = {db.p};
      __half* g[1] = {gu.p};
      __half* d[1] = {dn.p};
      k::exl3_dequant_gu(layout, blob, g, 1, nullptr);
      k::exl3_dequant_down(layout, blob, d, 1, nullptr);
      EXPECT_EQ(cudaSuccess, cudaDeviceSynchronize());
      auto widen = [](const std::vector<__half>& h) {
        std::vector<float> v(h.size());
        for (size_t i = 0; i < h.size(); ++i) {
          uint16_t bits;
          std::memcpy(&bits, &h[i], 2);
          v[i] = cpu::half_to_float(bits);
        }
        return v;
      };
      gate_up.push_back(widen(gu.get()));
      down.push_back(widen(dn.get()));
      cached.push_back(is_cached(e) ? std::make_unique<Dev<uint8_t>>(b) : nullptr);
      blobs.push_back(std::move(b));
    }
  }

  q::StreamSources places() const {
    return q::testing_support::one_layer_places(blobs, f.blob_bytes, &is_cached);
  }
};

struct LayerRun {
  std::vector<float> outputs;  // P x D, sorted positions
  q::ExpertSplit split;
  int64_t holds[8] = {};
  bool side = false;
};

// One MoE layer through `Experts::run` on fresh chunk buffers (outputs start as NaN), streaming
// through a ring of 16 slots or through the per-layer ring of 32.
LayerRun run_layer(const Fixture& fx, bool streams) {
  const int64_t D = fx.D, F = fx.F, P = kPairs;
  LayerRun out;
  std::string error;
  cudaStream_t compute = nullptr, copy = nullptr;
  EXPECT_EQ(cudaSuccess, cudaStreamCreate(&compute));
  EXPECT_EQ(cudaSuccess, cudaStreamCreate(&copy));
  {
    q::DequantSide side;
    Ring ring(streams ? 16 : 32, fx.f.blob_bytes);
    Dev<uint8_t> ws(size_t(1) << 20);
    pf::Gemm gemm;
    EXPECT_TRUE(gemm.init(compute, nullptr, 0, ws.p, 1 << 20, error)) << error;
    Dev<int32_t> dids(fx.ids), dpos(static_cast<size_t>(P)), drow(static_cast<size_t>(P));
    Dev<float> dweights(fx.weights), dx(fx.x), outputs(static_cast<size_t>(P * D), std::nanf("")),
        gate_up(static_cast<size_t>(P * 2 * F)), dgate(static_cast<size_t>(kTokens), 0.0f);
    Dev<uint16_t> dx16(fx.x16), sorted(static_cast<size_t>(P * D)), swiglu(static_cast<size_t>(P * F)),
        shared(static_cast<size_t>(kTokens * D)), sublayer(static_cast<size_t>(kTokens * D));
    std::vector<std::unique_ptr<Dev<uint16_t>>> pairs;
    q::ExpertsHost host;
    q::ExpertCounters counters;
    q::ExpertsChunk c;
    for (int i = 0; i < 8; ++i) {
      pairs.push_back(std::make_unique<Dev<uint16_t>>(static_cast<size_t>(2 * F * D)));
      pairs.push_back(std::make_unique<Dev<uint16_t>>(static_cast<size_t>(D * F)));
      c.rows.pairs[i].gate_up = pairs[pairs.size() - 2]->p;
      c.rows.pairs[i].down = pairs.back()->p;
    }
    c.layer = 0;
    c.tokens = kTokens;
    c.top_k = static_cast<int32_t>(kPicks);
    c.experts = kExperts;
    c.width = D;
    c.ffn = F;
    c.compute = compute;
    c.copy = copy;
    c.ids = dids.p;
    c.weights = dweights.p;
    c.pair_position = dpos.p;
    c.position_row = drow.p;
    c.rows_f16 = dx16.p;
    c.f32_rows = [&] { return static_cast<const float*>(dx.p); };
    c.rows.sorted_f16 = sorted.p;
    c.rows.gate_up = gate_up.p;
    c.rows.swiglu = swiglu.p;
    c.rows.outputs = outputs.p;
    c.rows.layout = &fx.f;
    c.rows.side = &side;
    c.shared_out = shared.p;
    c.shared_gate = dgate.p;
    c.sublayer_out = sublayer.p;
    c.places = fx.places();
    c.resident_blob = [&](int32_t, int32_t e) -> const uint8_t* {
      return fx.cached[static_cast<size_t>(e)] ? fx.cached[static_cast<size_t>(e)]->p : nullptr;
    };
    c.has_source = true;
    c.ring = &ring.ring;
    c.layout_row = &fx.f;
    c.gemm = &gemm;
    c.counters = &counters;
    c.host = &host;
    q::ExpertStream stream;
    if (streams) {
      EXPECT_TRUE(stream.start(c.places, &ring.ring, nullptr, 0, -1, copy, error)) << error;
      EXPECT_EQ(7u, stream.entries().size());
      c.stream = &stream;
    }
    q::Experts experts(c);
    EXPECT_TRUE(experts.run(error)) << error;
    if (streams) {
      stream.join();
      EXPECT_EQ(7, stream.consumed());
    }
    EXPECT_EQ(cudaSuccess, cudaStreamSynchronize(compute));
    EXPECT_EQ(cudaSuccess, cudaStreamSynchronize(copy));
    out.outputs = outputs.get();
    out.split = experts.split();
    for (int i = 0; i < 8; ++i) out.holds[i] = c.rows.pairs[i].holds;
    out.side = side.stream != nullptr;
  }
  cudaStreamDestroy(compute);
  cudaStreamDestroy(copy);
  return out;
}

// Every sorted position within 1e-3 of its row's largest output against a double model over the
// f16 token rows and the expanded f16 weights, the SwiGLU rows rounded to f16 as the products keep
// them: what is left is the products' float sums against double and the rare SwiGLU value the two
// round to neighbouring f16 values (2^-11 of it). A wrong expert's matrices miss by the whole row.
void expect_near_model(const Fixture& fx, const LayerRun& run) {
  const int64_t D = fx.D, F = fx.F;
  for (int32_t e = 0; e < kExperts; ++e) {
    const std::vector<float>& gu = fx.gate_up[static_cast<size_t>(e)];
    const std::vector<float>& dn = fx.down[static_cast<size_t>(e)];
    for (int32_t j = 0; j < run.split.counts[static_cast<size_t>(e)]; ++j) {
      const int64_t p = run.split.offsets[static_cast<size_t>(e)] + j;
      const float* row = fx.x.data() + run.split.position_row[static_cast<size_t>(p)] * D;
      std::vector<double> s(static_cast<size_t>(F));
      for (int64_t r = 0; r < F; ++r) {
        double g = 0, u = 0;
        for (int64_t c = 0; c < D; ++c) {
          g += static_cast<double>(gu[static_cast<size_t>(2 * r * D + c)]) * row[c];
          u += static_cast<double>(gu[static_cast<size_t>((2 * r + 1) * D + c)]) * row[c];
        }
        s[static_cast<size_t>(r)] = cpu::half_to_float(cpu::float_to_half(static_cast<float>(g / (1.0 + std::exp(-g)) * u)));
      }
      std::vector<double> want(static_cast<size_t>(D));
      double row_max = 0;
      for (int64_t r = 0; r < D; ++r) {
        double y = 0;
        for (int64_t c = 0; c < F; ++c) y += static_cast<double>(dn[static_cast<size_t>(r * F + c)]) * s[static_cast<size_t>(c)];
        want[static_cast<size_t>(r)] = y;
        row_max = std::fmax(row_max, std::fabs(y));
      }
      ASSERT_GT(row_max, 0.0);
      for (int64_t r = 0; r < D; ++r)
        ASSERT_NEAR(want[static_cast<size_t>(r)], run.outputs[static_cast<size_t>(p * D + r)], 1e-3 * row_max)
            << "expert " << e << " position " << p << " column " << r;
    }
  }
}

TEST(Exl3SideStream, ExpertsExpandedAlongsideTheProductsMatchADoubleModel) {
  const Fixture fx;
  ASSERT_TRUE(q::exl3_dequant_takes(fx.f, fx.D, fx.F));
  ASSERT_FALSE(q::dequant_takes(fx.f, fx.D, fx.F));
  const LayerRun plain = run_layer(fx, false);
  ASSERT_EQ(static_cast<size_t>(kExperts), plain.split.gpu_experts.size());
  EXPECT_TRUE(plain.side);
  expect_near_model(fx, plain);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(i < 4 ? i + 8 : i, plain.holds[i]) << "pair " << i;
  const LayerRun streamed = run_layer(fx, true);
  ASSERT_EQ(plain.outputs.size(), streamed.outputs.size());
  EXPECT_EQ(0, std::memcmp(plain.outputs.data(), streamed.outputs.data(), plain.outputs.size() * 4));
}

}  // namespace qwen4exp_exl3_side_test
