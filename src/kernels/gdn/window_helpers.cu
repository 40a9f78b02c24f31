// The verify window's helper kernels.
#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>

#include "kernels/gdn/gdn_launch.h"
#include "kernels/gdn/gdn_steps.h"
#include "kernels/gdn/window_helpers.h"
#include "trevik/kernels/sync.h"

namespace trevik::kernels {

using namespace gdn;

namespace gdn {

constexpr int kPlanMaxPairs = 2048;
constexpr int kPlanMaxExperts = 1024;

__device__ __forceinline__ int64_t grid_index() {
  return static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}
__device__ __forceinline__ int64_t grid_stride() {
  return static_cast<int64_t>(gridDim.x) * blockDim.x;
}

// The calibration table of the MTP table rule.
__device__ __forceinline__ float mtp_table(float x) {
  if (x < 0.3f) return 0.12f;
  if (x < 0.5f) return 0.26f;
  if (x < 0.7f) return 0.43f;
  if (x < 0.8f) return 0.51f;
  if (x < 0.9f) return 0.59f;
  if (x < 0.95f) return 0.66f;
  if (x < 0.99f) return 0.79f;
  return 0.96f;  // also NaN
}

__device__ __forceinline__ float param(const int32_t* p, int i) {
  return __int_as_float(p[i]);
}

// The model rule's acceptance estimate of the draft at depth i with confidence x.
__device__ __forceinline__ float mtp_accept(const int32_t* p, int i, float x) {
  x = fminf(fmaxf(x, 0.01f), 0.99f);
  const float q = param(p, 20 + i);
  const float zq = logf(q / (1.0f - q)), zx = logf(x / (1.0f - x));
  return __frcp_rn(1.0f + expf(-(0.35f * zq + 0.65f * zx)));
}

// Whether the drafter drafts again at depth d after a draft of confidence c.
__device__ __forceinline__ bool mtp_decide(const int32_t* p, int d, float c, const volatile float* h) {
  if (param(p, 1) <= 0.5f) {
    float P = 1.0f;
    for (int i = 0; i < d; ++i) P *= mtp_table(h[i]);
    P *= mtp_table(c);
    return P >= param(p, 0);
  }
  if (d > 15) return false;
  float P = 1.0f, E = 1.0f;
  for (int i = 0; i < d; ++i) {
    P *= mtp_accept(p, i, h[i]);
    E += P;
  }
  const float td = param(p, 3 + d), tn = param(p, 4 + d);
  return td * (P * mtp_accept(p, d, c)) >= E * (tn - td);
}

__device__ __forceinline__ void set_handles(const CondHandles& hs, int count, bool answer) {
  for (int i = 0; i < count; ++i) cudaGraphSetConditional(hs.h[i], i == 0 && answer ? 1u : 0u);
}

// Exclusive prefix sum over the block's 1024 threads (warp scans, then the warp totals).
__device__ __forceinline__ int block_exclusive_scan(int v, int* warp_totals, int& total) {
  const int lane = threadIdx.x % 32, w = threadIdx.x / 32;
  int x = v;
  for (int off = 1; off < 32; off *= 2) {
    const int o = __shfl_up_sync(0xffffffffu, x, off);
    if (lane >= off) x += o;
  }
  if (lane == 31) warp_totals[w] = x;
  __syncthreads();
  if (w == 0) {
    int t = warp_totals[lane];
    for (int off = 1; off < 32; off *= 2) {
      const int o = __shfl_up_sync(0xffffffffu, t, off);
      if (lane >= off) t += o;
    }
    warp_totals[lane] = t;
  }
  __syncthreads();
  total = warp_totals[31];
  const int before = w > 0 ? warp_totals[w - 1] : 0;
  __syncthreads();
  return before + x - v;
}

}  // namespace gdn

__global__ void add_streams_broadcast_kernel(const float* streams, const float* row, float* out,
                                             int64_t width, int stream_count) {
  const int64_t t = blockIdx.y, i = grid_index(), per = width * stream_count;
  if (i >= per) return;
  out[t * per + i] = streams[t * per + i] + row[t * width + i % width];
}

__global__ void broadcast_streams_kernel(const float* row, float* out, int64_t width, int stream_count) {
  const int64_t t = blockIdx.y, i = grid_index(), per = width * stream_count;
  if (i >= per) return;
  out[t * per + i] = row[t * width + i % width];
}

__global__ void copy_i32_unless_kernel(int32_t* dst, const volatile int32_t* src, int n, const uint32_t* flag,
                                       uint32_t value) {
  if (*flag == value) return;
  for (int i = threadIdx.x; i < n; i += blockDim.x) dst[i] = src[i];
}

__global__ void copy_or_zero_kernel(float4* dst, const volatile float4* src, int64_t count,
                                    const uint32_t* flag, uint32_t value) {
  const bool zero = *flag == value;
  for (int64_t i = grid_index(); i < count; i += grid_stride()) {
    if (zero) {
      dst[i] = make_float4(0.f, 0.f, 0.f, 0.f);
    } else {
      const volatile float* s = reinterpret_cast<const volatile float*>(src + i);
      dst[i] = make_float4(s[0], s[1], s[2], s[3]);
    }
  }
}

__global__ void copy_indexed_kernel(float* dst, const float* src, int64_t row_stride, const int32_t* index,
                                    int64_t n) {
  const int32_t r = *index;
  if (r < 0) return;
  for (int64_t j = grid_index(); j < n; j += grid_stride()) dst[j] = src[r * row_stride + j];
}

__global__ void embedding_gather_dev_kernel(const uint8_t* codes, const float* scales, const float* minimums,
                                            const int32_t* ids, int64_t width, int bits, int offset,
                                            int group, uint64_t code_row_bytes, uint64_t scale_row_length,
                                            float* out) {
  const int64_t t = blockIdx.y, i = grid_index();
  if (i >= width) return;
  const int64_t r = ids[t];
  const int per_byte = 8 / bits;
  const unsigned c =
      (codes[r * code_row_bytes + i / per_byte] >> (bits * (i % per_byte))) & ((1u << bits) - 1u);
  const uint64_t s = r * scale_row_length + i / group;
  // Rounded as the one-row gather rounds (no contraction into one fused step), so a row gathered
  // here is the row a single token's embedding gives.
  const float v = __fmul_rn(static_cast<float>(static_cast<int>(c) + offset), scales[s]);
  out[t * width + i] = __fadd_rn(v, minimums ? minimums[s] : 0.0f);
}

__global__ void fetch_blobs_kernel(const uint64_t* pointers, const int32_t* count, uint4* dst,
                                   int64_t words) {
  const int64_t total = static_cast<int64_t>(*count) * words;
  for (int64_t i = grid_index(); i < total; i += grid_stride())
    dst[i] = reinterpret_cast<const uint4*>(pointers[i / words])[i % words];
}

template <class E>
__global__ void gather_rows_kernel(const E* src, int64_t length, const int32_t* ids, int64_t rows, E* dst) {
  for (int64_t i = grid_index(); i < rows * length; i += grid_stride())
    dst[i] = src[static_cast<int64_t>(ids[i / length]) * length + i % length];
}

__global__ void gpu_stamp_kernel(uint64_t* stamps, int slot) {
  stamps[slot] = global_timer_ns();
}

__global__ void map_ids_kernel(int32_t* ids, const int32_t* table, int n) {
  const int64_t i = grid_index();
  if (i < n) ids[i] = table[ids[i]];
}

__global__ void mtp_draft_cond_kernel(CondHandles handles, int count, const float* probabilities,
                                      const int32_t* index, const int32_t* parameters, const float* history,
                                      int depth) {
  const float c = probabilities[*index];
  set_handles(handles, count, mtp_decide(parameters, depth, c, history));
}

__global__ void mtp_stage_kernel(MtpStageArgs a) {
  const int b = blockIdx.x;
  if (b < a.entry_count) {
    const MtpStageEntry e = a.entries[b];
    for (int i = threadIdx.x; i < e.count; i += blockDim.x) e.dst[i] = e.src[i];
    return;
  }
  const int64_t stride = static_cast<int64_t>(gridDim.x - a.entry_count) * blockDim.x;
  for (int64_t i = static_cast<int64_t>(b - a.entry_count) * blockDim.x + threadIdx.x; i < a.bulk_count;
       i += stride)
    a.bulk_dst[i] = a.bulk_src[i];
}

__global__ void mtp_step_end_kernel(const int32_t* candidates, const int32_t* choice, int32_t* token_out,
                                    int32_t* token_history, int depth, const float* probabilities,
                                    float* confidence_out, StepEndCond handles, int count,
                                    const int32_t* parameters, const float* confidence_history) {
  const int k = *choice;
  const int32_t token = candidates[k];
  const float c = probabilities[k];
  *token_out = token;
  reinterpret_cast<volatile float*>(confidence_out)[depth] = c;
  __threadfence_system();
  reinterpret_cast<volatile int32_t*>(token_history)[depth] = token;
  if (count < 1) return;
  set_handles(handles, count, mtp_decide(parameters, depth, c, confidence_history));
}

__global__ void mtp_take_row_kernel(float* b0, int64_t w0, float* b1, int64_t w1, float* b2, int64_t w2,
                                    const int32_t* index) {
  const int32_t k = *index;
  if (k < 1) return;
  for (int64_t i = grid_index(); i < w0 + w1 + w2; i += grid_stride()) {
    if (i < w0)
      b0[i] = b0[k * w0 + i];
    else if (i < w0 + w1)
      b1[i - w0] = b1[k * w1 + i - w0];
    else
      b2[i - w0 - w1] = b2[k * w2 + i - w0 - w1];
  }
}

__global__ void ple_hist_seg_kernel(float* rows, float* const* slot_rows, const SegRow* table, int64_t width,
                                    int mode) {
  const SegRow e = table[blockIdx.y];
  if (mode == 0) {
    const float* h = slot_rows[e.slot];
    for (int64_t j = grid_index(); j < width; j += grid_stride()) rows[blockIdx.y * width + j] = h[j];
    return;
  }
  if (e.pos != 0 || e.accepted < 1) return;
  float* h = slot_rows[e.slot];
  const float* src = rows + static_cast<int64_t>(e.first_row + e.accepted - 1) * width;
  for (int64_t j = grid_index(); j < width; j += grid_stride()) h[j] = src[j];
}

__global__ void rebase_ptrs_kernel(uint64_t* pointers, const int32_t* count, uint64_t base, int64_t stride) {
  const int32_t n = *count;
  for (int i = threadIdx.x; i < n; i += blockDim.x) pointers[i] = base + static_cast<uint64_t>(i * stride);
}

__global__ void __launch_bounds__(1024)
    resident_plan_kernel(const int32_t* ids, int n, int top_k, const int32_t* slot_of_expert, int experts,
                         const uint8_t* cache_base, const uint64_t* slot_offsets, int64_t slot_stride,
                         int32_t* plan, int64_t capacity, uint32_t* done, uint32_t sequence,
                         volatile uint32_t* host_flag) {
  __shared__ int sid[kPlanMaxPairs], rank[kPlanMaxPairs];
  __shared__ int count[kPlanMaxExperts], first_pair[kPlanMaxExperts], first_group[kPlanMaxExperts],
      first_pos[kPlanMaxExperts];
  __shared__ int warp_totals[32];
  __shared__ int bad;
  const int tid = threadIdx.x;
  if (tid == 0) bad = n > kPlanMaxPairs || experts > kPlanMaxExperts || n > capacity || n < 0;
  __syncthreads();
  if (!bad) {
    for (int i = tid; i < n; i += 1024) {
      const int id = ids[i];
      sid[i] = id;
      if (id < 0 || id >= experts || slot_of_expert[id] < 0) bad = 1;
    }
    for (int e = tid; e < experts; e += 1024) count[e] = 0, first_pair[e] = -1;
  }
  __syncthreads();
  if (bad) {
    if (tid == 0) {
      if (done) {
        *reinterpret_cast<volatile uint32_t*>(done) = 0;
      } else {
        plan[0] = plan[1] = plan[2] = 0;
        if (host_flag) {
          *host_flag = 1;
          __threadfence_system();
        }
      }
    }
    return;
  }
  // Ranks within each expert, expert counts and first pairs: warp 0, 32 pairs a step.
  if (tid < 32) {
    const unsigned lt = (1u << tid) - 1u;
    for (int base = 0; base < n; base += 32) {
      const int i = base + tid;
      const bool live = i < n;
      const int id = live ? sid[i] : 0;
      unsigned peers = __ballot_sync(0xffffffffu, live);
      for (int b = 0; b < 10; ++b) {
        const unsigned ones = __ballot_sync(0xffffffffu, (id >> b) & 1);
        peers &= (id >> b) & 1 ? ones : ~ones;
      }
      if (live) {
        const int before = count[id];
        rank[i] = before + __popc(peers & lt);
        if (before == 0 && (peers & lt) == 0) first_pair[id] = i;
      }
      __syncwarp();
      if (live && (peers >> tid) == 1u) count[id] += __popc(peers);  // the highest lane of the group
      __syncwarp();
    }
  }
  __syncthreads();
  // Experts in the order of their first pair: groups and positions by prefix sums.
  int gsum = 0, esum = 0, g_in[2] = {0, 0}, e_in[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    const int i = 2 * tid + k;
    if (i < n && first_pair[sid[i]] == i) {
      g_in[k] = (count[sid[i]] + 7) / 8;
      e_in[k] = count[sid[i]];
    }
    gsum += g_in[k];
    esum += e_in[k];
  }
  int G = 0, total_entries = 0;
  const int g_before = block_exclusive_scan(gsum, warp_totals, G);
  const int e_before = block_exclusive_scan(esum, warp_totals, total_entries);
  for (int k = 0, gacc = g_before, eacc = e_before; k < 2; ++k) {
    const int i = 2 * tid + k;
    if (i < n && first_pair[sid[i]] == i) first_group[sid[i]] = gacc, first_pos[sid[i]] = eacc;
    gacc += g_in[k];
    eacc += e_in[k];
  }
  __syncthreads();
  int32_t* group_start = plan + resident_plan_group_start(capacity);
  int32_t* pair_of_pos = plan + resident_plan_pair_of_position(capacity);
  int32_t* row_of_pos = plan + resident_plan_row_of_position(capacity);
  uint64_t* group_weights = reinterpret_cast<uint64_t*>(plan + resident_plan_group_weights(capacity));
  for (int e = tid; e < experts; e += 1024) {
    if (count[e] < 1) continue;
    const int slot = slot_of_expert[e];
    const uint64_t addr = reinterpret_cast<uint64_t>(cache_base) +
                          (slot_offsets ? slot_offsets[slot] : static_cast<uint64_t>(slot_stride * slot));
    for (int j = 0; j < (count[e] + 7) / 8; ++j) {
      group_start[first_group[e] + j] = first_pos[e] + 8 * j;
      group_weights[first_group[e] + j] = addr;
    }
  }
  for (int i = tid; i < n; i += 1024) {
    const int pos = first_pos[sid[i]] + rank[i];
    pair_of_pos[pos] = i;
    row_of_pos[pos] = i / top_k;
  }
  __syncthreads();
  if (tid == 0) {
    group_start[G] = n;
    plan[resident_plan_pairs_again(capacity)] = n;
    plan[0] = G;
    plan[1] = n;
    plan[2] = 0;
    if (done) {
      __threadfence();
      *reinterpret_cast<volatile uint32_t*>(done) = sequence;
    }
  }
}

__global__ void __launch_bounds__(1024)
    row_top_prob_kernel(const float* logits, int vocabulary, const int32_t* ids, float* out) {
  __shared__ float sums[32];
  const int64_t r = blockIdx.x;
  const float* row = logits + r * vocabulary;
  const float m = row[ids[r]];
  float s = 0.0f;
  for (int v = threadIdx.x; v < vocabulary; v += 1024) s += exp_fast(row[v] - m);
  s = warp_sum(s);
  if (threadIdx.x % 32 == 0) sums[threadIdx.x / 32] = s;
  __syncthreads();
  if (threadIdx.x == 0) {
    float total = 0.0f;
    for (int w = 0; w < 32; ++w) total += sums[w];
    out[r] = __frcp_rn(total);
  }
}

__global__ void wait_flag_ge_or_kernel(const volatile uint32_t* flag, uint32_t target,
                                       const volatile uint32_t* other) {
  if (*other == target) return;
  while (*flag < target) __nanosleep(100);
  __threadfence_system();
}

__global__ void window_ids_kernel(int32_t* records, int window, int32_t* out, int64_t out_stride) {
  const int s = blockIdx.x / 8, part = blockIdx.x % 8;
  const int32_t p = reinterpret_cast<volatile int32_t*>(records)[4 * s + 1];
  const int32_t start = p - window > 0 ? p - window : 0;
  const int32_t count = p - start;
  for (int j = part * 256 + threadIdx.x; j < count; j += 8 * 256) out[s * out_stride + j] = start + j;
  if (part == 0 && threadIdx.x == 0) records[4 * s + 3] = count;
}

namespace {

unsigned grid_64(int64_t count) {
  const int64_t b = (count + 255) / 256;
  return static_cast<unsigned>(b < 1    ? 1
                               : b > 64 ? 64
                                        : b);  // at least one block, so a short count still runs
}

LaunchShape plain(dim3 grid, unsigned block, cudaStream_t stream) {
  return shape_of(grid, dim3(block), stream);
}

}  // namespace

void add_streams_broadcast(const float* streams, const float* row, float* out, int64_t width,
                           int stream_count, int tokens, cudaStream_t stream) {
  const dim3 grid(static_cast<unsigned>((width * stream_count + 255) / 256), tokens);
  launch(plain(grid, 256, stream), add_streams_broadcast_kernel, streams, row, out, width, stream_count);
  check_launch("add_streams_broadcast");
}

void broadcast_streams(const float* row, float* out, int64_t width, int stream_count, int tokens,
                       cudaStream_t stream) {
  const dim3 grid(static_cast<unsigned>((width * stream_count + 255) / 256), tokens);
  launch(plain(grid, 256, stream), broadcast_streams_kernel, row, out, width, stream_count);
  check_launch("broadcast_streams");
}

void copy_i32_from_mapped_unless(int32_t* dst, const int32_t* src, int n, const uint32_t* flag,
                                 uint32_t value, cudaStream_t stream) {
  if (n <= 0) return;
  launch(plain(dim3(1), 128, stream), copy_i32_unless_kernel, dst, src, n, flag, value);
  check_launch("copy_i32_from_mapped_unless");
}

void copy_or_zero_from_mapped(float* dst, const float* src, int64_t n, const uint32_t* flag, uint32_t value,
                              cudaStream_t stream) {
  if (n <= 0) return;
  launch(plain(dim3(grid_64(n / 4)), 256, stream), copy_or_zero_kernel, reinterpret_cast<float4*>(dst),
         reinterpret_cast<const float4*>(src), n / 4, flag, value);
  check_launch("copy_or_zero_from_mapped");
}

void copy_indexed(float* dst, const float* src, int64_t row_stride, const int32_t* index, int64_t n,
                  cudaStream_t stream) {
  launch(plain(dim3(grid_64(n)), 256, stream), copy_indexed_kernel, dst, src, row_stride, index, n);
  check_launch("copy_indexed");
}

void embedding_gather_dev(const uint8_t* codes, const float* scales, const float* minimums,
                          const int32_t* ids, int tokens, int64_t width, int bits, int offset, int group,
                          uint64_t code_row_bytes, uint64_t scale_row_length, float* out,
                          cudaStream_t stream) {
  const dim3 grid(static_cast<unsigned>((width + 255) / 256), tokens);
  launch(plain(grid, 256, stream), embedding_gather_dev_kernel, codes, scales, minimums, ids, width, bits,
         offset, group, code_row_bytes, scale_row_length, out);
  check_launch("embedding_gather_dev");
}

void fetch_blobs(const uint64_t* pointers, const int32_t* count, void* dst, int64_t blob_bytes,
                 int host_count, cudaStream_t stream) {
  if (host_count <= 0) return;
  if (blob_bytes % 16 != 0) fail_exit("fetch_blobs: blob size must be a multiple of 16");
  launch(plain(dim3(384), 256, stream), fetch_blobs_kernel, pointers, count, static_cast<uint4*>(dst),
         blob_bytes / 16);
  check_launch("fetch_blobs");
}

void gather_rows(const void* src, int64_t row_bytes, const int32_t* ids, int64_t rows, void* dst,
                 cudaStream_t stream) {
  const LaunchShape s = plain(dim3(384), 256, stream);
  if (row_bytes % 16 == 0)
    launch(s, gather_rows_kernel<uint4>, static_cast<const uint4*>(src), row_bytes / 16, ids, rows,
           static_cast<uint4*>(dst));
  else if (row_bytes % 4 == 0)
    launch(s, gather_rows_kernel<uint32_t>, static_cast<const uint32_t*>(src), row_bytes / 4, ids, rows,
           static_cast<uint32_t*>(dst));
  else
    launch(s, gather_rows_kernel<uint8_t>, static_cast<const uint8_t*>(src), row_bytes, ids, rows,
           static_cast<uint8_t*>(dst));
  check_launch("gather_rows");
}

void gpu_stamp(uint64_t* stamps, int slot, cudaStream_t stream) {
  launch(plain(dim3(1), 1, stream), gpu_stamp_kernel, stamps, slot);
}

void map_ids(int32_t* ids, const int32_t* table, int n, cudaStream_t stream) {
  if (n <= 0) return;
  launch(plain(dim3((n + 63) / 64), 64, stream), map_ids_kernel, ids, table, n);
  check_launch("map_ids");
}

void mtp_draft_cond(const CondHandles& handles, int count, const float* probabilities, const int32_t* index,
                    const int32_t* parameters, cudaStream_t stream, const float* confidence_history,
                    int depth) {
  if (count < 1 || count > 16) fail_exit("mtp_draft_cond: n out of range");
  launch(plain(dim3(1), 1, stream), mtp_draft_cond_kernel, handles, count, probabilities, index, parameters,
         confidence_history, depth);
  check_launch("mtp_draft_cond");
}

void mtp_stage(const MtpStageEntry* entries, int entry_count, float* dst, const float* src, int64_t n,
               cudaStream_t stream) {
  auto aligned = [](const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15) == 0; };
  if (entry_count < 0 || entry_count > 6 || n % 4 != 0 || !aligned(dst) || !aligned(src))
    fail_exit("mtp_stage: bad arguments");
  MtpStageArgs a{};
  for (int i = 0; i < entry_count; ++i) a.entries[i] = entries[i];
  a.entry_count = entry_count;
  a.bulk_dst = reinterpret_cast<float4*>(dst);
  a.bulk_src = reinterpret_cast<const float4*>(src);
  a.bulk_count = n / 4;
  int64_t bulk_blocks = 0;
  if (n > 0) {
    bulk_blocks = (n / 4 + 255) / 256;
    if (bulk_blocks > 30) bulk_blocks = 30;
  }
  const int64_t blocks = entry_count + bulk_blocks;
  if (blocks == 0) return;  // nothing to stage
  launch(plain(dim3(static_cast<unsigned>(blocks)), 256, stream), mtp_stage_kernel, a);
  check_launch("mtp_stage");
}

void mtp_step_end(const int32_t* candidates, const int32_t* choice, int32_t* token_out,
                  int32_t* token_history, int depth, const float* probabilities, float* confidence_out,
                  const StepEndCond& handles, int count, const int32_t* parameters,
                  const float* confidence_history, cudaStream_t stream) {
  if (count > 16) fail_exit("mtp_step_end: n out of range");
  launch(plain(dim3(1), 1, stream), mtp_step_end_kernel, candidates, choice, token_out, token_history, depth,
         probabilities, confidence_out, handles, count, parameters, confidence_history);
  check_launch("mtp_step_end");
}

void mtp_take_row(float* b0, int64_t w0, float* b1, int64_t w1, float* b2, int64_t w2, const int32_t* index,
                  cudaStream_t stream) {
  launch(plain(dim3(grid_64(w0 + w1 + w2)), 256, stream), mtp_take_row_kernel, b0, w0, b1, w1, b2, w2, index);
  check_launch("mtp_take_row");
}

void ple_hist_gather(float* rows, float* const* slot_rows, const SegRow* table, int64_t width, int entries,
                     cudaStream_t stream) {
  launch(plain(dim3(grid_64(width), entries), 256, stream), ple_hist_seg_kernel, rows, slot_rows, table,
         width, 0);
  check_launch("ple_hist_gather");
}

void ple_hist_scatter(float* const* slot_rows, const float* rows, const SegRow* table, int64_t width,
                      int entries, cudaStream_t stream) {
  launch(plain(dim3(grid_64(width), entries), 256, stream), ple_hist_seg_kernel, const_cast<float*>(rows),
         slot_rows, table, width, 1);
  check_launch("ple_hist_scatter");
}

void rebase_ptrs(uint64_t* pointers, const int32_t* count, uint64_t base, int64_t stride,
                 cudaStream_t stream) {
  launch(plain(dim3(1), 128, stream), rebase_ptrs_kernel, pointers, count, base, stride);
  check_launch("rebase_ptrs");
}

void resident_plan(const int32_t* ids, int n, int top_k, const int32_t* slot_of_expert, int experts,
                   const uint8_t* cache_base, const uint64_t* slot_offsets, int64_t slot_stride,
                   int32_t* plan, int64_t capacity, uint32_t* done, uint32_t sequence, cudaStream_t stream,
                   volatile uint32_t* host_flag) {
  launch(plain(dim3(1), 1024, stream), resident_plan_kernel, ids, n, top_k, slot_of_expert, experts,
         cache_base, slot_offsets, slot_stride, plan, capacity, done, sequence, host_flag);
  check_launch("resident_plan");
}

void row_top_prob(const float* logits, int rows, int vocabulary, const int32_t* ids, float* out,
                  cudaStream_t stream) {
  launch(plain(dim3(rows), 1024, stream), row_top_prob_kernel, logits, vocabulary, ids, out);
  check_launch("row_top_prob");
}

void wait_flag_ge_or(const uint32_t* flag, uint32_t target, const uint32_t* other, cudaStream_t stream) {
  launch(plain(dim3(1), 1, stream), wait_flag_ge_or_kernel, flag, target, other);
  check_launch("wait_flag_ge_or");
}

void window_ids(int32_t* slot_records, int slots, int window, int32_t* out, int64_t out_stride,
                cudaStream_t stream) {
  launch(plain(dim3(8 * slots), 256, stream), window_ids_kernel, slot_records, window, out, out_stride);
  check_launch("window_ids");
}

}  // namespace trevik::kernels
