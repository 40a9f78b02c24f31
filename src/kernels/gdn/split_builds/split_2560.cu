// The split decode window's builds for width 2560 (gate rows of 10).
#include "kernels/gdn/split_builds/split_kernels.cuh"

namespace trevik::kernels::gdn {

template void split_gates<10>(const DecRecArgs&, int, float*, dim3, cudaStream_t);
template void split_rec<10>(const DecRecArgs&, int, int, dim3, cudaStream_t);

}  // namespace trevik::kernels::gdn
