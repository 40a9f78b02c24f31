// Stands in for the fused decode window's kernel builds (window_builds/window_*.cu) in a build that
// leaves them out.
#include "kernels/gdn/window_builds/window_builds.h"
#include "kernels/left_out.h"

namespace trevik::kernels::gdn {

template <int B>
void window_rec(const DecRecArgs&, int, int, dim3, cudaStream_t) {
  left_out_instance("gdn_window");
}

template <int B>
void window_seg(const DecRecArgs&, int, dim3, cudaStream_t, const SegRow*, uint64_t, const SegDst*, uint64_t,
                uint64_t) {
  left_out_instance("gdn_window");
}

TREVIK_GDN_WINDOW_INSTANCES(8)
TREVIK_GDN_WINDOW_INSTANCES(10)
TREVIK_GDN_WINDOW_INSTANCES(20)

void window_tree32(const DecRecArgs&, int, dim3, cudaStream_t) {
  left_out_instance("gdn_window");
}

}  // namespace trevik::kernels::gdn
