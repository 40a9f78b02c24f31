// Scalar models of the hyper-connection kernels, in the kernels' operation order, and the random
// inputs the tests share.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "trevik/kernels/fast_math.h"

namespace trevik::kernels::hyper_test {

// The fused window read's blocks wait on each other and give up after 2 s of device time; on a
// loaded machine the stand-in can hold a block up that long, so its tests run the device clock
// 20 times slower than real time.
struct SlowDeviceClock {
  SlowDeviceClock() { hostcuda::set_device_clock_slowdown(20.0); }
  ~SlowDeviceClock() { hostcuda::set_device_clock_slowdown(1.0); }
  SlowDeviceClock(const SlowDeviceClock&) = delete;
  SlowDeviceClock& operator=(const SlowDeviceClock&) = delete;
};

inline uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

inline std::vector<float> random_floats(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(g);
  return v;
}

inline float logistic_model(float z) {
  return fast_rcp(ftz_add(1.0f, fast_exp2(ftz_mul(-z, 1.4426950f))));
}

// The butterfly over 32 lanes: every lane ends with the same total; returns lane 0's.
inline float butterfly(std::vector<float> lanes) {
  for (int d = 16; d >= 1; d >>= 1) {
    std::vector<float> next(32);
    for (int l = 0; l < 32; ++l) next[l] = ftz_add(lanes[l], lanes[l ^ d]);
    lanes = next;
  }
  return lanes[0];
}

inline std::vector<float> rms_norm_model(const std::vector<float>& x, const std::vector<float>& w, int n, int rows,
                                         float eps) {
  const int B = n >= 1024 ? 1024 : 256;
  std::vector<float> y(x.size());
  for (int r = 0; r < rows; ++r) {
    const float* xr = x.data() + static_cast<size_t>(r) * n;
    std::vector<float> warp_sums(32, 0.0f);
    for (int wp = 0; wp < B / 32; ++wp) {
      std::vector<float> lanes(32, 0.0f);
      for (int l = 0; l < 32; ++l)
        for (int i = wp * 32 + l; i < n; i += B) lanes[l] = ftz_fma(xr[i], xr[i], lanes[l]);
      warp_sums[wp] = butterfly(lanes);
    }
    const float total = butterfly(warp_sums);
    const float k = fast_rsqrt(ftz_add(fast_div(total, static_cast<float>(n)), eps));
    for (int i = 0; i < n; ++i) y[static_cast<size_t>(r) * n + i] = ftz_mul(ftz_mul(k, xr[i]), w[static_cast<size_t>(r) * n + i]);
  }
  return y;
}

inline void down_silu_model(std::vector<float>& v, int hc) {
  const float inv = 1.0f / static_cast<float>(hc);
  for (float& x : v) {
    const float z = ftz_mul(inv, x);
    x = fast_div(z, ftz_add(1.0f, fast_exp2(ftz_mul(-z, 1.4426950f))));
  }
}

inline std::vector<float> pre_gated_model(const std::vector<float>& normed, std::vector<float>& gates, int n, int hc,
                                          bool fma) {
  const float inv = 1.0f / static_cast<float>(hc);
  std::vector<float> out(n);
  for (int j = 0; j < n; ++j) {
    float acc = 0.0f;
    for (int s = 0; s < hc; ++s) {
      const size_t e = static_cast<size_t>(s) * n + j;
      const float a = normed[e], g = logistic_model(gates[e]);
      gates[e] = ftz_mul(a, g);
      acc = fma ? ftz_fma(a, g, acc) : s == 0 ? ftz_mul(a, g) : ftz_add(acc, ftz_mul(a, g));
    }
    out[j] = ftz_mul(inv, acc);
  }
  return out;
}

inline std::vector<float> post_model(const std::vector<float>& streams, const std::vector<float>& y,
                                     const std::vector<float>& p, int n, int hc) {
  const float inv = 1.0f / static_cast<float>(hc);
  std::vector<float> out(streams.size());
  for (size_t e = 0; e < out.size(); ++e) {
    const float g = ftz_mul(2.0f, logistic_model(ftz_mul(inv, p[e / n])));
    out[e] = ftz_fma(y[e % n], g, streams[e]);
  }
  return out;
}

// Shapes the emulated card as the given card and drops what the device layer cached of the last one.
inline void use_card(const char* card) {
  hostcuda::configure_cards(card);
  platform::reset_device_caches();
}

}  // namespace trevik::kernels::hyper_test

namespace trevik::kernels::hyper_test {

// A read's matrices in double, row-major: down R x K, up K x R, inject H x K (empty without).
struct ReadMatrices {
  std::vector<double> down, up, inject;
};

struct ReadResult {
  std::vector<double> layer_in, post, streams;  // streams after the folded write
};

// The read's formulas in double; with prev_out, the previous write is folded in first.
inline ReadResult read_model(std::vector<double> x, const std::vector<float>& w, const ReadMatrices& m, int E, int H,
                             int R, double eps, const float* prev_out = nullptr, const float* prev_post = nullptr) {
  const int K = H * E;
  auto sigma = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
  if (prev_out)
    for (int s = 0; s < H; ++s)
      for (int j = 0; j < E; ++j) x[s * E + j] += 2.0 * sigma(prev_post[s] / H) * prev_out[j];
  std::vector<double> n(K);
  for (int s = 0; s < H; ++s) {
    double ss = 0;
    for (int j = 0; j < E; ++j) ss += x[s * E + j] * x[s * E + j];
    const double r = 1.0 / std::sqrt(ss / E + eps);
    for (int j = 0; j < E; ++j) n[s * E + j] = x[s * E + j] * r * w[s * E + j];
  }
  std::vector<double> z(R);
  for (int r = 0; r < R; ++r) {
    double d = 0;
    for (int k = 0; k < K; ++k) d += m.down[static_cast<size_t>(r) * K + k] * n[k];
    d /= H;
    z[r] = d * sigma(d);
  }
  ReadResult out;
  out.layer_in.assign(E, 0.0);
  for (int s = 0; s < H; ++s)
    for (int j = 0; j < E; ++j) {
      double g = 0;
      const size_t row = static_cast<size_t>(s) * E + j;
      for (int r = 0; r < R; ++r) g += m.up[row * R + r] * z[r];
      out.layer_in[j] += n[row] * sigma(g) / H;
    }
  if (!m.inject.empty()) {
    out.post.assign(H, 0.0);
    for (int h = 0; h < H; ++h)
      for (int k = 0; k < K; ++k) out.post[h] += m.inject[static_cast<size_t>(h) * K + k] * n[k];
  }
  out.streams = x;
  return out;
}

}  // namespace trevik::kernels::hyper_test
