// The MoE block kernels of the hybrid runtime at hidden width 2048: router logits, softmax top-k,
// grouping by expert, and the weighted combine into the bf16 residual.
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <trevik/kernels/fast_math.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/pdl.h>

#include <cmath>
#include <cstdlib>

#include "kernels/moe/moe.h"
#include "platform/log.h"

namespace trevik::kernels::moe {

namespace {

[[noreturn]] void refuse(const char* format, int a, int b) {
  platform::log_error("trevik", format, a, b);
  std::abort();
}

void check(const char* what) {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) {
    platform::log_error("trevik", "%s: %s", what, cudaGetErrorString(e));
    std::abort();
  }
}

__device__ __forceinline__ float bf16_to_float(uint16_t v) {
  return __uint_as_float(static_cast<uint32_t>(v) << 16);
}

__global__ void router_kernel(const float* x, const uint16_t* w, int32_t rows, int32_t n_expert,
                              float* logits, int32_t stride) {
  const int lane = threadIdx.x % 32, warp = threadIdx.x / 32;
  const int expert = 8 * static_cast<int>(blockIdx.x) + warp;
  if (expert >= n_expert) return;
  float wv[64];
  const uint16_t* wr = w + static_cast<int64_t>(expert) * 2048;
  for (int j = 0; j < 8; ++j)
    for (int t = 0; t < 8; ++t) wv[8 * j + t] = bf16_to_float(wr[8 * lane + 256 * j + t]);
  grid_dependency_wait();
  launch_dependents();
  for (int r = blockIdx.y; r < rows; r += gridDim.y) {
    const float* xr = x + static_cast<int64_t>(r) * 2048;
    float acc = 0.0f;
    for (int j = 0; j < 8; ++j)
      for (int t = 0; t < 8; ++t) acc = ftz_add(acc, ftz_mul(wv[8 * j + t], xr[8 * lane + 256 * j + t]));
    for (int o = 16; o > 0; o >>= 1) acc = ftz_add(acc, __shfl_xor_sync(0xffffffffu, acc, o));
    if (lane == 0) logits[static_cast<int64_t>(r) * stride + expert] = acc;
  }
}

__global__ void top_k_kernel(const float* logits, int32_t stride, int32_t n_expert, int32_t k, int32_t* ids,
                             float* weights) {
  __shared__ float p[512];
  __shared__ unsigned char taken[512];
  __shared__ float red[8];
  const int row = blockIdx.x, tid = threadIdx.x, lane = tid % 32, warp = tid / 32;
  grid_dependency_wait();
  launch_dependents();
  const float* x = logits + static_cast<int64_t>(row) * stride;
  float m = -INFINITY;
  for (int e = tid; e < n_expert; e += 256) m = fmaxf(m, x[e]);
  for (int o = 16; o > 0; o >>= 1) m = fmaxf(m, __shfl_xor_sync(0xffffffffu, m, o));
  if (lane == 0) red[warp] = m;
  __syncthreads();
  m = red[0];
  for (int w = 1; w < 8; ++w) m = fmaxf(m, red[w]);
  __syncthreads();
  float part = 0.0f;
  for (int e = tid; e < n_expert; e += 256) {
    p[e] = expf(x[e] - m);
    taken[e] = 0;
    part += p[e];
  }
  for (int o = 16; o > 0; o >>= 1) part += __shfl_xor_sync(0xffffffffu, part, o);
  if (lane == 0) red[warp] = part;
  __syncthreads();
  float sum = 0.0f;
  for (int w = 0; w < 8; ++w) sum += red[w];
  for (int e = tid; e < n_expert; e += 256) p[e] = p[e] / sum;
  __syncthreads();
  if (warp != 0) return;
  // k passes; a NaN probability ranks below every number, so every pass finds an untaken expert.
  float total = 0.0f;
  int my_id = 0;
  float my_v = 0.0f;
  for (int i = 0; i < k; ++i) {
    float bv = 0.0f;
    int bi = -1;
    for (int e = lane; e < n_expert; e += 32) {
      if (taken[e]) continue;
      const float v = p[e];
      if (bi < 0 || v > bv || (bv != bv && v == v)) {
        bv = v;
        bi = e;
      }
    }
    for (int o = 16; o > 0; o >>= 1) {
      const float ov = __shfl_xor_sync(0xffffffffu, bv, o);
      const int oi = __shfl_xor_sync(0xffffffffu, bi, o);
      if (oi < 0) continue;
      const bool better =
          bi < 0 || ov > bv || (bv != bv && ov == ov) || ((ov == bv || (ov != ov && bv != bv)) && oi < bi);
      if (better) {
        bv = ov;
        bi = oi;
      }
    }
    const float value = bv == bv ? bv : 0.0f;
    if (lane == 0) taken[bi] = 1;
    __syncwarp();
    if (lane == i % 32 && i < 32) {
      my_id = bi;
      my_v = value;
    }
    if (lane == 0 && i >= 32) {
      ids[static_cast<int64_t>(row) * k + i] = bi;
      weights[static_cast<int64_t>(row) * k + i] = value;
    }
    total += value;
  }
  const float inv = __frcp_rn(fmaxf(total, 0.00006103515625f));
  if (lane < k) {
    ids[static_cast<int64_t>(row) * k + lane] = my_id;
    weights[static_cast<int64_t>(row) * k + lane] = my_v * inv;
  }
}

__global__ void group_kernel(const int32_t* ids, int32_t P, int32_t k, int32_t E, int32_t* offsets,
                             int32_t* row_of, int32_t* pair_of, int32_t* expert_of) {
  __shared__ int32_t count[512];
  __shared__ int32_t cursor[512];
  for (int e = threadIdx.x; e < E; e += 1024) count[e] = 0;
  __syncthreads();
  for (int i = threadIdx.x; i < P; i += 1024) {
    const int id = ids[i];
    if (id >= 0 && id < E) atomicAdd(&count[id], 1);
  }
  __syncthreads();
  if (threadIdx.x == 0) {
    int s = 0;
    for (int e = 0; e < E; ++e) {
      offsets[e] = s;
      cursor[e] = s;
      s += count[e];
    }
    offsets[E] = s;
  }
  __syncthreads();
  for (int i = threadIdx.x; i < P; i += 1024) {
    const int id = ids[i];
    if (id < 0 || id >= E) continue;
    const int pos = atomicAdd(&cursor[id], 1);
    row_of[pos] = i / k;
    pair_of[pos] = i;
    expert_of[pos] = id;
  }
}

__device__ __forceinline__ float widen(float v) {
  return v;
}
__device__ __forceinline__ float widen(uint16_t v) {
  return __half2float(__ushort_as_half(v));
}

template <class T>
__global__ void combine_kernel(uint16_t* out, const T* rows, const float* weights, const float* gate,
                               int32_t gate_stride, const float* shared, int32_t k, int32_t width) {
  const int64_t t = blockIdx.x;
  const float e = fast_exp2(ftz_mul(-gate[t * gate_stride], 1.4426950408889634f));
  const float g = __frcp_rn(ftz_add(1.0f, e));
  for (int c = threadIdx.x; c < width; c += 256) {
    float acc = 0.0f;
    for (int j = 0; j < k; ++j) acc = ftz_fma(weights[t * k + j], widen(rows[(t * k + j) * width + c]), acc);
    uint16_t* o = out + t * width + c;
    const float v = ftz_add(ftz_add(acc, bf16_to_float(*o)), ftz_mul(g, shared[t * width + c]));
    *o = __bfloat16_as_ushort(__float2bfloat16_rn(v));
  }
}

}  // namespace

void router(const float* x, const uint16_t* w, int32_t rows, int32_t hidden, int32_t n_expert, float* logits,
            int32_t stride, cudaStream_t stream) {
  if (rows <= 0) return;
  if (hidden != 2048) {
    platform::log_error("trevik", "moe router: hidden %d (the kernel is built for 2048)", hidden);
    std::abort();
  }
  launch_dependent(dim3(static_cast<unsigned>((n_expert + 7) / 8), static_cast<unsigned>((rows + 3) / 4)),
                   dim3(256), 0, stream, router_kernel, x, w, rows, n_expert, logits, stride);
  check("moe router");
}

void top_k(const float* logits, int32_t stride, int32_t rows, int32_t n_expert, int32_t k, int32_t* ids,
           float* weights, cudaStream_t stream) {
  if (rows <= 0) return;
  if (n_expert > 512 || k > 16 || n_expert < k) refuse("moe top_k: %d experts, %d used", n_expert, k);
  launch_dependent(dim3(static_cast<unsigned>(rows)), dim3(256), 0, stream, top_k_kernel, logits, stride,
                   n_expert, k, ids, weights);
  check("moe top_k");
}

void group(const int32_t* ids, int32_t rows, int32_t k, int32_t n_expert, int32_t* offsets, int32_t* row_of,
           int32_t* pair_of, int32_t* expert_of, cudaStream_t stream) {
  if (rows <= 0) return;
  const int64_t P = static_cast<int64_t>(rows) * k;
  if (n_expert > 512 || P > kGroupMaxPairs) refuse("moe group: %d experts, %d pairs", n_expert, static_cast<int>(P));
  LaunchShape s;
  s.block = dim3(1024);
  s.stream = stream;
  (void)launch(s, group_kernel, ids, static_cast<int32_t>(P), k, n_expert, offsets, row_of, pair_of,
               expert_of);
  check("moe group");
}

namespace {

template <class T>
void launch_combine(uint16_t* out, const T* rows, const float* weights, const float* gate,
                    int32_t gate_stride, const float* shared, int32_t tokens, int32_t k, int32_t width,
                    cudaStream_t stream) {
  if (tokens <= 0) return;
  LaunchShape s;
  s.grid = dim3(static_cast<unsigned>(tokens));
  s.block = dim3(256);
  s.stream = stream;
  (void)launch(s, combine_kernel<T>, out, rows, weights, gate, gate_stride, shared, k, width);
  check("moe combine");
}

}  // namespace

void combine(uint16_t* out, const float* rows, const float* weights, const float* gate, int32_t gate_stride,
             const float* shared, int32_t tokens, int32_t k, int32_t width, cudaStream_t stream) {
  launch_combine(out, rows, weights, gate, gate_stride, shared, tokens, k, width, stream);
}

void combine_half(uint16_t* out, const uint16_t* rows, const float* weights, const float* gate,
                  int32_t gate_stride, const float* shared, int32_t tokens, int32_t k, int32_t width,
                  cudaStream_t stream) {
  launch_combine(out, rows, weights, gate, gate_stride, shared, tokens, k, width, stream);
}

}  // namespace trevik::kernels::moe
