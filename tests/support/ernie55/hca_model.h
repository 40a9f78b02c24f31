// CPU models of the HCA cache rows, the block compressor and the HCA attention forms, in the
// kernels' orders: per-lane (or per-thread) fused dot products, butterflies, warp sums in warp
// order, and the online softmax with the sink.
#pragma once

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/support/ernie55/ops_model.h"
#include "tests/support/ernie55/rope_model.h"

namespace trevik::testing_support::ernie55 {

constexpr int kFp8Row = 608;

inline int row_bytes(int D, bool fp8) {
  return fp8 ? kFp8Row : 2 * D;
}

inline float bf16_rt(float v) {
  return __bfloat162float(__float2bfloat16_rn(v));
}

// One cache row from D floats.
inline std::vector<uint8_t> encode_row(const float* v, int D, bool fp8) {
  std::vector<uint8_t> out(row_bytes(D, fp8), 0);
  if (!fp8) {
    for (int i = 0; i < D; ++i) {
      const uint16_t h = __half_as_ushort(__float2half_rn(v[i]));
      std::memcpy(&out[2 * i], &h, 2);
    }
    return out;
  }
  const int nb = (D - 64) / 64;
  for (int b = 0; b < nb; ++b) {
    float amax = 0;
    for (int i = 0; i < 64; ++i) amax = std::fmax(amax, std::fabs(bf16_rt(v[64 * b + i])));
    const float s = std::fmax(amax / 448.0f, 0.0001f);
    const float scale = std::exp2(std::ceil(std::log2(s)));
    for (int i = 0; i < 64; ++i)
      out[64 * b + i] = __nv_cvt_float_to_fp8(bf16_rt(v[64 * b + i]) * (1.0f / scale), __NV_SATFINITE, __NV_E4M3);
    std::memcpy(&out[D - 64 + 4 * b], &scale, 4);
  }
  for (int i = 0; i < 64; ++i) {
    const uint16_t h = __bfloat16_as_ushort(__float2bfloat16_rn(v[D - 64 + i]));
    std::memcpy(&out[D - 64 + 4 * nb + 2 * i], &h, 2);
  }
  return out;
}

inline std::vector<float> decode_row(const uint8_t* r, int D, bool fp8) {
  std::vector<float> v(D);
  for (int i = 0; i < D; ++i) {
    uint16_t h;
    if (!fp8) {
      std::memcpy(&h, r + 2 * i, 2);
      v[i] = __half2float(__ushort_as_half(h));
    } else if (i < D - 64) {
      float scale;
      std::memcpy(&scale, r + D - 64 + 4 * (i / 64), 4);
      v[i] = __half2float(__half(__nv_cvt_fp8_to_halfraw(r[i], __NV_E4M3))) * scale;
    } else {
      std::memcpy(&h, r + D - 64 + 4 * ((D - 64) / 64) + 2 * (i - (D - 64)), 2);
      v[i] = __bfloat162float(__ushort_as_bfloat16(h));
    }
  }
  return v;
}

// The pooled, normalised, rotated row of one block (rows j of kv and logit, D each).
inline std::vector<float> pool_block(const std::vector<const float*>& kv, const std::vector<std::vector<float>>& logit,
                                     const float* norm_w, int D, float eps, const RopeRef& t, int first) {
  std::vector<float> y(D);
  for (int d = 0; d < D; ++d) {
    float m = -3.4028235e38f;
    for (size_t j = 0; j < kv.size(); ++j) m = std::fmax(m, logit[j][d]);
    float S = 0, A = 0;
    for (size_t j = 0; j < kv.size(); ++j) {
      const float w = std::exp(logit[j][d] - m);
      S += w;
      A = std::fmaf(w, kv[j][d], A);
    }
    y[d] = A / S;
  }
  float total = 0;
  for (int w = 0; w < D / 32; ++w) {
    Lanes l;
    for (int i = 0; i < 32; ++i) l[i] = y[32 * w + i] * y[32 * w + i];
    total += butterfly(l);
  }
  const float r = kernels::fast_rsqrt(eps + total / float(D));
  for (int d = 0; d < D; ++d) y[d] = (y[d] * r) * norm_w[d];
  for (int i = 0; i < 32; ++i) rotate(y[D - 64 + 2 * i], y[D - 64 + 2 * i + 1], t, i, first, false);
  return y;
}

// The key rows of a row at position p (decoded floats), as the kernels walk them.
struct HcaKeys {
  const uint8_t* blocks;
  const uint8_t* ring;
  const float* chunk;
  int pos0, window, ring_n, ratio, D;
  bool fp8;
  std::vector<std::vector<float>> keys(int p) const {
    std::vector<std::vector<float>> out;
    const int nb = (p + 1) / ratio, w0 = p < window ? 0 : p - window + 1;
    for (int b = 0; b < nb; ++b) out.push_back(decode_row(blocks + size_t(b) * row_bytes(D, fp8), D, fp8));
    for (int q = w0; q <= p; ++q) {
      if (chunk && q >= pos0)
        out.emplace_back(chunk + size_t(q - pos0) * D, chunk + size_t(q - pos0 + 1) * D);
      else
        out.push_back(decode_row(ring + size_t(q % ring_n) * row_bytes(D, fp8), D, fp8));
    }
    return out;
  }
};

struct OnlineRef {
  float m, l;
  std::vector<float> acc;
  void step(float s, const std::vector<float>& v) {
    const float mn = std::fmax(m, s), a = std::exp(m - mn), b = std::exp(s - mn);
    l = std::fmaf(l, a, b);
    for (size_t i = 0; i < v.size(); ++i) acc[i] = std::fmaf(b, v[i], acc[i] * a);
    m = mn;
  }
};

// The 8-heads-per-block form (and a split of it): lane l's dot over dimensions l + 32 j, butterfly.
inline OnlineRef gqa_state(const float* q, const std::vector<std::vector<float>>& keys, size_t k0, size_t k1,
                           float sink, bool with_sink) {
  OnlineRef st{with_sink ? sink : -INFINITY, with_sink ? 1.0f : 0.0f, std::vector<float>(512, 0.0f)};
  for (size_t k = k0; k < k1; ++k) {
    Lanes l;
    for (int lane = 0; lane < 32; ++lane) {
      float d = 0;
      for (int j = 0; j < 16; ++j) d = std::fmaf(q[lane + 32 * j], keys[k][lane + 32 * j], d);
      l[lane] = d;
    }
    st.step(butterfly(l) * 0.044194173f, keys[k]);
  }
  return st;
}

inline std::vector<float> finish(const OnlineRef& st) {
  std::vector<float> o(st.acc.size());
  const float inv = 1.0f / st.l;
  for (size_t i = 0; i < o.size(); ++i) o[i] = st.acc[i] * inv;
  return o;
}

// The general form: thread t's dot over dimensions t + 256 j, butterflies, 8 warp sums in order.
inline std::vector<float> general_attention(const float* q, const std::vector<std::vector<float>>& keys, int D,
                                            float sink) {
  OnlineRef st{sink, 1.0f, std::vector<float>(D, 0.0f)};
  const float scale = kernels::fast_rsqrt(float(D));
  for (const auto& key : keys) {
    std::vector<float> th(256, 0.0f);
    for (int i = 0; i < D; ++i) th[i % 256] = std::fmaf(q[i], key[i], th[i % 256]);
    st.step(block_sum(th) * scale, key);
  }
  return finish(st);
}

// The tensor-core form's roundings over keys [k0, k1), the sums exact: the query scaled by
// 1 / sqrt(512) in float and rounded to fp16, the keys rounded to fp16, then over tiles of 32 keys
// (from the sink when `with_sink`) the tile's scores as floats, their weights exp(s - running
// max) as floats with their sum kept unrounded and each weight rounded to fp16 for the value sum.
// `near` counts the weights within `noise` (relative) of an fp16 midpoint, where the kernel's
// float sums may round the other way. The state (running max, sum, unnormalised output).
struct MmaState {
  float m;
  double l;
  std::vector<double> acc;
};
inline MmaState mma_state(const float* q, const std::vector<std::vector<float>>& keys, size_t k0, size_t k1,
                          float sink, bool with_sink, double noise, int& near) {
  const auto h16 = [](float v) { return __half2float(__float2half_rn(std::fmin(65504.0f, std::fmax(-65504.0f, v)))); };
  std::vector<float> qh(512);
  for (int i = 0; i < 512; ++i) qh[i] = h16(q[i] * 0.044194173f);
  MmaState st{with_sink ? sink : -INFINITY, with_sink && !std::isinf(sink) ? 1.0 : 0.0, std::vector<double>(512, 0.0)};
  for (size_t base = k0; base < k1; base += 32) {
    const size_t end = std::min(k1, base + 32);
    std::vector<std::vector<float>> kh;
    std::vector<float> s;
    float mx = -INFINITY;
    for (size_t k = base; k < end; ++k) {
      kh.emplace_back(512);
      double d = 0;
      for (int i = 0; i < 512; ++i) d += double(qh[i]) * (kh.back()[i] = h16(keys[k][i]));
      s.push_back(static_cast<float>(d));
      mx = std::fmax(mx, s.back());
    }
    const float mn = std::fmax(st.m, mx);
    const double a = std::isinf(st.m) ? 0.0 : std::exp(st.m - mn);
    double sum = 0;
    for (double& v : st.acc) v *= a;
    for (size_t k = 0; k < s.size(); ++k) {
      const float pk = std::exp(s[k] - mn);
      sum += pk;
      // The weights are positive: the neighbouring code on pk's side is one up or down.
      const float ph = h16(pk);
      const float other = __half2float(
          __ushort_as_half(static_cast<uint16_t>(__half_as_ushort(__float2half_rn(ph)) + (pk > ph ? 1 : -1))));
      if (pk != ph && std::fabs(pk - 0.5 * (double(ph) + other)) < noise * pk) ++near;
      for (int i = 0; i < 512; ++i) st.acc[i] += double(ph) * kh[k][i];
    }
    st.l = st.l * a + sum;
    st.m = mn;
  }
  return st;
}

// The whole row (`mma_state` over every key from the sink), or S splits of ceil(T / S) keys
// (only the first from the sink) and their combine.
inline std::vector<float> mma_attention(const float* q, const std::vector<std::vector<float>>& keys, float sink,
                                        double noise, int& near, int S = 1) {
  const size_t T = keys.size(), per = (T + S - 1) / S;
  std::vector<MmaState> parts;
  for (int s = 0; s < S; ++s) {
    const size_t k0 = std::min(T, s * per), k1 = std::min(T, k0 + per);
    parts.push_back(mma_state(q, keys, k0, k1, sink, s == 0, noise, near));
  }
  float M = -INFINITY;
  for (const auto& p : parts) M = std::fmax(M, p.m);
  double L = 0;
  for (const auto& p : parts)
    if (p.l > 0) L += p.l * std::exp(double(p.m) - M);
  std::vector<float> o(512);
  for (int d = 0; d < 512; ++d) {
    double a = 0;
    for (const auto& p : parts)
      if (p.l > 0) a += p.acc[d] * std::exp(double(p.m) - M);
    o[d] = static_cast<float>(a / L);
  }
  return o;
}

// The split form with S splits and the combine.
inline std::vector<float> split_attention(const float* q, const std::vector<std::vector<float>>& keys, int S,
                                          float sink) {
  const size_t T = keys.size(), per = (T + S - 1) / S;
  std::vector<OnlineRef> parts;
  for (int s = 0; s < S; ++s) {
    const size_t k0 = std::min(T, s * per), k1 = std::min(T, k0 + per);
    parts.push_back(gqa_state(q, keys, k0, k1, sink, s == 0));
  }
  float M = -INFINITY, L = 0;
  for (const auto& p : parts) M = std::fmax(M, p.m);
  for (const auto& p : parts)
    if (p.l > 0) L = std::fmaf(p.l, std::exp(p.m - M), L);
  std::vector<float> o(512);
  for (int d = 0; d < 512; ++d) {
    float a = 0;
    for (const auto& p : parts)
      if (p.l > 0) a = std::fmaf(p.acc[d], std::exp(p.m - M), a);
    o[d] = (1.0f / L) * a;
  }
  return o;
}

}  // namespace trevik::testing_support::ernie55
