// The screened Q8_0 head's builds for n_in 2048 (rows of 64 blocks), for 1 to 8 columns.
#include "kernels/heads/q80_vhead_builds/q80_vhead_kernels.cuh"

namespace trevik::kernels::q80p_builds {

TREVIK_Q80P_INSTANCES(64)

}  // namespace trevik::kernels::q80p_builds
