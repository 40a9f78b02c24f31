// The native products the glm5next forward runs, behind declarations that host code can include:
// the q8_1 quantizer, the narrow matrix-vector product and the one-launch Q8_0 heads.
#include "kernels/experts/expert_kernels.h"
#include "kernels/experts/q8_1_rows.h"
#include "kernels/mmvq/native_mmvq.h"
#include "models/glm5next/kernels.h"

namespace trevik::models::glm5next {

bool glm_mmvq_supports(int32_t type) {
  return kernels::native_mmvq_supports(type);
}

uint64_t glm_weight_bytes(int32_t type, int32_t n_in, int32_t n_out) {
  return kernels::native_weight_bytes(type, n_in, n_out);
}

uint64_t glm_q8_1_bytes(int32_t n_in, int32_t columns) {
  return kernels::native_q8_1_bytes(n_in, columns);
}

void glm_quantize_q8_1(const float* x, void* acts, int32_t n_in, int32_t columns, cudaStream_t stream) {
  kernels::native_quantize_q8_1(x, static_cast<kernels::Q81Block*>(acts), n_in, columns, stream);
}

void glm_mmvq(int32_t type, const void* weights, const void* acts, float* out, int32_t n_in, int32_t n_out,
              int32_t columns, cudaStream_t stream) {
  kernels::native_mmvq(type, weights, static_cast<const kernels::Q81Block*>(acts), out, n_in, n_out, columns, stream);
}

void glm_q80_heads(const void* weights, const void* acts, float* out, int32_t n_in, int32_t n_out, int32_t heads,
                   cudaStream_t stream) {
  kernels::native_small_q80_heads(weights, static_cast<const kernels::Q81Block*>(acts), out, n_in, n_out, heads,
                                  stream);
}

}  // namespace trevik::models::glm5next

namespace trevik::models::glm5next {

void glm_expert_group(const kernels::NativeExpertLayout& layout, float limit, const void* plan, int32_t experts,
                      int32_t entries, const float* x, int32_t rows, int32_t width, void* acts, void* scratch,
                      float* out, cudaStream_t stream) {
  kernels::quantize_q8_1_rows(x, rows, width, static_cast<kernels::block_q8_1*>(acts), stream);
  const auto* p = static_cast<const uint8_t*>(plan);
  const auto* words = reinterpret_cast<const int32_t*>(p + 8 * kPlanExperts);
  const auto* blobs = reinterpret_cast<const uint64_t*>(p);
  // The limit form clamps at whatever limit it is given, 0 included: a layer without a limit
  // takes the plain SwiGLU.
  if (limit > 0.0f)
    kernels::native_expert_grouped_limit(layout, limit, blobs, words, words + kPlanExperts + 1,
                                         words + kPlanExperts + 2, words + 2 * kPlanExperts + 2, experts, entries,
                                         acts, scratch, out, stream);
  else
    kernels::native_expert_grouped(layout, blobs, words, words + kPlanExperts + 1, words + kPlanExperts + 2,
                                   words + 2 * kPlanExperts + 2, experts, entries, acts, scratch, out, stream);
}

uint64_t glm_expert_scratch_bytes(int64_t entries, int64_t ff) {
  return static_cast<uint64_t>(kernels::native_expert_grouped_bytes(entries, ff));
}

}  // namespace trevik::models::glm5next
