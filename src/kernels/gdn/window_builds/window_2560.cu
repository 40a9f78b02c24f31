// The fused decode window's builds for width 2560 (gate rows of 10).
#include "kernels/gdn/window_builds/window_kernels.cuh"

namespace trevik::kernels::gdn {

template void window_rec<10>(const DecRecArgs&, int, int, dim3, cudaStream_t);
template void window_seg<10>(const DecRecArgs&, int, dim3, cudaStream_t, const SegRow*, uint64_t,
                             const SegDst*, uint64_t, uint64_t);

}  // namespace trevik::kernels::gdn
