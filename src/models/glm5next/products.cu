// The native products the glm5next forward runs, behind declarations that host code can include:
// the q8_1 quantizer, the narrow matrix-vector product and the one-launch Q8_0 heads.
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
