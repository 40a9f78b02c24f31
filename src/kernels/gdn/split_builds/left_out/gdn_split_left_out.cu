// Stands in for the split decode window's kernel builds (split_builds/split_*.cu) in a build that
// leaves them out.
#include "kernels/gdn/split_builds/split_builds.h"
#include "kernels/left_out.h"

namespace trevik::kernels::gdn {

template <int B>
void split_gates(const DecRecArgs&, int, float*, dim3, cudaStream_t) {
  left_out_instance("gdn_split");
}

template <int B>
void split_rec(const DecRecArgs&, int, int, dim3, cudaStream_t) {
  left_out_instance("gdn_split");
}

TREVIK_GDN_SPLIT_INSTANCES(8)
TREVIK_GDN_SPLIT_INSTANCES(10)
TREVIK_GDN_SPLIT_INSTANCES(20)

void split_seg(const DecRecArgs&, int, int, const SegRow*, uint64_t, const SegDst*, uint64_t, uint64_t,
               const float*, int, cudaStream_t) {
  left_out_instance("gdn_split");
}

void split_norm(const DecRecArgs&, int, cudaStream_t) {
  left_out_instance("gdn_split");
}

}  // namespace trevik::kernels::gdn
