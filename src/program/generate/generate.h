// The generate command: reads one prompt (token ids, optionally with images at
// prompt positions) through one model session, then decodes up to --max-new
// tokens, drafting several per window when the session can, and prints every
// generated id as a "T %d" line on stdout. Timings and drafting statistics go
// to stderr.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kernels/sampler_params.h"
#include "model/model_records.h"
#include "model/model_session.h"

namespace trevik::program::generate {

// Process-wide values the generic driver sets before the command runs and
// does not change while it runs.
struct GenerateSettings {
  std::FILE* logits_dump = nullptr;  // --diag-logits: raw little-endian float32 rows
  int64_t logits_width = 0;          // floats per logits row (the vocabulary size)
  bool serial_prompt = false;        // --diag-serial-prompt: one token per step, "R" lines
};
GenerateSettings& generate_settings();

// One image of the prompt.
struct AdapterImage {
  int64_t position = 0;           // the prompt index before which the image's rows go
  std::vector<float> embeddings;  // filled by the session
  int32_t rows = 0;               // embedding rows the image takes in the sequence
  model::ImageGrid grid;          // filled by the session
};

// What reading the prompt took.
struct AdapterTimes {
  double prompt_ms = 0;
  int64_t end_position = 0;  // the sequence position after the prompt
  int64_t start_position = 0;
};

// The command. Returns 0, 1 (a session operation failed) or 2 (bad arguments).
int run_generate(model::ModelSession& session, const std::vector<int64_t>& prompt, int64_t max_new,
                 const std::vector<int64_t>& end_ids, const std::vector<std::string>& images,
                 const std::vector<int64_t>& image_at, const std::vector<int64_t>& oracle, bool teacher,
                 const kernels::SamplerParams& sampling);

// Reads the prompt from `start` (prompt index and position) with its images
// and runs the last prompt token, which yields the first generated token in
// `next`. `position` ends after the prompt. False with `error` on the first
// failing session operation.
bool adapter_prompt(model::ModelSession& session, const std::vector<int32_t>& prompt,
                    std::vector<AdapterImage>& images, int32_t& next, int64_t& position, AdapterTimes& times,
                    std::string& error, float* logits, uint64_t start,
                    const kernels::SamplerParams* sampling);

}  // namespace trevik::program::generate
