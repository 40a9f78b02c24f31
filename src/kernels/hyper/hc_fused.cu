// The persistent fused hyper-connection read and its entry. One source serves both geometries
// (templates on the width W and the low rank R; H = 4 streams).
//
// Work items of one launch, taken in order from the slot's item counter; an item waits only on
// items with smaller numbers, so any grid size finishes:
//   down items   (R / 32 row groups x 8 column slices): partial dot products of 32 down rows over
//                one slice (half a stream) for every token; the first 8 also publish the slice's
//                sum of squares;
//   inject items (8): the same for the 4 inject rows;
//   x items      (X): a run of columns of every stream: waits for every partial, forms lr and the
//                inverse RMS, writes the folded streams, the gates and the layer input;
//   router items (81, with the router part): router logits, shared gate and the Q8_1 copies;
//   final item   (with the router part): the top-10 of every token.
// Partials travel as tagged 64-bit words (the launch's tag in the high half), so the exchange
// area is never cleared. Every value of a token is computed by the same threads in the same
// order whatever the token count or the grid size, so results do not depend on either.
#include "kernels/hyper/hc_fused.h"

#include <cuda_fp16.h>

#include <atomic>
#include <cfloat>
#include <cstdlib>
#include <mutex>

#include "kernels/hyper/fp8_hooks.h"
#include "kernels/hyper/hc_device.h"
#include "kernels/hyper/hc_wide.h"
#include "kernels/hyper/hc8_store.h"
#include "platform/device_caches.h"
#include "platform/gpu/abort_word.h"
#include "platform/log.h"
#include "trevik/kernels/async_copy.h"
#include "trevik/kernels/block_dots.h"
#include "trevik/kernels/fast_math.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"
#include "trevik/kernels/shared_memory.h"
#include "trevik/kernels/sync.h"
#include "trevik/kernels/wait_abort.h"

namespace trevik::kernels {
namespace {

using hc_detail::half_at;
using hc_detail::q8_block;
using hc_detail::stream_x;

constexpr int kThreads = 256;
constexpr int kDevices = 16;
constexpr unsigned kWaitSource = 9;  // this read's waits in the abort word
constexpr float kLog2e = 1.4426950f;

// The counters of one slot (1024 bytes, 256 words).
constexpr int kSyncWords = 256;
constexpr int kItemCounter = 0, kXDone = 64, kRouterDone = 96, kExited = 128, kGeneration = 192;

template <int W, int R>
struct Geo {
  static constexpr int H = 4, K = H * W, S = K / 8;  // S: columns of one slice
  static constexpr int kDownItems = (R / 32) * 8;
  static constexpr int kBase = kDownItems + 8;
  static constexpr int kMinGrid = W == 2560 ? 168 : 136;
  static constexpr int kQ8Blocks = W / 32;
  static constexpr size_t kXchgBytes = W == 2560 ? 166400 : 133632;
  static constexpr size_t kSsOffset = W == 2560 ? 165888 : 133120;
  static constexpr size_t kWideBytes = W == 2560 ? 11407360 : 9142272;
  static_assert(W == 2560 || kWideBytes == 2 * kHcWideSlotBytes, "two wide slots");
  static constexpr int kInjectWords = 8 * 4 * 8;
  static_assert(static_cast<size_t>(8) * R * 8 * 8 + kInjectWords * 8 <= kSsOffset, "exchange layout");
  static_assert(R % 32 == 0 && S % 32 == 0, "geometry");
};

// FP16 scales per row of an 8-bit copy: cols / 32 rounded up to a multiple of 8.
__host__ __device__ constexpr int hc8_stride_of(int cols) {
  return (cols / 32 + 7) / 8 * 8;
}

struct HcLaunch {
  HcFusedArgs args;
  int32_t grid_blocks = 0;
  int32_t slot = 0;
  int32_t x_items = 0;
  int32_t dep_trigger = 0;
  int32_t skip_wait = 0;
  unsigned long long* xchg = nullptr;     // down partials, then inject partials
  unsigned long long* xchg_ss = nullptr;  // sums of squares
  float* router_scratch = nullptr;
  unsigned* sync = nullptr;  // the slot's counters
  unsigned long long* abort_word = nullptr;
};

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

// Partial dot products of `nrows` rows (from row0) over slice c for every token; the first
// `publish_ss` items also publish the slice's sums of squares.
template <int W, int R, int N>
__device__ void partials_item(const HcLaunch& L, unsigned tag, int c, int row0, int nrows, const int8_t* codes,
                              const uint16_t* scales, int scale_stride, const float* row_scales,
                              unsigned long long* out, int out_rows, bool publish_ss, float* smem) {
  using G = Geo<W, R>;
  const HcFusedArgs& a = L.args;
  const int tid = threadIdx.x, lane = tid & 31, warp = tid >> 5;
  const int col0 = c * G::S, s = c >> 1, j0 = (c & 1) * (W / 2);
  float* u = smem;              // N x S
  float* red = smem + N * G::S;  // 8 warps x N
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
  constexpr int kGroups = G::S / 32;
  for (int r = warp; r < nrows; r += 8) {
    const int row = row0 + r;
    const int8_t* rc = codes + static_cast<size_t>(row) * G::K + col0;
    float sums[N];
    for (int t = 0; t < N; ++t) sums[t] = 0.0f;
    for (int gi = lane; gi < kGroups; gi += 32) {
      const float scale = row_scales ? 1.0f : half_at(scales + static_cast<size_t>(row) * scale_stride + col0 / 32 + gi);
      for (int t = 0; t < N; ++t) {
        const float* ut = u + t * G::S + gi * 32;
        float g = 0.0f;
        for (int k = 0; k < 32; ++k) g = fmaf(static_cast<float>(rc[gi * 32 + k]), ut[k], g);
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

template <int W, int R, int N>
__device__ void x_item(const HcLaunch& L, unsigned tag, int k, int X, float* smem) {
  using G = Geo<W, R>;
  const HcFusedArgs& a = L.args;
  const int tid = threadIdx.x;
  const int j0 = static_cast<int>(static_cast<long long>(k) * W / X);
  const int j1 = static_cast<int>(static_cast<long long>(k + 1) * W / X);
  const int ncols = j1 - j0;  // at most 32 (X >= W / 32)
  float* ss = smem;              // N x 8
  float* rs = ss + 8 * 8;        // N x 4
  float* lr = rs + 8 * 4;        // N x R
  float* post = lr + 8 * R;      // N x 4
  float* xs = post + 8 * 4;      // N x 4 x 32 (x, then the gated terms)
  float* xw = xs + 8 * 128;      // N x 4 x 32 (u)
  float* row = xw + 8 * 128;     // N x 32 (layer input)
  float* lrd = row + 8 * 32;     // N x R / 32 (scales of lr's Q8 blocks)
  int8_t* lrq = reinterpret_cast<int8_t*>(lrd + 8 * (R / 32));  // N x R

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
  const bool i8row = a.up_i8row != nullptr;
  if (i8row) {  // lr as Q8 blocks of 32
    for (int p = tid; p < N * (R / 32); p += kThreads) lrd[p] = hc_detail::q8_codes_half_scale(lr + p * 32, lrq + p * 32);
  }
  __syncthreads();
  if (tid < 128) {
    const int s = tid >> 5, jj = tid & 31;
    if (jj < ncols) {
      const size_t urow = static_cast<size_t>(s) * W + j0 + jj;
      for (int t = 0; t < N; ++t) {
        float z = 0.0f;
        if (i8row) {
          const int8_t* rc = a.up_i8row + urow * R;
          for (int g = 0; g < R / 32; ++g) {
            int isum = 0;
            for (int i = 0; i < 32; ++i) isum += static_cast<int>(rc[g * 32 + i]) * lrq[t * R + g * 32 + i];
            z = fmaf(static_cast<float>(isum), lrd[t * (R / 32) + g], z);
          }
          z *= reinterpret_cast<const float*>(a.up_i8row + static_cast<size_t>(G::K) * R)[urow];
        } else {
          const int8_t* rc = a.up_codes + urow * R;
          const uint16_t* sc = a.up_scales + urow * hc8_stride_of(R);
          for (int g = 0; g < R / 32; ++g) {
            float gs = 0.0f;
            for (int i = 0; i < 32; ++i) gs = fmaf(static_cast<float>(rc[g * 32 + i]), lr[t * R + g * 32 + i], gs);
            z = fmaf(gs, half_at(sc + g), z);
          }
        }
        const float gate = 1.0f / (1.0f + expf(-z));
        xs[t * 128 + tid] = gate * rs[t * 4 + s] * xw[t * 128 + tid];
      }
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
__device__ void router_item(const HcLaunch& L, int k, int X, float* smem) {
  using G = Geo<W, R>;
  const HcFusedArgs& a = L.args;
  const int tid = threadIdx.x, lane = tid & 31, warp = tid >> 5;
  wait_count(L.sync + kXDone, static_cast<unsigned>(X), L.abort_word, 4);
  const int r0 = kHcRouterRows * k / kHcRouterItems, r1 = kHcRouterRows * (k + 1) / kHcRouterItems;
  const int nrows = r1 - r0;
  const bool gate_row = k == 0 && a.shared_gate_w && warp == 7;
  if (warp < nrows || gate_row) {
    const uint16_t* wr = gate_row ? a.shared_gate_w : a.router_w + static_cast<size_t>(r0 + warp) * W;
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
  (void)smem;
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
__global__ void __launch_bounds__(kThreads) hc_fused_kernel(const HcLaunch L) {
  using G = Geo<W, R>;
  float* smem = dynamic_smem<float>();
  __shared__ int s_item;
  __shared__ unsigned s_tag;
  const HcFusedArgs& a = L.args;
  if (L.dep_trigger == 1) launch_dependents();
  if (!L.skip_wait) {
    grid_dependency_wait();
    if (L.dep_trigger == 2) launch_dependents();
  }
  if (threadIdx.x == 0) s_tag = load_acquire(L.sync + kGeneration) + 1u;
  __syncthreads();
  const unsigned tag = s_tag;
  const int X = L.x_items ? L.x_items : max(L.grid_blocks, G::kMinGrid) - G::kBase;
  const bool router = a.router_w != nullptr;
  const int total = G::kBase + X + (router ? kHcRouterItems + 1 : 0);
  for (;;) {
    if (threadIdx.x == 0) s_item = static_cast<int>(atomicAdd(L.sync + kItemCounter, 1u));
    __syncthreads();
    const int it = s_item;
    __syncthreads();
    if (it >= total) break;
    if (it < G::kDownItems) {
      const bool i8 = a.down_i8row != nullptr;
      const int8_t* codes = i8 ? a.down_i8row : a.down_codes;
      const float* rsc = i8 ? reinterpret_cast<const float*>(a.down_i8row + static_cast<size_t>(R) * G::K) : nullptr;
      partials_item<W, R, N>(L, tag, it & 7, (it >> 3) * 32, 32, codes, a.down_scales, hc8_stride_of(G::K), rsc,
                             L.xchg, R, it < 8, smem);
    } else if (it < G::kBase) {
      if (a.inject_codes)
        partials_item<W, R, N>(L, tag, it - G::kDownItems, 0, 4, a.inject_codes, a.inject_scales,
                               hc8_stride_of(G::K), nullptr, L.xchg + static_cast<size_t>(8) * R * 8, 4, false,
                               smem);
    } else if (it < G::kBase + X) {
      x_item<W, R, N>(L, tag, it - G::kBase, X, smem);
    } else if (it < G::kBase + X + kHcRouterItems) {
      router_item<W, R, N>(L, it - G::kBase - X, X, smem);
    } else {
      wait_count(L.sync + kRouterDone, kHcRouterItems, L.abort_word, 5);
      const int warp = threadIdx.x >> 5;
      if (warp < N) hc_top10_item(a, warp);
      __syncthreads();
      if (threadIdx.x == 0 && a.published) {
        __threadfence();
        atomicAdd(a.published + 1, 1u);
      }
    }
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

// ---- host side ----

[[noreturn]] void fail(const char* text) {
  platform::log_error("trevik", "%s", text);
  std::exit(1);
}

struct Context {
  bool built = false;
  bool ready = false;
  int32_t sm_count = 0;
  char* router_scratch = nullptr;
  char* xchg = nullptr;
  char* wide = nullptr;
  unsigned* sync = nullptr;
  unsigned long long* abort_word = nullptr;
};

template <int W, int R>
struct Build {
  static inline Context contexts[kDevices + 1];  // the last one: any device numbered 16 or more
  static inline std::mutex mutex;
  static inline std::atomic<uint32_t> slots{0};
  static inline std::atomic<uint32_t> wide_slots{0};  // the wide read's two slots, alternately

  template <int N>
  static bool opt_in() {
    return cudaFuncSetAttribute(hc_fused_kernel<W, R, N>, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                kHcFusedSmem) == cudaSuccess;
  }
  static bool opt_in_all() {
    return opt_in<1>() && opt_in<2>() && opt_in<3>() && opt_in<4>() && opt_in<5>() && opt_in<6>() &&
           opt_in<7>() && opt_in<8>();
  }

  static Context& context() {
    int dev = 0;
    if (cudaGetDevice(&dev) != cudaSuccess) {
      cudaGetLastError();
      return contexts[kDevices];
    }
    if (dev < 0 || dev >= kDevices) return contexts[kDevices];  // never ready
    std::lock_guard<std::mutex> lock(mutex);
    Context& c = contexts[dev];
    if (c.built) return c;
    c.built = true;
    cudaDeviceProp prop{};
    if (cudaGetDeviceProperties(&prop, dev) != cudaSuccess) {
      cudaGetLastError();
      return c;
    }
    if (prop.major != 12 || prop.sharedMemPerBlockOptin < static_cast<size_t>(kHcOptinNeeded)) return c;
    c.sm_count = prop.multiProcessorCount;
    const size_t xchg = Geo<W, R>::kXchgBytes * kHcSlots;
    bool ok = cudaMalloc(&c.router_scratch, 1u << 20) == cudaSuccess &&
              cudaMemset(c.router_scratch, 0, 1u << 20) == cudaSuccess &&
              cudaMalloc(&c.xchg, xchg) == cudaSuccess && cudaMemset(c.xchg, 0, xchg) == cudaSuccess &&
              cudaMalloc(&c.wide, Geo<W, R>::kWideBytes) == cudaSuccess &&
              cudaMalloc(&c.sync, kHcSlots * kSyncWords * sizeof(unsigned)) == cudaSuccess &&
              cudaMemset(c.sync, 0, kHcSlots * kSyncWords * sizeof(unsigned)) == cudaSuccess && opt_in_all();
    c.abort_word = ok ? core::abort_word_current() : nullptr;
    ok = ok && c.abort_word && cudaDeviceSynchronize() == cudaSuccess;
    if (!ok) cudaGetLastError();
    c.ready = ok;
    return c;
  }

  // Forgets every context (the cards were reconfigured; their memory is gone).
  static void forget() {
    std::lock_guard<std::mutex> lock(mutex);
    for (Context& c : contexts) c = Context{};
    slots = 0;
    wide_slots = 0;
  }

  template <int N>
  static void launch_n(const HcLaunch& l, cudaStream_t stream) {
    launch_dependent(dim3(l.grid_blocks), dim3(kThreads), kHcFusedSmem, stream, hc_fused_kernel<W, R, N>, l);
  }

  static void launch(HcFusedArgs a, int trigger, int skip_wait, cudaStream_t stream) {
    Context& c = context();
    const int n = a.n_tokens;
    const bool args_ok =
        c.ready && n >= 1 && n <= 8 && a.streams_in && a.streams_out && a.norm_weight && a.w_down && a.w_up &&
        a.lr_buf && a.inv_rms_out && a.layer_in && a.aux_buf && (!a.w_inject || a.post_out) &&
        (!a.fused_write || (a.prev_out && a.prev_post && a.prev_post != a.post_out)) &&
        (!a.router_w || (a.router_logits && a.topk_ids && a.topk_weights)) &&
        (!a.published || (a.router_w && a.q8_out)) &&
        (!a.shared_gate_w ||
         (a.router_w && a.shared_gate_out && reinterpret_cast<uintptr_t>(a.shared_gate_w) % 16 == 0)) &&
        (!a.q8_out2 || a.router_w) &&
        (!a.prev_parts || (a.fused_write && a.prev_part_weights && a.n_prev_parts >= 1 && a.n_prev_parts <= 16));
    if (!args_ok) fail("hc_fused_read: invalid arguments or unsupported device");
    const bool i8rows = a.down_i8row && a.up_i8row;
    bool copies = true;
    if (!a.down_codes) {
      const bool down = hc8_find(a.w_down, &a.down_codes, &a.down_scales);
      const bool up = hc8_find(a.w_up, &a.up_codes, &a.up_scales);
      copies = (down && up) || i8rows;
      if (a.w_inject && !a.inject_codes) copies = copies && hc8_find(a.w_inject, &a.inject_codes, &a.inject_scales);
      for (int i = 0; i < 4; ++i) {
        Hc8Copy copy;
        if (a.prefetch_ptr[i] && hc8_lookup(a.prefetch_ptr[i], &copy)) {
          a.prefetch_ptr[i] = copy.codes;
          a.prefetch_bytes[i] = copy.bytes;
        }
      }
    } else {
      copies = ((a.up_codes && a.up_scales && a.down_scales) || i8rows) &&
               (!a.w_inject || (a.inject_codes && a.inject_scales));
    }
    if (!copies) fail("hc_fused_read: the matrices need their 8-bit copies (hc8_prepare)");
    if (!a.w_inject) a.inject_codes = nullptr;
    if (!a.down_i8row && !a.down_codes) fail("hc_fused_read: the matrices need their 8-bit copies (hc8_prepare)");
    if (!a.up_i8row && !a.up_codes) fail("hc_fused_read: the matrices need their 8-bit copies (hc8_prepare)");
    const int slot = static_cast<int>(slots.fetch_add(1) % kHcSlots);
    HcLaunch l;
    l.args = a;
    l.grid_blocks = c.sm_count;
    l.slot = slot;
    l.x_items = a.q8_out && !a.router_w ? W / 32 : 0;
    l.dep_trigger = trigger;
    l.skip_wait = skip_wait;
    char* x = c.xchg + Geo<W, R>::kXchgBytes * slot;
    l.xchg = reinterpret_cast<unsigned long long*>(x);
    l.xchg_ss = reinterpret_cast<unsigned long long*>(x + Geo<W, R>::kSsOffset);
    l.router_scratch = reinterpret_cast<float*>(c.router_scratch + 32768 * slot);
    l.sync = c.sync + kSyncWords * slot;
    l.abort_word = c.abort_word;
    switch (n) {
      case 1: launch_n<1>(l, stream); break;
      case 2: launch_n<2>(l, stream); break;
      case 3: launch_n<3>(l, stream); break;
      case 4: launch_n<4>(l, stream); break;
      case 5: launch_n<5>(l, stream); break;
      case 6: launch_n<6>(l, stream); break;
      case 7: launch_n<7>(l, stream); break;
      default: launch_n<8>(l, stream); break;
    }
    const cudaError_t e = cudaGetLastError();
    if (e != cudaSuccess) {
      platform::log_error("trevik", "hc_fused_read: %s", cudaGetErrorString(e));
      std::exit(1);
    }
  }

  // Windows of 9 to 256 tokens: launches of 8 tokens in order, the last possibly shorter.
  static void read(const HcFusedArgs& args, cudaStream_t stream) {
    const int n = args.n_tokens;
    if (n >= 1 && n <= 8) {
      launch(args, args.dep_early ? 1 : 0, 0, stream);
      return;
    }
    if (W == 2048 && n > 8 && args.down_i8row && args.up_i8row && !args.published) {
      Context& c = context();
      if (!c.ready) fail("hc_fused_read: invalid arguments for a wide int8-row read");
      hc_wide_read(args, c.wide + kHcWideSlotBytes * (wide_slots.fetch_add(1) % 2), c.sm_count, stream);
      return;
    }
    if (n > 256 || (n > 8 && args.published)) {
      platform::log_error("trevik", "hc_fused_read: a window of %d tokens%s", n,
                          args.published ? " with published counts" : "");
      std::exit(1);
    }
    if (n < 1) fail("hc_fused_read: invalid arguments or unsupported device");
    constexpr size_t K = 4 * W;
    for (int t0 = 0; t0 < n; t0 += 8) {
      HcFusedArgs c = args;
      const int len = n - t0 < 8 ? n - t0 : 8;
      const bool last = t0 + len == n;
      c.n_tokens = len;
      const size_t t = static_cast<size_t>(t0);
      c.streams_in += t * K;
      c.streams_out += t * K;
      if (c.prev_out) c.prev_out += t * W;
      if (c.prev_parts) c.prev_parts += t * c.n_prev_parts * W;
      if (c.prev_part_weights) c.prev_part_weights += t * c.n_prev_parts;
      if (c.prev_shared) c.prev_shared += t * W;
      if (c.prev_post) c.prev_post += t * 4;
      c.lr_buf += t * R;
      c.inv_rms_out += t * 4;
      if (c.post_out) c.post_out += t * 4;
      c.layer_in += t * W;
      c.aux_buf += t * K;
      if (c.router_logits) c.router_logits += t * kHcRouterRows;
      if (c.topk_ids) c.topk_ids += t * 10;
      if (c.topk_weights) c.topk_weights += t * 10;
      if (c.shared_gate_out) c.shared_gate_out += t;
      if (c.q8_out) c.q8_out += t * (W / 32);
      if (c.q8_out2) c.q8_out2 += t * (W / 32);
      if (!last) {
        for (int i = 0; i < 4; ++i) {
          c.prefetch_ptr[i] = nullptr;
          c.prefetch_bytes[i] = 0;
        }
        c.dep_early = t0 != 0;
      }
      if (t0 == 0) launch(c, 2, 0, stream);
      else launch(c, c.dep_early ? 1 : 0, 1, stream);
    }
  }
};

using Flash = Build<2560, 320>;
using A3b = Build<2048, 256>;

void forget_contexts() {
  Flash::forget();
  A3b::forget();
}

const bool g_registered = platform::register_device_cache(&forget_contexts);

}  // namespace

void hc_fused_read(const HcFusedArgs& args, cudaStream_t stream) {
  (void)g_registered;
  if (args.n_embd == 2048) {
    if (hc_fp8_has(args.w_down)) {
      if (!args.fp8_read(stream)) fail("hc_fused_read: the FP8 read refused its arguments");
      return;
    }
    if (args.router_w) fail("hc_fused_read: the router part is built at Zazed-Orad's width only");
    A3b::read(args, stream);
    return;
  }
  if (args.n_embd != 2560) {
    platform::log_error("trevik", "hc_fused_read: built for width %d, called at %d", 2560, args.n_embd);
    std::exit(1);
  }
  Flash::read(args, stream);
}

void hc_fused_init() {
  if (Flash::context().ready) A3b::context();
}

bool hc_fused_ready() {
  return Flash::context().ready && A3b::context().ready;
}

int hc_fused_router_items() {
  return kHcRouterItems;
}

}  // namespace trevik::kernels
