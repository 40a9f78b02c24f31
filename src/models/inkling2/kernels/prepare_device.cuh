// Device steps of the attention input preparation, one warp per head of 128 values (lane l
// holds values 4l..4l+3): the short causal convolution over the 19-row rings, the norms, the
// Hadamard rotation of nvfp4 keys and queries, and the cache record encoders.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "models/inkling2/kernels/attn_device.cuh"
#include "trevik/kernels/convert.h"

namespace trevik::models::inkling2::dev {

inline constexpr int kRingRows = 19;
inline constexpr int kProjWidth = 1024;

// Format of the cache a prepare step writes.
enum class KvFormat : int { f16 = 0, fp8 = 1, int8 = 2, nvfp4 = 3 };
__device__ __forceinline__ KvFormat format_of(bool fp8, bool int8, bool nvfp4) {
  return int8 ? KvFormat::int8 : nvfp4 ? KvFormat::nvfp4 : fp8 ? KvFormat::fp8 : KvFormat::f16;
}
__device__ __forceinline__ int record_size(KvFormat f) {
  return f == KvFormat::int8    ? kRecInt8
         : f == KvFormat::nvfp4 ? kRecNvfp4
         : f == KvFormat::fp8   ? kRecFp8
                                : kRecF16;
}

__device__ __forceinline__ float warp_sum(float v, int width = 32) {
  for (int off = width / 2; off >= 1; off /= 2) v += __shfl_xor_sync(0xffffffffu, v, off);
  return v;
}
__device__ __forceinline__ float warp_max(float v, int width) {
  for (int off = width / 2; off >= 1; off /= 2) v = fmaxf(v, __shfl_xor_sync(0xffffffffu, v, off));
  return v;
}

// Where the history of a row comes from: rows of the call from `first_row` on, else the ring.
struct History {
  const float* rows;  // projections of the call
  int64_t stride;
  const float* ring;  // 19 rows of 1024 floats
  int first_row;      // the sequence's first row in the call
};

// The convolution of dimensions 4 lane.. of head g for row r at position p: taps w [1024][4]
// (static tap 3 - k multiplies x(t - k)), plus the row's dynamic taps when `sw`.
__device__ __forceinline__ void conv_head(const History& h, const float* w, int r, int p, int g, bool sw,
                                          float (&y)[4], float (&raw)[4]) {
  const int lane = threadIdx.x % 32;
  const float* self = h.rows + r * h.stride;
  float dyn[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  if (sw)
    for (int k = 0; k < 4; ++k) dyn[k] = self[kProjWidth + 4 * g + k];
  const float s = sw ? (1.0f / 3.0f) : 0.44721359549995793f;
  for (int e = 0; e < 4; ++e) {
    const int c = 128 * g + 4 * lane + e;
    float sum = 0.0f;
    float x0 = 0.0f;
    for (int k = 0; k < 4; ++k) {
      float x = 0.0f;
      if (k == 0)
        x = self[c];
      else if (r - k >= h.first_row)
        x = h.rows[(r - k) * h.stride + c];
      else if (p - k >= 0)
        x = h.ring[((p - k) % kRingRows) * kProjWidth + c];
      if (k == 0) x0 = x;
      sum = fmaf(w[c * 4 + 3 - k] + dyn[k], x, sum);
    }
    raw[e] = x0;
    y[e] = (sum + x0) * s;
  }
}

// x times min(limit / (||x|| + 1e-6), 1), the norm over the warp's 128 values (or the `width`
// lanes' values).
__device__ __forceinline__ float clip_factor(float sumsq, float limit) {
  return fminf(limit / (sqrtf(sumsq) + 1e-6f), 1.0f);
}

// The 128-point Walsh-Hadamard transform over the warp, scaled by 1/sqrt(128).
__device__ __forceinline__ void hadamard(float (&v)[4]) {
  const int lane = threadIdx.x % 32;
  float a = v[0] + v[1], b = v[0] - v[1], c = v[2] + v[3], d = v[2] - v[3];
  v[0] = a + c;
  v[1] = b + d;
  v[2] = a - c;
  v[3] = b - d;
  for (int m = 1; m < 32; m *= 2)
    for (int e = 0; e < 4; ++e) {
      const float o = __shfl_xor_sync(0xffffffffu, v[e], m);
      v[e] = (lane & m) ? o - v[e] : v[e] + o;
    }
  for (int e = 0; e < 4; ++e) v[e] *= 0.08838834764831845f;
}

__device__ __forceinline__ uint16_t to_half_bits(float x) {
  return __half_as_ushort(__float2half_rn(x));
}
__device__ __forceinline__ uint8_t e4m3_of(float x) {
  return static_cast<uint8_t>(kernels::cvt_e4m3x2(0.0f, x) & 0xffu);
}
// E2M1 with round half to even by magnitude thresholds; the sign in bit 3.
__device__ __forceinline__ unsigned e2m1_of(float x) {
  const float m = fabsf(x);
  const unsigned code = m <= 0.25f   ? 0u
                        : m < 0.75f  ? 1u
                        : m <= 1.25f ? 2u
                        : m < 1.75f  ? 3u
                        : m <= 2.5f  ? 4u
                        : m < 3.5f   ? 5u
                        : m <= 5.0f  ? 6u
                                     : 7u;
  return code | (x < 0.0f ? 8u : 0u);
}

// Writes the warp's 128 values as one head record of format f at `rec`.
__device__ __forceinline__ void store_record(KvFormat f, const float (&v)[4], uint8_t* rec) {
  const int lane = threadIdx.x % 32;
  switch (f) {
    case KvFormat::f16:
      for (int e = 0; e < 4; ++e) {
        const uint16_t b = to_half_bits(v[e]);
        memcpy(rec + 2 * (4 * lane + e), &b, 2);
      }
      break;
    case KvFormat::fp8:
      for (int e = 0; e < 4; ++e) rec[4 * lane + e] = e4m3_of(v[e]);
      break;
    case KvFormat::int8: {
      float amax = fmaxf(fmaxf(fabsf(v[0]), fabsf(v[1])), fmaxf(fabsf(v[2]), fabsf(v[3])));
      amax = warp_max(amax, 16);  // lanes 0-15: values 0-63, lanes 16-31: 64-127
      const uint16_t sb = to_half_bits(amax / 127.0f);
      const float d = __half2float(__ushort_as_half(sb));
      for (int e = 0; e < 4; ++e) {
        int q = 0;
        if (d > 0.0f) {
          q = __float2int_rn(v[e] / d);
          q = q > 127 ? 127 : q < -127 ? -127 : q;
        }
        rec[4 * lane + e] = static_cast<uint8_t>(static_cast<int8_t>(q));
      }
      if (lane % 16 == 0) memcpy(rec + 128 + 2 * (lane / 16), &sb, 2);
      if (lane < 12) rec[132 + lane] = 0;
      break;
    }
    case KvFormat::nvfp4: {
      float amax = fmaxf(fmaxf(fabsf(v[0]), fabsf(v[1])), fmaxf(fabsf(v[2]), fabsf(v[3])));
      amax = fmaxf(warp_max(amax, 4), 0.01171875f);  // 16 values per scale: 4 lanes
      const uint8_t sc = e4m3_of(amax / 6.0f);
      const float d = e4m3_float(sc);
      unsigned n[4];
      for (int e = 0; e < 4; ++e) n[e] = e2m1_of(fminf(fmaxf(v[e] / d, -6.0f), 6.0f));
      rec[2 * lane] = static_cast<uint8_t>(n[0] | n[1] << 4);
      rec[2 * lane + 1] = static_cast<uint8_t>(n[2] | n[3] << 4);
      if (lane % 4 == 0) rec[64 + lane / 4] = sc;
      if (lane < 8) rec[72 + lane] = 0;
      break;
    }
  }
}

// The values a record of format f gives back (what the attention reads), for the warp's lanes.
__device__ __forceinline__ void load_record(KvFormat f, const uint8_t* rec, float (&v)[4]) {
  const int lane = threadIdx.x % 32;
  for (int e = 0; e < 4; ++e) {
    const int d = 4 * lane + e;
    switch (f) {
      case KvFormat::f16:
        v[e] = half_at(rec + 2 * d);
        break;
      case KvFormat::fp8:
        v[e] = e4m3_float(rec[d]);
        break;
      case KvFormat::int8:
        v[e] = static_cast<float>(static_cast<int8_t>(rec[d])) * half_at(rec + 128 + (d < 64 ? 0 : 2));
        break;
      case KvFormat::nvfp4: {
        const unsigned b = rec[d / 2];
        v[e] = e2m1_float((d & 1) ? b >> 4 : b & 15u) * e4m3_float(rec[64 + d / 16]);
        break;
      }
    }
  }
}

// The temperature of a row at position p.
__device__ __forceinline__ float temperature(const AttnPrep& a, int p) {
  return a.layer_switch ? 1.0f + a.f4 * logf(fmaxf((p + 1) / a.f3, 1.0f)) : 1.0f;
}

// Key (which = 0) or value (1) head g of row r: convolution, norm, rotation, the record at the
// row's cache index; returns the raw projections for the ring.
__device__ __forceinline__ void prepare_kv(const AttnPrep& a, int which, const History& h, int r, int p,
                                           int g, uint8_t* cache, float (&raw)[4], float (&out)[4]) {
  float y[4];
  conv_head(h, which ? a.w1 : a.w0, r, p, g, a.layer_switch, y, raw);
  const float ss = warp_sum(y[0] * y[0] + y[1] * y[1] + y[2] * y[2] + y[3] * y[3]);
  const KvFormat f = format_of(a.kv_fp8, a.kv_int8, a.kv_nvfp4);
  if (which == 0) {
    const float k = clip_factor(ss, a.f0);
    for (int e = 0; e < 4; ++e) out[e] = y[e] * k;
    if (f == KvFormat::nvfp4) hadamard(out);
  } else {
    const float k = 1.0f / sqrtf(ss / 128.0f + a.f2);
    for (int e = 0; e < 4; ++e) out[e] = y[e] * k;
  }
  if (cache) store_record(f, out, cache + (cache_index(p, a.ring_len) * kKvHeads + g) * record_size(f));
}

// Query head h of row r, written to q_out (and returned).
__device__ __forceinline__ void prepare_query(const AttnPrep& a, int r, int p, int h, float (&q)[4],
                                              bool write) {
  const int lane = threadIdx.x % 32;
  const float* u0 = a.rows_a + r * a.stride_a + 128 * h + 4 * lane;
  float u[4];
  for (int e = 0; e < 4; ++e) u[e] = u0[e] * a.w2[128 * h + 4 * lane + e];
  const float ss = warp_sum(u[0] * u[0] + u[1] * u[1] + u[2] * u[2] + u[3] * u[3]);
  const float k = clip_factor(ss, a.f0) * temperature(a, p);
  for (int e = 0; e < 4; ++e) q[e] = u[e] * k;
  if (a.kv_nvfp4) hadamard(q);
  if (write && a.q_out)
    for (int e = 0; e < 4; ++e)
      a.q_out[(static_cast<int64_t>(r) * kQueryHeads + h) * kHeadDim + 4 * lane + e] = q[e];
}

// The position-bias coefficients of heads 3g..3g+2 (lanes 0-15) and their sinks (lanes 0-2).
__device__ __forceinline__ void prepare_coefs(const AttnPrep& a, int r, int p, int g, float* coef_out,
                                              bool write) {
  const int lane = threadIdx.x % 32;
  const float tau = temperature(a, p);
  for (int j = 0; j < 3; ++j) {
    const int h = 3 * g + j;
    float u = 0.0f;
    if (lane < 16) u = a.rows_a[r * a.stride_a + 3072 + 16 * h + lane] * a.w3[16 * h + lane];
    const float ss = warp_sum(u * u, 16);
    const float c = u * (clip_factor(ss, a.f1) * tau);
    if (lane < 16) {
      if (write && a.pos_coef_out)
        a.pos_coef_out[(static_cast<int64_t>(r) * kQueryHeads + h) * kBiasTerms + lane] = c;
      if (coef_out) coef_out[j * kBiasTerms + lane] = c;
    }
  }
  if (write && lane < 3 && a.sinks_out)
    a.sinks_out[r * kQueryHeads + 3 * g + lane] = a.rows_a[r * a.stride_a + 6528 + 3 * g + lane];
}

}  // namespace trevik::models::inkling2::dev
