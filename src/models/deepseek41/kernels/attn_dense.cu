#include "models/deepseek41/kernels/attn_dense.h"

#include "trevik/kernels/fast_math.h"
#include "trevik/kernels/launch.h"

namespace trevik::models::deepseek41 {
namespace {

__global__ void __launch_bounds__(256) rms_norm_rows_kernel(float* x, const float* weight, int width, float eps) {
  __shared__ float partials[8];
  float* xr = x + static_cast<int64_t>(blockIdx.x) * width;
  float ss = 0.0f;
  for (int i = threadIdx.x; i < width; i += 256) ss = fmaf(xr[i], xr[i], ss);
  for (int o = 16; o > 0; o >>= 1) ss += __shfl_xor_sync(0xffffffffu, ss, o);
  if ((threadIdx.x & 31) == 0) partials[threadIdx.x >> 5] = ss;
  __syncthreads();
  float total = 0.0f;
  for (int k = 0; k < 8; ++k) total += partials[k];
  const float inv = kernels::fast_rsqrt(eps + total / static_cast<float>(width));
  for (int i = threadIdx.x; i < width; i += 256) xr[i] = xr[i] * inv * weight[i];
}

}  // namespace

void attn_dense_rms_norm_rows(float* x, const float* weight, int width, float eps, int rows, cudaStream_t stream) {
  if (rows <= 0) return;
  kernels::LaunchShape s;
  s.grid = dim3(rows);
  s.block = dim3(256);
  s.stream = stream;
  kernels::launch(s, rms_norm_rows_kernel, x, weight, width, eps);
}

}  // namespace trevik::models::deepseek41
