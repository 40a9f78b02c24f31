// Stands in for the glue kernel builds (glue_builds/glue_kernels.cu) in a build that leaves them
// out.
#include "kernels/decode_moe/glue_builds/glue_builds.h"
#include "kernels/left_out.h"

namespace trevik::kernels {

template <int G, int U>
void glue_launch(const LaunchShape&, const DmGlueArgs&, const NativeExpertLayout&, float*, float*, block_q8_1*) {
  left_out_instance("moe_glue");
}

template <int G, int U>
cudaError_t glue_occupancy(int*) {
  left_out_instance("moe_glue");
}

TREVIK_GLUE_INSTANCES

}  // namespace trevik::kernels
