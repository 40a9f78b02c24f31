// Shared pieces of the PLE kernel tests: seeded inputs and a double model of the post-ops.
#pragma once

#include <cuda_fp16.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "../support/device_vector.h"
#include "kernels/ple/native_ple_postops.h"

namespace ple_model {

namespace tk = trevik::kernels;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;

// The model width (2048 or 2560) and the channel count; tests of the 2560 geometry set both through
// `Width` for their scope.
inline int n = 2048, C = 4 * 2048;
// Width only saves n, and the destructor rebuilds C from it, so C is 4n before, inside and after
// the scope. Build Inputs and run the model in the same scope, because both size everything from n
// and C at call time.
struct Width {
  explicit Width(int w) : saved(n) { n = w, C = 4 * w; }
  ~Width() { n = saved, C = 4 * saved; }
  int saved;
};

// Row-major by token row: hidden and keys hold four streams of n values per row, while prev_out
// and values hold one n-wide row that all four streams share. Each channel of a history has nine
// slots, oldest first.
struct Inputs {
  std::vector<float> hidden, prev_out, prev_post, keys, values, history, nk, nq, nc;
  std::vector<uint16_t> conv;
  std::vector<float> convf;
};

// T must be at least 1, since row 0 is always patched below. The order of the fills fixes which
// random numbers each field gets.
inline Inputs make(int T, int histories, std::mt19937& g) {
  std::normal_distribution<float> nd(0.f, 1.f);
  auto fill = [&](size_t k, float scale = 1.f) {
    std::vector<float> v(k);
    for (auto& x : v) x = scale * nd(g);
    return v;
  };
  Inputs in;
  in.hidden = fill(static_cast<size_t>(T) * C);
  in.prev_out = fill(static_cast<size_t>(T) * n);
  in.prev_post = fill(static_cast<size_t>(T) * 4);
  in.keys = fill(static_cast<size_t>(T) * C);
  // Row 0, stream 2: zero keys, so the gate's dot product is exactly 0 (gate 0.5).
  std::fill(in.keys.begin() + 2 * n, in.keys.begin() + 3 * n, 0.f);
  in.values = fill(static_cast<size_t>(T) * n);
  in.history = fill(static_cast<size_t>(histories) * C * 9);
  in.nk = fill(C, 0.3f);
  in.nq = fill(C, 0.3f);
  in.nc = fill(C, 0.3f);
  in.conv.resize(4 * C);
  in.convf.resize(4 * C);
  for (int i = 0; i < 4 * C; ++i) {
    // The tap is rounded to half first and then widened, so convf holds exactly the value that
    // conv encodes.
    const __half h = __float2half(0.5f * nd(g));
    in.convf[i] = __half2float(h);
    std::memcpy(&in.conv[i], &h, 2);
  }
  return in;
}

inline double sig(double z) { return 1.0 / (1.0 + std::exp(-z)); }

// The model of one sequence of rows r0 .. r0 + m - 1 with its own history; `folded`: the previous
// layer's write is applied first (window form).
inline void model_rows(const Inputs& in, std::vector<double>& hidden, std::vector<double>& history, int r0, int m,
                bool folded, std::vector<double>* snapshots) {
  std::vector<double> normed(static_cast<size_t>(m) * C), gated(static_cast<size_t>(m) * C);
  // Returns the reciprocal of the root mean square; the 1e-6 makes an all-zero stream give 1000
  // instead of infinity.
  auto rms = [](const double* x) {
    double s = 0;
    for (int i = 0; i < n; ++i) s += x[i] * x[i];
    return 1.0 / std::sqrt(s / n + 1e-6);
  };
  for (int t = 0; t < m; ++t) {
    const int r = r0 + t;
    for (int s = 0; s < 4; ++s) {
      double* h = &hidden[static_cast<size_t>(r) * C + s * n];
      if (folded) {
        const double mix = 2 * sig(0.25 * in.prev_post[4 * r + s]);
        for (int i = 0; i < n; ++i) h[i] += in.prev_out[static_cast<size_t>(r) * n + i] * mix;
      }
      std::vector<double> k(in.keys.begin() + static_cast<size_t>(r) * C + s * n,
                            in.keys.begin() + static_cast<size_t>(r) * C + (s + 1) * n);
      // rq is taken after the fold, so the query already contains the previous layer's write.
      const double rk = rms(k.data()), rq = rms(h);
      double dot = 0;
      for (int i = 0; i < n; ++i) dot += (rk * k[i] * in.nk[s * n + i]) * (rq * h[i] * in.nq[s * n + i]);
      const double x = dot / std::sqrt(static_cast<double>(n));
      // A signed square root: x = 4 gives sig(2), about 0.88. The sign factor is 0 at x = 0, so
      // the 1e-6 floor cannot move that gate off 0.5.
      const double gte = sig((x > 0 ? 1 : x < 0 ? -1 : 0) * std::sqrt(std::max(std::fabs(x), 1e-6)));
      std::vector<double> y(n);
      for (int i = 0; i < n; ++i) y[i] = in.values[static_cast<size_t>(r) * n + i] * gte;
      const double rg = rms(y.data());
      for (int i = 0; i < n; ++i) {
        gated[static_cast<size_t>(t) * C + s * n + i] = y[i];
        normed[static_cast<size_t>(t) * C + s * n + i] = rg * y[i] * in.nc[s * n + i];
      }
    }
  }
  for (int c = 0; c < C; ++c) {
    // Reads the value `back` rows before row t, from history when that lies before this run: t =
    // 0, back = 3 is slot 6.
    auto u = [&](int t, int back) {
      return t < back ? history[9 * c + t + 9 - back] : normed[static_cast<size_t>(t - back) * C + c];
    };
    for (int t = 0; t < m; ++t) {
      const double acc = u(t, 9) * in.convf[4 * c] + u(t, 6) * in.convf[4 * c + 1] + u(t, 3) * in.convf[4 * c + 2] +
                         normed[static_cast<size_t>(t) * C + c] * in.convf[4 * c + 3];
      hidden[static_cast<size_t>(r0 + t) * C + c] += gated[static_cast<size_t>(t) * C + c] + acc * sig(acc);
      if (snapshots)
        for (int j = 0; j < 9; ++j) (*snapshots)[static_cast<size_t>(r0 + t) * 9 * C + 9 * c + j] = u(t + 1, 9 - j);
    }
    // With m = 2, slots 0 to 6 take old slots 2 to 8, and slots 7 and 8 take the two new rows.
    std::vector<double> next(9);
    for (int j = 0; j < 9; ++j) next[j] = u(m, 9 - j);
    for (int j = 0; j < 9; ++j) history[9 * c + j] = next[j];
  }
}

template <class A, class B>
void expect_close(const A& got, const B& want, double tol, const char* what) {
  // A size mismatch returns here, before want is indexed out of range.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], tol * (1 + std::fabs(want[i]))) << what << " at " << i;
}

// The result borrows the device pointers, so the four buffers must outlive it.
inline tk::PleWeights weights(const Dev<float>& nk, const Dev<float>& nq, const Dev<float>& nc, const Dev<uint16_t>& conv) {
  tk::PleWeights w;
  w.norm_key = nk.p;
  w.norm_query = nq.p;
  w.norm_conv = nc.p;
  w.conv = conv.p;
  return w;
}


}  // namespace ple_model
