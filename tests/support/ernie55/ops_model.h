// CPU models of the ernie55 stream, norm, glue, routing and feed-forward kernels, in the kernels'
// own reduction orders (per-thread fused multiply-adds, warp butterflies, warp sums in warp
// order), so that the host flavour matches them bit for bit. The approximate operations come
// from trevik/kernels/fast_math.h as the kernels use them.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "trevik/kernels/fast_math.h"

namespace trevik::testing_support::ernie55 {

using Lanes = std::array<float, 32>;

// The value every lane holds after a butterfly sum (xor 16, 8, 4, 2, 1).
inline float butterfly(Lanes v) {
  for (int o = 16; o > 0; o >>= 1) {
    Lanes n;
    for (int l = 0; l < 32; ++l) n[l] = v[l] + v[l ^ o];
    v = n;
  }
  return v[0];
}

// 256 per-thread values: warp butterflies, then the 8 warp sums in warp order from 0.
inline float block_sum(const std::vector<float>& per_thread) {
  const int warps = static_cast<int>(per_thread.size()) / 32;
  float t = 0.0f;
  for (int w = 0; w < warps; ++w) {
    Lanes v;
    for (int l = 0; l < 32; ++l) v[l] = per_thread[32 * w + l];
    t += butterfly(v);
  }
  return t;
}

inline float sigmoid(float v) {
  return 1.0f / (1.0f + std::exp(-v));
}

// One Q8_1 block as the kernels store it.
struct Q81Ref {
  uint32_t ds = 0;
  int8_t qs[32] = {};
  bool operator==(const Q81Ref& o) const { return ds == o.ds && std::memcmp(qs, o.qs, 32) == 0; }
};
static_assert(sizeof(Q81Ref) == 36);

inline uint16_t half_bits(float v) {
  const float c = std::min(65504.0f, std::max(-65504.0f, v));
  return __half_as_ushort(__float2half_rn(c));
}

// The block rule over 32 values whose amax and sum were formed by the caller's order.
inline Q81Ref q81_block(const float* y, float amax, float sum) {
  Q81Ref b;
  float d = kernels::fast_div(amax, 127.0f);
  if (std::fabs(d) > 65504.0f) d = d < 0 ? -65504.0f : 65504.0f;
  for (int i = 0; i < 32; ++i) {
    int q = 0;
    if (amax != 0.0f) {
      const float r = kernels::fast_div(y[i], d);
      q = static_cast<int>(std::max(-127.0f, std::min(127.0f, std::round(r))));
    }
    b.qs[i] = static_cast<int8_t>(q);
  }
  b.ds = half_bits(d) | (static_cast<uint32_t>(half_bits(sum)) << 16);
  return b;
}

// A warp's 32 values as one block, amax and sum by full butterflies (flush-to-zero adds).
inline Q81Ref q81_warp(const float* y) {
  Lanes a, s;
  for (int l = 0; l < 32; ++l) a[l] = std::fabs(y[l]), s[l] = y[l];
  for (int o = 16; o > 0; o >>= 1) {
    Lanes na, ns;
    for (int l = 0; l < 32; ++l) na[l] = std::max(a[l], a[l ^ o]), ns[l] = kernels::ftz_add(s[l], s[l ^ o]);
    a = na, s = ns;
  }
  return q81_block(y, a[0], s[0]);
}

// --- hyper-connection coefficients ---

struct MhcParams {
  const float* scale;
  const float* bias;
  float eps_norm, eps_hc;
  int iterations;
};

// Slice partials of one row: ws[k * (m + 1) + j], the sum of squares at m.
inline std::vector<float> mhc_partials(const float* x, const float* w, int K, int m) {
  std::vector<float> ws(16 * (m + 1));
  const int len = K / 16;
  for (int k = 0; k < 16; ++k)
    for (int j = 0; j < m; ++j) {
      std::vector<float> dot(256, 0.0f), ss(256, 0.0f);
      for (int g = 0; g < len / 4; ++g) {
        const int t = g % 256;
        for (int c = 0; c < 4; ++c) {
          const float a = x[k * len + 4 * g + c], b = w[static_cast<size_t>(j) * K + k * len + 4 * g + c];
          dot[t] = std::fmaf(a, b, dot[t]);
          ss[t] = std::fmaf(a, a, ss[t]);
        }
      }
      ws[k * (m + 1) + j] = block_sum(dot);
      if (j == 0) ws[k * (m + 1) + m] = block_sum(ss);
    }
  return ws;
}

// The 24 coefficients of a row from its dot products and sum of squares.
inline std::vector<float> mhc_coef(const float* dot, float ss, int K, const MhcParams& p) {
  const float d = p.eps_norm + std::sqrt(ss / static_cast<float>(K));
  const float inv = 1.0f / d;
  float mix[24];
  for (int j = 0; j < 24; ++j) mix[j] = inv * dot[j];
  std::vector<float> c(24);
  for (int j = 0; j < 4; ++j) {
    c[j] = sigmoid(mix[j] * p.scale[0] + p.bias[j]) + p.eps_hc;
    c[4 + j] = 2.0f * sigmoid(mix[4 + j] * p.scale[1] + p.bias[4 + j]);
  }
  float P[4][4], L[4][4];
  for (int s = 0; s < 4; ++s)
    for (int o = 0; o < 4; ++o) L[s][o] = mix[8 + 4 * s + o] * p.scale[2] + p.bias[8 + 4 * s + o];
  for (int s = 0; s < 4; ++s) {
    float m = L[s][0];
    for (int o = 1; o < 4; ++o) m = std::max(m, L[s][o]);
    float e[4], sum = 0.0f;
    for (int o = 0; o < 4; ++o) e[o] = std::exp(L[s][o] - m);
    for (int o = 0; o < 4; ++o) sum += e[o];
    for (int o = 0; o < 4; ++o) P[s][o] = (1.0f / sum) * e[o] + p.eps_hc;
  }
  auto columns = [&] {
    float cs[4];
    for (int o = 0; o < 4; ++o) {
      cs[o] = 0.0f;
      for (int s = 0; s < 4; ++s) cs[o] += P[s][o];
    }
    for (int s = 0; s < 4; ++s)
      for (int o = 0; o < 4; ++o) P[s][o] = P[s][o] / (p.eps_hc + cs[o]);
  };
  columns();
  for (int it = 1; it < p.iterations; ++it) {
    for (int s = 0; s < 4; ++s) {
      float rs = 0.0f;
      for (int o = 0; o < 4; ++o) rs += P[s][o];
      for (int o = 0; o < 4; ++o) P[s][o] = P[s][o] / (p.eps_hc + rs);
    }
    columns();
  }
  for (int s = 0; s < 4; ++s)
    for (int o = 0; o < 4; ++o) c[8 + 4 * s + o] = P[s][o];
  return c;
}

// The decode form: slice partials, then the slice sums in slice order.
inline std::vector<float> mhc_mixes_decode(const float* x, const float* w, int K, const MhcParams& p) {
  const auto ws = mhc_partials(x, w, K, 24);
  float dot[24], ss = 0.0f;
  for (int j = 0; j < 24; ++j) {
    dot[j] = 0.0f;
    for (int k = 0; k < 16; ++k) dot[j] += ws[k * 25 + j];
  }
  for (int k = 0; k < 16; ++k) ss += ws[k * 25 + 24];
  return mhc_coef(dot, ss, K, p);
}

// The prompt form for row `row` (lane l stages floats 4l.. and 128 + 4l.. of every 256-float tile
// into its sum of squares; weight row 3w + a: lane l takes tile elements l + 32 i).
inline std::vector<float> mhc_mixes_prompt(const float* x, const float* w, int K, const MhcParams& p) {
  Lanes ss{}, dot[24] = {};
  for (int k0 = 0; k0 < K; k0 += 256) {
    for (int l = 0; l < 32; ++l)
      for (int h = 0; h < 2; ++h)
        for (int c = 0; c < 4; ++c) {
          const float v = x[k0 + 128 * h + 4 * l + c];
          ss[l] = std::fmaf(v, v, ss[l]);
        }
    for (int j = 0; j < 24; ++j)
      for (int l = 0; l < 32; ++l)
        for (int i = 0; i < 8; ++i) {
          const int e = k0 + l + 32 * i;
          dot[j][l] = std::fmaf(w[static_cast<size_t>(j) * K + e], x[e], dot[j][l]);
        }
  }
  float d[24];
  for (int j = 0; j < 24; ++j) d[j] = butterfly(dot[j]);
  return mhc_coef(d, butterfly(ss), K, p);
}

// The output head's 4 coefficients of a row.
inline std::vector<float> mhc_contract_coef(const float* x, const float* w, int K, const MhcParams& p) {
  const auto ws = mhc_partials(x, w, K, 4);
  float ss = 0.0f;
  for (int k = 0; k < 16; ++k) ss += ws[k * 5 + 4];
  const float d = p.eps_norm + std::sqrt(ss / static_cast<float>(K));
  std::vector<float> c(4);
  for (int j = 0; j < 4; ++j) {
    float s = 0.0f;
    for (int k = 0; k < 16; ++k) s += ws[k * 5 + j];
    c[j] = sigmoid((1.0f / d) * s * p.scale[0] + p.bias[j]) + p.eps_hc;
  }
  return c;
}

// out[i] = sum over s of coef[s] x[s][i] (fused, stream order).
inline std::vector<float> mhc_pre(const float* x, const float* coef, int width) {
  std::vector<float> out(width);
  for (int i = 0; i < width; ++i) {
    float a = 0.0f;
    for (int s = 0; s < 4; ++s) a = std::fmaf(coef[s], x[s * width + i], a);
    out[i] = a;
  }
  return out;
}

inline std::vector<float> mhc_post(const float* f, const float* f2, const float* x, const float* coef, int width) {
  std::vector<float> out(4 * width);
  for (int i = 0; i < width; ++i) {
    const float v = f2 ? f[i] + f2[i] : f[i];
    for (int o = 0; o < 4; ++o) {
      float n = coef[4 + o] * v;
      for (int s = 0; s < 4; ++s) n = std::fmaf(coef[8 + 4 * s + o], x[s * width + i], n);
      out[o * width + i] = n;
    }
  }
  return out;
}

// --- row norm into Q8_1 (a block of 256 threads; thread t holds float4 groups t + 256 j) ---

struct NormOut {
  std::vector<float> y;
  std::vector<Q81Ref> q;
};

inline NormOut norm_finish(const float* v, int width, const float* norm_w, float eps) {
  const int n_groups = width / 1024;
  std::vector<float> ss(256, 0.0f);
  for (int t = 0; t < 256; ++t)
    for (int j = 0; j < n_groups; ++j)
      for (int c = 0; c < 4; ++c) {
        const float a = v[4 * (t + 256 * j) + c];
        ss[t] = std::fmaf(a, a, ss[t]);
      }
  const float r = kernels::fast_rsqrt(eps + block_sum(ss) / static_cast<float>(width));
  NormOut o;
  o.y.resize(width);
  for (int i = 0; i < width; ++i) o.y[i] = norm_w[i] * (r * v[i]);
  o.q.resize(width / 32);
  for (int b = 0; b < width / 32; ++b) {
    const float* y = o.y.data() + 32 * b;
    // Eight threads of four values: per-thread maxima and per-component sums, butterflies over
    // xor 4, 2, 1, then (x + z) + (y + w).
    float am[8], cs[4][8];
    for (int t = 0; t < 8; ++t) {
      am[t] = std::max(std::max(std::max(std::fabs(y[4 * t]), std::fabs(y[4 * t + 1])), std::fabs(y[4 * t + 2])),
                       std::fabs(y[4 * t + 3]));
      for (int c = 0; c < 4; ++c) cs[c][t] = y[4 * t + c];
    }
    for (int off = 4; off >= 1; off >>= 1) {
      float na[8], nc[4][8];
      for (int t = 0; t < 8; ++t) {
        na[t] = std::max(am[t], am[t ^ off]);
        for (int c = 0; c < 4; ++c) nc[c][t] = cs[c][t] + cs[c][t ^ off];
      }
      std::memcpy(am, na, sizeof am);
      std::memcpy(cs, nc, sizeof cs);
    }
    o.q[b] = q81_block(y, am[0], (cs[0][0] + cs[2][0]) + (cs[1][0] + cs[3][0]));
  }
  return o;
}

// Weighted gather of k source rows (fused, in order, zero weights skipped).
inline std::vector<float> gather(const std::vector<const float*>& src, const float* wts, int width) {
  std::vector<float> v(width, 0.0f);
  for (size_t j = 0; j < src.size(); ++j) {
    if (wts[j] == 0.0f) continue;
    for (int i = 0; i < width; ++i) v[i] = std::fmaf(wts[j], src[j][i], v[i]);
  }
  return v;
}

// --- glue ---

inline std::vector<float> hadamard_128(const float* x) {
  std::vector<float> s(x, x + 128);
  for (int h = 1; h < 128; h <<= 1) {
    std::vector<float> n(128);
    for (int t = 0; t < 128; ++t) n[t] = t < (t ^ h) ? s[t ^ h] + s[t] : s[t ^ h] - s[t];
    s = n;
  }
  for (float& v : s) v *= 0.088388346f;
  return s;
}

inline std::vector<float> layernorm(const float* x, const float* gamma, const float* beta, int n, float eps) {
  const int threads = n <= 128 ? 128 : 256;
  std::vector<float> s(threads, 0.0f), q(threads, 0.0f);
  for (int i = 0; i < n; ++i) s[i % threads] += x[i];
  const float mean = block_sum(s) / static_cast<float>(n);
  for (int i = 0; i < n; ++i) {
    const float c = x[i] - mean;
    q[i % threads] = std::fmaf(c, c, q[i % threads]);
  }
  const float var = block_sum(q) / static_cast<float>(n);
  const float r = kernels::fast_rsqrt(var + eps);
  std::vector<float> out(n);
  for (int i = 0; i < n; ++i) out[i] = std::fmaf(gamma[i], (x[i] - mean) * r, beta[i]);
  return out;
}

// --- routing ---

struct Picks {
  std::vector<int32_t> ids;
  std::vector<float> weights;
};

inline Picks route_row(const float* l, const float* bias, const float* scale, int n, int top_k, bool normalize,
                       const std::vector<const int32_t*>& tables, float bonus) {
  std::vector<float> s(n), sel(n);
  for (int e = 0; e < n; ++e) {
    s[e] = sigmoid(l[e]) + sigmoid(l[n + e]);
    sel[e] = s[e] + bias[e];
    bool resident = false;
    for (const int32_t* t : tables) resident = resident || t[e] >= 0;
    if (bonus > 0.0f && resident) sel[e] += bonus;
  }
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return sel[a] > sel[b]; });
  Picks p;
  for (int j = 0; j < top_k; ++j) p.ids.push_back(j < n ? order[j] : 0);
  float denom = 0.0f;
  for (int e : p.ids) denom += s[e];
  denom = std::max(denom, 1e-20f);
  for (int e : p.ids) p.weights.push_back((normalize ? s[e] / denom : s[e]) * scale[e]);
  return p;
}

// --- feed-forward ---

inline float situ(float g, float u, float gate_cap, float up_cap) {
  const float a = gate_cap * std::tanh(g / gate_cap);
  const float h = a * sigmoid(g);
  const float b = up_cap > 0.0f ? up_cap * std::tanh(u / up_cap) : u;
  return h * b;
}

inline float multimax(float v, const float* r, const float* t) {
  auto relu = [](float z) { return z > 0.0f ? z : 0.0f; };
  const float a = relu(r[0] - v), b = relu(v - r[1]), c = relu(r[2] - v), d = relu(v - r[3]);
  float o = v + t[0] * a;
  o = o + t[1] * b;
  o = o + t[2] * (c * c);
  return o + t[3] * (d * d);
}

}  // namespace trevik::testing_support::ernie55
