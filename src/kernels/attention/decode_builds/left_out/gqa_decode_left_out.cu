// Stands in for the decode attention's kernel builds (decode_builds/decode_kernels.cu) in a build
// that leaves them out.
#include "kernels/attention/decode_builds/decode_builds.h"
#include "kernels/left_out.h"

namespace trevik::kernels::decode_build {

template <int HD, bool Q, bool FP4, int NT, class Segs>
void launch_pair(const char*, const char*, const float*, int, int, const Segs&, int, int, int, int, float*, float*,
                 cudaStream_t, const float*, uint16_t*) {
  left_out_instance("gqa_decode");
}

TREVIK_GQA_DECODE_INSTANCES

}  // namespace trevik::kernels::decode_build
