// Stands in for the fused hyper-connection read's kernel builds (hc_fused_builds/hc_fused_*.cu)
// in a build that leaves them out.
#include "kernels/hyper/hc_fused_builds/hc_fused_launch.h"
#include "kernels/left_out.h"

namespace trevik::kernels::hc_fused_detail {

template <int W, int R>
bool opt_in_all() {
  left_out_instance("hc_fused");
}

template <int W, int R>
void launch_tokens(int, const HcLaunch&, cudaStream_t) {
  left_out_instance("hc_fused");
}

template bool opt_in_all<2560, 320>();
template void launch_tokens<2560, 320>(int, const HcLaunch&, cudaStream_t);
template bool opt_in_all<2048, 256>();
template void launch_tokens<2048, 256>(int, const HcLaunch&, cudaStream_t);

}  // namespace trevik::kernels::hc_fused_detail
