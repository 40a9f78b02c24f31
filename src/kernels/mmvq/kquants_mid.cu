// Launchers of Q4_K and Q5_K, and Q5_K from fp32 columns.
#include "kernels/mmvq/mmvq_launch.h"

namespace trevik::kernels {

void native_q4_k_mmvq(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out, int32_t ncols,
                      cudaStream_t stream) {
  run_row_launcher<DotTraits<12>>(w, x, y, n_in, n_out, ncols, stream, 2048);
}

void native_q5_k_mmvq(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out, int32_t ncols,
                      cudaStream_t stream) {
  run_row_launcher<DotTraits<13>>(w, x, y, n_in, n_out, ncols, stream, 2048);
}

void native_q5_k_mmvq_f32(const void* w, const float* x, Q81Block* X, float* y, int32_t n_in, int32_t n_out,
                          int32_t ncols, cudaStream_t stream) {
  check_mmvq_args(n_in, ncols, 256);
  check_n_out(n_out);
  check_pointer(w);
  check_pointer(x);
  check_pointer(X);
  check_pointer(y);
  check_stream(stream);
  native_quantize_q8_1(x, X, n_in, ncols, stream);
  native_q5_k_mmvq(w, X, y, n_in, n_out, ncols, stream);
}

}  // namespace trevik::kernels
