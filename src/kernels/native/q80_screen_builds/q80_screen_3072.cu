// The Q8_0 screen's builds for rows of 3072 values.
#include "kernels/native/q80_screen_builds/q80_screen_kernels.cuh"

namespace trevik::kernels {

TREVIK_Q80_SCREEN_INSTANCES(3072)

}  // namespace trevik::kernels
