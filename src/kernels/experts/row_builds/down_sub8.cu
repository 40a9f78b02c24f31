// The builds of the routed experts' narrow-row down kernel, one per type and unit count.
#include "kernels/experts/row_builds/down_kernels.cuh"

namespace trevik::kernels {

#define TREVIK_DOWN_SUB8_BUILD(T, N) \
  template void down_sub8_build<T, N>(dim3, cudaStream_t, const NativeExpertLayout&, const DownArgs&);
TREVIK_DOWN_SUB8_BUILDS(TREVIK_DOWN_SUB8_BUILD)
#undef TREVIK_DOWN_SUB8_BUILD

}  // namespace trevik::kernels
