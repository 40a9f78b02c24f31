// A double-precision reference of the gated delta rule and the random layers the tests feed
// both it and the kernels.
#pragma once

#include <cuda_bf16.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

// ASSERT_EQ returns from the enclosing function on failure, so this works only inside functions
// returning void.
#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

namespace gdn_test {

// Width of one head. `reference` also writes it as the literal 128.0 in its output scale and RMS
// norm, so the two must agree.
constexpr int D = 128;

// A device copy of a host vector, freed with the object.
template <class T>
struct Dev {
  T* p = nullptr;
  size_t n = 0;
  Dev() = default;
  // Allocates at least one element, so an empty buffer still has a pointer that can be passed on.
  // The zero fill makes outputs that a kernel leaves unwritten read back as 0.
  explicit Dev(size_t count) : n(count) {
    if (cudaMalloc(&p, sizeof(T) * (n ? n : 1)) != cudaSuccess) p = nullptr;
    cudaMemset(p, 0, sizeof(T) * (n ? n : 1));
  }
  Dev(size_t count, T fill) : Dev(std::vector<T>(count, fill)) {}
  explicit Dev(const std::vector<T>& v) : Dev(v.size()) {
    cudaMemcpy(p, v.data(), sizeof(T) * n, cudaMemcpyHostToDevice);
  }
  Dev(const Dev&) = delete;
  Dev& operator=(const Dev&) = delete;
  // Clearing the source pointer keeps the buffer from being freed twice.
  Dev(Dev&& o) noexcept : p(o.p), n(o.n) { o.p = nullptr; }
  // The swap hands the old buffer to the source object, whose destructor then frees it.
  Dev& operator=(Dev&& o) noexcept {
    std::swap(p, o.p);
    std::swap(n, o.n);
    return *this;
  }
  ~Dev() {
    if (p) cudaFree(p);
  }
  std::vector<T> get() const {
    std::vector<T> v(n);
    cudaMemcpy(v.data(), p, sizeof(T) * n, cudaMemcpyDeviceToHost);
    return v;
  }
  // Copies v.size() elements and leaves n alone, so v may be shorter than the buffer but must not
  // be longer.
  void put(const std::vector<T>& v) { cudaMemcpy(p, v.data(), sizeof(T) * v.size(), cudaMemcpyHostToDevice); }
};

inline float bf16_value(__nv_bfloat16 b) {
  return __bfloat162float(b);
}

// One GDN layer's weights and one sequence's state.
struct Layer {
  int kh = 1, vh = 2, width = 2048;
  // Columns hold the query heads, then the key heads, then the value heads; one key head and two
  // value heads give 4 x 128 = 512.
  int cols() const { return (2 * kh + vh) * D; }
  // The recurrent matrices come first, then three past inputs per column: 2 x 128 x 128 + 3 x 512
  // = 34304 floats for the default heads.
  size_t state_floats() const { return static_cast<size_t>(vh) * D * D + 3 * static_cast<size_t>(cols()); }
  // In `state`, element (i, j) of head h sits at (i * vh + h) * D + j, so heads interleave by row.
  // The history behind it is stored per column, oldest first, and conv_w has four taps per column
  // with the current row's weight last.
  std::vector<float> state, conv_w, dt_bias, ssm_a, norm_w;
  std::vector<__nv_bfloat16> w_alpha, w_beta;

  Layer(int k_heads, int v_heads, int w, uint32_t seed) : kh(k_heads), vh(v_heads), width(w) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    state.resize(state_floats());
    for (size_t i = 0; i < static_cast<size_t>(vh) * D * D; ++i) state[i] = 0.3f * u(rng);
    for (size_t i = static_cast<size_t>(vh) * D * D; i < state.size(); ++i) state[i] = u(rng);
    conv_w.resize(4 * static_cast<size_t>(cols()));
    for (auto& v : conv_w) v = 0.6f * u(rng);
    w_alpha.resize(static_cast<size_t>(vh) * width);
    w_beta.resize(w_alpha.size());
    // Scaling by the root of the width keeps the dot products with x at a standard deviation near
    // 0.5 whatever the width, so the sigmoid and softplus stay out of saturation.
    const float ws = 1.5f / std::sqrt(static_cast<float>(width));
    for (auto& v : w_alpha) v = __float2bfloat16_rn(ws * u(rng));
    for (auto& v : w_beta) v = __float2bfloat16_rn(ws * u(rng));
    for (int h = 0; h < vh; ++h) {
      dt_bias.push_back(0.5f * u(rng));
      // The range is -1.2 to -0.2. A negative factor times a positive softplus makes g negative,
      // so the decay exp(g) stays below 1.
      ssm_a.push_back(-0.2f - 0.5f * (u(rng) + 1.f));
    }
    for (int j = 0; j < D; ++j) norm_w.push_back(1.f + 0.3f * u(rng));
  }
};

// The window's per-row inputs.
struct Rows {
  int n = 0;
  std::vector<float> qkv, x, z;
  Rows(const Layer& L, int rows, uint32_t seed) : n(rows) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    qkv.resize(static_cast<size_t>(n) * L.cols());
    for (auto& v : qkv) v = u(rng);
    x.resize(static_cast<size_t>(n) * L.width);
    for (auto& v : x) v = u(rng);
    z.resize(static_cast<size_t>(n) * L.vh * D);
    for (auto& v : z) v = 2.f * u(rng);
  }
  // Rows first .. first + count - 1 as a window of their own.
  Rows slice(const Layer& L, int first, int count) const {
    // Only inputs are cut out. To continue a longer window, the layer's state must already be the
    // one after row first - 1. The range first + count must not exceed n.
    Rows r = *this;
    r.n = count;
    auto part = [&](const std::vector<float>& v, size_t per_row) {
      return std::vector<float>(v.begin() + first * per_row, v.begin() + (first + count) * per_row);
    };
    r.qkv = part(qkv, L.cols());
    r.x = part(x, L.width);
    r.z = part(z, size_t(L.vh) * D);
    return r;
  }
};

// Results of the reference.
struct Ref {
  // `raw` keeps the inputs before the convolution; `conv` holds them after SiLU, with queries and
  // keys normalised but values not. `g` is the logarithm of the decay, and `state_after` uses the
  // layout of Layer::state.
  std::vector<double> conv, raw, g, beta, out, pre_norm, state_after;
};

inline double sigmoid(double y) {
  return 1.0 / (1.0 + std::exp(-y));
}
inline double softplus(double y) {
  // Above 20 the two forms differ by about 2e-9, and returning y avoids overflow in exp.
  return y > 20.0 ? y : std::log1p(std::exp(y));
}

// The window of n rows from the layer's state; `parents` empty for a chain.
inline Ref reference(const Layer& L, const Rows& R, const std::vector<int>& parents, float eps,
                     int gate_silu) {
  const int n = R.n, C = L.cols(), V = L.vh, K = L.kh;
  // A parent of -1 means the layer's stored state. Every parent must be an earlier row, because
  // states are computed in row order and the ancestor walk below relies on it to end.
  auto par = [&](int t) { return parents.empty() ? t - 1 : parents[t]; };
  Ref r;
  r.g.resize(static_cast<size_t>(n) * V);
  r.beta.resize(r.g.size());
  for (int t = 0; t < n; ++t)
    for (int h = 0; h < V; ++h) {
      double a = 0, b = 0;
      for (int k = 0; k < L.width; ++k) {
        a += double(bf16_value(L.w_alpha[size_t(h) * L.width + k])) * R.x[size_t(t) * L.width + k];
        b += double(bf16_value(L.w_beta[size_t(h) * L.width + k])) * R.x[size_t(t) * L.width + k];
      }
      r.g[t * V + h] = L.ssm_a[h] * softplus(L.dt_bias[h] + a);
      r.beta[t * V + h] = sigmoid(b);
    }
  // Convolution with SiLU.
  r.raw.assign(R.qkv.begin(), R.qkv.end());
  r.conv.resize(static_cast<size_t>(n) * C);
  const float* hist0 = L.state.data() + size_t(V) * D * D;
  for (int c = 0; c < C; ++c)
    for (int t = 0; t < n; ++t) {
      // The three older taps: the ancestors' inputs, then the history.
      std::vector<double> anc;
      // Ancestors are gathered newest first, and the history fills the rest from its newest entry
      // down. Row 1 of a chain gets row 0, then history 2 and 1, which the next step reverses to
      // match the weights' order.
      for (int p = par(t); p >= 0 && anc.size() < 3; p = par(p)) anc.push_back(R.qkv[size_t(p) * C + c]);
      int hi = 2;
      while (anc.size() < 3) anc.push_back(hist0[3 * c + hi--]);
      const double taps[3] = {anc[2], anc[1], anc[0]};
      const float* w = &L.conv_w[4 * size_t(c)];
      const double m = taps[0] * w[0] + taps[1] * w[1] + taps[2] * w[2] + R.qkv[size_t(t) * C + c] * w[3];
      r.conv[size_t(t) * C + c] = m * sigmoid(m);
    }
  // Query and key normalisation.
  for (int t = 0; t < n; ++t)
    for (int blk = 0; blk < 2 * K; ++blk) {
      double s = 0;
      for (int i = 0; i < D; ++i)
        s += r.conv[size_t(t) * C + blk * D + i] * r.conv[size_t(t) * C + blk * D + i];
      const double f = 1.0 / std::sqrt(s + eps);
      for (int i = 0; i < D; ++i) r.conv[size_t(t) * C + blk * D + i] *= f;
    }
  // Recurrence: the state after every row.
  const size_t SS = size_t(V) * D * D;
  // Every row's state is kept, since in a tree a later row may branch from any earlier one.
  std::vector<std::vector<double>> after(n, std::vector<double>(SS));
  std::vector<double> S0(L.state.begin(), L.state.begin() + SS);
  r.pre_norm.resize(static_cast<size_t>(n) * V * D);
  r.out.resize(r.pre_norm.size());
  for (int t = 0; t < n; ++t) {
    const int p = par(t);
    const std::vector<double>& Sp = p >= 0 ? after[p] : S0;
    std::vector<double>& St = after[t];
    for (int h = 0; h < V; ++h) {
      // Value heads share the key heads in turn: with K = 2 and V = 4 they use 0, 1, 0, 1.
      const int kh = h % K;
      const double* q = &r.conv[size_t(t) * C + kh * D];
      const double* k = &r.conv[size_t(t) * C + (K + kh) * D];
      const double* v = &r.conv[size_t(t) * C + 2 * K * D + h * D];
      const double decay = std::exp(r.g[t * V + h]), beta = r.beta[t * V + h];
      for (int j = 0; j < D; ++j) {
        double kv = 0;
        for (int i = 0; i < D; ++i) kv += Sp[(size_t(i) * V + h) * D + j] * k[i];
        // The correction is the gap between the value and what the decayed state returns for this
        // key. With beta = 1 and a unit key, the updated state returns exactly v[j].
        const double u = beta * (v[j] - decay * kv);
        double o = 0;
        for (int i = 0; i < D; ++i) {
          const double s = decay * Sp[(size_t(i) * V + h) * D + j] + k[i] * u;
          // The output is read from the updated state, so a row sees its own write.
          St[(size_t(i) * V + h) * D + j] = s;
          o += s * q[i];
        }
        r.pre_norm[(size_t(t) * V + h) * D + j] = o / std::sqrt(128.0);
      }
      double ss = 0;
      for (int j = 0; j < D; ++j) ss += std::pow(r.pre_norm[(size_t(t) * V + h) * D + j], 2);
      const double rr = 1.0 / std::sqrt(ss / 128.0 + eps);
      for (int j = 0; j < D; ++j) {
        const size_t at = (size_t(t) * V + h) * D + j;
        const double zz = R.z[at];
        const double gate = gate_silu == 1 ? zz * sigmoid(zz) : sigmoid(zz);
        r.out[at] = L.norm_w[j] * r.pre_norm[at] * rr * gate;
      }
    }
  }
  // State after the last row of a chain, with the rolled history.
  if (n > 0) {
    r.state_after.assign(after[n - 1].begin(), after[n - 1].end());
    for (int c = 0; c < C; ++c)
      for (int e = 0; e < 3; ++e) {
        // s indexes the old history followed by the window's rows. For n = 1 it picks history 1
        // and 2, then row 0, so short windows keep part of the old history.
        const int s = n + e;
        r.state_after.push_back(s < 3 ? hist0[3 * c + s] : R.qkv[size_t(s - 3) * C + c]);
      }
  }
  return r;
}

// Largest |a - b| / max(1, |b|).
template <class A, class B>
double max_rel(const std::vector<A>& a, const std::vector<B>& b) {
  double m = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    m = std::max(m, std::fabs(double(a[i]) - double(b[i])) / std::max(1.0, std::fabs(double(b[i]))));
  // A size mismatch returns a huge value so that it fails any sensible tolerance.
  return a.size() == b.size() ? m : 1e30;
}

}  // namespace gdn_test
