// Stands in for the exact and proxy LM heads' kernel builds (kquant_builds/kquant_kernels.cu) in a
// build that leaves them out.
#include "kernels/heads/kquant_builds/kquant_builds.h"
#include "kernels/left_out.h"

namespace trevik::kernels::kquant_build {

HeadKernel head_kernel(int, int) {
  left_out_instance("kquant_heads");
}

size_t staged_bytes(int) {
  left_out_instance("kquant_heads");
}

PackKernel pack_kernel(int) {
  left_out_instance("kquant_heads");
}

FinalKernel final_kernel(int, bool) {
  left_out_instance("kquant_heads");
}

ScoreKernel score_kernel() {
  left_out_instance("kquant_heads");
}

VPackKernel vpack_kernel() {
  left_out_instance("kquant_heads");
}

VScoreKernel vscore_kernel(int) {
  left_out_instance("kquant_heads");
}

VRescoreKernel vrescore_kernel() {
  left_out_instance("kquant_heads");
}

Top1Kernel top1_kernel() {
  left_out_instance("kquant_heads");
}

MaskKernel mask_kernel() {
  left_out_instance("kquant_heads");
}

RowsKernel rows_kernel() {
  left_out_instance("kquant_heads");
}

CopyKernel q40_kernel() {
  left_out_instance("kquant_heads");
}

}  // namespace trevik::kernels::kquant_build
