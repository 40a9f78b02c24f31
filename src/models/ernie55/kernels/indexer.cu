// The sparse indexer's scores: score_j = sum over heads of relu(q_h . k_j) x w_h / sqrt(128 n_head)
// for every candidate position older than the window; a general kernel, a bfloat16 tensor-core
// kernel for decode rows (two rows a block, 32-key tiles), and the reduction of the prompt path's
// tile products.
#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include <stdexcept>

#include "models/ernie55/kernels/mla.h"
#include "trevik/kernels/fast_math.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/mma.h"
#include "trevik/kernels/pdl.h"

namespace trevik::models::ernie55 {
namespace {

constexpr unsigned kFull = 0xffffffffu;
constexpr int kKey = 128, kMaxTcHeads = 64, kKeyTile = 32;

__device__ __forceinline__ int candidates(int p, int window) {
  return p + 1 - window > 0 ? p + 1 - window : 0;
}

__device__ __forceinline__ float head_scale(int n_head) {
  return kernels::fast_rsqrt(static_cast<float>(kKey * n_head));
}

__device__ __forceinline__ float fp4_value(unsigned code) {
  const float mags[8] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};
  const float m = mags[code & 7];
  return (code & 8) ? -m : m;
}

// Value i of index key j (fp16 rows of key_len, or 68-byte MXFP4 rows).
__device__ __forceinline__ float idx_key_value(const void* cache, int64_t j, int i, int key_len, bool fp4) {
  if (!fp4) return __half2float(__ushort_as_half(static_cast<const uint16_t*>(cache)[j * key_len + i]));
  const uint8_t* row = static_cast<const uint8_t*>(cache) + j * kIdxKeyFp4RowBytes;
  const unsigned byte = row[i / 2];
  return fp4_value((i & 1) ? byte >> 4 : byte & 15) * ldexpf(1.0f, static_cast<int>(row[64 + i / 32]) - 127);
}

__global__ void __launch_bounds__(256)
    dsa_indexer_score_kernel(const float* q_idx, const float* w, const void* idx_cache, const int32_t* pos,
                             int n_head, int key_len, int top_k, int window, bool fp8, float* scores,
                             int row_stride) {
  __shared__ float sw[256];
  const int64_t t = blockIdx.y;
  const int n = candidates(pos[t], window);
  if (n <= top_k) return;
  if (static_cast<int>(threadIdx.x) < n_head) sw[threadIdx.x] = w[t * n_head + threadIdx.x] * head_scale(n_head);
  __syncthreads();
  float key[kKey];
  for (int j = blockIdx.x * 256 + threadIdx.x; j < n; j += 256 * gridDim.x) {
    for (int i = 0; i < key_len; ++i) key[i] = idx_key_value(idx_cache, j, i, key_len, fp8);
    float sum = 0.0f;
    for (int h = 0; h < n_head; ++h) {
      const float* q = q_idx + (t * n_head + h) * key_len;
      float dot = 0.0f;
      for (int i = 0; i < key_len; ++i) dot = fmaf(q[i], key[i], dot);
      if (dot > 0.0f) sum = fmaf(dot, sw[h], sum);
    }
    scores[t * row_stride + j] = sum;
  }
}

__device__ __forceinline__ unsigned bf16_pair(const __nv_bfloat16* p) {
  return static_cast<unsigned>(__bfloat16_as_ushort(p[0])) | (static_cast<unsigned>(__bfloat16_as_ushort(p[1])) << 16);
}

// Query rows i = 64 u + h for the block's rows u = 0, 1 (heads beyond n_head zero); warp w takes
// query rows 16 w .. 16 w + 15 against the 32 keys of a tile.
template <bool FP4>
__global__ void __launch_bounds__(256)
    dsa_indexer_score_tc128_kernel(const float* q_idx, const float* w, const void* idx_cache, const int32_t* pos,
                                   int rows, int n_head, int top_k, int window, float* scores, int row_stride) {
  __shared__ __align__(16) __nv_bfloat16 qt[2 * kMaxTcHeads][kKey];
  __shared__ __align__(16) __nv_bfloat16 kt[kKeyTile][kKey];
  __shared__ float part[8][kKeyTile];
  __shared__ float sw[2][kMaxTcHeads];
  kernels::grid_dependency_wait();
  const int warp = threadIdx.x >> 5, lane = threadIdx.x & 31, g = lane >> 2, tq = lane & 3;
  int n[2] = {0, 0};
  int64_t row[2];
  for (int u = 0; u < 2; ++u) {
    row[u] = 2 * static_cast<int64_t>(blockIdx.y) + u;
    if (row[u] < rows) {
      n[u] = candidates(pos[row[u]], window);
      if (n[u] <= top_k) n[u] = 0;
    }
  }
  const int n_max = n[0] > n[1] ? n[0] : n[1];
  if (n_max == 0) return;
  for (int e = threadIdx.x; e < 2 * kMaxTcHeads * kKey; e += 256) {
    const int i = e / kKey, d = e % kKey, u = i / kMaxTcHeads, h = i % kMaxTcHeads;
    const float v = n[u] && h < n_head ? q_idx[(row[u] * n_head + h) * kKey + d] : 0.0f;
    qt[i][d] = __float2bfloat16_rn(v);
  }
  if (threadIdx.x < 2 * kMaxTcHeads) {
    const int u = threadIdx.x / kMaxTcHeads, h = threadIdx.x % kMaxTcHeads;
    sw[u][h] = n[u] && h < n_head ? w[row[u] * n_head + h] * head_scale(n_head) : 0.0f;
  }
  for (int tile = blockIdx.x; tile * kKeyTile < n_max; tile += gridDim.x) {
    const int j0 = tile * kKeyTile;
    __syncthreads();
    for (int e = threadIdx.x; e < kKeyTile * kKey; e += 256) {
      const int r = e / kKey, d = e % kKey;
      kt[r][d] = __float2bfloat16_rn(j0 + r < n_max ? idx_key_value(idx_cache, j0 + r, d, kKey, FP4) : 0.0f);
    }
    __syncthreads();
    const int u = warp / 4;
    float keysum[4][2];
    for (int nt = 0; nt < 4; ++nt) {
      float d[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      for (int kk = 0; kk < kKey; kk += 16) {
        const unsigned a[4] = {bf16_pair(&qt[16 * warp + g][kk + 2 * tq]), bf16_pair(&qt[16 * warp + g + 8][kk + 2 * tq]),
                               bf16_pair(&qt[16 * warp + g][kk + 2 * tq + 8]),
                               bf16_pair(&qt[16 * warp + g + 8][kk + 2 * tq + 8])};
        const unsigned b[2] = {bf16_pair(&kt[8 * nt + g][kk + 2 * tq]), bf16_pair(&kt[8 * nt + g][kk + 2 * tq + 8])};
        kernels::mma_m16n8k16_bf16_f32(d, a, b, d);
      }
      // Rows g and g + 8 of the warp's 16 heads, keys 8 nt + 2 tq and + 1.
      const int h0 = 16 * (warp % 4) + g;
      const float s0 = sw[u][h0], s1 = sw[u][h0 + 8];
      for (int c = 0; c < 2; ++c) {
        float v = (d[c] > 0.0f ? d[c] * s0 : 0.0f) + (d[2 + c] > 0.0f ? d[2 + c] * s1 : 0.0f);
        for (int o = 4; o < 32; o <<= 1) v += __shfl_xor_sync(kFull, v, o);
        keysum[nt][c] = v;
      }
    }
    if (g == 0)
      for (int nt = 0; nt < 4; ++nt)
        for (int c = 0; c < 2; ++c) part[warp][8 * nt + 2 * tq + c] = keysum[nt][c];
    __syncthreads();
    if (threadIdx.x < 2 * kKeyTile) {
      const int uu = threadIdx.x / kKeyTile, k = threadIdx.x % kKeyTile, j = j0 + k;
      if (j < n[uu]) {
        float s = 0.0f;
        for (int ww = 4 * uu; ww < 4 * uu + 4; ++ww) s += part[ww][k];
        scores[row[uu] * row_stride + j] = s;
      }
    }
  }
}

__global__ void __launch_bounds__(256)
    dsa_indexer_reduce_tile_kernel(const float* S, const float* w, const int32_t* pos, int rows, int n_head,
                                   int key_len, int top_k, int window, int first, int tile_len, float* scores,
                                   int row_stride) {
  __shared__ float sw[256];
  (void)rows, (void)key_len;
  const int64_t t = blockIdx.y;
  const int n = candidates(pos[t], window);
  if (n <= top_k) return;
  if (static_cast<int>(threadIdx.x) < n_head) sw[threadIdx.x] = w[t * n_head + threadIdx.x] * head_scale(n_head);
  __syncthreads();
  const int i = blockIdx.x * 256 + threadIdx.x;
  if (i >= tile_len || first + i >= n) return;
  float sum = 0.0f;
  for (int h = 0; h < n_head; ++h) {
    const float v = S[(t * n_head + h) * static_cast<int64_t>(tile_len) + i];
    if (v > 0.0f) sum = fmaf(v, sw[h], sum);
  }
  scores[t * row_stride + first + i] = sum;
}

}  // namespace

void dsa_indexer_topk(const float* q_idx, const float* w, const void* idx_cache, const int32_t* pos, int rows,
                      int n_head, int key_len, int top_k, int window, bool fp8, int32_t* out_idx, cudaStream_t stream,
                      float* scores, int row_stride, void* workspace) {
  if (rows <= 0 || !scores || row_stride <= 0) return;
  if (key_len <= 0 || key_len > kKey || (fp8 && key_len != kKey))
    throw std::invalid_argument("ernie55 dsa_indexer_topk: key_len");
  if (n_head <= 0 || n_head > 256) throw std::invalid_argument("ernie55 dsa_indexer_topk: n_head");
  if (key_len != kKey || n_head > kMaxTcHeads) {
    kernels::LaunchShape s;
    s.grid = dim3(rows < 3 ? 128 : 64, rows);
    s.block = dim3(256);
    s.stream = stream;
    (void)kernels::launch(s, dsa_indexer_score_kernel, q_idx, w, idx_cache, pos, n_head, key_len, top_k, window, fp8,
                          scores, row_stride);
  } else {
    const int pairs = (rows + 1) / 2;
    const dim3 grid(pairs == 1 ? 140 : pairs <= 4 ? 70 : 32, pairs);
    if (fp8)
      kernels::launch_dependent(grid, dim3(256), 0, stream, dsa_indexer_score_tc128_kernel<true>, q_idx, w, idx_cache,
                                pos, rows, n_head, top_k, window, scores, row_stride);
    else
      kernels::launch_dependent(grid, dim3(256), 0, stream, dsa_indexer_score_tc128_kernel<false>, q_idx, w,
                                idx_cache, pos, rows, n_head, top_k, window, scores, row_stride);
  }
  dsa_indexer_select(scores, row_stride, pos, rows, top_k, window, out_idx, stream, workspace);
}

void dsa_indexer_reduce_tile(const float* S, const float* w, const int32_t* pos, int rows, int n_head, int key_len,
                             int top_k, int window, int first, int tile_len, float* scores, int row_stride,
                             cudaStream_t stream) {
  if (rows <= 0 || tile_len <= 0) return;
  if (n_head <= 0 || n_head > 256) throw std::invalid_argument("ernie55 dsa_indexer_reduce_tile: n_head");
  kernels::LaunchShape s;
  s.grid = dim3((tile_len + 255) / 256, rows);
  s.block = dim3(256);
  s.stream = stream;
  (void)kernels::launch(s, dsa_indexer_reduce_tile_kernel, S, w, pos, rows, n_head, key_len, top_k, window, first,
                        tile_len, scores, row_stride);
}

}  // namespace trevik::models::ernie55
