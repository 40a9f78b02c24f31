// NVFP4 experts with their scale tail on the MMQ products, the path of every chunk under 1,024
// rows: the blobs read in place through pointer tables (or gathered), each blob's scale record
// copied beside them for the SwiGLU (gate and up rows times the first two factors, the result
// times the third), against a double model over the q8_1 rows the products read. And which path
// a reader of a published NVFP4 layout gives its chunks: MMQ under 1,024 rows, the FP4 batches
// (or, streaming, the flat path) from 1,024 rows on.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../support/device_vector.h"
#include "../support/emulated_cards.h"
#include "../support/quiet_expert_source.h"
#include "expert_chunk_fixture.h"
#include "expert_ring_fixture.h"
#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/reference.h"
#include "models/qwen4exp/engine_settings.h"
#include "models/qwen4exp/prefill/expert_products.h"
#include "models/qwen4exp/prefill/expert_split.h"
#include "models/qwen4exp/prefill/experts.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "models/qwen4exp/prefill/prompt_paths.h"
#include "pack/expert_layout.h"
#include "prefill/kernels/prefill_kernels.h"
#include "prefill/mmq/mmq.h"
#include "prefill/mmq/mmq_bytes.h"
#include "prefill/peer_share.h"

namespace qwen4exp_nvfp4_mmq_test {

namespace q = trevik::models::qwen4exp;
namespace pf = trevik::prefill;
namespace cpu = trevik::kernels::cpu;
namespace ref = trevik::kernels::cpu::reference;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;
using trevik::models::qwen4exp::testing_support::ChunkRows;
using trevik::models::qwen4exp::testing_support::Geometry;
using trevik::models::qwen4exp::testing_support::MmqRows;
using trevik::models::qwen4exp::testing_support::Nvfp4Experts;
using trevik::models::qwen4exp::testing_support::chunk_share_config;
using trevik::models::qwen4exp::testing_support::Ring;
using trevik::models::qwen4exp::testing_support::RingSettings;

constexpr int32_t kNvfp4 = 40;
constexpr int32_t kExperts = 6;
constexpr int64_t kTokens = 40, kPicks = 2, kPairs = kTokens * kPicks;
constexpr int64_t kD = 2048, kF = 512;

cpu::ActivationFormat nvfp4_row() {
  cpu::ActivationFormat f{};
  std::string error;
  EXPECT_TRUE(cpu::check_native_experts(kNvfp4, kNvfp4, kD, kF, &f, &error, 0.0f)) << error;
  f.activation.gelu = 0;
  return f;
}

// 40 tokens of 2 picks over 6 experts: expert 4 gets no rows, the others 13 to 20 each (the GPU
// list 0, 1, 2, 3, 5: one batch). Experts 1 and 5 are in the card's cache, the others held in
// RAM. Blobs: gate, up and down rows of NVFP4 blocks from normal values (kept decoded), then the
// tail's (gate, up, down) factors, different for every expert.
struct Fixture : Nvfp4Experts {
  Geometry geometry;  // the prompt kernels 2048 wide
  cpu::ActivationFormat f = nvfp4_row();
  q::MmqLayer layer;
  std::vector<int32_t> ids;
  std::vector<float> weights, x;
  std::unique_ptr<Dev<uint8_t>> cached1, cached5;

  static bool cached(int32_t e) { return e == 1 || e == 5; }

  Fixture() {
    EXPECT_TRUE(q::layout_mmq_layer(f, kD, kF, layer));
    const int32_t picks[5] = {0, 1, 2, 3, 5};
    std::mt19937 rng(23);
    for (int64_t p = 0; p < kPairs; ++p) ids.push_back(picks[(p * 7 + p / 9) % 5]);
    for (int64_t p = 0; p < kPairs; ++p) weights.push_back(p % 2 ? 0.375f : 0.625f);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::normal_distribution<float> n(0.0f, 1.0f);
    x.resize(static_cast<size_t>(kTokens * kD));
    for (float& v : x) v = u(rng);
    for (int32_t e = 0; e < kExperts; ++e) {
      const float t[3] = {0.03f + 0.004f * static_cast<float>(e), 0.05f - 0.003f * static_cast<float>(e),
                          0.25f + 0.05f * static_cast<float>(e)};
      add(f, kD, kF, t, rng, n);
    }
    cached1 = std::make_unique<Dev<uint8_t>>(blobs[1]);
    cached5 = std::make_unique<Dev<uint8_t>>(blobs[5]);
  }
};

struct LayerRun {
  std::vector<float> outputs, swiglu;      // P x D and P x F, sorted positions
  std::vector<uint8_t> sorted_q8, mid_q8;  // the q8_1 rows the two products read
  q::ExpertSplit split;
  int64_t resident = 0;
  bool fp4 = false;
};

// One MoE layer through `Experts::run` on a chunk that does not stream (the per-layer ring of
// 32), on fresh chunk buffers laid out as the reader lays them out (the outputs start as NaN).
LayerRun run_layer(const Fixture& fx, bool batched_reads) {
  const int64_t D = kD, F = kF, P = kPairs;
  LayerRun out;
  std::string error;
  cudaStream_t compute = nullptr, copy = nullptr;
  EXPECT_EQ(cudaSuccess, cudaStreamCreate(&compute));
  EXPECT_EQ(cudaSuccess, cudaStreamCreate(&copy));
  {
    Ring ring(32, fx.f.blob_bytes);
    const ChunkRows rows(fx.ids, fx.weights, fx.x, kTokens, D, F, 5 + 1 + 17, std::nanf(""));
    MmqRows mmq(P, D, F, fx.layer);
    q::ExpertsHost host;
    q::ExpertCounters counters;
    q::ExpertsChunk c;
    rows.enter(c);
    mmq.enter(c);
    c.experts = kExperts;
    c.compute = compute;
    c.copy = copy;
    c.rows.scale_area = mmq.down_area.p + 16 * fx.layer.down_bytes + 4096;
    c.rows.layout = &fx.f;
    c.places = q::testing_support::one_layer_places(fx.blobs, fx.f.blob_bytes, &Fixture::cached);
    c.resident_blob = [&](int32_t, int32_t e) -> const uint8_t* {
      return e == 1 ? fx.cached1->p : e == 5 ? fx.cached5->p : nullptr;
    };
    c.has_source = true;
    c.mmq = true;
    c.mmq_products = true;
    c.mmq_layer = fx.layer;
    c.mmq_batched_reads = batched_reads;
    c.ring = &ring.ring;
    c.layout_row = &fx.f;
    c.counters = &counters;
    c.host = &host;
    q::Experts experts(c);
    EXPECT_TRUE(experts.run(error)) << error;
    out.fp4 = experts.fp4_group();
    EXPECT_EQ(cudaSuccess, cudaStreamSynchronize(compute));
    EXPECT_EQ(cudaSuccess, cudaStreamSynchronize(copy));
    out.outputs = rows.outputs.get();
    out.swiglu = rows.swiglu32.get();
    out.sorted_q8 = mmq.q8.get();
    out.mid_q8 = mmq.sq8.get();
    out.split = experts.split();
    out.resident = counters.experts_resident;
  }
  cudaStreamDestroy(compute);
  cudaStreamDestroy(copy);
  return out;
}

// Value k of column `column` of a q8_1 buffer of `columns` columns in the 4-scale header layout
// the NVFP4 products read: block (k / 128) x columns + column, a float scale per 32 values.
double q8_value(const std::vector<uint8_t>& buf, int64_t columns, int64_t column, int64_t k) {
  const uint8_t* block = buf.data() + ((k / 128) * columns + column) * 144;
  float d;
  std::memcpy(&d, block + 4 * ((k % 128) / 32), 4);
  return static_cast<double>(d) * static_cast<int8_t>(block[16 + k % 128]);
}

// Row `column` of a q8_1 buffer holds `want` (n values): each value within half its block's step
// (the step is the block's largest value / 127) of the float row the products were given.
void expect_codes(const std::vector<uint8_t>& buf, int64_t columns, int64_t column, const float* want,
                  int64_t n, const char* what) {
  for (int64_t k0 = 0; k0 < n; k0 += 32) {
    double amax = 0;
    for (int64_t k = k0; k < k0 + 32; ++k) amax = std::fmax(amax, std::fabs(want[k]));
    for (int64_t k = k0; k < k0 + 32; ++k)
      ASSERT_NEAR(want[k], q8_value(buf, columns, column, k), 0.5 * amax / 127 * (1 + 1e-5) + 1e-30)
          << what << " column " << column << " value " << k;
  }
}

// Checks every sorted position of the run against the double model. The token rows the gate/up
// product reads must be the positions' token rows coded to q8_1; the SwiGLU rows must be the
// double model over those coded rows (the decoded NVFP4 weights, gate and up times their tail
// factors, the SiLU product times the down factor); the down product's q8_1 rows must code the
// SwiGLU rows; the outputs must be the double down product over those coded rows. What is left
// is float against double: the products sum 2,048 and 512 terms in float in 16-value groups (and
// the SwiGLU takes approximate exponentials and divisions, a few parts in 10^7), so each row is
// held to 1e-4 of its largest value (the FP4 batches' bound for the same sums; a factor of
// another expert's record moves rows by 8% or more, a missing record by 4 times or more).
void expect_near_model(const Fixture& fx, const LayerRun& run) {
  const q::ExpertSplit& split = run.split;
  const int64_t D = kD, F = kF, P = kPairs;
  int64_t gpu_rows = 0;
  for (int32_t e : split.gpu_experts) gpu_rows += split.counts[static_cast<size_t>(e)];
  ASSERT_EQ(P, gpu_rows);
  for (int32_t e : split.gpu_experts) {
    const float* t = fx.tails.data() + 3 * e;
    const std::vector<float>& gw = fx.gate[static_cast<size_t>(e)];
    const std::vector<float>& uw = fx.up[static_cast<size_t>(e)];
    const std::vector<float>& dw = fx.down[static_cast<size_t>(e)];
    for (int32_t j = 0; j < split.counts[static_cast<size_t>(e)]; ++j) {
      const int64_t p = split.offsets[static_cast<size_t>(e)] + j;
      const int64_t r = split.position_row[static_cast<size_t>(p)];
      SCOPED_TRACE("expert " + std::to_string(e) + ", sorted position " + std::to_string(p));
      expect_codes(run.sorted_q8, P, p, fx.x.data() + r * D, D, "token rows");
      std::vector<double> a(static_cast<size_t>(D));
      for (int64_t k = 0; k < D; ++k) a[static_cast<size_t>(k)] = q8_value(run.sorted_q8, P, p, k);
      std::vector<double> mid(static_cast<size_t>(F));
      double mid_max = 0;
      for (int64_t o = 0; o < F; ++o) {
        double g = 0, u = 0;
        for (int64_t k = 0; k < D; ++k) {
          g += a[static_cast<size_t>(k)] * gw[static_cast<size_t>(o * D + k)];
          u += a[static_cast<size_t>(k)] * uw[static_cast<size_t>(o * D + k)];
        }
        g *= t[0];
        u *= t[1];
        mid[static_cast<size_t>(o)] = g / (1.0 + std::exp(-g)) * u * t[2];
        mid_max = std::fmax(mid_max, std::fabs(mid[static_cast<size_t>(o)]));
      }
      ASSERT_GT(mid_max, 0.0);
      const float* got_mid = run.swiglu.data() + p * F;
      for (int64_t o = 0; o < F; ++o)
        ASSERT_NEAR(mid[static_cast<size_t>(o)], got_mid[o], 1e-4 * mid_max) << "SwiGLU column " << o;
      expect_codes(run.mid_q8, P, p, got_mid, F, "SwiGLU rows");
      std::vector<double> y(static_cast<size_t>(D));
      double out_max = 0;
      for (int64_t o = 0; o < D; ++o) {
        double s = 0;
        for (int64_t k = 0; k < F; ++k)
          s += q8_value(run.mid_q8, P, p, k) * dw[static_cast<size_t>(o * F + k)];
        y[static_cast<size_t>(o)] = s;
        out_max = std::fmax(out_max, std::fabs(s));
      }
      for (int64_t o = 0; o < D; ++o)
        ASSERT_NEAR(y[static_cast<size_t>(o)], run.outputs[static_cast<size_t>(p * D + o)], 1e-4 * out_max)
            << "output column " << o;
    }
  }
}

// A layout row of NVFP4 parts with their 16-byte scale record goes on the MMQ products with the
// record's place; its blobs' parts need no padding, so a chunk that does not stream reads them
// in place. Records of other sizes, or behind other types, stay off.
TEST(Nvfp4Mmq, AnNvfp4RowWithItsScaleRecordRunsOnTheMmqProducts) {
  const Geometry geometry;
  const cpu::ActivationFormat f = nvfp4_row();
  q::MmqLayer m;
  ASSERT_TRUE(q::layout_mmq_layer(f, kD, kF, m));
  EXPECT_EQ(static_cast<int64_t>(f.blob_bytes) - 16, m.scale_offset);
  EXPECT_EQ(kNvfp4, m.gate_type);
  EXPECT_EQ(m.gate_bytes, m.up_offset) << "the up rows right behind the gate rows";
  EXPECT_EQ(q::MmqRead::pointers, q::mmq_read_for(m, false, kD, kF));
  cpu::ActivationFormat longer = f;
  longer.tail_bytes = 32;
  EXPECT_FALSE(q::layout_mmq_layer(longer, kD, kF, m)) << "a 32-byte tail";
  cpu::ActivationFormat q8_tail{};
  std::string error;
  ASSERT_TRUE(cpu::check_native_experts(8, 8, kD, kF, &q8_tail, &error, 0.0f)) << error;
  q8_tail.activation.gelu = 0;
  ASSERT_TRUE(q::layout_mmq_layer(q8_tail, kD, kF, m));
  EXPECT_EQ(-1, m.scale_offset) << "Q8_0 parts carry no record";
  q8_tail.tail_bytes = 16;
  q8_tail.blob_bytes += 16;
  EXPECT_FALSE(q::layout_mmq_layer(q8_tail, kD, kF, m)) << "a tail behind Q8_0 parts";
}

// Five GPU experts (two cached, three through the per-layer ring) in one batch read in place
// through pointer tables, each expert's factors from its own record: the double model holds.
// Gathering each blob into the gather areas instead reads the same bytes and records: the same
// outputs bit for bit.
TEST(Nvfp4Mmq, AChunkOf40RowsMatchesADoubleModelOfTheCodedRows) {
  const Fixture fx;
  const LayerRun pointed = run_layer(fx, true);
  ASSERT_EQ((std::vector<int32_t>{0, 1, 2, 3, 5}), pointed.split.gpu_experts);
  EXPECT_FALSE(pointed.fp4) << "40 rows: not the FP4 batches";
  EXPECT_EQ(2, pointed.resident);
  expect_near_model(fx, pointed);
  const LayerRun gathered = run_layer(fx, false);
  ASSERT_EQ(pointed.outputs.size(), gathered.outputs.size());
  EXPECT_EQ(0, std::memcmp(pointed.outputs.data(), gathered.outputs.data(), pointed.outputs.size() * 4));
}

// The peer share of the layer: experts 0 and 3 sit in the peer tier and run on the second card
// from their blobs there, gathered with their scale records into the share's staging buffer. The
// share quantizes the same f32 rows with the same quantizer, so each of their rows is held to the
// main card's row of the same expert and token (itself held to the double model above) within
// 1e-4 of its largest value: only the products' summation may differ. A record left behind, or
// read at another expert's place, moves the rows by 8% or more.
TEST(Nvfp4Mmq, ThePeerShareOfTheLayerGivesTheMainCardsRows) {
  trevik::testing_support::ScopedCards cards("sm120:sm4:2g,sm120:sm4:2g");
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
  const Fixture fx;
  const LayerRun main = run_layer(fx, true);
  const int64_t D = kD, F = kF, P = kPairs;
  auto on_peer = [](int32_t e) { return e == 0 || e == 3; };
  q::ExpertSplitInputs in;
  in.experts = kExperts;
  in.top_k = static_cast<int32_t>(kPicks);
  in.ids = fx.ids.data();
  in.pairs = P;
  in.in_peer_tier = on_peer;
  in.peer_pick = true;
  in.peer_capacity = P;
  q::ExpertSplit split;
  std::string error;
  ASSERT_TRUE(q::route_experts(in, split, error)) << error;
  ASSERT_EQ((std::vector<int32_t>{0, 3}), split.peer_experts);
  ASSERT_EQ(cudaSuccess, cudaSetDevice(1));
  std::vector<std::unique_ptr<Dev<uint8_t>>> peer_blobs(kExperts);
  for (int32_t e : split.peer_experts)
    peer_blobs[static_cast<size_t>(e)] = std::make_unique<Dev<uint8_t>>(fx.blobs[static_cast<size_t>(e)]);
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
  const auto experts = q::peer_expert_list(
      split,
      [&](int32_t e) {
        return peer_blobs[static_cast<size_t>(e)] ? peer_blobs[static_cast<size_t>(e)]->p : nullptr;
      },
      kTokens);
  const pf::PeerShare::Layer layer =
      q::layout_peer_layer(fx.layer, F, fx.layer.pair_bytes, fx.layer.down_bytes);
  pf::PeerShare share;
  // The scale records' area ends the staging buffer.
  const pf::PeerShare::Config config =
      chunk_share_config(D, F, layer.down_offset + 16 * layer.down_bytes + 4096 + 256, kTokens, P, kExperts);
  ASSERT_TRUE(pf::PeerShare::create(share, 0, 1, config, error)) << error;
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&stream));
  std::vector<float> outputs;
  {
    Dev<float> dx(fx.x), out(static_cast<size_t>(P * D), std::nanf(""));
    ASSERT_TRUE(q::peer_experts(share, layer, split, experts, dx.p, static_cast<int32_t>(kTokens), out.p, D,
                                stream, error))
        << error;
    ASSERT_TRUE(share.finish(stream, error)) << error;
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(stream));
    outputs = out.get();
  }
  cudaStreamDestroy(stream);
  int64_t checked = 0;
  for (int32_t e : split.peer_experts) {
    ASSERT_EQ(split.counts[static_cast<size_t>(e)], main.split.counts[static_cast<size_t>(e)]);
    for (int32_t j = 0; j < split.counts[static_cast<size_t>(e)]; ++j, ++checked) {
      // Both splits place an expert's rows in pair order.
      const int64_t p = split.offsets[static_cast<size_t>(e)] + j;
      const int64_t m = main.split.offsets[static_cast<size_t>(e)] + j;
      ASSERT_EQ(split.position_row[static_cast<size_t>(p)], main.split.position_row[static_cast<size_t>(m)]);
      double row_max = 0;
      for (int64_t r = 0; r < D; ++r)
        row_max = std::fmax(row_max, std::fabs(main.outputs[static_cast<size_t>(m * D + r)]));
      for (int64_t r = 0; r < D; ++r)
        ASSERT_NEAR(main.outputs[static_cast<size_t>(m * D + r)], outputs[static_cast<size_t>(p * D + r)],
                    1e-4 * row_max)
            << "expert " << e << " row " << j << " column " << r;
    }
  }
  EXPECT_EQ(split.counts[0] + split.counts[3], checked);
}

// An expert source whose every blob is the one it was given.
class OneBlobSource : public trevik::test::QuietExpertSource {
 public:
  explicit OneBlobSource(const std::vector<uint8_t>& b) : blob_(b) {}
  const void* blob(int64_t, int64_t) override { return blob_.data(); }

 private:
  const std::vector<uint8_t>& blob_;
};


// A reader of a published all-NVFP4 layout set up for 1,024 tokens lays out the MMQ regions
// (with the scale records' area) and the FP4 batches' buffers. Its chunks under 1,024 rows run
// the MMQ products; from 1,024 rows the FP4 batches, or the flat path when the chunk streams
// (ring threshold 64 here).
TEST(Nvfp4Mmq, AReaderGivesChunksUnder1024RowsTheMmqProducts) {
  const Geometry geometry;
  const RingSettings settings(64, 33);
  struct Layout {
    ~Layout() { trevik::pack::clear_expert_layout(1); }
  } layout;
  const cpu::ActivationFormat row = nvfp4_row();
  std::string error;
  const std::string text = "# experts v7\n0 40 40 0 " + std::to_string(row.blob_bytes) + " 40\n";
  ASSERT_TRUE(trevik::pack::load_expert_layout(text, 1, kExperts, error, kD, kF, 0)) << error;
  const trevik::pack::ExpertLayout& published = trevik::pack::expert_layout();
  ASSERT_TRUE(q::nvfp4_mmq_all_layers(published, q::mmq_prompt_path()));
  const std::vector<uint8_t> blob(row.blob_bytes, 0);
  OneBlobSource source(blob);
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&stream));
  const q::MoeDims dims{kD, kF, kF, kPicks, kExperts};
  {  // the reader synchronises its stream when it goes
    q::Prefill prefill;
    q::DeviceScratch scratch;
    ASSERT_TRUE(
        prefill.setup_experts(&source, nullptr, dims, 1024, row.blob_bytes, false, stream, scratch, error))
        << error;
    const auto& mmq = prefill.state().mmq;
    ASSERT_NE(nullptr, mmq.sorted_q8) << "the MMQ regions";
    ASSERT_NE(nullptr, mmq.scale_area);
    q::MmqLayer m;
    ASSERT_TRUE(q::layout_mmq_layer(published.rows[0], kD, kF, m));
    EXPECT_EQ(mmq.down_area + 16 * m.down_bytes + 4096, mmq.scale_area);
    struct Case {
      int64_t tokens;
      bool streams;
      bool mmq, fp4, flat;
    };
    const Case cases[] = {
        {40, false, true, false, false},   {1, false, true, false, false},
        {1023, false, true, false, false}, {1023, true, true, false, false},
        {1024, false, false, true, false}, {1024, true, false, false, true},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(std::to_string(k.tokens) + (k.streams ? " streaming rows" : " rows"));
      q::ExpertStream unstarted;  // the chunk is only decided
      q::ExpertsChunk c = prefill.experts_chunk(
          0, k.tokens, nullptr, [] { return static_cast<const float*>(nullptr); }, nullptr,
          &published.rows[0], row.blob_bytes, nullptr, k.streams ? &unstarted : nullptr);
      EXPECT_EQ(k.mmq, c.mmq_products);
      if (k.mmq) {
        EXPECT_EQ(mmq.scale_area, c.rows.scale_area);
        EXPECT_EQ(static_cast<int64_t>(row.blob_bytes) - 16, c.mmq_layer.scale_offset);
      }
      q::Experts experts(c);
      experts.choose_path();
      EXPECT_EQ(k.fp4, experts.fp4_group());
      EXPECT_EQ(k.flat, experts.flat_fp4());
    }
  }
  cudaStreamDestroy(stream);
}

}  // namespace qwen4exp_nvfp4_mmq_test
