// The native router kernels: one warp routes one row (softmax, K selection passes, optional
// renormalisation); the planning forms group the window's entries by VRAM-resident expert in
// the same launch. Also the route prior and the route tail skip.
#include <trevik/kernels/fast_math.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/pdl.h>
#include <trevik/kernels/sync.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "kernels/decode_moe/dec_moe_internal.h"
#include "kernels/decode_moe/native_router.h"
#include "kernels/decode_moe/router_builds/router_builds.h"

namespace trevik::kernels::router_build {
namespace {

constexpr float kLog2e = 1.4426950408889634f;
constexpr float kNanProb = -3.4028235e38f;

// Softmax of one row's logits held as expert lane + 32 j in slot j of lane `lane`.
template <int V>
__device__ __forceinline__ void row_softmax(const float* row, float (&p)[V], int lane) {
  float m = -INFINITY;
  for (int j = 0; j < V; ++j) {
    p[j] = row[lane + 32 * j];
    m = fmaxf(m, p[j]);
  }
  for (int d = 16; d > 0; d >>= 1) m = fmaxf(m, __shfl_xor_sync(0xffffffffu, m, d));
  float s = 0.0f;
  for (int j = 0; j < V; ++j) {
    p[j] = fast_exp2((p[j] - m) * kLog2e);
    s += p[j];
  }
  for (int d = 16; d > 0; d >>= 1) s += __shfl_xor_sync(0xffffffffu, s, d);
  const float r = fast_rcp(s);
  for (int j = 0; j < V; ++j) {
    const float q = p[j] * r;
    p[j] = q != q ? kNanProb : q;  // NaN
  }
}

// K passes over `score`: the largest wins, the smaller expert id on ties. Writes ids and returns,
// in lane i < K, the plain probability of pick i; `sum` receives the warp sum of the picked
// plain probabilities. `held` (may be null) gives the held bit of pick i in lane i.
template <int V, int K>
__device__ __forceinline__ float select_picks(float (&score)[V], const float (&p)[V], int lane, int32_t* ids,
                                              float& sum) {
  float part = 0.0f, mine = 0.0f;
  for (int i = 0; i < K; ++i) {
    float bv = score[0];
    int bj = 0;
    for (int j = 1; j < V; ++j)
      if (score[j] > bv) {
        bv = score[j];
        bj = j;
      }
    int bid = lane + 32 * bj;
    for (int d = 16; d > 0; d >>= 1) {
      const float ov = __shfl_xor_sync(0xffffffffu, bv, d);
      const int oid = __shfl_xor_sync(0xffffffffu, bid, d);
      if (ov > bv || (ov == bv && oid < bid)) {
        bv = ov;
        bid = oid;
      }
    }
    const int owner = bid % 32;
    float pv = 0.0f;
    if (lane == owner) {
      const int j = bid / 32;
      for (int jj = 0; jj < V; ++jj)
        if (jj == j) {
          pv = p[jj];
          score[jj] = -INFINITY;
        }
      part += pv;
    }
    pv = __shfl_sync(0xffffffffu, pv, owner);
    if (lane == i) mine = pv;
    if (lane == 0) ids[i] = bid;
  }
  for (int d = 16; d > 0; d >>= 1) part += __shfl_xor_sync(0xffffffffu, part, d);
  sum = part;
  return mine;
}

template <int V, int K, bool NORM>
__device__ __forceinline__ void route_row(const float* logits, int32_t* ids, float* weights, int row,
                                          int lane) {
  float p[V], score[V];
  row_softmax<V>(logits + static_cast<int64_t>(row) * 32 * V, p, lane);
  for (int j = 0; j < V; ++j) score[j] = p[j];
  float sum;
  const float mine = select_picks<V, K>(score, p, lane, ids + static_cast<int64_t>(row) * K, sum);
  __syncwarp();
  if (lane < K)
    weights[static_cast<int64_t>(row) * K + lane] =
        NORM ? mine * fast_rcp(fmaxf(sum, 6.103515625e-05f)) : mine;
}

__device__ __forceinline__ uint64_t weight_address(const ResidentPlanArgs& a, int id) {
  const int s = a.slot_of[id];
  const uint64_t off =
      a.slot_offsets ? a.slot_offsets[s] : static_cast<uint64_t>(s) * static_cast<uint64_t>(a.slot_bytes);
  return reinterpret_cast<uint64_t>(a.arena) + off;
}

__device__ __forceinline__ void plan_missed(const ResidentPlanArgs& a) {
  a.plan[0] = a.plan[1] = a.plan[2] = 0;
  if (a.miss_flag) {
    // The host reads the flag after the window's synchronize, so it needs no ordering of its
    // own: a relaxed store, as the volatile one it replaces, with the fence behind it.
    store_relaxed_system(a.miss_flag, 1u);
    __threadfence_system();
  }
}

// The lanes of the warp holding the same id as this lane (ids below 1024, one ballot per bit);
// lanes with `valid` false are in no lane's mask.
__device__ __forceinline__ unsigned same_id_lanes(int id, bool valid) {
  unsigned m = __ballot_sync(0xffffffffu, valid);
  for (int b = 0; b < 10; ++b) {
    const unsigned set = __ballot_sync(0xffffffffu, (id >> b) & 1);
    m &= (id >> b) & 1 ? set : ~set;
  }
  return m;
}

// Exclusive prefix over the 1024 threads of the block of two counts per thread, and the totals.
__device__ __forceinline__ void block_prefix2(int a, int b, int& pa, int& pb, int& total_a, int (&wa)[32],
                                              int (&wb)[32]) {
  const int t = static_cast<int>(threadIdx.y * blockDim.x + threadIdx.x), lane = t % 32, warp = t / 32;
  int ia = a, ib = b;  // inclusive scans within the warp
  for (int d = 1; d < 32; d <<= 1) {
    const int oa = __shfl_up_sync(0xffffffffu, ia, d), ob = __shfl_up_sync(0xffffffffu, ib, d);
    if (lane >= d) {
      ia += oa;
      ib += ob;
    }
  }
  if (lane == 31) {
    wa[warp] = ia;
    wb[warp] = ib;
  }
  __syncthreads();
  if (warp == 0) {  // exclusive scan of the warp totals
    int xa = wa[lane], xb = wb[lane];
    for (int d = 1; d < 32; d <<= 1) {
      const int oa = __shfl_up_sync(0xffffffffu, xa, d), ob = __shfl_up_sync(0xffffffffu, xb, d);
      if (lane >= d) {
        xa += oa;
        xb += ob;
      }
    }
    __syncwarp();
    wa[lane] = xa - wa[lane];
    wb[lane] = xb - wb[lane];
    if (lane == 31) total_a = xa;
  }
  __syncthreads();
  pa = wa[warp] + ia - a;
  pb = wb[warp] + ib - b;
}

// Plans the E entries of `ids` by a block of 1024 threads: positions by expert in the order of
// first appearance, entry order inside an expert, groups of at most 8 positions.
__device__ void resident_plan_block(const int32_t* ids, int E, int K, const ResidentPlanArgs& a) {
  __shared__ int32_t s_ids[2048];
  __shared__ uint16_t s_rank[2048];
  __shared__ int32_t s_cnt[1024], s_first[1024], s_grp[1024], s_ent[1024];
  __shared__ int32_t s_bad, s_groups;
  __shared__ int32_t s_wg[32], s_we[32];
  const int t = static_cast<int>(threadIdx.y * blockDim.x + threadIdx.x);
  const int lane = t % 32;
  const int N = a.n_experts;
  if (t == 0) s_bad = 0;
  s_cnt[t] = 0;
  __syncthreads();
  if (E > 2048 || N > 1024) {
    if (t == 0) plan_missed(a);
    return;
  }
  for (int e = t; e < E; e += 1024) {
    const int id = ids[e];
    s_ids[e] = id;
    if (id < 0 || id >= N || a.slot_of[id] < 0) atomicOr(&s_bad, 1);
  }
  __syncthreads();
  if (s_bad) {
    if (t == 0) plan_missed(a);
    return;
  }
  // Ranks, counts and first entries: warp 0 walks the entries 32 at a time, in order.
  if (t < 32) {
    for (int c0 = 0; c0 < E; c0 += 32) {
      const int e = c0 + lane;
      const bool valid = e < E;
      const int id = valid ? s_ids[e] : 0;
      const unsigned same = same_id_lanes(id, valid);
      const int below = __popc(same & ((1u << lane) - 1u));
      if (valid) {
        const int rank = s_cnt[id] + below;
        s_rank[e] = static_cast<uint16_t>(rank);
        if (rank == 0) s_first[id] = e;
      }
      __syncwarp();
      if (valid && below == 0) s_cnt[id] += __popc(same);
      __syncwarp();
    }
  }
  __syncthreads();
  // Group and entry prefixes over the first entries, in entry order (thread t: entries 2t, 2t+1).
  int g[2] = {0, 0}, n[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    const int e = 2 * t + k;
    if (e < E && s_first[s_ids[e]] == e) {
      n[k] = s_cnt[s_ids[e]];
      g[k] = (n[k] + 7) / 8;
    }
  }
  int pg, pe;
  block_prefix2(g[0] + g[1], n[0] + n[1], pg, pe, s_groups, s_wg, s_we);
  for (int k = 0; k < 2; ++k) {
    if (n[k] == 0) continue;
    const int id = s_ids[2 * t + k];
    s_grp[id] = k ? pg + g[0] : pg;
    s_ent[id] = k ? pe + n[0] : pe;
  }
  __syncthreads();
  const ResidentPlanLayout L{a.cap};
  uint64_t* gw = reinterpret_cast<uint64_t*>(a.plan + L.group_weights());
  if (t < N && s_cnt[t] >= 1) {
    const uint64_t w = weight_address(a, t);
    for (int j = 0; j < (s_cnt[t] + 7) / 8; ++j) {
      gw[s_grp[t] + j] = w;
      a.plan[L.group_start() + s_grp[t] + j] = s_ent[t] + 8 * j;
    }
  }
  for (int e = t; e < E; e += 1024) {
    const int pos = s_ent[s_ids[e]] + s_rank[e];
    a.plan[L.entry_index() + pos] = e;
    a.plan[L.entry_row() + pos] = e / K;
  }
  if (t == 0) {
    a.plan[L.group_start() + s_groups] = E;
    a.plan[L.entry_total()] = E;
    a.plan[0] = s_groups;
    a.plan[1] = E;
    a.plan[2] = 0;
  }
}

// Plans one row's K picks by its warp: every pick is its own group, in pick order.
template <int K>
__device__ __forceinline__ void plan_one_row(const int32_t* ids, const ResidentPlanArgs& a, int lane) {
  int id = -1, slot = -1;
  if (lane < K) {
    id = ids[lane];
    slot = id >= 0 && id < a.n_experts ? a.slot_of[id] : -1;
  }
  if (__ballot_sync(0xffffffffu, lane < K && slot < 0)) {
    if (lane == 0) plan_missed(a);
    return;
  }
  const ResidentPlanLayout L{a.cap};
  if (lane < K) {
    reinterpret_cast<uint64_t*>(a.plan + L.group_weights())[lane] = weight_address(a, id);
    a.plan[L.group_start() + lane] = lane;
    a.plan[L.entry_index() + lane] = lane;
    a.plan[L.entry_row() + lane] = 0;
  }
  if (lane == 0) {
    a.plan[L.group_start() + K] = K;
    a.plan[L.entry_total()] = K;
    a.plan[0] = K;
    a.plan[1] = K;
    a.plan[2] = 0;
  }
}

// Plans E <= 32 entries by one warp: one entry per lane. With at most 4 rows no expert reaches 8
// entries, so each expert is one group.
__device__ __forceinline__ void plan_few(const int32_t* ids, int E, int K, const ResidentPlanArgs& a,
                                         int lane) {
  const bool valid = lane < E;
  int id = -1, slot = -1;
  if (valid) {
    id = ids[lane];
    slot = id >= 0 && id < a.n_experts ? a.slot_of[id] : -1;
  }
  if (__ballot_sync(0xffffffffu, valid && slot < 0)) {
    if (lane == 0) plan_missed(a);
    return;
  }
  const unsigned same = same_id_lanes(id, valid);
  const int leader = valid ? __ffs(same) - 1 : 32;
  const unsigned leaders = __ballot_sync(0xffffffffu, valid && leader == lane);
  int first = 0;  // entries whose leader is below this lane's leader
  for (int j = 0; j < 32; ++j) {
    const int lj = __shfl_sync(0xffffffffu, leader, j);
    first += j < E && lj < leader;
  }
  const ResidentPlanLayout L{a.cap};
  if (valid) {
    const int pos = first + __popc(same & ((1u << lane) - 1u));
    a.plan[L.entry_index() + pos] = lane;
    a.plan[L.entry_row() + pos] = lane / K;
    if (leader == lane) {
      const int g = __popc(leaders & ((1u << lane) - 1u));
      reinterpret_cast<uint64_t*>(a.plan + L.group_weights())[g] = weight_address(a, id);
      a.plan[L.group_start() + g] = first;
    }
  }
  if (lane == 0) {
    const int n = __popc(leaders);
    a.plan[L.group_start() + n] = E;
    a.plan[L.entry_total()] = E;
    a.plan[0] = n;
    a.plan[1] = E;
    a.plan[2] = 0;
  }
}

template <int V, int K, bool NORM>
__global__ void __launch_bounds__(256) route(const float* logits, int32_t* ids, float* weights) {
  grid_dependency_wait();
  if (threadIdx.y != 0) return;
  route_row<V, K, NORM>(logits, ids, weights, static_cast<int>(blockIdx.x), static_cast<int>(threadIdx.x));
  launch_dependents();
}

template <int V, int K, bool NORM>
__global__ void __launch_bounds__(32)
    route_plan1(const float* logits, int32_t* ids, float* weights, ResidentPlanArgs args) {
  grid_dependency_wait();
  launch_dependents();
  route_row<V, K, NORM>(logits, ids, weights, 0, static_cast<int>(threadIdx.x));
  __syncwarp();
  plan_one_row<K>(ids, args, static_cast<int>(threadIdx.x));
}

template <int V, int K, bool NORM>
__global__ void __launch_bounds__(1024)
    route_plan_few(const float* logits, int32_t* ids, float* weights, int32_t rows, ResidentPlanArgs args) {
  grid_dependency_wait();
  launch_dependents();
  route_row<V, K, NORM>(logits, ids, weights, static_cast<int>(threadIdx.y), static_cast<int>(threadIdx.x));
  __syncthreads();
  if (threadIdx.y == 0) plan_few(ids, rows * K, K, args, static_cast<int>(threadIdx.x));
}

template <int V, int K, bool NORM>
__global__ void __launch_bounds__(1024)
    route_plan(const float* logits, int32_t* ids, float* weights, int32_t rows, ResidentPlanArgs args) {
  grid_dependency_wait();
  for (int r = static_cast<int>(threadIdx.y); r < rows; r += 32)
    route_row<V, K, NORM>(logits, ids, weights, r, static_cast<int>(threadIdx.x));
  __syncthreads();
  resident_plan_block(ids, rows * K, K, args);
  launch_dependents();
}


__device__ __forceinline__ bool tabs_hold(const ResidentTabs& tabs, int id) {
  for (int j = 0; j < tabs.n_tables && j < 4; ++j)
    if (tabs.tables[j][id] >= 0) return true;
  return false;
}

__global__ void __launch_bounds__(32) route_prior(const float* logits, ResidentTabs tabs, float mult,
                                                  int32_t* ids, float* weights, RouteStats* stats) {
  constexpr int V = 16, K = 10;
  grid_dependency_wait();
  const int lane = static_cast<int>(threadIdx.x), row = static_cast<int>(blockIdx.x);
  float p[V], score[V];
  row_softmax<V>(logits + static_cast<int64_t>(row) * 512, p, lane);
  for (int j = 0; j < V; ++j) score[j] = tabs_hold(tabs, lane + 32 * j) ? mult * p[j] : p[j];
  float sum;
  int32_t* row_ids = ids + static_cast<int64_t>(row) * K;
  const float mine = select_picks<V, K>(score, p, lane, row_ids, sum);
  __syncwarp();
  const bool held = lane < K && tabs_hold(tabs, row_ids[lane]);
  if (lane < K) weights[static_cast<int64_t>(row) * K + lane] = mine * fast_rcp(fmaxf(sum, 6.103515625e-05f));
  if (stats) {
    // The plain top-10 threshold: the value the 10th pass over the plain probabilities takes.
    float q[V];
    for (int j = 0; j < V; ++j) q[j] = p[j];
    float T = 0.0f;
    for (int i = 0; i < K; ++i) {
      float lm = q[0];
      for (int j = 1; j < V; ++j) lm = fmaxf(lm, q[j]);
      float wm = lm;
      for (int d = 16; d > 0; d >>= 1) wm = fmaxf(wm, __shfl_xor_sync(0xffffffffu, wm, d));
      const unsigned holders = __ballot_sync(0xffffffffu, lm == wm);
      if (lane == __ffs(static_cast<int>(holders)) - 1) {
        bool done = false;
        for (int j = 0; j < V; ++j)
          if (!done && q[j] == wm) {
            q[j] = -INFINITY;
            done = true;
          }
      }
      T = wm;
    }
    const unsigned changed = __ballot_sync(0xffffffffu, lane < K && mine < T);
    const unsigned not_held = __ballot_sync(0xffffffffu, lane < K && !held);
    if (lane == 0) {
      atomicAdd(&stats->prior_picks, 10ull);
      atomicAdd(&stats->prior_changed, static_cast<unsigned long long>(__popc(changed)));
      atomicAdd(&stats->prior_not_held, static_cast<unsigned long long>(__popc(not_held)));
    }
  }
  launch_dependents();
}

__global__ void __launch_bounds__(128)
    route_tail_skip_kernel(int32_t* ids, float* weights, ResidentTabs tabs, int32_t entries, int32_t k,
                           int32_t R, int32_t n_expert, RouteStats* stats) {
  __shared__ int32_t s_ids[128];
  __shared__ float s_w[128];
  __shared__ int32_t s_tail[128];
  const int t = static_cast<int>(threadIdx.x);
  const bool live = t < entries;
  const int id = live ? ids[t] : -1;
  const float w = live ? weights[t] : 0.0f;
  if (live) {
    s_ids[t] = id;
    s_w[t] = w;
  }
  __syncthreads();
  if (live) {
    int rank = 0;
    for (int j = t - t % k; j < t - t % k + k; ++j) rank += s_w[j] > w || (s_w[j] == w && j < t);
    s_tail[t] = rank >= R;
  }
  const bool missing = live && id >= 0 && id < n_expert && !tabs_hold(tabs, id);
  __syncthreads();
  bool drop = missing;
  for (int j = 0; j < entries && drop; ++j)
    if (s_ids[j] == id && !s_tail[j]) drop = false;
  const int n_missing = __syncthreads_count(missing);
  const int n_dropped = __syncthreads_count(drop);
  if (drop) {
    ids[t] = -1;
    weights[t] = 0.0f;
  }
  if (t == 0 && stats) {
    atomicAdd(&stats->tail_entries, static_cast<unsigned long long>(entries));
    atomicAdd(&stats->tail_missing, static_cast<unsigned long long>(n_missing));
    atomicAdd(&stats->tail_dropped, static_cast<unsigned long long>(n_dropped));
  }
}
}  // namespace

template <int V, int K, bool NORM>
void route_one(const float* logits, int32_t* ids, float* weights, cudaStream_t stream) {
  LaunchShape shape;
  shape.grid = dim3(1);
  shape.block = dim3(32, 8);
  shape.stream = stream;
  launch(shape, route<V, K, NORM>, logits, ids, weights);
}

template <int V, int K, bool NORM>
void route_rows(const float* logits, int32_t* ids, float* weights, int32_t rows, cudaStream_t stream) {
  launch_dependent(dim3(static_cast<unsigned>(rows)), dim3(32, 8), 0, stream, route<V, K, NORM>, logits, ids,
                   weights);
}

template <int V, int K, bool NORM>
void route_planned(const float* logits, int32_t* ids, float* weights, int32_t rows,
                   const ResidentPlanArgs& args, cudaStream_t stream) {
  const int64_t entries = static_cast<int64_t>(rows) * K;
  if (rows == 1)
    launch_dependent(dim3(1), dim3(32), 0, stream, route_plan1<V, K, NORM>, logits, ids, weights, args);
  else if (entries <= 32)
    launch_dependent(dim3(1), dim3(32, static_cast<unsigned>(rows)), 0, stream, route_plan_few<V, K, NORM>, logits,
                     ids, weights, rows, args);
  else
    launch_dependent(dim3(1), dim3(32, 32), 0, stream, route_plan<V, K, NORM>, logits, ids, weights, rows, args);
}

TREVIK_ROUTER_INSTANCES

void prior(const float* logits, ResidentTabs tabs, float mult, int32_t* ids, float* weights, int32_t rows,
           RouteStats* stats, cudaStream_t stream) {
  launch_dependent(dim3(static_cast<unsigned>(rows)), dim3(32), 0, stream, route_prior, logits, tabs, mult,
                   ids, weights, stats);
}

cudaError_t tail_skip(int32_t* ids, float* weights, ResidentTabs tabs, int32_t entries, int32_t k, int32_t R,
                      int32_t n_expert, RouteStats* stats, cudaStream_t stream) {
  LaunchShape shape;
  shape.grid = dim3(1);
  shape.block = dim3(128);
  shape.stream = stream;
  return launch(shape, route_tail_skip_kernel, ids, weights, tabs, entries, k, R, n_expert, stats);
}

}  // namespace trevik::kernels::router_build
