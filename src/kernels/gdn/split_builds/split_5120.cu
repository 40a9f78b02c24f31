// The split decode window's builds for width 5120 (gate rows of 20).
#include "kernels/gdn/split_builds/split_kernels.cuh"

namespace trevik::kernels::gdn {

template void split_gates<20>(const DecRecArgs&, int, float*, dim3, cudaStream_t);
template void split_rec<20>(const DecRecArgs&, int, int, dim3, cudaStream_t);

}  // namespace trevik::kernels::gdn
