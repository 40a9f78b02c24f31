// Argument records of the session operations the generate command uses for
// drafting and images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model/model_records.h"

namespace trevik::model {

// Asks the session's drafter for the drafts of the next window.
struct DraftRequest {
  int32_t last_token = 0;  // the last accepted token
  int64_t position = 0;    // its position
  int32_t most = 0;        // the most drafts wanted
};

// The callable a session runs once during its next `draft` (attach_link).
class DraftLink {
 public:
  virtual ~DraftLink() = default;
  virtual void run() = 0;
};

// One entry of a log-probability row.
struct TokenLogprob {
  int32_t id = -1;
  float logprob = 0.0f;
};
// Entries of one row: the row's own id, then 64 alternatives.
inline constexpr int32_t kLogprobPairs = 65;

// One image file to encode into embedding rows.
struct ImageBatch {
  const uint8_t* bytes = nullptr;  // the whole file
  size_t size = 0;
  std::vector<float>* embeddings = nullptr;  // filled: rows x width floats
  int32_t* rows = nullptr;                   // filled: embedding rows of the image
  ImageGrid* grid = nullptr;                 // filled: handed back to prefill_embeddings
};

// The spill part of a settings line: how many experts a model serves from the CPU out of how
// many, and their bytes.
struct SpillRecord {
  int64_t experts = 0;
  int64_t total = 0;
  uint64_t bytes = 0;
};
inline std::string settings_spill_fields(const SpillRecord& r) {
  return "spill_experts=" + std::to_string(r.experts) + " spill_total=" + std::to_string(r.total) +
         " spill_bytes=" + std::to_string(r.bytes);
}

// One group of two video frames to encode into embedding rows.
struct VideoInput {
  const float* patch_rows = nullptr;  // the group's patch rows
  size_t count = 0;                   // floats at patch_rows
  int32_t width = 0;                  // frame size in pixels
  int32_t height = 0;
  std::vector<float>* embeddings = nullptr;  // filled: (width / 32) x (height / 32) rows
};

}  // namespace trevik::model
