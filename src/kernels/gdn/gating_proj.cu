// The gating projection: clusters of 8 blocks split K, each block multiplies 64 tokens by its
// K slice of the 2 HV weight rows on tensor cores (BF16 operands, float accumulation), and the
// partial sums meet through distributed shared memory.
#include <cuda_bf16.h>

#include <cstdint>

#include "kernels/gdn/gating_proj.h"
#include "kernels/gdn/gdn_launch.h"
#include "kernels/gdn/gdn_steps.h"
#include "platform/log.h"
#include "trevik/kernels/cluster.h"
#include "trevik/kernels/mma.h"

namespace trevik::kernels {

using namespace gdn;

namespace gdn {

constexpr int kProjTokens = 64;
constexpr int kProjCluster = 8;

__device__ __forceinline__ uint16_t bf16_bits(float v) {
  return __bfloat16_as_ushort(__float2bfloat16_rn(v));
}
__device__ __forceinline__ uint16_t bf16_bits(__nv_bfloat16 v) {
  return __bfloat16_as_ushort(v);
}

// Two consecutive elements of a row as a BF16 pair (the lower index in the low half); rows
// past the last token are zero. Scalar loads, so any operand alignment works.
template <class T>
__device__ __forceinline__ unsigned pair_at(const T* rows, int64_t row, int64_t rows_total, int64_t k,
                                            int64_t col) {
  if (row >= rows_total) return 0;
  const T* p = rows + row * k + col;
  return static_cast<unsigned>(bf16_bits(p[1])) << 16 | bf16_bits(p[0]);
}

}  // namespace gdn

template <class T, int HV>
__global__ void __launch_bounds__(128)
    gdn_gating_proj_kernel(const T* x, const __nv_bfloat16* w, const float* head_bias,
                           const float* head_factor, float* g, float* beta, int64_t tokens, int64_t k) {
  constexpr int N = 2 * HV, tiles = N / 8, ld = N + 4;
  __shared__ float part[kProjTokens][ld];
  const int rank = static_cast<int>(cluster_rank());
  const int warp = threadIdx.x / 32, lane = threadIdx.x % 32, gq = lane / 4, tq = lane % 4;
  const int64_t t0 = static_cast<int64_t>(blockIdx.x) * kProjTokens;
  const int64_t slice = k / kProjCluster, k0 = rank * slice;
  const int64_t ra = t0 + warp * 16 + gq, rb = ra + 8;

  float acc[tiles][4];
  for (int nt = 0; nt < tiles; ++nt) acc[nt][0] = acc[nt][1] = acc[nt][2] = acc[nt][3] = 0.0f;
  for (int64_t kk = k0; kk < k0 + slice; kk += 16) {
    const unsigned a[4] = {pair_at(x, ra, tokens, k, kk + 2 * tq), pair_at(x, rb, tokens, k, kk + 2 * tq),
                           pair_at(x, ra, tokens, k, kk + 2 * tq + 8),
                           pair_at(x, rb, tokens, k, kk + 2 * tq + 8)};
    for (int nt = 0; nt < tiles; ++nt) {
      const int64_t n = nt * 8 + gq;
      const unsigned b[2] = {pair_at(w, n, N, k, kk + 2 * tq), pair_at(w, n, N, k, kk + 2 * tq + 8)};
      mma_m16n8k16_bf16_f32(acc[nt], a, b, acc[nt]);
    }
  }
  for (int nt = 0; nt < tiles; ++nt) {
    part[warp * 16 + gq][nt * 8 + 2 * tq] = acc[nt][0];
    part[warp * 16 + gq][nt * 8 + 2 * tq + 1] = acc[nt][1];
    part[warp * 16 + gq + 8][nt * 8 + 2 * tq] = acc[nt][2];
    part[warp * 16 + gq + 8][nt * 8 + 2 * tq + 1] = acc[nt][3];
  }
  cluster_sync();
  for (int p = rank * 128 + threadIdx.x; p < kProjTokens * HV; p += 128 * kProjCluster) {
    const int r = p / HV, h = p % HV;
    if (t0 + r >= tokens) continue;
    float alpha = 0.0f, braw = 0.0f;
    for (int b = 0; b < kProjCluster; ++b) {
      const float* other = map_shared_rank(&part[r][0], static_cast<unsigned>(b));
      alpha += other[h];
      braw += other[HV + h];
    }
    g[(t0 + r) * HV + h] = softplus(alpha + head_bias[h]) * head_factor[h];
    beta[(t0 + r) * HV + h] = sigmoid(braw);
  }
  cluster_sync();  // nobody leaves while its partial sums may still be read
}

namespace {

template <class T>
void gating_proj(const T* x, const __nv_bfloat16* w, const float* head_bias, const float* head_factor,
                 float* g, float* beta, int64_t tokens, int64_t hv, int64_t k, cudaStream_t stream) {
  if (tokens <= 0) return;
  if ((hv != 32 && hv != 48) || k <= 0 || k % 256 != 0) {
    platform::log_error("trevik", "gdn_gating_proj: HV %lld K %lld", static_cast<long long>(hv),
                        static_cast<long long>(k));
    std::exit(1);
  }
  LaunchShape s;
  s.grid = dim3(static_cast<unsigned>((tokens + kProjTokens - 1) / kProjTokens), 1, kProjCluster);
  s.block = dim3(128);
  s.cluster = dim3(1, 1, kProjCluster);
  s.stream = stream;
  if (hv == 32)
    launch(s, gdn_gating_proj_kernel<T, 32>, x, w, head_bias, head_factor, g, beta, tokens, k);
  else
    launch(s, gdn_gating_proj_kernel<T, 48>, x, w, head_bias, head_factor, g, beta, tokens, k);
  check_launch("gdn_gating_proj");
}

}  // namespace

void gdn_gating_proj(const float* x, const __nv_bfloat16* w, const float* head_bias, const float* head_factor,
                     float* g, float* beta, int64_t tokens, int64_t hv, int64_t k, cudaStream_t stream) {
  gating_proj(x, w, head_bias, head_factor, g, beta, tokens, hv, k, stream);
}

void gdn_gating_proj_bf16(const __nv_bfloat16* x, const __nv_bfloat16* w, const float* head_bias,
                          const float* head_factor, float* g, float* beta, int64_t tokens, int64_t hv,
                          int64_t k, cudaStream_t stream) {
  gating_proj(x, w, head_bias, head_factor, g, beta, tokens, hv, k, stream);
}

}  // namespace trevik::kernels
