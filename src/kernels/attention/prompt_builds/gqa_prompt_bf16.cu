// The prompt attention's builds for bf16 queries and outputs.
#include "kernels/attention/prompt_builds/gqa_prompt_kernels.cuh"

namespace trevik::kernels {

template void gqa_prompt_k8v5<Bf16Bits>(const Bf16Bits*, const KvInt8&, int, int, int64_t, int64_t, Bf16Bits*,
                                        cudaStream_t);
template void gqa_prompt_i8<Bf16Bits>(const char*, const Bf16Bits*, const KvInt8&, const KvFar&, int, int, int64_t,
                                      int64_t, Bf16Bits*, float*, int64_t, cudaStream_t);

}  // namespace trevik::kernels
