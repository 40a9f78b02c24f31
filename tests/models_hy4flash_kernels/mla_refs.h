// Plain references of the latent attention and its preparation: cell formats both ways, the
// cache-row writer from a normalised row, the rotary rule, attention in double, the Q8_0
// absorption of the query in the kernels' order.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "refs.h"

namespace trevik::models::hy4flash::refs {

enum class Fmt { f32, f16, fp8 };

inline int cell_bytes(Fmt f) { return f == Fmt::f32 ? 2304 : f == Fmt::f16 ? 1152 : 656; }

// The FP8 cell of a normalised latent row and its rotated rotary values (as cache_row writes it).
inline void fp8_cell(const float* lat, const float* rope, uint8_t* cell) {
  for (int grp = 0; grp < 4; ++grp) {
    float amax = 0.0f;
    for (int i = 128 * grp; i < 128 * grp + 128; ++i) amax = std::fmax(amax, std::fabs(bf16_round(lat[i])));
    int e;
    const float s = std::fmax(amax / 448.0f, 1e-4f);
    const float m = std::frexp(s, &e);  // s = m 2^e, m in [0.5, 1)
    const float scale = std::ldexp(1.0f, m == 0.5f ? e - 1 : e);
    for (int i = 128 * grp; i < 128 * grp + 128; ++i) cell[i] = e4m3_rn(bf16_round(lat[i]) / scale);
    std::memcpy(cell + 512 + 4 * grp, &scale, 4);
  }
  for (int i = 0; i < 64; ++i) {
    const uint16_t b = bf16_rn(rope[i]);
    std::memcpy(cell + 528 + 2 * i, &b, 2);
  }
}

// A cell of format f holding the 576 values v (rounded as the format rounds).
inline void encode_cell(Fmt f, const float* v, uint8_t* cell) {
  if (f == Fmt::f32) {
    std::memcpy(cell, v, 2304);
  } else if (f == Fmt::f16) {
    for (int i = 0; i < 576; ++i) {
      const uint16_t h = half_rn(v[i]);
      std::memcpy(cell + 2 * i, &h, 2);
    }
  } else {
    fp8_cell(v, v + 512, cell);
  }
}

// The 576 values a cell reads as.
inline std::vector<float> decode_cell(Fmt f, const uint8_t* cell) {
  std::vector<float> v(576);
  for (int i = 0; i < 576; ++i) {
    if (f == Fmt::f32) {
      std::memcpy(&v[size_t(i)], cell + 4 * i, 4);
    } else if (f == Fmt::f16) {
      uint16_t h;
      std::memcpy(&h, cell + 2 * i, 2);
      v[size_t(i)] = half_value(h);
    } else if (i < 512) {
      float s;
      std::memcpy(&s, cell + 512 + 4 * (i / 128), 4);
      v[size_t(i)] = e4m3_value(cell[i]) * s;
    } else {
      uint16_t b;
      std::memcpy(&b, cell + 528 + 2 * (i - 512), 2);
      v[size_t(i)] = bf16_value(b);
    }
  }
  return v;
}

// One head's attention over `cells` (decoded values) with its sink, in double: `q` is the
// head's 576 query values, already scaled when `prescaled`.
inline std::vector<double> attend_ref(const float* q, const std::vector<std::vector<float>>& cells, float sink,
                                      float scale, bool prescaled) {
  std::vector<double> s(cells.size());
  double M = sink;
  for (size_t c = 0; c < cells.size(); ++c) {
    double d = 0;
    for (int i = 0; i < 576; ++i) d += double(q[i]) * cells[c][size_t(i)];
    s[c] = prescaled ? d : d * scale;
    M = std::fmax(M, s[c]);
  }
  double L = std::exp(double(sink) - M);
  std::vector<double> o(512, 0.0);
  for (size_t c = 0; c < cells.size(); ++c) {
    const double p = std::exp(s[c] - M);
    L += p;
    for (int d = 0; d < 512; ++d) o[size_t(d)] += p * cells[c][size_t(d)];
  }
  for (auto& x : o) x /= L;
  return o;
}

// The rotary rule: the position pair i turns by, and the float angle the kernels compute.
inline int rotary_position_ref(const int32_t* table, int sh, int sw, int p, int i) {
  if (!table) return p;
  int k = 0;
  if (i % 3 == 1 && i < 3 * sh)
    k = 1;
  else if (i % 3 == 2 && i < 3 * sw)
    k = 2;
  return table[3 * p + k];
}

inline void rotate_ref(float a, float b, int p, float theta, int i, int dims, float& oa, float& ob) {
  const float angle = float(p) * std::pow(theta, float(-2 * i) / float(dims));
  const double c = std::cos(double(angle)), s = std::sin(double(angle));
  oa = float(a * c - b * s);
  ob = float(b * c + a * s);
}

// Q8_0 product of one weight row (nb blocks of 34 bytes) with one input row of nb x 32 floats,
// the input quantised per block as the kernels do and the blocks added in order.
inline float q8_0_dot_ref(const uint8_t* wrow, const float* x, int nb) {
  float acc = 0.0f;
  for (int blk = 0; blk < nb; ++blk) {
    float amax = 0.0f;
    for (int i = 0; i < 32; ++i) amax = std::fmax(amax, std::fabs(x[blk * 32 + i]));
    const float d = amax / 127.0f;
    const float inv = d == 0.0f ? 0.0f : 1.0f / d;
    int dot = 0;
    for (int i = 0; i < 32; ++i)
      dot += int8_t(wrow[blk * 34 + 2 + i]) * static_cast<int>(std::round(x[blk * 32 + i] * inv));
    acc = std::fmaf(q8_0_scale(wrow + blk * 34) * d, static_cast<float>(dot), acc);
  }
  return acc;
}

}  // namespace trevik::models::hy4flash::refs
