// The union attention of QSA prompt rows: the union, attention and per-row split kernels with
// their launches, for bf16 and float queries.
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "kernels/qsa/prompt_builds/prompt_builds.h"
#include "kernels/qsa/qsa_device.h"
#include "kernels/qsa/qsa_kv_read.h"
#include "kernels/qsa/qsa_prompt_union.h"
#include "platform/gpu/smem_raise.h"
#include "trevik/kernels/async_copy.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/mma.h"
#include "trevik/kernels/shared_memory.h"
#include "trevik/kernels/sync.h"

namespace trevik::kernels::qsa_prompt {

namespace {

using namespace qsa_device;

constexpr float kC = 0.0625f * 1.4426950408889634f;  // 1/16 in base-2 units
constexpr int kWindow = 32768;                       // blocks per bitmap window

__device__ __forceinline__ float hround(float x) {
  return half_value(half_bits(x));
}

__global__ void union_kernel(const int32_t* positions, const QsaStep* steps, int32_t rows, int32_t sel_cap,
                             int32_t cap, UnionTile* tiles) {
  __shared__ uint32_t bits[kWindow / 32];
  __shared__ int32_t word_rank[kWindow / 32];
  __shared__ int32_t s_last[8], s_budget[8];
  __shared__ int32_t s_total;
  const int t = threadIdx.x, warp = t / 32, lane = t & 31;
  const int64_t row = 8 * static_cast<int64_t>(blockIdx.x) + warp;
  UnionTile& tile = tiles[blockIdx.x];
  const int budget = row < rows ? steps[row].budget : 0;
  const int32_t* list = positions + row * sel_cap;
  if (lane == 0) {
    s_budget[warp] = budget;
    s_last[warp] = budget >= 1 ? list[budget - 1] / 4 : -1;
  }
  __syncthreads();
  int last = -1;
  uint32_t active = 0;
  for (int w = 0; w < 8; ++w) {
    last = max(last, s_last[w]);
    if (s_budget[w] > 0) active |= 1u << w;
  }
  int n = 0;
  for (int64_t base = 0; base <= last; base += kWindow) {
    for (int i = t; i < kWindow / 32; i += blockDim.x) bits[i] = 0;
    __syncthreads();
    for (int i = lane; i < budget; i += 32) {
      const int64_t b = list[i] / 4 - base;
      if (b >= 0 && b < kWindow) atomicOr(&bits[b / 32], 1u << (b % 32));
    }
    __syncthreads();
    if (t == 0) {
      int acc = 0;
      for (int w = 0; w < kWindow / 32; ++w) {
        word_rank[w] = acc;
        acc += __popc(bits[w]);
      }
      s_total = acc;
    }
    __syncthreads();
    if (n + s_total > cap) {
      if (t == 0) {
        tile.count = -1;
        tile.active = 0;
      }
      return;
    }
    for (int w = t; w < kWindow / 32; w += blockDim.x)
      for (uint32_t m = bits[w], k = 0; m; m &= m - 1, ++k)
        tile.entries[n + word_rank[w] + k] =
            UnionEntry{static_cast<int32_t>(base + 32 * w + (__ffs(m) - 1)), 0u};
    __syncthreads();
    for (int i = lane; i < budget; i += 32) {
      const int64_t b = list[i] / 4 - base;
      if (b < 0 || b >= kWindow) continue;
      const int idx = n + word_rank[b / 32] + __popc(bits[b / 32] & ((1u << (b % 32)) - 1u));
      atomicOr(&tile.entries[idx].mask, 1u << ((list[i] % 4) * 8 + warp));
    }
    n += s_total;
    __syncthreads();
  }
  if (t == 0) {
    tile.count = min(n, kQsaUnionMax);
    tile.active = active;
  }
}

template <bool Int8>
__device__ __forceinline__ float kv_half(const KvPlanes& pl, int64_t row, int d, bool v) {
  if constexpr (Int8) {
    const int8_t c = (v ? pl.v8 : pl.k8)[row * 256 + d];
    return hround(static_cast<float>(c) *
                  hround(half_value((v ? pl.v8_scale : pl.k8_scale)[row * 4 + d / 64])));
  } else {
    return half_value((v ? pl.v16 : pl.k16)[row * 256 + d]);
  }
}

constexpr int kCellPitch = 264;  // halves per shared K or V row

// Fills the K and V tiles of n cells as halves (int8: half(code x scale)); cells without a row
// get zeros.
template <bool Int8>
__device__ void load_cells(const KvPlanes& pl, const int64_t* rows_of, int n, uint16_t* kt, uint16_t* vt) {
  for (int i = threadIdx.x; i < n * 256; i += blockDim.x) {
    const int c = i / 256, d = i % 256;
    const int64_t row = rows_of[c];
    kt[c * kCellPitch + d] = row >= 0 ? half_bits(kv_half<Int8>(pl, row, d, false)) : 0;
    vt[c * kCellPitch + d] = row >= 0 ? half_bits(kv_half<Int8>(pl, row, d, true)) : 0;
  }
}

__device__ __forceinline__ unsigned pair_at(const uint16_t* p) {
  return static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 16;
}

template <class T>
__device__ __forceinline__ float elem(const T* p, int64_t i) {
  return to_float(p[i]);
}

struct UnionArgs {
  const void* q;
  const void* gate;
  float* out;
  __half* out16;
  int32_t rows, n_kv, kv_block, sel_cap;
  const int32_t* positions;
  const QsaStep* steps;
  UnionTile* tiles;
  RowQ rq;
};

// The last of the CTAs counted at `arrivals[counter]` quantises rows first .. first + n - 1.
__device__ void hand_over(const UnionArgs& a, int counter, int64_t first, int n) {
  __shared__ bool last;
  __threadfence();
  __syncthreads();
  if (threadIdx.x == 0) last = atomicAdd(a.rq.arrivals + counter, 1u) == static_cast<uint32_t>(a.n_kv - 1);
  __syncthreads();
  if (!last) return;
  __threadfence();
  const int n_head = 8 * a.n_kv;
  for (int64_t row = first; row < first + n; ++row) {
    float m = 0.0f;
    for (int h = 0; h < a.n_kv; ++h) m = fmaxf(m, *static_cast<volatile float*>(a.rq.head_max + row * 8 + h));
    const float inv = m > 0.0f ? 127.0f / m : 0.0f;
    for (int i = threadIdx.x; i < n_head * 256; i += blockDim.x) {
      const volatile uint16_t* src = reinterpret_cast<volatile uint16_t*>(a.out16 + row * n_head * 256 + i);
      const float x = half_value(*src) * inv;
      const int c = max(-127, min(127, __float2int_rn(x)));
      a.rq.codes[row * n_head * 256 + i] = static_cast<int8_t>(c);
    }
    if (threadIdx.x == 0) a.rq.scales[row] = m / 127.0f;
  }
}

// The output of one (row, head, dimension): the plain float, or half(result x sigmoid(gate));
// returns |the half value| (0 for the plain output).
template <class T, bool Gated>
__device__ __forceinline__ float put(const UnionArgs& a, int64_t row, int h, int j, int d, float acc, float l) {
  const int n_head = 8 * a.n_kv;
  const int64_t at = (row * n_head + 8 * h + j) * 256 + d;
  const float res = l > 0.0f ? acc / l : 0.0f;
  if constexpr (Gated) {
    const float g = elem(static_cast<const T*>(a.gate), (row * n_head + 8 * h + j) * 512 + 256 + d);
    const __half o = __float2half_rn(res * (1.0f / (1.0f + expf(-g))));
    a.out16[at] = o;
    return fabsf(__half2float(o));
  } else {
    a.out[at] = res;
    return 0.0f;
  }
}

// Shared memory of union_attn_kernel: the step's K and V tiles (64 cells), per-warp
// probabilities, and two sets of entries and pool rows (the current step's and the next one's).
struct UnionSmem {
  static constexpr int kEntriesPerStep = 16;
  static constexpr int kCells = 4 * kEntriesPerStep;
  static constexpr int kPPitch = kCells + 8;
  static constexpr int kK = 0;
  static constexpr int kV = kK + kCells * kCellPitch * 2;
  static constexpr int kP = kV + kCells * kCellPitch * 2;
  static constexpr int kEntries = kP + 8 * 8 * kPPitch * 2;  // [2][16] entries
  static constexpr int kRows = kEntries + 2 * kEntriesPerStep * 8;  // [2][64] pool rows
  static constexpr int kBytes = kRows + 2 * kCells * 8;
};

// The entries of the step starting at i0 and their cells' pool rows (-1: not selected by any
// row of the tile, or not resident), into one of the two sets.
__device__ void union_step_rows(const UnionTile& tile, int i0, const int32_t* block_table, int h, int n_kv,
                                int kv_block, UnionEntry* ent, int64_t* rows_of) {
  const int t = threadIdx.x;
  if (t < UnionSmem::kCells) {
    const int i = i0 + t / 4;
    const UnionEntry en = i < tile.count ? tile.entries[i] : UnionEntry{-1, 0u};
    if (t % 4 == 0) ent[t / 4] = en;
    rows_of[t] = (en.mask >> (8 * (t % 4)) & 0xffu)
                     ? pool_row(block_table, 4 * static_cast<int64_t>(en.block) + t % 4, h, n_kv, kv_block)
                     : -1;
  }
}

// CTA = (tile, KV head), warp r = tile row r. Each step of 16 union entries (64 cells) is loaded
// once for the 8 rows (fp16 rows by asynchronous copies) while the next step's entries and pool
// rows are fetched; each warp multiplies its row's 8 heads (rows 0-7 of the half products, kept
// in registers) with the cells its row selected, the others masked to minus infinity.
template <bool Int8, bool Gated, class T>
__global__ void __launch_bounds__(256) union_attn_kernel(UnionArgs a, QsaAttnPools pools) {
  using L = UnionSmem;
  constexpr int kCells = L::kCells;
  unsigned char* smem = dynamic_smem<unsigned char>();
  uint16_t* kt = reinterpret_cast<uint16_t*>(smem + L::kK);
  uint16_t* vt = reinterpret_cast<uint16_t*>(smem + L::kV);
  const int n_tiles = (a.rows + 7) / 8;
  const int tile_no = n_tiles - 1 - blockIdx.x, h = blockIdx.y;
  const UnionTile& tile = a.tiles[tile_no];
  if (tile.count < 0) return;
  const int t = threadIdx.x, warp = t / 32, lane = t & 31, g = lane >> 2, q4 = lane & 3;
  const int64_t row = 8 * static_cast<int64_t>(tile_no) + warp;
  const bool exists = row < a.rows;
  uint16_t* ph = reinterpret_cast<uint16_t*>(smem + L::kP) + warp * 8 * L::kPPitch;
  // Head g's query as the A fragments of the 16 dimension steps (rows g + 8 are zero).
  unsigned qa[16][2];
  {
    const T* q = static_cast<const T*>(a.q);
    const int64_t base = (row * 8 * a.n_kv + 8 * h + g) * 256;
    for (int kstep = 0; kstep < 16; ++kstep)
      for (int k = 0; k < 2; ++k) {
        const int d = 16 * kstep + 8 * k + 2 * q4;
        qa[kstep][k] = exists ? static_cast<unsigned>(half_bits(elem(q, base + d))) |
                                    static_cast<unsigned>(half_bits(elem(q, base + d + 1))) << 16
                              : 0u;
      }
  }
  const KvPlanes pl = kv_planes(pools);
  float m = -INFINITY, l = 0.0f;  // head g of this warp's row
  float acc[32][4] = {};
  UnionEntry* ent_sets = reinterpret_cast<UnionEntry*>(smem + L::kEntries);
  int64_t* row_sets = reinterpret_cast<int64_t*>(smem + L::kRows);
  union_step_rows(tile, 0, pools.block_table, h, a.n_kv, a.kv_block, ent_sets, row_sets);
  for (int i0 = 0, set = 0; i0 < tile.count; i0 += L::kEntriesPerStep, set ^= 1) {
    __syncthreads();  // this step's rows are in; the tiles are free
    const UnionEntry* ent = ent_sets + set * L::kEntriesPerStep;
    const int64_t* rows_of = row_sets + set * kCells;
    if constexpr (Int8) {
      load_cells<true>(pl, rows_of, kCells, kt, vt);
    } else {
      for (int i = t; i < kCells * 64; i += blockDim.x) {
        const int c = i / 64, piece = i % 64, part = piece % 32;
        uint16_t* dst = (piece < 32 ? kt : vt) + c * kCellPitch + 8 * part;
        if (rows_of[c] < 0)
          *reinterpret_cast<uint4*>(dst) = make_uint4(0, 0, 0, 0);
        else
          cp_async_16(dst, (piece < 32 ? pl.k16 : pl.v16) + rows_of[c] * 256 + 8 * part);
      }
      cp_async_commit();
    }
    union_step_rows(tile, i0 + L::kEntriesPerStep, pools.block_table, h, a.n_kv, a.kv_block,
                    ent_sets + (set ^ 1) * L::kEntriesPerStep, row_sets + (set ^ 1) * kCells);
    if constexpr (!Int8) cp_async_wait_all();
    __syncthreads();
    uint32_t mine = 0;
    for (int e = 0; e < L::kEntriesPerStep; ++e) mine |= ent[e].mask & (0x01010101u << warp);
    if (!exists || !mine) continue;
    float s[kCells / 8][2];
    for (int nt = 0; nt < kCells / 8; ++nt) {
      float d[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      const uint16_t* kr = kt + (8 * nt + g) * kCellPitch;
      for (int kstep = 0; kstep < 16; ++kstep) {
        const int d0 = 16 * kstep + 2 * q4;
        const unsigned av[4] = {qa[kstep][0], 0u, qa[kstep][1], 0u};
        const unsigned b[2] = {pair_at(kr + d0), pair_at(kr + d0 + 8)};
        mma_m16n8k16_f16_f32(d, av, b, d);
      }
      for (int x = 0; x < 2; ++x) {
        const int c = 8 * nt + 2 * q4 + x;
        const bool sel = (ent[c / 4].mask >> ((c % 4) * 8 + warp) & 1u) && rows_of[c] >= 0;
        s[nt][x] = sel ? d[x] : -INFINITY;
      }
    }
    float top = -INFINITY;
    for (int nt = 0; nt < kCells / 8; ++nt) top = fmaxf(top, fmaxf(s[nt][0], s[nt][1]));
    top = fmaxf(top, __shfl_xor_sync(kFull, top, 1));
    top = fmaxf(top, __shfl_xor_sync(kFull, top, 2));
    const float now = fmaxf(m, top);
    const float alpha = m == -INFINITY ? 1.0f : exp2f((m - now) * kC);
    float sum = 0.0f;
    for (int nt = 0; nt < kCells / 8; ++nt)
      for (int x = 0; x < 2; ++x) {
        const float p = s[nt][x] == -INFINITY ? 0.0f : exp2f(s[nt][x] * kC - now * kC);
        sum += p;
        ph[g * L::kPPitch + 8 * nt + 2 * q4 + x] = half_bits(p);
      }
    sum += __shfl_xor_sync(kFull, sum, 1);
    sum += __shfl_xor_sync(kFull, sum, 2);
    m = now;
    l = l * alpha + sum;
    __syncwarp();
    for (int n = 0; n < 32; ++n) acc[n][0] *= alpha, acc[n][1] *= alpha;
    for (int kstep = 0; kstep < kCells / 16; ++kstep) {
      const int c0 = 16 * kstep + 2 * q4;
      const unsigned av[4] = {pair_at(ph + g * L::kPPitch + c0), 0u, pair_at(ph + g * L::kPPitch + c0 + 8), 0u};
      for (int n = 0; n < 32; ++n) {
        const int dim = 8 * n + g;
        const unsigned b[2] = {
            static_cast<unsigned>(vt[c0 * kCellPitch + dim]) | static_cast<unsigned>(vt[(c0 + 1) * kCellPitch + dim]) << 16,
            static_cast<unsigned>(vt[(c0 + 8) * kCellPitch + dim]) |
                static_cast<unsigned>(vt[(c0 + 9) * kCellPitch + dim]) << 16};
        mma_m16n8k16_f16_f32(acc[n], av, b, acc[n]);
      }
    }
    __syncwarp();
  }
  float top = 0.0f;
  if (exists)
    for (int n = 0; n < 32; ++n)
      for (int x = 0; x < 2; ++x) top = fmaxf(top, put<T, Gated>(a, row, h, g, 8 * n + 2 * q4 + x, acc[n][x], l));
  if (!Gated || !a.rq.codes) return;
  top = warp_max(top, 32);
  if (exists && lane == 0) a.rq.head_max[row * 8 + h] = top;
  const int n = static_cast<int>(min(static_cast<int64_t>(8), a.rows - 8 * static_cast<int64_t>(tile_no)));
  hand_over(a, 8 * tile_no, 8 * static_cast<int64_t>(tile_no), n);
}

// Shared memory of split_d_kernel: the row's queries, a chunk's K and V tiles (64 cells), the
// pairs' partial scores and probabilities, the chunk's pool rows.
struct SplitSmem {
  static constexpr int kCells = 64;
  static constexpr int kQ = 0;
  static constexpr int kK = kQ + 8 * kCellPitch * 2;
  static constexpr int kV = kK + kCells * kCellPitch * 2;
  static constexpr int kS = kV + kCells * kCellPitch * 2;  // [pair][half][head][16 cells]
  static constexpr int kP = kS + 4 * 2 * 8 * 16 * 4;       // [pair][head][24 halves]
  static constexpr int kRows = kP + 4 * 8 * 24 * 2;
  static constexpr int kBytes = kRows + kCells * 8;
  static_assert(kS - kK >= 8 * 256 * 4, "the merge reuses the tiles");
};

// CTA = (row, KV head) of an overflowed tile. The row's positions go in chunks of 64; each group
// of 16 is served by a pair of warps that split the head dimension (scores added through shared
// memory) and keep the pair's softmax state; the four pairs merge at the end.
template <bool Int8, bool Gated, class T>
__global__ void __launch_bounds__(256) split_d_kernel(UnionArgs a, QsaAttnPools pools) {
  using L = SplitSmem;
  unsigned char* smem = dynamic_smem<unsigned char>();
  uint16_t* qs = reinterpret_cast<uint16_t*>(smem + L::kQ);
  uint16_t* kt = reinterpret_cast<uint16_t*>(smem + L::kK);
  uint16_t* vt = reinterpret_cast<uint16_t*>(smem + L::kV);
  float* sp = reinterpret_cast<float*>(smem + L::kS);
  uint16_t* pp = reinterpret_cast<uint16_t*>(smem + L::kP);
  int64_t* rows_of = reinterpret_cast<int64_t*>(smem + L::kRows);
  __shared__ float pm[4][8], pl_[4][8], sum_l[8], red[8];
  const int64_t row = blockIdx.x;
  const int h = blockIdx.z, t = threadIdx.x, warp = t / 32, lane = t & 31, g = lane >> 2, q4 = lane & 3;
  const int pair = warp / 2, half = warp % 2;
  if (a.tiles[row / 8].count >= 0) return;
  const int budget = a.steps[row].budget;
  for (int i = t; i < 8 * 256; i += blockDim.x)
    qs[(i / 256) * kCellPitch + i % 256] =
        half_bits(elem(static_cast<const T*>(a.q), (row * 8 * a.n_kv + 8 * h) * 256 + i));
  const KvPlanes pl = kv_planes(pools);
  float m = -INFINITY, l = 0.0f;  // the pair's state of head g
  float acc[16][4] = {};           // dimensions 128 half + 8 n + .., head g
  float* mine = sp + ((pair * 2 + half) * 8) * 16;
  const float* other = sp + ((pair * 2 + (half ^ 1)) * 8) * 16;
  uint16_t* ph = pp + pair * 8 * 24;
  for (int base = 0; base < budget; base += L::kCells) {
    __syncthreads();
    if (t < L::kCells) {
      const int i = base + t;
      const int32_t p = i < budget ? a.positions[row * a.sel_cap + i] : INT32_MIN;
      rows_of[t] = p == INT32_MIN ? -1 : pool_row(pools.block_table, p, h, a.n_kv, a.kv_block);
    }
    __syncthreads();
    load_cells<Int8>(pl, rows_of, L::kCells, kt, vt);
    __syncthreads();
    // Half the dot products of the pair's 16 cells.
    for (int nt = 0; nt < 2; ++nt) {
      float d[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      const uint16_t* kr = kt + (16 * pair + 8 * nt + g) * kCellPitch;
      for (int kstep = 8 * half; kstep < 8 * half + 8; ++kstep) {
        const int d0 = 16 * kstep + 2 * q4;
        const unsigned av[4] = {pair_at(qs + g * kCellPitch + d0), 0u, pair_at(qs + g * kCellPitch + d0 + 8), 0u};
        const unsigned b[2] = {pair_at(kr + d0), pair_at(kr + d0 + 8)};
        mma_m16n8k16_f16_f32(d, av, b, d);
      }
      mine[g * 16 + 8 * nt + 2 * q4] = d[0];
      mine[g * 16 + 8 * nt + 2 * q4 + 1] = d[1];
    }
    named_barrier_sync(1 + pair, 64);
    float s[2][2];
    for (int nt = 0; nt < 2; ++nt)
      for (int x = 0; x < 2; ++x) {
        const int c = 8 * nt + 2 * q4 + x;
        const float lo = half == 0 ? mine[g * 16 + c] : other[g * 16 + c];
        const float hi = half == 0 ? other[g * 16 + c] : mine[g * 16 + c];
        s[nt][x] = rows_of[16 * pair + c] >= 0 ? lo + hi : -INFINITY;
      }
    float top = fmaxf(fmaxf(s[0][0], s[0][1]), fmaxf(s[1][0], s[1][1]));
    top = fmaxf(top, __shfl_xor_sync(kFull, top, 1));
    top = fmaxf(top, __shfl_xor_sync(kFull, top, 2));
    const float now = fmaxf(m, top);
    const float alpha = m == -INFINITY ? 1.0f : exp2f((m - now) * kC);
    float sum = 0.0f;
    for (int nt = 0; nt < 2; ++nt)
      for (int x = 0; x < 2; ++x) {
        const float p = s[nt][x] == -INFINITY ? 0.0f : exp2f(s[nt][x] * kC - now * kC);
        sum += p;
        if (half == 0) ph[g * 24 + 8 * nt + 2 * q4 + x] = half_bits(p);
      }
    sum += __shfl_xor_sync(kFull, sum, 1);
    sum += __shfl_xor_sync(kFull, sum, 2);
    m = now;
    l = l * alpha + sum;
    named_barrier_sync(1 + pair, 64);
    const unsigned av[4] = {pair_at(ph + g * 24 + 2 * q4), 0u, pair_at(ph + g * 24 + 2 * q4 + 8), 0u};
    const int c0 = 16 * pair + 2 * q4;
    for (int n = 0; n < 16; ++n) {
      acc[n][0] *= alpha, acc[n][1] *= alpha;
      const int dim = 128 * half + 8 * n + g;
      const unsigned b[2] = {
          static_cast<unsigned>(vt[c0 * kCellPitch + dim]) | static_cast<unsigned>(vt[(c0 + 1) * kCellPitch + dim]) << 16,
          static_cast<unsigned>(vt[(c0 + 8) * kCellPitch + dim]) |
              static_cast<unsigned>(vt[(c0 + 9) * kCellPitch + dim]) << 16};
      mma_m16n8k16_f16_f32(acc[n], av, b, acc[n]);
    }
  }
  // Merge of the four pairs: a common maximum, rescaled sums and outputs, added pair by pair.
  __syncthreads();
  float* sum_acc = reinterpret_cast<float*>(smem + L::kK);
  if (half == 0 && q4 == 0) {
    pm[pair][g] = m;
    pl_[pair][g] = l;
  }
  for (int i = t; i < 8 * 256; i += blockDim.x) sum_acc[i] = 0.0f;
  __syncthreads();
  float top = -INFINITY;
  for (int k = 0; k < 4; ++k) top = fmaxf(top, pm[k][g]);
  const float f = m == -INFINITY ? 0.0f : exp2f((m - top) * kC);
  if (t < 8) {
    float ll = 0.0f, tt = -INFINITY;
    for (int k = 0; k < 4; ++k) tt = fmaxf(tt, pm[k][t]);
    for (int k = 0; k < 4; ++k)
      if (pm[k][t] != -INFINITY) ll += pl_[k][t] * exp2f((pm[k][t] - tt) * kC);
    sum_l[t] = ll;
  }
  for (int k = 0; k < 4; ++k) {
    if (pair == k)
      for (int n = 0; n < 16; ++n)
        for (int x = 0; x < 2; ++x) sum_acc[g * 256 + 128 * half + 8 * n + 2 * q4 + x] += acc[n][x] * f;
    __syncthreads();
  }
  float amax = 0.0f;
  for (int i = t; i < 8 * 256; i += blockDim.x)
    amax = fmaxf(amax, put<T, Gated>(a, row, h, i / 256, i % 256, sum_acc[i], sum_l[i / 256]));
  if (!Gated || !a.rq.codes) return;
  amax = warp_max(amax, 32);
  if (lane == 0) red[warp] = amax;
  __syncthreads();
  if (t == 0) {
    float mm = 0.0f;
    for (int w = 0; w < 8; ++w) mm = fmaxf(mm, red[w]);
    a.rq.head_max[row * 8 + h] = mm;
  }
  hand_over(a, static_cast<int>(row), row, 1);
}

// Raises an attention kernel's dynamic shared memory on the current device once; false (the
// error cleared) when the device refuses.
bool raise_smem(const void* kernel, int bytes) {
  if (core::raise_smem_once(kernel, bytes) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  return true;
}

template <class T>
bool run_union(const UnionCall& c) {
  const int64_t rows = c.rows;
  const QsaAttnPools& p = *c.pools;
  const bool int8 = p.k8 != nullptr;
  cudaStream_t stream = c.stream;
  const uintptr_t base = (reinterpret_cast<uintptr_t>(c.scratch) + 255) / 256 * 256;
  const int64_t n_tiles = (rows + 7) / 8;
  UnionTile* tiles = reinterpret_cast<UnionTile*>(base);
  uint32_t* arrivals = reinterpret_cast<uint32_t*>(tiles + n_tiles);
  float* head_max = reinterpret_cast<float*>(arrivals + rows);
  if (c.codes && cudaMemsetAsync(arrivals, 0, static_cast<size_t>(rows) * 4, stream) != cudaSuccess)
    qsa_check_launch("%s: %s", "qsa_prompt_attn_union");
  const bool gated = c.gate != nullptr;
  UnionArgs a{c.q,
              gated ? c.gate : nullptr,
              gated ? nullptr : c.out,
              gated ? c.out16 : nullptr,
              static_cast<int32_t>(rows),
              c.n_kv,
              c.kv_block,
              static_cast<int32_t>(c.sel_cap),
              c.positions,
              c.steps,
              tiles,
              RowQ{gated ? c.codes : nullptr, c.scales, arrivals, head_max}};
  LaunchShape ls;
  ls.block = dim3(256);
  ls.stream = stream;
  ls.grid = dim3(static_cast<unsigned>(n_tiles));
  launch(ls, union_kernel, c.positions, c.steps, static_cast<int32_t>(rows), static_cast<int32_t>(c.sel_cap),
         static_cast<int32_t>(c.cap), tiles);
  const dim3 tiles_grid(static_cast<unsigned>(n_tiles), static_cast<unsigned>(c.n_kv));
  const dim3 rows_grid(static_cast<unsigned>(rows), 1, static_cast<unsigned>(c.n_kv));
  bool raised = true;
  auto both = [&](auto attn, auto split) {
    if (!(raised = raise_smem(reinterpret_cast<const void*>(attn), UnionSmem::kBytes))) return;
    ls.grid = tiles_grid;
    ls.smem = UnionSmem::kBytes;
    launch(ls, attn, a, p);
    if (!(raised = raise_smem(reinterpret_cast<const void*>(split), SplitSmem::kBytes))) return;
    ls.grid = rows_grid;
    ls.smem = SplitSmem::kBytes;
    launch(ls, split, a, p);
  };
  if (int8) {
    if (gated)
      both(union_attn_kernel<true, true, T>, split_d_kernel<true, true, T>);
    else
      both(union_attn_kernel<true, false, T>, split_d_kernel<true, false, T>);
  } else {
    if (gated)
      both(union_attn_kernel<false, true, T>, split_d_kernel<false, true, T>);
    else
      both(union_attn_kernel<false, false, T>, split_d_kernel<false, false, T>);
  }
  qsa_check_launch("%s: %s", "qsa_prompt_attn_union");
  return raised;
}
}  // namespace

bool union_launch(const UnionCall& c) {
  return c.f32 ? run_union<float>(c) : run_union<Bf16Bits>(c);
}

bool union_probe() {
  cudaFuncAttributes attr;
  if (cudaFuncGetAttributes(&attr, union_kernel) != cudaSuccess) cudaGetLastError();
  cudaFuncSetAttribute(union_attn_kernel<true, true, Bf16Bits>, cudaFuncAttributeMaxDynamicSharedMemorySize,
                       UnionSmem::kBytes);
  cudaGetLastError();
  const bool ok = cudaFuncSetAttribute(split_d_kernel<true, true, Bf16Bits>,
                                       cudaFuncAttributeMaxDynamicSharedMemorySize,
                                       SplitSmem::kBytes) == cudaSuccess;
  cudaGetLastError();
  return ok;
}

}  // namespace trevik::kernels::qsa_prompt
