// The body of the peer card's persistent decode MoE kernel, built by the sources of
// peer_builds/: peer_generic.cu (the generic builds, with and without the mixer share) and
// peer_q.cu (the builds with the Q2_0 path).
#pragma once

#include <trevik/kernels/block_dots.h>
#include <trevik/kernels/block_shapes.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/sync.h>

#include "kernels/decode_moe/dec_moe_classify.h"
#include "kernels/decode_moe/dec_moe_internal.h"
#include "kernels/decode_moe/dec_moe_rows.h"
#include "kernels/decode_moe/forms.h"
#include "kernels/decode_moe/peer.h"
#include "kernels/experts/q8_1_rows.h"
#include "kernels/gdn/window_body.h"

namespace trevik::kernels {

namespace {

constexpr unsigned long long kItemWaitNs = 200000000ull;  // 0.2 s
constexpr int kMaxWidth = 1024;                           // the shared activation rows
constexpr uint32_t kStop = 0xFFFFFFFFu;

// Control words.
enum : int {
  kDone = 0,
  kBarrier = 1,
  kAborted = 2,
  kSeenSlot = 3,
  kWarmBlocks = 4,  // warm-up blocks finished scoring, over all slots
  kWarmReady = 5,   // the highest seq whose warm-up list is ready
  kWarmLen = 6,     // that list's length
  kWarmSink = 7,    // written only when the folded warm-up reads hit a fixed value
};
constexpr int kWarmExperts = 512;  // logits per row in the scratch

struct PeerScratch {
  float* gate;
  float* up;
  block_q8_1* q8[2];
  DmHostPlan* plan[2];
  uint32_t* counters;  // 129 per-group item counters
  float* logits;       // warm-up: 5 rows of kWarmExperts
  uint64_t* list;      // warm-up: the blobs to pull into L2
};

__device__ __forceinline__ PeerScratch peer_scratch(const DmPeerArgs& a) {
  PeerScratch p;
  uint8_t* b = a.scratch;
  const int64_t W = a.width, H = a.hidden;
  p.gate = reinterpret_cast<float*>(b);
  p.up = reinterpret_cast<float*>(b + 512 * W);
  const int64_t q8_bytes = static_cast<int64_t>(kDmPeerTokens) * (H / 32) * 36;
  p.q8[0] = reinterpret_cast<block_q8_1*>(b + 1024 * W);
  p.q8[1] = reinterpret_cast<block_q8_1*>(b + 1024 * W + q8_bytes);
  uint8_t* plans = b + 1024 * W + 2 * q8_bytes;
  p.plan[0] = reinterpret_cast<DmHostPlan*>(plans);
  p.plan[1] = reinterpret_cast<DmHostPlan*>(plans + sizeof(DmHostPlan));
  p.counters = reinterpret_cast<uint32_t*>(plans + 2 * sizeof(DmHostPlan));
  p.logits = reinterpret_cast<float*>(plans + 2 * sizeof(DmHostPlan) + 528);
  p.list = reinterpret_cast<uint64_t*>(plans + 2 * sizeof(DmHostPlan) + 528 + 5 * kWarmExperts * 4);
  return p;
}

__device__ __forceinline__ void stamp(const DmPeerArgs& a, int slot, int k) {
  if (a.stamps) a.stamps[8 * slot + k] = global_timer_ns();
}

struct AbortInfo {
  uint32_t reason, ring, layer, tokens, where, group, seen, expected, groups, entries, this_group, ids_sum,
      header;
};

// Raises the abort once: the winner of the flag writes the record, then -1 into the done words,
// so a host that sees -1 from this block reads a whole record.
__device__ void raise_abort(const DmPeerArgs& a, const AbortInfo& i) {
  if (atomicCAS(&a.ctrl[kAborted], 0u, 1u) != 0u) return;
  if (a.abort) {
    uint32_t* w = a.abort->w;
    const uint32_t words[13] = {i.ring,     i.layer,  i.tokens,  blockIdx.x,   i.where,   i.group, i.seen,
                                i.expected, i.groups, i.entries, i.this_group, i.ids_sum, i.header};
    for (int k = 0; k < 13; ++k) store_release_system(w + 1 + k, words[k]);
    __threadfence_system();
    store_release_system(w, i.reason);
    __threadfence_system();
  }
  store_release_system(a.done, kStop);
  if (a.mix_flags && a.mix_done) store_release_system(a.mix_done, kStop);
}

__device__ __forceinline__ bool aborted(const DmPeerArgs& a) {
  return load_acquire(&a.ctrl[kAborted]) != 0;
}

// All blocks meet; false when the kernel must end (an abort, or the host's release).
// `stopping`: block 0 has already taken the host's stop for this slot, so a stop doorbell seen
// here is no release to report.
__device__ bool grid_barrier(const DmPeerArgs& a, uint32_t& passed, uint32_t seq, bool stopping = false) {
  __shared__ int ok;
  __syncthreads();  // the whole block's writes come before its arrival
  if (threadIdx.x == 0) {
    ok = 1;
    __threadfence();
    atomicAdd(&a.ctrl[kBarrier], 1u);
    const uint32_t target = (passed + 1) * gridDim.x;
    for (unsigned polls = 1; load_acquire(&a.ctrl[kBarrier]) < target; ++polls) {
      if (polls % 256 == 0) {
        if (aborted(a)) {
          ok = 0;
          break;
        }
        if (blockIdx.x == 0 && !stopping && load_acquire_system(a.doorbell) == kStop) {
          raise_abort(a, AbortInfo{3, seq, kStop, 0, 2, kStop, load_acquire(&a.ctrl[kBarrier]), target, 0, 0,
                                   0, 0, 0});
          ok = 0;
          break;
        }
      }
      __nanosleep(100);
    }
  }
  __syncthreads();
  ++passed;
  return ok != 0;
}

// Waits until the word's low 16 bits pass `slot` (or it is the stop value); -1 after an abort.
__device__ uint32_t wait_bell(const DmPeerArgs& a, const uint32_t* word, int slot) {
  for (;;) {
    const uint32_t v = load_acquire_system(word);
    if (v == kStop || static_cast<int>(v & 0xFFFFu) > slot) {
      __threadfence_system();
      return v;
    }
    if (aborted(a)) return kStop;
    __nanosleep(100);
  }
}

__device__ __forceinline__ bool gu_type_served(int t) {
  switch (t) {
    case 8:
    case 12:
    case 13:
    case 14:
    case 16:
    case 17:
    case 18:
    case 21:
    case 22:
    case 23:
    case 29:
    case 40:
    case 42:
      return true;
    default:
      return false;
  }
}

// One weight row against `count` positions of `q8` (rows at toks[c] x q8_row), by the row's type.
// Kept out of line: the kernel calls it for gate, up and down rows, and one copy of the sixteen
// forms' code is enough.
__device__ __attribute__((noinline)) void row_by_type(int type, const uint8_t* row, int64_t n_in,
                                                      const block_q8_1* q8, int64_t q8_row,
                                                      const int32_t* toks, int count, float* out,
                                                      int64_t stride, float scale,
                                                      const void* grid = nullptr) {
#define TREVIK_PEER_ROW(T)                                                                              \
  case T:                                                                                               \
    row_batch<T>(row, n_in / block_values(T), q8, q8_row, toks, count, grid ? grid : lattice<T>(), out, \
                 stride, scale);                                                                        \
    break;
  switch (type) {
    TREVIK_PEER_ROW(6)
    TREVIK_PEER_ROW(7)
    TREVIK_PEER_ROW(8)
    TREVIK_PEER_ROW(12)
    TREVIK_PEER_ROW(13)
    TREVIK_PEER_ROW(14)
    TREVIK_PEER_ROW(16)
    TREVIK_PEER_ROW(17)
    TREVIK_PEER_ROW(18)
    TREVIK_PEER_ROW(20)
    TREVIK_PEER_ROW(21)
    TREVIK_PEER_ROW(22)
    TREVIK_PEER_ROW(23)
    TREVIK_PEER_ROW(29)
    TREVIK_PEER_ROW(40)
    TREVIK_PEER_ROW(42)
    default:
      break;
  }
#undef TREVIK_PEER_ROW
}

__device__ uint32_t ids_checksum(const int32_t* ids, const int32_t* kinds, int n) {
  uint32_t h = 0;
  for (int e = 0; e < n; ++e)
    h = (h * 16777619u) ^ static_cast<uint32_t>(ids[e]) ^ (static_cast<uint32_t>(kinds[e]) << 20);
  return h;
}

// Copies the lattice table of `type` into `dst` (shared memory) by the whole block; null for a
// type without one, else `dst`. The caller synchronises the block afterwards.
__device__ const void* stage_type_lattice(int type, void* dst) {
  switch (type) {
#define TREVIK_PEER_LATTICE(T)                \
  case T:                                     \
    stage_lattice<T>(dst, threadIdx.x, 256u); \
    return dst;
    TREVIK_PEER_LATTICE(16)
    TREVIK_PEER_LATTICE(17)
    TREVIK_PEER_LATTICE(18)
    TREVIK_PEER_LATTICE(21)
    TREVIK_PEER_LATTICE(22)
    TREVIK_PEER_LATTICE(29)
#undef TREVIK_PEER_LATTICE
    default:
      return nullptr;
  }
}

// Forms of the mixer's projections the peer computes.
__device__ __forceinline__ bool mix_form_served(int f) {
  return f == 12 || f == 13 || f == 14 || f == 23;
}

// Bytes of one projection row of `n_in` values in form f (0 when the row is not whole blocks).
__device__ __forceinline__ int64_t mix_row_bytes(int f, int64_t n_in) {
  return n_in % block_values(f) == 0 ? n_in / block_values(f) * block_bytes_of(f) : 0;
}

__device__ __forceinline__ void mix_stamp(const DmPeerArgs& a, int slot, int k) {
  if (a.stamps && blockIdx.x == 0 && threadIdx.x == 0)
    a.stamps[8 * (a.n_slots + slot) + k] = global_timer_ns();
}

// One projection row against the T token rows (positions `toks`), in chunks of kBatch.
__device__ __forceinline__ void mix_row(int form, const uint8_t* row, int64_t n_in, const block_q8_1* q8,
                                        int64_t q8_row, const int32_t* toks, int T, float* out,
                                        int64_t stride) {
  for (int p0 = 0; p0 < T; p0 += kBatch) {
    const int c = T - p0 < kBatch ? T - p0 : kBatch;
    row_by_type(form, row, n_in, q8, q8_row, toks + p0, c, out + p0 * stride, stride, 1.0f);
  }
}

// One unit of the mixer's recurrence (the first 128 threads of the block): value head l / 4 of
// the peer's share, value columns 32 (unit mod 4) .. + 31, over the n rows; the same steps as
// the main card's split recurrence, leaving the un-normalised output in `pre_norm`.
template <int A>
__device__ void mix_unit(const DecRecArgs& a, int n, int unit, gdn::RecSmem<A>& r) {
  using namespace gdn;
  const HeadMap hm = head_map(a);
  const WinIo io = window_io(a, n);
  const int l = unit / 4, rank = unit % 4;
  const int i = static_cast<int>(threadIdx.x), w = i / 32, lane = i % 32;
  const int h = hm.value_head(l, a.k_heads);
  const int j = 32 * rank + lane;
  rec_sync();  // the previous unit is done with the shared record
  float S[32];
  load_state(S, a.state, a.v_heads, h, j, w);
  load_parents<A>(r, a.parents, n);
  const float dt_bias = a.dt_bias[h], ssm_a = a.ssm_a[h];
  const __nv_bfloat16* wa = a.w_alpha + static_cast<size_t>(h) * a.width;
  const __nv_bfloat16* wb = a.w_beta + static_cast<size_t>(h) * a.width;
  for (int t = w; t < n; t += 4) {
    const float* x = a.x + static_cast<size_t>(t) * a.width;
    const float av = warp_sum(gate_dot_lane_any(wa, x, lane, a.width));
    const float bv = warp_sum(gate_dot_lane_any(wb, x, lane, a.width));
    if (lane == 0) {
      r.g[t] = gate_decay(av, dt_bias, ssm_a);
      r.beta[t] = sigmoid(bv);
    }
  }
  rec_sync();
  if (i < n) {
    if (rank == 0 && a.g_out) a.g_out[static_cast<size_t>(i) * a.v_heads + h] = r.g[i];
    if (rank == 1 && a.beta_out) a.beta_out[static_cast<size_t>(i) * a.v_heads + h] = r.beta[i];
  }
  conv_phase<A>(r, a, hm, io, l, rank, rank == 0 && l < hm.nk);
  rec_sync();
  float o[A];
  if (a.parents)
    recur_tree<A>(S, r, n, o);
  else
    recur_chain<A>(S, r, n, o);
  if (w == 0)
    for (int t = 0; t < n; ++t)
      a.pre_norm[(static_cast<size_t>(t) * hm.local_heads + l) * kHeadDim + j] = o[t];
  if (a.commit_single && n == 1) store_state(S, a.state, a.v_heads, h, j, w);
}

// The shared memory of a mixer share: the recurrence's record over the slot's rows.
using MixRecSmem = gdn::RecSmem<kDmPeerTokens>;

// A slot's share of a split mixer. Every build answers the handshake; the mixer build (M) also
// copies the published rows, computes the projections, the recurrence, the gated norm and the
// output projection of the peer's heads, and writes its partial output rows. False when the
// kernel must end (a stop, an abort or the host's release).
template <bool M>
__device__ bool mixer_slot(const DmPeerArgs& a, const PeerScratch& sc, int slot, bool warm, uint32_t& passed,
                           uint32_t& s_bell, void* s_rec, float* s_mix, const int32_t* s_local) {
  const uint32_t seq = static_cast<uint32_t>(slot + 1);
  const int t = static_cast<int>(threadIdx.x), warp = t / 32;
  const int blk = static_cast<int>(blockIdx.x), grid = static_cast<int>(gridDim.x);
  const int64_t H = a.hidden;
  DmHostPlan* plan = sc.plan[slot & 1];
  if (blk == 0) {
    if (t == 0) {
      s_bell = wait_bell(a, a.mix_doorbell, slot);
      if (warm && slot > 0) atomicMax(&a.ctrl[kSeenSlot], s_bell == kStop ? kStop : seq);
    }
    __syncthreads();
    const uint32_t v = s_bell;
    const int rows = static_cast<int>((v >> 16) & 0xFF);
    const int T = v == kStop ? -1 : (v & kDmBellMixRows) ? (rows < kDmPeerTokens ? rows : kDmPeerTokens) : 0;
    if (t == 0) plan->tokens = T;
    if constexpr (M) {
      const int64_t q8_pieces = T > 0 ? static_cast<int64_t>(T) * (H / 32) * 36 / 16 : 0;
      const uint4* q8_src = reinterpret_cast<const uint4*>(a.mix_rows + slot * a.row_stride);
      for (int64_t i = t; i < q8_pieces; i += 256)
        reinterpret_cast<uint4*>(a.mix_rows_dev)[i] = __ldcv(q8_src + i);
      const int64_t x_pieces = T > 0 ? static_cast<int64_t>(T) * H / 4 : 0;
      const uint4* x_src = reinterpret_cast<const uint4*>(a.mix_x + slot * (a.row_stride / 36) * 32);
      uint4* x_dst = reinterpret_cast<uint4*>(const_cast<float*>(a.mix_rec[slot].rec.x));
      for (int64_t i = t; i < x_pieces; i += 256) x_dst[i] = __ldcv(x_src + i);  // none when T < 1
    }
    __threadfence();
  }
  if (!grid_barrier(a, passed, seq, blk == 0 && s_bell == kStop)) return false;
  if (M) mix_stamp(a, slot, 0);
  const int T = __ldcg(&plan->tokens);
  if (T < 0) return false;
  if constexpr (M) {
    if (T > 0) {
      const DmMixRec& mr = a.mix_rec[slot];
      const DecRecArgs rec = mr.rec;
      const gdn::HeadMap hm = gdn::head_map(rec);
      const int qkv_rows = hm.stride, z_rows = gdn::kHeadDim * hm.local_heads;
      const int64_t qkv_bytes = mix_form_served(mr.qkv_form) ? mix_row_bytes(mr.qkv_form, H) : 0;
      const int64_t z_bytes = mix_form_served(mr.gate_form) ? mix_row_bytes(mr.gate_form, H) : 0;
      const int64_t out_bytes = mix_form_served(mr.out_form) ? mix_row_bytes(mr.out_form, z_rows) : 0;
      const auto* q8 = reinterpret_cast<const block_q8_1*>(a.mix_rows_dev);
      // Projections: the qkv rows, then the gate rows, one warp per row over the grid.
      for (int r = blk * 8 + warp; r < qkv_rows + z_rows; r += 8 * grid) {
        if (r < qkv_rows) {
          if (qkv_bytes)
            mix_row(mr.qkv_form, reinterpret_cast<const uint8_t*>(mr.qkv_w) + r * qkv_bytes, H, q8, H / 32,
                    s_local, T, const_cast<float*>(rec.qkv) + r, qkv_rows);
        } else if (z_bytes) {
          const int zr = r - qkv_rows;
          mix_row(mr.gate_form, reinterpret_cast<const uint8_t*>(mr.gate_w) + zr * z_bytes, H, q8, H / 32,
                  s_local, T, const_cast<float*>(rec.z) + zr, z_rows);
        }
      }
      if (!grid_barrier(a, passed, seq)) return false;
      mix_stamp(a, slot, 1);
      // Recurrence: units of one value head and a quarter of its value columns.
      if (t < gdn::kWindowThreads)
        for (int u = blk; u < 4 * hm.local_heads; u += grid)
          mix_unit<kDmPeerTokens>(rec, T, u, *static_cast<MixRecSmem*>(s_rec));
      if (!grid_barrier(a, passed, seq)) return false;
      mix_stamp(a, slot, 2);
      // Gated norm: one warp per (token, value head).
      const int lane = t % 32;
      for (int num = blk * 8 + warp; num < T * hm.local_heads; num += 8 * grid) {
        const int row = num / hm.local_heads, l = num % hm.local_heads;
        const float* p = rec.pre_norm + static_cast<size_t>(num) * gdn::kHeadDim;
        float o[4], sq[4];
        for (int m = 0; m < 4; ++m) {
          o[m] = p[lane + 32 * m];
          sq[m] = gdn::warp_sum(o[m] * o[m]);
        }
        const float sum = gdn::sum4(sq);
        for (int m = 0; m < 4; ++m)
          gdn::write_output(rec, o[m], sum, row, hm.local_heads, l, 32 * m + lane, lane);
      }
      if (!grid_barrier(a, passed, seq)) return false;
      mix_stamp(a, slot, 3);
      // Output projection: 8 rows per block and round, warp k on row + k.
      if (out_bytes) {
        const auto* y = reinterpret_cast<const block_q8_1*>(rec.out_q8);
        for (int64_t r0 = static_cast<int64_t>(blk) * 8; r0 < H; r0 += 8 * static_cast<int64_t>(grid)) {
          const int64_t row = r0 + warp;
          if (row < H)
            mix_row(mr.out_form, reinterpret_cast<const uint8_t*>(mr.out_w) + row * out_bytes, z_rows, y,
                    z_rows / 32, s_local, T, s_mix + warp, 8);
          __syncthreads();
          if (t < 8 * T && r0 + t % 8 < H) a.mix_out[(t / 8) * H + r0 + t % 8] = s_mix[t];
          __syncthreads();
        }
      }
    }
  }
  if (!grid_barrier(a, passed, seq)) return false;
  if (blk == 0 && t == 0) {
    if (M) mix_stamp(a, slot, 4);
    __threadfence_system();
    store_release_system(a.mix_done, seq);
    __threadfence_system();
    if (aborted(a)) store_release_system(a.mix_done, kStop);
  }
  return true;
}

// Idle time after a slot (blocks 1 and up): scores the next layer's experts against the slot's
// first rows with the int8 predictor, lets the last block list the blobs of every row's `picks`
// best experts, then pulls the listed blobs through L2 until the next doorbell is seen. `round`
// counts the slots warmed so far (the same in every block).
__device__ void dm_warm(const DmPeerArgs& a, const PeerScratch& sc, block_q8_1* s_rows, const block_q8_1* q8,
                        int tokens, int layer, uint32_t next, uint32_t target, uint32_t& round, int& s_go,
                        int& s_last) {
  if (tokens < 1 || a.n_expert > kWarmExperts || a.picks > 32 || tokens * a.picks > kDmMaxEntries) return;
  const int t = static_cast<int>(threadIdx.x), warp = t / 32, lane = t % 32;
  const int blk = static_cast<int>(blockIdx.x), helpers = static_cast<int>(gridDim.x) - 1;
  const int nb = a.hidden / 32;
  ++round;
  if (t == 0) {
    int go = 1;
    for (;;) {
      if (load_acquire(&a.ctrl[kSeenSlot]) >= next || aborted(a)) {
        go = 0;
        break;
      }
      if (load_acquire(&a.ctrl[kDone]) >= target) break;
      __nanosleep(100);
    }
    s_go = go;
  }
  __syncthreads();
  int R = tokens < 5 ? tokens : 5;
  const int by_bytes = 19904 / (a.hidden + nb * 4), by_shared = kDmPeerTokens * (kMaxWidth / 32) / nb;
  R = R < by_bytes ? R : by_bytes;
  R = R < by_shared ? R : by_shared;
  const int64_t base = static_cast<int64_t>(layer + 1) * a.n_expert;
  if (s_go) {
    const unsigned* src = reinterpret_cast<const unsigned*>(q8);
    for (int i = t; i < R * nb * 9; i += 256) reinterpret_cast<unsigned*>(s_rows)[i] = __ldcg(src + i);
    __syncthreads();
    for (int e = (blk - 1) * 8 + warp; e < a.n_expert; e += helpers * 8) {
      const int8_t* w = a.warm_w + (base + e) * a.hidden;
      const float* ws = a.warm_scale + (base + e) * nb;
      float acc[5] = {0.f, 0.f, 0.f, 0.f, 0.f};
      for (int b = lane; b < nb; b += 32) {
        int8_t wq[32];
        for (int i = 0; i < 32; ++i) wq[i] = __ldcs(w + 32 * b + i);
        const float wscale = __ldcs(ws + b);
        for (int r = 0; r < R; ++r) {
          const block_q8_1& x = s_rows[r * nb + b];
          int dot = 0;
          for (int i = 0; i < 32; ++i) dot += wq[i] * x.qs[i];
          acc[r] += wscale * __half2float(__ushort_as_half(x.d)) * static_cast<float>(dot);
        }
      }
      for (int r = 0; r < R; ++r) {
        for (int d = 16; d > 0; d >>= 1) acc[r] += __shfl_xor_sync(0xffffffffu, acc[r], d);
        if (lane == 0) sc.logits[r * kWarmExperts + e] = acc[r];
      }
    }
  }
  __syncthreads();
  if (t == 0) {
    __threadfence();
    const uint32_t arrived = atomicAdd(&a.ctrl[kWarmBlocks], 1u) + 1u;
    __threadfence();
    // A block that saw the next doorbell scored nothing: then nobody lists.
    s_last = arrived == round * static_cast<uint32_t>(helpers) && load_acquire(&a.ctrl[kSeenSlot]) < next &&
             !aborted(a);
  }
  __syncthreads();
  if (s_last) {
    uint8_t* mark = reinterpret_cast<uint8_t*>(s_rows);
    for (int i = t; i < kWarmExperts; i += 256) mark[i] = 0;
    __syncthreads();
    for (int r = warp; r < R; r += 8) {
      float v[kWarmExperts / 32];
      for (int j = 0; j < kWarmExperts / 32; ++j) {
        const int e = lane + 32 * j;
        v[j] = e < a.n_expert ? __ldcg(sc.logits + r * kWarmExperts + e) : -INFINITY;
      }
      for (int p = 0; p < a.picks; ++p) {
        float m = -INFINITY;
        int at = -1;
        for (int j = 0; j < kWarmExperts / 32; ++j)
          if (v[j] > m) {
            m = v[j];
            at = lane + 32 * j;
          }
        for (int d = 16; d > 0; d >>= 1) {
          const float om = __shfl_xor_sync(0xffffffffu, m, d);
          const int oa = __shfl_xor_sync(0xffffffffu, at, d);
          if (oa >= 0 && (at < 0 || om > m || (om == m && oa < at))) {
            m = om;
            at = oa;
          }
        }
        if (at < 0) break;
        if (lane == at % 32) v[at / 32] = -INFINITY;
        if (lane == 0) mark[at] = 1;
      }
    }
    __syncthreads();
    if (warp == 0) {
      int count = 0;
      for (int e0 = 0; e0 < a.n_expert; e0 += 32) {
        const int e = e0 + lane;
        const uint64_t blob = e < a.n_expert && mark[e] ? a.experts[base + e] : 0;
        const unsigned bal = __ballot_sync(0xffffffffu, blob != 0);
        if (blob) sc.list[count + __popc(bal & ((1u << lane) - 1u))] = blob;
        count += __popc(bal);
      }
      // Every lane's entry is in the list before lane 0 publishes its length: helpers read
      // the entries as blob addresses as soon as the list is ready.
      __syncwarp();
      if (lane == 0) {
        store_release(&a.ctrl[kWarmLen], static_cast<uint32_t>(count));
        __threadfence();
        atomicMax(&a.ctrl[kWarmReady], next);
      }
    }
  }
  // Every helper waits for the list or the next doorbell, then reads the listed blobs.
  if (t == 0) {
    int read = 0;
    for (unsigned polls = 1;; ++polls) {
      if (load_acquire(&a.ctrl[kSeenSlot]) >= next) break;
      if (load_acquire(&a.ctrl[kWarmReady]) >= next) {
        read = 1;
        break;
      }
      if (polls % 64 == 0 && aborted(a)) break;
      __nanosleep(64);
    }
    s_go = read;
  }
  __syncthreads();
  if (!s_go) return;
  __threadfence();
  const int n = static_cast<int>(load_acquire(&a.ctrl[kWarmLen]));
  const int64_t pieces = a.layouts[layer + 1].blob_bytes / 16;
  const int64_t total = n * pieces;
  uint32_t x = 0;
  int64_t k = 0;
  for (int64_t p = static_cast<int64_t>(blk - 1) * 256 + t; p < total;
       p += static_cast<int64_t>(helpers) * 256, ++k) {
    if (k % 64 == 0 && load_acquire(&a.ctrl[kSeenSlot]) >= next) break;
    const uint64_t blob = __ldcg(sc.list + p / pieces);
    if (blob % 16 != 0) continue;
    const uint4 v = __ldcg(reinterpret_cast<const uint4*>(blob) + p % pieces);
    x ^= v.x ^ v.y ^ v.z ^ v.w;
  }
  if (x == 0x9E3779B9u) a.ctrl[kWarmSink] = x;
}

}  // namespace

template <bool Q, bool M>
__global__ void __launch_bounds__(256, 4) dm_peer_kernel(DmPeerArgs a) {
  __shared__ DmShared s;
  __shared__ uint64_t s_blob[kDmMaxEntries];
  __shared__ int32_t s_start[kDmMaxEntries + 1], s_tok[kDmMaxEntries], s_ent[kDmMaxEntries];
  // The down items' activation rows; in the mixer build also the recurrence's record.
  constexpr size_t kActBytes = sizeof(block_q8_1) * kDmPeerTokens * (kMaxWidth / 32);
  constexpr size_t kMixBytes = M && sizeof(MixRecSmem) > kActBytes ? sizeof(MixRecSmem) : kActBytes;
  __shared__ __align__(16) unsigned char s_mixbuf[kMixBytes];
  __shared__ float s_mix[M ? kDmPeerTokens * 8 : 1];
  static_assert(kActBytes >= 8192, "the staged lattice of the fast paths shares the activation rows");
  block_q8_1* s_act = reinterpret_cast<block_q8_1*>(s_mixbuf);
  __shared__ float s_res[8][kBatch];
  __shared__ int32_t s_local[kDmPeerTokens];
  __shared__ uint32_t s_bell;
  __shared__ int s_ok, s_warm_go, s_warm_last;
  uint32_t warm_round = 0;
  const bool warm = a.warm_w && a.warm_scale && gridDim.x > 1;
  const int t = static_cast<int>(threadIdx.x), warp = t / 32, lane = t % 32;
  const int blk = static_cast<int>(blockIdx.x), grid = static_cast<int>(gridDim.x);
  const PeerScratch sc = peer_scratch(a);
  const int64_t H = a.hidden, W = a.width;
  if (t < kDmPeerTokens) s_local[t] = t;
  // A window that ended in an abort leaves its group counters part-way: block 0 clears them
  // before its first grid barrier, which every block passes before it counts an item.
  if (blk == 0)
    for (int g = t; g <= kDmMaxEntries; g += 256) sc.counters[g] = 0;
  uint32_t passed = 0;
  for (int slot = 0; slot < a.n_slots; ++slot) {
    const uint32_t seq = static_cast<uint32_t>(slot + 1);
    const int par = slot & 1;
    DmHostPlan* plan = sc.plan[par];
    block_q8_1* q8 = sc.q8[par];

    if (a.mix_flags && a.mix_flags[slot] &&
        !mixer_slot<M>(a, sc, slot, warm, passed, s_bell, s_mixbuf, s_mix, s_local))
      return;

    // Doorbell and copy (block 0).
    if (blk == 0) {
      if (t == 0) {
        s_bell = wait_bell(a, a.doorbell, slot);
        if (s_bell != kStop)
          atomicMax(&a.ctrl[kSeenSlot], seq);
        else if (warm)
          atomicMax(&a.ctrl[kSeenSlot], kStop);  // warm-up blocks stop waiting
        stamp(a, slot, 0);
      }
      __syncthreads();
      const uint32_t v = s_bell;
      if (v == kStop) {
        if (t == 0) plan->tokens = -1;
      } else if (v & (kDmBellHasEntries | kDmBellRows)) {
        const uint4* src = reinterpret_cast<const uint4*>(a.host_plans + slot);
        for (int i = t; i < static_cast<int>(sizeof(DmHostPlan) / 16); i += 256)
          reinterpret_cast<uint4*>(plan)[i] = __ldcv(src + i);
        const int tokens = static_cast<int>((v >> 16) & 0xFF);
        const int64_t pieces =
            static_cast<int64_t>(tokens < kDmPeerTokens ? tokens : kDmPeerTokens) * (H / 32) * 36 / 16;
        const uint4* rows = reinterpret_cast<const uint4*>(a.rows + slot * a.row_stride);
        for (int64_t i = t; i < pieces; i += 256) reinterpret_cast<uint4*>(q8)[i] = __ldcv(rows + i);
        __syncthreads();                  // after the plan's own copy of the word
        if (t == 0) plan->unused[0] = 1;  // the slot's rows were copied
      } else if (t == 0) {
        plan->tokens = static_cast<int32_t>((v >> 16) & 0xFF);
        plan->n_peer = 0;
        plan->unused[0] = 0;
      }
      __threadfence();
    }
    if (!grid_barrier(a, passed, seq, blk == 0 && s_bell == kStop)) return;
    if (blk == 0 && t == 0) stamp(a, slot, 1);
    const int tokens = __ldcg(&plan->tokens);
    if (tokens < 0) return;
    const int layer = __ldcg(&plan->layer);
    bool work = __ldcg(&plan->n_peer) > 0;

    if (work) {
      // Planning from the copy: kind-2 entries grouped by expert.
      const int n_all = tokens * a.picks < kDmMaxEntries ? tokens * a.picks : kDmMaxEntries;
      const int T = tokens < kDmPeerTokens ? tokens : kDmPeerTokens;
      const int n = T * a.picks;
      if (t < n_all) {
        s.ids[t] = __ldcg(&plan->ids[t]);
        s.kind[t] = __ldcg(&plan->kind[t]) == kDmPeer ? kDmPeer : kDmCpu;
      }
      if (t == 0) s_ok = 1;
      __syncthreads();
      dm_group(s, n, kDmPeer);
      const NativeExpertLayout L = a.layouts[layer];
      if (t < n && s.leader[t] >= 0) {
        const int pos = dm_position(s, t);
        s_tok[pos] = t / a.picks;
        s_ent[pos] = t;
      }
      if (t < n && s.leader[t] == t) {
        s_blob[s.gidx[t]] = a.experts[static_cast<int64_t>(a.n_expert) * layer + s.ids[t]];
        s_start[s.gidx[t]] = s.gst[t];
      }
      if (t == 0) s_start[s.n_groups] = s.n_grouped;
      __syncthreads();
      if (t == 0) {
        // Checks: entries past the served rows, groups larger than the rows, entries the peer
        // cannot serve (a missing expert, an uncovered form, an expert wider than the rows).
        AbortInfo info{
            0, seq, static_cast<uint32_t>(layer),      static_cast<uint32_t>(tokens),      0, kStop,
            0, 0,   static_cast<uint32_t>(s.n_groups), static_cast<uint32_t>(s.n_grouped), 0, 0,
            0};
        for (int e = n; e < n_all && !info.reason; ++e)
          if (s.kind[e] == kDmPeer) info.reason = 2;
        const int up = L.up_type < 0 ? L.gate_type : L.up_type;
        const bool forms = gu_type_served(L.gate_type) && gu_type_served(up) &&
                           ((up == L.gate_type && dm_pair_covered(L.gate_type, L.down_type)) ||
                            (L.gate_type == 22 && up == 16 && L.down_type == 42)) &&
                           L.n_ff == W && L.n_embd == H && W <= kMaxWidth && W % 32 == 0;
        for (int g = 0; g < s.n_groups && !info.reason; ++g) {
          const int size = s_start[g + 1] - s_start[g];
          if (size > kDmPeerTokens) {
            info.reason = 2;
            info.group = static_cast<uint32_t>(g);
            info.this_group = static_cast<uint32_t>(size);
          } else if (s_blob[g] == 0 || !forms) {
            info.reason = 4;
            info.group = static_cast<uint32_t>(g);
            info.this_group = static_cast<uint32_t>(size);
          }
        }
        if (info.reason) {
          info.ids_sum = ids_checksum(s.ids, s.kind, n_all);
          int32_t kinds[kDmMaxEntries];
          for (int e = 0; e < n_all; ++e) kinds[e] = __ldcg(&plan->kind[e]) == kDmPeer ? kDmPeer : kDmCpu;
          info.header = ids_checksum(plan->ids, kinds, n_all);
          raise_abort(a, info);
          s_ok = 0;
        }
        if (blk == 0) stamp(a, slot, 2);
      }
      __syncthreads();
      if (!s_ok) return;

      // Gate/up items: 8 rows (one per warp) of one group for all its entries. A layer of width
      // 2560 whose blobs and rows are aligned takes 16 rows per item (two per warp), with the gate
      // form's lattice staged in shared memory (where the down items' rows go later).
      const int up_type = L.up_type < 0 ? L.gate_type : L.up_type;
      bool aligned = L.up_offset % 16 == 0 && L.gate_row_bytes % 4 == 0 && L.up_row_bytes % 4 == 0;
      for (int g = 0; g < s.n_groups; ++g) aligned = aligned && s_blob[g] % 16 == 0;
      const bool fast = a.fast_paths && H == 2560 && aligned &&
                        (lattice_bytes(L.gate_type) > 0 || (Q && L.gate_type == 42 && up_type == 42));
      const void* gate_grid = fast ? stage_type_lattice(L.gate_type, s_mixbuf) : nullptr;
      const void* up_grid = up_type == L.gate_type ? gate_grid : nullptr;
      __syncthreads();
      const int rows_per = fast ? 16 : 8, per_warp = fast ? 2 : 1;
      const float* tail = nullptr;
      const int gu_per = static_cast<int>((2 * W + rows_per - 1) / rows_per);
      const int gu_items = s.n_groups * gu_per;
      for (int i = blk; i < gu_items; i += grid) {
        const int g = i / gu_per, chunk = i % gu_per;
        const uint8_t* blob = reinterpret_cast<const uint8_t*>(s_blob[g]);
        tail = reinterpret_cast<const float*>(blob + L.blob_bytes - 16);
        for (int k = 0; k < per_warp; ++k) {
          const int64_t r = static_cast<int64_t>(chunk) * rows_per + per_warp * warp + k;
          if (r >= 2 * W) continue;
          for (int p0 = s_start[g]; p0 < s_start[g + 1]; p0 += kBatch) {
            const int count = s_start[g + 1] - p0 < kBatch ? s_start[g + 1] - p0 : kBatch;
            if (r < W)
              row_by_type(L.gate_type, blob + r * L.gate_row_bytes, H, q8, H / 32, s_tok + p0, count,
                          sc.gate + p0 * W + r, W, L.gate_type == 40 ? tail[0] : 1.0f, gate_grid);
            else
              row_by_type(up_type, blob + L.up_offset + (r - W) * L.up_row_bytes, H, q8, H / 32, s_tok + p0,
                          count, sc.up + p0 * W + (r - W), W, up_type == 40 ? tail[1] : 1.0f, up_grid);
          }
        }
        __syncthreads();
        if (t == 0) {
          __threadfence();
          atomicAdd(&sc.counters[g], 1u);
        }
      }

      // Down items: 64 output rows of one group, once its gate/up items are in.
      const int dn_per = static_cast<int>((H + 63) / 64);
      const int dn_items = s.n_groups * dn_per;
      int current = -1;
      for (int i = blk; i < dn_items; i += grid) {
        const int g = i / dn_per, chunk = i % dn_per;
        const int first = s_start[g], count = s_start[g + 1] - s_start[g];
        const uint8_t* blob = reinterpret_cast<const uint8_t*>(s_blob[g]);
        if (g != current) {
          if (t == 0) {
            unsigned long long since = 0;
            for (unsigned polls = 1; load_acquire(&sc.counters[g]) < static_cast<unsigned>(gu_per); ++polls) {
              if (polls % 256 == 0) {
                if (aborted(a)) {
                  s_ok = 0;
                  break;
                }
                const unsigned long long now = global_timer_ns();
                if (blk == 0 && load_acquire_system(a.doorbell) == kStop) {
                  raise_abort(
                      a, AbortInfo{3, seq, static_cast<uint32_t>(layer), static_cast<uint32_t>(tokens), 1,
                                   static_cast<uint32_t>(g), load_acquire(&sc.counters[g]),
                                   static_cast<uint32_t>(gu_per), static_cast<uint32_t>(s.n_groups),
                                   static_cast<uint32_t>(s.n_grouped), static_cast<uint32_t>(count), 0, 0});
                  s_ok = 0;
                  break;
                }
                if (since == 0) {
                  since = now;
                } else if (now - since > kItemWaitNs) {
                  raise_abort(
                      a, AbortInfo{1, seq, static_cast<uint32_t>(layer), static_cast<uint32_t>(tokens), 1,
                                   static_cast<uint32_t>(g), load_acquire(&sc.counters[g]),
                                   static_cast<uint32_t>(gu_per), static_cast<uint32_t>(s.n_groups),
                                   static_cast<uint32_t>(s.n_grouped), static_cast<uint32_t>(count),
                                   ids_checksum(s.ids, s.kind, tokens * a.picks), 0});
                  s_ok = 0;
                  break;
                }
              }
              __nanosleep(20);
            }
          }
          __syncthreads();
          if (!s_ok) return;
          // SwiGLU of the group's entries, quantized to q8_1 rows in shared memory.
          for (int64_t base = 0; base < count * W; base += 256) {
            const int64_t idx = base + t;
            if (idx < count * W) {
              const int64_t at = static_cast<int64_t>(first) * W + idx;
              const float gv = __ldcg(sc.gate + at), uv = __ldcg(sc.up + at);
              const float v = gv / (1.0f + expf(-gv)) * uv;
              quantize_q8_1_lane(v, s_act + idx / 32, static_cast<unsigned>(lane));
            }
          }
          __syncthreads();
          current = g;
        }
        const float down_scale =
            L.down_type == 40 ? *reinterpret_cast<const float*>(blob + L.blob_bytes - 8) : 1.0f;
        for (int k = warp; k < 64; k += 8) {
          const int64_t r = static_cast<int64_t>(chunk) * 64 + k;
          if (r >= H) continue;
          for (int p0 = 0; p0 < count; p0 += kBatch) {
            const int c = count - p0 < kBatch ? count - p0 : kBatch;
            row_by_type(L.down_type, blob + L.down_offset + r * L.down_row_bytes, W, s_act, W / 32,
                        s_local + p0, c, s_res[warp], 1, down_scale);
            __syncwarp();
            // The main card's combine may poll this row while it lands (a row is its own flag
            // there), so each value goes out as a relaxed store.
            if (lane < c)
              store_relaxed_system(a.out + static_cast<int64_t>(s_ent[first + p0 + lane]) * H + r,
                                   s_res[warp][lane]);
            __syncwarp();
          }
        }
      }
    }

    // Completion: the last block of the slot clears the counters and raises the done word.
    __threadfence_system();
    __syncthreads();
    if (t == 0) {
      __threadfence();
      const uint32_t arrived = atomicAdd(&a.ctrl[kDone], 1u) + 1u;
      if (arrived == seq * static_cast<uint32_t>(grid)) {
        for (int g = 0; g <= kDmMaxEntries; ++g) sc.counters[g] = 0;
        __threadfence_system();
        store_release_system(a.done, seq);
        __threadfence_system();
        if (aborted(a)) store_release_system(a.done, kStop);
        stamp(a, slot, 4);
      }
    }
    __syncthreads();
    if (warm && blk > 0 && slot + 1 < a.n_slots && __ldcg(&plan->unused[0]) == 1)
      dm_warm(a, sc, s_act, q8, tokens, layer, seq + 1, seq * static_cast<uint32_t>(grid), warm_round,
              s_warm_go, s_warm_last);
  }
}

}  // namespace trevik::kernels
