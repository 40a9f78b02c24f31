// The once-per-card preparations a verify engine's set-up runs (their results not checked):
// the hyper-connection read's variant choice and contexts, the abort words and the mid-chain
// cover.
#pragma once

namespace trevik::models::qwen4exp {

void verify_card_prep();

}  // namespace trevik::models::qwen4exp
