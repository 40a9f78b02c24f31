// The persistent mid-chain kernel, shared by the two geometries. The instance files (two per
// geometry, so that their compile time spreads over cores) each instantiate part of a geometry's
// kernels with TREVIK_MID_INSTANCES; the geometry's host side gathers them into its table.
#pragma once

#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include <cmath>

#include "kernels/midchain/mid_chain.h"
#include "kernels/native/tc_core.h"
#include "trevik/kernels/async_copy.h"
#include "trevik/kernels/mbarrier.h"
#include "trevik/kernels/pdl.h"
#include "trevik/kernels/shared_memory.h"
#include "trevik/kernels/sync.h"
#include "trevik/kernels/tma.h"
#include "trevik/kernels/wait_abort.h"

namespace trevik::kernels::midchain {

using native::Q8_1;

// The kernel argument record.
struct MP {
  MidPlan plan;
  int32_t tokens;
  const Q8_1* x_q8;
  const uint8_t* w_qkv;
  const uint8_t* w_z;
  const uint8_t* w_out;
  DecRecArgs rec;
  float* mixed;
  float* gate_out;
  float* out;
  float* gates;
  unsigned* scratch;
  int32_t parity;
  int32_t projections_only;
  int32_t with_out_proj;
  CUtensorMap state_map;
  uint64_t* stamps;
  int32_t launch_index;
  int32_t commit;
  int32_t fine_waits;
};

constexpr int kMidThreads = 512;
constexpr int kMidSmem = 101376;
// Dynamic shared memory: the weight stages (phase 1), the state box (phase 2) and the output
// tile (phase 3) share the first 87040 bytes; then the warp partials, the head vectors and, in
// the last 64 bytes, the transaction barriers (stages 0-3, output tile, state box).
constexpr int kStageArea = 87040;
constexpr int kPartsAt = kStageArea, kVecsAt = kStageArea + 8192, kBarsAt = kMidSmem - 64;
constexpr int kBarOut = 4, kBarState = 5;
constexpr unsigned kMidSource = 1;  // "mid chain" in the wait abort word
constexpr unsigned kWaitBarrier = 1, kWaitCounter = 2;
constexpr unsigned long long kFirstCheckNs = 1000000ull;

// Phase counters of a bank.
constexpr int kPhaseMixed = 2, kPhaseHeads = 3, kPhaseProj = 10;

// The device's wait abort word, one per instance file (device globals are not shared between
// units); set by the file's mid_instances_ready.
namespace {
[[maybe_unused]] __device__ unsigned long long* mid_mkb_word;
}

template <int E_, int K_, int V_, int MixedUnits_, int GateUnits_, int HeadBlocks_, int OutUnits_, bool A3b_>
struct Geometry {
  static constexpr int E = E_, K = K_, V = V_, C = 2 * K_ * 128 + V_ * 128, Z = V_ * 128;
  static constexpr int kMixedUnits = MixedUnits_, kGateUnits = GateUnits_, kHeadBlocks = HeadBlocks_;
  static constexpr int kOutUnits = OutUnits_, kUnitCounters = MixedUnits_ + 1;
  static constexpr int kGateRows = 2 * V_, kGateBlocks = 2 * V_ / 8;
  static constexpr bool kA3b = A3b_;
  static constexpr int kScratchWords = 33 + 2 * kUnitCounters;
};

template <class Geo>
struct Counters {
  unsigned* s;
  int bank;
  __device__ unsigned* phase(int i) const { return s + bank * 16 + i; }
  __device__ unsigned* ticket() const { return s + 32; }
  __device__ unsigned* unit(int u) const { return s + 33 + bank * Geo::kUnitCounters + u; }
  __device__ unsigned* other_phase(int i) const { return s + (bank ^ 1) * 16 + i; }
  __device__ unsigned* other_unit(int u) const { return s + 33 + (bank ^ 1) * Geo::kUnitCounters + u; }
};

// Spins until cond() holds; after 1 ms watches the abort word, after 2 s raises it.
template <class Cond>
__device__ bool mid_wait(Cond cond, unsigned kind, unsigned line) {
  const unsigned long long start = global_timer_ns();
  while (!cond()) {
    const unsigned long long waited = global_timer_ns() - start;
    if (waited > kFirstCheckNs &&
        wait_give_up(mid_mkb_word, waited, abort_raise_value(kMidSource, kind, line, blockIdx.x)))
      return false;
    wait_pause(64);
  }
  return true;
}

// Every thread that reads what a transaction barrier delivers waits on it this way.
__device__ __forceinline__ void mid_bar_wait(uint64_t* bar, unsigned parity, unsigned line) {
  if (mbarrier_try_wait_parity(bar, parity)) return;
  mid_wait([&] { return mbarrier_try_wait_parity(bar, parity); }, kWaitBarrier, line);
}

__device__ __forceinline__ void release(unsigned* c) {
  __threadfence();
  atomicAdd(c, 1u);
}

template <int TT>
__device__ __forceinline__ void units_of(int type, const uint8_t* r0, const uint8_t* r1, int u0,
                                         const Q8_1* X, int bpc, int ncols, float (&acc)[4], int lane,
                                         const uint32_t* grid) {
  if constexpr (TT != 0)
    native::tc_units<TT>(r0, r1, u0, 4, X, bpc, u0, ncols, acc, lane, grid);
  else
    native::tc_units_rt<false>(type, r0, r1, u0, X, bpc, ncols, acc, lane, grid);
}

__host__ __device__ constexpr int mid_bytes_per_256(int type) {
  return type == 8      ? 272
         : type == 12   ? 144
         : type == 13   ? 176
         : type == 14   ? 210
         : type == 21   ? 110
         : type == 1001 ? 256
                        : 136;
}

// The units (16 rows each; mixed first, then gate) of block b in a grid of G.
template <class Geo>
struct UnitSplit {
  int mixed0, mixed_n, gate0, gate_n, stride;  // stride > 0: round-robin from b with that step
  __device__ static UnitSplit of(int b, int G) {
    UnitSplit s{0, 0, 0, 0, 0};
    if constexpr (!Geo::kA3b) {
      if (G == 170) {
        s.mixed0 = b < 80 ? 4 * b : b < 120 ? 320 + 3 * (b - 80) : 440 + 4 * (b - 120);
        s.mixed_n = (b >= 80 && b < 120) ? 3 : 4;
        if (b < 122) {
          s.gate0 = 3 * b + (b <= 80 ? 0 : b <= 98 ? b - 80 : 18);
          s.gate_n = 3 + (b >= 80 && b <= 97 ? 1 : 0);
        }
        return s;
      }
    } else {
      if (G >= 64) {
        const int q = Geo::kMixedUnits / G, r = Geo::kMixedUnits % G;
        s.mixed0 = b * q + (b < r ? b : r);
        s.mixed_n = q + (b < r ? 1 : 0);
        const int gb = G - 32;
        if (b < gb) {
          const int gq = Geo::kGateUnits / gb, gr = Geo::kGateUnits % gb;
          s.gate0 = b * gq + (b < gr ? b : gr);
          s.gate_n = gq + (b < gr ? 1 : 0);
        }
        return s;
      }
    }
    s.stride = G;
    return s;
  }
  // The i-th unit of the block (global unit number: mixed 0.., gate from kMixedUnits), or -1.
  __device__ int at(int i, int b) const {
    if (stride > 0) {
      const int u = b + i * stride;
      return u < Geo::kMixedUnits + Geo::kGateUnits ? u : -1;
    }
    if (i < mixed_n) return mixed0 + i;
    if (i < mixed_n + gate_n) return Geo::kMixedUnits + gate0 + (i - mixed_n);
    return -1;
  }
};

template <class Geo, int Tokens, int TQ, int TZ, int TO, bool Timed>
__global__ void __launch_bounds__(kMidThreads, 1) k_mid(const __grid_constant__ MP p) {
  constexpr int E = Geo::E, V = Geo::V, K = Geo::K, C = Geo::C, Z = Geo::Z;
  unsigned char* smem = dynamic_smem<unsigned char>();
  float* state = reinterpret_cast<float*>(smem);  // 64 KB state box of the current head
  float* half_parts = reinterpret_cast<float*>(smem + kPartsAt);  // 2 x 8 warps x 128 floats
  float* vecs = reinterpret_cast<float*>(smem + kVecsAt);         // q, k, v, o, partials
  uint64_t* bars = reinterpret_cast<uint64_t*>(smem + kBarsAt);
  __shared__ unsigned s_ticket;
  __shared__ uint32_t s_grid[512];
  const int tid = threadIdx.x, lane = tid & 31, warp = tid >> 5;
  const int G = gridDim.x;
  const Counters<Geo> ctr{p.scratch, p.parity};
  const int tokens = p.tokens;
  auto stamp = [&](int slot) {
    if constexpr (Timed) {
      if (tid == 0 && p.stamps)
        p.stamps[(static_cast<long long>(p.launch_index) * 170 + s_ticket) * 24 + slot] = global_timer_ns();
    }
  };
  const int stages = p.plan.stages;
  // Unit u's 16 weight rows (mixed units first, then gate units) are contiguous in their matrix.
  auto unit_src = [&](int u) {
    return u < Geo::kMixedUnits ? p.w_qkv + static_cast<long long>(u) * p.plan.unit_qkv
                                : p.w_z + static_cast<long long>(u - Geo::kMixedUnits) * p.plan.unit_z;
  };
  // Bulk-copies the i-th unit of the block's list into stage i mod stages.
  auto issue_unit = [&](int u, int i) {
    const int st = i % stages;
    const unsigned bytes = static_cast<unsigned>(u < Geo::kMixedUnits ? p.plan.unit_qkv : p.plan.unit_z);
    mbarrier_arrive_expect_tx(bars + st, bytes);
    // Every weight byte is read once per window: it need not stay in L2.
    bulk_copy_g2s_hint(smem + st * p.plan.stage_bytes, unit_src(u), bytes, bars + st, l2_policy_evict_first());
  };
  if (tid == 0) {
    s_ticket = atomicAdd(ctr.ticket(), 1u) % static_cast<unsigned>(G);
    for (int i = 0; i < 6; ++i) mbarrier_init(bars + i, 1);
    fence_mbarrier_init();
  }
  for (int i = tid; i < 512; i += kMidThreads) s_grid[i] = native::dtc_iq3s_grid[i];
  __syncthreads();
  const int b = static_cast<int>(s_ticket);
  const UnitSplit<Geo> split = UnitSplit<Geo>::of(b, G);
  // The weights do not depend on the preceding kernel: their copies overlap it.
  if (tid == 0)
    for (int i = 0; i < stages; ++i) {
      const int u = split.at(i, b);
      if (u < 0) break;
      issue_unit(u, i);
    }
  stamp(0);
  grid_dependency_wait();
  if (b == 0) {
    for (int i = tid; i < 16; i += kMidThreads) *ctr.other_phase(i) = 0;
    if (p.fine_waits)
      for (int i = tid; i < Geo::kUnitCounters; i += kMidThreads) *ctr.other_unit(i) = 0;
  }
  launch_dependents();

  // ---- phase 1: projections and gates ----
  const int gate_first = (!Geo::kA3b && G == 170) ? 80 : 0;
  const bool gate_block = b >= gate_first && b < gate_first + Geo::kGateBlocks;
  if (gate_block) {
    // 8 consecutive gate rows, one warp each: rows < V are alpha rows, the rest beta rows.
    if (warp < 8) {
      const int row = (b - gate_first) * 8 + warp;
      const bool is_alpha = row < V;
      const int h = is_alpha ? row : row - V;
      const __nv_bfloat16* w = (is_alpha ? p.rec.w_alpha : p.rec.w_beta) + static_cast<long long>(h) * E;
      for (int t = 0; t < tokens; ++t) {
        float s = 0.f;
        for (int e = lane; e < E; e += 32)
          s = fmaf(__bfloat162float(w[e]), p.rec.x[static_cast<long long>(t) * E + e], s);
        for (int o = 16; o >= 1; o /= 2) s += __shfl_xor_sync(0xffffffffu, s, o);
        if (lane == 0) {
          if (is_alpha) {
            const float a = s + p.rec.dt_bias[h];
            const float sp = a > 20.f ? a : log1pf(expf(a));
            p.gates[h * 16 + t] = sp * p.rec.ssm_a[h];
          } else {
            p.gates[h * 16 + 8 + t] = 1.f / (1.f + expf(-s));
          }
        }
      }
    }
    __syncthreads();
    if (tid == 0 && p.fine_waits) release(ctr.unit(Geo::kMixedUnits));
  }
  stamp(1);
  {
    const int half = tid / 256, htid = tid % 256, hwarp = htid / 32;
    float* parts = half_parts + half * 1024;
    bool mixed_released = false;
    for (int i = half;; i += 2) {
      const int u = split.at(i, b);
      const bool mixed = u >= 0 && u < Geo::kMixedUnits;
      if (!mixed && !mixed_released) {
        named_barrier_sync(1 + half, 256);
        if (htid == 0) release(ctr.phase(kPhaseMixed));
        mixed_released = true;
      }
      if (u < 0) break;
      const bool is_z = !mixed;
      const int type = is_z ? p.plan.type_z : p.plan.type_qkv;
      const int R = E / 256 * mid_bytes_per_256(type);
      const int row0 = 16 * (is_z ? u - Geo::kMixedUnits : u);
      const uint8_t* base = smem + (i % stages) * p.plan.stage_bytes;
      mid_bar_wait(bars + i % stages, (i / stages) & 1, __LINE__);
      float acc[4] = {0.f, 0.f, 0.f, 0.f};
      const int g = lane >> 2;
      for (int c = hwarp / 4; c < E / 512; c += 2) {
        const int u0 = c * 16 + (hwarp % 4) * 4;
        if (is_z)
          units_of<TZ>(type, base + g * R, base + (g + 8) * R, u0, p.x_q8, E / 32, tokens, acc, lane, s_grid);
        else
          units_of<TQ>(type, base + g * R, base + (g + 8) * R, u0, p.x_q8, E / 32, tokens, acc, lane, s_grid);
      }
      native::tc_store_partial(parts + hwarp * 128, acc, lane);
      named_barrier_sync(1 + half, 256);
      // The stage is read: refill it with the unit `stages` further on (the same half's).
      if (htid == 0) {
        const int next = split.at(i + stages, b);
        if (next >= 0) {
          fence_proxy_async();
          issue_unit(next, i + stages);
        }
      }
      if (htid < 128) {
        const int rr = htid / 8, t = htid % 8;
        float v = native::tc_sum8(parts, htid);
        if (t < tokens) {
          const int rows = is_z ? Z : C;
          const int r = row0 + rr;
          if (type == native::kTypeInt8Rows)
            v *= *reinterpret_cast<const float*>((is_z ? p.w_z : p.w_qkv) + static_cast<long long>(rows) * E +
                                                 4LL * r);
          (is_z ? p.gate_out : p.mixed)[static_cast<long long>(t) * rows + r] = v;
        }
      }
      named_barrier_sync(1 + half, 256);
      if (mixed && p.fine_waits && htid == 0) release(ctr.unit(u));
    }
    named_barrier_sync(1 + half, 256);
    if (htid == 0) release(ctr.phase(kPhaseProj));
  }
  stamp(2);
  if (p.projections_only) return;
  __syncthreads();  // both halves are done with their stages before the area is reused

  const int H = G < Geo::kHeadBlocks ? G : Geo::kHeadBlocks;
  const int hb = b - (G - H);
  // Output-projection units: rows 16u .. 16u + 15 of the output matrix. Their first out_staged
  // bytes go by bulk copies into the one output tile (pitch out_pitch); the rest of a row (Q8_0
  // at width 2560) is read from global memory after an L2 prefetch.
  const int out_stride = p.plan.out_stride, out_staged = p.plan.out_staged, out_pitch = p.plan.out_pitch;
  auto issue_out = [&](int u) {
    mbarrier_arrive_expect_tx(bars + kBarOut, static_cast<unsigned>(16 * out_staged));
    for (int r = 0; r < 16; ++r) {
      const uint8_t* row = p.w_out + static_cast<long long>(16 * u + r) * out_stride;
      bulk_copy_g2s(smem + r * out_pitch, row, static_cast<unsigned>(out_staged), bars + kBarOut);
      if (out_stride > out_staged) prefetch_l2_bulk(row + out_staged, static_cast<unsigned>(out_stride - out_staged));
    }
  };
  const bool has_out = p.with_out_proj && b < Geo::kOutUnits;
  // A block without heads stages its first output unit while the heads run.
  if (has_out && hb < 0 && tid == 0) {
    fence_proxy_async();
    issue_out(b);
  }

  // ---- phase 2: heads ----
  float* q = vecs;
  float* kk = vecs + 128;
  float* v = vecs + 256;
  float* o = vecs + 384;
  float* red = vecs + 512;  // 4 x 128 partials
  float* scal = vecs + 1024;
  unsigned state_parity = 0;
  if (hb >= 0) {
    for (int h = hb; h < V; h += H) {
      const int kh = h % K;
      if (tid == 0) {
        if (p.fine_waits) {
          const int need_gate = G < Geo::kGateBlocks ? G : Geo::kGateBlocks;
          const int units[3] = {kh * 8, K * 8 + kh * 8, 2 * K * 8 + h * 8};
          mid_wait(
              [&] {
                for (int s = 0; s < 3; ++s)
                  for (int j = 0; j < 8; ++j)
                    if (load_acquire(ctr.unit(units[s] + j)) < 1) return false;
                return load_acquire(ctr.unit(Geo::kMixedUnits)) >= static_cast<unsigned>(need_gate);
              },
              kWaitCounter, __LINE__);
        } else {
          mid_wait([&] { return load_acquire(ctr.phase(kPhaseMixed)) >= static_cast<unsigned>(2 * G); },
                   kWaitCounter, __LINE__);
        }
        // The box was last written by ordinary stores (the stages, the previous head).
        fence_proxy_async();
        mbarrier_arrive_expect_tx(bars + kBarState, 128 * 128 * 4);
        tma_load_2d(state, &p.state_map, h * 128, 0, bars + kBarState);
      }
      __syncthreads();
      mid_bar_wait(bars + kBarState, state_parity, __LINE__);
      state_parity ^= 1;
      const float* hist = p.rec.state + static_cast<long long>(128) * V * 128;
      const int j = tid % 128, grp = tid / 128;
      for (int t = 0; t < tokens; ++t) {
        // Convolution and SiLU of the head's q, k and v channels (threads 0..383).
        if (tid < 384) {
          const int which = tid / 128, ch = tid % 128;
          const int c = which == 0   ? kh * 128 + ch
                        : which == 1 ? K * 128 + kh * 128 + ch
                                     : 2 * K * 128 + h * 128 + ch;
          float in[4];
          for (int s = 0; s < 4; ++s) {
            const int pos = t - 3 + s;  // token index of tap s (negative: history)
            in[s] = pos >= 0 ? p.mixed[static_cast<long long>(pos) * C + c]
                             : hist[static_cast<long long>(c) * 3 + (3 + pos)];
          }
          const float* w = p.rec.conv_w + static_cast<long long>(c) * 4;
          const float u = in[0] * w[0] + in[1] * w[1] + in[2] * w[2] + in[3] * w[3];
          const float sv = u / (1.f + expf(-u));
          (which == 0 ? q : which == 1 ? kk : v)[ch] = sv;
        }
        __syncthreads();
        if (warp < 2) {
          const float* vec = warp == 0 ? q : kk;
          float s = 0.f;
          for (int i = lane; i < 128; i += 32) s += vec[i] * vec[i];
          for (int off = 16; off >= 1; off /= 2) s += __shfl_xor_sync(0xffffffffu, s, off);
          if (lane == 0) scal[warp] = rsqrtf(s + p.rec.eps);
        }
        __syncthreads();
        if (tid < 128) {
          q[tid] *= scal[0];
          kk[tid] *= scal[1];
        }
        __syncthreads();
        const float gdec = p.gates[h * 16 + t], beta = p.gates[h * 16 + 8 + t];
        if (tid < 384) {
          const int which = tid / 128, ch = tid % 128;
          const int c = which == 0   ? kh * 128 + ch
                        : which == 1 ? K * 128 + kh * 128 + ch
                                     : 2 * K * 128 + h * 128 + ch;
          p.rec.conv_out[static_cast<long long>(t) * C + c] = (which == 0 ? q : which == 1 ? kk : v)[ch];
        }
        if (tid == 0) {
          p.rec.g_out[t * V + h] = gdec;
          p.rec.beta_out[t * V + h] = beta;
        }
        const float e = expf(gdec);
        // m_j = sum_i S[i][j] k_i over four row groups of 32.
        float m = 0.f;
        for (int i = grp * 32; i < grp * 32 + 32; ++i) m += state[i * 128 + j] * kk[i];
        red[grp * 128 + j] = m;
        __syncthreads();
        const float mj = ((red[j] + red[128 + j]) + red[256 + j]) + red[384 + j];
        const float delta = beta * (v[j] - e * mj);
        __syncthreads();
        float oq = 0.f;
        for (int i = grp * 32; i < grp * 32 + 32; ++i) {
          const float s2 = e * state[i * 128 + j] + kk[i] * delta;
          state[i * 128 + j] = s2;
          oq += s2 * q[i];
        }
        red[grp * 128 + j] = oq;
        __syncthreads();
        if (tid < 128)
          o[tid] = (((red[tid] + red[128 + tid]) + red[256 + tid]) + red[384 + tid]) * rsqrtf(128.f);
        __syncthreads();
        // Gated RMS norm, once every block has finished reading the input.
        if (tid == 0)
          mid_wait([&] { return load_acquire(ctr.phase(kPhaseProj)) >= static_cast<unsigned>(2 * G); },
                   kWaitCounter, __LINE__);
        __syncthreads();
        if (warp == 0) {
          float s = 0.f;
          for (int i = lane; i < 128; i += 32) s += o[i] * o[i];
          for (int off = 16; off >= 1; off /= 2) s += __shfl_xor_sync(0xffffffffu, s, off);
          if (lane == 0) scal[2] = rsqrtf(s * (1.f / 128.f) + p.rec.eps);
        }
        __syncthreads();
        if (tid < 128) {
          const float zv = p.gate_out[static_cast<long long>(t) * Z + h * 128 + tid];
          const float gate = p.rec.gate_silu == 1 ? zv / (1.f + expf(-zv)) : 1.f / (1.f + expf(-zv));
          const float y = (p.rec.norm_w[tid] * (o[tid] * scal[2])) * gate;
          o[tid] = y;
          const long long at = static_cast<long long>(t) * Z + h * 128 + tid;
          if (p.rec.out_f32) p.rec.out_f32[at] = y;
          if (p.rec.out_bf16) p.rec.out_bf16[at] = __float2bfloat16_rn(y);
        }
        __syncthreads();
        if (tid < 4) {
          float amax = 0.f, sum = 0.f;
          for (int i = 0; i < 32; ++i) {
            amax = fmaxf(amax, fabsf(o[tid * 32 + i]));
            sum += o[tid * 32 + i];
          }
          const float d = fminf(amax / 127.f, 65504.f);
          Q81Block* blk = p.rec.out_q8 + static_cast<long long>(t) * (Z / 32) + h * 4 + tid;
          for (int i = 0; i < 32; ++i) {
            const float qv = amax == 0.f ? 0.f : fminf(fmaxf(roundf(o[tid * 32 + i] / d), -127.f), 127.f);
            blk->qs[i] = static_cast<int8_t>(qv);
          }
          blk->d = __half_as_ushort(__float2half(d));
          blk->s = __half_as_ushort(__float2half(fminf(fmaxf(sum, -65504.f), 65504.f)));
        }
        __syncthreads();
      }
      if (p.commit) {
        float* dst = p.rec.state + h * 128;
        for (int i = tid; i < 128 * 128; i += kMidThreads)
          dst[static_cast<long long>(i / 128) * V * 128 + i % 128] = state[i];
      }
      __syncthreads();
      if (tid == 0) release(ctr.phase(kPhaseHeads));
    }
  }
  stamp(3);

  // ---- phase 3: output projection; commit tail ----
  if (has_out) {
    if (tid == 0) {
      if (hb >= 0) {
        fence_proxy_async();
        issue_out(b);
      }
      mid_wait([&] { return load_acquire(ctr.phase(kPhaseHeads)) > static_cast<unsigned>(V - 1); },
               kWaitCounter, __LINE__);
    }
    __syncthreads();
    const int type = p.plan.type_out;
    // Units (32 values) of a row held in the tile; the rest are read from global memory.
    const int staged_units = out_staged == out_stride ? Z / 32 : out_staged / 34;
    unsigned out_parity = 0;
    for (int u = b; u < Geo::kOutUnits; u += G) {
      mid_bar_wait(bars + kBarOut, out_parity, __LINE__);
      out_parity ^= 1;
      const int g = lane >> 2;
      const uint8_t* grow = p.w_out + static_cast<long long>(16 * u) * out_stride;
      float acc[4] = {0.f, 0.f, 0.f, 0.f};
      for (int c = warp / 4; c < Z / 512; c += 4) {
        const int u0 = c * 16 + (warp % 4) * 4;
        const bool staged = u0 + 4 <= staged_units;
        const uint8_t* r0 = staged ? smem + g * out_pitch : grow + static_cast<long long>(g) * out_stride;
        const uint8_t* r1 =
            staged ? smem + (g + 8) * out_pitch : grow + static_cast<long long>(g + 8) * out_stride;
        units_of<TO>(type, r0, r1, u0, reinterpret_cast<const Q8_1*>(p.rec.out_q8), Z / 32, tokens, acc, lane,
                     s_grid);
      }
      float* parts = half_parts;
      native::tc_store_partial(parts + warp * 128, acc, lane);
      __syncthreads();
      if (tid == 0 && u + G < Geo::kOutUnits) {
        fence_proxy_async();
        issue_out(u + G);
      }
      if (tid < 128) {
        float s[4];
        for (int k4 = 0; k4 < 4; ++k4)
          s[k4] = ((parts[(k4 * 4 + 0) * 128 + tid] + parts[(k4 * 4 + 1) * 128 + tid]) +
                   parts[(k4 * 4 + 2) * 128 + tid]) +
                  parts[(k4 * 4 + 3) * 128 + tid];
        float val = (s[0] + s[1]) + (s[2] + s[3]);
        const int rr = tid / 8, t = tid % 8, r = 16 * u + rr;
        if (t < tokens) {
          if (type == native::kTypeInt8Rows)
            val *= *reinterpret_cast<const float*>(p.w_out + static_cast<long long>(E) * Z + 4LL * r);
          p.out[static_cast<long long>(t) * E + r] = val;
        }
      }
      __syncthreads();
    }
  }
  if (p.commit) {
    const int lo_raw = G - H < Geo::kOutUnits ? G - H : Geo::kOutUnits;
    int lo = lo_raw, hi = G - H;  // [lo, hi)
    if (lo >= hi) {
      lo = 0;
      hi = G;
    }
    if (b >= lo && b < hi) {
      if (tid == 0)
        mid_wait([&] { return load_acquire(ctr.phase(kPhaseHeads)) > static_cast<unsigned>(V - 1); },
                 kWaitCounter, __LINE__);
      __syncthreads();
      float* hist = p.rec.state + static_cast<long long>(128) * V * 128;
      for (int c = (b - lo) * 512 + tid; c < C; c += (hi - lo) * 512) {
        const float h1 = hist[static_cast<long long>(c) * 3 + 1],
                    h2 = hist[static_cast<long long>(c) * 3 + 2];
        hist[static_cast<long long>(c) * 3 + 0] = h1;
        hist[static_cast<long long>(c) * 3 + 1] = h2;
        hist[static_cast<long long>(c) * 3 + 2] = p.mixed[c];
      }
    }
  }
  stamp(4);
}

// The two geometries.
using Geo2560 = Geometry<2560, 16, 48, 640, 384, 48, 160, false>;
using Geo2048 = Geometry<2048, 16, 32, 512, 256, 32, 128, true>;

// A geometry's kernels by variant (see mid_chain_kernel_for) and token class (1, 2, 3, 4, 8).
using MidKernel = void (*)(MP);
struct MidKernelTable {
  MidKernel k[7][5] = {};
};

template <class Geo, int Variant, int Tok>
constexpr MidKernel mid_kernel_of() {
  if constexpr (Variant == 1) return &k_mid<Geo, Tok, 0, 0, 0, true>;
  else if constexpr (Variant == 2) return &k_mid<Geo, Tok, 8, 8, 8, false>;
  else if constexpr (Variant == 3) return &k_mid<Geo, Tok, 23, 21, 12, false>;
  else if constexpr (Variant == 4) return &k_mid<Geo, Tok, 1001, 1001, 1001, false>;
  else if constexpr (Variant == 5) return &k_mid<Geo, Tok, 14, 14, 14, false>;
  else if constexpr (Variant == 6) return &k_mid<Geo, Tok, 14, 14, 14, true>;
  else return &k_mid<Geo, Tok, 0, 0, 0, false>;
}

// Fills the table's entries of `Variants` and readies this file's device globals (the IQ3_S grid
// and the abort word) on the current device.
template <class Geo, int... Variants>
cudaError_t mid_instances_ready(MidKernelTable& table, unsigned long long* word) {
  (((table.k[Variants][0] = mid_kernel_of<Geo, Variants, 1>()), (table.k[Variants][1] = mid_kernel_of<Geo, Variants, 2>()),
    (table.k[Variants][2] = mid_kernel_of<Geo, Variants, 3>()), (table.k[Variants][3] = mid_kernel_of<Geo, Variants, 4>()),
    (table.k[Variants][4] = mid_kernel_of<Geo, Variants, 8>())),
   ...);
  native::tc_tables_ready();
  return cudaMemcpyToSymbol(mid_mkb_word, &word, sizeof(word));
}

}  // namespace trevik::kernels::midchain

// An instance file: FN(table, word) in namespace NS fills the entries of the listed variants.
#define TREVIK_MID_INSTANCES(NS, GEO, FN, ...)                                              \
  namespace trevik::kernels::midchain::NS {                                                 \
  cudaError_t FN(MidKernelTable& table, unsigned long long* word) {                         \
    return mid_instances_ready<GEO, __VA_ARGS__>(table, word);                              \
  }                                                                                         \
  }
