// Launchers of Q6_K: one column, 2 .. 8 columns, and the tile launch over groups of 8 columns.
#include "kernels/mmvq/mmvq_internal.h"
#include "kernels/mmvq/mmvq_launch.h"

namespace trevik::kernels {

void native_q6_k_mmvq(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out, int32_t ncols,
                      cudaStream_t stream) {
  run_row_launcher<DotTraits<14>>(w, x, y, n_in, n_out, ncols, stream, 1024);
}

bool native_q6k_staged_enabled() {
  return true;
}

void native_q6_k_tiles(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out,
                       int32_t groups, cudaStream_t stream) {
  launch_dependent(dim3(row_blocks(n_out, 2), static_cast<unsigned>(groups), 1), dim3(32, 4, 1), 0, stream,
                   native_mmvq_tiles_kernel<DotTraits<14>, 2>, static_cast<const uint8_t*>(w), x, y, n_in,
                   n_out);
}

}  // namespace trevik::kernels
