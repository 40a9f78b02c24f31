// The sigmoid output gate of the gate-interleaved attention layers (256-wide heads: the gate of
// head h, value i, is element h * 512 + 256 + i of a token's query projection row).
#include <cmath>

#include "kernels/attention/attn_prepare.h"
#include "kernels/attention/kv_codec.h"
#include "trevik/kernels/convert.h"
#include "trevik/kernels/launch.h"

namespace trevik::kernels {
namespace {

__global__ void attn_gate_kernel(const float* attn, const float* qg, float* out, int64_t n) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const float g = qg[512 * (i / 256) + 256 + i % 256];
  out[i] = attn[i] / (1.0f + expf(-g));
}

__device__ __forceinline__ float block_max_256(float v, float* warp_max) {
  for (int o = 16; o > 0; o >>= 1) v = fmaxf(v, __shfl_xor_sync(0xffffffffu, v, o));
  if ((threadIdx.x & 31) == 0) warp_max[threadIdx.x >> 5] = v;
  __syncthreads();
  float m = 0.0f;
  for (int w = 0; w < 8; ++w) m = fmaxf(m, warp_max[w]);
  return m;
}

// One token per block: 256 threads, each handling groups of 4 values every 1024 values.
template <class Tq, class Ta, bool E4M3>
__global__ void __launch_bounds__(256)
    attn_gate_token_kernel(const Ta* attn, const Tq* qg, int n_heads, void* out, float* amax_or_scales) {
  __shared__ float warp_max[8];
  const int64_t t = blockIdx.x;
  const int n = n_heads * 256;
  float y[32];
  float amax = 0.0f;
  for (int k = 0; k < 8; ++k) {
    for (int e = 0; e < 4; ++e) {
      const int idx = 1024 * k + 4 * threadIdx.x + e;
      float v = 0.0f;
      if (idx < n) {
        const float g = to_float(qg[t * n_heads * 512 + 512 * (idx / 256) + 256 + idx % 256]);
        v = to_float(attn[t * n + idx]) / (1.0f + expf(-g));
        if (!E4M3) {
          const uint16_t b = float_to_bf16(v);
          static_cast<uint16_t*>(out)[t * n + idx] = b;
          v = bf16_to_float(b);
        }
        amax = fmaxf(amax, fabsf(v));
      }
      y[4 * k + e] = v;
    }
  }
  if (!E4M3) {
    for (int o = 16; o > 0; o >>= 1) amax = fmaxf(amax, __shfl_xor_sync(0xffffffffu, amax, o));
    if ((threadIdx.x & 31) == 0) warp_max[threadIdx.x >> 5] = amax;
    __syncthreads();
    if (threadIdx.x == 0 && amax_or_scales) {
      float m = 0.0f;
      for (int w = 0; w < 8; ++w) m = fmaxf(m, warp_max[w]);
      amax_or_scales[t] = m;
    }
    return;
  }
  const float m = block_max_256(amax, warp_max);
  const float mul = m > 0.0f ? 448.0f / m : 0.0f;
  if (threadIdx.x == 0) amax_or_scales[t] = m / 448.0f;
  auto* o8 = static_cast<uint8_t*>(out);
  for (int k = 0; k < 8; ++k)
    for (int e = 0; e < 4; ++e) {
      const int idx = 1024 * k + 4 * threadIdx.x + e;
      if (idx < n)
        o8[t * n + idx] = static_cast<uint8_t>(cvt_e4m3x2(0.0f, m > 0.0f ? y[4 * k + e] * mul : 0.0f));
    }
}

template <class Tq, class Ta, bool E4M3>
void gate_token(const char* name, const Ta* attn, const Tq* qg, int64_t n_tokens, int n_heads, void* out,
                float* aux, cudaStream_t stream) {
  if (n_tokens <= 0) return;
  if (n_heads > 32) attn_abort("%s: %d heads", name, n_heads);
  if (n_heads <= 0) return;
  LaunchShape s;
  s.grid = dim3(static_cast<unsigned>(n_tokens));
  s.block = dim3(256);
  s.stream = stream;
  launch(s, attn_gate_token_kernel<Tq, Ta, E4M3>, attn, qg, n_heads, out, aux);
  attn_check_launch(name);
}

}  // namespace

void attn_gate(const float* attn, const float* qg, float* out, int64_t n_tokens, int n_heads,
               cudaStream_t stream) {
  if (n_tokens <= 0) return;
  const int64_t n = n_tokens * n_heads * 256;
  if (n <= 0) return;
  LaunchShape s;
  s.grid = dim3(static_cast<unsigned>((n + 255) / 256));
  s.block = dim3(256);
  s.stream = stream;
  launch(s, attn_gate_kernel, attn, qg, out, n);
  attn_check_launch("attn_gate");
}

void attn_gate_bf16(const float* attn, const uint16_t* qg, int64_t n_tokens, int n_heads, uint16_t* out,
                    float* amax, cudaStream_t stream) {
  gate_token<Bf16Bits, float, false>("attn_gate_bf16", attn, reinterpret_cast<const Bf16Bits*>(qg), n_tokens,
                                     n_heads, out, amax, stream);
}

void attn_gate_bf16_bf16(const uint16_t* attn, const uint16_t* qg, int64_t n_tokens, int n_heads,
                         uint16_t* out, float* amax, cudaStream_t stream) {
  gate_token<Bf16Bits, Bf16Bits, false>("attn_gate_bf16", reinterpret_cast<const Bf16Bits*>(attn),
                                        reinterpret_cast<const Bf16Bits*>(qg), n_tokens, n_heads, out, amax,
                                        stream);
}

void attn_gate_e4m3(const float* attn, const uint16_t* qg, int64_t n_tokens, int n_heads, uint8_t* out,
                    float* scales, cudaStream_t stream) {
  gate_token<Bf16Bits, float, true>("attn_gate_e4m3", attn, reinterpret_cast<const Bf16Bits*>(qg), n_tokens,
                                    n_heads, out, scales, stream);
}

void attn_gate_e4m3_bf16(const uint16_t* attn, const uint16_t* qg, int64_t n_tokens, int n_heads,
                         uint8_t* out, float* scales, cudaStream_t stream) {
  gate_token<Bf16Bits, Bf16Bits, true>("attn_gate_e4m3", reinterpret_cast<const Bf16Bits*>(attn),
                                       reinterpret_cast<const Bf16Bits*>(qg), n_tokens, n_heads, out, scales,
                                       stream);
}

}  // namespace trevik::kernels
