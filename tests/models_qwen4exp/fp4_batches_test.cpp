// The NVFP4 batches of a prompt chunk's MoE layer (layout-table experts of NVFP4 gate, up and
// down parts with their scale tail; D = 2048, F = 512, the model's widths): the GPU experts run
// in batches of 16 consecutive experts, each cut into runs within the row budget, over the
// chunk's token rows quantized once. A chunk that does not stream and one that streams must give the same expert
// outputs bit for bit (every expert's rows are computed alike whatever the batch), within a
// stated tolerance of a double model, and release the ring slots a batch read with one event.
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
#include "expert_chunk_fixture.h"
#include "expert_ring_fixture.h"
#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/reference.h"
#include "models/qwen4exp/prefill/expert_products.h"
#include "models/qwen4exp/prefill/expert_split.h"
#include "models/qwen4exp/prefill/expert_stream.h"
#include "models/qwen4exp/prefill/experts.h"
#include "prefill/gemm/gemm.h"
#include "prefill/kernels/prefill_kernels.h"

namespace qwen4exp_fp4_batches_test {

namespace q = trevik::models::qwen4exp;
namespace pf = trevik::prefill;
namespace cpu = trevik::kernels::cpu;
namespace ref = trevik::kernels::cpu::reference;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;
using trevik::models::qwen4exp::testing_support::ChunkRows;
using trevik::models::qwen4exp::testing_support::Geometry;
using trevik::models::qwen4exp::testing_support::Nvfp4Experts;
using trevik::models::qwen4exp::testing_support::Ring;

constexpr int32_t kNvfp4 = 40;
constexpr int32_t kExperts = 20;
constexpr int64_t kTokens = 14, kPicks = 2, kPairs = kTokens * kPicks;
constexpr int64_t kFfn = 512;

// 14 tokens of 2 picks over 20 experts: experts 5 and 19 get no rows, the other 18 one or two
// rows each (GPU list 0..4, 6..18: a batch of 16 ends at expert 16). Experts 2 and 17 are in the
// card's cache, every other blob is held in RAM. Blobs: gate, up and down rows of NVFP4 blocks
// from normal values, then the (gate, up, down) scales of the tail, different for every expert.
struct Fixture : Nvfp4Experts {
  Geometry geometry;
  int64_t D = pf::current_geometry().width;
  cpu::ActivationFormat f{};
  std::vector<int32_t> ids;
  std::vector<float> weights, x;
  std::unique_ptr<Dev<uint8_t>> cached2, cached17;

  static bool cached(int32_t e) { return e == 2 || e == 17; }

  Fixture() {
    std::string error;
    EXPECT_TRUE(cpu::check_native_experts(kNvfp4, kNvfp4, D, kFfn, &f, &error, 0.0f)) << error;
    f.activation.gelu = 0;
    std::vector<int32_t> gpu;
    for (int32_t e = 0; e < kExperts; ++e)
      if (e != 5 && e != 19) gpu.push_back(e);
    for (int64_t p = 0; p < kPairs; ++p) ids.push_back(gpu[static_cast<size_t>(p % 18)]);
    for (int64_t p = 0; p < kPairs; ++p) weights.push_back(p % 2 ? 0.375f : 0.625f);
    std::mt19937 rng(57);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::normal_distribution<float> n(0.0f, 1.0f);
    x.resize(static_cast<size_t>(kTokens * D));
    for (float& v : x) v = u(rng);
    for (int32_t e = 0; e < kExperts; ++e) {
      const float t[3] = {0.03f + 0.002f * static_cast<float>(e), 0.05f, 0.25f + 0.05f * static_cast<float>(e)};
      add(f, D, kFfn, t, rng, n);
    }
    cached2 = std::make_unique<Dev<uint8_t>>(blobs[2]);
    cached17 = std::make_unique<Dev<uint8_t>>(blobs[17]);
  }

  q::StreamSources places() const {
    return q::testing_support::one_layer_places(blobs, f.blob_bytes, &cached);
  }
};

struct LayerRun {
  std::vector<float> outputs;  // P x D, sorted positions
  std::vector<int32_t> order;  // the ring's slot order after the layer
  q::ExpertSplit split;
  bool fp4 = false;
  int32_t runs = 0;
  int64_t resident = 0;
};

// One MoE layer through `Experts::run` on fresh chunk buffers (the outputs start as NaN: a row no
// product wrote stays NaN), on a chunk that streams (a ring of `slots`) or not (the per-layer
// ring of 32); `budget` rows a run of consecutive experts may hold; `min_tokens` the chunk size
// the batches start at.
LayerRun run_layer(const Fixture& fx, bool streams, int slots, int64_t budget, int64_t min_tokens) {
  const int64_t D = fx.D, F = kFfn, P = kPairs;
  LayerRun out;
  std::string error;
  cudaStream_t compute = nullptr, copy = nullptr;
  EXPECT_EQ(cudaSuccess, cudaStreamCreate(&compute));
  EXPECT_EQ(cudaSuccess, cudaStreamCreate(&copy));
  {
    Ring ring(slots, fx.f.blob_bytes);
    Dev<uint8_t> ws(size_t(1) << 20);
    pf::Gemm gemm;
    EXPECT_TRUE(gemm.init(compute, nullptr, 0, ws.p, 1 << 20, error)) << error;
    const ChunkRows rows(fx.ids, fx.weights, fx.x, kTokens, D, F, 18 + 1 + 17 * 2, 0.0f);
    const q::Fp4Sizes z = q::fp4_sizes(kTokens, kPicks, D, F);
    EXPECT_EQ(P, z.budget);
    Dev<uint8_t> tq(z.tokens), mid_q(z.mid_q);
    Dev<float> ts(z.token_scales / 4), mid_scales(z.mid_scales / 4);
    Dev<int> padded(17), rebased(17);
    q::ExpertsHost host;
    q::ExpertCounters counters;
    q::ExpertsChunk c;
    rows.enter(c);
    c.layer = 0;
    c.experts = kExperts;
    c.compute = compute;
    c.copy = copy;
    c.rows.layout = &fx.f;
    c.rows.fp4.tokens = tq.p;
    c.rows.fp4.token_scales = ts.p;
    c.rows.fp4.mid_q = mid_q.p;
    c.rows.fp4.mid_scales = mid_scales.p;
    c.rows.fp4.padded = padded.p;
    c.rows.fp4.rebased = rebased.p;
    c.rows.fp4.budget = budget;
    c.fp4_group_tokens = min_tokens;
    c.places = fx.places();
    c.resident_blob = [&](int32_t, int32_t e) -> const uint8_t* {
      return e == 2 ? fx.cached2->p : e == 17 ? fx.cached17->p : nullptr;
    };
    c.has_source = true;
    c.mmq = true;
    c.ring = &ring.ring;
    c.layout_row = &fx.f;
    c.gemm = &gemm;
    c.counters = &counters;
    c.host = &host;
    q::ExpertStream stream;
    if (streams) {
      EXPECT_TRUE(stream.start(c.places, &ring.ring, nullptr, 0, -1, copy, error)) << error;
      EXPECT_EQ(18u, stream.entries().size()) << "every expert the cache lacks, 5 and 19 too";
      c.stream = &stream;
    }
    q::Experts experts(c);
    const bool ran = experts.run(error);
    out.fp4 = experts.fp4_group();
    if (ran) {
      if (streams) {
        stream.join();  // every entry released: the copy thread ends on its own
        EXPECT_EQ(18, stream.consumed());
      }
      EXPECT_EQ(cudaSuccess, cudaStreamSynchronize(compute));
      EXPECT_EQ(cudaSuccess, cudaStreamSynchronize(copy));
      out.outputs = rows.outputs.get();
      out.order = ring.ring.order;
      out.split = experts.split();
      out.runs = experts.fp4_runs();
      out.resident = counters.experts_resident;
    } else {
      ADD_FAILURE() << error;
      if (streams) stream.join();
      (void)cudaStreamSynchronize(compute);
    }
  }
  cudaStreamDestroy(compute);
  cudaStreamDestroy(copy);
  return out;
}

// The values a row carries once coded to NVFP4 by the reference coder (one term, 16-value blocks
// of E4M3 scales under the row's own global scale).
std::vector<double> coded_values(const std::vector<float>& row) {
  const fp4_test::RefRow coded = fp4_test::quantize_row(row, false);
  std::vector<double> v(row.size());
  for (size_t k = 0; k < row.size(); ++k)
    v[k] = static_cast<double>(fp4_test::e2m1_ref(coded.codes[k])) * fp4_test::e4m3_ref(coded.scales[k / 16]) *
           coded.global;
  return v;
}

// The layer's expert outputs in double over the activations as the products see them: each token
// row coded by the reference coder, the decoded weights, gate and up times their tail
// scales, the SwiGLU times the down scale, that row coded alike, then the down product.
std::vector<double> model_outputs(const Fixture& fx, const LayerRun& run) {
  const int64_t D = fx.D, F = kFfn;
  std::vector<double> out(static_cast<size_t>(kPairs * D), 0.0);
  const q::ExpertSplit& split = run.split;
  for (int32_t e = 0; e < kExperts; ++e) {
    const float* t = fx.tails.data() + 3 * e;
    for (int32_t j = 0; j < split.counts[static_cast<size_t>(e)]; ++j) {
      const int64_t p = split.offsets[static_cast<size_t>(e)] + j;
      const int64_t r = split.position_row[static_cast<size_t>(p)];
      const std::vector<double> a = coded_values(std::vector<float>(fx.x.begin() + r * D, fx.x.begin() + (r + 1) * D));
      std::vector<float> s(static_cast<size_t>(F));
      for (int64_t o = 0; o < F; ++o) {
        double g = 0, u = 0;
        for (int64_t k = 0; k < D; ++k) {
          g += a[static_cast<size_t>(k)] * fx.gate[static_cast<size_t>(e)][static_cast<size_t>(o * D + k)];
          u += a[static_cast<size_t>(k)] * fx.up[static_cast<size_t>(e)][static_cast<size_t>(o * D + k)];
        }
        g *= t[0];
        u *= t[1];
        s[static_cast<size_t>(o)] = static_cast<float>(g / (1.0 + std::exp(-g)) * u * t[2]);
      }
      const std::vector<double> m = coded_values(s);
      for (int64_t o = 0; o < D; ++o) {
        double y = 0;
        for (int64_t k = 0; k < F; ++k)
          y += m[static_cast<size_t>(k)] * fx.down[static_cast<size_t>(e)][static_cast<size_t>(o * F + k)];
        out[static_cast<size_t>(p * D + o)] = y;
      }
    }
  }
  return out;
}

// Every sorted position within 1e-4 of its row's largest output: the model codes the token and
// SwiGLU rows as the products do (the same codes on these rows), so what is left is float against
// double in sums of 2,048 and 512 terms (below 2e-5 here). A missing tail scale, a wrong expert's
// blob or another expert's rows move rows by far more.
void expect_near_model(const Fixture& fx, const LayerRun& run) {
  const std::vector<double> want = model_outputs(fx, run);
  const int64_t D = fx.D;
  for (int64_t p = 0; p < kPairs; ++p) {
    double row_max = 0;
    for (int64_t r = 0; r < D; ++r) row_max = std::fmax(row_max, std::fabs(want[static_cast<size_t>(p * D + r)]));
    ASSERT_GT(row_max, 0.0);
    for (int64_t r = 0; r < D; ++r)
      ASSERT_NEAR(want[static_cast<size_t>(p * D + r)], run.outputs[static_cast<size_t>(p * D + r)], 1e-4 * row_max)
          << "position " << p << " column " << r;
  }
}

void expect_same_outputs(const LayerRun& want, const LayerRun& got, int64_t D) {
  ASSERT_EQ(want.outputs.size(), got.outputs.size());
  int64_t differ = 0, first = -1;
  for (size_t i = 0; i < want.outputs.size(); ++i)
    if (std::memcmp(&want.outputs[i], &got.outputs[i], 4) != 0 && differ++ == 0) first = static_cast<int64_t>(i);
  EXPECT_EQ(0, differ) << "first at sorted position " << first / D << " column " << first % D;
}

// Which layers and chunks take the batches: NVFP4 parts with their tail, the up rows behind the
// gate rows, a plain SwiGLU, and chunks of 1,024 tokens or more.
TEST(Fp4Batches, LayersAndChunksThatTakeThem) {
  Geometry geometry;
  const int64_t D = pf::current_geometry().width;
  std::string error;
  cpu::ActivationFormat f{};
  ASSERT_TRUE(cpu::check_native_experts(kNvfp4, kNvfp4, D, kFfn, &f, &error, 0.0f)) << error;
  f.activation.gelu = 0;
  EXPECT_TRUE(q::fp4_group_layer(f, D, kFfn, 1024));
  EXPECT_FALSE(q::fp4_group_layer(f, D, kFfn, 1023));
  struct Case {
    const char* what;
    void (*change)(cpu::ActivationFormat&);
  };
  const Case cases[] = {
      {"no scale tail", [](cpu::ActivationFormat& r) { r.tail_bytes = 0; }},
      {"Q8_0 down rows", [](cpu::ActivationFormat& r) { r.down_type = 8; }},
      {"Q8_0 up rows", [](cpu::ActivationFormat& r) { r.up_type = 8; }},
      {"a gap before the up rows", [](cpu::ActivationFormat& r) { r.up_offset += 256; }},
      {"a SwiGLU limit", [](cpu::ActivationFormat& r) { r.activation.limit = 7.0f; }},
      {"a GELU gate", [](cpu::ActivationFormat& r) { r.activation.gelu = 1; }},
  };
  for (const Case& c : cases) {
    cpu::ActivationFormat g = f;
    c.change(g);
    EXPECT_FALSE(q::fp4_group_layer(g, D, kFfn, 4096)) << c.what;
  }
}

// A chunk that does not stream: the 16 RAM experts take slots 0..15 of the per-layer ring in GPU
// list order (0, 1, 3, 4, 6..16 the first batch, 18 the second); the first batch releases its 15
// slots with one event (slot 14's), the second its one slot. With a row budget of 5 every batch is
// cut into runs of consecutive experts (1 or 2 rows each: 5 runs for the first 16 experts, 1 for
// the last two): the same outputs bit for bit as one run a batch. A streaming chunk with a ring
// of 16 slots flushes the first batch before entry 4 (expert 5, no rows) is released and again at
// each later batch end: the same outputs bit for bit again.
TEST(Fp4Batches, BatchesOfAChunkMatchADoubleModelAndReleaseOnce) {
  const Fixture fx;
  const LayerRun plain = run_layer(fx, false, 32, kPairs, 1);
  ASSERT_TRUE(plain.fp4);
  ASSERT_EQ(18u, plain.split.gpu_experts.size());
  EXPECT_EQ(2, plain.resident);
  EXPECT_EQ(2, plain.runs) << "one run a batch within a budget of every row";
  expect_near_model(fx, plain);
  std::vector<int32_t> batched(32);
  for (int s = 0; s < 32; ++s) batched[static_cast<size_t>(s)] = s < 15 ? 14 : s;
  EXPECT_EQ(batched, plain.order) << "one free event per batch: its last slot's";

  const LayerRun cut = run_layer(fx, false, 32, 5, 1);
  EXPECT_LT(2, cut.runs);
  expect_same_outputs(plain, cut, fx.D);

  const LayerRun streamed = run_layer(fx, true, 16, kPairs, 1);
  ASSERT_TRUE(streamed.fp4);
  EXPECT_EQ(2, streamed.resident);
  EXPECT_EQ(3, streamed.runs) << "the first batch flushed before entry 4, then at each batch end";
  expect_same_outputs(plain, streamed, fx.D);
}

}  // namespace qwen4exp_fp4_batches_test
