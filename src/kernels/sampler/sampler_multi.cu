// The multi-block sampler paths: every row is cut into parts of 4096 tokens, each part block
// writes its best candidates to the list scratch, and the row's last block (or the split merge
// kernel) merges them and runs the filter chain. Also the per-(device, stream) list scratch.
#include <trevik/kernels/launch.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "kernels/sampler/sampler_device.h"
#include "kernels/sampler/sampler_internal.h"

namespace trevik::kernels {

using namespace sampler_detail;

namespace {

constexpr int kSortSlots = 32;

// Writes the part's best `k` entries (then padding up to `slots`) to `dst`, by `threads`
// threads of which every warp owns 4096 / warps consecutive tokens of the part.
template <int kThreads>
__device__ void build_part_list(const float* logits, int vocab, const int32_t* history, int hist_len,
                                const SamplerParams& p, int k, int slots, int row, int part, int2* dst) {
  constexpr int kWarps = kThreads / 32;
  constexpr int kShare = kPart / kWarps;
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

template <int kThreads>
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
  build_part_list<kThreads>(logits, vocab, history, hist_len, p, k, slots, row, part,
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
  multi_block_row<512>(logits, vocab, history, hist_len, p, k, parts, kSortSlots, lists, counters, out,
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

struct ListRecord {
  int device;
  cudaStream_t stream;
  int2* lists;
  int64_t capacity;
  int64_t failed;  // smallest entry count whose allocation failed, 0 when none
  uint32_t* counters;
};
std::mutex g_list_mutex;
std::vector<ListRecord> g_lists;
std::vector<void*> g_retired;
std::atomic<uint64_t> g_list_requests{0};

}  // namespace

namespace sampler_detail {

ListScratch list_scratch(cudaStream_t stream, int64_t count) {
  ++g_list_requests;
  int device = -1;
  if (cudaGetDevice(&device) != cudaSuccess) {
    cudaGetLastError();
    return {};
  }
  std::lock_guard<std::mutex> lock(g_list_mutex);
  ListRecord* rec = nullptr;
  for (ListRecord& r : g_lists)
    if (r.device == device && r.stream == stream) rec = &r;
  if (!rec) {
    g_lists.push_back({device, stream, nullptr, 0, 0, nullptr});
    rec = &g_lists.back();
  }
  if (!rec->counters) {
    uint32_t* c = nullptr;
    if (cudaMalloc(&c, kCounters * sizeof(uint32_t)) != cudaSuccess) {
      cudaGetLastError();
      return {};
    }
    if (cudaMemsetAsync(c, 0, kCounters * sizeof(uint32_t), stream) != cudaSuccess) {
      cudaGetLastError();
      cudaFree(c);
      return {};
    }
    rec->counters = c;
  }
  if (rec->capacity < count) {
    if (rec->failed > 0 && count >= rec->failed) return {};
    int64_t grown = rec->capacity * 2 < 1048576 ? rec->capacity * 2 : 1048576;
    if (grown < count) grown = count;
    int2* buffer = nullptr;
    if (cudaMalloc(&buffer, static_cast<size_t>(grown) * sizeof(int2)) != cudaSuccess) {
      cudaGetLastError();
      grown = count;
      if (cudaMalloc(&buffer, static_cast<size_t>(grown) * sizeof(int2)) != cudaSuccess) {
        cudaGetLastError();
        rec->failed = count;
        return {};
      }
    }
    if (rec->lists) g_retired.push_back(rec->lists);
    rec->lists = buffer;
    rec->capacity = grown;
  }
  return {rec->lists, rec->counters};
}

uint64_t list_scratch_requests_for_tests() {
  return g_list_requests.load();
}

uint32_t* list_counters_for_tests(cudaStream_t stream) {
  int device = -1;
  if (cudaGetDevice(&device) != cudaSuccess) return nullptr;
  std::lock_guard<std::mutex> lock(g_list_mutex);
  for (const ListRecord& r : g_lists)
    if (r.device == device && r.stream == stream) return r.counters;
  return nullptr;
}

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
