// The serving side of hy4flash sessions. Batch windows: the rows of several slots in one decode window. Three
// sessions of a small pack of random weights (a window layer with the dense FFN, an indexed
// Engram layer with routed experts) read prompts of different lengths, each past the sliding
// window, then run the same windows alone and as one batch window: every member's picks and
// logits are the bits of its solo window (same kernels over the same rows, each member's own
// caches and history; nothing may differ). Also the batch set made on first use past 8 rows,
// the refusals of a member, and `trevik --serve` with three slots. Then checkpoints: a parked
// conversation resumed on another session through its cells, history and running state.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <fstream>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hostcuda/testing.h"
#include "models/hy4flash/model.h"
#include "models/hy4flash/session.h"
#include "pack/weight_loader.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/engine_run.h"
#include "tests/support/hy4flash/hy4flash_pack.h"
#include "tests/support/hy4flash/load.h"
#include "tests/support/hy4flash/picks.h"
#include "tests/support/hy4flash/serve_ids.h"
#include "tests/support/pipe_client.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::hy4flash {
namespace {

class Hy4Slots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tree_ = new test::TempTree(); }
  // The packs, each written on first use: a case reads one of them.
  enum Pack { kLayers, kOne, kTwo };
  static const std::string& pack(Pack which) {
    std::string& path = paths_[which];
    if (!path.empty()) return path;
    test::Hy4PackSpec h = test::hy4_reference_pack_spec();
    if (which != kLayers) {
      // One routed indexed layer with the Engram rows, for the runs of the engine.
      h.layers = 1;
      h.leading_dense = 0;
      h.window_layers = {false};
      h.engram_layers = {0};
    }
    if (which == kTwo) {
      // Two routed layers, for a split over two cards with an expert layer on each: a window
      // layer, then the indexed Engram layer.
      h.layers = 2;
      h.window_layers = {true, false};
      h.engram_layers = {1};
    }
    const char* names[] = {"layers.trevik", "one.trevik", "two.trevik"};
    const std::string written = tree_->path(names[which]);
    std::string error;
    EXPECT_TRUE(test::write_hy4flash_pack(h, written, error)) << error;
    path = written;
    return path;
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
    for (std::string& p : paths_) p.clear();
  }
  void TearDown() override {
    sessions_.clear();
    model_.reset();
    cards_.reset();
  }
  void load(int slots, bool split = false, bool two = false) {
    cards_ = std::make_unique<testing_support::ScopedCards>(split ? "5090:sm2:8g,5090:sm2:8g" : "5090:sm2:8g");
    model_ = std::make_unique<Hy4Model>();
    model::LoadRequest q;
    q.files = {pack(split || two ? kTwo : kLayers)};
    q.max_context = 1024;
    q.slots = slots;
    q.pool_workers = 1;
    if (split) test::hy4_two_cards(q, core::kGpuModeSplit);
    std::string log;
    const model::Result r = test::hy4_load(*model_, q, sessions_, log);
    ASSERT_EQ(r.code, 0) << r.message << log;
  }
  Session& session(size_t i) { return *static_cast<Session*>(sessions_.at(i).get()); }
  static std::string tokens_text(const std::vector<int32_t>& ids) {
    std::string s;
    for (int32_t t : ids) s += (s.empty() ? "" : ",") + std::to_string(t);
    return s;
  }

  static test::TempTree* tree_;
  static std::string paths_[3];
  std::unique_ptr<testing_support::ScopedCards> cards_;
  std::unique_ptr<Hy4Model> model_;
  model::SessionList sessions_;
};
test::TempTree* Hy4Slots::tree_ = nullptr;
std::string Hy4Slots::paths_[3];

// One member's window: its rows, every row picked, and the logits of every row after it.
struct MemberRun {
  std::vector<int32_t> tokens;
  int64_t position = 0;
  std::vector<int32_t> picks;
  std::vector<float> logits;
  model::DecodeRequest request() {
    picks.assign(tokens.size(), -1);
    model::DecodeRequest d;
    d.tokens = tokens.data();
    d.count = static_cast<int32_t>(tokens.size());
    d.position = position;
    d.picks = picks.data();
    return d;
  }
  void keep_logits(Session& s) {
    const size_t V = static_cast<size_t>(s.hp.n_vocab);
    logits.assign(tokens.size() * V, 0.0f);
    for (size_t r = 0; r < tokens.size(); ++r)
      EXPECT_EQ(s.copy_logits(static_cast<int32_t>(r), logits.data() + r * V).code, 0) << r;
  }
};

// Three sessions at positions 12, 9 and 17 (each past the window of 8; the last past the
// indexer's kept block): windows of 3 + 3 + 2 rows (8 in all: the decode set, no batch set;
// only the last row picked for the middle member), then of 3 + 3 + 3 (9: the 64-row batch set,
// made then). Each batch window repeats the positions of the solo windows
// just run, so both write the same cache cells; the batch's picks and logits are compared bit
// for bit with the solo ones.
TEST_F(Hy4Slots, ThreeSlotsInOneWindowGiveTheirSoloBits) {
  load(3);
  ASSERT_EQ(sessions_.size(), 3u);
  const std::vector<std::vector<int32_t>> prompts = {
      {7, 300, 12, 5, 44, 101, 9, 260, 3, 77, 480, 18},
      {11, 2, 390, 45, 8, 120, 6, 77, 301},
      {400, 3, 3, 19, 250, 61, 7, 300, 12, 5, 44, 101, 9, 260, 33, 2, 90}};
  std::vector<int64_t> at(3);
  for (size_t i = 0; i < 3; ++i) {
    model::PrefillRequest p;
    p.ids = prompts[i].data();
    p.count = static_cast<int32_t>(prompts[i].size());
    p.start = 0;
    p.remaining = p.count;
    const model::Result r = session(i).prefill_chunk(p);
    ASSERT_EQ(r.code, 0) << r.message;
    at[i] = p.count;
  }
  EXPECT_EQ(session(0).batch_rows(), 64);
  EXPECT_FALSE(session(0).batch_graphs());
  EXPECT_TRUE(session(0).batch_ready());
  const Scratch& scratch = *session(0).live.scratch;
  struct Round {
    std::vector<int> rows;
    bool last_only_middle;
    int32_t batch_set_rows;  // the batch set's rows after the window
  };
  const Round rounds[] = {{{3, 3, 2}, true, 0}, {{3, 3, 3}, false, 64}};
  int seed = 0;
  for (const Round& round : rounds) {
    SCOPED_TRACE(testing::Message() << round.rows[0] << "+" << round.rows[1] << "+" << round.rows[2]);
    std::vector<MemberRun> solo(3), batch(3);
    for (size_t i = 0; i < 3; ++i) {
      for (int j = 0; j < round.rows[i]; ++j) solo[i].tokens.push_back((37 * ++seed + 11) % 512);
      solo[i].position = at[i];
      batch[i].tokens = solo[i].tokens;
      batch[i].position = at[i];
    }
    const auto request_of = [&](MemberRun& m, size_t i) {
      model::DecodeRequest d = m.request();
      if (round.last_only_middle && i == 1) {
        d.picks = nullptr;
        d.last_pick = &m.picks.back();
      }
      return d;
    };
    for (size_t i = 0; i < 3; ++i) {
      const model::DecodeRequest d = request_of(solo[i], i);
      const model::Result r = session(i).decode_window(d);
      ASSERT_EQ(r.code, 0) << r.message;
      if (d.picks != nullptr) solo[i].keep_logits(session(i));
      else {
        solo[i].logits.assign(static_cast<size_t>(session(i).hp.n_vocab), 0.0f);
        ASSERT_EQ(session(i).copy_logits(0, solo[i].logits.data()).code, 0);
      }
    }
    std::vector<model::DecodeRequest> windows;
    for (size_t i = 0; i < 3; ++i) windows.push_back(request_of(batch[i], i));
    model::ModelSession* members[3] = {&session(0), &session(1), &session(2)};
    const model::Result r = session(0).decode_batch(members, windows.data(), 3);
    ASSERT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(scratch.batch_set.rows, round.batch_set_rows);
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      if (windows[i].picks != nullptr) batch[i].keep_logits(session(i));
      else {
        batch[i].logits.assign(static_cast<size_t>(session(i).hp.n_vocab), 0.0f);
        ASSERT_EQ(session(i).copy_logits(0, batch[i].logits.data()).code, 0);
        // Only the last row was picked: the member keeps one row of logits.
        EXPECT_EQ(session(i).copy_logits(1, batch[i].logits.data()).code, 2);
        EXPECT_EQ(batch[i].picks.back(), solo[i].picks.back());
        batch[i].picks.front() = solo[i].picks.front();
      }
      EXPECT_EQ(batch[i].picks, solo[i].picks);
      ASSERT_EQ(batch[i].logits.size(), solo[i].logits.size());
      EXPECT_EQ(std::memcmp(batch[i].logits.data(), solo[i].logits.data(), solo[i].logits.size() * 4), 0);
      // The member's history holds its window.
      const Session& s = session(i);
      ASSERT_EQ(s.history.size(), static_cast<size_t>(at[i]) + batch[i].tokens.size());
      EXPECT_TRUE(std::equal(batch[i].tokens.begin(), batch[i].tokens.end(), s.history.begin() + at[i]));
      at[i] += static_cast<int64_t>(batch[i].tokens.size());
    }
    // The window ended: no batch members or mode, the decode set bound again.
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(session(i).batch_members.empty());
      EXPECT_FALSE(session(i).batch_mode);
    }
    EXPECT_EQ(session(0).bound_set, &scratch.decode_set);
  }
}

// A member's refusals, through the driver (which puts the family's name in front): a window
// whose position runs past the member's history, and a member of more than 8 logit rows; a
// member at its history's end is accepted. The batch set when the card is short. `window_rows`
// is the draft length within 1..8.
TEST_F(Hy4Slots, MemberRefusalsAndWindowRows) {
  load(2);
  const std::vector<int32_t> prompt = {7, 300, 12, 5};
  for (size_t i = 0; i < 2; ++i) {
    model::PrefillRequest p;
    p.ids = prompt.data();
    p.count = 4;
    p.remaining = 4;
    ASSERT_EQ(session(i).prefill_chunk(p).code, 0);
  }
  model::ModelSession* members[2] = {&session(0), &session(1)};
  std::vector<int32_t> tokens(9, 44), picks0(9), picks1(9);
  model::DecodeRequest w[2];
  for (int i = 0; i < 2; ++i) {
    w[i].tokens = tokens.data();
    w[i].count = 1;
    w[i].position = 4;
    w[i].picks = i == 0 ? picks0.data() : picks1.data();
  }
  w[1].position = 5;
  model::Result r = session(0).decode_batch(members, w, 2);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.message, "hy4flash: position 5 does not follow the state's 4");
  w[1].position = 4;
  w[1].count = 9;
  r = session(0).decode_batch(members, w, 2);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.message, "hy4flash: a batch member of 9 logit rows (at most 8)");
  w[1].count = 2;
  r = session(0).decode_batch(members, w, 2);
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(session(1).history.size(), 6u);

  // 5 + 4 rows: the batch set. Without an expert tier to free slots from, a refused allocation
  // fails the window at the first attempt (the next allocation would succeed); with the tier the
  // set is made at the second attempt, after the side slots are dropped.
  const Scratch& scratch = *session(0).live.scratch;
  w[0].position = 5;
  w[0].count = 5;
  w[1].position = 6;
  w[1].count = 4;
  std::shared_ptr<core::ExpertTier> parked;
  parked.swap(session(0).live.tier);
  hostcuda::inject_fault(hostcuda::FaultSite::device_alloc, 1);
  r = session(0).decode_batch(members, w, 2);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.message, "hy4flash: out of device memory for 64 rows");
  EXPECT_EQ(scratch.batch_set.rows, 0);
  EXPECT_FALSE(session(0).batch_mode);
  parked.swap(session(0).live.tier);
  hostcuda::inject_fault(hostcuda::FaultSite::device_alloc, 1);
  r = session(0).decode_batch(members, w, 2);
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(scratch.batch_set.rows, 64);
  EXPECT_EQ(session(0).history.size(), 10u);
  EXPECT_EQ(session(1).history.size(), 10u);
  hostcuda::clear_faults();

  Session& s = session(0);
  for (const auto& [length, rows] : {std::pair{0, 1}, {1, 1}, {5, 5}, {8, 8}, {12, 8}}) {
    s.model.draft_length = length;
    EXPECT_EQ(s.window_rows(), rows) << length;
  }
  s.model.draft_length = 0;
}

// A window of `tokens` at `position` with every row picked: its picks, then every row's logits.
std::vector<float> run_window(Session& s, const std::vector<int32_t>& tokens, int64_t position,
                              std::vector<int32_t>& picks) {
  picks.assign(tokens.size(), -1);
  model::DecodeRequest d;
  d.tokens = tokens.data();
  d.count = static_cast<int32_t>(tokens.size());
  d.position = position;
  d.picks = picks.data();
  const model::Result r = s.decode_window(d);
  EXPECT_EQ(r.code, 0) << r.message;
  const size_t V = static_cast<size_t>(s.hp.n_vocab);
  std::vector<float> logits(tokens.size() * V);
  for (size_t row = 0; row < tokens.size(); ++row)
    EXPECT_EQ(s.copy_logits(static_cast<int32_t>(row), logits.data() + row * V).code, 0);
  return logits;
}

// A conversation parked and resumed on another session: session A reads a prompt past the
// sliding window and the indexer's kept block and decodes a window; its running state (the
// window layer's ring, the indexed layer's two rings), its cells (one latent row a position, one
// pooled key a block of 4) and its history are taken out. A then decodes three more rows.
// Session B, which had read another conversation, takes the cells, the history and the running
// state back and decodes the same rows: its picks and logits are A's bits (the same kernels over
// the same cells; nothing may differ).
TEST_F(Hy4Slots, AParkedConversationContinuesAsIfNeverParked) {
  load(2);
  Session& a = session(0);
  Session& b = session(1);
  const std::vector<int32_t> prompt = {7, 300, 12, 5, 44, 101, 9, 260, 3, 77, 480, 18};
  const std::vector<int32_t> other = {400, 3, 3, 19, 250, 61, 7, 300, 12, 5, 44};
  for (auto [s, ids] : {std::pair{&a, &prompt}, {&b, &other}}) {
    model::PrefillRequest p;
    p.ids = ids->data();
    p.count = static_cast<int32_t>(ids->size());
    p.remaining = p.count;
    ASSERT_EQ(s->prefill_chunk(p).code, 0);
  }
  std::vector<int32_t> picks;
  run_window(a, {33, 2}, 12, picks);
  run_window(b, {90}, 11, picks);
  const int64_t N = 14;
  ASSERT_EQ(a.history.size(), size_t(N));

  core::RunningStateRegions regions;
  model::Result r = a.checkpoint(N, true, regions);
  ASSERT_EQ(r.code, 0) << r.message;
  // A window layer's ring of 8 + 256 16-bit cells, and the indexed layer's two rings.
  ASSERT_EQ(regions.main.size(), 3u);
  EXPECT_EQ(regions.main[0].bytes, 264u * 1152);
  EXPECT_EQ(static_cast<int64_t>(regions.device_bytes()), a.state_bytes());
  EXPECT_TRUE(regions.second.segments.empty());
  core::StateBytes image(regions.device_bytes());
  std::string error;
  ASSERT_TRUE(regions.copy_out(image.data(), error)) << error;
  std::vector<model::KvCells> cells;
  r = a.read_cells(cells, N);
  ASSERT_EQ(r.code, 0) << r.message;
  ASSERT_EQ(cells.size(), 1u);
  EXPECT_EQ(cells[0].cells, uint64_t(N));
  EXPECT_EQ(cells[0].compressed_rows, uint64_t(N / 4 + 1));
  EXPECT_EQ(cells[0].parts[0].size(), uint64_t(N) * 1152);
  EXPECT_EQ(cells[0].parts[4].size(), uint64_t(N / 4 + 1) * 256);
  EXPECT_EQ(a.cells_bytes(N), static_cast<int64_t>(cells[0].parts[0].size() + cells[0].parts[4].size()));
  const std::vector<int32_t> history = a.history;

  const std::vector<int32_t> next = {61, 7, 250};
  std::vector<int32_t> want_picks, got_picks;
  const std::vector<float> want = run_window(a, next, N, want_picks);

  ASSERT_EQ(b.write_cells(cells, N).code, 0);
  ASSERT_EQ(b.set_history(history.data(), N).code, 0);
  core::RunningStateRegions into;
  ASSERT_EQ(b.checkpoint(N, false, into).code, 0);
  ASSERT_EQ(into.device_bytes(), image.size());
  ASSERT_TRUE(into.copy_in(image.data(), error)) << error;
  ASSERT_EQ(b.restore(N, image).code, 0);
  const std::vector<float> got = run_window(b, next, N, got_picks);
  EXPECT_EQ(got_picks, want_picks);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * 4), 0);
}

// The checkpoint's and the cells' refusals and edge cases, and `cells_bytes` in each cache form.
TEST_F(Hy4Slots, CheckpointAndCellsRefusals) {
  load(1);
  Session& s = session(0);
  core::RunningStateRegions regions;
  // No window has run: nothing in the rings to take.
  EXPECT_EQ(s.checkpoint(0, true, regions).message, "hy4flash: dormant slot has no running state");
  // A size query describes the regions all the same, with the drafter state set up first as
  // for a running session: a checkpoint of the slot is then taken.
  EXPECT_EQ(s.checkpoint(0, false, regions).code, 0);
  EXPECT_EQ(static_cast<int64_t>(regions.device_bytes()), s.state_bytes());
  EXPECT_TRUE(s.drafter_ready);
  EXPECT_EQ(s.checkpoint(0, true, regions).code, 0);
  std::vector<int32_t> picks;
  run_window(s, {7, 300, 12}, 0, picks);
  EXPECT_EQ(s.checkpoint(-1, true, regions).message, "hy4flash: negative checkpoint position");
  EXPECT_EQ(s.restore(-1, {}).message, "hy4flash: negative restored position");
  // The rings keep 256 rows past the window: a checkpoint 256 positions behind the history's
  // end is still whole, one 257 behind is not.
  std::vector<int32_t> ids(300, 5);
  ASSERT_EQ(s.set_history(ids.data(), 300).code, 0);
  EXPECT_EQ(s.checkpoint(44, true, regions).code, 0);
  EXPECT_EQ(s.checkpoint(43, true, regions).message,
            "hy4flash: the rings have moved on more than 256 positions past the checkpoint");
  EXPECT_EQ(s.checkpoint(301, true, regions).message, "hy4flash: a checkpoint past the session's position");
  ASSERT_EQ(s.restore(3, {}).code, 0);
  EXPECT_EQ(s.history, (std::vector<int32_t>{5, 5, 5}));

  std::vector<model::KvCells> cells;
  EXPECT_EQ(s.read_cells(cells, s.kv_positions + 1).message, "hy4flash: positions that were never run");
  ASSERT_EQ(s.read_cells(cells, 0).code, 0);
  ASSERT_EQ(cells.size(), 1u);
  EXPECT_EQ(cells[0].parts[0].size(), 0u);
  EXPECT_EQ(cells[0].parts[4].size(), 256u);  // room for one pooled key
  ASSERT_EQ(s.read_cells(cells, 3).code, 0);
  EXPECT_EQ(s.write_cells(cells, s.max_context() + 1).message, "hy4flash: positions past the context");
  EXPECT_EQ(s.write_cells({}, 3).message, "hy4flash: a parked conversation has other caches");
  std::vector<model::KvCells> other(1);
  other[0].layer = 1;  // FP8 cells for a model of 16-bit ones
  other[0].cells = 3;
  other[0].word3 = 1;
  other[0].word4 = 128;
  other[0].compressed_rows = 1;
  other[0].parts[0].copy_from(cells[0].parts[0]);
  other[0].parts[4].copy_from(cells[0].parts[4]);
  EXPECT_EQ(s.write_cells(other, 3).message, "hy4flash: a parked conversation has other caches");
  EXPECT_EQ(s.write_cells(cells, 4).message, "hy4flash: a parked conversation has other caches");
  EXPECT_EQ(s.write_cells(cells, 3).code, 0);
  EXPECT_EQ(s.set_history(nullptr, 3).message, "hy4flash: invalid history");
  EXPECT_EQ(s.set_history(ids.data(), -1).message, "hy4flash: invalid history");
  ASSERT_EQ(s.set_history(nullptr, 0).code, 0);
  EXPECT_TRUE(s.history.empty());

  // One indexed layer: 16-bit cells 10 x 1152 bytes and two pooled keys' room, FP8 cells of 656
  // bytes, 32-bit cells twice the 16-bit figure.
  EXPECT_EQ(s.cells_bytes(10), 11520 + 512 + 256);
  s.model.kv_fp8 = true;
  EXPECT_EQ(s.cells_bytes(10), 6560 + 512 + 256);
  s.model.kv_fp8 = false;
  s.model.kv_f32 = true;
  EXPECT_EQ(s.cells_bytes(10), 2 * (11520 + 512) + 512);
  s.model.kv_f32 = false;
}

// The split pipeline on a pack of two routed layers split over two cards (the window layer on
// the first, the indexed layer and the head on the second). Two groups, A of sessions 0 and 1 and B of session 2, run
// their windows as one batch window each (the reference), then again at the same positions as
// pipelined windows with B's stage 0 between A's two stages: A's stage 1 reads the streams its
// stage 0 left in the leader's own pinned buffer, not the card's shared rows that B's stage 0
// wrote over. The picks and logits are the batch windows' bits (the same kernels in the same
// order). Windows of 3 + 2 and 3 rows share the first card's decode set; then 5 + 4 rows (the
// batch sets) grow the hand-off buffers. Also the readiness rule and the stage's refusals.
TEST_F(Hy4Slots, PipelinedWindowsGiveTheBatchWindowsBits) {
  load(3, true);
  ASSERT_TRUE(session(0).split);
  ASSERT_EQ(session(0).split_layer, 1);
  const std::vector<std::vector<int32_t>> prompts = {{7, 300, 12, 5, 44, 101, 9, 260, 3}, {11, 2, 390, 45, 8}, {400, 3, 3}};
  std::vector<int64_t> at(3);
  // A split model reads its prompts in decode windows.
  for (size_t i = 0; i < 3; ++i) {
    model::DecodeRequest d;
    d.tokens = prompts[i].data();
    d.count = static_cast<int32_t>(prompts[i].size());
    const model::Result r = session(i).decode_window(d);
    ASSERT_EQ(r.code, 0) << r.message;
    at[i] = d.count;
  }
  // Ready once the caches back 8 positions past the history.
  Session& lead = session(0);
  ASSERT_EQ(lead.back_positions(at[0] + 7).code, 0);
  EXPECT_FALSE(lead.pipeline_ready());
  ASSERT_EQ(lead.back_positions(at[0] + 8).code, 0);
  EXPECT_TRUE(lead.pipeline_ready());
  EXPECT_TRUE(lead.can_pipeline());
  for (size_t i = 0; i < 3; ++i) ASSERT_EQ(session(i).back_positions(at[i] + 16).code, 0);

  struct Round {
    std::vector<int> rows;  // sessions 0, 1 (group A) and 2 (group B)
  };
  const Round rounds[] = {{{3, 2, 3}}, {{5, 4, 4}}};
  int seed = 0;
  for (const Round& round : rounds) {
    SCOPED_TRACE(testing::Message() << round.rows[0] << "+" << round.rows[1] << ", " << round.rows[2]);
    std::vector<MemberRun> batch(3), piped(3);
    for (size_t i = 0; i < 3; ++i) {
      for (int j = 0; j < round.rows[i]; ++j) batch[i].tokens.push_back((41 * ++seed + 5) % 512);
      batch[i].position = piped[i].position = at[i];
      piped[i].tokens = batch[i].tokens;
    }
    model::ModelSession* a[2] = {&session(0), &session(1)};
    model::ModelSession* b[1] = {&session(2)};
    model::DecodeRequest wa[2] = {piped[0].request(), piped[1].request()};
    model::DecodeRequest wb[1] = {piped[2].request()};
    model::Result r = session(0).pipeline_batch(a, wa, 2);
    ASSERT_EQ(r.code, 0) << r.message;
    r = session(2).pipeline_batch(b, wb, 1);
    ASSERT_EQ(r.code, 0) << r.message;
    r = session(0).pipeline_stage1(a, wa, 2);
    ASSERT_EQ(r.code, 0) << r.message;
    r = session(2).pipeline_stage1(b, wb, 1);
    ASSERT_EQ(r.code, 0) << r.message;
    for (size_t i = 0; i < 3; ++i) piped[i].keep_logits(session(i));
    // The hand-off buffer not read last holds an earlier window's streams.
    {
      model::DecodeRequest wa[2] = {batch[0].request(), batch[1].request()};
      model::DecodeRequest wb[1] = {batch[2].request()};
      ASSERT_EQ(session(0).decode_batch(a, wa, 2).code, 0);
      ASSERT_EQ(session(2).decode_batch(b, wb, 1).code, 0);
      for (size_t i = 0; i < 3; ++i) batch[i].keep_logits(session(i));
    }
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(piped[i].picks, batch[i].picks);
      ASSERT_EQ(piped[i].logits.size(), batch[i].logits.size());
      EXPECT_EQ(std::memcmp(piped[i].logits.data(), batch[i].logits.data(), batch[i].logits.size() * 4), 0);
      EXPECT_EQ(session(i).cur_part, 0);
      at[i] += round.rows[i];
    }
    // The buffers grew for the prompt's 8-row windows, then for the 9-row one.
    EXPECT_EQ(lead.handoff_capacity, int64_t{256} * 4 * std::max(8, round.rows[0] + round.rows[1]));
  }
  int device = -1;
  cudaGetDevice(&device);
  EXPECT_EQ(device, 0);

  // A member at its history's end whose rows end at the backed positions is taken; one row more
  // is refused, as is a session whose positions were released.
  model::ModelSession* pair[2] = {&session(0), &session(1)};
  MemberRun m0, m1;
  m0.tokens = {3};
  m0.position = at[0];
  m1.position = at[1];
  m1.tokens.assign(static_cast<size_t>(session(1).kv_positions - at[1] + 1), 9);
  model::DecodeRequest w[2] = {m0.request(), m1.request()};
  model::Result r = session(0).pipeline_batch(pair, w, 2);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.message, "hy4flash: position exceeds backed cache in stage 0");
  session(1).release_positions(0);
  r = session(0).pipeline_batch(pair, w, 2);
  EXPECT_EQ(r.message, "hy4flash: session not ready for split pipeline stage 0");
  m1.tokens.pop_back();
  ASSERT_EQ(session(1).set_history(nullptr, 0).code, 0);
}

// A prompt on the model split over two cards: the chunk's rows cross to the second card at the
// split layer, each card's prompt set and prompt MoE serve its layers, and the next window's
// logits are the one-card model's bits (the same kernels in the same order on cards of one kind).
// A picture block likewise.
TEST_F(Hy4Slots, SplitPromptsGiveTheOneCardBits) {
  const std::vector<int32_t> prompt = {7, 300, 12, 5, 44, 101, 9, 260, 3, 77, 480, 18};
  std::vector<std::vector<float>> runs;
  for (const bool split : {false, true}) {
    SCOPED_TRACE(split);
    sessions_.clear();
    model_.reset();
    cards_.reset();
    load(1, split, true);
    Session& s = session(0);
    ASSERT_EQ(s.split, split);
    model::PrefillRequest p;
    p.ids = prompt.data();
    p.count = 11;
    p.remaining = 11;
    model::Result r = s.prefill_chunk(p);
    ASSERT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(s.cur_part, 0);
    std::vector<float> rows(size_t(4) * s.hp.n_embd);
    for (int k = 0; k < 4; ++k) ASSERT_TRUE(s.model.embedding_row(prompt[size_t(k)], rows.data() + k * s.hp.n_embd));
    r = s.prefill_embeddings(rows.data(), 4, 11, {2, 2});
    ASSERT_EQ(r.code, 0) << r.message;
    std::vector<int32_t> picks;
    runs.push_back(run_window(s, {prompt.back(), 33}, 15, picks));
  }
  ASSERT_EQ(runs[0].size(), runs[1].size());
  EXPECT_EQ(std::memcmp(runs[0].data(), runs[1].data(), runs[0].size() * 4), 0);
}

// `trevik --serve` keeps a checkpoint of each prompt: a second request that extends the first
// one's prompt goes back to the shared prefix through the session's checkpoint and restore (on
// the slot that read it: the rings' own bytes come back; their copy to another session is held
// above) and reads only the rest; its ids are the ones a fresh server prints for the whole
// prompt.
TEST_F(Hy4Slots, ServeReusesAPromptsCheckpoint) {
  const std::string first = "7,300,12,5,44,101,9,260,3,77,480,18,5,6,7,8,9,10,11,12";
  const std::string second = first + ",1,2,3";
  setenv("TREVIK_HOST_GPUS", "5090:sm2:8g", 1);
  const auto serve = [&](const std::vector<std::string>& prompts, std::vector<int32_t>& ids, std::string& reused) {
    test::PipeClient engine;
    ASSERT_TRUE(engine.start({TREVIK_ENGINE_BIN, "--serve", "--model", pack(kLayers), "--max-running", "1", "--eos-ids", "511",
                              "--max-context", "1024", "--pool-workers", "1"},
                             tree_->path("reuse.err")));
    ASSERT_FALSE(engine.read_through("READY").empty()) << engine.err();
    for (const std::string& p : prompts) {
      engine.send("GEN 4 temperature=0 " + p + "\n");
      ids.clear();
      std::string line;
      while (engine.read_line(line)) {
        ASSERT_NE(line.rfind("ERR ", 0), 0u) << line << engine.err();
        if (line.rfind("T ", 0) == 0) ids.push_back(std::stoi(line.substr(2)));
        if (line.rfind("REUSED ", 0) == 0) reused = line;
        if (line.rfind("DONE ", 0) == 0) break;
      }
    }
    engine.send("QUIT\n");
    engine.close_input();
    EXPECT_EQ(engine.wait(), 0) << engine.err();
  };
  std::vector<int32_t> resumed, fresh;
  std::string reused, none;
  serve({first, second}, resumed, reused);
  serve({second}, fresh, none);
  unsetenv("TREVIK_HOST_GPUS");
  // The first prompt's checkpoint lies at its 19th position (its last id is read with the window).
  EXPECT_EQ(reused, "REUSED 19");
  EXPECT_EQ(none, "REUSED 0");
  ASSERT_EQ(fresh.size(), 4u);
  EXPECT_EQ(resumed, fresh);
}

// `trevik --serve` with three slots: three BGEN requests at once (their prompts read one after
// another, the first id drawn then) decode in shared batch windows, and each slot prints the ids
// that one slot alone prints for its prompt (GEN, greedy); every id follows the CPU reference.
TEST_F(Hy4Slots, ThreeServeSlotsPrintTheirOneSlotIds) {
  const std::vector<std::vector<int32_t>> prompts = {
      {7, 300, 12, 5, 44, 101, 9, 260, 3, 77, 480, 18}, {11, 2, 390, 45, 8, 120, 6, 77, 301}, {400, 3, 3, 19, 250}};
  const auto alone = test::hy4_serve_ids(pack(kOne), "5090:sm2:8g", 1, {}, prompts, 4, tree_->path("serve1.err"));
  const auto together = test::hy4_serve_ids(pack(kOne), "5090:sm2:8g", 3, {}, prompts, 4, tree_->path("serve3.err"));
  for (size_t k = 0; k < prompts.size(); ++k) {
    EXPECT_EQ(alone[k].size(), 4u) << k;
    EXPECT_EQ(together[k], alone[k]) << k;
    test::hy4_ids_follow_reference(pack(kOne), prompts[k], together[k]);
  }
}

// The same on the two-layer pack split over two cards: the server reads the prompts on both
// cards and runs the three slots' windows as split pipeline stages; each slot prints the ids of
// one slot on one card, which follow the CPU reference.
TEST_F(Hy4Slots, SplitServeSlotsPrintTheOneCardIds) {
  const std::vector<std::vector<int32_t>> prompts = {
      {7, 300, 12, 5, 44, 101, 9, 260, 3, 77, 480, 18}, {11, 2, 390, 45, 8, 120, 6, 77, 301}, {400, 3, 3, 19, 250}};
  const auto alone = test::hy4_serve_ids(pack(kTwo), "5090:sm2:8g", 1, {}, prompts, 4, tree_->path("one_card.err"));
  const auto split = test::hy4_serve_ids(pack(kTwo), "5090:sm2:8g,5090:sm2:8g", 3, {"--gpu-mode", "split", "--gpu", "0,1"}, prompts, 4,
                               tree_->path("split.err"));
  for (size_t k = 0; k < prompts.size(); ++k) {
    EXPECT_EQ(alone[k].size(), 4u) << k;
    EXPECT_EQ(split[k], alone[k]) << k;
    test::hy4_ids_follow_reference(pack(kTwo), prompts[k], split[k]);
  }
}

}  // namespace
}  // namespace trevik::models::hy4flash

namespace trevik::models::hy4flash {
namespace {

// Three slots on the width-2048 pack with a one-layer drafter: BGEN requests with drafting on
// decode in shared batch windows, each member's drafter reading its own tapped rows (and each
// member's drafted positions taking their Engram rows from its own prefetch), and print the ids
// of one slot with no drafter (GEN, --spec 0), which follow the CPU reference.
TEST_F(Hy4Slots, DraftingServeSlotsPrintTheIdsWithoutDrafts) {
  const test::Hy4PackSpec h = test::hy4_drafter_pack_spec();
  const std::string pack = tree_->path("drafter.trevik");
  std::string error;
  ASSERT_TRUE(test::write_hy4flash_pack(h, pack, error)) << error;
  const std::vector<std::vector<int32_t>> prompts = {{7, 300, 12, 5}, {11, 2, 390}, {44, 101, 9}};
  const auto alone = test::hy4_serve_ids(pack, "5090:sm2:8g", 1, {"--spec", "0"}, prompts, 3, tree_->path("plain.err"));
  const auto drafted = test::hy4_serve_ids(pack, "5090:sm2:8g", 3, {"--spec", "4"}, prompts, 3, tree_->path("drafted.err"));
  for (size_t k = 0; k < prompts.size(); ++k) {
    EXPECT_EQ(alone[k].size(), 3u) << k;
    EXPECT_EQ(drafted[k], alone[k]) << k;
    test::hy4_ids_follow_reference(pack, prompts[k], drafted[k]);
  }
  // Each slot's request line counts the drafts its windows verified ("drafts accepted A of B").
  std::ifstream in(tree_->path("drafted.err"));
  int requests = 0;
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("drafts accepted ");
    if (at == std::string::npos) continue;
    ++requests;
    const size_t of = line.find(" of ", at);
    ASSERT_NE(of, std::string::npos) << line;
    EXPECT_GT(std::stoi(line.substr(of + 4)), 0) << line;
  }
  EXPECT_EQ(requests, 3);
}

// On an integrated card (device memory that is the host's): a prompt, a window, the
// conversation parked through its cells, history and running state and resumed on the other
// session, and its next window give the discrete card's picks and logits bit for bit (the same
// kernels; the integrated card only adds waits after its copies).
TEST_F(Hy4Slots, AnIntegratedCardGivesTheDiscreteCardsBits) {
  const std::vector<int32_t> prompt = {7, 300, 12, 5, 44, 101, 9, 260, 3, 77, 480};
  std::vector<std::vector<float>> runs;
  std::vector<std::vector<int32_t>> picked;
  for (const char* card : {"5090:sm2:8g", "5090:sm2:8g:integrated"}) {
    SCOPED_TRACE(card);
    sessions_.clear();
    model_.reset();
    cards_ = std::make_unique<testing_support::ScopedCards>(card);
    model_ = std::make_unique<Hy4Model>();
    model::LoadRequest q;
    q.files = {pack(kLayers)};
    q.max_context = 1024;
    q.slots = 2;
    q.pool_workers = 1;
    std::string log;
    const model::Result loaded = test::hy4_load(*model_, q, sessions_, log);
    ASSERT_EQ(loaded.code, 0) << loaded.message << log;
    Session& a = session(0);
    Session& b = session(1);
    model::PrefillRequest p;
    p.ids = prompt.data();
    p.count = static_cast<int32_t>(prompt.size());
    p.remaining = p.count;
    ASSERT_EQ(a.prefill_chunk(p).code, 0);
    std::vector<int32_t> picks;
    run_window(a, {18, 33}, 11, picks);
    picked.push_back(picks);
    const int64_t N = 13;
    core::RunningStateRegions regions;
    ASSERT_EQ(a.checkpoint(N, true, regions).code, 0);
    core::StateBytes image(regions.device_bytes());
    std::string error;
    ASSERT_TRUE(regions.copy_out(image.data(), error)) << error;
    std::vector<model::KvCells> cells;
    ASSERT_EQ(a.read_cells(cells, N).code, 0);
    ASSERT_EQ(b.write_cells(cells, N).code, 0);
    ASSERT_EQ(b.set_history(a.history.data(), N).code, 0);
    core::RunningStateRegions into;
    ASSERT_EQ(b.checkpoint(N, false, into).code, 0);
    ASSERT_TRUE(into.copy_in(image.data(), error)) << error;
    ASSERT_EQ(b.restore(N, image).code, 0);
    runs.push_back(run_window(b, {61, 7, 250}, N, picks));
    picked.push_back(picks);
  }
  EXPECT_EQ(picked[0], picked[2]);
  EXPECT_EQ(picked[1], picked[3]);
  ASSERT_EQ(runs[0].size(), runs[1].size());
  EXPECT_EQ(std::memcmp(runs[0].data(), runs[1].data(), runs[0].size() * 4), 0);
}

}  // namespace
}  // namespace trevik::models::hy4flash
