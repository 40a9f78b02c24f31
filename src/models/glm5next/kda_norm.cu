// The KDA output norm: each head's read RMS-normalised, scaled by the weight and gated by the
// sigmoid of its gate row; one warp per row.
#include <cuda_runtime.h>
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/pdl.h>

#include "models/glm5next/device.cuh"
#include "models/glm5next/kernels.h"

namespace trevik::models::glm5next {

namespace {

__global__ void kda_norm_kernel(const float* x, const float* gates, const float* weight, float* out,
                                int32_t rows, int32_t width, float eps) {
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  const int t = static_cast<int>(threadIdx.x), lane = t & 31;
  const int64_t r = static_cast<int64_t>(blockIdx.x) * 8 + (t >> 5);
  if (r >= rows) return;
  const float* xr = x + r * width;
  float acc = 0.0f;
  for (int32_t c = lane; c < width; c += 32) acc = fmaf(xr[c], xr[c], acc);
  acc = glm_warp_sum(acc);
  const float scale = rsqrtf(acc / static_cast<float>(width) + eps);
  for (int32_t c = lane; c < width; c += 32)
    out[r * width + c] = xr[c] * scale * weight[c] / (1.0f + expf(-gates[r * width + c]));
}

}  // namespace

void launch_kda_norm(const float* x, const float* gates, const float* weight, float* out, int32_t rows,
                     int32_t width, float eps, cudaStream_t stream) {
  if (rows <= 0 || width < 1 || width > 1024) return;
  kernels::launch_dependent(dim3(glm_blocks(rows, 8)), dim3(256), 0, stream, kda_norm_kernel, x, gates,
                            weight, out, rows, width, eps);
}

}  // namespace trevik::models::glm5next
