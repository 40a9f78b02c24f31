// The indexer levels on a 25-layer pack whose layers 20-24 read compressed rows: layer 20
// compresses and ranks rows and blocks (level 1), layers 21-23 attend over its selection, layer 24
// ranks the rows of layer 20's candidate blocks (level 2). Decoding the thousand positions that fill the caches past 512 compressed rows
// would take hours here, so the session is given them as a parked conversation (its cells) and a
// zero running state, and the double reference is given the same rows.
//
// Labelled "long" and left out of a run unless TREVIK_LONG_TESTS=1 is set (tests/models_deepseek41's
// CMakeLists.txt): ~4 GB of pack written and read, held twice (the engine's card, the reference).
#include <gtest/gtest.h>
#include <cuda_fp16.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/checkpoint_transfer.h"
#include "models/deepseek41/session.h"
#include "tests/models_deepseek41/loaded_pack.h"
#include "tests/support/deepseek41/forward.h"

namespace trevik::models::deepseek41 {
namespace {

namespace ref = testing_support::deepseek41;

constexpr int32_t kLongLayers = 25;
constexpr int32_t kCompressor = 20;  // level 1; layer 24 is level 2 and reads layer 20's rows
constexpr int32_t kRatio = 2;
constexpr int64_t kGivenPositions = 2048;                 // the conversation given as cells
constexpr int32_t kFilled = kGivenPositions / kRatio;     // compressed rows 0..1023 visible at 2048
constexpr int32_t kSelected = 512;

std::vector<uint8_t> f16_row_bytes(const ref::Vec& v) {
  std::vector<uint8_t> out(v.size() * 2);
  for (size_t i = 0; i < v.size(); ++i) {
    const __half h = __float2half(static_cast<float>(v[i]));
    std::memcpy(&out[2 * i], &h, 2);
  }
  return out;
}

// The cache rows both runs start from. Every index key is c_r times one key k0, so that a row's
// score is c_r times k0's, whatever the query: the ranking stands on the c_r alone (steps of 1/1024
// from 1 to 2, a random order over the rows), as far from ties as float scores could ask, and the
// selection is the 512 rows of the largest c_r (or of the smallest, should k0 score below zero).
// A compressed row is t_r times one row u, t_r rising with c_r from -1 to 1: the rows a token
// selects all lie on one side of zero, so attending over any other set moves the output.
// All of these values are exact on the f16 grid (at most 11 significant bits).
struct CacheFill {
  std::vector<int32_t> rank;  // the c_r order of row r: 0..1023
  std::vector<ref::Vec> rows, keys;
  CacheFill() {
    rank.resize(kFilled);
    std::iota(rank.begin(), rank.end(), 0);
    std::mt19937 gen(41);
    std::shuffle(rank.begin(), rank.end(), gen);
    ref::Vec u(512), k0(128);
    for (double& v : u) v = gen() & 1 ? 1.0 : -1.0;
    const double steps[3] = {1.0, 0.5, 0.25};
    for (double& v : k0) v = (gen() & 1 ? 1 : -1) * steps[gen() % 3];
    for (int32_t r = 0; r < kFilled; ++r) {
      const double c = (1024.0 + rank[r]) / 1024.0;
      const double t = (rank[r] - 511.5) / 512.0;
      ref::Vec row(512), key(128);
      for (int i = 0; i < 512; ++i) row[i] = t * u[i];
      for (int i = 0; i < 128; ++i) key[i] = c * k0[i];
      rows.push_back(row);
      keys.push_back(key);
    }
  }
  // The selection of a token that sees only the filled rows, by the sign of k0's score.
  std::vector<int32_t> half(bool high) const {
    std::vector<int32_t> s;
    for (int32_t r = 0; r < kFilled; ++r)
      if ((rank[r] >= kSelected) == high) s.push_back(r);
    return s;
  }
};

// The pack: 25 layers, layer 20's group (every layer from 20 on: the kernels take one ratio per
// group) with ratio 2; 21-23 attend over layer 20's selection, 24 makes its own. Only layers 20
// and 24 add their outputs to the streams: every other layer's hyper-connection write-back
// weights are 2 sigmoid(z - 10000), 0 in float and in double, so that its attention and experts run but add
// nothing. On these random weights a rounding difference between the engine's float rows and
// the reference's double rows grows about threefold through each layer that adds its output (a
// tenth of the logits' scale apart after 7 such layers, half of it after 25); through two it
// stays within the family's bound.
void shape_long_pack(test::Ds41PackSpec& d, int32_t layers) {
  d.layers = layers;
  d.compress_ratios.assign(static_cast<size_t>(layers), 0);
  for (int32_t l = kCompressor; l < layers; ++l) d.compress_ratios[static_cast<size_t>(l)] = kRatio;
  std::string clamp = "[9.5";
  for (int32_t l = 1; l < layers; ++l) clamp += ", 9.5";
  d.geometry = {{"swiglu_clamp_shexp", clamp + "]"}};
  std::vector<float> base(24, 0.0f);
  for (int s = 4; s < 8; ++s) base[static_cast<size_t>(s)] = -1.0e4f;
  std::vector<uint8_t> bytes(base.size() * 4);
  std::memcpy(bytes.data(), base.data(), bytes.size());
  for (int32_t l = 0; l < layers; ++l) {
    if (l == kCompressor || l == 24) continue;
    for (const char* half : {"attn", "ffn"}) {
      const std::string name = "blk." + std::to_string(l) + ".hc_" + half + "_base.weight";
      d.drop_tensors.push_back(name);
      tools::packgen::TensorSpec t;
      t.name = name;
      t.type = 0;
      t.shape = {24};
      t.bytes = bytes;
      d.tensors.push_back(t);
    }
  }
}

struct LongWindowDraw {
  int32_t id = -1;
  std::vector<float> logits;
};

LongWindowDraw long_window_step(Session& s, int32_t token, int64_t pos) {
  LongWindowDraw d;
  d.logits.resize(static_cast<size_t>(s.rows().vocab));
  std::string error;
  EXPECT_TRUE(s.run_step(&token, 1, pos, true, &d.id, d.logits.data(), error)) << error;
  return d;
}

double logit_scale(const ref::Vec& l) {
  double m = 0;
  for (double v : l) m = std::max(m, std::fabs(v));
  return m;
}

double farthest(const ref::Vec& a, const std::vector<double>& b) {
  double d = 0;
  for (size_t v = 0; v < a.size(); ++v) d = std::max(d, std::fabs(a[v] - b[v]));
  return d;
}

// Past 512 visible compressed rows: two decode windows of one row (positions 2048 and 2049; the
// second also sees the row the first two positions finish) give the reference's ids and logits,
// the reference selecting at layers 20 and 24 as the indexer levels do.
TEST(Ds41LongDecode, DISABLED_IndexerLevelsSelectPast512CompressedRows) {
  test::Ds41LoadedPack m;
  shape_long_pack(m.shape, kLongLayers);
  std::string error;
  ASSERT_TRUE(m.open("fp16", error)) << error;
  Session& s = m.session();

  // The conversation: its ids (only the Engram layers, absent here, would read them), layer
  // 20's cells, and a zero running state (window rows and compress states).
  const CacheFill fill;
  std::vector<int32_t> history(static_cast<size_t>(kGivenPositions));
  for (size_t i = 0; i < history.size(); ++i) history[i] = static_cast<int32_t>((7 + 37 * i) % 512);
  std::vector<model::KvCells> cells(1);
  model::KvCells& c = cells[0];
  c.layer = 0;  // the 16-bit form
  c.granularity = kRatio;
  const uint64_t rows = kGivenPositions / kRatio + 1;  // the last row is still being made
  c.cells = rows * kRatio;
  c.parts[0].resize(rows * 1024, 0);
  c.parts[1].resize(rows * 256, 0);
  for (int32_t r = 0; r < kFilled; ++r) {
    const std::vector<uint8_t> row = f16_row_bytes(fill.rows[r]), key = f16_row_bytes(fill.keys[r]);
    ASSERT_TRUE(c.parts[0].write(static_cast<uint64_t>(r) * 1024, row.data(), row.size()));
    ASSERT_TRUE(c.parts[1].write(static_cast<uint64_t>(r) * 256, key.data(), key.size()));
  }
  model::Result res = s.write_cells(cells, kGivenPositions);
  ASSERT_EQ(res.code, 0) << res.message;
  ASSERT_EQ(s.set_history(history.data(), kGivenPositions).code, 0);
  {
    core::RunningStateRegions regions;
    res = s.checkpoint(kGivenPositions, false, regions);
    ASSERT_EQ(res.code, 0) << res.message;
    const std::vector<uint8_t> zero(regions.device_bytes(), 0);
    ASSERT_TRUE(regions.copy_in(zero.data(), error)) << error;
    res = s.restore(kGivenPositions, core::StateBytes{});
    ASSERT_EQ(res.code, 0) << res.message;
  }

  ref::ForwardRef forward;
  ASSERT_TRUE(forward.open(m.tree.path("weights.trevik"), error)) << error;
  std::vector<std::vector<ref::Vec>> ref_rows(kLongLayers), ref_keys(kLongLayers);
  ref_rows[kCompressor] = fill.rows;
  ref_keys[kCompressor] = fill.keys;
  // Each step's selections of layers 20 and 24, by layer.
  std::vector<std::map<int, std::vector<int32_t>>> picked;
  forward.on_select = [&](int layer, std::vector<int32_t>& sel) { picked.back()[layer] = sel; };

  const int32_t first = 301;
  forward.resume(history, ref_rows, ref_keys);
  std::vector<ref::Vec> want;
  picked.emplace_back();
  want.push_back(forward.feed(first));
  const auto next = static_cast<int32_t>(std::max_element(want[0].begin(), want[0].end()) - want[0].begin());
  picked.emplace_back();
  want.push_back(forward.feed(next));

  // Both indexer layers ranked at both positions and kept 512 rows; at 2048, where only the
  // filled rows are visible, the half of the largest (or smallest) c_r, the same at both levels
  // (every block of layer 20 is a candidate: 128 blocks, of the 2048 it keeps).
  ASSERT_EQ(picked.size(), 2u);
  for (const auto& step : picked) {
    ASSERT_EQ(step.size(), 2u);
    for (const auto& [layer, sel] : step) EXPECT_EQ(sel.size(), static_cast<size_t>(kSelected)) << layer;
  }
  for (int layer : {kCompressor, 24}) {
    const std::vector<int32_t>& sel = picked[0][layer];
    EXPECT_TRUE(sel == fill.half(true) || sel == fill.half(false)) << layer;
  }

  // Tolerance: 0.05 of the logits' scale, the family's bound for a decode on these random
  // packs. Where the engine's float row and the reference's double row put a value either side
  // of a rounding point, that value takes the next code (a q8_1 step of a product's input, an f16
  // step of a window row); each such code moves the next stages by ~1e-3 of their scale and the
  // attention output codes and the shared expert grow it about tenfold. The selections cannot
  // add to that: their ranking stands on steps of 1/1024 of a score, far above float error.
  const LongWindowDraw a = long_window_step(s, first, kGivenPositions);
  const LongWindowDraw b = long_window_step(s, next, kGivenPositions + 1);
  const LongWindowDraw* got[2] = {&a, &b};
  std::vector<double> apart_at(2);
  for (size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE("position " + std::to_string(kGivenPositions + static_cast<int64_t>(k)));
    const std::vector<double> e(got[k]->logits.begin(), got[k]->logits.end());
    const double scale = logit_scale(want[k]);
    apart_at[k] = farthest(want[k], e);
    EXPECT_LT(apart_at[k], 0.05 * scale);
    ref::Vec sorted = want[k];
    std::sort(sorted.begin(), sorted.end(), std::greater<double>());
    EXPECT_GT(sorted[0] - sorted[1], 2 * apart_at[k]) << "the reference's draw is not firm";
    EXPECT_EQ(got[k]->id, static_cast<int32_t>(std::max_element(want[k].begin(), want[k].end()) - want[k].begin()));
  }

  // The bound can see a wrong selection: the reference attending over the rows its indexers
  // left out (the first 512 of them) instead lies well outside it at both positions.
  int32_t visible = kFilled;
  forward.on_select = [&](int, std::vector<int32_t>& sel) {
    std::vector<bool> kept(static_cast<size_t>(visible), false);
    for (int32_t r : sel) kept[static_cast<size_t>(r)] = true;
    std::vector<int32_t> other;
    for (int32_t r = 0; r < visible && static_cast<int32_t>(other.size()) < kSelected; ++r)
      if (!kept[static_cast<size_t>(r)]) other.push_back(r);
    sel = other;
  };
  forward.resume(history, ref_rows, ref_keys);
  ref::Vec wrong[2];
  wrong[0] = forward.feed(first);
  visible = kFilled + 1;
  wrong[1] = forward.feed(next);
  for (size_t k = 0; k < 2; ++k) {
    const std::vector<double> w(wrong[k].begin(), wrong[k].end());
    EXPECT_GT(farthest(want[k], w), 0.05 * logit_scale(want[k])) << "position " << kGivenPositions + static_cast<int64_t>(k);
  }
  std::printf("logits apart: %.3g %.3g of scales %.3g %.3g; a wrong selection: %.3g %.3g\n", apart_at[0],
              apart_at[1], logit_scale(want[0]), logit_scale(want[1]),
              farthest(want[0], std::vector<double>(wrong[0].begin(), wrong[0].end())),
              farthest(want[1], std::vector<double>(wrong[1].begin(), wrong[1].end())));
}

}  // namespace
}  // namespace trevik::models::deepseek41
