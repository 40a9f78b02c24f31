// The multi-block sampler kernels: every row is cut into parts of 4096 tokens, each part block
// writes its best candidates to the list scratch, and the row's last block (or the split merge
// kernel) merges them and runs the filter chain; with their launch.
#include <trevik/kernels/launch.h>

#include "kernels/sampler/sampler_device.h"
#include "kernels/sampler/sampler_internal.h"

namespace trevik::kernels {

using namespace sampler_detail;

namespace {

constexpr int kSortSlots = 32;

// One compare-exchange step of a bitonic network over one (logit, id) entry per lane: lanes
// whose bit `stride` is clear keep the earlier entry of the pair when the block of `size` lanes
// they sit in runs forward, the later one otherwise. At size 32 the whole warp runs forward,
// so the warp ends sorted by `before`.
__device__ inline void bitonic_step(float& l, int& id, int lane, int size, int stride) {
  const float ol = __shfl_xor_sync(0xffffffffu, l, stride);
  const int oi = __shfl_xor_sync(0xffffffffu, id, stride);
  const bool forward = (lane & size) == 0, low = (lane & stride) == 0;
  if (before(ol, oi, l, id) == (low == forward)) {
    l = ol;
    id = oi;
  }
}
__device__ inline void warp_bitonic_sort(float& l, int& id, int lane) {
  for (int size = 2; size <= 32; size <<= 1)
    for (int stride = size >> 1; stride > 0; stride >>= 1) bitonic_step(l, id, lane, size, stride);
}

// The exact best k (k <= 32) of one warp's 256 values, in list order, into `list`. Lane l
// holds values l + 32j. The lane maxima are sorted across the warp; a binary search over them
// finds the largest maximum t with at least k finite values >= t (all finite values when the
// warp has fewer than k). Those values, at most 32 unless t is shared by many, are gathered by
// ballot and sorted in registers; more than 32 sort all 256 entries in place in `vals` with
// their positions in `pos`.
__device__ void warp_exact_best(float* vals, uint8_t* pos, int first_id, int vocab, int k, int2* list) {
  const int lane = threadIdx.x & 31;
  float v[8];
  float m = -INFINITY;
  for (int j = 0; j < 8; ++j) {
    v[j] = vals[lane + 32 * j];
    m = fmaxf(m, v[j]);
  }
  float sm = m;
  int sl = lane;
  warp_bitonic_sort(sm, sl, lane);
  const auto count_from = [&](float t) {
    int n = 0;
    for (int j = 0; j < 8; ++j) n += __popc(__ballot_sync(0xffffffffu, v[j] >= t && v[j] > -INFINITY));
    return n;
  };
  const int finite_lanes = __popc(__ballot_sync(0xffffffffu, m > -INFINITY));
  // Smallest i below min(k, finite lanes) whose maximum has k values at or above it.
  int lo = 0, hi = k < finite_lanes ? k : finite_lanes;
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (count_from(__shfl_sync(0xffffffffu, sm, mid)) >= k)
      hi = mid;
    else
      lo = mid + 1;
  }
  const bool found = lo < (k < finite_lanes ? k : finite_lanes);
  const float t = found ? __shfl_sync(0xffffffffu, sm, lo) : -INFINITY;
  const int taken = count_from(t);
  const unsigned below = (1u << lane) - 1u;
  if (taken <= 32) {
    int at = 0;
    for (int j = 0; j < 8; ++j) {
      const bool q = v[j] >= t && v[j] > -INFINITY;
      const unsigned mask = __ballot_sync(0xffffffffu, q);
      if (q) list[at + __popc(mask & below)] = make_int2(first_id + lane + 32 * j, __float_as_int(v[j]));
      at += __popc(mask);
    }
    __syncwarp();
    float l = -INFINITY;
    int id = vocab;
    if (lane < taken) {
      id = list[lane].x;
      l = __int_as_float(list[lane].y);
    }
    __syncwarp();
    warp_bitonic_sort(l, id, lane);
    if (lane < k) list[lane] = make_int2(id, __float_as_int(l));
    __syncwarp();
    return;
  }
  for (int j = 0; j < 8; ++j) pos[lane + 32 * j] = static_cast<uint8_t>(lane + 32 * j);
  __syncwarp();
  for (int size = 2; size <= 256; size <<= 1)
    for (int stride = size >> 1; stride > 0; stride >>= 1) {
      for (int c = lane; c < 128; c += 32) {
        const int a = 2 * c - (c & (stride - 1)), b = a + stride;
        const float la = vals[a], lb = vals[b];
        const int ia = first_id + pos[a], ib = first_id + pos[b];
        if (before(lb, ib, la, ia) == ((a & size) == 0)) {
          vals[a] = lb;
          vals[b] = la;
          const uint8_t pa = pos[a];
          pos[a] = pos[b];
          pos[b] = pa;
        }
      }
      __syncwarp();
    }
  if (lane < k) {
    const float l = vals[lane];
    list[lane] = l > -INFINITY ? make_int2(first_id + pos[lane], __float_as_int(l))
                               : make_int2(vocab, __float_as_int(-INFINITY));
  }
  __syncwarp();
}

// Writes the part's best `k` entries (then padding up to `slots`) to `dst`, by `threads`
// threads of which every warp owns 4096 / warps consecutive tokens of the part. With Exact
// (512 threads, k <= 32) each warp takes its best k by warp_exact_best, else by k rounds of
// warp-wide selection.
template <int kThreads, bool Exact = false>
__device__ void build_part_list(const float* logits, int vocab, const int32_t* history, int hist_len,
                                const SamplerParams& p, int k, int slots, int row, int part, int2* dst) {
  constexpr int kWarps = kThreads / 32;
  constexpr int kShare = kPart / kWarps;
  static_assert(!Exact || kShare == 256, "the exact selection takes 256 tokens a warp");
  __shared__ float vals[kPart];
  __shared__ uint32_t bits[kPart / 32];
  __shared__ int2 warp_list[kWarps][kMaxList];
  const int tid = threadIdx.x, lane = tid & 31, warp = tid >> 5;
  const int base = part * kPart;
  Window w;
  const int len = p.penalty_last_n > 0 ? window_len(p, history, hist_len) : 0;
  if (len > 0) {
    w.tokens = history + static_cast<int64_t>(row) * hist_len + (hist_len - len);
    w.len = len;
    w.bits = bits;
    w.base = base;
    fill_bitmap(bits, kPart / 32, w.tokens, len, base, kPart, vocab, tid, kThreads);
  }
  __syncthreads();
  const float* r = logits + static_cast<int64_t>(row) * vocab;
  for (int i = tid; i < kPart; i += kThreads) {
    const int t = base + i;
    float l = -INFINITY;
    if (t < vocab) {
      l = adjusted_logit(r, t, p, w);
      if (!(l > -INFINITY)) l = -INFINITY;
    }
    vals[i] = l;
  }
  __syncthreads();
  if constexpr (Exact) {
    __shared__ uint8_t pos[kPart];
    warp_exact_best(vals + warp * kShare, pos + warp * kShare, base + warp * kShare, vocab, k,
                    warp_list[warp]);
  } else {
    // Each warp's best k of its share, in list order.
    float prev_l = INFINITY;
    int prev_id = -1;
    for (int j = 0; j < k; ++j) {
      float best = -INFINITY;
      int id = vocab;
      for (int i = warp * kShare + lane; i < (warp + 1) * kShare; i += 32) {
        const float l = vals[i];
        const int t = base + i;
        if (!(l > -INFINITY) || !(l < prev_l || (l == prev_l && t > prev_id))) continue;
        if (l > best) {
          best = l;
          id = t;
        }
      }
      warp_best(best, id);
      if (lane == 0) warp_list[warp][j] = make_int2(id, __float_as_int(best));
      prev_l = best;
      prev_id = id;
    }
  }
  __syncthreads();
  // Merge the warp lists: lane w follows the head of warp w's list.
  if (warp == 0) {
    int head = 0;
    for (int j = 0; j < slots; ++j) {
      float l = -INFINITY;
      int id = vocab;
      if (j < k && lane < kWarps && head < k) {
        id = warp_list[lane][head].x;
        l = __int_as_float(warp_list[lane][head].y);
      }
      float best = l;
      int best_id = id;
      warp_best(best, best_id);
      if (j < k && lane < kWarps && head < k && id == best_id && l == best) ++head;
      if (lane == 0) dst[j] = make_int2(best_id, __float_as_int(best));
    }
  }
}

// Merges the row's parts lists (`slots` entries each, sorted) into its top k and runs the chain.
// Warp 0 of the block (threads 0-31) works.
__device__ void merge_and_finish(const int2* lists, int parts, int slots, int vocab, int k,
                                 const SamplerParams& p, const RowIo& io, int32_t* sel_ids, float* sel_logit,
                                 double* ex, int* order) {
  const int lane = threadIdx.x;
  if (lane >= 32) return;
  int head0 = 0, head1 = 0;  // heads of parts lane and lane + 32
  for (int j = 0; j < k; ++j) {
    float l0 = -INFINITY, l1 = -INFINITY;
    int i0 = vocab, i1 = vocab;
    if (lane < parts && head0 < k) {
      const int2 e = __ldcg(lists + static_cast<int64_t>(lane) * slots + head0);
      i0 = e.x;
      l0 = __int_as_float(e.y);
    }
    if (lane + 32 < parts && head1 < k) {
      const int2 e = __ldcg(lists + static_cast<int64_t>(lane + 32) * slots + head1);
      i1 = e.x;
      l1 = __int_as_float(e.y);
    }
    const bool second = before(l1, i1, l0, i0);
    float best = second ? l1 : l0;
    int best_id = second ? i1 : i0;
    const float mine_l = best;
    const int mine_id = best_id;
    warp_best(best, best_id);
    if (mine_id == best_id && mine_l == best && best_id < vocab) {
      if (second)
        ++head1;
      else
        ++head0;
    }
    if (lane == 0) {
      sel_ids[j] = best_id < vocab ? best_id : 0;
      sel_logit[j] = best_id < vocab ? best : -INFINITY;
    }
  }
  __syncwarp();
  if (lane == 0) run_chain(sel_ids, sel_logit, ex, order, k, p, io);
}

// Counts the block's arrival on the row's counter; true in the row's last block, which puts the
// counter back to zero.
__device__ bool last_of_row(uint32_t* counter, int parts) {
  __shared__ int last;
  __threadfence();
  __syncthreads();
  if (threadIdx.x == 0) {
    const uint32_t before_add = atomicAdd(counter, 1u);
    last = before_add == static_cast<uint32_t>(parts - 1);
    if (last) atomicExch(counter, 0u);
  }
  __syncthreads();
  if (last) __threadfence();
  return last != 0;
}

template <int kThreads, bool Exact = false>
__device__ void multi_block_row(const float* logits, int vocab, const int32_t* history, int hist_len,
                                const SamplerParams& p, int k, int parts, int slots, int2* lists,
                                uint32_t* counters, int32_t* out, const int32_t* prob_tokens, int prob_rows,
                                float* prob_out, int draw_row) {
  __shared__ int32_t sel_ids[kMaxList];
  __shared__ float sel_logit[kMaxList];
  __shared__ double ex[kMaxList];
  __shared__ int order[kMaxList];
  const int part = blockIdx.x, row = blockIdx.y;
  int2* row_lists = lists + static_cast<int64_t>(row) * parts * slots;
  build_part_list<kThreads, Exact>(logits, vocab, history, hist_len, p, k, slots, row, part,
                                   row_lists + static_cast<int64_t>(part) * slots);
  if (!last_of_row(counters + row, parts)) return;
  const RowIo io = row_io(draw_row, row, out, prob_tokens, prob_rows, prob_out);
  merge_and_finish(row_lists, parts, slots, vocab, k, p, io, sel_ids, sel_logit, ex, order);
}

__global__ void sampler_sort_kernel(const float* logits, int vocab, const int32_t* history, int hist_len,
                                    SamplerParams p, int k, int parts, int2* lists, uint32_t* counters,
                                    int32_t* out, const int32_t* prob_tokens, int prob_rows, float* prob_out,
                                    const SamplerParams* per_row) {
  int draw_row = blockIdx.y;
  if (per_row) {
    p = per_row[blockIdx.y];
    if (row_greedy(p)) return;
    k = list_k(p, vocab);
    draw_row = 0;
  }
  if (k > kSortSlots) __trap();
  multi_block_row<512, true>(logits, vocab, history, hist_len, p, k, parts, kSortSlots, lists, counters, out,
                             prob_tokens, prob_rows, prob_out, draw_row);
}

template <int kTokens, int kWarps>
__global__ void sampler_fused_kernel(const float* logits, int vocab, const int32_t* history, int hist_len,
                                     SamplerParams p, int k, int parts, int2* lists, uint32_t* counters,
                                     int32_t* out, const int32_t* prob_tokens, int prob_rows,
                                     float* prob_out) {
  static_assert(kTokens * kWarps * 32 == kPart, "one pass covers a part");
  if (k > kMaxList) __trap();
  multi_block_row<kWarps * 32>(logits, vocab, history, hist_len, p, k, parts, k, lists, counters, out,
                               prob_tokens, prob_rows, prob_out, blockIdx.y);
}

__global__ void sampler_split_part_kernel(const float* logits, int vocab, const int32_t* history,
                                          int hist_len, SamplerParams p, int k, int parts, int2* lists) {
  if (k > kMaxList) __trap();
  const int part = blockIdx.x, row = blockIdx.y;
  build_part_list<128>(logits, vocab, history, hist_len, p, k, k, row, part,
                       lists + (static_cast<int64_t>(row) * parts + part) * k);
}

__global__ void sampler_split_merge_kernel(const int2* lists, int parts, int vocab, SamplerParams p, int k,
                                           int32_t* out, const int32_t* prob_tokens, int prob_rows,
                                           float* prob_out) {
  __shared__ int32_t sel_ids[kMaxList];
  __shared__ float sel_logit[kMaxList];
  __shared__ double ex[kMaxList];
  __shared__ int order[kMaxList];
  const int row = blockIdx.x;
  const RowIo io = row_io(row, row, out, prob_tokens, prob_rows, prob_out);
  merge_and_finish(lists + static_cast<int64_t>(row) * parts * k, parts, k, vocab, k, p, io, sel_ids,
                   sel_logit, ex, order);
}

}  // namespace

namespace sampler_detail {

void launch_multi_block(int variant, const float* logits, int rows, int vocab, const int32_t* history,
                        int hist_len, const SamplerParams& p, int k, const ListScratch& scratch, int32_t* out,
                        const int32_t* prob_tokens, int prob_rows, float* prob_out,
                        const SamplerParams* per_row, cudaStream_t stream) {
  const int parts = (vocab + kPart - 1) / kPart;
  const dim3 grid(static_cast<unsigned>(parts), static_cast<unsigned>(rows));
  if (variant == 0) {
    launch(grid_shape(grid, 512, stream), sampler_sort_kernel, logits, vocab, history, hist_len, p, k, parts,
           scratch.lists, scratch.counters, out, prob_tokens, prob_rows, prob_out, per_row);
  } else if (variant == 1) {
    launch(grid_shape(grid, 512, stream), sampler_fused_kernel<8, 16>, logits, vocab, history, hist_len, p, k,
           parts, scratch.lists, scratch.counters, out, prob_tokens, prob_rows, prob_out);
  } else {
    launch(grid_shape(grid, 128, stream), sampler_split_part_kernel, logits, vocab, history, hist_len, p, k,
           parts, scratch.lists);
    launch(grid_shape(dim3(static_cast<unsigned>(rows)), 32, stream), sampler_split_merge_kernel,
           static_cast<const int2*>(scratch.lists), parts, vocab, p, k, out, prob_tokens, prob_rows,
           prob_out);
  }
}

}  // namespace sampler_detail

}  // namespace trevik::kernels
