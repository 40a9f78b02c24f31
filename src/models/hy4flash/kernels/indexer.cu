// The sparse-attention indexer: key pooling, query rotation, block scores (plain and tensor-core)
// and the radix top-k selection of blocks.
#include <cuda_fp16.h>
#include <trevik/kernels/fast_math.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/mma.h>
#include <trevik/kernels/shared_memory.h>

#include <stdexcept>

#include "models/hy4flash/kernels/indexer.h"
#include "models/hy4flash/kernels/rope_rule.h"

namespace trevik::models::hy4flash {
namespace {

constexpr float kLog2e = 1.4426950408889634f;

__device__ __forceinline__ float warp_sum(float v) {
  for (int o = 16; o > 0; o >>= 1) v += __shfl_xor_sync(0xffffffffu, v, o);
  return v;
}

__device__ __forceinline__ float half_bits_to_float(uint16_t h) { return __half2float(__ushort_as_half(h)); }
__device__ __forceinline__ uint16_t float_to_half_bits(float f) { return __half_as_ushort(__float2half_rn(f)); }

__global__ void pool_kernel(const float* values, const float* gates, const float* ape, const float* norm,
                            IndexerArgs a, int ring, int start, uint16_t* keys) {
  __shared__ float row[128];
  __shared__ float red[4];
  const int d = static_cast<int>(threadIdx.x);
  const int f = a.pool * static_cast<int>(blockIdx.x) + start;
  const int s = f % ring;
  float g[8];
  float m = -__builtin_huge_valf();
  for (int j = 0; j < a.pool; ++j) {
    g[j] = gates[static_cast<int64_t>(s + j) * 128 + d] + ape[j * 128 + d];
    m = fmaxf(m, g[j]);
  }
  float sum = 0.0f;
  for (int j = 0; j < a.pool; ++j) {
    g[j] = kernels::fast_exp2((g[j] - m) * kLog2e);
    sum += g[j];
  }
  float v = 0.0f;
  for (int j = 0; j < a.pool; ++j) v += (g[j] / sum) * values[static_cast<int64_t>(s + j) * 128 + d];
  const float ss = warp_sum(v * v);
  if (d % 32 == 0) red[d / 32] = ss;
  __syncthreads();
  const float total = ((red[0] + red[1]) + red[2]) + red[3];
  row[d] = v * kernels::fast_rsqrt(total / 128.0f + a.norm_eps) * norm[d];
  __syncthreads();
  if (d < a.rope_dims / 2) {
    const int e = 128 - a.rope_dims + 2 * d;
    const int p = rotary_position(a.pos_table, a.sections_h, a.sections_w, f, d);
    float x, y;
    rotate_pair(row[e], row[e + 1], rotary_angle(p, a.rope_theta, d, a.rope_dims), x, y);
    row[e] = x;
    row[e + 1] = y;
  }
  __syncthreads();
  keys[static_cast<int64_t>(f / a.pool) * 128 + d] = float_to_half_bits(row[d]);
}

__global__ void rope_heads_kernel(float* q, IndexerArgs a, int start) {
  const int h = static_cast<int>(blockIdx.x), j = static_cast<int>(blockIdx.y);
  float* head = q + (static_cast<int64_t>(j) * a.heads + h) * a.dim;
  for (int i = static_cast<int>(threadIdx.x); i < a.rope_dims / 2; i += 32) {
    const int e = a.dim - a.rope_dims + 2 * i;
    const int p = rotary_position(a.pos_table, a.sections_h, a.sections_w, start + j, i);
    float x, y;
    rotate_pair(head[e], head[e + 1], rotary_angle(p, a.rope_theta, i, a.rope_dims), x, y);
    head[e] = x;
    head[e + 1] = y;
  }
}

__global__ void scores_kernel(const float* q, const float* weights, const uint16_t* keys, const int* meta,
                              IndexerArgs a, float* scores, int score_stride) {
  const int x = static_cast<int>(blockIdx.x), t = static_cast<int>(blockIdx.y), tid = static_cast<int>(threadIdx.x);
  const int n = meta[3 * t];
  if (128 * x >= n) return;
  const int heads = a.heads, dim = a.dim;
  float* qs = kernels::dynamic_smem<float>();
  float* ws = qs + heads * dim;
  for (int i = tid; i < heads * dim; i += 128) qs[i] = q[static_cast<int64_t>(t) * heads * dim + i];
  for (int i = tid; i < heads; i += 128) ws[i] = weights[static_cast<int64_t>(t) * heads + i];
  __syncthreads();
  const int b = 128 * x + tid;
  if (b >= n) return;
  const uint16_t* key = keys + static_cast<int64_t>(b) * dim;
  float score = 0.0f;
  for (int h = 0; h < heads; ++h) {
    float dot = 0.0f;
    for (int d = 0; d < dim; ++d) dot = fmaf(qs[h * dim + d], half_bits_to_float(key[d]), dot);
    score = fmaf(ws[h], fmaxf(dot, 0.0f), score);
  }
  scores[static_cast<int64_t>(t) * score_stride + b] = score;
}

// 16 heads of 128: each warp scores 128 keys as 16 tiles of 8 with m16n8k16 products.
__global__ void scores_mma_kernel(const float* q, const float* weights, const uint16_t* keys, const int* meta,
                                  float* scores, int score_stride) {
  __shared__ uint16_t qs[16 * 128];
  __shared__ float ws[16];
  const int x = static_cast<int>(blockIdx.x), t = static_cast<int>(blockIdx.y), tid = static_cast<int>(threadIdx.x);
  const int n = meta[3 * t];
  if (512 * x >= n) return;
  for (int i = tid; i < 16 * 128; i += 128) qs[i] = float_to_half_bits(q[static_cast<int64_t>(t) * 16 * 128 + i]);
  if (tid < 16) ws[tid] = weights[static_cast<int64_t>(t) * 16 + tid];
  __syncthreads();
  const int warp = tid / 32, lane = tid % 32, g = lane / 4, t4 = lane % 4;
  const float w_lo = ws[g], w_hi = ws[g + 8];
  for (int tile = 0; tile < 16; ++tile) {
    const int n0 = 512 * x + 128 * warp + 8 * tile;
    if (n0 >= n) break;
    const int kb = n0 + g;  // the key this lane supplies to the B fragment
    const uint32_t* key = reinterpret_cast<const uint32_t*>(keys + static_cast<int64_t>(kb < n ? kb : n0) * 128);
    float c[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int k0 = 0; k0 < 128; k0 += 16) {
      const int col = k0 + 2 * t4;
      const unsigned af[4] = {
          *reinterpret_cast<const unsigned*>(qs + g * 128 + col),
          *reinterpret_cast<const unsigned*>(qs + (g + 8) * 128 + col),
          *reinterpret_cast<const unsigned*>(qs + g * 128 + col + 8),
          *reinterpret_cast<const unsigned*>(qs + (g + 8) * 128 + col + 8)};
      const unsigned bf[2] = {kb < n ? key[col / 2] : 0u, kb < n ? key[col / 2 + 4] : 0u};
      kernels::mma_m16n8k16_f16_f32(c, af, bf, c);
    }
    // Lane (g, t4) holds heads g and g + 8 of keys n0 + 2 t4 and n0 + 2 t4 + 1.
    float s0 = w_lo * fmaxf(c[0], 0.0f) + w_hi * fmaxf(c[2], 0.0f);
    float s1 = w_lo * fmaxf(c[1], 0.0f) + w_hi * fmaxf(c[3], 0.0f);
    for (int o = 4; o < 32; o <<= 1) {
      s0 += __shfl_xor_sync(0xffffffffu, s0, o);
      s1 += __shfl_xor_sync(0xffffffffu, s1, o);
    }
    if (g == 0) {
      float* out = scores + static_cast<int64_t>(t) * score_stride;
      if (n0 + 2 * t4 < n) out[n0 + 2 * t4] = s0;
      if (n0 + 2 * t4 + 1 < n) out[n0 + 2 * t4 + 1] = s1;
    }
  }
}

// Order-preserving key of a float: larger keys for larger scores, -0.0 below +0.0.
__device__ __forceinline__ uint32_t order_key(float f) {
  const uint32_t u = __float_as_uint(f);
  return u & 0x80000000u ? ~u : u | 0x80000000u;
}

__global__ void select_kernel(const float* scores, int score_stride, const int* meta, int k, int B, int* cells,
                              int out_stride) {
  __shared__ unsigned hist[2048];
  __shared__ uint32_t sh_prefix, sh_mask;
  __shared__ int sh_rem, sh_need;
  __shared__ int sh_count[1024], sh_eq[1024];
  const int t = static_cast<int>(blockIdx.x), tid = static_cast<int>(threadIdx.x), lane = tid % 32;
  const int n = meta[3 * t], base = meta[3 * t + 1], tail = meta[3 * t + 2];
  if (n <= k) return;
  int* out = cells + static_cast<int64_t>(t) * out_stride;
  const float* sc = scores + static_cast<int64_t>(t) * score_stride;
  if (k > 0) {
    if (tid == 0) {
      sh_prefix = 0;
      sh_mask = 0;
      sh_rem = k;
    }
    const int shifts[3] = {21, 10, 0}, widths[3] = {11, 11, 10};
    for (int pass = 0; pass < 3; ++pass) {
      const int shift = shifts[pass], bins = 1 << widths[pass];
      for (int i = tid; i < 2048; i += 1024) hist[i] = 0;
      __syncthreads();
      const uint32_t prefix = sh_prefix, mask = sh_mask;
      for (int i0 = 0; i0 < n; i0 += 1024) {
        const int i = i0 + tid;
        int bin = -1;
        if (i < n) {
          const uint32_t key = order_key(sc[i]);
          if ((key & mask) == prefix) bin = static_cast<int>((key >> shift) & static_cast<uint32_t>(bins - 1));
        }
        const unsigned same = __match_any_sync(0xffffffffu, bin);
        if (bin >= 0 && lane == __ffs(same) - 1) atomicAdd(&hist[bin], static_cast<unsigned>(__popc(same)));
      }
      __syncthreads();
      if (tid == 0) {
        int acc = 0, bin = bins - 1;
        for (; bin > 0; --bin) {
          if (acc + static_cast<int>(hist[bin]) >= sh_rem) break;
          acc += static_cast<int>(hist[bin]);
        }
        sh_rem -= acc;
        sh_prefix |= static_cast<uint32_t>(bin) << shift;
        sh_mask |= static_cast<uint32_t>(bins - 1) << shift;
      }
      __syncthreads();
    }
    const uint32_t T = sh_prefix;
    const int per = (n + 1023) / 1024;
    const int lo = min(n, tid * per), hi = min(n, lo + per);
    int gt = 0, eq = 0;
    for (int i = lo; i < hi; ++i) {
      const uint32_t key = order_key(sc[i]);
      gt += key > T;
      eq += key == T;
    }
    sh_count[tid] = gt;
    sh_eq[tid] = eq;
    __syncthreads();
    if (tid == 0) {
      int sg = 0, se = 0;
      for (int i = 0; i < 1024; ++i) {
        const int g = sh_count[i], e = sh_eq[i];
        sh_count[i] = sg;
        sh_eq[i] = se;
        sg += g;
        se += e;
      }
      sh_need = k - sg;
    }
    __syncthreads();
    const int need = sh_need;
    int eq_seen = sh_eq[tid];
    int slot = sh_count[tid] + min(eq_seen, need);
    for (int i = lo; i < hi; ++i) {
      const uint32_t key = order_key(sc[i]);
      bool take = key > T;
      if (key == T && eq_seen < need) {
        take = true;
        ++eq_seen;
      }
      if (!take) continue;
      for (int j = 0; j < B; ++j) out[static_cast<int64_t>(slot) * B + j] = i * B + j;
      ++slot;
    }
  }
  const int64_t first = k > 0 ? static_cast<int64_t>(k) * B : 0;
  for (int i = tid; i < tail; i += 1024) out[first + i] = base + i;
}

kernels::LaunchShape shape_of(dim3 grid, dim3 block, size_t smem, cudaStream_t stream) {
  kernels::LaunchShape s;
  s.grid = grid;
  s.block = block;
  s.smem = smem;
  s.stream = stream;
  return s;
}

void wait_null(cudaStream_t stream) {
  if (!stream) cudaStreamSynchronize(nullptr);
}

}  // namespace

void idx_pool(const float* values, const float* gates, const float* ape, const float* norm, const IndexerArgs& args,
              int ring, int start, int groups, uint16_t* keys, cudaStream_t stream) {
  // A pool below 1, a ring of no rows or a negative start would divide by zero or read before
  // the ring: refused with the rest of the geometry.
  if (args.dim != 128 || args.pool < 1 || args.pool > 8 || ring <= 0 || ring % args.pool != 0 || start < 0 ||
      start % args.pool != 0 || args.rope_dims < 0 || args.rope_dims > 128 || args.rope_dims % 2 != 0)
    throw std::invalid_argument("idx_pool: geometry");
  if (groups <= 0) return;
  kernels::launch(shape_of(dim3(static_cast<unsigned>(groups)), dim3(128), 0, stream), pool_kernel, values, gates, ape,
                  norm, args, ring, start, keys);
  wait_null(stream);
}

void idx_rope_heads(float* q, const IndexerArgs& args, int start, int tokens, cudaStream_t stream) {
  if (args.heads <= 0 || tokens <= 0) return;
  kernels::launch(shape_of(dim3(static_cast<unsigned>(args.heads), static_cast<unsigned>(tokens)), dim3(32), 0, stream),
                  rope_heads_kernel, q, args, start);
  wait_null(stream);
}

void idx_score_blocks(const float* q, const float* weights, const uint16_t* keys, const int* meta, int max_blocks,
                      int tokens, const IndexerArgs& args, float* scores, int score_stride, cudaStream_t stream) {
  if (max_blocks <= 0 || tokens <= 0) return;
  if (args.heads == 16 && args.dim == 128) {
    kernels::launch(shape_of(dim3(static_cast<unsigned>((max_blocks + 511) / 512), static_cast<unsigned>(tokens)),
                             dim3(128), 0, stream),
                    scores_mma_kernel, q, weights, keys, meta, scores, score_stride);
  } else {
    const size_t smem = static_cast<size_t>(args.heads) * (args.dim + 1) * 4;
    kernels::launch(shape_of(dim3(static_cast<unsigned>((max_blocks + 127) / 128), static_cast<unsigned>(tokens)),
                             dim3(128), smem, stream),
                    scores_kernel, q, weights, keys, meta, args, scores, score_stride);
  }
  wait_null(stream);
}

void idx_pick_blocks(const float* scores, int score_stride, const int* meta, int tokens, int k, int B, int* cells,
                     int out_stride, cudaStream_t stream) {
  if (tokens <= 0) return;
  kernels::launch(shape_of(dim3(static_cast<unsigned>(tokens)), dim3(1024), 0, stream), select_kernel, scores,
                  score_stride, meta, k, B, cells, out_stride);
  wait_null(stream);
}

}  // namespace trevik::models::hy4flash
