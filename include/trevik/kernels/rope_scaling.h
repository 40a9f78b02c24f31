// The RoPE / YaRN scaling record the rotary kernels are built from, and its
// check. `enabled` holds the scaling type: 0 none, 1 linear, 2 yarn.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

namespace trevik::kernels {

struct RopeScaling {
  static constexpr uint32_t kNone = 0;
  static constexpr uint32_t kLinear = 1;
  static constexpr uint32_t kYarn = 2;

  uint32_t enabled = kNone;
  double base = 10000.0;
  double factor = 1.0;
  double freq_scale = 0.0;  // 0: 1 / factor
  double orig_ctx = 0.0;
  double ext_factor = 0.0;
  double attn_factor = 1.0;
  double beta_fast = 32.0;
  double beta_slow = 1.0;

  // The frequency scale in force.
  double effective_freq_scale() const { return freq_scale > 0 ? freq_scale : 1.0 / factor; }
  // The magnitude correction of cos and sin.
  double magnitude() const {
    return ext_factor != 0 ? attn_factor * (1.0 + 0.1 * std::log(1.0 / effective_freq_scale())) : attn_factor;
  }

  // The YaRN correction dimension of a rotary width for a beta (unrounded, unclamped).
  double corr_dim(int n_rot, double beta) const {
    return n_rot * std::log(orig_ctx / (2 * std::numbers::pi * beta)) / (2 * std::log(base));
  }

  // The five YaRN parameters of a rotary width, in order: frequency scale, correction range low
  // and high, extrapolation factor, attention factor; {1, 0, 0, 0, 1} with scaling off.
  std::array<float, 5> yarn_params(int n_rot) const {
    if (enabled == kNone) return {1.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    const double low = std::max(0.0, std::floor(corr_dim(n_rot, beta_fast)));
    const double high = std::min(static_cast<double>(n_rot - 1), std::ceil(corr_dim(n_rot, beta_slow)));
    return {static_cast<float>(effective_freq_scale()), static_cast<float>(low), static_cast<float>(high),
            static_cast<float>(ext_factor), static_cast<float>(attn_factor)};
  }

  // Copies the whole record into the process-wide one (`rope_tab_global`, in the dense kernels).
  void publish() const;

  // Null when the record is usable, else the first rule it breaks.
  const char* check() const {
    auto fits_float = [](double v) { return std::isfinite(static_cast<float>(v)); };
    if (!std::isfinite(base) || base <= 1) return "the frequency base must be a finite value above 1";
    if (enabled == kNone) return nullptr;
    if (!std::isfinite(factor) || factor < 1) return "the scaling factor must be a finite value >= 1";
    if (!std::isfinite(freq_scale) || freq_scale < 0)
      return "the frequency scale must be finite and positive (0 = 1/factor)";
    const double w = effective_freq_scale();
    if (!std::isfinite(w) || w <= 0) return "the resolved frequency scale must be a finite positive value";
    if (!fits_float(w) || static_cast<float>(w) <= 0)
      return "the resolved frequency scale must be a finite positive float32 value";
    if (!std::isfinite(orig_ctx) || orig_ctx <= 0) return "the original (trained) context must be finite and > 0";
    if (!std::isfinite(ext_factor) || ext_factor < 0) return "the YaRN ext factor must be finite and >= 0";
    if (!fits_float(ext_factor)) return "the YaRN ext factor must be a finite float32 value >= 0";
    if (!std::isfinite(attn_factor) || attn_factor <= 0) return "the attention factor must be finite and > 0";
    if (!fits_float(attn_factor) || static_cast<float>(attn_factor) <= 0)
      return "the attention factor must be a finite float32 value > 0";
    if (!std::isfinite(beta_fast) || !std::isfinite(beta_slow) || beta_fast <= 0 || beta_slow <= 0)
      return "the YaRN betas must be finite and > 0";
    const double m = magnitude();
    if (!std::isfinite(m) || m <= 0) return "the resolved magnitude correction must be finite and > 0";
    if (!fits_float(m) || static_cast<float>(m) <= 0)
      return "the resolved magnitude correction must be a finite float32 value > 0";
    return nullptr;
  }
};

}  // namespace trevik::kernels
