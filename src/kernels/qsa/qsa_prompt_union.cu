#include <cmath>
#include <cstdlib>

#include "kernels/qsa/qsa_device.h"
#include "kernels/qsa/qsa_kv_read.h"
#include "kernels/qsa/qsa_prompt_union.h"
#include "trevik/kernels/launch.h"

namespace trevik::kernels {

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

// One warp's online softmax over cells for its row's 8 heads; lane l holds dimensions 8l..8l+7.
struct WarpState {
  float m[8], l[8], acc[8][8];
};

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

template <bool Int8>
__device__ void warp_cell(const KvPlanes& pl, int64_t row, const uint16_t* qs, WarpState& st) {
  const int lane = threadIdx.x & 31;
  float k[8], v[8];
  for (int e = 0; e < 8; ++e) {
    k[e] = kv_half<Int8>(pl, row, 8 * lane + e, false);
    v[e] = kv_half<Int8>(pl, row, 8 * lane + e, true);
  }
  for (int j = 0; j < 8; ++j) {
    float s = 0.0f;
    for (int e = 0; e < 8; ++e) s = fmaf(half_value(qs[j * 256 + 8 * lane + e]), k[e], s);
    for (int bit = 16; bit >= 1; bit >>= 1) s += __shfl_xor_sync(kFull, s, bit);
    const float top = fmaxf(st.m[j], s);
    const float alpha = st.m[j] == -INFINITY ? 1.0f : exp2f((st.m[j] - top) * kC);
    const float p = exp2f(s * kC - top * kC);
    st.m[j] = top;
    st.l[j] = st.l[j] * alpha + p;
    const float ph = hround(p);
    for (int e = 0; e < 8; ++e) st.acc[j][e] = fmaf(ph, v[e], st.acc[j][e] * alpha);
  }
}

__device__ void warp_state_init(WarpState& st) {
  for (int j = 0; j < 8; ++j) {
    st.m[j] = -INFINITY;
    st.l[j] = 0.0f;
    for (int e = 0; e < 8; ++e) st.acc[j][e] = 0.0f;
  }
}

template <class T>
__device__ __forceinline__ float elem(const T* p, int64_t i) {
  return to_float(p[i]);
}

// Loads the 8 query heads of (row, KV head) into shared memory as halves.
template <class T>
__device__ void load_heads(const T* q, int64_t row, int h, int n_head, bool exists, uint16_t* qs, int lane,
                           int count) {
  for (int i = lane; i < 8 * 256; i += count)
    qs[i] = exists ? half_bits(elem(q, (row * n_head + 8 * h) * 256 + i)) : 0;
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

// Writes one warp's row of 8 heads (lane dims 8l..8l+7) and returns the largest |half output|.
template <class T, bool Gated>
__device__ float write_row(const UnionArgs& a, int64_t row, int h, const WarpState& st) {
  const int lane = threadIdx.x & 31, n_head = 8 * a.n_kv;
  float top = 0.0f;
  for (int j = 0; j < 8; ++j)
    for (int e = 0; e < 8; ++e) {
      const int64_t at = (row * n_head + 8 * h + j) * 256 + 8 * lane + e;
      const float res = st.l[j] > 0.0f ? st.acc[j][e] / st.l[j] : 0.0f;
      if constexpr (Gated) {
        const float g =
            elem(static_cast<const T*>(a.gate), (row * n_head + 8 * h + j) * 512 + 256 + 8 * lane + e);
        const __half o = __float2half_rn(res * (1.0f / (1.0f + expf(-g))));
        a.out16[at] = o;
        top = fmaxf(top, fabsf(__half2float(o)));
      } else {
        a.out[at] = res;
      }
    }
  return warp_max(top, 32);
}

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

template <bool Int8, bool Gated, class T>
__global__ void union_attn_kernel(UnionArgs a, QsaAttnPools pools) {
  __shared__ uint16_t qs[8][8 * 256];
  const int n_tiles = (a.rows + 7) / 8;
  const int tile_no = n_tiles - 1 - blockIdx.x, h = blockIdx.y;
  const UnionTile& tile = a.tiles[tile_no];
  if (tile.count < 0) return;
  const int t = threadIdx.x, warp = t / 32;
  const int64_t row = 8 * static_cast<int64_t>(tile_no) + warp;
  const bool exists = row < a.rows;
  load_heads(static_cast<const T*>(a.q), row, h, 8 * a.n_kv, exists, qs[warp], t & 31, 32);
  __syncthreads();
  const KvPlanes pl = kv_planes(pools);
  WarpState st;
  warp_state_init(st);
  for (int i = 0; i < tile.count && exists; ++i) {
    const UnionEntry en = tile.entries[i];
    for (int c = 0; c < 4; ++c) {
      if (!(en.mask >> (c * 8 + warp) & 1u)) continue;
      const int64_t pr =
          pool_row(pools.block_table, 4 * static_cast<int64_t>(en.block) + c, h, a.n_kv, a.kv_block);
      if (pr >= 0) warp_cell<Int8>(pl, pr, qs[warp], st);
    }
  }
  float top = 0.0f;
  if (exists) top = write_row<T, Gated>(a, row, h, st);
  if (!Gated || !a.rq.codes) return;
  if (exists && (t & 31) == 0) a.rq.head_max[row * 8 + h] = top;
  const int n = static_cast<int>(min(static_cast<int64_t>(8), a.rows - 8 * static_cast<int64_t>(tile_no)));
  hand_over(a, 8 * tile_no, 8 * static_cast<int64_t>(tile_no), n);
}

template <bool Int8, bool Gated, class T>
__global__ void split_d_kernel(UnionArgs a, QsaAttnPools pools) {
  __shared__ uint16_t qs[8 * 256];
  __shared__ float ms[8][8];
  __shared__ float sum_acc[8][256];
  __shared__ float sum_l[8];
  const int64_t row = blockIdx.x;
  const int h = blockIdx.z, t = threadIdx.x, warp = t / 32, lane = t & 31;
  if (a.tiles[row / 8].count >= 0) return;
  const int budget = a.steps[row].budget;
  load_heads(static_cast<const T*>(a.q), row, h, 8 * a.n_kv, true, qs, t, blockDim.x);
  for (int i = t; i < 8 * 256; i += blockDim.x) (&sum_acc[0][0])[i] = 0.0f;
  if (t < 8) sum_l[t] = 0.0f;
  __syncthreads();
  const KvPlanes pl = kv_planes(pools);
  WarpState st;
  warp_state_init(st);
  for (int i = warp; i < budget; i += 8) {
    const int32_t p = a.positions[row * a.sel_cap + i];
    if (p == INT32_MIN) continue;
    const int64_t pr = pool_row(pools.block_table, p, h, a.n_kv, a.kv_block);
    if (pr >= 0) warp_cell<Int8>(pl, pr, qs, st);
  }
  // Merge the 8 warps' states: a common maximum, rescaled sums and outputs.
  if (lane == 0)
    for (int j = 0; j < 8; ++j) ms[warp][j] = st.m[j];
  __syncthreads();
  for (int w = 0; w < 8; ++w) {
    if (warp == w)
      for (int j = 0; j < 8; ++j) {
        float top = -INFINITY;
        for (int k = 0; k < 8; ++k) top = fmaxf(top, ms[k][j]);
        const float f = st.m[j] == -INFINITY ? 0.0f : exp2f((st.m[j] - top) * kC);
        if (lane == 0) sum_l[j] += st.l[j] * f;
        for (int e = 0; e < 8; ++e) sum_acc[j][8 * lane + e] += st.acc[j][e] * f;
      }
    __syncthreads();
  }
  if (warp == 0) {
    WarpState merged;
    for (int j = 0; j < 8; ++j) {
      merged.m[j] = 0.0f;
      merged.l[j] = sum_l[j];
      for (int e = 0; e < 8; ++e) merged.acc[j][e] = sum_acc[j][8 * lane + e];
    }
    const float top = write_row<T, Gated>(a, row, h, merged);
    if (Gated && a.rq.codes && lane == 0) a.rq.head_max[row * 8 + h] = top;
  }
  if (!Gated || !a.rq.codes) return;
  hand_over(a, static_cast<int>(row), row, 1);
}

// The cap of this process, read once per entry point.
int read_cap() {
  return qsa_union_cap_of(std::getenv("TREVIK_QSA_UNION_CAP"));
}

template <class T>
bool run_union(const T* q, const QsaAttnPools* pools, const int32_t* positions, const QsaStep* steps,
               int64_t sel_cap, const QsaShapes* shapes, float* out, const T* gate, __half* out16,
               int64_t rows, void* scratch, uint64_t scratch_bytes, cudaStream_t stream, int8_t* codes,
               float* scales, int cap) {
  if (rows < 1) return true;
  const QsaShapes& s = *shapes;
  const QsaAttnPools& p = *pools;
  if (s.head_dim != 256 || s.n_head != 8 * s.n_head_kv || s.cells_per_block != 4 || sel_cap <= 0 ||
      sel_cap > 2052 || !positions || !steps || !p.block_table || !scratch ||
      scratch_bytes < qsa_prompt_union_scratch_bytes(rows) || rows > INT32_MAX)
    return false;
  if (codes && (!gate || !scales || s.n_head_kv > 8)) return false;
  if (p.k4 || p.v4 || p.k8v5_k || p.k8v5_v) return false;
  const bool int8 = p.k8 != nullptr;
  if (int8 ? !(p.v8 && p.k8_scale && p.v8_scale) : !(p.k16 && p.v16)) return false;
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess || device < 0 || device >= 64) {
    cudaGetLastError();
    return false;
  }
  const uintptr_t base = (reinterpret_cast<uintptr_t>(scratch) + 255) / 256 * 256;
  const int64_t n_tiles = (rows + 7) / 8;
  UnionTile* tiles = reinterpret_cast<UnionTile*>(base);
  uint32_t* arrivals = reinterpret_cast<uint32_t*>(tiles + n_tiles);
  float* head_max = reinterpret_cast<float*>(arrivals + rows);
  if (codes && cudaMemsetAsync(arrivals, 0, static_cast<size_t>(rows) * 4, stream) != cudaSuccess)
    qsa_check_launch("%s: %s", "qsa_prompt_attn_union");
  const bool gated = gate != nullptr;
  UnionArgs a{q,
              gated ? gate : nullptr,
              gated ? nullptr : out,
              gated ? out16 : nullptr,
              static_cast<int32_t>(rows),
              static_cast<int32_t>(s.n_head_kv),
              static_cast<int32_t>(s.kv_block),
              static_cast<int32_t>(sel_cap),
              positions,
              steps,
              tiles,
              RowQ{gated ? codes : nullptr, scales, arrivals, head_max}};
  LaunchShape ls;
  ls.block = dim3(256);
  ls.stream = stream;
  ls.grid = dim3(static_cast<unsigned>(n_tiles));
  launch(ls, union_kernel, positions, steps, static_cast<int32_t>(rows), static_cast<int32_t>(sel_cap),
         static_cast<int32_t>(cap), tiles);
  const dim3 tiles_grid(static_cast<unsigned>(n_tiles), static_cast<unsigned>(s.n_head_kv));
  const dim3 rows_grid(static_cast<unsigned>(rows), 1, static_cast<unsigned>(s.n_head_kv));
  auto both = [&](auto attn, auto split) {
    ls.grid = tiles_grid;
    launch(ls, attn, a, p);
    ls.grid = rows_grid;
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
  return true;
}

}  // namespace

bool qsa_prompt_union_probe() {
  cudaFuncAttributes attr;
  if (cudaFuncGetAttributes(&attr, union_kernel) != cudaSuccess) cudaGetLastError();
  cudaFuncSetAttribute(union_attn_kernel<true, true, Bf16Bits>, cudaFuncAttributeMaxDynamicSharedMemorySize,
                       49984);
  cudaGetLastError();
  const bool ok = cudaFuncSetAttribute(split_d_kernel<true, true, Bf16Bits>,
                                       cudaFuncAttributeMaxDynamicSharedMemorySize, 49664) == cudaSuccess;
  cudaGetLastError();
  return ok;
}

uint64_t qsa_prompt_union_scratch_bytes(int64_t rows) {
  return static_cast<uint64_t>((rows + 7) / 8) * sizeof(UnionTile) + static_cast<uint64_t>(rows) * 36 + 256;
}

int qsa_union_cap_of(const char* value) {
  if (!value) return kQsaUnionMax;
  char* end = nullptr;
  const long long v = std::strtoll(value, &end, 10);
  if (end == value || v <= 0) return 1;
  return v < kQsaUnionMax ? static_cast<int>(v) : kQsaUnionMax;
}

bool qsa_prompt_attn_union(const uint16_t* q, const QsaAttnPools* pools, const int32_t* positions,
                           const QsaStep* steps, int64_t sel_cap, const QsaShapes* shapes, float* out,
                           const uint16_t* gate, __half* out16, int64_t rows, void* scratch,
                           uint64_t scratch_bytes, cudaStream_t stream, int8_t* codes, float* scales) {
  static const int cap = read_cap();
  return run_union(reinterpret_cast<const Bf16Bits*>(q), pools, positions, steps, sel_cap, shapes, out,
                   reinterpret_cast<const Bf16Bits*>(gate), out16, rows, scratch, scratch_bytes, stream,
                   codes, scales, cap);
}

bool qsa_prompt_attn_union_f32(const float* q, const QsaAttnPools* pools, const int32_t* positions,
                               const QsaStep* steps, int64_t sel_cap, const QsaShapes* shapes, float* out,
                               const float* gate, __half* out16, int64_t rows, void* scratch,
                               uint64_t scratch_bytes, cudaStream_t stream, int8_t* codes, float* scales) {
  static const int cap = read_cap();
  return run_union(q, pools, positions, steps, sel_cap, shapes, out, gate, out16, rows, scratch,
                   scratch_bytes, stream, codes, scales, cap);
}

}  // namespace trevik::kernels
