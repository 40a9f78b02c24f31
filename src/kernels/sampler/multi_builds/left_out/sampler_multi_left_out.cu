// Stands in for the multi-block sampler's kernel builds (multi_builds/multi_kernels.cu) in a build
// that leaves them out.
#include "kernels/left_out.h"
#include "kernels/sampler/sampler_internal.h"

namespace trevik::kernels::sampler_detail {

void launch_multi_block(int, const float*, int, int, const int32_t*, int, const SamplerParams&, int,
                        const ListScratch&, int32_t*, const int32_t*, int, float*, const SamplerParams*,
                        cudaStream_t) {
  left_out_instance("sampler_multi");
}

}  // namespace trevik::kernels::sampler_detail
