// Per-head rows between [row][head][width] and [head][row][width], in float4 units.
#include <cuda_runtime.h>
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/pdl.h>

#include "models/glm5next/device.cuh"
#include "models/glm5next/kernels.h"

namespace trevik::models::glm5next {

namespace {

__global__ void head_major_kernel(const float4* src, float4* dst, int32_t rows, int32_t heads, int32_t w4) {
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  const int64_t t = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  const int64_t total = static_cast<int64_t>(rows) * heads * w4;
  if (t >= total) return;
  const int64_t c = t % w4, h = (t / w4) % heads, r = t / (static_cast<int64_t>(w4) * heads);
  dst[(h * rows + r) * w4 + c] = src[t];
}

__global__ void head_store_kernel(const float4* src, float4* dst, int32_t rows, int32_t heads, int32_t head,
                                  int32_t w4) {
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  const int64_t t = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (t >= static_cast<int64_t>(rows) * w4) return;
  const int64_t c = t % w4, r = t / w4;
  dst[(r * heads + head) * w4 + c] = src[t];
}

}  // namespace

void launch_head_major(const float* src, float* dst, int32_t rows, int32_t heads, int32_t width,
                       cudaStream_t stream) {
  if (width <= 0 || width % 4 != 0 || rows <= 0 || heads <= 0) return;
  const int64_t units = static_cast<int64_t>(rows) * heads * (width / 4);
  kernels::launch_dependent(dim3(glm_blocks(units, 256)), dim3(256), 0, stream, head_major_kernel,
                            reinterpret_cast<const float4*>(src), reinterpret_cast<float4*>(dst), rows, heads,
                            width / 4);
}

void launch_head_store(const float* src, float* dst, int32_t rows, int32_t heads, int32_t head, int32_t width,
                       cudaStream_t stream) {
  if (width <= 0 || width % 4 != 0 || rows <= 0 || heads <= 0 || head < 0 || head >= heads) return;
  const int64_t units = static_cast<int64_t>(rows) * (width / 4);
  kernels::launch_dependent(dim3(glm_blocks(units, 256)), dim3(256), 0, stream, head_store_kernel,
                            reinterpret_cast<const float4*>(src), reinterpret_cast<float4*>(dst), rows, heads,
                            head, width / 4);
}

}  // namespace trevik::models::glm5next
