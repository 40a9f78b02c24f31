// One set of prompt workspaces per model: a session's short read keeps its prompt path warm and
// the model names it as the holder; another session's read has it drop that path before sizing
// its own, a long read leaves no holder, and a session destroyed while holding is no longer
// named. Dropping another session's path leaves that session's caches as they were: each
// session's next window has the logits of the same reads in one session of a fresh load.
// Also: a read that gives way forgets the drafter's sampled block.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "models/deepseek41/dspark_draft.h"
#include "tests/models_deepseek41/loaded_pack.h"
#include "tests/support/deepseek41/pack/ds41_pack.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::deepseek41 {
namespace prompt_holder {
namespace {

// Reads of 13 rows (above the 12 rows that go through decode windows, at most the lowered warm
// bound) keep their path warm; one of 14 rows is a long read.
constexpr int32_t kShort = 13;
constexpr int32_t kLong = 14;
constexpr int32_t kWarmRows = 13;
constexpr int32_t kChunkRows = 8;  // two chunks a read

// The one-layer pack (the prompt path's attention is the costly part), 16-bit caches, the warm
// bound and the chunk lowered to a few rows; every setting the same on both loads.
bool open_pack(test::Ds41LoadedPack& m, const std::string& path, int32_t slots, std::string& error) {
  m.shape.layers = 1;
  m.shape.compress_ratios = {0};
  m.shape.engram_layers = {};
  m.shape.geometry = {{"swiglu_clamp_shexp", "[9.5]"}};
  m.tier_vram = 8;
  if (!std::filesystem::exists(path) && !test::link_kept_ds41_pack(m.shape, path, error)) return false;
  m.pack = path;
  if (!m.open("fp16", error, slots)) return false;
  core::ExpertTier* t = m.session().ops().tier(error);
  if (t == nullptr) return false;  // without a tier no path is kept warm
  m.model->prompt_warm_rows = kWarmRows;
  m.model->prompt_chunk_rows = kChunkRows;
  return true;
}

std::vector<int32_t> prompt_of(int32_t n, int32_t seed) {
  std::vector<int32_t> p;
  for (int32_t i = 0; i < n; ++i) p.push_back((seed + 37 * i) % 512);
  return p;
}

// The whole prompt as one chunk from position 0.
model::Result read(Session& s, const std::vector<int32_t>& prompt) {
  model::PrefillRequest p;
  p.ids = prompt.data();
  p.count = static_cast<int32_t>(prompt.size());
  p.start = 0;
  p.remaining = p.count;
  return s.prefill_chunk(p);
}

// The window of one id after the prompt: its logits.
std::vector<float> next_window(Session& s, int64_t pos, int32_t vocab) {
  const int32_t next = 9;
  model::DecodeRequest w;
  w.tokens = &next;
  w.count = 1;
  w.position = pos;
  int32_t pick = -1;
  w.last_pick = &pick;
  std::vector<float> logits(static_cast<size_t>(vocab), 0.0f);
  w.logits = logits.data();
  const model::Result r = s.decode_window(w);
  EXPECT_EQ(r.code, 0) << r.message;
  return logits;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Session 0 reads A, session 1 reads B: session 1's set-up drops session 0's warm path, and
// session 1 holds. Session 0 then reads the long C: session 1's path goes too, and no path is
// kept after a long read. The windows after A and B are compared bit for bit with those of the
// fresh load: the tier is frozen and the prompt path's chunks, below the batched attention's and
// MMQ's bounds, run every product as the decode windows run them, so a read gives the same bits
// whichever session runs it and whichever path it made. The fresh load's session, holding the
// path of B, is destroyed at the end.
TEST(Ds41PromptHolder, AnotherSessionsReadDropsTheKeptPathAndLeavesItsCachesAsTheyWere) {
  test::TempTree tree;
  const std::string path = tree.path("weights.trevik");
  const std::vector<int32_t> A = prompt_of(kShort, 11), B = prompt_of(kShort, 200), C = prompt_of(kLong, 5);
  std::vector<float> want_a, want_b;
  int32_t vocab = 0;
  {
    // The same reads in one session of a fresh load.
    test::Ds41LoadedPack m;
    std::string error;
    ASSERT_TRUE(open_pack(m, path, 1, error)) << error;
    vocab = m.model->pack.vocab;
    ASSERT_GT(vocab, 0);
    Session& s = m.session();
    for (auto [prompt, want] : {std::pair{&A, &want_a}, std::pair{&B, &want_b}}) {
      const model::Result r = read(s, *prompt);
      ASSERT_EQ(r.code, 0) << r.message;
      *want = next_window(s, static_cast<int64_t>(prompt->size()), vocab);
    }
    ASSERT_EQ(m.model->prompt_holder, &s);
    m.sessions[0].reset();
    EXPECT_EQ(m.model->prompt_holder, nullptr) << "a destroyed session is still named as the holder";
  }

  test::Ds41LoadedPack m;
  std::string error;
  ASSERT_TRUE(open_pack(m, path, 2, error)) << error;
  DsModel& model = *m.model;
  Session& s0 = m.session(0);
  Session& s1 = m.session(1);

  ASSERT_EQ(read(s0, A).code, 0);
  ASSERT_NE(s0.prefill(), nullptr);
  EXPECT_TRUE(s0.prefill_warm());
  EXPECT_EQ(model.prompt_holder, &s0);

  const model::Result rb = read(s1, B);
  ASSERT_EQ(rb.code, 0) << rb.message;
  EXPECT_EQ(s0.prefill(), nullptr) << "two sets of prompt workspaces kept";
  EXPECT_FALSE(s0.prefill_warm());
  EXPECT_FALSE(s0.holds_prompt_workspaces());
  ASSERT_NE(s1.prefill(), nullptr);
  EXPECT_TRUE(s1.prefill_warm());
  EXPECT_TRUE(s1.holds_prompt_workspaces());

  EXPECT_TRUE(same_bits(next_window(s0, kShort, vocab), want_a)) << "session 0 after A";
  EXPECT_TRUE(same_bits(next_window(s1, kShort, vocab), want_b)) << "session 1 after B";

  // A long read: its own path is not kept, and session 1's warm one goes first.
  const model::Result rc = read(s0, C);
  ASSERT_EQ(rc.code, 0) << rc.message;
  EXPECT_EQ(s1.prefill(), nullptr) << "session 1 kept its path beside session 0's long read";
  EXPECT_FALSE(s1.prefill_warm());
  EXPECT_EQ(s0.prefill(), nullptr);
  EXPECT_EQ(model.prompt_holder, nullptr);
}

// A read that gives way forgets the sampled flag of the block the drafter returned last: the
// window that follows is not the one the block was drafted for.
TEST(Ds41PromptHolder, GivingWayForgetsTheSampledDraft) {
  test::TempTree tree;
  test::Ds41LoadedPack m;
  std::string error;
  ASSERT_TRUE(open_pack(m, tree.path("weights.trevik"), 1, error)) << error;
  Session& s = m.session();
  DsparkDraft block;
  block.drafts = 3;
  block.sampled = 1;
  block.position = 4;
  block.token = 7;
  s.keep_draft(block);
  s.warm_up();
  EXPECT_EQ(s.last_draft().sampled, 0);
}

}  // namespace
}  // namespace prompt_holder
}  // namespace trevik::models::deepseek41
