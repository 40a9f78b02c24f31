// Stands in for the attention prepare kernel's builds (prepare_builds/prepare_kernels.cu) in a build
// that leaves them out.
#include "kernels/attention/prepare_builds/prepare_builds.h"
#include "kernels/left_out.h"

namespace trevik::kernels::prepare_build {

template <int W, class Tin, class Tout, class Segs>
void launch(const Tin*, const Tin*, const Tin*, const float*, const float*, float, const RopeSpec&, const int32_t*,
            int64_t, int, int, Tout*, bool, int64_t, const Segs&, cudaStream_t) {
  left_out_instance("attn_prepare");
}

TREVIK_PREPARE_INSTANCES

}  // namespace trevik::kernels::prepare_build
