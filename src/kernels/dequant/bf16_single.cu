// Instances of the one-column bf16 kernel.
#include "kernels/dequant/bf16_kernels.h"

namespace trevik::kernels {

void launch_bf16_single(int threads, dim3 grid, cudaStream_t stream, const float* x, const uint16_t* W,
                        float* y, int n_in) {
  with_block_width(threads, [&]<int T>() {
    launch_dependent(grid, dim3(T), 0, stream, bf16_f32_mmvf_kernel<T>, x, W, y, n_in);
  });
}

}  // namespace trevik::kernels
