// Expert planning (one block plans a batch of up to 4096 pairs for the tile kernels) and the
// stable three-kernel counting sort of any number of pairs.
#include <trevik/kernels/launch.h>
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/pdl.h>
#include <trevik/kernels/shared_memory.h>

#include <stdexcept>

#include "kernels/moe/moe.h"
#include "platform/gpu/device_query.h"

namespace trevik::kernels {

namespace {

// The exclusive prefix, in thread order over the block's 256 threads, of v; the block's total in
// *total. Warps scan by shuffles, then each thread adds the totals of the warps before it.
__device__ int block_exclusive_scan(int v, int* warp_totals, int* total) {
  const int t = threadIdx.x, lane = t & 31, warp = t >> 5;
  int x = v;
  for (int d = 1; d < 32; d <<= 1) {
    const int up = __shfl_up_sync(0xffffffffu, x, d);
    if (lane >= d) x += up;
  }
  if (lane == 31) warp_totals[warp] = x;
  __syncthreads();
  int before = 0;
  for (int w = 0; w < warp; ++w) before += warp_totals[w];
  if (t == 255) *total = before + x;
  __syncthreads();
  return before + x - v;
}

__global__ void moe_plan_kernel(const int32_t* ids, int32_t P, int32_t k, int32_t E,
                                const uint64_t* expert_weights, uint64_t* group_weights, int32_t* group_start,
                                int32_t* n_groups, int32_t* pair_of, int32_t* row_of, uint32_t* expert_hits,
                                uint64_t* head_weights, int32_t* n_head) {
  const int t = threadIdx.x, lane = t & 31, warp = t >> 5;
  // Shared (the launch gives 14 words per expert and one per pair): weights (2E words), count E,
  // start E, the per-warp counts of the current chunk 8E, ids P.
  uint64_t* w = dynamic_smem<uint64_t>();
  int32_t* count = reinterpret_cast<int32_t*>(w + E);
  int32_t* start = count + E;
  int32_t* per_warp = start + E;
  int32_t* sid = per_warp + 8 * E;
  __shared__ int32_t warp_totals[2][8];
  __shared__ int32_t pairs_total, groups_total;
  for (int e = t; e < E; e += 256) {
    w[e] = expert_weights[e];
    count[e] = 0;
  }
  for (int j = t; j < 8 * E; j += 256) per_warp[j] = 0;
  grid_dependency_wait();
  launch_dependents();
  __syncthreads();
  // Pairs whose id is outside [0, E) or whose expert is not on this GPU are left out (id -1).
  for (int i = t; i < P; i += 256) {
    int id = ids[i];
    if (id < 0 || id >= E || w[id] == 0) id = -1;
    sid[i] = id;
    if (id >= 0) atomicAdd(&count[id], 1);
  }
  __syncthreads();
  // Thread e stands for expert e (E <= 256): its first sorted position and, when it has pairs,
  // its group (the used experts before it).
  const int c = t < E ? count[t] : 0;
  const int first = block_exclusive_scan(c, warp_totals[0], &pairs_total);
  const int group = block_exclusive_scan(c > 0 ? 1 : 0, warp_totals[1], &groups_total);
  if (t < E) start[t] = first;
  if (c > 0) {
    group_weights[group] = w[t];
    group_start[group] = first;
  }
  if (t == 255) {
    group_start[groups_total] = pairs_total;
    group_start[groups_total + 1] = pairs_total;
    *n_groups = groups_total;
  }
  __syncthreads();
  const int G = groups_total;
  if (head_weights && t < 8) head_weights[t] = t < G ? group_weights[t] : 0;
  if (n_head && t == 0) *n_head = G < 8 ? G : 8;
  if (expert_hits && c > 0) atomicAdd(&expert_hits[t], static_cast<uint32_t>(c));
  // Scatter chunk by chunk in pair order: stable within each expert. The lanes of a warp with
  // one id form a match set; its lowest lane books the set's size for the warps after it.
  const unsigned below_mask = (1u << lane) - 1u;
  for (int base = 0; base < P; base += 256) {
    const int i = base + t;
    const int id = i < P ? sid[i] : -1;
    const unsigned peers = __match_any_sync(0xffffffffu, id);
    if (id >= 0 && (peers & below_mask) == 0) per_warp[warp * E + id] = __popc(peers);
    __syncthreads();
    if (id >= 0) {
      int pos = start[id] + __popc(peers & below_mask);
      for (int v = 0; v < warp; ++v) pos += per_warp[v * E + id];
      pair_of[pos] = i;
      row_of[pos] = i / k;
    }
    __syncthreads();
    for (int e = t; e < E; e += 256) {
      int chunk = 0;
      for (int v = 0; v < 8; ++v) {
        chunk += per_warp[v * E + e];
        per_warp[v * E + e] = 0;
      }
      start[e] += chunk;
    }
    __syncthreads();
  }
}

__global__ void sort_count_kernel(const int32_t* ids, int32_t P, int32_t E, int32_t* scratch) {
  __shared__ int32_t hist[512];
  const int b = blockIdx.x;
  for (int e = threadIdx.x; e < E; e += blockDim.x) hist[e] = 0;
  __syncthreads();
  const int end = (b + 1) * 1024 < P ? (b + 1) * 1024 : P;
  for (int i = b * 1024 + static_cast<int>(threadIdx.x); i < end; i += blockDim.x) {
    const int id = ids[i];
    if (id >= 0 && id < E) atomicAdd(&hist[id], 1);
  }
  __syncthreads();
  for (int e = threadIdx.x; e < E; e += blockDim.x) scratch[b * E + e] = hist[e];
}

__global__ void sort_scan_kernel(int32_t* scratch, int32_t blocks, int32_t E, int32_t* offsets) {
  __shared__ int32_t totals[512];
  __shared__ int32_t grand;
  const int e = threadIdx.x;
  if (e < E) {
    int run = 0;
    for (int b = 0; b < blocks; ++b) {
      const int c = scratch[b * E + e];
      scratch[b * E + e] = run;
      run += c;
    }
    totals[e] = run;
  }
  __syncthreads();
  if (e == 0) {
    int s = 0;
    for (int x = 0; x < E; ++x) {
      const int c = totals[x];
      totals[x] = s;
      s += c;
    }
    grand = s;
  }
  __syncthreads();
  if (e < E) {
    offsets[e] = totals[e];
    for (int b = 0; b < blocks; ++b) scratch[b * E + e] += totals[e];
  }
  if (e == 0) offsets[E] = grand;
}

__global__ void sort_scatter_kernel(const int32_t* ids, int32_t P, int32_t k, int32_t E,
                                    const int32_t* scratch, int32_t* row_of, int32_t* pair_of,
                                    int32_t* expert_of) {
  __shared__ int32_t next[512];
  const int b = blockIdx.x, lane = threadIdx.x;
  for (int e = lane; e < E; e += 32) next[e] = scratch[b * E + e];
  __syncwarp();
  const int end = (b + 1) * 1024 < P ? (b + 1) * 1024 : P;
  for (int base = b * 1024; base < end; base += 32) {
    const int i = base + lane;
    int id = i < end ? ids[i] : -1;
    if (id >= E) id = -1;
    int below = 0, same = 0;
    for (int l = 0; l < 32; ++l) {
      const int other = __shfl_sync(0xffffffffu, id, l);
      if (other == id) {
        ++same;
        if (l < lane) ++below;
      }
    }
    if (id >= 0) {
      const int pos = next[id] + below;
      row_of[pos] = i / k;
      pair_of[pos] = i;
      expert_of[pos] = id;
    }
    __syncwarp();
    if (id >= 0 && below == 0) next[id] += same;
    __syncwarp();
  }
}

}  // namespace

void moe_plan(const int32_t* ids, int32_t rows, int32_t k, int32_t n_expert, const uint64_t* expert_weights,
              uint64_t* group_weights, int32_t* group_start, int32_t* n_groups, int32_t* pair_of,
              int32_t* row_of, cudaStream_t stream, uint32_t* expert_hits, uint64_t* head_weights,
              int32_t* n_head) {
  const int64_t P = static_cast<int64_t>(rows) * k;
  if (P <= 0) return;
  if (P > kPlanMaxPairs) throw std::runtime_error("moe_plan: more pairs than kPlanMaxPairs");
  if (n_expert > 256) throw std::runtime_error("moe_plan: more experts than a block's threads");
  const size_t smem = (14 * static_cast<size_t>(n_expert) + static_cast<size_t>(P)) * 4;
  launch_dependent(dim3(1), dim3(256), smem, stream, moe_plan_kernel, ids, static_cast<int32_t>(P), k,
                   n_expert, expert_weights, group_weights, group_start, n_groups, pair_of, row_of,
                   expert_hits, head_weights, n_head);
  core::check_kernel_launch("moe_plan");
}

void moe_sort(const int32_t* ids, int32_t rows, int32_t k, int32_t n_expert, int32_t* scratch,
              int32_t* offsets, int32_t* row_of, int32_t* pair_of, int32_t* expert_of, cudaStream_t stream) {
  const int64_t P = static_cast<int64_t>(rows) * k;
  if (P <= 0) return;
  if (n_expert > 512) throw std::runtime_error("moe_sort: more than 512 experts");
  const int32_t blocks = static_cast<int32_t>((P + 1023) / 1024);
  LaunchShape s;
  s.stream = stream;
  s.grid = dim3(static_cast<unsigned>(blocks));
  s.block = dim3(256);
  (void)launch(s, sort_count_kernel, ids, static_cast<int32_t>(P), n_expert, scratch);
  core::check_kernel_launch("moe_sort/count");
  s.grid = dim3(1);
  s.block = dim3(512);
  (void)launch(s, sort_scan_kernel, scratch, blocks, n_expert, offsets);
  core::check_kernel_launch("moe_sort/scan");
  s.grid = dim3(static_cast<unsigned>(blocks));
  s.block = dim3(32);
  (void)launch(s, sort_scatter_kernel, ids, static_cast<int32_t>(P), k, n_expert, scratch, row_of, pair_of,
               expert_of);
  core::check_kernel_launch("moe_sort/scatter");
}

}  // namespace trevik::kernels
