// Launcher of IQ4_XS.
#include "kernels/mmvq/mmvq_launch.h"

namespace trevik::kernels {

void native_iq4_xs_mmvq(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out,
                        int32_t ncols, cudaStream_t stream) {
  run_row_launcher<DotTraits<23>>(w, x, y, n_in, n_out, ncols, stream, 4096);
}

}  // namespace trevik::kernels
