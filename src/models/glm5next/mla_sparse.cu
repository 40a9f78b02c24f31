// Sparse latent attention: per row and head the softmax over the latent rows of the row's
// cells, in splits of 64 cells (each an accumulator row with its maximum and sum) merged by a
// second kernel.
#include <cuda_runtime.h>
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/pdl.h>

#include "models/glm5next/device.cuh"
#include "models/glm5next/kernels.h"

namespace trevik::models::glm5next {

namespace {

constexpr int kLatent = 512;
constexpr int kSplit = 64;

template <int kHeads>
__global__ void mla_partial_kernel(const float* queries, const float* latent, const int32_t* cells,
                                   const int32_t* cache_lengths, float scale, int32_t rows, int32_t heads,
                                   int32_t per_row, float* partial) {
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  __shared__ int32_t cell[kSplit];
  __shared__ float q[kHeads * kLatent];
  __shared__ float p[kHeads * kSplit];
  __shared__ float stats[kHeads * 2];
  const int t = static_cast<int>(threadIdx.x);
  const int32_t split = static_cast<int32_t>(blockIdx.x);
  const int32_t first_head = static_cast<int32_t>(blockIdx.y) * kHeads;
  const int64_t r = blockIdx.z;
  const int64_t splits = (per_row + kSplit - 1) / kSplit;
  if (t < kSplit) {
    const int32_t i = split * kSplit + t;
    int32_t c = i < per_row ? cells[r * per_row + i] : -1;
    if (c < 0 || c >= cache_lengths[r]) c = -1;
    cell[t] = c;
  }
  const int any = __syncthreads_or(t < kSplit && cell[t] >= 0);
  float* acc = partial;
  float* pairs = partial + splits * rows * heads * kLatent;
  if (any == 0) {
    if (t < kHeads) {
      const int64_t at = (r * heads + first_head + t) * splits + split;
      pairs[2 * at] = -INFINITY;
      pairs[2 * at + 1] = 0.0f;
    }
    return;
  }
  for (int i = t; i < kHeads * kLatent; i += blockDim.x)
    q[i] = queries[(r * heads + first_head) * kLatent + i];
  __syncthreads();
  for (int i = t; i < kHeads * kSplit; i += blockDim.x) {
    const int h = i / kSplit, j = i % kSplit;
    float s = -INFINITY;
    if (cell[j] >= 0) {
      const float* row = latent + static_cast<int64_t>(cell[j]) * kLatent;
      const float* qh = q + h * kLatent;
      float dot = 0.0f;
      for (int x = 0; x < kLatent; ++x) dot = fmaf(qh[x], row[x], dot);
      s = scale * dot;
    }
    p[i] = s;
  }
  __syncthreads();
  if (t < kHeads) {
    float m = -INFINITY;
    for (int j = 0; j < kSplit; ++j) m = fmaxf(m, p[t * kSplit + j]);
    float l = 0.0f;
    for (int j = 0; j < kSplit; ++j) {
      const float e = cell[j] >= 0 ? expf(p[t * kSplit + j] - m) : 0.0f;
      p[t * kSplit + j] = e;
      l += e;
    }
    stats[2 * t] = m;
    stats[2 * t + 1] = l;
  }
  __syncthreads();
  for (int h = 0; h < kHeads; ++h) {
    const int64_t at = (r * heads + first_head + h) * splits + split;
    for (int x = t; x < kLatent; x += blockDim.x) {
      float sum = 0.0f;
      for (int j = 0; j < kSplit; ++j)
        if (cell[j] >= 0)
          sum = fmaf(p[h * kSplit + j], latent[static_cast<int64_t>(cell[j]) * kLatent + x], sum);
      acc[at * kLatent + x] = sum;
    }
    if (t == 0) {
      pairs[2 * at] = stats[2 * h];
      pairs[2 * at + 1] = stats[2 * h + 1];
    }
  }
}

__global__ void mla_merge_kernel(const float* partial, float* out, int32_t rows, int32_t heads,
                                 int32_t per_row) {
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  const int64_t h = blockIdx.x, r = blockIdx.y;
  const int64_t splits = (per_row + kSplit - 1) / kSplit;
  const float* acc = partial;
  const float* pairs = partial + splits * rows * heads * kLatent;
  const int64_t base = (r * heads + h) * splits;
  float M = -INFINITY;
  for (int64_t s = 0; s < splits; ++s) M = fmaxf(M, pairs[2 * (base + s)]);
  for (int x = static_cast<int>(threadIdx.x); x < kLatent; x += blockDim.x) {
    float L = 0.0f, sum = 0.0f;
    for (int64_t s = 0; s < splits; ++s) {
      const float m = pairs[2 * (base + s)];
      if (m == -INFINITY) continue;
      const float w = expf(m - M);
      L += pairs[2 * (base + s) + 1] * w;
      sum += w * acc[(base + s) * kLatent + x];
    }
    out[(r * heads + h) * kLatent + x] = L > 0.0f ? sum / L : 0.0f;
  }
}

}  // namespace

void launch_mla_sparse(const float* queries, const float* latent, const int32_t* cells,
                       const int32_t* cache_lengths, float* out, float scale, int32_t rows, int32_t heads,
                       int32_t cells_per_row, float* partial, cudaStream_t stream) {
  if (rows <= 0 || heads <= 0 || cells_per_row <= 0 || heads % 8 != 0) return;
  const unsigned splits = glm_blocks(cells_per_row, kSplit);
  if (heads % 16 == 0) {
    kernels::launch_dependent(dim3(splits, static_cast<unsigned>(heads / 16), static_cast<unsigned>(rows)),
                              dim3(256), 0, stream, mla_partial_kernel<16>, queries, latent, cells,
                              cache_lengths, scale, rows, heads, cells_per_row, partial);
  } else {
    kernels::launch_dependent(dim3(splits, static_cast<unsigned>(heads / 8), static_cast<unsigned>(rows)),
                              dim3(256), 0, stream, mla_partial_kernel<8>, queries, latent, cells,
                              cache_lengths, scale, rows, heads, cells_per_row, partial);
  }
  kernels::launch_dependent(dim3(static_cast<unsigned>(heads), static_cast<unsigned>(rows)), dim3(256), 0,
                            stream, mla_merge_kernel, partial, out, rows, heads, cells_per_row);
}

}  // namespace trevik::models::glm5next
