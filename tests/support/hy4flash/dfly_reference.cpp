// The DFly2 reference block and position step.

#include "tests/support/hy4flash/dfly_reference.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>

#include "tests/support/hy4flash/reference.h"
#include "tests/support/pool_grid/pool_q80.h"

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

using testing_support::half_ulp;

// How far |a| lies from the midpoint of its two neighbours on a grid of spacing `step`, and the
// neighbour that the nearest rounding does not give.
double from_midpoint(double a, double step) {
  const double m = std::fabs(a);
  return std::fabs(m - std::floor(m / step) * step - step / 2);
}
double other_neighbour(double a, double step, double nearest) {
  const double m = std::fabs(a), below = std::floor(m / step) * step;
  return std::copysign(std::fabs(nearest) == below ? below + step : below, a);
}

// The half-way roundings a block meets (an 8-bit code, a half scale or a half block sum), and the
// sides taken at them. Each quantization of a row is a site, numbered in the order the row's
// forward runs them, so that a side taken names the same rounding in every run of the row.
struct Rounding {
  enum Kind { kCode = 0, kScale = 1, kSum = 2 };
  using Key = std::tuple<int, int, int>;     // site, value or block index, kind
  std::map<Key, double> taken;               // the other side, where the engine's row is nearer it
  std::vector<std::pair<Key, double>> near;  // half-way points met: the side not taken
  int site = 0;
};

// An activation rounded to 8-bit blocks of 32 (d = amax / 127 in float, kept as a half), with
// each block's sum of its unrounded values kept as a half: the Q4_0 products take the codes'
// offset of 8 through that sum. With `r`, the sides r->taken names are used and the half-way
// points met are listed: a code within kCodeWindow code steps of the midpoint of two codes, a
// scale within kScaleWindow of itself of the midpoint of two halves, a sum within kSumWindow of
// the block's absolute sum (the engine adds the 32 floats in a tree of five float additions,
// each a rounding of at most 2^-24 of that; 5e-7 is about eight of them).
struct Q8 {
  std::vector<int> q;
  std::vector<double> d;
  std::vector<double> s;
};
Q8 quantize(const std::vector<double>& x, size_t first, int k, Rounding* r = nullptr) {
  constexpr double kScaleWindow = Hy4Reference::kCodeTieWindow;
  constexpr double kCodeWindow = Hy4Reference::kInputTieWindow;
  constexpr double kSumWindow = 5e-7;
  const int site = r != nullptr ? r->site++ : -1;
  const auto side = [&](int index, int kind, double value) {
    if (r == nullptr) return value;
    const auto it = r->taken.find({site, index, kind});
    return it == r->taken.end() ? value : it->second;
  };
  const auto meet = [&](int index, int kind, double other) {
    if (r != nullptr && r->taken.count({site, index, kind}) == 0)
      r->near.push_back({{site, index, kind}, other});
  };
  Q8 out;
  out.q.assign(static_cast<size_t>(k), 0);
  out.d.assign(static_cast<size_t>(k / 32), 0.0);
  out.s.assign(static_cast<size_t>(k / 32), 0.0);
  for (int b = 0; b < k / 32; ++b) {
    float amax = 0;
    double sum = 0, mass = 0;
    for (int i = 0; i < 32; ++i) {
      const float v = static_cast<float>(x[first + size_t(b * 32 + i)]);
      amax = std::max(amax, std::fabs(v));
      sum += v;
      mass += std::fabs(v);
    }
    out.s[size_t(b)] = round_half(sum);
    if (sum != 0 && from_midpoint(sum, half_ulp(std::fabs(sum))) <= kSumWindow * mass)
      meet(b, Rounding::kSum, other_neighbour(sum, half_ulp(std::fabs(sum)), out.s[size_t(b)]));
    out.s[size_t(b)] = side(b, Rounding::kSum, out.s[size_t(b)]);
    if (amax == 0) continue;
    const float d = amax / 127.0f;
    for (int i = b * 32; i < b * 32 + 32; ++i) {
      const float v = static_cast<float>(x[first + size_t(i)]) / d;
      int q = std::clamp(static_cast<int>(std::round(v)), -127, 127);
      const double low = std::floor(v);
      if (std::fabs(v - low - 0.5) <= kCodeWindow) {
        const int other = q == static_cast<int>(low) ? q + 1 : q - 1;
        if (other >= -127 && other <= 127) meet(i, Rounding::kCode, other);
      }
      out.q[size_t(i)] = static_cast<int>(side(i, Rounding::kCode, q));
    }
    out.d[size_t(b)] = round_half(d);
    if (from_midpoint(d, half_ulp(d)) <= kScaleWindow * d)
      meet(b, Rounding::kScale, other_neighbour(d, half_ulp(d), out.d[size_t(b)]));
    out.d[size_t(b)] = side(b, Rounding::kScale, out.d[size_t(b)]);
  }
  return out;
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
  using Taps = std::map<std::string, std::vector<double>>;
  const int W = s_.width, H = s_.heads, Q = s_.q_rank, F = s_.ffn, n = count + 1;
  const double eps = s_.eps;
  const bool follow = follow_rows != nullptr && s_.layers == 1;
  std::vector<std::vector<double>> h(static_cast<size_t>(n));
  for (int j = 1; j < n; ++j) h[size_t(j)] = widen(mask_emb);
  std::vector<double> z;
  for (int l = 0; l < s_.layers; ++l) {
    const std::string p = std::to_string(l) + ".";
    const std::vector<uint8_t>& kv_b = w(p + "self_attn.kv_b_proj.weight");
    auto kvb = [&](int head, int row, int c) { return bf16_to(u16(kv_b.data() + ((size_t(head) * 448 + row) * 512 + c) * 2)); };
    const std::vector<double> sinks = f32(p + "self_attn.learnable_sink_param");
    std::vector<std::vector<double>> cells = target[size_t(l)];
    const size_t off = cells.size();
    // Row j of this layer over the cells before it: its own cell (appended to `cells`), its
    // output row and, in the last layer, its final-normed row; the half-way roundings met and
    // the cells taken to the engine's side go to `rd` and `cell_ties`.
    struct Row {
      std::vector<double> h, z;
      Taps taps;
      int64_t cell_ties = 0;
    };
    auto run = [&](int j, Rounding& rd, std::vector<std::vector<double>>& cells_in) {
      Row out;
      auto tap = [&](const char* name, const std::vector<double>& v) {
        out.taps[name].insert(out.taps[name].end(), v.begin(), v.end());
      };
      std::vector<double> hj = h[size_t(j)];
      if (l == 0 && j == 0) {
        // Fusion of the anchor with the target's hidden row.
        std::vector<double> cat = norm(widen(anchor_emb), 0, W, f32("mtp_fusion.enorm.weight"), eps);
        const std::vector<double> hn = norm(widen(hidden), 0, W, f32("mtp_fusion.hnorm.weight"), eps);
        cat.insert(cat.end(), hn.begin(), hn.end());
        const std::vector<double> fused =
            product(w("mtp_fusion.eh_proj.weight"), false, W, 2 * W, quantize(cat, 0, 2 * W, &rd));
        tap("fused", fused);
        const std::vector<double> gate = f32("mtp_fusion.gate");
        hj.resize(size_t(W));
        for (int i = 0; i < W; ++i)
          hj[size_t(i)] = anchor_emb[size_t(i)] + gate[size_t(i)] * fused[size_t(i)];
      }
      const std::vector<double> xs = norm(hj, 0, W, f32(p + "input_layernorm.weight"), eps);
      const Q8 xq = quantize(xs, 0, W, &rd);
      const std::vector<double> qa = product(w(p + "self_attn.q_a_proj.weight"), false, Q, W, xq);
      std::vector<double> kva = product(w(p + "self_attn.kv_a_proj_with_mqa.weight"), false, kCell, W, xq);
      const std::vector<double> qn = norm(qa, 0, Q, f32(p + "self_attn.q_a_layernorm.weight"), eps);
      const std::vector<double> q =
          product(w(p + "self_attn.q_b_proj.weight"), false, H * kHeadQ, Q, quantize(qn, 0, Q, &rd));
      tap("qa", qa);
      tap("kv", kva);
      tap("q", q);
      // The block row's own cell: normed latent and rotated key, as F16 (through the FP8 form:
      // E4M3 latent groups of 128 of the BF16 values with power-of-two scales, BF16 keys). Where
      // the engine's cell holds the other neighbour of a value's F16 or BF16 rounding, the value
      // lying within kCellTieWindow of itself of their midpoint, its side is taken.
      std::vector<double> cell = norm(kva, 0, kLatent, f32(p + "self_attn.kv_a_layernorm.weight"), eps);
      rope(&kva[kLatent], p0 + j, s_.theta);
      cell.insert(cell.end(), kva.begin() + kLatent, kva.end());
      const double* engine = follow && follow_cells != nullptr && follow_cells->size() >= size_t(n) * kCell
                                 ? follow_cells->data() + size_t(j) * kCell
                                 : nullptr;
      constexpr double kWindow = Hy4Reference::kCellTieWindow;
      if (fp8) {
        const auto bf16_step = [](double v) {
          int e;
          std::frexp(std::fabs(v), &e);
          return std::ldexp(1.0, e - 8);
        };
        for (int g = 0; g < kLatent / 128; ++g) {
          double amax = 0;
          for (int i = 0; i < 128; ++i)
            amax = std::max(amax, std::fabs(round_bf16(cell[size_t(g * 128 + i)])));
          const double scale = std::exp2(
              std::ceil(std::log2(std::max(static_cast<double>(static_cast<float>(amax) / 448.0f), 1e-4))));
          for (int i = 0; i < 128; ++i) {
            double& v = cell[size_t(g * 128 + i)];
            const double b = round_bf16(v);
            const auto coded = [&](double bf) {
              return round_half(round_e4m3(static_cast<float>(bf) / static_cast<float>(scale)) * scale);
            };
            const double mine = coded(b);
            if (engine != nullptr && engine[g * 128 + i] != mine && v != 0 &&
                from_midpoint(v, bf16_step(v)) <= kWindow * std::fabs(v) &&
                coded(other_neighbour(v, bf16_step(v), b)) == engine[g * 128 + i]) {
              v = engine[g * 128 + i];
              ++out.cell_ties;
            } else {
              v = mine;
            }
          }
        }
        for (int i = kLatent; i < kCell; ++i) {
          double& v = cell[size_t(i)];
          const double b = round_bf16(v);
          if (engine != nullptr && engine[i] != round_half(b) && v != 0 &&
              from_midpoint(v, bf16_step(v)) <= kWindow * std::fabs(v) &&
              round_half(other_neighbour(v, bf16_step(v), b)) == engine[i]) {
            v = engine[i];
            ++out.cell_ties;
          } else {
            v = b;
          }
        }
      }
      for (int i = 0; i < kCell; ++i) {
        double& v = cell[size_t(i)];
        const double mine = round_half(v);
        if (engine != nullptr && !fp8 && engine[i] != mine && v != 0 &&
            from_midpoint(v, half_ulp(std::fabs(v))) <= kWindow * std::fabs(v) &&
            other_neighbour(v, half_ulp(std::fabs(v)), mine) == engine[i]) {
          v = engine[i];
          ++out.cell_ties;
        } else {
          v = mine;
        }
      }
      tap("cell", cell);
      cells_in.resize(off + size_t(j));
      cells_in.push_back(std::move(cell));
      std::vector<double> qr(size_t(H) * kCell, 0.0);
      for (int hd = 0; hd < H; ++hd) {
        for (int c = 0; c < kLatent; ++c) {
          double sum = 0;
          for (int d = 0; d < kNope; ++d) sum += q[size_t(hd * kHeadQ + d)] * kvb(hd, d, c);
          qr[size_t(hd * kCell + c)] = sum;
        }
        std::copy(q.begin() + hd * kHeadQ + kNope, q.begin() + (hd + 1) * kHeadQ, qr.begin() + hd * kCell + kLatent);
        rope(&qr[size_t(hd * kCell + kLatent)], p0 + j, s_.theta);
      }
      tap("q_attn", qr);
      // Row j attends the target cells and block rows 0..j, one sink logit a head.
      std::vector<double> values(size_t(H) * kValue);
      for (int hd = 0; hd < H; ++hd) {
        const double* qh = &qr[size_t(hd * kCell)];
        std::vector<double> score;
        double m = sinks[size_t(hd)];
        for (size_t c = 0; c < cells_in.size(); ++c) {
          double sum = 0;
          for (int i = 0; i < kCell; ++i) sum += qh[i] * cells_in[c][size_t(i)];
          score.push_back(sum * 0.0625);
          m = std::max(m, score.back());
        }
        double total = std::exp(sinks[size_t(hd)] - m);
        std::vector<double> o(kLatent, 0.0);
        for (size_t c = 0; c < score.size(); ++c) {
          const double e = std::exp(score[c] - m);
          total += e;
          for (int i = 0; i < kLatent; ++i) o[size_t(i)] += e * cells_in[c][size_t(i)];
        }
        std::vector<double> ol(o);
        for (double& e : ol) e /= total;
        tap("o_latent", ol);
        for (int vi = 0; vi < kValue; ++vi) {
          double sum = 0;
          for (int i = 0; i < kLatent; ++i) sum += o[size_t(i)] / total * kvb(hd, kNope + vi, i);
          values[size_t(hd * kValue + vi)] = sum;
        }
      }
      const std::vector<double> gate = product(w(p + "self_attn.linear_gate.weight"), true, H * kValue, W, xq);
      tap("v_plain", values);
      tap("gate", gate);
      for (size_t i = 0; i < values.size(); ++i) values[i] *= sigmoid(gate[i]);
      tap("v", values);
      const std::vector<double> attn = product(w(p + "self_attn.o_proj.weight"), true, W, H * kValue,
                                               quantize(values, 0, H * kValue, &rd));
      tap("attn_out", attn);
      const std::vector<double> on = norm(attn, 0, W, f32(p + "self_attn.post_proj_norm.weight"), eps);
      std::vector<double> mid(static_cast<size_t>(W));
      for (int i = 0; i < W; ++i) mid[size_t(i)] = hj[size_t(i)] + on[size_t(i)];
      const Q8 mq = quantize(norm(mid, 0, W, f32(p + "post_attention_layernorm.weight"), eps), 0, W, &rd);
      const std::vector<double> g = product(w(p + "mlp.gate_proj.weight"), true, F, W, mq);
      const std::vector<double> u = product(w(p + "mlp.up_proj.weight"), true, F, W, mq);
      std::vector<double> act(static_cast<size_t>(F));
      for (int i = 0; i < F; ++i) act[size_t(i)] = g[size_t(i)] * sigmoid(g[size_t(i)]) * u[size_t(i)];
      const std::vector<double> down =
          product(w(p + "mlp.down_proj.weight"), true, W, F, quantize(act, 0, F, &rd));
      tap("mid", mid);
      tap("ffn_out", down);
      for (int i = 0; i < W; ++i) mid[size_t(i)] += down[size_t(i)];
      out.h = std::move(mid);
      if (l + 1 == s_.layers) out.z = norm(out.h, 0, W, f32("final_norm.weight"), eps);
      return out;
    };
    for (int j = 0; j < n; ++j) {
      Rounding rd;
      Row row = run(j, rd, cells);
      if (follow) {
        // The half-way roundings of the row taken to the other side best first: each pass
        // tries every one left and keeps the one whose final row then lies nearest the engine's,
        // while that halves the squared distance. One code step, half step or half sum step moves
        // the row by a thousand times the float roundings that part the engine's row from the
        // reference's, so the engine's side stands out (3e-11 of squared distance against 1e-3);
        // a smaller gain, or a first try at a rounding that only fits part of what a tie moved, is
        // passed over. A row within 1e-6 of the engine's in root mean square is settled: any
        // rounding left moves it by less than the tests' bounds see.
        constexpr double kSettled = 1e-12;
        const float* e = follow_rows->data() + size_t(j) * W;
        const auto distance = [&](const Row& r) {
          double d = 0;
          for (int i = 0; i < W; ++i) d += (r.z[size_t(i)] - e[i]) * (r.z[size_t(i)] - e[i]);
          return d;
        };
        double best = distance(row);
        const std::vector<std::pair<Rounding::Key, double>> met = rd.near;
        while (best > W * kSettled) {
          double top = best;
          int pick = -1;
          for (size_t k = 0; k < met.size(); ++k) {
            if (rd.taken.count(met[k].first)) continue;
            Rounding trial;
            trial.taken = rd.taken;
            trial.taken[met[size_t(k)].first] = met[size_t(k)].second;
            const double dt = distance(run(j, trial, cells));
            if (dt < top) {
              top = dt;
              pick = static_cast<int>(k);
            }
          }
          if (pick < 0 || top >= 0.5 * best) break;
          rd.taken[met[size_t(pick)].first] = met[size_t(pick)].second;
          best = top;
          ++rounding_ties;
        }
        if (!rd.taken.empty()) {
          Rounding last;
          last.taken = rd.taken;
          row = run(j, last, cells);
        }
      }
      cell_ties += row.cell_ties;
      if (taps != nullptr)
        for (const auto& [name, v] : row.taps) (*taps)[name].insert((*taps)[name].end(), v.begin(), v.end());
      h[size_t(j)] = std::move(row.h);
      if (!row.z.empty()) z.insert(z.end(), row.z.begin(), row.z.end());
    }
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
      out.second = out.token;
      best = logits[size_t(r)];
      out.token = r;
    } else if (logits[size_t(r)] > second) {
      second = logits[size_t(r)];
      out.second = r;
    }
  }
  out.margin = best - second;
  return out;
}

}  // namespace trevik::test
