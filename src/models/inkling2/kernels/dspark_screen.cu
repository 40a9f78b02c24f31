// The DSpark screen: the load-time folds of the drafter's up-projection and bias vector into the
// target head (fold_kernel, fold_b_kernel), the reorder into screen order (screen_rows_kernel),
// the 2-bit packing with its scale sweep (screen_pack_kernel) and the column operand of the
// batched screen products (screen_cols_kernel).
#include <cuda_fp16.h>

#include <stdexcept>
#include <string>

#include "models/inkling2/kernels/dspark.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"

namespace trevik::models::inkling2 {
namespace {

constexpr int kDsHeadBlocks = kHidden / 32;  // 72

__device__ __forceinline__ float ds_q80_scale(const uint8_t* block) {
  return __half2float(__ushort_as_half(*reinterpret_cast<const uint16_t*>(block)));
}

// Block: 32 head rows; thread t: folded column t.
__global__ void __launch_bounds__(256) fold_kernel(const uint8_t* w, long long v_rows, const uint16_t* u,
                                                   uint8_t* f_out) {
  __shared__ float tile[32][64];
  const int t = threadIdx.x;
  const long long row0 = static_cast<long long>(blockIdx.x) * 32;
  float acc[32];
  for (int i = 0; i < 32; ++i) acc[i] = 0.0f;
  for (int k0 = 0; k0 < kHidden; k0 += 64) {
    for (int e = t; e < 32 * 64; e += 256) {
      const int i = e / 64, k = e % 64;
      float x = 0.0f;
      if (row0 + i < v_rows) {
        const uint8_t* block = w + (row0 + i) * (kDsHeadBlocks * kQ80Bytes) + ((k0 + k) / 32) * kQ80Bytes;
        x = ds_q80_scale(block) * static_cast<float>(static_cast<int8_t>(block[2 + (k0 + k) % 32]));
      }
      tile[i][k] = x;
    }
    __syncthreads();
    for (int k = 0; k < 64; ++k) {
      const float uk = __uint_as_float(static_cast<uint32_t>(u[(k0 + k) * kDsparkRank + t]) << 16);
      for (int i = 0; i < 32; ++i) acc[i] = fmaf(tile[i][k], uk, acc[i]);
    }
    __syncthreads();
  }
  const int warp = t / 32, lane = t % 32;
  for (int i = 0; i < 32; ++i) {
    float m = fabsf(acc[i]);
    for (int off = 16; off >= 1; off /= 2) m = fmaxf(m, __shfl_xor_sync(0xffffffffu, m, off));
    if (row0 + i >= v_rows) continue;
    const float d = m / 127.0f;
    const float r = d != 0.0f ? 1.0f / d : 0.0f;
    const float xr = __fmul_rn(acc[i], r);  // kept apart from the rounding add
    uint8_t* block = f_out + (row0 + i) * (8 * kQ80Bytes) + warp * kQ80Bytes;
    block[2 + lane] = static_cast<uint8_t>(static_cast<int8_t>(truncf(xr + copysignf(0.5f, xr))));
    if (lane == 0) *reinterpret_cast<uint16_t*>(block) = __half_as_ushort(__float2half_rn(d));
  }
}

// One warp a head row: b_out[row] = sum over the row's values of v x value.
__global__ void __launch_bounds__(256) fold_b_kernel(const uint8_t* w, long long v_rows, const float* v,
                                                     float* b_out) {
  const long long row = static_cast<long long>(blockIdx.x) * 8 + threadIdx.x / 32;
  const int lane = threadIdx.x % 32;
  if (row >= v_rows) return;
  float acc = 0.0f;
  for (int b = 0; b < kDsHeadBlocks; ++b) {
    const uint8_t* block = w + row * (kDsHeadBlocks * kQ80Bytes) + b * kQ80Bytes;
    const float x = ds_q80_scale(block) * static_cast<float>(static_cast<int8_t>(block[2 + lane]));
    acc = fmaf(v[32 * b + lane], x, acc);
  }
  for (int off = 16; off >= 1; off /= 2) acc += __shfl_xor_sync(0xffffffffu, acc, off);
  if (lane == 0) b_out[row] = acc;
}

__global__ void __launch_bounds__(256) screen_rows_kernel(const float* src, long long v_rows, long long groups,
                                                          float* dst) {
  const long long t = static_cast<long long>(blockIdx.x) * 256 + threadIdx.x;
  if (t >= groups * 32) return;
  const long long lane = t % 32, j = t / 32, r = lane * groups + j;
  dst[t] = r < v_rows ? src[r] : 0.0f;
}

// One thread a 32-value block of a row position.
template <int K>
__global__ void __launch_bounds__(128) screen_pack_kernel(const uint8_t* w, long long v_rows, long long groups,
                                                          uint32_t* planes, uint16_t* scales) {
  constexpr int kBlocks = K / 32, kChunks = K / 64;
  const long long t = static_cast<long long>(blockIdx.x) * 128 + threadIdx.x;
  if (t >= groups * K) return;
  const long long j = t / K;
  const int lane = static_cast<int>((t / kBlocks) % 32), b = static_cast<int>(t % kBlocks);
  const long long r = lane * groups + j;
  if (r >= v_rows) return;
  const uint8_t* block = w + r * (kBlocks * kQ80Bytes) + b * kQ80Bytes;
  const float d = ds_q80_scale(block);
  float x[32];
  float a = 1e-9f;
  for (int e = 0; e < 32; ++e) {
    x[e] = d * static_cast<float>(static_cast<int8_t>(block[2 + e]));
    a = fmaxf(a, fabsf(x[e]));
  }
  const float s0 = a / 1.5f;
  float kept = 0.0f, kept_err = 0.0f;
  for (int i = 0; i < 6; ++i) {
    const float s = __half2float(__float2half_rn(s0 * fmaf(-0.1f, static_cast<float>(i), 1.0f)));
    float err = 0.0f;
    for (int e = 0; e < 32; ++e) {
      const float c = fminf(fmaxf(floorf(x[e] / s + 2.0f), 0.0f), 3.0f);
      const float diff = fmaf(s, c - 1.5f, -x[e]);
      err = fmaf(diff, diff, err);
    }
    if (i == 0 || err < kept_err) {
      kept = s;
      kept_err = err;
    }
  }
  const float s = __half2float(__float2half_rn(kept));
  uint32_t words[2] = {0, 0};
  float sum_a = 0.0f, sum_b = 0.0f;
  for (int e = 0; e < 32; ++e) {
    const float c = fminf(fmaxf(floorf(x[e] / s + 2.0f), 0.0f), 3.0f);
    sum_a = fmaf(x[e], x[e], sum_a);
    sum_b = fmaf(x[e], s * (c - 1.5f), sum_b);
    const int v = e % 16;
    words[e / 16] |= static_cast<uint32_t>(c) << (8 * (v % 4) + 2 * (v / 4));
  }
  const float stored = sum_b > 0.0f ? s * sqrtf(sum_a / sum_b) : s;
  const long long slot = (j * kChunks + b / 2) * 32 + lane;
  planes[slot * 4 + (b & 1) * 2] = words[0];
  planes[slot * 4 + (b & 1) * 2 + 1] = words[1];
  scales[(j * kChunks + b / 2) * 64 + lane * 2 + (b & 1)] = __half_as_ushort(__float2half_rn(stored));
}

template <int NB>
__global__ void __launch_bounds__(256) screen_cols_kernel(const Q81* rows, int n, int p, int* ints_out,
                                                          float* floats_out) {
  kernels::grid_dependency_wait();
  const long long t = static_cast<long long>(blockIdx.x) * 256 + threadIdx.x;
  if (t >= static_cast<long long>(NB) * p) return;
  const int b = static_cast<int>(t / p), c = static_cast<int>(t % p);
  int* ints = ints_out + (static_cast<long long>(b) * p + c) * 8;
  float* floats = floats_out + (static_cast<long long>(b) * (p / 2) + c / 2) * 4;
  if (c >= n) {
    for (int i = 0; i < 8; ++i) ints[i] = 0;
    floats[c & 1] = 0.0f;
    floats[2 + (c & 1)] = 0.0f;
    return;
  }
  const Q81& q = rows[static_cast<long long>(c) * NB + b];
  int sum = 0;
  int words[8];
  for (int i = 0; i < 8; ++i) {
    uint32_t word = 0;
    for (int e = 0; e < 4; ++e) {
      sum += q.qs[4 * i + e];
      word |= static_cast<uint32_t>(static_cast<uint8_t>(q.qs[4 * i + e])) << (8 * e);
    }
    words[i] = static_cast<int>(word);
  }
  static constexpr int kOrder[8] = {0, 4, 1, 5, 2, 6, 3, 7};
  for (int i = 0; i < 8; ++i) ints[i] = words[kOrder[i]];
  const float d = __half2float(__ushort_as_half(q.d));
  floats[c & 1] = d;
  floats[2 + (c & 1)] = 1.5f * (d * static_cast<float>(sum));
}

void dspark_check(const char* operation) {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess)
    throw std::runtime_error(std::string("inkling2 dspark ") + operation + ": " + cudaGetErrorString(e));
}

unsigned dspark_grid(long long threads, int block) {
  return static_cast<unsigned>((threads + block - 1) / block);
}

kernels::LaunchShape dspark_shape(unsigned grid, int block, cudaStream_t stream) {
  kernels::LaunchShape shape;
  shape.grid = dim3(grid);
  shape.block = dim3(static_cast<unsigned>(block));
  shape.stream = stream;
  return shape;
}

}  // namespace

void dspark_fold(const void* w, long long v_rows, const uint16_t* u, const float* v, void* f_out, float* b_out,
                 cudaStream_t stream) {
  if (v_rows < 0) throw std::runtime_error("inkling2 dspark fold: a negative row count");
  if (v_rows == 0) return;
  const auto* rows = static_cast<const uint8_t*>(w);
  kernels::launch(dspark_shape(dspark_grid(v_rows, 32), 256, stream), fold_kernel, rows, v_rows, u, static_cast<uint8_t*>(f_out));
  dspark_check("fold");
  kernels::launch(dspark_shape(dspark_grid(v_rows, 8), 256, stream), fold_b_kernel, rows, v_rows, v, b_out);
  dspark_check("fold bias");
}

void dspark_screen_order(const float* src, long long v_rows, float* dst, cudaStream_t stream) {
  if (v_rows < 0) throw std::runtime_error("inkling2 dspark screen order: a negative row count");
  if (v_rows == 0) return;
  const long long groups = (v_rows + 31) / 32;
  kernels::launch(dspark_shape(dspark_grid(groups * 32, 256), 256, stream), screen_rows_kernel, src, v_rows, groups, dst);
  dspark_check("screen order");
}

void dspark_screen_pack(const void* w, int k, long long v_rows, void* out, cudaStream_t stream) {
  if (k != kHidden && k != kDsparkRank)
    throw std::runtime_error("inkling2 dspark screen: rows of " + std::to_string(k) + " values");
  if (v_rows < 0) throw std::runtime_error("inkling2 dspark screen pack: a negative row count");
  if (v_rows == 0) return;
  const long long groups = (v_rows + 31) / 32;
  auto* planes = static_cast<uint8_t*>(out);
  cudaMemsetAsync(out, 0, dspark_screen_bytes(k, v_rows), stream);
  auto* scales = reinterpret_cast<uint16_t*>(planes + groups * (k / 64) * 512);
  const auto* rows = static_cast<const uint8_t*>(w);
  const unsigned grid = dspark_grid(groups * k, 128);
  if (k == kHidden)
    kernels::launch(dspark_shape(grid, 128, stream), screen_pack_kernel<kHidden>, rows, v_rows, groups, reinterpret_cast<uint32_t*>(planes),
                                                          scales);
  else
    kernels::launch(dspark_shape(grid, 128, stream), screen_pack_kernel<kDsparkRank>, rows, v_rows, groups,
                                                              reinterpret_cast<uint32_t*>(planes), scales);
  dspark_check("screen pack");
}

void dspark_screen_cols(const Q81* rows, int nb, int n, int p, int* ints_out, float* floats_out,
                        cudaStream_t stream) {
  if ((nb != 72 && nb != 8) || n < 0 || p < n || p % (nb == 72 ? 32 : 8) != 0)
    throw std::runtime_error("inkling2 dspark screen cols: " + std::to_string(n) + " columns padded to " +
                             std::to_string(p) + " over " + std::to_string(nb) + " blocks");
  if (p == 0) return;
  const unsigned grid = dspark_grid(static_cast<long long>(nb) * p, 256);
  if (nb == 72)
    kernels::launch_dependent(dim3(grid), dim3(256), 0, stream, screen_cols_kernel<72>, rows, n, p, ints_out,
                              floats_out);
  else
    kernels::launch_dependent(dim3(grid), dim3(256), 0, stream, screen_cols_kernel<8>, rows, n, p, ints_out,
                              floats_out);
  dspark_check("screen cols");
}

}  // namespace trevik::models::inkling2
