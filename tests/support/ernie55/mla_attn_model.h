// CPU model of the MLA sparse attention forms: absorption through the key rows (Q8_0), the
// per-lane score order of the 8-heads-per-block kernels, split records and their reduction, and
// the value rows' projection.
#pragma once

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/support/ernie55/hca_model.h"

namespace trevik::testing_support::ernie55 {

struct MlaWeights {
  const uint8_t* W;
  int nope, v;
  float at(int h, int row, int c) const {
    const uint8_t* r = W + (size_t(h) * (nope + v) + row) * 544 + (c / 32) * 34;
    uint16_t d;
    std::memcpy(&d, r, 2);
    return __half2float(__ushort_as_half(d)) * float(int8_t(r[2 + c % 32]));
  }
  std::vector<float> absorb(const float* qn, int h) const {
    std::vector<float> qa(512);
    for (int c = 0; c < 512; ++c) {
      float a = 0;
      for (int i = 0; i < nope; ++i) a = std::fmaf(qn[i], at(h, i, c), a);
      qa[c] = a;
    }
    return qa;
  }
  std::vector<float> uv(const std::vector<float>& lat, int h) const {
    std::vector<float> o(v);
    for (int vv = 0; vv < v; ++vv) {
      float a = 0;
      for (int c = 0; c < 512; ++c) a = std::fmaf(at(h, nope + vv, c), lat[c], a);
      o[vv] = a;
    }
    return o;
  }
};

// The 576 values (latent, then rotary key) of a latent row.
inline std::vector<float> latent_values(const uint8_t* cache, int x, bool fp8) {
  if (!fp8) return decode_row(cache + size_t(x) * 1152, 576, false);
  const uint8_t* r = cache + size_t(x) * 656;
  std::vector<float> v(576);
  for (int i = 0; i < 512; ++i) {
    float s;
    std::memcpy(&s, r + 512 + 4 * (i / 128), 4);
    v[i] = __half2float(__half(__nv_cvt_fp8_to_halfraw(r[i], __NV_E4M3))) * s;
  }
  for (int i = 0; i < 64; ++i) {
    uint16_t h;
    std::memcpy(&h, r + 528 + 2 * i, 2);
    v[512 + i] = __bfloat162float(__ushort_as_bfloat16(h));
  }
  return v;
}

// Entries [e0, e1) of a list (stop at the first negative one, or pass over negatives).
inline OnlineRef mla_state(const std::vector<float>& qa, const float* qr, const uint8_t* cache, bool fp8,
                           const int32_t* lst, int e0, int e1, bool skip, float sink, bool with_sink, float scale) {
  OnlineRef st{with_sink ? sink : -INFINITY, with_sink ? 1.0f : 0.0f, std::vector<float>(512, 0.0f)};
  for (int e = e0; e < e1; ++e) {
    if (lst[e] < 0) {
      if (skip) continue;
      break;
    }
    const auto row = latent_values(cache, lst[e], fp8);
    Lanes l;
    for (int lane = 0; lane < 32; ++lane) {
      float d = 0;
      for (int j = 0; j < 16; ++j) d = std::fmaf(qa[lane + 32 * j], row[lane + 32 * j], d);
      d = std::fmaf(qr[lane], row[512 + lane], d);
      d = std::fmaf(qr[lane + 32], row[512 + lane + 32], d);
      l[lane] = d;
    }
    const std::vector<float> value(row.begin(), row.begin() + 512);
    st.step(butterfly(l) * scale, value);
  }
  return st;
}

// The latent result of S splits over `entries` list entries, reduced as the kernels do.
inline std::vector<float> mla_lat(const std::vector<float>& qa, const float* qr, const uint8_t* cache, bool fp8,
                                  const int32_t* lst, int entries, int S, bool skip, float sink, float scale) {
  const int per = (entries + S - 1) / S;
  std::vector<OnlineRef> parts;
  for (int s = 0; s < S; ++s) {
    const int e0 = std::min(entries, s * per), e1 = std::min(entries, e0 + per);
    parts.push_back(mla_state(qa, qr, cache, fp8, lst, e0, e1, skip, sink, s == 0, scale));
  }
  float M = -INFINITY, L = 0;
  for (const auto& p : parts) M = std::fmax(M, p.m);
  for (const auto& p : parts)
    if (p.l > 0) L = std::fmaf(p.l, std::exp(p.m - M), L);
  std::vector<float> lat(512);
  for (int c = 0; c < 512; ++c) {
    float a = 0;
    for (const auto& p : parts)
      if (p.l > 0) a = std::fmaf(p.acc[c], std::exp(p.m - M), a);
    lat[c] = (1.0f / L) * a;
  }
  return lat;
}

}  // namespace trevik::testing_support::ernie55
