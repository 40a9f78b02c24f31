// The qwen4exp load stages the family's chain runs, first stage first, and the helpers beside
// them that later stages and the serve engine share. Each stage fills its part of the Context,
// keeps what it made in its frame and calls the next stage (`next_stage`).
#pragma once

#include <cstdint>
#include <vector>

#include "core/expert_profile.h"
#include "models/qwen4exp/context.h"
#include "models/qwen4exp/stages.h"

namespace trevik::models::qwen4exp::generate {

// The family's chain: the built stages, then a stage that ends the start where the rest of the
// chain is still to come.
const StageList& family_stages();

// Reads the geometry, RoPE, the load plan and its readers, the verify-window rule, the token
// embedding, the skip set and the expert profile.
int setup(Context& c);
// The prompt reserve, the layer split, the main card's dense set and the arena's bytes.
int layer_plan(Context& c);
// Ends the start: the stages after the built ones are still to come.
int unbuilt(Context& c);

// Moves every pair i of the first min(count, 8700) for which trunc((i + 1) x ratio) exceeds
// trunc(i x ratio) behind the head and the pairs after it, keeping both lists in order. Answers
// the number moved; `head` the examined head, `rank` where the moved pairs start.
int64_t split_by_ratio(std::vector<core::ExpertPair>& pairs, double ratio, int64_t& head, int64_t& rank);

// The prompt path's VRAM a card keeps back (MiB) for a prompt chunk; split layers without a
// profile add the expert ring of a chunk from 1024 tokens.
int64_t prompt_reserve_mib(int64_t chunk, bool profile_in_use, bool split_layers, uint64_t largest_blob);
// A card's room for the layer split from its free bytes: free less the prompt reserve, the VRAM
// reserve, the later stages' keep and `extra_mib`, never below 0.
int64_t card_room(uint64_t free_bytes, int64_t prompt_mib, int64_t reserve_mib, bool later_stage, bool two_card_extra,
                  int64_t stage_extra_mib, int64_t extra_mib);
// True for a dense-index name that a card running layers [first, end) leaves out.
bool outside_layers(const std::string& name, int64_t first, int64_t end);

}  // namespace trevik::models::qwen4exp::generate
