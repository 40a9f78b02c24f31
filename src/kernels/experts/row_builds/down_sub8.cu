// The builds of the routed experts' narrow-row down kernel, one per type and unit count.
#include "kernels/experts/row_builds/down_kernels.cuh"

namespace trevik::kernels {

TREVIK_DOWN_SUB8_INSTANCES

}  // namespace trevik::kernels
