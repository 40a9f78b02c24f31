// Two-matrix and wide tensor-core products: two matrices against the same q8_1 columns in one
// launch, and one int8-row matrix against more than 8 columns, each staged tile read once for
// every column. Layouts and arithmetic are those of dense_tc.
#pragma once

#include <cuda_runtime.h>

namespace trevik::kernels::native {

// One matrix of a two-matrix product; a matrix of 0 rows contributes no tiles.
struct PairMat {
  const void* w;
  float* y;
  int type;
  int rows;
};

// y_A = A x and y_B = B x for every column; ends the process on failure.
void dense_tc_pair_wide(int typeA, const void* WA, float* YA, int rowsA, int typeB, const void* WB, float* YB,
                        int rowsB, const void* X, int n_in, int ncols, cudaStream_t stream);
// One group of 1 to 8 columns.
void dense_tc_pair(int typeA, const void* WA, float* YA, int rowsA, int typeB, const void* WB, float* YB,
                   int rowsB, const void* X, int n_in, int ncols, cudaStream_t stream);
bool dense_tc_pair_smem(int typeA, int typeB, int n_in);
// Int8 rows against more than 8 columns; the caller reads the CUDA error afterwards.
void dense_tc_wide(const void* W, const void* X, float* Y, int n_in, int n_out, int ncols,
                   cudaStream_t stream);

// The kernel instance the last pair or wide launch on this thread ran (tests), e.g.
// "pair<1,0,0>", "wide<2,0,8>", "wide_nb<6,1,4>"; with its grid and buffer count.
struct PairLaunchInfo {
  const char* kernel = "";
  int grid = 0;
  int buffers = 0;
};
PairLaunchInfo dense_pair_last_launch();

}  // namespace trevik::kernels::native
