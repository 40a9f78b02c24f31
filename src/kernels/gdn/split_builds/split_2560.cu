// The split decode window's builds for width 2560 (gate rows of 10).
#include "kernels/gdn/split_builds/split_kernels.cuh"

namespace trevik::kernels::gdn {

TREVIK_GDN_SPLIT_INSTANCES(10)

}  // namespace trevik::kernels::gdn
