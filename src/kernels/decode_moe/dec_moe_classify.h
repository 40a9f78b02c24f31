// The entry classification, staging choice and grouping shared by the route, stage and glue
// kernels: every block that needs them computes them from at most 128 entries in shared memory.
#pragma once

#include <trevik/kernels/sync.h>

#include "kernels/decode_moe/dec_moe.h"

namespace trevik::kernels {


// What every block of the route and stage kernels knows about the layer's entries.
struct DmShared {
  int32_t ids[kDmMaxEntries];
  int32_t kind[kDmMaxEntries];
  int32_t valid[kDmMaxEntries];
  int32_t leader[kDmMaxEntries];  // first entry of the same kind-0 (or kind-1) expert, else -1
  int32_t gidx[kDmMaxEntries];    // at leaders: the group index
  int32_t gst[kDmMaxEntries];     // at leaders: the group start
  int32_t n_cpu, n_peer1, n_further[2], n_gpu, n_staged, n_groups, n_grouped;
};

// Step one: in-range ids whose token row has no earlier pick of the same id are valid.
__device__ inline void dm_classify_valid(DmShared& s, int n, int picks, int n_expert) {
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
__device__ inline void dm_choose_staged(DmShared& s, int n, int picks, const uint64_t* stage_src,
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
__device__ inline void dm_group(DmShared& s, int n, int k) {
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
__device__ inline int dm_position(const DmShared& s, int t) {
  const int lead = s.leader[t];
  int pos = s.gst[lead];
  for (int j = lead; j < t; ++j) pos += s.leader[j] == lead;
  return pos;
}

__device__ inline void dm_write_host_plan(const DmShared& s, DmHostPlan* hp, const DmRouteArgs& a, int n,
                                          int peer_kind, int n_peer, int n_gpu) {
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
    hp->n_gpu = n_gpu;
    hp->n_peer = n_peer;
    hp->n_cpu = s.n_cpu;
  }
}


// Kinds of the route kernel: validity, residency on this card, the first peer and further peers,
// the peer cap and the staging choice.
__device__ inline void dm_classify_route(DmShared& s, const DmRouteArgs& a, int n) {
  const int t = static_cast<int>(threadIdx.x);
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
}

// Counts the kinds into the shared counters.
__device__ inline void dm_count_kinds(DmShared& s, int n) {
  const int t = static_cast<int>(threadIdx.x);
  if (t == 0) {
    s.n_cpu = s.n_peer1 = s.n_further[0] = s.n_further[1] = s.n_gpu = s.n_staged = 0;
    for (int j = 0; j < n; ++j) {
      const int k = s.kind[j];
      if (k < 0) ++s.n_cpu;
      else if (k == kDmVram) ++s.n_gpu;
      else if (k == kDmStaged) ++s.n_staged;
      else if (k == kDmPeer) ++s.n_peer1;
      else if (k >= kDmFurther) ++s.n_further[k - kDmFurther];
    }
  }
  __syncthreads();
}

// Rings the layer's doorbells (the first peer's and each further peer's, bit 28 from that card's
// count) and writes the sequence word, after a system-wide fence. One thread.
__device__ inline void dm_ring(const DmShared& s, const DmRouteArgs& a) {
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

}  // namespace trevik::kernels
