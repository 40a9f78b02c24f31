// Stands in for the Q6_K products' kernel builds (q6k_builds/q6k_kernels.cu) in a build that leaves
// them out.
#include "kernels/left_out.h"
#include "kernels/mmvq/q6k_builds/q6k_builds.h"

namespace trevik::kernels::q6k_build {

void product(const void*, const block_q8_1*, float*, int32_t, int32_t, int32_t, cudaStream_t) {
  left_out_instance("q6k_rows");
}

void rows(const void*, const int32_t*, const block_q8_1*, float*, int32_t, int32_t, cudaStream_t) {
  left_out_instance("q6k_rows");
}

void tiles(const void*, const block_q8_1*, float*, int32_t, int32_t, int32_t, cudaStream_t) {
  left_out_instance("q6k_rows");
}

}  // namespace trevik::kernels::q6k_build
