// The prompt chunk's look-ahead routing and expert prefetch: a chunk that does not stream routes
// each MoE layer's successor on the layer's own input rows, counts the rows it gives each expert,
// and copies the successor's busiest experts (more than 8 rows, not held on a card) into the
// ring's spare slots of the successor's parity, from which the successor's experts then read.
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/expert_cache.h"
#include "kernels/qsa/qsa_records.h"
#include "models/qwen4exp/prefill/expert_split.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "models/qwen4exp/state/native_state.h"
#include "pack/dense_index.h"
#include "pack/expert_layout.h"
#include "prefetch_fixture.h"
#include "prefill/kernels/prefill_kernels.h"

namespace qwen4exp_expert_prefetch_test {

namespace q = trevik::models::qwen4exp;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;

namespace fx = trevik::models::qwen4exp::testing_support::prefetch;
using namespace fx;

constexpr int kLayers = 3;
// A chunk of 64 tokens: a ring of 2 x 64 / 32 + 32 = 36 slots, so 2 spare slots a parity.
constexpr int kTokens = 64, kBeside = 2;

// Which expert ids a layer's prefetch may copy, most rows first, ties by ascending id: those of
// more than 8 rows that are not passed over.
TEST(ExpertPrefetch, CandidatesHaveMoreThanEightRowsMostFirstTiesByAscendingId) {
  struct Case {
    std::vector<int32_t> counts;
    std::vector<int32_t> skipped;
    std::vector<int32_t> picks;
  };
  const Case cases[] = {
      {{9, 8, 12, 9, 0, 30, 9}, {}, {5, 2, 0, 3, 6}},
      {{9, 8, 12, 9, 0, 30, 9}, {5, 3}, {2, 0, 6}},
      {{8, 8, 1, 0}, {}, {}},
      {{20, 20, 20}, {1}, {0, 2}},
  };
  for (const Case& c : cases) {
    const auto skip = [&](int32_t e) {
      return std::find(c.skipped.begin(), c.skipped.end(), e) != c.skipped.end();
    };
    EXPECT_EQ(c.picks, q::prefetch_candidates(c.counts.data(), static_cast<int32_t>(c.counts.size()), skip))
        << "counts " << ::testing::PrintToString(c.counts) << ", passed over "
        << ::testing::PrintToString(c.skipped);
  }
}

// What a layer step found at its start: the look-ahead that the layer before prepared for it.
struct Seen {
  int64_t marker = -1, map_layer = -1;
  std::vector<int32_t> ids;                      // the early-routed ids (tokens x picks)
  std::vector<int32_t> counts;                   // their rows per expert, as the split counted them
  std::vector<int32_t> map;                      // expert -> spare slot
  std::vector<uint16_t> rows_bf16;               // the layer before's feed-forward input (tokens x W)
  std::vector<std::vector<uint8_t>> slot_bytes;  // per expert the bytes of its slot (mapped ones)
};

struct Read {
  bool ok = false;
  std::string error;
  std::vector<float> rows;            // the final streams
  std::vector<Seen> seen;             // per layer
  std::vector<int32_t> route_counts;  // layers x experts, the layers' own routing
  q::PrefillStats stats;
  int32_t beside = 0;
};

// One read of the prompt in one chunk of `kTokens`, the cache holding `resident` (layer, expert)
// pairs; `prefetch` off reads without the look-ahead. `dense` may differ from the model's.
Read read(const Model& m, const trevik::pack::DenseTensors& dense, bool prefetch,
          const std::vector<std::pair<int, int>>& resident) {
  Read out;
  q::ModelGeometry g = geometry(kLayers);
  BlobSource source;
  source.model = &m;
  Dev<float> state(m.state0);
  q::NativeState session;
  session.gdn_states = state.p;
  session.gdn_first = 0;
  session.gdn_count = kLayers;
  cudaStream_t stream = nullptr;
  EXPECT_EQ(cudaSuccess, cudaStreamCreate(&stream));
  const uint64_t blob_bytes = m.blobs[0][0].size();
  trevik::core::ExpertCache cache;
  EXPECT_TRUE(cache.create(2, kLayers, kExperts, static_cast<int64_t>(blob_bytes), out.error)) << out.error;
  for (const auto& [l, e] : resident) {
    const int32_t slot = cache.assign_slot(l, e);
    EXPECT_TRUE(cache.fill_slot(slot, m.blobs[static_cast<size_t>(l)][static_cast<size_t>(e)].data(), stream,
                                out.error))
        << out.error;
  }
  EXPECT_EQ(cudaSuccess, cudaStreamSynchronize(stream));
  {
    q::Prefill p;
    p.set_layer_range(0, -1, nullptr);
    p.expert_prefetch = prefetch;
    out.ok = p.check_layer_range(g.layers, out.error) &&
             p.setup(&dense, &g, &session, &source, &cache, kTokens, stream, out.error);
    out.beside = p.prefetch_slots(kTokens);
    q::PrefillState& s = p.state();
    out.seen.resize(kLayers);
    p.layer_hook = [&](int64_t l, int64_t, int64_t n, int64_t) {
      EXPECT_EQ(cudaSuccess, cudaDeviceSynchronize());
      Seen& at = out.seen[static_cast<size_t>(l)];
      at.marker = s.prefetch.marker;
      at.map_layer = s.prefetch.layer[l & 1];
      at.map = s.prefetch.slots[l & 1];
      at.counts = s.prefetch.counts;
      if (s.prefetch.host_ids) at.ids.assign(s.prefetch.host_ids, s.prefetch.host_ids + n * kPicks);
      at.rows_bf16.resize(static_cast<size_t>(n) * W);
      EXPECT_EQ(cudaSuccess, cudaMemcpy(at.rows_bf16.data(), s.layers.rows_bf16, at.rows_bf16.size() * 2,
                                        cudaMemcpyDeviceToHost));
      at.slot_bytes.assign(kExperts, {});
      for (int e = 0; e < kExperts && at.map_layer == l; ++e) {
        const int32_t slot = at.map[static_cast<size_t>(e)];
        if (slot < 0 || slot >= s.ring.size()) continue;
        at.slot_bytes[static_cast<size_t>(e)].resize(blob_bytes);
        EXPECT_EQ(cudaSuccess,
                  cudaMemcpy(at.slot_bytes[static_cast<size_t>(e)].data(),
                             s.ring.slots[static_cast<size_t>(slot)], blob_bytes, cudaMemcpyDeviceToHost));
      }
    };
    out.rows.resize(static_cast<size_t>(kTokens) * HC);
    p.rows_hook = [&](const float* d, int64_t n, int64_t pos, std::string&) {
      return cudaMemcpy(out.rows.data() + pos * HC, d, static_cast<size_t>(n) * HC * 4,
                        cudaMemcpyDeviceToHost) == cudaSuccess;
    };
    std::vector<int64_t> ids(kTokens);
    for (int i = 0; i < kTokens; ++i) ids[static_cast<size_t>(i)] = (5 * i + 3 + i / 8) % kRows;
    p.reset_route_counts();
    out.ok = out.ok && p.run(ids.data(), kTokens, 0, out.error);
    int64_t most = 0;
    if (out.ok) {
      EXPECT_TRUE(p.take_route_counts(out.route_counts, most));
    }
    out.stats = p.stats();
    p.stop();
  }
  cudaStreamDestroy(stream);
  return out;
}

struct GeometryScope {
  GeometryScope() {
    trevik::kernels::set_native_geometry(1);
    trevik::pack::clear_expert_layout(1);
  }
  ~GeometryScope() { trevik::kernels::set_native_geometry(0); }
};

// Layer l's early-routed ids against its router over the feed-forward input rows of layer l - 1
// in double: per token the same two experts, wherever the second and third logits stand more
// than 1e-2 apart (the card sums 2,048 products in f32, some 1e-4 off at these sizes). Returns
// the tokens compared.
int expect_ids_route(const Model& m, int64_t l, const Seen& at) {
  const std::vector<double>& router = m.routers[static_cast<size_t>(l)];
  int compared = 0;
  for (int t = 0; t < kTokens; ++t) {
    std::vector<std::pair<double, int>> logits;
    for (int e = 0; e < kExperts; ++e) {
      double a = 0;
      for (int i = 0; i < W; ++i)
        a += router[static_cast<size_t>(e) * W + i] * bf_value(at.rows_bf16[static_cast<size_t>(t) * W + i]);
      logits.emplace_back(-a, e);
    }
    std::sort(logits.begin(), logits.end());
    if (logits[2].first - logits[1].first < 1e-2) continue;
    std::vector<int32_t> want = {logits[0].second, logits[1].second};
    std::vector<int32_t> got(at.ids.begin() + t * kPicks, at.ids.begin() + (t + 1) * kPicks);
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(want, got) << "layer " << l << ", token " << t;
    ++compared;
  }
  return compared;
}

// One chunk of 64 tokens over three MoE layers (2 spare slots a parity): at each layer's start
// the look-ahead the layer before prepared for it (its early routing against the router in
// double, the rows per expert, the map and the slots' bytes); the read against one without the
// look-ahead; then a resident expert passed over, and a next layer's router that no product takes.
TEST(ExpertPrefetch, AChunkCopiesTheNextLayersBusiestExpertsIntoItsSpareSlots) {
  GeometryScope scope;
  const Model m(kLayers);
  // First with nothing in the card's cache.
  const Read a = read(m, m.w.dense, true, {});
  ASSERT_TRUE(a.ok) << a.error;
  ASSERT_EQ(kBeside, a.beside) << "(36 ring slots - 32) / 2";
  EXPECT_EQ(-1, a.seen[0].marker) << "nothing is prepared for the first layer";
  EXPECT_EQ(-1, a.seen[0].map_layer);
  int prefetched = 0;
  for (int64_t l = 1; l < kLayers; ++l) {
    SCOPED_TRACE("layer " + std::to_string(l));
    const Seen& at = a.seen[static_cast<size_t>(l)];
    ASSERT_EQ(l, at.marker) << "the layer before counted this layer's early routing";
    ASSERT_EQ(l, at.map_layer) << "the map of the layer's parity is the layer's";
    ASSERT_EQ(static_cast<size_t>(kTokens) * kPicks, at.ids.size());
    EXPECT_GT(expect_ids_route(m, l, at), kTokens / 2) << "tokens whose picks stand clear of a tie";
    std::vector<int32_t> tally(kExperts, 0);
    for (const int32_t e : at.ids) ++tally[static_cast<size_t>(e)];
    EXPECT_EQ(tally, at.counts);
    // The mapped experts: the kBeside of most rows (above 8; ties to the lower id) in the slots
    // 32 + parity x kBeside on, each holding the layer's blob of the expert.
    std::vector<int> order(kExperts);
    for (int e = 0; e < kExperts; ++e) order[static_cast<size_t>(e)] = e;
    std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
      return at.counts[static_cast<size_t>(x)] > at.counts[static_cast<size_t>(y)];
    });
    std::vector<int32_t> want(kExperts, -1);
    for (int k = 0; k < kBeside && at.counts[static_cast<size_t>(order[static_cast<size_t>(k)])] > 8; ++k)
      want[static_cast<size_t>(order[static_cast<size_t>(k)])] =
          static_cast<int32_t>(32 + (l & 1) * kBeside + k);
    EXPECT_EQ(want, at.map) << "counts " << ::testing::PrintToString(at.counts);
    for (int e = 0; e < kExperts; ++e) {
      if (want[static_cast<size_t>(e)] < 0) continue;
      ++prefetched;
      EXPECT_TRUE(at.slot_bytes[static_cast<size_t>(e)] ==
                  m.blobs[static_cast<size_t>(l)][static_cast<size_t>(e)])
          << "the slot of expert " << e << " holds its blob of the layer";
    }
  }
  ASSERT_EQ(2 * kBeside, prefetched) << "the fixture's layers each have two experts of more than 8 rows";

  // The same read without the look-ahead: the same rows bit for bit, and the experts the prefetch
  // placed for a layer that routes rows to them are not copied again.
  const Read off = read(m, m.w.dense, false, {});
  ASSERT_TRUE(off.ok) << off.error;
  EXPECT_EQ(0, off.beside);
  EXPECT_EQ(-1, off.seen[1].marker);
  EXPECT_EQ(-1, off.seen[1].map_layer);
  ASSERT_EQ(off.rows.size(), a.rows.size());
  EXPECT_EQ(0, std::memcmp(off.rows.data(), a.rows.data(), a.rows.size() * 4)) << "the final streams";
  ASSERT_EQ(off.route_counts, a.route_counts);
  int64_t reused = 0;
  for (int64_t l = 1; l < kLayers; ++l)
    for (int e = 0; e < kExperts; ++e)
      if (a.seen[static_cast<size_t>(l)].map[static_cast<size_t>(e)] >= 0)
        reused += a.route_counts[static_cast<size_t>(l * kExperts + e)] > 0 ? 1 : 0;
  EXPECT_EQ(off.stats.experts.experts_streamed + prefetched - reused, a.stats.experts.experts_streamed);
  EXPECT_EQ(off.stats.experts.experts_by_dma + prefetched - reused, a.stats.experts.experts_by_dma);

  // Layer 1's busiest expert kept in the card's cache is passed over and the next one moves up.
  // Layer 2's router taken by no product: layer 1 routes nothing ahead and finishes, and the read
  // stops at layer 2's own router with its own words.
  const Seen& one = a.seen[1];
  const auto slot_of = [&](int32_t slot) {
    return static_cast<int>(std::find(one.map.begin(), one.map.end(), slot) - one.map.begin());
  };
  const int top = slot_of(32 + kBeside), second = slot_of(32 + kBeside + 1);
  ASSERT_LT(top, kExperts);
  ASSERT_LT(second, kExperts);
  trevik::pack::DenseTensors dense = m.w.dense;
  dense.entries["blk.2.ffn_gate_inp.weight"].form = 0;
  const Read b = read(m, dense, true, {{1, top}});
  EXPECT_FALSE(b.ok);
  EXPECT_EQ("prefill: blk.2.ffn_gate_inp.weight is not a resident BF16 tensor", b.error);
  EXPECT_EQ(one.counts, b.seen[1].counts);
  EXPECT_EQ(-1, b.seen[1].map[static_cast<size_t>(top)]) << "a resident expert is not copied";
  EXPECT_EQ(32 + kBeside, b.seen[1].map[static_cast<size_t>(second)]);
  EXPECT_EQ(static_cast<size_t>(kExperts), b.seen[2].map.size()) << "layer 2 was reached";
  EXPECT_EQ(1, b.seen[2].marker) << "nothing was prepared for layer 2";
  EXPECT_EQ(-1, b.seen[2].map_layer);
}

}  // namespace qwen4exp_expert_prefetch_test
