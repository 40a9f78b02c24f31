// The routing plan (single-row and multi-row kernels), the warming kernels and the heat fold.
#include <stdexcept>

#include "models/inkling2/kernels/attn.h"
#include "models/inkling2/kernels/route.h"
#include "trevik/kernels/async_copy.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"

namespace trevik::models::inkling2 {
namespace {

struct PlanOut {
  int32_t* ids_out;
  float* weights_out;
  const uint64_t* slot_words;
  uint64_t* group_words;
  int32_t* group_offsets;
  int32_t* group_count;
  int32_t* pair_index;
  int32_t* pair_row;
  uint32_t* heat;
  uint64_t* read_ahead;
  int32_t* read_ahead_count;
};

// Score (NaN: -inf) and weight value (NaN: 0) of a logit.
__device__ __forceinline__ void score_of(float logit, float bias, float& score, float& value) {
  const float s = 1.0f / (1.0f + expf(-logit));
  score = s + bias;
  if (score != score) score = -INFINITY;
  value = s != s ? 0.0f : s;
}
// a ranks before b: higher score, then lower id.
__device__ __forceinline__ bool before(float sa, int ea, float sb, int eb) {
  return sa > sb || (sa == sb && ea < eb);
}

// The grouped plan from the pair experts in `pe` (n pairs, k per row), by the whole block.
__device__ void build_plan(const PlanOut& o, const int* pe, int n, int k, const uint64_t* slots, int* count,
                           int* next, int* chunk_e) {
  for (int e = threadIdx.x; e < kExperts; e += blockDim.x) count[e] = 0;
  __syncthreads();
  for (int i = threadIdx.x; i < n; i += blockDim.x)
    if (slots[pe[i]] != 0) atomicAdd(&count[pe[i]], 1);
  __syncthreads();
  if (threadIdx.x == 0) {
    int g = 0, f = 0;
    for (int e = 0; e < kExperts; ++e) {
      next[e] = f;
      if (count[e] > 0) {
        o.group_words[g] = slots[e];
        o.group_offsets[g] = f;
        if (o.read_ahead && g < 8) o.read_ahead[g] = slots[e];
        ++g;
        f += count[e];
      }
    }
    o.group_offsets[g] = f;
    o.group_offsets[g + 1] = f;
    *o.group_count = g;
    if (o.read_ahead) {
      for (int i = g; i < 8; ++i) o.read_ahead[i] = 0;
      *o.read_ahead_count = g < 8 ? g : 8;
    }
  }
  if (o.heat)
    for (int e = threadIdx.x; e < kExperts; e += blockDim.x)
      if (count[e] > 0) atomicAdd(&o.heat[e], static_cast<unsigned>(count[e]));
  __syncthreads();
  // Pairs in ascending order, chunk by chunk: a pair's place is its expert's next free position
  // plus the number of earlier pairs of the same expert in the chunk.
  for (int base = 0; base < n; base += blockDim.x) {
    const int i = base + threadIdx.x;
    const int e = i < n && slots[pe[i]] != 0 ? pe[i] : -1;
    chunk_e[threadIdx.x] = e;
    __syncthreads();
    int at = -1, later = 0;
    if (e >= 0) {
      int rank = 0;
      for (int j = 0; j < static_cast<int>(blockDim.x); ++j) {
        if (chunk_e[j] != e) continue;
        if (j < static_cast<int>(threadIdx.x))
          ++rank;
        else if (j > static_cast<int>(threadIdx.x))
          ++later;
      }
      at = next[e] + rank;
      o.pair_index[at] = i;
      o.pair_row[at] = i / k;
    }
    __syncthreads();
    if (e >= 0 && later == 0) next[e] = at + 1;  // the chunk's last pair of the expert moves it on
    __syncthreads();
  }
}

__global__ void __launch_bounds__(128)
    router_select_plan_kernel(const float* logits, const float* bias, int k, float scale, PlanOut o) {
  __shared__ float score[kExperts];
  __shared__ float value[kExperts];
  __shared__ uint64_t slots[kExperts];
  __shared__ int pe[16];
  __shared__ int count[kExperts], next[kExperts], chunk_e[kExperts];
  const int t = threadIdx.x;
  slots[t] = o.slot_words[t];
  const float b = bias ? bias[t] : 0.0f;
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  float s, v;
  score_of(logits[t], b, s, v);
  score[t] = s;
  __syncthreads();
  int rank = 0;
  for (int u = 0; u < kExperts; ++u)
    if (before(score[u], u, s, t)) ++rank;
  if (rank < k) {
    o.ids_out[rank] = t;
    value[rank] = v;
    pe[rank] = t;
  }
  __syncthreads();
  if (t == 0) {
    float S = 0.0f;
    for (int j = 0; j < k; ++j) S += value[j];
    for (int j = 0; j < k; ++j) o.weights_out[j] = scale * (value[j] / (S + 1e-20f));
  }
  build_plan(o, pe, k, k, slots, count, next, chunk_e);
}

__global__ void __launch_bounds__(256)
    router_select_plan_multi_kernel(const float* logits, const float* bias, int rows, int k, float scale,
                                    PlanOut o) {
  __shared__ uint64_t slots[kExperts];
  __shared__ float bsh[kExperts];
  __shared__ int pe[kMaxPairs];
  __shared__ int count[kExperts], next[kExperts], chunk_e[256];
  const int warp = threadIdx.x / 32, lane = threadIdx.x % 32;
  for (int e = threadIdx.x; e < kExperts; e += blockDim.x) {
    slots[e] = o.slot_words[e];
    bsh[e] = bias ? bias[e] : 0.0f;
  }
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  __syncthreads();
  for (int r = warp; r < rows; r += 8) {
    float sc[4], val[4];
    bool taken[4] = {false, false, false, false};
    for (int q = 0; q < 4; ++q)
      score_of(logits[r * kExperts + lane + 32 * q], bsh[lane + 32 * q], sc[q], val[q]);
    int mine_e = -1;
    float mine_v = 0.0f;
    for (int j = 0; j < k; ++j) {
      float bs = -INFINITY;
      int be = 1 << 30, bq = -1;
      for (int q = 0; q < 4; ++q)
        if (!taken[q] && (bq < 0 || before(sc[q], lane + 32 * q, bs, be))) {
          bs = sc[q];
          be = lane + 32 * q;
          bq = q;
        }
      float ws = bs;
      int we = be;
      for (int off = 16; off >= 1; off /= 2) {
        const float os = __shfl_xor_sync(0xffffffffu, ws, off);
        const int oe = __shfl_xor_sync(0xffffffffu, we, off);
        if (before(os, oe, ws, we)) {
          ws = os;
          we = oe;
        }
      }
      float wv = 0.0f;
      if (we == be && bq >= 0) {
        taken[bq] = true;
        wv = val[bq];
      }
      wv = __shfl_sync(0xffffffffu, wv, we % 32);
      if (lane == j) {
        mine_e = we;
        mine_v = wv;
      }
    }
    float S = 0.0f;
    for (int j = 0; j < k; ++j) S += __shfl_sync(0xffffffffu, mine_v, j);
    if (lane < k) {
      o.ids_out[r * k + lane] = mine_e;
      o.weights_out[r * k + lane] = scale * (mine_v / (S + 1e-20f));
      pe[r * k + lane] = mine_e;
    }
  }
  __syncthreads();
  build_plan(o, pe, rows * k, k, slots, count, next, chunk_e);
}

// ---- warming -----------------------------------------------------------------------------------

__device__ __forceinline__ uint32_t fold(uint4 v) {
  return v.x ^ v.y ^ v.z ^ v.w;
}

__global__ void __launch_bounds__(32)
    expert_read_ahead_kernel(const uint64_t* addresses, const int32_t* count, uint64_t bytes) {
  if (threadIdx.x != 0) return;
  const int n = *count;
  if (n <= 0) return;
  const uint64_t total = static_cast<uint64_t>(n) * bytes;
  constexpr uint64_t kChunk = 131072, kRequest = 32768;
  uint32_t keep = 0;
  for (uint64_t c = static_cast<uint64_t>(blockIdx.x) * kChunk; c < total; c += gridDim.x * kChunk) {
    const uint64_t end = min(c + kChunk, total);
    for (uint64_t pos = c; pos < end;) {
      const uint64_t e = pos / bytes, off = pos % bytes;
      const uint64_t len = min(min(end - pos, bytes - off), kRequest);
      kernels::prefetch_l2_bulk(reinterpret_cast<const void*>(addresses[e] + off),
                                static_cast<unsigned>(len));
      pos += len;
    }
    const uint64_t last = end - 16, e = last / bytes;
    keep ^= fold(__ldcg(reinterpret_cast<const uint4*>(addresses[e] + last % bytes)));
  }
  (void)keep;
}

__global__ void __launch_bounds__(256)
    expert_prefetch_kernel(const int32_t* ids, int n, const uint64_t* slots, uint64_t bytes, uint32_t* sink) {
  __shared__ uint64_t list[16];
  __shared__ int count;
  if (threadIdx.x == 0) {
    int m = 0;
    for (int i = 0; i < n; ++i) {
      const int e = ids[i];
      bool seen = e < 0 || e >= kExperts;
      for (int j = 0; j < i && !seen; ++j) seen = ids[j] == e;
      if (seen || slots[e] == 0) continue;
      list[m++] = slots[e];
    }
    count = m;
  }
  __syncthreads();
  const uint64_t per = bytes / 16, units = per * count;
  uint32_t keep = 0;
  const uint64_t stride = static_cast<uint64_t>(gridDim.x) * blockDim.x;
  for (uint64_t u = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x; u < units; u += 4 * stride)
    for (int q = 0; q < 4; ++q) {
      const uint64_t v = u + q * stride;
      if (v < units) keep ^= fold(__ldcg(reinterpret_cast<const uint4*>(list[v / per]) + v % per));
    }
  if (keep == kKeepAlive) *sink = kKeepAlive;
}

__global__ void __launch_bounds__(256) l2_fill_kernel(const uint4* range, uint64_t units, uint32_t* sink) {
  uint32_t keep = 0;
  for (uint64_t u = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x; u < units;
       u += static_cast<uint64_t>(gridDim.x) * blockDim.x)
    keep ^= fold(__ldcg(range + u));
  if (keep == kKeepAlive) atomicExch(sink, kKeepAlive);
}

__global__ void __launch_bounds__(64)
    heat_fold_kernel(const int32_t* ids, const int32_t* visit_layers, int stride, int rows, int k,
                     int experts, uint32_t* counters) {
  const int b = blockIdx.x, layer = visit_layers[b];
  const int32_t* v = ids + static_cast<int64_t>(b) * stride * k;
  for (int i = threadIdx.x; i < rows * k; i += 64) {
    const int e = v[i];
    if (e >= 0 && e < experts) atomicAdd(&counters[static_cast<int64_t>(layer) * experts + e], 1u);
  }
}

kernels::LaunchShape shape_of(dim3 grid, dim3 block, cudaStream_t stream) {
  kernels::LaunchShape s;
  s.grid = grid;
  s.block = block;
  s.stream = stream;
  return s;
}

}  // namespace

void router_select_plan(const float* logits, const float* bias, int rows, int k, int experts, float scale,
                        int32_t* ids_out, float* weights_out, const uint64_t* slot_words,
                        uint64_t* group_words, int32_t* group_offsets, int32_t* group_count,
                        int32_t* pair_index, int32_t* pair_row, cudaStream_t stream, uint32_t* heat,
                        uint64_t* read_ahead, int32_t* read_ahead_count) {
  if (rows <= 0) return;
  if (experts != kExperts || k < 1 || k > 16 || static_cast<int64_t>(rows) * k > kMaxPairs)
    throw std::runtime_error("inkling2 router_select_plan: unsupported geometry");
  if (read_ahead && !read_ahead_count)
    throw std::runtime_error("inkling2 router_select_plan: read-ahead count");
  const PlanOut o{ids_out,    weights_out, slot_words, group_words, group_offsets,   group_count,
                  pair_index, pair_row,    heat,       read_ahead,  read_ahead_count};
  if (rows == 1)
    kernels::launch_dependent(dim3(1), dim3(128), 0, stream, router_select_plan_kernel, logits, bias, k,
                              scale, o);
  else
    kernels::launch_dependent(dim3(1), dim3(256), 0, stream, router_select_plan_multi_kernel, logits, bias,
                              rows, k, scale, o);
  check_launch("router_select_plan");
}

void expert_read_ahead(const uint64_t* addresses, const int32_t* count, uint64_t bytes, cudaStream_t stream) {
  if (bytes == 0 || bytes % 16 != 0) throw std::runtime_error("inkling2 expert_read_ahead: bytes");
  kernels::launch(shape_of(dim3(32), dim3(32), stream), expert_read_ahead_kernel, addresses, count, bytes);
  check_launch("expert_read_ahead");
}

void expert_prefetch(const int32_t* ids, int n, const uint64_t* slot_words, uint64_t bytes, uint32_t* sink,
                     cudaStream_t stream) {
  if (n <= 0) return;
  if (n > 16 || bytes == 0 || bytes % 16 != 0)
    throw std::runtime_error("inkling2 expert_prefetch: experts or bytes");
  kernels::launch(shape_of(dim3(170), dim3(256), stream), expert_prefetch_kernel, ids, n, slot_words, bytes,
                  sink);
  check_launch("expert_prefetch");
}

void l2_fill(const void* range, uint64_t bytes, int blocks, uint32_t* sink, cudaStream_t stream) {
  if (bytes == 0 || bytes % 16 != 0 || blocks <= 0)
    throw std::runtime_error("inkling2 l2_fill: bytes or blocks");
  kernels::launch(shape_of(dim3(blocks), dim3(256), stream), l2_fill_kernel, static_cast<const uint4*>(range),
                  bytes / 16, sink);
  check_launch("l2_fill");
}

void heat_fold(const int32_t* ids, const int32_t* visit_layers, int visits, int stride, int rows, int k,
               int experts, uint32_t* counters, cudaStream_t stream) {
  if (visits <= 0 || rows <= 0) return;
  kernels::launch(shape_of(dim3(visits), dim3(64), stream), heat_fold_kernel, ids, visit_layers, stride, rows,
                  k, experts, counters);
  check_launch("heat_fold");
}

}  // namespace trevik::models::inkling2
