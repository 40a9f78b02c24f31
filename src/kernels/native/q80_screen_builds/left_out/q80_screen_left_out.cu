// Stands in for the Q8_0 screen's kernel builds (q80_screen_builds/q80_screen_*.cu) in a build
// that leaves them out.
#include "kernels/left_out.h"
#include "kernels/native/q80_screen_builds/q80_screen_builds.h"

namespace trevik::kernels {

template <int W>
void q80_screen_pack_build(const LaunchShape&, const uint8_t*, long long, uint8_t*, bool) {
  left_out_instance("q80_screen");
}

template <int W>
void q80_screen_top1_build(dim3, cudaStream_t, const uint8_t*, const uint8_t*, const uint8_t*, long long, uint8_t*,
                           int32_t*, float*, float*, bool) {
  left_out_instance("q80_screen");
}

TREVIK_Q80_SCREEN_INSTANCES(2048)
TREVIK_Q80_SCREEN_INSTANCES(3072)

}  // namespace trevik::kernels
