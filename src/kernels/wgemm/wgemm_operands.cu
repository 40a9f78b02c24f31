// BF16 packing, RMS-norm packing and Q8 planes for the window GEMMs.
#include <trevik/kernels/launch.h>
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/pdl.h>

#include <cstdlib>

#include "kernels/elementwise.h"
#include "kernels/wgemm/wgemm_operands.h"
#include "platform/log.h"

namespace trevik::kernels::wgemm {

namespace {

constexpr int kNormThreads = 512;
constexpr int kVecMax = 8192;

__device__ inline uint16_t bf16_bits(float v) {
  return f32_to_bf16_bits(__float_as_uint(v));
}
__device__ inline float bf16_float(uint16_t b) {
  return __uint_as_float(static_cast<uint32_t>(b) << 16);
}

__global__ void pack_kernel(const float* src, int64_t ld, int64_t n, int64_t total, uint16_t* dst) {
  grid_dependency_wait();
  const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i < total) dst[i] = bf16_bits(src[(i / n) * ld + i % n]);
}

__global__ void pack_vec4_kernel(const float4* src, int64_t count4, uint2* dst) {
  grid_dependency_wait();
  const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= count4) return;
  const float4 v = src[i];
  dst[i] = make_uint2(bf16_bits(v.x) | static_cast<uint32_t>(bf16_bits(v.y)) << 16,
                      bf16_bits(v.z) | static_cast<uint32_t>(bf16_bits(v.w)) << 16);
}

// Block sum of 512 threads; every thread gets it.
__device__ inline float block_sum(float v) {
  __shared__ float part[kNormThreads / 32];
  for (int o = 16; o > 0; o >>= 1) v = __fadd_rn(v, __shfl_xor_sync(0xffffffffu, v, o));
  if ((threadIdx.x & 31) == 0) part[threadIdx.x >> 5] = v;
  __syncthreads();
  float s = 0.0f;
  for (int w = 0; w < kNormThreads / 32; ++w) s = __fadd_rn(s, part[w]);
  return s;
}

__device__ inline float load_value(const float* p, int64_t i) {
  return p[i];
}
__device__ inline float load_value(const unsigned short* p, int64_t i) {
  return bf16_float(p[i]);
}

__device__ inline float norm_factor(float sum, int64_t n, float eps) {
  return __fdiv_rn(1.0f, __fsqrt_rn(__fadd_rn(__fdiv_rn(sum, static_cast<float>(n)), eps)));
}

template <class T>
__global__ void norm_pack_kernel(const T* src, const float* weight, float eps, int64_t n, uint16_t* dst,
                                 float* out) {
  grid_dependency_wait();
  const int64_t row = blockIdx.x;
  const T* x = src + row * n;
  float s = 0.0f;
  for (int64_t k = threadIdx.x; k < n; k += kNormThreads) {
    const float v = load_value(x, k);
    s = __fmaf_rn(v, v, s);
  }
  const float r = norm_factor(block_sum(s), n, eps);
  for (int64_t k = threadIdx.x; k < n; k += kNormThreads) {
    const float y = __fmul_rn(__fmul_rn(load_value(x, k), r), weight[k]);
    dst[row * n + k] = bf16_bits(y);
    if (out) out[row * n + k] = y;
  }
}

__global__ void norm_pack_bf16_vec8_kernel(const uint4* src, const float4* weight, float eps, int64_t n,
                                           uint4* dst, float4* out) {
  grid_dependency_wait();
  __shared__ uint4 row_vals[kVecMax / 8];
  const int64_t row = blockIdx.x, v8 = n / 8;
  float s = 0.0f;
  for (int64_t i = threadIdx.x; i < v8; i += kNormThreads) {
    const uint4 q = src[row * v8 + i];
    row_vals[i] = q;
    const uint32_t w[4] = {q.x, q.y, q.z, q.w};
    for (int j = 0; j < 4; ++j) {
      const float lo = bf16_float(static_cast<uint16_t>(w[j])),
                  hi = bf16_float(static_cast<uint16_t>(w[j] >> 16));
      s = __fmaf_rn(lo, lo, s);
      s = __fmaf_rn(hi, hi, s);
    }
  }
  const float r = norm_factor(block_sum(s), n, eps);
  for (int64_t i = threadIdx.x; i < v8; i += kNormThreads) {
    const uint4 q = row_vals[i];
    const uint32_t w[4] = {q.x, q.y, q.z, q.w};
    const float4 wa = weight[2 * i], wb = weight[2 * i + 1];
    const float ws[8] = {wa.x, wa.y, wa.z, wa.w, wb.x, wb.y, wb.z, wb.w};
    float y[8];
    uint32_t o[4];
    for (int j = 0; j < 4; ++j) {
      y[2 * j] = __fmul_rn(__fmul_rn(bf16_float(static_cast<uint16_t>(w[j])), r), ws[2 * j]);
      y[2 * j + 1] = __fmul_rn(__fmul_rn(bf16_float(static_cast<uint16_t>(w[j] >> 16)), r), ws[2 * j + 1]);
      o[j] = bf16_bits(y[2 * j]) | static_cast<uint32_t>(bf16_bits(y[2 * j + 1])) << 16;
    }
    dst[row * v8 + i] = make_uint4(o[0], o[1], o[2], o[3]);
    if (out) {
      out[row * 2 * v8 + 2 * i] = make_float4(y[0], y[1], y[2], y[3]);
      out[row * 2 * v8 + 2 * i + 1] = make_float4(y[4], y[5], y[6], y[7]);
    }
  }
}

__global__ void q8_planes_kernel(const uint8_t* q8_0, int64_t rows, int64_t k, uint8_t* dst) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  const int64_t per_row = k / 32;
  if (i >= rows * per_row) return;
  const uint8_t* b = q8_0 + i * 34;
  uint8_t* v = dst + (i / per_row) * k + 32 * (i % per_row);
  memcpy(v, b + 2, 32);  // the source blocks and the planes never overlap
  dst[rows * k + 2 * i] = b[0];
  dst[rows * k + 2 * i + 1] = b[1];
}

void check_launch(const char* label) {
  const cudaError_t e = cudaGetLastError();
  if (e == cudaSuccess) return;
  platform::log_error("trevik", "%s: %s", label, cudaGetErrorString(e));
  std::exit(1);
}

bool aligned16(const void* p) {
  return reinterpret_cast<uintptr_t>(p) % 16 == 0;
}

}  // namespace

void wgemm_pack(const float* src, int64_t ld, int64_t n, int rows, bf16* dst, cudaStream_t stream) {
  if (rows <= 0) return;
  const int64_t total = n * rows;
  if (ld == n && n % 4 == 0 && aligned16(src) && aligned16(dst)) {
    const int64_t count4 = total / 4;
    launch_dependent(dim3(static_cast<unsigned>((count4 + 255) / 256)), dim3(256), 0, stream,
                     pack_vec4_kernel, reinterpret_cast<const float4*>(src), count4,
                     reinterpret_cast<uint2*>(dst));
  } else {
    launch_dependent(dim3(static_cast<unsigned>((total + 255) / 256)), dim3(256), 0, stream, pack_kernel, src,
                     ld, n, total, reinterpret_cast<uint16_t*>(dst));
  }
  check_launch("window gemm: pack");
}

void wgemm_norm_pack(const float* src, const float* weight, float eps, int64_t n, int rows, bf16* dst,
                     float* out, cudaStream_t stream) {
  if (rows <= 0) return;
  launch_dependent(dim3(static_cast<unsigned>(rows)), dim3(kNormThreads), 0, stream, norm_pack_kernel<float>,
                   src, weight, eps, n, reinterpret_cast<uint16_t*>(dst), out);
  check_launch("window gemm: norm_pack");
}

void wgemm_norm_pack_bf16(const bf16* src, const float* weight, float eps, int64_t n, int rows, bf16* dst,
                          float* out, cudaStream_t stream) {
  if (rows <= 0) return;
  if (n % 8 == 0 && n <= kVecMax && aligned16(src) && aligned16(weight) && aligned16(dst) && aligned16(out))
    launch_dependent(dim3(static_cast<unsigned>(rows)), dim3(kNormThreads), 0, stream,
                     norm_pack_bf16_vec8_kernel, reinterpret_cast<const uint4*>(src),
                     reinterpret_cast<const float4*>(weight), eps, n, reinterpret_cast<uint4*>(dst),
                     reinterpret_cast<float4*>(out));
  else
    launch_dependent(dim3(static_cast<unsigned>(rows)), dim3(kNormThreads), 0, stream,
                     norm_pack_kernel<unsigned short>, reinterpret_cast<const unsigned short*>(src), weight,
                     eps, n, reinterpret_cast<uint16_t*>(dst), out);
  check_launch("window gemm: norm_pack");
}

void wgemm_q8_planes(const void* q8_0, int64_t rows, int64_t k, void* dst, cudaStream_t stream) {
  if (k % 32 != 0) {
    platform::log_error("trevik", "window gemm: %s (%lld x %lld)", "Q8 planes of K not a multiple of 32",
                        static_cast<long long>(rows), static_cast<long long>(k));
    std::exit(1);
  }
  const int64_t blocks = rows * (k / 32);
  if (blocks <= 0) return;
  LaunchShape s;
  s.grid = dim3(static_cast<unsigned>((blocks + 255) / 256));
  s.block = dim3(256);
  s.stream = stream;
  launch(s, q8_planes_kernel, static_cast<const uint8_t*>(q8_0), rows, k, static_cast<uint8_t*>(dst));
  check_launch("window gemm: q8 planes");
}

}  // namespace trevik::kernels::wgemm
