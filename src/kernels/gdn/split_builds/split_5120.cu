// The split decode window's builds for width 5120 (gate rows of 20).
#include "kernels/gdn/split_builds/split_kernels.cuh"

namespace trevik::kernels::gdn {

TREVIK_GDN_SPLIT_INSTANCES(20)

}  // namespace trevik::kernels::gdn
