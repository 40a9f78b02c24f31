// A streaming chunk's MoE layer run whole on the fused kernels through `Experts::run`: the picks
// grouped on the device, the experts walked in batches that take at most a third of the ring in
// streamed experts, the combine over the grouped slots. Planar Q2_0 experts (2560 wide, experts
// of 640) and a layout row of IQ types on the int8 kernels, NVFP4 experts with their scale tail
// (2048 wide, experts of 512) on the flat NVFP4 kernels; each against a double model of the
// layer. An expert that is neither resident nor streamed fails the layer with every stream entry
// handed back. Which chunks take the flat NVFP4 path, and the reader's group buffers for it.
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../prefill_lowp/fp4_support.h"
#include "../support/device_vector.h"
#include "../support/quiet_expert_source.h"
#include "expert_ring_fixture.h"
#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/block_format.h"
#include "kernels/cpu/reference.h"
#include "models/qwen4exp/engine_settings.h"
#include "models/qwen4exp/prefill/expert_stream.h"
#include "models/qwen4exp/prefill/experts.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "models/qwen4exp/prefill/prompt_paths.h"
#include "pack/expert_layout.h"
#include "prefill/kernels/prefill_kernels.h"
#include "prefill/lowp/moe_fp4.h"

namespace qwen4exp_fused_experts_test {

namespace q = trevik::models::qwen4exp;
namespace pf = trevik::prefill;
namespace cpu = trevik::kernels::cpu;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;
using trevik::models::qwen4exp::testing_support::Geometry;
using trevik::models::qwen4exp::testing_support::Ring;
using trevik::models::qwen4exp::testing_support::RingSettings;

constexpr int64_t kD = 2560, kF = 640, kBlob = 1382400;
constexpr int32_t kExperts = 8;
constexpr int64_t kTokens = 6, kPicks = 2, kPairs = kTokens * kPicks;
// The NVFP4 layer: the widths of native geometry 1, and the chunk capacity its reader is set up for.
constexpr int32_t kNvfp4 = 40;
constexpr int64_t kD4 = 2048, kF4 = 512, kCapacity = 1024;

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
  float tail[3] = {1.0f, 1.0f, 1.0f};  // NVFP4 blobs: the gate, up and down scales of the tail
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

// The layout row of NVFP4 gate, up and down rows with their scale tail (the check's own row).
cpu::ActivationFormat nvfp4_row() {
  cpu::ActivationFormat f{};
  std::string error;
  EXPECT_TRUE(cpu::check_native_experts(kNvfp4, kNvfp4, kD4, kF4, &f, &error, 0.0f)) << error;
  return f;
}
// An NVFP4 blob: gate, up and down rows of random blocks (each 64 values: four E4M3 scales
// between 0.25 and 0.47, then random 4-bit codes) with their decoded weights kept, then the
// tail's three scales, different for every expert.
Expert nvfp4_expert(const cpu::ActivationFormat& f, uint32_t seed) {
  std::mt19937 rng(seed);
  Expert x;
  x.blob.assign(f.blob_bytes, 0);
  auto make = [&](int64_t rows, int64_t cols, uint64_t at) {
    uint8_t* b = x.blob.data() + at;
    for (int64_t k = 0; k < rows * cols / 64; ++k, b += 36) {
      for (int g = 0; g < 4; ++g) b[g] = static_cast<uint8_t>(0x28 + rng() % 8);
      for (int i = 4; i < 36; i += 4) {
        const uint32_t r = rng();
        std::memcpy(b + i, &r, 4);
      }
    }
    std::vector<float> w(static_cast<size_t>(rows * cols));
    trevik::kernels::cpu::reference::nvfp4_to_float(x.blob.data() + at, w.data(), rows * cols);
    return w;
  };
  x.gate = make(kF4, kD4, 0);
  x.up = make(kF4, kD4, f.up_offset);
  x.down = make(kD4, kF4, f.down_offset);
  const float e = static_cast<float>(seed % 16);
  x.tail[0] = 0.03f + 0.002f * e;
  x.tail[1] = 0.05f;
  x.tail[2] = 0.25f + 0.05f * e;
  std::memcpy(x.blob.data() + (f.blob_bytes - f.tail_bytes), x.tail, 12);
  return x;
}

struct Nvfp4 {};

struct Fixture {
  std::vector<int32_t> ids;
  std::vector<float> weights, x, gate;
  std::vector<uint16_t> shared;
  std::vector<Expert> experts;
  std::vector<std::vector<uint8_t>> blobs;
  std::unique_ptr<Dev<uint8_t>> cached1, cached4;
  int64_t D = kD, F = kF;
  cpu::ActivationFormat row{};  // the NVFP4 fixture's layout row
  // Planar Q2_0 experts without a layout row, else experts of the row's types.
  explicit Fixture(const cpu::ActivationFormat* layout = nullptr) {
    routing();
    for (int32_t e = 0; e < kExperts; ++e) {
      const uint32_t seed = 300u + static_cast<uint32_t>(e);
      experts.push_back(layout ? native_expert(*layout, seed) : planar_expert(seed));
    }
    keep_blobs();
  }
  // NVFP4 experts with their scale tail, 2048 wide with experts of 512. Expert 1 (in the cache)
  // gets no rows and expert 7 (streamed, the last) two: an empty expert at the start of a batch.
  explicit Fixture(Nvfp4) : D(kD4), F(kF4), row(nvfp4_row()) {
    routing();
    ids = {0, 7, 2, 3, 4, 5, 6, 0, 7, 2, 5, 3};
    for (int32_t e = 0; e < kExperts; ++e) experts.push_back(nvfp4_expert(row, 300u + static_cast<uint32_t>(e)));
    keep_blobs();
  }

 private:
  void routing() {
    // Every expert but 7 has rows; 1 and 4 sit in the cache, the other six are streamed.
    ids = {0, 1, 2, 3, 4, 5, 6, 0, 1, 2, 5, 3};
    weights = {0.625f, 0.375f, 0.5f, 0.5f, 0.75f, 0.25f, 0.875f, 0.125f, 0.25f, 0.75f, 0.5f, 0.5f};
    std::mt19937 rng(91);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    x.resize(static_cast<size_t>(kTokens * D));
    for (float& v : x) v = u(rng);
    shared.resize(x.size());
    for (uint16_t& v : shared) v = bf16_bits(0.1f * u(rng));
    gate.resize(static_cast<size_t>(kTokens));
    for (float& v : gate) v = 2.0f * u(rng);
  }
  void keep_blobs() {
    for (const Expert& ex : experts) blobs.push_back(ex.blob);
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
  bool fused = false, native = false, flat = false;
  std::string error, log;
  std::vector<uint16_t> out;
  std::vector<int32_t> order;
  int64_t consumed = 0, entries = 0, resident = 0;
  // The flat path's expert outputs and bf16 intermediate (by slot), and the grouping's maps.
  std::vector<float> outputs;
  std::vector<uint16_t> mid;
  std::vector<int32_t> pair_position, position_row;
};

// The flat NVFP4 path's group buffers as a reader set up for `kCapacity` tokens lays them out.
struct GroupBuffers {
  q::Fp4GroupSizes z = q::fp4_group_sizes(kCapacity, kPicks, kD4, kF4, kExperts);
  Dev<uint8_t> tokens{z.tokens}, workspace{z.workspace}, mid_q{z.mid_q};
  Dev<float> token_scales{z.token_scales / 4}, mid_scales{z.mid_scales / 4};
  Dev<int> padded{z.plan / 4}, blocks{z.plan / 4}, first_tiles{z.plan / 4};
  Dev<uint16_t> mid{z.mid / 2};
  q::Fp4GroupBuffers view() {
    q::Fp4GroupBuffers b;
    b.tokens = tokens.p;
    b.token_scales = token_scales.p;
    b.workspace = workspace.p;
    b.padded = padded.p;
    b.blocks = blocks.p;
    b.first_tiles = first_tiles.p;
    b.mid = mid.p;
    b.mid_q = mid_q.p;
    b.mid_scales = mid_scales.p;
    b.capacity_tokens = kCapacity;
    b.picks = kCapacity * kPicks;
    return b;
  }
};

// One layer through `Experts::run` on a streaming chunk with a ring of `slots`; `lose` is an
// expert the cache claims but cannot give. The NVFP4 fixture runs on group buffers laid out for
// a reader of `kCapacity` tokens; its chunk of 6 tokens takes the NVFP4 layer's path with the
// chunk-size seam lowered to 1 token, as the Group path's FP4 test does (a chunk of 1,024 tokens
// takes the path as it is, but its 2,048 picks cost about 6.5 CPU-s on the stand-in and as much
// again in the double model, for the same batches).
LayerRun run_layer(const Fixture& fx, int slots, int32_t lose, const cpu::ActivationFormat* row = nullptr) {
  const int64_t D = fx.D;
  const bool nvfp4 = row == &fx.row;
  LayerRun out;
  cudaStream_t compute = nullptr, copy = nullptr;
  EXPECT_EQ(cudaSuccess, cudaStreamCreate(&compute));
  EXPECT_EQ(cudaSuccess, cudaStreamCreate(&copy));
  {
    Ring ring(slots, fx.blobs[0].size());
    Dev<int32_t> dids(fx.ids), dpos(static_cast<size_t>(kPairs), -1), drow(static_cast<size_t>(kPairs), -1);
    Dev<float> dweights(fx.weights), dx(fx.x), dgate(fx.gate), outputs(static_cast<size_t>(kPairs * D), std::nanf(""));
    Dev<uint16_t> dx16(static_cast<size_t>(kTokens * D)), shared(fx.shared), sublayer(static_cast<size_t>(kTokens * D));
    std::unique_ptr<GroupBuffers> groups(nvfp4 ? new GroupBuffers : nullptr);
    // The fused int8 path's buffers, as a reader's chunk buffers would hold them.
    namespace fused = trevik::prefill::fused;
    Dev<uint8_t> act(static_cast<size_t>(fused::act_bytes(kTokens, fused::kHidden)));
    Dev<uint8_t> workspace(static_cast<size_t>(fused::group_bytes(kPairs, kExperts)));
    Dev<uint8_t> hidden(static_cast<size_t>(fused::act_bytes(kPairs, fused::kExpert)));
    q::ExpertsHost host;
    q::ExpertCounters counters;
    q::ExpertsChunk c;
    c.tokens = kTokens;
    c.top_k = static_cast<int32_t>(kPicks);
    c.experts = kExperts;
    c.width = D;
    c.ffn = fx.F;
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
    c.fused_groups = {act.p, act.n, workspace.p, workspace.n, hidden.p, hidden.n};
    if (groups) {
      c.fp4_groups = groups->view();
      c.fp4_group_tokens = 1;
    }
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
    out.flat = experts.flat_fp4();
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
    if (groups) {
      out.outputs = outputs.get();
      out.mid = groups->mid.get();
      out.pair_position = dpos.get();
      out.position_row = drow.get();
    }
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

// ---------------------------------------------------------------- the flat NVFP4 path

// The values a row carries once coded to NVFP4 by the reference coder (one term, 16-value blocks
// of E4M3 scales under the row's own global scale), as the pass codes its token rows and its
// intermediate rows.
std::vector<double> coded_values(const std::vector<float>& row) {
  const fp4_test::RefRow coded = fp4_test::quantize_row(row, false);
  std::vector<double> v(row.size());
  for (size_t k = 0; k < row.size(); ++k)
    v[k] = static_cast<double>(fp4_test::e2m1_ref(coded.codes[k])) * fp4_test::e4m3_ref(coded.scales[k / 16]) *
           coded.global;
  return v;
}

// These widths are whole 256-value tiles: the persistent kernels run, whose intermediate leaves
// the down scale to the down pass (the plain kernels fold it into the intermediate).
static_assert(kD4 % 256 == 0 && kF4 % 256 == 0);

// Pick (token t, expert e) in double up to the intermediate: the token row coded, gate and up
// times their tail scales, the SwiGLU (the pass then keeps it in bf16).
std::vector<double> flat_mid(const Fixture& fx, int32_t e, int64_t t) {
  const Expert& x = fx.experts[static_cast<size_t>(e)];
  const int64_t D = fx.D, F = fx.F;
  const std::vector<double> a = coded_values(std::vector<float>(fx.x.begin() + t * D, fx.x.begin() + (t + 1) * D));
  std::vector<double> mid(static_cast<size_t>(F));
  for (int64_t o = 0; o < F; ++o) {
    double g = 0, u = 0;
    for (int64_t k = 0; k < D; ++k) {
      g += a[static_cast<size_t>(k)] * x.gate[static_cast<size_t>(o * D + k)];
      u += a[static_cast<size_t>(k)] * x.up[static_cast<size_t>(o * D + k)];
    }
    g *= x.tail[0];
    u *= x.tail[1];
    mid[static_cast<size_t>(o)] = g / (1.0 + std::exp(-g)) * u;
  }
  return mid;
}

// The down product in double of the pass's own bf16 intermediate row, coded by the reference
// coder, times the down scale.
std::vector<double> flat_down(const Fixture& fx, int32_t e, const std::vector<float>& mid) {
  const Expert& x = fx.experts[static_cast<size_t>(e)];
  const int64_t D = fx.D, F = fx.F;
  const std::vector<double> m = coded_values(mid);
  std::vector<double> out(static_cast<size_t>(D));
  for (int64_t o = 0; o < D; ++o) {
    double y = 0;
    for (int64_t k = 0; k < F; ++k) y += m[static_cast<size_t>(k)] * x.down[static_cast<size_t>(o * F + k)];
    out[static_cast<size_t>(o)] = y * x.tail[2];
  }
  return out;
}

double row_max(const std::vector<double>& v) {
  double m = 0;
  for (double x : v) m = std::fmax(m, std::fabs(x));
  return m;
}

// Every pick lands in a slot of its own whose token row is the pick's; its intermediate and its
// output rows match the double model within `mid_bound` and `out_bound` of their row's largest
// value; the combined rows match the weighted model rows plus the gated shared rows within their
// bf16 rounding.
void expect_flat_matches(const Fixture& fx, const LayerRun& run, double mid_bound, double out_bound) {
  const int64_t D = fx.D, F = fx.F;
  ASSERT_EQ(static_cast<size_t>(kPairs), run.pair_position.size());
  std::vector<int> seen(static_cast<size_t>(kPairs), 0);
  std::vector<double> combined(static_cast<size_t>(kTokens * D), 0.0), slack(static_cast<size_t>(kTokens), 0.0);
  for (int64_t p = 0; p < kPairs; ++p) {
    const int64_t t = p / kPicks;
    const int32_t e = fx.ids[static_cast<size_t>(p)];
    const int32_t slot = run.pair_position[static_cast<size_t>(p)];
    ASSERT_TRUE(slot >= 0 && slot < kPairs) << "pick " << p;
    ASSERT_EQ(t, run.position_row[static_cast<size_t>(slot)]) << "pick " << p;
    ++seen[static_cast<size_t>(slot)];
    const std::vector<double> want_mid = flat_mid(fx, e, t);
    std::vector<float> got_mid(static_cast<size_t>(F));
    for (int64_t o = 0; o < F; ++o) got_mid[static_cast<size_t>(o)] = bf16_value(run.mid[static_cast<size_t>(slot * F + o)]);
    const double mid_max = row_max(want_mid);
    for (int64_t o = 0; o < F; ++o) {
      const double d = std::fabs(want_mid[static_cast<size_t>(o)] - got_mid[static_cast<size_t>(o)]);
      ASSERT_LE(d, mid_bound * mid_max) << "pick " << p << " intermediate column " << o;
    }
    const std::vector<double> want = flat_down(fx, e, got_mid);
    const double out_max = row_max(want);
    for (int64_t o = 0; o < D; ++o) {
      const double got = run.outputs[static_cast<size_t>(slot * D + o)];
      const double d = std::fabs(want[static_cast<size_t>(o)] - got);
      ASSERT_LE(d, out_bound * out_max) << "pick " << p << " output column " << o;
      combined[static_cast<size_t>(t * D + o)] += fx.weights[static_cast<size_t>(p)] * want[static_cast<size_t>(o)];
    }
    slack[static_cast<size_t>(t)] += fx.weights[static_cast<size_t>(p)] * out_bound * out_max;
  }
  for (int64_t i = 0; i < kPairs; ++i) EXPECT_EQ(1, seen[static_cast<size_t>(i)]) << "slot " << i;
  for (int64_t t = 0; t < kTokens; ++t) {
    const double sg = 1.0 / (1.0 + std::exp(-static_cast<double>(fx.gate[static_cast<size_t>(t)])));
    for (int64_t o = 0; o < D; ++o) {
      const size_t at = static_cast<size_t>(t * D + o);
      const double want = combined[at] + sg * bf16_value(fx.shared[at]);
      const double tol = slack[static_cast<size_t>(t)] + 0.5 * fp4_test::bf16_ulp(std::fabs(want) + slack[static_cast<size_t>(t)]);
      ASSERT_NEAR(want, bf16_value(run.out[at]), tol) << "token " << t << " column " << o;
    }
  }
}

// A streaming NVFP4 layer (every expert's scale tail its own) on group buffers laid out for a
// reader of 1,024 tokens takes the flat path with its line. A ring of 6 slots takes two
// streamed experts a batch, as on the int8 kernels: experts 0..2 (entries 0 and 1; expert 1
// from the cache, without rows), 3..5 (entries 2 and 3; expert 4 from the cache), then 6 and 7
// (entries 4 and 5); each batch releases its slots with the free event of its last, which the
// slots' order entries name: {1, 1, 3, 3, 5, 5} (a third streamed expert in a batch, or a batch
// left unreleased, shows there). The model codes the token rows as the pass does and
// takes the pass's own bf16 intermediate for the down product (coded as the pass codes it), so
// what is left is float against double: the outputs are held to 1e-4 of each row's largest, the
// bound of the Group path's FP4 test; the intermediate to that plus its bf16 rounding (half a
// bf16 step, 2^-8 of a value, at most 3.9e-3 of the row's largest). The batches after the first
// start at expert 3 and 6: a plan of the whole layer read from there, or a batch planned from
// the first experts' row counts (expert 1's none), misplaces or drops their rows.
TEST(FusedExpertsLayer, StreamingNvfp4LayerOnTheFlatPathMatchesADoubleModel) {
  const Geometry geometry;  // the prompt kernels 2048 wide (the combine's rows)
  const Fixture fx{Nvfp4{}};
  const LayerRun run = run_layer(fx, 6, -1, &fx.row);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_TRUE(run.flat);
  EXPECT_FALSE(run.fused);
  EXPECT_NE(std::string::npos, run.log.find("trevik: prompt experts on the fused flat NVFP4 kernels (GPU-grouped)"))
      << run.log;
  EXPECT_EQ(6, run.entries);
  EXPECT_EQ(6, run.consumed);
  EXPECT_EQ(2, run.resident);
  EXPECT_EQ((std::vector<int32_t>{1, 1, 3, 3, 5, 5}), run.order);
  expect_flat_matches(fx, run, 1e-4 + 0.5 / 128, 1e-4);
}

// Expert 4 is missing from the cache it was counted in: the flat walk stops there with the fused
// paths' text, and every entry of the layer is handed back.
TEST(FusedExpertsLayer, AnNvfp4ExpertNeitherResidentNorStreamedFailsTheFlatPathWithNothingPending) {
  const Geometry geometry;
  const Fixture fx{Nvfp4{}};
  const LayerRun run = run_layer(fx, 3, 4, &fx.row);
  EXPECT_TRUE(run.flat);
  EXPECT_FALSE(run.ok);
  EXPECT_EQ("prefill: an expert is neither resident nor streamed", run.error);
  EXPECT_EQ(6, run.entries);
  EXPECT_EQ(6, run.consumed);
}


// Which chunks take the flat NVFP4 path, decided without a run. The reader lays out the group
// buffers for chunks of at least max(1,024, ring threshold) tokens with a source, every layer
// NVFP4 on MMQ and layers the fused kernels do not all take; a chunk of an NVFP4 layer then takes
// the path when it streams, the buffers hold it and no peer share covers it. (Fused int8 comes
// first in `run`, but no layer can take both: the fused kernels need Q2_0 or IQ4_NL down rows
// or no layout row at all, the flat path NVFP4 ones.)
TEST(FusedExpertsLayer, WhichChunksTakeTheFlatNvfp4Path) {
  {
    const RingSettings ring(64, 384);
    const q::Fp4GroupLayers all{true, false};
    struct Case {
      const char* what;
      int64_t tokens;
      bool source;
      q::Fp4GroupLayers layers;
      bool want;
    };
    const Case cases[] = {
        {"1,024 tokens", 1024, true, all, true},
        {"1,023 tokens", 1023, true, all, false},
        {"no expert source", 1024, false, all, false},
        {"a layer that is not NVFP4 on MMQ", 1024, true, {false, false}, false},
        {"layers the fused kernels all take", 1024, true, {true, true}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.want, q::use_fp4_groups(c.tokens, c.source, c.layers)) << c.what;
  }
  {
    const RingSettings ring(2048, 384);
    EXPECT_FALSE(q::use_fp4_groups(2047, true, {true, false})) << "below the ring threshold";
    EXPECT_TRUE(q::use_fp4_groups(2048, true, {true, false}));
  }

  // The layout's side: every row NVFP4 with its tail and on MMQ, and the fused kernels' cover.
  const cpu::ActivationFormat row = nvfp4_row();
  {
    trevik::pack::ExpertLayout layout;
    layout.present = true;
    layout.rows = {row, row};
    q::MmqPromptPath path;
    path.any_layer = true;
    path.layer_on_mmq = {1, 1};
    EXPECT_TRUE(q::nvfp4_mmq_all_layers(layout, path));
    EXPECT_FALSE(q::fused_experts_cover_all(layout));
    struct Layout {
      const char* what;
      void (*change)(trevik::pack::ExpertLayout&, q::MmqPromptPath&);
    };
    const Layout layouts[] = {
        {"no layout loaded", [](trevik::pack::ExpertLayout& l, q::MmqPromptPath&) { l.present = false; }},
        {"a row without its tail", [](trevik::pack::ExpertLayout& l, q::MmqPromptPath&) { l.rows[1].tail_bytes = 0; }},
        {"Q8_0 gate rows", [](trevik::pack::ExpertLayout& l, q::MmqPromptPath&) { l.rows[1].gate_type = 8; }},
        {"Q8_0 down rows", [](trevik::pack::ExpertLayout& l, q::MmqPromptPath&) { l.rows[0].down_type = 8; }},
        {"a row off MMQ", [](trevik::pack::ExpertLayout&, q::MmqPromptPath& p) { p.layer_on_mmq[1] = 0; }},
        {"MMQ flags for fewer rows", [](trevik::pack::ExpertLayout&, q::MmqPromptPath& p) { p.layer_on_mmq.pop_back(); }},
    };
    for (const Layout& c : layouts) {
      trevik::pack::ExpertLayout l = layout;
      q::MmqPromptPath p = path;
      c.change(l, p);
      EXPECT_FALSE(q::nvfp4_mmq_all_layers(l, p)) << c.what;
    }
    trevik::pack::ExpertLayout native;
    native.present = true;
    native.rows = {native_row()};
    EXPECT_TRUE(q::fused_experts_cover_all(native)) << "IQ4_XS gate and up rows over Q2_0 down rows";
    EXPECT_TRUE(q::fused_experts_cover_all(trevik::pack::ExpertLayout{})) << "no layout loaded";
  }

  // A layer's chunk, decided only (the buffers and the stream are never read).
  q::ExpertsHost host;
  q::ExpertStream stream;
  q::ExpertRing ring;
  uint8_t never_read[64];
  auto chunk = [&] {
    q::ExpertsChunk c;
    c.tokens = kTokens;
    c.top_k = static_cast<int32_t>(kPicks);
    c.experts = kExperts;
    c.width = kD4;
    c.ffn = kF4;
    c.mmq = true;
    c.rows.layout = &row;
    c.fp4_group_tokens = 1;
    c.stream = &stream;
    c.ring = &ring;
    c.host = &host;
    q::Fp4GroupBuffers& b = c.fp4_groups;
    b.tokens = b.workspace = b.mid_q = never_read;
    b.token_scales = b.mid_scales = reinterpret_cast<float*>(never_read);
    b.padded = b.blocks = b.first_tiles = reinterpret_cast<int*>(never_read);
    b.mid = reinterpret_cast<uint16_t*>(never_read);
    b.capacity_tokens = kCapacity;
    b.picks = kCapacity * kPicks;
    c.fused_groups = {never_read, UINT64_MAX, never_read, UINT64_MAX, never_read, UINT64_MAX};
    return c;
  };
  struct Case {
    const char* what;
    void (*change)(q::ExpertsChunk&);
    bool flat, fused;
  };
  static cpu::ActivationFormat q8_row;
  q8_row = row;
  q8_row.down_type = 8;
  const Case cases[] = {
      {"a streaming chunk of an NVFP4 layer", [](q::ExpertsChunk&) {}, true, false},
      {"a layer of Q8_0 down rows", [](q::ExpertsChunk& c) { c.rows.layout = &q8_row; }, false, false},
      {"a chunk that does not stream", [](q::ExpertsChunk& c) { c.stream = nullptr; }, false, false},
      {"a peer share over the chunk", [](q::ExpertsChunk& c) { c.share_slot = true; }, false, false},
      {"a reader without group buffers", [](q::ExpertsChunk& c) { c.fp4_groups = q::Fp4GroupBuffers{}; }, false, false},
      {"a chunk past the buffers' tokens", [](q::ExpertsChunk& c) { c.fp4_groups.capacity_tokens = kTokens - 1; }, false,
       false},
      {"a planar layer 2560 wide", [](q::ExpertsChunk& c) {
         c.rows.layout = nullptr;
         c.width = kD;
         c.ffn = kF;
       }, false, true},
  };
  for (const Case& k : cases) {
    q::ExpertsChunk c = chunk();
    k.change(c);
    q::Experts experts(c);
    experts.choose_path();
    EXPECT_EQ(k.flat, experts.flat_fp4()) << k.what;
    EXPECT_EQ(k.fused, experts.fused_int8()) << k.what;
  }
}

// An expert source whose every blob is the one it was given.
class OneBlobSource : public trevik::test::QuietExpertSource {
 public:
  explicit OneBlobSource(const std::vector<uint8_t>& b) : blob_(b) {}
  const void* blob(int64_t, int64_t) override { return blob_.data(); }

 private:
  const std::vector<uint8_t>& blob_;
};

// A reader of a published NVFP4 layout set up for 1,024 tokens (ring threshold 64) lays out the
// group buffers and hands them to its chunks, which then take the flat path; set up for 1,023
// tokens it lays out none and its chunks keep the Group path. Sizing a reader (no source, the
// bytes only counted) counts what the set-up with a source takes.
TEST(FusedExpertsLayer, AReaderOf1024TokensLaysOutTheGroupBuffers) {
  const Geometry geometry;  // 2048 wide, experts of 512
  const RingSettings settings(64, 33);  // 33 slots: the smallest ring that streams
  struct Layout {
    ~Layout() { trevik::pack::clear_expert_layout(1); }
  } layout;
  const cpu::ActivationFormat row = nvfp4_row();
  std::string error;
  const std::string text = "# experts v7\n0 40 40 0 " + std::to_string(row.blob_bytes) + " 40\n";
  ASSERT_TRUE(trevik::pack::load_expert_layout(text, 1, kExperts, error, kD4, kF4, 0)) << error;
  const trevik::pack::ExpertLayout& published = trevik::pack::expert_layout();
  ASSERT_TRUE(q::nvfp4_mmq_all_layers(published, q::mmq_prompt_path()));
  ASSERT_FALSE(q::fused_experts_cover_all(published));
  const std::vector<uint8_t> blob(row.blob_bytes, 0);
  OneBlobSource source(blob);
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&stream));
  const q::MoeDims dims{kD4, kF4, kF4, kPicks, kExperts};
  for (const int64_t tokens : {int64_t{1023}, kCapacity}) {
    SCOPED_TRACE(std::to_string(tokens) + " tokens");
    const bool laid = tokens == kCapacity;
    q::Prefill prefill;
    q::DeviceScratch scratch;
    ASSERT_TRUE(prefill.setup_experts(&source, nullptr, dims, tokens, row.blob_bytes, false, stream, scratch, error))
        << error;
    EXPECT_EQ(33, prefill.ring_slots());
    EXPECT_EQ(laid, prefill.state().fp4_groups.hold(tokens, tokens * kPicks));
    q::Prefill sized;
    q::DeviceScratch counted;
    counted.measuring = true;
    ASSERT_TRUE(sized.setup_experts(nullptr, nullptr, dims, tokens, row.blob_bytes, false, stream, counted, error))
        << error;
    EXPECT_EQ(scratch.used, counted.used);
    q::ExpertStream unstarted;  // the chunk is only decided
    q::ExpertsChunk c = prefill.experts_chunk(0, kTokens, nullptr, [] { return static_cast<const float*>(nullptr); },
                                              nullptr, &published.rows[0], row.blob_bytes, nullptr, &unstarted);
    c.fp4_group_tokens = 1;
    q::Experts experts(c);
    experts.choose_path();
    EXPECT_EQ(laid, experts.flat_fp4());
  }
  cudaStreamDestroy(stream);
}

}  // namespace qwen4exp_fused_experts_test
