// The sliced top-k kernels over int8 head rows and their launcher.
#include <trevik/kernels/launch.h>
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/pdl.h>

#include <cstring>

#include "kernels/decode_moe/head_topk.h"

namespace trevik::kernels::head_topk {
namespace {

// A candidate word: larger is better. High half: the logit's bits made order-preserving; low
// half: the complement of the vocabulary id, so that equal logits prefer the lower id. 0 is
// "no candidate".
__device__ __forceinline__ uint64_t pack(float logit, int32_t id) {
  uint32_t b = __float_as_uint(logit);
  b = (b & 0x80000000u) ? ~b : (b | 0x80000000u);
  return (static_cast<uint64_t>(b) << 32) | static_cast<uint32_t>(~static_cast<uint32_t>(id));
}
__device__ __forceinline__ float unpack_logit(uint64_t w) {
  uint32_t b = static_cast<uint32_t>(w >> 32);
  b = (b & 0x80000000u) ? (b & 0x7FFFFFFFu) : ~b;
  return __uint_as_float(b);
}
__device__ __forceinline__ int32_t unpack_id(uint64_t w) { return static_cast<int32_t>(~static_cast<uint32_t>(w)); }

// k passes over words[0 .. n): each takes the block's largest word (0 when none is left) into
// best[i] and clears it. All 256 threads take part.
__device__ void block_top(uint64_t* words, int n, int k, uint64_t* best) {
  __shared__ uint64_t warp_best[8];
  __shared__ int warp_at[8];
  const int t = static_cast<int>(threadIdx.x);
  for (int i = 0; i < k; ++i) {
    uint64_t m = 0;
    int at = -1;
    for (int j = t; j < n; j += 256)
      if (words[j] > m) {
        m = words[j];
        at = j;
      }
    for (int d = 16; d > 0; d >>= 1) {
      const uint64_t om = __shfl_xor_sync(0xffffffffu, m, d);
      const int oa = __shfl_xor_sync(0xffffffffu, at, d);
      if (om > m) {
        m = om;
        at = oa;
      }
    }
    if (t % 32 == 0) {
      warp_best[t / 32] = m;
      warp_at[t / 32] = at;
    }
    __syncthreads();
    if (t == 0) {
      uint64_t bm = 0;
      int ba = -1;
      for (int w = 0; w < 8; ++w)
        if (warp_best[w] > bm) {
          bm = warp_best[w];
          ba = warp_at[w];
        }
      best[i] = bm;
      if (ba >= 0) words[ba] = 0;
    }
    __syncthreads();
  }
}

__device__ __forceinline__ const int32_t* group_list(const int32_t* row_list, const Map& map, int h) {
  if (!row_list) return nullptr;
  const int g = map.rows_per_group > 0 ? h / map.rows_per_group : 0;
  return row_list + static_cast<int64_t>(g) * map.group_stride;
}

}  // namespace

// Block (slice, hidden row of the chunk): scores the slice's rows one per warp and keeps the
// best 16. The dot: lane L sums k = L, L + 32, ... in order, then a butterfly; times the scale.
template <int SLICE>
__global__ void __launch_bounds__(256)
    topk_sliced_kernel(const __nv_bfloat16* hidden, Map map, const int8_t* head_q, const float* head_scales,
                       const int32_t* row_list, int64_t n_rows, uint64_t* scratch, int32_t slices,
                       int32_t rows_in_chunk) {
  launch_dependents();
  grid_dependency_wait();
  __shared__ float x[kWidth];
  __shared__ uint64_t words[SLICE];
  __shared__ uint64_t best[kListWords];
  const int t = static_cast<int>(threadIdx.x), lane = t % 32, warp = t / 32;
  const int slice = static_cast<int>(blockIdx.x), r = static_cast<int>(blockIdx.y);
  if (r >= rows_in_chunk) return;
  const int h = map.first + r;
  for (int k = t; k < kWidth; k += 256) x[k] = __bfloat162float(hidden[static_cast<int64_t>(h) * kWidth + k]);
  __syncthreads();
  const int32_t* list = group_list(row_list, map, h);
  for (int i = warp; i < SLICE; i += 8) {
    const int64_t at = static_cast<int64_t>(slice) * SLICE + i;
    int32_t id = -1;
    if (at < n_rows) id = list ? list[at] : static_cast<int32_t>(at);
    if (id < 0) {
      if (lane == 0) words[i] = 0;
      continue;
    }
    const int8_t* row = head_q + static_cast<int64_t>(id) * kWidth;
    float s = 0.0f;
    for (int k = lane; k < kWidth; k += 32) s += static_cast<float>(row[k]) * x[k];
    for (int d = 16; d > 0; d >>= 1) s += __shfl_xor_sync(0xffffffffu, s, d);
    if (lane == 0) words[i] = pack(s * head_scales[id], id);
  }
  __syncthreads();
  block_top(words, SLICE, kListWords, best);
  if (t < kListWords) scratch[(static_cast<int64_t>(r) * slices + slice) * kListWords + t] = best[t];
}

// Block (output list, hidden row): merges lists 32 o .. 32 o + 31 of the row into one.
__global__ void __launch_bounds__(256) reduce_kernel(const uint64_t* in, uint64_t* out, int32_t lists_in,
                                                     int32_t lists_out) {
  launch_dependents();
  grid_dependency_wait();
  __shared__ uint64_t words[32 * kListWords];
  __shared__ uint64_t best[kListWords];
  const int t = static_cast<int>(threadIdx.x), o = static_cast<int>(blockIdx.x), r = static_cast<int>(blockIdx.y);
  const int first = 32 * o, count = lists_in - first < 32 ? lists_in - first : 32;
  for (int j = t; j < 32 * kListWords; j += 256)
    words[j] = j < count * kListWords ? in[(static_cast<int64_t>(r) * lists_in + first) * kListWords + j] : 0;
  __syncthreads();
  block_top(words, 32 * kListWords, kListWords, best);
  if (t < kListWords) out[(static_cast<int64_t>(r) * lists_out + o) * kListWords + t] = best[t];
}

// Block per hidden row: the best 64 of the row's remaining lists into its output row.
__global__ void __launch_bounds__(256) final_merge_kernel(const uint64_t* lists, int32_t m_last, Map map, float* out,
                                                          int32_t out_stride) {
  launch_dependents();
  grid_dependency_wait();
  __shared__ uint64_t words[32 * kListWords];
  __shared__ uint64_t best[kOut];
  const int t = static_cast<int>(threadIdx.x), r = static_cast<int>(blockIdx.x);
  for (int j = t; j < 32 * kListWords; j += 256)
    words[j] = j < m_last * kListWords ? lists[static_cast<int64_t>(r) * m_last * kListWords + j] : 0;
  __syncthreads();
  block_top(words, 32 * kListWords, kOut, best);
  float* row = out + static_cast<int64_t>(map.first + r) * out_stride;
  if (t < 2) row[t] = 0.0f;
  if (t < kOut) {
    const uint64_t w = best[t];
    row[2 + 2 * t] = w ? static_cast<float>(unpack_id(w)) : -1.0f;
    row[3 + 2 * t] = w ? unpack_logit(w) : 0.0f;
  }
}

int64_t head_topk_scratch_bytes(int64_t rows, int64_t hidden_rows) {
  const int64_t c = (rows + 63) / 64, d = (c + 31) / 32, e = d > 32 ? (d + 31) / 32 : 0;
  return (c + d + e) * (hidden_rows < 128 ? hidden_rows : 128) * 128;
}

void head_topk(const __nv_bfloat16* hidden, int32_t n_hidden, int32_t map_a, int32_t map_b, const int8_t* head_q,
               const float* head_scales, const int32_t* row_list, int64_t n_rows, float* out, int32_t out_stride,
               void* scratch, cudaStream_t stream) {
  uint64_t* base = static_cast<uint64_t*>(scratch);
  for (int32_t first = 0; first < n_hidden; first += 128) {
    const int32_t r = n_hidden - first < 128 ? n_hidden - first : 128;
    const Map map{first, map_a, map_b};
    const bool wide = r <= 24 && n_rows % 128 == 0;
    const int64_t S = wide ? 128 : 64;
    const int32_t m = static_cast<int32_t>((n_rows + S - 1) / S);
    const dim3 grid(static_cast<unsigned>(m), static_cast<unsigned>(r));
    if (wide)
      launch_dependent(grid, dim3(256), 0, stream, topk_sliced_kernel<128>, hidden, map, head_q, head_scales, row_list,
                       n_rows, base, m, r);
    else
      launch(LaunchShape{grid, dim3(256), 0, stream}, topk_sliced_kernel<64>, hidden, map, head_q, head_scales,
             row_list, n_rows, base, m, r);
    const uint64_t* lists = base;
    int32_t count = m;
    uint64_t* level = base + static_cast<int64_t>(r) * m * kListWords;
    while (count > 32) {
      const int32_t next = (count + 31) / 32;
      launch_dependent(dim3(static_cast<unsigned>(next), static_cast<unsigned>(r)), dim3(256), 0, stream, reduce_kernel,
                       lists, level, count, next);
      lists = level;
      level += static_cast<int64_t>(r) * next * kListWords;
      count = next;
    }
    launch_dependent(dim3(static_cast<unsigned>(r)), dim3(256), 0, stream, final_merge_kernel, lists, count, map, out,
                     out_stride);
  }
}

}  // namespace trevik::kernels::head_topk
