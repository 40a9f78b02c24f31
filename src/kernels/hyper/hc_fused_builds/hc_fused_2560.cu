// The persistent fused hyper-connection read's kernel for width 2560 (low rank 320).
#include "kernels/hyper/hc_fused_builds/hc_fused_kernels.cuh"

namespace trevik::kernels::hc_fused_detail {

template bool opt_in_all<2560, 320>();
template void launch_tokens<2560, 320>(int, const HcLaunch&, cudaStream_t);

}  // namespace trevik::kernels::hc_fused_detail
