// A drafted block through the deepseek41 session draws with the settings of the session's last
// decode window: its seed, candidates and temperature reach the drafter's block, which is
// sampled only when the settings admit drafting by sampling.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/expert_profile.h"
#include "kernels/sampler_params.h"
#include "model/session_args.h"
#include "models/deepseek41/dspark_draft.h"
#include "tests/models_deepseek41/loaded_pack.h"

namespace trevik::models::deepseek41 {
namespace {

// The 3-layer pack with its drafter section (32 experts a stage).
bool open_drafter_pack(test::Ds41LoadedPack& pack, std::string& error) {
  return pack.rank_drafter_experts(error) && pack.open("fp16", error);
}

// The conversation forgotten, a decode window of two ids at 0 drawn with `sampler` (null: a
// greedy request), then a block of five drafts after id 77 at 2; the block as the session kept it.
// The window's own pick is left aside: the block's anchor is the same whatever the window drew.
DsparkDraft block_after_window(Session& s, const kernels::SamplerParams* sampler) {
  DsparkDraft none;
  s.truncate_to(0);
  const std::vector<int32_t> tokens = {42, 300};
  int32_t pick = -1;
  model::DecodeRequest w;
  w.tokens = tokens.data();
  w.count = 2;
  w.position = 0;
  w.last_pick = &pick;
  w.sampler = sampler;
  const model::Result win = s.decode_window(w);
  EXPECT_TRUE(win.ok()) << win.message;
  if (!win.ok()) return none;
  model::DraftRequest d;
  d.last_token = 77;
  d.position = 2;
  d.most = 5;
  const model::Result begun = s.draft(d);
  EXPECT_TRUE(begun.ok()) << begun.message;
  if (!begun.ok()) return none;
  int32_t ids[8] = {};
  int32_t count = -1;
  const model::Result ended = s.draft_end(ids, nullptr, 8, &count);
  EXPECT_TRUE(ended.ok()) << ended.message;
  EXPECT_EQ(count, 5);
  const DsparkDraft& kept = s.last_draft();
  for (int32_t i = 0; i < std::min(count, 5); ++i) EXPECT_EQ(ids[i], kept.ids[i]) << "draft " << i;
  return kept;
}

std::vector<int32_t> drafted_ids(const DsparkDraft& d) {
  return std::vector<int32_t>(d.ids, d.ids + d.drafts);
}

// Two windows drawn with seed 1234 (top-k 64, no top-p cut, temperature 16: the random drafter's
// head is then flat enough over its candidates for two seeds to part) leave blocks equal to the
// bit, candidates and probabilities too, every drafted id among its row's candidates; seed 99
// draws other ids. A request without the draft-sampling flag leaves a greedy block. (Each block
// costs about 10 s here, the drafter's expert stages.)
TEST(Ds41SampledDraft, TheWindowsSeedDrawsTheBlockAgainAndAnotherSeedOtherwise) {
  test::Ds41LoadedPack pack;
  std::string error;
  ASSERT_TRUE(open_drafter_pack(pack, error)) << error;
  Session& s = pack.session();
  ASSERT_NE(s.drafter(), nullptr) << error;
  ASSERT_TRUE(s.drafting());

  kernels::SamplerParams q;
  q.top_k = 64;
  q.top_p = 1.0f;
  q.temperature = 16.0f;
  q.in_window = 1;
  q.seed = 1234;
  const DsparkDraft a = block_after_window(s, &q);
  const DsparkDraft b = block_after_window(s, &q);
  q.seed = 99;
  const DsparkDraft c = block_after_window(s, &q);
  ASSERT_EQ(a.drafts, 5);
  EXPECT_EQ(a.sampled, 1);
  EXPECT_EQ(c.sampled, 1);
  EXPECT_EQ(drafted_ids(a), drafted_ids(b));
  const size_t cands = static_cast<size_t>(a.drafts) * kDsparkDraftCandidates;
  EXPECT_TRUE(std::equal(a.cand_ids, a.cand_ids + cands, b.cand_ids));
  EXPECT_TRUE(std::equal(a.cand_probs, a.cand_probs + cands, b.cand_probs));
  for (int32_t i = 0; i < a.drafts; ++i) {
    const int32_t* row = a.cand_ids + static_cast<size_t>(i) * kDsparkDraftCandidates;
    EXPECT_NE(std::find(row, row + kDsparkDraftCandidates, a.ids[i]), row + kDsparkDraftCandidates)
        << "draft " << i << " is not one of its candidates";
  }
  // The chance that two seeds draw the same five ids, from the rows' candidate probabilities:
  // small, or another seed could not be told to draw otherwise.
  double same = 1.0;
  for (int32_t i = 0; i < a.drafts; ++i) {
    double row = 0.0;
    for (int32_t j = 0; j < kDsparkDraftCandidates; ++j) {
      const double p = a.cand_probs[static_cast<size_t>(i) * kDsparkDraftCandidates + static_cast<size_t>(j)];
      row += p * p;
    }
    same *= row;
  }
  ASSERT_LT(same, 1e-3) << "the drafter's head is too peaked for another seed to draw otherwise";
  EXPECT_NE(drafted_ids(a), drafted_ids(c)) << "another seed drew the same five drafts";

  // Settings that do not admit a sampled block: no draft-sampling flag.
  q.in_window = 0;
  EXPECT_EQ(block_after_window(s, &q).sampled, 0);
}

}  // namespace
}  // namespace trevik::models::deepseek41
