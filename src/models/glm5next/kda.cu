// The KDA recurrence: per head a D x D state decayed per key channel and updated by the delta
// rule, over a window's front rows (the scan) or one decode row (the step).
#include <cuda_runtime.h>
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/pdl.h>

#include "models/glm5next/kernels.h"

namespace trevik::models::glm5next {

namespace {

// One column j of a head's state (S(i, j) at column[i]) takes a row: p = sum g k S, a = sum g q
// S over the state before the row, u = beta (v - p), S = g S + k u; the read is a + c u.
template <int kDim>
__device__ __forceinline__ float kda_update(float* column, const float* qg, const float* kg, const float* k,
                                            const float* g, float v, float beta, float c, int32_t dim) {
  const int32_t n = kDim > 0 ? kDim : dim;
  float p = 0.0f, a = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    p = fmaf(kg[i], column[i], p);
    a = fmaf(qg[i], column[i], a);
  }
  const float u = beta * (v - p);
  for (int32_t i = 0; i < n; ++i) column[i] = fmaf(g[i], column[i], k[i] * u);
  return a + c * u;
}

template <int kDim>
__global__ void kda_scan_kernel(float* state, const float* fronts, float* out, int32_t rows, int32_t heads,
                                int32_t vdim, float* first_row_state) {
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  __shared__ float qg[kDim], kg[kDim], kk[kDim], gg[kDim];
  const int64_t h = blockIdx.x;
  const int32_t t = static_cast<int32_t>(threadIdx.x);
  const int64_t j = static_cast<int64_t>(blockIdx.y) * blockDim.x + t;
  const int64_t HD = static_cast<int64_t>(heads) * kDim, H = heads;
  const int64_t stride = 4 * HD + 2 * H;
  float column[kDim];
  float* home = state + (h * vdim + j) * kDim;
  for (int i = 0; i < kDim; ++i) column[i] = home[i];
  for (int32_t row = 0; row < rows; ++row) {
    const float* f = fronts + row * stride;
    __syncthreads();
    for (int32_t i = t; i < kDim; i += static_cast<int32_t>(blockDim.x)) {
      const float q = f[h * kDim + i], k = f[HD + h * kDim + i], g = f[3 * HD + h * kDim + i];
      qg[i] = q * g;
      kg[i] = k * g;
      kk[i] = k;
      gg[i] = g;
    }
    __syncthreads();
    const float v = f[2 * HD + h * kDim + j];
    const float read = kda_update<kDim>(column, qg, kg, kk, gg, v, f[4 * HD + h], f[4 * HD + H + h], kDim);
    out[static_cast<int64_t>(row) * heads * vdim + h * vdim + j] = read;
    if (row == 0 && first_row_state != nullptr) {
      float* snap = first_row_state + (h * vdim + j) * kDim;
      for (int i = 0; i < kDim; ++i) snap[i] = column[i];
    }
  }
  for (int i = 0; i < kDim; ++i) home[i] = column[i];
}

constexpr int kStepMax = 256;

__global__ void kda_step_kernel(float* state, const float* q, const float* k, const float* v, const float* g,
                                const float* beta, float* out, int32_t dim, int32_t vdim) {
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  __shared__ float qg[kStepMax], kg[kStepMax], kk[kStepMax], gg[kStepMax];
  __shared__ float c;
  const int64_t h = blockIdx.x;
  const int32_t j = static_cast<int32_t>(threadIdx.x);
  const int64_t base = h * dim;
  for (int32_t i = j; i < dim; i += static_cast<int32_t>(blockDim.x)) {
    qg[i] = q[base + i] * g[base + i];
    kg[i] = k[base + i] * g[base + i];
    kk[i] = k[base + i];
    gg[i] = g[base + i];
  }
  if (j == 0) {
    float dot = 0.0f;
    for (int32_t i = 0; i < dim; ++i) dot += q[base + i] * k[base + i];
    c = dot;
  }
  __syncthreads();
  if (j >= vdim) return;
  float* column = state + (h * vdim + j) * dim;
  out[h * vdim + j] = kda_update<0>(column, qg, kg, kk, gg, v[h * vdim + j], beta[h], c, dim);
}

}  // namespace

bool launch_kda_scan(float* state, const float* fronts, float* out, int32_t rows, int32_t heads, int32_t dim,
                     int32_t vdim, cudaStream_t stream, float* first_row_state) {
  if (rows <= 0 || heads <= 0 || dim != vdim) return false;
  const unsigned h = static_cast<unsigned>(heads);
  switch (dim) {
    case 16:
      kernels::launch_dependent(dim3(h, static_cast<unsigned>(vdim / 16)), dim3(16), 0, stream,
                                kda_scan_kernel<16>, state, fronts, out, rows, heads, vdim, first_row_state);
      return true;
    case 32:
      kernels::launch_dependent(dim3(h, static_cast<unsigned>(vdim / 32)), dim3(32), 0, stream,
                                kda_scan_kernel<32>, state, fronts, out, rows, heads, vdim, first_row_state);
      return true;
    case 64:
      kernels::launch_dependent(dim3(h, static_cast<unsigned>(vdim / 32)), dim3(32), 0, stream,
                                kda_scan_kernel<64>, state, fronts, out, rows, heads, vdim, first_row_state);
      return true;
    case 128:
      kernels::launch_dependent(dim3(h, static_cast<unsigned>(vdim / 32)), dim3(32), 0, stream,
                                kda_scan_kernel<128>, state, fronts, out, rows, heads, vdim, first_row_state);
      return true;
    default:
      return false;
  }
}

void launch_kda_step(float* state, const float* q, const float* k, const float* v, const float* g,
                     const float* beta, float* out, int32_t heads, int32_t dim, int32_t vdim,
                     cudaStream_t stream) {
  if (heads <= 0 || dim < 1 || dim > kStepMax || vdim <= 0) return;
  const unsigned threads = static_cast<unsigned>((vdim + 31) / 32 * 32);
  if (threads > 1024) return;
  kernels::launch_dependent(dim3(static_cast<unsigned>(heads)), dim3(threads), 0, stream, kda_step_kernel,
                            state, q, k, v, g, beta, out, dim, vdim);
}

}  // namespace trevik::models::glm5next
