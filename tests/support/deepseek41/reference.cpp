#include "tests/support/deepseek41/reference.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace trevik::testing_support::deepseek41 {

namespace ds = models::deepseek41;

float bf16_float(uint16_t b) {
  const uint32_t u = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

uint16_t bf16_bits(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  return static_cast<uint16_t>((x + 0x7fffu + ((x >> 16) & 1u)) >> 16);
}

Vec bf16_product(const std::vector<uint16_t>& w, const std::vector<float>& x, int n, int k, int m, bool round_x) {
  Vec y(static_cast<size_t>(n) * m);
  for (int t = 0; t < n; ++t)
    for (int j = 0; j < m; ++j) {
      double s = 0;
      for (int i = 0; i < k; ++i) {
        const float xv = x[static_cast<size_t>(t) * k + i];
        s += double(bf16_float(w[static_cast<size_t>(j) * k + i])) * (round_x ? bf16_float(bf16_bits(xv)) : xv);
      }
      y[static_cast<size_t>(t) * m + j] = s;
    }
  return y;
}

Vec rms_norm(const double* v, int n, const float* w, double eps) {
  double ss = 0;
  for (int i = 0; i < n; ++i) ss += v[i] * v[i];
  const double r = 1 / std::sqrt(eps + ss / n);
  Vec y(n);
  for (int i = 0; i < n; ++i) y[i] = v[i] * r * w[i];
  return y;
}

void rope_turn(double* row, int width, const float* inv_freq, int32_t pos, double mscale, bool inverse) {
  for (int i = 0; i < 32; ++i) {
    const float angle = inv_freq[i] * static_cast<float>(pos);
    const double c = mscale * std::cos(double(angle));
    const double s = (inverse ? -1 : 1) * mscale * std::sin(double(angle));
    double* p = row + width - 64 + 2 * i;
    const double a = p[0], b = p[1];
    p[0] = a * c - b * s;
    p[1] = a * s + b * c;
  }
}

Vec window_row(const float* kv, const float* norm_w, double eps, const float* rope, int32_t pos) {
  Vec v(kv, kv + ds::kLatent);
  Vec y = rms_norm(v.data(), ds::kLatent, norm_w, eps);
  rope_turn(y.data(), ds::kLatent, rope, pos);
  return y;
}

bool CompressRef::step(int32_t p, const double* a, const double* g, Vec& row) {
  const int slot = p % ratio;
  const bool done = slot == ratio - 1;
  Vec c(ds::kLatent);
  if (done) {
    for (int i = 0; i < ds::kLatent; ++i) {
      if (ratio == 1) {
        c[i] = a[i];
      } else {
        const double g0 = state_b[i], g1 = g[i], mx = std::max(g0, g1);
        const double e0 = std::exp(g0 - mx), e1 = std::exp(g1 - mx);
        c[i] = (e0 * state_a[i] + e1 * a[i]) / (e0 + e1);
      }
    }
  }
  for (int i = 0; i < ds::kLatent; ++i) {
    state_a[slot * ds::kLatent + i] = a[i];
    if (g) state_b[slot * ds::kLatent + i] = g[i];
  }
  if (!done) return false;
  row = rms_norm(c.data(), ds::kLatent, norm.data(), eps);
  rope_turn(row.data(), ds::kLatent, rope.data(), (p / ratio) * ratio);
  return true;
}

Vec index_key(const Vec& row, const std::vector<uint16_t>& w, const std::vector<float>& knorm, double eps,
              const float* rope, int32_t rot_pos) {
  Vec key(ds::kIndexDim);
  for (int j = 0; j < ds::kIndexDim; ++j) {
    double s = 0;
    for (int i = 0; i < ds::kLatent; ++i) s += double(bf16_float(w[static_cast<size_t>(j) * ds::kLatent + i])) * row[i];
    key[j] = s;
  }
  Vec y = rms_norm(key.data(), ds::kIndexDim, knorm.data(), eps);
  rope_turn(y.data(), ds::kIndexDim, rope, rot_pos);
  return y;
}

std::vector<int32_t> top_k(const std::vector<float>& values, const std::vector<bool>& eligible, int k) {
  std::vector<int32_t> idx;
  for (size_t i = 0; i < values.size(); ++i)
    if (eligible[i]) idx.push_back(static_cast<int32_t>(i));
  std::stable_sort(idx.begin(), idx.end(), [&](int32_t a, int32_t b) { return values[a] > values[b]; });
  if (static_cast<int>(idx.size()) > k) idx.resize(k);
  std::sort(idx.begin(), idx.end());
  return idx;
}

double index_score(const float* q, const float* w, const double* key, double scale) {
  double s = 0;
  for (int h = 0; h < 32; ++h) {
    double dot = 0;
    for (int i = 0; i < 128; ++i) dot += double(q[h * 128 + i]) * key[i];
    s += w[h] * std::max(0.0, dot);
  }
  return s * scale;
}

namespace {

// Whether `got` is (within slack) as near to x as the nearest of the format's `codes` values.
bool nearest(double x, double got, const std::vector<double>& codes, double slack) {
  double best = 1e300;
  for (double c : codes) best = std::min(best, std::fabs(c - x));
  return std::fabs(got - x) <= best + slack;
}

const std::vector<double>& e4m3_codes() {
  static const std::vector<double> v = [] {
    std::vector<double> r;
    for (int b = 0; b < 256; ++b)
      if ((b & 0x7f) != 0x7f) r.push_back(ds::e4m3_decode(static_cast<uint8_t>(b)));
    return r;
  }();
  return v;
}

const std::vector<double>& e2m1_codes() {
  static const std::vector<double> v = [] {
    std::vector<double> r;
    for (int b = 0; b < 16; ++b) r.push_back(ds::e2m1_decode(b));
    return r;
  }();
  return v;
}

std::string fault(const char* what, int i, double want, double got) {
  return std::string(what) + " " + std::to_string(i) + ": want " + std::to_string(want) + ", got " +
         std::to_string(got);
}

}  // namespace

std::string check_fp8_row(const ds::RowFp8& row, const double* ref, double slack) {
  for (int gi = 0; gi < 16; ++gi) {
    double amax = 0;
    for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(ref[32 * gi + i]));
    // The scale: the smallest power of two with amax / scale <= 448, at either end of amax's slack.
    auto byte_for = [](double a) {
      if (a <= 0) return 127;
      const int e = static_cast<int>(std::ceil(std::log2(a / 448.0))) + 127;
      return std::clamp(e, 1, 253);
    };
    const int lo = byte_for(amax * (1 - 1e-5) - slack), hi = byte_for(amax * (1 + 1e-5) + slack);
    const int got = row.scale[gi];
    if (got < lo || got > hi) return fault("scale", gi, lo, got);
    const double s = ds::e8m0_decode(row.scale[gi]);
    for (int i = 32 * gi; i < 32 * gi + 32; ++i)
      if (!nearest(ref[i] / s, ds::e4m3_decode(row.v[i]), e4m3_codes(), slack / s))
        return fault("value", i, ref[i], ds::fp8_row_value(row, i));
  }
  return {};
}

std::string check_fp4_values(const uint8_t* values, const uint8_t* scales, int count, const double* ref,
                             double slack) {
  for (int gi = 0; gi < count / 16; ++gi) {
    double amax = 0;
    for (int i = 0; i < 16; ++i) amax = std::max(amax, std::fabs(ref[16 * gi + i]));
    const double s = ds::e4m3_decode(scales[gi]);
    if (!nearest(std::min(amax / 6, 448.0), s, e4m3_codes(), slack / 6 + 1e-5 * amax))
      return fault("scale", gi, amax / 6, s);
    for (int i = 16 * gi; i < 16 * gi + 16; ++i) {
      const uint32_t byte = values[i >> 1];
      const double got = ds::e2m1_decode((i & 1) ? byte >> 4 : byte & 15);
      if (s == 0 ? got != 0 : !nearest(ref[i] / s, got, e2m1_codes(), slack / s))
        return fault("value", i, ref[i], got * s);
    }
  }
  return {};
}

std::string check_f16_values(const uint16_t* values, int count, const double* ref, double slack) {
  for (int i = 0; i < count; ++i) {
    const double got = ds::f16_decode(values[i]);
    if (std::fabs(got - ref[i]) > std::ldexp(std::fabs(ref[i]), -11) + slack) return fault("value", i, ref[i], got);
  }
  return {};
}

}  // namespace trevik::testing_support::deepseek41
