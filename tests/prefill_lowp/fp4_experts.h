// Shared by the NVFP4 product tests: expert blobs with their dequantised matrices, the double
// models of the gate/up and down products, and row-wise comparison.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fp4_support.h"
#include "kernels/cpu/fp4.h"
#include "kernels/cpu/reference.h"

namespace fp4_test {

namespace ref = trevik::kernels::cpu::reference;

// Experts as the pack lays them out: gate rows, up rows, down rows, then (gate, up, down) scales.
struct Experts {
  int64_t H, I, E;
  int64_t up_offset, down_offset, tail_offset, stride;
  std::vector<uint8_t> bytes;
  std::vector<std::vector<float>> gate, up, down;  // dequantised: [I][H], [I][H], [H][I]
  std::vector<float> tails;                         // 3 per expert

  Experts(int64_t h, int64_t i, int64_t e, unsigned seed) : H(h), I(i), E(e) {
    const int64_t gate_bytes = I * H / 64 * 36;
    up_offset = gate_bytes;
    down_offset = 2 * gate_bytes;
    tail_offset = down_offset + H * I / 64 * 36;
    stride = (tail_offset + 16 + 255) / 256 * 256;
    bytes.assign(stride * E, 0);
    std::mt19937 g(seed);
    std::normal_distribution<float> n(0.0f, 1.0f);
    for (int64_t x = 0; x < E; ++x) {
      uint8_t* blob = bytes.data() + x * stride;
      auto make = [&](int64_t rows, int64_t cols, uint8_t* at) {
        std::vector<float> w(rows * cols);
        for (float& v : w) v = n(g);
        ref::nvfp4_from_float(w.data(), at, rows * cols);
        ref::nvfp4_to_float(at, w.data(), rows * cols);
        return w;
      };
      gate.push_back(make(I, H, blob));
      up.push_back(make(I, H, blob + up_offset));
      down.push_back(make(H, I, blob + down_offset));
      const float t[3] = {0.75f + 0.1f * x, 1.25f, 0.5f + 0.25f * x};
      std::memcpy(blob + tail_offset, t, 12);
      tails.insert(tails.end(), t, t + 3);
    }
  }
};

struct Act {
  bool gelu = false;
  float caps[2] = {0, 0};
};

inline double gated_ref(double g, double u, const Act& a) {
  if (a.gelu) return 0.5 * g * (1 + std::tanh(0.7978846 * (g + 0.044715 * g * g * g))) * u;
  const double sig = 1 / (1 + std::exp(-g));
  if (a.caps[0] > 0) {
    if (a.caps[1] > 0) u = std::tanh(u / a.caps[1]) * a.caps[1];
    return std::tanh(g / a.caps[0]) * a.caps[0] * sig * u;
  }
  return g * sig * u;
}

// Largest |want - got| over a row, against the row's largest |want|.
inline void expect_rows_close(const std::vector<double>& want, const std::vector<float>& got, int64_t rows, int64_t cols,
                       double tol, const std::string& what, double floor = 1e-30) {
  for (int64_t r = 0; r < rows; ++r) {
    double amax = 0, err = 0;
    int64_t worst = 0;
    for (int64_t c = 0; c < cols; ++c) {
      amax = std::max(amax, std::fabs(want[r * cols + c]));
      const double d = std::fabs(want[r * cols + c] - got[r * cols + c]);
      if (!(d <= err)) err = d, worst = c;
    }
    ASSERT_LE(err, tol * amax + floor) << what << " row " << r << " column " << worst << ": " << want[r * cols + worst]
                                       << " against " << got[r * cols + worst];
  }
}

// The sorted rows' token indices: expert e's rows pick tokens spread over the chunk.
inline std::vector<int> pick_tokens(const std::vector<int>& off, int64_t tokens, unsigned seed) {
  std::mt19937 g(seed);
  std::vector<int> rows;
  for (size_t e = 0; e + 1 < off.size(); ++e)
    for (int i = off[e]; i < off[e + 1]; ++i) rows.push_back(static_cast<int>(g() % tokens));
  return rows;
}

// Gate/up outputs of the sorted rows in double from the coded token rows.
inline std::vector<double> gate_up_ref(const Experts& x, const std::vector<int>& off, const std::vector<int>& token_rows,
                                const std::vector<uint8_t>& tq, const std::vector<float>& ts, int64_t tokens,
                                bool two_terms, const Act& act, bool fold_down) {
  std::vector<double> out(token_rows.size() * x.I);
  for (int64_t e = 0; e < x.E; ++e)
    for (int i = off[e]; i < off[e + 1]; ++i) {
      std::vector<double> a(x.H);
      for (int64_t k = 0; k < x.H; ++k) a[k] = carried(tq, ts, tokens, token_rows[i], k, x.H, two_terms, false);
      for (int64_t o = 0; o < x.I; ++o) {
        double g = 0, u = 0;
        for (int64_t k = 0; k < x.H; ++k) {
          g += a[k] * x.gate[e][o * x.H + k];
          u += a[k] * x.up[e][o * x.H + k];
        }
        double v = gated_ref(g * x.tails[3 * e], u * x.tails[3 * e + 1], act);
        if (fold_down) v *= x.tails[3 * e + 2];
        out[i * x.I + o] = v;
      }
    }
  return out;
}

// Down outputs of the sorted rows in double from the coded token tiles.
inline std::vector<double> down_ref(const Experts& x, const std::vector<int>& off, const std::vector<int>& padded,
                             const std::vector<uint8_t>& mq, const std::vector<float>& ms, bool two_terms,
                             bool down_scale) {
  std::vector<double> out(off.back() * x.H);
  for (int64_t e = 0; e < x.E; ++e)
    for (int i = off[e]; i < off[e + 1]; ++i) {
      const int64_t pr = padded[e] + (i - off[e]);
      std::vector<double> a(x.I);
      for (int64_t k = 0; k < x.I; ++k) a[k] = carried(mq, ms, 0, pr, k, x.I, two_terms, true);
      for (int64_t o = 0; o < x.H; ++o) {
        double s = 0;
        for (int64_t k = 0; k < x.I; ++k) s += a[k] * x.down[e][o * x.I + k];
        out[i * x.H + o] = down_scale ? s * x.tails[3 * e + 2] : s;
      }
    }
  return out;
}


// The CPU pool's NVFP4 rows over the same blobs against a product's down rows `out` (sorted
// order, H floats each).
inline void expect_cpu_pool_close(const Experts& x, const std::vector<int>& off, const std::vector<int>& token_rows,
                                  const std::vector<float>& src, const std::vector<float>& out) {
  // The CPU pool's NVFP4 rows over the same blobs (Q8_0 activations of the unquantized rows)
  // agree within 0.3 of each row's largest value: on random rows the two 4-bit activation
  // codings alone move single outputs by 10-20% of the row's largest (a missing tail scale, or
  // gate and up halves swapped, moves them by far more).
  namespace cpu = trevik::kernels::cpu;
  const cpu::GateUpParams silu{0.0f, 0.0f, 0.0f, false};
  for (int64_t e = 0; e < x.E; ++e)
    for (int i = off[e]; i < off[e + 1]; ++i) {
      // Plain and zero rows only: Q8_0's fp16 block scales flush rows of 1e-5 to zero, and a 300x
      // outlier leaves the rest of its 16 values nothing in four bits while eight bits keep them.
      if (token_rows[i] % 4 == 1 || token_rows[i] % 4 == 2) continue;
      const uint8_t* blob = x.bytes.data() + e * x.stride;
      std::vector<uint8_t> q(x.H / 32 * 34), qm(x.I / 32 * 34);
      ref::q8_0_from_float(src.data() + token_rows[i] * x.H, q.data(), x.H);
      std::vector<float> h(x.I), y(x.H);
      const void* acts[1] = {q.data()};
      float* outs[1] = {h.data()};
      cpu::nvfp4_gate_up_avx2(blob, x.H / 64 * 36, x.up_offset, static_cast<int>(x.H), x.tails[3 * e],
                              x.tails[3 * e + 1], &silu, acts, 1, outs, 0, static_cast<int>(x.I));
      ref::q8_0_from_float(h.data(), qm.data(), x.I);
      acts[0] = qm.data();
      outs[0] = y.data();
      cpu::nvfp4_rows_avx2(blob + x.down_offset, x.I / 64 * 36, static_cast<int>(x.I), x.tails[3 * e + 2], acts, 1,
                           outs, 0, static_cast<int>(x.H));
      double ymax = 0, err = 0;
      for (int64_t o = 0; o < x.H; ++o) {
        ymax = std::max(ymax, std::fabs(static_cast<double>(y[o])));
        err = std::max(err, std::fabs(static_cast<double>(y[o]) - out[i * x.H + o]));
      }
      ASSERT_LE(err, 0.3 * ymax + 1e-30) << "CPU pool, sorted row " << i;
    }

}

}  // namespace fp4_test
