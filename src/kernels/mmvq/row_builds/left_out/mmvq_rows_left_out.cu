// Stands in for the row products' kernel builds (row_builds/*.cu) in a build that leaves them out.
#include "kernels/left_out.h"
#include "kernels/mmvq/row_builds/row_builds.h"

namespace trevik::kernels::q6k_build {

void product(const void*, const block_q8_1*, float*, int32_t, int32_t, int32_t, cudaStream_t) {
  left_out_instance("mmvq_rows");
}

void rows(const void*, const int32_t*, const block_q8_1*, float*, int32_t, int32_t, cudaStream_t) {
  left_out_instance("mmvq_rows");
}

void tiles(const void*, const block_q8_1*, float*, int32_t, int32_t, int32_t, cudaStream_t) {
  left_out_instance("mmvq_rows");
}

}  // namespace trevik::kernels::q6k_build

namespace trevik::kernels::mmvq_rows {

template <class Tr>
void launch(const void*, const block_q8_1*, float*, int32_t, int32_t, int32_t, cudaStream_t, int32_t) {
  left_out_instance("mmvq_rows");
}

TREVIK_MMVQ_ROW_INSTANCES

}  // namespace trevik::kernels::mmvq_rows
