// The routed experts' weighted sums (by row pointers for decode windows, through a row map for
// prompt windows) and the upload of a small word table inside a launch.
#include <cuda_runtime.h>
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/pdl.h>

#include "models/glm5next/device.cuh"
#include "models/glm5next/kernels.h"

namespace trevik::models::glm5next {

namespace {

__global__ void k_put_words(PutWords words, int32_t* destination, int32_t count) {
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  for (int32_t i = static_cast<int32_t>(threadIdx.x); i < count; i += static_cast<int32_t>(blockDim.x))
    destination[i] = words.words[i];
}

__global__ void k_weighted_sum_block(RowPtrs rows, const float* weights, int32_t k, int32_t width,
                                     float* out) {
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  const int32_t r = static_cast<int32_t>(blockIdx.y);
  const int32_t x = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  if (x >= width) return;
  const int32_t used = k < 8 ? k : 8;
  float sum = 0.0f;
  for (int32_t j = 0; j < used; ++j)
    sum += weights[static_cast<int64_t>(r) * k + j] * rows.rows[r * k + j][x];
  out[static_cast<int64_t>(r) * width + x] = sum;
}

__global__ void k_weighted_sum_map(const float* expert_rows, const int32_t* map, const float* weights,
                                   int32_t k, int32_t width, float* out) {
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  const int64_t r = blockIdx.y;
  const int32_t x = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
  if (x >= width) return;
  const int32_t used = k < 8 ? k : 8;
  float sum = 0.0f;
  for (int32_t j = 0; j < used; ++j) {
    const int32_t pos = map[r * k + j];
    if (pos >= 0) sum += weights[r * k + j] * expert_rows[static_cast<int64_t>(pos) * width + x];
  }
  out[r * width + x] = sum;
}

}  // namespace

void launch_put_words(const int32_t* host_words, int32_t* device_words, int32_t count, cudaStream_t stream) {
  // A table longer than the argument refuses rather than read past it.
  if (count <= 0 || count > kPutWords) return;
  PutWords w{};
  for (int32_t i = 0; i < count; ++i) w.words[i] = host_words[i];
  kernels::launch_dependent(dim3(1), dim3(256), 0, stream, k_put_words, w, device_words, count);
}

void launch_weighted_sum_block(const RowPtrs& rows, const float* weights, int32_t count, int32_t k,
                               int32_t width, float* out, cudaStream_t stream) {
  // More pointers than the table carries would read past it.
  if (count <= 0 || k < 0 || width <= 0 || static_cast<int64_t>(count) * k > 64) return;
  kernels::launch_dependent(dim3(glm_blocks(width, 256), static_cast<unsigned>(count)), dim3(256), 0, stream,
                            k_weighted_sum_block, rows, weights, k, width, out);
}

void launch_weighted_sum_map(const float* expert_rows, const int32_t* map, const float* weights, int32_t rows,
                             int32_t k, int32_t width, float* out, cudaStream_t stream) {
  if (rows <= 0 || width <= 0 || k < 0) return;
  kernels::launch_dependent(dim3(glm_blocks(width, 256), static_cast<unsigned>(rows)), dim3(256), 0, stream,
                            k_weighted_sum_map, expert_rows, map, weights, k, width, out);
}

}  // namespace trevik::models::glm5next
