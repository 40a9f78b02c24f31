// The GPU plan: one JSON line telling what the card choice would be and which model-level
// settings a driving tool should use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gpu/card_choice.h"
#include "platform/gpu/gpu_cards.h"

namespace trevik::core {

// The model-level members; all empty (and left out of the JSON) without a model.
struct GpuPlanInputs {
  std::string arch;
  std::string model;
  std::string community_kv;
  std::string quality_flags;
  int32_t quality_window = 1;
  std::string lossy;  // lossy flag names joined by ","
  int32_t spec = 0;
  int64_t max_context = 8192;
};

// The JSON string literal of a text. Valid UTF-8 passes byte for byte; a byte that starts no
// valid UTF-8 sequence is written as \ufffd, so the plan stays valid JSON whatever the
// environment holds.
std::string plan_json_string(const std::string& text);

// The plan's JSON text, without the line feed.
std::string gpu_plan_json(const std::vector<GpuCard>& list, const GpuChoice& choice,
                          const GpuPlanInputs& inputs);

}  // namespace trevik::core
