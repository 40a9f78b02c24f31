// CPU models of the ernie55 rotary tables and the HCA norm and rotation kernels.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "trevik/kernels/fast_math.h"

namespace trevik::testing_support::ernie55 {

// Rebuilds on the CPU a rotary frequency table and two RMS norms that also rotate a row's last 64
// values in place. rope_ref fills the table, which both norms pass to rotate for 32 adjacent pairs
// at position p. Rows need at least 64 values, and the sums keep a fixed order because float
// rounding depends on it.
struct RopeRef {
  float theta[32];
  float mscale;
};

inline RopeRef rope_ref(float base, float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                        float beta_slow, int orig_ctx) {
  RopeRef t{};
  float low = 0, high = 0;
  if (ext_factor != 0) {
    const float den = 2.0f * logf(base);
    low = fmaxf(0.0f, floorf(64.0f * logf(float(orig_ctx) / ((beta_fast + beta_fast) * 3.1415927f)) / den));
    high = fminf(63.0f, ceilf(64.0f * logf(float(orig_ctx) / ((beta_slow + beta_slow) * 3.1415927f)) / den));
  }
  // The exponent is -1/32, so the running product e approximates base^(-i/32), with the rounding
  // of repeated multiplication.
  const float a = powf(base, -0.03125f);
  float e = 1.0f;
  for (int i = 0; i < 32; ++i) {
    if (i) e *= a;
    float th = e * freq_scale;
    if (ext_factor != 0) {
      // The 0.001 floor avoids dividing by zero when low equals high.
      const float y = (float(i) - low) / fmaxf(high - low, 0.001f);
      // Full ext_factor up to low, zero from high on. With low 10, high 20, i 15, ext_factor 1 and
      // freq_scale 0.25, ramp is 0.5 and th is 0.625 * e.
      const float ramp = (1.0f - fminf(fmaxf(y, 0.0f), 1.0f)) * ext_factor;
      th = (e * freq_scale) * (1.0f - ramp) + e * ramp;
    }
    t.theta[i] = th;
  }
  t.mscale = ext_factor != 0 ? (0.1f * logf(1.0f / freq_scale) + 1.0f) * attn_factor : attn_factor;
  return t;
}

inline void rotate(float& x0, float& x1, const RopeRef& t, int i, int p, bool inverse) {
  const float angle = t.theta[i] * float(p);
  const float c = cosf(angle) * t.mscale, s = sinf(angle) * t.mscale;
  // Both inputs are saved because x0 is overwritten before x1 is computed.
  const float a = x0, b = x1;
  x0 = inverse ? a * c + b * s : a * c - b * s;
  x1 = inverse ? b * c - a * s : b * c + a * s;
}

// Weightless RMS norm (lane sums at stride 32, butterfly) and the rotation of the last 64 dims.
inline void q_norm_rope(float* row, int D, float eps, const RopeRef& t, int p) {
  float lanes[32] = {};
  for (int i = 0; i < D; ++i) lanes[i % 32] = std::fmaf(row[i], row[i], lanes[i % 32]);
  // Partners differ in one index bit per round, so after offsets 16, 8, 4, 2 and 1 lane 0 holds
  // the whole sum.
  for (int o = 16; o > 0; o >>= 1) {
    float n[32];
    for (int l = 0; l < 32; ++l) n[l] = lanes[l] + lanes[l ^ o];
    for (int l = 0; l < 32; ++l) lanes[l] = n[l];
  }
  const float r = kernels::fast_rsqrt(eps + lanes[0] / float(D));
  for (int i = 0; i < D; ++i) row[i] *= r;
  for (int i = 0; i < 32; ++i) rotate(row[D - 64 + 2 * i], row[D - 64 + 2 * i + 1], t, i, p, false);
}

// Weighted RMS norm over 256 threads (warp sums in warp order) and the rotation.
inline void kv_norm_rope(float* row, const float* w, int D, float eps, const RopeRef& t, int p) {
  std::vector<float> th(256, 0.0f);
  // Value 300 goes to slot 44, which is lane 12 of warp 1 below.
  for (int i = 0; i < D; ++i) th[i % 256] = std::fmaf(row[i], row[i], th[i % 256]);
  float total = 0;
  for (int wp = 0; wp < 8; ++wp) {
    float lanes[32];
    for (int l = 0; l < 32; ++l) lanes[l] = th[32 * wp + l];
    for (int o = 16; o > 0; o >>= 1) {
      float n[32];
      for (int l = 0; l < 32; ++l) n[l] = lanes[l] + lanes[l ^ o];
      for (int l = 0; l < 32; ++l) lanes[l] = n[l];
    }
    total += lanes[0];
  }
  const float r = kernels::fast_rsqrt(eps + total / float(D));
  for (int i = 0; i < D; ++i) row[i] = (r * row[i]) * w[i];
  for (int i = 0; i < 32; ++i) rotate(row[D - 64 + 2 * i], row[D - 64 + 2 * i + 1], t, i, p, false);
}

}  // namespace trevik::testing_support::ernie55
