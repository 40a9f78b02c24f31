// The conversion kernels of the prompt path's dense products.
#include "prefill/gemm/gemm_convert.h"

#include <cuda_fp16.h>
#include <trevik/kernels/launch.h>

#include <cstdio>
#include <cstdlib>

#include "platform/log.h"
#include "trevik/kernels/fast_math.h"

namespace trevik::prefill {

namespace {

__device__ __forceinline__ float bf16_widen(uint16_t b) {
  return __uint_as_float(static_cast<uint32_t>(b) << 16);
}

// Clamped to the half range unless NaN, then rounded to nearest.
__device__ __forceinline__ uint16_t half_of(float v) {
  if (v == v) v = v > 65504.0f ? 65504.0f : (v < -65504.0f ? -65504.0f : v);
  return __half_as_ushort(__float2half_rn(v));
}

__global__ void bf16_to_f16_kernel(const uint16_t* in, uint16_t* out, int64_t count) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i < count) out[i] = half_of(bf16_widen(in[i]));
}

__global__ void swiglu_pair_f16_kernel(const uint16_t* gate, const uint16_t* up, uint16_t* out, int64_t count) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= count) return;
  const float g = bf16_widen(gate[i]), u = bf16_widen(up[i]);
  const float s = g / (1.0f + kernels::fast_exp2(g * -1.4426950216f));
  out[i] = half_of(s * u);
}

kernels::LaunchShape elementwise(int64_t count, cudaStream_t stream) {
  kernels::LaunchShape s;
  s.grid = dim3(static_cast<unsigned>((count + 255) / 256));
  s.block = dim3(256);
  s.stream = stream;
  return s;
}

void check(const char* what) {
  const cudaError_t e = cudaGetLastError();
  if (e == cudaSuccess) return;
  platform::log_error("trevik", "prefill gemm: %s: %s", what, cudaGetErrorString(e));
  std::exit(1);
}

}  // namespace

void bf16_to_f16(const uint16_t* in, uint16_t* out, int64_t count, cudaStream_t stream) {
  if (count <= 0) return;
  (void)kernels::launch(elementwise(count, stream), bf16_to_f16_kernel, in, out, count);
  check("bf16_to_f16");
}

void swiglu_pair_f16(const uint16_t* gate, const uint16_t* up, uint16_t* out, int64_t rows, int64_t cols,
                     cudaStream_t stream) {
  const int64_t count = rows * cols;
  if (rows <= 0 || cols <= 0) return;
  (void)kernels::launch(elementwise(count, stream), swiglu_pair_f16_kernel, gate, up, out, count);
  check("swiglu_pair_f16");
}

}  // namespace trevik::prefill
