// Q6_K products: one column, 2 .. 8 columns (the staged kernel for short rows on a card with
// enough rows per multiprocessor, else the multi-column kernel), the tile launch over groups of
// 8 columns, and the product over a list of rows: the checks, with the kernels built in
// row_builds/.
#include "kernels/mmvq/mmvq_internal.h"
#include "kernels/mmvq/mmvq_kernels.h"
#include "kernels/mmvq/row_builds/row_builds.h"

namespace trevik::kernels {

bool q6k_staged_taken(int32_t n_in, int32_t n_out, int32_t sm_count) {
  return n_in < 2048 && sm_count > 0 && static_cast<int64_t>(n_out) >= 16 * static_cast<int64_t>(sm_count);
}

void native_q6_k_mmvq(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out, int32_t ncols,
                      cudaStream_t stream) {
  check_launcher_args(w, x, y, n_in, n_out, ncols, 256, stream);
  q6k_build::product(w, x, y, n_in, n_out, ncols, stream);
  native_launch_check();
}

void native_q6_k_mmvq_rows(const void* w, const int32_t* rows, const Q81Block* x, float* y, int32_t n_in,
                           int32_t n_rows, cudaStream_t stream) {
  check_mmvq_args(n_in, 1, 256);
  check_n_out(n_rows);
  check_pointer(w);
  check_pointer(rows);
  check_pointer(x);
  check_pointer(y);
  check_stream(stream);
  q6k_build::rows(w, rows, x, y, n_in, n_rows, stream);
  native_launch_check();
}

bool native_q6k_staged_enabled() {
  return true;
}

void native_q6_k_tiles(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out,
                       int32_t groups, cudaStream_t stream) {
  q6k_build::tiles(w, x, y, n_in, n_out, groups, stream);
}

}  // namespace trevik::kernels
