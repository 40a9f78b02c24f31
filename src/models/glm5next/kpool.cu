// The indexer's compressed key pool: the rows of the pools a window completes are staged (from
// the window and from the pending rows of the incomplete pool), the newest rows of each slot
// are kept pending, and each staged pool becomes one pooled key.
#include <cuda_runtime.h>
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/pdl.h>

#include "models/glm5next/device.cuh"
#include "models/glm5next/kernels.h"

namespace trevik::models::glm5next {

namespace {

__global__ void kpool_stage_kernel(const float* keys, const float* gates, const float* pending,
                                   int32_t pending_rows, float* staged_keys, float* staged_gates, int64_t p1,
                                   int64_t d, int64_t g, int32_t ratio, int32_t dim) {
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  const int64_t t = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (t >= g * ratio * dim) return;
  const int64_t c = t % dim, j = (t / dim) % ratio, b = t / (static_cast<int64_t>(dim) * ratio);
  const int64_t p = p1 - (ratio - 1) + b * ratio + j;
  if (p >= d) {
    staged_keys[t] = keys[(p - d) * dim + c];
    staged_gates[t] = gates[(p - d) * dim + c];
  } else {
    const int64_t s = p % ratio;
    staged_keys[t] = pending[s * dim + c];
    staged_gates[t] = pending[(pending_rows + s) * dim + c];
  }
}

__global__ void kpool_pend_kernel(const float* keys, const float* gates, float* pending, int32_t pending_rows,
                                  int64_t d, int32_t rows, int32_t ratio, int32_t dim) {
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  const int64_t t = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (t >= static_cast<int64_t>(ratio - 1) * dim) return;
  const int64_t i = t / dim, c = t % dim;
  const int64_t last = d + rows - 1, m = last % ratio;
  const int64_t p = last - ((ratio - i + m) % ratio);
  if (p < d) return;
  pending[i * dim + c] = keys[(p - d) * dim + c];
  pending[(pending_rows + i) * dim + c] = gates[(p - d) * dim + c];
}

__global__ void kpool_compress_kernel(const float* staged_keys, const float* staged_gates, const float* table,
                                      float* out, int64_t pools, int32_t ratio, int32_t dim) {
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  const int64_t t = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (t >= pools * dim) return;
  const int64_t b = t / dim, c = t % dim;
  float s[8];
  float m = -3.4028235e38f;
  for (int32_t j = 0; j < ratio; ++j) {
    s[j] = staged_gates[(b * ratio + j) * dim + c] + table[static_cast<int64_t>(j) * dim + c];
    m = fmaxf(m, s[j]);
  }
  float num = 0.0f, den = 0.0f;
  for (int32_t j = 0; j < ratio; ++j) {
    const float e = expf(s[j] - m);
    num += e * staged_keys[(b * ratio + j) * dim + c];
    den += e;
  }
  out[b * dim + c] = num / den;
}

}  // namespace

void launch_kpool_stage_pend(const float* keys, const float* gates, float* pending, int32_t pending_rows,
                             float* staged_keys, float* staged_gates, int64_t d, int32_t rows, int32_t ratio,
                             int32_t dim, cudaStream_t stream) {
  if (rows <= 0 || ratio <= 0 || dim <= 0 || d < 0) return;
  const int64_t g = (d + rows) / ratio - d / ratio;
  if (g > 0) {
    const int64_t p1 = (d + 1) % ratio == 0 ? d : d + ratio - ((d + 1) % ratio);
    kernels::launch_dependent(dim3(glm_blocks(g * ratio * dim, 256)), dim3(256), 0, stream,
                              kpool_stage_kernel, keys, gates, pending, pending_rows, staged_keys,
                              staged_gates, p1, d, g, ratio, dim);
  }
  if (ratio > 1)
    kernels::launch_dependent(dim3(glm_blocks(static_cast<int64_t>(ratio - 1) * dim, 256)), dim3(256), 0,
                              stream, kpool_pend_kernel, keys, gates, pending, pending_rows, d, rows, ratio,
                              dim);
}

void launch_kpool_compress(const float* staged_keys, const float* staged_gates, const float* position_table,
                           float* pooled_out, int64_t pools, int32_t ratio, int32_t dim,
                           cudaStream_t stream) {
  if (pools <= 0 || ratio < 1 || ratio > 8 || dim <= 0) return;
  kernels::launch_dependent(dim3(glm_blocks(pools * dim, 256)), dim3(256), 0, stream, kpool_compress_kernel,
                            staged_keys, staged_gates, position_table, pooled_out, pools, ratio, dim);
}

}  // namespace trevik::models::glm5next
