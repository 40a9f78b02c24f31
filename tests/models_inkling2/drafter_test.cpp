// The DSpark session drafter on an emulated card: a random-weight tiny pack with the drafter's
// keys and tensors, loaded with --spec 8. The ring range a window leaves, the blocks drafted or
// declined for lack of features, the rows handed back, and drafts that the verifying window
// checks: the undrafted ids stand, also when a draft is corrupted, and `trevik generate --spec 8`
// prints them with its blocks in the draft log. (Each window of the host flavour takes about two
// seconds: the tests keep to a 4-token prompt and a few windows.)
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <vector>

#include "model/loaded_model.h"
#include "model/session_args.h"
#include "models/inkling2/adapter.h"
#include "models/inkling2/model.h"
#include "models/inkling2/session.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/engine_run.h"
#include "tests/support/inkling2/inkling2_pack.h"
#include "tests/support/inkling2/reference.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::inkling2 {
namespace {

namespace pg = tools::packgen;
constexpr int32_t kDrafterVocab = 512;

bool drafter_ends_with(const std::string& s, const std::string& tail) {
  return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The random pack with the drafter: the target's weights scaled as the window tests scale them
// (no sink or output gate, norm weights of 0.02 to 0.08, expert biases spread, controller gates
// of at most 0.02), the drafter's random.
pg::PackSpec drafter_pack() {
  test::Inkling2PackSpec spec;
  spec.random_tensors = true;
  spec.expert_ff = 32;
  spec.dspark_drafter = true;
  pg::PackSpec pack = test::inkling2_pack_spec(spec);
  for (pg::TensorSpec& t : pack.tensors) {
    std::mt19937 g(static_cast<uint32_t>(std::hash<std::string>()(t.name)));
    if (drafter_ends_with(t.name, "attn_sink.weight") || drafter_ends_with(t.name, "attn_gate.weight")) t.fill = pg::Fill::zero;
    if (t.name.rfind("dspark.", 0) != 0 && drafter_ends_with(t.name, "_norm.weight") && t.name != "token_embd_norm.weight") {
      std::uniform_real_distribution<float> d(0.02f, 0.08f);
      std::vector<float> v(t.shape[0]);
      for (float& x : v) x = d(g);
      t.bytes.resize(v.size() * 4);
      std::memcpy(t.bytes.data(), v.data(), t.bytes.size());
    }
    if (drafter_ends_with(t.name, "exp_probs_b.bias")) {
      std::vector<float> v(t.shape[0]);
      for (size_t e = 0; e < v.size(); ++e) v[e] = 1.5f * static_cast<float>(e);
      std::shuffle(v.begin(), v.end(), g);
      t.bytes.resize(v.size() * 4);
      std::memcpy(t.bytes.data(), v.data(), t.bytes.size());
    }
    if (drafter_ends_with(t.name, "_ctrl_gain.weight") || drafter_ends_with(t.name, "_ctrl_forget.weight")) {
      std::uniform_real_distribution<float> d(-0.02f, 0.02f);
      t.bytes.resize(t.shape[0] * t.shape[1] * 2);
      for (size_t i = 0; i < t.bytes.size() / 2; ++i) {
        const float x = d(g);
        uint32_t u;
        std::memcpy(&u, &x, 4);
        const uint16_t b = static_cast<uint16_t>(u >> 16);
        std::memcpy(t.bytes.data() + 2 * i, &b, 2);
      }
    }
  }
  return pack;
}

class Inkling2Drafter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new test::TempTree();
    path_ = tree_->path("drafter.trevik");
    ASSERT_TRUE(pg::write_pack(drafter_pack(), path_, error_)) << error_;
    cards_ = new testing_support::ScopedCards("5090");
    loaded_ = new model::LoadedSessions();
    model::LoadRequest r;
    r.files = {path_};
    r.max_context = 8192;
    r.slots = 1;
    r.spec = 8;
    r.gpus.cards.push_back(core::GpuCardEntry{});
    testing::internal::CaptureStderr();
    result_ = Adapter().start_model(r, *loaded_);
    log_ = testing::internal::GetCapturedStderr();
  }
  static void TearDownTestSuite() {
    delete loaded_;
    loaded_ = nullptr;
    delete cards_;
    cards_ = nullptr;
    delete tree_;
    tree_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(result_.ok()) << result_.message << "\n" << log_; }
  static Session& session() { return *dynamic_cast<Session*>(loaded_->sessions.at(0).get()); }

  // The prompt read as one window at position 0; its greedy pick.
  static int32_t read_prompt(const std::vector<int32_t>& prompt) {
    int32_t pick = -1;
    model::DecodeRequest r;
    r.tokens = prompt.data();
    r.count = static_cast<int32_t>(prompt.size());
    r.position = 0;
    r.last_pick = &pick;
    EXPECT_TRUE(session().decode_window(r).ok());
    return pick;
  }

  static test::TempTree* tree_;
  static std::string path_, error_;
  static testing_support::ScopedCards* cards_;
  static model::LoadedSessions* loaded_;
  static model::Result result_;
  static std::string log_;
};
test::TempTree* Inkling2Drafter::tree_ = nullptr;
std::string Inkling2Drafter::path_;
std::string Inkling2Drafter::error_;
testing_support::ScopedCards* Inkling2Drafter::cards_ = nullptr;
model::LoadedSessions* Inkling2Drafter::loaded_ = nullptr;
model::Result Inkling2Drafter::result_;
std::string Inkling2Drafter::log_;

const std::vector<int32_t> kDrafterPrompt = {5, 17, 300, 42};

// A window hands its rows' features over: the ring holds them. The range rules of later marks,
// and blocks declined without the features of the position before the block.
TEST_F(Inkling2Drafter, RingRangeAndDeclinedBlocks) {
  Session& s = session();
  Drafter& d = s.drafter();
  ASSERT_TRUE(d.active());
  EXPECT_TRUE(s.drafting());
  read_prompt(kDrafterPrompt);
  EXPECT_EQ(d.ring_lo(), 0);
  EXPECT_EQ(d.ring_hi(), 4);
  // A block at 4 drafts 7 rows for 5 wanted and hands back 5; 2 wanted run a 3-row head.
  for (const auto& [wanted, rows] : {std::pair<int, int>{5, 7}, {2, 3}}) {
    ASSERT_TRUE(d.draft_block(500, 4, wanted, s.stream()).ok());
    EXPECT_EQ(d.pending_rows(), rows) << wanted;
    int32_t ids[8] = {};
    float probs[8] = {};
    int32_t n = -1;
    ASSERT_TRUE(d.draft_end(ids, probs, wanted, &n, {}, s.stream()).ok());
    EXPECT_EQ(n, wanted);
  }
  // The ring must hold the position before the block.
  for (int64_t p : {int64_t{5}, int64_t{0}}) {
    ASSERT_TRUE(d.draft_block(500, p, 7, s.stream()).ok());
    EXPECT_EQ(d.pending_rows(), 0) << p;
  }
  int32_t n = -1;
  ASSERT_TRUE(d.draft_end(nullptr, nullptr, 7, &n, {}, s.stream()).ok());
  EXPECT_EQ(n, 0);
  // [0, 100), then a mark inside it and one apart from it.
  d.forget();
  d.mark_dirty(0, 100);
  ASSERT_TRUE(d.draft_block(500, 60, 7, s.stream()).ok());  // 59 lies below 100 - 32
  EXPECT_EQ(d.pending_rows(), 0);
  d.mark_dirty(50, 10);
  EXPECT_EQ(d.ring_lo(), 0);
  EXPECT_EQ(d.ring_hi(), 60);
  d.mark_dirty(200, 5);
  EXPECT_EQ(d.ring_lo(), 200);
  EXPECT_EQ(d.ring_hi(), 205);
  // A restore keeps the last 16 positions; a batch window or a prompt reader none.
  d.restore(10);
  EXPECT_EQ(d.ring_lo(), 0);
  EXPECT_EQ(d.ring_hi(), 10);
  d.restore(100);
  EXPECT_EQ(d.ring_lo(), 84);
  EXPECT_EQ(d.ring_hi(), 100);
  d.forget();
  ASSERT_TRUE(d.draft_block(500, 100, 7, s.stream()).ok());
  EXPECT_EQ(d.pending_rows(), 0);
}

std::vector<int32_t> drafter_printed_ids(const std::string& out) {
  std::vector<int32_t> ids;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("T ", 0) == 0) ids.push_back(std::stoi(line.substr(2)));
  return ids;
}

// Drafts change no id. The undrafted greedy ids after the prompt (a window a token); a block
// after the first id, whose verifying window's first pick is the undrafted second id, also with
// the block's first draft corrupted (each window checks its drafts against its own picks); and
// `trevik generate --spec 8` printing the undrafted ids with each block a line of the draft log:
// "D", the position, the last token and 7 id/probability pairs.
TEST_F(Inkling2Drafter, DraftsChangeNoId) {
  Session& s = session();
  std::vector<int32_t> plain = {read_prompt(kDrafterPrompt)};
  int32_t pick = -1;
  model::DecodeRequest one;
  one.tokens = &plain[0];
  one.count = 1;
  one.position = 4;
  one.last_pick = &pick;
  ASSERT_TRUE(s.decode_window(one).ok());
  plain.push_back(pick);

  model::DraftRequest d;
  d.last_token = plain[0];
  d.position = 4;
  d.most = 15;
  ASSERT_TRUE(s.draft(d).ok());
  std::vector<int32_t> window(16, -1);
  window[0] = plain[0];
  float probs[15] = {};
  int32_t n = -1;
  ASSERT_TRUE(s.draft_end(window.data() + 1, probs, 15, &n).ok());
  ASSERT_EQ(n, 7);
  for (int32_t i = 0; i < n; ++i) {
    EXPECT_GE(window[1 + i], 0);
    EXPECT_LT(window[1 + i], kDrafterVocab);
    EXPECT_GT(probs[i], 0.0f);
    EXPECT_LE(probs[i], 1.0f);
  }
  for (bool corrupt : {false, true}) {
    SCOPED_TRACE(corrupt);
    if (corrupt) window[1] = (window[1] + 1) % kDrafterVocab;
    std::vector<int32_t> picks(8, -1);
    model::DecodeRequest r;
    r.tokens = window.data();
    r.count = 8;
    r.position = 4;
    r.picks = picks.data();
    ASSERT_TRUE(s.decode_window(r).ok());
    EXPECT_EQ(picks[0], plain[1]);
  }

  std::string tokens;
  for (int32_t t : kDrafterPrompt) tokens += (tokens.empty() ? "" : ",") + std::to_string(t);
  test::TempTree dir;
  const std::string log_path = dir.path("draft.log");
  const test::RunResult run =
      test::run_program({TREVIK_ENGINE_BIN, "generate", "--model", path_, "--tokens", tokens, "--max-new", "2",
                         "--max-context", "8192", "--spec", "8", "--draft-log", log_path},
                        dir.path(""));
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(drafter_printed_ids(run.out), plain) << run.out << run.err;
  EXPECT_NE(run.err.find("drafter: DSpark, 3 layers"), std::string::npos) << run.err;
  const std::string log = test::slurp(log_path);
  std::istringstream lines(log);
  std::string line;
  int blocks = 0;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string tag;
    long long position = -1;
    int last = -1;
    words >> tag >> position >> last;
    EXPECT_EQ(tag, "D") << line;
    EXPECT_GE(position, 4) << line;
    int pairs = 0;
    for (std::string pair; words >> pair;) ++pairs;
    EXPECT_EQ(pairs, 7) << line;
    ++blocks;
  }
  EXPECT_GE(blocks, 1) << log;
}

}  // namespace
}  // namespace trevik::models::inkling2
