// The per-type launchers' row launches, one build per format.
#include "kernels/mmvq/mmvq_launch.h"
#include "kernels/mmvq/row_builds/row_builds.h"

namespace trevik::kernels::mmvq_rows {

template <class Tr>
void launch(const void* w, const block_q8_1* x, float* y, int32_t n_in, int32_t n_out, int32_t ncols,
            cudaStream_t stream, int32_t threshold) {
  launch_rows<Tr>(w, x, y, n_in, n_out, ncols, stream, threshold);
}

TREVIK_MMVQ_ROW_INSTANCES

}  // namespace trevik::kernels::mmvq_rows
