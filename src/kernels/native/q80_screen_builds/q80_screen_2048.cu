// The Q8_0 screen's builds for rows of 2048 values.
#include "kernels/native/q80_screen_builds/q80_screen_kernels.cuh"

namespace trevik::kernels {

TREVIK_Q80_SCREEN_INSTANCES(2048)

}  // namespace trevik::kernels
