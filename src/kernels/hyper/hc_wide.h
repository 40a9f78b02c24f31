// The wide int8-row read of the 2048-wide geometry: a window of 9 to 256 tokens in one pipeline
// of ordinary kernels (fold, normalise and quantise; the down product over all tokens; the
// low-rank vector; the up product with the gates and the layer input). The fused read's entry
// hands it windows whose down and up matrices both come as int8-row copies.
#pragma once

#include <cuda.h>
#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>

#include "kernels/hyper/hc_fused_args.h"

namespace trevik::kernels {

// Bytes of one of the two alternating slots of the wide area.
inline constexpr size_t kHcWideSlotBytes = 4571136;

// Fills the six tensor maps of a read's matrices (the fused read's cache; [2] and [3] are the
// inject copy's codes and scales); false when they cannot be built.
using HcMapsFn = bool (*)(const HcFusedArgs& args, CUtensorMap* maps);

// Queues the read of `args` (its own token count) on `stream` using `slot` (kHcWideSlotBytes of
// the card's wide area) on a card of `sm_count` SMs. Returns only on success; every refusal logs
// its reason and ends the process.
void hc_wide_read(const HcFusedArgs& args, char* slot, int sm_count, HcMapsFn maps, cudaStream_t stream);

// Lets every x kernel of the read use the fused read's dynamic shared memory (kHcFusedSmem
// bytes) on the current card; false when the card refuses.
bool hc_wide_opt_in();

}  // namespace trevik::kernels
