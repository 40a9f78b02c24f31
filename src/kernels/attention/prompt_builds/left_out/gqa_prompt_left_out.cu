// Stands in for the prompt attention's kernel builds (prompt_builds/gqa_prompt_*.cu) in a build
// that leaves them out.
#include "kernels/attention/prompt_builds/gqa_prompt_builds.h"
#include "kernels/left_out.h"

namespace trevik::kernels {

template <class T>
void gqa_prompt_k8v5(const T*, const KvInt8&, int, int, int64_t, int64_t, T*, cudaStream_t) {
  left_out_instance("gqa_prompt");
}

template <class T>
void gqa_prompt_i8(const char*, const T*, const KvInt8&, const KvFar&, int, int, int64_t, int64_t, T*, float*,
                   int64_t, cudaStream_t) {
  left_out_instance("gqa_prompt");
}

void gqa_prompt_f16(const float*, const void*, const void*, int, int, int64_t, int64_t, float*, const KvFar&, int64_t,
                    cudaStream_t) {
  left_out_instance("gqa_prompt");
}

TREVIK_GQA_PROMPT_INSTANCES(float)
TREVIK_GQA_PROMPT_INSTANCES(Bf16Bits)

}  // namespace trevik::kernels
