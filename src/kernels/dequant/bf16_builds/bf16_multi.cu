// Instances of the multi-column bf16 kernel: (C, R) = (4, 1), (8, 1), (8, 2), (8, 4).
#include "kernels/dequant/bf16_kernels.h"

namespace trevik::kernels {

void launch_bf16_multi(int threads, int cols, int rows, dim3 grid, cudaStream_t stream, const float* x,
                       int64_t ldx, const uint16_t* W, float* y, int64_t ldy, int n_in, int ncols,
                       int n_out) {
  with_block_width(threads, [&]<int T>() {
    const dim3 block(T);
    if (cols == 4)
      launch_dependent(grid, block, 0, stream, bf16_f32_mmvf_multi_kernel<T, 4, 1>, x, ldx, W, y, ldy, n_in,
                       ncols, n_out);
    else if (rows == 1)
      launch_dependent(grid, block, 0, stream, bf16_f32_mmvf_multi_kernel<T, 8, 1>, x, ldx, W, y, ldy, n_in,
                       ncols, n_out);
    else if (rows == 2)
      launch_dependent(grid, block, 0, stream, bf16_f32_mmvf_multi_kernel<T, 8, 2>, x, ldx, W, y, ldy, n_in,
                       ncols, n_out);
    else
      launch_dependent(grid, block, 0, stream, bf16_f32_mmvf_multi_kernel<T, 8, 4>, x, ldx, W, y, ldy, n_in,
                       ncols, n_out);
  });
}

}  // namespace trevik::kernels

namespace trevik::kernels {

void launch_bf16_x2048(int rows, dim3 grid, cudaStream_t stream, const float* x, int64_t ldx,
                       const uint16_t* W, float* y, int64_t ldy, int ncols, int n_out) {
  const dim3 block(256);
  if (rows == 8)
    launch_dependent(grid, block, 0, stream, bf16_f32_mmvf_x2048_kernel<8>, x, ldx, W, y, ldy, ncols, n_out);
  else if (rows == 16)
    launch_dependent(grid, block, 0, stream, bf16_f32_mmvf_x2048_kernel<16>, x, ldx, W, y, ldy, ncols, n_out);
  else
    launch_dependent(grid, block, 0, stream, bf16_f32_mmvf_x2048_kernel<32>, x, ldx, W, y, ldy, ncols, n_out);
}

}  // namespace trevik::kernels
