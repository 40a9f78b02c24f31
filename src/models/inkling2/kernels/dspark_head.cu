// The DSpark head: the Markov step (solo and batched), the screened base scores of a block's rows
// and the exact head over the whole vocabulary.
#include <cuda_fp16.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "models/inkling2/kernels/dspark.h"
#include "platform/gpu/smem_raise.h"
#include "trevik/kernels/butterfly.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/mma.h"
#include "trevik/kernels/pdl.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::models::inkling2 {
namespace {

constexpr int kMarkovGates = 3 * kDsparkRank;  // 768

__device__ __forceinline__ float dsh_bf16(uint16_t b) { return __uint_as_float(static_cast<uint32_t>(b) << 16); }
__device__ __forceinline__ float dsh_f16(uint16_t b) { return __half2float(__ushort_as_half(b)); }

// Block b of 8 (32 warps): warp w owns unit u = 32b + w.
__device__ void dsh_markov(const float* wb_h, const float* wc_f, const float* bias, const uint16_t* w_a,
                           const uint16_t* e, const float* m_in, float* m_out, float* y, Q81* y_q) {
  __shared__ float s[512];
  __shared__ float ys[32];
  const int t = threadIdx.x, warp = t / 32, lane = t % 32, u = 32 * blockIdx.x + warp;
  if (t < 256) s[t] = m_in[t];
  else if (t < 512) s[t] = dsh_bf16(e[t - 256]);
  __syncthreads();
  float pre[3];
  for (int g = 0; g < 3; ++g) {
    const uint16_t* wr = w_a + static_cast<long long>(kDsparkRank * g + u) * 512;
    float acc = 0.0f;
    for (int j = 0; j < 8; ++j) {
      const int pr = lane + 32 * j;
      acc = fmaf(dsh_bf16(wr[2 * pr]), s[2 * pr], acc);
      acc = fmaf(dsh_bf16(wr[2 * pr + 1]), s[2 * pr + 1], acc);
    }
    acc = kernels::butterfly_sum(acc);
    const int i = kDsparkRank * g + u;
    pre[g] = ((acc + wb_h[i]) + wc_f[i]) + bias[i];
  }
  const float z = 1.0f / (1.0f + expf(-pre[0]));
  const float yu = tanhf(pre[2]);
  if (lane == 0) {
    m_out[u] = z * s[u] + (1.0f - z) * tanhf(pre[1]);
    if (y) y[u] = yu;
    ys[warp] = yu;
  }
  if (!y_q) return;
  __syncthreads();
  if (warp != 0) return;
  const float v = ys[lane];
  float a = fabsf(v), sum = v;
  kernels::butterfly2<kernels::ButterflyMax, kernels::ButterflyAdd>(a, sum);
  Q81& blk = y_q[blockIdx.x];
  const float d = fminf(a / 127.0f, 65504.0f);
  blk.qs[lane] = a > 0.0f ? static_cast<int8_t>(fminf(fmaxf(roundf(v / d), -127.0f), 127.0f)) : 0;
  if (lane == 0) {
    blk.d = __half_as_ushort(__float2half_rn(a > 0.0f ? d : 0.0f));
    blk.s = __half_as_ushort(__float2half_rn(a > 0.0f ? sum : 0.0f));
  }
}

__global__ void __launch_bounds__(1024) markov_step_kernel(const float* wb_h, const float* wc_f, const float* bias,
                                                           const uint16_t* w_a, const uint16_t* e, const float* m_in,
                                                           float* m_out, float* y, Q81* y_q) {
  dsh_markov(wb_h, wc_f, bias, w_a, e, m_in, m_out, y, y_q);
}

__global__ void __launch_bounds__(1024) markov_step_batch_kernel(const float* wb_h, const float* wc_f,
                                                                 const float* bias, const uint16_t* w_a,
                                                                 const uint16_t* e, float* m, int step,
                                                                 int rows_per_slot, float* y, Q81* y_q) {
  kernels::grid_dependency_wait();
  const int slot = blockIdx.y;
  float* state = m + static_cast<long long>(slot) * 512;
  const int in = step & 1;
  const float* wb = wb_h + (static_cast<long long>(step) + static_cast<long long>(rows_per_slot) * slot) * kMarkovGates;
  dsh_markov(wb, wc_f + static_cast<long long>(slot) * kMarkovGates, bias, w_a, e + slot * kDsparkRank,
             state + 256 * in, state + 256 * (1 - in), y ? y + slot * kDsparkRank : nullptr, y_q ? y_q + slot * 8 : nullptr);
}

// Block = row group j; lane = row of the group; warp w takes chunks 9w .. 9w + 8.
__global__ void __launch_bounds__(128) head_base_kernel(const uint8_t* screen, long long v_rows, long long groups,
                                                        const Q81* h, int n, float* out) {
  constexpr int kChunks = kHidden / 64;
  __shared__ int8_t xq[7][kHidden];
  __shared__ float xd[7][72], xD[7][72];
  __shared__ float part[4][7][32];
  const long long j = blockIdx.x;
  const int t = threadIdx.x, warp = t / 32, lane = t % 32;
  const auto* planes = reinterpret_cast<const uint32_t*>(screen);
  const auto* scales = reinterpret_cast<const uint32_t*>(screen + groups * kChunks * 512);
  uint32_t codes[9][4], sc[9];
  for (int c = 0; c < 9; ++c) {
    const long long slot = (j * kChunks + 9 * warp + c) * 32 + lane;
    for (int q = 0; q < 4; ++q) codes[c][q] = planes[slot * 4 + q];
    sc[c] = scales[slot];
  }
  kernels::grid_dependency_wait();
  for (int idx = t; idx < n * 72; idx += 128) {
    const int r = idx / 72, b = idx % 72;
    const Q81& blk = h[static_cast<long long>(r) * 72 + b];
    int sum = 0;
    for (int e = 0; e < 32; ++e) {
      xq[r][32 * b + e] = blk.qs[e];
      sum += blk.qs[e];
    }
    xd[r][b] = dsh_f16(blk.d);
    xD[r][b] = xd[r][b] * static_cast<float>(sum);
  }
  __syncthreads();
  for (int r = 0; r < n; ++r) {
    float acc = 0.0f;
    for (int c = 0; c < 9; ++c) {
      const int chunk = 9 * warp + c;
      for (int half = 0; half < 2; ++half) {
        const int b = 2 * chunk + half;
        int dot = 0;
        for (int e = 0; e < 32; ++e) {
          const uint32_t word = codes[c][2 * half + e / 16];
          const int v = e % 16;
          const int code = static_cast<int>((word >> (8 * (v % 4) + 2 * (v / 4))) & 3u);
          dot += code * xq[r][32 * b + e];
        }
        const float s = dsh_f16(static_cast<uint16_t>(half ? sc[c] >> 16 : sc[c] & 0xffffu));
        const float term = __fmul_rn(xd[r][b], static_cast<float>(dot)) - 1.5f * xD[r][b];
        acc = fmaf(s, term, acc);
      }
    }
    part[warp][r][lane] = acc;
  }
  __syncthreads();
  if (warp != 0) return;
  const bool live = lane * groups + j < v_rows;
  for (int r = 0; r < n; ++r) {
    const float sum = ((part[0][r][lane] + part[1][r][lane]) + part[2][r][lane]) + part[3][r][lane];
    out[static_cast<long long>(r) * groups * 32 + j * 32 + lane] = live ? sum : 0.0f;
  }
}

// Block = 4 row groups (128 positions), warp w = positions 16w .. 16w + 15 of the block; for each
// 8-column tile, one m16n8k32 integer product a block, combined in float as the direct form does
// (four partial sums over blocks 0-17, 18-35, 36-53, 54-71, then added in that order).
__global__ void __launch_bounds__(256) head_base_mma_kernel(const uint8_t* screen, long long v_rows, long long groups,
                                                            const int* ints, const float* floats, int n, int p,
                                                            float* out) {
  constexpr int kChunks = kHidden / 64;
  kernels::grid_dependency_wait();
  const int warp = threadIdx.x / 32, lane = threadIdx.x % 32, g = lane / 4, t = lane % 4;
  const long long base_pos = static_cast<long long>(blockIdx.x) * 128 + 16 * warp;
  const auto* planes = reinterpret_cast<const uint32_t*>(screen);
  const auto* scales = reinterpret_cast<const uint16_t*>(screen + groups * kChunks * 512);
  long long pos[2];
  bool live[2];
  for (int r = 0; r < 2; ++r) {
    pos[r] = base_pos + g + 8 * r;
    const long long j = pos[r] / 32, l = pos[r] % 32;
    live[r] = j < groups && l * groups + j < v_rows;
  }
  for (int c0 = 0; c0 < p; c0 += 8) {
    float part[4][4] = {};  // [block quarter][fragment entry]
    for (int b = 0; b < 72; ++b) {
      unsigned a[4];
      float s[2];
      for (int r = 0; r < 2; ++r) {
        const long long j = pos[r] / 32, l = pos[r] % 32;
        uint32_t w0 = 0, w1 = 0;
        s[r] = 0.0f;
        if (j < groups) {
          const long long slot = (j * kChunks + b / 2) * 32 + l;
          w0 = planes[slot * 4 + 2 * (b & 1)];
          w1 = planes[slot * 4 + 2 * (b & 1) + 1];
          s[r] = dsh_f16(scales[(j * kChunks + b / 2) * 64 + l * 2 + (b & 1)]);
        }
        a[r] = (w0 >> (2 * t)) & 0x03030303u;      // A[g (+8)][4t .. 4t + 3]
        a[2 + r] = (w1 >> (2 * t)) & 0x03030303u;  // A[g (+8)][16 + 4t ..]
      }
      const int col = c0 + g;
      const int* cw = ints + (static_cast<long long>(b) * p + col) * 8;
      const unsigned bf[2] = {static_cast<unsigned>(cw[2 * t]), static_cast<unsigned>(cw[2 * t + 1])};
      const int zero[4] = {0, 0, 0, 0};
      int dot[4];
      kernels::mma_m16n8k32_s8s8_s32(dot, a, bf, zero);
      for (int e = 0; e < 4; ++e) {
        const int c = c0 + 2 * t + (e & 1), r = e / 2;
        const float* f4 = floats + (static_cast<long long>(b) * (p / 2) + c / 2) * 4;
        const float term = __fmul_rn(f4[c & 1], static_cast<float>(dot[e])) - f4[2 + (c & 1)];
        part[b / 18][e] = fmaf(s[r], term, part[b / 18][e]);
      }
    }
    for (int e = 0; e < 4; ++e) {
      const int c = c0 + 2 * t + (e & 1), r = e / 2;
      const long long j = pos[r] / 32;
      if (c >= n || j >= groups) continue;
      const float sum = ((part[0][e] + part[1][e]) + part[2][e]) + part[3][e];
      out[static_cast<long long>(c) * groups * 32 + pos[r]] = live[r] ? sum : 0.0f;
    }
  }
}

// The dot product of Q8 row `r` of `blocks` blocks (Q8_0, or planar with `scales`) with the
// activation: lanes take quarter blocks (Q8_0) or half blocks (planar); integer sums per block,
// then one fused product a block in the block's first lane, then the warp's butterfly.
__device__ float dsh_row_dot(const uint8_t* rows, const uint16_t* scales, bool planar, long long r, int blocks,
                             const Q81* x) {
  const int lane = threadIdx.x % 32;
  const int per = planar ? 2 : 4, width = 32 / per;
  float acc = 0.0f;
  for (int b0 = 0; b0 < blocks; b0 += 32 / per) {
    const int b = b0 + lane / per, share = lane % per;
    int dot = 0;
    float dw = 0.0f;
    if (b < blocks) {
      const int8_t* q;
      if (planar) {
        q = reinterpret_cast<const int8_t*>(rows) + r * blocks * 32 + 32 * b;
        dw = dsh_f16(scales[r * blocks + b]);
      } else {
        const uint8_t* blk = rows + (r * blocks + b) * 34;
        dw = dsh_f16(*reinterpret_cast<const uint16_t*>(blk));
        q = reinterpret_cast<const int8_t*>(blk + 2);
      }
      for (int e = share * width; e < share * width + width; ++e) dot += q[e] * x[b].qs[e];
    }
    for (int off = 1; off < per; off *= 2) dot += __shfl_xor_sync(0xffffffffu, dot, off);
    if (b < blocks && share == 0) acc = fmaf(dw * dsh_f16(x[b].d), static_cast<float>(dot), acc);
  }
  for (int off = 16; off >= 1; off /= 2) acc += __shfl_xor_sync(0xffffffffu, acc, off);
  return acc;
}

__global__ void __launch_bounds__(256) head_exact_kernel(DsHead head, const Q81* h, const Q81* y_q, float* out) {
  const long long r = static_cast<long long>(blockIdx.x) * 8 + threadIdx.x / 32;
  if (r >= head.n_vocab) return;
  const auto* rows = static_cast<const uint8_t*>(head.rows);
  const auto* scales = head.planar ? reinterpret_cast<const uint16_t*>(rows + head.n_vocab * kHidden) : nullptr;
  float logit = dsh_row_dot(rows, scales, head.planar != 0, r, 72, h);
  if (head.fold_rows && y_q)
    logit = (logit + dsh_row_dot(static_cast<const uint8_t*>(head.fold_rows), nullptr, false, r, 8, y_q)) +
            head.fold_bias[r];
  if (head.softcap > 0.0f) logit = head.softcap * tanhf(logit / head.softcap);
  if (threadIdx.x % 32 == 0) out[r] = logit;
}

__device__ __forceinline__ float dsh_cap(float x, float c) { return c > 0.0f ? c * tanhf(x / c) : x; }

// Group j's statistics (the warp's largest score and the sum of exp(x - largest)) and its four
// best candidates (score, position; ties to the lower lane), from lane `lane`'s score x.
__device__ __forceinline__ void group_stats_and_candidates(float x, int lane, long long j, float2* stats,
                                                           float2* cands) {
  float m = x;
  for (int off = 16; off >= 1; off /= 2) m = fmaxf(m, __shfl_xor_sync(0xffffffffu, m, off));
  float e = m == -INFINITY || x == -INFINITY ? 0.0f : expf(x - m);
  for (int off = 16; off >= 1; off /= 2) e += __shfl_xor_sync(0xffffffffu, e, off);
  if (lane == 0) stats[j] = make_float2(m, e);
  float mine = x;
  for (int k = 0; k < 4; ++k) {
    float bv = mine;
    int bl = lane;
    for (int off = 16; off >= 1; off /= 2) {
      const float ov = __shfl_xor_sync(0xffffffffu, bv, off);
      const int ol = __shfl_xor_sync(0xffffffffu, bl, off);
      if (ov > bv || (ov == bv && ol < bl)) {
        bv = ov;
        bl = ol;
      }
    }
    if (lane == 0) cands[j * 4 + k] = make_float2(bv, __int_as_float(static_cast<int>(j * 32 + bl)));
    if (lane == bl) mine = -INFINITY;
  }
}

// Block = 4 row groups, warp = group j, lane = row of the group.
__global__ void __launch_bounds__(128) head_step_kernel(DsHead head, const Q81* y_q, const float* base, int step,
                                                        long long groups, float2* cands, float2* stats) {
  constexpr int kChunks = kDsparkRank / 64;  // 4
  __shared__ int8_t yq[kDsparkRank];
  __shared__ float yd[8], yD[8];
  const int t = threadIdx.x, warp = t / 32, lane = t % 32;
  const long long j = static_cast<long long>(blockIdx.x) * 4 + warp;
  const bool in_groups = j < groups;
  const auto* screen = static_cast<const uint8_t*>(head.fold_screen);
  const auto* planes = reinterpret_cast<const uint32_t*>(screen);
  const auto* scales = reinterpret_cast<const uint32_t*>(screen + groups * kChunks * 512);
  uint32_t codes[kChunks][4] = {}, sc[kChunks] = {};
  float bias = 0.0f;
  if (in_groups) {
    for (int c = 0; c < kChunks; ++c) {
      const long long slot = (j * kChunks + c) * 32 + lane;
      for (int q = 0; q < 4; ++q) codes[c][q] = planes[slot * 4 + q];
      sc[c] = scales[slot];
    }
    bias = head.screen_bias[j * 32 + lane];
  }
  kernels::grid_dependency_wait();
  if (t < 64)
    for (int e = 0; e < 4; ++e) yq[4 * t + e] = y_q[(4 * t + e) / 32].qs[(4 * t + e) % 32];
  if (t < 8) {
    int sum = 0;
    for (int e = 0; e < 32; ++e) sum += y_q[t].qs[e];
    yd[t] = dsh_f16(y_q[t].d);
    yD[t] = yd[t] * static_cast<float>(sum);
  }
  __syncthreads();
  if (!in_groups) return;
  const bool valid = lane * groups + j < head.n_vocab;
  float x = -INFINITY;
  if (valid) {
    float acc = 0.0f;
    for (int c = 0; c < kChunks; ++c)
      for (int half = 0; half < 2; ++half) {
        const int b = 2 * c + half;
        int dot = 0;
        for (int e = 0; e < 32; ++e) {
          const uint32_t word = codes[c][2 * half + e / 16];
          const int v = e % 16;
          dot += static_cast<int>((word >> (8 * (v % 4) + 2 * (v / 4))) & 3u) * yq[32 * b + e];
        }
        const float s = dsh_f16(static_cast<uint16_t>(half ? sc[c] >> 16 : sc[c] & 0xffffu));
        acc = fmaf(s, __fmul_rn(yd[b], static_cast<float>(dot)) - 1.5f * yD[b], acc);
      }
    x = dsh_cap(bias + (base[static_cast<long long>(step) * groups * 32 + j * 32 + lane] + acc), head.softcap);
  }
  group_stats_and_candidates(x, lane, j, stats, cands);
}

__device__ __forceinline__ unsigned long long dsh_key(float v, int p) {
  const uint32_t u = __float_as_uint(v);
  const uint32_t ordered = (u & 0x80000000u) ? ~u : (u | 0x80000000u);
  return (static_cast<unsigned long long>(ordered) << 32) | static_cast<uint32_t>(~p);
}

// Sum over the 512 threads: warp butterflies, then the 16 warp sums in order.
__device__ float dsh_sum512(float part, float* shared16) {
  for (int off = 16; off >= 1; off /= 2) part += __shfl_xor_sync(0xffffffffu, part, off);
  if (threadIdx.x % 32 == 0) shared16[threadIdx.x / 32] = part;
  __syncthreads();
  float s = 0.0f;
  for (int w = 0; w < 16; ++w) s += shared16[w];
  __syncthreads();
  return s;
}

__device__ void dsh_final(const DsHead& head, const Q81* h_row, const Q81* y_q, long long groups, const float2* cands,
                          const float2* stats, int step, int* cur_token, int* tokens, float* probs,
                          const uint16_t* mkv_emb, uint16_t* mkv_out, const DsDrawMeta* meta, int* cand_ids,
                          float* cand_probs) {
  __shared__ Q81 sh[72], sy[8];
  __shared__ float red[16];
  __shared__ int count;
  __shared__ float lv[64], lex[64];
  __shared__ int lp[64], lrow[64];
  __shared__ unsigned int hist[256];
  __shared__ unsigned long long prefix_s;
  __shared__ int need_s;
  __shared__ int pick_s;
  __shared__ int s_id[64];
  __shared__ float s_ex[64];
  const int t = threadIdx.x, warp = t / 32, lane = t % 32;
  if (t < 72) sh[t] = h_row[t];
  if (y_q && t < 8) sy[t] = y_q[t];
  if (t == 0) count = 0;
  const bool drawing = meta && meta->temperature > 0.0f;
  const float margin = drawing && meta->margin > 0.0f ? meta->margin : 5.0f;
  float mx = -INFINITY;
  for (long long g = t; g < groups; g += 512) mx = fmaxf(mx, stats[g].x);
  for (int off = 16; off >= 1; off /= 2) mx = fmaxf(mx, __shfl_xor_sync(0xffffffffu, mx, off));
  if (lane == 0) red[warp] = mx;
  __syncthreads();
  mx = -INFINITY;
  for (int w = 0; w < 16; ++w) mx = fmaxf(mx, red[w]);
  __syncthreads();
  const float thr = mx - margin;
  const bool any = mx != -INFINITY;
  if (any)
    for (long long g = t; g < groups; g += 512) {
      if (stats[g].x < thr) continue;
      for (int k = 0; k < 4; ++k) {
        const float2 c = cands[g * 4 + k];
        if (c.x >= thr && c.x != -INFINITY) {
          const int at = atomicAdd(&count, 1);
          if (at < 64) {
            lv[at] = c.x;
            lp[at] = __float_as_int(c.y);
          }
        }
      }
    }
  __syncthreads();
  int n = count;
  if (n > 64) {
    // The 64th largest key by eight 8-bit radix passes from the top byte.
    if (t == 0) {
      prefix_s = 0;
      need_s = 64;
    }
    __syncthreads();
    for (int pass = 0; pass < 8; ++pass) {
      const int shift = 56 - 8 * pass;
      for (int b = t; b < 256; b += 512) hist[b] = 0;
      __syncthreads();
      const unsigned long long prefix = prefix_s;
      const unsigned long long high_mask = pass == 0 ? 0ull : (~0ull << (shift + 8));
      for (long long g = t; g < groups; g += 512) {
        if (stats[g].x < thr) continue;
        for (int k = 0; k < 4; ++k) {
          const float2 c = cands[g * 4 + k];
          if (!(c.x >= thr && c.x != -INFINITY)) continue;
          const unsigned long long key = dsh_key(c.x, __float_as_int(c.y));
          if ((key & high_mask) == (prefix & high_mask)) atomicAdd(&hist[(key >> shift) & 0xff], 1u);
        }
      }
      __syncthreads();
      if (t == 0) {
        int need = need_s;
        int bin = 255;
        for (; bin > 0; --bin) {
          if (static_cast<int>(hist[bin]) >= need) break;
          need -= static_cast<int>(hist[bin]);
        }
        prefix_s = prefix | (static_cast<unsigned long long>(bin) << shift);
        need_s = need;
      }
      __syncthreads();
    }
    const unsigned long long kth = prefix_s;
    if (t == 0) count = 0;
    __syncthreads();
    for (long long g = t; g < groups; g += 512) {
      if (stats[g].x < thr) continue;
      for (int k = 0; k < 4; ++k) {
        const float2 c = cands[g * 4 + k];
        if (!(c.x >= thr && c.x != -INFINITY)) continue;
        if (dsh_key(c.x, __float_as_int(c.y)) >= kth) {
          const int at = atomicAdd(&count, 1);
          if (at < 64) {
            lv[at] = c.x;
            lp[at] = __float_as_int(c.y);
          }
        }
      }
    }
    __syncthreads();
    n = min(count, 64);
  }
  // Order by packed position.
  float my_v = 0.0f;
  int my_p = 0, rank = 0;
  if (t < n) {
    my_v = lv[t];
    my_p = lp[t];
    for (int i = 0; i < n; ++i) rank += lp[i] < my_p ? 1 : 0;
  }
  __syncthreads();
  if (t < n) {
    lv[rank] = my_v;
    lp[rank] = my_p;
  }
  __syncthreads();
  const auto* rows = static_cast<const uint8_t*>(head.rows);
  const auto* scales = head.planar ? reinterpret_cast<const uint16_t*>(rows + head.n_vocab * kHidden) : nullptr;
  for (int k = 0; k < 4; ++k) {
    const int e = warp + 16 * k;
    if (e >= n) continue;
    const long long r = static_cast<long long>(lp[e] % 32) * groups + lp[e] / 32;
    float logit = dsh_row_dot(rows, scales, head.planar != 0, r, 72, sh);
    if (head.fold_rows && y_q)
      logit = (logit + dsh_row_dot(static_cast<const uint8_t*>(head.fold_rows), nullptr, false, r, 8, sy)) +
              head.fold_bias[r];
    if (lane == 0) {
      lrow[e] = static_cast<int>(r);
      lex[e] = dsh_cap(logit, head.softcap);
    }
  }
  __syncthreads();
  if (n == 0) {
    if (t == 0) {
      *cur_token = 0;
      tokens[step] = 0;
      probs[step] = 1.0f;
    }
    if (cand_ids && cand_probs && t < 64) {
      cand_ids[t] = t == 0 ? 0 : -1;
      cand_probs[t] = t == 0 ? 1.0f : 0.0f;
    }
    if (warp == 0) {
      const auto* src = reinterpret_cast<const uint4*>(mkv_emb);
      reinterpret_cast<uint4*>(mkv_out)[lane] = src[lane];
    }
    return;
  }
  if (t == 0) {
    int best = 0;
    for (int i = 1; i < n; ++i)
      if (lex[i] > lex[best] || (lex[i] == lex[best] && lrow[i] < lrow[best])) best = i;
    pick_s = best;
  }
  __syncthreads();
  const float E = lex[pick_s];
  float z = 0.0f;
  for (long long g = t; g < groups; g += 512)
    if (stats[g].y > 0.0f) z += stats[g].y * expf(stats[g].x - E);
  if (t < n) z += expf(lex[t] - E) - expf(lv[t] - E);
  z = fmaxf(dsh_sum512(z, red), 1.0f);
  const int argmax_row = lrow[pick_s];
  int chosen = argmax_row;
  if (drawing && cand_ids && cand_probs) {
    if (t < n) {
      int rk = 0;
      for (int i = 0; i < n; ++i)
        rk += (lex[i] > lex[t] || (lex[i] == lex[t] && lrow[i] < lrow[t])) ? 1 : 0;
      s_id[rk] = lrow[t];
      s_ex[rk] = lex[t];
    }
    __syncthreads();
    if (t == 0) {
      const double x0 = s_ex[0];
      int k = meta->top_k < 1 ? n : min(meta->top_k, n);
      const int k_b = k;
      if (meta->top_p < 1.0f && k >= 2) {
        double w_sum = 0.0;
        for (int i = 0; i < k; ++i) w_sum += exp(static_cast<double>(s_ex[i]) - x0);
        const double ref = (meta->top_k < 1 || meta->top_k > n) ? fmax(static_cast<double>(z), w_sum) : w_sum;
        double run = 0.0;
        for (int i = 0; i < k; ++i) {
          run += exp(static_cast<double>(s_ex[i]) - x0);
          if (run >= static_cast<double>(meta->top_p) * ref) {
            k = i + 1;
            break;
          }
        }
        const int keep = max(meta->min_keep, 1);
        if (k < keep) k = min(keep, k_b);
      }
      if (meta->min_p > 0.0f && k >= 2) {
        const double cut = x0 + log(static_cast<double>(meta->min_p));
        for (int i = 1; i < k; ++i)
          if (static_cast<double>(s_ex[i]) < cut) {
            k = i;
            break;
          }
      }
      const double inv_t = 1.0 / static_cast<double>(meta->temperature);
      double w[64], w_sum = 0.0;
      for (int i = 0; i < k; ++i) {
        w[i] = exp(inv_t * s_ex[i] - inv_t * x0);
        w_sum += w[i];
      }
      const uint32_t hash = dspark_draw_hash(static_cast<uint64_t>(static_cast<int64_t>(meta->position) + step + 1),
                                             meta->seed);
      const double u = static_cast<double>(hash >> 8) * (1.0 / 16777216.0);
      double run = 0.0;
      int drawn = k - 1;
      bool found = false;
      for (int i = 0; i < 64; ++i) {
        if (i < k) {
          const double p = w_sum > 0.0 ? w[i] / w_sum : (i == 0 ? 1.0 : 0.0);
          cand_ids[i] = s_id[i];
          cand_probs[i] = static_cast<float>(p);
          run += p;
          if (!found && run > u) {
            drawn = i;
            found = true;
          }
        } else {
          cand_ids[i] = -1;
          cand_probs[i] = 0.0f;
        }
      }
      pick_s = s_id[drawn];
    }
    __syncthreads();
    chosen = pick_s;
  }
  if (t == 0) {
    *cur_token = chosen;
    tokens[step] = chosen;
    probs[step] = 1.0f / z;
  }
  if (warp == 0) {
    const auto* src = reinterpret_cast<const uint4*>(mkv_emb + static_cast<long long>(chosen) * kDsparkRank);
    reinterpret_cast<uint4*>(mkv_out)[lane] = src[lane];
  }
}

__global__ void __launch_bounds__(512) head_final_kernel(DsHead head, const Q81* h_row, const Q81* y_q,
                                                         long long groups, const float2* cands, const float2* stats,
                                                         int step, int* cur_token, int* tokens, float* probs,
                                                         const uint16_t* mkv_emb, uint16_t* mkv_out,
                                                         const DsDrawMeta* meta, int* cand_ids, float* cand_probs) {
  kernels::grid_dependency_wait();
  dsh_final(head, h_row, y_q, groups, cands, stats, step, cur_token, tokens, probs, mkv_emb, mkv_out, meta, cand_ids,
            cand_probs);
}

// Block = slot s.
__global__ void __launch_bounds__(512) head_final_batch_kernel(DsHead head, const Q81* h_base, const Q81* h_comb,
                                                               const Q81* y_q, long long groups, const uint8_t* scratch,
                                                               uint64_t stride, int step, int rows_per_slot,
                                                               int* cur_tokens, int* tokens, float* probs,
                                                               const uint16_t* mkv_emb, uint16_t* mkv_out,
                                                               const DsDrawMeta* meta, int* cand_ids,
                                                               float* cand_probs) {
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  const int s = blockIdx.x;
  const auto* cands = reinterpret_cast<const float2*>(scratch + s * stride);
  const Q81* h_row = h_comb ? h_comb + static_cast<long long>(s) * 72
                            : h_base + (static_cast<long long>(rows_per_slot) * s + step) * 72;
  const bool lists = cand_ids && cand_probs;
  dsh_final(head, h_row, y_q ? y_q + s * 8 : nullptr, groups, cands, cands + groups * 4, step, cur_tokens + s,
            tokens + s * 8, probs + s * 8, mkv_emb, mkv_out + s * kDsparkRank, meta ? meta + s : nullptr,
            lists ? cand_ids + (s * 7 + step) * 64 : nullptr, lists ? cand_probs + (s * 7 + step) * 64 : nullptr);
}

// Block = 2 row groups (64 positions), warp w = positions 16w .. 16w + 15; every slot's step
// scores by m16n8k32 products of the folded screen with the slots' y_q columns, staged in shared
// memory; then per (group, slot) the statistics and the four candidates, as the solo step.
__global__ void __launch_bounds__(128) head_step_mma_kernel(DsHead head, const int* ints, const float* floats,
                                                            const float* base, int step, int rows_per_slot,
                                                            int n_slots, int p, long long groups, uint8_t* scratch,
                                                            uint64_t stride) {
  constexpr int kChunks = kDsparkRank / 64;
  float* xs = kernels::dynamic_smem<float>();  // [64 positions][64 slots]
  const auto* screen = static_cast<const uint8_t*>(head.fold_screen);
  const auto* planes = reinterpret_cast<const uint32_t*>(screen);
  const auto* scales = reinterpret_cast<const uint16_t*>(screen + groups * kChunks * 512);
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  const int warp = threadIdx.x / 32, lane = threadIdx.x % 32, g = lane / 4, t = lane % 4;
  const long long block_pos = static_cast<long long>(blockIdx.x) * 64;
  long long pos[2];
  for (int r = 0; r < 2; ++r) pos[r] = block_pos + 16 * warp + g + 8 * r;
  for (int c0 = 0; c0 < p; c0 += 8) {
    float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int b = 0; b < 8; ++b) {
      unsigned a[4];
      float sc[2];
      for (int r = 0; r < 2; ++r) {
        const long long j = pos[r] / 32, l = pos[r] % 32;
        uint32_t w0 = 0, w1 = 0;
        sc[r] = 0.0f;
        if (j < groups) {
          const long long slot = (j * kChunks + b / 2) * 32 + l;
          w0 = planes[slot * 4 + 2 * (b & 1)];
          w1 = planes[slot * 4 + 2 * (b & 1) + 1];
          sc[r] = dsh_f16(scales[(j * kChunks + b / 2) * 64 + l * 2 + (b & 1)]);
        }
        a[r] = (w0 >> (2 * t)) & 0x03030303u;
        a[2 + r] = (w1 >> (2 * t)) & 0x03030303u;
      }
      const int* cw = ints + (static_cast<long long>(b) * p + c0 + g) * 8;
      const unsigned bf[2] = {static_cast<unsigned>(cw[2 * t]), static_cast<unsigned>(cw[2 * t + 1])};
      const int zero[4] = {0, 0, 0, 0};
      int dot[4];
      kernels::mma_m16n8k32_s8s8_s32(dot, a, bf, zero);
      for (int e = 0; e < 4; ++e) {
        const int c = c0 + 2 * t + (e & 1);
        const float* f4 = floats + (static_cast<long long>(b) * (p / 2) + c / 2) * 4;
        acc[e] = fmaf(sc[e / 2], __fmul_rn(f4[c & 1], static_cast<float>(dot[e])) - f4[2 + (c & 1)], acc[e]);
      }
    }
    for (int e = 0; e < 4; ++e) {
      const int c = c0 + 2 * t + (e & 1), r = e / 2;
      if (c >= n_slots) continue;
      const long long j = pos[r] / 32, l = pos[r] % 32;
      float x = -INFINITY;
      if (j < groups && l * groups + j < head.n_vocab) {
        const long long row = static_cast<long long>(step) + static_cast<long long>(rows_per_slot) * c;
        x = dsh_cap(head.screen_bias[pos[r]] + (base[row * groups * 32 + pos[r]] + acc[e]), head.softcap);
      }
      xs[(pos[r] - block_pos) * 64 + c] = x;
    }
  }
  __syncthreads();
  for (int q = warp; q < 2 * n_slots; q += 4) {
    const int gl = q % 2, slot = q / 2;
    const long long j = static_cast<long long>(blockIdx.x) * 2 + gl;
    if (j >= groups) continue;
    const float x = xs[(gl * 32 + lane) * 64 + slot];
    auto* cands = reinterpret_cast<float2*>(scratch + slot * stride);
    float2* stats = cands + groups * 4;
    group_stats_and_candidates(x, lane, j, stats, cands);
  }
}

void dsh_check(const char* operation) {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess)
    throw std::runtime_error(std::string("inkling2 dspark ") + operation + ": " + cudaGetErrorString(e));
}

kernels::LaunchShape dsh_shape(dim3 grid, int block, cudaStream_t stream) {
  kernels::LaunchShape shape;
  shape.grid = grid;
  shape.block = dim3(static_cast<unsigned>(block));
  shape.stream = stream;
  return shape;
}

}  // namespace

void dspark_markov_step(const float* wb_h, const float* wc_f, const float* bias, const uint16_t* w_a,
                        const uint16_t* e, const float* m_in, float* m_out, float* y, cudaStream_t stream, Q81* y_q) {
  kernels::launch(dsh_shape(dim3(8), 1024, stream), markov_step_kernel, wb_h, wc_f, bias, w_a, e, m_in, m_out, y, y_q);
  dsh_check("Markov step");
}

void dspark_markov_step_batch(const float* wb_h, const float* wc_f, const float* bias, const uint16_t* w_a,
                              const uint16_t* e, float* m, int step, int rows_per_slot, int n_slots, float* y,
                              cudaStream_t stream, Q81* y_q) {
  if (n_slots <= 0) return;
  kernels::launch_dependent(dim3(8, n_slots), dim3(1024), 0, stream, markov_step_batch_kernel, wb_h, wc_f, bias, w_a,
                            e, m, step, rows_per_slot, y, y_q);
  dsh_check("Markov step batch");
}

void dspark_head_base(const DsHead& head, const Q81* h, int n, float* out, cudaStream_t stream) {
  if (n < 1 || n > 7) throw std::runtime_error("inkling2 dspark head: 1 to 7 rows");
  const long long groups = (head.n_vocab + 31) / 32;
  if (groups <= 0) return;
  kernels::launch_dependent(dim3(static_cast<unsigned>(groups)), dim3(128), 0, stream, head_base_kernel,
                            static_cast<const uint8_t*>(head.screen), head.n_vocab, groups, h, n, out);
  dsh_check("head base");
}

void dspark_head_base_batch(const DsHead& head, const Q81* h, int n_slots, int rows, void* cols, float* out,
                            cudaStream_t stream) {
  if (n_slots <= 0 || rows < 1 || rows > 7) return;
  const long long groups = (head.n_vocab + 31) / 32;
  if (groups <= 0) return;
  const int n = n_slots * rows, p = static_cast<int>(dspark_pad32(n));
  auto* ints = static_cast<int*>(cols);
  auto* floats = reinterpret_cast<float*>(static_cast<uint8_t*>(cols) + static_cast<uint64_t>(72) * p * 32);
  dspark_screen_cols(h, 72, n, p, ints, floats, stream);
  kernels::launch_dependent(dim3(static_cast<unsigned>((groups + 3) / 4)), dim3(256), 0, stream, head_base_mma_kernel,
                            static_cast<const uint8_t*>(head.screen), head.n_vocab, groups,
                            static_cast<const int*>(ints), static_cast<const float*>(floats), n, p, out);
  dsh_check("head base batch");
}

void dspark_head_exact(const DsHead& head, const Q81* h, const Q81* y_q, int row, float* out, cudaStream_t stream) {
  if (head.n_vocab <= 0) return;
  kernels::launch(dsh_shape(dim3(static_cast<unsigned>((head.n_vocab + 7) / 8)), 256, stream), head_exact_kernel,
                  head, h + static_cast<long long>(row) * 72, head.fold_rows ? y_q : nullptr, out);
  dsh_check("head exact");
}

void dspark_head_pick(const DsHead& head, const Q81* h_base, const Q81* y_q, const float* base, int step, void* scratch,
                      int* cur_token, int* tokens, float* probs, const uint16_t* mkv_emb, uint16_t* mkv_out,
                      cudaStream_t stream, const Q81* h_comb, const DsDrawMeta* meta, int* cand_ids,
                      float* cand_probs) {
  const long long groups = (head.n_vocab + 31) / 32;
  if (groups <= 0) throw std::runtime_error("inkling2 dspark head pick: an empty vocabulary");
  auto* cands = static_cast<float2*>(scratch);
  float2* stats = cands + groups * 4;
  kernels::launch_dependent(dim3(static_cast<unsigned>((groups + 3) / 4)), dim3(128), 0, stream, head_step_kernel, head,
                            y_q, base, step, groups, cands, stats);
  const Q81* h_row = h_comb ? h_comb : h_base + static_cast<long long>(step) * 72;
  kernels::launch_dependent(dim3(1), dim3(512), 0, stream, head_final_kernel, head, h_row,
                            head.fold_rows ? y_q : nullptr, groups, static_cast<const float2*>(cands),
                            static_cast<const float2*>(stats), step, cur_token, tokens, probs, mkv_emb, mkv_out, meta,
                            cand_ids, cand_probs);
  dsh_check("head pick");
}

void dspark_head_pick_batch(const DsHead& head, const Q81* h_base, const Q81* y_q, const float* base, int step,
                            int rows_per_slot, int n_slots, void* cols, void* scratch, uint64_t scratch_stride,
                            int* cur_tokens, int* tokens, float* probs, const uint16_t* mkv_emb, uint16_t* mkv_out,
                            cudaStream_t stream, const Q81* h_comb, const DsDrawMeta* meta, int* cand_ids,
                            float* cand_probs) {
  if (n_slots <= 0) return;
  if (n_slots > kDsSlots) throw std::runtime_error("inkling2 dspark head pick batch: more slots than a call takes");
  const long long groups = (head.n_vocab + 31) / 32;
  if (groups <= 0) throw std::runtime_error("inkling2 dspark head pick batch: an empty vocabulary");
  const int p = static_cast<int>(dspark_pad8(n_slots));
  auto* ints = static_cast<int*>(cols);
  auto* floats = reinterpret_cast<float*>(static_cast<uint8_t*>(cols) + static_cast<uint64_t>(8) * p * 32);
  dspark_screen_cols(y_q, 8, n_slots, p, ints, floats, stream);
  if (core::raise_smem_once(head_step_mma_kernel, 16384) != cudaSuccess) {
    cudaGetLastError();
    throw std::runtime_error("inkling2 dspark head pick batch: shared memory");
  }
  auto* bytes = static_cast<uint8_t*>(scratch);
  kernels::launch_dependent(dim3(static_cast<unsigned>((groups + 1) / 2)), dim3(128), 16384, stream,
                            head_step_mma_kernel, head, static_cast<const int*>(ints),
                            static_cast<const float*>(floats), base, step, rows_per_slot, n_slots, p, groups, bytes,
                            scratch_stride);
  kernels::launch_dependent(dim3(n_slots), dim3(512), 0, stream, head_final_batch_kernel, head, h_base, h_comb,
                            head.fold_rows ? y_q : nullptr, groups, static_cast<const uint8_t*>(bytes),
                            scratch_stride, step, rows_per_slot, cur_tokens, tokens, probs, mkv_emb, mkv_out, meta,
                            cand_ids, cand_probs);
  dsh_check("head pick batch");
}

}  // namespace trevik::models::inkling2
