// NVFP4 planes of an FP8 (E4M3 with per-row scales) or Q8_0 weight matrix: a pass for the
// largest magnitude, the global scale, and a pass that writes codes and swizzled group scales.
#include <cuda_fp16.h>
#include <trevik/kernels/butterfly.h>
#include <trevik/kernels/convert.h>
#include <trevik/kernels/launch.h>

#include <algorithm>
#include <cstdlib>

#include "kernels/quantize/quantize.h"
#include "platform/log.h"

namespace trevik::kernels::nvfp4p {

namespace {

__device__ inline float e4m3_value(uint8_t b) {
  return __half2float(__ushort_as_half(static_cast<unsigned short>(cvt_e4m3x2_to_f16x2(b) & 0xffffu)));
}

struct F8Values {
  const uint8_t* values;
  const float* row_scales;
  __device__ float operator()(int64_t i, int64_t cols) const {
    return __fmul_rn(e4m3_value(values[i]), row_scales[i / cols]);
  }
};

struct Q8Values {
  const uint8_t* blocks;
  __device__ float operator()(int64_t i, int64_t) const {
    const uint8_t* b = blocks + (i / 32) * 34;
    const float d = __half2float(__ushort_as_half(static_cast<unsigned short>(b[0] | b[1] << 8)));
    return __fmul_rn(d, static_cast<float>(static_cast<int8_t>(b[2 + i % 32])));
  }
};

template <class V>
__global__ void amax_kernel(V values, int64_t n, int64_t cols, uint32_t* amax) {
  float m = 0.0f;
  const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
  for (int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < n; i += stride)
    m = fmaxf(m, fabsf(values(i, cols)));
  m = butterfly_max(m);
  if ((threadIdx.x & 31) == 0) atomicMax(amax, __float_as_uint(m));
}

__global__ void gs_kernel(const uint32_t* amax, float* global_scale) {
  const float a = __uint_as_float(*amax);
  *global_scale = a > 0.0f ? __fdiv_rn(a, 2688.0f) : 1.0f;
}

// The E2M1 magnitude index of |t|: the nearest of 0, 0.5, 1, 1.5, 2, 3, 4, 6, ties to the even
// index, saturating at 6; the midpoints it is not below (a NaN passes them all: index 7), counted
// without a branch on the data.
__device__ inline uint32_t e2m1_index(float t) {
  const float a = fabsf(t);
  return static_cast<uint32_t>(!(a <= 0.25f)) + !(a < 0.75f) + !(a <= 1.25f) + !(a < 1.75f) + !(a <= 2.5f) +
         !(a < 3.5f) + !(a <= 5.0f);
}

template <class V>
__global__ void to_planes_kernel(V values, int64_t rows, int64_t cols, const float* global_scale,
                                 uint8_t* out) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  const int64_t groups = cols / 16;
  if (i >= rows * groups) return;
  const int64_t r = i / groups, g = i % groups;
  const float big = *global_scale;
  float v[16];
  float a = 0.0f;
  for (int k = 0; k < 16; ++k) {
    v[k] = values(r * cols + 16 * g + k, cols);
    a = fmaxf(a, fabsf(v[k]));
  }
  const float s = __fdiv_rn(a, __fmul_rn(big, 6.0f));
  const uint8_t e = static_cast<uint8_t>(cvt_e4m3x2(0.0f, s) & 0xffu);
  const float scale = e4m3_value(e);
  const float inv = scale > 0.0f ? __frcp_rn(__fmul_rn(big, scale)) : 0.0f;
  uint64_t codes = 0;
  for (int k = 0; k < 16; ++k) {
    const float t = __fmul_rn(inv, v[k]);
    uint32_t c = e2m1_index(t);
    c |= static_cast<uint32_t>((t < 0.0f) & (c != 0)) << 3;  // the sign of a nonzero code
    codes |= static_cast<uint64_t>(c) << (4 * k);
  }
  *reinterpret_cast<uint64_t*>(out + r * cols / 2 + 8 * g) = codes;
  out[rows * cols / 2 + scale_index(r, g, cols)] = e;
}

template <class V>
void convert(const char* name, V values, int64_t rows, int64_t cols, uint8_t* out, float* global_scale,
             cudaStream_t stream) {
  if (rows <= 0 || cols <= 0 || rows % 128 != 0 || cols % 64 != 0) {
    platform::log_error("trevik", "%s: %lld x %lld", name, static_cast<long long>(rows),
                        static_cast<long long>(cols));
    std::exit(1);
  }
  cudaMemsetAsync(global_scale, 0, sizeof(float), stream);
  auto* word = reinterpret_cast<uint32_t*>(global_scale);
  // The largest magnitude: some 64 values a thread at least (a small matrix takes few blocks),
  // at most 1024 blocks; a maximum is the same whatever the grid.
  const int64_t n = rows * cols;
  constexpr int64_t kPerBlock = 256 * 64;
  LaunchShape s;
  s.grid = dim3(static_cast<unsigned>(std::min<int64_t>(1024, (n + kPerBlock - 1) / kPerBlock)));
  s.block = dim3(256);
  s.stream = stream;
  launch(s, amax_kernel<V>, values, n, cols, word);
  s.grid = dim3(1);
  s.block = dim3(1);
  launch(s, gs_kernel, static_cast<const uint32_t*>(word), global_scale);
  const int64_t groups = rows * (cols / 16);
  s.grid = dim3(static_cast<unsigned>((groups + 255) / 256));
  s.block = dim3(256);
  launch(s, to_planes_kernel<V>, values, rows, cols, static_cast<const float*>(global_scale), out);
}

}  // namespace

void from_f8(const uint8_t* values, const float* row_scales, int64_t rows, int64_t cols, uint8_t* out,
             float* global_scale, cudaStream_t stream) {
  convert("nvfp4p::from_f8", F8Values{values, row_scales}, rows, cols, out, global_scale, stream);
}

void from_q8(const uint8_t* q8_0, int64_t rows, int64_t cols, uint8_t* out, float* global_scale,
             cudaStream_t stream) {
  convert("nvfp4p::from_q8", Q8Values{q8_0}, rows, cols, out, global_scale, stream);
}

}  // namespace trevik::kernels::nvfp4p
