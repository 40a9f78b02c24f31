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

TREVIK_GDN_PROMPT_INSTANCE(float)
TREVIK_GDN_PROMPT_INSTANCE(__nv_bfloat16)

}  // namespace trevik::kernels::gdn
