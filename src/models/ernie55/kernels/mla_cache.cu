// The MLA-DSA caches: the query rotation and latent row store, the index-key chain (LayerNorm,
// split-half rotation, Hadamard transform, fp16 or MXFP4 store), and the Q8_0 and index-key
// dequantisations.
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>

#include <stdexcept>

#include "models/ernie55/kernels/device_common.h"
#include "models/ernie55/kernels/mla.h"
#include "models/ernie55/kernels/rope_device.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::models::ernie55 {
namespace {

__global__ void __launch_bounds__(32)
    dsa_q_rope_kernel(float* q, const int32_t* pos, int n_head, int nope, int rope, RopeTable table) {
  kernels::grid_dependency_wait();
  const int64_t t = blockIdx.y;
  const int i = threadIdx.x;
  if (i >= rope / 2) return;
  float* row = q + (t * n_head + blockIdx.x) * (nope + rope) + nope;
  rotate_pair(row[2 * i], row[2 * i + 1], table, i, pos[t], false);
}

__global__ void __launch_bounds__(256)
    dsa_kv_store_kernel(const float* kv, const float* kv_norm_w, const int32_t* pos, int latent, int rope, float eps,
                        RopeTable table, void* cache, bool fp8) {
  kernels::grid_dependency_wait();
  float* s = kernels::dynamic_smem<float>();
  float* slots = s + latent + rope;
  const int64_t t = blockIdx.x;
  const int p = pos[t];
  const float* row = kv + t * (latent + rope);
  float ss = 0.0f;
  for (int i = threadIdx.x; i < latent; i += 256) {
    const float v = row[i];
    s[i] = v;
    ss = fmaf(v, v, ss);
  }
  for (int i = threadIdx.x; i < rope; i += 256) s[latent + i] = row[latent + i];
  ss = warp_sum(ss);
  if ((threadIdx.x & 31) == 0) slots[threadIdx.x >> 5] = ss;
  __syncthreads();
  float total = 0.0f;
  for (int w = 0; w < 8; ++w) total += slots[w];
  const float r = kernels::fast_rsqrt(eps + total / static_cast<float>(latent));
  for (int i = threadIdx.x; i < latent; i += 256) s[i] = (r * s[i]) * kv_norm_w[i];
  if (static_cast<int>(threadIdx.x) < rope / 2)
    rotate_pair(s[latent + 2 * threadIdx.x], s[latent + 2 * threadIdx.x + 1], table, threadIdx.x, p, false);
  __syncthreads();
  const int width = latent + rope;
  if (!fp8) {
    uint16_t* dst = static_cast<uint16_t*>(cache) + static_cast<int64_t>(p) * width;
    for (int i = threadIdx.x; i < width; i += 256) dst[i] = __half_as_ushort(__float2half_rn(s[i]));
    return;
  }
  uint8_t* dst = static_cast<uint8_t*>(cache) + static_cast<int64_t>(p) * kLatentFp8RowBytes;
  const int lane = threadIdx.x & 31;
  for (int b = threadIdx.x >> 5; b < latent / 128; b += 8) {
    float v[4], amax = 0.0f;
    for (int k = 0; k < 4; ++k) {
      v[k] = __bfloat162float(__float2bfloat16_rn(s[128 * b + lane + 32 * k]));
      amax = fmaxf(amax, fabsf(v[k]));
    }
    for (int o = 16; o > 0; o >>= 1) amax = fmaxf(amax, __shfl_xor_sync(kFull, amax, o));
    const float scale = exp2f(ceilf(log2f(fmaxf(amax / 448.0f, 0.0001f))));
    const float inv = 1.0f / scale;
    for (int k = 0; k < 4; ++k)
      dst[128 * b + lane + 32 * k] = __nv_cvt_float_to_fp8(v[k] * inv, __NV_SATFINITE, __NV_E4M3);
    if (lane == 0) reinterpret_cast<float*>(dst + latent)[b] = scale;
  }
  uint16_t* tail = reinterpret_cast<uint16_t*>(dst + latent + 4 * (latent / 128));
  for (int i = threadIdx.x; i < rope; i += 256) tail[i] = __bfloat16_as_ushort(__float2bfloat16_rn(s[latent + i]));
}

__global__ void __launch_bounds__(32)
    neox_partial_rope_kernel(float* x, const int32_t* pos, int heads, int row_width, int rope_dims, RopeTable table) {
  kernels::grid_dependency_wait();
  const int64_t t = blockIdx.y;
  const int i = threadIdx.x, half = rope_dims / 2;
  if (i >= half) return;
  float* row = x + (t * heads + blockIdx.x) * row_width;
  RopeTable plain = table;
  plain.mscale = 1.0f;  // split halves rotate without the magnitude factor
  rotate_pair(row[i], row[i + half], plain, i, pos[t], false);
}

// The E2M1 magnitude code of |v| (ties to the larger magnitude), with the sign bit for v < 0.
__device__ __forceinline__ unsigned fp4_code(float v) {
  const float a = fabsf(v);
  const unsigned m = a >= 5.0f ? 7 : a >= 3.5f ? 6 : a >= 2.5f ? 5 : a >= 1.75f ? 4 : a >= 1.25f ? 3 : a >= 0.75f ? 2
                   : a >= 0.25f ? 1 : 0;
  return m | (v < 0.0f ? 8u : 0u);
}

__global__ void __launch_bounds__(128)
    store_idx_k_kernel(const float* k_idx, const int32_t* pos, int key_len, void* cache, bool fp8) {
  __shared__ unsigned char codes[128];
  kernels::grid_dependency_wait();
  const int64_t t = blockIdx.x;
  const int p = pos[t], i = threadIdx.x;
  const float x = k_idx[t * key_len + i];
  if (!fp8) {
    static_cast<uint16_t*>(cache)[static_cast<int64_t>(p) * key_len + i] = __half_as_ushort(__float2half_rn(x));
    return;
  }
  float amax = fabsf(x);
  for (int o = 16; o > 0; o >>= 1) amax = fmaxf(amax, __shfl_xor_sync(kFull, amax, o));
  int e = 0;
  if (amax > 0.0f) {
    int c = static_cast<int>(ceilf(log2f(amax / 6.0f)));
    c = c < -127 ? -127 : (c > 127 ? 127 : c);
    e = c + 127;
  }
  const float scale = ldexpf(1.0f, e - 127);
  codes[i] = static_cast<unsigned char>(fp4_code(x * (1.0f / scale)));
  __syncthreads();
  uint8_t* row = static_cast<uint8_t*>(cache) + static_cast<int64_t>(p) * kIdxKeyFp4RowBytes;
  if (i < 64) row[i] = static_cast<uint8_t>(codes[2 * i] | (codes[2 * i + 1] << 4));
  if ((i & 31) == 0) row[64 + i / 32] = static_cast<uint8_t>(e);
}

__global__ void __launch_bounds__(256) dequant_q8_0_to_f16_kernel(const void* src, uint16_t* dst, int64_t n_blocks) {
  const int64_t b = static_cast<int64_t>(blockIdx.x) * 8 + (threadIdx.x >> 5);
  if (b >= n_blocks) return;
  const uint8_t* blk = static_cast<const uint8_t*>(src) + b * 34;
  const float d = __half2float(__ushort_as_half(*reinterpret_cast<const uint16_t*>(blk)));
  const int i = threadIdx.x & 31;
  dst[32 * b + i] = __half_as_ushort(__float2half_rn(d * static_cast<float>(static_cast<int8_t>(blk[2 + i]))));
}

__device__ __forceinline__ float fp4_value(unsigned code) {
  const float mags[8] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};
  const float m = mags[code & 7];
  return (code & 8) ? -m : m;
}

__global__ void __launch_bounds__(128)
    dsa_dequant_idx_k_bf16_kernel(const void* cache, int first_pos, int key_len, bool fp8, uint16_t* out) {
  const int64_t p = first_pos + static_cast<int64_t>(blockIdx.x);
  const int i = threadIdx.x;
  float v;
  if (!fp8) {
    v = __half2float(__ushort_as_half(static_cast<const uint16_t*>(cache)[p * key_len + i]));
  } else {
    const uint8_t* row = static_cast<const uint8_t*>(cache) + p * kIdxKeyFp4RowBytes;
    const unsigned byte = row[i / 2];
    v = fp4_value((i & 1) ? byte >> 4 : byte & 15) * ldexpf(1.0f, static_cast<int>(row[64 + i / 32]) - 127);
  }
  out[static_cast<int64_t>(blockIdx.x) * key_len + i] = __bfloat16_as_ushort(__float2bfloat16_rn(v));
}

}  // namespace

void dsa_kv_store(float* q, const float* kv, const float* kv_norm_w, const int32_t* pos, int rows, int n_head,
                  int nope, int rope, int latent, float eps, const RopeTable& table, void* cache, bool fp8,
                  cudaStream_t stream) {
  if (rows <= 0) return;
  if (latent <= 0 || latent % 128 != 0 || rope < 0 || rope % 2 != 0 || rope > 64 ||
      (fp8 && latent + latent / 32 + 2 * rope > kLatentFp8RowBytes))
    throw std::invalid_argument("ernie55 dsa_kv_store: geometry");
  kernels::launch_dependent(dim3(n_head, rows), dim3(32), 0, stream, dsa_q_rope_kernel, q, pos, n_head, nope, rope,
                            table);
  kernels::launch_dependent(dim3(rows), dim3(256), static_cast<size_t>(rope + latent + 16) * sizeof(float), stream,
                            dsa_kv_store_kernel, kv, kv_norm_w, pos, latent, rope, eps, table, cache, fp8);
}

void dsa_index_keys(float* q_idx, float* k_idx, const float* ln_w, const float* ln_b, const int32_t* pos, int rows,
                    int n_head, int key_len, int rope, float eps, const RopeTable& table, void* cache, bool fp8,
                    cudaStream_t stream) {
  if (rows <= 0) return;
  if (key_len != 128) throw std::invalid_argument("ernie55 dsa_index_keys: key_len");
  if (rope < 0 || rope % 2 != 0 || rope > 64) throw std::invalid_argument("ernie55 dsa_index_keys: rope");
  layernorm(k_idx, ln_w, ln_b, rows, key_len, eps, k_idx, stream);
  kernels::launch_dependent(dim3(n_head, rows), dim3(32), 0, stream, neox_partial_rope_kernel, q_idx, pos, n_head,
                            key_len, rope, table);
  kernels::launch_dependent(dim3(1, rows), dim3(32), 0, stream, neox_partial_rope_kernel, k_idx, pos, 1, key_len,
                            rope, table);
  hadamard_128(q_idx, rows * n_head, stream);
  hadamard_128(k_idx, rows, stream);
  kernels::launch_dependent(dim3(rows), dim3(128), 0, stream, store_idx_k_kernel, k_idx, pos, key_len, cache, fp8);
}

void dequant_q8_0_to_f16(const void* src, uint16_t* dst, int64_t n_blocks, cudaStream_t stream) {
  if (n_blocks <= 0) return;
  kernels::LaunchShape s;
  s.grid = dim3(static_cast<unsigned>((n_blocks + 7) / 8));
  s.block = dim3(256);
  s.stream = stream;
  (void)kernels::launch(s, dequant_q8_0_to_f16_kernel, src, dst, n_blocks);
}

void dsa_dequant_idx_k_bf16(const void* cache, int first_pos, int count, int key_len, bool fp8, uint16_t* out,
                            cudaStream_t stream) {
  if (count <= 0) return;
  if (key_len != 128) throw std::invalid_argument("ernie55 dsa_dequant_idx_k_bf16: key_len");
  kernels::LaunchShape s;
  s.grid = dim3(count);
  s.block = dim3(key_len);
  s.stream = stream;
  (void)kernels::launch(s, dsa_dequant_idx_k_bf16_kernel, cache, first_pos, key_len, fp8, out);
}

}  // namespace trevik::models::ernie55
