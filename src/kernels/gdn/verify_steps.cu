// The verify engine's GDN stage kernels.
#include <cstdint>
#include <cstdio>

#include "kernels/gdn/gdn_launch.h"
#include "kernels/gdn/gdn_steps.h"
#include "kernels/gdn/verify_steps.h"
#include "kernels/gdn/window_body.h"
#include "trevik/kernels/pdl.h"

namespace trevik::kernels {

using namespace gdn;

namespace gdn {

// Lane 0 writes the gate of weight row `wrow` (decay rows first, then write-strength rows).
__device__ __forceinline__ void write_gate(float dot, int wrow, int v_heads, const float* dt_bias,
                                           const float* ssm_a, float* g, float* beta, int t, int lane) {
  if (lane != 0) return;
  if (wrow < v_heads)
    g[static_cast<size_t>(t) * v_heads + wrow] = gate_decay(dot, dt_bias[wrow], ssm_a[wrow]);
  else
    beta[static_cast<size_t>(t) * v_heads + wrow - v_heads] = sigmoid(dot);
}

__device__ __forceinline__ const __nv_bfloat16* weight_row(const __nv_bfloat16* wa, const __nv_bfloat16* wb,
                                                           int wrow, int v_heads, int width) {
  return wrow < v_heads ? wa + static_cast<size_t>(wrow) * width
                        : wb + static_cast<size_t>(wrow - v_heads) * width;
}

// The convolution of one channel of row t (taps from earlier rows or the history), with the
// optional L2 norm of the block's 128 channels.
__device__ __forceinline__ void conv_l2_one(const float* hist, const float* qkv, const float* conv_w,
                                            float* out, int channels, bool normalise, float eps, int t,
                                            int first, int pos) {
  __shared__ float sums[1][4];
  const int c = blockIdx.x * 128 + threadIdx.x;
  const size_t C = static_cast<size_t>(channels);
  float w4[4], h3[3];
  for (int k = 0; k < 4; ++k) w4[k] = conv_w[4 * static_cast<size_t>(c) + k];
  grid_dependency_wait();  // the history may come from a preceding commit
  for (int k = 0; k < 3; ++k) h3[k] = hist[3 * static_cast<size_t>(c) + k];
  // Tap k rows back: the row pos - k of the sequence when it exists, else its history.
  auto tap = [&](int k) {
    return k <= pos ? qkv[static_cast<size_t>(first + pos - k) * C + c] : h3[pos + 3 - k];
  };
  float v[1] = {silu(conv4(tap(3), tap(2), tap(1), qkv[static_cast<size_t>(t) * C + c], w4))};
  if (normalise) l2_normalise<1>(v, 1, sums, eps);
  out[static_cast<size_t>(t) * C + c] = v[0];
}

// The recurrence and output norm of one value head over rows first .. first + rows - 1.
template <bool GateSilu>
__device__ __forceinline__ void step_norm(const float* state, const float* conv, int stride, const float* g,
                                          const float* beta, const float* z, const float* norm_w, float eps,
                                          float* out, int k_heads, int v_heads, int h, int first, int rows) {
  __shared__ float ks[kHeadDim], qs[kHeadDim];
  __shared__ float part[4][kHeadDim];
  __shared__ float sq[4];  // per column warp
  const int j = threadIdx.x, y = threadIdx.y, lane = j % 32;
  const int kh = h % k_heads;
  float S[32];
  grid_dependency_wait();
  load_state(S, state, v_heads, h, j, y);
  const float scale = rsqrt_128();
  for (int r = 0; r < rows; ++r) {
    const int t = first + r;
    const float* row = conv + static_cast<size_t>(t) * stride;
    if (y == 0) {
      ks[j] = row[(k_heads + kh) * kHeadDim + j];
      qs[j] = row[kh * kHeadDim + j];
    }
    __syncthreads();
    const float decay = exp_fast(g[static_cast<size_t>(t) * v_heads + h]);
    float p = 0.0f;
    TREVIK_GDN_UNROLL
    for (int x = 0; x < 32; ++x) p = __fmaf_rn(S[x], ks[32 * y + x], p);
    part[y][j] = p;
    __syncthreads();
    const float kv = ((part[0][j] + part[1][j]) + part[2][j]) + part[3][j];
    const float m = decay * kv;
    const float d = row[2 * k_heads * kHeadDim + h * kHeadDim + j] - m;
    const float u = beta[static_cast<size_t>(t) * v_heads + h] * d;
    TREVIK_GDN_UNROLL
    for (int x = 0; x < 32; ++x) S[x] = __fmaf_rn(decay, S[x], u * ks[32 * y + x]);
    p = 0.0f;
    TREVIK_GDN_UNROLL
    for (int x = 0; x < 32; ++x) p = __fmaf_rn(S[x], qs[32 * y + x], p);
    __syncthreads();
    part[y][j] = p;
    __syncthreads();
    const float o = (((part[0][j] + part[1][j]) + part[2][j]) + part[3][j]) * scale;
    const float s = warp_sum(o * o);
    if (y == 0 && lane == 0) sq[j / 32] = s;
    __syncthreads();
    if (y == 0) {
      const float sum = sum4(sq);
      const float rr = fast_rsqrt(__fmaf_rn(sum, 1.0f / 128.0f, eps));
      const size_t at = (static_cast<size_t>(t) * v_heads + h) * kHeadDim + j;
      out[at] = ((o * rr) * norm_w[j]) * out_gate(z[at], GateSilu ? 1 : 0);
    }
    __syncthreads();
  }
}

}  // namespace gdn

template <int N>
__global__ void __launch_bounds__(64)
    gdn_ab_multi_kernel(const float* x, const __nv_bfloat16* w_alpha, const __nv_bfloat16* w_beta,
                        const float* dt_bias, const float* ssm_a, float* g, float* beta, int width,
                        int v_heads, int rows) {
  const int lane = threadIdx.x % 32, wrow = 2 * blockIdx.x + threadIdx.x / 32;
  grid_dependency_wait();
  if (wrow >= 2 * v_heads) return;
  const __nv_bfloat16* w = weight_row(w_alpha, w_beta, wrow, v_heads, width);
  for (int t = 0; t < N && t < rows; ++t) {
    const float dot = warp_sum(gate_dot_lane_any(w, x + static_cast<size_t>(t) * width, lane, width));
    write_gate(dot, wrow, v_heads, dt_bias, ssm_a, g, beta, t, lane);
  }
}

template <int N, int B>
__global__ void __launch_bounds__(64)
    gdn_ab_multi_unrolled_kernel(const float* x, const __nv_bfloat16* w_alpha, const __nv_bfloat16* w_beta,
                                 const float* dt_bias, const float* ssm_a, float* g, float* beta, int width,
                                 int v_heads, int rows) {
  const int lane = threadIdx.x % 32, wrow = 2 * blockIdx.x + threadIdx.x / 32;
  __nv_bfloat16 wl[B * 8];  // the lane's weight slices, fetched before the wait
  const bool live = wrow < 2 * v_heads;
  if (live) {
    const __nv_bfloat16* w = weight_row(w_alpha, w_beta, wrow, v_heads, width);
    TREVIK_GDN_UNROLL
    for (int c = 0; c < B; ++c) TREVIK_GDN_UNROLL
    for (int e = 0; e < 8; ++e) wl[8 * c + e] = w[256 * c + 8 * lane + e];
  }
  grid_dependency_wait();
  if (!live) return;
  for (int t = 0; t < N && t < rows; ++t) {
    const float* xr = x + static_cast<size_t>(t) * width;
    float acc = 0.0f;
    TREVIK_GDN_UNROLL
    for (int c = 0; c < B; ++c) acc = gate_dot_chunk(acc, wl + 8 * c, xr + 256 * c + 8 * lane);
    write_gate(warp_sum(acc), wrow, v_heads, dt_bias, ssm_a, g, beta, t, lane);
  }
}

__global__ void __launch_bounds__(128)
    gdn_conv_l2_multi_kernel(const float* history, const float* qkv, const float* conv_w, float* out,
                             int channels, int norm_blocks, float eps, int first_row) {
  const int t = first_row + static_cast<int>(blockIdx.y);
  conv_l2_one(history, qkv, conv_w, out, channels, static_cast<int>(blockIdx.x) < norm_blocks, eps, t, 0, t);
}

__global__ void __launch_bounds__(128)
    gdn_conv_l2_seg_kernel(const SegRow* table, uint64_t layer_offset, const float* qkv, const float* conv_w,
                           float* out, int channels, int norm_blocks, float eps) {
  const SegRow e = table[blockIdx.y];
  conv_l2_one(e.state + layer_offset, qkv, conv_w, out, channels, static_cast<int>(blockIdx.x) < norm_blocks,
              eps, static_cast<int>(blockIdx.y), e.first_row, e.pos);
}

template <bool GateSilu>
__global__ void __launch_bounds__(512)
    gdn_step_norm_multi_kernel(const float* state, const float* conv, int stride, const float* g,
                               const float* beta, const float* z, const float* norm_w, float eps, float* out,
                               int k_heads, int v_heads, int rows) {
  step_norm<GateSilu>(state, conv, stride, g, beta, z, norm_w, eps, out, k_heads, v_heads, blockIdx.x, 0,
                      rows);
}

template <bool GateSilu>
__global__ void __launch_bounds__(512)
    gdn_step_norm_seg_kernel(const SegRow* table, uint64_t layer_offset, const float* conv, int stride,
                             const float* g, const float* beta, const float* z, const float* norm_w,
                             float eps, float* out, int k_heads, int v_heads) {
  const SegRow e = table[blockIdx.y];
  if (e.pos != 0) return;
  step_norm<GateSilu>(e.state + layer_offset, conv, stride, g, beta, z, norm_w, eps, out, k_heads, v_heads,
                      blockIdx.x, e.first_row, e.rows);
}

namespace {

void step(const char* name, bool ok) {
  if (!ok) {
    char text[64];
    std::snprintf(text, sizeof text, "%s: invalid arguments", name);
    fail_exit(text);
  }
}

}  // namespace

int gdn_ab_multi(const float* x, const __nv_bfloat16* w_alpha, const __nv_bfloat16* w_beta,
                 const float* dt_bias, const float* ssm_a, float* g, float* beta, int width, int v_heads,
                 int rows, cudaStream_t stream) {
  step("gdn_ab_multi", width % 8 == 0 && rows >= 1 && rows <= 256);
  const dim3 grid(v_heads), block(64);
  for (int t0 = 0; t0 < rows; t0 += 8) {
    const int n = rows - t0 < 8 ? rows - t0 : 8;
    const float* xc = x + static_cast<size_t>(t0) * width;
    float* gc = g + static_cast<size_t>(t0) * v_heads;
    float* bc = beta + static_cast<size_t>(t0) * v_heads;
    if (width == 2560) {
      auto k = n <= 4   ? gdn_ab_multi_unrolled_kernel<4, 10>
               : n <= 6 ? gdn_ab_multi_unrolled_kernel<6, 10>
                        : gdn_ab_multi_unrolled_kernel<8, 10>;
      launch_dependent(grid, block, 0, stream, k, xc, w_alpha, w_beta, dt_bias, ssm_a, gc, bc, width, v_heads,
                       n);
    } else {
      auto k = n <= 4 ? gdn_ab_multi_kernel<4> : gdn_ab_multi_kernel<8>;
      launch_dependent(grid, block, 0, stream, k, xc, w_alpha, w_beta, dt_bias, ssm_a, gc, bc, width, v_heads,
                       n);
    }
    check_launch("gdn_ab_multi");
  }
  return 0;
}

int gdn_conv_l2_multi(const float* history, const float* qkv, const float* conv_w, float* out, int channels,
                      int norm_blocks, float eps, int rows, cudaStream_t stream, int first_row) {
  step("gdn_conv_l2_multi",
       history && qkv && conv_w && out && channels % 128 == 0 && channels > 0 && rows >= 1 && rows <= 256);
  launch_dependent(dim3(channels / 128, rows), dim3(128), 0, stream, gdn_conv_l2_multi_kernel, history, qkv,
                   conv_w, out, channels, norm_blocks, eps, first_row);
  check_launch("gdn_conv_l2_multi");
  return 0;
}

int gdn_conv_l2_seg(const SegRow* table, uint64_t layer_offset, const float* qkv, const float* conv_w,
                    float* out, int channels, int norm_blocks, float eps, int rows, cudaStream_t stream) {
  step("gdn_conv_l2_seg", table && qkv && conv_w && out && channels % 128 == 0 && channels > 0 && rows >= 1);
  launch_dependent(dim3(channels / 128, rows), dim3(128), 0, stream, gdn_conv_l2_seg_kernel, table,
                   layer_offset, qkv, conv_w, out, channels, norm_blocks, eps);
  check_launch("gdn_conv_l2_seg");
  return 0;
}

int gdn_step_norm_multi(const float* state, const float* conv, int stride, const float* g, const float* beta,
                        const float* z, const float* norm_w, float eps, float* out, int k_heads, int v_heads,
                        int rows, cudaStream_t stream, bool gate_silu) {
  step("gdn_step_norm_multi", state && conv && g && beta && z && norm_w && out && k_heads > 0 &&
                                  v_heads % k_heads == 0 && rows >= 1 && rows <= 8);
  auto k = gate_silu ? gdn_step_norm_multi_kernel<true> : gdn_step_norm_multi_kernel<false>;
  launch_dependent(dim3(v_heads), dim3(128, 4), 0, stream, k, state, conv, stride, g, beta, z, norm_w, eps,
                   out, k_heads, v_heads, rows);
  check_launch("gdn_step_norm_multi");
  return 0;
}

int gdn_step_norm_seg(const SegRow* table, uint64_t layer_offset, const float* conv, int stride,
                      const float* g, const float* beta, const float* z, const float* norm_w, float eps,
                      float* out, int k_heads, int v_heads, int entries, cudaStream_t stream,
                      bool gate_silu) {
  step("gdn_step_norm_seg", table && conv && g && beta && z && norm_w && out && k_heads > 0 &&
                                v_heads % k_heads == 0 && entries >= 1);
  auto k = gate_silu ? gdn_step_norm_seg_kernel<true> : gdn_step_norm_seg_kernel<false>;
  launch_dependent(dim3(v_heads, entries), dim3(128, 4), 0, stream, k, table, layer_offset, conv, stride, g,
                   beta, z, norm_w, eps, out, k_heads, v_heads);
  check_launch("gdn_step_norm_seg");
  return 0;
}

}  // namespace trevik::kernels
