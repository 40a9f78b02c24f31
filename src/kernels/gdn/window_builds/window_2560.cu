// The fused decode window's builds for width 2560 (gate rows of 10).
#include "kernels/gdn/window_builds/window_kernels.cuh"

namespace trevik::kernels::gdn {

TREVIK_GDN_WINDOW_INSTANCES(10)

}  // namespace trevik::kernels::gdn
