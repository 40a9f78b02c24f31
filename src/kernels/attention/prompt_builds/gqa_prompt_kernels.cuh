// The prompt attention's kernels over a KV cache: tensor-core kernels of fp16 and k8v5 caches and
// the int8 kernels with their split-K merge, with the launchers of gqa_prompt_builds.h. Each source
// of this folder includes this file and builds the launchers of one query type.
#pragma once

#include <cuda_fp16.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "kernels/attention/gqa_prompt.h"
#include "kernels/attention/kv_codec.h"
#include "kernels/attention/mma_tiles.h"
#include "kernels/attention/prompt_builds/gqa_prompt_builds.h"
#include "platform/gpu/smem_raise.h"
#include "trevik/kernels/async_copy.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/mma.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::kernels {
namespace {

constexpr float kLog2e = 1.4426950408889634f;
constexpr int kTcSmem = 84480;  // 96 query rows + K + V tiles of 264 halves per row
constexpr int kI8SmemR4 = 83968;
constexpr int kI8SmemR8 = 100352;

// --- fp16 and k8v5 caches: 96 query rows of one KV head per CTA, 32-position blocks ---

template <bool K8V5, class T>
__device__ __forceinline__ void prompt_tc_body(const T* q, const void* k16, const void* v16, KvInt8 kv,
                                               int heads, int kv_heads, int64_t n_past, int64_t rows, T* out,
                                               KvFar far, int64_t row_stride) {
  constexpr int kLd = 264;
  uint16_t* qs = dynamic_smem<uint16_t>();
  uint16_t* ks = qs + 96 * kLd;
  uint16_t* vs = ks + 32 * kLd;
  const int lane = threadIdx.x & 31, warp = threadIdx.x >> 5;
  const int g = lane >> 2, tq = lane & 3;
  const int group = heads / kv_heads;
  const int tpc = 96 / group;
  const int64_t f = static_cast<int64_t>(gridDim.x - 1 - blockIdx.x) * tpc;
  const int kvh = blockIdx.y;
  const int64_t extent = n_past + std::min<int64_t>(rows, f + tpc);

  for (int i = threadIdx.x; i < 96 * 256; i += 192) {
    const int r = i / 256, d = i % 256;
    const int64_t tok = f + r / group;
    float v = 0.0f;
    if (tok < rows) v = to_float(q[(tok * heads + kvh * group + r % group) * 256 + d]);
    qs[r * kLd + d] = half_bits(v);
  }

  float acc[32][4];
  for (int n = 0; n < 32; ++n) acc[n][0] = acc[n][1] = acc[n][2] = acc[n][3] = 0.0f;
  float m_r[2] = {-1e30f, -1e30f}, l_r[2] = {0.0f, 0.0f};
  int64_t row_pos[2];
  for (int h = 0; h < 2; ++h) row_pos[h] = n_past + f + (16 * warp + g + 8 * h) / group;

  for (int64_t p0 = 0; p0 < extent; p0 += 32) {
    for (int c = threadIdx.x; c < 32 * 32; c += 192) {
      const int j = c / 32, d0 = 8 * (c % 32);
      const int64_t p = p0 + j;
      uint16_t* kd = ks + j * kLd + d0;
      uint16_t* vd = vs + j * kLd + d0;
      if (!K8V5) {
        const bool in = p < extent;
        const bool is_far = in && p >= far.start;
        const int64_t off = is_far ? kv_row_offset(p - far.start, kvh, kv_heads, 0, 512)
                                   : kv_row_offset(in ? p : 0, kvh, kv_heads, row_stride, 512);
        const auto* kp = static_cast<const uint8_t*>(is_far ? far.k16 : k16) + off + 2 * d0;
        const auto* vp = static_cast<const uint8_t*>(is_far ? far.v16 : v16) + off + 2 * d0;
        cp_async_16_zfill(kd, kp, in ? 16 : 0);
        cp_async_16_zfill(vd, vp, in ? 16 : 0);
      } else {
        float kf[8], vf[8];
        if (p < extent) {
          decode_q8_0_8(
              static_cast<const uint8_t*>(kv.k) + kv_row_offset(p, kvh, kv_heads, kv.row_stride, 272), d0,
              kf);
          decode_q5_1_8(
              static_cast<const uint8_t*>(kv.v) + kv_row_offset(p, kvh, kv_heads, kv.row_stride, 192), d0,
              vf);
        } else {
          for (int i = 0; i < 8; ++i) kf[i] = vf[i] = 0.0f;
        }
        for (int i = 0; i < 8; ++i) {
          kd[i] = half_bits(kf[i]);
          vd[i] = half_bits(vf[i]);
        }
      }
    }
    cp_async_wait_all();
    __syncthreads();

    float c[4][4];
    for (int nt = 0; nt < 4; ++nt) c[nt][0] = c[nt][1] = c[nt][2] = c[nt][3] = 0.0f;
    for (int k0 = 0; k0 < 256; k0 += 16) {
      const uint16_t* qa = qs + (16 * warp + g) * kLd + k0 + 2 * tq;
      const unsigned a[4] = {ld32(qa), ld32(qa + 8 * kLd), ld32(qa + 8), ld32(qa + 8 * kLd + 8)};
      for (int nt = 0; nt < 4; ++nt) {
        const uint16_t* kr = ks + (8 * nt + g) * kLd + k0 + 2 * tq;
        const unsigned b[2] = {ld32(kr), ld32(kr + 8)};
        mma_m16n8k16_f16_f32(c[nt], a, b, c[nt]);
      }
    }
    unsigned pa[4][2];
    float alpha[2];
    for (int h = 0; h < 2; ++h) {
      float s[8];
      float mb = -1e30f;
      for (int nt = 0; nt < 4; ++nt)
        for (int e = 0; e < 2; ++e) {
          const int64_t p = p0 + 8 * nt + 2 * tq + e;
          float v = c[nt][2 * h + e] * (kLog2e / 16.0f);
          if (p > row_pos[h] || p >= extent) v = -1e30f;
          s[2 * nt + e] = v;
          mb = fmaxf(mb, v);
        }
      mb = fmaxf(mb, __shfl_xor_sync(0xffffffffu, mb, 1));
      mb = fmaxf(mb, __shfl_xor_sync(0xffffffffu, mb, 2));
      const float m_new = fmaxf(m_r[h], mb);
      float sum = 0.0f;
      for (int nt = 0; nt < 4; ++nt) {
        const float p0v = exp2f(s[2 * nt] - m_new), p1v = exp2f(s[2 * nt + 1] - m_new);
        sum += p0v + p1v;
        pa[nt][h] = pack2(half_bits(p0v), half_bits(p1v));
      }
      sum += __shfl_xor_sync(0xffffffffu, sum, 1);
      sum += __shfl_xor_sync(0xffffffffu, sum, 2);
      alpha[h] = exp2f(m_r[h] - m_new);
      l_r[h] = l_r[h] * alpha[h] + sum;
      m_r[h] = m_new;
    }
    scale_rows(acc, alpha[0], alpha[1]);
    for (int n = 0; n < 32; ++n) {
      unsigned h16[2] = {0u, 0u};
      float* a32 = acc[n];
      for (int kk = 0; kk < 2; ++kk) {
        const unsigned a[4] = {pa[2 * kk][0], pa[2 * kk][1], pa[2 * kk + 1][0], pa[2 * kk + 1][1]};
        unsigned b[2];
        v_fragment(b, vs, kLd, 16 * kk, tq, 8 * n + g);
        if (K8V5)
          mma_m16n8k16_f16_f16(h16, a, b, h16);
        else
          mma_m16n8k16_f16_f32(acc[n], a, b, acc[n]);
      }
      if (K8V5) {
        a32[0] += half_value(static_cast<uint16_t>(h16[0] & 0xffffu));
        a32[1] += half_value(static_cast<uint16_t>(h16[0] >> 16));
        a32[2] += half_value(static_cast<uint16_t>(h16[1] & 0xffffu));
        a32[3] += half_value(static_cast<uint16_t>(h16[1] >> 16));
      }
    }
    __syncthreads();
  }

  for (int h = 0; h < 2; ++h) {
    const int r = 16 * warp + g + 8 * h;
    const int64_t tok = f + r / group;
    if (tok >= rows) continue;
    const float inv = l_r[h] > 0.0f ? 1.0f / l_r[h] : 0.0f;
    T* o = out + (tok * heads + kvh * group + r % group) * 256;
    for (int n = 0; n < 32; ++n) {
      from_float(o + 8 * n + 2 * tq, acc[n][2 * h] * inv);
      from_float(o + 8 * n + 2 * tq + 1, acc[n][2 * h + 1] * inv);
    }
  }
}

template <class T>
__global__ void __launch_bounds__(192)
    prompt_k8v5_kernel(const T* q, KvInt8 kv, int heads, int kv_heads, int64_t n_past, int64_t rows, T* out) {
  prompt_tc_body<true, T>(q, nullptr, nullptr, kv, heads, kv_heads, n_past, rows, out, KvFar{}, 0);
}

// --- int8 caches: 16R query rows of one head per CTA, 64-position blocks ---

// Byte `col` of row `row` of a 256-byte-row K or V tile: the 16-byte chunks of a row are
// XOR-swizzled with the row so that the column reads of a warp spread over the banks.
__device__ __forceinline__ int swizzled(int row, int col) {
  return row * 256 + ((((col >> 4) ^ (row & 15)) << 4) | (col & 15));
}

// Shared memory: query codes [16R][256], K and V codes [2][64][256], K and V scales [2][64][4].
template <int R, bool SPLIT, class T>
__global__ void __launch_bounds__(32 * R)
    prompt_i8_kernel(const T* q, int heads, int kv_heads, int64_t n_past, int64_t rows, T* out, KvInt8 kv,
                     float* partials, float* stats, KvFar far) {
  constexpr int kRows = 16 * R;
  int8_t* qc = dynamic_smem<int8_t>();
  int8_t* kt = qc + kRows * 256;
  int8_t* vt = kt + 2 * 64 * 256;
  uint16_t* ksc = reinterpret_cast<uint16_t*>(vt + 2 * 64 * 256);
  uint16_t* vsc = ksc + 2 * 64 * 4;
  const int lane = threadIdx.x & 31, warp = threadIdx.x >> 5;
  const int g = lane >> 2, tq = lane & 3;
  const int group = heads / kv_heads;
  const int64_t lin = static_cast<int64_t>(blockIdx.y) * gridDim.x + blockIdx.x;
  const int head = static_cast<int>(lin % heads);
  const int64_t tb = lin / heads;
  const int64_t f = (static_cast<int64_t>(gridDim.x) - 1 - tb) * kRows;
  const int64_t n = std::min<int64_t>(rows - f, kRows);
  const int64_t end = n_past + f + n;
  const int kvh = head / group;
  const int64_t total_blocks = (end - 1) / 64 + 1;
  int64_t blk_begin = 0, blk_end = total_blocks;
  if (SPLIT) {
    const int64_t per = (total_blocks + gridDim.z - 1) / gridDim.z;
    blk_begin = std::min<int64_t>(total_blocks, blockIdx.z * per);
    blk_end = std::min<int64_t>(total_blocks, blockIdx.z * per + per);
  }

  // The warp's 16 query rows to codes per 64-value group.
  // Each warp quantizes its 16 rows, 8 values per lane (8 lanes per 64-value group); the group
  // scales are kept in registers of the lanes that hold rows g and g + 8.
  float qscale[2][4];
  __shared__ float qs_sh[kRows][4];
  for (int r = 0; r < 16; ++r) {
    const int row = 16 * warp + r;
    const int64_t tok = f + row;
    float x[8];
    for (int i = 0; i < 8; ++i)
      x[i] = tok < rows ? to_float(q[(tok * heads + head) * 256 + lane * 8 + i]) : 0.0f;
    float amax = 0.0f;
    for (int i = 0; i < 8; ++i) amax = fmaxf(amax, fabsf(x[i]));
    for (int o = 4; o > 0; o >>= 1)
      amax = fmaxf(amax, __shfl_xor_sync(0xffffffffu, amax, o));  // 8 lanes = 64 values
    for (int i = 0; i < 8; ++i) {
      int c = 0;
      if (amax > 0.0f) {
        c = __float2int_rn(x[i] * 127.0f / amax);
        c = c > 127 ? 127 : c < -127 ? -127 : c;
      }
      qc[row * 256 + lane * 8 + i] = static_cast<int8_t>(c);
    }
    if ((lane & 7) == 0) qs_sh[row][lane / 8] = amax / 127.0f;
  }
  __syncwarp();
  for (int h = 0; h < 2; ++h)
    for (int gg = 0; gg < 4; ++gg) qscale[h][gg] = qs_sh[16 * warp + g + 8 * h][gg];

  auto issue = [&](int64_t blk, int buf) {
    for (int c = threadIdx.x; c < 64 * 16; c += 32 * R) {
      const int j = c / 16, chunk = c % 16;
      const int64_t p = 64 * blk + j;
      const bool in = p < end;
      const bool is_far = in && p >= far.start;
      const int64_t cell = is_far ? p - far.start : (in ? p : 0);
      const int64_t stride = is_far ? far.row_stride : kv.row_stride;
      const auto* kbase = static_cast<const uint8_t*>(is_far ? far.k : kv.k);
      const auto* vbase = static_cast<const uint8_t*>(is_far ? far.v : kv.v);
      const int64_t off = kv_row_offset(cell, kvh, kv_heads, stride, 256) + 16 * chunk;
      cp_async_16_zfill(kt + buf * 64 * 256 + swizzled(j, 16 * chunk), kbase + off, in ? 16 : 0);
      cp_async_16_zfill(vt + buf * 64 * 256 + swizzled(j, 16 * chunk), vbase + off, in ? 16 : 0);
      if (chunk == 0) {
        const int64_t so = kv_row_offset(cell, kvh, kv_heads, stride, 8);
        const auto* ksb = static_cast<const uint8_t*>(is_far ? far.k_scale : kv.k_scale);
        const auto* vsb = static_cast<const uint8_t*>(is_far ? far.v_scale : kv.v_scale);
        if (in) {
          cp_async_8(ksc + (buf * 64 + j) * 4, ksb + so);
          cp_async_8(vsc + (buf * 64 + j) * 4, vsb + so);
        } else {
          for (int i = 0; i < 4; ++i) ksc[(buf * 64 + j) * 4 + i] = vsc[(buf * 64 + j) * 4 + i] = 0;
        }
      }
    }
    cp_async_commit();
  };

  constexpr float kC = kLog2e / 16.0f;
  float acc[32][4];
  for (int i = 0; i < 32; ++i) acc[i][0] = acc[i][1] = acc[i][2] = acc[i][3] = 0.0f;
  float m_r[2] = {-INFINITY, -INFINITY}, l_r[2] = {0.0f, 0.0f};
  const int64_t pos0 = n_past + f + 16 * warp + g;  // position of row g (row g + 8 is 8 later)

  if (blk_begin < blk_end) issue(blk_begin, 0);
  for (int64_t blk = blk_begin; blk < blk_end; ++blk) {
    const int buf = static_cast<int>((blk - blk_begin) & 1);
    cp_async_wait<0>();
    __syncthreads();
    if (blk + 1 < blk_end) issue(blk + 1, buf ^ 1);
    const int8_t* K = kt + buf * 64 * 256;
    const int8_t* V = vt + buf * 64 * 256;
    const uint16_t* KS = ksc + buf * 64 * 4;
    const uint16_t* VS = vsc + buf * 64 * 4;

    // Scores of 16 rows x 64 keys: 8 n-tiles.
    float s[8][4];
    for (int nt = 0; nt < 8; ++nt) s[nt][0] = s[nt][1] = s[nt][2] = s[nt][3] = 0.0f;
    for (int gg = 0; gg < 4; ++gg) {
      const int8_t* qa = qc + (16 * warp + g) * 256 + 64 * gg;
      for (int nt = 0; nt < 8; ++nt) {
        int d[4] = {0, 0, 0, 0};
        for (int k0 = 0; k0 < 64; k0 += 32) {
          const unsigned a[4] = {ld32(qa + k0 + 4 * tq), ld32(qa + 8 * 256 + k0 + 4 * tq),
                                 ld32(qa + k0 + 16 + 4 * tq), ld32(qa + 8 * 256 + k0 + 16 + 4 * tq)};
          const int key_row = 8 * nt + g, col = 64 * gg + k0 + 4 * tq;
          const unsigned b[2] = {ld32(K + swizzled(key_row, col)), ld32(K + swizzled(key_row, col + 16))};
          mma_m16n8k32_s8s8_s32(d, a, b, d);
        }
        for (int e = 0; e < 4; ++e) {
          const int key = 8 * nt + 2 * tq + (e & 1);
          const float ksv = half_value(KS[key * 4 + gg]);
          s[nt][e] += static_cast<float>(d[e]) * qscale[e >> 1][gg] * ksv;
        }
      }
    }
    // Causal mask, online softmax in base 2.
    float alpha[2];
    float p[8][4];
    for (int h = 0; h < 2; ++h) {
      const int64_t rp = pos0 + 8 * h;
      float mb = -INFINITY;
      if (64 * blk + 63 > pos0) {
        for (int nt = 0; nt < 8; ++nt)
          for (int e = 0; e < 2; ++e)
            if (64 * blk + 8 * nt + 2 * tq + e > rp) s[nt][2 * h + e] = -INFINITY;
      }
      for (int nt = 0; nt < 8; ++nt) mb = fmaxf(mb, fmaxf(s[nt][2 * h], s[nt][2 * h + 1]));
      mb = fmaxf(mb, __shfl_xor_sync(0xffffffffu, mb, 1));
      mb = fmaxf(mb, __shfl_xor_sync(0xffffffffu, mb, 2));
      const float m_new = fmaxf(m_r[h], mb);
      const float mc = m_new == -INFINITY ? 0.0f : m_new * kC;
      float sum = 0.0f;
      for (int nt = 0; nt < 8; ++nt)
        for (int e = 0; e < 2; ++e) {
          const float v = exp2f(s[nt][2 * h + e] * kC - mc);
          p[nt][2 * h + e] = v;
          sum += v;
        }
      sum += __shfl_xor_sync(0xffffffffu, sum, 1);
      sum += __shfl_xor_sync(0xffffffffu, sum, 2);
      alpha[h] = m_r[h] == -INFINITY ? 0.0f : exp2f(m_r[h] * kC - m_new * kC);
      l_r[h] = l_r[h] * alpha[h] + sum;
      m_r[h] = m_new;
    }
    scale_rows(acc, alpha[0], alpha[1]);
    // P x V per 64-value group of V: probabilities times the V scales as unsigned 8-bit codes.
    for (int gg = 0; gg < 4; ++gg) {
      float w[8][4];
      float wmax[2] = {0.0f, 0.0f};
      for (int nt = 0; nt < 8; ++nt)
        for (int e = 0; e < 4; ++e) {
          const int key = 8 * nt + 2 * tq + (e & 1);
          w[nt][e] = half_value(half_bits(half_value(half_bits(p[nt][e])) * half_value(VS[key * 4 + gg])));
          wmax[e >> 1] = fmaxf(wmax[e >> 1], w[nt][e]);
        }
      float qsv[2];
      for (int h = 0; h < 2; ++h) {
        wmax[h] = fmaxf(wmax[h], __shfl_xor_sync(0xffffffffu, wmax[h], 1));
        wmax[h] = fmaxf(wmax[h], __shfl_xor_sync(0xffffffffu, wmax[h], 2));
        qsv[h] = wmax[h] > 0.0f ? __half2float(__float2half_rd(255.0f / wmax[h])) : 0.0f;
      }
      // Codes as bytes: pc[nt][h] holds keys 8nt + 2tq, +1 of row g + 8h.
      unsigned pc[8][2];
      for (int nt = 0; nt < 8; ++nt)
        for (int h = 0; h < 2; ++h) {
          const unsigned c0 = half_bits(1024.0f + w[nt][2 * h] * qsv[h]) & 0xffu;
          const unsigned c1 = half_bits(1024.0f + w[nt][2 * h + 1] * qsv[h]) & 0xffu;
          pc[nt][h] = c0 | c1 << 8;
        }
      // A fragments: row g + 8h, keys kb + 4tq .. +3 live in n-tile (kb + 4tq) / 8 of lanes
      // 2 (tq & 1) and 2 (tq & 1) + 1 of the quad.
      unsigned a[2][4];
      for (int ks2 = 0; ks2 < 2; ++ks2)
        for (int half = 0; half < 2; ++half)  // keys kb + 4tq (half 0) or kb + 16 + 4tq (half 1)
          for (int h = 0; h < 2; ++h) {
            const int base_nt = 4 * ks2 + 2 * half;
            const int src = (lane & ~3) | (2 * (tq & 1));
            unsigned lo0 = __shfl_sync(0xffffffffu, pc[base_nt][h], src);
            unsigned hi0 = __shfl_sync(0xffffffffu, pc[base_nt][h], src + 1);
            unsigned lo1 = __shfl_sync(0xffffffffu, pc[base_nt + 1][h], src);
            unsigned hi1 = __shfl_sync(0xffffffffu, pc[base_nt + 1][h], src + 1);
            const unsigned lo = (tq >> 1) ? lo1 : lo0, hi = (tq >> 1) ? hi1 : hi0;
            a[ks2][2 * half + h] = (lo & 0xffffu) | (hi & 0xffffu) << 16;
          }
      const float inv[2] = {qsv[0] > 0.0f ? 1.0f / qsv[0] : 0.0f, qsv[1] > 0.0f ? 1.0f / qsv[1] : 0.0f};
      for (int nt = 0; nt < 8; ++nt) {
        const int dim = 64 * gg + 8 * nt + g;
        int d[4] = {0, 0, 0, 0};
        for (int ks2 = 0; ks2 < 2; ++ks2) {
          const int kb = 32 * ks2;
          unsigned b[2];
          for (int half = 0; half < 2; ++half) {
            const int k = kb + 16 * half + 4 * tq;
            b[half] = static_cast<uint8_t>(V[swizzled(k + 0, dim)]) |
                      static_cast<uint8_t>(V[swizzled(k + 1, dim)]) << 8 |
                      static_cast<uint8_t>(V[swizzled(k + 2, dim)]) << 16 |
                      static_cast<unsigned>(static_cast<uint8_t>(V[swizzled(k + 3, dim)])) << 24;
          }
          mma_m16n8k32_u8s8_s32(d, a[ks2], b, d);
        }
        float* o = acc[8 * gg + nt];
        o[0] += static_cast<float>(d[0]) * inv[0];
        o[1] += static_cast<float>(d[1]) * inv[0];
        o[2] += static_cast<float>(d[2]) * inv[1];
        o[3] += static_cast<float>(d[3]) * inv[1];
      }
    }
  }

  for (int h = 0; h < 2; ++h) {
    const int64_t tok = f + 16 * warp + g + 8 * h;
    if (tok >= rows || 16 * warp + g + 8 * h >= n) continue;
    const float invl = l_r[h] > 0.0f ? 1.0f / l_r[h] : 0.0f;
    if (!SPLIT) {
      T* o = out + (tok * heads + head) * 256;
      for (int i = 0; i < 32; ++i) {
        from_float(o + 8 * i + 2 * tq, acc[i][2 * h] * invl);
        from_float(o + 8 * i + 2 * tq + 1, acc[i][2 * h + 1] * invl);
      }
    } else {
      const int64_t idx = (static_cast<int64_t>(blockIdx.z) * rows + tok) * heads + head;
      float* o = partials + idx * 256;
      for (int i = 0; i < 32; ++i) {
        o[8 * i + 2 * tq] = acc[i][2 * h] * invl;
        o[8 * i + 2 * tq + 1] = acc[i][2 * h + 1] * invl;
      }
      if (tq == 0) {
        stats[2 * idx] = m_r[h];
        stats[2 * idx + 1] = l_r[h];
      }
    }
  }
}

template <class T>
__global__ void __launch_bounds__(256) prompt_i8_merge_kernel(const float* partials, const float* stats,
                                                              int heads, int64_t rows, int S, T* out) {
  const int64_t tok = blockIdx.x;
  const int head = blockIdx.y, d = threadIdx.x;
  float M = -INFINITY;
  for (int s = 0; s < S; ++s) {
    const int64_t idx = (s * rows + tok) * heads + head;
    if (stats[2 * idx + 1] > 0.0f) M = fmaxf(M, stats[2 * idx]);
  }
  float num = 0.0f, den = 0.0f;
  for (int s = 0; s < S; ++s) {
    const int64_t idx = (s * rows + tok) * heads + head;
    const float l = stats[2 * idx + 1];
    if (!(l > 0.0f)) continue;
    const float w = l * exp2f((stats[2 * idx] - M) * (kLog2e / 16.0f));
    num += w * partials[idx * 256 + d];
    den += w;
  }
  from_float(out + (tok * heads + head) * 256 + d, den > 0.0f ? num / den : 0.0f);
}

// --- launch helpers ---

// The kernel's shared-memory opt-in on the current card, made once there.
template <class K>
void opt_in(K kernel, int bytes) {
  if (core::raise_smem_once(kernel, bytes) != cudaSuccess) {
    cudaGetLastError();
    attn_fail("gqa_prompt_attn: shared-memory opt-in failed");
  }
}

// The fp16 and k8v5 kernels: 96 / group tokens of one KV head per CTA.
LaunchShape tc_shape(int64_t rows, int heads, int kv_heads, cudaStream_t stream) {
  LaunchShape s;
  const int tpc = 96 / (heads / kv_heads);
  s.grid = dim3(static_cast<unsigned>((rows + tpc - 1) / tpc), kv_heads);
  s.block = dim3(192);
  s.smem = kTcSmem;
  s.stream = stream;
  return s;
}

template <class T>
void launch_k8v5(const T* q, const KvInt8& kv, int heads, int kv_heads, int64_t n_past, int64_t rows, T* out,
                 cudaStream_t stream) {
  opt_in(prompt_k8v5_kernel<T>, kTcSmem);
  launch(tc_shape(rows, heads, kv_heads, stream), prompt_k8v5_kernel<T>, q, kv, heads, kv_heads, n_past, rows,
         out);
  attn_check_launch("gqa_prompt_attn");
}

template <class T>
void launch_i8(const char* name, const T* q, const KvInt8& kv, const KvFar& far, int heads, int kv_heads,
               int64_t n_past, int64_t rows, T* out, float* scratch, int64_t scratch_floats,
               cudaStream_t stream) {
  const GqaPromptPlan plan = gqa_prompt_plan(heads, rows, n_past + rows, scratch ? scratch_floats : 0);
  LaunchShape s;
  s.stream = stream;
  if (plan.shape == 4) {
    opt_in(prompt_i8_kernel<4, false, T>, kI8SmemR4);
    s.grid = dim3(static_cast<unsigned>((rows + 63) / 64), heads);
    s.block = dim3(128);
    s.smem = kI8SmemR4;
    launch(s, prompt_i8_kernel<4, false, T>, q, heads, kv_heads, n_past, rows, out, kv, nullptr, nullptr,
           far);
    attn_check_launch(name);
    return;
  }
  s.grid = dim3(static_cast<unsigned>((rows + 127) / 128), heads, plan.splits);
  s.block = dim3(256);
  s.smem = kI8SmemR8;
  if (plan.splits == 1) {
    opt_in(prompt_i8_kernel<8, false, T>, kI8SmemR8);
    launch(s, prompt_i8_kernel<8, false, T>, q, heads, kv_heads, n_past, rows, out, kv, nullptr, nullptr,
           far);
    attn_check_launch(name);
    return;
  }
  opt_in(prompt_i8_kernel<8, true, T>, kI8SmemR8);
  float* partials = scratch;
  float* stats = scratch + rows * heads * plan.splits * 256;
  launch(s, prompt_i8_kernel<8, true, T>, q, heads, kv_heads, n_past, rows, out, kv, partials, stats, far);
  attn_check_launch("gqa_prompt_attn");
  LaunchShape m;
  m.grid = dim3(static_cast<unsigned>(rows), heads);
  m.block = dim3(256);
  m.stream = stream;
  launch(m, prompt_i8_merge_kernel<T>, partials, stats, heads, rows, plan.splits, out);
  attn_check_launch(name);
}

}  // namespace

template <class T>
void gqa_prompt_k8v5(const T* q, const KvInt8& kv, int heads, int kv_heads, int64_t n_past, int64_t rows, T* out,
                     cudaStream_t stream) {
  launch_k8v5(q, kv, heads, kv_heads, n_past, rows, out, stream);
}

template <class T>
void gqa_prompt_i8(const char* name, const T* q, const KvInt8& kv, const KvFar& far, int heads, int kv_heads,
                   int64_t n_past, int64_t rows, T* out, float* scratch, int64_t scratch_floats,
                   cudaStream_t stream) {
  launch_i8(name, q, kv, far, heads, kv_heads, n_past, rows, out, scratch, scratch_floats, stream);
}

}  // namespace trevik::kernels
