// The persistent fused hyper-connection read's kernel for width 2560 (low rank 320).
#include "kernels/hyper/hc_fused_builds/hc_fused_kernels.cuh"

namespace trevik::kernels::hc_fused_detail {

TREVIK_HC_FUSED_INSTANCES(2560, 320)

}  // namespace trevik::kernels::hc_fused_detail
