// The FP8 read lives with the model family that registers FP8 matrices; it installs itself here
// so that the reads of this folder can hand records to it. Without an installed read no matrix
// has an FP8 form.
#pragma once

#include <cuda_runtime.h>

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

}  // namespace trevik::kernels
