// Stands in for the multi-column, x2048 and pair bf16 kernels' instances (bf16_builds/*.cu) in a
// build that leaves them out.
#include "kernels/dequant/bf16_launch.h"
#include "kernels/left_out.h"

namespace trevik::kernels {

void launch_bf16_multi(int, int, int, dim3, cudaStream_t, const float*, int64_t, const uint16_t*, float*, int64_t, int,
                       int, int) {
  left_out_instance("bf16_rows");
}

void launch_bf16_x2048(int, dim3, cudaStream_t, const float*, int64_t, const uint16_t*, float*, int64_t, int, int) {
  left_out_instance("bf16_rows");
}

void launch_bf16_pair(int, int, int, dim3, cudaStream_t, const float*, int64_t, const uint16_t*, float*, int64_t, int,
                      const uint16_t*, float*, int64_t, int, int, int) {
  left_out_instance("bf16_rows");
}

}  // namespace trevik::kernels
