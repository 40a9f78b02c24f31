// Device helpers of the drafters' attention rows: the head norm, the half-split rotary rotation
// and the key/value store (f16, or int8 with a scale a 64-value half). One block of 128 threads
// a (row, head), thread t value t.
#pragma once

#include <cuda_fp16.h>

#include "models/inkling2/kernels/dspark.h"
#include "trevik/kernels/butterfly.h"
#include "trevik/kernels/fast_math.h"

namespace trevik::models::inkling2::ds_dev {

// Sum over the 128 threads: warp butterflies, then the four warp partials in order.
__device__ __forceinline__ float head_sum(float part, float* shared4) {
  part = kernels::butterfly_sum(part);
  if (threadIdx.x % 32 == 0) shared4[threadIdx.x / 32] = part;
  __syncthreads();
  const float s = ((shared4[0] + shared4[1]) + shared4[2]) + shared4[3];
  __syncthreads();
  return s;
}

__device__ __forceinline__ float head_max(float part, float* shared4) {
  part = kernels::butterfly_max(part);
  if (threadIdx.x % 32 == 0) shared4[threadIdx.x / 32] = part;
  __syncthreads();
  const int half = threadIdx.x / 64;
  const float m = fmaxf(shared4[2 * half], shared4[2 * half + 1]);
  __syncthreads();
  return m;
}

// The head's norm and rotation at position p: value t of the result. `fast` takes the hardware
// sine and cosine.
template <bool Fast>
__device__ __forceinline__ float norm_rotate(float x, const float* w, float eps, const DsRopeFreq& f, int p,
                                             float* shared4, float* n128) {
  const int t = threadIdx.x;
  const float ss = head_sum(x * x, shared4);
  n128[t] = x * kernels::fast_rsqrt(ss * (1.0f / 128.0f) + eps) * w[t];
  __syncthreads();
  const float angle = f.freq[t % 64] * static_cast<float>(p);
  const float sn = Fast ? kernels::fast_sin(angle) : sinf(angle);
  const float cs = Fast ? kernels::fast_cos(angle) : cosf(angle);
  const float out = t < 64 ? n128[t] * cs - n128[t + 64] * sn : n128[t - 64] * sn + n128[t] * cs;
  __syncthreads();
  return out;
}

__device__ __forceinline__ long long cache_row(int p, long long cache_len) {
  return cache_len >= 1 ? p % cache_len : p;
}

__device__ __forceinline__ int8_t to_int8(float x, float scale) {
  if (scale <= 0.0f) return 0;
  return static_cast<int8_t>(fminf(fmaxf(rintf(x / scale), -127.0f), 127.0f));
}

// Stores key `kx` and value `vx` of head kh at cache row c.
__device__ __forceinline__ void store_kv_row(void* k, void* v, uint16_t* k_scale, uint16_t* v_scale, long long c,
                                             int kh, float kx, float vx, float* shared4) {
  const int t = threadIdx.x;
  const long long e = (c * 8 + kh) * 128 + t;
  if (!k_scale) {
    static_cast<uint16_t*>(k)[e] = __half_as_ushort(__float2half_rn(kx));
    static_cast<uint16_t*>(v)[e] = __half_as_ushort(__float2half_rn(vx));
    return;
  }
  const float ak = head_max(fabsf(kx), shared4);
  const float av = head_max(fabsf(vx), shared4);
  const uint16_t sk = __half_as_ushort(__float2half_rn(ak / 127.0f));
  const uint16_t sv = __half_as_ushort(__float2half_rn(av / 127.0f));
  static_cast<int8_t*>(k)[e] = to_int8(kx, __half2float(__ushort_as_half(sk)));
  static_cast<int8_t*>(v)[e] = to_int8(vx, __half2float(__ushort_as_half(sv)));
  if (t % 64 == 0) {
    k_scale[(c * 8 + kh) * 2 + t / 64] = sk;
    v_scale[(c * 8 + kh) * 2 + t / 64] = sv;
  }
}

}  // namespace trevik::models::inkling2::ds_dev
