// Stands in for the q8 MMA GEMM's kernel builds (q8_builds/q8_kernels.cu) in a build that leaves
// them out.
#include "kernels/left_out.h"
#include "kernels/q8mma/q8_builds/q8_builds.h"

namespace trevik::kernels::q8mma {

Table& table() {
  left_out_instance("q8_mma");
}

}  // namespace trevik::kernels::q8mma
