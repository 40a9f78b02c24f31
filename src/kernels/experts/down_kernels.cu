// The launchers of the default and narrow-row down kernels: the choice of the build
// (row_builds/) for the type and unit count, and the grid.
#include "kernels/experts/expert_kernels.h"
#include "kernels/experts/q8_1_rows.h"
#include "kernels/experts/row_builds/row_builds.h"

namespace trevik::kernels {
namespace {

using DownBuild = void (*)(dim3, cudaStream_t, const NativeExpertLayout&, const DownArgs&);

DownBuild down_kernel(int32_t t, int units) {
#define TREVIK_DOWN(T, N) \
  if (t == T && units == N) return down_multi_build<T, N>;
  TREVIK_DOWN_MULTI_BUILDS(TREVIK_DOWN)
#undef TREVIK_DOWN
  return nullptr;
}

DownBuild sub8_kernel(int32_t t, int units) {
#define TREVIK_SUB8(T, N) \
  if (t == T && units == N) return down_sub8_build<T, N>;
  TREVIK_DOWN_SUB8_BUILDS(TREVIK_SUB8)
#undef TREVIK_SUB8
  return nullptr;
}

}  // namespace

bool down_multi_instance(int32_t down_type, int units) {
  return down_kernel(down_type, units) != nullptr;
}

bool down_sub8_instance(int32_t down_type, int units) {
  return sub8_kernel(down_type, units) != nullptr;
}

void launch_down_sub8(int32_t down_type, int units, const NativeExpertLayout& layout, const DownArgs& a,
                      unsigned groups, cudaStream_t stream) {
  const DownBuild build = sub8_kernel(down_type, units);
  if (!build) experts_fatal("launch_down_sub8: no build for down type %d with %d units", down_type, units);
  build(dim3(static_cast<unsigned>((layout.n_embd + 31) / 32), groups), stream, layout, a);
}

void launch_down_multi(int32_t down_type, int units, const NativeExpertLayout& layout, const DownArgs& a,
                       unsigned groups, cudaStream_t stream) {
  const DownBuild build = down_kernel(down_type, units);
  if (!build) experts_fatal("launch_down_multi: no build for down type %d with %d units", down_type, units);
  const int64_t r = native_down_rows_per_block(layout.n_ff, down_type);
  build(dim3(static_cast<unsigned>((layout.n_embd + r - 1) / r), groups), stream, layout, a);
}

}  // namespace trevik::kernels
