// The stages of a one-card start after the token path: the resident plan (the prompt path's
// loan of cache slots and the CPU expert pool), the resident load, the load pass with its
// post-load steps, dispatch with the expert tier summary, then the one-shot prompt read, the
// decode loop on the verify engine and the closing report.
#pragma once

#include <cstdint>

#include "models/qwen4exp/context.h"

namespace trevik::models::qwen4exp::generate {

int resident_plan(Context& c);
int resident_load(Context& c);
// Reads the start's load plan in one pass, then runs the post-load steps in order.
int prompt_split(Context& c);
int dispatch(Context& c);
// The one-shot run: reads the prompt but its last token, then decodes.
int prefill(Context& c);
int decode(Context& c, int64_t read, int32_t first_input);

}  // namespace trevik::models::qwen4exp::generate
