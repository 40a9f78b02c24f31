// Layer 1's expert prefetch when the read adds per-layer-embedding rows there: layer 0's experts
// leave it out (the PLE block stands between the two layers), and layer 1's step copies the
// busiest experts of its early routing into the spare ring slots of its parity itself, before the
// PLE block, from which its experts then read.
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../kernels_ple/ple_model.h"
#include "../ngram_ple/ple_fixture.h"
#include "core/expert_cache.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "models/qwen4exp/state/native_state.h"
#include "ngram/ple_rows.h"
#include "ngram/ple_table.h"
#include "pack/dense_index.h"
#include "pack/expert_layout.h"
#include "prefetch_fixture.h"
#include "prefill/kernels/prefill_kernels.h"

namespace qwen4exp_ple_prefetch_test {

namespace q = trevik::models::qwen4exp;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;

namespace fx = trevik::models::qwen4exp::testing_support::prefetch;
using namespace fx;
using fx::kRows;  // named apart: a test that shares the unit puts its own kRows in the global scope

constexpr int kLayers = 2;
// A chunk of 32 tokens: a ring of 2 x 32 / 32 + 32 = 34 slots, so 1 spare slot a parity.
constexpr int kTokens = 32, kBeside = 1;

// The session's per-layer embeddings: a Q8_0 table of 16 rows of 128 values a token read by the
// keys of each token's n-gram, BF16 key and value weights, the norms, the convolution and the
// history the session starts from.
struct Ple {
  trevik::ngram::PleHash hash;
  ple_test::GgufWriter writer;
  trevik::ngram::PleTable table;
  std::string error;
  ple_model::Inputs pin;
  std::unique_ptr<Dev<__nv_bfloat16>> key, value;
  std::unique_ptr<Dev<float>> nk, nq, nc, history;
  std::unique_ptr<Dev<uint16_t>> conv;

  static std::vector<__nv_bfloat16> bf16_rows(size_t n, float scale, uint32_t seed) {
    std::mt19937 r(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<__nv_bfloat16> v(n);
    for (auto& x : v) x = __float2bfloat16_rn(scale * u(r));
    return v;
  }
  Ple() {
    hash.multipliers[0] = 0x9E3779B97F4A7C15ull;
    hash.multipliers[1] = 0xC2B2AE3D27D4EB4Full;
    hash.multipliers[2] = 0x165667B19E3779F9ull;
    uint64_t rows = 0;
    for (int h = 0; h < 16; ++h) {
      hash.head_vocab_sizes[h] = 17 + 3 * h;
      hash.head_offsets[h] = rows;
      rows += hash.head_vocab_sizes[h];
    }
    hash.eos_token_id = 2;
    const size_t row_bytes = static_cast<size_t>(W / 16) / 32 * 34;
    ple_test::Tensor rows_t{"per_layer_token_embd.weight", {static_cast<uint64_t>(W / 16), rows}, 8,
                            std::vector<uint8_t>(rows * row_bytes)};
    std::mt19937 pr(80);
    for (auto& b : rows_t.bytes) b = static_cast<uint8_t>(pr());
    for (size_t b = 0; b < rows_t.bytes.size(); b += 34) rows_t.bytes[b + 1] = static_cast<uint8_t>(0x20 + pr() % 4);
    trevik::ngram::PleOpenOptions o;
    o.hash = hash;
    o.mode = 1;
    if (!table.open(writer.write("ple.gguf", {}, {rows_t}), error, o) && error.empty()) error = "the table did not open";
    key = std::make_unique<Dev<__nv_bfloat16>>(bf16_rows(4 * static_cast<size_t>(W) * W, 0.02f, 90));
    value = std::make_unique<Dev<__nv_bfloat16>>(bf16_rows(static_cast<size_t>(W) * W, 0.02f, 91));
    std::mt19937 mr(92);
    pin = ple_model::make(1, 1, mr);
    for (float& v : pin.nk) v += 1.0f;
    for (float& v : pin.nq) v += 1.0f;
    for (float& v : pin.nc) v += 1.0f;
    nk = std::make_unique<Dev<float>>(pin.nk);
    nq = std::make_unique<Dev<float>>(pin.nq);
    nc = std::make_unique<Dev<float>>(pin.nc);
    history = std::make_unique<Dev<float>>(pin.history);
    conv = std::make_unique<Dev<uint16_t>>(pin.conv);
  }
  void bind(q::NativeState& s) {
    EXPECT_EQ(cudaSuccess, cudaMemcpy(history->p, pin.history.data(), pin.history.size() * 4, cudaMemcpyHostToDevice));
    s.ple_table = &table;
    s.ple_params = hash;
    s.ple_state_view = history->p;
    s.token_hist = {11, 6};
    s.ple_key = key->p;
    s.ple_key_type = 30;
    s.ple_value = value->p;
    s.ple_norm_key = nk->p;
    s.ple_norm_query = nq->p;
    s.ple_norm_conv = nc->p;
    s.ple_conv1d = conv->p;
  }
};

// The look-ahead of layer 1's parity: its marker, the layer its map belongs to, the map and the
// bytes of each mapped slot.
struct Look {
  int64_t marker = -1, map_layer = -1;
  std::vector<int32_t> map, counts;
  std::vector<std::vector<uint8_t>> slot_bytes;
};

struct Read {
  bool ok = false;
  std::string error;
  int32_t beside = 0;
  Look at_layer1, after;  // at layer 1's start, and after the chunk's last layer
  std::vector<int32_t> route_counts;
  q::PrefillStats stats;
};

Look look(const q::PrefillState& s, uint64_t blob_bytes) {
  Look at;
  at.marker = s.prefetch.marker;
  at.map_layer = s.prefetch.layer[1];
  at.map = s.prefetch.slots[1];
  at.counts = s.prefetch.counts;
  at.slot_bytes.assign(kExperts, {});
  for (int e = 0; e < kExperts && at.map_layer == 1; ++e) {
    const int32_t slot = at.map[static_cast<size_t>(e)];
    if (slot < 0 || slot >= s.ring.size()) continue;
    at.slot_bytes[static_cast<size_t>(e)].resize(blob_bytes);
    EXPECT_EQ(cudaSuccess, cudaMemcpy(at.slot_bytes[static_cast<size_t>(e)].data(), s.ring.slots[static_cast<size_t>(slot)],
                                      blob_bytes, cudaMemcpyDeviceToHost));
  }
  return at;
}

// One read of the prompt in one chunk of kTokens with the session's PLE rows at layer 1.
Read read(const Model& m, Ple& ple) {
  Read out;
  q::ModelGeometry g = geometry(kLayers);
  BlobSource source;
  source.model = &m;
  Dev<float> state(m.state0);
  q::NativeState session;
  session.gdn_states = state.p;
  session.gdn_first = 0;
  session.gdn_count = kLayers;
  ple.bind(session);
  cudaStream_t stream = nullptr;
  EXPECT_EQ(cudaSuccess, cudaStreamCreate(&stream));
  const uint64_t blob_bytes = m.blobs[0][0].size();
  trevik::core::ExpertCache cache;
  EXPECT_TRUE(cache.create(2, kLayers, kExperts, static_cast<int64_t>(blob_bytes), out.error)) << out.error;
  {
    q::Prefill p;
    p.set_layer_range(0, -1, nullptr);
    out.ok = p.check_layer_range(g.layers, out.error) &&
             p.setup(&m.w.dense, &g, &session, &source, &cache, kTokens, stream, out.error);
    out.beside = p.prefetch_slots(kTokens);
    const q::PrefillState& s = p.state();
    p.layer_hook = [&](int64_t l, int64_t, int64_t, int64_t) {
      if (l != 1) return;
      EXPECT_EQ(cudaSuccess, cudaDeviceSynchronize());
      out.at_layer1 = look(s, blob_bytes);
    };
    p.rows_hook = [&](const float*, int64_t, int64_t, std::string&) {
      EXPECT_EQ(cudaSuccess, cudaDeviceSynchronize());
      out.after = look(s, blob_bytes);
      return true;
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

// With the PLE rows at layer 1, layer 0's experts prepare layer 1's counts but copy nothing; layer
// 1's step copies its kBeside busiest experts of more than 8 rows (ties to the lower id) into the
// slots 32 + kBeside on, each holding its blob of layer 1, and the layer's experts read them there.
TEST(PlePrefetch, LayerOnesStepCopiesItsExpertsBeforeThePleBlock) {
  GeometryScope scope;
  const Model m(kLayers);
  Ple ple;
  ASSERT_TRUE(ple.error.empty() && ple.table.ready()) << ple.error;
  const Read a = read(m, ple);
  ASSERT_TRUE(a.ok) << a.error;
  ASSERT_EQ(kBeside, a.beside);
  EXPECT_EQ(1, a.at_layer1.marker) << "layer 0 counted layer 1's early routing";
  EXPECT_EQ(-1, a.at_layer1.map_layer) << "layer 0's experts copy nothing for layer 1 with the PLE rows between";
  ASSERT_EQ(1, a.after.map_layer) << "layer 1's step prefetched for itself";
  const std::vector<int32_t>& counts = a.after.counts;
  ASSERT_EQ(static_cast<size_t>(kExperts), counts.size());
  std::vector<int> order(kExperts);
  for (int e = 0; e < kExperts; ++e) order[static_cast<size_t>(e)] = e;
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
    return counts[static_cast<size_t>(x)] > counts[static_cast<size_t>(y)];
  });
  std::vector<int32_t> want(kExperts, -1);
  int prefetched = 0;
  for (int k = 0; k < kBeside && counts[static_cast<size_t>(order[static_cast<size_t>(k)])] > 8; ++k, ++prefetched)
    want[static_cast<size_t>(order[static_cast<size_t>(k)])] = 32 + kBeside + k;
  ASSERT_EQ(kBeside, prefetched) << "counts " << ::testing::PrintToString(counts);
  EXPECT_EQ(want, a.after.map) << "counts " << ::testing::PrintToString(counts);
  for (int e = 0; e < kExperts; ++e) {
    if (want[static_cast<size_t>(e)] < 0) continue;
    EXPECT_TRUE(a.after.slot_bytes[static_cast<size_t>(e)] == m.blobs[1][static_cast<size_t>(e)])
        << "the slot of expert " << e << " holds its blob of layer 1";
  }

  // Every other expert with rows is copied into the per-layer ring from RAM, a prefetched one is
  // not copied again: one copy straight from RAM per expert with rows in each layer, and one per
  // prefetched expert of layer 1 that has none.
  ASSERT_EQ(static_cast<size_t>(kLayers * kExperts), a.route_counts.size());
  int64_t copies = prefetched;
  for (int l = 0; l < kLayers; ++l)
    for (int e = 0; e < kExperts; ++e)
      if (a.route_counts[static_cast<size_t>(l * kExperts + e)] > 0 && !(l == 1 && want[static_cast<size_t>(e)] >= 0))
        ++copies;
  EXPECT_EQ(copies, a.stats.experts.experts_by_dma);
  EXPECT_EQ(copies, a.stats.experts.experts_streamed);
}

}  // namespace qwen4exp_ple_prefetch_test
