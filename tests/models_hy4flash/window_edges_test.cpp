// The edges of a decode window and of its draw on the tiny pack without layer weights, whose
// next-token logits depend on the last token only (tests/support/hy4flash/zero_layer_reference):
// sub-windows of 8 rows and which of them run the output head, the last position of the context,
// the draw's seed and penalty history per sub-window, the sampler's candidate lists, and plain
// launches at widths other than 3072.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kernels/sampler_params.h"
#include "models/hy4flash/model.h"
#include "models/hy4flash/session.h"
#include "pack/weight_loader.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/hy4flash/hy4flash_pack.h"
#include "tests/support/hy4flash/load.h"
#include "tests/support/hy4flash/zero_layer_reference.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::hy4flash {
namespace {

class Hy4WindowEdges : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new test::TempTree();
    tiny_ = tree_->path("tiny.trevik");
    std::string error;
    // A dense and a routed window layer: the edges below are the window's and the draw's, not
    // a layer's.
    test::Hy4PackSpec h;
    h.layers = 2;
    h.window_layers = {true, true};
    h.engram = false;
    ASSERT_TRUE(test::write_hy4flash_pack(h, tiny_, error)) << error;
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  void SetUp() override {
    cards_ = std::make_unique<testing_support::ScopedCards>("5090:sm2:8g");
    model_ = std::make_unique<Hy4Model>();
    model::LoadRequest q;
    q.files = {tiny_};
    q.max_context = 1024;  // the least context a model takes
    q.slots = 1;
    q.pool_workers = 1;
    const model::Result r = test::hy4_load(*model_, q, sessions_, log_);
    ASSERT_EQ(r.code, 0) << r.message << log_;
    s_ = static_cast<Session*>(sessions_.at(0).get());
    std::string error;
    ASSERT_TRUE(ref_.open(tiny_, error)) << error;
  }
  void TearDown() override {
    sessions_.clear();
    model_.reset();
    cards_.reset();
  }

  static test::TempTree* tree_;
  static std::string tiny_;
  std::unique_ptr<testing_support::ScopedCards> cards_;
  std::unique_ptr<Hy4Model> model_;
  model::SessionList sessions_;
  Session* s_ = nullptr;
  std::string log_;  // the load's log
  test::ZeroLayerReference ref_;
};
test::TempTree* Hy4WindowEdges::tree_ = nullptr;
std::string Hy4WindowEdges::tiny_;

std::vector<int32_t> ids(int n, int32_t first) {
  std::vector<int32_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[size_t(i)] = (first + 37 * i) % 500;
  return v;
}

// A request of 20 rows runs as sub-windows of 8, 8 and 4 rows. With only the last pick asked
// for, only the third runs the output head, for its last row: the pick is the reference's
// greedy token after the last id, and the session keeps one row of logits. With every row's
// pick (10 rows: 8 and 2), each sub-window draws all its rows: each id is the reference's greedy
// token after its row's id, and the session keeps the last sub-window's 2 rows of logits. The
// sub-windows at width 256 run plain launches: no graph pieces and no session among the model's
// graph holders. Without a dump folder the load says nothing of dumps.
TEST_F(Hy4WindowEdges, TwentyRowsRunAsThreeSubWindows) {
  const std::vector<int32_t> in = ids(20, 11);
  int32_t last = -1;
  model::DecodeRequest d;
  d.tokens = in.data();
  d.count = 20;
  d.position = 0;
  d.last_pick = &last;
  ASSERT_EQ(s_->decode_window(d).code, 0);
  EXPECT_EQ(last, ref_.greedy(in.back()));
  EXPECT_EQ(s_->last_rows, 1);
  std::vector<float> logits(static_cast<size_t>(s_->hp.n_vocab));
  EXPECT_EQ(s_->copy_logits(1, logits.data()).code, 2);
  EXPECT_EQ(s_->history, in);

  std::vector<int32_t> picks(10, -1);
  d.count = 10;
  d.last_pick = nullptr;
  d.picks = picks.data();
  d.position = 20;
  ASSERT_EQ(s_->decode_window(d).code, 0);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(picks[size_t(i)], ref_.greedy(in[size_t(i)])) << i;
  EXPECT_EQ(s_->last_rows, 2);
  ASSERT_EQ(s_->copy_logits(1, logits.data()).code, 0);
  EXPECT_EQ(s_->copy_logits(2, logits.data()).code, 2);
  EXPECT_EQ(s_->history.size(), 30u);
  EXPECT_TRUE(s_->layer_graphs.empty());
  EXPECT_TRUE(model_->graph_sessions.empty());
  EXPECT_EQ(log_.find("--diag-dump"), std::string::npos) << log_;
}

// The context's last position: a window whose last row is position M - 1 runs; one row more is
// refused with position M named as past the context of M, and the history keeps its length. A
// window at a position before the history's end cuts the history there.
TEST_F(Hy4WindowEdges, TheLastPositionOfTheContext) {
  const int64_t M = s_->max_context();
  ASSERT_EQ(M, 1024);
  const std::vector<int32_t> head = ids(3, 3);
  model::DecodeRequest d;
  d.tokens = head.data();
  d.count = 3;
  d.position = 0;
  ASSERT_EQ(s_->decode_window(d).code, 0);
  // The positions between hold the history's ids; with zero layer weights their cache rows do not
  // change the logits of the rows after them.
  s_->history.resize(size_t(M - 2), 5);
  const int32_t tail[2] = {17, 250};
  int32_t picks[2] = {-1, -1};
  d.tokens = tail;
  d.count = 2;
  d.position = M - 2;
  d.picks = picks;
  const model::Result ran = s_->decode_window(d);
  ASSERT_EQ(ran.code, 0) << ran.message;
  EXPECT_EQ(picks[0], ref_.greedy(17));
  EXPECT_EQ(picks[1], ref_.greedy(250));
  EXPECT_EQ(static_cast<int64_t>(s_->history.size()), M);
  d.position = M - 1;
  const model::Result past = s_->decode_window(d);
  EXPECT_EQ(past.code, 2);
  EXPECT_EQ(past.message, "hy4flash: position " + std::to_string(M) + " is past the context of " + std::to_string(M));
  EXPECT_EQ(static_cast<int64_t>(s_->history.size()), M);
  d.position = 3;
  d.count = 1;
  ASSERT_EQ(s_->decode_window(d).code, 0);
  EXPECT_EQ(s_->history, (std::vector<int32_t>{head[0], head[1], head[2], 17}));
}

// A request of 16 rows with a sampler block and a penalty history of 3 ids a row: the second
// sub-window (first row 8) hands the sampler the request's seed + 8 and history rows 8 .. 15,
// which sit at the start of the session's history buffer. Every row's id is drawn from the
// greedy block's argmax after the slot's bias (none here): the reference's greedy token.
TEST_F(Hy4WindowEdges, ASubWindowDrawsWithItsSeedAndHistoryRows) {
  const std::vector<int32_t> in = ids(16, 29);
  constexpr int kHist = 3;
  std::vector<int32_t> history(16 * kHist);
  for (size_t i = 0; i < history.size(); ++i) history[i] = static_cast<int32_t>(100 + i);
  kernels::SamplerParams block;
  block.greedy = true;
  block.temperature = 0.0f;
  block.seed = 1000;
  std::vector<int32_t> picks(16, -1);
  model::DecodeRequest d;
  d.tokens = in.data();
  d.count = 16;
  d.position = 0;
  d.picks = picks.data();
  d.sampler = &block;
  d.history = history.data();
  d.history_count = kHist;
  ASSERT_EQ(s_->decode_window(d).code, 0);
  EXPECT_EQ(s_->sampler.seed, 1008u);
  EXPECT_EQ(s_->history_len, kHist);
  EXPECT_GE(s_->history_cap, 8 * kHist);
  std::vector<int32_t> held(8 * kHist);
  ASSERT_EQ(cudaMemcpy(held.data(), s_->history_buf, held.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(held, std::vector<int32_t>(history.begin() + 8 * kHist, history.end()));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(picks[size_t(i)], ref_.greedy(in[size_t(i)])) << i;
  // A request without a block draws greedily with seed 0 + its first row.
  d.sampler = nullptr;
  d.history = nullptr;
  d.history_count = 0;
  d.position = 16;
  ASSERT_EQ(s_->decode_window(d).code, 0);
  EXPECT_TRUE(s_->sampler.greedy);
  EXPECT_EQ(s_->sampler.seed, 8u);
  EXPECT_EQ(s_->history_len, 0);
}

// The candidates a block sorts (more than 64 need the sampler's sort storage): none for a greedy
// draw, top-k 0 or one at or past the vocabulary as the whole vocabulary; and a draw at top-k 0,
// temperature 0.8 reserves that storage and draws an id of the vocabulary.
TEST_F(Hy4WindowEdges, TheSamplersCandidateLists) {
  const int32_t V = s_->hp.n_vocab;
  struct Case {
    int32_t top_k;
    float temperature;
    bool greedy;
    int32_t candidates;
  };
  const Case cases[] = {{0, 0.8f, false, V},  {40, 0.8f, false, 40}, {65, 0.8f, false, 65}, {V, 0.8f, false, V},
                        {-1, 0.8f, false, V}, {0, 0.0f, false, 0},   {0, 0.8f, true, 0},    {64, 1.0f, false, 64}};
  for (const Case& c : cases) {
    kernels::SamplerParams b;
    b.top_k = c.top_k;
    b.temperature = c.temperature;
    b.greedy = c.greedy;
    EXPECT_EQ(sampler_candidates(b, V), c.candidates) << c.top_k << " " << c.temperature << " " << c.greedy;
  }
  kernels::SamplerParams wide;
  wide.top_k = 0;
  wide.temperature = 0.8f;
  wide.seed = 7;
  const int32_t token = 17;
  int32_t pick = -1;
  model::DecodeRequest d;
  d.tokens = &token;
  d.count = 1;
  d.position = 0;
  d.last_pick = &pick;
  d.sampler = &wide;
  const model::Result r = s_->decode_window(d);
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_GE(pick, 0);
  EXPECT_LT(pick, V);
  EXPECT_EQ(s_->sampler.top_k, 0);
}

}  // namespace
}  // namespace trevik::models::hy4flash
