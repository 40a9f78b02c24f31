// The MMQ batches of a prompt chunk's MoE layer on layout-table experts (Q8_0 parts, D = 2048,
// F = 256: no row padding): on a chunk that does not stream the batches read the cached and
// ring-slot blobs in place through pointer tables, on a streaming chunk they gather each batch's
// streamed blobs at once. Both must give the expert outputs of the per-expert gather path bit
// for bit (the same products over the same bytes), with 18 GPU experts (a batch of 16, then 2),
// and release the ring slots a batch read with one event (its last slot's, which every slot's
// order entry then names).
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
#include "../support/emulated_cards.h"
#include "expert_chunk_fixture.h"
#include "expert_ring_fixture.h"
#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/block_format.h"
#include "kernels/qsa/qsa_records.h"
#include "models/qwen4exp/prefill/expert_products.h"
#include "models/qwen4exp/prefill/expert_split.h"
#include "models/qwen4exp/prefill/expert_stream.h"
#include "models/qwen4exp/prefill/experts.h"
#include "prefill/gemm/gemm.h"
#include "prefill/kernels/prefill_kernels.h"
#include "prefill/mmq/mmq.h"
#include "prefill/mmq/mmq_bytes.h"

namespace qwen4exp_mmq_batches_test {

namespace q = trevik::models::qwen4exp;
namespace pf = trevik::prefill;
namespace cpu = trevik::kernels::cpu;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;
using trevik::models::qwen4exp::testing_support::ChunkRows;
using trevik::models::qwen4exp::testing_support::Geometry;
using trevik::models::qwen4exp::testing_support::MmqRows;
using trevik::models::qwen4exp::testing_support::chunk_share_config;
using trevik::models::qwen4exp::testing_support::Ring;

constexpr int32_t kQ8_0 = 8;
constexpr int32_t kExperts = 20;
constexpr int64_t kTokens = 14, kPicks = 2, kPairs = kTokens * kPicks;
constexpr int64_t kFfn = 256;

uint16_t half_bits(float f) {  // normal values only (the block scales here)
  uint32_t b;
  std::memcpy(&b, &f, 4);
  const uint32_t sign = (b >> 16) & 0x8000u;
  const uint32_t exp = ((b >> 23) & 0xFF) - 127 + 15;
  return static_cast<uint16_t>(sign | exp << 10 | (b & 0x7FFFFFu) >> 13);
}

// A blob of the layout row: Q8_0 blocks (a scale of 0.5/128 to 1.5/128, 32 random quants) for
// the gate rows at 0, the up rows at the up offset and the down rows at the down offset; any gap
// between the parts holds noise a wrong read would pick up.
std::vector<uint8_t> make_blob(const cpu::ActivationFormat& f, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(f.blob_bytes);
  for (size_t i = 0; i + 4 <= b.size(); i += 4) {
    const uint32_t w = static_cast<uint32_t>(rng());
    std::memcpy(&b[i], &w, 4);
  }
  std::uniform_real_distribution<float> mag(0.5f, 1.5f);
  auto part = [&](uint64_t offset, uint64_t bytes) {
    for (uint64_t at = offset; at < offset + bytes; at += 34) {
      const uint16_t h = half_bits((rng() & 1 ? 1.0f : -1.0f) * mag(rng) / 128.0f);
      b[at] = static_cast<uint8_t>(h);
      b[at + 1] = static_cast<uint8_t>(h >> 8);
    }
  };
  part(0, f.gate_row_bytes * static_cast<uint64_t>(f.n_ff));
  part(f.up_offset, f.up_row_bytes * static_cast<uint64_t>(f.n_ff));
  part(f.down_offset, f.down_row_bytes * static_cast<uint64_t>(f.n_in));
  return b;
}

// The layer's expert outputs (sorted positions) in double: down(silu(gate x) * up x).
std::vector<double> model_outputs(const cpu::ActivationFormat& f, const std::vector<std::vector<uint8_t>>& blobs,
                                  const q::ExpertSplit& split, const std::vector<float>& x) {
  const int64_t D = f.n_in, F = f.n_ff;
  std::vector<double> out(static_cast<size_t>(kPairs * D), 0.0);
  std::vector<float> gate(static_cast<size_t>(F * D)), up(gate.size()), down(gate.size());
  for (int32_t e = 0; e < kExperts; ++e) {
    if (split.counts[static_cast<size_t>(e)] == 0) continue;
    const uint8_t* b = blobs[static_cast<size_t>(e)].data();
    for (int64_t r = 0; r < F; ++r) {
      cpu::block_formats[kQ8_0].to_float(b + r * f.gate_row_bytes, gate.data() + r * D, D);
      cpu::block_formats[kQ8_0].to_float(b + f.up_offset + r * f.up_row_bytes, up.data() + r * D, D);
    }
    for (int64_t r = 0; r < D; ++r)
      cpu::block_formats[kQ8_0].to_float(b + f.down_offset + r * f.down_row_bytes, down.data() + r * F, F);
    for (int32_t j = 0; j < split.counts[static_cast<size_t>(e)]; ++j) {
      const int64_t p = split.offsets[static_cast<size_t>(e)] + j;
      const float* row = x.data() + split.position_row[static_cast<size_t>(p)] * D;
      std::vector<double> s(static_cast<size_t>(F));
      for (int64_t r = 0; r < F; ++r) {
        double g = 0, u = 0;
        for (int64_t c = 0; c < D; ++c) {
          g += static_cast<double>(gate[static_cast<size_t>(r * D + c)]) * row[c];
          u += static_cast<double>(up[static_cast<size_t>(r * D + c)]) * row[c];
        }
        s[static_cast<size_t>(r)] = g / (1.0 + std::exp(-g)) * u;
      }
      for (int64_t r = 0; r < D; ++r) {
        double y = 0;
        for (int64_t c = 0; c < F; ++c) y += static_cast<double>(down[static_cast<size_t>(r * F + c)]) * s[static_cast<size_t>(c)];
        out[static_cast<size_t>(p * D + r)] = y;
      }
    }
  }
  return out;
}

// 14 tokens of 2 picks over 20 experts: experts 5 and 19 get no rows, the other 18 one or two
// rows each (GPU list 0..4, 6..18; a batch of 16 ends at expert 16). Experts 2 and 17 are in the
// card's cache, every other blob is held in RAM.
struct Fixture {
  Geometry geometry;
  int64_t D = pf::current_geometry().width;
  cpu::ActivationFormat f{};
  q::MmqLayer layer;
  std::vector<int32_t> ids;
  std::vector<float> weights, x;
  std::vector<std::vector<uint8_t>> blobs;
  std::unique_ptr<Dev<uint8_t>> cached2, cached17;

  static bool cached(int32_t e) { return e == 2 || e == 17; }

  // `gap`: bytes of noise between the gate and the up part (and moved down part).
  explicit Fixture(uint64_t gap) {
    std::string error;
    EXPECT_TRUE(cpu::check_native_experts(kQ8_0, kQ8_0, D, kFfn, &f, &error, 0.0f)) << error;
    f.activation.gelu = 0;
    f.up_offset += gap;
    f.down_offset += gap;
    f.blob_bytes += gap;
    EXPECT_TRUE(q::layout_mmq_layer(f, D, kFfn, layer));
    std::vector<int32_t> gpu;
    for (int32_t e = 0; e < kExperts; ++e)
      if (e != 5 && e != 19) gpu.push_back(e);
    for (int64_t p = 0; p < kPairs; ++p) ids.push_back(gpu[static_cast<size_t>(p % 18)]);
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int64_t p = 0; p < kPairs; ++p) weights.push_back(p % 2 ? 0.375f : 0.625f);
    x.resize(static_cast<size_t>(kTokens * D));
    for (float& v : x) v = u(rng);
    for (int32_t e = 0; e < kExperts; ++e) blobs.push_back(make_blob(f, 700u + static_cast<uint32_t>(e)));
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
  int64_t streamed = 0, resident = 0;
};

// One MoE layer through `Experts::run` on fresh chunk buffers (the outputs start as NaN: a row no
// product wrote stays NaN), on a chunk that streams (a ring of `slots`, the layer's experts
// listed by the expert stream) or not (the per-layer ring of 32).
LayerRun run_layer(const Fixture& fx, bool streams, bool batched_reads, int slots) {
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
    MmqRows mmq(P, D, F, fx.layer);
    q::ExpertsHost host;
    q::ExpertCounters counters;
    q::ExpertsChunk c;
    rows.enter(c);
    mmq.enter(c);
    c.layer = 0;
    c.experts = kExperts;
    c.compute = compute;
    c.copy = copy;
    c.rows.layout = &fx.f;
    c.places = fx.places();
    c.resident_blob = [&](int32_t, int32_t e) -> const uint8_t* {
      return e == 2 ? fx.cached2->p : e == 17 ? fx.cached17->p : nullptr;
    };
    c.has_source = true;
    c.mmq = true;
    c.mmq_products = true;
    c.mmq_layer = fx.layer;
    c.mmq_batched_reads = batched_reads;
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
    EXPECT_TRUE(experts.run(error)) << error;
    if (streams) {
      stream.join();  // every entry released: the copy thread ends on its own
      EXPECT_EQ(18, stream.consumed());
    }
    EXPECT_EQ(cudaSuccess, cudaStreamSynchronize(compute));
    EXPECT_EQ(cudaSuccess, cudaStreamSynchronize(copy));
    out.outputs = rows.outputs.get();
    out.order = ring.ring.order;
    out.split = experts.split();
    out.streamed = counters.experts_streamed;
    out.resident = counters.experts_resident;
  }
  cudaStreamDestroy(compute);
  cudaStreamDestroy(copy);
  return out;
}

void expect_same_outputs(const LayerRun& want, const LayerRun& got, int64_t D) {
  ASSERT_EQ(want.outputs.size(), got.outputs.size());
  int64_t differ = 0, first = -1;
  for (size_t i = 0; i < want.outputs.size(); ++i)
    if (std::memcmp(&want.outputs[i], &got.outputs[i], 4) != 0 && differ++ == 0) first = static_cast<int64_t>(i);
  EXPECT_EQ(0, differ) << "first at sorted position " << first / D << " column " << first % D;
}

// The per-expert gather path against the double model, so that the bit-for-bit comparisons
// below rest on right products: the q8_1 activations and SwiGLU rows carry up to 2^-8 of a
// block's largest value per term, which over the sums stays well inside 2e-2 of the row's
// largest output.
void expect_near_model(const Fixture& fx, const LayerRun& run) {
  const std::vector<double> want = model_outputs(fx.f, fx.blobs, run.split, fx.x);
  const int64_t D = fx.D;
  for (int64_t p = 0; p < kPairs; ++p) {
    double row_max = 0;
    for (int64_t r = 0; r < D; ++r) row_max = std::fmax(row_max, std::fabs(want[static_cast<size_t>(p * D + r)]));
    for (int64_t r = 0; r < D; ++r)
      ASSERT_NEAR(want[static_cast<size_t>(p * D + r)], run.outputs[static_cast<size_t>(p * D + r)], 2e-2 * row_max)
          << "position " << p << " column " << r;
  }
}

// A chunk that does not stream: the 16 RAM experts take slots 0..15 of the per-layer ring in GPU
// list order (0, 1, 3, 4, 6..16 the first batch, 18 the second). The first batch releases its 15
// slots with one event (slot 14's), the second its one slot; the gather path releases each slot
// on its own. Up rows directly behind the gate rows make one gate/up product per batch, as the
// gather path runs it: the outputs are the same bit for bit. A gap of 16 bytes before the up rows
// makes two products of F rows in place, whose k splits differ from those of one product of 2F
// rows (the sums group differently): that case is held to the double model.
TEST(MmqBatches, PointerTablesGiveTheGatherPathsOutputs) {
  for (const uint64_t gap : {uint64_t{0}, uint64_t{16}}) {
    SCOPED_TRACE("gap before the up rows: " + std::to_string(gap));
    const Fixture fx(gap);
    ASSERT_EQ(q::MmqRead::pointers, q::mmq_read_for(fx.layer, false, fx.D, kFfn));
    const LayerRun pointed = run_layer(fx, false, true, 32);
    ASSERT_EQ(18u, pointed.split.gpu_experts.size());
    EXPECT_EQ(16, pointed.streamed);
    EXPECT_EQ(2, pointed.resident);
    std::vector<int32_t> each(32), batched(32);
    for (int s = 0; s < 32; ++s) {
      each[static_cast<size_t>(s)] = s;
      batched[static_cast<size_t>(s)] = s < 15 ? 14 : s;
    }
    EXPECT_EQ(batched, pointed.order) << "one free event per batch: its last slot's";
    if (gap == 0) {
      const LayerRun gathered = run_layer(fx, false, false, 32);
      expect_near_model(fx, gathered);
      expect_same_outputs(gathered, pointed, fx.D);
      EXPECT_EQ(each, gathered.order);
    } else {
      expect_near_model(fx, pointed);
    }
  }
}

// A streaming chunk with a ring of 16 slots: the 18 entries are experts 0, 1, 3, 4, 5, 6..16, 18,
// 19 (entries 0..17, entry n in slot n mod 16). Entry 4 (expert 5, no rows) comes up inside the
// first batch: the batch's first five places are gathered and entries 0..3 released together
// (slot 3's event) before entry 4 goes; the batch's end gathers places 5..15 and releases entries
// 5..15 (slot 15's); entry 16 (slot 0) comes with the last batch, entry 17 (expert 19, slot 1) is
// released after it. The gathers read the same bytes as the per-expert gathers, so the outputs are the
// same bit for bit. A gap of 8 bytes before the up rows makes the grouped gather decline (parts
// not 16-byte aligned) and the batch gathered expert by expert: held to the double model.
TEST(MmqBatches, BatchedGatherOfAStreamingChunkGivesTheGatherPathsOutputs) {
  for (const uint64_t gap : {uint64_t{0}, uint64_t{8}}) {
    SCOPED_TRACE("gap before the up rows: " + std::to_string(gap));
    const Fixture fx(gap);
    ASSERT_EQ(q::MmqRead::batched, q::mmq_read_for(fx.layer, true, fx.D, kFfn));
    const LayerRun batched = run_layer(fx, true, true, 16);
    ASSERT_EQ(18u, batched.split.gpu_experts.size());
    EXPECT_EQ(2, batched.resident);
    std::vector<int32_t> each(16), want(16);
    for (int s = 0; s < 16; ++s) {
      each[static_cast<size_t>(s)] = s;
      want[static_cast<size_t>(s)] = s < 2 ? s : s < 4 ? 3 : s == 4 ? 4 : 15;
    }
    // Entry 17 is released unread at the layer's end, before or after the copy thread issued it:
    // only an issued entry's slot takes the release's event, else slot 1 keeps its guard (slot 3).
    std::vector<int32_t> got = batched.order;
    EXPECT_TRUE(got[1] == 1 || got[1] == 3) << got[1];
    got[1] = 1;
    EXPECT_EQ(want, got) << "one free event per release: the last slot's";
    if (gap == 0) {
      const LayerRun gathered = run_layer(fx, true, false, 16);
      expect_same_outputs(gathered, batched, fx.D);
      EXPECT_EQ(each, gathered.order);
    } else {
      expect_near_model(fx, batched);
    }
  }
}

// The peer share of a layout-table layer: experts 3, 7 and 12 (two, two and one rows) sit in
// the peer tier and run on the second card from their blobs there, gathered part by part into the
// share's staging buffers; their rows land after the GPU rows of the outputs. Held to the double
// model within the bound of the gather path (the same q8_1 rows and products); a down area at
// the planar layer's place, or the gate/up SwiGLU of planar rows, misses it.
TEST(MmqBatches, ThePeerShareOfALayoutTableLayerMatchesTheDoubleModel) {
  trevik::testing_support::ScopedCards cards("sm120:sm4:2g,sm120:sm4:2g");
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
  const Fixture fx(0);
  const int64_t D = fx.D, F = kFfn, P = kPairs;
  auto on_peer = [](int32_t e) { return e == 3 || e == 7 || e == 12; };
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
  ASSERT_EQ((std::vector<int32_t>{3, 7, 12}), split.peer_experts);
  ASSERT_EQ(cudaSuccess, cudaSetDevice(1));
  std::vector<std::unique_ptr<Dev<uint8_t>>> peer_blobs(kExperts);
  for (int32_t e : split.peer_experts) peer_blobs[static_cast<size_t>(e)] = std::make_unique<Dev<uint8_t>>(fx.blobs[static_cast<size_t>(e)]);
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
  const auto experts = q::peer_expert_list(
      split, [&](int32_t e) { return peer_blobs[static_cast<size_t>(e)] ? peer_blobs[static_cast<size_t>(e)]->p : nullptr; },
      kTokens);
  const pf::PeerShare::Layer layer = q::layout_peer_layer(fx.layer, F, fx.layer.pair_bytes);
  pf::PeerShare share;
  const pf::PeerShare::Config config =
      chunk_share_config(D, F, layer.down_offset + 16 * layer.down_bytes + 4096 + 256, kTokens, P, kExperts);
  ASSERT_TRUE(pf::PeerShare::create(share, 0, 1, config, error)) << error;
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&stream));
  Dev<float> dx(fx.x), outputs(static_cast<size_t>(P * D), std::nanf(""));
  ASSERT_TRUE(q::peer_experts(share, layer, split, experts, dx.p, static_cast<int32_t>(kTokens), outputs.p, D, stream,
                              error))
      << error;
  ASSERT_TRUE(share.finish(stream, error)) << error;
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(stream));
  cudaStreamDestroy(stream);
  LayerRun run;
  run.outputs = outputs.get();
  run.split = split;
  const std::vector<double> want = model_outputs(fx.f, fx.blobs, split, fx.x);
  int64_t checked = 0;
  for (int32_t e : split.peer_experts)
    for (int32_t j = 0; j < split.counts[static_cast<size_t>(e)]; ++j, ++checked) {
      const int64_t p = split.offsets[static_cast<size_t>(e)] + j;
      double row_max = 0;
      for (int64_t r = 0; r < D; ++r) row_max = std::fmax(row_max, std::fabs(want[static_cast<size_t>(p * D + r)]));
      for (int64_t r = 0; r < D; ++r)
        ASSERT_NEAR(want[static_cast<size_t>(p * D + r)], run.outputs[static_cast<size_t>(p * D + r)], 2e-2 * row_max)
            << "expert " << e << " position " << p << " column " << r;
    }
  EXPECT_EQ(5, checked);
}

}  // namespace qwen4exp_mmq_batches_test
