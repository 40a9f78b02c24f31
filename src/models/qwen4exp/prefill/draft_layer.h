// The drafters' share of a prompt read, so that each holds the prompt as a read through decode
// windows leaves it: for the MTP drafter each chunk's final rows and the tokens that follow them,
// run through the draft layer; for the DFlash 2 drafter the hidden rows the reader taps of its
// target layers, committed into a session's context rings.
#pragma once

#include <cstdint>
#include <string>

#include "models/qwen4exp/prefill/prefill.h"

namespace trevik::models::qwen4exp {

class Dflash2Drafter;

// Row r of `rows` (n x 4W f32 on the reader's card, position pos + r) with next_ids[r], the
// prompt's token at pos + r + 1: the reader's draft layer, and where it declines without a text
// the drafter's own checked prompt pass. False with the failing pass's text.
bool feed_draft_rows(Prefill& reader, MtpDrafter& mtp, const float* rows, const int64_t* next_ids, int64_t n,
                     int64_t pos, std::string& error);

// A reader's taps into the DFlash 2 drafter's prompt lane: one column block per target layer, at
// most the lane's rows of each chunk.
Prefill::DrafterTaps prompt_lane_taps(const Dflash2Drafter& drafter);

// After a chunk of n tokens from `pos`: the rows the reader tapped (the chunk's last ones)
// committed on the prompt lane into `session`'s rings at their positions; nothing when it tapped
// none. False with the commit's text.
bool commit_prompt_taps(const Prefill& reader, Dflash2Drafter& drafter, int64_t session, int64_t n, int64_t pos,
                        std::string& error);

}  // namespace trevik::models::qwen4exp
