// Stands in for the wide int8-row read's kernel builds (wide_builds/wide_kernels.cu) in a build that
// leaves them out.
#include "kernels/hyper/wide_builds/wide_builds.h"
#include "kernels/left_out.h"

namespace trevik::kernels::hc_wide_build {

void read(const HcFusedArgs&, char*, int, const CUtensorMap*, cudaStream_t) {
  left_out_instance("hc_wide");
}

bool opt_in() {
  left_out_instance("hc_wide");
}

}  // namespace trevik::kernels::hc_wide_build
