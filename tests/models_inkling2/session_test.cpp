// The inkling2 session on an emulated card: the window row capacity, the attention span, the
// creation of two sessions over one shared record with a cache per visit, the window checks,
// the growth and trim of the caches against the KV pool, and a teardown that gives every
// device byte back.
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "model/loaded_model.h"
#include "models/inkling2/adapter.h"
#include "models/inkling2/model.h"
#include "models/inkling2/session.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/inkling2/inkling2_pack.h"
#include "tests/support/inkling2/start.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::inkling2 {
namespace {

size_t free_bytes() {
  size_t free = 0, total = 0;
  cudaMemGetInfo(&free, &total);
  return free;
}

TEST(Inkling2SessionRows, RowCapacity) {
  struct Case {
    int32_t sessions, used, rows;
  } const cases[] = {
      {1, 2, 16}, {2, 2, 32}, {20, 2, 320}, {25, 2, 320},
      // More than 12 experts a row: R x K stays within the routing plan's 4,096 pairs.
      {20, 16, 256}, {20, 13, 304}, {3, 16, 48},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session_rows_for(c.sessions, c.used), c.rows) << c.sessions << " sessions, " << c.used << " used";
    EXPECT_LE(session_rows_for(c.sessions, c.used) * c.used, 4096);
  }
}

TEST(Inkling2SessionRows, AttentionSpan) {
  struct Case {
    int64_t last;
    int32_t rows;
    bool int8;
    int64_t span;
  } const cases[] = {
      {0, 1, false, 1024},     {1023, 4, false, 1024},  {1024, 1, false, 2048},   {20000, 1, false, 32768},
      {20000, 1, true, 32767}, {32766, 1, true, 32767}, {32767, 1, true, 65536},  {20000, 2, true, 32768},
      {40000, 1, true, 65536}, {65535, 1, true, 65536}, {65536, 1, true, 131072},
  };
  for (const Case& c : cases)
    EXPECT_EQ(window_span(c.last, c.rows, c.int8), c.span) << c.last << " " << c.rows << " " << c.int8;
}

// One load of the tiny pack with two slots, shared by the tests below; the teardown checks that
// the sessions and the model gave every byte back.
class Inkling2Session : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new test::TempTree();
    path_ = tree_->path("tiny.trevik");
    std::string error;
    // The token table and its norm are random; every other byte is a hole.
    tools::packgen::PackSpec spec = test::inkling2_pack_spec(test::Inkling2PackSpec{});
    for (tools::packgen::TensorSpec& t : spec.tensors)
      if (t.name == "token_embd.weight" || t.name == "token_embd_norm.weight") t.fill = tools::packgen::Fill::random;
    ASSERT_TRUE(tools::packgen::write_pack(spec, path_, error)) << error;
    cards_ = new testing_support::ScopedCards("5090");
    loaded_ = new model::LoadedSessions();
    result_ = test::inkling2_start(request(2), *loaded_, log_);
  }
  static model::LoadRequest request(int32_t slots) { return test::inkling2_request(path_, slots); }
  static void TearDownTestSuite() {
    delete loaded_;
    loaded_ = nullptr;
    delete cards_;
    cards_ = nullptr;
    delete tree_;
    tree_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(result_.ok()) << result_.message << "\n" << log_; }
  static InklingModel& model() { return *dynamic_cast<InklingModel*>(loaded_->model.get()); }
  static Session& session(size_t i) { return *dynamic_cast<Session*>(loaded_->sessions.at(i).get()); }

  static test::TempTree* tree_;
  static std::string path_;
  static testing_support::ScopedCards* cards_;
  static model::LoadedSessions* loaded_;
  static model::Result result_;
  static std::string log_;
};
test::TempTree* Inkling2Session::tree_ = nullptr;
std::string Inkling2Session::path_;
testing_support::ScopedCards* Inkling2Session::cards_ = nullptr;
model::LoadedSessions* Inkling2Session::loaded_ = nullptr;
model::Result Inkling2Session::result_;
std::string Inkling2Session::log_;

TEST_F(Inkling2Session, TwoSessionsShareOneRecordWithACachePerVisit) {
  ASSERT_EQ(loaded_->sessions.size(), 2u);
  Session& a = session(0);
  Session& b = session(1);
  EXPECT_STREQ(a.name(), "inkling2");
  ASSERT_TRUE(a.shared());
  EXPECT_EQ(a.shared().get(), b.shared().get());
  EXPECT_EQ(a.shared()->rows, 32);
  EXPECT_EQ(a.batch_state(), b.batch_state());
  // One "projection fill" line for the model, from the session that made the record.
  size_t lines = 0;
  for (size_t at = log_.find("projection fill: "); at != std::string::npos; at = log_.find("projection fill: ", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << log_;

  const InklingGeometry& g = model().pack.geometry;
  int32_t most = 0;
  for (const Visit& v : g.visits) most = std::max(most, v.cache + 1);
  ASSERT_EQ(a.caches().size(), static_cast<size_t>(most));
  for (const Visit& v : g.visits) {
    const KvCache& c = a.caches()[static_cast<size_t>(v.cache)];
    const bool sliding = g.window_pattern[static_cast<size_t>(v.layer)];
    EXPECT_EQ(c.sliding, sliding) << "visit of layer " << v.layer;
    EXPECT_EQ(c.rows, sliding ? std::min<int64_t>(8192, g.sliding_window) + 16 : 8192);
    EXPECT_NE(c.k, nullptr);
    EXPECT_NE(c.v, nullptr);
    EXPECT_NE(c.state[1], nullptr);
    EXPECT_NE(c.width[1], nullptr);
    // The two sessions' caches are their own.
    EXPECT_NE(c.k, b.caches()[static_cast<size_t>(v.cache)].k);
  }
  for (int32_t card : a.cache_card()) EXPECT_EQ(card, 0);
  // Without a layer split: one segment, no second lane.
  EXPECT_EQ(a.visit_plan().size(), 1u);
  EXPECT_EQ(a.lane(1).stream, nullptr);
  EXPECT_EQ(a.shared()->handoff_rows, nullptr);
  // The scratch copy and the record's views: ids, then positions, then the side record.
  const Scratch& s = a.scratch();
  for (int i = 0; i < Scratch::kEntries; ++i) EXPECT_NE(s.entry[i], nullptr) << "entry " << i;
  EXPECT_EQ(static_cast<char*>(s.entry[50]) - static_cast<char*>(s.entry[49]), 4 * 32);
  EXPECT_EQ(static_cast<char*>(s.entry[51]) - static_cast<char*>(s.entry[49]), 8 * 32);
}

TEST_F(Inkling2Session, WindowChecks) {
  Session& a = session(0);
  const int32_t ids[2] = {1, 2};
  model::DecodeRequest r;
  r.tokens = ids;
  r.count = 0;
  model::Result res = a.decode_window(r);
  EXPECT_EQ(res.code, 2);
  EXPECT_EQ(res.message, "inkling2: an empty window");
  r.count = 2;
  r.position = 8191;
  res = a.decode_window(r);
  EXPECT_EQ(res.code, 3);
  EXPECT_EQ(res.message, "inkling2: the window runs past the context");
  EXPECT_EQ(a.back_positions(8193).code, 3);
}

TEST_F(Inkling2Session, CachesGrowInQuantaAndGiveThePoolBack) {
  Session& a = session(0);
  KvPool& pool = model().kv_pools[0];
  const uint64_t used = pool.used;
  const int64_t q = a.growth_quantum();
  ASSERT_GT(q, 0);
  ASSERT_TRUE(a.back_positions(q + 1).ok());
  const int64_t t = std::min<int64_t>(2 * q, 8192);
  EXPECT_EQ(a.backed(), t);
  EXPECT_GT(pool.used, used);
  EXPECT_EQ(pool.used - used, a.kv_device_bytes());
  const std::string line = a.pool_line();
  EXPECT_NE(line.find("this slot backs " + std::to_string(t) + " positions"), std::string::npos) << line;
  // Asking for fewer positions than backed changes nothing.
  ASSERT_TRUE(a.back_positions(1).ok());
  EXPECT_EQ(a.backed(), t);
  a.release_positions(t);  // at or above backed: nothing
  EXPECT_EQ(a.backed(), t);
  a.release_positions(0);
  EXPECT_EQ(a.backed(), 0);
  EXPECT_EQ(pool.used, used);
  EXPECT_EQ(model().floor_holders, 0);
}

TEST_F(Inkling2Session, AThirdSessionJoinsAndLeavesNothingBehind) {
  const size_t before = free_bytes();
  std::string error;
  {
    std::unique_ptr<Session> c = Session::make(model(), error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->shared().get(), session(0).shared().get());
    ASSERT_TRUE(c->back_positions(100).ok());
    EXPECT_LT(free_bytes(), before);
  }
  EXPECT_EQ(free_bytes(), before);
}

float bf16_value(uint16_t v) {
  const uint32_t bits = static_cast<uint32_t>(v) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

std::vector<float> device_floats(const void* p, size_t n) {
  std::vector<float> out(n);
  EXPECT_EQ(cudaMemcpy(out.data(), p, n * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  return out;
}

TEST_F(Inkling2Session, WindowInputsEmbedTheTokenTableRows) {
  Session& a = session(0);
  const InklingGeometry& g = model().pack.geometry;
  const int W = g.width;
  const int32_t ids[3] = {5, 511, 0};
  EXPECT_EQ(a.stage_window_inputs(ids, nullptr, 3, 1021), 1024);  // positions up to 1023
  ASSERT_EQ(cudaStreamSynchronize(a.stream()), cudaSuccess);
  std::vector<int32_t> record(2 * 32 + 69);
  ASSERT_EQ(cudaMemcpy(record.data(), a.scratch().entry[48], record.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(record[static_cast<size_t>(i)], ids[i]);
    EXPECT_EQ(record[32 + static_cast<size_t>(i)], 1021 + i);
  }
  const std::vector<float> state = device_floats(a.scratch().entry[0], 3 * static_cast<size_t>(W));
  const std::vector<float> w = device_floats(model().embd_norm, static_cast<size_t>(W));
  const auto* table = static_cast<const uint16_t*>(model().embd_host);
  for (int i = 0; i < 3; ++i) {
    double ss = 0;
    std::vector<double> x(static_cast<size_t>(W));
    for (int c = 0; c < W; ++c) {
      x[static_cast<size_t>(c)] = bf16_value(table[static_cast<size_t>(ids[i]) * static_cast<size_t>(W) + static_cast<size_t>(c)]);
      ss += x[static_cast<size_t>(c)] * x[static_cast<size_t>(c)];
    }
    ASSERT_GT(ss, 1e-3);  // the table rows are random, not holes
    const double inv = 1.0 / std::sqrt(ss / W + g.rms_eps);
    for (int c = 0; c < W; ++c) {
      const double want = x[static_cast<size_t>(c)] * inv * w[static_cast<size_t>(c)];
      // A float sum of 2304 squares and one float product chain: a few ulps of the row's scale.
      EXPECT_NEAR(state[static_cast<size_t>(i * W + c)], want, 1e-5 * (std::fabs(want) + 1e-3)) << i << " " << c;
    }
  }
  // Embedding rows go into state 0 as given; one int8-free row past 1023 widens the span.
  std::vector<float> rows(static_cast<size_t>(W));
  for (int c = 0; c < W; ++c) rows[static_cast<size_t>(c)] = 0.25f * static_cast<float>(c % 7) - 0.5f;
  EXPECT_EQ(a.stage_window_inputs(nullptr, rows.data(), 1, 1024), 2048);
  ASSERT_EQ(cudaStreamSynchronize(a.stream()), cudaSuccess);
  EXPECT_EQ(device_floats(a.scratch().entry[0], static_cast<size_t>(W)), rows);
}

// Two rows of logits put where a window leaves them.
struct LogitRows {
  std::vector<float> v;
  int32_t vocab = 0;
  float at(int r, int i) const { return v[static_cast<size_t>(r * vocab + i)]; }
};
LogitRows place_logits(Session& s, int32_t vocab) {
  LogitRows l;
  l.vocab = vocab;
  l.v.resize(2 * static_cast<size_t>(vocab));
  for (int r = 0; r < 2; ++r)
    for (int i = 0; i < vocab; ++i) l.v[static_cast<size_t>(r * vocab + i)] = std::sin(0.37f * static_cast<float>(i * (r + 3)));
  l.v[7] = 3.0f;   // row 0: best 7, then 9
  l.v[9] = 2.5f;
  l.v[static_cast<size_t>(vocab + 400)] = 4.0f;  // row 1: best 400
  EXPECT_EQ(cudaMemcpy(s.scratch().entry[47], l.v.data(), l.v.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  s.take_window_logits(2);
  return l;
}

TEST_F(Inkling2Session, PicksLogitsAndTheirEpoch) {
  Session& a = session(0);
  const int32_t V = model().pack.geometry.n_vocab;
  const LogitRows l = place_logits(a, V);
  model::DecodeRequest greedy;
  std::string error;
  const int32_t* picks = a.pick(greedy, 0, 2, error, a.stream());
  ASSERT_NE(picks, nullptr) << error;
  ASSERT_EQ(cudaStreamSynchronize(a.stream()), cudaSuccess);
  EXPECT_EQ(picks[0], 7);
  EXPECT_EQ(picks[1], 400);

  std::vector<float> row(static_cast<size_t>(V));
  ASSERT_TRUE(a.copy_logits(1, row.data()).ok());
  EXPECT_EQ(row[400], 4.0f);
  EXPECT_EQ(a.copy_logits(2, row.data()).message, "inkling2: no logits for that row");

  // Log-probabilities of the rows' own ids, against a double log-softmax.
  const int32_t ids[2] = {9, 400};
  std::vector<model::TokenLogprob> out(2 * model::kLogprobPairs);
  ASSERT_TRUE(a.row_logprobs(0, 2, ids, 2, out.data()).ok());
  for (int r = 0; r < 2; ++r) {
    double m = -1e30, z = 0;
    for (int i = 0; i < V; ++i) m = std::max<double>(m, l.at(r, i));
    for (int i = 0; i < V; ++i) z += std::exp(l.at(r, i) - m);
    const double want = l.at(r, ids[r]) - m - std::log(z);
    EXPECT_NEAR(out[static_cast<size_t>(r) * model::kLogprobPairs].logprob, want, 1e-4);  // float exp sums
    EXPECT_EQ(out[static_cast<size_t>(r) * model::kLogprobPairs + 1].id, r == 0 ? 7 : 400);
  }
  EXPECT_EQ(a.row_logprobs(0, 0, ids, 2, out.data()).code, 2);
  EXPECT_EQ(a.row_logprobs(1, 2, ids, 2, out.data()).message,
            "inkling2: the session keeps the last window's logits only");

  // Another session's window makes these logits stale.
  Session& b = session(1);
  b.take_window_logits(1);
  EXPECT_EQ(a.copy_logits(0, row.data()).message, "inkling2: no logits for that row");
  int32_t id = -1;
  std::vector<float> none(static_cast<size_t>(V), 0.0f);
  EXPECT_EQ(a.resample_row(0, none.data(), &id).message, "inkling2: the row is not in the last window");
  EXPECT_EQ(a.row_logprobs(0, 1, ids, 2, out.data()).code, 2);
}

TEST_F(Inkling2Session, ARedrawKeepsTheRequestsBias) {
  Session& a = session(0);
  const int32_t V = model().pack.geometry.n_vocab;
  std::vector<float> bias(static_cast<size_t>(V), 0.0f);
  bias[7] = -100.0f;  // the request masks row 0's best
  ASSERT_TRUE(a.set_logit_bias(bias.data()).ok());
  place_logits(a, V);
  model::DecodeRequest greedy;
  std::string error;
  const int32_t* picks = a.pick(greedy, 0, 2, error, a.stream());
  ASSERT_NE(picks, nullptr) << error;
  ASSERT_EQ(cudaStreamSynchronize(a.stream()), cudaSuccess);
  EXPECT_EQ(picks[0], 9);
  // A redraw under a mask that favours 100 takes it, and leaves the request's bias alone.
  std::vector<float> mask(static_cast<size_t>(V), 0.0f);
  mask[100] = 50.0f;
  int32_t id = -1;
  ASSERT_TRUE(a.resample_row(1, mask.data(), &id).ok());
  EXPECT_EQ(id, 100);
  EXPECT_EQ(a.resample_row(2, mask.data(), &id).message, "inkling2: the row is not in the last window");
  picks = a.pick(greedy, 0, 2, error, a.stream());
  ASSERT_NE(picks, nullptr) << error;
  ASSERT_EQ(cudaStreamSynchronize(a.stream()), cudaSuccess);
  EXPECT_EQ(picks[0], 9);
  EXPECT_EQ(picks[1], 400);
  // No bias: nothing touched, the best comes back.
  ASSERT_TRUE(a.set_logit_bias(nullptr).ok());
  picks = a.pick(greedy, 0, 1, error, a.stream());
  ASSERT_NE(picks, nullptr) << error;
  ASSERT_EQ(cudaStreamSynchronize(a.stream()), cudaSuccess);
  EXPECT_EQ(picks[0], 7);
}

TEST_F(Inkling2Session, SettingsLineAndCardLists) {
  Session& a = session(0);
  EXPECT_EQ(a.settings_line(),
            "expert_slots=128 expert_slots_primary=128 ram_experts_mib=0 kv=fp16 spill_experts=0 spill_total=128 "
            "spill_bytes=0");
  const std::vector<model::CardUsage> lists = a.tier_lists();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].expert_slots, 128);
  EXPECT_EQ(lists[0].expert_bytes, 128 * model().layers[0].expert_stride);
}

TEST_F(Inkling2Session, CellsMoveIntoAnotherSession) {
  Session& a = session(0);
  Session& b = session(1);
  const int64_t n = 100;
  const uint64_t h = static_cast<uint64_t>(n) * 2048;  // fp16 planes
  ASSERT_TRUE(a.back_positions(n).ok());
  size_t full = 0;
  for (size_t i = 0; i < a.caches().size(); ++i) {
    const KvCache& c = a.caches()[i];
    if (c.sliding) continue;
    ++full;
    std::vector<uint8_t> bytes(h);
    for (uint64_t j = 0; j < h; ++j) bytes[j] = static_cast<uint8_t>(j * 7 + i * 31);
    ASSERT_EQ(cudaMemcpy(c.k, bytes.data(), h, cudaMemcpyHostToDevice), cudaSuccess);
    for (uint8_t& v : bytes) v = static_cast<uint8_t>(v ^ 0x5a);
    ASSERT_EQ(cudaMemcpy(c.v, bytes.data(), h, cudaMemcpyHostToDevice), cudaSuccess);
  }
  ASSERT_GT(full, 0u);
  std::vector<model::KvCells> cells;
  ASSERT_TRUE(a.read_cells(cells, n).ok());
  ASSERT_EQ(cells.size(), full);
  for (const model::KvCells& c : cells) {
    EXPECT_EQ(c.layer, 3);  // fp16
    EXPECT_EQ(c.cells, 100u);
    EXPECT_EQ(c.parts[0].size(), h);
    EXPECT_EQ(c.parts[1].size(), h);
  }
  ASSERT_TRUE(b.write_cells(cells, n).ok());
  for (size_t i = 0; i < a.caches().size(); ++i) {
    const KvCache& c = a.caches()[i];
    if (c.sliding) continue;
    for (int part = 0; part < 2; ++part) {
      std::vector<uint8_t> want(h), got(h);
      ASSERT_EQ(cudaMemcpy(want.data(), part == 0 ? c.k : c.v, h, cudaMemcpyDeviceToHost), cudaSuccess);
      ASSERT_EQ(cudaMemcpy(got.data(), part == 0 ? b.caches()[i].k : b.caches()[i].v, h, cudaMemcpyDeviceToHost),
                cudaSuccess);
      EXPECT_EQ(got, want) << "cache " << i << " part " << part;
    }
  }
  // Records that do not fit this session's caches are refused before anything is written.
  const char* other = "inkling2: a parked conversation has other caches";
  std::vector<model::KvCells> fewer;
  ASSERT_TRUE(a.read_cells(fewer, n).ok());
  fewer.pop_back();
  EXPECT_EQ(b.write_cells(fewer, n).message, other);
  std::vector<model::KvCells> kind;
  ASSERT_TRUE(a.read_cells(kind, n).ok());
  kind[0].layer = 1;  // fp8 cells
  EXPECT_EQ(b.write_cells(kind, n).message, other);
  EXPECT_EQ(b.write_cells(cells, n + 1).message, other);  // fewer positions than asked for
  EXPECT_EQ(b.write_cells(cells, 8193).message, "inkling2: positions past the context");
  EXPECT_EQ(a.read_cells(kind, a.backed() + 1).message, "inkling2: positions past the backed caches");
  std::vector<model::KvCells> empty;
  ASSERT_TRUE(a.read_cells(empty, 0).ok());
  ASSERT_EQ(empty.size(), full);
  EXPECT_EQ(empty[0].parts[0].size(), 0u);
  a.release_positions(0);
  b.release_positions(0);
}

TEST_F(Inkling2Session, CheckpointsListTheRingsAndStateBuffers) {
  Session& a = session(0);
  std::vector<int32_t> ids(20, 3);
  ASSERT_TRUE(a.set_history(ids.data(), 20).ok());
  core::RunningStateRegions r;
  EXPECT_EQ(a.checkpoint(3, true, r).message,
            "inkling2: the rings have moved on more than 16 positions past the checkpoint");
  EXPECT_EQ(a.checkpoint(21, true, r).message, "inkling2: a checkpoint past the session's position");
  ASSERT_TRUE(a.checkpoint(4, true, r).ok());
  EXPECT_EQ(r.main_stream, a.stream());
  EXPECT_TRUE(r.second.segments.empty());
  size_t at = 0;
  uint64_t total = 0;
  for (const KvCache& c : a.caches()) {
    if (c.sliding) {
      ASSERT_LT(at + 1, r.main.size());
      EXPECT_EQ(r.main[at].device, c.k);
      EXPECT_EQ(r.main[at].bytes, 20u * 2048);  // min(4 + 16, ring rows) positions
      EXPECT_EQ(r.main[at + 1].device, c.v);
      at += 2;
    }
    ASSERT_LT(at + 3, r.main.size());
    EXPECT_EQ(r.main[at].device, c.state[0]);
    EXPECT_EQ(r.main[at].bytes, 77824u);
    EXPECT_EQ(r.main[at + 3].device, c.width[1]);
    EXPECT_EQ(r.main[at + 3].bytes, 76u * 2304);
    at += 4;
  }
  EXPECT_EQ(at, r.main.size());
  for (const core::StateSegment& s : r.main) total += s.bytes;
  EXPECT_LE(total, static_cast<uint64_t>(a.state_bytes()));
  // A failed read leaves the state unknown until a restore.
  a.mark_state_unknown();
  const char* unknown =
      "inkling2: a failed read left the conversation's state unknown: start it over or restore a checkpoint";
  EXPECT_EQ(a.checkpoint(4, true, r).message, unknown);
  EXPECT_TRUE(a.checkpoint(4, false, r).ok());
  std::vector<model::KvCells> cells;
  EXPECT_EQ(a.read_cells(cells, 0).message, unknown);
  ASSERT_TRUE(a.restore(2, core::StateBytes{}).ok());
  EXPECT_EQ(a.tokens().size(), 2u);
  EXPECT_TRUE(a.read_cells(cells, 0).ok());
}

// A second load (the first one, above, made the process's one-time allocations), one slot
// without the KV pool: its caches are backed for the whole context at once and charged to no
// pool; its session, their shared record and the model give every device byte back.
TEST_F(Inkling2Session, TeardownFreesEveryDeviceByte) {
  const size_t before = free_bytes();
  {
    model::LoadedSessions l;
    model::LoadRequest q = request(1);
    q.kv_pool = 0;
    testing::internal::CaptureStderr();
    const model::Result r = Adapter().start_model(q, l);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.message;
    ASSERT_EQ(l.sessions.size(), 1u);
    Session& s = *dynamic_cast<Session*>(l.sessions[0].get());
    EXPECT_EQ(s.shared()->rows, 16);
    EXPECT_EQ(s.backed(), 8192);
    ASSERT_TRUE(s.back_positions(3000).ok());
    s.release_positions(0);  // the caches stay: without the pool they are the session's own
    EXPECT_EQ(s.backed(), 8192);
    EXPECT_EQ(dynamic_cast<InklingModel*>(l.model.get())->kv_pools[0].used, 0u);
    EXPECT_LT(free_bytes(), before);
  }
  EXPECT_EQ(free_bytes(), before);
}

}  // namespace
}  // namespace trevik::models::inkling2
