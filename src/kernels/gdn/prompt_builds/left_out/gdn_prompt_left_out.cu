// Stands in for the prompt gated-delta-net pass's builds (prompt_builds/prompt_*.cu) in a build
// that leaves them out.
#include "kernels/gdn/prompt_builds/prompt_builds.h"
#include "kernels/left_out.h"

namespace trevik::kernels::gdn {

template <class E>
void prompt_pass(float*, float*, const E*, const float*, const float*, const float*, const E*, const float*, float,
                 void*, __nv_bfloat16*, int64_t, cudaStream_t, GdnGate, int, const PromptOutputs&) {
  left_out_instance("gdn_prompt");
}

template void prompt_pass<float>(float*, float*, const float*, const float*, const float*, const float*, const float*,
                                 const float*, float, void*, __nv_bfloat16*, int64_t, cudaStream_t, GdnGate, int,
                                 const PromptOutputs&);
template void prompt_pass<__nv_bfloat16>(float*, float*, const __nv_bfloat16*, const float*, const float*,
                                         const float*, const __nv_bfloat16*, const float*, float, void*,
                                         __nv_bfloat16*, int64_t, cudaStream_t, GdnGate, int, const PromptOutputs&);

}  // namespace trevik::kernels::gdn
