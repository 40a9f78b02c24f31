// The prompt path's chunk sizing rules that need no card: the expert ring's slot count for a
// chunk, the tokens a peer share covers, and the CPU pool's share.
#pragma once

#include <cstdint>

namespace trevik::models::qwen4exp {

// Slots of the expert ring for a chunk of `tokens`: below the ring threshold 2 x min(N / 32, 64)
// + 32; from it 256, or 384 from 16384 tokens unless the fused expert kernels cover every layer;
// at most the ring cap.
int32_t prompt_ring_slots(int64_t tokens, bool fused_experts_cover_all);

// Tokens of a chunk the peer share covers: min(tokens, cap, ring threshold - 1), the cap 767 when
// a layer has NVFP4 experts and the peer card's compute capability major is below 10 (a failed
// query: a negative major), else 2559.
int64_t peer_share_tokens_for(int64_t tokens, bool any_layer_nvfp4, int peer_cc_major);

// The CPU pool's share clamped to 0..1.
double clamp_cpu_share(double share);

}  // namespace trevik::models::qwen4exp
