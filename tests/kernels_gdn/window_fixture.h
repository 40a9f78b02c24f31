// Device buffers of one decode window over a reference layer.
#pragma once

#include <cuda_fp16.h>

#include <vector>

#include "gdn_reference.h"
#include "kernels/gdn/dec_gdn.h"

namespace gdn_test {

using trevik::kernels::DecRecArgs;
using trevik::kernels::Q81Block;

// Owns the device buffers that `a` points into, so the object must outlive any kernel work started
// with `a`. Outputs start zeroed.
struct WindowRun {
  int n;
  Dev<float> state, qkv, conv_w, x, dt_bias, ssm_a, z, norm_w, conv_out, g_out, beta_out, out_f32, pre_norm,
      raw_out, state_out;
  Dev<__nv_bfloat16> w_alpha, w_beta, out_bf16;
  // Four blocks of 32 values cover the 128 values of each head.
  Dev<Q81Block> q8;
  Dev<int> parents;
  DecRecArgs a{};

  WindowRun(const Layer& L, const Rows& R, const std::vector<int>& par = {})
      : n(R.n),
        state(L.state),
        qkv(R.qkv),
        conv_w(L.conv_w),
        x(R.x),
        dt_bias(L.dt_bias),
        ssm_a(L.ssm_a),
        z(R.z),
        norm_w(L.norm_w),
        conv_out(size_t(R.n) * L.cols()),
        g_out(size_t(R.n) * L.vh),
        beta_out(size_t(R.n) * L.vh),
        out_f32(size_t(R.n) * L.vh * D),
        pre_norm(size_t(R.n) * L.vh * D),
        raw_out(size_t(R.n) * L.cols()),
        state_out(L.state_floats()),
        w_alpha(L.w_alpha),
        w_beta(L.w_beta),
        out_bf16(size_t(R.n) * L.vh * D),
        q8(size_t(R.n) * L.vh * 4),
        parents(par) {
    a.state = state.p;
    a.qkv = qkv.p;
    a.conv_w = conv_w.p;
    a.x = x.p;
    a.w_alpha = w_alpha.p;
    a.w_beta = w_beta.p;
    a.dt_bias = dt_bias.p;
    a.ssm_a = ssm_a.p;
    a.z = z.p;
    a.norm_w = norm_w.p;
    a.conv_out = conv_out.p;
    a.g_out = g_out.p;
    a.beta_out = beta_out.p;
    a.out_f32 = out_f32.p;
    a.out_bf16 = out_bf16.p;
    a.pre_norm = pre_norm.p;
    a.out_q8 = q8.p;
    a.qkv_cols = L.cols();
    a.width = L.width;
    a.k_heads = L.kh;
    a.v_heads = L.vh;
    // Pass the same eps to `reference` when comparing results.
    a.eps = 1e-6f;
    a.raw_out = raw_out.p;
    // Tree rows end in separate branches, so a final state is requested for a chain only.
    a.state_out = par.empty() ? state_out.p : nullptr;
    // The test is on `par` because an empty Dev still has a non-null pointer.
    a.parents = par.empty() ? nullptr : parents.p;
  }
};

inline float half_value(uint16_t h) {
  return __half2float(__ushort_as_half(h));
}

// Every quantised block against the reference values: the sum field, and each code times the
// scale within half a step (plus `tol`) of the value.
inline void expect_q8_near(const std::vector<Q81Block>& q8, const std::vector<double>& ref, double tol) {
  ASSERT_EQ(q8.size() * 32, ref.size());
  for (size_t b = 0; b < q8.size(); ++b) {
    const float d = half_value(q8[b].d);
    double amax = 0, sum = 0;
    for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(ref[32 * b + i])), sum += ref[32 * b + i];
    // The relative part allows for rounding the scale to fp16, and 1e-7 covers a block of zeros. A
    // peak of 2 expects a scale near 0.01575.
    ASSERT_NEAR(d, amax / 127, amax / 127 * 2e-3 + 1e-7) << "block " << b;
    // The sum is in value units, not codes. Its absolute term is needed because values of opposite
    // sign can cancel to nearly zero.
    ASSERT_NEAR(half_value(q8[b].s), sum, std::fabs(sum) * 2e-3 + 2e-3) << "block " << b;
    // The amax term covers the scale's own error, which code 127 multiplies back up to amax *
    // 2e-3.
    for (int i = 0; i < 32; ++i)
      ASSERT_NEAR(d * q8[b].qs[i], ref[32 * b + i], d * 0.5 + tol + amax * 2e-3)
          << "block " << b << " value " << i;
  }
}

// Random draft tree over n rows: each row's parent is an earlier row or -1.
inline std::vector<int> random_tree(int n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int> p(n);
  // The remainder lies in 0 .. t, so the parent lies in -1 .. t - 1 and row 0 always starts from
  // the stored state.
  for (int t = 0; t < n; ++t) p[t] = static_cast<int>(rng() % (t + 1)) - 1;
  return p;
}

}  // namespace gdn_test
