// The cell lists of the sparse attention: the members of each row's selected pools, then the
// positions of its own incomplete pool.
#include <cuda_runtime.h>
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/pdl.h>

#include "models/glm5next/kernels.h"

namespace trevik::models::glm5next {

namespace {

__global__ void cell_expand_kernel(const int32_t* selected, const int32_t* members, const int32_t* tail,
                                   int32_t empty, int32_t* cells, int32_t rows, int32_t pools, int32_t ratio,
                                   int32_t k, int32_t with_tail) {
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  const int32_t r = static_cast<int32_t>(blockIdx.x);
  const int32_t listed = k * ratio;
  const int32_t per_row = listed + (with_tail != 0 ? ratio - 1 : 0);
  const int32_t* chosen = selected + static_cast<int64_t>(r) * k;
  int32_t* out = cells + static_cast<int64_t>(r) * per_row;
  for (int32_t i = static_cast<int32_t>(threadIdx.x); i < per_row; i += static_cast<int32_t>(blockDim.x)) {
    int32_t cell = -1;
    if (i < listed) {
      const int32_t b = chosen[i / ratio];
      if (b >= 0 && b < pools) {
        const int32_t m = members[static_cast<int64_t>(i % ratio) * pools + b];
        cell = m == empty ? -1 : m;
      }
    } else {
      const int32_t t = tail[static_cast<int64_t>(i - listed) * rows + r];
      if (t != empty) {
        cell = t;
        for (int32_t j = 0; j < k; ++j)
          if (chosen[j] >= 0 && chosen[j] == t / ratio) cell = -1;
      }
    }
    out[i] = cell;
  }
}

}  // namespace

void launch_cell_expand(const int32_t* selected, const int32_t* members, const int32_t* tail, int32_t empty,
                        int32_t* cells, int32_t rows, int32_t pools, int32_t ratio, int32_t k, bool with_tail,
                        cudaStream_t stream) {
  if (rows <= 0 || ratio <= 0 || k < 0) return;
  kernels::launch_dependent(dim3(static_cast<unsigned>(rows)), dim3(128), 0, stream, cell_expand_kernel,
                            selected, members, tail, empty, cells, rows, pools, ratio, k, with_tail ? 1 : 0);
}

}  // namespace trevik::models::glm5next
