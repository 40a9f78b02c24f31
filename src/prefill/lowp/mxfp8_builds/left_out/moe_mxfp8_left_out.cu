// Stands in for the MXFP8 prompt experts' kernel builds (mxfp8_builds/mxfp8_kernels.cu) in a build
// that leaves them out.
#include "kernels/left_out.h"
#include "prefill/lowp/mxfp8_builds/mxfp8_builds.h"

namespace trevik::prefill::mxfp8::build {

using kernels::left_out_instance;

cudaError_t plan(const int32_t*, int, int32_t*, int, cudaStream_t) {
  left_out_instance("moe_mxfp8");
}

template <class T>
cudaError_t quantize(const T*, int64_t, int64_t, int64_t, uint8_t*, cudaStream_t) {
  left_out_instance("moe_mxfp8");
}
TREVIK_MXFP8_QUANTIZE_INSTANCES

bool optin() {
  left_out_instance("moe_mxfp8");
}

cudaError_t gemm(const GemmDesc&, cudaStream_t) {
  left_out_instance("moe_mxfp8");
}

}  // namespace trevik::prefill::mxfp8::build
