// Latent attention over the three cell formats (the split kernel and the tensor-core kernel),
// the query and cache-cell preparation, and the per-head Q8_0 products.
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>
#include <trevik/kernels/fast_math.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/mma.h>
#include <trevik/kernels/shared_memory.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <type_traits>

#include "models/hy4flash/kernels/mla.h"
#include "models/hy4flash/kernels/rope_rule.h"
#include "platform/device_caches.h"
#include "platform/gpu/smem_raise.h"

namespace trevik::models::hy4flash {

namespace {

constexpr int kCellValues = 576;  // 512 latent + 64 rotary
constexpr float kLog2e = 1.4426950408889634f;
constexpr float kNegInf = -__builtin_huge_valf();

__device__ __forceinline__ float fast_exp(float x) { return kernels::fast_exp2(x * kLog2e); }

__device__ __forceinline__ float warp_sum(float v) {
  for (int o = 16; o > 0; o >>= 1) v += __shfl_xor_sync(0xffffffffu, v, o);
  return v;
}

__device__ __forceinline__ float warp_max(float v) {
  for (int o = 16; o > 0; o >>= 1) v = fmaxf(v, __shfl_xor_sync(0xffffffffu, v, o));
  return v;
}

__device__ __forceinline__ float half_bits_to_float(uint16_t h) { return __half2float(__ushort_as_half(h)); }
__device__ __forceinline__ uint16_t float_to_half_bits(float f) { return __half_as_ushort(__float2half_rn(f)); }
__device__ __forceinline__ float bf16_bits_to_float(uint16_t b) { return __uint_as_float(static_cast<uint32_t>(b) << 16); }
__device__ __forceinline__ uint16_t float_to_bf16_bits(float f) { return __bfloat16_as_ushort(__float2bfloat16_rn(f)); }
__device__ __forceinline__ float e4m3_to_float(uint8_t b) {
  return __half2float(__half(__nv_cvt_fp8_to_halfraw(static_cast<__nv_fp8_storage_t>(b), __NV_E4M3)));
}

// The element type each cell format stores, and back.
template <class Row>
struct CellElem;
template <>
struct CellElem<RowF32> {
  using type = float;
};
template <>
struct CellElem<RowF16> {
  using type = unsigned short;
};
template <>
struct CellElem<RowFp8> {
  using type = unsigned char;
};
template <class E>
struct ElemRow;
template <>
struct ElemRow<float> {
  using type = RowF32;
};
template <>
struct ElemRow<unsigned short> {
  using type = RowF16;
};
template <>
struct ElemRow<unsigned char> {
  using type = RowFp8;
};

// Value e (< 576) of a cell as f32.
__device__ __forceinline__ float cell_value(RowF32, const uint8_t* cell, int e) {
  return reinterpret_cast<const float*>(cell)[e];
}
__device__ __forceinline__ float cell_value(RowF16, const uint8_t* cell, int e) {
  return half_bits_to_float(reinterpret_cast<const uint16_t*>(cell)[e]);
}
__device__ __forceinline__ float cell_value(RowFp8, const uint8_t* cell, int e) {
  if (e < 512) return e4m3_to_float(cell[e]) * reinterpret_cast<const float*>(cell + 512)[e >> 7];
  return bf16_bits_to_float(reinterpret_cast<const uint16_t*>(cell + 528)[e - 512]);
}

// Value e of a cell as the tensor-core kernel stages it (f16 bits).
__device__ __forceinline__ uint16_t cell_half(unsigned short, const uint8_t* cell, int e) {
  return reinterpret_cast<const uint16_t*>(cell)[e];
}
__device__ __forceinline__ uint16_t cell_half(unsigned char, const uint8_t* cell, int e) {
  if (e < 512) {
    // The E4M3 value is exact in f16 and the scale a power of two: the f16 product rounds once,
    // as the f32 product rounded to f16 does.
    return float_to_half_bits(e4m3_to_float(cell[e]) * reinterpret_cast<const float*>(cell + 512)[e >> 7]);
  }
  return float_to_half_bits(bf16_bits_to_float(reinterpret_cast<const uint16_t*>(cell + 528)[e - 512]));
}

// The cell id of cell c of query row r (c < the row's count), or -1.
__device__ __forceinline__ int span_cell(const int32_t* start, const int32_t* ids, int stride, const int32_t* dense,
                                         int ring, int r, int c) {
  int64_t id;
  if (ids && (!dense || dense[r] <= 0)) {
    id = ids[static_cast<int64_t>(r) * stride + c];
  } else {
    id = static_cast<int64_t>(start[r]) + c;
    if (ring) id %= ring;
  }
  return id < 0 ? -1 : static_cast<int>(id);
}

// ---- split attention ----

template <class Row, int H>
__global__ void attend_kernel(const float* q, const uint8_t* cache, RowSpans spans, int ring, const float* sinks,
                              int heads, float scale, int blocks, float* part_ml, float* part_o, unsigned* counters,
                              float* out) {
  __shared__ float qs[H * kCellValues];
  __shared__ float sc[H][64];
  __shared__ int rowid[64];
  __shared__ float inv_l[H];
  __shared__ int last;
  const int b = static_cast<int>(blockIdx.x), g = static_cast<int>(blockIdx.y), r = static_cast<int>(blockIdx.z);
  const int tid = static_cast<int>(threadIdx.x), warp = tid / 32, lane = tid % 32;
  // A row with more cells than the launch covers keeps the cells of the launched blocks, so
  // that its counter completes and returns to zero.
  const int count = min(max(spans.count[r], 0), 64 * blocks);
  const int nb = max(1, (count + 63) / 64);
  if (b >= nb) return;
  const int h0 = g * H;
  const float* qr = q + (static_cast<int64_t>(r) * heads + h0) * kCellValues;
  for (int i = tid; i < H * kCellValues; i += 256) qs[i] = qr[i];
  if (tid < 64) {
    const int c = 64 * b + tid;
    rowid[tid] = c < count ? span_cell(spans.start, spans.ids, spans.stride, spans.dense, ring, r, c) : -1;
  }
  const int any = __syncthreads_or(tid < 64 && rowid[tid] >= 0);
  const int64_t head_base = (static_cast<int64_t>(r) * heads + h0) * blocks;  // head h0's block 0
  if (any) {
    for (int c = warp; c < 64; c += 8) {
      const int id = rowid[c];
      if (id < 0) {
        if (lane < H) sc[lane][c] = kNegInf;
        continue;
      }
      const uint8_t* cell = cache + static_cast<int64_t>(id) * Row::bytes;
      float v[kCellValues / 32];
      for (int k = 0; k < kCellValues / 32; ++k) v[k] = cell_value(Row{}, cell, lane + 32 * k);
      for (int hh = 0; hh < H; ++hh) {
        float d = 0.0f;
        for (int k = 0; k < kCellValues / 32; ++k) d = fmaf(qs[hh * kCellValues + lane + 32 * k], v[k], d);
        d = warp_sum(d);
        if (lane == 0) sc[hh][c] = scale * d;
      }
    }
    __syncthreads();
    if (tid < H) {
      float m = kNegInf;
      for (int c = 0; c < 64; ++c) m = fmaxf(m, sc[tid][c]);
      float l = 0.0f;
      for (int c = 0; c < 64; ++c) {
        const float s = sc[tid][c];
        const float p = s == kNegInf ? 0.0f : fast_exp(s - m);
        sc[tid][c] = p;
        l += p;
      }
      float* ml = part_ml + 2 * (head_base + static_cast<int64_t>(tid) * blocks + b);
      ml[0] = m;
      ml[1] = l;
    }
    __syncthreads();
    for (int d = tid; d < 512; d += 256) {
      float acc[H];
      for (int hh = 0; hh < H; ++hh) acc[hh] = 0.0f;
      for (int c = 0; c < 64; ++c) {
        const int id = rowid[c];
        if (id < 0) continue;
        const float lat = cell_value(Row{}, cache + static_cast<int64_t>(id) * Row::bytes, d);
        for (int hh = 0; hh < H; ++hh) acc[hh] = fmaf(sc[hh][c], lat, acc[hh]);
      }
      for (int hh = 0; hh < H; ++hh) part_o[(head_base + static_cast<int64_t>(hh) * blocks + b) * 512 + d] = acc[hh];
    }
  } else if (tid < H) {
    float* ml = part_ml + 2 * (head_base + static_cast<int64_t>(tid) * blocks + b);
    ml[0] = kNegInf;
    ml[1] = 0.0f;
  }
  __threadfence();
  __syncthreads();
  if (tid == 0) {
    unsigned* counter = counters + (heads / H) * r + g;
    const unsigned before = atomicAdd(counter, 1u);
    last = before == static_cast<unsigned>(nb - 1);
    if (last) atomicExch(counter, 0u);
  }
  __syncthreads();
  if (!last) return;
  __threadfence();
  float* wts = qs;  // the finish's block weights, [H][128], where the queries were
  if (tid < H) {
    const int h = h0 + tid;
    const float* ml = part_ml + 2 * (head_base + static_cast<int64_t>(tid) * blocks);
    float M = sinks[h];
    for (int bb = 0; bb < nb; ++bb) M = fmaxf(M, __ldcg(ml + 2 * bb));
    float L = fast_exp(sinks[h] - M);
    for (int bb = 0; bb < nb; ++bb) {
      const float m = __ldcg(ml + 2 * bb);
      if (m == kNegInf) {
        wts[tid * 128 + bb] = 0.0f;
        continue;
      }
      const float e = fast_exp(m - M);
      wts[tid * 128 + bb] = e;
      L += e * __ldcg(ml + 2 * bb + 1);
    }
    inv_l[tid] = __frcp_rn(L);
  }
  __syncthreads();
  for (int d = tid; d < 512; d += 256) {
    for (int hh = 0; hh < H; ++hh) {
      const float* po = part_o + (head_base + static_cast<int64_t>(hh) * blocks) * 512 + d;
      float acc = 0.0f;
      for (int bb = 0; bb < nb; ++bb) {
        const float w = wts[hh * 128 + bb];
        if (w != 0.0f) acc = fmaf(w, __ldcg(po + static_cast<int64_t>(bb) * 512), acc);
      }
      out[(static_cast<int64_t>(r) * heads + h0 + hh) * 512 + d] = acc * inv_l[hh];
    }
  }
}

// ---- tensor-core attention ----

__device__ __forceinline__ unsigned pack_halves(uint16_t lo, uint16_t hi) {
  return static_cast<unsigned>(lo) | static_cast<unsigned>(hi) << 16;
}

template <int N>
constexpr size_t mma_smem_bytes() {
  return N == 2 ? 85760 : 61568;
}

// Staging of the tensor-core kernel: the block's scaled queries and one tile of 32 cells as f16,
// the tile's scores and f16 weights, its cell ids, and each head's running max, sum and factor.
template <int N>
constexpr size_t mma_smem_used() {
  return size_t(16 * N) * kCellValues * 2 + size_t(32) * kCellValues * 2 + size_t(16 * N) * 32 * 4 +
         size_t(16 * N) * 32 * 2 + 32 * 4 + 3 * size_t(16 * N) * 4;
}
static_assert(mma_smem_used<1>() <= mma_smem_bytes<1>() && mma_smem_used<2>() <= mma_smem_bytes<2>());

template <class T, int N>
__global__ void attend_mma_kernel(const float* q, const uint8_t* cache, const int32_t* start, const int32_t* count,
                                  const int32_t* ids, int stride, const int32_t* dense, const float* sinks, MlaArgs args,
                                  int ring, float* out) {
  constexpr int HB = 16 * N;
  constexpr int kBytes = ElemRow<T>::type::bytes;
  unsigned char* smem = kernels::dynamic_smem<unsigned char>();
  uint16_t* Qs = reinterpret_cast<uint16_t*>(smem);
  uint16_t* Ks = Qs + HB * kCellValues;
  float* Ss = reinterpret_cast<float*>(Ks + 32 * kCellValues);
  uint16_t* Ps = reinterpret_cast<uint16_t*>(Ss + HB * 32);
  int* cid = reinterpret_cast<int*>(Ps + HB * 32);
  float* Ms = reinterpret_cast<float*>(cid + 32);
  float* Ls = Ms + HB;
  float* As = Ls + HB;
  const int r = static_cast<int>(blockIdx.y), tid = static_cast<int>(threadIdx.x);
  const int warp = tid / 32, lane = tid % 32, g = lane / 4, t4 = lane % 4;
  const int heads = args.heads, h0 = HB * static_cast<int>(blockIdx.x);
  const float* qr = q + (static_cast<int64_t>(r) * heads + h0) * kCellValues;
  for (int i = tid; i < HB * kCellValues; i += 256) Qs[i] = float_to_half_bits(qr[i] * args.scale);
  if (tid < HB) {
    Ms[tid] = sinks[h0 + tid];
    Ls[tid] = 1.0f;
  }
  float acc[N][8][4];
  for (int mt = 0; mt < N; ++mt)
    for (int j = 0; j < 8; ++j)
      for (int e = 0; e < 4; ++e) acc[mt][j][e] = 0.0f;
  const int cnt = max(count[r], 0);
  for (int c0 = 0; c0 < cnt; c0 += 32) {
    __syncthreads();
    if (tid < 32) {
      const int c = c0 + tid;
      cid[tid] = c < cnt ? span_cell(start, ids, stride, dense, ring, r, c) : -1;
    }
    __syncthreads();
    for (int i = tid; i < 32 * kCellValues; i += 256) {
      const int id = cid[i / kCellValues];
      Ks[i] = id < 0 ? uint16_t(0) : cell_half(T{}, cache + static_cast<int64_t>(id) * kBytes, i % kCellValues);
    }
    __syncthreads();
    if (warp < 4 * N) {
      const int mt = warp / 4, nt = warp % 4;
      float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      const uint16_t* qa = Qs + mt * 16 * kCellValues;
      const uint16_t* kb = Ks + (nt * 8 + g) * kCellValues;
      for (int k0 = 0; k0 < kCellValues; k0 += 16) {
        const int c = k0 + 2 * t4;
        const unsigned a[4] = {pack_halves(qa[g * kCellValues + c], qa[g * kCellValues + c + 1]),
                               pack_halves(qa[(g + 8) * kCellValues + c], qa[(g + 8) * kCellValues + c + 1]),
                               pack_halves(qa[g * kCellValues + c + 8], qa[g * kCellValues + c + 9]),
                               pack_halves(qa[(g + 8) * kCellValues + c + 8], qa[(g + 8) * kCellValues + c + 9])};
        const unsigned bf[2] = {pack_halves(kb[c], kb[c + 1]), pack_halves(kb[c + 8], kb[c + 9])};
        kernels::mma_m16n8k16_f16_f32(s, a, bf, s);
      }
      for (int e = 0; e < 4; ++e) {
        const int row = mt * 16 + g + (e >= 2 ? 8 : 0), col = nt * 8 + 2 * t4 + (e & 1);
        Ss[row * 32 + col] = cid[col] < 0 ? kNegInf : s[e];
      }
    }
    __syncthreads();
    if (tid < HB) {
      float tmax = kNegInf;
      for (int c = 0; c < 32; ++c) tmax = fmaxf(tmax, Ss[tid * 32 + c]);
      const float M = Ms[tid], M2 = fmaxf(M, tmax);
      const float alpha = fast_exp(M - M2);
      float L = Ls[tid] * alpha;
      for (int c = 0; c < 32; ++c) {
        const float s = Ss[tid * 32 + c];
        const float p = s == kNegInf ? 0.0f : fast_exp(s - M2);
        L += p;
        Ps[tid * 32 + c] = float_to_half_bits(p);
      }
      Ms[tid] = M2;
      Ls[tid] = L;
      As[tid] = alpha;
    }
    __syncthreads();
    for (int mt = 0; mt < N; ++mt) {
      const float a_lo = As[mt * 16 + g], a_hi = As[mt * 16 + g + 8];
      for (int j = 0; j < 8; ++j) {
        acc[mt][j][0] *= a_lo;
        acc[mt][j][1] *= a_lo;
        acc[mt][j][2] *= a_hi;
        acc[mt][j][3] *= a_hi;
      }
      const uint16_t* pa = Ps + mt * 16 * 32;
      for (int ks = 0; ks < 32; ks += 16) {
        const int c = ks + 2 * t4;
        const unsigned a[4] = {pack_halves(pa[g * 32 + c], pa[g * 32 + c + 1]),
                               pack_halves(pa[(g + 8) * 32 + c], pa[(g + 8) * 32 + c + 1]),
                               pack_halves(pa[g * 32 + c + 8], pa[g * 32 + c + 9]),
                               pack_halves(pa[(g + 8) * 32 + c + 8], pa[(g + 8) * 32 + c + 9])};
        for (int j = 0; j < 8; ++j) {
          const int n0 = 64 * warp + 8 * j + g;
          const unsigned bf[2] = {pack_halves(Ks[c * kCellValues + n0], Ks[(c + 1) * kCellValues + n0]),
                                  pack_halves(Ks[(c + 8) * kCellValues + n0], Ks[(c + 9) * kCellValues + n0])};
          kernels::mma_m16n8k16_f16_f32(acc[mt][j], a, bf, acc[mt][j]);
        }
      }
    }
  }
  __syncthreads();
  for (int mt = 0; mt < N; ++mt) {
    const float inv_lo = __frcp_rn(Ls[mt * 16 + g]), inv_hi = __frcp_rn(Ls[mt * 16 + g + 8]);
    float* o_lo = out + (static_cast<int64_t>(r) * heads + h0 + mt * 16 + g) * 512;
    float* o_hi = o_lo + 8 * 512;
    for (int j = 0; j < 8; ++j) {
      const int col = 64 * warp + 8 * j + 2 * t4;
      o_lo[col] = acc[mt][j][0] * inv_lo;
      o_lo[col + 1] = acc[mt][j][1] * inv_lo;
      o_hi[col] = acc[mt][j][2] * inv_hi;
      o_hi[col + 1] = acc[mt][j][3] * inv_hi;
    }
  }
}

// ---- query and cache-cell preparation ----

// One block of 512 threads writes the cell of one token: the RMS-normed latent row and the
// rotated rotary key, in the layer's format, at slot pos (modulo ring when it is non-zero).
template <class E>
__device__ void cache_row(const float* x, const float* kv_norm, const MlaArgs& a, int pos, int ring, uint8_t* cache) {
  __shared__ float red[16];
  __shared__ float lat[512];
  __shared__ float rp[64];
  __shared__ float gmax[16];
  const int tid = static_cast<int>(threadIdx.x), warp = tid / 32, lane = tid % 32;
  const float v = x[tid];
  const float ss = warp_sum(v * v);
  if (lane == 0) red[warp] = ss;
  __syncthreads();
  float sum = 0.0f;
  for (int w = 0; w < 16; ++w) sum += red[w];
  const float r = kernels::fast_rsqrt(sum / 512.0f + a.norm_eps);
  lat[tid] = v * r * kv_norm[tid];
  if (tid < 32) {
    const int p = rotary_position(a.pos_table, a.sections_h, a.sections_w, pos, tid);
    rotate_pair(x[512 + 2 * tid], x[513 + 2 * tid], rotary_angle(p, a.rope_theta, tid, 64), rp[2 * tid],
                rp[2 * tid + 1]);
  }
  __syncthreads();
  const int64_t slot = ring ? pos % ring : pos;
  uint8_t* cell = cache + slot * ElemRow<E>::type::bytes;
  if constexpr (std::is_same_v<E, float>) {
    float* c = reinterpret_cast<float*>(cell);
    c[tid] = lat[tid];
    if (tid < 64) c[512 + tid] = rp[tid];
  } else if constexpr (std::is_same_v<E, unsigned short>) {
    uint16_t* c = reinterpret_cast<uint16_t*>(cell);
    c[tid] = float_to_half_bits(lat[tid]);
    if (tid < 64) c[512 + tid] = float_to_half_bits(rp[tid]);
  } else {
    const float vb = bf16_bits_to_float(float_to_bf16_bits(lat[tid]));
    const float m = warp_max(fabsf(vb));
    if (lane == 0) gmax[warp] = m;
    __syncthreads();
    const int grp = tid / 128;
    const float amax = fmaxf(fmaxf(gmax[4 * grp], gmax[4 * grp + 1]), fmaxf(gmax[4 * grp + 2], gmax[4 * grp + 3]));
    // 2^ceil(log2(s)) of a positive normal s: its binade's power of two, doubled unless s is one.
    const uint32_t sb = __float_as_uint(fmaxf(amax / 448.0f, 1e-4f));
    const int k = static_cast<int>(sb >> 23) + ((sb & 0x7fffffu) != 0 ? 1 : 0);
    const float scale = __uint_as_float(static_cast<uint32_t>(k) << 23);
    cell[tid] = static_cast<uint8_t>(__nv_cvt_float_to_fp8(vb / scale, __NV_SATFINITE, __NV_E4M3));
    if (tid % 128 == 0) reinterpret_cast<float*>(cell + 512)[grp] = scale;
    if (tid < 64) reinterpret_cast<uint16_t*>(cell + 528)[tid] = float_to_bf16_bits(rp[tid]);
  }
}

template <class E>
__global__ void prepare_kernel(const float* q, const float* q_latent, const float* kv_a, const float* kv_norm,
                               MlaArgs a, int start, int ring, float* q_rows, uint8_t* cache) {
  const int x = static_cast<int>(blockIdx.x), j = static_cast<int>(blockIdx.y), tid = static_cast<int>(threadIdx.x);
  const int heads = a.heads, qh = a.nope_dims + a.rope_dims;
  if (x < heads) {
    const int64_t row = static_cast<int64_t>(j) * heads + x;
    float* qr = q_rows + row * kCellValues;
    qr[tid] = q_latent[row * 512 + tid];
    if (tid < 32) {
      const float* qp = q + row * qh + a.nope_dims;
      const int p = rotary_position(a.pos_table, a.sections_h, a.sections_w, start + j, tid);
      rotate_pair(qp[2 * tid], qp[2 * tid + 1], rotary_angle(p, a.rope_theta, tid, 64), qr[512 + 2 * tid],
                  qr[513 + 2 * tid]);
    }
    return;
  }
  cache_row<E>(kv_a + static_cast<int64_t>(j) * kCellValues, kv_norm, a, start + j, ring, cache);
}

constexpr int round16(int v) { return (v + 15) / 16 * 16; }

// The shared staging of a heads product tile: input scales, int8 inputs, per-(token, row,
// block) partials (scale product and integer dot), then the weight rows.
struct TileSmem {
  float* dx;
  int8_t* qx;
  float2* part;
  uint8_t* w;
};
__device__ __forceinline__ TileSmem tile_smem(int nb, int c, int t) {
  unsigned char* s = kernels::dynamic_smem<unsigned char>();
  TileSmem m;
  m.dx = reinterpret_cast<float*>(s);
  m.qx = reinterpret_cast<int8_t*>(s + round16(nb * c * 4));
  m.part = reinterpret_cast<float2*>(s + round16(nb * c * 4) + nb * c * 32);
  m.w = s + round16(nb * c * 4) + nb * c * 32 + nb * c * t * 8;
  return m;
}

// Streams `bytes` (a multiple of 16) of weights into shared memory with evict-first loads.
__device__ __forceinline__ void stage_weights(uint8_t* dst, const uint8_t* src, int bytes) {
  const uint4* s = reinterpret_cast<const uint4*>(src);
  uint4* d = reinterpret_cast<uint4*>(dst);
  for (int i = static_cast<int>(threadIdx.x); i < bytes / 16; i += static_cast<int>(blockDim.x)) d[i] = __ldcs(s + i);
}

// Quantises c tokens' nb blocks of 32 inputs (x of token n at x + n x token_stride), one warp a
// block: d = amax / 127, q = round-half-away(x x (1 / d)).
__device__ __forceinline__ void quantize_inputs(const float* x, int64_t token_stride, int nb, int c, TileSmem m) {
  const int warps = static_cast<int>(blockDim.x) / 32, warp = static_cast<int>(threadIdx.x) / 32,
            lane = static_cast<int>(threadIdx.x) % 32;
  for (int task = warp; task < nb * c; task += warps) {
    const int n = task / nb, blk = task % nb;
    const float v = x[n * token_stride + blk * 32 + lane];
    const float d = warp_max(fabsf(v)) / 127.0f;
    const float inv = d == 0.0f ? 0.0f : 1.0f / d;
    m.qx[(n * nb + blk) * 32 + lane] = static_cast<int8_t>(static_cast<int>(roundf(v * inv)));
    if (lane == 0) m.dx[n * nb + blk] = d;
  }
}

// The (row, block) dots of a tile for every token: the weight scale times the input scale, and
// the integer dot of the 32 pairs by dp4a.
__device__ __forceinline__ void tile_dots(int nb, int c, int t, TileSmem m) {
  for (int pr = static_cast<int>(threadIdx.x); pr < t * nb; pr += static_cast<int>(blockDim.x)) {
    const int row = pr / nb, blk = pr % nb;
    const uint8_t* wb = m.w + (row * nb + blk) * 34;
    const float dw = half_bits_to_float(*reinterpret_cast<const uint16_t*>(wb));
    const uint16_t* wq = reinterpret_cast<const uint16_t*>(wb + 2);
    int w4[8];
    for (int i = 0; i < 8; ++i)
      w4[i] = static_cast<int>(static_cast<uint32_t>(wq[2 * i]) | static_cast<uint32_t>(wq[2 * i + 1]) << 16);
    for (int n = 0; n < c; ++n) {
      const int* x4 = reinterpret_cast<const int*>(m.qx + (n * nb + blk) * 32);
      int dot = 0;
      for (int i = 0; i < 8; ++i) dot = __dp4a(w4[i], x4[i], dot);
      m.part[(n * t + row) * nb + blk] = make_float2(dw * m.dx[n * nb + blk], __int_as_float(dot));
    }
  }
}

// The sum over the blocks of one (token, row), in block order.
__device__ __forceinline__ float tile_sum(int nb, int t, int n, int row, TileSmem m) {
  float acc = 0.0f;
  for (int blk = 0; blk < nb; ++blk) {
    const float2 p = m.part[(n * t + row) * nb + blk];
    acc = fmaf(p.x, static_cast<float>(__float_as_int(p.y)), acc);
  }
  return acc;
}

template <class E, int NB>
__global__ void query_kernel(const uint8_t* k_b, const float* q, const float* kv_a, const float* kv_norm, MlaArgs a,
                             const int* positions, int rows, int ring, int t, float* q_rows, uint8_t* cache) {
  const int x = static_cast<int>(blockIdx.x), tid = static_cast<int>(threadIdx.x);
  const int heads = a.heads, qh = a.nope_dims + a.rope_dims, P = a.latent_dims / t;
  if (x >= P * heads) {
    const int n = x - P * heads;
    cache_row<E>(kv_a + static_cast<int64_t>(n) * kCellValues, kv_norm, a, positions[n], ring, cache);
    return;
  }
  const int h = x / P, k = x % P;
  const TileSmem m = tile_smem(NB, rows, t);
  stage_weights(m.w, k_b + (static_cast<int64_t>(h) * a.latent_dims + static_cast<int64_t>(k) * t) * NB * 34,
                t * NB * 34);
  quantize_inputs(q + static_cast<int64_t>(h) * qh, static_cast<int64_t>(heads) * qh, NB, rows, m);
  __syncthreads();
  tile_dots(NB, rows, t, m);
  __syncthreads();
  for (int o = tid; o < rows * t; o += 512) {
    const int n = o / t, row = o % t;
    q_rows[(static_cast<int64_t>(n) * heads + h) * kCellValues + k * t + row] = tile_sum(NB, t, n, row, m);
  }
  if (k == 0) {
    for (int o = tid; o < rows * 32; o += 512) {
      const int n = o / 32, i = o % 32;
      const float* qp = q + (static_cast<int64_t>(n) * heads + h) * qh + a.nope_dims;
      float* qr = q_rows + (static_cast<int64_t>(n) * heads + h) * kCellValues + 512;
      const int p = rotary_position(a.pos_table, a.sections_h, a.sections_w, positions[n], i);
      rotate_pair(qp[2 * i], qp[2 * i + 1], rotary_angle(p, a.rope_theta, i, 64), qr[2 * i], qr[2 * i + 1]);
    }
  }
}

template <int NB>
__global__ void heads_gemv_kernel(const uint8_t* w, const float* x, int head_stride, int token_stride, int heads,
                                  int rows_per_head, int c, int t, float* out) {
  const int tiles = rows_per_head / t;
  const int h = static_cast<int>(blockIdx.x) / tiles, k = static_cast<int>(blockIdx.x) % tiles;
  const int tid = static_cast<int>(threadIdx.x);
  const TileSmem m = tile_smem(NB, c, t);
  stage_weights(m.w, w + (static_cast<int64_t>(h) * rows_per_head + static_cast<int64_t>(k) * t) * NB * 34,
                t * NB * 34);
  quantize_inputs(x + static_cast<int64_t>(h) * head_stride, token_stride, NB, c, m);
  __syncthreads();
  tile_dots(NB, c, t, m);
  __syncthreads();
  if (tid < c * t) {
    const int n = tid / t, row = tid % t;
    out[static_cast<int64_t>(n) * heads * rows_per_head + static_cast<int64_t>(h) * rows_per_head + k * t + row] =
        tile_sum(NB, t, n, row, m);
  }
}

__global__ void head_major_ids_kernel(int* ids, int* offsets, int heads, int tokens) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (i < static_cast<int64_t>(heads) * tokens) ids[i] = static_cast<int>((i % tokens) * heads + i / tokens);
  if (i <= heads) offsets[i] = static_cast<int>(i * tokens);
}

// ---- host side ----

void wait_null(cudaStream_t stream) {
  if (!stream) cudaStreamSynchronize(nullptr);
}

std::atomic<int>* sm_table() {
  static std::atomic<int> table[64];
  static const bool registered = [] {
    for (auto& v : table) v.store(-1);
    return platform::register_device_cache([] {
      for (auto& v : table) v.store(-1);
    });
  }();
  (void)registered;
  return table;
}

// The SM count of the current device (0 when it cannot be read), cached for the first 64.
int current_sm_count() {
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess) {
    cudaGetLastError();
    return 0;
  }
  auto query = [device] {
    int sms = 0;
    if (cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, device) != cudaSuccess) {
      cudaGetLastError();
      return 0;
    }
    return sms;
  };
  if (device < 0 || device >= 64) return query();
  std::atomic<int>& slot = sm_table()[device];
  int v = slot.load();
  if (v < 0) {
    v = query();
    slot.store(v);
  }
  return v;
}

template <class T, int N>
void launch_mma(const float* q, const uint8_t* cache, const RowSpans& spans, int rows, const float* sinks,
                const MlaArgs& args, int ring, float* out, cudaStream_t stream) {
  auto kernel = attend_mma_kernel<T, N>;
  const size_t smem = mma_smem_bytes<N>();
  // Once per card; a refused raise is cleared and the launch reports it.
  if (core::raise_smem_once(kernel, static_cast<int>(smem)) != cudaSuccess) cudaGetLastError();
  kernels::LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>(args.heads / (16 * N)), static_cast<unsigned>(rows));
  shape.block = dim3(256);
  shape.smem = smem;
  shape.stream = stream;
  kernels::launch(shape, kernel, q, cache, spans.start, spans.count, spans.ids, spans.stride, spans.dense, sinks, args,
                  ring, out);
}

uint64_t counter_bytes(int heads) { return (static_cast<uint64_t>(heads / 8) * 32 + 255) / 256 * 256; }

int64_t shared_of_tile(int nb, int c, int64_t t) {
  return round16(nb * c * 4) + (t + 4) * nb * c * 8 + (t * nb * 34 + 15) / 16 * 16;
}

}  // namespace

uint64_t mla_scratch_bytes(int heads, int cells, int rows) {
  const uint64_t blocks = std::max<int64_t>(1, (static_cast<int64_t>(cells) + 63) / 64);
  const uint64_t chunk = static_cast<uint64_t>(std::min(std::max(rows, 0), 8));
  return blocks * chunk * static_cast<uint64_t>(std::max(heads, 0)) * 2056 + counter_bytes(heads);
}

template <class Row>
void mla_attend(const float* q, const void* cache, const RowSpans& spans, int rows, const float* sinks,
                const MlaArgs& args, int ring, int max_cells, void* scratch, float* out, cudaStream_t stream) {
  if (rows <= 0) return;
  const int heads = args.heads;
  if (args.latent_dims != 512 || args.rope_dims != 64 || heads <= 0 || heads % 8 != 0)
    throw std::invalid_argument("mla_attend: a 512 + 64 row and heads in eights");
  const uint8_t* cells = static_cast<const uint8_t*>(cache);
  if constexpr (!std::is_same_v<Row, RowF32>) {
    if (rows > 8 && heads % 16 == 0) {
      using T = typename CellElem<Row>::type;
      if (heads % 32 == 0)
        launch_mma<T, 2>(q, cells, spans, rows, sinks, args, ring, out, stream);
      else
        launch_mma<T, 1>(q, cells, spans, rows, sinks, args, ring, out, stream);
      wait_null(stream);
      return;
    }
  }
  const int64_t blocks64 = std::max<int64_t>(1, (static_cast<int64_t>(max_cells) + 63) / 64);
  if (blocks64 > 128) throw std::invalid_argument("mla_attend: more than 8,192 cells a row");
  const int blocks = static_cast<int>(blocks64);
  const int chunk_rows = std::min(rows, 8);
  unsigned* counters = static_cast<unsigned*>(scratch);
  float* part_ml = reinterpret_cast<float*>(static_cast<uint8_t*>(scratch) + counter_bytes(heads));
  float* part_o = part_ml + static_cast<int64_t>(chunk_rows) * heads * blocks * 2;
  const int sms = current_sm_count();
  for (int m = 0; m < rows; m += 8) {
    const int n = std::min(8, rows - m);
    RowSpans s = spans;
    s.start = spans.start + m;
    s.count = spans.count + m;
    s.dense = spans.dense ? spans.dense + m : nullptr;
    s.ids = spans.ids ? spans.ids + static_cast<int64_t>(m) * spans.stride : nullptr;
    const float* qm = q + static_cast<int64_t>(m) * heads * kCellValues;
    float* om = out + static_cast<int64_t>(m) * heads * 512;
    const bool wide = static_cast<int64_t>(heads / 8) * n * blocks > sms && heads % 16 == 0;
    kernels::LaunchShape shape;
    shape.block = dim3(256);
    shape.stream = stream;
    if (wide) {
      shape.grid = dim3(static_cast<unsigned>(blocks), static_cast<unsigned>(heads / 16), static_cast<unsigned>(n));
      kernels::launch(shape, attend_kernel<Row, 16>, qm, cells, s, ring, sinks, heads, args.scale, blocks, part_ml,
                      part_o, counters, om);
    } else {
      shape.grid = dim3(static_cast<unsigned>(blocks), static_cast<unsigned>(heads / 8), static_cast<unsigned>(n));
      kernels::launch(shape, attend_kernel<Row, 8>, qm, cells, s, ring, sinks, heads, args.scale, blocks, part_ml,
                      part_o, counters, om);
    }
  }
  wait_null(stream);
}

template <class Row>
void mla_prepare(const float* q, const float* q_latent, const float* kv_a, const float* kv_norm, const MlaArgs& args,
                 int start, int rows, int ring, float* q_rows, void* cache, cudaStream_t stream) {
  if (rows <= 0) return;
  kernels::LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>(args.heads + 1), static_cast<unsigned>(rows));
  shape.block = dim3(512);
  shape.stream = stream;
  kernels::launch(shape, prepare_kernel<typename CellElem<Row>::type>, q, q_latent, kv_a, kv_norm, args, start, ring,
                  q_rows, static_cast<uint8_t*>(cache));
  wait_null(stream);
}

template <class Row>
void mla_query(const void* k_b, const float* q, const float* kv_a, const float* kv_norm, const MlaArgs& args,
               const int* positions, int rows, int ring, float* q_rows, void* cache, cudaStream_t stream) {
  if (rows < 1 || rows > 8) throw std::invalid_argument("mla_query: 1 to 8 rows");
  if (args.nope_dims != 192 || reinterpret_cast<uintptr_t>(k_b) % 16 != 0)
    throw std::invalid_argument("mla_query: k_b rows of 192, 16-byte aligned");
  const int t = 1 << heads_tile_log2(args.latent_dims, 6, rows, 13824);
  kernels::LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>(rows + (args.latent_dims / t) * args.heads));
  shape.block = dim3(512);
  shape.smem = static_cast<size_t>(48 * rows * (t + 4) + round16(204 * t) + round16(24 * rows));
  shape.stream = stream;
  kernels::launch(shape, query_kernel<typename CellElem<Row>::type, 6>, static_cast<const uint8_t*>(k_b), q, kv_a,
                  kv_norm, args, positions, rows, ring, t, q_rows, static_cast<uint8_t*>(cache));
  wait_null(stream);
}

int heads_tile_log2(int rows_per_head, int nb, int tokens, int max_weight_bytes) {
  int k = 0;
  while (k < 30) {
    const int64_t t2 = int64_t(1) << (k + 1);
    if (rows_per_head % t2 != 0 || t2 * nb * 34 > max_weight_bytes || shared_of_tile(nb, tokens, t2) > 49152) break;
    ++k;
  }
  const int64_t t = int64_t(1) << k;
  if (t * nb * 34 % 16 != 0) throw std::invalid_argument("hy4flash: a heads product tile is not a multiple of 16 bytes");
  if (shared_of_tile(nb, tokens, t) > 49152)
    throw std::invalid_argument("hy4flash: a heads product tile needs too much shared memory");
  return k;
}

void q8_0_heads_gemv(const void* w, const float* x, int head_stride, int token_stride, int heads, int rows_per_head,
                     int cols, int tokens, float* out, cudaStream_t stream) {
  if (heads <= 0 || rows_per_head <= 0 || tokens <= 0) return;
  if ((cols != 512 && cols != 192) || reinterpret_cast<uintptr_t>(w) % 16 != 0)
    throw std::invalid_argument("q8_0_heads_gemv: rows of 512 or 192, 16-byte aligned");
  const int nb = cols / 32;
  // Both chunk sizes' tiles are chosen before the first launch, so that a refusal launches nothing.
  const int full_t = tokens >= 8 ? 1 << heads_tile_log2(rows_per_head, nb, 8, 9216) : 0;
  const int tail = tokens % 8;
  const int tail_t = tail ? 1 << heads_tile_log2(rows_per_head, nb, tail, 9216) : 0;
  const uint8_t* wb = static_cast<const uint8_t*>(w);
  for (int m = 0; m < tokens; m += 8) {
    const int c = std::min(8, tokens - m);
    const int t = c == 8 ? full_t : tail_t;
    kernels::LaunchShape shape;
    shape.grid = dim3(static_cast<unsigned>(heads * (rows_per_head / t)));
    shape.block = dim3(256);
    shape.smem = static_cast<size_t>(shared_of_tile(nb, c, t));
    shape.stream = stream;
    const float* xm = x + static_cast<int64_t>(m) * token_stride;
    float* om = out + static_cast<int64_t>(m) * heads * rows_per_head;
    if (nb == 16)
      kernels::launch(shape, heads_gemv_kernel<16>, wb, xm, head_stride, token_stride, heads, rows_per_head, c, t, om);
    else
      kernels::launch(shape, heads_gemv_kernel<6>, wb, xm, head_stride, token_stride, heads, rows_per_head, c, t, om);
  }
  wait_null(stream);
}

void head_major_ids(int* ids, int* offsets, int heads, int tokens, cudaStream_t stream) {
  if (heads <= 0 || tokens < 0) return;
  const int64_t n = std::max<int64_t>(static_cast<int64_t>(heads) * tokens, heads + 1);
  kernels::LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>((n + 255) / 256));
  shape.block = dim3(256);
  shape.stream = stream;
  kernels::launch(shape, head_major_ids_kernel, ids, offsets, heads, tokens);
  wait_null(stream);
}

#define HY4_MLA_INSTANCES(ROW)                                                                                     \
  template void mla_attend<ROW>(const float*, const void*, const RowSpans&, int, const float*, const MlaArgs&, int, \
                                int, void*, float*, cudaStream_t);                                                 \
  template void mla_prepare<ROW>(const float*, const float*, const float*, const float*, const MlaArgs&, int, int,  \
                                 int, float*, void*, cudaStream_t);                                                \
  template void mla_query<ROW>(const void*, const float*, const float*, const float*, const MlaArgs&, const int*,   \
                               int, int, float*, void*, cudaStream_t);
HY4_MLA_INSTANCES(RowF32)
HY4_MLA_INSTANCES(RowF16)
HY4_MLA_INSTANCES(RowFp8)
#undef HY4_MLA_INSTANCES

}  // namespace trevik::models::hy4flash
