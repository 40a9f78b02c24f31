// Stands in for the fused GR read's kernel builds (gr_builds/gr_*.cu) in a build that leaves them
// out.
#include "kernels/hyper/gr_builds/gr_builds.h"
#include "kernels/hyper/gr_builds/hc8_builds.h"
#include "kernels/left_out.h"

#define TREVIK_GR_LEFT_OUT(NS, WIDTH, RANK)                                     \
  namespace NS::gr_build {                                                      \
  void read_one(const FusedGrArgs&, cudaStream_t) {                             \
    left_out_instance("fused_gr");                                              \
  }                                                                             \
  void optin(int, int) {                                                        \
    left_out_instance("fused_gr");                                              \
  }                                                                             \
  void launch_norm(const GrMulti&, int, cudaStream_t) {                         \
    left_out_instance("fused_gr");                                              \
  }                                                                             \
  void launch_down_up(const GrMulti&, int, int, cudaStream_t, uint64_t*, int) { \
    left_out_instance("fused_gr");                                              \
  }                                                                             \
  }

namespace trevik::kernels {
TREVIK_GR_GEOMETRIES(TREVIK_GR_LEFT_OUT)
}  // namespace trevik::kernels

#undef TREVIK_GR_LEFT_OUT

namespace trevik::kernels::hc8_build {

template <int N>
void launch_pair(const Hc8Gr&, int, cudaStream_t) {
  left_out_instance("fused_gr");
}

TREVIK_HC8_INSTANCES

}  // namespace trevik::kernels::hc8_build
