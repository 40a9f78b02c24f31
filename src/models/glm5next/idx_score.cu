// The indexer's scores: per query row, for every pool completed at the row's position, the
// weighted sum over index heads of the rectified dot product of the head's query with the
// pooled key; -infinity for the pools the row may not see.
#include <cuda_runtime.h>
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/pdl.h>
#include <trevik/kernels/shared_memory.h>

#include <algorithm>

#include "models/glm5next/device.cuh"
#include "models/glm5next/kernels.h"

namespace trevik::models::glm5next {

namespace {

// Every path adds lane l's products over channels l, l + 32, ... in channel order, then the
// lanes by the same butterfly and the heads in order, so the fast forms give the general
// form's results bit for bit.
template <int kDim, int kHeads>
__global__ void idx_score_kernel(const float* queries, const float* weights, const float* pooled,
                                 const int32_t* positions, float* scores, int32_t pools, int32_t heads_arg,
                                 int32_t dim_arg, int32_t ratio, float scale) {
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  const int32_t heads = kHeads > 0 ? kHeads : heads_arg;
  const int32_t dim = kDim > 0 ? kDim : dim_arg;
  float* q = kernels::dynamic_smem<float>();
  float* w = q + static_cast<int64_t>(heads) * dim;
  const int64_t r = blockIdx.x;
  const int t = static_cast<int>(threadIdx.x);
  for (int64_t i = t; i < static_cast<int64_t>(heads) * dim; i += blockDim.x)
    q[i] = queries[r * heads * dim + i];
  for (int32_t h = t; h < heads; h += static_cast<int32_t>(blockDim.x)) w[h] = weights[r * heads + h] * scale;
  __syncthreads();
  const int32_t seen = (positions[r] + 1) / ratio;
  const int warp = t >> 5, lane = t & 31;
  for (int64_t b = 4 * static_cast<int64_t>(blockIdx.y) + warp; b < pools;
       b += 4 * static_cast<int64_t>(gridDim.y)) {
    float score = -INFINITY;
    if (b < seen) {
      const float* key = pooled + b * dim;
      score = 0.0f;
      if (kDim > 0) {
        float kv[kDim > 0 ? kDim / 32 : 1];
        for (int i = 0; i < kDim / 32; ++i) kv[i] = key[lane + 32 * i];
        for (int32_t h = 0; h < heads; ++h) {
          float acc = 0.0f;
          for (int i = 0; i < kDim / 32; ++i) acc = fmaf(q[h * kDim + lane + 32 * i], kv[i], acc);
          acc = glm_warp_sum(acc);
          score += w[h] * fmaxf(acc, 0.0f);
        }
      } else {
        for (int32_t h = 0; h < heads; ++h) {
          float acc = 0.0f;
          for (int32_t c = lane; c < dim; c += 32) acc = fmaf(q[h * dim + c], key[c], acc);
          acc = glm_warp_sum(acc);
          score += w[h] * fmaxf(acc, 0.0f);
        }
      }
    }
    if (lane == 0) scores[r * pools + b] = score;
  }
}

}  // namespace

void launch_idx_score(const float* queries, const float* weights, const float* pooled,
                      const int32_t* positions, float* scores, int32_t rows, int32_t pools, int32_t heads,
                      int32_t dim, int32_t ratio, float scale, cudaStream_t stream) {
  if (rows <= 0 || pools <= 0 || heads <= 0 || dim <= 0 || ratio <= 0) return;
  const int64_t quarter = (static_cast<int64_t>(pools) + 3) / 4;
  const int64_t spread = (static_cast<int64_t>(rows) + 2047) / rows;
  const int64_t y = quarter < spread ? quarter : std::min<int64_t>(spread, 65535);
  const dim3 grid(static_cast<unsigned>(rows), static_cast<unsigned>(y));
  const size_t smem = (static_cast<size_t>(heads) * (dim + 1) + 128) * 4;
  if (dim == 128 && heads == 32) {
    kernels::launch_dependent(grid, dim3(128), smem, stream, idx_score_kernel<128, 32>, queries, weights,
                              pooled, positions, scores, pools, heads, dim, ratio, scale);
  } else if (dim == 128) {
    kernels::launch_dependent(grid, dim3(128), smem, stream, idx_score_kernel<128, 0>, queries, weights,
                              pooled, positions, scores, pools, heads, dim, ratio, scale);
  } else {
    kernels::launch_dependent(grid, dim3(128), smem, stream, idx_score_kernel<0, 0>, queries, weights, pooled,
                              positions, scores, pools, heads, dim, ratio, scale);
  }
}

}  // namespace trevik::models::glm5next
