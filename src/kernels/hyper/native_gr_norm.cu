// The per-stream weighted RMS norm of the plain hyper-connection read.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "kernels/hyper/native_gr.h"
#include "trevik/kernels/fast_math.h"
#include "trevik/kernels/launch.h"

namespace trevik::kernels {
namespace {

template <int B>
__global__ void weighted_rms_norm(const float* x, const float* w, float* y, int n, float eps) {
  __shared__ float sums[32];
  const int t = threadIdx.x, lane = t & 31;
  const int64_t row = static_cast<int64_t>(blockIdx.x) * n;
  float s = 0.0f;
  for (int i = t; i < n; i += B) {
    const float v = __ldg(x + row + i);
    s = ftz_fma(v, v, s);
  }
  for (int d = 16; d >= 1; d >>= 1) s = ftz_add(s, __shfl_xor_sync(0xffffffffu, s, d));
  if (lane == 0) sums[t >> 5] = s;
  __syncthreads();
  float total = lane < B / 32 ? sums[lane] : 0.0f;
  for (int d = 16; d >= 1; d >>= 1) total = ftz_add(total, __shfl_xor_sync(0xffffffffu, total, d));
  const float k = fast_rsqrt(ftz_add(fast_div(total, static_cast<float>(n)), eps));
  for (int i = t; i < n; i += B) y[row + i] = ftz_mul(ftz_mul(k, __ldg(x + row + i)), __ldg(w + row + i));
}

bool bad_pointer(const void* p) {
  return p == nullptr || reinterpret_cast<uintptr_t>(p) % 4 != 0;
}

}  // namespace

void native_gr_rms_norm(const float* x, const float* w, float* y, int n, int rows, float eps,
                        cudaStream_t stream) {
  if (n <= 0 || rows <= 0 || !std::isfinite(eps) || eps < 0.0f)
    throw std::invalid_argument("native GR RMSNorm requires positive dimensions and finite nonnegative epsilon");
  if (bad_pointer(x) || bad_pointer(w) || bad_pointer(y))
    throw std::invalid_argument("native GR RMSNorm requires non-null four-byte aligned pointers");
  LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>(rows));
  shape.stream = stream;
  if (n >= 1024) {
    shape.block = dim3(1024);
    (void)launch(shape, weighted_rms_norm<1024>, x, w, y, n, eps);
  } else {
    shape.block = dim3(256);
    (void)launch(shape, weighted_rms_norm<256>, x, w, y, n, eps);
  }
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) throw std::runtime_error(std::string("native GR RMSNorm launch: ") + cudaGetErrorString(e));
}

}  // namespace trevik::kernels
