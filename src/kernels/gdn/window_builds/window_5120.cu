// The fused decode window's builds for width 5120 (gate rows of 20).
#include "kernels/gdn/window_builds/window_kernels.cuh"
#include "platform/gpu/smem_raise.h"

namespace trevik::kernels::gdn {

TREVIK_GDN_WINDOW_INSTANCES(20)

namespace {

constexpr int kTree32Smem = 64256;
static_assert(sizeof(WindowSmem<32, 20>) <= kTree32Smem);

}  // namespace

void window_tree32(const DecRecArgs& a, int n, dim3 grid, cudaStream_t stream) {
  // A refused raise fails the launch, whose check reports it.
  (void)core::raise_smem_once(rec_tree32_kernel<20>, kTree32Smem);
  launch_by_rule(shape_of(grid, dim3(kWindowThreads), stream, 4, kTree32Smem), rec_tree32_kernel<20>, a, n);
}

}  // namespace trevik::kernels::gdn
