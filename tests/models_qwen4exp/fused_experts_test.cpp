// A streaming chunk's MoE layer of planar Q2_0 experts (2560 wide, experts of 640) on the fused
// int8 kernels through `Experts::run`: the picks grouped on the device, the experts walked in
// batches that take at most a third of the ring in streamed experts, the combine over the grouped
// slots; against a double model of the layer, and the same for a layout row of IQ types on the
// native fused kernels. An expert that is neither resident nor streamed
// fails the layer with every stream entry handed back.
#include <gtest/gtest.h>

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
#include "kernels/cpu/block_format.h"
#include "models/qwen4exp/prefill/expert_stream.h"
#include "models/qwen4exp/prefill/experts.h"
#include "prefill/kernels/prefill_kernels.h"

namespace qwen4exp_fused_experts_test {

namespace q = trevik::models::qwen4exp;
namespace pf = trevik::prefill;
namespace cpu = trevik::kernels::cpu;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;
using trevik::models::qwen4exp::testing_support::Ring;

constexpr int64_t kD = 2560, kF = 640, kBlob = 1382400;
constexpr int32_t kExperts = 8;
constexpr int64_t kTokens = 6, kPicks = 2, kPairs = kTokens * kPicks;

float half_value(uint16_t h) { return trevik::testing_support::half_value(h); }
uint16_t half_bits(float f) {  // normal values only (the scales here)
  uint32_t b;
  std::memcpy(&b, &f, 4);
  const uint32_t sign = (b >> 16) & 0x8000u;
  const uint32_t exp = ((b >> 23) & 0xFF) - 127 + 15;
  return static_cast<uint16_t>(sign | exp << 10 | (b & 0x7FFFFFu) >> 13);
}
float bf16_value(uint16_t b) {
  const uint32_t w = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &w, 4);
  return f;
}
uint16_t bf16_bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return static_cast<uint16_t>((b + 0x7FFFu + ((b >> 16) & 1u)) >> 16);
}

// A planar Q2_0 blob: 2-bit codes (value code - 1) four to a byte, gate/up rows interleaved then
// down rows, then one f16 scale per 64 values; `value` expands it.
std::vector<uint8_t> make_blob(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(static_cast<size_t>(kBlob));
  const int64_t codes = 1228800;
  for (int64_t i = 0; i < codes; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(rng());
  std::uniform_real_distribution<float> mag(0.5f, 1.5f);
  for (int64_t s = 0; s < codes / 16; ++s) {
    const uint16_t h = half_bits((rng() & 1 ? 1.0f : -1.0f) * mag(rng) / 64.0f);
    b[static_cast<size_t>(codes + 2 * s)] = static_cast<uint8_t>(h);
    b[static_cast<size_t>(codes + 2 * s + 1)] = static_cast<uint8_t>(h >> 8);
  }
  return b;
}
// Value i of the blob's code area (gate/up: row r of D values at r x D; down at 2F x D).
double value(const std::vector<uint8_t>& b, int64_t i) {
  const uint8_t* s = &b[static_cast<size_t>(1228800 + 2 * (i / 64))];
  const double scale = half_value(static_cast<uint16_t>(s[0] | s[1] << 8));
  return scale * (((b[static_cast<size_t>(i / 4)] >> (2 * (i % 4))) & 3) - 1);
}

// One expert's blob and its weights as the kernels read them: gate and up F x D, down D x F.
struct Expert {
  std::vector<uint8_t> blob;
  std::vector<float> gate, up, down;
};

Expert planar_expert(uint32_t seed) {
  Expert x;
  x.blob = make_blob(seed);
  x.gate.resize(static_cast<size_t>(kF * kD));
  x.up.resize(x.gate.size());
  x.down.resize(x.gate.size());
  for (int64_t f = 0; f < kF; ++f)
    for (int64_t c = 0; c < kD; ++c) {
      x.gate[static_cast<size_t>(f * kD + c)] = static_cast<float>(value(x.blob, 2 * f * kD + c));
      x.up[static_cast<size_t>(f * kD + c)] = static_cast<float>(value(x.blob, (2 * f + 1) * kD + c));
    }
  for (int64_t i = 0; i < kD * kF; ++i) x.down[static_cast<size_t>(i)] = static_cast<float>(value(x.blob, 2 * kF * kD + i));
  return x;
}

// A layout-table blob: gate rows, up rows, down rows, each row of random blocks of its type with
// a small positive half scale in the block's first two bytes.
std::vector<uint8_t> random_rows(int32_t type, int64_t rows, int64_t n, std::mt19937& g) {
  const auto t = static_cast<cpu::ggml_type>(type);
  std::vector<uint8_t> out(static_cast<size_t>(rows) * cpu::block_row_bytes(t, static_cast<uint64_t>(n)));
  for (uint8_t& b : out) b = static_cast<uint8_t>(g());
  const size_t bb = cpu::block_bytes(t);
  for (size_t at = 0; at < out.size(); at += bb) {
    const uint16_t d = half_bits(static_cast<float>(1 + g() % 16) / 4096.0f);
    out[at] = static_cast<uint8_t>(d), out[at + 1] = static_cast<uint8_t>(d >> 8);
  }
  return out;
}
std::vector<float> decoded(int32_t type, const std::vector<uint8_t>& rows, int64_t values) {
  std::vector<float> out(static_cast<size_t>(values));
  cpu::block_format(static_cast<cpu::ggml_type>(type))->to_float(rows.data(), out.data(), values);
  return out;
}
Expert native_expert(const cpu::ActivationFormat& f, uint32_t seed) {
  std::mt19937 g(seed);
  const auto gate = random_rows(f.gate_type, kF, kD, g), up = random_rows(f.up_type, kF, kD, g),
             down = random_rows(f.down_type, kD, kF, g);
  Expert x;
  x.blob = gate;
  x.blob.insert(x.blob.end(), up.begin(), up.end());
  x.blob.insert(x.blob.end(), down.begin(), down.end());
  x.gate = decoded(f.gate_type, gate, kF * kD);
  x.up = decoded(f.up_type, up, kF * kD);
  x.down = decoded(f.down_type, down, kD * kF);
  return x;
}
// The layout row of IQ4_XS gate and up rows over Q2_0 down rows, parts back to back.
cpu::ActivationFormat native_row() {
  cpu::ActivationFormat f{};
  f.gate_type = f.up_type = 23;
  f.down_type = 42;
  f.gate_row_bytes = f.up_row_bytes = cpu::block_row_bytes(static_cast<cpu::ggml_type>(23), kD);
  f.down_row_bytes = cpu::block_row_bytes(static_cast<cpu::ggml_type>(42), kF);
  f.up_offset = kF * f.gate_row_bytes;
  f.down_offset = f.up_offset + kF * f.up_row_bytes;
  return f;
}

struct Fixture {
  std::vector<int32_t> ids;
  std::vector<float> weights, x, gate;
  std::vector<uint16_t> shared;
  std::vector<Expert> experts;
  std::vector<std::vector<uint8_t>> blobs;
  std::unique_ptr<Dev<uint8_t>> cached1, cached4;
  // Planar Q2_0 experts without a layout row, else experts of the row's types.
  explicit Fixture(const cpu::ActivationFormat* row = nullptr) {
    // Every expert but 7 has rows; 1 and 4 sit in the cache, the other six are streamed.
    ids = {0, 1, 2, 3, 4, 5, 6, 0, 1, 2, 5, 3};
    weights = {0.625f, 0.375f, 0.5f, 0.5f, 0.75f, 0.25f, 0.875f, 0.125f, 0.25f, 0.75f, 0.5f, 0.5f};
    std::mt19937 rng(91);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    x.resize(static_cast<size_t>(kTokens * kD));
    for (float& v : x) v = u(rng);
    shared.resize(x.size());
    for (uint16_t& v : shared) v = bf16_bits(0.1f * u(rng));
    gate.resize(static_cast<size_t>(kTokens));
    for (float& v : gate) v = 2.0f * u(rng);
    for (int32_t e = 0; e < kExperts; ++e) {
      const uint32_t seed = 300u + static_cast<uint32_t>(e);
      experts.push_back(row ? native_expert(*row, seed) : planar_expert(seed));
      blobs.push_back(experts.back().blob);
    }
    cached1 = std::make_unique<Dev<uint8_t>>(blobs[1]);
    cached4 = std::make_unique<Dev<uint8_t>>(blobs[4]);
  }
};
bool cached(int32_t e) { return e == 1 || e == 4; }

// The layer's combined rows in double: each token's weighted picks of down(silu(gate) x up) plus
// its gated shared row.
std::vector<double> model(const Fixture& fx) {
  std::vector<double> out(static_cast<size_t>(kTokens * kD), 0.0);
  for (int64_t t = 0; t < kTokens; ++t) {
    for (int64_t j = 0; j < kPicks; ++j) {
      const Expert& b = fx.experts[static_cast<size_t>(fx.ids[static_cast<size_t>(t * kPicks + j)])];
      std::vector<double> s(static_cast<size_t>(kF));
      for (int64_t f = 0; f < kF; ++f) {
        double g = 0, up = 0;
        for (int64_t c = 0; c < kD; ++c) {
          const double xv = fx.x[static_cast<size_t>(t * kD + c)];
          g += double(b.gate[static_cast<size_t>(f * kD + c)]) * xv;
          up += double(b.up[static_cast<size_t>(f * kD + c)]) * xv;
        }
        s[static_cast<size_t>(f)] = g / (1.0 + std::exp(-g)) * up;
      }
      for (int64_t r = 0; r < kD; ++r) {
        double y = 0;
        for (int64_t f = 0; f < kF; ++f) y += double(b.down[static_cast<size_t>(r * kF + f)]) * s[static_cast<size_t>(f)];
        out[static_cast<size_t>(t * kD + r)] += fx.weights[static_cast<size_t>(t * kPicks + j)] * y;
      }
    }
    const double sg = 1.0 / (1.0 + std::exp(-static_cast<double>(fx.gate[static_cast<size_t>(t)])));
    for (int64_t r = 0; r < kD; ++r)
      out[static_cast<size_t>(t * kD + r)] += sg * bf16_value(fx.shared[static_cast<size_t>(t * kD + r)]);
  }
  return out;
}

void expect_near_model(const Fixture& fx, const std::vector<uint16_t>& got, double bound) {
  const std::vector<double> want = model(fx);
  for (int64_t t = 0; t < kTokens; ++t) {
    double row_max = 0;
    for (int64_t r = 0; r < kD; ++r) row_max = std::fmax(row_max, std::fabs(want[static_cast<size_t>(t * kD + r)]));
    for (int64_t r = 0; r < kD; ++r)
      ASSERT_NEAR(want[static_cast<size_t>(t * kD + r)], bf16_value(got[static_cast<size_t>(t * kD + r)]),
                  bound * row_max)
          << "token " << t << " column " << r;
  }
}

struct LayerRun {
  bool ok = false;
  bool fused = false, native = false;
  std::string error, log;
  std::vector<uint16_t> out;
  std::vector<int32_t> order;
  int64_t consumed = 0, entries = 0, resident = 0;
};

// One layer through `Experts::run` on a streaming chunk with a ring of `slots`; `lose` is an
// expert the cache claims but cannot give.
LayerRun run_layer(const Fixture& fx, int slots, int32_t lose, const cpu::ActivationFormat* row = nullptr) {
  LayerRun out;
  cudaStream_t compute = nullptr, copy = nullptr;
  EXPECT_EQ(cudaSuccess, cudaStreamCreate(&compute));
  EXPECT_EQ(cudaSuccess, cudaStreamCreate(&copy));
  {
    Ring ring(slots, fx.blobs[0].size());
    Dev<int32_t> dids(fx.ids), dpos(static_cast<size_t>(kPairs), -1), drow(static_cast<size_t>(kPairs), -1);
    Dev<float> dweights(fx.weights), dx(fx.x), dgate(fx.gate), outputs(static_cast<size_t>(kPairs * kD), std::nanf(""));
    Dev<uint16_t> dx16(static_cast<size_t>(kTokens * kD)), shared(fx.shared), sublayer(static_cast<size_t>(kTokens * kD));
    q::ExpertsHost host;
    q::ExpertCounters counters;
    q::ExpertsChunk c;
    c.tokens = kTokens;
    c.top_k = static_cast<int32_t>(kPicks);
    c.experts = kExperts;
    c.width = kD;
    c.ffn = kF;
    c.compute = compute;
    c.copy = copy;
    c.ids = dids.p;
    c.weights = dweights.p;
    c.pair_position = dpos.p;
    c.position_row = drow.p;
    c.rows_f16 = dx16.p;
    c.f32_rows = [&] { return static_cast<const float*>(dx.p); };
    c.rows.outputs = outputs.p;
    c.rows.layout = row;
    c.shared_out = shared.p;
    c.shared_gate = dgate.p;
    c.sublayer_out = sublayer.p;
    c.places = q::testing_support::one_layer_places(fx.blobs, fx.blobs[0].size(), &cached);
    c.resident_blob = [&](int32_t, int32_t e) -> const uint8_t* {
      return e == lose ? nullptr : e == 1 ? fx.cached1->p : e == 4 ? fx.cached4->p : nullptr;
    };
    c.has_source = true;
    c.mmq = true;
    c.ring = &ring.ring;
    c.counters = &counters;
    c.host = &host;
    q::ExpertStream stream;
    std::string error;
    EXPECT_TRUE(stream.start(c.places, &ring.ring, nullptr, 0, -1, copy, error)) << error;
    c.stream = &stream;
    q::Experts experts(c);
    testing::internal::CaptureStderr();
    out.ok = experts.run(out.error);
    out.log = testing::internal::GetCapturedStderr();
    out.fused = experts.fused_int8();
    out.native = experts.fused_native();
    out.consumed = stream.consumed();
    // A layer that left entries unreleased would keep the copy thread waiting for room.
    if (out.ok)
      stream.join();
    else
      stream.stop();
    EXPECT_EQ(cudaSuccess, cudaStreamSynchronize(compute));
    EXPECT_EQ(cudaSuccess, cudaStreamSynchronize(copy));
    out.out = sublayer.get();
    out.order = ring.ring.order;
    out.entries = static_cast<int64_t>(stream.entries().size());
    out.resident = counters.experts_resident;
  }
  cudaStreamDestroy(compute);
  cudaStreamDestroy(copy);
  return out;
}

// A ring of 6 slots takes two streamed experts a batch: experts 0..2 (entries 0 and 1, expert 1
// from the cache), 3..5 (entries 2 and 3, expert 4 from the cache), then 6 and 7 (entries 4 and
// 5; expert 7 has no rows). Each batch releases its slots with the free event of its last one,
// which the slots' order entries then name: {1, 1, 3, 3, 5, 5}; a third streamed expert in a
// batch, or a batch left unreleased, shows there. The combined rows match the double model within
// 2e-2 of each row's largest value, the bound of the Group path's MMQ test: the int8 input blocks
// and the int8 hidden rows carry up to 2^-8 of their block's largest value per term (the same
// quantization steps as the q8_1 rows there), the bf16 output rounds by 2^-9.
TEST(FusedExpertsLayer, StreamingPlanarLayerMatchesADoubleModelInBatchesOfAThirdOfTheRing) {
  const Fixture fx;
  const LayerRun run = run_layer(fx, 6, -1);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_TRUE(run.fused) << "a streaming MMQ layer of planar blobs on a card of 12.0";
  EXPECT_FALSE(run.native);
  EXPECT_NE(std::string::npos, run.log.find("trevik: prompt experts on the fused int8 kernels")) << run.log;
  EXPECT_EQ(6, run.entries) << "experts 0, 2, 3, 5, 6 and 7";
  EXPECT_EQ(6, run.consumed);
  EXPECT_EQ(2, run.resident);
  EXPECT_EQ((std::vector<int32_t>{1, 1, 3, 3, 5, 5}), run.order);
  expect_near_model(fx, run.out, 2e-2);
}

// The same layer of IQ4_XS gate/up and Q2_0 down experts from a layout row: the native fused
// kernels (their own quantizer's blocks, the blob's parts at the row's offsets), in the same
// batches. Held to 3e-2 of each row's largest value, the native kernels' own test bound (the
// hidden rows are int8 blocks of 32 values over wider weight scales); the planar quantizer's
// blocks or the planar kernels on these blobs miss it by far.
TEST(FusedExpertsLayer, StreamingLayoutRowLayerRunsOnTheNativeKernels) {
  const cpu::ActivationFormat row = native_row();
  const Fixture fx(&row);
  const LayerRun run = run_layer(fx, 6, -1, &row);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_TRUE(run.fused);
  EXPECT_TRUE(run.native);
  EXPECT_EQ(6, run.consumed);
  EXPECT_EQ((std::vector<int32_t>{1, 1, 3, 3, 5, 5}), run.order);
  expect_near_model(fx, run.out, 3e-2);
}

// Expert 4 is missing from the cache it was counted in, so the stream does not list it either:
// the walk stops there with the fused path's text, and every entry of the layer is handed back
// (the copy thread is not left waiting on slots the layer never released).
TEST(FusedExpertsLayer, AnExpertNeitherResidentNorStreamedFailsTheLayerWithNothingPending) {
  const Fixture fx;
  const LayerRun run = run_layer(fx, 3, 4);
  EXPECT_FALSE(run.ok);
  EXPECT_EQ("prefill: an expert is neither resident nor streamed", run.error);
  EXPECT_EQ(6, run.entries);
  EXPECT_EQ(6, run.consumed);
}

}  // namespace qwen4exp_fused_experts_test
