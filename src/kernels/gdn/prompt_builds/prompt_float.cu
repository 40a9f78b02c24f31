// The prompt gated-delta-net pass's build for float qkv and z rows.
#include "kernels/gdn/prompt_builds/prompt_kernels.cuh"

namespace trevik::kernels::gdn {

TREVIK_GDN_PROMPT_INSTANCE(float)

}  // namespace trevik::kernels::gdn
