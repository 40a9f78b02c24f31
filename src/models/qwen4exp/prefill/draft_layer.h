// The MTP drafter's share of a prompt read: each chunk's final rows and the tokens that follow
// them, run through the draft layer so that the drafter holds the prompt's K/V as a read through
// decode windows leaves it.
#pragma once

#include <cstdint>
#include <string>

#include "models/qwen4exp/prefill/prefill.h"

namespace trevik::models::qwen4exp {

// Row r of `rows` (n x 4W f32 on the reader's card, position pos + r) with next_ids[r], the
// prompt's token at pos + r + 1: the reader's draft layer, and where it declines without a text
// the drafter's own checked prompt pass. False with the failing pass's text.
bool feed_draft_rows(Prefill& reader, MtpDrafter& mtp, const float* rows, const int64_t* next_ids, int64_t n,
                     int64_t pos, std::string& error);

}  // namespace trevik::models::qwen4exp
