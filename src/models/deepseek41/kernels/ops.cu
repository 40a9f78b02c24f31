#include "models/deepseek41/kernels/ops.h"

#include <algorithm>
#include <cstring>

#include "kernels/dense/row_norm.h"
#include "trevik/kernels/launch.h"

namespace trevik::models::deepseek41 {
namespace {

template <int N>
__global__ void k_put_words(PutWords<N> words, int* dst, int n) {
  for (int i = threadIdx.x; i < n; i += blockDim.x) dst[i] = words.w[i];
}

__global__ void __launch_bounds__(64) k_copy_words(const int* src, int* dst, int n) {
  for (int i = threadIdx.x; i < n; i += 64) dst[i] = src[i];
}

__global__ void __launch_bounds__(256) k_copy_rows(const float4* src, float4* dst, int count) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (i < count) dst[i] = __ldg(src + i);
}

__global__ void __launch_bounds__(256) k_add(const float* a, const float* b, float* out, int n) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (i < n) out[i] = a[i] + b[i];
}

__global__ void __launch_bounds__(256)
    k_wsum_ptrs(RowPtrs rows, const float* w, int k, int n, float* out, const float* addend) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (i >= n) return;
  const int m = k < 8 ? k : 8;
  float s = 0.0f;
  for (int j = 0; j < m; ++j) s = fmaf(w[j], rows.p[j][i], s);
  if (addend) s += addend[i];
  out[i] = s;
}

__global__ void __launch_bounds__(256)
    k_wsum_window(WindowRowPtrs rows, const float* w, int k, int n, float* out, const float* addend) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  const int64_t t = blockIdx.y;
  if (i >= n) return;
  const int m = k < 8 ? k : 8;
  float s = 0.0f;
  for (int j = 0; j < m; ++j) s = fmaf(w[t * k + j], rows.p[t * k + j][i], s);
  if (addend) s += addend[t * n + i];
  out[t * n + i] = s;
}

constexpr int kNoIndex = 2147483647;

// (v, i) replaces (bv, bi) when larger, or equal with a smaller index; a NaN never does.
__device__ __forceinline__ void take(float& bv, int& bi, float v, int i) {
  if (v > bv || (v == bv && i < bi)) {
    bv = v;
    bi = i;
  }
}

__device__ __forceinline__ void warp_best(float& v, int& i) {
  for (int o = 16; o > 0; o >>= 1) {
    const float ov = __shfl_xor_sync(0xffffffffu, v, o);
    const int oi = __shfl_xor_sync(0xffffffffu, i, o);
    take(v, i, ov, oi);
  }
}

__global__ void __launch_bounds__(256) k_argmax(const float* x, int n, int* out, ArgmaxWs* ws) {
  __shared__ float sv[8];
  __shared__ int si[8];
  __shared__ bool last;
  float bv = -__builtin_huge_valf();
  int bi = kNoIndex;
  for (int i = blockIdx.x * 256 + threadIdx.x; i < n; i += gridDim.x * 256) take(bv, bi, x[i], i);
  warp_best(bv, bi);
  const int lane = threadIdx.x & 31, warp = threadIdx.x >> 5;
  if (lane == 0) {
    sv[warp] = bv;
    si[warp] = bi;
  }
  __syncthreads();
  if (warp == 0) {
    bv = lane < 8 ? sv[lane] : -__builtin_huge_valf();
    bi = lane < 8 ? si[lane] : kNoIndex;
    warp_best(bv, bi);
    if (lane == 0) {
      ws->value[blockIdx.x] = bv;
      ws->index[blockIdx.x] = bi;
      __threadfence();
      last = atomicInc(&ws->counter, gridDim.x - 1) == gridDim.x - 1;
    }
  }
  __syncthreads();
  if (!last || warp != 0) return;
  const volatile float* vv = ws->value;
  const volatile int* vi = ws->index;
  bv = -__builtin_huge_valf();
  bi = kNoIndex;
  for (int b = lane; b < static_cast<int>(gridDim.x); b += 32) take(bv, bi, vv[b], vi[b]);
  warp_best(bv, bi);
  if (lane == 0) out[0] = bi == kNoIndex ? 0 : bi;
}

kernels::LaunchShape shape(dim3 grid, dim3 block, cudaStream_t stream) {
  kernels::LaunchShape s;
  s.grid = grid;
  s.block = block;
  s.stream = stream;
  return s;
}

unsigned blocks_of(int64_t n) { return static_cast<unsigned>(std::max<int64_t>(1, (n + 255) / 256)); }

}  // namespace

void put_words(const int* words, int* dst, int count, cudaStream_t stream) {
  if (count <= 256) {
    PutWords<256> block{};
    if (count > 0) std::memcpy(block.w, words, sizeof(int) * count);
    kernels::launch(shape(dim3(1), dim3(256), stream), k_put_words<256>, block, dst, count < 0 ? 0 : count);
    return;
  }
  for (int first = 0; first < count; first += 3072) {
    const int piece = std::min(3072, count - first);
    PutWords<3072> block{};
    std::memcpy(block.w, words + first, sizeof(int) * piece);
    kernels::launch(shape(dim3(1), dim3(1024), stream), k_put_words<3072>, block, dst + first, piece);
  }
}

void copy_words(const int* src, int* dst, int n, cudaStream_t stream) {
  kernels::launch(shape(dim3(1), dim3(64), stream), k_copy_words, src, dst, n);
}

void copy_rows(const float* src, float* dst, int n, cudaStream_t stream) {
  const int count = n / 4;
  kernels::launch(shape(dim3(blocks_of(count)), dim3(256), stream), k_copy_rows, reinterpret_cast<const float4*>(src),
                  reinterpret_cast<float4*>(dst), count);
}

void add(const float* a, const float* b, float* out, int n, cudaStream_t stream) {
  kernels::launch(shape(dim3(blocks_of(n)), dim3(256), stream), k_add, a, b, out, n);
}

void wsum_ptrs(const RowPtrs& rows, const float* weights, int k, int width, float* out, cudaStream_t stream,
               const float* addend) {
  kernels::launch(shape(dim3(blocks_of(width)), dim3(256), stream), k_wsum_ptrs, rows, weights, k, width, out, addend);
}

void wsum_window(const WindowRowPtrs& rows, const float* weights, int window_rows, int k, int width, float* out,
                 cudaStream_t stream, const float* addend) {
  if (window_rows <= 0) return;
  kernels::launch(shape(dim3(blocks_of(width), window_rows), dim3(256), stream), k_wsum_window, rows,
                  weights, k, width, out, addend);
}

void row_norm(const float* x, const void* weight, int rows, int width, float eps, float* out, cudaStream_t stream) {
  kernels::row_rms_norm(x, static_cast<const float*>(weight), rows, width, eps, out, stream);
}

void argmax(const float* x, int n, int* out, ArgmaxWs* ws, cudaStream_t stream) {
  kernels::launch(shape(dim3(64), dim3(256), stream), k_argmax, x, n, out, ws);
}

void argmax_rows(const float* x, int rows, int n, int* out, ArgmaxWs* ws, cudaStream_t stream) {
  for (int r = 0; r < rows; ++r) argmax(x + static_cast<int64_t>(r) * n, n, out + r, ws, stream);
}

}  // namespace trevik::models::deepseek41
