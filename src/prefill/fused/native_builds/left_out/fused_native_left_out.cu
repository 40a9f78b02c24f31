// Stands in for the native prompt expert kernels' instances (native_builds/native_*.cu) in a build
// that leaves them out.
#include "kernels/left_out.h"
#include "prefill/fused/native_kernel.cuh"

namespace trevik::prefill::fused::native {

bool gate_up_instance(int, int32_t, int32_t, Instance&) {
  kernels::left_out_instance("fused_native");
}

bool down_instance(int, int32_t, Instance&) {
  kernels::left_out_instance("fused_native");
}

}  // namespace trevik::prefill::fused::native
