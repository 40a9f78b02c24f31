// The screened Q8_0 head's builds for n_in 2560 (rows of 80 blocks), for 1 to 8 columns.
#include "kernels/heads/q80_vhead_builds/q80_vhead_kernels.cuh"

namespace trevik::kernels::q80p_builds {

TREVIK_Q80P_INSTANCES(80)

}  // namespace trevik::kernels::q80p_builds
