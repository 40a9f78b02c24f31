// The plain hyper-connection read's elementwise kernels and the write: a per-stream weighted RMS
// norm, the low-rank SiLU, the gated stream sum and the post mix. Planes of hc x n floats lie
// stream after stream. Bad arguments throw std::invalid_argument before anything is launched, a
// failed launch std::runtime_error. No launcher allocates or waits.
#pragma once

#include <cuda_runtime.h>

namespace trevik::kernels {

// y[r n + i] = (k_r x[r n + i]) w[r n + i], k_r = rsqrt(mean_i x[r n + i]^2 + eps); one block per row.
void native_gr_rms_norm(const float* x, const float* w, float* y, int n, int rows, float eps,
                        cudaStream_t stream);
// v[i] = silu(v[i] / hc) in place, i < n.
void native_gr_down_silu(float* v, int n, int hc, cudaStream_t stream);
// gates[s n + j] = normed[s n + j] sigma(gates[s n + j]); out[j] = (1/hc) sum_s gates[s n + j].
// `fma` builds the sum with fused multiply-adds, otherwise with plain additions.
void native_gr_pre_gated(const float* normed, float* gates, float* out, int n, int hc, bool fma,
                         cudaStream_t stream);
// out[s n + j] = streams[s n + j] + 2 sigma(post_logits[s] / hc) layer_out[j]; out may be streams.
void native_gr_post(const float* streams, const float* layer_out, const float* post_logits, float* out, int n,
                    int hc, cudaStream_t stream);

// Reads and clears the last launch error; throws "native GR postops launch: <text>" when set.
void native_gr_postops_check();

}  // namespace trevik::kernels
