// The peer card's persistent decode MoE kernel and its launcher.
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
#include "platform/log.h"

namespace trevik::kernels {
namespace {

constexpr unsigned long long kItemWaitNs = 200000000ull;  // 0.2 s
constexpr int kMaxWidth = 1024;                            // the shared activation rows
constexpr uint32_t kStop = 0xFFFFFFFFu;

// Control words.
enum : int { kDone = 0, kBarrier = 1, kAborted = 2, kSeenSlot = 3 };

struct PeerScratch {
  float* gate;
  float* up;
  block_q8_1* q8[2];
  DmHostPlan* plan[2];
  uint32_t* counters;  // 129 per-group item counters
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
  return p;
}

__device__ __forceinline__ void stamp(const DmPeerArgs& a, int slot, int k) {
  if (a.stamps) a.stamps[8 * slot + k] = global_timer_ns();
}

struct AbortInfo {
  uint32_t reason, ring, layer, tokens, where, group, seen, expected, groups, entries, this_group, ids_sum, header;
};

// Raises the abort once: the winner of the flag writes -1 into the done words and the record.
__device__ void raise_abort(const DmPeerArgs& a, const AbortInfo& i) {
  if (atomicCAS(&a.ctrl[kAborted], 0u, 1u) != 0u) return;
  *reinterpret_cast<volatile uint32_t*>(a.done) = kStop;
  if (a.mix_flags && a.mix_done) *reinterpret_cast<volatile uint32_t*>(a.mix_done) = kStop;
  if (a.abort) {
    volatile uint32_t* w = a.abort->w;
    const uint32_t words[13] = {i.ring, i.layer, i.tokens, blockIdx.x, i.where, i.group, i.seen, i.expected,
                                i.groups, i.entries, i.this_group, i.ids_sum, i.header};
    for (int k = 0; k < 13; ++k) w[1 + k] = words[k];
    __threadfence_system();
    w[0] = i.reason;
    __threadfence_system();
  }
}

__device__ __forceinline__ bool aborted(const DmPeerArgs& a) {
  return *reinterpret_cast<const volatile uint32_t*>(&a.ctrl[kAborted]) != 0;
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
        if (blockIdx.x == 0 && !stopping && *reinterpret_cast<const volatile uint32_t*>(a.doorbell) == kStop) {
          raise_abort(a, AbortInfo{3, seq, kStop, 0, 2, kStop, load_acquire(&a.ctrl[kBarrier]), target, 0, 0, 0, 0, 0});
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
  const volatile uint32_t* w = word;
  for (;;) {
    const uint32_t v = *w;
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
    case 8: case 12: case 13: case 14: case 16: case 17: case 18: case 21: case 22: case 23: case 29: case 40: case 42:
      return true;
    default:
      return false;
  }
}

// One weight row against `count` positions of `q8` (rows at toks[c] x q8_row), by the row's type.
__device__ void row_by_type(int type, const uint8_t* row, int64_t n_in, const block_q8_1* q8, int64_t q8_row,
                            const int32_t* toks, int count, float* out, int64_t stride, float scale) {
#define TREVIK_PEER_ROW(T) \
  case T:                  \
    row_batch<T>(row, n_in / block_values(T), q8, q8_row, toks, count, lattice<T>(), out, stride, scale); \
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

}  // namespace

template <bool Q, bool M>
__global__ void __launch_bounds__(256, 4) dm_peer_kernel(DmPeerArgs a) {
  __shared__ DmShared s;
  __shared__ uint64_t s_blob[kDmMaxEntries];
  __shared__ int32_t s_start[kDmMaxEntries + 1], s_tok[kDmMaxEntries], s_ent[kDmMaxEntries];
  __shared__ block_q8_1 s_act[kDmPeerTokens * (kMaxWidth / 32)];
  __shared__ float s_res[8][kBatch];
  __shared__ int32_t s_local[kDmPeerTokens];
  __shared__ uint32_t s_bell;
  __shared__ int s_ok;
  const int t = static_cast<int>(threadIdx.x), warp = t / 32, lane = t % 32;
  const int blk = static_cast<int>(blockIdx.x), grid = static_cast<int>(gridDim.x);
  const PeerScratch sc = peer_scratch(a);
  const int64_t H = a.hidden, W = a.width;
  if (t < kDmPeerTokens) s_local[t] = t;
  uint32_t passed = 0;
  for (int slot = 0; slot < a.n_slots; ++slot) {
    const uint32_t seq = static_cast<uint32_t>(slot + 1);
    const int par = slot & 1;
    DmHostPlan* plan = sc.plan[par];
    block_q8_1* q8 = sc.q8[par];

    if (a.mix_flags && a.mix_flags[slot]) {
      // This build does not compute a mixer share: it only answers the handshake.
      if (blk == 0 && t == 0) s_bell = wait_bell(a, a.mix_doorbell, slot);
      if (!grid_barrier(a, passed, seq)) return;
      if (blk == 0 && t == 0) {
        if (s_bell == kStop) plan->tokens = -1;
        __threadfence_system();
        *reinterpret_cast<volatile uint32_t*>(a.mix_done) = aborted(a) ? kStop : seq;
        __threadfence_system();
      }
    }

    // Doorbell and copy (block 0).
    if (blk == 0) {
      if (t == 0) {
        s_bell = wait_bell(a, a.doorbell, slot);
        if (s_bell != kStop) atomicMax(&a.ctrl[kSeenSlot], seq);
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
        const int64_t pieces = static_cast<int64_t>(tokens < kDmPeerTokens ? tokens : kDmPeerTokens) * (H / 32) * 36 / 16;
        const uint4* rows = reinterpret_cast<const uint4*>(a.rows + slot * a.row_stride);
        for (int64_t i = t; i < pieces; i += 256) reinterpret_cast<uint4*>(q8)[i] = __ldcv(rows + i);
      } else if (t == 0) {
        plan->tokens = static_cast<int32_t>((v >> 16) & 0xFF);
        plan->n_peer = 0;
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
        AbortInfo info{0, seq, static_cast<uint32_t>(layer), static_cast<uint32_t>(tokens), 0, kStop, 0, 0,
                       static_cast<uint32_t>(s.n_groups), static_cast<uint32_t>(s.n_grouped), 0, 0, 0};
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

      // Gate/up items: 8 rows (one per warp) of one group for all its entries.
      const int up_type = L.up_type < 0 ? L.gate_type : L.up_type;
      const float* tail = nullptr;
      const int gu_per = static_cast<int>((2 * W + 7) / 8);
      const int gu_items = s.n_groups * gu_per;
      for (int i = blk; i < gu_items; i += grid) {
        const int g = i / gu_per, chunk = i % gu_per;
        const uint8_t* blob = reinterpret_cast<const uint8_t*>(s_blob[g]);
        tail = reinterpret_cast<const float*>(blob + L.blob_bytes - 16);
        const int64_t r = static_cast<int64_t>(chunk) * 8 + warp;
        if (r < 2 * W) {
          for (int p0 = s_start[g]; p0 < s_start[g + 1]; p0 += kBatch) {
            const int count = s_start[g + 1] - p0 < kBatch ? s_start[g + 1] - p0 : kBatch;
            if (r < W)
              row_by_type(L.gate_type, blob + r * L.gate_row_bytes, H, q8, H / 32, s_tok + p0, count,
                          sc.gate + p0 * W + r, W, L.gate_type == 40 ? tail[0] : 1.0f);
            else
              row_by_type(up_type, blob + L.up_offset + (r - W) * L.up_row_bytes, H, q8, H / 32, s_tok + p0, count,
                          sc.up + p0 * W + (r - W), W, up_type == 40 ? tail[1] : 1.0f);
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
                if (blk == 0 && *reinterpret_cast<const volatile uint32_t*>(a.doorbell) == kStop) {
                  raise_abort(a, AbortInfo{3, seq, static_cast<uint32_t>(layer), static_cast<uint32_t>(tokens), 1,
                                           static_cast<uint32_t>(g), load_acquire(&sc.counters[g]),
                                           static_cast<uint32_t>(gu_per), static_cast<uint32_t>(s.n_groups),
                                           static_cast<uint32_t>(s.n_grouped), static_cast<uint32_t>(count), 0, 0});
                  s_ok = 0;
                  break;
                }
                if (since == 0) {
                  since = now;
                } else if (now - since > kItemWaitNs) {
                  raise_abort(a, AbortInfo{1, seq, static_cast<uint32_t>(layer), static_cast<uint32_t>(tokens), 1,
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
        const float down_scale = L.down_type == 40 ? *reinterpret_cast<const float*>(blob + L.blob_bytes - 8) : 1.0f;
        for (int k = warp; k < 64; k += 8) {
          const int64_t r = static_cast<int64_t>(chunk) * 64 + k;
          if (r >= H) continue;
          for (int p0 = 0; p0 < count; p0 += kBatch) {
            const int c = count - p0 < kBatch ? count - p0 : kBatch;
            row_by_type(L.down_type, blob + L.down_offset + r * L.down_row_bytes, W, s_act, W / 32, s_local + p0, c,
                        s_res[warp], 1, down_scale);
            __syncwarp();
            if (lane < c) a.out[static_cast<int64_t>(s_ent[first + p0 + lane]) * H + r] = s_res[warp][lane];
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
        *reinterpret_cast<volatile uint32_t*>(a.done) = seq;
        __threadfence_system();
        if (aborted(a)) *reinterpret_cast<volatile uint32_t*>(a.done) = kStop;
        stamp(a, slot, 4);
      }
    }
    __syncthreads();
  }
}

template __global__ void dm_peer_kernel<false, false>(DmPeerArgs);
template __global__ void dm_peer_kernel<true, false>(DmPeerArgs);

int64_t dm_peer_scratch_bytes(int hidden, int width) {
  return static_cast<int64_t>(width) * 1024 + static_cast<int64_t>(hidden) / 32 * 864 + 27440;
}

int dm_peer_max_blocks(bool q) {
  int device = 0, sms = 0, coop = 0, per_sm = 0;
  if (cudaGetDevice(&device) != cudaSuccess ||
      cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, device) != cudaSuccess ||
      cudaDeviceGetAttribute(&coop, cudaDevAttrCooperativeLaunch, device) != cudaSuccess) {
    cudaGetLastError();
    return 0;
  }
  if (!coop) return 0;
  const void* k = q ? reinterpret_cast<const void*>(dm_peer_kernel<true, false>)
                    : reinterpret_cast<const void*>(dm_peer_kernel<false, false>);
  if (cudaOccupancyMaxActiveBlocksPerMultiprocessor(&per_sm, k, 256, 0) != cudaSuccess) {
    cudaGetLastError();
    return 0;
  }
  const int b = per_sm * sms;
  return b > 0 ? b : 0;
}

bool DmPeerArgs::dec_moe_peer_launch(int blocks, cudaStream_t stream, bool q) const {
  if (mix_rec) {
    platform::log_error("trevik", "dec_moe_peer_launch: this build does not compute a mixer share");
    return false;
  }
  DmPeerArgs a = *this;
  a.fast_paths = 1;
  LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>(blocks));
  shape.block = dim3(256);
  shape.stream = stream;
  shape.cooperative = true;
  const cudaError_t e = q ? launch(shape, dm_peer_kernel<true, false>, a) : launch(shape, dm_peer_kernel<false, false>, a);
  return dm_launched("dec_moe_peer_launch", e);
}

}  // namespace trevik::kernels
