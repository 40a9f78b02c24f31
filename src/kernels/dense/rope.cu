#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "kernels/dense/device_slot.h"
#include "kernels/dense/rope.h"
#include "trevik/kernels/fast_math.h"
#include "trevik/kernels/launch.h"

namespace trevik::kernels {
namespace {

RopeScaling initial_scaling() {
  RopeScaling s;
  s.type = RopeScaling::kNone;
  s.freq_base = 10000000.0;
  s.factor = 1.0;
  s.freq_scale = 0.0;
  s.orig_ctx = 262144.0;
  s.ext_factor = 0.0;
  s.attn_factor = 1.0;
  s.beta_fast = 32.0;
  s.beta_slow = 1.0;
  return s;
}

const int32_t* g_image_positions[64] = {};

__global__ void __launch_bounds__(128)
    apply(const float* in, float* out, int rows, int width, int n_rot, float theta_scale, float freq_scale,
          float corr_low, float corr_high, float ext_factor, float attn_factor, const int32_t* positions,
          const int32_t* image, RopeTab tab) {
  const int r = blockIdx.y;
  const int i = blockIdx.x * 128 + threadIdx.x;
  if (r >= rows || i >= width / 2) return;
  const float* x = in + static_cast<int64_t>(r) * width;
  float* y = out + static_cast<int64_t>(r) * width;
  const int half = n_rot / 2;
  if (i >= half) {
    if (in != out) {
      y[2 * i] = x[2 * i];
      y[2 * i + 1] = x[2 * i + 1];
    }
    return;
  }
  int p = positions[r];
  if (image) p = image[3 * p + i % 3];
  float c, s;
  if (tab.cos && p >= 0 && p < tab.count) {
    c = tab.cos[p * 32 + i];
    s = tab.sin[p * 32 + i];
  } else {
    const float theta_extrap =
        fast_exp2(fast_log2(theta_scale) * static_cast<float>(i)) * static_cast<float>(p);
    float angle = freq_scale * theta_extrap;
    float m = attn_factor;
    if (ext_factor != 0.0f) {
      const float yv = fast_div(static_cast<float>(i) - corr_low, fmaxf(corr_high - corr_low, 0.001f));
      const float ramp = ext_factor * (1.0f - fminf(fmaxf(yv, 0.0f), 1.0f));
      angle = angle * (1.0f - ramp) + theta_extrap * ramp;
      m = attn_factor * (1.0f + 0.1f * fast_log2(fast_rcp(freq_scale)) * 0.6931471805599453f);
    }
    c = m * fast_cos(angle);
    s = m * fast_sin(angle);
  }
  const float x0 = x[i], x1 = x[i + half];
  y[i] = c * x0 - s * x1;
  y[i + half] = c * x1 + s * x0;
}

}  // namespace

RopeScaling& rope_tab_global() {
  static RopeScaling s = initial_scaling();
  return s;
}

void RopeScaling::publish() const {
  rope_tab_global() = *this;
}

void rope_table_build(int n_rot, const RopeScaling& sc, int n_positions, float* cos_out, float* sin_out) {
  const int n = n_rot / 2;
  const bool on = sc.type != 0;
  const double s = sc.freq_scale > 0 ? sc.freq_scale : 1.0 / sc.factor;
  const bool ramped = sc.ext_factor != 0;
  const double m = ramped ? sc.attn_factor * (1 + 0.1 * std::log(1 / s)) : sc.attn_factor;
  const float low_f = static_cast<float>(std::max(0.0, std::floor(sc.corr_dim(n_rot, sc.beta_fast))));
  const float high_f = static_cast<float>(
      std::min(static_cast<double>(n_rot - 1), std::ceil(sc.corr_dim(n_rot, sc.beta_slow))));
  const float den = std::max(high_f - low_f, 0.001f);
  for (int p = 0; p < n_positions; ++p)
    for (int j = 0; j < n; ++j) {
      const double theta = std::pow(sc.freq_base, j * (-2.0) / n_rot);
      double angle;
      double mag = 1.0;
      if (!on) {
        angle = p * theta;
      } else {
        mag = m;
        if (ramped) {
          const float y = (static_cast<float>(j) - low_f) / den;
          const double ramp = (1.0f - std::min(std::max(y, 0.0f), 1.0f)) * sc.ext_factor;
          angle = p * theta * s * (1 - ramp) + p * theta * ramp;
        } else {
          angle = p * theta * s;
        }
      }
      cos_out[static_cast<int64_t>(p) * n + j] = static_cast<float>(std::cos(angle) * mag);
      sin_out[static_cast<int64_t>(p) * n + j] = static_cast<float>(std::sin(angle) * mag);
    }
}

RopeTab* clear_rope_side(RopeTab* out, const RopeScaling&) {
  *out = RopeTab{};
  return out;
}

const int32_t* image_positions() {
  return g_image_positions[current_device_slot()];
}

void set_image_positions(const int32_t* table) {
  g_image_positions[current_device_slot()] = table;
}

void native_rope(const float* in, float* out, int rows, int width, int n_rot, const RopeScaling& sc,
                 const int32_t* positions, cudaStream_t stream) {
  const char* bad =
      "native RoPE requires aligned F32 rows, width 128/256, rotation 64, valid base/scaling and explicit "
      "stream";
  if (!in || !out || !positions || !stream || rows < 1 || rows > 65535 || (width != 128 && width != 256) ||
      n_rot != 64 || sc.check() != nullptr || (reinterpret_cast<uintptr_t>(in) & 3) ||
      (reinterpret_cast<uintptr_t>(out) & 3) || (reinterpret_cast<uintptr_t>(positions) & 3))
    throw std::invalid_argument(bad);
  const uintptr_t b = static_cast<uintptr_t>(width) * rows * 4;
  const uintptr_t a0 = reinterpret_cast<uintptr_t>(in), a1 = reinterpret_cast<uintptr_t>(out);
  const uintptr_t pp = reinterpret_cast<uintptr_t>(positions), pb = static_cast<uintptr_t>(rows) * 4;
  auto overlap = [](uintptr_t x, uintptr_t xn, uintptr_t y, uintptr_t yn) {
    return x < y + yn && y < x + xn;
  };
  if ((a0 != a1 && overlap(a0, b, a1, b)) || overlap(pp, pb, a0, b) || overlap(pp, pb, a1, b))
    throw std::invalid_argument("native RoPE buffers partially overlap");
  const bool on = sc.type != 0;
  const double s = sc.freq_scale > 0 ? sc.freq_scale : 1.0 / sc.factor;
  const float theta_scale = powf(static_cast<float>(sc.freq_base), -0.03125f);
  const float freq_scale = on ? static_cast<float>(s) : 1.0f;
  const float corr_low =
      on ? static_cast<float>(std::max(0.0, std::floor(sc.corr_dim(64, sc.beta_fast)))) : 0.0f;
  const float corr_high =
      on ? static_cast<float>(std::min(63.0, std::ceil(sc.corr_dim(64, sc.beta_slow)))) : 0.0f;
  const float ext = on ? static_cast<float>(sc.ext_factor) : 0.0f;
  const float attn = on ? static_cast<float>(sc.attn_factor) : 1.0f;
  RopeTab tab;
  clear_rope_side(&tab, sc);
  LaunchShape shape;
  shape.grid = dim3((width / 2 + 127) / 128, rows);
  shape.block = dim3(128);
  shape.stream = stream;
  launch(shape, apply, in, out, rows, width, n_rot, theta_scale, freq_scale, corr_low, corr_high, ext, attn,
         positions, image_positions(), tab);
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) throw std::runtime_error(cudaGetErrorString(e));
}

}  // namespace trevik::kernels
