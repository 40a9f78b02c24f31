// The FP8 read lives with the model family that registers FP8 matrices; it installs itself here
// so that the reads of this folder can hand records to it. Without an installed read no matrix
// has an FP8 form.
#pragma once

#include <cuda_runtime.h>

#include "kernels/hyper/fused_gr_args.h"
#include "kernels/hyper/hc_fused_args.h"

namespace trevik::kernels {

struct HcFp8Hooks {
  bool (*has)(const void* key) = nullptr;
  bool (*read)(const HcFusedArgs& args, cudaStream_t stream) = nullptr;
};

// Installs (or, with empty hooks, removes) the FP8 read.
void install_hc_fp8_hooks(HcFp8Hooks hooks);
// Whether `key` names a registered FP8 matrix.
bool hc_fp8_has(const void* key);

// One token's read as the FP8 read takes it: the updated streams go to streams_out, or back into
// streams_in when there is none.
HcFusedArgs hc_fp8_args_of(const FusedGrArgs& r, int32_t width);

}  // namespace trevik::kernels
