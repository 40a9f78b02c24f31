// The fused hyper-connection read of a decode window: one persistent launch per 1 to 8 tokens
// that folds the previous block's write into the streams, computes the low-rank vector, the post
// logits, the gates and the layer input, optionally its Q8_1 copies and the next MoE layer's
// top-10 router. Built for the 2560-wide geometry (low rank 320) and the 2048-wide one (256).
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/hyper/hc_fused_args.h"

namespace trevik::kernels {

inline constexpr int kHcRouterRows = 512;
inline constexpr int kHcRouterItems = 81;
inline constexpr int kHcSlots = 32;
inline constexpr int kHcFusedSmem = 100352;
inline constexpr int kHcOptinNeeded = 101376;

// The read of a window of 1 to 256 tokens (width 2560 or 2048). Returns only on success; every
// refusal logs its reason and ends the process.
void hc_fused_read(const HcFusedArgs& args, cudaStream_t stream);
// Builds the current card's contexts (the 2048-wide one only when the 2560-wide one is ready).
void hc_fused_init();
// Both contexts of the current card are ready.
bool hc_fused_ready();
// The number of router items of a launch (what published count [0] grows by).
int hc_fused_router_items();

}  // namespace trevik::kernels
