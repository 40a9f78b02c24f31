// The DFly2 reference block and position step.

#include "tests/support/hy4flash/dfly_reference.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace trevik::test {
namespace dfly_math {
namespace {

constexpr int kCell = 576, kLatent = 512, kRope = 64, kNope = 192, kHeadQ = 256, kValue = 256;

double half_to(uint16_t h) {
  const int s = h >> 15, e = (h >> 10) & 31, m = h & 1023;
  double v = e == 0 ? std::ldexp(m, -24) : e == 31 ? INFINITY : std::ldexp(1024 + m, e - 25);
  return s ? -v : v;
}
double round_half(double a) {
  // Through the float's nearest half (ties to even), subnormals included.
  const float f = static_cast<float>(a);
  const double m = std::fabs(f);
  if (m == 0) return 0;
  int e;
  std::frexp(m, &e);
  const double step = m < std::ldexp(1.0, -14) ? std::ldexp(1.0, -24) : std::ldexp(1.0, e - 11);
  return std::copysign(std::nearbyint(m / step) * step, f);
}
double bf16_to(uint16_t b) {
  const uint32_t bits = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
double sigmoid(double z) { return 1.0 / (1.0 + std::exp(-z)); }
// The nearest BF16 value (ties to even).
double round_bf16(double a) {
  float f = static_cast<float>(a);
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  bits = (bits + 0x7FFFu + ((bits >> 16) & 1u)) & 0xFFFF0000u;
  std::memcpy(&f, &bits, 4);
  return f;
}
// The nearest E4M3 value (ties to even), saturating at 448.
double round_e4m3(double a) {
  const double m = std::fabs(a);
  if (m == 0) return a;
  int e;
  std::frexp(m, &e);
  const double step = m < std::ldexp(1.0, -6) ? std::ldexp(1.0, -9) : std::ldexp(1.0, e - 1 - 3);
  return std::copysign(std::min(std::nearbyint(m / step) * step, 448.0), a);
}

// An activation rounded to 8-bit blocks of 32 (d = amax / 127 in float, kept as a half), with
// each block's sum of its unrounded values kept as a half: the Q4_0 products take the codes'
// offset of 8 through that sum.
struct Q8 {
  std::vector<int> q;
  std::vector<double> d;
  std::vector<double> s;
};
Q8 quantize(const std::vector<double>& x, size_t first, int k) {
  Q8 r;
  r.q.assign(static_cast<size_t>(k), 0);
  r.d.assign(static_cast<size_t>(k / 32), 0.0);
  r.s.assign(static_cast<size_t>(k / 32), 0.0);
  for (int b = 0; b < k / 32; ++b) {
    float amax = 0;
    double sum = 0;
    for (int i = 0; i < 32; ++i) {
      amax = std::max(amax, std::fabs(static_cast<float>(x[first + size_t(b * 32 + i)])));
      sum += static_cast<float>(x[first + size_t(b * 32 + i)]);
    }
    r.s[size_t(b)] = round_half(sum);
    if (amax == 0) continue;
    const float d = amax / 127.0f;
    for (int i = 0; i < 32; ++i)
      r.q[size_t(b * 32 + i)] =
          std::clamp(static_cast<int>(std::round(static_cast<float>(x[first + size_t(b * 32 + i)]) / d)), -127, 127);
    r.d[size_t(b)] = round_half(d);
  }
  return r;
}

uint16_t u16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// rows x k weights of Q8_0 (34-byte blocks) or Q4_0 (18-byte blocks: low nibbles are values
// 0..15, high nibbles 16..31, each minus 8, the 8 taken through the block sums) times a rounded
// activation.
std::vector<double> product(const std::vector<uint8_t>& w, bool q4, int rows, int k, const Q8& x) {
  const int nb = k / 32, bytes = q4 ? 18 : 34;
  std::vector<double> out(static_cast<size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    double s = 0;
    for (int b = 0; b < nb; ++b) {
      const uint8_t* blk = w.data() + (static_cast<size_t>(r) * nb + b) * bytes;
      int64_t dot = 0;
      for (int i = 0; i < 32; ++i) {
        const int wq = q4 ? (i < 16 ? (blk[2 + i] & 15) : (blk[2 + i - 16] >> 4)) : static_cast<int8_t>(blk[2 + i]);
        dot += wq * x.q[size_t(b * 32 + i)];
      }
      const double xd = x.d[size_t(b)] * static_cast<double>(dot) - (q4 ? 8.0 * x.s[size_t(b)] : 0.0);
      s += half_to(u16(blk)) * xd;
    }
    out[size_t(r)] = s;
  }
  return out;
}

std::vector<double> norm(const std::vector<double>& x, size_t first, int n, const std::vector<double>& g, double eps) {
  double ss = 0;
  for (int i = 0; i < n; ++i) ss += x[first + size_t(i)] * x[first + size_t(i)];
  const double r = 1.0 / std::sqrt(ss / n + eps);
  std::vector<double> out(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out[size_t(i)] = x[first + size_t(i)] * r * g[size_t(i)];
  return out;
}

// Adjacent rotary pairs at one position.
void rope(double* v, int64_t p, double theta) {
  for (int i = 0; i < kRope / 2; ++i) {
    const double a = double(p) * std::pow(theta, -2.0 * i / kRope);
    const double c = std::cos(a), s = std::sin(a), x = v[2 * i], y = v[2 * i + 1];
    v[2 * i] = x * c - y * s;
    v[2 * i + 1] = y * c + x * s;
  }
}

std::vector<double> widen(const std::vector<float>& f) { return std::vector<double>(f.begin(), f.end()); }

}  // namespace
}  // namespace dfly_math

std::vector<double> DflyReference::f32(const std::string& name) const {
  const std::vector<uint8_t>& b = w(name);
  std::vector<double> out(b.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    float f;
    std::memcpy(&f, b.data() + 4 * i, 4);
    out[i] = f;
  }
  return out;
}

std::vector<double> DflyReference::block(const std::vector<float>& anchor_emb, const std::vector<float>& mask_emb,
                                         const std::vector<float>& hidden, int count,
                                         const std::vector<std::vector<std::vector<double>>>& target, int64_t p0,
                                         bool fp8) const {
  using namespace dfly_math;
  auto tap = [this](const char* name, const std::vector<double>& v) {
    if (taps != nullptr) (*taps)[name].insert((*taps)[name].end(), v.begin(), v.end());
  };
  const int W = s_.width, H = s_.heads, Q = s_.q_rank, F = s_.ffn, n = count + 1;
  const double eps = s_.eps;
  std::vector<std::vector<double>> h(static_cast<size_t>(n));
  // Fusion of the anchor with the target's hidden row.
  {
    std::vector<double> cat = norm(widen(anchor_emb), 0, W, f32("mtp_fusion.enorm.weight"), eps);
    const std::vector<double> hn = norm(widen(hidden), 0, W, f32("mtp_fusion.hnorm.weight"), eps);
    cat.insert(cat.end(), hn.begin(), hn.end());
    const std::vector<double> fused = product(w("mtp_fusion.eh_proj.weight"), false, W, 2 * W, quantize(cat, 0, 2 * W));
    tap("fused", fused);
    const std::vector<double> gate = f32("mtp_fusion.gate");
    h[0].resize(size_t(W));
    for (int i = 0; i < W; ++i) h[0][size_t(i)] = anchor_emb[size_t(i)] + gate[size_t(i)] * fused[size_t(i)];
  }
  for (int j = 1; j < n; ++j) h[size_t(j)] = widen(mask_emb);

  for (int l = 0; l < s_.layers; ++l) {
    const std::string p = std::to_string(l) + ".";
    const std::vector<uint8_t>& kv_b = w(p + "self_attn.kv_b_proj.weight");
    auto kvb = [&](int head, int row, int c) { return bf16_to(u16(kv_b.data() + ((size_t(head) * 448 + row) * 512 + c) * 2)); };
    const std::vector<double> sinks = f32(p + "self_attn.learnable_sink_param");
    std::vector<std::vector<double>> cells = target[size_t(l)];
    std::vector<std::vector<double>> qattn(static_cast<size_t>(n)), xs(static_cast<size_t>(n));
    for (int j = 0; j < n; ++j) {
      xs[size_t(j)] = norm(h[size_t(j)], 0, W, f32(p + "input_layernorm.weight"), eps);
      const Q8 xq = quantize(xs[size_t(j)], 0, W);
      const std::vector<double> qa = product(w(p + "self_attn.q_a_proj.weight"), false, Q, W, xq);
      std::vector<double> kva = product(w(p + "self_attn.kv_a_proj_with_mqa.weight"), false, kCell, W, xq);
      const std::vector<double> qn = norm(qa, 0, Q, f32(p + "self_attn.q_a_layernorm.weight"), eps);
      const std::vector<double> q = product(w(p + "self_attn.q_b_proj.weight"), false, H * kHeadQ, Q, quantize(qn, 0, Q));
      tap("qa", qa);
      tap("kv", kva);
      tap("q", q);
      // The block row's own cell: normed latent and rotated key, as F16.
      std::vector<double> cell = norm(kva, 0, kLatent, f32(p + "self_attn.kv_a_layernorm.weight"), eps);
      rope(&kva[kLatent], p0 + j, s_.theta);
      cell.insert(cell.end(), kva.begin() + kLatent, kva.end());
      if (fp8) {
        for (int g = 0; g < kLatent / 128; ++g) {
          double amax = 0;
          for (int i = 0; i < 128; ++i) amax = std::max(amax, std::fabs(round_bf16(cell[size_t(g * 128 + i)])));
          const double scale = std::exp2(
              std::ceil(std::log2(std::max(static_cast<double>(static_cast<float>(amax) / 448.0f), 1e-4))));
          for (int i = 0; i < 128; ++i) {
            double& v = cell[size_t(g * 128 + i)];
            v = round_e4m3(static_cast<float>(round_bf16(v)) / static_cast<float>(scale)) * scale;
          }
        }
        for (int i = kLatent; i < kCell; ++i) cell[size_t(i)] = round_bf16(cell[size_t(i)]);
      }
      for (double& v : cell) v = round_half(v);
      tap("cell", cell);
      cells.push_back(std::move(cell));
      std::vector<double>& qr = qattn[size_t(j)];
      qr.assign(size_t(H) * kCell, 0.0);
      for (int hd = 0; hd < H; ++hd) {
        for (int c = 0; c < kLatent; ++c) {
          double s = 0;
          for (int d = 0; d < kNope; ++d) s += q[size_t(hd * kHeadQ + d)] * kvb(hd, d, c);
          qr[size_t(hd * kCell + c)] = s;
        }
        std::copy(q.begin() + hd * kHeadQ + kNope, q.begin() + (hd + 1) * kHeadQ, qr.begin() + hd * kCell + kLatent);
        rope(&qr[size_t(hd * kCell + kLatent)], p0 + j, s_.theta);
      }
      tap("q_attn", qr);
    }
    const int off = static_cast<int>(target[size_t(l)].size());
    for (int j = 0; j < n; ++j) {
      // Row j attends the target cells and block rows 0..j, one sink logit a head.
      std::vector<double> values(size_t(H) * kValue);
      for (int hd = 0; hd < H; ++hd) {
        const double* qr = &qattn[size_t(j)][size_t(hd * kCell)];
        std::vector<double> score;
        double m = sinks[size_t(hd)];
        for (int c = 0; c < off + j + 1; ++c) {
          double s = 0;
          for (int i = 0; i < kCell; ++i) s += qr[i] * cells[size_t(c)][size_t(i)];
          score.push_back(s * 0.0625);
          m = std::max(m, score.back());
        }
        double sum = std::exp(sinks[size_t(hd)] - m);
        std::vector<double> o(kLatent, 0.0);
        for (size_t c = 0; c < score.size(); ++c) {
          const double e = std::exp(score[c] - m);
          sum += e;
          for (int i = 0; i < kLatent; ++i) o[size_t(i)] += e * cells[c][size_t(i)];
        }
        std::vector<double> ol(o);
        for (double& e : ol) e /= sum;
        tap("o_latent", ol);
        for (int vi = 0; vi < kValue; ++vi) {
          double s = 0;
          for (int i = 0; i < kLatent; ++i) s += o[size_t(i)] / sum * kvb(hd, kNope + vi, i);
          values[size_t(hd * kValue + vi)] = s;
        }
      }
      const Q8 xq = quantize(xs[size_t(j)], 0, W);
      const std::vector<double> gate = product(w(p + "self_attn.linear_gate.weight"), true, H * kValue, W, xq);
      tap("v_plain", values);
      tap("gate", gate);
      for (size_t i = 0; i < values.size(); ++i) values[i] *= sigmoid(gate[i]);
      tap("v", values);
      const std::vector<double> out =
          product(w(p + "self_attn.o_proj.weight"), true, W, H * kValue, quantize(values, 0, H * kValue));
      tap("attn_out", out);
      const std::vector<double> on = norm(out, 0, W, f32(p + "self_attn.post_proj_norm.weight"), eps);
      std::vector<double> mid(static_cast<size_t>(W));
      for (int i = 0; i < W; ++i) mid[size_t(i)] = h[size_t(j)][size_t(i)] + on[size_t(i)];
      const Q8 mq = quantize(norm(mid, 0, W, f32(p + "post_attention_layernorm.weight"), eps), 0, W);
      const std::vector<double> g = product(w(p + "mlp.gate_proj.weight"), true, F, W, mq);
      const std::vector<double> u = product(w(p + "mlp.up_proj.weight"), true, F, W, mq);
      std::vector<double> act(static_cast<size_t>(F));
      for (int i = 0; i < F; ++i) act[size_t(i)] = g[size_t(i)] * sigmoid(g[size_t(i)]) * u[size_t(i)];
      const std::vector<double> down = product(w(p + "mlp.down_proj.weight"), true, W, F, quantize(act, 0, F));
      tap("mid", mid);
      tap("ffn_out", down);
      for (int i = 0; i < W; ++i) mid[size_t(i)] += down[size_t(i)];
      xs[size_t(j)].clear();
      h[size_t(j)] = std::move(mid);
    }
  }
  std::vector<double> z;
  for (int j = 0; j < n; ++j) {
    const std::vector<double> r = norm(h[size_t(j)], 0, W, f32("final_norm.weight"), eps);
    z.insert(z.end(), r.begin(), r.end());
  }
  return z;
}

DflyReference::Step DflyReference::position(const std::vector<double>& z_row, const std::vector<float>& token_emb,
                                            const uint8_t* lm_head, int head_rows) const {
  using namespace dfly_math;
  const int W = s_.width, C = s_.correction;
  std::vector<double> cat = norm(z_row, 0, W, f32("hidden_correction.hidden_norm.weight"), s_.eps);
  const std::vector<double> en = norm(widen(token_emb), 0, W, f32("hidden_correction.embed_norm.weight"), s_.eps);
  cat.insert(cat.end(), en.begin(), en.end());
  const Q8 cq = quantize(cat, 0, 2 * W);
  const std::vector<double> g = product(w("hidden_correction.gate_proj.weight"), false, C, 2 * W, cq);
  const std::vector<double> u = product(w("hidden_correction.up_proj.weight"), false, C, 2 * W, cq);
  std::vector<double> act(static_cast<size_t>(C));
  for (int i = 0; i < C; ++i) act[size_t(i)] = g[size_t(i)] * sigmoid(g[size_t(i)]) * u[size_t(i)];
  const std::vector<double> down = product(w("hidden_correction.down_proj.weight"), false, W, C, quantize(act, 0, C));
  std::vector<double> corrected(static_cast<size_t>(W));
  for (int i = 0; i < W; ++i) corrected[size_t(i)] = z_row[size_t(i)] + down[size_t(i)];
  const std::vector<double> cw = f32("confidence_head.proj.weight");
  double conf = f32("confidence_head.proj.bias")[0];
  for (int i = 0; i < W; ++i) conf += cw[size_t(i)] * corrected[size_t(i)];
  Step out;
  out.score = sigmoid(conf);
  std::vector<uint8_t> head(lm_head, lm_head + static_cast<size_t>(head_rows) * (W / 32) * 34);
  const std::vector<double> logits = product(head, false, head_rows, W, quantize(corrected, 0, W));
  double best = -std::numeric_limits<double>::infinity(), second = best;
  for (int r = 0; r < head_rows; ++r) {
    if (logits[size_t(r)] > best) {
      second = best;
      best = logits[size_t(r)];
      out.token = r;
    } else if (logits[size_t(r)] > second) {
      second = logits[size_t(r)];
    }
  }
  out.margin = best - second;
  return out;
}

}  // namespace trevik::test
