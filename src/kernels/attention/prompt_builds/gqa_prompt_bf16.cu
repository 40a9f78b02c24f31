// The prompt attention's builds for bf16 queries and outputs.
#include "kernels/attention/prompt_builds/gqa_prompt_kernels.cuh"

namespace trevik::kernels {

TREVIK_GQA_PROMPT_INSTANCES(Bf16Bits)

}  // namespace trevik::kernels
