// The sliced top-k kernels over int8 head rows and their launcher.
#include <trevik/kernels/launch.h>
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/pdl.h>

#include <cstring>

#include "trevik/kernels/mma.h"
#include "trevik/kernels/shared_memory.h"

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

// Two int8 head values as a bf16 pair (exact), the first in the low half.
__device__ __forceinline__ unsigned bf16_pair(int8_t lo, int8_t hi) {
  const __nv_bfloat16 l = __float2bfloat16(static_cast<float>(lo)), h = __float2bfloat16(static_cast<float>(hi));
  return static_cast<unsigned>(__bfloat16_as_ushort(l)) | static_cast<unsigned>(__bfloat16_as_ushort(h)) << 16;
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

// Block (slice of 64 head rows, tile of R hidden rows of the chunk): the 64 x R scores come from
// bf16 tensor-core products (int8 head values are exact in bf16), the hidden rows staged X
// columns at a time; then one warp per hidden row keeps the best 16 of the slice. Hidden rows
// of several groups in one tile are scored once per group, each against its own row list.
template <int R, int X>
__global__ void __launch_bounds__(R == 32 ? 512 : 256)
    topk_mma_kernel(const __nv_bfloat16* hidden, Map map, const int8_t* head_q, const float* head_scales,
                    const int32_t* row_list, int64_t n_rows, uint64_t* scratch, int32_t slices,
                    int32_t rows_in_chunk) {
  constexpr int kWarps = R == 32 ? 16 : 8;
  constexpr int kTiles = 4 * (R / 8);  // 16 x 8 tiles of the 64 x R scores
  constexpr int kPerWarp = kTiles / kWarps;
  constexpr int kXs = X + 8;           // staged row stride in bf16 values
  static_assert(kTiles % kWarps == 0, "tiles per warp");
  __shared__ int32_t s_id[64];
  uint8_t* smem = dynamic_smem<uint8_t>();
  __nv_bfloat16* xs = reinterpret_cast<__nv_bfloat16*>(smem);  // R rows of X values
  float* sc = reinterpret_cast<float*>(smem);                     // then the scores, [64][R + 1]
  const int t = static_cast<int>(threadIdx.x), lane = t % 32, warp = t / 32, g = lane >> 2, q = lane & 3;
  const int slice = static_cast<int>(blockIdx.x), r0 = static_cast<int>(blockIdx.y) * R;
  if (r0 >= rows_in_chunk) return;
  const int r_end = rows_in_chunk - r0 < R ? rows_in_chunk - r0 : R;  // valid tile rows
  const bool grouped = row_list && map.rows_per_group > 0;
  const int g_lo = grouped ? (map.first + r0) / map.rows_per_group : 0;
  const int g_hi = grouped ? (map.first + r0 + r_end - 1) / map.rows_per_group : 0;
  for (int grp = g_lo; grp <= g_hi; ++grp) {
    const int32_t* list = row_list ? row_list + static_cast<int64_t>(grp) * map.group_stride : nullptr;
    // Other warps may still be reading the previous group's ids in its list pass.
    if (grp > g_lo) __syncthreads();
    if (t < 64) {
      const int64_t at = static_cast<int64_t>(slice) * 64 + t;
      s_id[t] = at < n_rows ? (list ? list[at] : static_cast<int32_t>(at)) : -1;
    }
    float acc[kPerWarp][4];
    for (auto& a : acc) a[0] = a[1] = a[2] = a[3] = 0.f;
    for (int k0 = 0; k0 < kWidth; k0 += X) {
      __syncthreads();
      for (int i = t; i < R * X; i += kWarps * 32) {
        const int j = i / X, k = i % X;
        xs[j * kXs + k] = j < r_end ? hidden[static_cast<int64_t>(map.first + r0 + j) * kWidth + k0 + k]
                                    : __float2bfloat16(0.f);
      }
      __syncthreads();
      for (int p = 0; p < kPerWarp; ++p) {
        const int tile = warp + p * kWarps, mt = tile & 3, nt = tile >> 2;
        const int id0 = s_id[mt * 16 + g], id1 = s_id[mt * 16 + g + 8];
        const int8_t* h0 = id0 >= 0 ? head_q + static_cast<int64_t>(id0) * kWidth + k0 : nullptr;
        const int8_t* h1 = id1 >= 0 ? head_q + static_cast<int64_t>(id1) * kWidth + k0 : nullptr;
        const __nv_bfloat16* xr = xs + (nt * 8 + g) * kXs;
        for (int kk = 0; kk < X; kk += 16) {
          unsigned a[4], b[2];
          const int c = kk + 2 * q;
          a[0] = h0 ? bf16_pair(h0[c], h0[c + 1]) : 0u;
          a[1] = h1 ? bf16_pair(h1[c], h1[c + 1]) : 0u;
          a[2] = h0 ? bf16_pair(h0[c + 8], h0[c + 9]) : 0u;
          a[3] = h1 ? bf16_pair(h1[c + 8], h1[c + 9]) : 0u;
          b[0] = *reinterpret_cast<const unsigned*>(xr + c);
          b[1] = *reinterpret_cast<const unsigned*>(xr + c + 8);
          mma_m16n8k16_bf16_f32(acc[p], a, b, acc[p]);
        }
      }
    }
    __syncthreads();
    for (int p = 0; p < kPerWarp; ++p) {
      const int tile = warp + p * kWarps, mt = tile & 3, nt = tile >> 2;
      const int row = mt * 16 + g, col = nt * 8 + 2 * q;
      sc[row * (R + 1) + col] = acc[p][0];
      sc[row * (R + 1) + col + 1] = acc[p][1];
      sc[(row + 8) * (R + 1) + col] = acc[p][2];
      sc[(row + 8) * (R + 1) + col + 1] = acc[p][3];
    }
    __syncthreads();
    for (int j = warp; j < r_end; j += kWarps) {
      const int h = map.first + r0 + j;
      if (grouped && h / map.rows_per_group != grp) continue;
      uint64_t w[2];
      for (int i = 0; i < 2; ++i) {
        const int id = s_id[lane + 32 * i];
        w[i] = id >= 0 ? pack(sc[(lane + 32 * i) * (R + 1) + j] * head_scales[id], id) : 0;
      }
      uint64_t* dst = scratch + (static_cast<int64_t>(r0 + j) * slices + slice) * kListWords;
      for (int n = 0; n < kListWords; ++n) {
        uint64_t m = w[0] > w[1] ? w[0] : w[1];
        for (int d = 16; d > 0; d >>= 1) {
          const uint64_t o = __shfl_xor_sync(0xffffffffu, m, d);
          if (o > m) m = o;
        }
        if (lane == 0) dst[n] = m;
        // A row listed twice gives equal words: like the scalar kernel, take one copy per pass
        // (the lowest lane's).
        const unsigned holders = __ballot_sync(0xffffffffu, m != 0 && (w[0] == m || w[1] == m));
        if (holders && lane == __ffs(holders) - 1) {
          if (w[0] == m)
            w[0] = 0;
          else
            w[1] = 0;
        }
      }
    }
  }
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

namespace {
// The mma instance for r rows of a chunk (64-row slices): the smallest tile of 32, 64, 96, 112
// and 128 rows that is not below r; dynamic shared memory as listed per instance.
template <int R, int X>
void launch_mma(int32_t r, int32_t m, cudaStream_t stream, size_t smem, const __nv_bfloat16* hidden, const Map& map,
                const int8_t* head_q, const float* head_scales, const int32_t* row_list, int64_t n_rows,
                uint64_t* base) {
  static_assert(R * (X + 8) * 2 <= 48 * 1024 && 64 * (R + 1) * 4 <= 48 * 1024, "shared memory of a tile");
  const dim3 grid(static_cast<unsigned>(m), static_cast<unsigned>((r + R - 1) / R));
  launch(LaunchShape{grid, dim3(R == 32 ? 512 : 256), smem, stream}, topk_mma_kernel<R, X>, hidden, map, head_q,
         head_scales, row_list, n_rows, base, m, r);
}

void launch_topk_mma(int32_t r, int32_t m, cudaStream_t stream, const __nv_bfloat16* hidden, const Map& map,
                     const int8_t* head_q, const float* head_scales, const int32_t* row_list, int64_t n_rows,
                     uint64_t* base) {
  if (r <= 32)
    launch_mma<32, 128>(r, m, stream, 32768, hidden, map, head_q, head_scales, row_list, n_rows, base);
  else if (r <= 64)
    launch_mma<64, 128>(r, m, stream, 40960, hidden, map, head_q, head_scales, row_list, n_rows, base);
  else if (r <= 96)
    launch_mma<96, 64>(r, m, stream, 28736, hidden, map, head_q, head_scales, row_list, n_rows, base);
  else if (r <= 112)
    launch_mma<112, 64>(r, m, stream, 32832, hidden, map, head_q, head_scales, row_list, n_rows, base);
  else
    launch_mma<128, 64>(r, m, stream, 36928, hidden, map, head_q, head_scales, row_list, n_rows, base);
}
}  // namespace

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
      launch_topk_mma(r, m, stream, hidden, map, head_q, head_scales, row_list, n_rows, base);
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

template __global__ void topk_mma_kernel<32, 128>(const __nv_bfloat16*, Map, const int8_t*, const float*,
                                                  const int32_t*, int64_t, uint64_t*, int32_t, int32_t);
template __global__ void topk_mma_kernel<64, 128>(const __nv_bfloat16*, Map, const int8_t*, const float*,
                                                  const int32_t*, int64_t, uint64_t*, int32_t, int32_t);
template __global__ void topk_mma_kernel<96, 64>(const __nv_bfloat16*, Map, const int8_t*, const float*,
                                                 const int32_t*, int64_t, uint64_t*, int32_t, int32_t);
template __global__ void topk_mma_kernel<112, 64>(const __nv_bfloat16*, Map, const int8_t*, const float*,
                                                  const int32_t*, int64_t, uint64_t*, int32_t, int32_t);
template __global__ void topk_mma_kernel<128, 64>(const __nv_bfloat16*, Map, const int8_t*, const float*,
                                                  const int32_t*, int64_t, uint64_t*, int32_t, int32_t);
template __global__ void topk_sliced_kernel<64>(const __nv_bfloat16*, Map, const int8_t*, const float*,
                                                const int32_t*, int64_t, uint64_t*, int32_t, int32_t);

}  // namespace trevik::kernels::head_topk
