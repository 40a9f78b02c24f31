// Stands in for the mid chain's width copies (mid_chain_<width>.cu and their kernel instances,
// mid_k<width>_*.cu) in a build that leaves them out.
#include "kernels/left_out.h"
#include "kernels/midchain/mid_copies.h"

#define TREVIK_MID_LEFT_OUT(NS)                                   \
  namespace trevik::kernels::midchain::NS {                       \
  void init() {                                                   \
    left_out_instance("midchain");                                \
  }                                                               \
  bool ok(const MidChainArgs&) {                                  \
    left_out_instance("midchain");                                \
  }                                                               \
  void launch(const MidChainArgs&, cudaStream_t) {                \
    left_out_instance("midchain");                                \
  }                                                               \
  MidChainDeviceView view() {                                     \
    left_out_instance("midchain");                                \
  }                                                               \
  }
TREVIK_MID_COPIES(TREVIK_MID_LEFT_OUT)
