// A plain CPU model of the DFlash 2 block drafter, in double: commits of captured hidden rows
// into a session's context rings and the draft of one block (anchor and mask rows) through the
// draft layers, the final norm, a Q8_0 head and the candidate selector's greedy path. It models
// the engine's roundings where they are fixed: BF16 product inputs, FP16 ring cells, FP16
// queries and attention weights, the q8_1 activations of the head.
//
// Each BF16 rounding of a draft (and each FP16 rounding of its block keys and values, queries
// and attention weights) is a decision between two neighbouring codes. The engine sums in float
// where the model sums in double (and its window products sum the rows past the fourth in
// another order than the first four), so an input within float error of the midpoint between
// two codes may round the other way there. A draft notes such decisions (`near`), and
// `draft_as` follows the engine through them: it turns a few of them, one at a time, to the
// other code until the model's draft lies near the engine's. With the engine's side of a commit
// or a draft (the drafter's captures of its rounded rows: side_steps, side_queries, side_cells,
// head_side) the model takes the engine's code of each such value within a window of its own
// instead, and only the roundings no capture holds remain near decisions.
#pragma once

#include <cuda_fp16.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "device_vector.h"

namespace trevik::testing_support {

struct Dflash2ModelLayer {
  // Matrices row-major, rows x columns (columns = input width).
  std::vector<float> q, k, v, o, gate, up, down, conv_a, conv_m;
  std::vector<float> in_norm, post_norm, q_norm, k_norm, base_a, base_m;
};

struct Dflash2Model {
  int64_t E = 0, T = 0, V = 0, block = 0, heads = 0, kv_heads = 0, hd = 128, ff = 0, group = 0, rank = 0, top_k = 0,
          window = 0, ring = 0;
  int32_t mask = 0;
  bool causal = false;
  double eps = 1e-6, theta = 10000.0;
  std::vector<float> fc, hidden_norm, final_norm, selector, pred, succ;
  std::vector<float> embed, head;  // V x E each, the values of the target's tables
  // The head reads BF16 rows against int8 rows (else q8_1 activations against Q8_0 rows).
  bool int8_head = false;
  // The ids the head screens (all when empty).
  std::vector<int32_t> allowed;
  std::vector<Dflash2ModelLayer> layers;

  // One session's rings: per layer ring x kvw keys and values.
  struct Rings {
    std::vector<std::vector<double>> k, v;
  };
  Rings empty_rings() const {
    Rings r;
    r.k.assign(layers.size(), std::vector<double>(static_cast<size_t>(ring * kvw()), 0.0));
    r.v = r.k;
    return r;
  }
  int64_t kvw() const { return kv_heads * hd; }
  int64_t qw() const { return heads * hd; }
  int64_t L() const { return E * T; }

  static double bf(double x) { return bf16_value(bf16_rn(static_cast<float>(x))); }

  // A rounding decision of the last draft: its place in the draft's order of decisions and
  // the input's distance from the midpoint between its code and the other neighbouring code,
  // relative to the larger of its magnitude and its row's root mean square.
  struct Decision {
    int64_t index = 0;
    double margin = 1;
    double step = 0;  // the distance between the two codes over the same scale
    int64_t row = 0;  // the block row rounded
  };
  // The engine's inputs to a rounding part from the model's by a few units in the 7th digit of a
  // row's magnitude (up to 2e-6 in the window products' rows past the fourth, measured); a
  // decision nearer than this to a midpoint may go either way there.
  static constexpr double kNoise = 2e-5;
  mutable std::vector<Decision> near;
  mutable int64_t decisions = 0;
  mutable int64_t decision_row = 0;  // the block row the draft rounds now
  std::vector<int64_t> turns;        // decisions the next drafts round to the other code

  // The engine's side of a draft's BF16 rows: per layer the six rows its products read (the
  // input norm's, the attention convolution's, the attention output, the post-attention norm's,
  // the MLP convolution's, the SwiGLU rows; block x width BF16 codes each, the drafter's capture
  // of them), null: none. With it each such value is the engine's code where the model's value
  // lies within kSideWindow of the values that round to that code (the distance over the larger
  // of the value and its row's root mean square, as a decision's margin): the other neighbour
  // from near their midpoint, or for a value small against its row (a sum that cancels) any
  // code a float error of the row's size reaches. Values within the window of a midpoint take
  // the engine's code either way and are no near decisions then. Counted: `side_met` values near
  // a midpoint or off the model's code, `side_taken` those taken off the model's code,
  // `side_apart` those the engine rounds off it from outside the window (a fault, never a
  // tie), `side_widest` the widest distance taken. The window is some hundred float roundings
  // of a row's size: the engine's rows come out of float sums of up to 4,096 products.
  static constexpr double kSideWindow = 1e-5;
  const std::vector<std::vector<uint16_t>>* side_steps = nullptr;
  mutable int64_t side_met = 0, side_taken = 0, side_apart = 0;
  mutable double side_widest = 0;
  mutable size_t side_layer = 0;

  // The engine's codes of the current block row of step k (0 .. 5) of the current layer, null
  // where none is captured.
  const uint16_t* side_row(size_t k, int64_t width) const {
    if (side_steps == nullptr) return nullptr;
    const size_t at = 6 * side_layer + k;
    if (at >= side_steps->size() || (*side_steps)[at].size() != static_cast<size_t>(block * width)) return nullptr;
    return (*side_steps)[at].data() + decision_row * width;
  }

  // The engine's side of the attention's FP16 roundings: per layer the block's queries as the
  // attention reads them (block x qw floats) and its FP16 key then value cells (block x kvw
  // codes each), null: none; taken as the BF16 rows' side.
  const std::vector<std::vector<float>>* side_queries = nullptr;
  const std::vector<std::vector<uint16_t>>* side_cells = nullptr;
  // The engine's key (plane 0) or value (plane 1) codes of block row t, null where none.
  const uint16_t* side_cell(int plane, int64_t t) const {
    if (side_cells == nullptr || side_layer >= side_cells->size() ||
        (*side_cells)[side_layer].size() != static_cast<size_t>(2 * block * kvw()))
      return nullptr;
    return (*side_cells)[side_layer].data() + (plane * block + t) * kvw();
  }
  // The engine's FP16 codes of block row t's query head h scaled by c (empty where none).
  std::vector<uint16_t> side_query(int64_t t, int64_t h, float c) const {
    std::vector<uint16_t> codes;
    if (side_queries == nullptr || side_layer >= side_queries->size() ||
        (*side_queries)[side_layer].size() != static_cast<size_t>(block * qw()))
      return codes;
    const float* q = (*side_queries)[side_layer].data() + t * qw() + h * hd;
    for (int64_t i = 0; i < hd; ++i) {
      const __half v = __float2half_rn(q[i] * c);
      uint16_t bits;
      std::memcpy(&bits, &v, 2);
      codes.push_back(bits);
    }
    return codes;
  }

  // The BF16 (or FP16) rows of a draft, each value a decision; `engine` the engine's BF16 codes
  // of the same values (null: none).
  std::vector<double> bf_draft(std::vector<double> x, bool half = false, const uint16_t* engine = nullptr) const {
    double ss = 0;
    for (double v : x) ss += v * v;
    const double rms = x.empty() ? 0.0 : std::sqrt(ss / static_cast<double>(x.size()));
    const auto value = [half](uint16_t code) {
      if (!half) return static_cast<double>(bf16_value(code));
      __half h;
      std::memcpy(&h, &code, 2);
      return static_cast<double>(__half2float(h));
    };
    for (double& v : x) {
      const int64_t at = decisions++;
      const float f = static_cast<float>(v);
      uint16_t code = 0;
      if (half) {
        const __half h = __float2half_rn(f);
        std::memcpy(&code, &h, 2);
      } else {
        code = bf16_rn(f);
      }
      const double r = value(code);
      if (r == f || !std::isfinite(r)) {
        v = r;
        continue;
      }
      // The neighbouring code on the input's other side: one step away from zero when the input
      // lies beyond the code in magnitude, one step towards zero otherwise.
      const bool beyond = std::fabs(static_cast<double>(f)) > std::fabs(r);
      const uint16_t other_code = static_cast<uint16_t>(beyond ? code + 1 : code - 1);
      const double other = (code & 0x7fffu) == 0 && !beyond ? -r : value(other_code);
      const double scale = std::max(std::fabs(v), rms);
      const double margin = scale > 0 ? std::fabs(v - 0.5 * (r + other)) / scale : 1.0;
      if (engine != nullptr) {
        // The engine's code is taken where the model's value lies within the window of the
        // values that round to it: the other neighbour from near the midpoint, or for a value
        // small against its row any code a float error of the row's size reaches.
        const uint16_t e_code = engine[&v - x.data()];
        const double e = value(e_code);
        if (margin < kSideWindow || e != r) ++side_met;
        if (e != r) {
          const double down = (e_code & 0x7fffu) == 0 ? -e : value(static_cast<uint16_t>(e_code - 1));
          const double up = value(static_cast<uint16_t>(e_code + 1));
          const double lo = std::min(0.5 * (e + down), 0.5 * (e + up)), hi = std::max(0.5 * (e + down), 0.5 * (e + up));
          const double off = scale > 0 ? std::max({0.0, lo - v, v - hi}) / scale : 1.0;
          if (off < kSideWindow) {
            ++side_taken;
            side_widest = std::max(side_widest, off);
          } else {
            ++side_apart;
          }
          v = off < kSideWindow ? e : r;
          continue;
        }
        if (margin < kSideWindow) {
          v = r;
          continue;
        }
      }
      if (margin < kNoise) near.push_back({at, margin, std::fabs(other - r) / scale, decision_row});
      v = std::find(turns.begin(), turns.end(), at) != turns.end() ? other : r;
    }
    return x;
  }
  static double f16(double x) { return static_cast<double>(__half2float(__float2half_rn(static_cast<float>(x)))); }

  // y = W x for a rows x cols matrix.
  static std::vector<double> mul(const std::vector<float>& w, int64_t rows, int64_t cols, const std::vector<double>& x) {
    std::vector<double> y(static_cast<size_t>(rows));
    for (int64_t r = 0; r < rows; ++r) {
      double s = 0;
      for (int64_t c = 0; c < cols; ++c) s += static_cast<double>(w[static_cast<size_t>(r * cols + c)]) * x[static_cast<size_t>(c)];
      y[static_cast<size_t>(r)] = s;
    }
    return y;
  }
  static std::vector<double> bf_rows(std::vector<double> x) {
    for (double& v : x) v = bf(v);
    return x;
  }
  std::vector<double> norm(const std::vector<double>& x, const std::vector<float>& w, int64_t off, int64_t n) const {
    double ss = 0;
    for (int64_t i = 0; i < n; ++i) ss += x[static_cast<size_t>(off + i)] * x[static_cast<size_t>(off + i)];
    const double s = 1.0 / std::sqrt(ss / static_cast<double>(n) + eps);
    std::vector<double> y(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) y[static_cast<size_t>(i)] = x[static_cast<size_t>(off + i)] * s * w[static_cast<size_t>(i)];
    return y;
  }
  // Per-head RMS norm and rotation (halves rotated against each other) at position p.
  std::vector<double> head_prep(const std::vector<double>& x, int64_t n_heads, const std::vector<float>& w, int64_t p) const {
    std::vector<double> y(x.size());
    const int64_t half = hd / 2;
    for (int64_t h = 0; h < n_heads; ++h) {
      const std::vector<double> n = norm(x, w, h * hd, hd);
      for (int64_t i = 0; i < hd; ++i) {
        const int64_t j = i % half;
        const double a = static_cast<double>(p) * std::pow(theta, -2.0 * static_cast<double>(j) / static_cast<double>(hd));
        const double c = std::cos(a), s = std::sin(a);
        y[static_cast<size_t>(h * hd + i)] = i < half ? n[static_cast<size_t>(i)] * c - s * n[static_cast<size_t>(i + half)]
                                                      : n[static_cast<size_t>(i)] * c + s * n[static_cast<size_t>(i - half)];
      }
    }
    return y;
  }
  // The two-tap dynamic convolution of the block's rows: taps from kernels[t][from .. from+2G)
  // and base[from_base ..].
  std::vector<std::vector<double>> conv(const std::vector<std::vector<double>>& x,
                                        const std::vector<std::vector<double>>& kern, int64_t from,
                                        const std::vector<float>& base, int64_t from_base) const {
    const int64_t G = E / group;
    std::vector<std::vector<double>> y(x.size(), std::vector<double>(static_cast<size_t>(E)));
    for (size_t t = 0; t < x.size(); ++t)
      for (int64_t c = 0; c < E; ++c) {
        const int64_t g = c / group;
        double v = (base[static_cast<size_t>(from_base + c)] + kern[t][static_cast<size_t>(from + g)]) * x[t][static_cast<size_t>(c)];
        if (t > 0)
          v += (base[static_cast<size_t>(from_base + E + c)] + kern[t][static_cast<size_t>(from + G + g)]) *
               x[t - 1][static_cast<size_t>(c)];
        y[t][static_cast<size_t>(c)] = v;
      }
    return y;
  }

  // Commits rows (L floats each) at positions first .. into the rings. With the engine's side of
  // the commit (its BF16 normed rows, rows x E, and per layer its FP16 key then value cells,
  // rows x kvw each; the drafter's capture) those codes are the engine's where near, as a
  // draft's (bf_draft; the side counts count them).
  void commit(Rings& r, const std::vector<std::vector<float>>& hidden, int64_t first,
              const std::vector<uint16_t>* normed = nullptr,
              const std::vector<std::vector<uint16_t>>* cells = nullptr) const {
    const auto rows = static_cast<int64_t>(hidden.size());
    for (size_t i = 0; i < hidden.size(); ++i) {
      std::vector<double> h(hidden[i].begin(), hidden[i].end());
      const std::vector<double> f = mul(fc, E, L(), bf_rows(h));
      const bool own = normed != nullptr && normed->size() == static_cast<size_t>(rows * E);
      const std::vector<double> n =
          own ? bf_draft(norm(f, hidden_norm, 0, E), false, normed->data() + i * E) : bf_rows(norm(f, hidden_norm, 0, E));
      const int64_t p = first + static_cast<int64_t>(i);
      for (size_t l = 0; l < layers.size(); ++l) {
        std::vector<double> k = head_prep(mul(layers[l].k, kvw(), E, n), kv_heads, layers[l].k_norm, p);
        std::vector<double> v = mul(layers[l].v, kvw(), E, n);
        if (cells != nullptr && l < cells->size() && (*cells)[l].size() == static_cast<size_t>(2 * rows * kvw())) {
          k = bf_draft(k, true, (*cells)[l].data() + i * kvw());
          v = bf_draft(v, true, (*cells)[l].data() + (rows + static_cast<int64_t>(i)) * kvw());
        }
        const int64_t cell = p % ring;
        for (int64_t c = 0; c < kvw(); ++c) {
          r.k[l][static_cast<size_t>(cell * kvw() + c)] = f16(k[static_cast<size_t>(c)]);
          r.v[l][static_cast<size_t>(cell * kvw() + c)] = f16(v[static_cast<size_t>(c)]);
        }
      }
    }
  }

  struct Draft {
    std::vector<int32_t> ids;
    std::vector<double> probs;
    std::vector<double> margins;  // per step, best score minus the runner-up
    std::vector<std::vector<double>> logits;  // per step, the head's logits (V values)
    std::vector<std::vector<double>> normed;  // per step, the row after the final norm (E values)
  };

  // The engine's side of the head's q8_1 activations: the engine's final-normed rows of the next
  // draft (block - 1 rows of E floats; null: none). With it, each block scale and each code of
  // a drafted row is the engine's where the model's own value lies within kHeadSide of the
  // midpoint between the two (a scale's distance over the scale, a code's in units of its
  // block's largest code): the engine's rows come out of float sums over the same roundings,
  // some 1e-6 of a row's size from the model's double ones. `head_met` counts the codes and
  // scales the engine's row puts off the model's, `head_taken` those taken, `head_apart` those
  // the engine rounds the other way from farther than the window (a fault, never a tie),
  // `head_widest` the widest margin of a taken one. The int8 head's and the selector's BF16 rows
  // are the BF16 codes of the same engine rows, taken as a draft's BF16 rows (the side counts).
  static constexpr double kHeadSide = 1e-5;
  const std::vector<float>* head_side = nullptr;
  mutable int64_t head_met = 0, head_taken = 0, head_apart = 0;
  mutable double head_widest = 0;
  // The q8_1 rounding of a row of E values in blocks of 32 (d = amax / 127 kept in FP16, codes
  // rounded half away from zero), with the engine's row `engine` (null: none) taken where near.
  std::vector<double> q8_1(const std::vector<double>& n, const float* engine) const {
    std::vector<double> xq(n.size());
    for (size_t b = 0; b < n.size(); b += 32) {
      float amax = 0, amax_e = 0;
      for (size_t i = 0; i < 32; ++i) {
        amax = std::max(amax, std::fabs(static_cast<float>(n[b + i])));
        if (engine != nullptr) amax_e = std::max(amax_e, std::fabs(engine[b + i]));
      }
      const float dq = amax / 127.0f, dq_e = amax_e / 127.0f;
      double d16 = f16(dq);
      if (engine != nullptr && f16(dq_e) != d16) {
        // The fp16 midpoint between the model's scale and the engine's.
        const double mid = 0.5 * (d16 + f16(dq_e)), margin = std::fabs(static_cast<double>(dq) - mid) / dq;
        ++head_met;
        if (margin < kHeadSide) {
          ++head_taken;
          head_widest = std::max(head_widest, margin);
          d16 = f16(dq_e);
        } else {
          ++head_apart;
        }
      }
      const auto code_of = [](float v, float d) {
        return d == 0 ? 0.0 : std::trunc(static_cast<double>(v / d) + (v < 0 ? -0.5 : 0.5));
      };
      for (size_t i = 0; i < 32; ++i) {
        const float v = static_cast<float>(n[b + i]);
        double code = code_of(v, dq);
        if (engine != nullptr) {
          const double other = code_of(engine[b + i], dq_e);
          if (other != code) {
            const double x = dq == 0 ? 0.0 : static_cast<double>(v) / dq;
            const double margin = std::fabs(x - 0.5 * (code + other)) / 127.0;
            ++head_met;
            if (std::fabs(other - code) == 1 && margin < kHeadSide) {
              ++head_taken;
              head_widest = std::max(head_widest, margin);
              code = other;
            } else {
              ++head_apart;
            }
          }
        }
        xq[b + i] = code * d16;
      }
    }
    return xq;
  }

  // The block draft after `anchor` at `position`; the block's keys and values land in the rings.
  Draft draft(Rings& r, int32_t anchor, int64_t position) const {
    decisions = 0;
    near.clear();
    const int64_t B = block, G = E / group;
    std::vector<std::vector<double>> x(static_cast<size_t>(B));
    for (int64_t t = 0; t < B; ++t) {
      const int32_t id = t == 0 ? anchor : mask;
      x[static_cast<size_t>(t)].assign(embed.begin() + id * E, embed.begin() + (id + 1) * E);
    }
    using Rows = std::vector<std::vector<double>>;
    auto map = [&](const Rows& in, auto f) {
      Rows out;
      for (size_t t = 0; t < in.size(); ++t) {
        decision_row = static_cast<int64_t>(t);
        out.push_back(f(in[t]));
      }
      return out;
    };
    for (size_t l = 0; l < layers.size(); ++l) {
      const Dflash2ModelLayer& y = layers[l];
      side_layer = l;
      const Rows n = map(x, [&](const std::vector<double>& row) { return norm(row, y.in_norm, 0, E); });
      const Rows kern =
          map(n, [&](const std::vector<double>& row) { return mul(y.conv_a, 4 * G, E, bf_draft(row, false, side_row(0, E))); });
      const Rows c =
          map(conv(n, kern, 0, y.base_a, 0), [&](const std::vector<double>& row) { return bf_draft(row, false, side_row(1, E)); });
      Rows q(static_cast<size_t>(B));
      for (int64_t t = 0; t < B; ++t) {
        const auto& ct = c[static_cast<size_t>(t)];
        const int64_t p = position + t;
        q[static_cast<size_t>(t)] = head_prep(mul(y.q, qw(), E, ct), heads, y.q_norm, p);
        decision_row = t;
        const std::vector<double> k =
            bf_draft(head_prep(mul(y.k, kvw(), E, ct), kv_heads, y.k_norm, p), true, side_cell(0, t));
        const std::vector<double> v = bf_draft(mul(y.v, kvw(), E, ct), true, side_cell(1, t));
        for (int64_t i = 0; i < kvw(); ++i) {
          r.k[l][static_cast<size_t>((p % ring) * kvw() + i)] = k[static_cast<size_t>(i)];
          r.v[l][static_cast<size_t>((p % ring) * kvw() + i)] = v[static_cast<size_t>(i)];
        }
      }
      Rows att(static_cast<size_t>(B), std::vector<double>(static_cast<size_t>(qw())));
      for (int64_t t = 0; t < B; ++t) {
        const int64_t p = position + t;
        const int64_t lo = std::max<int64_t>(0, p - window + 1), hi = causal ? p + 1 : position + B;
        for (int64_t h = 0; h < heads; ++h) {
          const int64_t kh = h / (heads / kv_heads);
          // Scores in base 2 from FP16 queries scaled by log2(e) / sqrt(hd); FP16 weights in
          // the sum of values, the float weights in the denominator.
          const float c = 1.4426950f / std::sqrt(static_cast<float>(hd));
          decision_row = t;
          std::vector<double> qh(static_cast<size_t>(hd));
          for (int64_t i = 0; i < hd; ++i)
            qh[static_cast<size_t>(i)] = q[static_cast<size_t>(t)][static_cast<size_t>(h * hd + i)] * c;
          const std::vector<uint16_t> q_side = side_query(t, h, c);
          qh = bf_draft(qh, true, q_side.empty() ? nullptr : q_side.data());
          std::vector<double> s;
          for (int64_t at = lo; at < hi; ++at) {
            double d = 0;
            for (int64_t i = 0; i < hd; ++i)
              d +=
                  qh[static_cast<size_t>(i)] * r.k[l][static_cast<size_t>((at % ring) * kvw() + kh * hd + i)];
            s.push_back(d);
          }
          // The attention reads its keys in blocks of 32 positions, each block its own split
          // (while the window spans at most 64 blocks): a key's FP16 weight is taken against its
          // block's largest score, then carried to the row's largest in float.
          const double m = *std::max_element(s.begin(), s.end());
          std::vector<double> top(s.size()), e(s.size());
          for (int64_t at = lo; at < hi; ++at) {
            double mb = -1e300;
            for (int64_t b = std::max(lo, at / 32 * 32); b < std::min(hi, at / 32 * 32 + 32); ++b)
              mb = std::max(mb, s[static_cast<size_t>(b - lo)]);
            top[static_cast<size_t>(at - lo)] = mb;
            e[static_cast<size_t>(at - lo)] = std::exp2(s[static_cast<size_t>(at - lo)] - mb);
          }
          double sum = 0;
          for (const double x : s) sum += std::exp2(x - m);
          const std::vector<double> w = bf_draft(e, true);
          for (int64_t at = lo; at < hi; ++at)
            for (int64_t i = 0; i < hd; ++i)
              att[static_cast<size_t>(t)][static_cast<size_t>(h * hd + i)] +=
                  w[static_cast<size_t>(at - lo)] * std::exp2(top[static_cast<size_t>(at - lo)] - m) / sum *
                  r.v[l][static_cast<size_t>((at % ring) * kvw() + kh * hd + i)];
        }
      }
      const Rows o =
          map(att, [&](const std::vector<double>& row) { return mul(y.o, E, qw(), bf_draft(row, false, side_row(2, qw()))); });
      const Rows ao = conv(o, kern, 2 * G, y.base_a, 2 * E);
      for (int64_t t = 0; t < B; ++t)
        for (int64_t i = 0; i < E; ++i) x[static_cast<size_t>(t)][static_cast<size_t>(i)] += ao[static_cast<size_t>(t)][static_cast<size_t>(i)];
      const Rows n2 = map(x, [&](const std::vector<double>& row) { return norm(row, y.post_norm, 0, E); });
      const Rows kern2 =
          map(n2, [&](const std::vector<double>& row) { return mul(y.conv_m, 4 * G, E, bf_draft(row, false, side_row(3, E))); });
      const Rows c2 =
          map(conv(n2, kern2, 0, y.base_m, 0), [&](const std::vector<double>& row) { return bf_draft(row, false, side_row(4, E)); });
      const Rows d = map(c2, [&](const std::vector<double>& row) {
        const std::vector<double> g = mul(y.gate, ff, E, row), u = mul(y.up, ff, E, row);
        std::vector<double> a(static_cast<size_t>(ff));
        for (int64_t i = 0; i < ff; ++i)
          a[static_cast<size_t>(i)] = g[static_cast<size_t>(i)] /
                                      (1.0 + std::exp(-g[static_cast<size_t>(i)])) *
                                      u[static_cast<size_t>(i)];
        return mul(y.down, E, ff, bf_draft(a, false, side_row(5, ff)));
      });
      const Rows dc = conv(d, kern2, 2 * G, y.base_m, 2 * E);
      for (int64_t t = 0; t < B; ++t)
        for (int64_t i = 0; i < E; ++i) x[static_cast<size_t>(t)][static_cast<size_t>(i)] += dc[static_cast<size_t>(t)][static_cast<size_t>(i)];
    }
    Draft out;
    int32_t prev = anchor;
    for (int64_t s = 1; s < B; ++s) {
      decision_row = s;
      const std::vector<double> n = norm(x[static_cast<size_t>(s)], final_norm, 0, E);
      // The head reads q8_1 activations: per 32 values d = amax / 127 (kept in FP16), codes
      // rounded half away from zero; the int8 head reads BF16 rows.
      const float* engine = head_side != nullptr && head_side->size() == static_cast<size_t>((B - 1) * E)
                                ? head_side->data() + (s - 1) * E
                                : nullptr;
      // The int8 head and the selector read the BF16 codes of the engine's final-normed rows.
      std::vector<uint16_t> packed;
      if (engine != nullptr)
        for (int64_t i = 0; i < E; ++i) packed.push_back(bf16_rn(engine[i]));
      const uint16_t* packed_side = packed.empty() ? nullptr : packed.data();
      const std::vector<double> xq = int8_head ? bf_draft(n, false, packed_side) : q8_1(n, engine);
      const std::vector<double> logits = mul(head, V, E, xq);
      out.logits.push_back(logits);
      out.normed.push_back(n);
      const double m = *std::max_element(logits.begin(), logits.end());
      double sum = 0;
      for (double z : logits) sum += std::exp(z - m);
      const double lse = m + std::log(sum);
      // Scores differ from log-probabilities by one constant a row, which no choice or
      // probability of the path sees.
      std::vector<int32_t> order = allowed;
      if (order.empty())
        for (int32_t i = 0; i < V; ++i) order.push_back(i);
      std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return logits[static_cast<size_t>(a)] > logits[static_cast<size_t>(b)]; });
      const std::vector<double> h = mul(selector, rank, E, bf_draft(n, false, packed_side));
      std::vector<double> score(static_cast<size_t>(top_k));
      for (int64_t j = 0; j < top_k; ++j) {
        const int32_t to = order[static_cast<size_t>(j)];
        double pair = 0;
        for (int64_t q = 0; q < rank; ++q)
          pair += static_cast<double>(pred[static_cast<size_t>(prev * rank + q)]) * h[static_cast<size_t>(q)] *
                  static_cast<double>(succ[static_cast<size_t>(to * rank + q)]);
        score[static_cast<size_t>(j)] = logits[static_cast<size_t>(to)] - lse + pair;
      }
      const auto best = std::max_element(score.begin(), score.end()) - score.begin();
      double runner = -1e300, z = 0;
      for (int64_t j = 0; j < top_k; ++j) {
        if (j != best) runner = std::max(runner, score[static_cast<size_t>(j)]);
        z += std::exp(score[static_cast<size_t>(j)] - score[static_cast<size_t>(best)]);
      }
      prev = order[static_cast<size_t>(best)];
      out.ids.push_back(prev);
      out.probs.push_back(1.0 / z);
      out.margins.push_back(score[static_cast<size_t>(best)] - runner);
    }
    return out;
  }

  // How far a model draft lies from the engine's: each differing id counts 1, plus the largest
  // difference of a probability.
  static double distance(const Draft& m, const int32_t* ids, const float* probs) {
    double d = 0, worst = 0;
    for (size_t i = 0; i < m.ids.size(); ++i) {
      d += m.ids[i] != ids[i] ? 1.0 : 0.0;
      worst = std::max(worst, std::fabs(m.probs[i] - static_cast<double>(probs[i])));
    }
    return d + worst;
  }

  // The block draft as the engine made it (its ids and probabilities): the model's draft, and
  // while it lies further than `tol` from the engine's, the same draft again with one more of its
  // near decisions turned to the other code, at most `max_turns`. Each turn tries the near
  // decisions of the first block row that differs first (a row reads the rows before it and
  // those of its attention, so the decision that moved it most likely lies in it), nearest to a
  // midpoint first (`largest_step`: the one that moves its value most first), inputs exactly on a
  // midpoint last (where the model's input is exact, the engine's float sum mostly is too), and
  // takes the first that brings the draft within `tol` or halves its distance, else the best of
  // the first `max_tries`. `r` gets the rings of the draft returned; `turned` the count of turns.
  Draft draft_as(Rings& r, int32_t anchor, int64_t position, const int32_t* ids, const float* probs,
                 double tol, int* turned = nullptr, int max_turns = 2, bool largest_step = false,
                 size_t max_tries = 64) {
    turns.clear();
    Rings best_rings = r;
    Draft best = draft(best_rings, anchor, position);
    double best_d = distance(best, ids, probs);
    while (best_d > tol && static_cast<int>(turns.size()) < max_turns) {
      int64_t first = 1;
      while (static_cast<size_t>(first) < best.ids.size() + 1 &&
             best.ids[static_cast<size_t>(first - 1)] == ids[first - 1] &&
             std::fabs(best.probs[static_cast<size_t>(first - 1)] - static_cast<double>(probs[first - 1])) <=
                 tol)
        ++first;
      std::vector<Decision> candidates = near;
      std::stable_sort(candidates.begin(), candidates.end(), [&](const Decision& a, const Decision& b) {
        if ((a.row == first) != (b.row == first)) return a.row == first;
        if ((a.margin == 0) != (b.margin == 0)) return b.margin == 0;
        return largest_step ? a.step > b.step : a.margin < b.margin;
      });
      if (candidates.size() > max_tries) candidates.resize(max_tries);
      const std::vector<int64_t> kept = turns;
      int64_t pick = -1;
      double pick_d = best_d;
      for (const Decision& c : candidates) {
        if (std::find(kept.begin(), kept.end(), c.index) != kept.end()) continue;
        turns = kept;
        turns.push_back(c.index);
        Rings trial = r;
        const double d = distance(draft(trial, anchor, position), ids, probs);
        if (d < pick_d) {
          const double before = pick_d;
          pick_d = d;
          pick = c.index;
          if (d <= tol || d < 0.5 * before) break;
        }
      }
      turns = kept;
      if (pick < 0) break;
      turns.push_back(pick);
      best_rings = r;
      best = draft(best_rings, anchor, position);
      best_d = pick_d;
    }
    if (turned) *turned = static_cast<int>(turns.size());
    turns.clear();
    r = best_rings;
    return best;
  }
};

}  // namespace trevik::testing_support
