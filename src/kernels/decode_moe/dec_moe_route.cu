// Device routing and the decode MoE plan: classification of the entries, the peer cap, staging,
// the groups of VRAM-resident experts, the published plans, the q8_1 rows and the doorbells.
#include <trevik/kernels/launch.h>
#include <trevik/kernels/pdl.h>
#include <trevik/kernels/sync.h>

#include <cstdlib>

#include "kernels/decode_moe/dec_moe.h"
#include "kernels/decode_moe/dec_moe_internal.h"
#include "kernels/experts/q8_1_rows.h"

namespace trevik::kernels {
namespace {

// What every block of the route and stage kernels knows about the layer's entries.
struct DmShared {
  int32_t ids[kDmMaxEntries];
  int32_t kind[kDmMaxEntries];
  int32_t valid[kDmMaxEntries];
  int32_t leader[kDmMaxEntries];  // first entry of the same kind-0 (or kind-1) expert, else -1
  int32_t gidx[kDmMaxEntries];    // at leaders: the group index
  int32_t gst[kDmMaxEntries];     // at leaders: the group start
  int32_t n_cpu, n_peer1, n_further[2], n_gpu, n_groups, n_grouped;
};

// Step one: in-range ids whose token row has no earlier pick of the same id are valid.
__device__ void dm_classify_valid(DmShared& s, int n, int picks, int n_expert) {
  const int t = static_cast<int>(threadIdx.x);
  if (t < n) {
    const int id = s.ids[t];
    int ok = id >= 0 && id < n_expert;
    for (int j = t - t % picks; ok && j < t; ++j)
      if (s.ids[j] == id) ok = 0;
    s.valid[t] = ok;
  }
  __syncthreads();
}

// The staging choice shared by both kernels: among the CPU entries, the last `budget` experts
// that can be staged become kind 1 with all their CPU entries.
__device__ void dm_choose_staged(DmShared& s, int n, int picks, const uint64_t* stage_src,
                                 const int32_t* stage_budget) {
  const int t = static_cast<int>(threadIdx.x);
  __shared__ int32_t stageable[kDmMaxEntries];
  __shared__ int32_t chosen_id[kDmMaxEntries];
  __shared__ int32_t distinct;
  if (t == 0) distinct = 0;
  __syncthreads();
  int first = 0;
  if (t < n && s.kind[t] == kDmCpu && s.valid[t]) {
    first = 1;
    for (int j = 0; j < t && first; ++j)
      if (s.kind[j] == kDmCpu && s.valid[j] && s.ids[j] == s.ids[t]) first = 0;
  }
  if (first) atomicAdd(&distinct, 1);
  if (t < n) {
    int st = first && stage_src[s.ids[t]] != 0;
    for (int j = t - t % picks; st && j < t - t % picks + picks; ++j)
      if (j != t && s.ids[j] == s.ids[t]) st = 0;
    stageable[t] = st;
  }
  __syncthreads();
  int budget = stage_budget[distinct];
  if (budget > kDmStageSlots) budget = kDmStageSlots;  // the slots there are
  if (t < n) {
    int after = 0;
    for (int j = t + 1; j < n; ++j) after += stageable[j];
    chosen_id[t] = stageable[t] && after < budget ? s.ids[t] : -1;
  }
  __syncthreads();
  int staged = 0;
  if (t < n && s.kind[t] == kDmCpu && s.valid[t])
    for (int j = 0; j < n && !staged; ++j) staged = chosen_id[j] == s.ids[t];
  __syncthreads();
  if (staged) s.kind[t] = kDmStaged;
  __syncthreads();
}

// Groups the entries of kind `k` by expert in the order of their first entries: leaders, group
// indices and starts; fills n_groups and n_grouped.
__device__ void dm_group(DmShared& s, int n, int k) {
  const int t = static_cast<int>(threadIdx.x);
  if (t < n) {
    int lead = -1;
    if (s.kind[t] == k)
      for (int j = 0; j <= t && lead < 0; ++j)
        if (s.kind[j] == k && s.ids[j] == s.ids[t]) lead = j;
    s.leader[t] = lead;
  }
  __syncthreads();
  if (t < n && s.leader[t] == t) {
    int g = 0, start = 0;
    for (int j = 0; j < n; ++j) {
      g += s.leader[j] == j && j < t;
      start += s.leader[j] >= 0 && s.leader[j] < t;
    }
    s.gidx[t] = g;
    s.gst[t] = start;
  }
  if (t == 0) {
    int groups = 0, grouped = 0;
    for (int j = 0; j < n; ++j) {
      groups += s.leader[j] == j;
      grouped += s.leader[j] >= 0;
    }
    s.n_groups = groups;
    s.n_grouped = grouped;
  }
  __syncthreads();
}

// Position of a grouped entry inside its group's run.
__device__ int dm_position(const DmShared& s, int t) {
  const int lead = s.leader[t];
  int pos = s.gst[lead];
  for (int j = lead; j < t; ++j) pos += s.leader[j] == lead;
  return pos;
}

__device__ void dm_write_host_plan(const DmShared& s, DmHostPlan* hp, const DmRouteArgs& a, int n, int peer_kind,
                                   int n_peer) {
  const int t = static_cast<int>(threadIdx.x);
  if (t < n) {
    hp->ids[t] = s.ids[t];
    const int k = s.kind[t];
    // A further peer's record: 2 for its own entries, -1 for the CPU's, 0 for the rest.
    hp->kind[t] = peer_kind == kDmPeer ? k : (k == peer_kind ? kDmPeer : (k == kDmCpu ? kDmCpu : 0));
  }
  if (t == 0) {
    hp->tokens = a.tokens;
    hp->layer = a.layer;
    hp->n_gpu = s.n_gpu;
    hp->n_peer = n_peer;
    hp->n_cpu = s.n_cpu;
  }
}

}  // namespace

__global__ void __launch_bounds__(256) dm_route_kernel(DmRouteArgs a) {
  if (a.gate_inp) launch_dependents();
  grid_dependency_wait();
  __shared__ DmShared s;
  const int t = static_cast<int>(threadIdx.x);
  const int n = a.tokens * a.picks;
  if (t == 0) s.n_cpu = s.n_peer1 = s.n_further[0] = s.n_further[1] = s.n_gpu = 0;
  if (t < n) s.ids[t] = a.ids[t];
  __syncthreads();
  dm_classify_valid(s, n, a.picks, a.n_expert);
  if (t < n) {
    const int id = s.ids[t];
    int k = kDmCpu;
    if (s.valid[t]) {
      if (a.res[id] >= 0) {
        k = kDmVram;
      } else if (a.peer_res && a.peer_res[id] >= 0) {
        k = kDmPeer;
      } else {
        for (int j = 0; j < a.n_further && k == kDmCpu; ++j)
          if (a.further_res[j][id] >= 0) k = kDmFurther + j;
      }
    }
    s.kind[t] = k;
  }
  __syncthreads();
  if (a.peer_cap >= 1) {
    // Rank the first-peer experts by their first entry; ranks from the cap on go to the CPU.
    int k = t < n ? s.kind[t] : kDmCpu;
    if (k == kDmPeer) {
      int first = t;
      for (int j = 0; j < t && first == t; ++j)
        if (s.kind[j] == kDmPeer && s.ids[j] == s.ids[t]) first = j;
      s.leader[t] = first;
    } else if (t < n) {
      s.leader[t] = -1;
    }
    __syncthreads();
    if (k == kDmPeer) {
      int rank = 0;
      for (int j = 0; j < s.leader[t]; ++j) rank += s.leader[j] == j;
      if (rank >= a.peer_cap) k = kDmCpu;
    }
    __syncthreads();
    if (t < n) s.kind[t] = k;
    __syncthreads();
  }
  if (a.stage_src && a.stage_budget) dm_choose_staged(s, n, a.picks, a.stage_src, a.stage_budget);
  if (t == 0) {
    for (int j = 0; j < n; ++j) {
      const int k = s.kind[j];
      if (k < 0) ++s.n_cpu;
      else if (k == kDmVram) ++s.n_gpu;
      else if (k == kDmPeer) ++s.n_peer1;
      else if (k >= kDmFurther) ++s.n_further[k - kDmFurther];
    }
  }
  __syncthreads();
  const int n_peer = s.n_peer1 + s.n_further[0] + s.n_further[1];
  const bool plans = a.mode != 2, publish = a.mode != 1;

  if (blockIdx.x == 0) {
    if (plans) {
      dm_group(s, n, kDmVram);
      DmPlan* p = a.plan;
      if (t < n) {
        p->kind[t] = s.kind[t];
        if (s.leader[t] >= 0) {
          const int pos = dm_position(s, t);
          p->ent[pos] = t;
          p->tok[pos] = t / a.picks;
        }
        if (s.leader[t] == t) {
          const int g = s.gidx[t];
          const int slot = a.res[s.ids[t]];
          p->gstart[g] = s.gst[t];
          const uint64_t off = a.slot_offsets ? a.slot_offsets[slot]
                                              : static_cast<uint64_t>(slot) * static_cast<uint64_t>(a.slot_bytes);
          p->blob[g] = a.arena + off;
        }
      }
      if (t == 0) {
        p->n_groups = s.n_groups;
        p->n_entries = s.n_grouped;
        p->gstart[s.n_groups] = s.n_grouped;
        p->n_peer = n_peer;
        p->n_cpu = s.n_cpu;
        if (!a.stage_src) p->staged.n_groups = p->staged.n_entries = 0;
      }
    }
    if (publish) {
      dm_write_host_plan(s, a.host_plan, a, n, kDmPeer, s.n_peer1);
      for (int j = 0; j < a.n_further; ++j)
        dm_write_host_plan(s, a.further_plan[j], a, n, kDmFurther + j, s.n_further[j]);
      if (a.mode == 2 && a.plan_kinds) {
        if (t < n) a.plan->kind[t] = s.kind[t];
        if (t == 0) {
          a.plan->n_peer = n_peer;
          a.plan->n_cpu = s.n_cpu;
        }
      }
    }
  } else {
    const int64_t i = static_cast<int64_t>(blockIdx.x - 1) * 256 + t;
    const float v = a.x[i];
    const bool rows_out = n_peer > 0 || a.publish_rows;
    if (a.mode != 2 || rows_out) {
      block_q8_1* q = (a.mode == 2 ? a.q8_publish : a.q8) + i / 32;
      quantize_q8_1_lane(v, q, static_cast<unsigned>(t % 32));
      if (a.mode != 1 && rows_out) {
        // The mirror gets the same bits as the local rows (lane 0 wrote d and s).
        block_q8_1* m = a.q8_mirror + i / 32;
        m->qs[t % 32] = q->qs[t % 32];
        if (t % 32 == 0) {
          m->d = q->d;
          m->s = q->s;
        }
      }
    }
    if (publish && s.n_cpu > 0) a.cpu_rows[i] = v;
    if (plans && a.gate_inp) {
      float prod = v * __bfloat162float(a.gate_inp[i % a.n_embd]);
      for (int d = 16; d > 0; d >>= 1) prod += __shfl_xor_sync(0xffffffffu, prod, d);
      __shared__ float warp_sum[8];
      if (t % 32 == 0) warp_sum[t / 32] = prod;
      __syncthreads();
      if (t == 0) {
        float sum = warp_sum[0];
        for (int w = 1; w < 8; ++w) sum += warp_sum[w];
        a.gate_part[blockIdx.x - 1] = sum;
      }
    }
  }
  if (!publish) return;
  __threadfence_system();
  __syncthreads();
  if (t == 0) {
    const unsigned done = atomicAdd(a.grid_counter, 1u) + 1u;
    if (done == gridDim.x) {
      *a.grid_counter = 0;
      if (a.stamp) *a.stamp = global_timer_ns();
      __threadfence_system();
      const uint32_t base = (a.seq & 0xFFFFu) | (static_cast<uint32_t>(a.tokens & 0xFF) << 16) |
                            (a.publish_rows ? kDmBellRows : 0u);
      store_release_system(a.doorbell, base | (s.n_peer1 > 0 ? kDmBellHasEntries : 0u));
      for (int j = 0; j < a.n_further; ++j)
        store_release_system(a.further_doorbell[j], base | (s.n_further[j] > 0 ? kDmBellHasEntries : 0u));
      store_release_system(a.seq_word, a.seq);
      __threadfence_system();
    }
  }
}

__global__ void __launch_bounds__(256) dm_stage_kernel(DmRouteArgs a, uint8_t* stage, int64_t stride, int64_t blob) {
  __shared__ DmShared s;
  const int t = static_cast<int>(threadIdx.x);
  const int n = a.tokens * a.picks;
  if (t < n) s.ids[t] = __ldcg(a.ids + t);
  __syncthreads();
  dm_classify_valid(s, n, a.picks, a.n_expert);
  if (t < n) s.kind[t] = s.valid[t] && a.res[s.ids[t]] >= 0 ? kDmVram : kDmCpu;
  __syncthreads();
  dm_choose_staged(s, n, a.picks, a.stage_src, a.stage_budget);
  dm_group(s, n, kDmStaged);
  const int groups = s.n_groups < kDmStageSlots ? s.n_groups : kDmStageSlots;
  __shared__ uint64_t src[kDmStageSlots];
  if (t < n && s.leader[t] == t && s.gidx[t] < groups) src[s.gidx[t]] = a.stage_src[s.ids[t]];
  __syncthreads();
  if (blockIdx.x == 0) {
    DmStagedPart& p = a.plan->staged;
    if (t < n && s.leader[t] >= 0) {
      const int pos = dm_position(s, t);
      p.ent[pos] = t;
      p.tok[pos] = t / a.picks;
    }
    if (t < n && s.leader[t] == t && s.gidx[t] <= groups) p.gstart[s.gidx[t]] = s.gst[t];
    if (t < groups) p.blob[t] = reinterpret_cast<uint64_t>(stage) + static_cast<uint64_t>(t) * stride + src[t] % 128;
    if (t == 0) {
      if (s.n_groups <= kDmStageSlots) p.gstart[groups] = s.n_grouped;
      p.n_groups = groups;
      p.n_entries = s.n_grouped;
    }
  }
  const int64_t threads = static_cast<int64_t>(gridDim.x) * blockDim.x;
  const int64_t me = static_cast<int64_t>(blockIdx.x) * blockDim.x + t;
  for (int g = 0; g < groups; ++g) {
    const uint64_t from = src[g] / 128 * 128;
    const int64_t pieces = static_cast<int64_t>((src[g] % 128 + static_cast<uint64_t>(blob) + 127) / 128 * 8);
    const uint4* in = reinterpret_cast<const uint4*>(from);
    uint4* out = reinterpret_cast<uint4*>(stage + g * stride);
    for (int64_t base = me * 4; base < pieces; base += threads * 4) {
      uint4 v[4];
      for (int k = 0; k < 4; ++k)
        if (base + k < pieces) v[k] = __ldcv(in + base + k);
      for (int k = 0; k < 4; ++k)
        if (base + k < pieces) out[base + k] = v[k];
    }
  }
}

void dec_moe_route(const DmRouteArgs& a, cudaStream_t stream) {
  const int entries = a.tokens * a.picks;
  if (a.tokens < 1 || a.picks < 1 || entries > kDmMaxEntries || a.n_embd <= 0 || a.n_embd % 256 != 0)
    dm_fatal("dec_moe_route: %d entries / n_embd %d", entries, a.n_embd);
  if (a.mode < 0 || a.mode > 2 || a.n_further < 0 || a.n_further > 2)
    dm_fatal("dec_moe_route: mode %d with %d further peers (modes 0 to 2, at most 2 further peers)", a.mode,
             a.n_further);
  LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>((static_cast<int64_t>(a.tokens) * a.n_embd + 255) / 256 + 1));
  shape.block = dim3(256);
  shape.stream = stream;
  dm_check_launch("dec_moe_route", launch(shape, dm_route_kernel, a));
}

void dec_moe_stage(const DmRouteArgs& a, uint8_t* stage, int64_t stride, int64_t blob, int blocks,
                   cudaStream_t stream) {
  const int entries = a.tokens * a.picks;
  if (a.tokens < 1 || a.picks < 1 || entries > kDmMaxEntries || !a.stage_src || !a.stage_budget || blob <= 0 ||
      blob % 16 != 0 || stride % 128 != 0 || stride < (blob + 254) / 128 * 128 || blocks <= 0)
    dm_fatal("dec_moe_stage: %d entries, blob %lld, stride %lld", entries, static_cast<long long>(blob),
             static_cast<long long>(stride));
  LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>(blocks));
  shape.block = dim3(256);
  shape.stream = stream;
  dm_check_launch("dec_moe_stage", launch(shape, dm_stage_kernel, a, stage, stride, blob));
}

int64_t dm_entry_scratch_bytes(int width) {
  return static_cast<int64_t>(width) * 1024 + static_cast<int64_t>(width) / 32 * 4608 + 256;
}

}  // namespace trevik::kernels
