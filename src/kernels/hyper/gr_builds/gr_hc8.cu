// The 8-bit hyper-connection read's kernels: a down kernel on clusters of 4 blocks (one stream each)
// that also forms the streams' inverse RMS and the post logits, and an up kernel of one warp per
// column that gates the streams into the layer input; with their launch.
#include <cuda_fp16.h>

#include <cmath>

#include "kernels/hyper/gr_builds/hc8_builds.h"
#include "trevik/kernels/cluster.h"
#include "trevik/kernels/launch.h"

namespace trevik::kernels::hc8_build {
namespace {

__device__ __forceinline__ float half_at(const uint16_t* p) {
  return __half2float(__ushort_as_half(p[0]));
}

// The fused write's gate of stream s: 2 sigma(prev_post[s] / hc).
__device__ __forceinline__ float write_gate(const float* prev_post, int s, int hc) {
  return 2.0f / (1.0f + expf(-prev_post[s] / static_cast<float>(hc)));
}

__device__ __forceinline__ float warp_sum(float v) {
  for (int d = 16; d >= 1; d >>= 1) v += __shfl_xor_sync(0xffffffffu, v, d);
  return v;
}

template <int N>
__global__ void __launch_bounds__(256) hc8_down_kernel(Hc8Gr a) {
  __shared__ float warp_parts[N][8][5];
  __shared__ float block_parts[N][5];  // 4 rows, then the sum of squares
  const int s = blockIdx.x, t = threadIdx.x, lane = t & 31, warp = t >> 5;
  const int E = a.n_embd, K = a.hc * E, total_rows = a.lr + a.inject_rows;
  const int row0 = 4 * blockIdx.y;
  const int8_t* codes[4];
  const uint16_t* scales[4];
  for (int q = 0; q < 4; ++q) {
    const int r = min(row0 + q, total_rows - 1);
    if (r < a.lr) {
      codes[q] = a.down_codes + static_cast<int64_t>(r) * K;
      scales[q] = a.down_scales + static_cast<int64_t>(r) * a.down_scale_stride;
    } else {
      codes[q] = a.inject_codes + static_cast<int64_t>(r - a.lr) * K;
      scales[q] = a.inject_scales + static_cast<int64_t>(r - a.lr) * a.inject_scale_stride;
    }
  }
  for (int n = 0; n < N; ++n) {
    const int tok = a.token_base + blockIdx.z * N + n;
    float sums[5] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    if (s < a.hc) {
      const float* x = a.streams_in[tok] + static_cast<int64_t>(s) * E;
      const float* w = a.norm_weight + static_cast<int64_t>(s) * E;
      const float g = a.fused_write ? write_gate(a.prev_post[tok], s, a.hc) : 0.0f;
      for (int j0 = 4 * t; j0 < E; j0 += 1024) {
        float xv[4];
        for (int c = 0; c < 4; ++c) {
          xv[c] = x[j0 + c];
          if (a.fused_write) xv[c] = fmaf(a.prev_out[tok][j0 + c], g, xv[c]);
          sums[4] = fmaf(xv[c], xv[c], sums[4]);
        }
        const int col = s * E + j0;
        for (int q = 0; q < 4; ++q) {
          const float scale = half_at(scales[q] + col / 32);
          for (int c = 0; c < 4; ++c)
            sums[q] = fmaf((w[j0 + c] * static_cast<float>(codes[q][col + c])) * scale, xv[c], sums[q]);
        }
      }
    }
    for (int q = 0; q < 5; ++q) sums[q] = warp_sum(sums[q]);
    if (lane == 0)
      for (int q = 0; q < 5; ++q) warp_parts[n][warp][q] = sums[q];
  }
  __syncthreads();
  if (t < 5)
    for (int n = 0; n < N; ++n) {
      float v = 0.0f;
      for (int wp = 0; wp < 8; ++wp) v += warp_parts[n][wp][t];
      block_parts[n][t] = v;
    }
  cluster_sync();
  const float inv_e = 1.0f / static_cast<float>(E);
  if (t == 0) {
    const int r = row0 + s;
    for (int n = 0; n < N; ++n) {
      const int tok = a.token_base + blockIdx.z * N + n;
      if (r < total_rows) {
        float acc = 0.0f;
        for (int q = 0; q < a.hc; ++q) {
          const float* other = map_shared_rank(&block_parts[n][0], static_cast<unsigned>(q));
          const float k = rsqrtf(a.eps + other[4] * inv_e);
          acc = fmaf(k, other[s], acc);
        }
        if (r < a.lr) {
          const float z = acc / static_cast<float>(a.hc);
          a.lr_buf[tok][r] = z / (1.0f + expf(-z));
        } else {
          a.post_out[tok][r - a.lr] = acc;
        }
      }
      if (blockIdx.y == 0 && s < a.hc) a.aux_buf[tok][s] = rsqrtf(a.eps + block_parts[n][4] * inv_e);
    }
  }
  cluster_sync();
}

template <int N>
__global__ void __launch_bounds__(256) hc8_up_kernel(Hc8Gr a) {
  __shared__ float h[N][kMaxLr];
  const int t = threadIdx.x, lane = t & 31;
  const int E = a.n_embd, lr = a.lr, hc = a.hc;
  const int j = blockIdx.x * 8 + (t >> 5);
  for (int n = 0; n < N; ++n) {
    const float* src = a.lr_buf[a.token_base + blockIdx.z * N + n];
    for (int i = t; i < lr; i += 256) h[n][i] = src[i];
  }
  __syncthreads();
  if (j >= E) return;
  const int chunks_per_stream = lr / 16, chunks = hc * chunks_per_stream;
  for (int n = 0; n < N; ++n) {
    const int tok = a.token_base + blockIdx.z * N + n;
    float u[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int c = lane; c < chunks; c += 32) {
      const int s = c / chunks_per_stream, p = c % chunks_per_stream;
      const int64_t row = static_cast<int64_t>(s) * E + j;
      const int8_t* q = a.up_codes + row * lr + 16 * p;
      float v = 0.0f;
      for (int i = 0; i < 16; ++i) v = fmaf(static_cast<float>(q[i]), h[n][16 * p + i], v);
      u[s] = fmaf(v, half_at(a.up_scales + row * a.up_scale_stride + p / 2), u[s]);
    }
    for (int s = 0; s < 4; ++s) u[s] = warp_sum(u[s]);
    if (lane == 0) {
      float acc = 0.0f;
      for (int s = 0; s < hc; ++s) {
        const int64_t e = static_cast<int64_t>(s) * E + j;
        float x = a.streams_in[tok][e];
        if (a.fused_write) {
          x = fmaf(a.prev_out[tok][j], write_gate(a.prev_post[tok], s, hc), x);
          a.streams_out[tok][e] = x;
        }
        const float sig = 1.0f / (1.0f + expf(-u[s]));
        acc = fmaf((x * a.norm_weight[e]) * a.aux_buf[tok][s], sig, acc);
      }
      a.layer_in[tok][j] = acc / static_cast<float>(hc);
    }
  }
}

}  // namespace

template <int N>
void launch_pair(const Hc8Gr& a, int groups, cudaStream_t stream) {
  LaunchShape down;
  down.grid = dim3(4, static_cast<unsigned>((a.lr + a.inject_rows + 3) / 4), static_cast<unsigned>(groups));
  down.block = dim3(256);
  down.cluster = dim3(4, 1, 1);
  down.stream = stream;
  (void)launch(down, hc8_down_kernel<N>, a);
  LaunchShape up;
  up.grid = dim3(static_cast<unsigned>((a.n_embd + 7) / 8), 1, static_cast<unsigned>(groups));
  up.block = dim3(256);
  up.stream = stream;
  (void)launch(up, hc8_up_kernel<N>, a);
}

TREVIK_HC8_INSTANCES

}  // namespace trevik::kernels::hc8_build
