// The prompt path's chunk sizing rules.
#include "models/qwen4exp/prefill/chunk_sizes.h"

#include <algorithm>

#include "models/qwen4exp/engine_settings.h"

namespace trevik::models::qwen4exp {

int32_t prompt_ring_slots(int64_t tokens, bool fused_experts_cover_all) {
  int64_t count;
  if (tokens < prompt_ring_threshold()) {
    // For 1000 tokens below the threshold, 1000 / 32 = 31 gives 94 slots; from 2048 tokens on, the
    // inner min holds the count at 160.
    count = 2 * std::min<int64_t>(tokens / 32, 64) + 32;
  } else {
    count = tokens < 16384 || fused_experts_cover_all ? 256 : 384;
  }
  return static_cast<int32_t>(std::min<int64_t>(count, prompt_ring_cap()));
}

int64_t peer_share_tokens_for(int64_t tokens, bool any_layer_nvfp4, int peer_cc_major) {
  const int64_t cap = any_layer_nvfp4 && peer_cc_major >= 0 && peer_cc_major < 10 ? 767 : 2559;
  return std::min({tokens, cap, prompt_ring_threshold() - 1});
}

double clamp_cpu_share(double share) {
  // The negated test catches NaN together with negatives; `share < 0.0` would let NaN through both
  // comparisons.
  if (!(share >= 0.0)) return 0.0;  // NaN counts as none
  return share > 1.0 ? 1.0 : share;
}

}  // namespace trevik::models::qwen4exp
