#include <gtest/gtest.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "kernels/cpu/scalar_numbers.h"
#include "kernels/mmvq/native_mmvq.h"
#include "kernels/signal_kernels.h"
#include "kernels/sampler/token_logprobs.h"
#include "models/deepseek41/kernels/ops.h"
#include "models/deepseek41/draw_state.h"
#include "models/deepseek41/engram_rows.h"
#include "models/deepseek41/expert_groups.h"
#include "models/deepseek41/kernels/attn_index.h"
#include "models/deepseek41/layer_forward.h"
#include "models/deepseek41/layer_ops.h"
#include "models/deepseek41/model.h"
#include "tests/models_deepseek41/batched_form.h"
#include "tests/support/deepseek41/reference.h"
#include "tests/support/emulated_cards.h"

namespace trevik::models::deepseek41 {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

TEST(Ds41LayerGroups, CompressorGroupsIndexerLayersAndLevels) {
  std::vector<int32_t> ratios(40, 1);
  ratios[0] = ratios[1] = 0;
  ratios[24] = 0;  // an indexer layer without a ratio runs no indexer
  struct Case {
    int32_t layer, group;
    bool compressor, indexer;
    int32_t level;
  };
  const Case cases[] = {{0, -1, false, false, 0},  {1, -1, false, false, 0}, {2, 2, true, true, 0},
                        {5, 2, false, false, 0},   {7, 2, false, false, 0},  {8, 8, true, true, 0},
                        {13, 8, false, false, 0},  {14, 14, true, true, 0},  {19, 14, false, false, 0},
                        {20, 20, true, true, 1},   {23, 20, false, false, 2}, {24, 20, false, false, 2},
                        {28, 20, false, true, 2},  {36, 20, false, true, 2},  {37, 20, false, false, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(compressor_group(c.layer), c.group) << c.layer;
    EXPECT_EQ(is_compressor_layer(c.layer, ratios), c.compressor) << c.layer;
    EXPECT_EQ(is_indexer_layer(c.layer, ratios), c.indexer) << c.layer;
    EXPECT_EQ(indexer_level(c.layer), c.level) << c.layer;
  }
  std::vector<int32_t> none(40, 0);
  EXPECT_FALSE(is_compressor_layer(2, none));
  EXPECT_FALSE(is_indexer_layer(8, none));
}

TEST(Ds41LayerGroups, PositionRecordsOfAWindow) {
  PositionRecord r;
  stage_positions(r, 0, 126, 3);
  EXPECT_EQ(r.pos[0], 126);
  EXPECT_EQ(r.window_start[1], 0);  // position 127: the first 128 positions
  EXPECT_EQ(r.window_len[1], 128);
  EXPECT_EQ(r.window_start[2], 1);  // position 128 drops position 0
  EXPECT_EQ(r.window_len[2], 128);
  EXPECT_EQ(r.visible[2], 0);       // no ratio, no compressed rows
  EXPECT_EQ(r.pos[3], 0);           // unused entries stay zero
  stage_positions(r, 2, 0, 8);
  EXPECT_EQ(r.window_len[0], 1);
  EXPECT_EQ(r.visible[0], 0);
  EXPECT_EQ(r.visible[1], 1);
  EXPECT_EQ(r.visible[5], 3);  // position 5 sees rows 0-2
  stage_positions(r, 1, 9, 1);
  EXPECT_EQ(r.visible[0], 10);
}

TEST(Ds41LayerGroups, StateLayoutPiecesAreAlignedAndApart) {
  std::vector<int32_t> ratios = {0, 0, 2, 2, 0, 0, 0, 0, 1, 1};
  for (bool fp16 : {false, true}) {
    const StateLayout s = state_layout(ratios, 0, 10, fp16, 100);
    EXPECT_EQ(s.extra, 1280u);  // ten 128-byte records
    std::vector<std::pair<uint64_t, uint64_t>> pieces = {{0, 1280}, {s.extra, 100}};
    for (size_t l = 0; l < ratios.size(); ++l) {
      ASSERT_NE(s.ring[l], StateLayout::kNone) << l;
      pieces.push_back({s.ring[l], fp16 ? 139264 : 71808});
      const bool compressor = l == 2 || l == 8;
      EXPECT_EQ(s.state_a[l] != StateLayout::kNone, compressor) << l;
      if (!compressor) continue;
      pieces.push_back({s.state_a[l], ratios[l] * 2048u});
      pieces.push_back({s.state_b[l], ratios[l] * 2048u});
      pieces.push_back({s.stage[l], static_cast<uint64_t>(ds41_fixed_scratch_bytes())});
    }
    std::sort(pieces.begin(), pieces.end());
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].first % 256, 0u) << i;
      const uint64_t end = pieces[i].first + pieces[i].second;
      EXPECT_LE(end, i + 1 < pieces.size() ? pieces[i + 1].first : s.bytes) << i;
    }
    // Card 1 of a cut at layer 8 lays out only its own layers.
    const StateLayout c1 = state_layout(ratios, 8, 10, fp16, 0);
    EXPECT_EQ(c1.extra, StateLayout::kNone);
    EXPECT_EQ(c1.ring[2], StateLayout::kNone);
    EXPECT_EQ(c1.ring[8], 1280u);
  }
}

// Two tokens of three picks: expert 9 and 5 picked by both are grouped once with both rows; the
// filler -1 is listed but gets no rows; rows keep token order within an expert.
TEST(Ds41ExpertGroups, DistinctExpertsOnceWithAllTheirRows) {
  const int32_t ids[6] = {5, 9, -1, 9, 2, 5};
  const PickGroups g = group_picks(ids, 2, 3);
  EXPECT_EQ(g.unique, (std::vector<int32_t>{5, 9, -1, 2}));
  EXPECT_EQ(g.unique_of, (std::vector<int32_t>{0, 1, 2, 1, 3, 0}));
  EXPECT_EQ(g.offsets, (std::vector<int32_t>{0, 2, 4, 4, 5}));
  EXPECT_EQ(g.pick_rows, (std::vector<int32_t>{0, 5, 1, 3, 4}));
  EXPECT_EQ(g.token_rows, (std::vector<int32_t>{0, 1, 0, 1, 1}));
  // 64 rows of 8 picks fill a window list exactly.
  std::vector<int32_t> many(512);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<int32_t>(i % 97);
  const PickGroups w = group_picks(many.data(), 64, 8);
  EXPECT_EQ(w.unique.size(), 97u);
  EXPECT_EQ(w.offsets.back(), 512);
  std::vector<uint64_t> blobs(w.unique.size(), 0x1000);
  std::vector<uint8_t> list(kWindowGroupList.bytes + 4, 0xee);
  ASSERT_TRUE(fill_group_list(kWindowGroupList, blobs.data(), w.offsets.data(), 97, w.pick_rows.data(),
                              w.token_rows.data(), 512, list.data()));
  int32_t word = 0;
  std::memcpy(&word, list.data() + 6152, 4);
  EXPECT_EQ(word, 97);
  std::memcpy(&word, list.data() + 4096 + 97 * 4, 4);
  EXPECT_EQ(word, 512);  // the last row offset
  std::memcpy(&word, list.data() + 8216 + 511 * 4, 4);
  EXPECT_EQ(word, w.token_rows[511]);
  EXPECT_EQ(list[kWindowGroupList.bytes], 0xee);  // nothing past the list
  // The token form: at most 8 experts and rows.
  uint8_t token[208];
  EXPECT_TRUE(fill_group_list(kTokenGroupList, blobs.data(), g.offsets.data(), 4, g.pick_rows.data(),
                              g.token_rows.data(), 5, token));
  std::memcpy(&word, token + 128, 4);
  EXPECT_EQ(word, 4);
  std::memcpy(&word, token + 176 + 4 * 4, 4);
  EXPECT_EQ(word, 1);
  EXPECT_FALSE(fill_group_list(kTokenGroupList, blobs.data(), w.offsets.data(), 9, w.pick_rows.data(),
                               w.token_rows.data(), 9, token));
}

// A hand-filled model of 3 layers (ratio 2 on layer 2) on one emulated card.
struct Ds41LayerOps : ::testing::Test {
  testing_support::ScopedCards cards{"5090:sm2:8g"};
  std::unique_ptr<DsModel> model = std::make_unique<DsModel>();
  void SetUp() override {
    model->pack.layers = 3;
    model->pack.compress_ratios = {0, 0, 2};
    model->context = 1024;
    model->kv_pools[0].bytes = 64 * kMiB;
  }
  std::unique_ptr<KernelOps> make(uint64_t extra = 0) {
    std::string error;
    auto ops = KernelOps::make(*model, error, 0, extra);
    EXPECT_TRUE(ops) << error;
    return ops;
  }
  uint64_t used() { return model->kv_pools[0].budget.used; }
};

TEST_F(Ds41LayerOps, TheCachesAreBackedFromThePoolAndGiveItBack) {
  auto ops = make(512);
  std::string error;
  EXPECT_NE(ops->state_base(), nullptr);
  EXPECT_EQ(ops->state_bytes(), 3 * 71808 + 2 * 4096);
  EXPECT_EQ(ops->cells_bytes(100), (288 + 80) * 51);
  EXPECT_EQ(used(), 0u);
  ASSERT_TRUE(ops->ensure_positions(600, error)) << error;
  EXPECT_EQ(ops->backed_positions(), 600);
  EXPECT_EQ(used(), static_cast<uint64_t>(ops->mapped_bytes()));
  EXPECT_GT(used(), 0u);
  std::vector<StateRegion> regions;
  ops->state_regions(regions);
  ASSERT_EQ(regions.size(), 5u);  // three rings, then layer 2's two compress states
  EXPECT_EQ(regions[3].bytes, 4096u);

  // Beyond the context: refused, backing kept.
  EXPECT_FALSE(ops->ensure_positions(1025, error));
  EXPECT_EQ(error, "deepseek41: the position exceeds the context (1024 tokens)");
  EXPECT_EQ(ops->backed_positions(), 600);

  ops->trim_positions(0);
  EXPECT_EQ(ops->backed_positions(), 0);
  EXPECT_EQ(used(), 0u);
  EXPECT_EQ(ops->mapped_bytes(), 0);
  ASSERT_TRUE(ops->ensure_positions(10, error)) << error;  // backed again after a trim to 0
  EXPECT_GT(used(), 0u);
  ops.reset();
  EXPECT_EQ(used(), 0u);  // the destroyed state gives its bytes back
}

TEST_F(Ds41LayerOps, AShortPoolIsReportedAndLeavesTheBackingAlone) {
  model->context = 1 << 20;  // caches past the first mapped chunk
  auto ops = make();
  std::string error;
  ASSERT_TRUE(ops->ensure_positions(16, error)) << error;
  const uint64_t before = used();
  model->kv_pools[0].bytes = before;  // nothing left
  EXPECT_FALSE(ops->ensure_positions(1 << 20, error));
  EXPECT_TRUE(ops->pool_short());
  EXPECT_EQ(error.rfind("deepseek41: the KV pool has no room for 1048576 positions in this session (0 MiB free, ", 0), 0u)
      << error;
  EXPECT_EQ(ops->backed_positions(), 16);
  EXPECT_EQ(used(), before);
  ASSERT_TRUE(ops->ensure_positions(16, error));
  EXPECT_FALSE(ops->pool_short());
  // A second session on the card is refused by the same pool.
  std::string e2;
  auto other = KernelOps::make(*model, e2, 0, 0);
  ASSERT_TRUE(other) << e2;
  EXPECT_FALSE(other->stage_window(0, 1, nullptr, e2));
  EXPECT_TRUE(other->pool_short());
}

TEST_F(Ds41LayerOps, StagingChecksTheContextAndUploadsTheRecords) {
  auto ops = make();
  std::string error;
  ASSERT_TRUE(ops->stage_window(1016, 8, nullptr, error)) << error;  // ends at the context
  EXPECT_FALSE(ops->stage_window(1017, 8, nullptr, error));
  EXPECT_EQ(error, "deepseek41: the position exceeds the context (1024 tokens)");
  EXPECT_EQ(ops->staged_position(), 1016);
  EXPECT_FALSE(ops->stage_window(0, 9, nullptr, error));  // the records hold 8 rows
  EXPECT_FALSE(ops->stage_window(0, 0, nullptr, error));

  // The ring rows before 126 went to the positions up to 1,023: the caches start again from 0.
  EXPECT_FALSE(ops->stage_window(126, 3, nullptr, error));
  EXPECT_EQ(error, "deepseek41: the caches no longer hold what a read from position 126 needs (rows up to 1024 "
                   "were written since): read from 0, or from a state saved there");
  ops->clear_compress_state();
  ASSERT_TRUE(ops->stage_window(126, 3, nullptr, error)) << error;
  PositionRecord dev[3];
  ASSERT_EQ(cudaMemcpy(dev, ops->device_record(0), sizeof dev, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(dev[0].window_start[2], 1);
  EXPECT_EQ(dev[2].visible[0], 63);  // layer 2, ratio 2, position 126
  EXPECT_EQ(dev[2].visible[2], 64);
  EXPECT_EQ(dev[1].visible[2], 0);
  EXPECT_EQ(ops->staged_rows(), 3);
}

// A window or read below the rows written since the caches started is taken only where they can
// still go back there: the ring still holds the 127 rows before it (a row goes to the position
// 136 later) and layer 2's compress state (ratio 2) the row of an odd start's even partner (the
// next even position takes its slot). A pending window counts as committed up to the start, as a
// rejected draft is. The refused window leaves the staging as it was.
TEST_F(Ds41LayerOps, AWindowGoesBackOnlyWhereTheCachesStillHoldItsRows) {
  struct Window {
    int64_t start;
    int32_t rows;
  };
  struct Case {
    const char* what;
    std::vector<Window> windows;
    int64_t restored;  // -1: none; else the caches stand at this position after the windows
    int64_t pos;
    bool ok;
  };
  const std::vector<Window> two_then_one = {{0, 2}, {2, 1}};
  std::vector<Window> eighteen;  // 144 rows in windows of 8
  for (int64_t p = 0; p < 144; p += 8) eighteen.push_back({p, 8});
  const Case cases[] = {
      {"0 always", two_then_one, -1, 0, true},
      {"odd, the partner's slot taken by 2", two_then_one, -1, 1, false},
      {"even: a group's first row", two_then_one, -1, 2, true},
      {"the end", two_then_one, -1, 3, true},
      {"a pending window of 3 committed up to 1", {{0, 3}}, -1, 1, true},
      {"odd, its partner the last row folded", {{0, 1}, {1, 1}}, -1, 1, true},
      {"the ring rows before 10 went to 136..143", eighteen, -1, 10, false},
      {"the ring rows before 127 went to 136..143", eighteen, -1, 127, false},
      {"the ring still holds 8..135", eighteen, -1, 135, true},
      {"136: the ring from 9", eighteen, -1, 136, true},
      {"a restored state at 5, odd 3", eighteen, 5, 3, false},
      {"a restored state at 5, its end", eighteen, 5, 5, true},
      {"a restored state at 5, even 4", eighteen, 5, 4, true},
  };
  std::string error;
  for (const Case& c : cases) {
    auto ops = make();
    for (const Window& w : c.windows) ASSERT_TRUE(ops->stage_window(w.start, w.rows, nullptr, error)) << c.what << error;
    if (c.restored >= 0) {
      ops->drop_pending_window();
      ops->set_rows_end(c.restored);
    }
    EXPECT_EQ(ops->resumes_at(c.pos), c.ok) << c.what;
    const int64_t staged = ops->staged_position();
    const bool pending = ops->window_pending();
    EXPECT_EQ(ops->stage_window(c.pos, 1, nullptr, error), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(error, ops->resume_text(c.pos)) << c.what;
      EXPECT_EQ(ops->staged_position(), staged) << c.what;
      EXPECT_EQ(ops->window_pending(), pending) << c.what;
    }
  }
  auto ops = make();
  for (const Window& w : two_then_one) ASSERT_TRUE(ops->stage_window(w.start, w.rows, nullptr, error)) << error;
  EXPECT_EQ(ops->resume_text(1), "deepseek41: the caches no longer hold what a read from position 1 needs (rows up "
                                 "to 3 were written since): read from 0, or from a state saved there");
  ops->clear_compress_state();  // a read from 0
  EXPECT_TRUE(ops->resumes_at(1));
}

// The commit folds exactly the accepted rows of the staged compression into the compress state:
// row t of the staging lands in slot (position mod 2) of state A, its gate row in state B.
TEST_F(Ds41LayerOps, CommitFoldsTheAcceptedRows) {
  // The commit launches only for a layer with its compressor tensors.
  for (const char* name : {"blk.2.attn_compressor_kv.weight", "blk.2.attn_compressor_norm.weight",
                           "blk.2.attn_compressor_gate.weight"}) {
    DeviceTensor t;
    ASSERT_EQ(cudaMalloc(&t.ptr, 64), cudaSuccess);
    model->device_tensors.emplace(name, t);
  }
  auto ops = make();
  std::string error;
  std::vector<float> rows(2 * 8 * 512);  // KV rows then, at 16,384 bytes, gate rows
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<float>(i + 1);
  const auto load = [&] {
    ASSERT_EQ(cudaMemcpy(ops->compress_stage(2), rows.data(), rows.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  };
  const auto state = [&] {
    std::vector<StateRegion> regions;
    ops->state_regions(regions);
    std::vector<float> ab(2 * 1024);
    EXPECT_EQ(cudaMemcpy(ab.data(), regions[3].ptr, 4096, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(ab.data() + 1024, regions[4].ptr, 4096, cudaMemcpyDeviceToHost), cudaSuccess);
    return ab;
  };
  struct Case {
    int64_t end;
    int32_t accepted;
    int32_t slot0_row, slot1_row;  // -1: untouched
  };
  for (const Case& c : {Case{90, 0, -1, -1}, Case{101, 1, 0, -1}, Case{102, 2, 0, 1}, Case{200, 3, 2, 1}}) {
    ASSERT_TRUE(ops->stage_window(0, 1, nullptr, error)) << error;
    ops->clear_compress_state();
    ASSERT_TRUE(ops->stage_window(100, 3, nullptr, error)) << error;
    EXPECT_TRUE(ops->window_pending());
    load();
    EXPECT_EQ(ops->commit_window(c.end, nullptr), c.accepted) << c.end;
    EXPECT_FALSE(ops->window_pending());
    EXPECT_EQ(ops->commit_window(c.end, nullptr), 0);  // nothing pending any more
    const std::vector<float> ab = state();
    const int32_t want[2] = {c.slot0_row, c.slot1_row};
    for (int slot = 0; slot < 2; ++slot)
      for (int half = 0; half < 2; ++half) {
        const float got = ab[static_cast<size_t>(half * 1024 + slot * 512 + 7)];
        const float expect = want[slot] < 0 ? 0.0f : rows[static_cast<size_t>(half * 4096 + want[slot] * 512 + 7)];
        EXPECT_EQ(got, expect) << "end " << c.end << " slot " << slot << " half " << half;
      }
  }
  // The next staging commits a pending window up to its start: 2 rows here.
  ASSERT_TRUE(ops->stage_window(0, 1, nullptr, error)) << error;
  ops->clear_compress_state();
  ASSERT_TRUE(ops->stage_window(100, 3, nullptr, error)) << error;
  load();
  ASSERT_TRUE(ops->stage_window(102, 1, nullptr, error)) << error;
  EXPECT_FALSE(ops->window_pending());
  EXPECT_EQ(ops->commit_window(300, nullptr), 0);
  const std::vector<float> ab = state();
  EXPECT_EQ(ab[7], rows[7]);
  EXPECT_EQ(ab[512 + 7], rows[512 + 7]);
  EXPECT_EQ(ab[1024 + 7], rows[4096 + 7]);
  // clear_compress_state zeroes both states and forgets the pending window.
  ASSERT_TRUE(ops->stage_window(103, 2, nullptr, error)) << error;
  ops->clear_compress_state();
  EXPECT_FALSE(ops->window_pending());
  const std::vector<float> zero = state();
  EXPECT_EQ(std::count(zero.begin(), zero.end(), 0.0f), 2048);
}

// Parked conversations: the compressed rows and index keys of layer 2 (ratio 2, 4-bit form) go to
// host records and come back; mismatched records are refused before anything is copied.
TEST_F(Ds41LayerOps, CellsGoToTheHostAndComeBack) {
  auto ops = make();
  std::string error;
  ASSERT_TRUE(ops->ensure_positions(100, error)) << error;
  std::vector<uint8_t> rows(51 * 288), keys(51 * 80);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<uint8_t>(i * 13 + 5);
  ASSERT_EQ(cudaMemcpy(ops->compressed_cache(2), rows.data(), rows.size(), cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(ops->index_keys(2), keys.data(), keys.size(), cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(ops->cells_bytes(100), 14688 + 4080);

  std::vector<core::KvCells> cells;
  ASSERT_TRUE(ops->read_back_cells(nullptr, 100, cells, error)) << error;
  ASSERT_EQ(cells.size(), 1u);
  EXPECT_EQ(cells[0].layer, 1);  // the 4-bit form
  EXPECT_EQ(cells[0].cells, 102u);
  EXPECT_EQ(cells[0].granularity, 2u);
  ASSERT_EQ(cells[0].parts[0].size(), 14688u);
  ASSERT_EQ(cells[0].parts[1].size(), 4080u);
  std::vector<uint8_t> back(rows.size());
  ASSERT_TRUE(cells[0].parts[0].read(back.data(), 0, back.size()));
  EXPECT_EQ(back, rows);
  back.resize(keys.size());
  ASSERT_TRUE(cells[0].parts[1].read(back.data(), 0, back.size()));
  EXPECT_EQ(back, keys);

  // Another session of the card takes the conversation back.
  auto other = make();
  ASSERT_TRUE(other->ensure_positions(100, error)) << error;
  ASSERT_TRUE(other->write_back_cells(nullptr, cells, error)) << error;
  back.resize(rows.size());
  ASSERT_EQ(cudaMemcpy(back.data(), other->compressed_cache(2), back.size(), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back, rows);
  back.resize(keys.size());
  ASSERT_EQ(cudaMemcpy(back.data(), other->index_keys(2), back.size(), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back, keys);

  // Refusals: the 16-bit form, another ratio, a missing record, and rows past those backed.
  cells[0].layer = 0;
  EXPECT_FALSE(other->write_back_cells(nullptr, cells, error));
  EXPECT_EQ(error, "deepseek41: a parked conversation has other caches");
  cells[0].layer = 1;
  cells[0].granularity = 1;
  EXPECT_FALSE(other->write_back_cells(nullptr, cells, error));
  EXPECT_EQ(error, "deepseek41: a parked conversation has other caches");
  EXPECT_FALSE(other->write_back_cells(nullptr, {}, error));
  EXPECT_EQ(error, "deepseek41: a parked conversation has other caches");
  cells[0].granularity = 2;
  ASSERT_TRUE(ops->ensure_positions(1000, error)) << error;
  std::vector<core::KvCells> big;
  ASSERT_TRUE(ops->read_back_cells(nullptr, 1000, big, error)) << error;
  other->trim_positions(0);
  ASSERT_TRUE(other->ensure_positions(100, error)) << error;
  EXPECT_FALSE(other->write_back_cells(nullptr, big, error));
  EXPECT_EQ(error, "deepseek41: a parked conversation holds more cache rows than the session backed");
  // Reading rows past the backed ones fails instead of touching unmapped memory.
  EXPECT_FALSE(other->read_back_cells(nullptr, 1000, big, error));
  EXPECT_EQ(error, "deepseek41: reading a cache back failed");
}

TEST_F(Ds41LayerOps, ACardWithoutCompressorLayersMovesNoCells) {
  model->pack.compress_ratios = {0, 0, 0};
  auto ops = make();
  std::string error;
  std::vector<core::KvCells> cells(2);
  ASSERT_TRUE(ops->read_back_cells(nullptr, 50, cells, error)) << error;
  EXPECT_TRUE(cells.empty());
  EXPECT_TRUE(ops->write_back_cells(nullptr, cells, error)) << error;
  EXPECT_EQ(ops->cells_bytes(50), 0);
}

// ---- attention against the double reference ----

namespace ref = testing_support::deepseek41;

uint16_t half_bits(float v) {
  // Nearest f16 of a small positive scale (normal range only).
  uint32_t u;
  std::memcpy(&u, &v, 4);
  const int32_t e = static_cast<int32_t>((u >> 23) & 255) - 127 + 15;
  const uint32_t m = (u & 0x7fffff) + 0x1000;  // round the 13 dropped bits
  return static_cast<uint16_t>((e << 10) + (m >> 13));
}

// Q8_0 rows of k values whose entries spread with standard deviation about sigma (quants
// uniform over -127..127 from a 64-bit LCG: the matrices hold some 120 million of them).
std::vector<uint8_t> q8_0_matrix(int64_t rows, int k, double sigma, std::mt19937& rng) {
  std::vector<uint8_t> w(static_cast<size_t>(rows) * static_cast<size_t>(k / 32) * 34);
  const uint16_t d = half_bits(static_cast<float>(sigma / 73.0));
  uint64_t state = rng();
  for (size_t b = 0; b < w.size(); b += 34) {
    w[b] = static_cast<uint8_t>(d & 255);
    w[b + 1] = static_cast<uint8_t>(d >> 8);
    for (int i = 0; i < 32; i += 8) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      uint64_t bits = state ^ (state >> 29);
      for (int j = 0; j < 8; ++j, bits >>= 8)
        w[b + 2 + i + j] = static_cast<uint8_t>(bits & 255) == 0x80 ? 0x81 : static_cast<uint8_t>(bits & 255);
    }
  }
  return w;
}

std::vector<uint16_t> bf16_matrix(int64_t count, double sigma, std::mt19937& rng) {
  std::normal_distribution<float> n(0.0f, static_cast<float>(sigma));
  std::vector<uint16_t> w(static_cast<size_t>(count));
  for (uint16_t& v : w) v = ref::bf16_bits(n(rng));
  return w;
}

std::vector<float> around_one(int n, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(0.5f, 1.5f);
  std::vector<float> v(static_cast<size_t>(n));
  for (float& x : v) x = u(rng);
  return v;
}

template <class T>
void put(DsModel& m, const std::string& name, uint32_t type, const std::vector<T>& host) {
  DeviceTensor t;
  t.type = type;
  t.bytes = static_cast<int64_t>(host.size() * sizeof(T));
  ASSERT_EQ(cudaMalloc(&t.ptr, static_cast<size_t>(t.bytes)), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(t.ptr, host.data(), static_cast<size_t>(t.bytes), cudaMemcpyHostToDevice), cudaSuccess);
  m.device_tensors[name] = t;
}

// The attention tensors of a layer (and with `compressor` its compressor and indexer) on the
// model, with the reference holding the same weights.
void attention_layer(DsModel& m, int32_t layer, ref::AttentionRef& r, int32_t compressor_ratio, std::mt19937& rng) {
  const std::string p = "blk." + std::to_string(layer) + ".";
  r.kv = q8_0_matrix(512, 5120, 1.0 / std::sqrt(5120.0), rng);
  r.q_a = q8_0_matrix(1280, 5120, 1.0 / std::sqrt(5120.0), rng);
  r.q_b = q8_0_matrix(32768, 1280, 1.0 / std::sqrt(1280.0), rng);
  r.o_a = q8_0_matrix(8192, 4096, 1.0 / std::sqrt(4096.0), rng);
  r.o_b = q8_0_matrix(5120, 8192, 1.0 / std::sqrt(8192.0), rng);
  r.kv_norm = around_one(512, rng);
  r.q_a_norm = around_one(1280, rng);
  r.sinks = around_one(64, rng);
  put(m, p + "attn_kv.weight", 8, r.kv);
  put(m, p + "attn_q_a.weight", 8, r.q_a);
  put(m, p + "attn_q_b.weight", 8, r.q_b);
  put(m, p + "attn_output_a.weight", 8, r.o_a);
  put(m, p + "attn_output_b.weight", 8, r.o_b);
  put(m, p + "attn_kv_a_norm.weight", 0, r.kv_norm);
  put(m, p + "attn_q_a_norm.weight", 0, r.q_a_norm);
  put(m, p + "attn_sinks.weight", 0, r.sinks);
  if (compressor_ratio == 0) return;
  r.compressed = true;
  r.c_kv = bf16_matrix(512 * 5120, 1.0 / std::sqrt(5120.0), rng);
  r.compress.ratio = compressor_ratio;
  r.compress.norm = around_one(512, rng);
  r.compress.state_a.assign(static_cast<size_t>(compressor_ratio) * 512, 0.0);
  r.compress.state_b.assign(static_cast<size_t>(compressor_ratio) * 512, 0.0);
  put(m, p + "attn_compressor_kv.weight", 30, r.c_kv);
  if (compressor_ratio == 2) {
    r.c_gate = bf16_matrix(512 * 5120, 2.0 / std::sqrt(5120.0), rng);
    put(m, p + "attn_compressor_gate.weight", 30, r.c_gate);
  }
  put(m, p + "attn_compressor_norm.weight", 0, r.compress.norm);
  put(m, p + "indexer.attn_q_b.weight", 30, bf16_matrix(4096 * 1280, 0.03, rng));
  put(m, p + "indexer.proj.weight", 30, bf16_matrix(32 * 5120, 0.01, rng));
  put(m, p + "indexer.attn_k.weight", 30, bf16_matrix(128 * 512, 0.04, rng));
  put(m, p + "indexer.k_norm.weight", 0, around_one(128, rng));
}

// Layer 0 (window only) and layer 2 (ratio 1: its own compressed rows and indexer) of a 16-bit
// cache attend one row at 0 and a window of two at 1-2; every output row matches the reference.
// Then batch windows of two sessions on layer 2.
TEST_F(Ds41LayerOps, AttentionOfTokensAndWindowsMatchesTheReference) {
  model->kv_fp16 = true;
  model->pack.rms_eps = 1e-6f;
  model->pack.compress_ratios = {0, 0, 1};
  std::mt19937 rng(4141);
  ref::AttentionRef refs[2];
  const int32_t layers[2] = {0, 2};
  attention_layer(*model, 0, refs[0], 0, rng);
  attention_layer(*model, 2, refs[1], 1, rng);
  ref::AttentionRef& c = refs[1];
  auto ops = make();
  // The plain table is rebuilt here from its base; the YaRN table is the rotary kernels' own
  // (checked by their tests) and read back.
  refs[0].rope.resize(32);
  for (int i = 0; i < 32; ++i) refs[0].rope[static_cast<size_t>(i)] = static_cast<float>(std::pow(10000.0, -i / 32.0));
  refs[1].rope.resize(32);
  ASSERT_EQ(cudaMemcpy(refs[1].rope.data(), ops->scaled_freqs(), 128, cudaMemcpyDeviceToHost), cudaSuccess);
  refs[1].mscale = ops->scaled_table().mscale;
  c.compress.rope = refs[1].rope;
  c.compress.eps = 1e-6;
  ref::AttentionRef other = refs[1];  // a second session's layer 2, from the start

  std::normal_distribution<float> h(0.0f, 1.0f);
  std::vector<float> x(6 * 5120);  // positions 0-2 of this session, then of a second one
  for (float& v : x) v = h(rng);
  float *dx = nullptr, *dout = nullptr;
  ASSERT_EQ(cudaMalloc(&dx, x.size() * 4), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dout, x.size() * 4), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(dx, x.data(), x.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  std::string error;
  cudaStream_t st = nullptr;
  ASSERT_EQ(cudaStreamCreate(&st), cudaSuccess);
  std::vector<float> got(x.size()), solo(3 * 5120);
  double worst = 0;
  const auto compare = [&](ref::AttentionRef& r, const float* in, const float* row, const std::string& what) {
    const ref::Vec want = r.step(in);
    double scale = 0, err = 0;
    for (int i = 0; i < 5120; ++i) {
      scale = std::max(scale, std::fabs(want[static_cast<size_t>(i)]));
      err = std::max(err, std::fabs(want[static_cast<size_t>(i)] - row[i]));
    }
    worst = std::max(worst, err / scale);
    // Most rows agree to float rounding (~1e-7 of the scale); the kernels' q8_1 quantizers
    // divide approximately, so a code may land a step from the exact one, and each such code
    // of the 8192- or 32768-value rows moves the output by about 3e-4 of its scale: the bound
    // allows some fifteen of them, far below what a wrong norm, turn or sink gives (1e-1).
    EXPECT_LT(err, 5e-3 * scale) << what;
  };
  const auto check = [&](int first, int rows) {
    for (int k = 0; k < 2; ++k) {
      const float* in = dx + first * 5120;
      const bool ok = rows == 1 ? ops->attend_token(layers[k], first, in, dout, st, error)
                                : ops->attend_window(layers[k], rows, in, dout, st, error);
      ASSERT_TRUE(ok) << error;
      ASSERT_EQ(cudaStreamSynchronize(st), cudaSuccess);
      ASSERT_EQ(cudaMemcpy(got.data(), dout, static_cast<size_t>(rows) * 5120 * 4, cudaMemcpyDeviceToHost),
                cudaSuccess);
      for (int r = 0; r < rows; ++r) {
        compare(refs[k], x.data() + (first + r) * 5120, got.data() + r * 5120,
                "layer " + std::to_string(layers[k]) + " position " + std::to_string(first + r));
        if (k == 1) std::copy_n(got.data() + r * 5120, 5120, solo.data() + (first + r) * 5120);
      }
    }
  };
  ASSERT_TRUE(ops->stage_window(0, 1, st, error)) << error;
  check(0, 1);
  ASSERT_TRUE(ops->stage_window(1, 2, st, error)) << error;
  check(1, 2);
  RecordProperty("worst_relative_error", std::to_string(worst));
  // A row attended at a position other than the staged one, or past the staged rows.
  EXPECT_FALSE(ops->attend_token(0, 1, dx, dout, st, error));
  EXPECT_EQ(error, "deepseek41: attention called for a position that was not staged");
  EXPECT_FALSE(ops->attend_window(0, 3, dx, dout, st, error));
  EXPECT_EQ(error, "deepseek41: window attention called for a window that was not staged");
  EXPECT_FALSE(ops->attend_window(1, 1, dx, dout, st, error));
  EXPECT_EQ(error, "deepseek41: layer 1 lacks attention tensors");

  // Batch windows of a repeat of this session (1 row, then 2) with a second session (a row in
  // each) on layer 2: the repeat's rows keep the bits of its solo windows, the second
  // session's match the reference.
  auto again = make(), second = make();
  KernelOps* both[2] = {again.get(), second.get()};
  struct Window {
    int32_t start[2], rows[2];
  };
  for (const Window& w : {Window{{0, 0}, {1, 1}}, Window{{1, 1}, {2, 1}}}) {
    std::vector<float> in;
    int32_t words[3], first[2] = {0, w.rows[0]}, n = 0;
    for (int k = 0; k < 2; ++k) {
      ASSERT_TRUE(both[k]->stage_window(w.start[k], w.rows[k], st, error)) << error;
      for (int32_t i = 0; i < w.rows[k]; ++i) {
        words[n++] = w.start[k] + i;
        const float* row = x.data() + (3 * k + w.start[k] + i) * 5120;
        in.insert(in.end(), row, row + 5120);
      }
    }
    ASSERT_EQ(cudaMemcpy(dx, in.data(), in.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
    const int32_t* positions = again->upload_words(words, n, st);
    ASSERT_NE(positions, nullptr);
    ASSERT_TRUE(again->attend_batch(2, 2, both, first, w.rows, n, positions, dx, dout, st, error)) << error;
    ASSERT_EQ(cudaStreamSynchronize(st), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(got.data(), dout, in.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    for (int32_t i = 0; i < w.rows[0]; ++i)
      for (int v = 0; v < 5120; ++v)
        ASSERT_EQ(got[static_cast<size_t>(i * 5120 + v)], solo[static_cast<size_t>((w.start[0] + i) * 5120 + v)])
            << "position " << w.start[0] + i << " value " << v;
    for (int32_t i = 0; i < w.rows[1]; ++i)
      compare(other, in.data() + (w.rows[0] + i) * 5120, got.data() + (w.rows[0] + i) * 5120,
              "second session, position " + std::to_string(w.start[1] + i));
  }
  // Refusals: more than 64 rows, no session, and a session given more rows than it staged.
  int32_t first[2] = {0, 2}, rows[2] = {2, 2};  // the second session staged 1 row
  EXPECT_FALSE(again->attend_batch(2, 2, both, first, rows, 65, nullptr, dx, dout, st, error));
  EXPECT_EQ(error, "deepseek41: a batch window of 65 rows");
  EXPECT_FALSE(again->attend_batch(2, 0, both, first, rows, 4, nullptr, dx, dout, st, error));
  EXPECT_EQ(error, "deepseek41: a batch window of 4 rows");
  EXPECT_FALSE(again->attend_batch(2, 2, both, first, rows, 4, nullptr, dx, dout, st, error));
  EXPECT_EQ(error, "deepseek41: window attention called for a window that was not staged");
  cudaStreamDestroy(st);
  cudaFree(dx);
  cudaFree(dout);
}

// The batched attention's indexer sub-batches keep 9 bytes per visible compressed row per row
// plus 16,521 bytes per row within its 160 MiB scratch, one row at least; its head-group tables
// list each group's attention rows with the offsets of one and of eight groups after them.
TEST(Ds41AttnBatch, IndexerSubBatchesAndHeadGroupTables) {
  struct Case {
    int64_t visible;
    int32_t rows;
  };
  const Case cases[] = {{0, 1024}, {512, 1024}, {16384, 1023}, {65536, 276}, {1160000, 16},
                        {1200000, 15}, {18640000, 1}, {int64_t{1} << 40, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(indexer_sub_batch_rows(c.visible), c.rows) << c.visible;
    // Whatever the count, a sub-batch of more than one row stays within the scratch.
    const int64_t v = indexer_sub_batch_rows(c.visible);
    if (v > 1) {
      EXPECT_LE(v * (9 * c.visible + 16521), kAttnIndexerScratch) << c.visible;
    }
  }
  for (int32_t r : {1, 3, 1024}) {
    const std::vector<int32_t> t = head_group_table(r);
    ASSERT_EQ(t.size(), static_cast<size_t>(8 * r + 16));
    for (int32_t g = 0; g < 8; ++g)
      for (int32_t j = 0; j < r; j += std::max(1, r / 7)) EXPECT_EQ(t[static_cast<size_t>(g * r + j)], g + 8 * j);
    EXPECT_EQ(t[static_cast<size_t>(8 * r)], 0);
    EXPECT_EQ(t[static_cast<size_t>(8 * r + 1)], r);
    for (int32_t g = 0; g <= 8; ++g) EXPECT_EQ(t[static_cast<size_t>(8 * r + 2 + g)], g * r);
  }
  EXPECT_EQ(head_group_table(1024).size() * 4, 32832u);
}

// The batched attention of prompt chunks of 128, 152 and 1 rows on layer 2 (ratio 1: its own
// compressed rows and indexer, past 512 visible rows from position 512 on) of a 16-bit cache,
// held to decode windows of a second session: the first rows of each chunk from the caches as
// they stood before it, the last rows from the caches the chunk left, each written into the
// second session by `write_back_cells` (and its window ring copied). Between the first two
// chunks the batched compressor alone takes rows 128-375 (as a prompt read's cut rows go), so
// that the second chunk reaches past 512 compressed rows without attending every row before it;
// the window ring then still holds the first chunk's rows, which both paths read alike. The
// batched attention is made with pieces of 144 rows, so that a chunk crosses pieces with few
// rows; each row count is the least its boundary takes: the first chunk's last row (127) and the
// second chunk's first rows see a whole 128-row window with fewer than 512 compressed rows, the
// only rows held to the tight bound with a whole window (a window one row short is caught there
// only); the second chunk runs in two pieces (144 rows, then 8, so that its last 8 rows are all
// the second piece's), its first piece longer than the ring (its last 136 rows go there) and
// crossing 512 visible rows; the last chunk is a single row. The engine's own piece (1,024 rows)
// is what a batched attention made without a piece size takes.
TEST_F(Ds41LayerOps, BatchedChunkAttentionMatchesDecodeWindows) {
  model->kv_fp16 = true;
  model->pack.rms_eps = 1e-6f;
  model->pack.compress_ratios = {0, 0, 1};
  model->context = 2048;
  std::mt19937 rng(8080);
  ref::AttentionRef unused;
  attention_layer(*model, 2, unused, 1, rng);
  auto batch = make(), decode = make();
  ASSERT_TRUE(batch && decode);
  struct Chunk {
    int64_t start;
    int32_t rows;
    bool compress_only;  // the compressor's rows alone, held to nothing
  };
  const Chunk chunks[] = {{0, 128, false}, {128, 248, true}, {376, 152, false}, {528, 1, false}};
  const int64_t total = 529;
  constexpr int32_t kPiece = 144;
  std::normal_distribution<float> h(0.0f, 1.0f);
  std::vector<float> x(static_cast<size_t>(total) * 5120);
  for (float& v : x) v = h(rng);
  float *dx = nullptr, *dout = nullptr, *dref = nullptr;
  ASSERT_EQ(cudaMalloc(&dx, x.size() * 4), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dout, x.size() * 4), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dref, 8 * 5120 * 4), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(dx, x.data(), x.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  cudaStream_t st = nullptr;
  ASSERT_EQ(cudaStreamCreate(&st), cudaSuccess);
  std::string error;
  const uint64_t ring_bytes = ring_region_bytes(true);
  ASSERT_TRUE(batch->ensure_positions(total, error)) << error;
  ASSERT_TRUE(decode->ensure_positions(total, error)) << error;
  // The pieces a batched attention takes: the engine's 1,024 rows unless made with fewer, never
  // more than its capacity; a piece size outside 1..1,024 is refused.
  ASSERT_TRUE(batch->open_attn_batch(1032, error)) << error;
  EXPECT_EQ(batch->attn_piece_rows(), kAttnPieceRows);
  EXPECT_EQ(kAttnPieceRows, 1024);
  ASSERT_TRUE(batch->open_attn_batch(100, error, kPiece)) << error;
  EXPECT_EQ(batch->attn_piece_rows(), 100);
  for (int32_t bad : {0, 1025}) {
    EXPECT_FALSE(batch->open_attn_batch(400, error, bad));
    EXPECT_EQ(error, "deepseek41: a batched attention piece of " + std::to_string(bad) + " rows");
    EXPECT_FALSE(batch->attn_batch_open());
  }
  ASSERT_TRUE(batch->open_attn_batch(400, error, kPiece)) << error;
  EXPECT_EQ(batch->attn_piece_rows(), kPiece);

  struct Snapshot {
    int64_t at = 0;
    std::vector<core::KvCells> cells;
    std::vector<uint8_t> ring;
  };
  const auto snapshot = [&](int64_t at) {
    Snapshot s;
    s.at = at;
    if (at > 0) {
      EXPECT_TRUE(batch->read_back_cells(st, at, s.cells, error)) << error;
    }
    s.ring.resize(ring_bytes);
    EXPECT_EQ(cudaMemcpy(s.ring.data(), batch->ring(2), ring_bytes, cudaMemcpyDeviceToHost), cudaSuccess);
    return s;
  };
  std::vector<float> got(8 * 5120), want(8 * 5120);
  double worst[2] = {0, 0};
  // Tolerances on a row's RMS difference relative to its RMS. The two paths round differently:
  // the chunk's attention runs on f16 tensor cores (queries and probabilities in f16) and its
  // products quantize through the MMQ q8_1 form, so attention values near a code boundary of
  // the 32,768- and 8,192-value q8_1 rows land a code apart, each moving the output by ~3e-4 of
  // its scale: ~1% here. A window one row short already gives 2.6-4.7%. Past 512 visible
  // compressed rows the indexer keeps 512 of them, and its batched scorer takes the hidden and
  // latent rows in BF16 where the decode one keeps floats, so rows scored near the cut may be
  // kept by one path and not the other: up to ~5% there, bounded looser.
  constexpr double kTolerance[2] = {2e-2, 8e-2};
  // Decode windows of `rows` rows at p from the snapshot's caches, against the chunk's rows.
  const auto hold = [&](const Snapshot& s, int64_t p, int32_t rows, const std::string& what) {
    SCOPED_TRACE(what);
    if (!s.cells.empty()) {
      ASSERT_TRUE(decode->write_back_cells(st, s.cells, error)) << error;
    }
    ASSERT_EQ(cudaMemcpy(decode->ring(2), s.ring.data(), ring_bytes, cudaMemcpyHostToDevice), cudaSuccess);
    decode->set_rows_end(p);
    ASSERT_TRUE(decode->stage_window(p, rows, st, error)) << what << ": " << error;
    const float* in = dx + p * 5120;
    const bool ok = rows == 1 ? decode->attend_token(2, p, in, dref, st, error)
                              : decode->attend_window(2, rows, in, dref, st, error);
    ASSERT_TRUE(ok) << what << ": " << error;
    decode->drop_pending_window();
    ASSERT_EQ(cudaStreamSynchronize(st), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(want.data(), dref, static_cast<size_t>(rows) * 5120 * 4, cudaMemcpyDeviceToHost),
              cudaSuccess);
    ASSERT_EQ(cudaMemcpy(got.data(), dout + p * 5120, static_cast<size_t>(rows) * 5120 * 4, cudaMemcpyDeviceToHost),
              cudaSuccess);
    for (int32_t r = 0; r < rows; ++r) {
      double norm = 0, err = 0, scale = 0, peak = 0;
      for (int i = 0; i < 5120; ++i) {
        const size_t k = static_cast<size_t>(r) * 5120 + static_cast<size_t>(i);
        const double d = static_cast<double>(want[k]) - got[k];
        norm += static_cast<double>(want[k]) * want[k];
        err += d * d;
        scale = std::max(scale, static_cast<double>(std::fabs(want[k])));
        peak = std::max(peak, std::fabs(d));
      }
      const double rel = std::sqrt(err / norm);
      const int ranked = p + r + 1 > 512 ? 1 : 0;
      worst[ranked] = std::max(worst[ranked], rel);
      EXPECT_LT(rel, kTolerance[ranked]) << what << ", position " << p + r << " (peak " << peak / scale << ")";
    }
  };
  std::vector<AttnBatchCapture> captured;
  attn_batch_capture(&captured);
  for (const Chunk& c : chunks) {
    if (c.compress_only) {
      ASSERT_TRUE(batch->compress_chunk(2, c.start, c.rows, dx + c.start * 5120, st, error)) << error;
      ASSERT_EQ(cudaStreamSynchronize(st), cudaSuccess);
      continue;
    }
    const Snapshot before = snapshot(c.start);
    float* out = dout + c.start * 5120;
    ASSERT_TRUE(batch->attend_chunk(2, c.start, c.rows, dx + c.start * 5120, out, st, error)) << error;
    ASSERT_EQ(cudaStreamSynchronize(st), cudaSuccess);
    const Snapshot after = snapshot(c.start + c.rows);
    const std::string what = std::to_string(c.rows) + " rows at " + std::to_string(c.start);
    const int32_t n = std::min(c.rows, 8);
    hold(before, c.start, n, what + ", first rows");
    if (c.rows > 8) hold(after, c.start + c.rows - 8, 8, what + ", last rows");
  }
  attn_batch_capture(nullptr);

  // The first and last rows of each window above (and the last chunk's row), held to a
  // reference of the batched form from the same input rows: the query path on the MMQ grid, the
  // attention in the tensor-core form's own arithmetic (ref::tc_attention) over the window stage
  // and the selected compressed rows the engine read (f16 cells, so the engine's; past 512
  // visible rows the indexer's picks, which its own test holds), the output projections on the
  // MMQ grid; on the engine's side of each near tie of its grids and f16 queries within the tie
  // window (2e-6 of the row's largest value; measured: 2 grid codes, the widest 2.2e-8 from its
  // midpoint, and 406 f16 queries, none kept beyond the window). The two then differ by float
  // roundings alone: each step within 7e-7 of its largest value, the output within 9.1e-7 (float
  // sums of up to 8,192 terms, the softmax's denominator, the turns): each step held to 1e-5,
  // the output to 2e-6, the tie window. A 1% fault far exceeds it: head 7's values x 1.01 in the
  // tensor-core kernel puts the outputs 1.8e-3 to 2.9e-3 of their largest apart (the attention
  // rows 3.8e-3 to 8.1e-3), which the windows' bounds above cannot see (their worst RMS
  // differences 0.9495% and 4.032% without it, 0.9612% and 4.038% with it).
  constexpr double kFloatSums = 1e-5, kFormBound = 2e-6;
  {
    batched_form::Weights w;
    w.q_a = unused.q_a;
    w.q_b = unused.q_b;
    w.o_a = unused.o_a;
    w.o_b = unused.o_b;
    w.q_a_norm = unused.q_a_norm;
    w.sinks = unused.sinks;
    w.rope.resize(32);
    ASSERT_EQ(cudaMemcpy(w.rope.data(), batch->scaled_freqs(), 128, cudaMemcpyDeviceToHost), cudaSuccess);
    w.mscale = batch->scaled_table().mscale;
    std::vector<uint16_t> cmp(static_cast<size_t>(total) * 512);
    ASSERT_EQ(cudaMemcpy(cmp.data(), batch->compressed_cache(2), cmp.size() * 2, cudaMemcpyDeviceToHost), cudaSuccess);
    std::vector<ref::Vec> cmp_rows(static_cast<size_t>(total), ref::Vec(512));
    for (size_t r = 0; r < cmp_rows.size(); ++r)
      for (size_t i = 0; i < 512; ++i) cmp_rows[r][i] = f16_decode(cmp[r * 512 + i]);
    std::vector<float> outs(x.size());
    ASSERT_EQ(cudaMemcpy(outs.data(), dout, outs.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    batched_form::Ties ties;
    for (const int64_t p : {0, 7, 120, 127, 376, 383, 520, 527, 528}) {
      SCOPED_TRACE("position " + std::to_string(p));
      const AttnBatchCapture* c = nullptr;
      for (const AttnBatchCapture& k : captured)
        if (k.layer == 2 && p >= k.start && p < k.start + k.rows) c = &k;
      ASSERT_NE(c, nullptr);
      const size_t j = static_cast<size_t>(p - c->start);
      ASSERT_EQ(std::vector<float>(c->x.begin() + static_cast<int64_t>(j) * 5120,
                                   c->x.begin() + static_cast<int64_t>(j + 1) * 5120),
                std::vector<float>(x.begin() + p * 5120, x.begin() + (p + 1) * 5120))
          << "the piece's input row";
      ASSERT_EQ(std::vector<float>(c->out.begin() + static_cast<int64_t>(j) * 5120,
                                   c->out.begin() + static_cast<int64_t>(j + 1) * 5120),
                std::vector<float>(outs.begin() + p * 5120, outs.begin() + (p + 1) * 5120))
          << "the piece's output row";
      // Every visible row up to 512, else 512 of them (the indexer's own test holds which).
      std::vector<int32_t> seen;
      for (size_t k = 0; k < 512; ++k) {
        const int32_t id = c->sel[j * 512 + k];
        if (id >= 0 && id <= p) seen.push_back(id);
      }
      std::sort(seen.begin(), seen.end());
      ASSERT_EQ(seen.size(), static_cast<size_t>(std::min<int64_t>(p + 1, 512))) << "the selection's size";
      ASSERT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << "a row selected twice";
      if (p < 512) {
        for (int32_t i = 0; i <= p; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)], i);
      }
      const batched_form::Off o = batched_form::row(w, *c, j, p, cmp_rows, p + 1, ties);
      std::printf("position %lld: latent %.2e, queries %.2e, attention %.2e, grouped %.2e, output %.2e of the largest\n",
                  static_cast<long long>(p), o.latent, o.queries, o.attention, o.grouped, o.output);
      EXPECT_LT(o.latent, kFloatSums) << "query latent";
      EXPECT_LT(o.queries, kFloatSums) << "query heads";
      EXPECT_LT(o.attention, kFloatSums) << "attention rows";
      EXPECT_LT(o.grouped, kFloatSums) << "grouped projection";
      EXPECT_LT(o.output, kFormBound) << "output";
    }
    std::printf("grid codes taken %lld (widest %.2e), kept %lld; f16 queries taken %lld, kept %lld\n",
                static_cast<long long>(ties.grid_taken), ties.widest, static_cast<long long>(ties.grid_kept),
                static_cast<long long>(ties.queries_taken), static_cast<long long>(ties.queries_kept));
    EXPECT_EQ(ties.grid_kept, 0) << "grid codes beyond the tie window";
    EXPECT_EQ(ties.queries_kept, 0) << "f16 queries beyond the tie window";
  }

  RecordProperty("worst_rms_all_visible", std::to_string(worst[0]));
  RecordProperty("worst_rms_ranked", std::to_string(worst[1]));
  batch->close_attn_batch();
  // Refusals: a chunk past the context or past the capacity it was made for, and none left.
  ASSERT_TRUE(batch->open_attn_batch(4, error)) << error;
  EXPECT_FALSE(batch->attend_chunk(2, 2046, 4, dx, dout, st, error));
  EXPECT_EQ(error, "deepseek41: chunk attention past the backed positions");
  EXPECT_FALSE(batch->attend_chunk(2, 0, 5, dx, dout, st, error));
  EXPECT_EQ(error, "deepseek41: the chunk exceeds the compressed cache capacity");
  EXPECT_FALSE(batch->attend_chunk(1, 0, 4, dx, dout, st, error));
  EXPECT_EQ(error, "deepseek41: layer 1 lacks attention tensors");
  DeviceTensor& q_b = model->device_tensors.at("blk.2.attn_q_b.weight");
  const uint32_t q_b_type = q_b.type;
  q_b.type = 0;  // plain floats: no MMQ product takes them
  EXPECT_FALSE(batch->attend_chunk(2, 0, 4, dx, dout, st, error));
  EXPECT_EQ(error, "deepseek41: the prompt MMQ path does not cover the attention format of layer 2");
  q_b.type = q_b_type;
  batch->close_attn_batch();
  EXPECT_FALSE(batch->compress_chunk(2, 0, 4, dx, st, error));
  EXPECT_EQ(error, "deepseek41: the batched attention runs only inside a prompt read");
  cudaStreamDestroy(st);
  cudaFree(dx);
  cudaFree(dout);
  cudaFree(dref);
}

// The 8-bit cache form on layer 2 with ratio 2 (a gated pair of tokens a compressed row): a
// window of three rows at 0 leaves row 0 finished and position 2 pending; the token at 3, after
// the commit, finishes row 1 from the committed state. Every cache row the engine wrote is the
// nearest 8-bit (window) or 4-bit (compressed) code of the reference's row, and the outputs match
// the reference attending over those rows.
TEST_F(Ds41LayerOps, The8BitCacheFormMatchesTheReference) {
  model->pack.rms_eps = 1e-6f;
  model->pack.compress_ratios = {0, 0, 2};
  std::mt19937 rng(808);
  ref::AttentionRef r;
  attention_layer(*model, 2, r, 2, rng);
  r.f16_rows = false;
  auto ops = make();
  r.rope.resize(32);
  ASSERT_EQ(cudaMemcpy(r.rope.data(), ops->scaled_freqs(), 128, cudaMemcpyDeviceToHost), cudaSuccess);
  r.mscale = ops->scaled_table().mscale;
  r.compress.rope = r.rope;
  r.compress.eps = 1e-6;

  std::normal_distribution<float> h(0.0f, 1.0f);
  std::vector<float> x(4 * 5120);
  for (float& v : x) v = h(rng);
  float *dx = nullptr, *dout = nullptr;
  ASSERT_EQ(cudaMalloc(&dx, x.size() * 4), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dout, x.size() * 4), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(dx, x.data(), x.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  cudaStream_t st = nullptr;
  ASSERT_EQ(cudaStreamCreate(&st), cudaSuccess);
  std::string error;
  std::vector<float> got(x.size());
  const auto run = [&](int32_t start, int32_t rows) {
    ASSERT_TRUE(ops->stage_window(start, rows, st, error)) << error;
    const bool ok = rows == 1 ? ops->attend_token(2, start, dx + start * 5120, dout, st, error)
                              : ops->attend_window(2, rows, dx + start * 5120, dout, st, error);
    ASSERT_TRUE(ok) << error;
    ASSERT_EQ(cudaStreamSynchronize(st), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(got.data(), dout, static_cast<size_t>(rows) * 5120 * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    std::vector<RowFp8> ring(kRingRows);
    ASSERT_EQ(cudaMemcpy(ring.data(), ops->ring(2), ring.size() * sizeof(RowFp8), cudaMemcpyDeviceToHost), cudaSuccess);
    std::vector<RowFp4> cmp(2);
    ASSERT_EQ(cudaMemcpy(cmp.data(), ops->compressed_cache(2), cmp.size() * sizeof(RowFp4), cudaMemcpyDeviceToHost),
              cudaSuccess);
    for (int32_t i = 0; i < rows; ++i) {
      const int32_t p = start + i;
      const size_t before = r.rows.size();
      r.append(x.data() + p * 5120);
      // Float against double sums of the same rounded inputs: 1e-4 of a code's value.
      EXPECT_EQ(ref::check_fp8_row(ring[static_cast<size_t>(p)], r.window.back().data(), 1e-4), "") << p;
      r.window.back() = ref::decode_fp8_row(ring[static_cast<size_t>(p)]);
      if (r.rows.size() > before) {
        const RowFp4& row = cmp[r.rows.size() - 1];
        EXPECT_EQ(ref::check_fp4_values(row.v, row.scale, 512, r.rows.back().data(), 1e-4), "") << p;
        r.rows.back() = ref::decode_fp4_row(row);
      }
      const ref::Vec want = r.attend();
      double scale = 0, err = 0;
      for (int v = 0; v < 5120; ++v) {
        scale = std::max(scale, std::fabs(want[static_cast<size_t>(v)]));
        err = std::max(err, std::fabs(want[static_cast<size_t>(v)] - got[static_cast<size_t>(i * 5120 + v)]));
      }
      // As in the 16-bit test: q8_1 codes a step apart at most some fifteen times.
      EXPECT_LT(err, 5e-3 * scale) << "position " << p;
    }
  };
  run(0, 3);
  EXPECT_EQ(r.rows.size(), 1u);
  run(3, 1);
  EXPECT_EQ(r.rows.size(), 2u);
  cudaStreamDestroy(st);
  cudaFree(dx);
  cudaFree(dout);
}

// The shared expert of one row and of three against a double SwiGLU with the layer's limit over
// the q8_1 grids of its inputs; the limit of 0.75 clamps about a third of the gate and up values.
TEST_F(Ds41LayerOps, TheSharedExpertMatchesTheReference) {
  model->pack.expert_ffn = 128;
  model->pack.shared_experts = 2;  // a shared width of 256
  model->pack.swiglu_clamp_shexp = {10.0f, 10.0f, 0.75f};
  std::mt19937 rng(5);
  const int w = 256;
  const std::vector<uint8_t> gate = q8_0_matrix(w, 5120, 1.0 / std::sqrt(5120.0), rng);
  const std::vector<uint8_t> up = q8_0_matrix(w, 5120, 1.0 / std::sqrt(5120.0), rng);
  const std::vector<uint8_t> down = q8_0_matrix(5120, w, 1.0 / std::sqrt(256.0), rng);
  put(*model, "blk.2.ffn_gate_shexp.weight", 8, gate);
  put(*model, "blk.2.ffn_up_shexp.weight", 8, up);
  put(*model, "blk.2.ffn_down_shexp.weight", 8, down);
  auto ops = make();
  std::normal_distribution<float> h(0.0f, 1.0f);
  std::vector<float> x(3 * 5120), got(3 * 5120);
  for (float& v : x) v = h(rng);
  float *dx = nullptr, *dout = nullptr;
  ASSERT_EQ(cudaMalloc(&dx, x.size() * 4), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dout, x.size() * 4), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(dx, x.data(), x.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  cudaStream_t st = nullptr;
  ASSERT_EQ(cudaStreamCreate(&st), cudaSuccess);
  std::string error;
  int clamped = 0;
  const auto want_row = [&](const float* xf) {
    const ref::Vec xq = ref::q8_1_round(ref::Vec(xf, xf + 5120));
    ref::Vec act(w);
    for (int j = 0; j < w; ++j) {
      const size_t row = static_cast<size_t>(j) * 160 * 34;
      const double g = ref::q8_0_dot(gate.data() + row, xq.data(), 5120);
      const double u = ref::q8_0_dot(up.data() + row, xq.data(), 5120);
      const double gc = std::min(g, 0.75), uc = std::clamp(u, -0.75, 0.75);
      clamped += (gc != g) + (uc != u);
      act[static_cast<size_t>(j)] = uc * gc / (1 + std::exp(-gc));
    }
    const ref::Vec aq = ref::q8_1_round(act);
    ref::Vec y(5120);
    for (int i = 0; i < 5120; ++i)
      y[static_cast<size_t>(i)] = ref::q8_0_dot(down.data() + static_cast<size_t>(i) * 8 * 34, aq.data(), w);
    return y;
  };
  for (int rows : {1, 3}) {
    ASSERT_TRUE(rows == 1 ? ops->shared_experts_token(2, dx, dout, st, error)
                          : ops->shared_experts_rows(2, rows, dx, dout, st, error))
        << error;
    ASSERT_EQ(cudaStreamSynchronize(st), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(got.data(), dout, static_cast<size_t>(rows) * 5120 * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    for (int r = 0; r < rows; ++r) {
      const ref::Vec want = want_row(x.data() + r * 5120);
      double scale = 0, err = 0;
      for (int i = 0; i < 5120; ++i) {
        scale = std::max(scale, std::fabs(want[static_cast<size_t>(i)]));
        err = std::max(err, std::fabs(want[static_cast<size_t>(i)] - got[static_cast<size_t>(r * 5120 + i)]));
      }
      // Float sums agree to ~1e-7 of the scale; the kernels' approximate q8_1 division may put a
      // code of the 256 SwiGLU values a step from the exact one, ~6e-4 of the scale: three fit.
      EXPECT_LT(err, 2e-3 * scale) << rows << " rows, row " << r;
    }
  }
  EXPECT_GT(clamped, 400);  // of 2,048 gate and up values
  EXPECT_FALSE(ops->shared_experts_token(1, dx, dout, st, error));
  EXPECT_EQ(error, "deepseek41: layer 1 lacks shared expert tensors");
  cudaStreamDestroy(st);
  cudaFree(dx);
  cudaFree(dout);
}

// The references' near ties: a q8_1 code a half step from two codes (x / d = 2.5 exactly, and
// 10.5 within a float rounding) is counted, one 1e-3 from it is not; an f16 cell on a midpoint
// (1 + 2^-11) and a router whose last pick and first left out score alike are counted too. Each
// tie is named by its position, its row in the step and its element, so that a replay with a tie
// taken (the book's flips, the met ties cleared) rounds that one to its other side, and only it.
TEST(Ds41Reference, NearTiesAreCountedAndTakenToTheirOtherSide) {
  namespace ref = testing_support::deepseek41;
  ref::Vec x(32, 0.0);
  x[0] = 127;  // d = 1 (exact: no tie of the scale)
  x[1] = 2.5;
  x[2] = 10.5 + 1e-6;
  x[3] = 4.5 + 1e-3;
  x[4] = -2.5;
  const auto run = [&](ref::TieBook& book) {
    book.met.clear();
    book.rows = 0;
    book.position = 7;
    const ref::Q81Row q = ref::q8_1_row(x, &book);
    const double cell = ref::f16_round(1 + std::ldexp(1.0, -11), &book, 3, 0.0);
    const std::vector<float> w = {2.0f, 1.0f, 1.0f, -1.0f};  // experts' logits of the one input 1
    const float one = 1.0f;
    std::vector<int32_t> ids;
    ref::Vec weights, logits;
    double gap = 0;
    ref::route_row(&one, 1, w.data(), nullptr, 4, 2, 1.0, ids, weights, logits, gap, &book);
    return std::make_tuple(q, cell, ids);
  };
  ref::TieBook book;
  const auto [q, cell, ids] = run(book);
  EXPECT_EQ(q.q[1], 3);
  EXPECT_EQ(q.q[2], 11);
  EXPECT_EQ(q.q[3], 5);
  EXPECT_EQ(q.q[4], -3);
  EXPECT_EQ(cell, 1.0);
  EXPECT_EQ(ids, (std::vector<int32_t>{0, 1}));
  // Codes 1, 2 and 4, the cell and the router; not code 3 (1e-3 of a step over the block's 127 is
  // above the window) nor the block's exact scale.
  ASSERT_EQ(book.met.size(), 5u);
  for (const test::NearTie& t : book.met) {
    EXPECT_EQ(t.position, 7);
    EXPECT_LE(t.margin, ref::TieBook::kWindow);
  }
  // Each taken alone in a replay.
  for (size_t k = 0; k < book.met.size(); ++k) {
    ref::TieBook replay;
    replay.flip(book.met[k].index);
    const auto [q2, cell2, ids2] = run(replay);
    EXPECT_EQ(replay.met.size(), book.met.size()) << k;
    EXPECT_EQ(q2.q[1], k == 0 ? 2 : 3) << k;
    EXPECT_EQ(q2.q[2], k == 1 ? 10 : 11) << k;
    EXPECT_EQ(q2.q[3], 5) << k;
    EXPECT_EQ(q2.q[4], k == 2 ? -2 : -3) << k;
    EXPECT_EQ(cell2, k == 3 ? 1 + std::ldexp(1.0, -10) : 1.0) << k;
    EXPECT_EQ(ids2, (k == 4 ? std::vector<int32_t>{0, 2} : std::vector<int32_t>{0, 1})) << k;
  }
}

// The references' Q8_0 products of a q8_1-grid row by integer block sums give the bits of the
// double products of the grid's values: rows of values at several scales (f16 block scales that
// are subnormal, normal and saturated at 65504, a block of zeros), Q8_0 rows of scales of both
// signs, a row of 11 blocks (two groups of four, then three alone) and one read from block 2.
TEST(Ds41Reference, IntegerQ8ProductsGiveTheDoubleProductsBits) {
  namespace ref = testing_support::deepseek41;
  constexpr int kBlocks = 11, K = 32 * kBlocks;
  std::mt19937_64 rng(41);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const struct {
    const char* what;
    double scale;
  } cases[] = {{"unit values", 1.0}, {"subnormal block scales", 1e-4}, {"saturated block scales", 1e7},
               {"mixed scales", 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ref::Vec x(K);
    for (int i = 0; i < K; ++i) {
      const double scale = c.scale > 0 ? c.scale : std::pow(10.0, (i / 32) % 5 - 2);
      x[static_cast<size_t>(i)] = (i / 32 == 5 ? 0.0 : scale * unit(rng));
    }
    const ref::Vec grid = ref::q8_1_round(x);
    const ref::Q81Row row8 = ref::q8_1_row(x);
    for (int r = 0; r < 4; ++r) {
      std::vector<uint8_t> w(static_cast<size_t>(kBlocks) * 34);
      for (int b = 0; b < kBlocks; ++b) {
        const uint16_t h = kernels::cpu::float_to_half(static_cast<float>((r & 1 ? -1 : 1) * std::ldexp(1.0 + unit(rng), -6 - b % 4)));
        std::memcpy(&w[static_cast<size_t>(b) * 34], &h, 2);
        for (int i = 0; i < 32; ++i) w[static_cast<size_t>(b) * 34 + 2 + static_cast<size_t>(i)] = static_cast<uint8_t>(rng());
      }
      const double exact = ref::q8_0_dot(w.data(), grid.data(), K);
      const double by_ints = ref::q8_0_dot(w.data(), row8, 0, K);
      EXPECT_EQ(std::memcmp(&exact, &by_ints, sizeof exact), 0) << "row " << r << ": " << exact << " and " << by_ints;
      const double tail = ref::q8_0_dot(w.data(), grid.data() + 64, K - 64);
      const double tail_ints = ref::q8_0_dot(w.data(), row8, 64, K - 64);
      EXPECT_EQ(std::memcmp(&tail, &tail_ints, sizeof tail), 0) << "row " << r << " from block 2";
    }
  }
}

// Engram rows decoded from the table's block formats; the values are the formats' own.
TEST(Ds41EngramRows, RowsDecodeFromTheTableFormats) {
  struct Case {
    const char* what;
    uint32_t type;
    int64_t n;
    std::vector<uint8_t> bytes;
    std::vector<std::pair<int, float>> values;  // index, value; -1 index: nothing written
  };
  std::vector<uint8_t> fp8(33, 0), mx(17, 0), nl(18, 0);
  fp8[0] = 127;
  fp8[1] = 0x38;  // g 7, m 0: 1
  fp8[2] = 0x08;  // g 1: 2^-6
  fp8[3] = 0x01;  // g 0, m 1: 2^-9
  fp8[4] = 0xB8;  // -1
  fp8[5] = 0x7F;  // g 15, m 7: 0
  fp8[6] = 0xFF;
  fp8[7] = 0x3C;  // 1.5
  std::vector<uint8_t> fp8_zero = fp8, fp8_low = fp8;
  fp8_zero[0] = 255;
  fp8_low[0] = 0;
  mx[0] = 128;
  for (int j = 0; j < 16; ++j) mx[1 + j] = static_cast<uint8_t>(j | ((15 - j) << 4));
  std::vector<uint8_t> mx_half = mx;
  mx_half[0] = 127;
  nl[0] = 0x00;
  nl[1] = 0x3C;  // d = 1
  nl[2] = 0xF0;  // value 0: table[0], value 16: table[15]
  nl[3] = 0x18;
  const std::vector<Case> cases = {
      {"fp8", 43, 32, fp8, {{0, 1.0f}, {1, 0.015625f}, {2, 0.001953125f}, {3, -1.0f}, {4, 0.0f}, {5, 0.0f},
                           {6, 1.5f}, {31, 0.0f}}},
      {"fp8 scale 255", 43, 32, fp8_zero, {{0, 0.0f}, {6, 0.0f}}},
      {"fp8 scale 0", 43, 32, fp8_low, {{0, std::ldexp(1.0f, -127)}, {6, std::ldexp(1.5f, -127)}}},
      {"mxfp4 e 128", 39, 32, mx, {{0, 0.0f}, {5, 6.0f}, {7, 12.0f}, {9, -1.0f}, {15, -12.0f}, {16, -12.0f},
                                   {31, 0.0f}}},
      {"mxfp4 e 127", 39, 32, mx_half, {{5, 3.0f}, {7, 6.0f}, {16, -6.0f}}},
      {"iq4_nl", 20, 32, nl, {{0, -127.0f}, {16, 113.0f}, {1, 1.0f}, {17, -104.0f}, {2, -127.0f}}},
      {"q5_k, one value short of a block", 13, 255, std::vector<uint8_t>(176, 0x11), {{-1, 0.0f}}},
      {"q8_0 is not a table type", 8, 32, std::vector<uint8_t>(34, 0x11), {{-1, 0.0f}}},
  };
  for (const Case& c : cases) {
    std::vector<float> out(300, 7.0f);
    dequantize_row(c.type, c.n, c.bytes.data(), out.data());
    for (const auto& [i, v] : c.values) {
      if (i < 0) {
        EXPECT_EQ(std::count(out.begin(), out.end(), 7.0f), 300) << c.what;
        continue;
      }
      EXPECT_EQ(out[static_cast<size_t>(i)], v) << c.what << " value " << i;
    }
    if (c.values.front().first >= 0) {
      EXPECT_EQ(out[32], 7.0f) << c.what;  // one block only
    }
  }
}

// The Engram projection of two tokens (one n-gram size of one head: 256 values a token) against a
// double product over the q8_1 grid of the rows.
TEST_F(Ds41LayerOps, TheEngramProjectionMatchesTheReference) {
  model->pack.engram.ngram_size = 2;
  model->pack.engram.heads_per_ngram = 1;
  std::mt19937 rng(12);
  const std::vector<uint8_t> w = q8_0_matrix(5 * 5120, 256, 1.0 / 16, rng);
  put(*model, "blk.1.engram_kv.weight", 8, w);
  std::normal_distribution<float> h(0.0f, 1.0f);
  std::vector<float> rows(2 * 256), got(2 * 5 * 5120);
  for (float& v : rows) v = h(rng);
  float *src = nullptr, *out = nullptr;
  void* q8 = nullptr;
  ASSERT_EQ(cudaMalloc(&src, rows.size() * 4), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&out, got.size() * 4), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&q8, 2 * 8 * 36), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(src, rows.data(), rows.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  cudaStream_t st = nullptr;
  ASSERT_EQ(cudaStreamCreate(&st), cudaSuccess);
  ASSERT_TRUE(engram_project(*model, 1, 2, st, src, q8, out));
  ASSERT_EQ(cudaStreamSynchronize(st), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(got.data(), out, got.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  for (int t = 0; t < 2; ++t) {
    const ref::Vec x = ref::q8_1_round(ref::Vec(rows.begin() + t * 256, rows.begin() + t * 256 + 256));
    for (int j = 0; j < 5 * 5120; j += 7) {
      const double want = ref::q8_0_dot(w.data() + static_cast<size_t>(j) * 8 * 34, x.data(), 256);
      // Float sums of 256 products against double ones.
      ASSERT_NEAR(got[static_cast<size_t>(t * 5 * 5120 + j)], want, 1e-5 * (1 + std::fabs(want))) << t << " " << j;
    }
  }
  EXPECT_FALSE(engram_project(*model, 2, 2, st, src, q8, out));  // no engram_kv.weight on layer 2
  cudaStreamDestroy(st);
  cudaFree(src);
  cudaFree(out);
  cudaFree(q8);
}

// The draw settings of a window: greedy without settings, the sampler for settings, a bias or
// penalties; penalty histories keep their last 4,096 ids, one row or every row.
TEST(Ds41Draw, SettingsBiasAndPenaltyHistories) {
  testing_support::ScopedCards cards{"5090:sm2:8g"};
  cudaStream_t st = nullptr;
  ASSERT_EQ(cudaStreamCreate(&st), cudaSuccess);
  DrawState d(512);
  std::string error;
  const int32_t tokens[3] = {1, 2, 3};
  model::DecodeRequest q;
  q.tokens = tokens;
  q.count = 3;
  ASSERT_TRUE(d.prepare_sampler(q, st, error)) << error;
  EXPECT_TRUE(d.params().greedy);  // with the record's top-k 20 and temperature 1 all the same
  EXPECT_EQ(d.params().top_k, 20);
  EXPECT_EQ(d.params().temperature, 1.0f);
  EXPECT_FALSE(d.needs_sampler());
  kernels::SamplerParams sampling;
  sampling.greedy = false;
  q.sampler = &sampling;
  ASSERT_TRUE(d.prepare_sampler(q, st, error)) << error;
  EXPECT_TRUE(d.needs_sampler());

  std::vector<float> bias(512, 0.5f);
  q.sampler = nullptr;
  ASSERT_TRUE(d.set_logit_bias(bias.data(), st).ok());
  ASSERT_TRUE(d.prepare_sampler(q, st, error)) << error;
  EXPECT_TRUE(d.needs_sampler());
  EXPECT_NE(d.params().logit_bias, nullptr);
  ASSERT_TRUE(d.set_logit_bias(nullptr, st).ok());
  ASSERT_TRUE(d.prepare_sampler(q, st, error)) << error;
  EXPECT_EQ(d.params().logit_bias, nullptr);
  EXPECT_FALSE(d.needs_sampler());

  // Three rows of 5,000 ids: without per-row picks only the last row's last 4,096 go up.
  std::vector<int32_t> history(3 * 5000);
  for (size_t i = 0; i < history.size(); ++i) history[i] = static_cast<int32_t>(i);
  q.history = history.data();
  q.history_count = 5000;
  ASSERT_TRUE(d.prepare_sampler(q, st, error)) << error;
  EXPECT_EQ(d.penalty_rows(), 4096);
  EXPECT_TRUE(d.needs_sampler());
  ASSERT_EQ(cudaStreamSynchronize(st), cudaSuccess);
  std::vector<int32_t> dev(3 * 4096);
  ASSERT_EQ(cudaMemcpy(dev.data(), d.penalty_histories(), 4096 * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(dev[0], 2 * 5000 + 904);
  EXPECT_EQ(dev[4095], 3 * 5000 - 1);
  // With per-row picks every row goes up, packed with a pitch of 4,096 (a pitched copy).
  int32_t picks[9];
  q.picks = picks;
  ASSERT_TRUE(d.prepare_sampler(q, st, error)) << error;
  ASSERT_EQ(cudaStreamSynchronize(st), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(dev.data(), d.penalty_histories(), dev.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(dev[static_cast<size_t>(r * 4096)], r * 5000 + 904) << r;
    EXPECT_EQ(dev[static_cast<size_t>(r * 4096 + 4095)], r * 5000 + 4999) << r;
  }
  // Histories of exactly W ids go up in one plain copy.
  q.history_count = 100;
  ASSERT_TRUE(d.prepare_sampler(q, st, error)) << error;
  ASSERT_EQ(cudaStreamSynchronize(st), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(dev.data(), d.penalty_histories(), 300 * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(dev[100], 100);
  EXPECT_EQ(dev[299], 299);
  int32_t nine[9] = {};
  q.tokens = nine;
  q.count = 9;
  EXPECT_FALSE(d.prepare_sampler(q, st, error));
  EXPECT_EQ(error, "deepseek41: penalty history rows out of range");
  cudaStreamDestroy(st);
}

// A row drawn again under a mask takes the only token the mask leaves; the log-probabilities of a
// row match a double log-softmax; rows past the window are refused before any copy.
TEST(Ds41Draw, MaskedDrawsAndRowLogProbabilities) {
  testing_support::ScopedCards cards{"5090:sm2:8g"};
  cudaStream_t st = nullptr;
  ASSERT_EQ(cudaStreamCreate(&st), cudaSuccess);
  const int vocab = 512;
  std::vector<float> logits(8 * vocab);
  for (size_t i = 0; i < logits.size(); ++i) logits[i] = static_cast<float>((i * 37) % 101) / 17.0f;
  float* dl = nullptr;
  ASSERT_EQ(cudaMalloc(&dl, logits.size() * 4), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(dl, logits.data(), logits.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  DrawState d(vocab);
  std::string error;
  const int32_t tokens[2] = {4, 5};
  model::DecodeRequest q;
  q.tokens = tokens;
  q.count = 2;
  kernels::SamplerParams sampling;
  sampling.greedy = false;
  sampling.top_k = 0;
  sampling.top_p = 1.0f;
  for (const kernels::SamplerParams* settings : {static_cast<const kernels::SamplerParams*>(nullptr),
                                                 static_cast<const kernels::SamplerParams*>(&sampling)}) {
    q.sampler = settings;
    ASSERT_TRUE(d.prepare_sampler(q, st, error)) << error;
    std::vector<float> mask(vocab, -1e30f);
    mask[317] = 0.0f;
    int32_t token = -1;
    const model::Result r = d.resample_row(dl, 1, mask.data(), &token, st);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(token, 317);
  }

  std::vector<kernels::LogprobRecord> out(1);
  const int32_t pick = 33;
  ASSERT_TRUE(d.row_logprobs(dl, 7, 1, &pick, 3, out.data(), st).ok());
  double mx = -1e300, sum = 0;
  const float* row = logits.data() + 7 * vocab;
  for (int i = 0; i < vocab; ++i) mx = std::max(mx, static_cast<double>(row[i]));
  for (int i = 0; i < vocab; ++i) sum += std::exp(row[i] - mx);
  const double lse = mx + std::log(sum);
  // Float log-sum-exp over 512 entries against a double one.
  EXPECT_NEAR(out[0].logprob, row[33] - lse, 1e-5);
  EXPECT_NEAR(out[0].lse, lse, 1e-5);
  EXPECT_NEAR(out[0].top[0].logprob, mx - lse, 1e-5);
  for (auto [first, count] : {std::pair{7, 2}, std::pair{0, 0}, std::pair{-1, 1}}) {
    const model::Result r = d.row_logprobs(dl, first, count, &pick, 3, out.data(), st);
    EXPECT_EQ(r.message, "row_logprobs: rows out of range") << first << " " << count;
  }
  cudaFree(dl);
  cudaStreamDestroy(st);
}

// The grouped launch of a window's VRAM experts from its group list, then the weighted sums: two
// tokens of three picks share experts 9 and 5 (each computed once, with both rows) and carry a
// filler -1 (the zero row). Each token's sum matches a double feed-forward of Q8_0 experts (FFN
// 64, SwiGLU limit 0.5) over the q8_1 grids of its inputs.
TEST(Ds41ExpertGroups, AWindowsExpertsMatchTheReference) {
  testing_support::ScopedCards cards{"5090:sm2:8g"};
  constexpr int E = 5120, F = 64;
  kernels::NativeExpertLayout layout;
  kernels::native_expert_layout(layout, 8, 8, E, F, 0.0f);
  std::mt19937 rng(64);
  const int32_t experts[3] = {2, 5, 9};
  std::vector<std::vector<uint8_t>> gate(3), up(3), down(3);
  std::vector<void*> blobs(3);
  for (int e = 0; e < 3; ++e) {
    gate[e] = q8_0_matrix(F, E, 1.0 / std::sqrt(double(E)), rng);
    up[e] = q8_0_matrix(F, E, 1.0 / std::sqrt(double(E)), rng);
    down[e] = q8_0_matrix(E, F, 1.0 / 8, rng);
    std::vector<uint8_t> blob(static_cast<size_t>(layout.blob_bytes), 0);
    std::copy(gate[e].begin(), gate[e].end(), blob.begin());
    std::copy(up[e].begin(), up[e].end(), blob.begin() + layout.up_offset);
    std::copy(down[e].begin(), down[e].end(), blob.begin() + layout.down_offset);
    ASSERT_EQ(cudaMalloc(&blobs[static_cast<size_t>(e)], blob.size()), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(blobs[static_cast<size_t>(e)], blob.data(), blob.size(), cudaMemcpyHostToDevice), cudaSuccess);
  }
  const int32_t ids[6] = {5, 9, -1, 9, 2, 5};
  const float weights[6] = {0.5f, 0.25f, 0.125f, 1.0f, -0.5f, 0.75f};
  const PickGroups g = group_picks(ids, 2, 3);
  // The VRAM list: every unique expert but the filler.
  std::vector<uint64_t> ptrs;
  std::vector<int32_t> offsets = {0}, picks, toks;
  for (size_t u = 0; u < g.unique.size(); ++u) {
    if (g.unique[u] < 0) continue;
    const size_t e = static_cast<size_t>(std::find(experts, experts + 3, g.unique[u]) - experts);
    ptrs.push_back(reinterpret_cast<uint64_t>(blobs[e]));
    for (int32_t r = g.offsets[u]; r < g.offsets[u + 1]; ++r) {
      picks.push_back(g.pick_rows[static_cast<size_t>(r)]);
      toks.push_back(g.token_rows[static_cast<size_t>(r)]);
    }
    offsets.push_back(static_cast<int32_t>(picks.size()));
  }
  std::vector<uint8_t> list(kWindowGroupList.bytes);
  ASSERT_TRUE(fill_group_list(kWindowGroupList, ptrs.data(), offsets.data(), static_cast<int32_t>(ptrs.size()),
                              picks.data(), toks.data(), static_cast<int32_t>(picks.size()), list.data()));
  std::normal_distribution<float> h(0.0f, 1.0f);
  std::vector<float> x(2 * E);
  for (float& v : x) v = h(rng);
  float *dx = nullptr, *dy = nullptr, *dw = nullptr, *dsum = nullptr, *zero = nullptr;
  void *xq = nullptr, *scratch = nullptr, *dlist = nullptr;
  ASSERT_EQ(cudaMalloc(&dx, x.size() * 4), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dy, 6 * E * 4), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dsum, 2 * E * 4), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&zero, E * 4), cudaSuccess);
  ASSERT_EQ(cudaMemset(zero, 0, E * 4), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dw, sizeof weights), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&xq, kernels::native_q8_1_bytes(E, 2)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&scratch, static_cast<size_t>(layout.scratch_bytes(512))), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dlist, kWindowGroupList.bytes), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(dx, x.data(), x.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(dw, weights, sizeof weights, cudaMemcpyHostToDevice), cudaSuccess);
  cudaStream_t st = nullptr;
  ASSERT_EQ(cudaStreamCreate(&st), cudaSuccess);
  kernels::native_quantize_q8_1(dx, static_cast<kernels::Q81Block*>(xq), E, 2, st);
  launch_expert_list(layout, 0.5f, kWindowGroupList, list.data(), static_cast<int32_t>(ptrs.size()),
                     static_cast<int32_t>(picks.size()), dlist, xq, scratch, dy, st);
  WindowRowPtrs rows{};
  for (int p = 0; p < 6; ++p) rows.p[p] = ids[p] < 0 ? zero : dy + p * E;
  wsum_window(rows, dw, 2, 3, E, dsum, st, nullptr);
  ASSERT_EQ(cudaStreamSynchronize(st), cudaSuccess);
  std::vector<float> got(2 * E);
  ASSERT_EQ(cudaMemcpy(got.data(), dsum, got.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);

  for (int t = 0; t < 2; ++t) {
    const ref::Vec xt = ref::q8_1_round(ref::Vec(x.begin() + t * E, x.begin() + (t + 1) * E));
    ref::Vec want(E, 0.0);
    for (int j = 0; j < 3; ++j) {
      const int32_t id = ids[t * 3 + j];
      if (id < 0) continue;
      const size_t e = static_cast<size_t>(std::find(experts, experts + 3, id) - experts);
      ref::Vec act(F);
      for (int f = 0; f < F; ++f) {
        const double gv = std::min(ref::q8_0_dot(gate[e].data() + static_cast<size_t>(f) * 160 * 34, xt.data(), E), 0.5);
        const double uv =
            std::clamp(ref::q8_0_dot(up[e].data() + static_cast<size_t>(f) * 160 * 34, xt.data(), E), -0.5, 0.5);
        act[static_cast<size_t>(f)] = uv * gv / (1 + std::exp(-gv));
      }
      const ref::Vec aq = ref::q8_1_round(act);
      for (int i = 0; i < E; ++i)
        want[static_cast<size_t>(i)] +=
            weights[t * 3 + j] * ref::q8_0_dot(down[e].data() + static_cast<size_t>(i) * 2 * 34, aq.data(), F);
    }
    double scale = 0, err = 0;
    for (int i = 0; i < E; ++i) {
      scale = std::max(scale, std::fabs(want[static_cast<size_t>(i)]));
      err = std::max(err, std::fabs(want[static_cast<size_t>(i)] - got[static_cast<size_t>(t * E + i)]));
    }
    // Float sums against double ones; a q8_1 code of the 64 activations a step away (the
    // kernels' approximate division) moves a sum by ~2e-3 of its scale: two fit.
    EXPECT_LT(err, 5e-3 * scale) << "token " << t;
  }
  for (void* p : blobs) cudaFree(p);
  for (void* p : {static_cast<void*>(dx), static_cast<void*>(dy), static_cast<void*>(dw), static_cast<void*>(dsum),
                  static_cast<void*>(zero), xq, scratch, dlist})
    cudaFree(p);
  cudaStreamDestroy(st);
}

// The mapped id words: empty until the routed ids are copied in on the stream, found by the
// polled wait, emptied again for the next layer; a second session of the card shares them; the
// GPU held on the release word goes on once the host writes it.
TEST_F(Ds41LayerOps, RoutedIdsMeetTheHostInMappedWords) {
  model->pack.experts_used = 4;
  model->pack.expert_ffn = 64;
  auto ops = make();
  std::string error;
  ASSERT_TRUE(ops->expert_staging(error)) << error;
  const ExpertStaging& e = *ops->experts();
  EXPECT_EQ(e.picks, 256);
  for (int i = 0; i < 512; ++i) ASSERT_EQ(e.ids[i], ExpertStaging::kEmptyId) << i;
  EXPECT_EQ(e.release[0], 0u);
  auto other = make();
  ASSERT_TRUE(other->expert_staging(error)) << error;
  EXPECT_EQ(other->experts()->ids, e.ids);  // one staging a card

  std::vector<int32_t> ids(8);
  for (int i = 0; i < 8; ++i) ids[static_cast<size_t>(i)] = 30 - i;
  int32_t* dids = nullptr;
  ASSERT_EQ(cudaMalloc(&dids, 32), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(dids, ids.data(), 32, cudaMemcpyHostToDevice), cudaSuccess);
  cudaStream_t st = nullptr;
  ASSERT_EQ(cudaStreamCreate(&st), cudaSuccess);
  other->stage_expert_ids(2, dids, st);  // two rows of four
  ASSERT_TRUE(ops->wait_expert_ids(8, st));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(e.ids[i], static_cast<uint32_t>(30 - i)) << i;
  EXPECT_EQ(e.ids[8], ExpertStaging::kEmptyId);
  EXPECT_TRUE(e.awaited);
  ops->reset_expert_ids(8);
  EXPECT_FALSE(e.awaited);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(e.ids[i], ExpertStaging::kEmptyId) << i;

  // The stream waits on the release word; the host's write lets the copy behind it run.
  int32_t* later = nullptr;
  ASSERT_EQ(cudaMalloc(&later, 32), cudaSuccess);
  ASSERT_EQ(cudaMemset(later, 0, 32), cudaSuccess);
  kernels::wait_word(e.release_dev, 1, st);
  copy_words(dids, later, 8, st);
  EXPECT_EQ(cudaStreamQuery(st), cudaErrorNotReady);
  const_cast<volatile uint32_t*>(e.release)[0] = 1;
  ASSERT_EQ(cudaStreamSynchronize(st), cudaSuccess);
  std::vector<int32_t> back(8);
  ASSERT_EQ(cudaMemcpy(back.data(), later, 32, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back, ids);
  cudaFree(later);
  cudaFree(dids);
  cudaStreamDestroy(st);
}


std::vector<float> normal_floats(size_t n, double sigma, std::mt19937& rng) {
  std::normal_distribution<float> d(0.0f, static_cast<float>(sigma));
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

template <class T>
std::vector<T> device_read(const T* p, size_t n) {
  std::vector<T> v(n);
  EXPECT_EQ(cudaMemcpy(v.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  return v;
}

// The largest difference of got from want, as a fraction of want's largest magnitude.
double relative_error(const ref::Vec& want, const float* got) {
  double scale = 0, err = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    scale = std::max(scale, std::fabs(want[i]));
    err = std::max(err, std::fabs(want[i] - got[i]));
  }
  return scale > 0 ? err / scale : err;
}

ref::Vec doubles(const float* p, size_t n) { return ref::Vec(p, p + n); }


// The layer forward of layers 0 and 1 over a window of two rows at 0 and one row at 2, then the
// head. Every stage matches the formulas applied in double to the engine's own inputs of that
// stage, so a fault shows where it is: the attention input of layer 0 (the first stream) and of
// layer 1 (the pre-mix of layer 0's FFN coefficients), both halves' coefficients, the attention,
// its write-back, the FFN input, the router's picks and weights, the shared expert's input, the
// FFN write-back, the head's logits and each row's argmax.
TEST_F(Ds41LayerOps, TheLayerHalvesAndTheHeadMatchTheFormulas) {
  model->kv_fp16 = true;
  model->pack.rms_eps = 1e-6f;
  model->pack.layers = 2;
  model->pack.compress_ratios = {0, 0};
  model->pack.experts = 32;
  model->pack.experts_used = 4;
  model->pack.expert_weights_scale = 1.5f;
  model->pack.vocab = 512;
  model->pack.hc_eps = 1e-6f;
  model->pack.sinkhorn_iters = 20;
  model->pack.expert_ffn = 32;
  model->pack.shared_experts = 1;
  model->pack.swiglu_clamp_shexp = {10.0f, 10.0f};
  std::mt19937 rng(11);
  constexpr int n = 5120, K = 4 * n;
  ref::AttentionRef attn[2];
  struct Half {
    std::vector<float> fn, scale, base;
  };
  Half halves[2][2];  // [layer][attention, FFN]
  std::vector<float> attn_norm[2], ffn_norm[2], router[2], bias[2];
  for (int32_t l = 0; l < 2; ++l) {
    const std::string p = "blk." + std::to_string(l) + ".";
    attention_layer(*model, l, attn[l], 0, rng);
    attn[l].rope.resize(32);
    for (int i = 0; i < 32; ++i) attn[l].rope[static_cast<size_t>(i)] = static_cast<float>(std::pow(10000.0, -i / 32.0));
    const char* names[2] = {"attn", "ffn"};
    for (int h = 0; h < 2; ++h) {
      Half& half = halves[l][h];
      half.fn = normal_floats(24 * static_cast<size_t>(K), 1.0 / std::sqrt(static_cast<double>(K)), rng);
      half.scale = {0.7f, 0.6f, 1.3f};
      half.base = normal_floats(24, 0.5, rng);
      const std::string hc = p + "hc_" + names[h];
      put(*model, hc + "_fn.weight", 0, half.fn);
      put(*model, hc + "_scale.weight", 0, half.scale);
      put(*model, hc + "_base.weight", 0, half.base);
    }
    attn_norm[l] = around_one(n, rng);
    ffn_norm[l] = around_one(n, rng);
    router[l] = normal_floats(32 * static_cast<size_t>(n), 1.0 / std::sqrt(static_cast<double>(n)), rng);
    bias[l] = normal_floats(32, 0.05, rng);
    put(*model, p + "attn_norm.weight", 0, attn_norm[l]);
    put(*model, p + "ffn_norm.weight", 0, ffn_norm[l]);
    put(*model, p + "ffn_gate_inp.weight", 0, router[l]);
    put(*model, p + "exp_probs_b.bias", 0, bias[l]);
    put(*model, p + "ffn_gate_shexp.weight", 8, q8_0_matrix(32, n, 1.0 / std::sqrt(5120.0), rng));
    put(*model, p + "ffn_up_shexp.weight", 8, q8_0_matrix(32, n, 1.0 / std::sqrt(5120.0), rng));
    put(*model, p + "ffn_down_shexp.weight", 8, q8_0_matrix(n, 32, 1.0 / std::sqrt(32.0), rng));
  }
  const std::vector<float> out_norm = around_one(n, rng);
  const std::vector<uint8_t> head = q8_0_matrix(512, n, 1.0 / std::sqrt(5120.0), rng);
  put(*model, "output_norm.weight", 0, out_norm);
  put(*model, "output.weight", 8, head);

  auto ops = make();
  ASSERT_TRUE(ops);
  std::string error;
  auto w = WindowRows::create(*model, 0, 8, error);
  ASSERT_TRUE(w) << error;
  float* other = nullptr;
  ASSERT_EQ(cudaMalloc(&other, 8 * n * 4), cudaSuccess);
  cudaStream_t st = nullptr;
  ASSERT_EQ(cudaStreamCreate(&st), cudaSuccess);
  const std::vector<float> emb = normal_floats(3 * static_cast<size_t>(n), 1.0, rng);
  int firm_picks = 0;
  // Coefficients lie near 1 and come from float sums of 20,480 products: ~1e-6 off the double
  // value, so 1e-5 is ten times that and far below a wrong matrix, scale, bias or round. Mixes and
  // norms of float rows agree to ~1e-7 of their scale (1e-5 allowed).
  constexpr double kCoef = 1e-5, kRows = 1e-5;
  for (const auto& [pos, T] : {std::pair<int64_t, int32_t>{0, 2}, std::pair<int64_t, int32_t>{2, 1}}) {
    const size_t rows = static_cast<size_t>(T);
    std::vector<float> x(rows * K);
    for (size_t r = 0; r < rows; ++r)
      for (size_t s = 0; s < 4; ++s)
        std::copy_n(emb.data() + (static_cast<size_t>(pos) + r) * n, n, x.data() + r * K + s * n);
    ASSERT_EQ(cudaMemcpy(w->x, x.data(), x.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_TRUE(ops->stage_window(pos, T, st, error)) << error;
    for (int32_t l = 0; l < 2; ++l) {
      const std::vector<float> xs = device_read(w->x, rows * K);
      const std::vector<float> prev = device_read(w->ffn_coef[(l + 1) & 1], rows * 24);
      ASSERT_TRUE(attention_half(*model, *ops, *w, l, pos, T, st, error)) << error;
      ASSERT_EQ(cudaStreamSynchronize(st), cudaSuccess);
      const auto in = device_read(w->in, rows * n);
      const auto in_norm = device_read(w->in_norm, rows * n);
      const auto attn_coef = device_read(w->attn_coef, rows * 24);
      const auto attn_out = device_read(w->attn_out, rows * n);
      const auto mid = device_read(w->hc_mid, rows * K);
      for (size_t r = 0; r < rows; ++r) {
        const std::string at = "layer " + std::to_string(l) + " position " + std::to_string(pos + static_cast<int64_t>(r));
        const float* xr = xs.data() + r * K;
        const ref::Vec h = l == 0 ? doubles(xr, n) : ref::hc_pre_mix(xr, n, doubles(prev.data() + r * 24, 24).data());
        EXPECT_LE(relative_error(h, in.data() + r * n), l == 0 ? 0.0 : kRows) << at << ": attention input";
        EXPECT_LT(relative_error(ref::rms_norm(doubles(in.data() + r * n, n).data(), n, attn_norm[l].data(), 1e-6),
                                 in_norm.data() + r * n),
                  kRows)
            << at << ": attention input norm";
        const ref::Vec ca = ref::hc_coefficients(xr, n, halves[l][0].fn.data(), halves[l][0].scale.data(),
                                                 halves[l][0].base.data(), 1e-20, 1e-6, 20);
        for (size_t i = 0; i < 24; ++i) EXPECT_NEAR(attn_coef[r * 24 + i], ca[i], kCoef) << at << " coefficient " << i;
        // The attention test's bound: a q8_1 code a step off moves the row ~3e-4 of its scale.
        EXPECT_LT(relative_error(attn[l].step(in_norm.data() + r * n), attn_out.data() + r * n), 5e-3) << at;
        EXPECT_LT(relative_error(ref::hc_post_mix(attn_out.data() + r * n, xr, n,
                                                  doubles(attn_coef.data() + r * 24, 24).data()),
                                 mid.data() + r * K),
                  kRows)
            << at << ": attention write-back";
      }
      ASSERT_TRUE(ffn_read(*model, *ops, *w, l, T, st, error)) << error;
      ASSERT_EQ(cudaStreamSynchronize(st), cudaSuccess);
      const auto ffn_coef = device_read(w->ffn_coef[l & 1], rows * 24);
      const auto fin = device_read(w->in, rows * n);
      const auto fin_norm = device_read(w->in_norm, rows * n);
      const auto ids = device_read(w->route_ids, rows * 4);
      const auto weights = device_read(w->route_w, rows * 4);
      const auto shexp = device_read(w->shexp_out, rows * n);
      ASSERT_TRUE(ops->shared_experts_rows(l, T, w->in_norm, other, st, error)) << error;
      ASSERT_EQ(cudaStreamSynchronize(st), cudaSuccess);
      EXPECT_EQ(device_read(other, rows * n), shexp) << "the shared expert reads the FFN input";
      for (size_t r = 0; r < rows; ++r) {
        const std::string at = "layer " + std::to_string(l) + " position " + std::to_string(pos + static_cast<int64_t>(r));
        const float* mr = mid.data() + r * K;
        const ref::Vec cf = ref::hc_coefficients(mr, n, halves[l][1].fn.data(), halves[l][1].scale.data(),
                                                 halves[l][1].base.data(), 1e-20, 1e-6, 20);
        for (size_t i = 0; i < 24; ++i) EXPECT_NEAR(ffn_coef[r * 24 + i], cf[i], kCoef) << at << " FFN coefficient " << i;
        EXPECT_LT(relative_error(ref::hc_pre_mix(mr, n, doubles(attn_coef.data() + r * 24, 24).data()),
                                 fin.data() + r * n),
                  kRows)
            << at << ": FFN input";
        EXPECT_LT(relative_error(ref::rms_norm(doubles(fin.data() + r * n, n).data(), n, ffn_norm[l].data(), 1e-6),
                                 fin_norm.data() + r * n),
                  kRows)
            << at << ": FFN input norm";
        std::vector<int32_t> want_ids;
        ref::Vec want_w, logits;
        double gap = 0;
        ref::route_row(fin_norm.data() + r * n, n, router[l].data(), bias[l].data(), 32, 4, 1.5, want_ids, want_w,
                       logits, gap);
        // Float logits of 5,120 products are ~1e-6 off; picks closer than 1e-4 may swap.
        if (gap > 1e-4) {
          ++firm_picks;
          for (size_t k = 0; k < 4; ++k) {
            EXPECT_EQ(ids[r * 4 + k], want_ids[k]) << at << " pick " << k;
            EXPECT_NEAR(weights[r * 4 + k], want_w[k], 1e-5) << at << " weight " << k;
          }
        }
      }
      // The routed sum plus the shared expert, as the experts would leave it.
      const std::vector<float> ffn_out = normal_floats(rows * n, 0.3, rng);
      ASSERT_EQ(cudaMemcpy(w->ffn_out, ffn_out.data(), ffn_out.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
      ASSERT_TRUE(layer_tail(*model, *w, l, T, st, error)) << error;
      ASSERT_EQ(cudaStreamSynchronize(st), cudaSuccess);
      const auto xo = device_read(w->x, rows * K);
      for (size_t r = 0; r < rows; ++r)
        EXPECT_LT(relative_error(ref::hc_post_mix(ffn_out.data() + r * n, mid.data() + r * K, n,
                                                  doubles(ffn_coef.data() + r * 24, 24).data()),
                                 xo.data() + r * K),
                  kRows)
            << "layer " << l << ": FFN write-back";
    }
    ASSERT_TRUE(head_rows(*model, *w, T, st, error)) << error;
    ASSERT_EQ(cudaStreamSynchronize(st), cudaSuccess);
    const auto xs = device_read(w->x, rows * K);
    const auto coef = device_read(w->ffn_coef[1], rows * 24);
    const auto hin = device_read(w->in, rows * n);
    const auto hnorm = device_read(w->in_norm, rows * n);
    const auto logits = device_read(w->logits, rows * 512);
    const auto am = device_read(w->am, rows);
    for (size_t r = 0; r < rows; ++r) {
      EXPECT_LT(relative_error(ref::hc_pre_mix(xs.data() + r * K, n, doubles(coef.data() + r * 24, 24).data()),
                               hin.data() + r * n),
                kRows);
      EXPECT_LT(relative_error(ref::rms_norm(doubles(hin.data() + r * n, n).data(), n, out_norm.data(), 1e-6),
                               hnorm.data() + r * n),
                kRows);
      const ref::Vec xq = ref::q8_1_round(doubles(hnorm.data() + r * n, n));
      ref::Vec want(512);
      for (size_t v = 0; v < 512; ++v) want[v] = ref::q8_0_dot(head.data() + v * 160 * 34, xq.data(), n);
      // A q8_1 code a step off the exact one moves a logit ~1e-4 of the logits' scale.
      EXPECT_LT(relative_error(want, logits.data() + r * 512), 1e-3) << "position " << pos + static_cast<int64_t>(r);
      const float* lr = logits.data() + r * 512;
      EXPECT_EQ(am[r], static_cast<int32_t>(std::max_element(lr, lr + 512) - lr)) << "the argmax of row " << r;
    }
  }
  EXPECT_GE(firm_picks, 4);  // of 6 rows' picks
  // Refusals: a window too long, a half without its tensors, a head without its matrix.
  EXPECT_FALSE(attention_half(*model, *ops, *w, 0, 0, 9, st, error));
  EXPECT_EQ(error, "deepseek41: a layer window of 9 rows");
  cudaFree(model->device_tensors["blk.1.hc_ffn_base.weight"].ptr);
  model->device_tensors.erase("blk.1.hc_ffn_base.weight");
  EXPECT_FALSE(ffn_read(*model, *ops, *w, 1, 1, st, error));
  EXPECT_EQ(error, "deepseek41: layer 1 has no hc_ffn tensors");
  cudaFree(model->device_tensors["output.weight"].ptr);
  model->device_tensors.erase("output.weight");
  EXPECT_FALSE(head_rows(*model, *w, 1, st, error));
  EXPECT_EQ(error, "deepseek41: the model has no output.weight");
  cudaStreamDestroy(st);
  cudaFree(other);
}

}  // namespace
}  // namespace trevik::models::deepseek41
