// The HCA caches: window rows committed to their ring slot, the fused decode query/key norm,
// rotation and commit, and the block compressor (incremental over a stage, or whole blocks in
// parallel).
#include <stdexcept>

#include "models/ernie55/kernels/hca_device.h"
#include "models/ernie55/kernels/rope_device.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::models::ernie55 {
namespace {

constexpr float kMostNegative = -3.4028235e38f;

__global__ void __launch_bounds__(256)
    hca_win_commit_kernel(const float* kv, const int32_t* pos, int row0, int D, int ring, void* cache, bool fp8) {
  float* s = kernels::dynamic_smem<float>();
  const int64_t t = row0 + static_cast<int64_t>(blockIdx.x);
  for (int i = threadIdx.x; i < D; i += 256) s[i] = kv[t * D + i];
  __syncthreads();
  const int slot = pos[t] % ring;
  store_row(s, D, fp8, static_cast<uint8_t*>(cache) + static_cast<int64_t>(slot) * hca_row_bytes(D, fp8));
}

__global__ void __launch_bounds__(256)
    hca_qkv_rope_commit_kernel(float* q, const float* kv, const float* kv_norm_w, const int32_t* pos, int heads,
                               int D, float eps, RopeTable table, float* kv_out, int ring, void* cache, bool fp8,
                               int m) {
  kernels::grid_dependency_wait();
  const int64_t t = blockIdx.y;
  const int p = pos[t];
  if (static_cast<int>(blockIdx.x) < m) {
    const int h = 8 * blockIdx.x + (threadIdx.x >> 5);
    if (h < heads) q_norm_rope_warp(q + (t * heads + h) * D, D, eps, table, p);
    return;
  }
  float* s = kernels::dynamic_smem<float>();
  kv_norm_rope_block(kv + t * D, kv_norm_w, D, eps, table, p, s);
  for (int i = threadIdx.x; i < D; i += 256) kv_out[t * D + i] = s[i];
  store_row(s, D, fp8, static_cast<uint8_t*>(cache) + static_cast<int64_t>(p % ring) * hca_row_bytes(D, fp8));
}

// Pools one block in a block of D threads (thread d owns dimension d): the gate softmax over the
// block's rows per dimension, the RMS norm, the rotation at `first` and the store of block-cache
// row first / ratio. kv_row(j) and logit_row(j) give row j's dimension d.
template <class Kv, class Logit>
__device__ __forceinline__ void pool_block(Kv kv_row, Logit logit_row, const float* norm_w, int ratio, int D,
                                           float eps, const RopeTable& table, int first, void* cache, bool fp8,
                                           float* s) {
  const int d = threadIdx.x;
  float m = kMostNegative;
  for (int j = 0; j < ratio; ++j) m = fmaxf(m, logit_row(j));
  float S = 0.0f, A = 0.0f;
  for (int j = 0; j < ratio; ++j) {
    const float w = expf(logit_row(j) - m);
    S += w;
    A = fmaf(w, kv_row(j), A);
  }
  float y = A / S;
  const float sq = warp_sum(y * y);
  if ((d & 31) == 0) s[D + (d >> 5)] = sq;
  __syncthreads();
  float total = 0.0f;
  for (int w = 0; w < D / 32; ++w) total += s[D + w];
  const float r = kernels::fast_rsqrt(eps + total / static_cast<float>(D));
  s[d] = (y * r) * norm_w[d];
  __syncthreads();
  if (d < 32) rotate_pair(s[D - 64 + 2 * d], s[D - 64 + 2 * d + 1], table, d, first, false);
  __syncthreads();
  store_row(s, D, fp8, static_cast<uint8_t*>(cache) + static_cast<int64_t>(first / ratio) * hca_row_bytes(D, fp8));
  __syncthreads();
}

__global__ void __launch_bounds__(512)
    hca_compress_kernel(const float* kv, const float* gate, const float* ape, const float* norm_w, const int32_t* pos,
                        int rows, int ratio, int D, float eps, RopeTable table, float* stage_kv, float* stage_logit,
                        void* cache, bool fp8) {
  kernels::grid_dependency_wait();
  float* s = kernels::dynamic_smem<float>();
  const int d = threadIdx.x;
  for (int i = 0; i < rows; ++i) {
    const int p = pos[i], j = p % ratio;
    stage_kv[static_cast<int64_t>(j) * D + d] = kv[static_cast<int64_t>(i) * D + d];
    stage_logit[static_cast<int64_t>(j) * D + d] = gate[static_cast<int64_t>(i) * D + d] + ape[j * D + d];
    __syncthreads();
    if ((p + 1) % ratio == 0)
      pool_block([&](int jj) { return stage_kv[static_cast<int64_t>(jj) * D + d]; },
                 [&](int jj) { return stage_logit[static_cast<int64_t>(jj) * D + d]; }, norm_w, ratio, D, eps, table,
                 p + 1 - ratio, cache, fp8, s);
  }
}

__global__ void __launch_bounds__(512)
    hca_compress_blocks_kernel(const float* kv, const float* gate, const float* ape, const float* norm_w,
                               int first_pos, int ratio, int D, float eps, RopeTable table, void* cache, bool fp8) {
  float* s = kernels::dynamic_smem<float>();
  const int d = threadIdx.x;
  const int64_t r0 = static_cast<int64_t>(blockIdx.x) * ratio;
  pool_block([&](int j) { return kv[(r0 + j) * D + d]; },
             [&](int j) { return gate[(r0 + j) * D + d] + ape[j * D + d]; }, norm_w, ratio, D, eps, table,
             first_pos + static_cast<int>(blockIdx.x) * ratio, cache, fp8, s);
}

kernels::LaunchShape shape(dim3 grid, int threads, size_t smem, cudaStream_t stream) {
  kernels::LaunchShape s;
  s.grid = grid;
  s.block = dim3(threads);
  s.smem = smem;
  s.stream = stream;
  return s;
}

void check_width(int D, const char* what) {
  if (D < 64 || D > 512 || D % 64 != 0) throw std::invalid_argument(what);
}

size_t row_smem(int D) {
  return static_cast<size_t>(D + 16) * sizeof(float);
}

}  // namespace

void hca_win_commit(const float* kv, const int32_t* pos, int rows, int D, int window, void* cache, bool fp8,
                    cudaStream_t stream, int ring) {
  if (rows <= 0) return;
  check_width(D, "ernie55 hca_win_commit: D");
  if (ring <= 0) ring = window;
  const int n = rows < ring ? rows : ring;
  if (n <= 0) return;
  (void)kernels::launch(shape(dim3(n), 256, row_smem(D), stream), hca_win_commit_kernel, kv, pos, rows - n, D, ring,
                        cache, fp8);
}

void hca_qkv_rope_commit(float* q, const float* kv, const float* kv_norm_w, const int32_t* pos, int rows, int heads,
                         int D, float eps, const RopeTable& table, float* kv_out, int ring, void* cache, bool fp8,
                         cudaStream_t stream) {
  if (rows <= 0) return;
  if (ring < rows) throw std::invalid_argument("ernie55 hca_qkv_rope_commit: rows");
  check_width(D, "ernie55 hca_qkv_rope_commit: D");
  const int m = (heads + 7) / 8;
  kernels::launch_dependent(dim3(m + 1, rows), dim3(256), row_smem(D), stream, hca_qkv_rope_commit_kernel, q, kv,
                            kv_norm_w, pos, heads, D, eps, table, kv_out, ring, cache, fp8, m);
}

void hca_compress(const float* kv, const float* gate, const float* ape, const float* norm_w, const int32_t* pos,
                  int rows, int ratio, int D, float eps, const RopeTable& table, float* stage_kv, float* stage_logit,
                  void* cache, bool fp8, cudaStream_t stream, int first_pos) {
  if (rows <= 0) return;
  check_width(D, "ernie55 hca_compress: D");
  if (ratio < 1) throw std::invalid_argument("ernie55 hca_compress: ratio");
  const size_t smem = row_smem(D);
  if (first_pos < 0 || rows < ratio) {
    kernels::launch_dependent(dim3(1), dim3(D), smem, stream, hca_compress_kernel, kv, gate, ape, norm_w, pos, rows,
                              ratio, D, eps, table, stage_kv, stage_logit, cache, fp8);
    return;
  }
  const int w = first_pos % ratio;
  const int A = w != 0 ? (ratio - w < rows ? ratio - w : rows) : 0;
  const int B = (rows - A) / ratio;
  const int rest = (rows - A) % ratio;
  const int64_t D64 = D;
  if (A > 0)
    (void)kernels::launch(shape(dim3(1), D, smem, stream), hca_compress_kernel, kv, gate, ape, norm_w, pos, A, ratio,
                          D, eps, table, stage_kv, stage_logit, cache, fp8);
  if (B > 0)
    (void)kernels::launch(shape(dim3(B), D, smem, stream), hca_compress_blocks_kernel, kv + A * D64, gate + A * D64,
                          ape, norm_w, first_pos + A, ratio, D, eps, table, cache, fp8);
  if (rest > 0) {
    const int64_t done = A + static_cast<int64_t>(B) * ratio;
    (void)kernels::launch(shape(dim3(1), D, smem, stream), hca_compress_kernel, kv + done * D64, gate + done * D64, ape,
                          norm_w, pos + done, rest, ratio, D, eps, table, stage_kv, stage_logit, cache, fp8);
  }
}

}  // namespace trevik::models::ernie55
