// The fused decode window's builds for width 2048 (gate rows of 8).
#include "kernels/gdn/window_builds/window_kernels.cuh"

namespace trevik::kernels::gdn {

TREVIK_GDN_WINDOW_INSTANCES(8)

}  // namespace trevik::kernels::gdn
