// The Q6_K shared expert of one token: quantize x; gate rows, up rows and the gate logit in one
// launch; the down rows with the SwiGLU activation quantized inside each block, scaled by the
// sigmoid of the logit.
#include "kernels/mmvq/block_width.h"
#include "kernels/mmvq/mmvq_internal.h"
#include "kernels/mmvq/mmvq_launch.h"
#include "kernels/mmvq/q81_quantize.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::kernels {
namespace {

using Q6 = DotTraits<14>;

template <int P>
__global__ void __launch_bounds__(128, 1)
    shexp_q6k_gu_kernel(const float* x, const Q81Block* X, const uint8_t* Wg, const uint8_t* Wu,
                        const uint16_t* gw, float* g, float* u, float* logit, int n_in, int n_ff) {
  grid_dependency_wait();
  const int job = static_cast<int>(blockIdx.y);
  if (job < 2) {
    mmvq_multi_body<Q6, 1, 1>(job == 0 ? Wg : Wu, X, job == 0 ? g : u, n_in, n_ff,
                              static_cast<int>(blockIdx.x));
    return;
  }
  if (blockIdx.x != 0) return;
  __shared__ float sums[32];
  const int t = static_cast<int>(threadIdx.y) * 32 + static_cast<int>(threadIdx.x);
  const int lane = t % 32, warp = t / 32;
  if (t < 32) sums[t] = 0.0f;
  __syncthreads();
  const uint32_t* words = reinterpret_cast<const uint32_t*>(gw);
  const float2* xs = reinterpret_cast<const float2*>(x);
  float part[2] = {0.0f, 0.0f};
  for (int k = 0; k < 2; ++k) {
    const int v = t + 128 * k;
    if (v >= P) continue;
    for (int p = v; p < n_in / 2; p += P) {
      const uint32_t w = __ldg(words + p);
      const float2 xv = __ldg(xs + p);
      part[k] = ftz_fma(__uint_as_float(w << 16), xv.x, part[k]);
      part[k] = ftz_fma(__uint_as_float(w & 0xffff0000u), xv.y, part[k]);
    }
  }
  for (int k = 0; k < 2; ++k)
    for (int off = 16; off >= 1; off /= 2)
      part[k] = ftz_add(part[k], __shfl_xor_sync(0xffffffffu, part[k], off));
  if constexpr (P == 32) {
    if (t == 0) *logit = part[0];
    return;
  }
  if (lane == 0) {
    if (32 * warp < P) sums[warp] = part[0];
    if (32 * (warp + 4) < P) sums[warp + 4] = part[1];
  }
  __syncthreads();
  if (warp != 0) return;
  float s = sums[lane];
  for (int off = 16; off >= 1; off /= 2) s = ftz_add(s, __shfl_xor_sync(0xffffffffu, s, off));
  if (lane == 0) *logit = s;
}

template <bool FourRows>
__global__ void __launch_bounds__(128, 1)
    shexp_q6k_down_kernel(const float* g, const float* u, const uint8_t* Wd, const float* logit, float* y,
                          int n_ff, int n_in) {
  grid_dependency_wait();
  Q81Block* act = dynamic_smem<Q81Block>();
  const int t = static_cast<int>(threadIdx.y) * 32 + static_cast<int>(threadIdx.x);
  for (int i = t; i < n_ff; i += 128) quantize_q81_lane(swiglu_value(g[i], u[i]), i % 32, act + i / 32);
  __syncthreads();
  grid_dependency_wait();
  constexpr int rows = FourRows ? 4 : 1;
  mmvq_multi_body<Q6, 1, rows>(Wd, act, y, n_ff, n_in, rows * static_cast<int>(blockIdx.x), nullptr, logit);
}

template <int P>
void launch_gu(dim3 grid, cudaStream_t stream, const float* x, const Q81Block* X, const uint8_t* Wg,
               const uint8_t* Wu, const uint16_t* gw, float* g, float* u, float* logit, int n_in, int n_ff) {
  LaunchShape s;
  s.grid = grid;
  s.block = dim3(32, 4, 1);
  s.stream = stream;
  (void)launch(s, shexp_q6k_gu_kernel<P>, x, X, Wg, Wu, gw, g, u, logit, n_in, n_ff);
}

}  // namespace

bool native_shexp_q6k_ok(int32_t gate_type, int32_t up_type, int32_t down_type, int32_t n_in, int32_t n_ff) {
  return gate_type == 14 && up_type == 14 && down_type == 14 && n_in % 256 == 0 && n_ff % 256 == 0 &&
         n_in >= 1024 && n_in <= 16384 && n_ff > 0 && n_ff <= 16384;
}

void shexp_q6k_multi(const float* x, Q81Block* X, const void* Wg, const void* Wu, const void* Wd,
                     const uint16_t* gw, float* g, float* u, float* logit, float* y, int32_t n_in,
                     int32_t n_ff, cudaStream_t stream) {
  check_pointer(x);
  check_pointer(Wg);
  check_pointer(Wu);
  check_pointer(Wd);
  check_pointer(gw);
  check_stream(stream);
  check_pointer(X);
  launch_quantize_q8_1_plain(x, X, n_in, stream);
  const dim3 grid(static_cast<unsigned>(n_ff), 3);
  const auto* wg = static_cast<const uint8_t*>(Wg);
  const auto* wu = static_cast<const uint8_t*>(Wu);
  with_block_width(mmvf_block_threads(n_in),
                   [&]<int P>() { launch_gu<P>(grid, stream, x, X, wg, wu, gw, g, u, logit, n_in, n_ff); });
  LaunchShape s;
  s.block = dim3(32, 4, 1);
  s.stream = stream;
  s.smem = static_cast<size_t>(n_ff / 32) * sizeof(Q81Block);
  const auto* wd = static_cast<const uint8_t*>(Wd);
  if (n_ff >= 1024) {
    s.grid = dim3(row_blocks(n_in, 1));
    (void)launch(s, shexp_q6k_down_kernel<false>, g, u, wd, logit, y, n_ff, n_in);
  } else {
    s.grid = dim3(row_blocks(n_in, 4));
    (void)launch(s, shexp_q6k_down_kernel<true>, g, u, wd, logit, y, n_ff, n_in);
  }
  native_launch_check();
}

}  // namespace trevik::kernels
