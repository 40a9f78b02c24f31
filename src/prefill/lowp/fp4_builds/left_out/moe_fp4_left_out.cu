// Stands in for the NVFP4 prompt experts' kernel builds (fp4_builds/*.cu) in a build that leaves
// them out.
#include "kernels/left_out.h"
#include "prefill/lowp/fp4_builds/fp4_builds.h"

namespace trevik::prefill::fp4 {

using kernels::left_out_instance;

void gemm_inline(bool, dim3, const GemmArgs&, cudaStream_t) {
  left_out_instance("moe_fp4");
}

void gemm_layer(bool, bool, dim3, const GemmArgs&, cudaStream_t) {
  left_out_instance("moe_fp4");
}

void gemm_wide(bool, dim3, const GemmArgs&, cudaStream_t) {
  left_out_instance("moe_fp4");
}

template <int N, bool RowLayout, bool TwoTerms, class T>
cudaError_t quantize_build(const kernels::LaunchShape&, const T*, const int*, const int*, const int*, int, uint8_t*,
                           float*, int, int64_t, int64_t) {
  left_out_instance("moe_fp4");
}

template <int N>
cudaError_t quantize_f16_build(const kernels::LaunchShape&, const uint16_t*, const int*, const int*, int, uint8_t*,
                               float*, int, int64_t, int64_t) {
  left_out_instance("moe_fp4");
}

TREVIK_FP4_QUANTIZE_INSTANCES

}  // namespace trevik::prefill::fp4
