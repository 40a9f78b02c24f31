// The KDA front: per row and head the four-tap causal conv of q, k and v with SiLU, the L2
// norms of q and k (q further by sqrt(D)), the decay gate exp(-5 sigmoid(-A (x + dt bias))),
// beta and, for window rows, q.k per head.
#include <cuda_runtime.h>
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/pdl.h>

#include "models/glm5next/kernels.h"

namespace trevik::models::glm5next {

namespace {

constexpr int kMaxDim = 1024;

__device__ __forceinline__ float silu(float y) {
  return y / (1.0f + expf(-y));
}

__global__ void kda_front_kernel(const float* current, int64_t spacing, const float* history,
                                 const float* taps, const float* decay_in, const float* dt_bias,
                                 const float* a_log, const float* beta_in, float* q_out, float* k_out,
                                 float* v_out, float* g_out, float* beta_out, FrontStrides st, int32_t heads,
                                 int32_t dim) {
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  __shared__ float qs[kMaxDim];
  __shared__ float ks[kMaxDim];
  __shared__ float norms[2];
  const int32_t h = static_cast<int32_t>(blockIdx.x);
  const int64_t r = blockIdx.y;
  const int32_t i = static_cast<int32_t>(threadIdx.x);
  const int64_t HD = static_cast<int64_t>(heads) * dim;
  const int64_t c = static_cast<int64_t>(h) * dim + i;
  const float* cur = current + r * st.current;
  const float* hist = history + r * st.history;
  float y[3];
  for (int part = 0; part < 3; ++part) {
    const float* w = taps + 4 * HD * part;
    const int64_t at = part * HD + c;
    float v = w[3 * HD + c] * cur[part * spacing + c];
    v += w[2 * HD + c] * hist[2 * 3 * HD + at];
    v += w[HD + c] * hist[3 * HD + at];
    v += w[c] * hist[at];
    y[part] = silu(v);
  }
  qs[i] = y[0] * y[0];
  ks[i] = y[1] * y[1];
  __syncthreads();
  if (i == 0) {
    float sq = 0.0f, sk = 0.0f;
    for (int32_t j = 0; j < dim; ++j) {
      sq += qs[j];
      sk += ks[j];
    }
    norms[0] = rsqrtf(sq + 1e-6f) * rsqrtf(static_cast<float>(dim));
    norms[1] = rsqrtf(sk + 1e-6f);
  }
  __syncthreads();
  const float q = y[0] * norms[0], k = y[1] * norms[1];
  const float a = a_log[h] * (decay_in[r * st.decay + c] + dt_bias[c]);
  const float g = expf(-5.0f * (1.0f / (1.0f + expf(a))));
  q_out[r * st.out + c] = q;
  k_out[r * st.out + c] = k;
  v_out[r * st.out + c] = y[2];
  g_out[r * st.out + c] = g;
  if (i == 0) beta_out[r * st.beta_out + h] = 1.0f / (1.0f + expf(-beta_in[r * st.beta_in + h]));
  if (st.c_out == nullptr) return;
  __syncthreads();
  qs[i] = q * k;
  __syncthreads();
  if (i == 0) {
    float dot = 0.0f;
    for (int32_t j = 0; j < dim; ++j) dot += qs[j];
    st.c_out[r * st.beta_out + h] = dot;
  }
}

}  // namespace

void launch_kda_front(const float* current, int64_t qkv_spacing, const float* conv_window, const float* taps,
                      const float* decay_in, const float* dt_bias, const float* a_log, const float* beta_in,
                      float* q_out, float* k_out, float* v_out, float* g_out, float* beta_out, int32_t heads,
                      int32_t dim, cudaStream_t stream) {
  if (heads <= 0 || dim < 1 || dim > kMaxDim) return;
  kernels::launch_dependent(dim3(static_cast<unsigned>(heads), 1), dim3(static_cast<unsigned>(dim)), 0,
                            stream, kda_front_kernel, current, qkv_spacing, conv_window, taps, decay_in,
                            dt_bias, a_log, beta_in, q_out, k_out, v_out, g_out, beta_out, FrontStrides{},
                            heads, dim);
}

void launch_kda_front_rows(const float* work, const float* taps, const float* decay_in, const float* dt_bias,
                           const float* a_log, const float* beta_in, float* fronts, int32_t rows,
                           int32_t heads, int32_t dim, cudaStream_t stream) {
  if (rows <= 0 || heads <= 0 || dim < 1 || dim > kMaxDim) return;
  const int64_t HD = static_cast<int64_t>(heads) * dim, H = heads;
  const int64_t row = 4 * HD + 2 * H;
  const FrontStrides st{3 * HD, 3 * HD, HD, H, row, row, fronts + 4 * HD + H};
  kernels::launch_dependent(dim3(static_cast<unsigned>(heads), static_cast<unsigned>(rows)),
                            dim3(static_cast<unsigned>(dim)), 0, stream, kda_front_kernel, work + 9 * HD, HD,
                            work, taps, decay_in, dt_bias, a_log, beta_in, fronts, fronts + HD,
                            fronts + 2 * HD, fronts + 3 * HD, fronts + 4 * HD, st, heads, dim);
}

}  // namespace trevik::models::glm5next
