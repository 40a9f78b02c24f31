// The arithmetic the plain ernie55 reference passes share (tests/support/ernie55: the forward
// and the drafter): products in double over Q8_0, BF16 and MXFP4 weights, the q8_1 grid of an
// activation row, norms, rotations, hyper-connection mixes, the gated unit and the logit
// transform, each written from the model's formulas.
#pragma once

#include <cuda_fp16.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "kernels/cpu/reference.h"
#include "tests/support/ernie55/rope_model.h"
#include "tests/support/pool_grid/pool_q80.h"

namespace trevik::testing_support::ernie55 {

class RefMath {
 public:
  using Vec = std::vector<double>;

 protected:
  static bool read_at(int fd, uint64_t at, uint64_t n, std::vector<uint8_t>& out) {
    out.resize(static_cast<size_t>(n));
    uint64_t done = 0;
    while (done < n) {
      const ssize_t r =
          ::pread(fd, out.data() + done, static_cast<size_t>(n - done), static_cast<off_t>(at + done));
      if (r <= 0) return false;
      done += static_cast<uint64_t>(r);
    }
    return true;
  }

  static double bf16(const uint8_t* p) {
    uint16_t h;
    std::memcpy(&h, p, 2);
    const uint32_t u = static_cast<uint32_t>(h) << 16;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
  }
  static double half(const uint8_t* p) {
    uint16_t h;
    std::memcpy(&h, p, 2);
    return __half2float(__ushort_as_half(h));
  }
  static double sig(double v) { return 1.0 / (1.0 + std::exp(-v)); }
  // The root mean square of x (0 when empty): the floor of the values a rounding's decision is
  // measured against.
  static double rms_floor(const Vec& x) {
    double ss = 0;
    for (double v : x) ss += v * v;
    return x.empty() ? 0.0 : std::sqrt(ss / static_cast<double>(x.size()));
  }

  // The largest |value| of the 32 float values of x from b on.
  static float block_amax(const Vec& x, size_t b) {
    float amax = 0;
    for (size_t i = b; i < b + 32; ++i) amax = std::max(amax, std::fabs(static_cast<float>(x[i])));
    return amax;
  }

  // A block scale d read back through its 16-bit code: a decision between that code and its
  // other neighbour on d's side (a zero scale is no decision, only counted).
  double half_scale(float d, const char* what) {
    const __half h = __float2half_rn(d);
    const double dh = __half2float(h);
    if (d == 0.0f) {
      ++decisions_;
      return dh;
    }
    const uint16_t bits = __half_as_ushort(h);
    const double up = __half2float(__ushort_as_half(static_cast<uint16_t>(bits + 1)));
    const double down = bits > 0 ? __half2float(__ushort_as_half(static_cast<uint16_t>(bits - 1))) : dh;
    return decide(d, dh, d >= dh ? up : down, d, what);
  }

  // The q8_1 grid of x: per 32 values d = amax / 127, quants rounded half away from zero, read
  // back through the 16-bit d. Each quant and each 16-bit d is a decision between two
  // neighbouring codes (see `Decision`).
  Vec q81(const Vec& x) {
    if (mmq_grid_) return q81_mmq(x);
    Vec y(x.size());
    const double floor = rms_floor(x);
    for (size_t b = 0; b < x.size(); b += 32) {
      const float amax = block_amax(x, b);
      const float d = amax / 127.0f;
      const double dh = half_scale(d, "a q8_1 block scale");
      for (size_t i = b; i < b + 32; ++i) {
        const float q = d == 0.0f ? 0.0f : std::round(static_cast<float>(x[i]) / d);
        double code = std::clamp(q, -127.0f, 127.0f);
        if (d != 0.0f) {
          const double t = x[i] / d;
          const double other = std::clamp(t >= code ? code + 1 : code - 1, -127.0, 127.0);
          code = decide(t * d, code * d, other * d, std::max(std::fabs(x[i]), floor), "a q8_1 code") / d;
        } else {
          ++decisions_;
        }
        y[i] = dh * code;
      }
    }
    return y;
  }

  // The q8_1 grid of the wide products' MMQ blocks for the weight types here (Q8_0, MXFP4): per
  // 32 values a float scale d = 1 / (127 / amax) and quants x times 127 / amax rounded half away
  // from zero; the scale is kept in float, so only the quants are decisions.
  Vec q81_mmq(const Vec& x) {
    Vec y(x.size());
    const double floor = rms_floor(x);
    for (size_t b = 0; b < x.size(); b += 32) {
      const float amax = block_amax(x, b);
      const float inv = amax > 0.0f ? static_cast<float>(127.0 / static_cast<double>(amax)) : 0.0f;
      const double d = amax > 0.0f ? static_cast<float>(1.0 / static_cast<double>(inv)) : 0.0;
      for (size_t i = b; i < b + 32; ++i) {
        if (amax == 0.0f) {
          ++decisions_;
          y[i] = 0;
          continue;
        }
        const double t = x[i] * inv;
        const double code = std::clamp(std::round(t), -127.0, 127.0);
        const double other = std::clamp(t >= code ? code + 1 : code - 1, -127.0, 127.0);
        y[i] = d * decide(t, code, other, std::max(std::fabs(x[i]), floor) * inv, "an MMQ q8_1 code");
      }
    }
    return y;
  }

  // The CPU expert pool's Q8_0 grid of x (its own conversion of the float row, for an expert it
  // computes; `pool_q80`): per 32 values quants x times the float 127 / amax rounded to even, read
  // back through the 16-bit amax / 127. Each quant and each 16-bit scale is a decision.
  Vec q80_pool(const Vec& x) {
    Vec y(x.size());
    const double floor = rms_floor(x);
    const PoolQ80 g = pool_q80(x);
    for (size_t b = 0; b < x.size(); b += 32) {
      const double dh = half_scale(g.d[b / 32], "a pool Q8_0 block scale");
      for (size_t i = b; i < b + 32; ++i) {
        if (g.amax[b / 32] == 0.0f) {
          ++decisions_;
          y[i] = 0;
          continue;
        }
        y[i] = dh * decide(g.at[i], g.q[i], pool_q80_other_code(g, i), std::max(std::fabs(x[i]), floor) * g.id[b / 32],
                           "a pool Q8_0 code");
      }
    }
    return y;
  }

  // x rounded to BF16 (nearest, ties to even) as the wide products' BF16 inputs are; each value
  // is a decision between its two neighbouring BF16 codes.
  Vec bf16_round(const Vec& x) {
    Vec y(x.size());
    const double floor = rms_floor(x);
    const auto value = [](uint32_t hi) {
      const uint32_t u = hi << 16;
      float f;
      std::memcpy(&f, &u, 4);
      return static_cast<double>(f);
    };
    for (size_t i = 0; i < x.size(); ++i) {
      const float f = static_cast<float>(x[i]);
      uint32_t u;
      std::memcpy(&u, &f, 4);
      const uint32_t hi = (u + 0x7FFFu + ((u >> 16) & 1u)) >> 16;
      const double r = value(hi);
      const double other = value(x[i] >= r ? hi + (f >= 0 ? 1 : -1) : hi - (f >= 0 ? 1 : -1));
      y[i] = f == 0.0f ? 0.0 : decide(x[i], r, other, std::max(std::fabs(x[i]), floor), "a BF16 input");
    }
    return y;
  }

  // x rounded to fp16 (nearest, ties to even, clamped to the finite range) as a decision between
  // its two neighbouring codes, noted near within `noise` of their midpoint relative to |x|.
  double f16_decide(double x, double noise, const char* what, double floor = 0) {
    const float f = std::clamp(static_cast<float>(x), -65504.0f, 65504.0f);
    const __half h = __float2half_rn(f);
    const double r = __half2float(h);
    if (f == 0.0f || std::fabs(f) >= 65504.0f) {
      ++decisions_;
      return r;
    }
    const uint16_t bits = __half_as_ushort(h);
    // Magnitude steps: the code one up or down in |value| on x's side of r.
    const bool away = std::fabs(x) >= std::fabs(r);
    const uint16_t mag = bits & 0x7fffu;
    const uint16_t o = static_cast<uint16_t>((bits & 0x8000u) | (away ? mag + 1 : mag > 0 ? mag - 1 : 0));
    return decide(x, r, __half2float(__ushort_as_half(o)), std::max(std::fabs(x), floor), what, noise);
  }

  // The q8_1 grid `q81` makes: the decode windows' column blocks, or with this set the wide
  // products' MMQ blocks (`q81_mmq`).
  bool mmq_grid_ = false;

 public:
  // A rounding decision of the last step: its place in the step's order of decisions, what was
  // rounded, and the input's distance from the midpoint between its code and the other
  // neighbouring one, relative to the larger of its magnitude and its row's root mean square
  // (`step`: the distance between the two codes on the same scale).
  struct Decision {
    int64_t index = 0;
    const char* what = "";
    double margin = 1;
    double step = 0;
  };
  // The engine sums in float where these passes sum in double: its inputs to a rounding part
  // from these by a few units in the 7th digit of a row's magnitude (up to some in the 6th after
  // a few layers); a decision nearer than this to a midpoint may go either way there.
  static constexpr double kNoise = 2e-5;
  // The last step's decisions nearer than `kNoise` to a midpoint.
  const std::vector<Decision>& near() const { return near_; }
  // The next step rounds these decisions (by `index`) to the other code.
  void turn_next(std::vector<int64_t> turns) { turns_ = std::move(turns); }

 protected:
  // A step starts its count of decisions afresh, noting the near ones.
  void start_decisions() {
    noting_ = true;
    decisions_ = 0;
    near_.clear();
  }
  // One decision: x rounds to r; `other` is the neighbouring code on x's other side (r when
  // there is none). `scale` is the magnitude the margin is taken relative to.
  double decide(double x, double r, double other, double scale, const char* what, double noise = kNoise) {
    const int64_t at = decisions_++;
    if (other == r || !(scale > 0)) return r;
    const double margin = std::fabs(x - 0.5 * (r + other)) / scale;
    if (margin < noise && noting_) near_.push_back({at, what, margin, std::fabs(other - r) / scale});
    return std::find(turns_.begin(), turns_.end(), at) != turns_.end() ? other : r;
  }

  int64_t decisions_ = 0;
  bool noting_ = false;  // near decisions are noted (a pass that follows the engine through them)
  std::vector<Decision> near_;
  std::vector<int64_t> turns_;

  // The follow search of both passes: a reading is made again with near decisions turned the
  // other way until one is kept. `read(turns)` reads with the decisions `turns` (by index)
  // turned and leaves `near_` its own near decisions; `done(r)`: reading r needs no search;
  // `better(r, best)`: r is kept over the best reading so far; `order(near, best)` filters and
  // orders a round's candidates (the best reading's near decisions not turned yet), the likeliest
  // first. Each round reads the candidates one turn at a time and keeps the first better one;
  // where no one turn is kept, the pairs of the `kPairsOf` first on the same terms (two near codes
  // may move a row only together), then each of those first with the nearest of the decisions
  // its own reading makes near (a chain: the second is near only once the first is turned). Up
  // to `max_turns` turns kept and `max_trials` readings (`trials` counts them). The reading kept; `turns` and `kept` its turned decisions. `near_`
  // holds the kept reading's own near decisions where the last round kept one.
  static constexpr size_t kPairsOf = 6;
  template <class Read, class Done, class Better, class Order>
  auto follow_search(const Read& read, const Done& done, const Better& better, const Order& order, int max_turns,
                     int max_trials, std::vector<int64_t>& turns, std::vector<Decision>& kept, int& trials) {
    auto best = read(turns);
    while (!done(best) && static_cast<int>(kept.size()) < max_turns && trials < max_trials) {
      std::vector<Decision> near;
      for (const Decision& d : near_)
        if (std::find(turns.begin(), turns.end(), d.index) == turns.end()) near.push_back(d);
      order(near, best);
      decltype(best) found{};
      std::vector<Decision> add;
      const auto trial = [&](std::vector<Decision> ds) {
        ++trials;
        std::vector<int64_t> t = turns;
        for (const Decision& d : ds) t.push_back(d.index);
        auto r = read(t);
        if (!better(r, best)) return false;
        found = std::move(r);
        add = std::move(ds);
        return true;
      };
      for (size_t i = 0; add.empty() && i < near.size() && trials < max_trials; ++i) trial({near[i]});
      for (size_t i = 0; add.empty() && i < near.size() && i < kPairsOf && kept.size() + 2 <= static_cast<size_t>(max_turns);
           ++i)
        for (size_t j = i + 1; add.empty() && j < near.size() && j < kPairsOf && trials < max_trials; ++j)
          trial({near[i], near[j]});
      // A turn may bring another decision near its midpoint that the engine took the other way
      // too (a code whose change moves a later block's largest value onto a scale's midpoint):
      // each of the first candidates with the nearest of the decisions its own reading makes near.
      for (size_t i = 0;
           add.empty() && i < near.size() && i < kPairsOf && kept.size() + 2 <= static_cast<size_t>(max_turns) &&
           trials < max_trials;
           ++i) {
        std::vector<int64_t> t = turns;
        t.push_back(near[i].index);
        ++trials;
        read(t);
        std::vector<Decision> fresh;
        for (const Decision& d : near_)
          if (d.index != near[i].index && std::find(turns.begin(), turns.end(), d.index) == turns.end() &&
              std::none_of(near.begin(), near.end(), [&](const Decision& n) { return n.index == d.index; }))
            fresh.push_back(d);
        std::stable_sort(fresh.begin(), fresh.end(),
                         [](const Decision& a, const Decision& b) { return a.margin / a.step < b.margin / b.step; });
        for (size_t j = 0; add.empty() && j < fresh.size() && j < kPairsOf && trials < max_trials; ++j)
          trial({near[i], fresh[j]});
      }
      if (add.empty()) break;
      best = std::move(found);
      for (const Decision& d : add) {
        turns.push_back(d.index);
        kept.push_back(d);
      }
    }
    return best;
  }

  // rows x k Q8_0 matrix times x (already on its grid), from row `row0` of w (ref_math.cpp:
  // built optimised with the support library, as the reference passes spend much of their time
  // here).
  static Vec q8_0(const std::vector<uint8_t>& w, const Vec& x, int rows, size_t row0 = 0);
  static Vec bf16_product(const std::vector<uint8_t>& w, const Vec& x, int rows) {
    const size_t k = x.size();
    Vec y(static_cast<size_t>(rows));
    for (int r = 0; r < rows; ++r) {
      double s = 0;
      for (size_t i = 0; i < k; ++i) s += bf16(w.data() + 2 * (static_cast<size_t>(r) * k + i)) * x[i];
      y[static_cast<size_t>(r)] = s;
    }
    return y;
  }
  Vec rms(const Vec& v, const float* w) const {
    double ss = 0;
    for (double a : v) ss += a * a;
    const double r = 1.0 / std::sqrt(eps_ + ss / static_cast<double>(v.size()));
    Vec y(v.size());
    for (size_t i = 0; i < v.size(); ++i) y[i] = v[i] * r * (w ? w[i] : 1.0f);
    return y;
  }
  // Interleaved pair rotation of pairs (at + 2i, at + 2i + 1), i < 32.
  static void rotate(double* row, const RopeRef& t, int64_t p, bool inverse) {
    for (int i = 0; i < 32; ++i) {
      const double angle = static_cast<double>(t.theta[i] * static_cast<float>(p));
      const double c = std::cos(angle) * t.mscale, s = (inverse ? -1 : 1) * std::sin(angle) * t.mscale;
      const double a = row[2 * i], b = row[2 * i + 1];
      row[2 * i] = a * c - b * s;
      row[2 * i + 1] = b * c + a * s;
    }
  }

  // The 24 mixing coefficients of 4 streams (4E values).
  Vec coefficients(const Vec& x, const std::vector<float>& w, const std::vector<float>& scale_w,
                   const std::vector<float>& base_w) const {
    const int K = 4 * E_;
    double ss = 0;
    for (double a : x) ss += a * a;
    const double inv = 1.0 / (eps_ + std::sqrt(ss / K));
    const float* scale = scale_w.data();
    const float* base = base_w.data();
    double mix[24];
    for (int j = 0; j < 24; ++j) {
      double s = 0;
      for (int i = 0; i < K; ++i) s += w[static_cast<size_t>(j) * K + i] * x[static_cast<size_t>(i)];
      mix[j] = s * inv;
    }
    Vec c(24);
    for (int j = 0; j < 4; ++j) {
      c[j] = sig(mix[j] * scale[0] + base[j]) + hc_eps_;
      c[4 + j] = 2 * sig(mix[4 + j] * scale[1] + base[4 + j]);
    }
    double P[4][4];
    for (int s = 0; s < 4; ++s) {
      double L[4], m = -1e300, sum = 0;
      for (int o = 0; o < 4; ++o) m = std::max(m, L[o] = mix[8 + 4 * s + o] * scale[2] + base[8 + 4 * s + o]);
      for (int o = 0; o < 4; ++o) sum += std::exp(L[o] - m);
      for (int o = 0; o < 4; ++o) P[s][o] = std::exp(L[o] - m) / sum + hc_eps_;
    }
    for (int it = 0; it < iters_; ++it) {
      if (it > 0)
        for (int s = 0; s < 4; ++s) {
          double rs = 0;
          for (int o = 0; o < 4; ++o) rs += P[s][o];
          for (int o = 0; o < 4; ++o) P[s][o] /= hc_eps_ + rs;
        }
      for (int o = 0; o < 4; ++o) {
        double cs = 0;
        for (int s = 0; s < 4; ++s) cs += P[s][o];
        for (int s = 0; s < 4; ++s) P[s][o] /= hc_eps_ + cs;
      }
    }
    for (int s = 0; s < 4; ++s)
      for (int o = 0; o < 4; ++o) c[static_cast<size_t>(8 + 4 * s + o)] = P[s][o];
    return c;
  }
  Vec pre(const Vec& x, const Vec& c) const {
    Vec y(static_cast<size_t>(E_), 0.0);
    for (int s = 0; s < 4; ++s)
      for (int i = 0; i < E_; ++i)
        y[static_cast<size_t>(i)] += c[static_cast<size_t>(s)] * x[static_cast<size_t>(s * E_ + i)];
    return y;
  }
  Vec post(const Vec& f, const Vec& x, const Vec& c) const {
    Vec y(static_cast<size_t>(4 * E_));
    for (int o = 0; o < 4; ++o)
      for (int i = 0; i < E_; ++i) {
        double n = c[static_cast<size_t>(4 + o)] * f[static_cast<size_t>(i)];
        for (int s = 0; s < 4; ++s)
          n += c[static_cast<size_t>(8 + 4 * s + o)] * x[static_cast<size_t>(s * E_ + i)];
        y[static_cast<size_t>(o * E_ + i)] = n;
      }
    return y;
  }
  // A 16-bit cache row's values.
  static std::vector<float> f16_row(const Vec& v) {
    std::vector<float> f(v.size());
    for (size_t i = 0; i < v.size(); ++i) f[i] = __half2float(__float2half_rn(static_cast<float>(v[i])));
    return f;
  }

  double situ(double g, double u) const {
    const double a = gcap_ * std::tanh(g / gcap_) * sig(g);
    return a * (ucap_ > 0 ? ucap_ * std::tanh(u / ucap_) : u);
  }
  Vec glu(const std::vector<uint8_t>& g, const std::vector<uint8_t>& u, const std::vector<uint8_t>& d,
          const Vec& xq, int ff, int out) {
    const Vec a = q8_0(g, xq, ff), b = q8_0(u, xq, ff);
    Vec hv(static_cast<size_t>(ff));
    for (int i = 0; i < ff; ++i)
      hv[static_cast<size_t>(i)] = situ(a[static_cast<size_t>(i)], b[static_cast<size_t>(i)]);
    return q8_0(d, q81(hv), out);
  }

  // One MXFP4 matrix of rows x k from blob bytes.
  static Vec mxfp4(const uint8_t* w, const Vec& x, int rows) {
    const int k = static_cast<int>(x.size());
    std::vector<float> row(static_cast<size_t>(k));
    Vec y(static_cast<size_t>(rows));
    for (int r = 0; r < rows; ++r) {
      kernels::cpu::reference::mxfp4_to_float(w + static_cast<size_t>(r) * (k / 32) * 17, row.data(), k);
      double s = 0;
      for (int i = 0; i < k; ++i) s += row[static_cast<size_t>(i)] * x[static_cast<size_t>(i)];
      y[static_cast<size_t>(r)] = s;
    }
    return y;
  }

  // A BF16 matrix in the Q8_0 blocks the load makes of it: d = amax / 127 as fp16, quants
  // roundf(v / d).
  static std::vector<uint8_t> q8_0_of_bf16(const std::vector<uint8_t>& w) {
    std::vector<uint8_t> q(w.size() / 64 * 34);
    for (size_t b = 0; b < w.size() / 64; ++b) {
      float v[32], amax = 0;
      for (int i = 0; i < 32; ++i)
        amax = std::max(amax, std::fabs(v[i] = static_cast<float>(bf16(&w[64 * b + 2 * i]))));
      const float d = amax / 127.0f, id = d != 0.0f ? 1.0f / d : 0.0f;
      const uint16_t h = __half_as_ushort(__float2half_rn(d));
      std::memcpy(&q[34 * b], &h, 2);
      for (int i = 0; i < 32; ++i)
        q[34 * b + 2 + i] = static_cast<uint8_t>(static_cast<int8_t>(std::round(v[i] * id)));
    }
    return q;
  }

  // The head's hidden row of 4 streams: their 4 contraction weights, then the weighted sum.
  Vec contract(const Vec& res, const std::vector<float>& fn, const std::vector<float>& scale,
               const std::vector<float>& base) const {
    const int K = 4 * E_;
    double ss = 0;
    for (double a : res) ss += a * a;
    const double inv = 1.0 / (eps_ + std::sqrt(ss / K));
    Vec hx(static_cast<size_t>(E_), 0.0);
    for (int s = 0; s < 4; ++s) {
      double m = 0;
      for (int i = 0; i < K; ++i) m += fn[static_cast<size_t>(s) * K + i] * res[static_cast<size_t>(i)];
      const double c = sig(m * inv * scale[0] + base[static_cast<size_t>(s)]) + hc_eps_;
      for (int i = 0; i < E_; ++i) hx[static_cast<size_t>(i)] += c * res[static_cast<size_t>(s * E_ + i)];
    }
    return hx;
  }

  // The logit transform with ranges r0..r3 and factors t0..t3 (finite values only).
  static double multimax(double v, const std::vector<float>& r, const std::vector<float>& t) {
    if (!std::isfinite(v)) return v;
    const auto relu = [](double z) { return z > 0 ? z : 0.0; };
    const double a = relu(r[0] - v), b = relu(v - r[1]), c = relu(r[2] - v), d = relu(v - r[3]);
    return v + t[0] * a + t[1] * b + t[2] * c * c + t[3] * d * d;
  }

  // How far a stored fp16 row lies from this pass's values of it: the largest |stored - own|
  // over one fp16 step at the value plus 1e-6 of the row's largest |value|. At most 1 when the
  // two differ only where a value next to an fp16 rounding point rounded to the other side (the
  // engine computes in float, these passes in double; differences of products such as the
  // rotation's lose the float's relative precision on small values).
  static double f16_row_gap(const std::vector<float>& own, const uint16_t* bits) {
    float amax = 0;
    for (float v : own) amax = std::max(amax, std::fabs(v));
    double gap = 0;
    for (size_t c = 0; c < own.size(); ++c) {
      const float stored = __half2float(__ushort_as_half(bits[c]));
      const uint16_t h = __half_as_ushort(__float2half_rn(std::fabs(own[c])));
      const float step =
          __half2float(__ushort_as_half(static_cast<uint16_t>(h + 1))) - __half2float(__ushort_as_half(h));
      const double g = std::fabs(static_cast<double>(stored) - own[c]) / (step + 1e-6 * amax);
      gap = std::isnan(g) ? INFINITY : std::max(gap, g);
    }
    return gap;
  }
  static std::vector<float> f16_values(const uint16_t* bits, size_t n) {
    std::vector<float> v(n);
    for (size_t c = 0; c < n; ++c) v[c] = __half2float(__ushort_as_half(bits[c]));
    return v;
  }

  // fp8 cache cells. A row of n values keeps its first n - 64 as E4M3 codes in blocks of
  // `block` values, each block with a float power-of-two scale, and its last 64 (the rotary
  // part) as BF16: a value is rounded to BF16 first, the block's scale is the smallest power of
  // two at least max(amax / 448, 1e-4) over those BF16 values, and each BF16 value over the
  // scale rounds to the nearest E4M3 value (ties to even, saturating at 448).
  static double bf16_value(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    u = ((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16) << 16;
    float r;
    std::memcpy(&r, &u, 4);
    return r;
  }
  static double e4m3_round(double t) {
    const double a = std::fabs(t);
    if (a == 0) return 0.0;
    double m;
    if (a >= 448.0) {
      m = 448.0;
    } else {
      int ex = 0;
      std::frexp(a, &ex);  // a = f 2^ex, f in [0.5, 1): the binade's exponent is ex - 1
      const double q = std::ldexp(1.0, std::max(ex - 1, -6) - 3);
      m = std::nearbyint(a / q) * q;  // the quantum's multiples: even ones have an even mantissa
    }
    return t < 0 ? -m : m;
  }
  static double e4m3_decode(uint8_t b) {
    const int e = (b >> 3) & 15, m = b & 7;
    if (e == 15 && m == 7) return NAN;
    const double v = e == 0 ? std::ldexp(m / 8.0, -6) : std::ldexp(1.0 + m / 8.0, e - 7);
    return (b & 0x80u) ? -v : v;
  }
  static double fp8_scale(double amax) {
    const float sc = std::max(static_cast<float>(amax) / 448.0f, 0.0001f);
    int ex = 0;
    const double f = std::frexp(static_cast<double>(sc), &ex);
    return std::ldexp(1.0, f == 0.5 ? ex - 1 : ex);
  }
  // The block of an fp8 row of n values (512: an HCA row, 64 a block; 576: an MLA latent row,
  // 128) and its bytes.
  static int fp8_block(size_t n) { return n == 576 ? 128 : 64; }
  static size_t fp8_row_bytes(size_t n) { return n == 576 ? 656 : 608; }
  // The cell value of x in a block of scale s (i < n - 64), or the rotary part's BF16 value.
  static double fp8_cell(double x, double s, bool tail) {
    const double b = bf16_value(static_cast<float>(x));
    return tail ? b : e4m3_round(b / s) * s;
  }
  // The fp8 cells this pass makes of v.
  static std::vector<float> fp8_cells(const Vec& v) {
    const size_t n = v.size(), q = n - 64, B = static_cast<size_t>(fp8_block(n));
    std::vector<float> out(n);
    for (size_t b = 0; b < q; b += B) {
      double amax = 0;
      for (size_t i = b; i < b + B; ++i) amax = std::max(amax, std::fabs(bf16_value(static_cast<float>(v[i]))));
      const double s = fp8_scale(amax);
      for (size_t i = b; i < b + B; ++i) out[i] = static_cast<float>(fp8_cell(v[i], s, false));
    }
    for (size_t i = q; i < n; ++i) out[i] = static_cast<float>(fp8_cell(v[i], 0, true));
    return out;
  }
  // The values of an engine's fp8 row of n values.
  static std::vector<float> fp8_values(const uint8_t* row, size_t n) {
    const size_t q = n - 64, B = static_cast<size_t>(fp8_block(n));
    std::vector<float> out(n);
    for (size_t i = 0; i < q; ++i) {
      float s;
      std::memcpy(&s, row + q + 4 * (i / B), 4);
      out[i] = static_cast<float>(e4m3_decode(row[i]) * s);
    }
    for (size_t i = q; i < n; ++i) {
      uint16_t h;
      std::memcpy(&h, row + q + 4 * (q / B) + 2 * (i - q), 2);
      out[i] = static_cast<float>(bf16(reinterpret_cast<const uint8_t*>(&h)));
    }
    return out;
  }
  // How far this pass's values `own` lie from an engine's fp8 row: for each cell whose value
  // is not own's, the least move of own's value (or, for a block scale not own's, of the
  // block's largest value) that rounds to the engine's, relative to the larger of the value's
  // magnitude and the row's root mean square (`base`) and to the row's largest |value|
  // (`amax`); `differ` counts the cells whose value is not own's own rounding.
  struct Fp8Apart {
    double base = 0, amax = 0;
    size_t differ = 0;
  };
  static Fp8Apart fp8_apart(const std::vector<float>& own, const uint8_t* row) {
    const size_t n = own.size(), q = n - 64, B = static_cast<size_t>(fp8_block(n));
    const std::vector<float> theirs = fp8_values(row, n);
    Vec v(own.begin(), own.end());
    const double floor = rms_floor(v);
    double top = 0;
    for (double x : v) top = std::max(top, std::fabs(x));
    Fp8Apart out;
    // The least d >= 0 with f(x + sign d) at the target (f monotone, reaching it by |target - x|
    // plus `reach`).
    const auto least = [](double x, double target, double reach, const auto& f) {
      if (f(x) == target) return 0.0;
      const double sign = target > f(x) ? 1.0 : -1.0;
      double lo = 0, hi = std::fabs(target - x) + reach;
      if (!(sign * f(x + sign * hi) >= sign * target)) return double(INFINITY);
      for (int it = 0; it < 60; ++it) {
        const double mid = 0.5 * (lo + hi);
        (sign * f(x + sign * mid) >= sign * target ? hi : lo) = mid;
      }
      return f(x + sign * hi) == target ? hi : double(INFINITY);
    };
    const auto note = [&](double d, double x) {
      out.base = std::max(out.base, d / std::max(std::fabs(x), floor));
      out.amax = std::max(out.amax, top > 0 ? d / top : d);
    };
    for (size_t b = 0; b < q; b += B) {
      double amax = 0, araw = 0;
      for (size_t i = b; i < b + B; ++i) {
        amax = std::max(amax, std::fabs(bf16_value(own[i])));
        araw = std::max(araw, std::fabs(v[i]));
      }
      const double so = fp8_scale(amax);
      float se;
      std::memcpy(&se, row + q + 4 * (b / B), 4);
      if (se != so) {
        const auto scale_of = [](double a) { return fp8_scale(std::fabs(bf16_value(static_cast<float>(a)))); };
        note(least(araw, se, se * 448.0, scale_of), araw);
      }
      for (size_t i = b; i < b + B; ++i) {
        if (theirs[i] != static_cast<float>(fp8_cell(v[i], so, false))) ++out.differ;
        const auto cell = [&](double x) { return static_cast<double>(static_cast<float>(fp8_cell(x, se, false))); };
        note(least(v[i], theirs[i], 0.25 * std::fabs(theirs[i]) + se, cell), v[i]);
      }
    }
    for (size_t i = q; i < n; ++i) {
      if (theirs[i] != static_cast<float>(fp8_cell(v[i], 0, true))) ++out.differ;
      const auto cell = [](double x) { return fp8_cell(x, 0, true); };
      note(least(v[i], theirs[i], 0.01 * std::fabs(theirs[i]) + 1e-30, cell), v[i]);
    }
    return out;
  }

  int E_ = 0, iters_ = 20;
  double eps_ = 1e-6, hc_eps_ = 1e-6, gcap_ = 4, ucap_ = 25;
};

}  // namespace trevik::testing_support::ernie55
