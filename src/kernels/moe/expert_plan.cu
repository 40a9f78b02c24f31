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

__global__ void moe_plan_kernel(const int32_t* ids, int32_t P, int32_t k, int32_t E,
                                const uint64_t* expert_weights, uint64_t* group_weights, int32_t* group_start,
                                int32_t* n_groups, int32_t* pair_of, int32_t* row_of, uint32_t* expert_hits,
                                uint64_t* head_weights, int32_t* n_head) {
  const int t = threadIdx.x;
  // Shared: weights (2E words), count E, start E, chunk count E, group index E, ids P.
  uint64_t* w = dynamic_smem<uint64_t>();
  int32_t* count = reinterpret_cast<int32_t*>(w + E);
  int32_t* start = count + E;
  int32_t* chunk = start + E;
  int32_t* sid = chunk + E;
  __shared__ int32_t total_shared;
  for (int e = t; e < E; e += 256) {
    w[e] = expert_weights[e];
    count[e] = 0;
    chunk[e] = 0;
  }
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
  if (t == 0) {
    int s = 0, g = 0;
    for (int e = 0; e < E; ++e) {
      start[e] = s;
      if (count[e] > 0) {
        group_weights[g] = w[e];
        group_start[g] = s;
        ++g;
      }
      s += count[e];
    }
    group_start[g] = s;
    group_start[g + 1] = s;
    *n_groups = g;
    total_shared = g;
  }
  __syncthreads();
  const int G = total_shared;
  if (head_weights && t < 8) head_weights[t] = t < G ? group_weights[t] : 0;
  if (n_head && t == 0) *n_head = G < 8 ? G : 8;
  if (expert_hits)
    for (int e = t; e < E; e += 256)
      if (count[e] > 0) atomicAdd(&expert_hits[e], static_cast<uint32_t>(count[e]));
  // Scatter chunk by chunk in pair order: stable within each expert.
  for (int base = 0; base < P; base += 256) {
    const int i = base + t;
    const int id = i < P ? sid[i] : -1;
    if (id >= 0) {
      int below = 0;
      for (int j = base; j < i; ++j) below += sid[j] == id;
      const int pos = start[id] + below;
      pair_of[pos] = i;
      row_of[pos] = i / k;
      atomicAdd(&chunk[id], 1);
    }
    __syncthreads();
    for (int e = t; e < E; e += 256) {
      start[e] += chunk[e];
      chunk[e] = 0;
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
