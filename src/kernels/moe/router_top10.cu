// The exact softmax top-k router: one block per row, exponentials and sums in double precision.
#include <trevik/kernels/launch.h>
#include <trevik/kernels/shared_memory.h>

#include <cmath>
#include <cstdlib>

#include "kernels/moe/moe.h"
#include "platform/gpu/smem_raise.h"
#include "platform/log.h"

namespace trevik::kernels {

namespace {

__global__ void router_top10_kernel(const float* logits, int32_t n, int32_t k, int32_t* ids, float* weights,
                                    bool normalise) {
  const int row = blockIdx.x, tid = threadIdx.x, nt = blockDim.x;
  double* e = dynamic_smem<double>();
  float* p = reinterpret_cast<float*>(e + n);
  unsigned char* taken = reinterpret_cast<unsigned char*>(p + n);
  __shared__ float red_v[32];
  __shared__ int red_i[32];
  __shared__ double inv_shared;
  const float* x = logits + static_cast<int64_t>(row) * n;
  // 1. block maximum
  float m = -INFINITY;
  for (int i = tid; i < n; i += nt) m = fmaxf(m, x[i]);
  for (int o = 16; o > 0; o >>= 1) m = fmaxf(m, __shfl_xor_sync(0xffffffffu, m, o));
  if (tid % 32 == 0) red_v[tid / 32] = m;
  __syncthreads();
  m = -INFINITY;
  for (int w = 0; w < (nt + 31) / 32; ++w) m = fmaxf(m, red_v[w]);
  // 2. exponentials, their sum in index order, probabilities
  for (int i = tid; i < n; i += nt) {
    e[i] = exp(static_cast<double>(x[i]) - static_cast<double>(m));
    taken[i] = 0;
  }
  __syncthreads();
  if (tid == 0) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += e[i];
    inv_shared = static_cast<double>(static_cast<float>(1.0 / sum));
  }
  __syncthreads();
  const double inv = inv_shared;
  for (int i = tid; i < n; i += nt) p[i] = static_cast<float>(e[i] * inv);
  __syncthreads();
  // 3. k passes of a block-wide arg-max over the untaken experts
  for (int pick = 0; pick < k; ++pick) {
    float bv = -INFINITY;
    int bi = -1;
    for (int i = tid; i < n; i += nt) {
      if (taken[i]) continue;
      const float v = p[i];
      if (bi < 0 ? v > -INFINITY : v > bv) {
        bv = v;
        bi = i;
      }
    }
    for (int o = 16; o > 0; o >>= 1) {
      const float ov = __shfl_xor_sync(0xffffffffu, bv, o);
      const int oi = __shfl_xor_sync(0xffffffffu, bi, o);
      if (oi >= 0 && (bi < 0 || ov > bv || (ov == bv && oi < bi))) {
        bv = ov;
        bi = oi;
      }
    }
    if (tid % 32 == 0) {
      red_v[tid / 32] = bv;
      red_i[tid / 32] = bi;
    }
    __syncthreads();
    if (tid == 0) {
      float v = -INFINITY;
      int best = -1;
      for (int w = 0; w < (nt + 31) / 32; ++w) {
        const int oi = red_i[w];
        if (oi >= 0 && (best < 0 || red_v[w] > v || (red_v[w] == v && oi < best))) {
          v = red_v[w];
          best = oi;
        }
      }
      float wgt = 0.0f;
      if (best < 0) {
        best = 0;
        for (int i = 0; i < n; ++i)
          if (!taken[i]) {
            best = i;
            break;
          }
      } else {
        wgt = v;
      }
      ids[static_cast<int64_t>(row) * k + pick] = best;
      weights[static_cast<int64_t>(row) * k + pick] = wgt;
      taken[best] = 1;
    }
    __syncthreads();
  }
  // 4. renormalise over the picks
  if (normalise && tid == 0) {
    float* w = weights + static_cast<int64_t>(row) * k;
    double sum = 0.0;
    for (int i = 0; i < k; ++i) sum += static_cast<double>(w[i]);
    const double S = sum > 0.00006103515625 ? sum : 0.00006103515625;
    for (int i = 0; i < k; ++i) w[i] = static_cast<float>(static_cast<double>(w[i]) / S);
  }
}


[[noreturn]] void exit_with(const char* format, const char* a) {
  platform::log_error("trevik", format, a);
  std::exit(1);
}

}  // namespace

void router_top10(const float* logits, int32_t rows, int32_t n_expert, int32_t k, int32_t* ids,
                  float* weights, cudaStream_t stream, bool normalise) {
  if (rows <= 0 || n_expert <= 0 || k <= 0) return;
  if (k > 64) {
    platform::log_error("trevik", "router_top10: k %d exceeds the kernel's 64", k);
    std::exit(1);
  }
  if (n_expert >= 32769) {
    platform::log_error("trevik", "router_top10: n_expert %d is past the kernel's %d", n_expert, 32768);
    std::exit(1);
  }
  const size_t smem = static_cast<size_t>((n_expert + 15) / 16 * 16) + 12 * static_cast<size_t>(n_expert);
  if (smem > 49152) {
    const cudaError_t err = core::raise_smem_once(router_top10_kernel, static_cast<int>(smem));
    if (err != cudaSuccess) {
      platform::log_error("trevik", "%s: shared-memory opt-in failed: %s", "router_top10",
                          cudaGetErrorString(err));
      std::abort();
    }
  }
  LaunchShape s;
  s.grid = dim3(static_cast<unsigned>(rows));
  const int threads = (n_expert + 31) / 32 * 32;
  s.block = dim3(static_cast<unsigned>(threads < 512 ? threads : 512));
  s.smem = smem;
  s.stream = stream;
  cudaError_t err = launch(s, router_top10_kernel, logits, n_expert, k, ids, weights, normalise);
  if (err == cudaSuccess) err = cudaGetLastError();
  if (err != cudaSuccess) exit_with("router_top10 launch: %s", cudaGetErrorString(err));
  if (!stream) {
    err = cudaDeviceSynchronize();
    if (err != cudaSuccess) exit_with("router_top10: %s", cudaGetErrorString(err));
  }
}

}  // namespace trevik::kernels
