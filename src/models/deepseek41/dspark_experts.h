// The DSpark drafter's routed-expert selection: which of each stage's 128 experts the drafter
// keeps on its card, chosen from an expert profile ranked over the drafter's 3 stages, and the
// settings text that says what was kept and why.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/expert_profile.h"

namespace trevik::models::deepseek41 {

constexpr int32_t kDsparkStages = 3;
constexpr int32_t kDsparkExperts = 128;

using DsparkStageExperts = std::array<std::vector<int32_t>, kDsparkStages>;

struct DsparkExpertChoice {
  DsparkStageExperts stages;  // per stage the kept experts, ascending
  std::string settings;       // "<k> of 128 experts per stage[ (<reason>)]"
};

// `n` experts a stage (1..127) from the ranked (stage, expert) pairs: pairs are taken in order
// while their stage's list is short of n (pairs out of range and repeats are passed over), then
// each list is filled with the lowest experts not yet in it, and sorted.
DsparkStageExperts pick_stage_experts(const std::vector<core::ExpertPair>& ranked, int32_t n);

// The selection for `draft_experts` experts a stage. Outside 1..127 every expert is kept and no
// profile is read. Otherwise the profile at `ranking_path` ranks them; an empty path, a missing
// or empty file ("no ranking at <path>") or a profile the reader refuses (its message) keeps
// every expert and says why.
DsparkExpertChoice rank_experts(const std::string& ranking_path, int32_t draft_experts);

}  // namespace trevik::models::deepseek41
