// The EXL3 experts' kernels: the tile code, the per-entry kernels, the row products and the
// expander, with the tables of their builds.
#include <trevik/kernels/async_copy.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/mma.h>
#include <trevik/kernels/pdl.h>
#include <trevik/kernels/shared_memory.h>

#include <cmath>

#include "kernels/experts/exl3_builds/exl3_builds.h"
#include "kernels/experts/exl3_kernels.h"
#include "kernels/experts/q8_1_rows.h"

namespace trevik::kernels::exl3_build {
namespace {

// ---- the tile code ---------------------------------------------------------------------------

__device__ __forceinline__ __half exl3_codebook(uint32_t state) {
  const uint32_t h = state * 0x83DCD12Du;
  const uint32_t s = (h & 255u) + ((h >> 8) & 255u) + ((h >> 16) & 255u) + (h >> 24);
  return __hfma(__ushort_as_half(static_cast<unsigned short>(0x6400u + s)), __ushort_as_half(0x1EEE),
                __ushort_as_half(0xC931));
}

// The eight values of lane `lane` of a tile: values 8 lane .. 8 lane + 7 of the stream, which
// sit at the lane's A-fragment positions of an m16n8k16 product.
template <int T>
__device__ __forceinline__ void decode_lane(const uint8_t* tile, unsigned lane, __half (&v)[8]) {
  const uint32_t* w = reinterpret_cast<const uint32_t*>(tile);
  constexpr int words = 4 * T;
  for (int j = 0; j < 8; ++j) {
    const int p = 8 * static_cast<int>(lane) + j;
    const int end = T * (p + 1) / 2;  // one past the state's last stream bit
    const int wi = (end - 1) / 32;
    const uint64_t pair = (static_cast<uint64_t>(w[(wi - 1 + words) % words]) << 32) | w[wi];
    v[j] = exl3_codebook(static_cast<uint32_t>(pair >> (32 * (wi + 1) - end)) & 0xffffu);
  }
}

// Tile row and column of value j of lane `lane`.
__device__ __forceinline__ int tile_row(unsigned lane, int j) {
  return static_cast<int>(lane / 4) + 8 * (j / 4);
}
__device__ __forceinline__ int tile_col(unsigned lane, int j) {
  return 2 * static_cast<int>(lane % 4) + 8 * ((j / 2) % 2) + (j % 2);
}

__device__ __forceinline__ unsigned pack2(__half lo, __half hi) {
  return static_cast<unsigned>(__half_as_ushort(lo)) | (static_cast<unsigned>(__half_as_ushort(hi)) << 16);
}

template <int T>
__global__ void exl3_decode_kernel(const uint8_t* tiles, int count, __half* out) {
  const unsigned lane = threadIdx.x % 32;
  for (int t = blockIdx.x * (blockDim.x / 32) + threadIdx.x / 32; t < count;
       t += gridDim.x * (blockDim.x / 32)) {
    __half v[8];
    decode_lane<T>(tiles + static_cast<int64_t>(t) * 16 * T, lane, v);
    for (int j = 0; j < 8; ++j) out[t * 256 + tile_row(lane, j) * 16 + tile_col(lane, j)] = v[j];
  }
}

// ---- per-entry kernels -----------------------------------------------------------------------

// The group of entry e, or -1 when e lies outside group_starts[0] .. group_starts[count].
__device__ __forceinline__ int find_group(const int32_t* starts, const int32_t* group_count, int e) {
  const int count = __ldg(group_count);
  if (count < 1 || e < __ldg(starts) || e >= __ldg(starts + count)) return -1;
  int lo = 0, hi = count - 1;
  while (lo < hi) {
    const int mid = (lo + hi + 1) / 2;
    if (__ldg(starts + mid) > e)
      hi = mid - 1;
    else
      lo = mid;
  }
  return lo;
}

// The six fp16 scale vectors at the tail of group g's blob.
__device__ __forceinline__ const __half* blob_tail(const uint64_t* expert_blobs, int g,
                                                   uint64_t tail_offset) {
  return reinterpret_cast<const __half*>(reinterpret_cast<const uint8_t*>(expert_blobs[g]) + tail_offset);
}

// The normalised 128-point Walsh-Hadamard transform of the block's 128 values (thread t holds
// value t).
__device__ __forceinline__ float rotate128(float v, float* buf) {
  const unsigned t = threadIdx.x;
  buf[t] = v;
  __syncthreads();
  for (unsigned h = 1; h < 128; h <<= 1) {
    const float r = (t & h) ? buf[t - h] - buf[t] : buf[t] + buf[t + h];
    __syncthreads();
    buf[t] = r;
    __syncthreads();
  }
  return buf[t] * __int_as_float(0x3DB504F3);
}

__device__ __forceinline__ float max_nan(float a, float b) {
  return (a > b || a != a) ? a : b;
}

// Stores the block's 128 values as chunk c of activation row `row` (width k) in planes.
__device__ __forceinline__ void to_planes(float v, const ActRef& act, int64_t row, int64_t k, int64_t c,
                                          float* red) {
  const unsigned t = threadIdx.x;
  float m = fabsf(v);
  for (int d = 16; d > 0; d >>= 1) m = max_nan(m, __shfl_xor_sync(0xffffffffu, m, d));
  if (t % 32 == 0) red[t / 32] = m;
  __syncthreads();
  m = max_nan(max_nan(red[0], red[1]), max_nan(red[2], red[3]));
  __syncthreads();
  float factor = 0.0f, word = 0.0f;
  if (m >= 0x1p-100f) {  // false for NaN
    const int e = static_cast<int>((__float_as_uint(m) >> 23) & 255u);
    factor = __int_as_float((140 - e + 127) << 23);
    word = __int_as_float((e - 140 + 127) << 23);
  }
  const float u = v * factor;
  const __half hi = __float2half_rn(u);
  const __half lo = __float2half_rn(u - __half2float(hi));
  const unsigned i = t % 16;
  const unsigned pos = (i & 1u) | (((i >> 3) & 1u) << 1) | (((i >> 1) & 1u) << 2) | (((i >> 2) & 1u) << 3);
  const int64_t at = row * k + 128 * c + (t & ~15u) + pos;
  act.hi[at] = hi;
  act.lo[at] = lo;
  if (t == 0) act.scale[row * (k / 128) + c] = word;
}

__global__ void __launch_bounds__(128)
    exl3_in_kernel(const uint64_t* expert_blobs, const int32_t* group_starts, const int32_t* group_count,
                   const int32_t* input_rows, const float* x, ActRef gu_act, uint64_t tail_offset,
                   int32_t n_embd, int32_t n_ff, int32_t entries) {
  launch_dependents();
  __shared__ float buf[128];
  __shared__ float red[4];
  const int e = static_cast<int>(blockIdx.y);
  const int g = find_group(group_starts, group_count, e);
  if (g < 0) return;
  const int chunks = n_embd / 128;
  const int h = static_cast<int>(blockIdx.x) / chunks, c = static_cast<int>(blockIdx.x) % chunks;
  const __half* tail = blob_tail(expert_blobs, g, tail_offset);
  const __half* in_scale = tail + (h == 0 ? 0 : n_embd + n_ff);
  const int k = 128 * c + static_cast<int>(threadIdx.x);
  const float v = x[static_cast<int64_t>(__ldg(input_rows + e)) * n_embd + k] * __half2float(in_scale[k]);
  to_planes(rotate128(v, buf), gu_act, static_cast<int64_t>(h) * entries + e, n_embd, c, red);
}

__global__ void __launch_bounds__(128)
    exl3_mid_kernel(const uint64_t* expert_blobs, const int32_t* group_starts, const int32_t* group_count,
                    const float* gu_out, ActRef down_act, uint64_t tail_offset, int32_t n_embd, int32_t n_ff,
                    int32_t entries) {
  launch_dependents();
  __shared__ float buf[128];
  __shared__ float red[4];
  const int e = static_cast<int>(blockIdx.y);
  const int g = find_group(group_starts, group_count, e);
  if (g < 0) return;
  grid_dependency_wait();
  const __half* tail = blob_tail(expert_blobs, g, tail_offset);
  const int c = static_cast<int>(blockIdx.x), f = 128 * c + static_cast<int>(threadIdx.x);
  const int64_t E = n_embd, F = n_ff;
  const float gate = rotate128(gu_out[e * F + f], buf) * __half2float(tail[E + f]);
  const float up = rotate128(gu_out[(entries + e) * F + f], buf) * __half2float(tail[2 * E + F + f]);
  const float h = up * gate / (1.0f + expf(-gate));
  // The down matrix's input scale comes before its rotation, as the input's does.
  const float v = rotate128(h * __half2float(tail[2 * (E + F) + f]), buf);
  to_planes(v, down_act, e, F, c, red);
}

__global__ void __launch_bounds__(128)
    exl3_out_kernel(const uint64_t* expert_blobs, const int32_t* group_starts, const int32_t* group_count,
                    const int32_t* entry_rows, const float* down_out, float* y, uint64_t tail_offset,
                    int32_t n_embd, int32_t n_ff) {
  __shared__ float buf[128];
  const int e = static_cast<int>(blockIdx.y);
  const int g = find_group(group_starts, group_count, e);
  if (g < 0) return;
  grid_dependency_wait();
  const __half* tail = blob_tail(expert_blobs, g, tail_offset);
  const int k = 128 * static_cast<int>(blockIdx.x) + static_cast<int>(threadIdx.x);
  const int64_t E = n_embd, F = n_ff;
  const float v = rotate128(down_out[e * E + k], buf) * __half2float(tail[2 * (E + F) + F + k]);
  y[static_cast<int64_t>(__ldg(entry_rows + e)) * E + k] = v;
}

// ---- products ------------------------------------------------------------------------------


// The B fragment of lane `lane` for 16-value group kt of an activation plane row.
__device__ __forceinline__ void b_fragment(const __half* plane, int64_t row, int64_t k, int kt, unsigned lane,
                                           unsigned (&b)[2]) {
  const uint2 w = *reinterpret_cast<const uint2*>(plane + row * k + 16 * kt + 4 * (lane % 4));
  b[0] = w.x;
  b[1] = w.y;
}

template <int T, int W>
__global__ void __launch_bounds__(32 * W) exl3_rows_kernel(RowsArgs a) {
  __shared__ float red[W * 128];
  const int strips = a.n / 16;
  const int m = static_cast<int>(blockIdx.x) / strips, nt = static_cast<int>(blockIdx.x) % strips;
  const int32_t count = __ldg(a.group_count);
  launch_dependents();
  // The 16-output strip of the first group's matrix into L2 before the wait, in 128-byte lines.
  if (static_cast<int32_t>(blockIdx.y) < count) {
    const uint8_t* strip0 = reinterpret_cast<const uint8_t*>(a.expert_blobs[blockIdx.y]) + a.base_offset +
                            static_cast<uint64_t>(m) * a.matrix_stride +
                            static_cast<int64_t>(nt) * (a.k / 16) * 16 * T;
    const int64_t lines = (static_cast<int64_t>(a.k) * T + 127) / 128;  // (k / 16) tiles of 16 T bytes
    for (int64_t i = threadIdx.x; i < lines; i += blockDim.x) prefetch_l2(strip0 + 128 * i);
  }
  grid_dependency_wait();
  const unsigned lane = threadIdx.x % 32, warp = threadIdx.x / 32;
  const int chunks = a.k / 128;
  const int c_begin = chunks * static_cast<int>(warp) / W, c_end = chunks * (static_cast<int>(warp) + 1) / W;
  const int64_t tiles_k = a.k / 16;
  const unsigned t4 = lane % 4;
  for (int32_t g = blockIdx.y; g < count; g += gridDim.y) {
    const int32_t first = __ldg(a.group_starts + g), end = __ldg(a.group_starts + g + 1);
    const uint8_t* strip = reinterpret_cast<const uint8_t*>(a.expert_blobs[g]) + a.base_offset +
                           static_cast<uint64_t>(m) * a.matrix_stride + nt * tiles_k * 16 * T;
    for (int32_t e0 = first; e0 < end; e0 += 8) {
      const int r = end - e0 < 8 ? end - e0 : 8;
      float s_hi[4] = {0, 0, 0, 0}, s_lo[4] = {0, 0, 0, 0};
      const int64_t row0 = static_cast<int64_t>(m) * a.entries + e0;
      for (int c = c_begin; c < c_end; ++c) {
        if (r <= 4) {
          // Columns 0-3: the hi planes of entries e0 .. e0 + 3, columns 4-7 their lo planes.
          const int slot = static_cast<int>(lane / 4) % 4;
          const __half* plane = lane / 4 < 4 ? a.act.hi : a.act.lo;
          const int64_t row = row0 + (slot < r ? slot : r - 1);
          float acc[4] = {0, 0, 0, 0};
          for (int kt = 8 * c; kt < 8 * c + 8; ++kt) {
            __half v[8];
            decode_lane<T>(strip + kt * 16 * T, lane, v);
            const unsigned af[4] = {pack2(v[0], v[1]), pack2(v[4], v[5]), pack2(v[2], v[3]),
                                    pack2(v[6], v[7])};
            unsigned bf[2];
            b_fragment(plane, row, a.k, kt, lane, bf);
            mma_m16n8k16_f16_f32(acc, af, bf, acc);
          }
          for (int i = 0; i < 4; ++i) {
            const int col = static_cast<int>(2 * t4) + (i & 1), ent = col % 4 < r ? col % 4 : r - 1;
            s_hi[i] = __fmaf_rn(acc[i], a.act.scale[(row0 + ent) * chunks + c], s_hi[i]);
          }
        } else {
          const int slot = static_cast<int>(lane / 4);
          const int64_t row = row0 + (slot < r ? slot : r - 1);
          float acc_hi[4] = {0, 0, 0, 0}, acc_lo[4] = {0, 0, 0, 0};
          for (int kt = 8 * c; kt < 8 * c + 8; ++kt) {
            __half v[8];
            decode_lane<T>(strip + kt * 16 * T, lane, v);
            const unsigned af[4] = {pack2(v[0], v[1]), pack2(v[4], v[5]), pack2(v[2], v[3]),
                                    pack2(v[6], v[7])};
            unsigned bh[2], bl[2];
            b_fragment(a.act.hi, row, a.k, kt, lane, bh);
            b_fragment(a.act.lo, row, a.k, kt, lane, bl);
            mma_m16n8k16_f16_f32(acc_hi, af, bh, acc_hi);
            mma_m16n8k16_f16_f32(acc_lo, af, bl, acc_lo);
          }
          for (int i = 0; i < 4; ++i) {
            const int col = static_cast<int>(2 * t4) + (i & 1), ent = col < r ? col : r - 1;
            const float sc = a.act.scale[(row0 + ent) * chunks + c];
            s_hi[i] = __fmaf_rn(acc_hi[i], sc, s_hi[i]);
            s_lo[i] = __fmaf_rn(acc_lo[i], sc, s_lo[i]);
          }
        }
      }
      // Partial sums of the warp: entry j's output row at red[warp][16 j + row].
      for (int i = 0; i < 4; ++i) {
        const int out_row = static_cast<int>(lane / 4) + 8 * (i / 2);
        if (r <= 4) {
          const float total = s_hi[i] + __shfl_xor_sync(0xffffffffu, s_hi[i], 2);
          const int j = static_cast<int>(2 * t4) + (i & 1);
          if (t4 < 2 && j < r) red[warp * 128 + j * 16 + out_row] = total;
        } else {
          const int j = static_cast<int>(2 * t4) + (i & 1);
          if (j < r) red[warp * 128 + j * 16 + out_row] = s_hi[i] + s_lo[i];
        }
      }
      __syncthreads();
      if (static_cast<int>(threadIdx.x) < 16 * r) {
        float s = red[threadIdx.x];
        for (int w = 1; w < W; ++w) s += red[w * 128 + threadIdx.x];
        a.out[(row0 + threadIdx.x / 16) * a.n + 16 * nt + threadIdx.x % 16] = s;
      }
      __syncthreads();
    }
  }
}

// ---- the expander ----------------------------------------------------------------------------

template <int T>
__global__ void __launch_bounds__(512) exl3_dequant_kernel(DqArgs args) {
  int idx = args.count - 1;
  for (int i = 0; i < args.count; ++i) {
    if (static_cast<int>(blockIdx.x) < args.entries[i].first_block + args.entries[i].blocks_total) {
      idx = i;
      break;
    }
  }
  const DqEntry& d = args.entries[idx];
  const int b = static_cast<int>(blockIdx.x) - d.first_block;
  const int bn = b / d.blocks_k, bk = b % d.blocks_k;
  float* s = dynamic_smem<float>();
  const unsigned lane = threadIdx.x % 32, warp = threadIdx.x / 32;
  const int tiles_k = d.k / 16;
  for (int i = 0; i < 4; ++i) {
    const int kt = 8 * bk + static_cast<int>(warp % 8), nt = 8 * bn + static_cast<int>(warp / 8) + 2 * i;
    __half v[8];
    decode_lane<T>(d.src + (static_cast<int64_t>(nt) * tiles_k + kt) * 16 * T, lane, v);
    const int r0 = 16 * (static_cast<int>(warp / 8) + 2 * i), c0 = 16 * static_cast<int>(warp % 8);
    for (int j = 0; j < 8; ++j)
      s[(r0 + tile_row(lane, j)) * 129 + c0 + tile_col(lane, j)] = __half2float(v[j]);
  }
  __syncthreads();
  // Along k, then along n: in each pair the lower index takes a + b, the upper a - b.
  for (int along_n = 0; along_n < 2; ++along_n) {
    for (int h = 1; h < 128; h <<= 1) {
      for (int p = static_cast<int>(threadIdx.x); p < 128 * 64; p += 512) {
        const int line = p / 64, i = p % 64, lo = i / h * 2 * h + i % h;
        float* x = along_n ? s + lo * 129 + line : s + line * 129 + lo;
        const int stride = along_n ? h * 129 : h;
        const float va = x[0], vb = x[stride];
        x[0] = va + vb;
        x[stride] = va - vb;
      }
      __syncthreads();
    }
  }
  for (int p = static_cast<int>(threadIdx.x); p < 128 * 128; p += 512) {
    const int nl = p / 128, kl = p % 128, n = 128 * bn + nl, k = 128 * bk + kl;
    const float v =
        __half2float(d.out_scale[n]) * (__half2float(d.in_scale[k]) * (s[nl * 129 + kl] * 0x1p-7f));
    d.dst[(static_cast<int64_t>(n) * d.row_stride + d.row_offset) * d.k + k] = __float2half_rn(v);
  }
}

template <int... Ts>
struct Instances {
  static RowsKernel rows(int t, int w) {
    RowsKernel k = nullptr;
    ((t == Ts ? (k = w == 5 ? exl3_rows_kernel<Ts, 5> : exl3_rows_kernel<Ts, 8>) : k), ...);
    return k;
  }
  static DequantKernel dequant(int t) {
    DequantKernel k = nullptr;
    ((t == Ts ? (k = exl3_dequant_kernel<Ts>) : k), ...);
    return k;
  }
  static DecodeKernel decode(int t) {
    DecodeKernel k = nullptr;
    ((t == Ts ? (k = exl3_decode_kernel<Ts>) : k), ...);
    return k;
  }
};
using AllInstances = Instances<2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16>;

__global__ void exl3_copy_kernel(const float* src, float* dst, int64_t count) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i < count) dst[i] = src[i];
}

}  // namespace

RowsKernel rows(int t, int w) {
  return AllInstances::rows(t, w);
}

DequantKernel dequant(int t) {
  return AllInstances::dequant(t);
}

DecodeKernel decode(int t) {
  return AllInstances::decode(t);
}

const EntryKernels& entry_kernels() {
  static const EntryKernels k{exl3_in_kernel, exl3_mid_kernel, exl3_out_kernel, exl3_copy_kernel};
  return k;
}

}  // namespace trevik::kernels::exl3_build
