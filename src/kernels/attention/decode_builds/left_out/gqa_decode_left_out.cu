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

#define TREVIK_GQA_DECODE_PAIR(HD, NT, SEGS, Q, FP4)                                                         \
  template void launch_pair<HD, Q, FP4, NT, SEGS>(const char*, const char*, const float*, int, int, const SEGS&, \
                                                  int, int, int, int, float*, float*, cudaStream_t, const float*, \
                                                  uint16_t*);
#define TREVIK_GQA_DECODE_LEFT_OUT(HD, NT, SEGS)     \
  TREVIK_GQA_DECODE_PAIR(HD, NT, SEGS, false, false) \
  TREVIK_GQA_DECODE_PAIR(HD, NT, SEGS, true, false)  \
  TREVIK_GQA_DECODE_PAIR(HD, NT, SEGS, true, true)
TREVIK_GQA_DECODE_BUILDS(TREVIK_GQA_DECODE_LEFT_OUT)
#undef TREVIK_GQA_DECODE_LEFT_OUT
#undef TREVIK_GQA_DECODE_PAIR

}  // namespace trevik::kernels::decode_build
