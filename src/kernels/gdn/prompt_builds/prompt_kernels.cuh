// The prompt gated-delta-net pass. The prepare kernel does all the work of a chunk that does
// not depend on the state (convolution, norms, gate scans, the KK and QK products, the
// triangular inverse) for every chunk and key head in parallel; the chunk kernel then walks the
// chunks in order with its slice of the state in registers, fed by a producer warp through a
// four-stage ring of asynchronous copies. Each source of this folder includes this file and
// builds the pass of one input type (prompt_builds.h).
#pragma once

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>

#include <cstdint>
#include <cstdlib>

#include "kernels/gdn/gdn_launch.h"
#include "kernels/gdn/gdn_prompt.h"
#include "kernels/gdn/gdn_steps.h"
#include "kernels/gdn/prompt_builds/prompt_builds.h"
#include "platform/device_caches.h"
#include "platform/gpu/smem_raise.h"
#include "platform/log.h"
#include "trevik/kernels/async_copy.h"
#include "trevik/kernels/convert.h"
#include "trevik/kernels/mbarrier.h"
#include "trevik/kernels/mma.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::kernels {

using namespace gdn;

namespace gdn {

constexpr int kTok = 16;  // tokens per chunk
constexpr int kKeyHeads = 16;
constexpr int kStages = 4;

// q-hat then k-hat of one key head and chunk: 16 rows x 128 bf16, the 8-element groups of row r
// permuted by XOR with r.
struct QkChunk {
  __nv_bfloat16 q[kTok * kHeadDim];
  __nv_bfloat16 k[kTok * kHeadDim];
};
static_assert(sizeof(QkChunk) == kQkBytes);

// One value head and chunk: T diag(beta) and the decayed QK mask in fragment order, exp(G_i)
// and exp(G_15 - G_i).
struct Control {
  float tb[256];
  float m[256];
  float eg[16];
  float et[16];
  float reserved[32];
};
static_assert(sizeof(Control) == kControlBytes);

__host__ __device__ __forceinline__ int swizzle(int r, int c) {
  return 128 * r + 8 * ((c / 8) ^ r) + c % 8;
}
// Element (i, j) of a 16 x 16 matrix in the order the tensor-core fragments read it.
__host__ __device__ __forceinline__ int frag_index(int i, int j) {
  return 16 * ((i % 8) + 8 * (j / 8)) + 2 * (j % 8) + i / 8;
}

__device__ __forceinline__ float to_float(float v) {
  return v;
}
__device__ __forceinline__ float to_float(__nv_bfloat16 v) {
  return __bfloat162float(v);
}

__device__ __forceinline__ unsigned bf16_pair(const __nv_bfloat16* tile, int idx) {
  return *reinterpret_cast<const unsigned*>(tile + idx);
}
__device__ __forceinline__ unsigned bf16_join(__nv_bfloat16 lo, __nv_bfloat16 hi) {
  return static_cast<unsigned>(__bfloat16_as_ushort(hi)) << 16 | __bfloat16_as_ushort(lo);
}

template <int H>
constexpr int channels() {
  return 2 * kKeyHeads * kHeadDim + H * kHeadDim;
}

// The prompt's convolution order: w0 x[t-3], then w1 x[t-2], w2 x[t-1], w3 x[t] by fmas.
__device__ __forceinline__ float conv_prompt(float x3, float x2, float x1, float x0, const float (&w)[4]) {
  float m = w[0] * x3;
  m = __fmaf_rn(w[1], x2, m);
  m = __fmaf_rn(w[2], x1, m);
  m = __fmaf_rn(w[3], x0, m);
  return m;
}

}  // namespace gdn

template <class E, int H>
__global__ void __launch_bounds__(256, 2)
    gdn_prepare_kernel(const float* history, const E* qkv, const float* conv_w, const float* g,
                       const float* beta, float eps, int n, QkChunk* qk_out, Control* ctl_out) {
  constexpr int C = channels<H>(), per_key = H / kKeyHeads;
  __shared__ __align__(16) QkChunk tile;
  __shared__ float kk[kTok][kTok + 1], qk[kTok][kTok + 1];
  __shared__ float bs[per_key][kTok], Gs[per_key][kTok];
  __shared__ float A[per_key][kTok][kTok + 1];
  __shared__ float sums[8][kTok];
  const int N = (n + kTok - 1) / kTok;
  const int c = blockIdx.x / kKeyHeads, kh = blockIdx.x % kKeyHeads;
  const int tid = threadIdx.x, w = tid / 32, lane = tid % 32;
  const bool is_q = tid < 128;
  const int col = tid % 128;
  const int ch = is_q ? kh * kHeadDim + col : kKeyHeads * kHeadDim + kh * kHeadDim + col;

  // 1. Convolution and SiLU of the chunk's 16 rows.
  float w4[4], prev[3], x[kTok], v[kTok];
  for (int k = 0; k < 4; ++k) w4[k] = conv_w[4 * ch + k];
  for (int k = 0; k < 3; ++k)
    prev[k] = c == 0 ? history[3 * ch + k] : to_float(qkv[static_cast<int64_t>(16 * c - 3 + k) * C + ch]);
  for (int r = 0; r < kTok; ++r) {
    const int t = 16 * c + r;
    x[r] = t < n ? to_float(qkv[static_cast<int64_t>(t) * C + ch]) : 0.0f;
  }
  for (int r = 0; r < kTok; ++r) {
    const float x3 = r >= 3 ? x[r - 3] : prev[r], x2 = r >= 2 ? x[r - 2] : prev[r + 1],
                x1 = r >= 1 ? x[r - 1] : prev[2];
    v[r] = 16 * c + r < n ? silu(conv_prompt(x3, x2, x1, x[r], w4)) : 0.0f;
  }
  // 2. L2 norm per row and head.
  for (int r = 0; r < kTok; ++r) {
    const float s = warp_sum(v[r] * v[r]);
    if (lane == 0) sums[w][r] = s;
  }
  __syncthreads();
  const int base = is_q ? 0 : 4;
  __nv_bfloat16* dst = is_q ? tile.q : tile.k;
  for (int r = 0; r < kTok; ++r) {
    const float total = ((sums[base][r] + sums[base + 1][r]) + sums[base + 2][r]) + sums[base + 3][r];
    dst[swizzle(r, col)] = __float2bfloat16_rn(v[r] * fast_rsqrt(eps + total));
  }
  // 3. Gates and their inclusive prefix sums per value head of this key head.
  if (w < 2) {
    const int m = tid / kTok, r = tid % kTok;
    const int t = 16 * c + r;
    const bool live = m < per_key && t < n;
    const int h = kh + kKeyHeads * m;
    const float gv = live ? g[static_cast<int64_t>(t) * H + h] : 0.0f;
    const float bv = live ? beta[static_cast<int64_t>(t) * H + h] : 0.0f;
    float G = gv;
    for (int off = 1; off < kTok; off *= 2) {
      const float o = __shfl_up_sync(0xffffffffu, G, off, kTok);
      if (r >= off) G += o;
    }
    if (m < per_key) bs[m][r] = bv, Gs[m][r] = G;
  }
  __syncthreads();
  // 4. KK = k k^T and QK = q k^T on tensor cores.
  if (w < 2) {
    const __nv_bfloat16* a_tile = w == 0 ? tile.k : tile.q;
    float(*out)[kTok + 1] = w == 0 ? kk : qk;
    const int gq = lane / 4, tq = lane % 4;
    for (int nt = 0; nt < 2; ++nt) {
      float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      for (int ks = 0; ks < 8; ++ks) {
        const int k0 = 16 * ks + 2 * tq;
        const unsigned a[4] = {bf16_pair(a_tile, swizzle(gq, k0)), bf16_pair(a_tile, swizzle(gq + 8, k0)),
                               bf16_pair(a_tile, swizzle(gq, k0 + 8)),
                               bf16_pair(a_tile, swizzle(gq + 8, k0 + 8))};
        const int j = 8 * nt + gq;
        const unsigned b[2] = {bf16_pair(tile.k, swizzle(j, k0)), bf16_pair(tile.k, swizzle(j, k0 + 8))};
        mma_m16n8k16_bf16_f32(acc, a, b, acc);
      }
      out[gq][8 * nt + 2 * tq] = acc[0];
      out[gq][8 * nt + 2 * tq + 1] = acc[1];
      out[gq + 8][8 * nt + 2 * tq] = acc[2];
      out[gq + 8][8 * nt + 2 * tq + 1] = acc[3];
    }
  }
  __syncthreads();
  // 5. The decayed products; M goes out in fragment order.
  for (int e = tid; e < per_key * 256; e += 256) {
    const int m = e / 256, i = (e % 256) / kTok, j = e % kTok;
    Control& out = ctl_out[static_cast<int64_t>(kh + kKeyHeads * m) * N + c];
    const float ex = j <= i ? exp_fast(Gs[m][i] - Gs[m][j]) : 0.0f;
    A[m][i][j] = j < i ? (ex * kk[i][j]) * bs[m][i] : 0.0f;
    out.m[frag_index(i, j)] = j <= i ? ex * qk[i][j] : 0.0f;
  }
  if (tid < per_key * kTok) {
    const int m = tid / kTok, r = tid % kTok;
    Control& out = ctl_out[static_cast<int64_t>(kh + kKeyHeads * m) * N + c];
    out.eg[r] = exp_fast(Gs[m][r]);
    out.et[r] = exp_fast(Gs[m][kTok - 1] - Gs[m][r]);
    out.reserved[r] = 0.0f;
    out.reserved[r + 16] = 0.0f;
  }
  __syncthreads();
  // 6, 7. T = (I + A)^-1 by forward substitution, one warp per value head, lane j a column.
  if (w < per_key && lane < kTok) {
    const int j = lane;
    float T[kTok];
    for (int i = 0; i < kTok; ++i) {
      T[i] = i == j ? 1.0f : 0.0f;
      for (int k = 0; k < i; ++k) T[i] = __fmaf_rn(-A[w][i][k], T[k], T[i]);
    }
    Control& out = ctl_out[static_cast<int64_t>(kh + kKeyHeads * w) * N + c];
    for (int i = 0; i < kTok; ++i) out.tb[frag_index(i, j)] = T[i] * bs[w][j];
  }
  // 8. The chunk's q/k record.
  const uint4* src = reinterpret_cast<const uint4*>(&tile);
  uint4* qdst = reinterpret_cast<uint4*>(qk_out + static_cast<int64_t>(kh) * N + c);
  for (int i = tid; i < kQkBytes / 16; i += 256) qdst[i] = src[i];
}

template <class E, int H, int V>
__global__ void __launch_bounds__(32 * (V / 8 + 1))
    gdn_chunk_kernel(float* state, const float* history, const E* qkv, const float* conv_w,
                     const QkChunk* qks, const Control* ctls, __nv_bfloat16* o, int n) {
  constexpr int C = channels<H>(), CW = V / 8;
  constexpr int kStage = kQkBytes + 2176 + kTok * V * static_cast<int>(sizeof(E));
  __shared__ float xch[CW][kTok][9];
  unsigned char* smem = dynamic_smem<unsigned char>();
  std::uint64_t* full = reinterpret_cast<std::uint64_t*>(smem + kStages * kStage);
  std::uint64_t* empty = full + kStages;
  const int N = (n + kTok - 1) / kTok;
  const int h = blockIdx.x / (128 / V), s = blockIdx.x % (128 / V), kh = h % kKeyHeads;
  const int warp = threadIdx.x / 32, lane = threadIdx.x % 32;
  if (threadIdx.x == 0) {
    for (int i = 0; i < kStages; ++i) {
      mbarrier_init(&full[i], 32);
      mbarrier_init(&empty[i], CW);
    }
    fence_mbarrier_init();
  }
  __syncthreads();

  if (warp == CW) {
    // Producer: four chunks ahead.
    constexpr int pieces = V * static_cast<int>(sizeof(E)) / 16;
    for (int c = 0; c < N; ++c) {
      const int stage = c % kStages;
      if (c >= kStages) mbarrier_wait_parity(&empty[stage], ((c / kStages) - 1) & 1);
      unsigned char* st = smem + stage * kStage;
      const unsigned char* qsrc =
          reinterpret_cast<const unsigned char*>(qks + static_cast<int64_t>(kh) * N + c);
      for (int i = lane; i < kQkBytes / 16; i += 32) cp_async_16(st + 16 * i, qsrc + 16 * i);
      const unsigned char* csrc =
          reinterpret_cast<const unsigned char*>(ctls + static_cast<int64_t>(h) * N + c);
      for (int i = lane; i < 2176 / 16; i += 32) cp_async_16(st + kQkBytes + 16 * i, csrc + 16 * i);
      unsigned char* vdst = st + kQkBytes + 2176;
      for (int i = lane; i < kTok * pieces; i += 32) {
        const int r = i / pieces, p = i % pieces, t = 16 * c + r;
        const E* row =
            qkv + static_cast<int64_t>(t < n ? t : 0) * C + 2 * kKeyHeads * kHeadDim + h * kHeadDim + s * V;
        const unsigned char* src = reinterpret_cast<const unsigned char*>(row) + 16 * p;
        cp_async_16_zfill(vdst + r * V * sizeof(E) + 16 * p, src, t < n ? 16u : 0u);
      }
      cp_async_mbarrier_arrive(&full[stage]);
    }
    cp_async_wait_all();
    return;
  }

  // Consumers: warp cw owns value columns 8 cw .. 8 cw + 7 of the block's slice.
  const int gq = lane / 4, tq = lane % 4;
  const int col0 = s * V + 8 * warp;  // within the head
  const int vch = 2 * kKeyHeads * kHeadDim + h * kHeadDim;
  const size_t srow = static_cast<size_t>(H) * kHeadDim;
  float S[8][4];
  for (int mt = 0; mt < 8; ++mt) {
    const size_t r0 = static_cast<size_t>(16 * mt + gq) * srow + h * kHeadDim + col0 + 2 * tq;
    S[mt][0] = state[r0];
    S[mt][1] = state[r0 + 1];
    S[mt][2] = state[r0 + 8 * srow];
    S[mt][3] = state[r0 + 8 * srow + 1];
  }
  float w4[2][4], carry[3][2];
  for (int cc = 0; cc < 2; ++cc) {
    const int chn = vch + col0 + 2 * tq + cc;
    for (int k = 0; k < 4; ++k) w4[cc][k] = conv_w[4 * chn + k];
    for (int k = 0; k < 3; ++k) carry[k][cc] = history[3 * chn + k];
  }
  const float scale = rsqrt_128();
  float(*xw)[9] = xch[warp];

  for (int c = 0; c < N; ++c) {
    const int stage = c % kStages;
    mbarrier_wait_parity(&full[stage], (c / kStages) & 1);
    const unsigned char* st = smem + stage * kStage;
    const __nv_bfloat16* qt = reinterpret_cast<const __nv_bfloat16*>(st);
    const __nv_bfloat16* kt = qt + kTok * kHeadDim;
    const float* tb = reinterpret_cast<const float*>(st + kQkBytes);
    const float* mm = tb + 256;
    const float* eg = tb + 512;
    const float* et = tb + 528;
    const E* vt = reinterpret_cast<const E*>(st + kQkBytes + 2176);

    // 1. P_k = k S~ and P_q = q S~ (S~: S rounded to bf16, moved into the operand layout).
    float pk[4] = {0.0f, 0.0f, 0.0f, 0.0f}, pq[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int ks = 0; ks < 8; ++ks) {
      const int la = 8 * tq + gq / 2, lb = la + 4, sel = gq % 2;
      const float a0 = __shfl_sync(0xffffffffu, S[ks][0], la), a1 = __shfl_sync(0xffffffffu, S[ks][1], la);
      const float a2 = __shfl_sync(0xffffffffu, S[ks][2], la), a3 = __shfl_sync(0xffffffffu, S[ks][3], la);
      const float b0 = __shfl_sync(0xffffffffu, S[ks][0], lb), b1 = __shfl_sync(0xffffffffu, S[ks][1], lb);
      const float b2 = __shfl_sync(0xffffffffu, S[ks][2], lb), b3 = __shfl_sync(0xffffffffu, S[ks][3], lb);
      const unsigned bs[2] = {cvt_bf16x2(sel ? b1 : b0, sel ? a1 : a0),
                              cvt_bf16x2(sel ? b3 : b2, sel ? a3 : a2)};
      const int k0 = 16 * ks + 2 * tq;
      const unsigned ak[4] = {bf16_pair(kt, swizzle(gq, k0)), bf16_pair(kt, swizzle(gq + 8, k0)),
                              bf16_pair(kt, swizzle(gq, k0 + 8)), bf16_pair(kt, swizzle(gq + 8, k0 + 8))};
      const unsigned aq[4] = {bf16_pair(qt, swizzle(gq, k0)), bf16_pair(qt, swizzle(gq + 8, k0)),
                              bf16_pair(qt, swizzle(gq, k0 + 8)), bf16_pair(qt, swizzle(gq + 8, k0 + 8))};
      mma_m16n8k16_bf16_f32(pk, ak, bs, pk);
      mma_m16n8k16_bf16_f32(pq, aq, bs, pq);
    }
    // 2, 3. v = SiLU(conv) of the raw inputs, u = v - eG P_k; rows g, g + 8, columns 2t, 2t + 1.
    auto raw = [&](int r, int cc) {
      return r >= 0 ? to_float(vt[r * V + 8 * warp + 2 * tq + cc]) : carry[r + 3][cc];
    };
    float u[4];
    for (int k = 0; k < 4; ++k) {
      const int r = gq + 8 * (k / 2), cc = k % 2;
      const float m = conv_prompt(raw(r - 3, cc), raw(r - 2, cc), raw(r - 1, cc), raw(r, cc), w4[cc]);
      const float vv = 16 * c + r < n ? silu(m) : 0.0f;
      u[k] = vv - eg[r] * pk[k];
    }
    // 4. Delta = (T diag(beta)) u on TF32 tensor cores.
    auto to_operand_layout = [&](const float(&x)[4]) {
      __syncwarp();
      xw[gq][2 * tq] = x[0];
      xw[gq][2 * tq + 1] = x[1];
      xw[gq + 8][2 * tq] = x[2];
      xw[gq + 8][2 * tq + 1] = x[3];
      __syncwarp();
    };
    auto tf32_product = [&](const float* mat, float(&acc)[4]) {
      for (int ks = 0; ks < 2; ++ks) {
        const float4 av = *reinterpret_cast<const float4*>(mat + 128 * ks + 4 * lane);
        const unsigned a[4] = {cvt_tf32(av.x), cvt_tf32(av.y), cvt_tf32(av.z), cvt_tf32(av.w)};
        const unsigned b[2] = {cvt_tf32(xw[8 * ks + 2 * tq][gq]), cvt_tf32(xw[8 * ks + 2 * tq + 1][gq])};
        mma_m16n8k8_tf32_f32(acc, a, b, acc);
      }
    };
    to_operand_layout(u);
    float delta[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    tf32_product(tb, delta);
    // 5. o = scale (eG P_q + M Delta).
    to_operand_layout(delta);
    float acc[4];
    for (int k = 0; k < 4; ++k) acc[k] = eg[gq + 8 * (k / 2)] * pq[k];
    tf32_product(mm, acc);
    for (int k = 0; k < 4; ++k) {
      const int r = gq + 8 * (k / 2), t = 16 * c + r;
      if (t < n)
        o[static_cast<int64_t>(t) * H * kHeadDim + h * kHeadDim + col0 + 2 * tq + k % 2] =
            __float2bfloat16_rn(scale * acc[k]);
    }
    // 6. S <- eG_15 S + k^T bf16(eT Delta).
    const float decay = eg[kTok - 1];
    const unsigned bw[2] = {
        cvt_bf16x2(et[2 * tq + 1] * xw[2 * tq + 1][gq], et[2 * tq] * xw[2 * tq][gq]),
        cvt_bf16x2(et[2 * tq + 9] * xw[2 * tq + 9][gq], et[2 * tq + 8] * xw[2 * tq + 8][gq])};
    for (int mt = 0; mt < 8; ++mt) {
      const int d0 = 16 * mt + gq, d1 = d0 + 8, r0 = 2 * tq;
      const unsigned a[4] = {bf16_join(kt[swizzle(r0, d0)], kt[swizzle(r0 + 1, d0)]),
                             bf16_join(kt[swizzle(r0, d1)], kt[swizzle(r0 + 1, d1)]),
                             bf16_join(kt[swizzle(r0 + 8, d0)], kt[swizzle(r0 + 9, d0)]),
                             bf16_join(kt[swizzle(r0 + 8, d1)], kt[swizzle(r0 + 9, d1)])};
      for (int k = 0; k < 4; ++k) S[mt][k] = decay * S[mt][k];
      mma_m16n8k16_bf16_f32(S[mt], a, bw, S[mt]);
    }
    // The carry for the next chunk: raw rows 13, 14, 15.
    for (int k = 0; k < 3; ++k)
      for (int cc = 0; cc < 2; ++cc) carry[k][cc] = raw(13 + k, cc);
    // 7. The stage is free.
    __syncwarp();
    if (lane == 0) mbarrier_arrive(&empty[stage]);
  }
  for (int mt = 0; mt < 8; ++mt) {
    const size_t r0 = static_cast<size_t>(16 * mt + gq) * srow + h * kHeadDim + col0 + 2 * tq;
    state[r0] = S[mt][0];
    state[r0 + 1] = S[mt][1];
    state[r0 + 8 * srow] = S[mt][2];
    state[r0 + 8 * srow + 1] = S[mt][3];
  }
}

template <class E, int H>
__global__ void __launch_bounds__(128) gdn_conv_hist_kernel(float* history, const E* qkv, int64_t n) {
  constexpr int C = channels<H>();
  const int c = blockIdx.x * 128 + threadIdx.x;
  if (c >= C) return;
  float* hs = history + 3 * static_cast<int64_t>(c);
  auto x = [&](int64_t t) { return to_float(qkv[t * C + c]); };
  const float e0 = n >= 3 ? x(n - 3) : hs[n];
  const float e1 = n >= 2 ? x(n - 2) : hs[n + 1];
  const float e2 = n >= 1 ? x(n - 1) : hs[2];
  hs[0] = e0, hs[1] = e1, hs[2] = e2;
}

template <class E, int NormOut, int H>
__global__ void __launch_bounds__(512)
    gdn_out_norm_token_kernel(const E* z, const float* norm_w, float eps, const __nv_bfloat16* o, uint8_t* q8,
                              float* q8_scales, __nv_bfloat16* bf16_out, float* bf16_absmax,
                              uint16_t* f16_out, float* f32_out, GdnGate gate) {
  constexpr int HD = H * kHeadDim, per = H / kKeyHeads;
  __shared__ float warp_max_s[16];
  const int64_t t = blockIdx.x;
  const int w = threadIdx.x / 32, lane = threadIdx.x % 32;
  float y[per][4];
  float lmax = 0.0f;
  for (int m = 0; m < per; ++m) {
    const int h = w + kKeyHeads * m;
    const __nv_bfloat16* orow = o + t * HD + h * kHeadDim;
    float ov[4], s[4];
    for (int k = 0; k < 4; ++k) {
      ov[k] = __bfloat162float(orow[lane + 32 * k]);
      s[k] = warp_sum(ov[k] * ov[k]);
    }
    const float r = fast_rsqrt(__fmaf_rn(sum4(s), 1.0f / 128.0f, eps));
    for (int k = 0; k < 4; ++k) {
      const int e = lane + 32 * k;
      const float zz = to_float(z[t * HD + h * kHeadDim + e]);
      float yv = ((ov[k] * r) * norm_w[e]) * out_gate(zz, gate);
      if (NormOut == 1) yv = __half2float(__float2half_rn(yv));
      if (NormOut == 2) yv = __bfloat162float(__float2bfloat16_rn(yv));
      y[m][k] = yv;
      lmax = fmaxf(lmax, fabsf(yv));
    }
  }
  float amax = 0.0f;
  if (NormOut != 3) {
    lmax = warp_max(lmax);
    if (lane == 0) warp_max_s[w] = lmax;
    __syncthreads();
    for (int i = 0; i < 16; ++i) amax = fmaxf(amax, warp_max_s[i]);
  }
  for (int m = 0; m < per; ++m)
    for (int k = 0; k < 4; ++k) {
      const int64_t at = t * HD + (w + kKeyHeads * m) * kHeadDim + lane + 32 * k;
      const float yv = y[m][k];
      if (NormOut == 0) {
        const float f = amax > 0.0f ? 448.0f / amax : 0.0f;
        q8[at] = __nv_cvt_float_to_fp8(yv * f, __NV_SATFINITE, __NV_E4M3);
      } else if (NormOut == 1) {
        const float f = amax > 0.0f ? 127.0f / amax : 0.0f;
        const int q = __float2int_rn(yv * f);
        q8[at] = static_cast<uint8_t>(static_cast<int8_t>(q < -127 ? -127 : q > 127 ? 127 : q));
      } else if (NormOut == 2) {
        bf16_out[at] = __float2bfloat16_rn(yv);
      } else {
        if (f16_out) f16_out[at] = __half_as_ushort(__float2half_rn(yv));
        if (f32_out) f32_out[at] = yv;
      }
    }
  if (threadIdx.x == 0) {
    if (NormOut == 0) q8_scales[t] = amax / 448.0f;
    if (NormOut == 1) q8_scales[t] = amax / 127.0f;
    if (NormOut == 2 && bf16_absmax) bf16_absmax[t] = amax;
  }
}

namespace {

constexpr int kDevices = 64;

// The chunk kernel's dynamic shared memory for V columns of E inputs.
template <class E>
constexpr size_t chunk_smem(int V) {
  return 4 * (10368 + 16 * static_cast<size_t>(V) * sizeof(E)) + 64;
}

// Per-device SM counts of one input type. They follow the other device caches' reset: a
// reconfigured card is counted afresh.
template <class E>
struct PromptCache {
  static int sm_count[kDevices];
  static void forget() {
    for (int& n : sm_count) n = 0;
  }
};
template <class E>
int PromptCache<E>::sm_count[kDevices] = {};

template <class E, int H, int V>
void launch_chunk(float* state, const float* history, const E* qkv, const float* conv_w, const QkChunk* qk,
                  const Control* ctl, __nv_bfloat16* o, int n, cudaStream_t stream) {
  const size_t smem = chunk_smem<E>(V);
  if (core::raise_smem_once(gdn_chunk_kernel<E, H, V>, static_cast<int>(smem)) != cudaSuccess) {
    platform::log_error("trevik", "gdn_recurrence: shared-memory opt-in failed");
    std::abort();
  }
  launch(shape_of(dim3(H * 128 / V), dim3(32 * (V / 8 + 1)), stream, 1, smem), gdn_chunk_kernel<E, H, V>,
         state, history, qkv, conv_w, qk, ctl, o, n);
}

template <class E, int NormOut, int H>
void launch_norm(const PromptOutputs& out, const E* z, const float* norm_w, float eps, const __nv_bfloat16* o,
                 int64_t n, cudaStream_t stream, GdnGate gate) {
  uint8_t* q8 = NormOut == 1 ? out.i8 : out.fp8;
  float* scales = NormOut == 1 ? out.i8_scales : out.fp8_scales;
  launch(shape_of(dim3(static_cast<unsigned>(n)), dim3(512), stream),
         gdn_out_norm_token_kernel<E, NormOut, H>, z, norm_w, eps, o, q8, scales, out.bf16, out.bf16_absmax,
         out.f16, out.f32, gate);
}

template <class E, int H>
void run_pass(float* state, float* history, const E* qkv, const float* conv_w, const float* g,
              const float* beta, const E* z, const float* norm_w, float eps, void* scratch, __nv_bfloat16* o,
              int64_t n, cudaStream_t stream, GdnGate gate, const PromptOutputs& out) {
  const int N = static_cast<int>((n + 15) / 16);
  QkChunk* qk = static_cast<QkChunk*>(scratch);
  Control* ctl =
      reinterpret_cast<Control*>(static_cast<unsigned char*>(scratch) + static_cast<int64_t>(N) * 131072);
  launch(shape_of(dim3(16 * N), dim3(256), stream), gdn_prepare_kernel<E, H>, history, qkv, conv_w, g, beta,
         eps, static_cast<int>(n), qk, ctl);
  static const bool registered = platform::register_device_cache(&PromptCache<E>::forget);
  (void)registered;
  int device = 0;
  cudaGetDevice(&device);
  if (device > kDevices - 1) {
    platform::log_error("trevik", "gdn_recurrence: device %d out of range", device);
    std::abort();
  }
  int& sms = PromptCache<E>::sm_count[device];
  if (sms == 0) cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, device);
  switch (gdn_pick_value_split(H, sms)) {
    case 8:
      launch_chunk<E, H, 8>(state, history, qkv, conv_w, qk, ctl, o, static_cast<int>(n), stream);
      break;
    case 16:
      launch_chunk<E, H, 16>(state, history, qkv, conv_w, qk, ctl, o, static_cast<int>(n), stream);
      break;
    case 32:
      launch_chunk<E, H, 32>(state, history, qkv, conv_w, qk, ctl, o, static_cast<int>(n), stream);
      break;
    default:
      launch_chunk<E, H, 64>(state, history, qkv, conv_w, qk, ctl, o, static_cast<int>(n), stream);
      break;
  }
  launch(shape_of(dim3(channels<H>() / 128), dim3(128), stream), gdn_conv_hist_kernel<E, H>, history, qkv, n);
  switch (out.form()) {
    case 0:
      launch_norm<E, 0, H>(out, z, norm_w, eps, o, n, stream, gate);
      break;
    case 1:
      launch_norm<E, 1, H>(out, z, norm_w, eps, o, n, stream, gate);
      break;
    case 2:
      launch_norm<E, 2, H>(out, z, norm_w, eps, o, n, stream, gate);
      break;
    case 3:
      launch_norm<E, 3, H>(out, z, norm_w, eps, o, n, stream, gate);
      break;
    default:
      break;
  }
}

}  // namespace

namespace gdn {

template <class E>
void prompt_pass(float* state, float* history, const E* qkv, const float* conv_w, const float* g, const float* beta,
                 const E* z, const float* norm_w, float eps, void* scratch, __nv_bfloat16* o, int64_t n,
                 cudaStream_t stream, GdnGate gate, int H, const PromptOutputs& out) {
  if (H == 32)
    run_pass<E, 32>(state, history, qkv, conv_w, g, beta, z, norm_w, eps, scratch, o, n, stream, gate, out);
  else
    run_pass<E, 48>(state, history, qkv, conv_w, g, beta, z, norm_w, eps, scratch, o, n, stream, gate, out);
}

}  // namespace gdn

}  // namespace trevik::kernels
