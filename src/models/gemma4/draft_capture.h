// What a test reads of the assistant drafter's steps: per step of a draft, the
// head's logits and the hidden row the step hands on to the next (the `assistant.post_proj`
// output), copied to the host once the session's stream gets there.
#pragma once

#include <cstdint>
#include <vector>

namespace trevik::models::gemma4 {

// Step `step` of a draft (0 for the one reading the main model's hidden row): n_vocab logits,
// n_embd hidden values.
struct DraftCapture {
  int32_t step = 0;
  std::vector<float> logits;
  std::vector<float> hidden;
};

// With a store, every drafter step run plainly appends a capture, waiting for its stream; a graph
// captured while a store is set copies each step's logits and hidden row aside, and every run of
// it (the first, at its capture, and the replays) appends its steps' captures once the stream has
// run it. A graph captured without a store takes none. Null (the default) captures nothing and
// waits for nothing.
void draft_capture(std::vector<DraftCapture>* store);

}  // namespace trevik::models::gemma4
