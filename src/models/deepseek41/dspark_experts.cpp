/*
 * Builds the lists of expert ids the drafter keeps, one per stage, and the settings text that
 * describes them. rank_experts decides: a count outside 1..127 or an unusable profile leads to
 * every_dspark_expert, otherwise the profile's pairs go through pick_stage_experts. A bad profile
 * is therefore no failure, just the full selection with its reason in the settings.
 */
#include "models/deepseek41/dspark_experts.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace trevik::models::deepseek41 {

namespace {

DsparkExpertChoice every_dspark_expert(const std::string& reason) {
  DsparkExpertChoice c;
  for (std::vector<int32_t>& list : c.stages) {
    list.resize(kDsparkExperts);
    for (int32_t e = 0; e < kDsparkExperts; ++e) list[static_cast<size_t>(e)] = e;
  }
  c.settings = std::to_string(kDsparkExperts) + " of " + std::to_string(kDsparkExperts) + " experts per stage";
  if (!reason.empty()) c.settings += " (" + reason + ")";
  return c;
}

}  // namespace

DsparkStageExperts pick_stage_experts(const std::vector<core::ExpertPair>& ranked, int32_t n) {
  DsparkStageExperts lists;
  const size_t want = static_cast<size_t>(std::clamp(n, 0, kDsparkExperts));
  const auto listed = [](const std::vector<int32_t>& l, int32_t e) { return std::find(l.begin(), l.end(), e) != l.end(); };
  for (const auto& [stage, expert] : ranked) {
    if (stage < 0 || stage >= kDsparkStages || expert < 0 || expert >= kDsparkExperts) continue;
    std::vector<int32_t>& l = lists[static_cast<size_t>(stage)];
    if (l.size() < want && !listed(l, expert)) l.push_back(expert);
  }
  for (std::vector<int32_t>& l : lists) {
    // Ends by e = 127 at the latest, since want is at most 128 and the ids tried are distinct.
    // With n = 3 and ranked ids 7, 7, 2 for a stage, the list grows as 7, 2, then 0, and sorts to
    // 0, 2, 7.
    for (int32_t e = 0; l.size() < want; ++e)
      if (!listed(l, e)) l.push_back(e);
    std::sort(l.begin(), l.end());
  }
  return lists;
}

DsparkExpertChoice rank_experts(const std::string& ranking_path, int32_t draft_experts) {
  if (draft_experts < 1 || draft_experts >= kDsparkExperts) return every_dspark_expert("");
  std::error_code ec;
  // The error-code overloads keep a file system failure from throwing. A failing file_size returns
  // a huge value, so ec has to be tested after it.
  const bool present = !ranking_path.empty() && std::filesystem::is_regular_file(ranking_path, ec) &&
                       std::filesystem::file_size(ranking_path, ec) > 0 && !ec;
  if (!present) return every_dspark_expert("no ranking at " + ranking_path);
  std::vector<core::ExpertPair> ranked;
  uint64_t slots = 0;
  std::string error;
  if (!core::read_expert_profile(ranking_path, kDsparkStages, kDsparkExperts, ranked, slots, error))
    return every_dspark_expert(error);
  DsparkExpertChoice c;
  c.stages = pick_stage_experts(ranked, draft_experts);
  c.settings = std::to_string(draft_experts) + " of " + std::to_string(kDsparkExperts) + " experts per stage";
  return c;
}

}  // namespace trevik::models::deepseek41
