// The prompt gated-delta-net pass's build for bf16 qkv and z rows.
#include "kernels/gdn/prompt_builds/prompt_kernels.cuh"

namespace trevik::kernels::gdn {

TREVIK_GDN_PROMPT_INSTANCE(__nv_bfloat16)

}  // namespace trevik::kernels::gdn
