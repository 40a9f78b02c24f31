// Launchers of Q2_0 and Q3_K.
#include "kernels/mmvq/mmvq_launch.h"

namespace trevik::kernels {

void native_q2_0_mmvq(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out, int32_t ncols,
                      cudaStream_t stream) {
  run_row_launcher<DotTraits<42>>(w, x, y, n_in, n_out, ncols, stream, 4096);
}

void native_q3_k_mmvq(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out, int32_t ncols,
                      cudaStream_t stream) {
  run_row_launcher<DotTraits<11>>(w, x, y, n_in, n_out, ncols, stream, 2048);
}

}  // namespace trevik::kernels
