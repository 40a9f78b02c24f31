/*
 * Makes four kernel and platform preparation calls in a fixed sequence, keeping no state and
 * handing nothing back to the caller.
 */
#include "models/qwen4exp/verify/card_prep.h"

#include "kernels/hyper/fused_gr.h"
#include "kernels/hyper/hc_fused.h"
#include "kernels/midchain/mid_chain.h"
#include "platform/gpu/abort_word.h"

namespace trevik::models::qwen4exp {

void verify_card_prep() {
  kernels::hc_read_select();
  kernels::hc_fused_init();
  core::abort_words_ready();
  kernels::midchain::mid_chain_init();
}

}  // namespace trevik::models::qwen4exp
