#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/expert_profile.h"
#include "models/deepseek41/dspark_experts.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::deepseek41 {
namespace {

std::vector<int32_t> dspark_all_experts() {
  std::vector<int32_t> v(kDsparkExperts);
  for (int32_t e = 0; e < kDsparkExperts; ++e) v[static_cast<size_t>(e)] = e;
  return v;
}

// Ranked pairs taken in order up to n a stage, repeats and pairs out of range passed over, the
// rest filled from expert 0 upwards past the listed ones, each list ascending.
TEST(Ds41DsparkExperts, PickedFromTheRankingThenFilledFromExpertZero) {
  struct Case {
    const char* what;
    std::vector<core::ExpertPair> ranked;
    int32_t n;
    DsparkStageExperts want;
  };
  const Case cases[] = {
      {"ranked, then cut at n", {{0, 9}, {0, 5}, {0, 77}, {1, 3}}, 2, {{{5, 9}, {0, 3}, {0, 1}}}},
      {"a repeat is taken once", {{2, 4}, {2, 4}, {2, 6}}, 2, {{{0, 1}, {0, 1}, {4, 6}}}},
      {"the fill passes over listed experts", {{1, 0}, {1, 2}}, 3, {{{0, 1, 2}, {0, 1, 2}, {0, 1, 2}}}},
      {"the fill skips a listed low expert", {{0, 1}}, 2, {{{0, 1}, {0, 1}, {0, 1}}}},
      {"out of range", {{3, 1}, {-1, 2}, {0, 128}, {0, -1}, {1, 127}}, 1, {{{0}, {127}, {0}}}},
      {"no ranking", {}, 3, {{{0, 1, 2}, {0, 1, 2}, {0, 1, 2}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(pick_stage_experts(c.ranked, c.n), c.want) << c.what;
}

// The selection's settings text and lists: outside 1..127 every expert with no reason and no
// profile read (a broken profile is named); a missing, empty or unnamed profile, or one the
// reader refuses, keeps every expert and says why; a profile gives n a stage.
TEST(Ds41DsparkExperts, TheSettingsSayWhatWasKeptAndWhy) {
  test::TempTree tree;
  std::string error;
  const std::string good = tree.path("good-dspark.prof");
  ASSERT_TRUE(core::write_expert_profile(good, 3, 128, {{0, 40}, {1, 127}, {2, 42}, {0, 7}}, error)) << error;
  const std::string other = tree.path("other-dspark.prof");  // a profile of another geometry
  ASSERT_TRUE(core::write_expert_profile(other, 3, 64, {{0, 1}}, error)) << error;
  const std::string empty = tree.path("empty-dspark.prof");
  std::ofstream(empty).close();
  const std::string missing = tree.path("missing-dspark.prof");
  std::vector<core::ExpertPair> pairs;
  uint64_t slots = 0;
  std::string refusal;
  ASSERT_FALSE(core::read_expert_profile(other, 3, 128, pairs, slots, refusal));

  const std::vector<int32_t> all = dspark_all_experts();
  struct Case {
    const char* what;
    std::string path;
    int32_t n;
    std::string settings;
    bool everything;
  };
  const Case cases[] = {
      {"0 reads nothing", other, 0, "128 of 128 experts per stage", true},
      {"128 reads nothing", other, 128, "128 of 128 experts per stage", true},
      {"a negative count", other, -4, "128 of 128 experts per stage", true},
      {"a missing profile", missing, 64, "128 of 128 experts per stage (no ranking at " + missing + ")", true},
      {"an empty profile", empty, 64, "128 of 128 experts per stage (no ranking at " + empty + ")", true},
      {"no path", "", 64, "128 of 128 experts per stage (no ranking at )", true},
      {"a folder", tree.path(), 64, "128 of 128 experts per stage (no ranking at " + tree.path() + ")", true},
      {"a refused profile", other, 64, "128 of 128 experts per stage (" + refusal + ")", true},
      {"a profile", good, 2, "2 of 128 experts per stage", false},
      {"a profile, 127", good, 127, "127 of 128 experts per stage", false},
  };
  for (const Case& c : cases) {
    const DsparkExpertChoice got = rank_experts(c.path, c.n);
    EXPECT_EQ(got.settings, c.settings) << c.what;
    if (c.everything) {
      for (const std::vector<int32_t>& l : got.stages) EXPECT_EQ(l, all) << c.what;
    }
  }
  const DsparkExpertChoice two = rank_experts(good, 2);
  EXPECT_EQ(two.stages, (DsparkStageExperts{{{7, 40}, {0, 127}, {0, 42}}}));
  // 127 a stage: the fill leaves out the highest expert, but stage 1 ranked expert 127, so it
  // leaves out 126.
  const DsparkExpertChoice most = rank_experts(good, 127);
  const auto all_but = [&](int32_t left) {
    std::vector<int32_t> v = all;
    v.erase(v.begin() + left);
    return v;
  };
  EXPECT_EQ(most.stages, (DsparkStageExperts{{all_but(127), all_but(126), all_but(127)}}));
}

}  // namespace
}  // namespace trevik::models::deepseek41
