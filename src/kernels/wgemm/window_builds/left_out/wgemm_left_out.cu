// Stands in for the window GEMM's kernel builds (window_builds/window_kernels.cu) in a build that
// leaves them out.
#include "kernels/left_out.h"
#include "kernels/wgemm/window_builds/window_builds.h"

namespace trevik::kernels::wgemm {

const Tables& tables() {
  left_out_instance("wgemm");
}

}  // namespace trevik::kernels::wgemm
