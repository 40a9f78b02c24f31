// The kernel of the persistent fused hyper-connection read. Each source of this folder includes
// this file and builds it for one geometry (templates on the width W and the low rank R; H = 4
// streams): its shared memory opt-in and its launch for 1 to 8 tokens (hc_fused_launch.h).
//
// Work items of one launch, taken in order from the slot's item counter; an item waits only on
// items with smaller numbers, so any grid size finishes:
//   down items   (R / 32 row groups x 8 column slices): partial dot products of 32 down rows over
//                one slice (half a stream) for every token; the first 8 also publish the slice's
//                sum of squares;
//   inject items (8): the same for the 4 inject rows;
//   x items      (X): a run of columns of every stream: waits for every partial, forms lr and the
//                inverse RMS, writes the folded streams, the gates (the up product on tensor
//                cores) and the layer input;
//   router items (81, with the router part): router logits, shared gate and the Q8_1 copies;
//   final item   (with the router part): the top-10 of every token.
// Each item's weights (down, inject and up tiles, router rows) arrive in shared memory by tensor
// loads or bulk copies requested when the item is taken; a block's first item requests them
// before the wait on the previous kernel. Partials travel as tagged 64-bit words (the launch's
// tag in the high half), so the exchange area is never cleared. Every value of a token is
// computed by the same threads in the same order whatever the token count or the grid size
// (tensor-core products keep token columns apart), so results do not depend on either.
#pragma once

#include <cuda_fp16.h>

#include <cfloat>
#include <cstdint>

#include "kernels/hyper/hc_device.h"
#include "kernels/hyper/hc_fused.h"
#include "kernels/hyper/hc_fused_builds/hc_fused_launch.h"
#include "platform/gpu/abort_word.h"
#include "platform/gpu/smem_raise.h"
#include "trevik/kernels/async_copy.h"
#include "trevik/kernels/block_dots.h"
#include "trevik/kernels/fast_math.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/mbarrier.h"
#include "trevik/kernels/mma.h"
#include "trevik/kernels/pdl.h"
#include "trevik/kernels/shared_memory.h"
#include "trevik/kernels/sync.h"
#include "trevik/kernels/tensor_map.h"
#include "trevik/kernels/tma.h"
#include "trevik/kernels/wait_abort.h"

namespace trevik::kernels {
namespace {

using hc_detail::half_at;
using hc_detail::smem_base;
using hc_detail::q8_block;
using hc_detail::stream_x;

using namespace hc_fused_detail;

constexpr unsigned kWaitSource = 9;  // this read's waits in the abort word
constexpr float kLog2e = 1.4426950f;

// The counters of one slot (kSyncWords words).
constexpr int kItemCounter = 0, kXDone = 64, kRouterDone = 96, kExited = 128, kGeneration = 192;


__device__ __forceinline__ void store_tagged(unsigned long long* p, unsigned tag, float v) {
  *reinterpret_cast<volatile unsigned long long*>(p) =
      (static_cast<unsigned long long>(tag) << 32) | __float_as_uint(v);
}

__device__ __forceinline__ float wait_tagged(const unsigned long long* p, unsigned tag,
                                             unsigned long long* abort_word, unsigned kind) {
  const volatile unsigned long long* q = p;
  unsigned long long v = *q;
  if (static_cast<unsigned>(v >> 32) != tag) {
    const unsigned long long start = global_timer_ns();
    while (static_cast<unsigned>((v = *q) >> 32) != tag) {
      wait_pause(64);
      if (wait_give_up(abort_word, global_timer_ns() - start,
                       abort_raise_value(kWaitSource, kind, 0, blockIdx.x)))
        break;
    }
  }
  return __uint_as_float(static_cast<unsigned>(v));
}

// Thread 0 waits until the counter reaches `target`; then the whole block goes on.
__device__ __forceinline__ void wait_count(const unsigned* p, unsigned target, unsigned long long* abort_word,
                                           unsigned kind) {
  if (threadIdx.x == 0 && load_acquire(p) < target) {
    const unsigned long long start = global_timer_ns();
    while (load_acquire(p) < target) {
      wait_pause(64);
      if (wait_give_up(abort_word, global_timer_ns() - start,
                       abort_raise_value(kWaitSource, kind, 0, blockIdx.x)))
        break;
    }
  }
  __syncthreads();
}

__device__ __forceinline__ float butterfly_sum(float v) {
  for (int d = 16; d >= 1; d >>= 1) v += __shfl_xor_sync(0xffffffffu, v, d);
  return v;
}

__device__ __forceinline__ float bf16_at(const uint16_t* p) {
  return __uint_as_float(static_cast<unsigned>(*p) << 16);
}

// Waits for the tile of the current item on `bar`, then flips this thread's parity for it.
__device__ __forceinline__ void wait_tile(uint64_t* bar, unsigned& parity) {
  mbarrier_wait_parity(bar, parity);
  parity ^= 1u;
}

// Router rows travel by bulk copy when the router matrix is 16-byte aligned (the shared gate row
// always is); otherwise the router items read them from global memory.
__device__ __forceinline__ bool router_rows_staged(const HcFusedArgs& a) {
  return reinterpret_cast<uintptr_t>(a.router_w) % 16 == 0;
}

// Requests the weight tile of item `it` (before the item's predecessor wait when it is the
// block's first): down items, one 4-row tile per warp on the warp's barrier; inject items and x
// items, one tile on the block's barrier (bars[8]).
template <int W, int R>
__device__ void request_tiles(const HcLaunch& L, int it, int X, uint8_t* sm, uint64_t* bars) {
  using G = Geo<W, R>;
  const HcFusedArgs& a = L.args;
  const int tid = threadIdx.x, lane = tid & 31, warp = tid >> 5;
  if (it < G::kDownItems) {
    if (lane != 0) return;
    const int c = it & 7, row = (it >> 3) * 32 + 4 * warp;
    const bool hc8 = a.down_i8row == nullptr;
    fence_proxy_async();
    mbarrier_arrive_expect_tx(&bars[warp], 4 * G::S + (hc8 ? 4 * (G::S / 32) * 2 : 0));
    tma_load_2d(sm + warp * 4 * G::S, &L.maps[kMapDown], c * (G::S / 8), row, &bars[warp]);
    if (hc8)
      tma_load_2d(sm + G::kTileBytes + warp * G::kWarpScaleBytes, &L.maps[kMapDownScales], c * (G::S / 32), row,
                  &bars[warp]);
  } else if (it < G::kBase) {
    if (tid != 0 || !a.inject_codes) return;
    const int c = it - G::kDownItems;
    fence_proxy_async();
    mbarrier_arrive_expect_tx(&bars[8], 4 * G::S + 4 * (G::S / 32) * 2);
    tma_load_2d(sm, &L.maps[kMapInject], c * (G::S / 8), 0, &bars[8]);
    tma_load_2d(sm + G::kTileBytes, &L.maps[kMapInjectScales], c * (G::S / 32), 0, &bars[8]);
  } else if (it < G::kBase + X) {
    if (tid != 0) return;
    const int j0 = static_cast<int>(static_cast<long long>(it - G::kBase) * W / X);
    const bool hc8 = a.up_i8row == nullptr;
    fence_proxy_async();
    // Columns past the width arrive as zeros and still count in full.
    mbarrier_arrive_expect_tx(&bars[8], G::kTileBytes + (hc8 ? G::kUpScaleBytes : 0));
    tma_load_4d(sm, &L.maps[kMapUp], 0, j0, 0, 0, &bars[8]);
    if (hc8) tma_load_3d(sm + G::kTileBytes, &L.maps[kMapUpScales], 0, j0, 0, &bars[8]);
  } else if (it < G::kBase + X + kHcRouterItems) {
    // Router item k: its 6 or 7 rows by one bulk copy (rows 0..6 of the tile), item 0 also the
    // shared gate row (row 7).
    if (tid != 0 || !router_rows_staged(a)) return;
    const int k = it - G::kBase - X;
    const int r0 = kHcRouterRows * k / kHcRouterItems, r1 = kHcRouterRows * (k + 1) / kHcRouterItems;
    const unsigned row_bytes = W * 2, bytes = (r1 - r0) * row_bytes;
    const bool gate = k == 0 && a.shared_gate_w;
    fence_proxy_async();
    mbarrier_arrive_expect_tx(&bars[8], bytes + (gate ? row_bytes : 0));
    bulk_copy_g2s(sm, a.router_w + static_cast<size_t>(r0) * W, bytes, &bars[8]);
    if (gate) bulk_copy_g2s(sm + 7 * row_bytes, a.shared_gate_w, row_bytes, &bars[8]);
  }
}

// Partial dot products of the item's rows over slice c for every token, from the weight tile in
// shared memory (local row r at tile + r x S, its FP16 scales at scale area + (r / 4) x one
// warp's scale bytes + (r mod 4) x S / 32 halves). Down items (32 rows from row0): warp w takes
// rows 4w .. 4w + 3, loaded on its own barrier; inject items (4 rows): warps 0..3 one row each.
// The first 8 down items also publish the slice's sums of squares.
template <int W, int R, int N>
__device__ void partials_item(const HcLaunch& L, unsigned tag, int c, int row0, bool inject,
                              const float* row_scales, unsigned long long* out, int out_rows, bool publish_ss,
                              uint8_t* sm, uint64_t* bar, unsigned& parity) {
  using G = Geo<W, R>;
  const HcFusedArgs& a = L.args;
  const int tid = threadIdx.x, lane = tid & 31, warp = tid >> 5;
  const int col0 = c * G::S, s = c >> 1, j0 = (c & 1) * (W / 2);
  float* u = reinterpret_cast<float*>(sm + G::kWorkAt);  // N x S
  float* red = u + 8 * G::S;                              // 8 warps x N
  float acc[N];
  for (int t = 0; t < N; ++t) acc[t] = 0.0f;
  for (int i = tid; i < G::S; i += kThreads) {
    const float w = a.norm_weight[col0 + i];
    for (int t = 0; t < N; ++t) {
      const float x = stream_x<W>(a, t, s, j0 + i);
      acc[t] = fmaf(x, x, acc[t]);
      u[t * G::S + i] = x * w;
    }
  }
  for (int t = 0; t < N; ++t) {
    const float v = butterfly_sum(acc[t]);
    if (lane == 0) red[warp * N + t] = v;
  }
  __syncthreads();
  if (publish_ss && tid < N) {
    float total = 0.0f;
    for (int w = 0; w < 8; ++w) total += red[w * N + tid];
    __threadfence();
    store_tagged(L.xchg_ss + tid * 8 + c, tag, total);
  }
  wait_tile(bar, parity);
  constexpr int kGroups = G::S / 32;
  const int r_begin = inject ? warp : 4 * warp;
  const int r_end = inject ? (warp < 4 ? warp + 1 : warp) : 4 * warp + 4;
  for (int r = r_begin; r < r_end; ++r) {
    const int row = row0 + r;
    const int8_t* rc = reinterpret_cast<const int8_t*>(sm) + r * G::S;
    const uint16_t* sc =
        reinterpret_cast<const uint16_t*>(sm + G::kTileBytes + (r / 4) * G::kWarpScaleBytes) + (r % 4) * kGroups;
    float sums[N];
    for (int t = 0; t < N; ++t) sums[t] = 0.0f;
    for (int gi = lane; gi < kGroups; gi += 32) {
      const float scale = row_scales ? 1.0f : half_at(sc + gi);
      int8_t q[32];
      *reinterpret_cast<int4*>(q) = *reinterpret_cast<const int4*>(rc + gi * 32);
      *reinterpret_cast<int4*>(q + 16) = *reinterpret_cast<const int4*>(rc + gi * 32 + 16);
      for (int t = 0; t < N; ++t) {
        const float* ut = u + t * G::S + gi * 32;
        float g = 0.0f;
        for (int k = 0; k < 32; ++k) g = fmaf(static_cast<float>(q[k]), ut[k], g);
        sums[t] = fmaf(g, scale, sums[t]);
      }
    }
    for (int t = 0; t < N; ++t) {
      float v = butterfly_sum(sums[t]);
      if (row_scales) v *= row_scales[row];
      if (lane == 0) {
        __threadfence();
        store_tagged(out + (static_cast<size_t>(t) * out_rows + row) * 8 + c, tag, v);
      }
    }
  }
  __syncthreads();
}

// lr as 32-value blocks for the int8 up product: FP16 scale d = largest magnitude / 127, codes
// rounded half away from zero (one thread per block); returns d.
__device__ __forceinline__ float hc_up_q8(const float* lr, int8_t* codes) {
  return hc_detail::q8_codes_half_scale(lr, codes);
}

__device__ __forceinline__ unsigned word_at(const void* p) {
  return *reinterpret_cast<const unsigned*>(p);
}

__device__ __forceinline__ unsigned half2_of_codes(int8_t lo, int8_t hi) {
  return static_cast<unsigned>(__half_as_ushort(__int2half_rn(lo))) |
         static_cast<unsigned>(__half_as_ushort(__int2half_rn(hi))) << 16;
}

// The up logits of an x item's 128 up rows (stream s = i / 32, column j0 + i mod 32) for all 8
// token columns on tensor cores: warp w takes rows 16w .. 16w + 15. The tile holds the rows as
// R / 16 chunks of 16 codes x 4 streams x 32 rows; the hc8 scales as 4 streams x 32 rows x the
// copy's scale stride. int8-row copies: one m16n8k32 product per 32 lr values (lr's int8 blocks
// `lrq`, scales `lrd`), each exact integer sum times the block's d in block order, then times the
// row's scale. hc8 copies: codes widened to FP16 against lr's FP16 high and low parts (m16n8k16,
// float32 sums), the two sums added and times the group's FP16 scale, in group order.
// zs[token x 128 + row] receives the logits.
template <int W, int R>
__device__ void hc_up_main_mma8(const HcFusedArgs& a, int j0, const uint8_t* tile, const uint16_t* scales,
                                const int8_t* lrq, const float* lrd, const uint16_t* lrh, const uint16_t* lrl,
                                float* zs) {
  using G = Geo<W, R>;
  const int warp = threadIdx.x >> 5, lane = threadIdx.x & 31, g = lane >> 2, q = lane & 3;
  const int s = warp >> 1, r_lo = (warp & 1) * 16 + g, r_hi = r_lo + 8;
  auto chunk = [&](int h, int r) { return tile + ((h * 4 + s) * 32 + r) * 16; };
  float z[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  if (a.up_i8row) {
    for (int b = 0; b < R / 32; ++b) {
      const unsigned av[4] = {word_at(chunk(2 * b, r_lo) + 4 * q), word_at(chunk(2 * b, r_hi) + 4 * q),
                              word_at(chunk(2 * b + 1, r_lo) + 4 * q), word_at(chunk(2 * b + 1, r_hi) + 4 * q)};
      const unsigned bv[2] = {word_at(lrq + g * R + 32 * b + 4 * q), word_at(lrq + g * R + 32 * b + 16 + 4 * q)};
      const int zero[4] = {0, 0, 0, 0};
      int d[4];
      mma_m16n8k32_s8s8_s32(d, av, bv, zero);
      // d: rows r_lo and r_hi, tokens 2q and 2q + 1.
      const float d0 = lrd[(2 * q) * (R / 32) + b], d1 = lrd[(2 * q + 1) * (R / 32) + b];
      z[0] = fmaf(static_cast<float>(d[0]), d0, z[0]);
      z[1] = fmaf(static_cast<float>(d[1]), d1, z[1]);
      z[2] = fmaf(static_cast<float>(d[2]), d0, z[2]);
      z[3] = fmaf(static_cast<float>(d[3]), d1, z[3]);
    }
    const float* row_scale = reinterpret_cast<const float*>(a.up_i8row + static_cast<size_t>(G::K) * R);
    const int c_lo = j0 + r_lo, c_hi = j0 + r_hi;  // rows past the width were loaded as zeros
    const float s_lo = c_lo < W ? row_scale[s * W + c_lo] : 0.0f, s_hi = c_hi < W ? row_scale[s * W + c_hi] : 0.0f;
    z[0] *= s_lo;
    z[1] *= s_lo;
    z[2] *= s_hi;
    z[3] *= s_hi;
  } else {
    auto a_regs = [&](int h, unsigned (&av)[4]) {
      const int8_t* lo = reinterpret_cast<const int8_t*>(chunk(h, r_lo));
      const int8_t* hi = reinterpret_cast<const int8_t*>(chunk(h, r_hi));
      av[0] = half2_of_codes(lo[2 * q], lo[2 * q + 1]);
      av[1] = half2_of_codes(hi[2 * q], hi[2 * q + 1]);
      av[2] = half2_of_codes(lo[2 * q + 8], lo[2 * q + 9]);
      av[3] = half2_of_codes(hi[2 * q + 8], hi[2 * q + 9]);
    };
    const uint16_t* sc_lo = scales + (s * 32 + r_lo) * G::kUpScaleStride;
    const uint16_t* sc_hi = scales + (s * 32 + r_hi) * G::kUpScaleStride;
    for (int b = 0; b < R / 32; ++b) {
      unsigned a0[4], a1[4];
      a_regs(2 * b, a0);
      a_regs(2 * b + 1, a1);
      const int k0 = g * R + 32 * b + 2 * q;
      const unsigned bh0[2] = {word_at(lrh + k0), word_at(lrh + k0 + 8)};
      const unsigned bh1[2] = {word_at(lrh + k0 + 16), word_at(lrh + k0 + 24)};
      const unsigned bl0[2] = {word_at(lrl + k0), word_at(lrl + k0 + 8)};
      const unsigned bl1[2] = {word_at(lrl + k0 + 16), word_at(lrl + k0 + 24)};
      const float zero[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      float dh[4], dl[4];
      mma_m16n8k16_f16_f32(dh, a0, bh0, zero);
      mma_m16n8k16_f16_f32(dh, a1, bh1, dh);
      mma_m16n8k16_f16_f32(dl, a0, bl0, zero);
      mma_m16n8k16_f16_f32(dl, a1, bl1, dl);
      const float g_lo = half_at(sc_lo + b), g_hi = half_at(sc_hi + b);
      z[0] = fmaf(dh[0] + dl[0], g_lo, z[0]);
      z[1] = fmaf(dh[1] + dl[1], g_lo, z[1]);
      z[2] = fmaf(dh[2] + dl[2], g_hi, z[2]);
      z[3] = fmaf(dh[3] + dl[3], g_hi, z[3]);
    }
  }
  const int i_lo = s * 32 + r_lo, i_hi = s * 32 + r_hi;
  zs[(2 * q) * 128 + i_lo] = z[0];
  zs[(2 * q + 1) * 128 + i_lo] = z[1];
  zs[(2 * q) * 128 + i_hi] = z[2];
  zs[(2 * q + 1) * 128 + i_hi] = z[3];
}

template <int W, int R, int N>
__device__ void x_item(const HcLaunch& L, unsigned tag, int k, int X, uint8_t* sm, uint64_t* bar,
                       unsigned& parity) {
  using G = Geo<W, R>;
  const HcFusedArgs& a = L.args;
  const int tid = threadIdx.x;
  const int j0 = static_cast<int>(static_cast<long long>(k) * W / X);
  const int j1 = static_cast<int>(static_cast<long long>(k + 1) * W / X);
  const int ncols = j1 - j0;  // at most 32 (X >= W / 32)
  float* ss = reinterpret_cast<float*>(sm + G::kWorkAt);  // N x 8
  float* rs = ss + 8 * 8;        // N x 4
  float* lr = rs + 8 * 4;        // N x R
  float* post = lr + 8 * R;      // N x 4
  float* xs = post + 8 * 4;      // N x 4 x 32 (x, then the gated terms)
  float* xw = xs + 8 * 128;      // N x 4 x 32 (u)
  float* row = xw + 8 * 128;     // N x 32 (layer input)
  float* lrd = row + 8 * 32;     // 8 x R / 32 (scales of lr's int8 blocks)
  float* zs = lrd + 8 * (R / 32);  // 8 x 128 (up logits)
  int8_t* lrq = reinterpret_cast<int8_t*>(zs + 8 * 128);     // 8 x R
  uint16_t* lrh = reinterpret_cast<uint16_t*>(lrq + 8 * R);  // 8 x R, FP16(lr)
  uint16_t* lrl = lrh + 8 * R;                               // 8 x R, FP16(lr - FP16(lr))

  for (int i = tid; i < 8 * N; i += kThreads) ss[i] = wait_tagged(L.xchg_ss + i, tag, L.abort_word, 1);
  __syncthreads();
  if (tid < 4 * N) {
    const int t = tid >> 2, s = tid & 3;
    rs[tid] = fast_rsqrt((ss[t * 8 + 2 * s] + ss[t * 8 + 2 * s + 1]) / static_cast<float>(W) + a.eps);
  }
  __syncthreads();
  for (int p = tid; p < N * R; p += kThreads) {
    const int t = p / R, i = p % R;
    const unsigned long long* w = L.xchg + (static_cast<size_t>(t) * R + i) * 8;
    float sum = 0.0f;
    for (int s = 0; s < 4; ++s) {
      const float pair = wait_tagged(w + 2 * s, tag, L.abort_word, 2) + wait_tagged(w + 2 * s + 1, tag, L.abort_word, 2);
      sum = fmaf(rs[t * 4 + s], pair, sum);
    }
    const float v = 0.25f * sum;
    lr[t * R + i] = v / (1.0f + fast_exp2(-v * kLog2e));
  }
  if (a.inject_codes) {
    const unsigned long long* inj = L.xchg + static_cast<size_t>(8) * R * 8;
    for (int p = tid; p < N * 4; p += kThreads) {
      const int t = p >> 2, o = p & 3;
      const unsigned long long* w = inj + (static_cast<size_t>(t) * 4 + o) * 8;
      float sum = 0.0f;
      for (int s = 0; s < 4; ++s) {
        const float pair = wait_tagged(w + 2 * s, tag, L.abort_word, 3) + wait_tagged(w + 2 * s + 1, tag, L.abort_word, 3);
        sum = fmaf(rs[t * 4 + s], pair, sum);
      }
      post[p] = sum;
    }
  }
  __syncthreads();
  // Every partial has arrived, so every down and inject item has read its streams: the folded
  // streams may now be written, also in place.
  if (tid < 128) {
    const int s = tid >> 5, jj = tid & 31;
    if (jj < ncols) {
      const int j = j0 + jj;
      const float w = a.norm_weight[s * W + j];
      for (int t = 0; t < N; ++t) {
        const float x = stream_x<W>(a, t, s, j);
        xs[t * 128 + tid] = x;
        xw[t * 128 + tid] = x * w;
      }
    }
  }
  __syncthreads();
  if (a.fused_write && tid < 128) {
    const int s = tid >> 5, jj = tid & 31;
    if (jj < ncols)
      for (int t = 0; t < N; ++t) a.streams_out[static_cast<size_t>(t) * G::K + s * W + j0 + jj] = xs[t * 128 + tid];
  }
  if (k == 0) {
    for (int p = tid; p < N * R; p += kThreads) a.lr_buf[p] = lr[p];
    if (tid < 4 * N) a.inv_rms_out[tid] = rs[tid];
    if (a.inject_codes && a.post_out && tid < 4 * N) a.post_out[tid] = post[tid];
  }
  // lr as the up product's operands; token columns past N are zeros.
  if (a.up_i8row) {
    for (int p = tid; p < 8 * (R / 32); p += kThreads) {
      if (p < N * (R / 32)) {
        lrd[p] = hc_up_q8(lr + p * 32, lrq + p * 32);
      } else {
        lrd[p] = 0.0f;
        for (int i = 0; i < 32; ++i) lrq[p * 32 + i] = 0;
      }
    }
  } else {
    for (int p = tid; p < 8 * R; p += kThreads) {
      const float v = p < N * R ? lr[p] : 0.0f;
      const __half hi = __float2half_rn(v);
      lrh[p] = __half_as_ushort(hi);
      lrl[p] = __half_as_ushort(__float2half_rn(v - __half2float(hi)));
    }
  }
  __syncthreads();
  wait_tile(bar, parity);
  hc_up_main_mma8<W, R>(a, j0, sm, reinterpret_cast<const uint16_t*>(sm + G::kTileBytes), lrq, lrd, lrh, lrl, zs);
  __syncthreads();
  if (tid < 128) {
    const int s = tid >> 5, jj = tid & 31;
    if (jj < ncols)
      for (int t = 0; t < N; ++t) {
        const float gate = 1.0f / (1.0f + expf(-zs[t * 128 + tid]));
        xs[t * 128 + tid] = gate * rs[t * 4 + s] * xw[t * 128 + tid];
      }
  }
  __syncthreads();
  for (int p = tid; p < N * 32; p += kThreads) {
    const int t = p >> 5, jj = p & 31;
    if (jj >= ncols) continue;
    const float* v = xs + t * 128 + jj;
    const float li = 0.25f * (((v[0] + v[32]) + v[64]) + v[96]);
    row[p] = li;
    a.layer_in[static_cast<size_t>(t) * W + j0 + jj] = li;
  }
  __syncthreads();
  if (L.x_items && a.q8_out && tid < N)  // with the override each item owns one 32-column block
    q8_block(row + tid * 32, a.q8_out + static_cast<size_t>(tid) * G::kQ8Blocks + j0 / 32);
  if (a.router_w) {
    __syncthreads();
    if (tid == 0) {
      __threadfence();
      const unsigned before = atomicAdd(L.sync + kXDone, 1u);
      if (before + 1 == static_cast<unsigned>(X) && a.published) atomicAdd(a.published + 2, 1u);
    }
  }
  __syncthreads();
}

template <int W, int R, int N>
__device__ void router_item(const HcLaunch& L, int k, int X, uint8_t* sm, uint64_t* bar, unsigned& parity) {
  using G = Geo<W, R>;
  const HcFusedArgs& a = L.args;
  const int tid = threadIdx.x, lane = tid & 31, warp = tid >> 5;
  wait_count(L.sync + kXDone, static_cast<unsigned>(X), L.abort_word, 4);
  const int r0 = kHcRouterRows * k / kHcRouterItems, r1 = kHcRouterRows * (k + 1) / kHcRouterItems;
  const int nrows = r1 - r0;
  const bool staged = router_rows_staged(a);
  if (staged) wait_tile(bar, parity);
  const bool gate_row = k == 0 && a.shared_gate_w && warp == 7;
  if (warp < nrows || gate_row) {
    const uint16_t* wr = staged ? reinterpret_cast<const uint16_t*>(sm) + static_cast<size_t>(warp) * W
                         : gate_row ? a.shared_gate_w
                                    : a.router_w + static_cast<size_t>(r0 + warp) * W;
    for (int t = 0; t < N; ++t) {
      const float* x = a.layer_in + static_cast<size_t>(t) * W;
      float sum = 0.0f;
      for (int i = lane * 8; i < W; i += 256) {
        float c = 0.0f;
        for (int e = 0; e < 8; ++e) c = fmaf(bf16_at(wr + i + e), x[i + e], c);
        sum += c;
      }
      sum = butterfly_sum(sum);
      if (lane == 0) {
        if (gate_row) a.shared_gate_out[t] = 1.0f / (1.0f + expf(-sum));
        else a.router_logits[t * kHcRouterRows + r0 + warp] = sum;
      }
    }
  }
  const int b0 = G::kQ8Blocks * k / kHcRouterItems, b1 = G::kQ8Blocks * (k + 1) / kHcRouterItems;
  const int nb = b1 - b0;
  for (int p = tid; p < N * nb; p += kThreads) {
    const int t = p / nb, b = b0 + p % nb;
    q8_block(a.layer_in + static_cast<size_t>(t) * W + b * 32, a.q8_out + static_cast<size_t>(t) * G::kQ8Blocks + b);
  }
  __syncthreads();
  if (tid == 0 && a.published) {
    __threadfence();
    atomicAdd(a.published, 1u);
  }
  if (a.q8_out2)
    for (int p = tid; p < N * nb; p += kThreads) {
      const int t = p / nb, b = b0 + p % nb;
      q8_block(a.layer_in + static_cast<size_t>(t) * W + b * 32, a.q8_out2 + static_cast<size_t>(t) * G::kQ8Blocks + b);
    }
  __syncthreads();
  if (tid == 0) {
    __threadfence();
    atomicAdd(L.sync + kRouterDone, 1u);
  }
}

// The top-10 of one token's 512 router logits (one warp).
__device__ void hc_top10_item(const HcFusedArgs& a, int t) {
  const int lane = threadIdx.x & 31;
  float p[16];
  const float* lg = a.router_logits + t * kHcRouterRows + lane * 16;
  float m = -FLT_MAX;
  for (int i = 0; i < 16; ++i) m = fmaxf(m, lg[i]);
  for (int d = 16; d >= 1; d >>= 1) m = fmaxf(m, __shfl_xor_sync(0xffffffffu, m, d));
  float sum = 0.0f;
  for (int i = 0; i < 16; ++i) {
    p[i] = fast_exp2((lg[i] - m) * kLog2e);
    sum += p[i];
  }
  const float inv = fast_rcp(butterfly_sum(sum));
  for (int i = 0; i < 16; ++i) {
    p[i] *= inv;
    if (p[i] != p[i]) p[i] = -FLT_MAX;
  }
  float chosen_p[10];
  int chosen[10];
  float total = 0.0f;
  for (int r = 0; r < 10; ++r) {
    float bv = -INFINITY;
    int bi = 1 << 30;
    for (int i = 0; i < 16; ++i)
      if (p[i] > bv) {
        bv = p[i];
        bi = lane * 16 + i;
      }
    for (int d = 16; d >= 1; d >>= 1) {
      const float ov = __shfl_xor_sync(0xffffffffu, bv, d);
      const int oi = __shfl_xor_sync(0xffffffffu, bi, d);
      if (ov > bv || (ov == bv && oi < bi)) {
        bv = ov;
        bi = oi;
      }
    }
    chosen[r] = bi;
    chosen_p[r] = bv;
    total += bv;
    if (bi / 16 == lane) p[bi % 16] = -INFINITY;
  }
  if (lane == 0) {
    const float denom = fmaxf(total, 6.103515625e-05f);
    for (int r = 0; r < 10; ++r) {
      a.topk_ids[t * 10 + r] = chosen[r];
      a.topk_weights[t * 10 + r] = chosen_p[r] / denom;
    }
  }
}

template <int W, int R, int N>
__global__ void __launch_bounds__(kThreads) hc_fused_kernel(const __grid_constant__ HcLaunch L) {
  using G = Geo<W, R>;
  uint8_t* sm = smem_base();
  __shared__ __align__(8) uint64_t bars[9];  // one per warp (down tiles), one for the block
  __shared__ int s_item;
  __shared__ unsigned s_tag;
  const HcFusedArgs& a = L.args;
  if (L.dep_trigger == 1) launch_dependents();
  if (threadIdx.x == 0) {
    for (int i = 0; i < 9; ++i) mbarrier_init(&bars[i], 1);
    fence_mbarrier_init();
  }
  const int X = L.x_items ? L.x_items : max(L.grid_blocks, G::kMinGrid) - G::kBase;
  const bool router = a.router_w != nullptr;
  const int total = G::kBase + X + (router ? kHcRouterItems + 1 : 0);
  // The first item and its weight tiles are requested before the predecessor wait: the weights
  // stream in while the previous kernel finishes (nothing earlier on the stream writes them).
  if (threadIdx.x == 0) s_item = static_cast<int>(atomicAdd(L.sync + kItemCounter, 1u));
  __syncthreads();
  int it = s_item;
  if (it < total) request_tiles<W, R>(L, it, X, sm, bars);
  if (!L.skip_wait) {
    grid_dependency_wait();
    if (L.dep_trigger == 2) launch_dependents();
  }
  if (threadIdx.x == 0) s_tag = load_acquire(L.sync + kGeneration) + 1u;
  __syncthreads();
  const unsigned tag = s_tag;
  const int warp = threadIdx.x >> 5;
  unsigned parity_warp = 0, parity_block = 0;  // of bars[warp] and bars[8]
  while (it < total) {
    if (it < G::kDownItems) {
      const float* rsc =
          a.down_i8row ? reinterpret_cast<const float*>(a.down_i8row + static_cast<size_t>(R) * G::K) : nullptr;
      partials_item<W, R, N>(L, tag, it & 7, (it >> 3) * 32, false, rsc, L.xchg, R, it < 8, sm, &bars[warp],
                             parity_warp);
    } else if (it < G::kBase) {
      if (a.inject_codes)
        partials_item<W, R, N>(L, tag, it - G::kDownItems, 0, true, nullptr, L.xchg + static_cast<size_t>(8) * R * 8,
                               4, false, sm, &bars[8], parity_block);
    } else if (it < G::kBase + X) {
      x_item<W, R, N>(L, tag, it - G::kBase, X, sm, &bars[8], parity_block);
    } else if (it < G::kBase + X + kHcRouterItems) {
      router_item<W, R, N>(L, it - G::kBase - X, X, sm, &bars[8], parity_block);
    } else {
      wait_count(L.sync + kRouterDone, kHcRouterItems, L.abort_word, 5);
      if (warp < N) hc_top10_item(a, warp);
      __syncthreads();
      if (threadIdx.x == 0 && a.published) {
        __threadfence();
        atomicAdd(a.published + 1, 1u);
      }
    }
    __syncthreads();  // the tile and the work area are free again
    if (threadIdx.x == 0) s_item = static_cast<int>(atomicAdd(L.sync + kItemCounter, 1u));
    __syncthreads();
    it = s_item;
    if (it < total) request_tiles<W, R>(L, it, X, sm, bars);
  }
  // The tail of the launch warms L2 with the next matrices: block k of G takes 16-byte units
  // floor(k x units / G) .. floor((k + 1) x units / G) - 1 of each range, 64 KiB per prefetch.
  if (threadIdx.x == 0)
    for (int r = 0; r < 4; ++r) {
      const char* base = static_cast<const char*>(a.prefetch_ptr[r]);
      const unsigned long long units = a.prefetch_bytes[r] / 16;
      if (base == nullptr || units == 0 || reinterpret_cast<uintptr_t>(base) % 16 != 0) continue;
      const unsigned long long last = (blockIdx.x + 1ull) * units / gridDim.x;
      for (unsigned long long u = blockIdx.x * units / gridDim.x; u < last;) {
        const unsigned long long n = last - u < 4096 ? last - u : 4096;
        prefetch_l2_bulk(base + 16 * u, static_cast<unsigned>(16 * n));
        u += n;
      }
    }
  if (L.skip_wait) {
    grid_dependency_wait();
    if (L.dep_trigger == 2) launch_dependents();
  }
  __syncthreads();
  if (threadIdx.x == 0) {
    __threadfence();
    const unsigned before = atomicAdd(L.sync + kExited, 1u);
    if (before + 1 == gridDim.x) {
      L.sync[kItemCounter] = 0;
      L.sync[kXDone] = 0;
      L.sync[kRouterDone] = 0;
      L.sync[kExited] = 0;
      __threadfence();
      atomicAdd(L.sync + kGeneration, 1u);
    }
  }
}

}  // namespace

namespace hc_fused_detail {

template <int W, int R>
bool opt_in_all() {
  const auto one = [](auto kernel) {
    return core::raise_smem_once(kernel, kHcFusedSmem) == cudaSuccess;
  };
  return one(hc_fused_kernel<W, R, 1>) && one(hc_fused_kernel<W, R, 2>) && one(hc_fused_kernel<W, R, 3>) &&
         one(hc_fused_kernel<W, R, 4>) && one(hc_fused_kernel<W, R, 5>) && one(hc_fused_kernel<W, R, 6>) &&
         one(hc_fused_kernel<W, R, 7>) && one(hc_fused_kernel<W, R, 8>);
}

template <int W, int R>
void launch_tokens(int n, const HcLaunch& l, cudaStream_t stream) {
  const auto go = [&](auto kernel) {
    launch_dependent(dim3(l.grid_blocks), dim3(kThreads), kHcFusedSmem, stream, kernel, l);
  };
  switch (n) {
    case 1: go(hc_fused_kernel<W, R, 1>); break;
    case 2: go(hc_fused_kernel<W, R, 2>); break;
    case 3: go(hc_fused_kernel<W, R, 3>); break;
    case 4: go(hc_fused_kernel<W, R, 4>); break;
    case 5: go(hc_fused_kernel<W, R, 5>); break;
    case 6: go(hc_fused_kernel<W, R, 6>); break;
    case 7: go(hc_fused_kernel<W, R, 7>); break;
    default: go(hc_fused_kernel<W, R, 8>); break;
  }
}

}  // namespace hc_fused_detail

}  // namespace trevik::kernels
