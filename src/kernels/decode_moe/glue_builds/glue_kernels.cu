// The glue kernels: the ring block's classification and publication beside the compute blocks'
// gate/up products, built for every gate/up type pair glue_builds.h lists.
#include <trevik/kernels/block_dots.h>
#include <trevik/kernels/block_shapes.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/pdl.h>
#include <trevik/kernels/sync.h>

#include "kernels/decode_moe/dec_moe_classify.h"
#include "kernels/decode_moe/dec_moe_internal.h"
#include "kernels/decode_moe/dec_moe_rows.h"
#include "kernels/decode_moe/glue.h"
#include "kernels/decode_moe/glue_builds/glue_builds.h"
#include "kernels/experts/expert_kernels.h"
#include "kernels/experts/q8_1_rows.h"

namespace trevik::kernels {

// Work handed out and blocks finished by the 8-row family; 0 between launches.
__device__ uint32_t g_dm_glue1_work[2];

namespace {

// Waits with acquire loads until *w >= target (as signed or unsigned counts), pausing `ns`.
__device__ __forceinline__ void wait_at_least(const uint32_t* w, uint32_t target, unsigned ns) {
  while (load_acquire(w) < target) __nanosleep(ns);
}
__device__ __forceinline__ void wait_nonzero(const uint32_t* w, unsigned ns) {
  while (load_acquire(w) == 0) __nanosleep(ns);
}

// The ring block: classification, publication and the doorbells, as the publish-only route
// launch does them, after the readiness record says the rows and ids are final.
__device__ void glue_ring(const DmGlueArgs& g, bool clear_ready) {
  const DmRouteArgs& a = g.route;
  __shared__ DmShared s;
  const int t = static_cast<int>(threadIdx.x);
  const int n = a.tokens * a.picks;
  if (t == 0) wait_nonzero(a.ready + 2, 32);
  __syncthreads();
  const int64_t floats = static_cast<int64_t>(a.tokens) * a.n_embd;
  for (int64_t i = t; i < floats / 4; i += 256)
    reinterpret_cast<float4*>(a.cpu_rows)[i] = __ldcg(reinterpret_cast<const float4*>(a.x) + i);
  if (t == 0) wait_at_least(a.ready, static_cast<uint32_t>(a.ready_count), 32);
  __syncthreads();
  const int64_t pieces = floats / 32 * 36 / 16;
  for (int64_t i = t; i < pieces; i += 256)
    reinterpret_cast<uint4*>(a.q8_mirror)[i] = __ldcg(reinterpret_cast<const uint4*>(g.q8) + i);
  if (t == 0) {
    wait_nonzero(a.ready + 1, 32);
    if (clear_ready) a.ready[0] = a.ready[1] = a.ready[2] = 0;
  }
  __syncthreads();
  if (t < n) s.ids[t] = __ldcg(a.ids + t);
  __syncthreads();
  dm_classify_route(s, a, n);
  dm_count_kinds(s, n);
  const int n_peer = s.n_peer1 + s.n_further[0] + s.n_further[1];
  const int on_card = s.n_gpu + s.n_staged;
  dm_write_host_plan(s, a.host_plan, a, n, kDmPeer, s.n_peer1, on_card);
  for (int j = 0; j < a.n_further; ++j)
    dm_write_host_plan(s, a.further_plan[j], a, n, kDmFurther + j, s.n_further[j], on_card);
  if (t < n) a.plan->kind[t] = s.kind[t];
  if (t == 0) {
    a.plan->n_peer = n_peer;
    a.plan->n_cpu = s.n_cpu;
  }
  __threadfence_system();
  __syncthreads();
  if (t == 0) {
    dm_ring(s, a);
    __threadfence();
  }
}

// A compute block: grouping (block 0 also writes the plan), the waits, then the work items.
template <int G, int U, int ROWS, bool EIGHT>
__device__ void glue_compute(const DmGlueArgs& g, const NativeExpertLayout& L, float* gate, float* up, int block,
                             int compute_blocks) {
  __shared__ DmShared s;
  __shared__ uint64_t s_ptr[kDmMaxEntries];
  __shared__ int32_t s_start[kDmMaxEntries + 1];
  __shared__ int32_t s_tok[kDmMaxEntries];
  constexpr int grid_bytes = lattice_bytes(G) > lattice_bytes(U) ? lattice_bytes(G) : lattice_bytes(U);
  __shared__ uint64_t s_grid_buf[(grid_bytes > 0 ? grid_bytes : 8) / 8];
  const int t = static_cast<int>(threadIdx.x);
  const int n = g.tokens * g.picks;
  if (block != 0) launch_dependents();
  if constexpr (grid_bytes > 0) stage_lattice<G>(s_grid_buf, threadIdx.x, 256);
  if (t == 0) {
    if constexpr (EIGHT) {
      wait_at_least(g.route.ready, static_cast<uint32_t>(g.route.ready_count), 32);
      wait_nonzero(g.route.ready + 1, 32);
    }
  }
  if constexpr (!EIGHT) {
    __syncthreads();
    grid_dependency_wait();
  }
  if (t == 0 && g.landed) {
    const int32_t target = *g.landed_target;
    for (unsigned polls = 1;; ++polls) {
      if (static_cast<int32_t>(load_acquire(reinterpret_cast<const unsigned*>(g.landed))) >= target) break;
      // The host's release only ends the wait (it publishes nothing), so a relaxed read will do.
      if (polls % 1024 == 0 && load_relaxed_system(g.release) == 0xFFFFFFFFu) break;
      __nanosleep(128);
    }
  }
  __syncthreads();
  if (t < n) {
    const int id = __ldcg(g.ids + t);
    s.ids[t] = id;
  }
  __syncthreads();
  dm_classify_valid(s, n, g.picks, g.n_expert);
  if (t < n) s.kind[t] = s.valid[t] && g.glue_table[s.ids[t]] != 0 ? kDmVram : kDmCpu;
  __syncthreads();
  dm_group(s, n, kDmVram);
  if (t < n && s.leader[t] >= 0) s_tok[dm_position(s, t)] = t / g.picks;
  if (t < n && s.leader[t] == t) {
    s_ptr[s.gidx[t]] = g.glue_table[s.ids[t]];
    s_start[s.gidx[t]] = s.gst[t];
  }
  if (t == 0) s_start[s.n_groups] = s.n_grouped;
  __syncthreads();
  if (block == 0) {
    DmPlan* p = g.plan;
    if (t < n && s.leader[t] >= 0) {
      const int pos = dm_position(s, t);
      p->ent[pos] = t;
      p->tok[pos] = t / g.picks;
    }
    if (t <= s.n_groups) p->gstart[t] = s_start[t];
    if (t < s.n_groups) p->blob[t] = s_ptr[t];
    if (t == 0) {
      p->n_groups = s.n_groups;
      p->n_entries = s.n_grouped;
    }
    __threadfence();
    __syncthreads();
    launch_dependents();
  }
  // Work items: group x R + chunk of ROWS gate-then-up rows.
  const int64_t n_ff = L.n_ff;
  const int R = static_cast<int>((2 * n_ff + ROWS - 1) / ROWS);
  const int64_t items = static_cast<int64_t>(s.n_groups) * R;
  const int warp = t / 32;
  const int64_t q8_row = L.n_embd / 32;
  const void* grid_g = grid_bytes > 0 && lattice_bytes(G) > 0 ? static_cast<const void*>(s_grid_buf) : lattice<G>();
  // The 8-row family takes its next item from the card-wide counter at the start of each item
  // (parked in one of two slots, read after the item's closing barrier); the 16-row family
  // strides over the compute blocks.
  __shared__ int64_t s_next[2];
  int next_slot = 0;
  for (int64_t w = block; w < items;) {
    if constexpr (EIGHT) {
      if (t == 0) s_next[next_slot] = static_cast<int64_t>(atomicAdd(&g_dm_glue1_work[0], 1u)) + compute_blocks;
    }
    const int grp = static_cast<int>(w / R), chunk = static_cast<int>(w % R);
    const uint8_t* blob = reinterpret_cast<const uint8_t*>(s_ptr[grp]);
    const float* tail = reinterpret_cast<const float*>(blob + L.blob_bytes - 16);
    // Warp k takes ROWS / 8 adjacent rows (one in the 8-row family, two in the 16-row family).
    for (int j = 0; j < ROWS / 8; ++j) {
      const int64_t r = static_cast<int64_t>(chunk) * ROWS + (ROWS / 8) * warp + j;
      if (r >= 2 * n_ff) continue;
      for (int p0 = s_start[grp]; p0 < s_start[grp + 1]; p0 += kBatch) {
        const int count = s_start[grp + 1] - p0 < kBatch ? s_start[grp + 1] - p0 : kBatch;
        if (r < n_ff) {
          row_batch<G>(blob + r * L.gate_row_bytes, L.n_embd / block_values(G), g.q8, q8_row, s_tok + p0, count,
                       grid_g, gate + static_cast<int64_t>(p0) * n_ff + r, n_ff, G == 40 ? tail[0] : 1.0f);
        } else {
          const int64_t ru = r - n_ff;
          row_batch<U>(blob + L.up_offset + ru * L.up_row_bytes, L.n_embd / block_values(U), g.q8, q8_row,
                       s_tok + p0, count, U == G ? grid_g : lattice<U>(), up + static_cast<int64_t>(p0) * n_ff + ru,
                       n_ff, U == 40 ? tail[1] : 1.0f);
        }
      }
    }
    if constexpr (EIGHT) {
      __syncthreads();
      w = s_next[next_slot];
      next_slot ^= 1;
    } else {
      w += compute_blocks;
    }
  }
}

// The 8-row family's end: the last block to finish resets the work words and the readiness record.
__device__ void glue1_finish(const DmGlueArgs& g) {
  __syncthreads();
  if (threadIdx.x == 0) {
    __threadfence();
    const unsigned done = atomicAdd(&g_dm_glue1_work[1], 1u) + 1u;
    if (done == gridDim.x) {
      g_dm_glue1_work[0] = g_dm_glue1_work[1] = 0;
      g.route.ready[0] = g.route.ready[1] = g.route.ready[2] = 0;
      __threadfence();
    }
  }
}

}  // namespace

template <int T>
__global__ void __launch_bounds__(256) dm_glue_gu1_kernel(DmGlueArgs a, NativeExpertLayout layout, float* gate,
                                                         float* up, block_q8_1*) {
  // Block 1 is the ring block; compute blocks are numbered without it.
  if (blockIdx.x == 1) {
    launch_dependents();
    glue_ring(a, false);
  } else {
    const int block = blockIdx.x == 0 ? 0 : static_cast<int>(blockIdx.x) - 1;
    glue_compute<T, T, 8, true>(a, layout, gate, up, block, static_cast<int>(gridDim.x) - 1);
  }
  glue1_finish(a);
}

template <int G, int U>
__global__ void __launch_bounds__(256) dm_glue_gu_kernel(DmGlueArgs a, NativeExpertLayout layout, float* gate,
                                                        float* up, block_q8_1*) {
  if (blockIdx.x == gridDim.x - 1) {
    launch_dependents();
    glue_ring(a, true);
    return;
  }
  glue_compute<G, U, 16, false>(a, layout, gate, up, static_cast<int>(blockIdx.x), static_cast<int>(gridDim.x) - 1);
}

namespace {

// The 8-row family's types (gate and up of one type).
constexpr bool eight_rows(int g, int u) {
  return g == u && (g == 8 || g == 13 || g == 14 || g == 40);
}

template <int G, int U>
constexpr auto glue_kernel() {
  if constexpr (eight_rows(G, U))
    return dm_glue_gu1_kernel<G>;
  else
    return dm_glue_gu_kernel<G, U>;
}

}  // namespace

template <int G, int U>
void glue_launch(const LaunchShape& shape, const DmGlueArgs& a, const NativeExpertLayout& layout, float* gate,
                 float* up, block_q8_1* act) {
  launch(shape, glue_kernel<G, U>(), a, layout, gate, up, act);
}

template <int G, int U>
cudaError_t glue_occupancy(int* per_sm) {
  return cudaOccupancyMaxActiveBlocksPerMultiprocessor(per_sm, reinterpret_cast<const void*>(glue_kernel<G, U>()),
                                                       256, 0);
}

TREVIK_GLUE_INSTANCES

}  // namespace trevik::kernels
