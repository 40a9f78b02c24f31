// The wide int8-row read of the 2048-wide geometry: a window of 9 to 256 tokens in one pipeline
// of ordinary kernels (fold, normalise and quantise; the down product over all tokens; the
// low-rank vector; the up product with the gates and the layer input). The fused read's entry
// hands it windows whose down and up matrices both come as int8-row copies.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>

#include "kernels/hyper/hc_fused_args.h"

namespace trevik::kernels {

// Bytes of one of the two alternating slots of the wide area.
inline constexpr size_t kHcWideSlotBytes = 4571136;

// Queues the read of `args` (its own token count) on `stream` using `slot` (kHcWideSlotBytes of
// the card's wide area) on a card of `sm_count` SMs. Returns only on success; every refusal logs
// its reason and ends the process.
void hc_wide_read(const HcFusedArgs& args, char* slot, int sm_count, cudaStream_t stream);

}  // namespace trevik::kernels
