// The wide int8-row read's kernel builds: the x kernels for 1 .. 8 tokens a block, the down, lo,
// up/mix and mix kernels, and the pipeline that queues them. hc_wide.cu checks the read.
#pragma once

#include <cuda.h>
#include <cuda_runtime.h>

#include "kernels/hyper/hc_fused_args.h"

namespace trevik::kernels::hc_wide_build {

// Queues the read of `a` (checked, its inject copy found) on `stream` in `slot`, on a card of
// `sm_count` SMs; `maps` holds the fused read's six tensor maps. A failed launch ends the process.
void read(const HcFusedArgs& a, char* slot, int sm_count, const CUtensorMap* maps, cudaStream_t stream);

// Lets every x kernel use the fused read's dynamic shared memory on the current card.
bool opt_in();

}  // namespace trevik::kernels::hc_wide_build
