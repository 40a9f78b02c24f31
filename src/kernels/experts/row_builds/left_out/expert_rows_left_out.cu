// Stands in for the routed experts' row kernel builds (row_builds/*.cu) in a build that leaves them
// out: every listed build ends the process.
#include "kernels/experts/expert_kernels.h"
#include "kernels/experts/row_builds/row_builds.h"
#include "kernels/left_out.h"

namespace trevik::kernels {

template <int T, int units>
void down_multi_build(dim3, cudaStream_t, const NativeExpertLayout&, const DownArgs&) {
  left_out_instance("expert_rows");
}

template <int T, int units>
void down_sub8_build(dim3, cudaStream_t, const NativeExpertLayout&, const DownArgs&) {
  left_out_instance("expert_rows");
}

template <int G, int U, int K>
void gu2_build(dim3, cudaStream_t, const NativeExpertLayout&, const GateUpArgs&) {
  left_out_instance("expert_rows");
}

void gu_rows2_build(dim3, cudaStream_t, const NativeExpertLayout&, const GateUpArgs&) {
  left_out_instance("expert_rows");
}

bool gu_multi_instance(int32_t, bool, int) {
  left_out_instance("expert_rows");
}

void launch_gu_multi(int32_t, bool, int, const NativeExpertLayout&, const GateUpArgs&, unsigned, cudaStream_t) {
  left_out_instance("expert_rows");
}

TREVIK_DOWN_MULTI_INSTANCES
TREVIK_DOWN_SUB8_INSTANCES
TREVIK_GU2_INSTANCES

}  // namespace trevik::kernels
