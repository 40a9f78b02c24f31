// The decode window's attention input preparation (prepare_kernel), the fused prepare and
// attention of short int8 windows (attn_fused_kernel) and attention_window, which picks between
// them and the multi-kernel path.
#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "kernels/mmvq/q81_quantize.h"
#include "models/inkling2/kernels/attn.h"
#include "models/inkling2/kernels/attn_internal.h"
#include "models/inkling2/kernels/prepare_device.cuh"
#include "platform/device_caches.h"
#include "platform/gpu/smem_raise.h"
#include "trevik/kernels/cluster.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::models::inkling2 {
namespace {

// The sequence of row r: its first row in the call, caches and rings.
struct RowSeq {
  int first;
  uint8_t* k;
  uint8_t* v;
  float* ck;
  float* cv;
};
__device__ __forceinline__ RowSeq row_seq(const AttnPrep& a, int r) {
  const int n = dev::seg_count(a.segs);
  if (n <= 0) return {0, static_cast<uint8_t*>(a.k_cache), static_cast<uint8_t*>(a.v_cache), a.c0, a.c1};
  const int s = dev::row_segment(a.segs, r);
  return {dev::seg_begin(a.segs, s), static_cast<uint8_t*>(a.segs.entry[s][0]),
          static_cast<uint8_t*>(a.segs.entry[s][1]), static_cast<float*>(a.segs.entry[s][2]),
          static_cast<float*>(a.segs.entry[s][3])};
}

__device__ __forceinline__ void store_ring(float* ring, int p, int g, const float (&raw)[4]) {
  const int lane = threadIdx.x % 32;
  float* dst = ring + (p % dev::kRingRows) * dev::kProjWidth + 128 * g + 4 * lane;
  for (int e = 0; e < 4; ++e) dst[e] = raw[e];
}

// Block (row, key/value head g): warp 0 the key, warp 1 the value, warps 2-3 the three query
// heads, the bias coefficients and the sinks.
__global__ void __launch_bounds__(128) prepare_kernel(const __grid_constant__ AttnPrep a) {
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  const int r = blockIdx.x, g = blockIdx.y, warp = threadIdx.x / 32;
  const int p = a.positions[r];
  const RowSeq s = row_seq(a, r);
  float raw[4], out[4];
  if (warp < 2) {
    const dev::History h{warp ? a.rows_c : a.rows_b, warp ? a.stride_c : a.stride_b, warp ? s.cv : s.ck,
                         s.first};
    dev::prepare_kv(a, warp, h, r, p, g, warp ? s.v : s.k, raw, out);
    store_ring(warp ? s.cv : s.ck, p, g, raw);
  } else if (warp == 2) {
    dev::prepare_query(a, r, p, 3 * g, out, true);
    dev::prepare_query(a, r, p, 3 * g + 1, out, true);
  } else {
    dev::prepare_query(a, r, p, 3 * g + 2, out, true);
    dev::prepare_coefs(a, r, p, g, nullptr, true);
  }
}

// ---------------------------------------------------------------------------------------------
// attn_fused_kernel: block (row r, head g, slot z) of a window of at most R rows whose keys
// reach at most 1024 positions back; the 8 slot blocks of (r, g) form a cluster.

constexpr int kFusedSlots = 8;
constexpr int kFusedSpan = 128;

struct FusedMem {
  float kwin[3][kHeadDim];  // new keys and values of the window rows, as the cache gives them back
  float vwin[3][kHeadDim];
  uint8_t rec[2][3][kRecInt8];
  float q[3][kHeadDim];
  float coef[3][kBiasTerms];
  int8_t codes[4][32][kHeadDim];  // value codes of the slot's positions (warp, lane)
  float vscale[4][32][2];
  union {
    int8_t kcodes[4][32][kHeadDim];  // key codes of the older positions, loaded before the wait
    float wacc[4][3][kHeadDim];      // then the warps' partial sums
  };
  float kscale[4][32][2];
  float wm[4][3], wl[4][3];
  float pm[3], pl[3], pacc[3][kHeadDim];  // this slot's result per query head
};

template <bool FP8, bool INT8, int R, bool NVFP4>
__global__ void __launch_bounds__(128)
    attn_fused_kernel(const __grid_constant__ AttnPrep prep, const __grid_constant__ AttnArgs a) {
  static_assert(INT8 && !FP8 && !NVFP4, "the fused kernel serves int8 caches");
  FusedMem& sm = *kernels::dynamic_smem<FusedMem>();
  const int r = blockIdx.x, g = blockIdx.y, z = blockIdx.z, rows = gridDim.x;
  const int warp = threadIdx.x / 32, lane = threadIdx.x % 32;
  // The slot's keys and values below the window's first position are final: load them before
  // the wait, one position per lane.
  const int p = a.positions[r], lo = dev::key_lo(p, a.window);
  const int p0 = a.positions[0];
  const int k0 = lo + z * kFusedSpan, k1 = min(k0 + kFusedSpan - 1, p);
  const int kpos = k0 + 32 * warp + lane;
  const bool older = kpos <= k1 && kpos < p0;
  if (older) {
    const int64_t at = (dev::cache_index(kpos, a.ring_len) * kKvHeads + g) * kRecInt8;
    const uint8_t* kr = static_cast<const uint8_t*>(a.k_cache) + at;
    const uint8_t* vr = static_cast<const uint8_t*>(a.v_cache) + at;
    memcpy(sm.kcodes[warp][lane], kr, kHeadDim);
    sm.kscale[warp][lane][0] = dev::half_at(kr + 128);
    sm.kscale[warp][lane][1] = dev::half_at(kr + 130);
    memcpy(sm.codes[warp][lane], vr, kHeadDim);
    sm.vscale[warp][lane][0] = dev::half_at(vr + 128);
    sm.vscale[warp][lane][1] = dev::half_at(vr + 130);
  }
  kernels::grid_dependency_wait();
  const float sink = z < 3 ? prep.rows_a[r * prep.stride_a + 6528 + 3 * g + z] : 0.0f;
  const float gv = z < 3 && a.gate ? a.gate[r * a.gate_stride + (3 * g + z) * kHeadDim + threadIdx.x] : 0.0f;
  // New keys and values of rows j <= r inside this slot; the owner block of a row writes its
  // records and ring rows.
  const dev::History hk{prep.rows_b, prep.stride_b, prep.c0, 0}, hv{prep.rows_c, prep.stride_c, prep.c1, 0};
  for (int j = 0; j <= r && j < R; ++j) {
    const int pj = a.positions[j];
    if (pj < k0 || pj > k1 || warp >= 2) continue;
    const dev::History& h = warp ? hv : hk;
    float y[4], raw[4];
    dev::conv_head(h, warp ? prep.w1 : prep.w0, j, pj, g, prep.layer_switch, y, raw);
    const float ss = dev::warp_sum(y[0] * y[0] + y[1] * y[1] + y[2] * y[2] + y[3] * y[3]);
    const float k = warp ? 1.0f / sqrtf(ss / 128.0f + prep.f2) : dev::clip_factor(ss, prep.f0);
    float out[4];
    for (int e = 0; e < 4; ++e) out[e] = y[e] * k;
    dev::store_record(dev::KvFormat::int8, out, sm.rec[warp][j]);
    __syncwarp();
    float back[4];
    dev::load_record(dev::KvFormat::int8, sm.rec[warp][j], back);
    for (int e = 0; e < 4; ++e) (warp ? sm.vwin : sm.kwin)[j][4 * lane + e] = back[e];
    if (j == r) {
      uint8_t* cache = static_cast<uint8_t*>(warp ? prep.v_cache : prep.k_cache);
      uint8_t* dst = cache + (dev::cache_index(pj, prep.ring_len) * kKvHeads + g) * kRecInt8;
      for (int i = lane; i < kRecInt8 / 4; i += 32) memcpy(dst + 4 * i, sm.rec[warp][j] + 4 * i, 4);
      store_ring(warp ? prep.c1 : prep.c0, pj, g, raw);
    }
  }
  if (warp >= 2) {
    float q[4];
    for (int hh = warp - 2; hh < 3; hh += 2) {
      dev::prepare_query(prep, r, p, 3 * g + hh, q, false);
      for (int e = 0; e < 4; ++e) sm.q[hh][4 * lane + e] = q[e];
    }
    if (warp == 3) dev::prepare_coefs(prep, r, p, g, &sm.coef[0][0], false);
  }
  __syncthreads();
  kernels::launch_dependents();
  // The slot's attention for the three query heads, in single precision.
  float m[3] = {-INFINITY, -INFINITY, -INFINITY}, l[3] = {0.0f, 0.0f, 0.0f};
  float acc[3][4] = {};
  const int base = k0 + 32 * warp;
  if (k0 <= k1 && base <= k1) {
    const bool valid = kpos <= k1;
    const bool fresh = kpos >= p0;
    float logit[3] = {-INFINITY, -INFINITY, -INFINITY};
    if (valid) {
      float d[3] = {0.0f, 0.0f, 0.0f};
      const float s0 = older ? sm.kscale[warp][lane][0] : 0.0f, s1 = older ? sm.kscale[warp][lane][1] : 0.0f;
      for (int c = 0; c < kHeadDim; ++c) {
        const float kv =
            fresh ? sm.kwin[kpos - p0][c] : static_cast<float>(sm.kcodes[warp][lane][c]) * (c < 64 ? s0 : s1);
        for (int hh = 0; hh < 3; ++hh) d[hh] = fmaf(sm.q[hh][c], kv, d[hh]);
      }
      for (int hh = 0; hh < 3; ++hh)
        logit[hh] = d[hh] * a.scale + dev::pos_bias(sm.coef[hh], a.pos_table, p - kpos);
      if (fresh) {
        // The value row as the cache gives it back: codes and scales of the new record.
        memcpy(sm.codes[warp][lane], sm.rec[1][kpos - p0], kHeadDim);
        sm.vscale[warp][lane][0] = dev::half_at(sm.rec[1][kpos - p0] + 128);
        sm.vscale[warp][lane][1] = dev::half_at(sm.rec[1][kpos - p0] + 130);
      }
    }
    __syncwarp();
    float pr[3];
    for (int hh = 0; hh < 3; ++hh) {
      const float mx = dev::warp_max(logit[hh], 32);
      m[hh] = mx;
      pr[hh] = valid ? expf(logit[hh] - mx) : 0.0f;
      l[hh] = dev::warp_sum(pr[hh]);
    }
    const int n = min(32, k1 - base + 1), half = (4 * lane) / 64;
    for (int j = 0; j < 32; ++j) {
      float pj[3];
      for (int hh = 0; hh < 3; ++hh) pj[hh] = __shfl_sync(0xffffffffu, pr[hh], j);
      if (j >= n) continue;
      const float sc = sm.vscale[warp][j][half];
      for (int e = 0; e < 4; ++e) {
        const float v = static_cast<float>(sm.codes[warp][j][4 * lane + e]) * sc;
        for (int hh = 0; hh < 3; ++hh) acc[hh][e] = fmaf(pj[hh], v, acc[hh][e]);
      }
    }
  }
  __syncthreads();  // the partial sums take the place of the key codes
  if (lane == 0)
    for (int hh = 0; hh < 3; ++hh) {
      sm.wm[warp][hh] = m[hh];
      sm.wl[warp][hh] = l[hh];
    }
  for (int hh = 0; hh < 3; ++hh)
    for (int e = 0; e < 4; ++e) sm.wacc[warp][hh][4 * lane + e] = acc[hh][e];
  __syncthreads();
  for (int hh = 0; hh < 3; ++hh) {
    float M = -INFINITY;
    for (int w = 0; w < 4; ++w) M = fmaxf(M, sm.wm[w][hh]);
    float L = 0.0f, o = 0.0f;
    for (int w = 0; w < 4; ++w) {
      if (sm.wm[w][hh] == -INFINITY) continue;
      const float f = expf(sm.wm[w][hh] - M);
      L = fmaf(sm.wl[w][hh], f, L);
      o = fmaf(sm.wacc[w][hh][threadIdx.x], f, o);
    }
    sm.pacc[hh][threadIdx.x] = o;
    if (threadIdx.x == 0) {
      sm.pm[hh] = M;
      sm.pl[hh] = L;
    }
  }
  kernels::cluster_sync();
  if (z < 3) {
    // Head 3g + z: merge the cluster's slots, add the sink, divide, gate, quantize.
    float M = sink;
    for (int s = 0; s < kFusedSlots; ++s) M = fmaxf(M, kernels::map_shared_rank(&sm, s)->pm[z]);
    float den = 0.0f, v = 0.0f;
    for (int s = 0; s < kFusedSlots; ++s) {
      const FusedMem* o = kernels::map_shared_rank(&sm, s);
      if (o->pm[z] == -INFINITY) continue;
      const float w = expf(o->pm[z] - M);
      den = fmaf(o->pl[z], w, den);
      v = fmaf(o->pacc[z][threadIdx.x], w, v);
    }
    den += expf(sink - M);
    v = v / den;
    if (a.gate) v = v * (1.0f / (1.0f + expf(-gv)));
    kernels::quantize_q81_lane(
        v, lane, reinterpret_cast<kernels::Q81Block*>(a.out_q8 + r * 96 + (3 * g + z) * 4 + warp));
  }
  kernels::cluster_sync();
  (void)rows;
}

// The dependent-launch rule of launch_dependent for the fused kernel's clusters of 8 slot blocks.
template <typename... P, typename... A>
void launch_dependent_attn_fused(dim3 grid, size_t smem, cudaStream_t stream, void (*k)(P...), A&&... args) {
  kernels::LaunchShape shape;
  shape.grid = grid;
  shape.block = dim3(128);
  shape.cluster = dim3(1, 1, kFusedSlots);
  shape.smem = smem;
  shape.stream = stream;
  shape.programmatic = kernels::pdl_take(reinterpret_cast<const void*>(k));
  if (kernels::launch(shape, k, std::forward<A>(args)...) == cudaSuccess && shape.programmatic)
    ++kernels::pdl_state().launches;
}

struct FusedCard {
  std::mutex m;
  int smem = 0;
};
FusedCard& fused_card(int d) {
  static FusedCard cards[kMaxEntries];
  return cards[d];
}
void forget_fused() {
  for (int d = 0; d < kMaxEntries; ++d) {
    std::lock_guard<std::mutex> lock(fused_card(d).m);
    fused_card(d).smem = 0;
  }
}

}  // namespace

void decode_prepare(const AttnPrep& prep, int rows, cudaStream_t stream) {
  if (rows <= 0) return;
  if (rows > 320) throw std::runtime_error("inkling2 decode_prepare: more rows than a batch window");
  kernels::launch_dependent(dim3(rows, kKvHeads), dim3(128), 0, stream, prepare_kernel, prep);
  check_launch("decode_prepare");
}

uint64_t fused_attention_smem() {
  static const bool registered = platform::register_device_cache(&forget_fused);
  (void)registered;
  FusedCard& c = fused_card(current_device());
  std::lock_guard<std::mutex> lock(c.m);
  if (c.smem == 0) {
    int per_sm = 0, reserved = 0;
    const int d = current_device();
    cudaDeviceGetAttribute(&per_sm, cudaDevAttrMaxSharedMemoryPerMultiprocessor, d);
    cudaDeviceGetAttribute(&reserved, cudaDevAttrReservedSharedMemoryPerBlock, d);
    c.smem = std::max(45376, std::max(0, per_sm / 2 - reserved + 128));
    (void)core::raise_smem_once(attn_fused_kernel<false, true, 2, false>, c.smem);
    (void)core::raise_smem_once(attn_fused_kernel<false, true, 3, false>, 45888);
    cudaGetLastError();
  }
  return static_cast<uint64_t>(c.smem);
}

bool attention_window_fused(const AttnArgs& args, int rows, int64_t span) {
  return args.kv_int8 && rows <= 3 && std::max<int64_t>(1, (span + 127) / 128) <= 8 && args.out_q8 &&
         args.segs.count <= 0 && !args.segs.table;
}

void attention_window(const AttnPrep& prep, AttnArgs& args, int rows, int64_t span, float* scratch,
                      cudaStream_t stream) {
  if (rows <= 0) return;
  if (attention_window_fused(args, rows, span)) {
    static_assert(sizeof(FusedMem) <= 45376, "the fused kernel's shared memory");
    const uint64_t smem = rows <= 2 ? fused_attention_smem() : 45888;
    launch_dependent_attn_fused(
        dim3(rows, kKvHeads, kFusedSlots), smem, stream,
        rows <= 2 ? attn_fused_kernel<false, true, 2, false> : attn_fused_kernel<false, true, 3, false>, prep,
        args);
    check_launch("attention_window");
    return;
  }
  decode_prepare(prep, rows, stream);
  const bool batched = args.segs.count > 0 || args.segs.table;
  const bool use_mma = args.kv_int8 && args.window == 0 && span >= 32768 && rows <= (batched ? 320 : 16);
  attention_decode(args, rows, span, scratch, nullptr, stream, use_mma, 32768, args.early_positions < 32768);
}

}  // namespace trevik::models::inkling2
