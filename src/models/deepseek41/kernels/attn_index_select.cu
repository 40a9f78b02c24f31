// The sparse indexer of attn_index.h: query rounding, the scorers, block maxima, candidate
// masks and the top-k selections (a multi-block radix select for decode tokens, one block a
// token for prompt batches; both give the same result).
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "models/deepseek41/kernels/attn_index.h"
#include "models/deepseek41/kernels/row_codec.h"
#include "platform/device_caches.h"
#include "platform/gpu/device_query.h"
#include "platform/gpu/smem_raise.h"
#include "trevik/kernels/convert.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/mma.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::models::deepseek41 {
namespace {

constexpr float kNegInf = -__builtin_huge_valf();

__device__ __forceinline__ uint32_t order_key(float f) {
  const uint32_t u = __float_as_uint(f);
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

__device__ __forceinline__ int visible_rows(int32_t pos, int ratio, int rows) {
  const int v = (pos + 1) / ratio;
  return v < 0 ? 0 : v > rows ? rows : v;
}

// The score of one row: `q` the token's 4096 query values, `w` its 32 head weights, `key(i)`
// the row's value i. The same expression in every scorer.
template <class Q, class K>
__device__ __forceinline__ float row_score(const Q& q, const float* w, const K& key, float scale) {
  float s = 0.0f;
  for (int h = 0; h < kIndexHeads; ++h) {
    float dot = 0.0f;
    for (int g = 0; g < kIndexDim / 16; ++g) {
      float part = 0.0f;
      for (int i = 0; i < 16; ++i) part = fmaf(q(h * kIndexDim + g * 16 + i), key(g * 16 + i), part);
      dot += part;
    }
    s = fmaf(w[h], fmaxf(dot, 0.0f), s);
  }
  return s * scale;
}

__global__ void __launch_bounds__(128)
    idx_rope_round_kernel(float* queries, const int32_t* pos, const float* rope, uint32_t fp8) {
  const int64_t t = blockIdx.x;
  const int i = threadIdx.x;
  float* q = queries + t * kIndexQuery + static_cast<int64_t>(blockIdx.y) * kIndexDim;
  float v = q[i];
  const float other = __shfl_xor_sync(0xffffffffu, v, 1);
  if (i >= kIndexDim - 64) v = detail::rope_value(v, other, (i & 1) == 0, rope[(i - (kIndexDim - 64)) >> 1], pos[t]);
  if (fp8) {
    const float amax = detail::group_max(fabsf(v), 16);
    const float s = e4m3_decode(static_cast<uint8_t>(kernels::cvt_e4m3x2(0.0f, amax / 6.0f) & 0xffu));
    const uint32_t code = kernels::cvt_e2m1x2(0.0f, s > 0.0f ? v / s : 0.0f) & 15u;
    v = e2m1_decode(code) * s;
  }
  q[i] = v;
}

// 16-bit keys: one thread a row; rows outside the token's view (or, with a mask, outside its
// candidate blocks) score -infinity.
__global__ void __launch_bounds__(128)
    idx_score_kernel(const float* queries, const float* weights, const int32_t* pos, const uint16_t* keys, int rows,
                     int ratio, int block, const uint8_t* mask, int nblocks, float scale, float* scores) {
  __shared__ float q[kIndexQuery];
  __shared__ float w[kIndexHeads];
  (void)block;
  (void)nblocks;
  const int64_t t = blockIdx.y;
  for (int i = threadIdx.x; i < kIndexQuery; i += 128) q[i] = queries[t * kIndexQuery + i];
  if (threadIdx.x < kIndexHeads) w[threadIdx.x] = weights[t * kIndexHeads + threadIdx.x];
  __syncthreads();
  const int vis = visible_rows(pos[t], ratio, rows);
  for (int r = blockIdx.x * 128 + threadIdx.x; r < rows; r += gridDim.x * 128) {
    float s = kNegInf;
    if (r < vis && (!mask || mask[t * rows + r])) {
      const uint16_t* k = keys + static_cast<int64_t>(r) * kIndexDim;
      s = row_score([&](int i) { return q[i]; }, w, [&](int i) { return f16_decode(k[i]); }, scale);
    }
    scores[t * rows + r] = s;
  }
}

// Shared memory of the 8-bit scorers: a tile of 64 decoded keys (f16, exact), then per token its
// query values (f16, exact after the rounding), 32 head weights and 128 spare bytes.
constexpr int kKeyTileBytes = 64 * kIndexDim * 2;
constexpr int kTokenSmemBytes = kIndexQuery * 2 + kIndexHeads * 4 + 128;

__device__ __forceinline__ void load_token(unsigned char* smem, int slot, const float* queries, const float* weights,
                                           int64_t t, int threads) {
  uint16_t* q = reinterpret_cast<uint16_t*>(smem + kKeyTileBytes + slot * kTokenSmemBytes);
  float* w = reinterpret_cast<float*>(smem + kKeyTileBytes + slot * kTokenSmemBytes + kIndexQuery * 2);
  for (int i = threadIdx.x; i < kIndexQuery; i += threads) detail::store_f16(queries[t * kIndexQuery + i], q + i);
  for (int i = threadIdx.x; i < kIndexHeads; i += threads) w[i] = weights[t * kIndexHeads + i];
}

// Decodes the keys of 64 rows (row_of(j) for j < 64, or -1) into the tile.
template <class RowOf>
__device__ __forceinline__ void load_key_tile(unsigned char* smem, const IndexKeyFp4* keys, const RowOf& row_of,
                                              int threads) {
  uint16_t* tile = reinterpret_cast<uint16_t*>(smem);
  for (int e = threadIdx.x; e < 64 * kIndexDim; e += threads) {
    const int j = e / kIndexDim, i = e % kIndexDim;
    const int r = row_of(j);
    detail::store_f16(r >= 0 ? index_key_value(keys[r], i) : 0.0f, tile + e);
  }
}

// The scores of rows 8 nt + 2 (lane % 4) and + 1 of the key tile for the token in `slot`, on
// f16 tensor cores: one m16n8k16 product per 16 heads and group of 16 values, each from zero, so
// it holds the group's exact sum (the rounded values and their products are exact in f16 and
// f32); the group sums are then added in order and the heads combined in order, exactly as
// row_score does. Every lane of the warp takes part and gets its rows' scores.
__device__ __forceinline__ void mma_tile_scores(const unsigned char* smem, int slot, int nt, float scale,
                                                float (&out)[2]) {
  const int lane = threadIdx.x & 31, g = lane >> 2, q4 = lane & 3;
  const uint16_t* q = reinterpret_cast<const uint16_t*>(smem + kKeyTileBytes + slot * kTokenSmemBytes);
  const float* w = reinterpret_cast<const float*>(smem + kKeyTileBytes + slot * kTokenSmemBytes + kIndexQuery * 2);
  const uint16_t* k = reinterpret_cast<const uint16_t*>(smem) + (8 * nt + g) * kIndexDim;
  auto load2 = [](const uint16_t* p) { return *reinterpret_cast<const unsigned*>(p); };
  float dot[2][4] = {};
  for (int grp = 0; grp < kIndexDim / 16; ++grp) {
    const unsigned b[2] = {load2(k + 16 * grp + 2 * q4), load2(k + 16 * grp + 2 * q4 + 8)};
    for (int mt = 0; mt < 2; ++mt) {
      const uint16_t* qa = q + (16 * mt + g) * kIndexDim + 16 * grp + 2 * q4;
      const uint16_t* qb = qa + 8 * kIndexDim;
      const unsigned a[4] = {load2(qa), load2(qb), load2(qa + 8), load2(qb + 8)};
      const float zero[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      float d[4];
      kernels::mma_m16n8k16_f16_f32(d, a, b, zero);
      for (int e = 0; e < 4; ++e) dot[mt][e] += d[e];
    }
  }
  for (int j = 0; j < 2; ++j) {
    float sc = 0.0f;
    for (int h = 0; h < kIndexHeads; ++h) {
      const int mt = h / 16, hh = h % 16;
      const float v = __shfl_sync(0xffffffffu, dot[mt][(hh / 8) * 2 + j], (hh % 8) * 4 + q4);
      sc = fmaf(w[h], fmaxf(v, 0.0f), sc);
    }
    out[j] = sc * scale;
  }
}

// T tokens a block (the tokens of group blockIdx.y), 64 rows a tile; thread (token, row).
template <int T>
__global__ void __launch_bounds__(64 * T)
    idx_score_tc_kernel(const float* queries, const float* weights, const int32_t* pos, int n, const IndexKeyFp4* keys,
                        int rows, int ratio, float scale, float* scores) {
  unsigned char* smem = kernels::dynamic_smem<unsigned char>();
  const int64_t t0 = static_cast<int64_t>(blockIdx.y) * T;
  // Two warps a token, four 8-row tiles a warp.
  const int warp = threadIdx.x >> 5, tok = warp / 2, lane = threadIdx.x & 31;
  for (int s = 0; s < T; ++s)
    if (t0 + s < n) load_token(smem, s, queries, weights, t0 + s, 64 * T);
  const int64_t t = t0 + tok;
  const int vis = t < n ? visible_rows(pos[t], ratio, rows) : 0;
  const int tiles = (rows + 63) / 64;
  for (int tile = blockIdx.x; tile < tiles; tile += gridDim.x) {
    __syncthreads();
    load_key_tile(smem, keys, [&](int jj) { const int r = tile * 64 + jj; return r < rows ? r : -1; }, 64 * T);
    __syncthreads();
    if (t >= n) continue;
    for (int nt = (warp % 2) * 4; nt < (warp % 2) * 4 + 4; ++nt) {
      float sc[2];
      mma_tile_scores(smem, tok, nt, scale, sc);
      for (int j = 0; j < 2; ++j) {
        const int r = tile * 64 + 8 * nt + 2 * (lane & 3) + j;
        if (lane < 4 && r < rows) scores[t * rows + r] = r < vis ? sc[j] : kNegInf;
      }
    }
  }
}

// One token a block: all rows (no candidates, token 0) or the rows of the token's candidate
// blocks (token blockIdx.y), 64 candidate slots a tile. Candidate rows outside the view are
// left alone; the candidate top-k never reads them.
__global__ void __launch_bounds__(128)
    idx_score_l2_tc_kernel(const float* queries, const float* weights, const int32_t* pos, const IndexKeyFp4* keys,
                           int rows, int ratio, int block, const int32_t* cand_blocks, const int32_t* cand_count,
                           float scale, float* scores) {
  unsigned char* smem = kernels::dynamic_smem<unsigned char>();
  const int64_t t = blockIdx.y;
  load_token(smem, 0, queries, weights, t, 128);
  const int vis = visible_rows(pos[t], ratio, rows);
  const int32_t* cb = cand_blocks ? cand_blocks + t * kMaxCandBlocks : nullptr;
  int count = rows;
  if (cb) {
    const int c = cand_count[t];
    count = (c < 0 ? 0 : c > kMaxCandBlocks ? kMaxCandBlocks : c) * block;
  }
  auto row_of = [&](int u) -> int {
    if (u >= count) return -1;
    const int r = cb ? cb[u / block] * block + u % block : u;
    return r >= 0 && r < vis ? r : -1;
  };
  const int tiles = (count + 63) / 64;
  for (int tile = blockIdx.x; tile < tiles; tile += gridDim.x) {
    __syncthreads();
    load_key_tile(smem, keys, [&](int jj) { return row_of(tile * 64 + jj); }, 128);
    __syncthreads();
    const int warp = threadIdx.x >> 5, lane = threadIdx.x & 31;
    for (int nt = 2 * warp; nt < 2 * warp + 2; ++nt) {  // four warps, two 8-row tiles each
      float sc[2];
      mma_tile_scores(smem, 0, nt, scale, sc);
      for (int j = 0; j < 2; ++j) {
        const int u = tile * 64 + 8 * nt + 2 * (lane & 3) + j;
        const int r = row_of(u);
        if (lane >= 4) continue;
        if (r >= 0) scores[t * rows + r] = sc[j];
        else if (!cb && u < rows) scores[t * rows + u] = kNegInf;
      }
    }
  }
}

__global__ void __launch_bounds__(128)
    block_max_kernel(const float* scores, const int32_t* pos, int rows, int ratio, int block, float* bm) {
  const int64_t t = blockIdx.y;
  const int b = blockIdx.x * 128 + threadIdx.x;
  const int nblocks = (rows + block - 1) / block;
  if (b >= nblocks) return;
  const int vis = visible_rows(pos[t], ratio, rows);
  float m = kNegInf;
  for (int r = b * block; r < (b + 1) * block && r < vis; ++r) m = fmaxf(m, scores[t * rows + r]);
  bm[t * nblocks + b] = m;  // token t's maxima lie nblocks apart
}

__global__ void __launch_bounds__(256)
    mark_blocks_kernel(const int32_t* cand_blocks, const int32_t* cand_count, int nblocks, const int32_t* pos, int rows,
                       int ratio, int block, uint8_t* mask) {
  (void)pos;
  (void)ratio;
  const int64_t t = blockIdx.x;
  uint8_t* m = mask + t * rows;
  for (int r = threadIdx.x; r < rows; r += 256) m[r] = 0;
  __syncthreads();
  int c = cand_count[t];
  c = c < 0 ? 0 : c > kMaxCandBlocks ? kMaxCandBlocks : c;
  for (int u = threadIdx.x; u < c * block; u += 256) {
    const int b = cand_blocks[t * kMaxCandBlocks + u / block];
    const int r = b * block + u % block;
    if (b >= 0 && b < nblocks && r < rows) m[r] = 1;
  }
}

// ---- Top-k selection ----

// The items of one token: values[i] for i < count, -infinity meaning not eligible.
struct ValueItems {
  const float* values;
  int count;
  __device__ bool get(int i, float& v) const {
    v = values[i];
    return v != kNegInf;
  }
};

// The rows of a token's candidate blocks, in slot order (increasing rows).
struct CandidateItems {
  const float* scores;
  const int32_t* blocks;
  int count;  // slots: candidate blocks x block
  int block, vis;
  __device__ bool get(int u, float& v) const {
    const int b = blocks[u / block];
    const int r = b * block + u % block;
    if (b < 0 || r >= vis) return false;
    v = scores[r];
    return true;
  }
  __device__ int item(int u) const { return blocks[u / block] * block + u % block; }
};

__device__ __forceinline__ int item_number(const ValueItems&, int i) { return i; }
__device__ __forceinline__ int item_number(const CandidateItems& c, int u) { return c.item(u); }

// The digits of the k-th largest key fixed by passes 0..p-1 of `hist`: the prefix and how many
// keys matching it are still needed.
__device__ __forceinline__ void fix_digits(const uint32_t (*hist)[256], int p, uint32_t k, uint32_t& prefix,
                                           uint32_t& need) {
  prefix = 0;
  need = k;
  for (int q = 0; q < p; ++q) {
    uint32_t cum = 0;
    int d = 255;
    for (; d > 0; --d) {
      const uint32_t c = hist[q][d];
      if (cum + c >= need) break;
      cum += c;
    }
    need -= cum;
    prefix = (prefix << 8) | static_cast<uint32_t>(d);
  }
}

__device__ __forceinline__ bool matches(uint32_t key, int p, uint32_t prefix) {
  return p == 0 || (key >> (32 - 8 * p)) == prefix;
}

// Inclusive prefix sum over a block of 1024 threads; `warp_sums` holds 32 ints.
__device__ __forceinline__ int block_scan_1024(int v, int* warp_sums, int& total) {
  const int lane = threadIdx.x & 31, warp = threadIdx.x >> 5;
  for (int o = 1; o < 32; o <<= 1) {
    const int u = __shfl_up_sync(0xffffffffu, v, o);
    if (lane >= o) v += u;
  }
  if (lane == 31) warp_sums[warp] = v;
  __syncthreads();
  if (warp == 0) {
    int s = warp_sums[lane];
    for (int o = 1; o < 32; o <<= 1) {
      const int u = __shfl_up_sync(0xffffffffu, s, o);
      if (lane >= o) s += u;
    }
    warp_sums[lane] = s;
  }
  __syncthreads();
  const int result = v + (warp > 0 ? warp_sums[warp - 1] : 0);
  total = warp_sums[31];
  __syncthreads();
  return result;
}

// The class of an item under the threshold: 0 not kept, 1 kept, 2 kept while ties are needed.
template <class Items>
__device__ __forceinline__ int item_class(const Items& it, int i, bool all, uint32_t threshold) {
  float v;
  if (i >= it.count || !it.get(i, v)) return 0;
  if (all) return 1;
  const uint32_t key = order_key(v);
  return key > threshold ? 1 : key == threshold ? 2 : 0;
}

// Writes the kept items in increasing order (1024 threads). `cls(i)` gives an item's class.
template <class Cls, class Num>
__device__ void compact_1024(int count, const Cls& cls, const Num& num, uint32_t need, int32_t* out, int* warp_sums) {
  int taken = 0, ties = 0;
  for (int base = 0; base < count; base += 1024) {
    const int i = base + static_cast<int>(threadIdx.x);
    const int c = i < count ? cls(i) : 0;
    int tie_total;
    const int tie_rank = block_scan_1024(c == 2 ? 1 : 0, warp_sums, tie_total) - (c == 2 ? 1 : 0) + ties;
    const bool keep = c == 1 || (c == 2 && static_cast<uint32_t>(tie_rank) < need);
    int keep_total;
    const int at = block_scan_1024(keep ? 1 : 0, warp_sums, keep_total) - (keep ? 1 : 0) + taken;
    if (keep) out[at] = num(i);
    taken += keep_total;
    ties += tie_total;
  }
}

// The whole selection of one token in one block of 1024 threads.
template <class Items>
__device__ void block_select(const Items& it, int k, int32_t* out, int32_t* out_count) {
  __shared__ uint32_t hist[4][256];
  __shared__ int warp_sums[32];
  __shared__ uint32_t total_s;
  for (int i = threadIdx.x; i < 4 * 256; i += 1024) (&hist[0][0])[i] = 0;
  if (threadIdx.x == 0) total_s = 0;
  __syncthreads();
  uint32_t prefix = 0, need = 0, kk = 0;
  bool all = false;
  for (int p = 0; p < 4; ++p) {
    if (p > 0) {
      fix_digits(hist, p, kk, prefix, need);
      if (all) break;
    }
    for (int i = threadIdx.x; i < it.count; i += 1024) {
      float v;
      if (!it.get(i, v)) continue;
      const uint32_t key = order_key(v);
      if (matches(key, p, prefix)) atomicAdd(&hist[p][(key >> (24 - 8 * p)) & 255u], 1u);
      if (p == 0) atomicAdd(&total_s, 1u);
    }
    __syncthreads();
    if (p == 0) {
      kk = total_s < static_cast<uint32_t>(k) ? total_s : static_cast<uint32_t>(k);
      all = kk == total_s;
    }
  }
  if (!all) fix_digits(hist, 4, kk, prefix, need);
  compact_1024(
      it.count, [&](int i) { return item_class(it, i, all, prefix); }, [&](int i) { return item_number(it, i); },
      need, out, warp_sums);
  if (threadIdx.x == 0) *out_count = static_cast<int32_t>(kk);
}

__global__ void __launch_bounds__(1024)
    topk_kernel(const float* scores, int items, int k, int32_t* out, int stride, int32_t* out_count,
                const int32_t* pos, int ratio, int block) {
  (void)pos;
  (void)ratio;
  (void)block;
  const int64_t t = blockIdx.x;
  block_select(ValueItems{scores + t * items, items}, k, out + t * stride, out_count + t);
}

// The candidate rows' top-k; the scores of token t lie `rows` apart.
__global__ void __launch_bounds__(1024)
    topk_l2_kernel(const float* scores, int rows, int k, int32_t* sel, int stride, int32_t* sel_count,
                   const int32_t* pos, int ratio, int block, const int32_t* cand_blocks, const int32_t* cand_count) {
  const int64_t t = blockIdx.x;
  int c = cand_count[t];
  c = c < 0 ? 0 : c > kMaxCandBlocks ? kMaxCandBlocks : c;
  const CandidateItems it{scores + t * rows, cand_blocks + t * kMaxCandBlocks, c * block, block,
                          visible_rows(pos[t], ratio, rows)};
  block_select(it, k, sel + t * stride, sel_count + t);
}

// The multi-block radix select of decode tokens. Per token a SelState in the scratch.
struct SelState {
  uint32_t hist[4][256];
  uint32_t threshold, need, all, kept;
};

__device__ __forceinline__ void state_digits(const SelState& st, int p, int k, uint32_t& prefix, uint32_t& need,
                                             uint32_t& kk, bool& all) {
  uint32_t total = 0;
  for (int d = 0; d < 256; ++d) total += st.hist[0][d];
  kk = total < static_cast<uint32_t>(k) ? total : static_cast<uint32_t>(k);
  all = kk == total;
  fix_digits(st.hist, p, kk, prefix, need);
}

__global__ void __launch_bounds__(1024) select_begin_kernel(unsigned char* states, int st_bytes) {
  SelState* st = reinterpret_cast<SelState*>(states + static_cast<int64_t>(blockIdx.y) * st_bytes);
  (&st->hist[0][0])[threadIdx.x] = 0;
  if (threadIdx.x == 0) st->threshold = st->need = st->all = st->kept = 0;
}

__global__ void __launch_bounds__(256)
    select_pass_kernel(const float* values, int items, int stride, int k, int pass, unsigned char* states,
                       int st_bytes) {
  __shared__ uint32_t hist[256];
  __shared__ uint32_t prefix_s;
  __shared__ int skip_s;
  SelState* st = reinterpret_cast<SelState*>(states + static_cast<int64_t>(blockIdx.y) * st_bytes);
  hist[threadIdx.x] = 0;
  if (threadIdx.x == 0) {
    uint32_t prefix = 0, need = 0, kk = 0;
    bool all = false;
    if (pass > 0) state_digits(*st, pass, k, prefix, need, kk, all);
    prefix_s = prefix;
    skip_s = pass > 0 && all;
  }
  __syncthreads();
  if (skip_s) return;
  const ValueItems it{values + static_cast<int64_t>(blockIdx.y) * stride, items};
  for (int i = blockIdx.x * 256 + threadIdx.x; i < items; i += gridDim.x * 256) {
    float v;
    if (!it.get(i, v)) continue;
    const uint32_t key = order_key(v);
    if (matches(key, pass, prefix_s)) atomicAdd(&hist[(key >> (24 - 8 * pass)) & 255u], 1u);
  }
  __syncthreads();
  if (hist[threadIdx.x]) atomicAdd(&st->hist[pass][threadIdx.x], hist[threadIdx.x]);
}

__global__ void __launch_bounds__(256)
    select_mask_kernel(const float* values, int items, int stride, int k, unsigned char* states, int st_bytes,
                       uint8_t* marks, int mark_stride) {
  __shared__ uint32_t threshold_s;
  __shared__ int all_s;
  SelState* st = reinterpret_cast<SelState*>(states + static_cast<int64_t>(blockIdx.y) * st_bytes);
  if (threadIdx.x == 0) {
    uint32_t prefix = 0, need = 0, kk = 0;
    bool all = false;
    state_digits(*st, 4, k, prefix, need, kk, all);
    threshold_s = prefix;
    all_s = all;
    if (blockIdx.x == 0) {
      st->threshold = prefix;
      st->need = need;
      st->all = all;
      st->kept = kk;
    }
  }
  __syncthreads();
  const ValueItems it{values + static_cast<int64_t>(blockIdx.y) * stride, items};
  uint8_t* m = marks + static_cast<int64_t>(blockIdx.y) * mark_stride;
  for (int i = blockIdx.x * 256 + threadIdx.x; i < items; i += gridDim.x * 256)
    m[i] = static_cast<uint8_t>(item_class(it, i, all_s != 0, threshold_s));
}

__global__ void __launch_bounds__(1024)
    select_final_kernel(int items, unsigned char* states, int st_bytes, const uint8_t* marks, int mark_stride,
                        int32_t* out, int out_stride, int32_t* out_count) {
  __shared__ int warp_sums[32];
  const int64_t t = blockIdx.y;
  const SelState* st = reinterpret_cast<const SelState*>(states + t * st_bytes);
  const uint8_t* m = marks + t * mark_stride;
  compact_1024(
      items, [&](int i) { return static_cast<int>(m[i]); }, [](int i) { return i; }, st->need, out + t * out_stride,
      warp_sums);
  if (threadIdx.x == 0) out_count[t] = static_cast<int32_t>(st->kept);
}

// ---- Host side ----

int state_bytes(int rows) { return ((72 * ((rows + 255) / 256) + 4467) / 256) * 256; }

kernels::LaunchShape shape_of(dim3 grid, dim3 block, cudaStream_t stream, size_t smem = 0) {
  kernels::LaunchShape s;
  s.grid = grid;
  s.block = block;
  s.stream = stream;
  s.smem = smem;
  return s;
}

int sm_table[64];
void reset_sm_table() {
  for (int& v : sm_table) v = 0;
}

// Raises the kernel's dynamic shared-memory limit on the current card, once there (the launch
// reports a refused raise).
template <class K>
void raise_smem(K kernel, int bytes) {
  (void)core::raise_smem_once(kernel, bytes);
}

int clamp_blocks(int max_blocks) { return max_blocks > kMaxCandBlocks ? kMaxCandBlocks : max_blocks; }

float index_scale() { return 1.0f / sqrtf(static_cast<float>(kIndexQuery)); }

// The radix select of decode tokens over `values` (n rows of `stride`, `items` each).
void radix_select(const float* values, int items, int stride, int k, int32_t* out, int out_stride, int32_t* out_count,
                  unsigned char* states, int st_bytes, uint8_t* marks, int mark_stride, int n, cudaStream_t stream) {
  const int m = std::max(1, std::min((items + 255) / 256, 128));
  kernels::launch(shape_of(dim3(1, n), dim3(1024), stream), select_begin_kernel, states, st_bytes);
  for (int p = 0; p < 4; ++p)
    kernels::launch(shape_of(dim3(m, n), dim3(256), stream), select_pass_kernel, values, items, stride, k, p, states,
                    st_bytes);
  kernels::launch(shape_of(dim3(m, n), dim3(256), stream), select_mask_kernel, values, items, stride, k, states,
                  st_bytes, marks, mark_stride);
  kernels::launch(shape_of(dim3(1, n), dim3(1024), stream), select_final_kernel, items, states, st_bytes, marks,
                  mark_stride, out, out_stride, out_count);
}

unsigned char* bytes_at(void* base, int64_t off) { return static_cast<unsigned char*>(base) + off; }

}  // namespace

int device_sm_count() {
  static const bool registered = platform::register_device_cache(reset_sm_table);
  (void)registered;
  int dev = 0;
  if (cudaGetDevice(&dev) != cudaSuccess || dev < 0 || dev >= 64) return 128;
  if (sm_table[dev] > 0) return sm_table[dev];
  int sms = 0;
  if (cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, dev) != cudaSuccess || sms <= 0) return 128;
  sm_table[dev] = sms;
  return sms;
}

int64_t indexer_scratch_bytes(int rows) {
  return 8 * (static_cast<int64_t>(state_bytes(rows)) + 9 * static_cast<int64_t>(rows)) + 132352;
}

int64_t indexer_batch_bytes_per_token(int rows) { return 16512 + 9 * static_cast<int64_t>(rows); }

void IndexerLayer::indexer_weights(const float* x, int n, void* scratch, cudaStream_t stream) const {
  if (n < 1 || n > 8 || rows < 1 || !w_proj) throw std::invalid_argument("indexer_weights: bad args");
  gemv_bf16(w_proj, x, n, n_in, kIndexHeads, reinterpret_cast<float*>(bytes_at(scratch, kIndexWeightsOffset)), stream);
}

namespace {
bool layer_ok(const IndexerLayer& l) {
  return (l.level >= 0 && l.level <= 2) && (l.ratio == 1 || l.ratio == 2) && l.rows >= 1 && l.block >= 1 && l.w_q &&
         l.rope && l.keys && l.sel && l.sel_count && (l.level == 0 || (l.cand_blocks && l.cand_count));
}

// The 8-bit candidate path: scores of the candidate rows, then their top-k.
void candidate_path(const IndexerLayer& l, const float* q, const float* w, const int32_t* pos, int n, float* scores,
                    float scale, cudaStream_t stream) {
  const int sm = device_sm_count();
  const int64_t slots = std::min<int64_t>(static_cast<int64_t>(clamp_blocks(l.max_blocks)) * l.block, l.rows);
  const int tiles = static_cast<int>((slots + 63) / 64);
  const int gx = std::max(1, std::min(tiles, std::max(64, 4 * sm / n)));
  kernels::launch(shape_of(dim3(gx, n), dim3(128), stream, kKeyTileBytes + kTokenSmemBytes), idx_score_l2_tc_kernel,
                  q, w, pos, static_cast<const IndexKeyFp4*>(l.keys), l.rows, l.ratio, l.block, l.cand_blocks,
                  l.cand_count, scale, scores);
  core::check_kernel_launch("idx_score_l2_tc");
  kernels::launch(shape_of(dim3(n), dim3(1024), stream), topk_l2_kernel, scores, l.rows, kIndexTopK, l.sel, kIndexTopK,
                  l.sel_count, pos, l.ratio, l.block, l.cand_blocks, l.cand_count);
  core::check_kernel_launch("idx_topk_l2");
}
}  // namespace

void IndexerLayer::indexer_rank(const float* q_latent, const int32_t* pos, int n, void* scratch,
                                cudaStream_t stream) const {
  if (n < 1 || n > 8 || !layer_ok(*this)) throw std::invalid_argument("indexer_rank: bad args");
  float* q = reinterpret_cast<float*>(scratch);
  float* w = reinterpret_cast<float*>(bytes_at(scratch, kIndexWeightsOffset));
  float* scores = reinterpret_cast<float*>(bytes_at(scratch, kIndexScoresOffset));
  float* bm = reinterpret_cast<float*>(bytes_at(scratch, kIndexScoresOffset + 32LL * rows));
  unsigned char* states = bytes_at(scratch, kIndexScoresOffset + 64LL * rows);
  const int st = state_bytes(rows);
  uint8_t* mask = bytes_at(scratch, kIndexScoresOffset + 64LL * rows + 8LL * st);
  const uint32_t fp8 = fp16 ? 0u : 1u;
  gemv_bf16(w_q, q_latent, n, kQueryLatent, kIndexQuery, q, stream);
  kernels::launch(shape_of(dim3(n, kIndexHeads), dim3(128), stream), idx_rope_round_kernel, q, pos, rope, fp8);
  const int nblocks = (rows + block - 1) / block;
  const float scale = index_scale();
  if (fp16) {
    if (level == 2)
      kernels::launch(shape_of(dim3(n), dim3(256), stream), mark_blocks_kernel, cand_blocks, cand_count, nblocks, pos,
                      rows, ratio, block, mask);
    const int gx = std::min((rows + 127) / 128, 1360);
    kernels::launch(shape_of(dim3(gx, n), dim3(128), stream), idx_score_kernel, q, w, pos,
                    static_cast<const uint16_t*>(keys), rows, ratio, block, level == 2 ? mask : nullptr, nblocks,
                    scale, scores);
  } else if (level == 2) {
    candidate_path(*this, q, w, pos, n, scores, scale, stream);
    return;
  } else {
    const int tiles = (rows + 63) / 64, sm = device_sm_count();
    const auto* k8 = static_cast<const IndexKeyFp4*>(keys);
    if (n == 1) {
      kernels::launch(shape_of(dim3(std::max(1, std::min(4 * sm, tiles))), dim3(128), stream,
                               kKeyTileBytes + kTokenSmemBytes),
                      idx_score_l2_tc_kernel, q, w, pos, k8, rows, ratio, block, static_cast<const int32_t*>(nullptr),
                      static_cast<const int32_t*>(nullptr), scale, scores);
    } else if (n == 2) {
      kernels::launch(shape_of(dim3(std::max(1, std::min(3 * sm, tiles))), dim3(128), stream,
                               kKeyTileBytes + 2 * kTokenSmemBytes),
                      idx_score_tc_kernel<2>, q, w, pos, n, k8, rows, ratio, scale, scores);
    } else if (n <= 4) {
      raise_smem(idx_score_tc_kernel<4>, kKeyTileBytes + 4 * kTokenSmemBytes);
      kernels::launch(shape_of(dim3(std::max(1, std::min(2 * sm, tiles))), dim3(256), stream,
                               kKeyTileBytes + 4 * kTokenSmemBytes),
                      idx_score_tc_kernel<4>, q, w, pos, n, k8, rows, ratio, scale, scores);
    } else {
      raise_smem(idx_score_tc_kernel<8>, kKeyTileBytes + 8 * kTokenSmemBytes);
      kernels::launch(shape_of(dim3(std::max(1, std::min(sm, tiles))), dim3(512), stream,
                               kKeyTileBytes + 8 * kTokenSmemBytes),
                      idx_score_tc_kernel<8>, q, w, pos, n, k8, rows, ratio, scale, scores);
    }
  }
  core::check_kernel_launch("idx_score");
  if (level == 1) {
    kernels::launch(shape_of(dim3((nblocks + 127) / 128, n), dim3(128), stream), block_max_kernel, scores, pos, rows,
                    ratio, block, bm);
    radix_select(bm, nblocks, nblocks, clamp_blocks(max_blocks), cand_blocks, kMaxCandBlocks, cand_count, states, st,
                 mask, rows, n, stream);
    core::check_kernel_launch("cand_blocks");
  }
  radix_select(scores, rows, rows, kIndexTopK, sel, kIndexTopK, sel_count, states, st, mask, rows, n, stream);
  core::check_kernel_launch("idx_topk");
}

void IndexerLayer::indexer_select_batch(const float* q_latent, const float* x, const int32_t* pos, int n, void* scratch,
                                        cudaStream_t stream) const {
  if (n < 1 || n > 65535 || !layer_ok(*this) || !w_proj) throw std::invalid_argument("indexer_select_batch: bad args");
  const int64_t nn = n;
  float* q = reinterpret_cast<float*>(scratch);
  float* w = reinterpret_cast<float*>(bytes_at(scratch, nn * 16384));
  float* scores = reinterpret_cast<float*>(bytes_at(scratch, nn * 16512));
  float* bm = reinterpret_cast<float*>(bytes_at(scratch, nn * 16512 + nn * rows * 4));
  uint8_t* mask = bytes_at(scratch, nn * 16512 + nn * rows * 8);
  const uint32_t fp8 = fp16 ? 0u : 1u;
  gemm_bf16(w_q, q_latent, n, kQueryLatent, kIndexQuery, q, stream);
  kernels::launch(shape_of(dim3(n, kIndexHeads), dim3(128), stream), idx_rope_round_kernel, q, pos, rope, fp8);
  gemm_bf16(w_proj, x, n, n_in, kIndexHeads, w, stream);
  const int nblocks = (rows + block - 1) / block;
  const float scale = index_scale();
  if (!fp16 && level == 2) {
    candidate_path(*this, q, w, pos, n, scores, scale, stream);
    return;
  }
  if (fp16) {
    if (level == 2)
      kernels::launch(shape_of(dim3(n), dim3(256), stream), mark_blocks_kernel, cand_blocks, cand_count, nblocks, pos,
                      rows, ratio, block, mask);
    const int gx = std::min((rows + 127) / 128, 1360);
    kernels::launch(shape_of(dim3(gx, n), dim3(128), stream), idx_score_kernel, q, w, pos,
                    static_cast<const uint16_t*>(keys), rows, ratio, block, level == 2 ? mask : nullptr, nblocks,
                    scale, scores);
  } else {
    const int tiles = (rows + 63) / 64, g = (n + 7) / 8;
    raise_smem(idx_score_tc_kernel<8>, kKeyTileBytes + 8 * kTokenSmemBytes);
    kernels::launch(shape_of(dim3(std::max(1, std::min(g == 1 ? device_sm_count() : 128, tiles)), g), dim3(512),
                             stream, kKeyTileBytes + 8 * kTokenSmemBytes),
                    idx_score_tc_kernel<8>, q, w, pos, n, static_cast<const IndexKeyFp4*>(keys), rows, ratio, scale,
                    scores);
  }
  core::check_kernel_launch("idx_score");
  if (level == 1) {
    kernels::launch(shape_of(dim3((nblocks + 127) / 128, n), dim3(128), stream), block_max_kernel, scores, pos, rows,
                    ratio, block, bm);
    kernels::launch(shape_of(dim3(n), dim3(1024), stream), topk_kernel, bm, nblocks, clamp_blocks(max_blocks),
                    cand_blocks, kMaxCandBlocks, cand_count, pos, ratio, block);
    core::check_kernel_launch("cand_blocks");
  }
  kernels::launch(shape_of(dim3(n), dim3(1024), stream), topk_kernel, scores, rows, kIndexTopK, sel, kIndexTopK,
                  sel_count, pos, ratio, 0);
  core::check_kernel_launch("idx_topk");
}

}  // namespace trevik::models::deepseek41
