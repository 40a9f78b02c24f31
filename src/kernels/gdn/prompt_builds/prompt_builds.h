// The prompt gated-delta-net pass's kernel builds, one source per input type E (float or bf16
// rows): the prepare, chunk, convolution-history and output-norm kernels for both value head
// counts. gdn_prompt.cu checks nothing more than the row count and reads the launches' error.
#pragma once

#include <cuda_bf16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/gdn/gdn_prompt.h"

namespace trevik::kernels::gdn {

constexpr int kQkBytes = 8192;       // one key head's q-hat and k-hat of a chunk
constexpr int kControlBytes = 2304;  // one value head's control record of a chunk

// Which output kernel runs: 1 int8, 0 FP8, 2 bf16, 3 f16/float, -1 none.
struct PromptOutputs {
  uint8_t* i8;
  float* i8_scales;
  uint8_t* fp8;
  float* fp8_scales;
  __nv_bfloat16* bf16;
  float* bf16_absmax;
  uint16_t* f16;
  float* f32;
  int form() const {
    if (i8) return 1;
    if (fp8) return 0;
    if (bf16) return 2;
    if (f16 || f32) return 3;
    return -1;
  }
};

// The pass over `n` (at least 1) prompt rows of E for H (32 or 48) value heads.
template <class E>
void prompt_pass(float* state, float* history, const E* qkv, const float* conv_w, const float* g, const float* beta,
                 const E* z, const float* norm_w, float eps, void* scratch, __nv_bfloat16* o, int64_t n,
                 cudaStream_t stream, GdnGate gate, int H, const PromptOutputs& out);

// The instance of one row type (float in prompt_float.cu, __nv_bfloat16 in prompt_bf16.cu). The
// builds and the left-out stub instantiate this one list.
#define TREVIK_GDN_PROMPT_INSTANCE(E)                                                                                \
  template void prompt_pass<E>(float*, float*, const E*, const float*, const float*, const float*, const E*,         \
                               const float*, float, void*, __nv_bfloat16*, int64_t, cudaStream_t, GdnGate, int, \
                               const PromptOutputs&);

}  // namespace trevik::kernels::gdn
