// The split decode window's builds for width 2048 (gate rows of 8).
#include "kernels/gdn/split_builds/split_kernels.cuh"

namespace trevik::kernels::gdn {

template void split_gates<8>(const DecRecArgs&, int, float*, dim3, cudaStream_t);
template void split_rec<8>(const DecRecArgs&, int, int, dim3, cudaStream_t);

}  // namespace trevik::kernels::gdn
