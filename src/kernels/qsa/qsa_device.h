// Device pieces shared by the QSA KV and indexer kernels: the rotary arguments, the block-wide
// RMS norm, the rotary pairs and the Hadamard rotation of a 256-value row, the warp encoders of
// the pool formats and their stores, and the indexer's pooling of one appended row.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/attention/kv_codec.h"
#include "kernels/dense/rope.h"
#include "kernels/qsa/qsa_records.h"
#include "trevik/kernels/convert.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/mma.h"

namespace trevik::kernels::qsa_device {

constexpr unsigned kFull = 0xffffffffu;

// The shape of a plain launch on a stream.
inline LaunchShape shape_of(dim3 grid, dim3 block, cudaStream_t stream) {
  LaunchShape s;
  s.grid = grid;
  s.block = block;
  s.stream = stream;
  return s;
}

// Exclusive prefix sum of v over the block's NT threads; `total` receives the sum.
template <int NT>
__device__ int block_exclusive_sum(int v, int* warp_totals, int& total) {
  const int t = threadIdx.x, lane = t & 31, warp = t >> 5;
  int incl = v;
  for (int d = 1; d < 32; d <<= 1) {
    const int y = __shfl_up_sync(kFull, incl, d);
    if (lane >= d) incl += y;
  }
  if (lane == 31) warp_totals[warp] = incl;
  __syncthreads();
  int before = 0;
  total = 0;
  for (int w = 0; w < NT / 32; ++w) {
    if (w < warp) before += warp_totals[w];
    total += warp_totals[w];
  }
  __syncthreads();
  return before + incl - v;
}
constexpr int kQ4Group = 18;  // bytes per 32 values of q4_0 / nvfp4

// Where one group (or value run) of one (position, head) lands: the VRAM row when the block is
// resident, and up to two host rows.
struct Dest {
  int64_t vram = -1;  // row index, -1: no VRAM copy
  int64_t host = 0;   // row index in the host copies
};

__device__ __forceinline__ Dest dest_of(const int32_t* block_table, int64_t p, int64_t h, int64_t n_kv,
                                        int64_t kv_block) {
  const int64_t b = p / kv_block, o = p % kv_block;
  const int32_t s = block_table[b];
  Dest d;
  d.vram = s >= 0 ? (s * n_kv + h) * kv_block + o : -1;
  d.host = (b * n_kv + h) * kv_block + o;
  return d;
}

__device__ __forceinline__ float warp_max(float v, int width) {
  for (int bit = 1; bit < width; bit <<= 1) v = fmaxf(v, __shfl_xor_sync(kFull, v, bit));
  return v;
}
__device__ __forceinline__ float warp_min(float v) {
  for (int bit = 1; bit < 32; bit <<= 1) v = fminf(v, __shfl_xor_sync(kFull, v, bit));
  return v;
}

// The lane's share of one encoded group: lane 0 writes the `n_head` bytes of `head` at offset 0,
// each lane below `n_body` writes `body` at `body_at` + lane.
struct GroupBytes {
  uint8_t head[8];
  int n_head;
  uint8_t body;
  int n_body;
  int body_at;
};

__device__ __forceinline__ void store_group(uint8_t* dst, const GroupBytes& g, int lane) {
  if (!dst) return;
  if (lane == 0)
    for (int i = 0; i < g.n_head; ++i) dst[i] = g.head[i];
  if (lane < g.n_body) dst[g.body_at + lane] = g.body;
}

__device__ __forceinline__ void put_half(uint8_t* p, uint16_t h) {
  p[0] = static_cast<uint8_t>(h);
  p[1] = static_cast<uint8_t>(h >> 8);
}

// One 32-value group of q4_0 or nvfp4; lane l holds element l.
// The division of an encoder: correctly rounded, or the fast approximate one.
template <bool Fast>
__device__ __forceinline__ float enc_div(float a, float b) {
  if constexpr (Fast)
    return __fdividef(a, b);
  else
    return a / b;
}

template <bool Fp4, bool Fast = false>
__device__ GroupBytes encode_q4_group(float x) {
  GroupBytes g{};
  g.n_body = 16;
  g.body_at = 2;
  g.n_head = 2;
  unsigned code;
  if constexpr (Fp4) {
    const float amax = fmaxf(warp_max(fabsf(x), 16), kNvfp4ScaleFloor);
    const uint8_t s = e4m3_code(enc_div<Fast>(amax, 6.0f));
    const float q = fminf(fmaxf(enc_div<Fast>(x, e4m3_value(s)), -6.0f), 6.0f);
    code = (e2m1_code(fabsf(q)) & 7u) | (__float_as_uint(q) >> 31 << 3);
    g.head[0] = s;
    g.head[1] = static_cast<uint8_t>(__shfl_sync(kFull, static_cast<unsigned>(s), 16));
  } else {
    // The value of largest magnitude, the positive one between equal magnitudes.
    float m = x;
    for (int bit = 1; bit < 32; bit <<= 1) {
      const float y = __shfl_xor_sync(kFull, m, bit);
      const float am = fabsf(m), ay = fabsf(y);
      m = ay > am ? y : am > ay ? m : fmaxf(m, y);
    }
    const float d = m * -0.125f;
    const float id = d != 0.0f ? __frcp_rn(d) : 0.0f;
    int c = __float2int_rz(fmaf(x, id, 8.5f));
    c = c < 0 ? 0 : c > 15 ? 15 : c;
    code = static_cast<unsigned>(c);
    put_half(g.head, half_bits(d));
  }
  const unsigned hi = __shfl_down_sync(kFull, code, 16);
  g.body = static_cast<uint8_t>(code | hi << 4);
  return g;
}

// One 32-value Q8_0 group (the k8v5 K rows).
template <bool Fast = false>
__device__ GroupBytes encode_q8_0_group(float x) {
  GroupBytes g{};
  const uint16_t s = half_bits(enc_div<Fast>(warp_max(fabsf(x), 32), 127.0f));
  put_half(g.head, s);
  g.n_head = 2;
  const float d = half_value(s);
  int c = 0;
  if (d > 0.0f) {
    c = __float2int_rn(enc_div<Fast>(x, d));
    c = c > 127 ? 127 : c < -127 ? -127 : c;
  }
  g.body = static_cast<uint8_t>(static_cast<int8_t>(c));
  g.n_body = 32;
  g.body_at = 2;
  return g;
}

// One 32-value Q5_1 group (the k8v5 V rows).
template <bool Fast = false>
__device__ GroupBytes encode_q5_1_group(float x) {
  GroupBytes g{};
  const float lo = warp_min(x), hi = warp_max(x, 32);
  const uint16_t sd = half_bits(enc_div<Fast>(hi - lo, 31.0f)), sm = half_bits(lo);
  const float d = half_value(sd), m = half_value(sm);
  int c = 0;
  if (d > 0.0f) {
    c = __float2int_rn(enc_div<Fast>(x - m, d));
    c = c < 0 ? 0 : c > 31 ? 31 : c;
  }
  const unsigned qh = __ballot_sync(kFull, c > 15);
  const unsigned up = __shfl_down_sync(kFull, static_cast<unsigned>(c), 16);
  put_half(g.head, sd);
  put_half(g.head + 2, sm);
  for (int b = 0; b < 4; ++b) g.head[4 + b] = static_cast<uint8_t>(qh >> (8 * b));
  g.n_head = 8;
  g.body = static_cast<uint8_t>((c & 15) | (up & 15) << 4);
  g.n_body = 16;
  g.body_at = 8;
  return g;
}

// Stores one group into the VRAM plane (when resident) and the set host planes.
__device__ __forceinline__ void store_everywhere(const GroupBytes& g, const Dest& d, int64_t row_bytes,
                                                 int64_t at, uint8_t* vram, uint8_t* host_a, uint8_t* host_b,
                                                 int lane) {
  if (d.vram >= 0) store_group(vram + d.vram * row_bytes + at, g, lane);
  if (host_a) store_group(host_a + d.host * row_bytes + at, g, lane);
  if (host_b) store_group(host_b + d.host * row_bytes + at, g, lane);
}

constexpr int kThreads = 256;  // one thread per dimension
constexpr int kRot = 64;       // rotated dimensions: 32 pairs (i, i + 32)

// The rotary arguments of the QSA kernels (the table side record always empty: the kernels
// compute every angle from the YaRN parameters).
struct RopeArgs {
  float theta_scale;  // base^(-1/32)
  float freq_scale, corr_low, corr_high, ext_factor, attn_factor;
  const int32_t* image;  // three rotary positions per token position, or null
  RopeTab side;
};

inline RopeArgs rope_args(const RopeScaling& r) {
  const auto y = r.yarn_params(kRot);
  RopeArgs a{
      powf(static_cast<float>(r.freq_base), -0.03125f), y[0], y[1], y[2], y[3], y[4], image_positions(), {}};
  clear_rope_side(&a.side, r);
  return a;
}

// 1 / sqrt(sum of `sq` over the block's 256 threads / width + eps): warp butterflies, then the 8
// warp sums the same way. Every thread of the block must call it.
__device__ __forceinline__ float block_rms_scale(float sq, int width, float eps, float* warp_sums) {
  const int t = threadIdx.x, lane = t & 31;
  for (int bit = 16; bit >= 1; bit >>= 1) sq += __shfl_xor_sync(kFull, sq, bit);
  if (lane == 0) warp_sums[t >> 5] = sq;
  __syncthreads();
  float total = warp_sums[lane % (kThreads / 32)];
  for (int bit = 4; bit >= 1; bit >>= 1) total += __shfl_xor_sync(kFull, total, bit);
  __syncthreads();
  return rsqrtf(__fdividef(total, static_cast<float>(width)) + eps);
}

// Dimension t (< 64) of a row held in shared memory `y`, rotated at position p.
__device__ __forceinline__ float rope_value(const float* y, int t, int64_t p, const RopeArgs& rope) {
  const int i = t % 32;
  if (rope.image) p = rope.image[3 * p + i % 3];
  const float theta_e = exp2f(static_cast<float>(i) * log2f(rope.theta_scale)) * static_cast<float>(p);
  float theta = rope.freq_scale * theta_e, mscale = rope.attn_factor;
  if (rope.ext_factor != 0.0f) {
    const float r = (static_cast<float>(i) - rope.corr_low) / fmaxf(0.001f, rope.corr_high - rope.corr_low);
    const float mix = (1.0f - fminf(fmaxf(r, 0.0f), 1.0f)) * rope.ext_factor;
    theta = theta * (1.0f - mix) + theta_e * mix;
    mscale *= 1.0f + 0.1f * __logf(1.0f / rope.freq_scale);
  }
  const float c = mscale * __cosf(theta), sn = mscale * __sinf(theta);
  return t < 32 ? c * y[t] - sn * y[t + 32] : c * y[t] + sn * y[t - 32];
}

// RMS norm then rotary of a row of `width` values, one per thread t < width (x ignored above);
// returns thread t's result. Every thread of the block must call it.
__device__ __forceinline__ float norm_rope(float x, int width, const float* weight, float eps, int64_t p,
                                           const RopeArgs& rope, float* row, float* warp_sums) {
  const int t = threadIdx.x;
  const float scale = block_rms_scale(t < width ? x * x : 0.0f, width, eps, warp_sums);
  const float y = t < width ? x * scale * weight[t] : 0.0f;
  if (t < width) row[t] = y;
  __syncthreads();
  const float out = t < kRot ? rope_value(row, t, p, rope) : y;
  __syncthreads();
  return out;
}

// The orthonormal Walsh-Hadamard rotation of a 256-value row, value t in thread t.
__device__ __forceinline__ float hadamard256(float v, float* row) {
  const int t = threadIdx.x;
  v *= 0.0625f;
  for (int bit = 1; bit < 32; bit <<= 1) {
    const float y = __shfl_xor_sync(kFull, v, bit);
    v = (t & bit) ? y - v : v + y;
  }
  for (int bit = 32; bit < 256; bit <<= 1) {
    row[t] = v;
    __syncthreads();
    const float y = row[t ^ bit];
    v = (t & bit) ? y - v : v + y;
    __syncthreads();
  }
  return v;
}

// The state one append writes.
struct RowState {
  float* ring;
  float* open;
  float* pool;
  int64_t stride;
  int32_t* committed;
  int64_t cap;
};

__device__ __forceinline__ float half_round(float x) {
  return half_value(half_bits(x));
}

// Pools four keys (already rounded to half) into one normalised, rotated key and stores it into
// `out` (threads t < D). Every thread of the block must call it.
template <int D>
__device__ void pool_store(float k0, float k1, float k2, float k3, int64_t pos, const float* k_norm,
                           float eps, const RopeArgs& rope, float* out) {
  __shared__ float row[D];
  __shared__ float warp_sums[kThreads / 32];
  const int t = threadIdx.x;
  const float m = t < D ? (((k0 + k1) + k2) + k3) * 0.25f : 0.0f;
  const float v = norm_rope(m, D, k_norm, eps, pos, rope, row, warp_sums);
  if (t < D) out[t] = v;
}

// The append steps of one row at `pos` (key `key`, rotary offset `offset`).
template <int D>
__device__ void append_row(const RowState& st, const float* key, int64_t pos, int64_t base, int64_t offset,
                           const float* k_norm, float eps, const RopeArgs& rope) {
  const int t = threadIdx.x;
  if (pos < 0 || pos >= st.cap) return;
  const int64_t j = pos % 4;
  const float v = t < D ? half_round(key[t]) : 0.0f;
  if (j != 3 && t < D) st.ring[j * D + t] = v;
  if (pos != 0 && j != 3) return;
  const bool first = pos == 0;
  float k0 = v, k1 = v, k2 = v;
  if (!first && t < D) {
    k0 = st.ring[t];
    k1 = st.ring[D + t];
    k2 = st.ring[2 * D + t];
  }
  const int64_t rot = first ? 0 : pos - j + base + offset;
  pool_store<D>(k0, k1, k2, v, rot, k_norm, eps, rope, st.pool + pos / 4 * st.stride);
  if (t >= D) return;
  if (first) {
    st.open[t] = st.pool[t];
  } else {
    st.pool[(pos / 4 + 1) * st.stride + t] = st.open[t];
    if (t == 0) *st.committed = static_cast<int32_t>(pos - j + base);
  }
}

// Thread 0: the highest digit d whose bin, added to the weight above it, reaches `target`; the
// weight above that bin goes to s_above (digit 0 when none does).
__device__ __forceinline__ void pick_digit(const int* hist, int above, int target, int* s_digit,
                                           int* s_above) {
  int acc = above, digit = 0;
  for (int d = 255; d >= 0; --d) {
    if (acc + hist[d] >= target) {
      digit = d;
      break;
    }
    acc += hist[d];
  }
  *s_digit = digit;
  *s_above = acc;
}

// The two TF32 halves of x: hi = x rounded to TF32 (nearest, ties away), lo = (x - hi) rounded so.
__device__ __forceinline__ void tf32_split(float x, unsigned& hi, unsigned& lo) {
  hi = cvt_tf32(x);
  lo = cvt_tf32(x - __uint_as_float(hi));
}

// One step of 8 dimensions of the TF32 scorers into acc: lo(q) x hi(k), hi(q) x lo(k), hi(q) x hi(k)
// (Three), or hi(q) x hi(k) alone. qa and kv are the lane's A and B fragment values.
template <bool Three>
__device__ __forceinline__ void tf32_step(float (&acc)[4], const float (&qa)[4], const float (&kv)[2]) {
  unsigned a_hi[4], a_lo[4], b_hi[2], b_lo[2];
  for (int i = 0; i < 4; ++i) tf32_split(qa[i], a_hi[i], a_lo[i]);
  for (int i = 0; i < 2; ++i) tf32_split(kv[i], b_hi[i], b_lo[i]);
  if constexpr (Three) {
    mma_m16n8k8_tf32_f32(acc, a_lo, b_hi, acc);
    mma_m16n8k8_tf32_f32(acc, a_hi, b_lo, acc);
  }
  mma_m16n8k8_tf32_f32(acc, a_hi, b_hi, acc);
}

// The score of accumulator element i from its four heads: ((h0 + h1) + h2) + h3 of the clamped heads.
__device__ __forceinline__ float head_sum(const float (&acc)[4][4], int i) {
  return ((fmaxf(0.0f, acc[0][i]) + fmaxf(0.0f, acc[1][i])) + fmaxf(0.0f, acc[2][i])) +
         fmaxf(0.0f, acc[3][i]);
}

}  // namespace trevik::kernels::qsa_device
