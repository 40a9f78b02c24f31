// Draft paths and trees from candidate lists, speculative verification of a tree and the
// compaction of the accepted path.
#include <trevik/kernels/launch.h>
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/pdl.h>
#include <trevik/kernels/shared_memory.h>

#include <cstdlib>

#include "kernels/draft_tree/draft_tree.h"
#include "platform/log.h"

namespace trevik::kernels {

namespace {

constexpr int kVerifyThreads = 256;
constexpr int kCompactThreads = 256;

// The counter hash of the drafters: ten rounds over (counter, seed, stream word).
__device__ inline float tree_uniform(uint64_t c, uint64_t seed, uint32_t w) {
  uint32_t x0 = static_cast<uint32_t>(c), x1 = static_cast<uint32_t>(c >> 32);
  uint32_t x2 = static_cast<uint32_t>(seed), x3 = static_cast<uint32_t>(seed >> 32);
  for (uint32_t r = 0; r < 10; ++r) {
    const uint64_t p0 = 0x9E3779B9ull * x0, p1 = 0xBB67AE85ull * x2;
    x0 = static_cast<uint32_t>(p1 >> 32) ^ x1 ^ r;
    x1 = static_cast<uint32_t>(p1);
    x2 = static_cast<uint32_t>(p0 >> 32) ^ x3 ^ w;
    x3 = static_cast<uint32_t>(p0);
  }
  return static_cast<float>(x0 >> 8) * 5.9604644775390625e-08f;
}

__device__ inline float bf16_value(__nv_bfloat16 b) {
  return __uint_as_float(static_cast<uint32_t>(*reinterpret_cast<const uint16_t*>(&b)) << 16);
}

__device__ inline int cand_tok(const float* row, int j) {
  return __float_as_int(row[2 * j + 2]);
}
__device__ inline float cand_score(const float* row, int j) {
  return row[2 * j + 3];
}
__device__ inline bool finite_value(float x) {
  return fabsf(x) < INFINITY;
}

// pair(s, from, to) by one warp: lane l sums r = l, l + 32, ... of (U x h) fused with V, then a
// butterfly; every lane gets the sum. `uh` (when set) holds the products U x h of `from`.
__device__ inline float warp_pair(const __nv_bfloat16* u, const __nv_bfloat16* v, const float* h_row,
                                  const float* uh, int rank, int from, int to) {
  const int lane = threadIdx.x & 31;
  float acc = 0.0f;
  for (int r = lane; r < rank; r += 32) {
    const float p = uh ? uh[r] : __fmul_rn(bf16_value(u[static_cast<int64_t>(from) * rank + r]), h_row[r]);
    acc = __fmaf_rn(p, bf16_value(v[static_cast<int64_t>(to) * rank + r]), acc);
  }
  for (int o = 16; o > 0; o >>= 1) acc = __fadd_rn(acc, __shfl_xor_sync(0xffffffffu, acc, o));
  return acc;
}

__device__ inline float step_score(const float* a, const float* b, int s, float score, float pair) {
  return __fmaf_rn(a ? a[s] : 1.0f, score, __fmul_rn(b ? b[s] : 1.0f, pair));
}

// One position of the walk, by one thread: scores, the pick, the outputs. pairs[j] holds the
// pair terms (null: none). Returns the chosen index (-1 when no candidate is valid).
__device__ int walk_step(const float* row, int k, int s, int prev_tok, const float* pairs, const float* a,
                         const float* b, const CandidateDraw& d, int32_t* path_ids, float* path_conf,
                         float* sc) {
  int best = -1;
  for (int j = 0; j < k; ++j) {
    const int t = cand_tok(row, j);
    sc[j] =
        t < 0 ? -INFINITY : step_score(a, b, s, cand_score(row, j), prev_tok >= 0 && pairs ? pairs[j] : 0.0f);
    if (finite_value(sc[j]) && (best < 0 || sc[j] > sc[best])) best = j;
    if (d.ids_out) d.ids_out[static_cast<int64_t>(s) * k + j] = t;
  }
  float* probs = d.probs_out ? d.probs_out + static_cast<int64_t>(s) * k : nullptr;
  if (best < 0) {
    path_ids[s] = 0;
    path_conf[s] = 0.0f;
    if (probs)
      for (int j = 0; j < k; ++j) probs[j] = 0.0f;
    return -1;
  }
  const float m = sc[best];
  float sum = 0.0f;
  for (int j = 0; j < k; ++j)
    if (cand_tok(row, j) >= 0 && sc[j] > -INFINITY) sum = __fadd_rn(sum, expf(__fsub_rn(sc[j], m)));
  path_conf[s] = __fdiv_rn(1.0f, sum);
  int chosen = best;
  if (d.temperature <= 0.0f) {
    if (probs)
      for (int j = 0; j < k; ++j) probs[j] = j == best ? 1.0f : 0.0f;
  } else {
    float total = 0.0f;
    for (int j = 0; j < k; ++j) {
      const float w = cand_tok(row, j) < 0 || !(sc[j] > -INFINITY) ? 0.0f
                      : sc[j] == m                                 ? 1.0f
                                   : expf(__fdiv_rn(__fsub_rn(sc[j], m), d.temperature));
      sc[kMaxCandidates + j] = w;
      total = __fadd_rn(total, w);
    }
    if (probs)
      for (int j = 0; j < k; ++j) probs[j] = __fdiv_rn(sc[kMaxCandidates + j], total);
    const float threshold = __fmul_rn(total, tree_uniform(d.offset + static_cast<uint64_t>(s), d.seed, 1));
    float run = 0.0f;
    for (int j = 0; j < k; ++j) {
      const float w = sc[kMaxCandidates + j];
      if (!(w > 0.0f)) continue;
      run = __fadd_rn(run, w);
      if (run > threshold) {
        chosen = j;
        break;
      }
    }
  }
  path_ids[s] = cand_tok(row, chosen);
  return chosen;
}

__global__ void candidate_pairs_kernel(const float* cand, int stride, int k, const float* h,
                                       const __nv_bfloat16* u, const __nv_bfloat16* v, int rank,
                                       const int32_t* root, float* scratch) {
  grid_dependency_wait();
  const int i = blockIdx.x, s = blockIdx.y;
  if (s == 0 && i != 0) return;
  const int from = s == 0 ? *root : cand_tok(cand + static_cast<int64_t>(s - 1) * stride, i);
  if (from < 0) return;
  const float* row = cand + static_cast<int64_t>(s) * stride;
  const int warps = blockDim.x / 32;
  for (int j = threadIdx.x / 32; j < k; j += warps) {
    const int to = cand_tok(row, j);
    if (to < 0) continue;
    const float p = warp_pair(u, v, h + static_cast<int64_t>(s) * rank, nullptr, rank, from, to);
    if ((threadIdx.x & 31) == 0) scratch[(static_cast<int64_t>(s) * k + i) * k + j] = p;
  }
}

__global__ void candidate_walk_kernel(const float* cand, int stride, int k, const int32_t* root, int steps,
                                      int32_t* path_ids, float* path_conf, CandidateDraw d, const float* a,
                                      const float* b, const float* scratch) {
  grid_dependency_wait();
  __shared__ float sc[2 * kMaxCandidates];
  if (threadIdx.x != 0) return;
  int prev_tok = *root, prev_index = 0;
  for (int s = 0; s < steps; ++s) {
    const float* pairs = scratch + (static_cast<int64_t>(s) * k + prev_index) * k;
    const float* row = cand + static_cast<int64_t>(s) * stride;
    const int c = walk_step(row, k, s, prev_tok, pairs, a, b, d, path_ids, path_conf, sc);
    prev_tok = c < 0 ? -1 : cand_tok(row, c);
    prev_index = c > 0 ? c : 0;
  }
}

// One path per block (slot), the pair terms of the previous token computed by the block's warps.
__global__ void candidate_path_kernel(const float* cand, int stride, int k, const float* h,
                                      const __nv_bfloat16* u, const __nv_bfloat16* v, int rank,
                                      const int32_t* root, int steps, int32_t* path_ids, float* path_conf,
                                      CandidateDraw d, const float* a, const float* b, int64_t cand_slot,
                                      int64_t h_slot, int64_t root_slot, int64_t out_slot) {
  __shared__ float sc[2 * kMaxCandidates];
  __shared__ float pairs[kMaxCandidates];
  __shared__ int prev;
  const int slot = blockIdx.x;
  cand += slot * cand_slot;
  h += slot * h_slot;
  path_ids += slot * out_slot;
  path_conf += slot * out_slot;
  if (threadIdx.x == 0) prev = root[slot * root_slot];
  __syncthreads();
  const int warps = blockDim.x / 32;
  for (int s = 0; s < steps; ++s) {
    const float* row = cand + static_cast<int64_t>(s) * stride;
    const int from = prev;
    if (from >= 0)
      for (int j = threadIdx.x / 32; j < k; j += warps) {
        const int to = cand_tok(row, j);
        const float p =
            to < 0 ? 0.0f : warp_pair(u, v, h + static_cast<int64_t>(s) * rank, nullptr, rank, from, to);
        if ((threadIdx.x & 31) == 0) pairs[j] = p;
      }
    __syncthreads();
    if (threadIdx.x == 0) {
      const int c = walk_step(row, k, s, from, pairs, a, b, d, path_ids, path_conf, sc);
      prev = c < 0 ? -1 : cand_tok(row, c);
    }
    __syncthreads();
  }
}

__global__ void candidate_tree_kernel(const float* cand, int stride, int top, const float* h,
                                      const __nv_bfloat16* u, const __nv_bfloat16* v, int rank,
                                      const int32_t* root, int steps, int n_nodes, DraftTree* tree,
                                      const float* a, const float* b) {
  __shared__ int node_tok[kTreeNodes], parent[kTreeNodes], depth[kTreeNodes];
  __shared__ float score[kTreeNodes], edge[kTreeNodes];
  __shared__ int pool_tok[kTreeNodes * kMaxCandidates];
  __shared__ float pool_score[kTreeNodes * kMaxCandidates];
  __shared__ unsigned char pool_on[kTreeNodes * kMaxCandidates];
  __shared__ float pairs[kMaxCandidates];
  __shared__ int placeholder;
  float* uh = dynamic_smem<float>();
  const int warps = blockDim.x / 32;
  for (int i = threadIdx.x; i < kTreeNodes * kMaxCandidates; i += blockDim.x) pool_on[i] = 0;
  if (threadIdx.x == 0) {
    node_tok[0] = *root;
    parent[0] = -1;
    depth[0] = 0;
    score[0] = 0.0f;
    edge[0] = 1.0f;
    placeholder = 0;
  }
  __syncthreads();
  const bool grow = steps >= 1 && n_nodes >= 2;
  for (int i = 0; grow && i < n_nodes; ++i) {
    if (i > 0) {
      // Take the best active slot as node i (or a placeholder when none is left).
      if (threadIdx.x == 0) {
        int best = -1;
        if (!placeholder)
          for (int q = 0; q < kTreeNodes * top; ++q)
            if (pool_on[q] && pool_score[q] > -INFINITY && (best < 0 || pool_score[q] > pool_score[best]))
              best = q;
        if (best < 0) {
          placeholder = 1;
          node_tok[i] = 0;
          parent[i] = 0;
          depth[i] = 1;
          score[i] = -INFINITY;
          edge[i] = 0.0f;
        } else {
          pool_on[best] = 0;
          const int p = best / top;
          node_tok[i] = pool_tok[best];
          parent[i] = p;
          depth[i] = depth[p] + 1;
          score[i] = pool_score[best];
          edge[i] = expf(__fsub_rn(pool_score[best], score[p]));
        }
      }
      __syncthreads();
      if (placeholder) continue;
    }
    // Expand node i.
    const int d = depth[i];
    if (d >= steps) continue;
    const int from = node_tok[i];
    const float* row = cand + static_cast<int64_t>(d) * stride;
    if (from >= 0)
      for (int r = threadIdx.x; r < rank; r += blockDim.x)
        uh[r] = __fmul_rn(bf16_value(u[static_cast<int64_t>(from) * rank + r]),
                          h[static_cast<int64_t>(d) * rank + r]);
    __syncthreads();
    for (int j = threadIdx.x / 32; j < top; j += warps) {
      const int to = cand_tok(row, j);
      const float p = to < 0 || from < 0 ? 0.0f : warp_pair(u, v, nullptr, uh, rank, from, to);
      if ((threadIdx.x & 31) == 0) pairs[j] = p;
    }
    __syncthreads();
    if (threadIdx.x == 0) {
      float m = -INFINITY;
      bool any = false;
      for (int j = 0; j < top; ++j) {
        const int t = cand_tok(row, j);
        pairs[j] = t < 0 ? -INFINITY : step_score(a, b, d, cand_score(row, j), pairs[j]);
        if (t >= 0 && finite_value(pairs[j])) {
          m = any ? fmaxf(m, pairs[j]) : pairs[j];
          any = true;
        }
      }
      float sum = 0.0f;
      for (int j = 0; j < top; ++j)
        if (cand_tok(row, j) >= 0 && finite_value(pairs[j]))
          sum = __fadd_rn(sum, expf(__fsub_rn(pairs[j], m)));
      const float lse = __fadd_rn(m, logf(sum));
      for (int j = 0; j < top; ++j) {
        const int q = i * top + j;
        const bool ok = any && cand_tok(row, j) >= 0 && finite_value(pairs[j]);
        pool_on[q] = ok ? 1 : 0;
        pool_tok[q] = cand_tok(row, j);
        pool_score[q] = ok ? __fsub_rn(__fadd_rn(score[i], pairs[j]), lse) : -INFINITY;
      }
    }
    __syncthreads();
  }
  if (threadIdx.x == 0) {
    const int n = grow ? n_nodes : 1;
    for (int i = 0; i < n; ++i) {
      tree->tok[i] = node_tok[i];
      tree->parent[i] = parent[i];
      tree->depth[i] = depth[i];
      tree->mask[i] = (i == 0 ? 0u : tree->mask[parent[i]]) | (1u << i);
      tree->edge_p[i] = edge[i];
    }
    for (int i = n; i < n_nodes; ++i) {  // n_nodes asked for, but the tree stays the root alone
      tree->tok[i] = 0;
      tree->parent[i] = 0;
      tree->depth[i] = 1;
      tree->mask[i] = 1u | (1u << i);
      tree->edge_p[i] = 0.0f;
    }
    tree->n_nodes = n_nodes;
  }
}

__global__ void tree_verify_kernel(const float* logits, int vocab, int n_nodes, const DraftTree* tree,
                                   const int32_t* node_tok, float temperature, uint64_t seed, uint64_t offset,
                                   TreeVerifyOut* out) {
  __shared__ float part[kVerifyThreads];
  __shared__ int part_id[kVerifyThreads];
  __shared__ float stat[2];
  __shared__ int next;
  const int tid = threadIdx.x;
  const bool greedy = !(temperature > 0.0f);
  int cur = 0;
  for (int step = 0; step < kTreeNodes; ++step) {
    const float* row = logits + static_cast<int64_t>(cur) * vocab;
    // Largest logit (and, greedy, its first index).
    float m = -INFINITY;
    int mi = vocab;
    for (int t = tid; t < vocab; t += kVerifyThreads)
      if (row[t] > m) {
        m = row[t];
        mi = t;
      }
    part[tid] = m;
    part_id[tid] = mi;
    __syncthreads();
    if (tid == 0) {
      for (int t = 1; t < kVerifyThreads; ++t)
        if (part[t] > part[0] || (part[t] == part[0] && part_id[t] < part_id[0])) {
          part[0] = part[t];
          part_id[0] = part_id[t];
        }
      stat[0] = part[0];
      next = part_id[0] < vocab ? part_id[0] : 0;
    }
    __syncthreads();
    const float mx = stat[0];
    const int argmax = next;
    __syncthreads();
    float s = 0.0f;
    if (!greedy)
      for (int t = tid; t < vocab; t += kVerifyThreads)
        s = __fadd_rn(s, expf(__fdiv_rn(__fsub_rn(row[t], mx), temperature)));
    part[tid] = s;
    __syncthreads();
    if (tid == 0) {
      float total = 0.0f;
      for (int t = 0; t < kVerifyThreads; ++t) total = __fadd_rn(total, part[t]);
      stat[1] = __frcp_rn(total);
      out->node[step] = cur;
      next = -1;
      int children = 0, accepted = -1;
      for (int c = cur + 1; c < n_nodes; ++c) {
        if (tree->parent[c] != cur) continue;
        const int n = children++;
        if (accepted >= 0) continue;
        const int tok = tree->tok[c];
        const float q = tree->edge_p[c];
        if (greedy) {
          if (tok == argmax) accepted = c;
          continue;
        }
        if (!(q > 0.0f) || tok < 0 || tok >= vocab) continue;
        const float p = __fmul_rn(expf(__fdiv_rn(__fsub_rn(row[tok], mx), temperature)), stat[1]);
        const float uq = __fmul_rn(tree_uniform(offset + static_cast<uint64_t>(tree->depth[cur]), seed,
                                                static_cast<uint32_t>(n + 2)),
                                   q);
        if (p >= q || uq < p) accepted = c;
      }
      if (children == 0) {
        out->tok[step] = node_tok[cur];
        out->count = step + 1;
        next = -2;  // stop
      } else if (accepted >= 0) {
        out->tok[step] = tree->tok[accepted];
        next = accepted;
      } else if (greedy) {
        out->tok[step] = argmax;
        out->count = step + 1;
        next = -2;
      }
      // next stays -1 when the residual draw decides.
    }
    __syncthreads();
    if (next >= 0) {
      cur = next;
      __syncthreads();
      continue;
    }
    if (next == -2) return;
    // Residual: r_v = max(p_v - q of the children with token v, 0).
    const float inv = stat[1];
    auto residual = [&](int t) {
      float q = 0.0f;
      for (int c = cur + 1; c < n_nodes; ++c)
        if (tree->parent[c] == cur && tree->tok[c] == t) q = __fadd_rn(q, tree->edge_p[c]);
      const float p = __fmul_rn(expf(__fdiv_rn(__fsub_rn(row[t], mx), temperature)), inv);
      return fmaxf(__fsub_rn(p, q), 0.0f);
    };
    float r = 0.0f;
    for (int t = tid; t < vocab; t += kVerifyThreads) r = __fadd_rn(r, residual(t));
    part[tid] = r;
    __syncthreads();
    if (tid == 0) {
      float total = 0.0f;
      for (int t = 0; t < kVerifyThreads; ++t) total = __fadd_rn(total, part[t]);
      int token = -1;
      if (total > 0.0f) {
        const float threshold =
            __fmul_rn(tree_uniform(offset + static_cast<uint64_t>(tree->depth[cur]), seed, 0), total);
        float run = 0.0f;
        for (int t = 0; t < kVerifyThreads && token < 0; ++t) {
          if (!(part[t] > 0.0f)) continue;
          if (__fadd_rn(run, part[t]) < threshold) {
            run = __fadd_rn(run, part[t]);
            continue;
          }
          for (int v = t; v < vocab; v += kVerifyThreads) {
            const float rv = residual(v);
            if (!(rv > 0.0f)) continue;
            run = __fadd_rn(run, rv);
            if (run >= threshold) {
              token = v;
              break;
            }
          }
        }
      }
      out->tok[step] = token >= 0 ? token : node_tok[cur];
      out->count = step + 1;
    }
    return;
  }
}

__global__ void compact_tree_kv_kernel(KvCompactPlan plan, int64_t start, TreePath path) {
  const int e = blockIdx.x;
  const uint64_t base = plan.base[e], stride = plan.stride[e];
  const uint32_t bytes = plan.row_bytes[e];
  const bool words = base % 4 == 0 && stride % 4 == 0 && bytes % 4 == 0;
  for (int i = 1; i < path.len; ++i) {
    const int n = path.node[i];
    if (n != i) {
      const uint64_t src = base + static_cast<uint64_t>(start + n) * stride;
      const uint64_t dst = base + static_cast<uint64_t>(start + i) * stride;
      if (words)
        for (uint32_t w = threadIdx.x; w < bytes / 4; w += blockDim.x)
          reinterpret_cast<uint32_t*>(dst)[w] = reinterpret_cast<const uint32_t*>(src)[w];
      else
        for (uint32_t w = threadIdx.x; w < bytes; w += blockDim.x)
          reinterpret_cast<uint8_t*>(dst)[w] = reinterpret_cast<const uint8_t*>(src)[w];
    }
    __syncthreads();
  }
}

__device__ inline void move_row(float* arr, int64_t width, int64_t from, int64_t to) {
  if (!arr) return;
  for (int64_t w = threadIdx.x; w < width; w += blockDim.x) arr[to * width + w] = arr[from * width + w];
}

__global__ void compact_tree_rec_kernel(float* rows, int width, float* s1, float* s2, float* s3, float* s4,
                                        int n_layers, int layer_nodes, int w1, int w2, const TreePath* path) {
  const int len = path->len;
  if (len < 2) return;
  const int L = blockIdx.x;
  for (int i = 1; i < len && i < kTreeNodes; ++i) {
    const int n = path->node[i];
    if (n != i) {
      if (L < n_layers) {
        const int64_t from = static_cast<int64_t>(L) * layer_nodes + n,
                      to = static_cast<int64_t>(L) * layer_nodes + i;
        move_row(s1, w1, from, to);
        move_row(s2, w1, from, to);
        move_row(s3, w2, from, to);
        move_row(s4, w2, from, to);
      } else {
        move_row(rows, width, n, i);
      }
    }
    __syncthreads();
  }
}

[[noreturn]] void refuse(const char* format, int x, int y) {
  platform::log_error("trevik", format, x, y);
  std::exit(1);
}

void check(const char* name) {
  const cudaError_t e = cudaGetLastError();
  if (e == cudaSuccess) return;
  platform::log_error("trevik", "%s: %s", name, cudaGetErrorString(e));
  std::exit(1);
}

bool rank_ok(int rank) {
  return rank >= 32 && rank <= 1024 && rank % 32 == 0;
}

LaunchShape shape(dim3 grid, int threads, size_t smem, cudaStream_t stream) {
  LaunchShape s;
  s.grid = grid;
  s.block = dim3(static_cast<unsigned>(threads));
  s.smem = smem;
  s.stream = stream;
  return s;
}

}  // namespace

void candidate_path(const float* cand, int stride, int k, const float* h, const __nv_bfloat16* u,
                    const __nv_bfloat16* v, int rank, const int32_t* root, int steps, int32_t* path_ids,
                    float* path_conf, const CandidateDraw* draw, cudaStream_t stream, const float* a,
                    const float* b, float* scratch) {
  if (k < 1 || k > kMaxCandidates || !rank_ok(rank))
    refuse("candidate_path: %d candidates of rank %d", k, rank);
  if (steps <= 0) return;
  const CandidateDraw d = draw ? *draw : CandidateDraw{};
  if (scratch && steps <= 65535) {
    const int threads = (k < 32 ? k : 32) * 32;
    launch_dependent(dim3(static_cast<unsigned>(k), static_cast<unsigned>(steps)),
                     dim3(static_cast<unsigned>(threads)), 0, stream, candidate_pairs_kernel, cand, stride, k,
                     h, u, v, rank, root, scratch);
    check("candidate_path");
    launch_dependent(dim3(1), dim3(32), 0, stream, candidate_walk_kernel, cand, stride, k, root, steps,
                     path_ids, path_conf, d, a, b, static_cast<const float*>(scratch));
  } else {
    launch(shape(dim3(1), rank, 0, stream), candidate_path_kernel, cand, stride, k, h, u, v, rank, root,
           steps, path_ids, path_conf, d, a, b, int64_t{0}, int64_t{0}, int64_t{0}, int64_t{0});
  }
  check("candidate_path");
}

void candidate_path_slots(const float* cand, int stride, int k, const float* h, const __nv_bfloat16* u,
                          const __nv_bfloat16* v, int rank, const int32_t* root, int steps, int32_t* path_ids,
                          float* path_conf, cudaStream_t stream, const float* a, const float* b, int slots,
                          int64_t cand_slot_stride, int64_t h_slot_stride, int64_t root_slot_stride,
                          int64_t out_slot_stride) {
  if (k < 1 || k > kMaxCandidates || !rank_ok(rank))
    refuse("candidate_path_slots: %d candidates of rank %d", k, rank);
  if (steps <= 0 || slots <= 0) return;
  launch(shape(dim3(static_cast<unsigned>(slots)), rank, 0, stream), candidate_path_kernel, cand, stride, k,
         h, u, v, rank, root, steps, path_ids, path_conf, CandidateDraw{}, a, b, cand_slot_stride,
         h_slot_stride, root_slot_stride, out_slot_stride);
  check("candidate_path_slots");
}

void candidate_tree(const float* cand, int stride, int top, const float* h, const __nv_bfloat16* u,
                    const __nv_bfloat16* v, int rank, const int32_t* root, int steps, int n_nodes,
                    DraftTree* tree, cudaStream_t stream, const float* a, const float* b) {
  if (n_nodes < 1 || n_nodes > kTreeNodes || top < 1 || top > kMaxCandidates || !rank_ok(rank)) {
    platform::log_error("trevik", "candidate_tree: invalid n_nodes=%d top=%d rank=%d", n_nodes, top, rank);
    std::exit(1);
  }
  launch(shape(dim3(1), rank, static_cast<size_t>(rank) * 4, stream), candidate_tree_kernel, cand, stride,
         top, h, u, v, rank, root, steps, n_nodes, tree, a, b);
  check("candidate_tree");
}

void tree_verify_sample(const float* logits, int vocab, int n_nodes, const DraftTree* tree,
                        const int32_t* node_tok, float temperature, uint64_t seed, uint64_t offset,
                        TreeVerifyOut* out, cudaStream_t stream) {
  if (n_nodes < 1 || n_nodes > kTreeNodes || vocab < 1) return;
  launch(shape(dim3(1), kVerifyThreads, 0, stream), tree_verify_kernel, logits, vocab, n_nodes, tree,
         node_tok, temperature, seed, offset, out);
  check("tree_verify_sample");
}

void KvCompactPlan::compact_tree_kv(int64_t start, const TreePath& path, cudaStream_t stream) const {
  if (path.len < 2 || count <= 0) return;
  launch(shape(dim3(static_cast<unsigned>(count)), kCompactThreads, 0, stream), compact_tree_kv_kernel, *this,
         start, path);
  check("compact_tree_kv");
}

void compact_tree_rec(float* rows, int width, float* s1, float* s2, float* s3, float* s4, int n_layers,
                      int layer_nodes, int w1, int w2, const TreePath* path, cudaStream_t stream) {
  if (n_layers < 0) return;
  launch(shape(dim3(static_cast<unsigned>(n_layers + 1)), kCompactThreads, 0, stream),
         compact_tree_rec_kernel, rows, width, s1, s2, s3, s4, n_layers, layer_nodes, w1, w2, path);
  check("compact_tree_rec");
}

}  // namespace trevik::kernels
