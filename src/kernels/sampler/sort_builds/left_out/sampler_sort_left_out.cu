// Stands in for the wide sampler path's row sort (sort_builds/wide_sort.cu) in a build that leaves
// it out.
#include "kernels/left_out.h"
#include "kernels/sampler/sort_builds/wide_sort.h"

namespace trevik::kernels::sampler_detail {

cudaError_t wide_sort_pairs(void*, size_t&, const uint32_t*, uint32_t*, const int32_t*, int32_t*, int, cudaStream_t) {
  left_out_instance("sampler_sort");
}

}  // namespace trevik::kernels::sampler_detail
