// The prompt attention's builds for float queries and outputs, with the fp16 cache's kernel.
#include "kernels/attention/prompt_builds/gqa_prompt_kernels.cuh"

namespace trevik::kernels {
namespace {

__global__ void __launch_bounds__(192)
    prompt_f16_kernel(const float* q, const void* k16, const void* v16, int heads, int kv_heads,
                      int64_t n_past, int64_t rows, float* out, KvFar far, int64_t row_stride) {
  prompt_tc_body<false, float>(q, k16, v16, KvInt8{}, heads, kv_heads, n_past, rows, out, far, row_stride);
}

}  // namespace

void gqa_prompt_f16(const float* q, const void* k16, const void* v16, int heads, int kv_heads, int64_t n_past,
                    int64_t rows, float* out, const KvFar& far, int64_t row_stride, cudaStream_t stream) {
  opt_in(prompt_f16_kernel, kTcSmem);
  launch(tc_shape(rows, heads, kv_heads, stream), prompt_f16_kernel, q, k16, v16, heads, kv_heads, n_past, rows, out,
         far, row_stride);
  attn_check_launch("gqa_prompt_attn");
}

TREVIK_GQA_PROMPT_INSTANCES(float)

}  // namespace trevik::kernels
