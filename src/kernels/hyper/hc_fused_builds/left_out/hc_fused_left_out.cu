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

TREVIK_HC_FUSED_INSTANCES(2560, 320)
TREVIK_HC_FUSED_INSTANCES(2048, 256)

}  // namespace trevik::kernels::hc_fused_detail
