// The persistent fused hyper-connection read's kernel for width 2048 (low rank 256).
#include "kernels/hyper/hc_fused_builds/hc_fused_kernels.cuh"

namespace trevik::kernels::hc_fused_detail {

template bool opt_in_all<2048, 256>();
template void launch_tokens<2048, 256>(int, const HcLaunch&, cudaStream_t);

}  // namespace trevik::kernels::hc_fused_detail
