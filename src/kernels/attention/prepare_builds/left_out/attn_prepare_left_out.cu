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

#define TREVIK_PREPARE_LEFT_OUT(W, T, SEGS)                                                                \
  template void launch<W, T, T, SEGS>(const T*, const T*, const T*, const float*, const float*, float,     \
                                      const RopeSpec&, const int32_t*, int64_t, int, int, T*, bool, int64_t, \
                                      const SEGS&, cudaStream_t);
TREVIK_PREPARE_LEFT_OUT(256, float, NoPrepSegs)
TREVIK_PREPARE_LEFT_OUT(128, float, NoPrepSegs)
TREVIK_PREPARE_LEFT_OUT(256, Bf16Bits, NoPrepSegs)
TREVIK_PREPARE_LEFT_OUT(256, float, PrepSegs)
TREVIK_PREPARE_LEFT_OUT(128, float, PrepSegs)
TREVIK_PREPARE_LEFT_OUT(256, float, DevPrepSegs)
#undef TREVIK_PREPARE_LEFT_OUT

}  // namespace trevik::kernels::prepare_build
