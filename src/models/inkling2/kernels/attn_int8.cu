// The int8-cache decode attention (the split kernels and the INT8 MMA kernels with their card
// probe and launchers), the combine every cache format ends with, and attention_decode.
#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/mmvq/q81_quantize.h"
#include "models/inkling2/kernels/attn_device.cuh"
#include "models/inkling2/kernels/attn_internal.h"
#include "platform/device_caches.h"
#include "platform/gpu/smem_raise.h"
#include "platform/log.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::models::inkling2 {

// Slices a row's keys are divided into (the card probe's choice; 64 until it has run).
__constant__ int c_slices = 64;

namespace {

constexpr int kQS = 136;
constexpr int kStageBytes = 8448;
constexpr int kSplitSmem = 42784;
constexpr uint64_t kOneSlabBase = 21184, kOneSlabPingPong = 29888;
constexpr uint64_t kTwoSlabBase = 24832, kTwoSlabPingPong = 33536;
constexpr uint64_t kPingPongExtra = 8704;

__device__ __forceinline__ int slot_span(int K) {
  const int per = c_slices * 128;
  return 128 * max((K + per - 1) / per, 1);
}

// ---------------------------------------------------------------------------------------------
// attn_split_kernel: one row, one key/value head, one slot; single precision throughout.

template <bool FP8, bool INT8, bool SHALLOW, bool NVFP4>
__global__ void __launch_bounds__(128, 2)
    attn_split_kernel(const __grid_constant__ AttnArgs a, int S, float* pairs, float* partials) {
  static_assert(INT8 && !FP8 && !NVFP4, "the split kernel reads int8 caches");
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  const int r = blockIdx.x, g = blockIdx.y, z = blockIdx.z;
  const int warp = threadIdx.x / 32, lane = threadIdx.x % 32;
  const int p = a.positions[r], lo = dev::key_lo(p, a.window), K = p + 1 - lo;
  if (K <= 0 || (SHALLOW && K > 32767)) return;
  const int U = slot_span(K), k0 = lo + z * U;
  if (k0 > p) return;
  const int k1 = min(k0 + U - 1, p);
  float* q = kernels::dynamic_smem<float>();  // [3][128]
  float* coef = q + 3 * kHeadDim;             // [3][16]
  int8_t* codes = reinterpret_cast<int8_t*>(coef + 3 * kBiasTerms) + warp * (32 * kHeadDim);
  float* vscale =
      reinterpret_cast<float*>(reinterpret_cast<int8_t*>(coef + 3 * kBiasTerms) + 4 * 32 * kHeadDim) +
      warp * 64;
  float* wm = vscale - warp * 64 + 4 * 64;  // [4][3]
  float* wl = wm + 12;                      // [4][3]
  float* wacc = wl + 12;                    // [4][3][128]
  const int64_t qrow = static_cast<int64_t>(r) * kQueryHeads + 3 * g;
  for (int i = threadIdx.x; i < 3 * kHeadDim; i += 128) q[i] = a.q[qrow * kHeadDim + i];
  if (threadIdx.x < 3 * kBiasTerms) coef[threadIdx.x] = a.pos_coef[qrow * kBiasTerms + threadIdx.x];
  __syncthreads();
  const uint8_t* kb;
  const uint8_t* vb;
  dev::kv_arrays(a, dev::row_segment(a.segs, r), kb, vb);
  float m[3] = {-INFINITY, -INFINITY, -INFINITY}, l[3] = {0.0f, 0.0f, 0.0f};
  float acc[3][4] = {};
  for (int base = k0 + 32 * warp; base <= k1; base += 128) {
    const int kpos = base + lane;
    const bool valid = kpos <= k1;
    float logit[3] = {-INFINITY, -INFINITY, -INFINITY};
    if (valid) {
      const int64_t at = (dev::cache_index(kpos, a.ring_len) * kKvHeads + g) * kRecInt8;
      const uint8_t* kr = kb + at;
      const float s0 = dev::half_at(kr + 128), s1 = dev::half_at(kr + 130);
      float d[3] = {0.0f, 0.0f, 0.0f};
      for (int c = 0; c < kHeadDim; ++c) {
        const float kv = static_cast<float>(static_cast<int8_t>(kr[c])) * (c < 64 ? s0 : s1);
        for (int hh = 0; hh < 3; ++hh) d[hh] = fmaf(q[hh * kHeadDim + c], kv, d[hh]);
      }
      for (int hh = 0; hh < 3; ++hh)
        logit[hh] = d[hh] * a.scale + dev::pos_bias(coef + hh * kBiasTerms, a.pos_table, p - kpos);
      const uint8_t* vr = vb + at;
      memcpy(codes + lane * kHeadDim, vr, kHeadDim);
      vscale[lane * 2] = dev::half_at(vr + 128);
      vscale[lane * 2 + 1] = dev::half_at(vr + 130);
    }
    __syncwarp();
    float pr[3];
    for (int hh = 0; hh < 3; ++hh) {
      float mx = logit[hh];
      for (int off = 16; off >= 1; off /= 2) mx = fmaxf(mx, __shfl_xor_sync(0xffffffffu, mx, off));
      const float nm = fmaxf(m[hh], mx);
      const float corr = expf(m[hh] - nm);
      l[hh] *= corr;
      for (int e = 0; e < 4; ++e) acc[hh][e] *= corr;
      m[hh] = nm;
      pr[hh] = valid ? expf(logit[hh] - nm) : 0.0f;
      float sum = pr[hh];
      for (int off = 16; off >= 1; off /= 2) sum += __shfl_xor_sync(0xffffffffu, sum, off);
      l[hh] += sum;
    }
    const int n = min(32, k1 - base + 1);
    const int half = (4 * lane) / 64;
    for (int j = 0; j < 32; ++j) {
      float pj[3];
      for (int hh = 0; hh < 3; ++hh) pj[hh] = __shfl_sync(0xffffffffu, pr[hh], j);
      if (j >= n) continue;
      const float sc = vscale[j * 2 + half];
      for (int e = 0; e < 4; ++e) {
        const float v = static_cast<float>(codes[j * kHeadDim + 4 * lane + e]) * sc;
        for (int hh = 0; hh < 3; ++hh) acc[hh][e] = fmaf(pj[hh], v, acc[hh][e]);
      }
    }
    __syncwarp();
  }
  if (lane == 0)
    for (int hh = 0; hh < 3; ++hh) {
      wm[warp * 3 + hh] = m[hh];
      wl[warp * 3 + hh] = l[hh];
    }
  for (int hh = 0; hh < 3; ++hh)
    for (int e = 0; e < 4; ++e) wacc[(warp * 3 + hh) * kHeadDim + 4 * lane + e] = acc[hh][e];
  __syncthreads();
  for (int hh = 0; hh < 3; ++hh) {
    float M = -INFINITY;
    for (int w = 0; w < 4; ++w) M = fmaxf(M, wm[w * 3 + hh]);
    float L = 0.0f, o = 0.0f;
    for (int w = 0; w < 4; ++w) {
      const float mw = wm[w * 3 + hh];
      if (mw == -INFINITY) continue;
      const float f = expf(mw - M);
      L = fmaf(wl[w * 3 + hh], f, L);
      o = fmaf(wacc[(w * 3 + hh) * kHeadDim + threadIdx.x], f, o);
    }
    const int64_t idx = (qrow + hh) * S + z;
    partials[idx * kHeadDim + threadIdx.x] = o;
    if (threadIdx.x == 0) {
      pairs[idx * 2] = M;
      pairs[idx * 2 + 1] = L;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// attn_mma_split_kernel: the INT8 MMA kernels. A block serves one row group, one key/value head
// and the slots z, z + h, ...; the rows of a slot go in passes of up to 5 (one slab) or 10 rows.

struct PassRow {
  int U, nb, lo, p;
};

__device__ __forceinline__ bool pass_row(const AttnArgs& a, int row, int s, int min_keys, PassRow& out) {
  const int p = a.positions[row], lo = dev::key_lo(p, a.window), K = p + 1 - lo;
  if (K < min_keys || K <= 0) return false;
  const int U = slot_span(K), start = lo + s * U;
  if (start > p) return false;
  const int end = min(start + U, p + 1);
  out = {U, (end - start + 31) / 32, lo, p};
  return true;
}

// Converts 32 int8 records from `kbase` into half values (zero outside [lo, hi]); positions held
// in the deep-start stage are taken from it.
__device__ __forceinline__ void load_int8(__half* dst, const uint8_t* base, int64_t ring, int g, int kbase,
                                          int lo, int hi, const uint8_t* stage, int stage_from) {
  const int i = threadIdx.x / 4, qd = threadIdx.x % 4, k = kbase + i;
  __half* out = dst + i * kQS + 32 * qd;
  if (k < lo || k > hi) {
    for (int j = 0; j < 32; ++j) out[j] = __float2half_rn(0.0f);
    return;
  }
  const uint8_t* codes;
  float sc;
  if (stage_from >= 0 && k >= stage_from && k < stage_from + 32) {
    const uint8_t* rec = stage + (k - stage_from) * 132;
    codes = rec + 32 * qd;
    sc = dev::half_at(rec + 128 + 2 * (qd / 2));
  } else {
    const uint8_t* rec = base + (dev::cache_index(k, ring) * kKvHeads + g) * kRecInt8;
    codes = rec + 32 * qd;
    sc = dev::half_at(rec + 128 + 2 * (qd / 2));
  }
  for (int j = 0; j < 32; ++j)
    out[j] = __float2half_rn(static_cast<float>(static_cast<int8_t>(codes[j])) * sc);
}

template <int SLABS, bool NARROW, bool SINGLE, bool REGS>
__global__ void __launch_bounds__(128, REGS ? 3 : 2)
    attn_mma_split_kernel(const __grid_constant__ AttnArgs a, int rows, int min_keys, int S, int stages,
                          bool ping_pong, int deep, float* pairs, float* partials) {
  constexpr int M = 16 * SLABS, kMaxRows = 5 * SLABS;
  using Mem = dev::TileMem<M, 32, kQS>;
  static_assert(Mem::kBytes <= (SLABS == 1 ? kOneSlabBase : kTwoSlabBase),
                "tile memory beyond the plan's base");
  (void)stages;
  (void)ping_pong;
  unsigned char* dyn = kernels::dynamic_smem<unsigned char>();
  const Mem t(dyn);
  // The deep-start stage (narrow kernel): 32 positions of key records, then of value records,
  // each 128 codes and the two scale halves.
  uint8_t* stage = dyn + (SLABS == 1 ? kOneSlabBase : kTwoSlabBase);
  __shared__ int stage_from[2];
  const int group = blockIdx.x, g = blockIdx.y, z0 = blockIdx.z, h = gridDim.z;
  const int64_t deep_first = static_cast<int64_t>(z0) * deep;
  const bool deep_ok =
      NARROW && deep > 0 && a.early_positions > deep_first + 32 && a.ring_len >= deep_first + 32;
  if (deep_ok) {
    const uint8_t* kb0 = static_cast<const uint8_t*>(a.k_cache);
    const uint8_t* vb0 = static_cast<const uint8_t*>(a.v_cache);
    for (int e = threadIdx.x; e < 2 * 32 * 33; e += 128) {
      const int which = e / (32 * 33), i = (e / 33) % 32, w = e % 33;
      const uint8_t* src = (which ? vb0 : kb0) + ((deep_first + i) * kKvHeads + g) * kRecInt8 + 4 * w;
      memcpy(stage + which * 32 * 132 + i * 132 + 4 * w, src, 4);
    }
  }
  if (threadIdx.x == 0) stage_from[0] = stage_from[1] = deep_ok ? static_cast<int>(deep_first) : -1;
  __syncthreads();
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  const int n = dev::seg_count(a.segs);
  int rb = 0, re = rows;
  if (n > 0) {
    if (group >= n) return;
    rb = dev::seg_begin(a.segs, group);
    re = dev::seg_begin(a.segs, group + 1);
  } else if (group > 0) {
    return;
  }
  const uint8_t* kb;
  const uint8_t* vb;
  dev::kv_arrays(a, n > 0 ? group : 0, kb, vb);
  const float qs = a.scale * dev::kLog2e;
  for (int s = z0; s < S; s += h) {
    int j = rb;
    while (j < re) {
      PassRow first;
      if (!pass_row(a, j, s, min_keys, first)) {
        ++j;
        continue;
      }
      int pr[kMaxRows];
      int cnt = 0, P = first.p;
      pr[cnt++] = j;
      int k = j + 1;
      for (; k < re && cnt < kMaxRows; ++k) {
        PassRow o;
        if (!pass_row(a, k, s, min_keys, o) || o.U != first.U || o.nb != first.nb || o.lo != first.lo) break;
        pr[cnt++] = k;
        P = max(P, o.p);
      }
      const int kbase0 = first.lo + s * first.U;
      const int hi = min(kbase0 + first.U - 1, P);
      if (threadIdx.x < M) {
        const int jr = threadIdx.x / 3;
        if (jr < cnt) {
          const int row = pr[jr];
          t.pos[threadIdx.x] = a.positions[row];
          t.lo[threadIdx.x] = kbase0;
          t.idx[threadIdx.x] = row * kQueryHeads + 3 * g + threadIdx.x % 3;
        } else {
          t.pos[threadIdx.x] = -1;
          t.lo[threadIdx.x] = 0;
          t.idx[threadIdx.x] = 0;
        }
        t.m[threadIdx.x] = -INFINITY;
        t.l[threadIdx.x] = 0.0f;
      }
      for (int e = threadIdx.x; e < M * kHeadDim; e += 128) {
        const int m = e / kHeadDim, d = e % kHeadDim, jr = m / 3;
        float x = 0.0f;
        if (jr < cnt)
          x = a.q[(static_cast<int64_t>(pr[jr]) * kQueryHeads + 3 * g + m % 3) * kHeadDim + d] * qs;
        t.q[m * kQS + d] = __float2half_rn(x);
      }
      __syncthreads();
      dev::TileAcc<M> acc;
      acc.clear();
      for (int b = 0; b < first.nb; ++b) {
        dev::tile_step(
            t, acc, a, kbase0 + 32 * b,
            [&](int kb1) { load_int8(t.kv, kb, a.ring_len, g, kb1, kbase0, hi, stage, stage_from[0]); },
            [&](int kb1) {
              load_int8(t.kv, vb, a.ring_len, g, kb1, kbase0, hi, stage + 32 * 132, stage_from[1]);
            });
      }
      dev::tile_store(t, acc, S, s, pairs, partials);
      __syncthreads();
      j = k;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// attn_combine_kernel: merges a row's slots for 32 output values of one head.

__global__ void __launch_bounds__(32)
    attn_combine_kernel(const __grid_constant__ AttnArgs a, int S, int E, const float* pairs,
                        const float* partials, float* out) {
  __shared__ float w[64];
  __shared__ float ls[64];
  __shared__ int slot_of[64];
  const int r = blockIdx.x, y = blockIdx.y, h = y / 4, lane = threadIdx.x;
  const int j = 32 * (y % 4) + lane;
  const float gv = a.gate ? a.gate[r * a.gate_stride + h * kHeadDim + j] : 0.0f;
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  const int p = a.positions[r], lo = dev::key_lo(p, a.window), K = p + 1 - lo;
  int first = 0, count = 0;
  const bool ring = a.window > 0 && E >= 1;
  if (ring) {
    first = lo / 64;
    count = p / 64 - first + 1;
  } else if (E >= 1) {
    count = min(E, (p - lo + 64) / 64);
  } else if (K > 0) {
    const int U = slot_span(K);
    count = (K + U - 1) / U;
  }
  count = min(count, 64);
  const int64_t head = static_cast<int64_t>(r) * kQueryHeads + h;
  const float sink = a.sinks[head];
  float mx = sink;
  for (int i = lane; i < count; i += 32) {
    const int s = ring ? (first + i) % 32 : i;
    slot_of[i] = s;
    w[i] = pairs[(head * S + s) * 2];
    ls[i] = pairs[(head * S + s) * 2 + 1];
    mx = fmaxf(mx, w[i]);
  }
  for (int off = 16; off >= 1; off /= 2) mx = fmaxf(mx, __shfl_xor_sync(0xffffffffu, mx, off));
  float den = 0.0f;
  for (int i = lane; i < count; i += 32) {
    w[i] = expf(w[i] - mx);
    den = fmaf(ls[i], w[i], den);
  }
  for (int off = 16; off >= 1; off /= 2) den += __shfl_xor_sync(0xffffffffu, den, off);
  den += expf(sink - mx);
  __syncwarp();
  float v = 0.0f;
  for (int i = 0; i < count; ++i) v = fmaf(partials[(head * S + slot_of[i]) * kHeadDim + j], w[i], v);
  v = v / den;
  if (a.gate) v = v * (1.0f / (1.0f + expf(-gv)));
  if (out) out[static_cast<int64_t>(r) * kOutWidth + h * kHeadDim + j] = v;
  if (a.out_q8)
    kernels::quantize_q81_lane(v, lane, reinterpret_cast<kernels::Q81Block*>(a.out_q8 + r * 96 + y));
}

// ---------------------------------------------------------------------------------------------
// Per-card state.

struct CardState {
  std::mutex m;
  bool probed = false;
  AttnCardProbe probe;
  bool windows_ready = false;
  bool windows_probed = false;
  int sms = 0;
};

CardState& card_state(int d) {
  static CardState cards[kMaxEntries];
  return cards[d];
}

void forget_cards() {
  for (int d = 0; d < kMaxEntries; ++d) {
    CardState& c = card_state(d);
    std::lock_guard<std::mutex> lock(c.m);
    c.probed = c.windows_ready = c.windows_probed = false;
    c.probe = AttnCardProbe{};
    c.sms = 0;
  }
}

void register_reset() {
  static const bool registered = platform::register_device_cache(&forget_cards);
  (void)registered;
}

const void* narrow_fn() {
  return reinterpret_cast<const void*>(attn_mma_split_kernel<1, true, false, false>);
}
const void* one_slab_fn() {
  return reinterpret_cast<const void*>(attn_mma_split_kernel<1, false, false, false>);
}
const void* two_slab_fn() {
  return reinterpret_cast<const void*>(attn_mma_split_kernel<2, false, false, false>);
}
const void* singleton_fn() {
  return reinterpret_cast<const void*>(attn_mma_split_kernel<1, true, true, false>);
}
const void* one_windows_fn() {
  return reinterpret_cast<const void*>(attn_mma_split_kernel<1, false, false, true>);
}
const void* two_windows_fn() {
  return reinterpret_cast<const void*>(attn_mma_split_kernel<2, false, false, true>);
}

struct Limits {
  int optin = 0, per_sm = 0, reserved = 0;
};

Limits read_limits(int device) {
  Limits l;
  probe_check(cudaDeviceGetAttribute(&l.optin, cudaDevAttrMaxSharedMemoryPerBlockOptin, device));
  probe_check(cudaDeviceGetAttribute(&l.per_sm, cudaDevAttrMaxSharedMemoryPerMultiprocessor, device));
  probe_check(cudaDeviceGetAttribute(&l.reserved, cudaDevAttrReservedSharedMemoryPerBlock, device));
  return l;
}

int occupancy(const void* fn, uint64_t shared) {
  int occ = 0;
  probe_check(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&occ, fn, 128, shared, 0));
  return occ;
}

void probe_family(MmaFamily family, const void* fn, uint64_t base, uint64_t base_pp, int cap,
                  const Limits& lim, MmaPlan& l2, MmaPlan& streaming) {
  probe_check(cudaFuncSetAttribute(fn, cudaFuncAttributeMaxDynamicSharedMemorySize, lim.optin));
  if (family != MmaFamily::narrow)
    probe_check(cudaFuncSetAttribute(fn, cudaFuncAttributePreferredSharedMemoryCarveout, 100));
  const uint64_t budget =
      family == MmaFamily::narrow
          ? static_cast<uint64_t>(std::max(0, std::min(lim.per_sm / 2 - lim.reserved, lim.optin / 2)))
          : 0;
  for (bool pp : {true, false})
    for (int st = 1; st <= 3; ++st) {
      const uint64_t shared = (pp ? base_pp : base) + static_cast<uint64_t>(st) * kStageBytes;
      if (static_cast<uint64_t>(lim.optin) < shared) continue;
      const int occ = occupancy(fn, shared);
      int res = std::min(static_cast<int>(lim.per_sm / (lim.reserved + shared)), occ);
      if (res <= 0) continue;
      if (cap > 0) res = std::min(res, cap);
      const MmaPlan cand{shared, st, res, pp};
      if (st <= 2 && plan_beats(family, cand, l2, budget)) l2 = cand;
      if (plan_beats(family, cand, streaming, budget)) streaming = cand;
    }
  if (l2.resident <= 0 || streaming.resident <= 0)
    throw std::runtime_error("inkling2: no resident attention MMA block");
}

const char* plan_word(const MmaPlan& p) {
  return p.stages == 0 ? "direct" : p.ping_pong ? "ping-pong-ring" : "ring";
}

void log_plan(int device, const AttnCardProbe& c, const char* family, const char* variant, const MmaPlan& p,
              const char* word) {
  platform::log_info(
      "trevik inkling2", "INT8 MMA CUDA%d %s/%s plan=%s stages=%d shared=%zuB resident=%d CTAs/SM slots=%d",
      device, family, variant, word, p.stages, static_cast<size_t>(p.shared), p.resident, p.resident * c.sms);
}

struct DeviceGuard {
  int saved = -1;
  explicit DeviceGuard(int d) {
    if (cudaGetDevice(&saved) != cudaSuccess) saved = -1;
    if (saved != d) probe_check(cudaSetDevice(d));
  }
  ~DeviceGuard() {
    int now = -1;
    if (saved >= 0 && cudaGetDevice(&now) == cudaSuccess && now != saved) cudaSetDevice(saved);
  }
};

AttnCardProbe probe_card(int device) {
  DeviceGuard guard(device);
  AttnCardProbe c;
  probe_check(cudaDeviceGetAttribute(&c.sms, cudaDevAttrMultiProcessorCount, device));
  probe_check(cudaDeviceGetAttribute(&c.l2_bytes, cudaDevAttrL2CacheSize, device));
  const Limits lim = read_limits(device);
  probe_family(MmaFamily::narrow, narrow_fn(), kOneSlabBase, kOneSlabPingPong, 2, lim, c.narrow_l2,
               c.narrow_streaming);
  probe_family(MmaFamily::one_slab, one_slab_fn(), kOneSlabBase, kOneSlabPingPong, 2, lim, c.one_slab_l2,
               c.one_slab_streaming);
  probe_family(MmaFamily::two_slab, two_slab_fn(), kTwoSlabBase, kTwoSlabPingPong, 0, lim, c.two_slab_l2,
               c.two_slab_streaming);
  if (lim.optin >= static_cast<int>(kOneSlabPingPong)) {
    const int occ = occupancy(singleton_fn(), kOneSlabPingPong);
    const int res = std::min({occ, static_cast<int>(lim.per_sm / (lim.reserved + kOneSlabPingPong)), 3});
    c.singleton = {kOneSlabPingPong, 0, std::max(res, 0), true};
  }
  std::vector<int> resident{c.narrow_streaming.resident, c.one_slab_streaming.resident,
                            c.two_slab_streaming.resident, c.singleton.resident};
  c.slices = slice_count(c.sms, resident);
  probe_check(cudaMemcpyToSymbol(c_slices, &c.slices, sizeof(int), 0, cudaMemcpyHostToDevice));
  std::vector<int> r{3};
  for (int x : resident)
    if (x > 0) r.push_back(x);
  std::sort(r.begin(), r.end());
  r.erase(std::unique(r.begin(), r.end()), r.end());
  std::string joined;
  for (int x : r) {
    if (!joined.empty()) joined += '/';
    joined += std::to_string(x);
  }
  platform::log_info("trevik inkling2", "attention slices %d (SMs %d, resident %s)", c.slices, c.sms,
                     joined.c_str());
  if (c.singleton.resident > 0) log_plan(device, c, "singleton", "all", c.singleton, plan_word(c.singleton));
  log_plan(device, c, "narrow", "L2", c.narrow_l2, plan_word(c.narrow_l2));
  log_plan(device, c, "narrow", "streaming", c.narrow_streaming, plan_word(c.narrow_streaming));
  log_plan(device, c, "one-slab", "L2", c.one_slab_l2, plan_word(c.one_slab_l2));
  log_plan(device, c, "one-slab", "streaming", c.one_slab_streaming, plan_word(c.one_slab_streaming));
  log_plan(device, c, "two-slab", "L2", c.two_slab_l2, plan_word(c.two_slab_l2));
  log_plan(device, c, "two-slab", "streaming", c.two_slab_streaming, plan_word(c.two_slab_streaming));
  return c;
}

// The register plans of one windows kernel; false when its plans cannot be loaded.
bool load_register_plans(const void* fn, uint64_t base, const Limits& lim, MmaPlan& plain, MmaPlan& pp) {
  for (bool ping : {false, true}) {
    const uint64_t shared = base + (ping ? kPingPongExtra : 0);
    MmaPlan& plan = ping ? pp : plain;
    plan = {};
    if (static_cast<uint64_t>(lim.optin) < shared) continue;
    cudaError_t e =
        cudaFuncSetAttribute(fn, cudaFuncAttributeMaxDynamicSharedMemorySize, static_cast<int>(shared));
    int occ = 0;
    if (e == cudaSuccess)
      e = cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&occ, fn, 128, shared, 0);
    if (e == cudaErrorMemoryAllocation) {
      cudaGetLastError();
      return false;
    }
    probe_check(e);
    plan = {shared, 0, std::min(static_cast<int>(lim.per_sm / (lim.reserved + shared)), occ), ping};
  }
  return true;
}

}  // namespace

void probe_check(cudaError_t status) {
  if (status == cudaSuccess) return;
  cudaGetLastError();
  throw std::runtime_error(std::string("inkling2 attention device probe: ") + cudaGetErrorString(status));
}

const AttnCardProbe& attention_probe(int device) {
  if (device < 0 || device >= kMaxEntries) throw std::runtime_error("inkling2: device out of range");
  register_reset();
  CardState& c = card_state(device);
  std::lock_guard<std::mutex> lock(c.m);
  if (!c.probed) {
    c.probe = probe_card(device);
    c.probed = true;
  }
  return c.probe;
}

const AttnCardProbe& attention_probe_current() {
  return attention_probe(current_device());
}

void probe_window_plans(int device) {
  attention_probe(device);
  CardState& c = card_state(device);
  std::lock_guard<std::mutex> lock(c.m);
  if (c.windows_probed) return;
  DeviceGuard guard(device);
  const Limits lim = read_limits(device);
  AttnCardProbe& p = c.probe;
  MmaPlan one_plain, one_pp, two_plain, two_pp;
  const bool one = load_register_plans(one_windows_fn(), kOneSlabBase, lim, one_plain, one_pp);
  const bool two = one && load_register_plans(two_windows_fn(), kTwoSlabBase, lim, two_plain, two_pp);
  if (!one || !two) {
    platform::log_warning("trevik inkling2",
                          "INT8 MMA CUDA%d windows: the register plans could not be loaded; the rings serve",
                          device);
  } else {
    p.one_slab_regs = one_plain;
    p.one_slab_regs_pp = one_pp;
    p.two_slab_regs = two_plain;
    p.two_slab_regs_pp = two_pp;
    auto choose = [&](const MmaPlan& plain, const MmaPlan& pp, int rings, MmaPlan& out, const char* family) {
      if (std::max(plain.resident, pp.resident) <= rings) return;
      out = pp.resident >= plain.resident ? pp : plain;
      log_plan(device, p, family, "windows", out, out.ping_pong ? "registers-ping-pong" : "registers");
    };
    const int one_rings = std::max({p.narrow_l2.resident, p.narrow_streaming.resident, p.one_slab_l2.resident,
                                    p.one_slab_streaming.resident});
    const int two_rings = std::max(p.two_slab_l2.resident, p.two_slab_streaming.resident);
    choose(one_plain, one_pp, one_rings, p.one_slab_windows, "one-slab");
    choose(two_plain, two_pp, two_rings, p.two_slab_windows, "two-slab");
  }
  c.windows_probed = true;
  c.windows_ready = true;
}

// ---------------------------------------------------------------------------------------------
// The INT8 MMA launchers.

namespace {

template <int SLABS, bool NARROW, bool SINGLE, bool REGS>
void launch_family(const AttnArgs& a, int rows, int min_keys, int64_t span, int S, float* pairs,
                   float* partials, cudaStream_t stream, const AttnCardProbe& probe, const MmaPlan* given,
                   const MmaPlan& l2, const MmaPlan& streaming) {
  int groups = 1;
  if (a.segs.count > 0)
    groups = a.segs.count;
  else if (a.segs.table)
    groups = a.segs.entries > 0 ? a.segs.entries : std::min(rows, 64);
  const MmaPlan& plan = given    ? *given
                        : SINGLE ? probe.singleton
                                 : (span * 2304 > probe.l2_bytes / groups ? streaming : l2);
  if (plan.resident <= 0)
    throw std::runtime_error("inkling2 attention_decode: no INT8 MMA plan for this card");
  const int T = plan.resident * probe.sms, len = groups * 8;
  const int n = default_split(S, len, T, NARROW && !SINGLE);
  const int64_t lower = std::min<int64_t>(std::max<int64_t>({a.early_positions, min_keys, 1}), span);
  const int h = choose_split_cached(S, lower, span, len, T, n, probe.slices);
  int deep = 0;
  const kernels::PdlState& st = kernels::pdl_state();
  if (NARROW && !SINGLE && st.allowed && st.plain_left == 0 && a.segs.count <= 0 && !a.segs.table &&
      a.early_positions >= min_keys && a.ring_len >= span) {
    const int64_t per = static_cast<int64_t>(probe.slices) * 128;
    deep = static_cast<int>(std::max<int64_t>((a.early_positions + per - 1) / per, 1) * 128);
  }
  launch_dependent_attn_mma_split(dim3(groups, kKvHeads, h), plan.shared, stream,
                                  attn_mma_split_kernel<SLABS, NARROW, SINGLE, REGS>, a, rows, min_keys, S,
                                  plan.stages, plan.ping_pong, deep, pairs, partials);
}

}  // namespace

void launch_singleton(const AttnArgs& a, int rows, int min_keys, int64_t span, int S, float* pairs,
                      float* partials, cudaStream_t stream, const AttnCardProbe& p, const MmaPlan*) {
  launch_family<1, true, true, false>(a, rows, min_keys, span, S, pairs, partials, stream, p, nullptr,
                                      p.singleton, p.singleton);
}
void launch_narrow(const AttnArgs& a, int rows, int min_keys, int64_t span, int S, float* pairs,
                   float* partials, cudaStream_t stream, const AttnCardProbe& p, const MmaPlan*) {
  launch_family<1, true, false, false>(a, rows, min_keys, span, S, pairs, partials, stream, p, nullptr,
                                       p.narrow_l2, p.narrow_streaming);
}
void launch_one_slab_windows(const AttnArgs& a, int rows, int min_keys, int64_t span, int S, float* pairs,
                             float* partials, cudaStream_t stream, const AttnCardProbe& p,
                             const MmaPlan* plan) {
  launch_family<1, false, false, true>(a, rows, min_keys, span, S, pairs, partials, stream, p,
                                       plan ? plan : &p.one_slab_windows, p.one_slab_windows,
                                       p.one_slab_windows);
}
void launch_one_slab(const AttnArgs& a, int rows, int min_keys, int64_t span, int S, float* pairs,
                     float* partials, cudaStream_t stream, const AttnCardProbe& p, const MmaPlan*) {
  launch_family<1, false, false, false>(a, rows, min_keys, span, S, pairs, partials, stream, p, nullptr,
                                        p.one_slab_l2, p.one_slab_streaming);
}
void launch_two_slab_windows(const AttnArgs& a, int rows, int min_keys, int64_t span, int S, float* pairs,
                             float* partials, cudaStream_t stream, const AttnCardProbe& p,
                             const MmaPlan* plan) {
  launch_family<2, false, false, true>(a, rows, min_keys, span, S, pairs, partials, stream, p,
                                       plan ? plan : &p.two_slab_windows, p.two_slab_windows,
                                       p.two_slab_windows);
}
void launch_two_slab(const AttnArgs& a, int rows, int min_keys, int64_t span, int S, float* pairs,
                     float* partials, cudaStream_t stream, const AttnCardProbe& p, const MmaPlan*) {
  launch_family<2, false, false, false>(a, rows, min_keys, span, S, pairs, partials, stream, p, nullptr,
                                        p.two_slab_l2, p.two_slab_streaming);
}

// ---------------------------------------------------------------------------------------------
// attention_decode.

AttnChoice attention_decode_choice(const AttnArgs& a, int rows, int64_t span, cudaStream_t stream,
                                   bool use_mma, bool shallow) {
  AttnChoice ch;
  if (rows <= 0) return ch;
  register_reset();
  const int slices = a.kv_int8 ? attention_probe_current().slices : 64;
  const int device = current_device();
  CardState& card = card_state(device);
  ch.slots = static_cast<int>(std::min<int64_t>(std::max<int64_t>((span + 63) / 64, 32), slices));
  const bool batched = a.segs.count > 0 || a.segs.table;
  const int E = a.window > 0 ? 32 : ch.slots;
  if (!a.kv_int8) {
    int groups = 1, G = rows;
    if (a.segs.count > 0) {
      groups = a.segs.count;
      G = 1;
      for (int s = 0; s < a.segs.count; ++s) G = std::max(G, a.segs.row_begin[s + 1] - a.segs.row_begin[s]);
    } else if (a.segs.table) {
      groups = a.segs.entries > 0 ? a.segs.entries : std::min(rows, 64);
      G = a.segs.max_rows > 0  ? a.segs.max_rows
          : a.segs.entries > 0 ? std::min(std::max(rows - a.segs.entries + 1, 1), 16)
                               : std::min(rows, 16);
    }
    const int M = 3 * G;
    ch.tile = M <= 16 ? 16 : 32;
    ch.tiles = (M + ch.tile - 1) / ch.tile;
    ch.groups = groups;
    ch.chunk_slots = E;
    int sms;
    {
      std::lock_guard<std::mutex> lock(card.m);
      if (card.sms <= 0 &&
          cudaDeviceGetAttribute(&card.sms, cudaDevAttrMultiProcessorCount, device) != cudaSuccess) {
        cudaGetLastError();
        card.sms = 0;
      }
      sms = card.sms;
    }
    const int64_t chunks = std::min<int64_t>(std::max<int64_t>((span + 63) / 64, 1), E);
    const bool short_chunks =
        a.window == 0 && span > 4096 &&
        chunks * ch.tiles * groups * 8 > static_cast<int64_t>(ch.tile == 16 ? 3 : 2) * sms;
    ch.chunk = a.kv_nvfp4 ? 64 : short_chunks ? 32 : 64;
    ch.path = AttnPath::mma;
    return ch;
  }
  if (!use_mma) {
    ch.path = AttnPath::split;
    return ch;
  }
  const AttnCardProbe& p = attention_probe(device);
  const bool singleton = !batched && rows == 1 && p.singleton.resident > 0;
  bool ready = false;
  if (!singleton) {
    {
      std::lock_guard<std::mutex> lock(card.m);
      ready = card.windows_ready;
    }
    if (!ready) {
      cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
      probe_check(cudaStreamIsCapturing(stream, &status));
      if (status == cudaStreamCaptureStatusNone) {
        probe_window_plans(device);
        std::lock_guard<std::mutex> lock(card.m);
        ready = card.windows_ready;
      }
    }
  }
  ch.shallow = shallow;
  if (singleton)
    ch.path = AttnPath::singleton;
  else if (ready && (3 * rows <= 16 ? p.one_slab_windows : p.two_slab_windows).resident > 0)
    ch.path = 3 * rows <= 16 ? AttnPath::one_slab_windows : AttnPath::two_slab_windows;
  else if (rows <= 2)
    ch.path = AttnPath::narrow;
  else if (3 * rows <= 16)
    ch.path = AttnPath::one_slab;
  else
    ch.path = AttnPath::two_slab;
  return ch;
}

bool attention_decode(const AttnArgs& a, int rows, int64_t span, float* scratch, float* out,
                      cudaStream_t stream, bool use_mma, int min_keys, bool shallow) {
  if (rows <= 0) return true;
  if (!scratch || !a.positions || !a.q || !a.sinks || !a.pos_coef || !a.pos_table)
    throw std::runtime_error("inkling2 attention_decode: missing input");
  if (a.ring_len < 1) throw std::runtime_error("inkling2 attention_decode: ring length below 1");
  const AttnChoice ch = attention_decode_choice(a, rows, span, stream, use_mma, shallow);
  const int S = ch.slots;
  float* pairs = scratch;
  float* partials = scratch + static_cast<int64_t>(rows) * S * 48;
  const int device = current_device();
  // The split kernels' raises, once per card; a refused raise is cleared and the launch reports it.
  if (core::raise_smem_once(attn_split_kernel<false, true, false, false>, kSplitSmem) != cudaSuccess)
    cudaGetLastError();
  if (core::raise_smem_once(attn_split_kernel<false, true, true, false>, kSplitSmem) != cudaSuccess)
    cudaGetLastError();
  const AttnCardProbe* p = a.kv_int8 && use_mma ? &attention_probe(device) : nullptr;
  switch (ch.path) {
    case AttnPath::mma:
      launch_attn_mma(a, ch, rows, pairs, partials, stream);
      break;
    case AttnPath::split:
      launch_dependent_attn_split(dim3(rows, kKvHeads, S), kSplitSmem, stream,
                                  attn_split_kernel<false, true, false, false>, a, S, pairs, partials);
      break;
    default: {
      if (ch.shallow) {
        launch_dependent_attn_split(dim3(rows, kKvHeads, S), kSplitSmem, stream,
                                    attn_split_kernel<false, true, true, false>, a, S, pairs, partials);
        check_launch("attention_decode/shallow");
      }
      MmaLauncher f = launch_two_slab;
      const MmaPlan* plan = nullptr;
      switch (ch.path) {
        case AttnPath::singleton:
          f = launch_singleton;
          break;
        case AttnPath::one_slab_windows:
          f = launch_one_slab_windows;
          plan = &p->one_slab_windows;
          break;
        case AttnPath::two_slab_windows:
          f = launch_two_slab_windows;
          plan = &p->two_slab_windows;
          break;
        case AttnPath::narrow:
          f = launch_narrow;
          break;
        case AttnPath::one_slab:
          f = launch_one_slab;
          break;
        default:
          break;
      }
      f(a, rows, min_keys, span, S, pairs, partials, stream, *p, plan);
    }
  }
  check_launch("attention_decode");
  kernels::launch_dependent(dim3(rows, 96, 1), dim3(32), 0, stream, attn_combine_kernel, a, S,
                            a.kv_int8 ? 0 : ch.chunk_slots, static_cast<const float*>(pairs),
                            static_cast<const float*>(partials), out);
  check_launch("attention_decode/combine");
  return true;
}

}  // namespace trevik::models::inkling2
