// The builds of the routed experts' default down kernel, one per type and unit count.
#include "kernels/experts/row_builds/down_kernels.cuh"

namespace trevik::kernels {

TREVIK_DOWN_MULTI_INSTANCES

}  // namespace trevik::kernels
