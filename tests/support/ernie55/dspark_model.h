// CPU models of the ernie55 DSpark kernels in the kernels' own reduction orders: the context
// store, the block attention with a sink, the confidence dot product, the drafter's multimax and
// Markov argmax (with the Q8_0 bias) and the stream mean.
#pragma once

#include <cuda_fp16.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/support/ernie55/ops_model.h"
#include "tests/support/ernie55/rope_model.h"
#include "trevik/kernels/fast_math.h"

namespace trevik::testing_support::ernie55 {

// The ring's fp16 bits (round to nearest even, no clamp) and their value.
inline uint16_t ring_bits(float v) { return __half_as_ushort(__float2half_rn(v)); }
inline float half_value(uint16_t h) { return __half2float(__ushort_as_half(h)); }

inline float butterfly32(const float* in) {
  Lanes v;
  std::memcpy(v.data(), in, sizeof(float) * 32);
  return butterfly(v);
}

// Row of D floats at position p into ring slot p mod slots (fp16 bits).
inline void kv_ctx_store(const float* kv, const float* w, int64_t p, int D, int slots, float eps, const RopeRef& t,
                         uint16_t* ring) {
  std::vector<float> row(kv, kv + D);
  kv_norm_rope(row.data(), w, D, eps, t, static_cast<int>(p));
  const int64_t slot = p % slots;
  for (int c = 0; c < D; ++c) ring[slot * D + c] = ring_bits(row[c]);
}

// One (head, row) of the block attention: q of D floats; out D floats.
inline void swa_block_attn(const float* q, const uint16_t* ring, const float* kv, float sink, int64_t ctx_end,
                           int64_t lo, int L, int D, int window, int slots, float* out) {
  int64_t start = std::max<int64_t>(std::max<int64_t>(ctx_end - window, lo), 0);
  const int n_ctx = ctx_end > start ? static_cast<int>(ctx_end - start) : 0;
  const int n = n_ctx + L;
  auto key = [&](int j, int c) {
    if (j < n_ctx) return half_value(ring[((start + j) % slots) * D + c]);
    return kv[static_cast<int64_t>(j - n_ctx) * D + c];
  };
  std::vector<float> score(n);
  const float scale = kernels::fast_rsqrt(static_cast<float>(D));
  for (int j = 0; j < n; ++j) {
    float lanes[32] = {};
    for (int m = 0; m < D / 2; ++m) {
      float& a = lanes[m % 32];
      a = std::fmaf(q[2 * m], key(j, 2 * m), a);
      a = std::fmaf(q[2 * m + 1], key(j, 2 * m + 1), a);
    }
    score[j] = butterfly32(lanes) * scale;
  }
  float mx = sink;
  for (int j = 0; j < n; ++j) mx = std::fmax(mx, score[j]);
  std::vector<float> th(256, 0.0f);
  for (int j = 0; j < n; ++j) th[j % 256] += expf(score[j] - mx);
  float den = expf(sink - mx);
  for (int w = 0; w < 8; ++w) den += butterfly32(&th[32 * w]);
  const float inv = 1.0f / den;
  std::vector<float> p(n);
  for (int j = 0; j < n; ++j) p[j] = expf(score[j] - mx) * inv;
  for (int c = 0; c < D; ++c) {
    float a = 0.0f;
    for (int j = 0; j < n; ++j) a = std::fmaf(p[j], key(j, c), a);
    out[c] = a;
  }
}

// The dot product of w with one row of width floats over 256 threads.
inline float conf_h(const float* w, const float* h, int width) {
  std::vector<float> th(256, 0.0f);
  for (int c = 0; c < width; ++c) th[c % 256] = std::fmaf(w[c], h[c], th[c % 256]);
  return block_sum(th);
}

inline float dspark_multimax(float x, const float* r, const float* t) {
  if (!std::isfinite(x)) return x;
  const float a = std::fmax(r[0] - x, 0.0f), b = std::fmax(x - r[1], 0.0f);
  const float c = std::fmax(r[2] - x, 0.0f), d = std::fmax(x - r[3], 0.0f);
  const float y1 = std::fmaf(t[0], a, x);
  const float y2 = std::fmaf(t[1], b, y1);
  const float y3 = std::fmaf(c, t[2] * c, y2);
  return std::fmaf(d, t[3] * d, y3);
}

// Row v of a Q8_0 matrix of rank columns times me, blocks summed in order.
inline float q8_row_dot(const uint8_t* w2, int64_t v, int rank, const float* me) {
  const int nb = rank / 32;
  const uint8_t* row = w2 + v * nb * 34;
  float bias = 0.0f;
  for (int b = 0; b < nb; ++b) {
    uint16_t d = 0;
    std::memcpy(&d, row + 34 * b, 2);
    const int8_t* q = reinterpret_cast<const int8_t*>(row + 34 * b + 2);
    float s = 0.0f;
    for (int k = 0; k < 32; ++k) s = std::fmaf(static_cast<float>(q[k]), me[32 * b + k], s);
    bias += half_value(d) * s;
  }
  return bias;
}

// The winner of (y, v) pairs starting from (-inf, 0): larger, or equal with a smaller id; NaN never.
struct ArgmaxRef {
  float v = -INFINITY;
  int i = 0;
  void take(float y, int id) {
    if (y > v || (y == v && id < i)) v = y, i = id;
  }
};

// The transformed values multimax(base + bias).
inline std::vector<float> markov_values(const std::vector<float>& base, const std::vector<float>& bias,
                                        const float* ranges, const float* ts) {
  std::vector<float> y(base.size());
  for (size_t v = 0; v < base.size(); ++v) y[v] = dspark_multimax(base[v] + bias[v], ranges, ts);
  return y;
}

inline int argmax_of(const std::vector<float>& y) {
  ArgmaxRef best;
  for (size_t v = 0; v < y.size(); ++v) best.take(y[v], static_cast<int>(v));
  return best.i;
}

// The stream mean of one row's column.
inline float stream_mean(const float* in, int r, int width, int c) {
  const float* x = in + static_cast<int64_t>(4) * r * width + c;
  return (((x[0] + x[width]) + x[2 * width]) + x[3 * width]) * 0.25f;
}

}  // namespace trevik::testing_support::ernie55
