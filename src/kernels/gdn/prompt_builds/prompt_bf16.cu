// The prompt gated-delta-net pass's build for bf16 qkv and z rows.
#include "kernels/gdn/prompt_builds/prompt_kernels.cuh"

namespace trevik::kernels::gdn {

template void prompt_pass<__nv_bfloat16>(float*, float*, const __nv_bfloat16*, const float*, const float*,
                                         const float*, const __nv_bfloat16*, const float*, float, void*,
                                         __nv_bfloat16*, int64_t, cudaStream_t, GdnGate, int, const PromptOutputs&);

}  // namespace trevik::kernels::gdn
