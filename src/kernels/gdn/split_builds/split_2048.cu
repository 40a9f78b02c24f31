// The split decode window's builds for width 2048 (gate rows of 8).
#include "kernels/gdn/split_builds/split_kernels.cuh"

namespace trevik::kernels::gdn {

TREVIK_GDN_SPLIT_INSTANCES(8)

}  // namespace trevik::kernels::gdn
