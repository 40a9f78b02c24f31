// Hyper-connection mixes of the families with 4 residual streams per token: the per-token mixing
// coefficients (4 pre weights, 4 post weights and a 4 x 4 residual matrix, Sinkhorn-normalised,
// or the plain form with pre and post weights only) and the two mixing kernels.
//
// Coefficients of a token: [0..3] pre, [4..7] post, [8..23] the residual matrix row-major
// (M[r][s] at 8 + 4r + s); 4 floats per token for the pre-only plain form. With the null stream
// a launcher waits for its work. Nothing is launched for 0 tokens.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::kernels {

struct HcGeometry {
  int32_t n = 0;  // model width (K = 4n values per token)
  float eps = 0.0f;
  float sinkhorn_eps = 0.0f;
  int32_t iterations = 0;
};

struct HcPlainGeometry {
  int32_t n = 0;
  float eps = 0.0f;
  float pre_eps = 0.0f;
  float post_scale = 0.0f;
};

// matrix 24 x K, scales {alpha_pre, alpha_post, alpha_res}, bias 24, partials tokens x 8 x 25
// floats of scratch, coefficients tokens x 24. Throws std::invalid_argument "hc_mixes: geometry"
// when n is not a multiple of 8 or iterations < 1.
void hc_mixes(const float* streams, const float* matrix, const float* scales, const float* bias, int tokens,
              const HcGeometry* geometry, float* partials, float* coefficients, cudaStream_t stream);

// R = 8 (pre, post, identity residual; 24 per token) or 4 (pre only; 4 per token); partials
// tokens x 8 x (R + 1). Throws std::invalid_argument "hc_mixes_plain: geometry".
void hc_mixes_plain(const float* streams, const float* matrix, const float* scales, const float* bias,
                    int tokens, int R, const HcPlainGeometry* geometry, float* partials, float* coefficients,
                    cudaStream_t stream);

// out[t][j] = sum over streams of x[t][s][j] * pre_s.
void hc_pre(const float* streams, const float* coefficients, int stride, int tokens, int n, float* out,
            cudaStream_t stream);

// out[t][s][j] = y[t][j] * post_s + sum over r of x[t][r][j] * M[r][s]; out may be the streams.
void hc_post(const float* layer_out, const float* streams, const float* coefficients, int stride, int tokens,
             int n, float* out, cudaStream_t stream);

}  // namespace trevik::kernels
