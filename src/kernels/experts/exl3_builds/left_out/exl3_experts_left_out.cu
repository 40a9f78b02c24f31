// Stands in for the EXL3 experts' kernel builds (exl3_builds/exl3_tiles.cu) in a build that leaves
// them out.
#include "kernels/experts/exl3_builds/exl3_builds.h"
#include "kernels/left_out.h"

namespace trevik::kernels::exl3_build {

RowsKernel rows(int, int) {
  left_out_instance("exl3_experts");
}

DequantKernel dequant(int) {
  left_out_instance("exl3_experts");
}

DecodeKernel decode(int) {
  left_out_instance("exl3_experts");
}

const EntryKernels& entry_kernels() {
  left_out_instance("exl3_experts");
}

}  // namespace trevik::kernels::exl3_build
