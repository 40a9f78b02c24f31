// Split-K dense products: one or two int8-row matrices of input width 2048 or 4096 times any
// number of q8_1 columns, sharing the activations. A warp kernel (each warp one row, the row's
// codes in registers) serves few columns, a tensor-core tile kernel many.
#pragma once

#include <cuda_runtime.h>

namespace trevik::kernels::native {

// Whether dense_sk takes this shape; callers check it first.
bool dense_sk_ok(int n_in, int ncols, int rows1, int rows2, const void* W1, const void* W2, const void* X);
// y1 = W1 x and, when W2 is not null, y2 = W2 x. A launch failure ends the process.
void dense_sk(const void* W1, float* Y1, int rows1, const void* W2, float* Y2, int rows2, const void* X,
              int n_in, int ncols, cudaStream_t stream);

// The launches the last dense_sk on this thread made (tests): kernel name, grid and column
// offset of each.
struct DenseSkLaunch {
  const char* kernel = "";
  int grid_x = 0;
  int grid_y = 0;
  int col0 = 0;
};
int dense_sk_last_launches(DenseSkLaunch* out, int max);

}  // namespace trevik::kernels::native
