#include "tests/support/inkling2/dspark_reference.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

namespace trevik::test {
namespace {

constexpr int kDrW = 2304, kDrQ = 3072, kDrKv = 1024, kDrHd = 128;
using DrRow = std::vector<double>;

// The nearest FP16 value (ties to even).
double dr_half(double x) {
  if (x == 0 || std::isnan(x)) return x;
  const double a = std::fabs(x);
  if (a >= 65520.0) return std::copysign(INFINITY, x);
  int e;
  std::frexp(a, &e);
  const int q = std::max(e - 11, -24);
  return std::copysign(std::ldexp(std::nearbyint(std::ldexp(a, -q)), q), x);
}

// The nearest BF16 value of the float (ties to even).
double dr_bf16(double x) {
  const float f = static_cast<float>(x);
  uint32_t u;
  std::memcpy(&u, &f, 4);
  u = (u + 0x7fffu + ((u >> 16) & 1u)) & 0xffff0000u;
  float r;
  std::memcpy(&r, &u, 4);
  return r;
}

DrRow dr_rms(const DrRow& x, const std::vector<double>& w, double eps) {
  double ss = 0;
  for (double v : x) ss += v * v;
  const double inv = 1.0 / std::sqrt(ss / static_cast<double>(x.size()) + eps);
  DrRow y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * inv * w[i];
  return y;
}

// y = W x for W [rows][n] row-major.
DrRow dr_product(const std::vector<double>& w, const DrRow& x, int64_t rows) {
  const size_t n = x.size();
  DrRow y(static_cast<size_t>(rows), 0.0);
  for (int64_t r = 0; r < rows; ++r) {
    const double* row = w.data() + static_cast<size_t>(r) * n;
    double s = 0;
    for (size_t i = 0; i < n; ++i) s += row[i] * x[i];
    y[static_cast<size_t>(r)] = s;
  }
  return y;
}

DrRow dr_bf16_row(const DrRow& x) {
  DrRow y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = dr_bf16(x[i]);
  return y;
}

// 32-value activation blocks: d = amax / 127 (kept as FP16), codes rounded halves away from zero.
struct DrBlocks {
  std::vector<double> d;
  std::vector<int8_t> q;
};
DrBlocks dr_blocks(const DrRow& x) {
  DrBlocks b;
  const size_t n = x.size() / 32;
  b.d.resize(n);
  b.q.resize(x.size());
  for (size_t k = 0; k < n; ++k) {
    float amax = 0;
    for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(static_cast<float>(x[32 * k + i])));
    const float d = amax / 127.0f;
    b.d[k] = dr_half(d);
    for (int i = 0; i < 32; ++i) {
      const float v = d > 0 ? static_cast<float>(x[32 * k + i]) / d : 0.0f;
      b.q[32 * k + i] = static_cast<int8_t>(std::clamp(std::round(v), -127.0f, 127.0f));
    }
  }
  return b;
}

// Rows of 32-value blocks (codes and scales) against activation blocks.
DrRow dr_block_product(const std::vector<int8_t>& codes, const std::vector<double>& scales, const DrBlocks& x, int64_t rows) {
  const size_t n = x.q.size(), nb = n / 32;
  DrRow y(static_cast<size_t>(rows), 0.0);
  for (int64_t r = 0; r < rows; ++r) {
    double s = 0;
    for (size_t b = 0; b < nb; ++b) {
      int32_t dot = 0;
      const int8_t* c = codes.data() + static_cast<size_t>(r) * n + 32 * b;
      for (int i = 0; i < 32; ++i) dot += static_cast<int32_t>(c[i]) * x.q[32 * b + i];
      s += scales[static_cast<size_t>(r) * nb + b] * x.d[b] * dot;
    }
    y[static_cast<size_t>(r)] = s;
  }
  return y;
}

// Per-head RMS norm of `heads` heads of 128, then the half-split rotation at position p (the
// frequencies and the angle in float, as the kernels keep them).
void dr_norm_rotate(DrRow& x, int heads, const std::vector<double>& w, double eps, double base, int64_t p) {
  for (int h = 0; h < heads; ++h) {
    double* v = x.data() + h * kDrHd;
    double ss = 0;
    for (int i = 0; i < kDrHd; ++i) ss += v[i] * v[i];
    const double inv = 1.0 / std::sqrt(ss / kDrHd + eps);
    double n[kDrHd];
    for (int i = 0; i < kDrHd; ++i) n[i] = v[i] * inv * w[static_cast<size_t>(i)];
    for (int i = 0; i < 64; ++i) {
      const float freq = static_cast<float>(std::pow(base, -2.0 * i / 128.0));
      const double angle = static_cast<float>(freq * static_cast<float>(p));
      const double c = std::cos(angle), s = std::sin(angle);
      v[i] = n[i] * c - n[i + 64] * s;
      v[i + 64] = n[i] * s + n[i + 64] * c;
    }
  }
}

std::array<double, 16> dr_softmax_rows(const std::array<double, 16>& raw) {
  std::array<double, 16> out{};
  for (int r = 0; r < 4; ++r) {
    double m = raw[4 * r];
    for (int i = 1; i < 4; ++i) m = std::max(m, raw[4 * r + i]);
    double sum = 0;
    for (int i = 0; i < 4; ++i) sum += std::exp(raw[4 * r + i] - m);
    for (int i = 0; i < 4; ++i) out[4 * r + i] = std::exp(raw[4 * r + i] - m) / sum;
  }
  return out;
}

}  // namespace

void DsparkReference::commit(const std::array<std::vector<double>, 4>& features, int64_t position) {
  const std::array<double, 16> mix = dr_softmax_rows(w_.fuse_raw);
  for (int y = 0; y < 4; ++y) {
    DrRow m(kDrW, 0.0);
    for (int s = 0; s < 4; ++s)
      for (int i = 0; i < kDrW; ++i) m[i] += mix[4 * y + s] * features[static_cast<size_t>(s)][static_cast<size_t>(i)];
    if (y == 3) {
      last_ring_row_ = dr_rms(m, w_.markov_norm, w_.eps);
      continue;
    }
    const DsparkRefLayer& L = w_.layers[static_cast<size_t>(y)];
    const DrBlocks x = dr_blocks(dr_rms(m, L.feature_norm, w_.eps));
    DrRow k = dr_block_product(L.k_ctx_codes, L.k_ctx_scales, x, kDrKv);
    const DrRow v = dr_block_product(L.v_ctx_codes, L.v_ctx_scales, x, kDrKv);
    dr_norm_rotate(k, 8, L.k_ctx_norm, w_.eps, w_.rope_base, position);
    Cell c;
    for (double a : k) c.k.push_back(dr_half(a));
    for (double a : v) c.v.push_back(dr_half(a));
    auto& list = context_[static_cast<size_t>(y)];
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& e) { return e.first == position; }),
               list.end());
    list.emplace_back(position, std::move(c));
  }
}

std::vector<std::vector<double>> DsparkReference::block(int32_t token, int64_t p) {
  token_ = token;
  std::vector<DrRow> hidden(8);
  DrRow e(kDrW);
  for (int i = 0; i < kDrW; ++i) e[i] = w_.embedding[static_cast<size_t>(token) * kDrW + i];
  hidden[0] = dr_rms(e, w_.embedding_norm, w_.eps);
  for (int r = 1; r < 8; ++r) hidden[static_cast<size_t>(r)] = w_.mask;
  for (int l = 0; l < 3; ++l) {
    const DsparkRefLayer& L = w_.layers[static_cast<size_t>(l)];
    std::vector<DrRow> q(8);
    std::vector<Cell> mine(8);
    for (int r = 0; r < 8; ++r) {
      const DrRow x = dr_bf16_row(dr_rms(hidden[static_cast<size_t>(r)], L.attn_norm, w_.eps));
      q[static_cast<size_t>(r)] = dr_product(L.q, x, kDrQ);
      DrRow k = dr_product(L.k, x, kDrKv);
      const DrRow v = dr_product(L.v, x, kDrKv);
      dr_norm_rotate(q[static_cast<size_t>(r)], 24, L.q_norm, w_.eps, w_.rope_base, p + r);
      dr_norm_rotate(k, 8, L.k_norm, w_.eps, w_.rope_base, p + r);
      for (double a : k) mine[static_cast<size_t>(r)].k.push_back(dr_half(a));
      for (double a : v) mine[static_cast<size_t>(r)].v.push_back(dr_half(a));
    }
    // Every row sees the context from the window's edge (or 0) and all 8 block rows. The
    // attention multiplies half-precision tiles in base 2: the query enters as FP16 of
    // q x log2(e) / sqrt(128), the running maximum is taken per chunk of 32 positions, and the
    // probabilities are rounded to FP16 before they weight the values.
    const int64_t start = L.windowed ? std::max<int64_t>(0, p - w_.window) : 0;
    std::vector<std::pair<int64_t, const Cell*>> seen;
    for (const auto& [pos, cell] : context_[static_cast<size_t>(l)])
      if (pos >= start && pos < p) seen.emplace_back(pos, &cell);
    for (int r = 0; r < 8; ++r) seen.emplace_back(p + r, &mine[static_cast<size_t>(r)]);
    const float scale = 1.4426950f / std::sqrt(128.0f);
    for (int r = 0; r < 8; ++r) {
      DrRow out(kDrQ, 0.0);
      for (int h = 0; h < 24; ++h) {
        const int kh = h / 3;
        double qh[kDrHd];
        for (int i = 0; i < kDrHd; ++i)
          qh[i] = dr_half(static_cast<float>(static_cast<float>(q[static_cast<size_t>(r)][h * kDrHd + i]) * scale));
        std::map<int64_t, double> chunk_max;
        std::vector<double> t(seen.size());
        for (size_t j = 0; j < seen.size(); ++j) {
          double d = 0;
          for (int i = 0; i < kDrHd; ++i) d += qh[i] * seen[j].second->k[kh * kDrHd + i];
          t[j] = d;
          auto it = chunk_max.find(seen[j].first / 32);
          if (it == chunk_max.end())
            chunk_max[seen[j].first / 32] = d;
          else
            it->second = std::max(it->second, d);
        }
        double top = -INFINITY;
        for (const auto& [c, mx] : chunk_max) top = std::max(top, mx);
        double z = 0;
        for (size_t j = 0; j < seen.size(); ++j) {
          const double mc = chunk_max[seen[j].first / 32];
          const double e = dr_half(std::exp2(t[j] - mc)) * std::exp2(mc - top);
          z += e;
          for (int i = 0; i < kDrHd; ++i) out[h * kDrHd + i] += e * seen[j].second->v[kh * kDrHd + i];
        }
        for (int i = 0; i < kDrHd; ++i) out[h * kDrHd + i] /= z;
      }
      DrRow& x = hidden[static_cast<size_t>(r)];
      const DrRow o = dr_product(L.o, dr_bf16_row(out), kDrW);
      for (int i = 0; i < kDrW; ++i) x[i] += o[i];
      const DrRow n = dr_bf16_row(dr_rms(x, L.post_norm, w_.eps));
      const DrRow g = dr_product(L.gate, n, w_.ff), u = dr_product(L.up, n, w_.ff);
      DrRow a(static_cast<size_t>(w_.ff));
      for (int64_t i = 0; i < w_.ff; ++i)
        a[static_cast<size_t>(i)] = dr_bf16(g[static_cast<size_t>(i)] / (1.0 + std::exp(-g[static_cast<size_t>(i)])) *
                                            u[static_cast<size_t>(i)]);
      const DrRow d = dr_product(L.down, a, kDrW);
      for (int i = 0; i < kDrW; ++i) x[i] += d[i];
    }
  }
  final_.assign(8, DrRow());
  for (int r = 0; r < 8; ++r) final_[static_cast<size_t>(r)] = dr_rms(hidden[static_cast<size_t>(r)], w_.final_norm, w_.eps);
  return final_;
}

std::vector<double> DsparkReference::first_draft_logits() const {
  // The Markov step from a zero state: gates over [state, the token's Markov row], the hidden
  // part against the first drafted row, the context part against the newest fused feature.
  const DrRow& f = final_[1];
  DrRow in(512, 0.0);
  for (int i = 0; i < 256; ++i) in[256 + i] = w_.markov_rows[static_cast<size_t>(token_) * 256 + i];
  DrRow y(256);
  for (int u = 0; u < 256; ++u) {
    double pre[3];
    for (int g = 0; g < 3; ++g) {
      const double* row = w_.rnn.data() + static_cast<size_t>(g * 256 + u) * 5120;
      double s = 0;
      for (int i = 0; i < 512; ++i) s += row[i] * in[i];
      for (int i = 0; i < kDrW; ++i) s += row[512 + i] * f[i] + row[2816 + i] * last_ring_row_[i];
      pre[g] = s + w_.rnn_bias[static_cast<size_t>(g * 256 + u)];
    }
    y[u] = std::tanh(pre[2]);
  }
  DrRow h(kDrW);
  for (int o = 0; o < kDrW; ++o) {
    double s = 0;
    for (int i = 0; i < 256; ++i) s += w_.out_w[static_cast<size_t>(o) * 256 + i] * y[i];
    h[o] = f[o] + w_.out_bias[o] + s;
  }
  const DrRow logits = dr_block_product(w_.head_codes, w_.head_scales, dr_blocks(h), w_.vocab);
  DrRow out(logits.size());
  for (size_t i = 0; i < logits.size(); ++i)
    out[i] = w_.softcap > 0 ? w_.softcap * std::tanh(logits[i] / w_.softcap) : logits[i];
  return out;
}

}  // namespace trevik::test
