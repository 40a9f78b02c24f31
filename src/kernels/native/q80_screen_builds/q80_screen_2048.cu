// The Q8_0 screen's builds for rows of 2048 values.
#include "kernels/native/q80_screen_builds/q80_screen_kernels.cuh"

namespace trevik::kernels {

template void q80_screen_pack_build<2048>(const LaunchShape&, const uint8_t*, long long, uint8_t*, bool);
template void q80_screen_top1_build<2048>(dim3, cudaStream_t, const uint8_t*, const uint8_t*, const uint8_t*,
                                        long long, uint8_t*, int32_t*, float*, float*, bool);

}  // namespace trevik::kernels
