// Device helpers of the HCA kernels: the cache row forms (fp16, or fp8 blocks of 64 with
// power-of-two scales and a bfloat16 rotary tail), the key sequence of a row, and the online
// softmax step with its sink.
#pragma once

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "models/ernie55/kernels/device_common.h"
#include "models/ernie55/kernels/hca.h"

namespace trevik::models::ernie55 {
namespace {

// Byte offsets inside an fp8 row of width D.
__device__ __forceinline__ int fp8_scales_at(int D) {
  return D - 64;
}
__device__ __forceinline__ int fp8_tail_at(int D) {
  return D - 64 + 4 * ((D - 64) / 64);
}

__device__ __forceinline__ float bf16_round(float v) {
  return __bfloat162float(__float2bfloat16_rn(v));
}

// Stores the D floats at s (shared memory, every thread of the block calls) as one cache row.
// fp8: warp w quantises 64-value blocks w, w + warps, ..; threads 0..63 store the rotary tail.
__device__ __forceinline__ void store_row(const float* s, int D, bool fp8, uint8_t* dst) {
  if (!fp8) {
    uint16_t* h = reinterpret_cast<uint16_t*>(dst);
    for (int i = threadIdx.x; i < D; i += blockDim.x) h[i] = __half_as_ushort(__float2half_rn(s[i]));
    return;
  }
  const int warps = blockDim.x >> 5, lane = threadIdx.x & 31;
  for (int b = threadIdx.x >> 5; b < (D - 64) / 64; b += warps) {
    const float v0 = bf16_round(s[64 * b + lane]), v1 = bf16_round(s[64 * b + lane + 32]);
    float amax = fmaxf(fabsf(v0), fabsf(v1));
    for (int o = 16; o > 0; o >>= 1) amax = fmaxf(amax, __shfl_xor_sync(kFull, amax, o));
    const float sc = fmaxf(amax / 448.0f, 0.0001f);
    const float scale = exp2f(ceilf(log2f(sc)));
    const float inv = 1.0f / scale;
    dst[64 * b + lane] = __nv_cvt_float_to_fp8(v0 * inv, __NV_SATFINITE, __NV_E4M3);
    dst[64 * b + lane + 32] = __nv_cvt_float_to_fp8(v1 * inv, __NV_SATFINITE, __NV_E4M3);
    if (lane == 0) reinterpret_cast<float*>(dst + fp8_scales_at(D))[b] = scale;
  }
  if (threadIdx.x < 64) {
    uint16_t* tail = reinterpret_cast<uint16_t*>(dst + fp8_tail_at(D));
    tail[threadIdx.x] = __bfloat16_as_ushort(__float2bfloat16_rn(s[D - 64 + threadIdx.x]));
  }
}

__device__ __forceinline__ float e4m3_value(uint8_t b) {
  return __half2float(__half(__nv_cvt_fp8_to_halfraw(b, __NV_E4M3)));
}

// One key of the sequence: a cache row, or a float row of the current chunk.
struct KeyRef {
  const uint8_t* row;
  const float* f;
};

// Dimension i of a key.
__device__ __forceinline__ float key_value(const KeyRef& k, int i, int D, bool fp8) {
  if (k.f) return k.f[i];
  if (!fp8) return __half2float(__ushort_as_half(reinterpret_cast<const uint16_t*>(k.row)[i]));
  if (i < D - 64) return e4m3_value(k.row[i]) * reinterpret_cast<const float*>(k.row + fp8_scales_at(D))[i / 64];
  return __bfloat162float(__ushort_as_bfloat16(reinterpret_cast<const uint16_t*>(k.row + fp8_tail_at(D))[i - (D - 64)]));
}

// The key sequence of a row at position p: (p + 1) / ratio block rows, then window positions
// w0 .. p (from the chunk when it holds them, else from the ring).
struct KeySeq {
  const uint8_t* blocks;
  const uint8_t* ring;
  const float* chunk;
  int pos0, ring_n, row_bytes, D;
  int nb, w0, T;

  __device__ __forceinline__ KeySeq(const void* blocks_, const void* ring_, const float* chunk_, int pos0_,
                                    int p, int window, int ring_n_, int ratio, int D_, bool fp8)
      : blocks(static_cast<const uint8_t*>(blocks_)), ring(static_cast<const uint8_t*>(ring_)), chunk(chunk_),
        pos0(pos0_), ring_n(ring_n_), row_bytes(fp8 ? kHcaFp8RowBytes : 2 * D_), D(D_) {
    nb = (p + 1) / ratio;
    w0 = p < window ? 0 : p - window + 1;
    T = nb + (p - w0 + 1);
  }
  __device__ __forceinline__ KeyRef at(int k) const {
    if (k < nb) return {blocks + static_cast<int64_t>(k) * row_bytes, nullptr};
    const int q = w0 + (k - nb);
    if (chunk && q >= pos0) return {nullptr, chunk + static_cast<int64_t>(q - pos0) * D};
    return {ring + static_cast<int64_t>(q % ring_n) * row_bytes, nullptr};
  }
};

// The online softmax state of one head.
struct Online {
  float m, l;
  __device__ __forceinline__ void start(float sink, bool with_sink) {
    m = with_sink ? sink : -INFINITY;
    l = with_sink ? 1.0f : 0.0f;
  }
  // One key of score s: returns (alpha, beta) for the accumulator update acc = acc alpha + beta v.
  __device__ __forceinline__ void step(float s, float& alpha, float& beta) {
    const float mn = fmaxf(m, s);
    alpha = expf(m - mn);
    beta = expf(s - mn);
    l = fmaf(l, alpha, beta);
    m = mn;
  }
};

__device__ __forceinline__ float acc_step(float acc, float alpha, float beta, float v) {
  return fmaf(beta, v, acc * alpha);
}

}  // namespace
}  // namespace trevik::models::ernie55
