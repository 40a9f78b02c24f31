// The 4-bit activation coding shared by the NVFP4 prompt quantizers and products: E2M1 codes,
// E4M3 scales per 16 values and one float row scale (the row's largest magnitude / 2688, so
// that a block scale of block maximum / 6 fits E4M3).
#pragma once

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <trevik/kernels/convert.h>

#include <cstdint>

namespace trevik::prefill::lowp {

using kernels::cvt_e2m1x2;
using kernels::cvt_e4m3x2;
using kernels::cvt_e4m3x2_to_f16x2;

__device__ inline float e4m3_value(uint8_t b) {
  return __half2float(__ushort_as_half(static_cast<unsigned short>(cvt_e4m3x2_to_f16x2(b) & 0xffffu)));
}

__device__ inline float e2m1_value(unsigned code) {
  constexpr float mags[8] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};
  const float m = mags[code & 7u];
  return (code & 8u) ? -m : m;
}

__device__ inline float load_value(const float* p) { return *p; }
__device__ inline float load_value(const unsigned short* p) { return __half2float(__ushort_as_half(*p)); }
__device__ inline float load_value(const __nv_bfloat16* p) { return __bfloat162float(*p); }
__device__ inline void store_value(float* p, float v) { *p = v; }
__device__ inline void store_value(__nv_bfloat16* p, float v) { *p = __float2bfloat16_rn(v); }

// Codes (8 bytes) and scale byte of 16 values under row scale `global`; `v` becomes what the
// codes leave over.
__device__ inline uint8_t quantize_group(float (&v)[16], float global, uint8_t (&codes)[8]) {
  float amax = 0.0f;
  for (int i = 0; i < 16; ++i) amax = fmaxf(amax, fabsf(v[i]));
  uint8_t scale = 0;
  float step = 0.0f;
  if (global > 0.0f) {
    scale = static_cast<uint8_t>(cvt_e4m3x2(0.0f, amax / 6.0f / global) & 0xffu);
    step = __fmul_rn(e4m3_value(scale), global);
  }
  for (int j = 0; j < 8; ++j) {
    uint8_t byte = 0;
    if (step > 0.0f) byte = cvt_e2m1x2(v[2 * j + 1] / step, v[2 * j] / step);
    codes[j] = byte;
    v[2 * j] = __fsub_rn(v[2 * j], __fmul_rn(e2m1_value(byte & 15u), step));
    v[2 * j + 1] = __fsub_rn(v[2 * j + 1], __fmul_rn(e2m1_value(byte >> 4), step));
  }
  return scale;
}

__device__ inline float softcap(float v, float cap) { return cap > 0.0f ? tanhf(v / cap) * cap : v; }

// The gated activation of an expert's gate and up values: GELU (tanh form), or SiLU with the
// gate and up values capped as c x tanh(v / c) when the gate cap is set.
__device__ inline float gated_value(float g, float u, bool gelu, float gate_cap, float up_cap) {
  if (gelu) {
    const float t = (((g * 0.044715f) * g) * g + g) * 0.7978846f;
    return ((tanhf(t) + 1.0f) * (g * 0.5f)) * u;
  }
  const float sig = 1.0f / (expf(-g) + 1.0f);
  if (gate_cap > 0.0f) return (softcap(g, gate_cap) * sig) * softcap(u, up_cap);
  return (g * sig) * u;
}

// The power of two a UE8M0 scale byte stands for.
__device__ inline float ue8m0_value(uint8_t e) {
  if (e == 0) return __uint_as_float(0x00400000u);  // 2^-127
  if (e == 0xff) return __uint_as_float(0x7fc00000u);
  return __uint_as_float(static_cast<uint32_t>(e) << 23);
}

}  // namespace trevik::prefill::lowp
