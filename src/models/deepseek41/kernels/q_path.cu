#include "models/deepseek41/kernels/q_path.h"

#include <cuda_fp16.h>

#include <stdexcept>

#include "platform/gpu/device_query.h"
#include "trevik/kernels/launch.h"

namespace trevik::models::deepseek41 {
namespace {

constexpr int kQLatent = 1280;

__device__ __forceinline__ uint16_t half_limited(float v) {
  v = fminf(fmaxf(v, -65504.0f), 65504.0f);
  return __half_as_ushort(__float2half_rn(v));
}

__global__ void __launch_bounds__(256)
    rms_norm_rows_kernel(float* x, const float* weight, int width, float eps, kernels::Q81Block* q8) {
  __shared__ float partials[8];
  const int64_t row = blockIdx.x;
  float* xr = x + row * width;
  const int tid = threadIdx.x, lane = tid & 31;
  float ss = 0.0f;
  for (int i = tid; i < width; i += 256) ss = fmaf(xr[i], xr[i], ss);
  for (int o = 16; o > 0; o >>= 1) ss += __shfl_xor_sync(0xffffffffu, ss, o);
  if (lane == 0) partials[tid >> 5] = ss;
  __syncthreads();
  float total = 0.0f;
  for (int k = 0; k < 8; ++k) total += partials[k];
  const float r = rsqrtf(eps + total / static_cast<float>(width));
  // A warp holds 32 consecutive values at each step: one q8_1 block.
  for (int base = 0; base < width; base += 256) {
    const int i = base + tid;
    const bool in = i < width;
    const float y = in ? (xr[i] * r) * weight[i] : 0.0f;
    if (in) xr[i] = y;
    float amax = fabsf(y), sum = y;
    for (int o = 16; o > 0; o >>= 1) {
      amax = fmaxf(amax, __shfl_xor_sync(0xffffffffu, amax, o));
      sum += __shfl_xor_sync(0xffffffffu, sum, o);
    }
    if (!in) continue;
    const float d = amax / 127.0f;
    int qv = 0;
    if (amax > 0.0f) {
      qv = static_cast<int>(roundf(y / d));
      qv = qv < -127 ? -127 : qv > 127 ? 127 : qv;
    }
    kernels::Q81Block* b = q8 + (row * width + i) / 32;
    b->qs[lane] = static_cast<int8_t>(qv);
    if (lane == 0) {
      b->d = half_limited(d);
      b->s = half_limited(sum);
    }
  }
}

kernels::LaunchShape rows_shape(int rows, cudaStream_t stream) {
  kernels::LaunchShape s;
  s.grid = dim3(rows);
  s.block = dim3(256);
  s.stream = stream;
  return s;
}

}  // namespace

void q_norm_quantize(float* x, const float* weight, int width, float eps, int rows, kernels::Q81Block* q8,
                     cudaStream_t stream) {
  if (width < 32 || width % 32 != 0) throw std::invalid_argument("q_norm_quantize: width");
  if (rows <= 0) return;
  kernels::launch(rows_shape(rows, stream), rms_norm_rows_kernel, x, weight, width, eps, q8);
}

void q_latent(const kernels::Q81Block* x_q8, const QueryPath& path, int n, float* lat, kernels::Q81Block* lat_q8,
              cudaStream_t stream) {
  if (n < 1 || n > 64) throw std::invalid_argument("q_latent: n_tokens");
  kernels::native_mmvq(static_cast<int32_t>(path.q_a_type), path.q_a, x_q8, lat, kHidden, kQLatent, n, stream);
  kernels::launch(rows_shape(n, stream), rms_norm_rows_kernel, lat, path.q_a_norm, kQLatent, path.eps, lat_q8);
}

void QueryPath::q_heads(int n, const int32_t* pos, const RopeTable& table, const kernels::Q81Block* lat_q8,
                        float* q, cudaStream_t stream) const {
  if (n < 1 || n > 64) throw std::invalid_argument("q_heads: n_tokens");
  kernels::native_mmvq(static_cast<int32_t>(q_b_type), q_b, lat_q8, q, kQLatent, kQHeadsWidth, n, stream);
  rope_rows(q, 64 * n, 512, 64, pos, table, false, stream);
}

void q_latent_heads(const kernels::Q81Block* x_q8, const QueryPath& path, int n, const int32_t* pos,
                    const RopeTable& table, kernels::Q81Block* lat_q8, float* lat, float* q, cudaStream_t stream) {
  q_latent(x_q8, path, n, lat, lat_q8, stream);
  path.q_heads(n, pos, table, lat_q8, q, stream);
}

int64_t q_latent_q8_bytes(int n) { return static_cast<int64_t>(n) * (kQLatent / 32) * 36; }

}  // namespace trevik::models::deepseek41
