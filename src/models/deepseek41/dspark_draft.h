// One block's result of the DSpark drafter, as the session keeps it.
#pragma once

#include <cstdint>

#include "models/deepseek41/dspark_windows.h"

namespace trevik::models::deepseek41 {

// Candidates a sampled block keeps per drafted row.
inline constexpr int32_t kDsparkDraftCandidates = 64;

struct DsparkDraft {
  int32_t drafts = 0;  // 1..5
  uint8_t sampled = 0;
  int64_t position = -1;  // the anchor position
  int32_t token = -1;     // the anchor token
  int32_t ids[kDsparkBlockRows] = {};
  float conf[kDsparkBlockRows] = {};
  // Sampled blocks only.
  int32_t cand_ids[kDsparkBlockRows * kDsparkDraftCandidates] = {};
  float cand_probs[kDsparkBlockRows * kDsparkDraftCandidates] = {};
};

}  // namespace trevik::models::deepseek41
