// The rotary position scaling record of the whole engine (none, linear position interpolation
// or YaRN), its validation and the YaRN scalars the rotary kernels take.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace trevik::kernels {

struct RopeScaling {
  static constexpr int32_t kNone = 0;
  static constexpr int32_t kLinear = 1;
  static constexpr int32_t kYarn = 2;

  int32_t type = kNone;         // 0 none, 1 linear, 2 yarn
  double freq_base = 10000000.0;
  double factor = 1.0;          // the context extension factor
  double freq_scale = 0.0;      // the angle scale; 0: 1 / factor
  double orig_ctx = 262144.0;   // the trained context the YaRN correction targets
  double ext_factor = 0.0;      // YaRN extrapolation mix; 0 turns the ramp off
  double attn_factor = 1.0;
  double beta_fast = 32.0;
  double beta_slow = 1.0;

  // The frequency scale in force: 1 without scaling, else freq_scale when set, else 1 / factor.
  double resolved_scale() const {
    if (type == kNone) return 1.0;
    return freq_scale > 0 ? freq_scale : 1.0 / factor;
  }
  // The magnitude correction of cos and sin (double precision).
  double magnitude() const {
    return ext_factor != 0 ? attn_factor * (1.0 + 0.1 * std::log(1.0 / resolved_scale())) : attn_factor;
  }

  // The YaRN correction dimension of a rotary width for a beta (unrounded, unclamped).
  double corr_dim(int n_dims, double beta) const {
    return std::log(orig_ctx / (2 * std::numbers::pi * beta)) * n_dims / (2 * std::log(freq_base));
  }

  // Frequency scale, low and high correction dimensions, extrapolation factor and attention
  // factor for a rotary width; {1, 0, 0, 0, 1} without scaling.
  std::array<float, 5> yarn_params(int n_dims) const {
    if (type == kNone) return {1.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    const double low = std::max(0.0, std::floor(corr_dim(n_dims, beta_fast)));
    const double high = std::min(static_cast<double>(n_dims - 1), std::ceil(corr_dim(n_dims, beta_slow)));
    return {static_cast<float>(resolved_scale()), static_cast<float>(low), static_cast<float>(high),
            static_cast<float>(ext_factor), static_cast<float>(attn_factor)};
  }

  // Copies the whole record into the process-wide one (`rope_tab_global`, in the dense kernels).
  void publish() const;

  // Null when the record is usable, else the first rule it breaks.
  const char* check() const {
    if (!std::isfinite(freq_base) || freq_base <= 1) return "the frequency base must be a finite value above 1";
    if (type == kNone) return nullptr;
    if (!std::isfinite(factor) || factor < 1) return "the scaling factor must be a finite value >= 1";
    if (!std::isfinite(freq_scale) || freq_scale < 0)
      return "the frequency scale must be finite and positive (0 = 1/factor)";
    const double s = resolved_scale();
    if (!std::isfinite(s) || s <= 0) return "the resolved frequency scale must be a finite positive value";
    const float sf = static_cast<float>(s);
    if (!std::isfinite(sf) || sf <= 0 || !std::isfinite(1.0f / sf))
      return "the resolved frequency scale must be a finite positive float32 value";
    if (!std::isfinite(orig_ctx) || orig_ctx < 1) return "the original (trained) context must be finite and > 0";
    if (!std::isfinite(ext_factor) || ext_factor < 0) return "the YaRN ext factor must be finite and >= 0";
    const float ef = static_cast<float>(ext_factor);
    if (!std::isfinite(ef) || ef < 0 || (ext_factor > 0 && ef == 0))
      return "the YaRN ext factor must be a finite float32 value >= 0";
    if (!std::isfinite(attn_factor) || attn_factor <= 0) return "the attention factor must be finite and > 0";
    const float af = static_cast<float>(attn_factor);
    if (!std::isfinite(af) || af <= 0) return "the attention factor must be a finite float32 value > 0";
    if (!std::isfinite(beta_fast) || !std::isfinite(beta_slow) || beta_fast <= 0 || beta_slow <= 0)
      return "the YaRN betas must be finite and > 0";
    const double m = magnitude();
    if (!std::isfinite(m) || m <= 0) return "the resolved magnitude correction must be finite and > 0";
    volatile float lg = std::log(1.0f / sf);  // single-precision steps, rounded one by one
    volatile float sum = lg * 0.1f + 1.0f;
    const float mf = ef != 0 ? sum * af : af;
    if (!std::isfinite(mf) || mf <= 0) return "the resolved magnitude correction must be a finite float32 value > 0";
    return nullptr;
  }
};

}  // namespace trevik::kernels
