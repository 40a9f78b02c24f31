// The lossy routing options of MoE decoding: --route-prior (a bonus on the
// router logits of experts a GPU holds) and --route-tail-skip (drop a missed
// expert ranked at or below R). Parsed inside an adapter's parse_flag and
// settled against the model's experts per token in its finish_options.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/model_adapter.h"

namespace trevik::model {

using LossyNote = core::LossyFlag;  // {flag text, note text}

struct RouteOptions {
  int32_t route_tail_skip = 0;  // 0 off, -1 given alone, else R in 1..k-1
  float route_prior = 0.0f;     // 0 off, -1 given alone, else lambda in (0, 16]
};

// True for the two routing flags; a bad value logs and sets exit_code to 2.
bool parse_route_flag(const std::string& flag, ArgCursor& cursor, RouteOptions& options, int& exit_code);
// Settles both values against k; appends the lossy notes.
void finish_route_options(ExitStatus& out, RouteOptions& options, std::vector<LossyNote>& notes, int32_t k,
                          float default_lambda, const char* tag);

}  // namespace trevik::model
