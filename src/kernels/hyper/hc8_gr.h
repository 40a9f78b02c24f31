// The hyper-connection read of 1 to 64 tokens straight from the 8-bit copies of its matrices,
// with the previous sub-layer's write optionally folded in.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/hyper/fused_gr_args.h"

namespace trevik::kernels {

// False, with nothing launched, when the read cannot be served from 8-bit copies (no copy of the
// first token's down matrix, or a missing up or inject copy while neither copy found is
// standalone). True after queueing every launch on `stream`. Invalid records, an unsupported
// geometry or a failed launch end the process with exit code 1.
bool hc8_gr_read(const FusedGrArgs* args, int tokens, int64_t n_embd, int64_t hc, cudaStream_t stream);

}  // namespace trevik::kernels
