// The persistent fused hyper-connection read's kernel for width 2048 (low rank 256).
#include "kernels/hyper/hc_fused_builds/hc_fused_kernels.cuh"

namespace trevik::kernels::hc_fused_detail {

TREVIK_HC_FUSED_INSTANCES(2048, 256)

}  // namespace trevik::kernels::hc_fused_detail
