// The DFly2 drafter's projections, cache-row gathers and three-vector multiply-add.
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>
#include <trevik/kernels/launch.h>

#include <stdexcept>

#include "models/hy4flash/kernels/dfly_kernels.h"

namespace trevik::models::hy4flash {
namespace {

__device__ __forceinline__ float bf16_lo(uint32_t pair) { return __uint_as_float(pair << 16); }
__device__ __forceinline__ float bf16_hi(uint32_t pair) { return __uint_as_float(pair & 0xffff0000u); }

__global__ void absorb_k_kernel(const uint16_t* kv_b, const float* q, int q_stride, int head_stride, int rows,
                                int heads, float* out) {
  __shared__ float part[8][8][128];
  const int h = static_cast<int>(blockIdx.x), y = static_cast<int>(blockIdx.y);
  const int x = static_cast<int>(threadIdx.x), z = static_cast<int>(threadIdx.y);
  const int col = 128 * y + 2 * x;
  const uint16_t* w = kv_b + static_cast<int64_t>(h) * 448 * 512;
  float acc0[8], acc1[8];
  for (int r = 0; r < 8; ++r) acc0[r] = acc1[r] = 0.0f;
  for (int d = 24 * z; d < 24 * z + 24; ++d) {
    const uint32_t pair = *reinterpret_cast<const uint32_t*>(w + static_cast<int64_t>(d) * 512 + col);
    const float w0 = bf16_lo(pair), w1 = bf16_hi(pair);
    for (int r = 0; r < rows; ++r) {
      const float qv = q[static_cast<int64_t>(r) * q_stride + static_cast<int64_t>(h) * head_stride + d];
      acc0[r] = fmaf(qv, w0, acc0[r]);
      acc1[r] = fmaf(qv, w1, acc1[r]);
    }
  }
  for (int r = 0; r < rows; ++r) {
    part[z][r][2 * x] = acc0[r];
    part[z][r][2 * x + 1] = acc1[r];
  }
  __syncthreads();
  for (int i = 64 * z + x; i < rows * 128; i += 512) {
    const int r = i / 128, c = i % 128;
    float s = 0.0f;
    for (int k = 0; k < 8; ++k) s += part[k][r][c];
    out[(static_cast<int64_t>(r) * heads + h) * 512 + 128 * y + c] = s;
  }
}

__global__ void expand_v_kernel(const uint16_t* kv_b, const float* latent, int rows, int heads, float* out) {
  __shared__ float s[8 * 512];
  const int h = static_cast<int>(blockIdx.x), y = static_cast<int>(blockIdx.y);
  const int tid = static_cast<int>(threadIdx.x);
  for (int i = tid; i < rows * 512; i += 256)
    s[i] = latent[(static_cast<int64_t>(i / 512) * heads + h) * 512 + i % 512];
  __syncthreads();
  const int warp = tid / 32, lane = tid % 32;
  const int v = 8 * y + warp;
  const uint16_t* w = kv_b + (static_cast<int64_t>(h) * 448 + 192 + v) * 512;
  float acc[8];
  for (int r = 0; r < 8; ++r) acc[r] = 0.0f;
  for (int i = 0; i < 4; ++i) {
    const int k0 = 128 * i + 2 * lane, k1 = 128 * i + 64 + 2 * lane;
    const uint32_t p0 = *reinterpret_cast<const uint32_t*>(w + k0);
    const uint32_t p1 = *reinterpret_cast<const uint32_t*>(w + k1);
    const float w0 = bf16_lo(p0), w1 = bf16_hi(p0), w2 = bf16_lo(p1), w3 = bf16_hi(p1);
    for (int r = 0; r < rows; ++r) {
      const float* l = s + r * 512;
      acc[r] = fmaf(l[k0], w0, acc[r]);
      acc[r] = fmaf(l[k0 + 1], w1, acc[r]);
      acc[r] = fmaf(l[k1], w2, acc[r]);
      acc[r] = fmaf(l[k1 + 1], w3, acc[r]);
    }
  }
  for (int r = 0; r < rows; ++r) {
    float a = acc[r];
    for (int o = 16; o > 0; o >>= 1) a += __shfl_xor_sync(0xffffffffu, a, o);
    if (lane == 0) out[(static_cast<int64_t>(r) * heads + h) * 256 + v] = a;
  }
}

__global__ void gather_kernel(const uint16_t* src, const int* index, int width, uint16_t* dst) {
  const int64_t b = blockIdx.x;
  const int64_t from = index ? index[b] : b;
  for (int i = static_cast<int>(threadIdx.x); i < width; i += 192) dst[b * width + i] = src[from * width + i];
}

__global__ void gather_fp8_kernel(const uint8_t* src, const int* index, uint16_t* dst) {
  const int64_t b = blockIdx.x;
  const int64_t from = index ? index[b] : b;
  const uint8_t* row = src + from * 656;
  const float* scales = reinterpret_cast<const float*>(row + 512);
  const uint16_t* rope = reinterpret_cast<const uint16_t*>(row + 528);
  for (int k = static_cast<int>(threadIdx.x); k < 576; k += 192) {
    float v;
    if (k < 512) {
      const float e = __half2float(__half(__nv_cvt_fp8_to_halfraw(static_cast<__nv_fp8_storage_t>(row[k]), __NV_E4M3)));
      v = e * scales[k / 128];
    } else {
      v = __uint_as_float(static_cast<uint32_t>(rope[k - 512]) << 16);
    }
    dst[b * 576 + k] = __half_as_ushort(__float2half_rn(v));
  }
}

__global__ void gate_add_kernel(const float* a, const float* b, const float* c, int n, float* out) {
  const int i = 256 * static_cast<int>(blockIdx.x) + static_cast<int>(threadIdx.x);
  if (i < n) out[i] = fmaf(c[i], b[i], a[i]);
}

kernels::LaunchShape shape_of(dim3 grid, dim3 block, cudaStream_t stream) {
  kernels::LaunchShape s;
  s.grid = grid;
  s.block = block;
  s.stream = stream;
  return s;
}

void wait_null(cudaStream_t stream) {
  if (!stream) cudaStreamSynchronize(nullptr);
}

}  // namespace

void dfly_absorb_k(const uint16_t* kv_b, const float* q, int q_stride, int head_stride, int rows, int heads,
                   float* out, cudaStream_t stream) {
  if (rows < 1 || rows > 8) throw std::invalid_argument("dfly_absorb_k: rows");
  if (heads <= 0) return;
  kernels::launch(shape_of(dim3(static_cast<unsigned>(heads), 4), dim3(64, 8), stream), absorb_k_kernel, kv_b, q,
                  q_stride, head_stride, rows, heads, out);
  wait_null(stream);
}

void dfly_expand_v(const uint16_t* kv_b, const float* latent, int rows, int heads, float* out,
                   cudaStream_t stream) {
  if (rows < 1 || rows > 8) throw std::invalid_argument("dfly_expand_v: rows");
  if (heads <= 0) return;
  kernels::launch(shape_of(dim3(static_cast<unsigned>(heads), 32), dim3(256), stream), expand_v_kernel, kv_b, latent,
                  rows, heads, out);
  wait_null(stream);
}

void dfly_gather(const uint16_t* src, const int* index, int n_rows, int width, uint16_t* dst,
                 cudaStream_t stream) {
  if (n_rows <= 0) return;
  kernels::launch(shape_of(dim3(static_cast<unsigned>(n_rows)), dim3(192), stream), gather_kernel, src, index, width,
                  dst);
  wait_null(stream);
}

void dfly_gather_fp8(const uint8_t* src, const int* index, int n_rows, uint16_t* dst, cudaStream_t stream) {
  if (n_rows <= 0) return;
  kernels::launch(shape_of(dim3(static_cast<unsigned>(n_rows)), dim3(192), stream), gather_fp8_kernel, src, index,
                  dst);
  wait_null(stream);
}

void dfly_gate_add(const float* a, const float* b, const float* c, int n, float* out, cudaStream_t stream) {
  if (n < 1) return;
  kernels::launch(shape_of(dim3(static_cast<unsigned>((n + 255) / 256)), dim3(256), stream), gate_add_kernel, a, b, c,
                  n, out);
  wait_null(stream);
}

}  // namespace trevik::models::hy4flash
