// Instances of the pair bf16 kernel: C = 1, 4, 8 and R = 1, 2, 4.
#include "kernels/dequant/bf16_kernels.h"

namespace trevik::kernels {
namespace {

template <int T, int C>
void launch_pair_rows(int rows, dim3 grid, cudaStream_t stream, const float* x, int64_t ldx,
                      const uint16_t* W1, float* y1, int64_t ldy1, int n_out1, const uint16_t* W2, float* y2,
                      int64_t ldy2, int n_out2, int n_in, int ncols) {
  const dim3 block(T);
  if (rows == 1)
    launch_dependent(grid, block, 0, stream, bf16_f32_mmvf_pair_kernel<T, C, 1>, x, ldx, W1, y1, ldy1, n_out1,
                     W2, y2, ldy2, n_out2, n_in, ncols);
  else if (rows == 2)
    launch_dependent(grid, block, 0, stream, bf16_f32_mmvf_pair_kernel<T, C, 2>, x, ldx, W1, y1, ldy1, n_out1,
                     W2, y2, ldy2, n_out2, n_in, ncols);
  else
    launch_dependent(grid, block, 0, stream, bf16_f32_mmvf_pair_kernel<T, C, 4>, x, ldx, W1, y1, ldy1, n_out1,
                     W2, y2, ldy2, n_out2, n_in, ncols);
}

}  // namespace

void launch_bf16_pair(int threads, int cols, int rows, dim3 grid, cudaStream_t stream, const float* x,
                      int64_t ldx, const uint16_t* W1, float* y1, int64_t ldy1, int n_out1,
                      const uint16_t* W2, float* y2, int64_t ldy2, int n_out2, int n_in, int ncols) {
  with_block_width(threads, [&]<int T>() {
    if (cols == 1)
      launch_pair_rows<T, 1>(rows, grid, stream, x, ldx, W1, y1, ldy1, n_out1, W2, y2, ldy2, n_out2, n_in,
                             ncols);
    else if (cols == 4)
      launch_pair_rows<T, 4>(rows, grid, stream, x, ldx, W1, y1, ldy1, n_out1, W2, y2, ldy2, n_out2, n_in,
                             ncols);
    else
      launch_pair_rows<T, 8>(rows, grid, stream, x, ldx, W1, y1, ldy1, n_out1, W2, y2, ldy2, n_out2, n_in,
                             ncols);
  });
}

}  // namespace trevik::kernels
