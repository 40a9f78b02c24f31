// The DFlash 2 session drafter: the state's valid range, ring backing limits, checkpoints, cells
// and declined blocks on a loaded drafter (window 1024: rings of 1088 rows); and `trevik generate
// --spec 8` and `trevik --serve --spec 8` on a random pack carrying the drafter, printing the
// reference's greedy ids (drafts change none) with the blocks in the draft log.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "model/loaded_model.h"
#include "model/session_args.h"
#include "models/inkling2/adapter.h"
#include "models/inkling2/dflash2_state.h"
#include "models/inkling2/drafter.h"
#include "models/inkling2/session.h"
#include "tests/models_inkling2/dflash2_pack.h"
#include "tests/models_inkling2/drafter_test_util.h"
#include "tests/models_inkling2/engine_rows.h"
#include "tests/models_inkling2/session_drafts.h"
#include "tests/models_inkling2/zero_dflash2.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/engine_run.h"
#include "tests/support/held_stream.h"
#include "tests/support/inkling2/reference.h"
#include "tests/support/inkling2/start.h"
#include "tests/support/pipe_client.h"
#include "tests/support/temp_tree.h"

// A named namespace: this file shares a compile batch with the other tests of the folder.
namespace trevik::models::inkling2::dflash2_drafter {


class Dflash2Drafter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tree_ = new test::TempTree(); }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
    pack_.clear();
  }
  void TearDown() override { draft_vocab_option().clear(); }

 public:
  static test::TempTree* tree_;
  static std::string pack_;
};
test::TempTree* Dflash2Drafter::tree_ = nullptr;
std::string Dflash2Drafter::pack_;

// A drafter of window 1024 (rings of 1088 rows) read from a pack of zero weights, unbound: the
// state's bookkeeping needs no block.
TEST_F(Dflash2Drafter, StateRangesRingsCheckpointsAndCells) {
  testing_support::ScopedCards cards("5090");
  InklingPack pack;
  std::unique_ptr<Df2Model> model;
  ASSERT_NO_FATAL_FAILURE(drafter_test::load_zero_dflash2(tree_->path("state.trevik"), 512, 1024, pack, model));
  std::string error;

  Df2State s;
  ASSERT_TRUE(s.create(model.get(), 6, 8192, 4, nullptr, error)) << error;
  ASSERT_EQ(s.capacity(), 1088);
  EXPECT_EQ(s.feature_rows(), 8);  // at least 8 rows a plane
  // Visits 1, 3 and 4 feed planes 0, 1, 2; the final state (visit 6) is plane 3, asked of nobody.
  const std::vector<int32_t> planes = {-1, -1, 0, -1, 1, 2, -1, -1};  // visits -1 .. 6
  for (int32_t v = -1; v <= 6; ++v) EXPECT_EQ(s.target_layer(v), planes[static_cast<size_t>(v + 1)]) << v;

  // Backing: n + 8 rows up to the capacity; a trim keeps at least 9; room once fully backed is
  // every position.
  EXPECT_EQ(s.backed(), 0);
  EXPECT_GT(s.bytes_for(100), 0u);
  ASSERT_TRUE(s.grow(100, error)) << error;
  EXPECT_GE(s.backed(), 108);
  EXPECT_EQ(s.bytes_for(100), 0u);
  ASSERT_TRUE(s.grow(5000, error)) << error;
  EXPECT_EQ(s.backed(), 1088);
  EXPECT_EQ(s.room(), 8192 + 8);
  EXPECT_EQ(s.bytes_for(1 << 20), 0u);
  EXPECT_GE(s.device_bytes(), 2u * 1088 * 2048);
  s.trim(0);
  EXPECT_GE(s.backed(), 9);
  EXPECT_LT(s.backed(), 1088);
  EXPECT_EQ(s.room(), s.backed());
  ASSERT_TRUE(s.grow(5000, error)) << error;
  EXPECT_TRUE(s.all_valid());
  EXPECT_FALSE(s.any_pending());

  // The valid range.
  struct Mark {
    int64_t p;
    int32_t n;
    int64_t start, end;
  };
  for (const Mark& m : {Mark{0, 5, 0, 5},
                        {5, 3, 0, 8},
                        {100, 4, 100, 104},
                        {0, 2000, 912, 2000},
                        {2000, 10, 922, 2010},
                        {1990, 5, 922, 1995}}) {
    s.mark_rows(m.p, m.n);
    EXPECT_EQ(s.valid_start(), m.start) << m.p << " " << m.n;
    EXPECT_EQ(s.valid_end(), m.end) << m.p << " " << m.n;
  }
  s.mark_rows(3000, 0);  // nothing taken
  EXPECT_EQ(s.valid_end(), 1995);

  // Blocks that cannot run draft nothing: position 0, no count, position - 1 outside the range.
  s.forget();
  s.mark_rows(0, 100);
  for (const auto& [position, count] : {std::pair<int64_t, int32_t>{0, 7}, {50, 0}, {102, 7}, {101, 7}}) {
    const model::Result r = s.draft_block(5, position, count, nullptr);
    EXPECT_EQ(r.code, 0) << position;
    EXPECT_EQ(s.drafted(), 0) << position;
  }
  int32_t n = -1;
  EXPECT_EQ(s.draft_end(nullptr, nullptr, 7, &n, nullptr).code, 0);
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(s.eligible(100, 12));
  EXPECT_TRUE(s.eligible(1, 1));

  // A checkpoint at 50 with [10, 60): its header {50, 40}; a restore at 50 keeps the 40 rows, at
  // 51 (another position's header) none, and so without a header.
  s.forget();
  s.mark_rows(10, 50);
  ASSERT_EQ(s.valid_start(), 10);
  ASSERT_EQ(s.valid_end(), 60);
  std::vector<core::StateSegment> regions;
  std::vector<uint8_t> header;
  s.checkpoint(50, true, header, regions);
  const auto words = [](const std::vector<uint8_t>& h) {
    std::vector<int64_t> w(h.size() / 8);
    std::memcpy(w.data(), h.data(), w.size() * 8);
    return w;
  };
  EXPECT_EQ(words(header), (std::vector<int64_t>{50, 40}));
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions[0].device, s.rings()[0].k);
  EXPECT_EQ(regions[1].device, s.rings()[0].v);
  EXPECT_EQ(regions[0].bytes, 58u * 2048);
  EXPECT_EQ(s.checkpoint_bytes(), Df2State::kHeaderBytes + 1088u * 4096);
  EXPECT_TRUE(s.restore(50, header.data()));
  EXPECT_EQ(s.valid_start(), 10);
  EXPECT_EQ(s.valid_end(), 50);
  EXPECT_FALSE(s.restore(51, header.data()));
  EXPECT_EQ(s.valid_start(), 51);
  EXPECT_EQ(s.valid_end(), 51);
  EXPECT_FALSE(s.restore(50, nullptr));
  EXPECT_EQ(s.valid_start(), 50);
  EXPECT_EQ(s.valid_end(), 50);
  // A header naming more rows than the rings keep (or fewer than none) is refused.
  for (const int64_t rows : {int64_t{1025}, int64_t{-1}}) {
    std::vector<uint8_t> bad = header;
    std::memcpy(bad.data() + 8, &rows, 8);
    EXPECT_FALSE(s.restore(50, bad.data())) << rows;
    EXPECT_EQ(s.valid_start(), 50) << rows;
  }
  // The header is the image's, not the state's: the oldest of ten checkpoints keeps its context.
  s.mark_rows(0, 100);
  std::vector<std::vector<uint8_t>> headers(10);
  for (int64_t i = 0; i < 10; ++i) {
    std::vector<core::StateSegment> more;
    s.checkpoint(10 + 9 * i, true, headers[static_cast<size_t>(i)], more);
  }
  EXPECT_TRUE(s.restore(10, headers[0].data()));
  EXPECT_EQ(s.valid_start(), 0);
  EXPECT_EQ(s.valid_end(), 10);
  // Without context (a restore's or a size query's regions) the header is zero, which names no
  // position but 0; a far checkpoint's rings are capped at the capacity.
  s.mark_rows(0, 3000);
  regions.clear();
  header.clear();
  s.checkpoint(2990, false, header, regions);
  EXPECT_EQ(regions[0].bytes, 1088u * 2048);
  EXPECT_EQ(words(header), (std::vector<int64_t>{0, 0}));
  EXPECT_FALSE(s.restore(2990, header.data()));
  EXPECT_EQ(s.valid_start(), 2990);
  EXPECT_EQ(s.valid_end(), 2990);
  // A checkpoint past the context the rings hold keeps none of it, and restores so.
  header.clear();
  s.checkpoint(3100, true, header, regions);
  EXPECT_EQ(words(header), (std::vector<int64_t>{3100, 0}));
  EXPECT_TRUE(s.restore(3100, header.data()));
  EXPECT_EQ(s.valid_start(), 3100);
  EXPECT_EQ(s.valid_end(), 3100);

  // Cells: no records of their own; a load empties the range at its position.
  s.mark_rows(0, 300);
  EXPECT_FALSE(s.load_cells(2, 2, -1, nullptr));
  EXPECT_FALSE(s.load_cells(3, 2, 200, nullptr));  // a record left for the drafter
  EXPECT_EQ(s.valid_end(), 300);                   // a refused load changes nothing
  EXPECT_TRUE(s.load_cells(2, 2, 200, nullptr));
  EXPECT_EQ(s.valid_start(), 200);
  EXPECT_EQ(s.valid_end(), 200);
  EXPECT_TRUE(s.read_back_cells(200, nullptr));
  EXPECT_FALSE(s.read_back_cells(-1, nullptr));
  s.trim(0);
  ASSERT_LT(s.backed(), 1050);
  EXPECT_FALSE(s.load_cells(0, 0, 1050, nullptr));  // past the backed rings
  EXPECT_FALSE(s.read_back_cells(1050, nullptr));

  // The session drafter forwards every call to the state.
  DsparkWeights weights;
  weights.dflash2 = std::move(model);
  {
    Drafter d;
    ASSERT_TRUE(d.create(&weights, pack.geometry, 8192, 4, error)) << error;
    ASSERT_NE(d.dflash2(), nullptr);
    EXPECT_TRUE(d.active());
    EXPECT_EQ(d.target_layer(3), 1);
    EXPECT_EQ(d.target_layer(6), -1);
    d.mark_dirty(0, 5);
    d.mark_dirty(5, 3);
    EXPECT_EQ(d.ring_lo(), 0);
    EXPECT_EQ(d.ring_hi(), 8);
    EXPECT_EQ(d.checkpoint_bytes(), 16u + 1088u * 4096);
    ASSERT_TRUE(d.draft_block(5, 0, 7, nullptr).ok());
    EXPECT_EQ(d.pending_rows(), 0);
  }
  // Without a model the state does nothing and refuses drafts.
  Df2State none;
  ASSERT_TRUE(none.create(nullptr, 6, 8192, 4, nullptr, error));
  EXPECT_FALSE(none.active());
  none.mark_rows(0, 5);
  EXPECT_EQ(none.valid_end(), 0);
  const model::Result refused = none.draft_block(5, 4, 7, nullptr);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.message, "inkling2: the pack has no drafter");
}

// ---- end to end ---------------------------------------------------------------------------------

constexpr int32_t kVocab = 512;
// Its undrafted greedy ids are 77, 77, 300, 77, which the block after the first drafts otherwise
// (undrafted_ids checks that it does).
const std::vector<int32_t> kPrompt = {400, 12, 99, 7};

// The random drafter pack (test::copy_df2_random_pack), copied once for the suite.
std::string drafter_pack_path();

// Each id against the logits of the reference that followed the windows the undrafted ids came
// from (`followed`, within testing_rows::kLogitBound of the windows' logits): every id is the
// reference's best, its best two logits more than ten times that bound apart.
void expect_reference_ids(const std::vector<std::vector<double>>& followed, const std::vector<int32_t>& ids,
                          const char* what) {
  ASSERT_EQ(followed.size(), ids.size()) << what;
  for (size_t i = 0; i < ids.size(); ++i)
    testing_rows::expect_pick(followed[i], ids[i], std::string(what) + ": id " + std::to_string(i));
}

std::string drafter_pack_path() {
  if (Dflash2Drafter::pack_.empty()) {
    const std::string path = Dflash2Drafter::tree_->path("dflash2.trevik");
    std::string error;
    EXPECT_TRUE(test::copy_df2_random_pack(path, error, kVocab)) << error;
    Dflash2Drafter::pack_ = path;
  }
  return Dflash2Drafter::pack_;
}

std::string joined(const std::vector<int32_t>& ids) {
  std::string s;
  for (int32_t t : ids) s += (s.empty() ? "" : ",") + std::to_string(t);
  return s;
}

// Two sessions of one started model: each session's drafts after its own window, after a batch
// window of both (whose intake takes each session's rows at their offset in the batch: the drafts
// after it are those after the session's own window at that position), and through a batch draft
// (each session's own block, one stale session drafting nothing). Session a holds the prompt as
// the undrafted ids' part read it (a window at position 0 whose pick was `pa`, then the windows
// of that part from position 4 on, which the batch window at 4 reads over again).
// `resumed_next`: a's id at 5 after its parked image was resumed.
void sessions_draft_alone_and_in_a_batch(Session& a, Session& b, int32_t pa, int32_t& resumed_next) {
  ASSERT_NE(a.drafter().dflash2(), nullptr);
  const auto window = [](Session& s, const std::vector<int32_t>& tokens, int64_t position) {
    int32_t pick = -1;
    model::DecodeRequest w;
    w.tokens = tokens.data();
    w.count = static_cast<int32_t>(tokens.size());
    w.position = position;
    w.last_pick = &pick;
    EXPECT_TRUE(s.decode_window(w).ok());
    return pick;
  };
  const auto drafts = drafter_test::drafts_of;
  const auto take = drafter_test::taken_drafts;
  const std::vector<int32_t> other = {9, 250, 33, 480, 71};
  const int32_t pb = window(b, other, 0);
  EXPECT_EQ(b.drafter().ring_hi(), 5);
  // Session b's own window at 5, its drafts at 6.
  const int32_t pb_solo = window(b, {pb}, 5);
  const std::vector<int32_t> solo_b = drafts(b, pb_solo, 6);
  // The context key and value of position 5 in b's rings.
  const auto row5 = [&] {
    const Df2Ring& ring = b.drafter().dflash2()->rings()[0];
    std::vector<uint8_t> bytes(2 * 2048);
    EXPECT_EQ(
        cudaMemcpy(bytes.data(), static_cast<uint8_t*>(ring.k) + 5 * 2048, 2048, cudaMemcpyDeviceToHost),
        cudaSuccess);
    EXPECT_EQ(cudaMemcpy(bytes.data() + 2048, static_cast<uint8_t*>(ring.v) + 5 * 2048, 2048,
                         cudaMemcpyDeviceToHost),
              cudaSuccess);
    return bytes;
  };
  const std::vector<uint8_t> solo_row = row5();
  ASSERT_EQ(solo_b.size(), 7u);
  for (int32_t t : solo_b) EXPECT_TRUE(t >= 0 && t < kVocab) << t;
  // A batch window of both at 4 and 5.
  model::ModelSession* both[2] = {&a, &b};
  int32_t picks[2] = {-1, -1};
  model::DecodeRequest w[2];
  w[0].tokens = &pa;
  w[0].count = 1;
  w[0].position = 4;
  w[0].last_pick = &picks[0];
  w[1].tokens = &pb;
  w[1].count = 1;
  w[1].position = 5;
  w[1].last_pick = &picks[1];
  ASSERT_TRUE(a.decode_batch(both, w, 2).ok());
  EXPECT_EQ(a.drafter().ring_hi(), 5);
  EXPECT_EQ(b.drafter().ring_hi(), 6);
  EXPECT_EQ(picks[1], pb_solo);
  EXPECT_EQ(row5(), solo_row);  // b's rows of the batch, not a's
  const std::vector<int32_t> next_a = drafts(a, picks[0], 5);
  const std::vector<int32_t> next_b = drafts(b, picks[1], 6);
  ASSERT_EQ(next_a.size(), 7u);
  EXPECT_EQ(next_b, solo_b);
  // The session's blocks run through its graphs (the first captured them, this one replayed
  // them) and draft what direct launches draft.
  Df2State& b_state = *b.drafter().dflash2();
  EXPECT_TRUE(b_state.graphs_on());
  EXPECT_TRUE(b_state.part_graph_captured(0));
  EXPECT_TRUE(b_state.head_graph_captured(7));
  b.drafter().set_graphs(false);
  EXPECT_EQ(drafts(b, picks[1], 6), solo_b);
  b.drafter().set_graphs(true);
  // A batch draft: each session's own block.
  model::DraftRequest na, nb;
  na.last_token = picks[0];
  na.position = 5;
  na.most = 15;
  nb.last_token = picks[1];
  nb.position = 6;
  nb.most = 15;
  const model::DraftRequest* next[2] = {&na, &nb};
  ASSERT_TRUE(a.draft_batch(both, next, 2).ok());
  EXPECT_EQ(take(a), next_a);
  EXPECT_EQ(take(b), next_b);
  b.drafter().forget();  // a stale range drafts nothing
  ASSERT_TRUE(a.draft_batch(both, next, 2).ok());
  EXPECT_EQ(take(a), next_a);
  EXPECT_TRUE(take(b).empty());

  // Parked and resumed as the serve runtime does it (checkpoint image, then cells): the cells
  // carry no drafter record (one more is refused before a byte is written); the rings travel in
  // the image's regions and the context they hold in its leading header. Resumed over wiped rings
  // in its own session or in another one, whose own checkpoints never held that context, the
  // conversation drafts what it drafted before. An image whose header is another position's is
  // refused, its context dropped.
  core::RunningStateRegions regions;
  ASSERT_TRUE(a.checkpoint(5, true, regions).ok());
  ASSERT_EQ(regions.leading.size(), Df2State::kHeaderBytes);
  core::StateBytes image;
  image.resize(regions.leading.size() + regions.device_bytes());
  EXPECT_LE(image.size(), static_cast<uint64_t>(a.state_bytes()));
  std::memcpy(image.data(), regions.leading.data(), regions.leading.size());
  std::string failure;
  ASSERT_TRUE(regions.copy_out(image.data(), failure)) << failure;
  std::vector<model::KvCells> cells;
  ASSERT_TRUE(a.read_cells(cells, 5).ok());
  const size_t target_records = cells.size();
  cells.emplace_back();
  cells.back().layer = 3;
  cells.back().cells = 5;
  const model::Result refused = a.write_cells(cells, 5);
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.message, "inkling2: a parked conversation has no drafter cells");
  cells.pop_back();
  ASSERT_EQ(cells.size(), target_records);
  const auto resume = [&](Session& s, const core::StateBytes& from) {
    model::Result restored = s.write_cells(cells, 5);
    EXPECT_EQ(s.drafter().ring_lo(), 5);  // the loaded cells leave the range empty
    EXPECT_EQ(s.drafter().ring_hi(), 5);
    core::RunningStateRegions into;
    if (restored.ok()) restored = s.checkpoint(5, false, into);
    EXPECT_EQ(into.leading.size() + into.device_bytes(), from.size());
    if (restored.ok() && !into.copy_in(from.data(), failure)) restored = model::Result::failed(failure);
    return restored.ok() ? s.restore(5, from) : restored;
  };
  // Nine more checkpoints, at other positions, are taken after the parked one: the parked image
  // still resumes the drafts, and the next id is the uninterrupted run's (held to the undrafted
  // ids by the caller).
  for (int64_t i = 0; i < 9; ++i) {
    core::RunningStateRegions newer;
    ASSERT_TRUE(a.checkpoint(4 - i % 4, true, newer).ok()) << i;
  }
  const Df2Ring& ring = a.drafter().dflash2()->rings()[0];
  ASSERT_EQ(cudaMemset(ring.k, 0, 8 * 2048), cudaSuccess);
  ASSERT_EQ(cudaMemset(ring.v, 0, 8 * 2048), cudaSuccess);
  a.drafter().forget();
  ASSERT_TRUE(resume(a, image).ok());
  EXPECT_EQ(drafts(a, picks[0], 5), next_a);
  resumed_next = window(a, {picks[0]}, 5);
  ASSERT_TRUE(resume(b, image).ok());
  EXPECT_EQ(drafts(b, picks[0], 5), next_a);
  core::StateBytes moved(image.begin(), image.end());
  const int64_t elsewhere = 4;
  std::memcpy(moved.data(), &elsewhere, 8);
  EXPECT_EQ(resume(b, moved).message, "inkling2: restoring the drafter's state failed");
  EXPECT_EQ(b.drafter().ring_lo(), 5);
  EXPECT_EQ(b.drafter().ring_hi(), 5);
  EXPECT_TRUE(drafts(b, picks[0], 5).empty());
}

// With the session's stream held up (see held_stream.h for the figures), the operation's booked
// waits for the GPU (what the serve instruments report) hold part of that time; the bound leaves
// most of the hold for the host work before the operation's first wait (well under a millisecond
// here, unloaded); a wait that is not booked leaves the total near 0.
void expect_booked(Session& s, const char* what, const std::function<bool()>& op) {
  ASSERT_TRUE(testing_support::hold_stream(s.stream(), testing_support::kHeldStreamMs)) << what;
  bool ok = false;
  const double booked = testing_support::booked_gpu_wait_ms(s, [&] { ok = op(); });
  EXPECT_TRUE(ok) << what;
  EXPECT_GE(booked, testing_support::kLeastBookedMs) << what;
}

// The undrafted greedy ids of a session of the started model (the prompt a window at position 0,
// then a window a token), and the drafts of a block after the first: they differ from the
// undrafted ids that follow, so that a program taking every draft would print other ids than
// these. The reference `ref` (fresh) follows every window: `followed` receives its logits at each
// id.
std::vector<int32_t> undrafted_ids(Session& s, test::Inkling2Reference& ref,
                                   std::vector<std::vector<double>>& followed) {
  std::vector<int32_t> plain;
  std::vector<double> want;
  int32_t pick = -1;
  model::DecodeRequest w;
  w.tokens = kPrompt.data();
  w.count = static_cast<int32_t>(kPrompt.size());
  w.position = 0;
  w.last_pick = &pick;
  std::vector<float> logits(static_cast<size_t>(kVocab));
  w.logits = logits.data();
  // The host's waits for the window (its pick, its end) are booked as time waiting for the GPU.
  expect_booked(s, "window", [&] { return s.decode_window(w).ok(); });
  EXPECT_EQ(s.drafter().ring_lo(), 0);
  EXPECT_EQ(s.drafter().ring_hi(), 4);
  for (int32_t i = 0; i < w.count; ++i)
    want = testing_rows::follow(ref, s, kPrompt[static_cast<size_t>(i)], w.count, i, 0,
                                i == w.count - 1 ? logits : std::vector<float>());
  followed.push_back(want);
  plain.push_back(pick);
  model::DraftRequest d;
  d.last_token = pick;
  d.position = static_cast<int64_t>(kPrompt.size());
  d.most = 15;
  EXPECT_TRUE(s.draft(d).ok());
  std::vector<int32_t> drafts(15, -1);
  int32_t n = -1;
  EXPECT_TRUE(s.draft_end(drafts.data(), nullptr, 15, &n).ok());
  EXPECT_EQ(n, 7);
  for (int64_t position = d.position; position < d.position + 3; ++position) {
    const int32_t token = plain.back();
    w.tokens = &token;
    w.count = 1;
    w.position = position;
    EXPECT_TRUE(s.decode_window(w).ok());
    followed.push_back(testing_rows::follow(ref, s, token, 1, 0, position, logits));
    plain.push_back(pick);
  }
  EXPECT_NE(std::vector<int32_t>(drafts.begin(), drafts.begin() + 3), std::vector<int32_t>(plain.begin() + 1, plain.end()));
  // So do the two a server printing three ids would take.
  EXPECT_NE(std::vector<int32_t>(drafts.begin(), drafts.begin() + 2),
            std::vector<int32_t>(plain.begin() + 1, plain.begin() + 3));
  return plain;
}

// Every host wait of a logits read, a redraw and a block of drafts is booked as time waiting for
// the GPU. The session's last window kept one row of logits and ends at `position`.
void expect_waits_booked(Session& s, int64_t position) {
  int32_t pick = -1;
  std::vector<float> logits(static_cast<size_t>(kVocab)), mask(static_cast<size_t>(kVocab), 0.0f);
  expect_booked(s, "logits read", [&] { return s.copy_logits(0, logits.data()).ok(); });
  expect_booked(s, "redraw", [&] { return s.resample_row(0, mask.data(), &pick).ok(); });
  expect_booked(s, "drafts", [&] { return !drafter_test::drafts_of(s, pick, position).empty(); });
}

// One case, so that the pack is written and the model started once (some 8 CPU-s each): the first
// session reads the prompt for the undrafted ids, then two sessions draft alone and in a batch
// (sessions_draft_alone_and_in_a_batch: the first goes on from the prompt it read, one prompt
// window fewer), and both programs' ids are held to the reference and to those (drafting changes
// none). The server prints the first three: the prompt's id, the window verifying the block
// drafted after it, and the window after that one, which reads the rows the verifying window kept
// (a fourth would come from another window of the same kind, some 2.5 CPU-s). `generate` keeps
// four: on this pack a next window started past the verifying window's refused rows still draws
// the third id, and only the fourth tells it.
TEST_F(Dflash2Drafter, GenerateAndServeKeepTheReferencesIds) {
  const std::string path = drafter_pack_path();
  std::vector<int32_t> plain;
  std::vector<std::vector<double>> followed;  // the reference's logits at each of `plain`
  int32_t resumed_next = -1;
  std::vector<int32_t> printed;                // the server's ids: the first three of `plain`
  std::vector<std::vector<double>> followed3;  // and the reference's logits at those
  {
    testing_support::ScopedCards cards("5090");
    draft_vocab_option() = "none";
    model::LoadedSessions loaded;
    model::LoadRequest r = test::inkling2_request(path, 2);
    r.spec = 8;
    std::string log;
    const model::Result started = test::inkling2_start(r, loaded, log);
    ASSERT_TRUE(started.ok()) << started.message << "\n" << log;
    Session& a = *dynamic_cast<Session*>(loaded.sessions.at(0).get());
    Session& b = *dynamic_cast<Session*>(loaded.sessions.at(1).get());
    {
      SCOPED_TRACE("the undrafted ids");
      std::string error;
      auto ref = test::Inkling2Reference::open(path, error);
      ASSERT_TRUE(ref) << error;
      plain = undrafted_ids(a, *ref, followed);
      ASSERT_EQ(plain.size(), 4u);
      expect_reference_ids(followed, plain, "undrafted");
    }
    {
      SCOPED_TRACE("the host's waits");
      expect_waits_booked(a, static_cast<int64_t>(kPrompt.size()) + 3);
    }
    {
      SCOPED_TRACE("sessions draft alone and in a batch");
      sessions_draft_alone_and_in_a_batch(a, b, plain[0], resumed_next);
    }
    EXPECT_EQ(resumed_next, plain[2]);  // the resumed conversation's id at 5
    printed.assign(plain.begin(), plain.begin() + 3);
    followed3.assign(followed.begin(), followed.begin() + 3);
  }
  {
    SCOPED_TRACE("generate --spec 8");
    test::TempTree dir;
    const std::string log_path = dir.path("draft.log");
    const test::RunResult run =
        test::run_program({TREVIK_ENGINE_BIN, "generate", "--model", path, "--tokens", joined(kPrompt),
                           "--max-new", "4", "--max-context", "8192", "--spec", "8", "--draft-vocab", "none",
                           "--draft-log", log_path, "--pool-workers", "1"},
                          dir.path(""));
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("drafter: DFlash 2, 1 non-causal sliding-window layers (window 1024)"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("drafter: DFlash 2 block products in NVFP4 planes"), std::string::npos) << run.err;
    const std::vector<int32_t> ids = test::printed_ids(run.out);
    ASSERT_EQ(ids.size(), 4u) << run.out << run.err;
    EXPECT_EQ(ids, plain);
    expect_reference_ids(followed, ids, "generate");
    EXPECT_GE(drafter_test::draft_log_blocks(test::slurp(log_path), static_cast<long long>(kPrompt.size())), 1);
  }
  {
    SCOPED_TRACE("--serve --spec 8");
    test::TempTree dir;
    const std::string log_path = dir.path("draft.log");
    test::PipeClient engine;
    ASSERT_TRUE(engine.start(
        {TREVIK_ENGINE_BIN, "--serve", "--model", path, "--max-context", "8192", "--eos-ids", "0", "--spec",
         "8", "--draft-vocab", "none", "--draft-log", log_path, "--pool-workers", "1",
         // A few checkpoints for the one the request keeps, not the default's 3 GiB of
         // page-locked RAM zeroed at the start.
         "--checkpoint-pool-mib", "128"},
        dir.path("serve.err")));
    engine.read_through("READY", 180000);
    std::string done;
    const std::vector<int32_t> ids = engine.gen("GEN 3 " + joined(kPrompt) + "\n", done, 180000);
    EXPECT_EQ(done.rfind("DONE ", 0), 0u) << done;
    engine.send("QUIT\n");
    engine.close_input();
    EXPECT_EQ(engine.wait(60000), 0);
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids, printed);
    expect_reference_ids(followed3, ids, "serve");
    EXPECT_GE(drafter_test::drafted_windows(test::slurp(log_path)), 1);
  }
}

}  // namespace trevik::models::inkling2::dflash2_drafter
