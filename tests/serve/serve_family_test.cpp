// The serve test family itself: one draw stream whatever the window shape,
// logits that follow the tokens read, and the shared KV pool.
#include "../support/serve_family.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kernels/sampler_params.h"

namespace trevik::test {
namespace {

// Two sessions that draw on one KV pool. The capacity is set before either session is made.
struct Pair {
  std::shared_ptr<ServePool> pool = std::make_shared<ServePool>();
  ServeFamilyConfig config;
  std::unique_ptr<ServeSession> a, b;
  explicit Pair(int64_t capacity) {
    pool->capacity = capacity;
    a = std::make_unique<ServeSession>(config, pool);
    b = std::make_unique<ServeSession>(config, pool);
  }
};

// The request holds a bare pointer into `ids`, so the vector has to live until prefill_chunk
// returns; a braced list at the call does.
model::Result read(ServeSession& s, const std::vector<int32_t>& ids, int64_t start) {
  model::PrefillRequest r;
  r.ids = ids.data();
  r.count = static_cast<int32_t>(ids.size());
  r.start = start;
  return s.prefill_chunk(r);
}

// Decodes all of `ids` as one window from `position`. `picks` needs room for ids.size() entries,
// and a null sampler means the greedy pick.
model::Result window(ServeSession& s, const std::vector<int32_t>& ids, int64_t position, int32_t* picks,
                     const kernels::SamplerParams* sampler) {
  model::DecodeRequest r;
  r.tokens = ids.data();
  r.count = static_cast<int32_t>(ids.size());
  r.position = position;
  r.picks = picks;
  r.sampler = sampler;
  return s.decode_window(r);
}

TEST(ServeFamily, OneStreamWhateverTheWindowShape) {
  Pair p(64);
  ASSERT_TRUE(p.a->back_positions(16).ok());
  ASSERT_TRUE(p.b->back_positions(16).ok());
  ASSERT_TRUE(read(*p.a, {1, 2, 3}, 0).ok());
  ASSERT_TRUE(read(*p.b, {1, 2, 3}, 0).ok());
  kernels::SamplerParams sampler;
  sampler.temperature = 1.0f;
  sampler.seed = 7;
  const std::vector<int32_t> tokens{5, 6, 7, 8};
  int32_t whole[4] = {};
  // Session a decodes positions 3 to 6 in one window and b in four windows of one. Equal picks
  // show that a draw depends on the position and not on its place in the window.
  ASSERT_TRUE(window(*p.a, tokens, 3, whole, &sampler).ok());
  for (int i = 0; i < 4; ++i) {
    int32_t one = -1;
    ASSERT_TRUE(window(*p.b, {tokens[static_cast<size_t>(i)]}, 3 + i, &one, &sampler).ok());
    EXPECT_EQ(one, whole[i]) << i;
  }
  EXPECT_EQ(p.a->states, p.b->states);
  // Another seed gives another stream somewhere in 4 draws of 260 ids.
  sampler.seed = 8;
  int32_t other[4] = {};
  // Decodes positions 3 to 6 again with the same tokens, so the logits are the same and only the
  // seed can change the picks.
  ASSERT_TRUE(window(*p.a, tokens, 3, other, &sampler).ok());
  EXPECT_NE(std::vector<int32_t>(whole, whole + 4), std::vector<int32_t>(other, other + 4));
}

TEST(ServeFamily, GreedyPickFollowsTheState) {
  Pair p(64);
  ASSERT_TRUE(p.a->back_positions(8).ok());
  ASSERT_TRUE(p.b->back_positions(8).ok());
  ASSERT_TRUE(read(*p.a, {1, 2}, 0).ok());
  // The prompts differ only in their second token, while the token decoded at position 2 is the
  // same, so any difference must come through the state.
  ASSERT_TRUE(read(*p.b, {1, 9}, 0).ok());
  int32_t pa = -1, pb = -1;
  ASSERT_TRUE(window(*p.a, {4}, 2, &pa, nullptr).ok());
  ASSERT_TRUE(window(*p.b, {4}, 2, &pb, nullptr).ok());
  std::vector<float> logits(static_cast<size_t>(kServeVocab));
  // states[1] is the state after position 1, the one that position 2 starts from.
  serve_logits(p.a->states[1], 4, 2, logits.data());
  EXPECT_EQ(pa, serve_pick(logits.data(), nullptr, 0));
  serve_logits(p.b->states[1], 4, 2, logits.data());
  EXPECT_EQ(pb, serve_pick(logits.data(), nullptr, 0));
  // The states are compared rather than the picks, as two different states may still pick the same
  // id.
  EXPECT_NE(p.a->states[1], p.b->states[1]);
}

TEST(ServeFamily, SharedKvPool) {
  Pair p(10);
  ASSERT_TRUE(p.a->back_positions(6).ok());
  // a holds 6 of the 10 positions, so b's request for 6 finds only 4.
  const model::Result full = p.b->back_positions(6);
  EXPECT_EQ(full.code, model::Result::kNoFit);
  EXPECT_EQ(full.message, "servefam: the KV pool has 4 of 10 positions free");
  int32_t pick = 0;
  // The refused call must not leave b with the 4 free positions: a window at position 0 would fit
  // in them.
  EXPECT_EQ(window(*p.b, {1}, 0, &pick, nullptr).code, model::Result::kNoFit);
  p.a->release_positions(2);
  // Passes only if the release left at least 6 of the 10 positions free; b can then decode the
  // window it was refused before.
  EXPECT_TRUE(p.b->back_positions(6).ok());
  EXPECT_TRUE(window(*p.b, {1}, 0, &pick, nullptr).ok());
}

}  // namespace
}  // namespace trevik::test
