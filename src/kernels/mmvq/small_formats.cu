// Launchers of the 32-value 4- and 5-bit formats Q4_0, Q5_0 and IQ4_NL.
#include "kernels/mmvq/mmvq_launch.h"

namespace trevik::kernels {

void native_q4_0_mmvq(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out, int32_t ncols,
                      cudaStream_t stream) {
  run_row_launcher<SmallTraits<2>>(w, x, y, n_in, n_out, ncols, stream, 2048);
}

void native_q5_0_mmvq(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out, int32_t ncols,
                      cudaStream_t stream) {
  run_row_launcher<SmallTraits<6>>(w, x, y, n_in, n_out, ncols, stream, 2048);
}

void native_iq4_nl_mmvq(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out,
                        int32_t ncols, cudaStream_t stream) {
  run_row_launcher<SmallTraits<20>>(w, x, y, n_in, n_out, ncols, stream, 2048);
}

}  // namespace trevik::kernels
