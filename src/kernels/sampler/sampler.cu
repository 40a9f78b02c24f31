// The sampler's entry points, its greedy kernels, the one-block kernel and the per-row variant.
#include <trevik/kernels/cluster.h>
#include <trevik/kernels/fast_math.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/shared_memory.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "kernels/sampler/sampler.h"
#include "kernels/sampler/sampler_device.h"
#include "kernels/sampler/sampler_internal.h"
#include "platform/device_caches.h"
#include "platform/gpu/smem_raise.h"
#include "platform/log.h"

namespace trevik::kernels {

using namespace sampler_detail;

namespace {

constexpr int kBlock = 1024;
constexpr int kMaxDevices = 64;

[[noreturn]] void fail(const char* format, const char* text) {
  platform::log_error("trevik", format, text);
  std::exit(1);
}

// Block-wide best (logit, id) of blockDim.x threads (a multiple of 32): the larger logit, then
// the smaller id. Every thread gets the result.
__device__ inline void block_best(float& l, int& id, float* slot_l, int* slot_id) {
  warp_best(l, id);
  const int lane = threadIdx.x & 31, warp = threadIdx.x >> 5, warps = blockDim.x >> 5;
  __syncthreads();
  if (lane == 0) {
    slot_l[warp] = l;
    slot_id[warp] = id;
  }
  __syncthreads();
  if (warp == 0) {
    l = lane < warps ? slot_l[lane] : -INFINITY;
    id = lane < warps ? slot_id[lane] : 0x7fffffff;
    warp_best(l, id);
    if (lane == 0) {
      slot_l[0] = l;
      slot_id[0] = id;
    }
  }
  __syncthreads();
  l = slot_l[0];
  id = slot_id[0];
}

// The window of row `row` with the block's bitmap over the whole vocabulary (dynamic shared
// memory); filled by every thread, ready after the barrier inside.
__device__ inline Window row_window(const SamplerParams& p, const int32_t* history, int hist_len, int row,
                                    int vocab) {
  Window w;
  const int len = window_len(p, history, hist_len);
  if (len <= 0 || p.penalty_last_n <= 0) return w;
  uint32_t* bits = dynamic_smem<uint32_t>();
  w.tokens = history + static_cast<int64_t>(row) * hist_len + (hist_len - len);
  w.len = len;
  w.bits = bits;
  fill_bitmap(bits, (vocab + 31) / 32, w.tokens, len, 0, vocab, vocab, threadIdx.x, blockDim.x);
  __syncthreads();
  return w;
}

__global__ void sampler_greedy_kernel(const float* logits, int vocab, const int32_t* history, int hist_len,
                                      SamplerParams p, int32_t last_n, int32_t last_n_again, int32_t* out) {
  const int row = blockIdx.x;
  __shared__ float slot_l[32];
  __shared__ int slot_id[32];
  p.penalty_last_n = last_n < last_n_again ? last_n : last_n_again;
  const Window w = row_window(p, history, hist_len, row, vocab);
  const float* r = logits + static_cast<int64_t>(row) * vocab;
  float best = -INFINITY;
  int id = vocab;
  for (int t = threadIdx.x; t < vocab; t += blockDim.x) {
    const float l = adjusted_logit(r, t, p, w);
    if (l > best) {
      best = l;
      id = t;
    }
  }
  block_best(best, id, slot_l, slot_id);
  if (threadIdx.x == 0) out[row] = id < vocab ? id : 0;
}

// Argmax of the raw logits of one row over an 8-block cluster; block 0 ends with the pick in
// (*pick_l, *pick_id).
__device__ inline void cluster_argmax(const float* r, int vocab, float* slot_l, int* slot_id, float* rank_l,
                                      int* rank_id) {
  const unsigned rank = cluster_rank();
  float best = -INFINITY;
  int id = vocab;
  for (int t = static_cast<int>(rank) * kBlock + threadIdx.x; t < vocab; t += 8 * kBlock) {
    const float l = r[t];
    if (l > best) {
      best = l;
      id = t;
    }
  }
  block_best(best, id, slot_l, slot_id);
  if (threadIdx.x == 0) {
    map_shared_rank(rank_l, 0)[rank] = best;
    map_shared_rank(rank_id, 0)[rank] = id;
  }
  cluster_sync();
  if (rank == 0 && threadIdx.x < 32) {
    const int lane = threadIdx.x;
    float l = lane < 8 ? rank_l[lane] : -INFINITY;
    int i = lane < 8 ? rank_id[lane] : 0x7fffffff;
    warp_best(l, i);
    if (lane == 0) {
      rank_l[8] = l;
      rank_id[8] = i;
    }
  }
  if (rank == 0) __syncthreads();
}

__global__ void sampler_greedy_cluster_kernel(const float* logits, int vocab, int32_t* out) {
  __shared__ float slot_l[32];
  __shared__ int slot_id[32];
  __shared__ float rank_l[9];
  __shared__ int rank_id[9];
  const int row = blockIdx.y;
  cluster_argmax(logits + static_cast<int64_t>(row) * vocab, vocab, slot_l, slot_id, rank_l, rank_id);
  if (cluster_rank() == 0 && threadIdx.x == 0) out[row] = rank_id[8] < vocab ? rank_id[8] : 0;
}

__global__ void sampler_greedy_top_prob_cluster_kernel(const float* logits, int vocab, const int32_t* id_map,
                                                       int32_t* out_ids, float* out_probs) {
  __shared__ float slot_l[32];
  __shared__ int slot_id[32];
  __shared__ float rank_l[9];
  __shared__ int rank_id[9];
  __shared__ float warp_sum[32];
  const int row = blockIdx.y;
  const float* r = logits + static_cast<int64_t>(row) * vocab;
  cluster_argmax(r, vocab, slot_l, slot_id, rank_l, rank_id);
  if (cluster_rank() != 0) return;
  const int pick = rank_id[8] < vocab ? rank_id[8] : 0;
  const float lp = r[pick];
  float s = 0.0f;
  for (int t = threadIdx.x; t < vocab; t += kBlock)
    s = __fadd_rn(s, fast_exp2(__fmul_rn(__fsub_rn(r[t], lp), 1.442695f)));
  for (int o = 16; o > 0; o >>= 1) s = __fadd_rn(s, __shfl_xor_sync(0xffffffffu, s, o));
  if ((threadIdx.x & 31) == 0) warp_sum[threadIdx.x >> 5] = s;
  __syncthreads();
  if (threadIdx.x == 0) {
    float total = 0.0f;
    for (int w = 0; w < kBlock / 32; ++w) total = __fadd_rn(total, warp_sum[w]);
    out_probs[row] = __frcp_rn(total);
    out_ids[row] = id_map ? id_map[pick] : pick;
  }
}

__global__ void sampler_one_block_kernel(const float* logits, int vocab, const int32_t* history, int hist_len,
                                         SamplerParams p, int32_t* out, const int32_t* prob_tokens,
                                         int prob_rows, float* prob_out, const SamplerLive* live) {
  if (live) {
    p = live->params;
    hist_len = live->hist_len;
  }
  __shared__ float slot_l[32];
  __shared__ int slot_id[32];
  __shared__ int32_t sel_ids[kMaxList];
  __shared__ float sel_logit[kMaxList];
  __shared__ double ex[kMaxList];
  __shared__ int order[kMaxList];
  const int row = blockIdx.x;
  const Window w = row_window(p, history, hist_len, row, vocab);
  const int k = list_k(p, vocab);
  if (k > kMaxList) __trap();
  const float* r = logits + static_cast<int64_t>(row) * vocab;
  float prev_l = INFINITY;
  int prev_id = -1;
  for (int i = 0; i < k; ++i) {
    float best = -INFINITY;
    int id = vocab;
    for (int t = threadIdx.x; t < vocab; t += blockDim.x) {
      const float l = adjusted_logit(r, t, p, w);
      if (!(l < prev_l || (l == prev_l && t > prev_id))) continue;
      if (l > best) {
        best = l;
        id = t;
      }
    }
    block_best(best, id, slot_l, slot_id);
    if (threadIdx.x == 0) {
      sel_ids[i] = id < vocab ? id : 0;
      sel_logit[i] = best;
    }
    prev_l = best;
    prev_id = id;
  }
  __syncthreads();
  if (threadIdx.x == 0) {
    const RowIo io = row_io(row, row, out, prob_tokens, prob_rows, prob_out);
    run_chain(sel_ids, sel_logit, ex, order, k, p, io);
  }
}

// Cluster usability per kernel and device: 0 unknown, 1 usable, 2 not usable.
unsigned char g_cluster_ok[2][kMaxDevices] = {};

// The cluster answers follow the other device caches: a reconfigured card is asked afresh.
void forget_cards() {
  for (auto& which : g_cluster_ok)
    for (unsigned char& ok : which) ok = 0;
}

// The current device, or -1 (error cleared) when it cannot be read or is past the caches.
int cached_device() {
  static const bool registered = platform::register_device_cache(&forget_cards);
  (void)registered;
  int device = -1;
  if (cudaGetDevice(&device) != cudaSuccess || device < 0 || device >= kMaxDevices) {
    cudaGetLastError();
    return -1;
  }
  return device;
}

// Raises the kernel's dynamic shared-memory limit on the current device to `bytes`; a refused
// raise is cleared (the launch reports it).
void opt_in(const void* kernel, size_t bytes) {
  if (bytes <= 32768) return;
  if (core::raise_smem_once(kernel, static_cast<int>(bytes)) != cudaSuccess) cudaGetLastError();
}

bool cluster_usable(int which, const void* kernel, int rows) {
  if (rows > 65535) return false;
  const int device = cached_device();
  if (device < 0) return false;
  if (g_cluster_ok[which][device] != 0) return g_cluster_ok[which][device] == 1;
  bool ok = false;
  int major = 0;
  cudaFuncAttributes attr{};
  if (cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device) == cudaSuccess &&
      major >= 9 && cudaFuncGetAttributes(&attr, kernel) == cudaSuccess && attr.ptxVersion >= 90 &&
      attr.binaryVersion >= 90) {
    cudaLaunchConfig_t config = {};
    cudaLaunchAttribute a[1] = {};
    a[0].id = cudaLaunchAttributeClusterDimension;
    a[0].val.clusterDim.x = 8;
    a[0].val.clusterDim.y = 1;
    a[0].val.clusterDim.z = 1;
    config.gridDim = dim3(8, 1, 1);
    config.blockDim = dim3(kBlock, 1, 1);
    config.attrs = a;
    config.numAttrs = 1;
    int clusters = 0;
    ok = cudaOccupancyMaxActiveClusters(&clusters, kernel, &config) == cudaSuccess && clusters >= 1;
  }
  cudaGetLastError();
  g_cluster_ok[which][device] = ok ? 1 : 2;
  return ok;
}

// One 1024-thread block per row with the penalty bitmap's bytes.
LaunchShape row_shape(int rows, size_t bitmap, cudaStream_t stream) {
  LaunchShape s;
  s.grid = dim3(static_cast<unsigned>(rows));
  s.block = dim3(kBlock);
  s.smem = bitmap;
  s.stream = stream;
  return s;
}

LaunchShape cluster_shape(int rows, cudaStream_t stream) {
  LaunchShape s;
  s.grid = dim3(8, static_cast<unsigned>(rows), 1);
  s.block = dim3(kBlock);
  s.stream = stream;
  s.cluster = dim3(8, 1, 1);
  return s;
}

// Per-(device, stream) settings buffers of the per-row variant.
struct RowRecords {
  int device;
  cudaStream_t stream;
  SamplerParams* records;
};
std::mutex g_records_mutex;
std::vector<RowRecords> g_records;

}  // namespace

bool sampler_detail::capturing_or_unknown(cudaStream_t stream) {
  cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
  if (cudaStreamIsCapturing(stream, &status) != cudaSuccess) {
    cudaGetLastError();
    return true;
  }
  return status != cudaStreamCaptureStatusNone;
}

void sample_tokens_impl(int path, const float* logits, int rows, int vocab, const int32_t* history,
                        int hist_len, const SamplerParams* params, int32_t* out, const int32_t* prob_tokens,
                        int prob_rows, float* prob_out, cudaStream_t stream) {
  if (rows < 1 || vocab < 1) return;
  const SamplerParams& p = *params;
  if (!prob_out) prob_rows = 0;
  size_t bitmap = 0;
  if (p.penalty_last_n > 0) {
    if (!history || hist_len < 1) {
      platform::log_error("trevik", "sample_tokens: penalty_last_n %d needs a history (got %p, len %d)",
                          p.penalty_last_n, static_cast<const void*>(history), hist_len);
      std::exit(1);
    }
    bitmap = static_cast<size_t>((vocab + 31) / 32) * 4;
  }
  if (row_greedy(p)) {
    if (bitmap == 0 && !p.logit_bias &&
        cluster_usable(0, reinterpret_cast<const void*>(sampler_greedy_cluster_kernel), rows)) {
      if (launch(cluster_shape(rows, stream), sampler_greedy_cluster_kernel, logits, vocab, out) !=
          cudaSuccess)
        fail("sample_tokens cluster launch: %s", cudaGetErrorString(cudaGetLastError()));
    } else {
      opt_in(reinterpret_cast<const void*>(sampler_greedy_kernel), bitmap);
      launch(row_shape(rows, bitmap, stream), sampler_greedy_kernel, logits, vocab, history, hist_len, p,
             p.penalty_last_n, p.penalty_last_n, out);
    }
  } else {
    const int k = list_k(p, vocab);
    const int parts = (vocab + kPart - 1) / kPart;
    bool one_block = false;
    if (k > kMaxList || path == 3) {
      if (p.draft_rows > 0) {
        platform::log_error("trevik", "sample_tokens: drawn drafts on the wide path (a list of %d)", k);
        std::exit(1);
      }
      sample_wide(logits, rows, vocab, history, hist_len, p, k, out, prob_tokens, prob_rows, prob_out,
                  stream);
    } else if (parts > 64 || rows > kCounters || (stream && capturing_or_unknown(stream))) {
      one_block = true;
    } else {
      const int64_t want = static_cast<int64_t>(rows > 16 ? rows : 16) * parts * kMaxList;
      const ListScratch scratch = list_scratch(stream, want);
      if (!scratch.lists) {
        one_block = true;
      } else {
        const int variant = path == 2 ? (k <= 32 ? 0 : 1) : path <= 0 ? 2 : 1;
        launch_multi_block(variant, logits, rows, vocab, history, hist_len, p, k, scratch, out, prob_tokens,
                           prob_rows, prob_out, nullptr, stream);
      }
    }
    if (one_block) {
      opt_in(reinterpret_cast<const void*>(sampler_one_block_kernel), bitmap);
      launch(row_shape(rows, bitmap, stream), sampler_one_block_kernel, logits, vocab, history, hist_len, p,
             out, prob_tokens, prob_rows, prob_out, static_cast<const SamplerLive*>(nullptr));
    }
  }
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) fail("sample_tokens launch: %s", cudaGetErrorString(e));
  if (!stream) cudaDeviceSynchronize();
}

void sample_tokens(const float* logits, int rows, int vocab, const int32_t* history, int hist_len,
                   const SamplerParams* params, int32_t* out, cudaStream_t stream) {
  sample_tokens_impl(2, logits, rows, vocab, history, hist_len, params, out, nullptr, 0, nullptr, stream);
}

void sample_tokens_drafts(const float* logits, int rows, int vocab, const int32_t* history, int hist_len,
                          const SamplerParams* params, int32_t* out, const int32_t* prob_tokens,
                          int prob_rows, float* prob_out, cudaStream_t stream) {
  sample_tokens_impl(2, logits, rows, vocab, history, hist_len, params, out, prob_tokens, prob_rows, prob_out,
                     stream);
}

bool sample_live_ok(const SamplerParams& shape, int rows, int vocab) {
  return rows >= 1 && vocab >= 1 && !row_greedy(shape) && list_k(shape, vocab) <= kMaxList;
}

void sample_tokens_live(const float* logits, int rows, int vocab, const int32_t* history,
                        const SamplerParams& shape, const SamplerLive* live, int32_t* out, cudaStream_t stream) {
  if (!sample_live_ok(shape, rows, vocab)) {
    platform::log_error("trevik", "sample_tokens_live: settings the one-block draw cannot take (rows %d)", rows);
    std::exit(1);
  }
  const size_t bitmap = shape.penalty_last_n > 0 ? static_cast<size_t>((vocab + 31) / 32) * 4 : 0;
  opt_in(reinterpret_cast<const void*>(sampler_one_block_kernel), bitmap);
  launch(row_shape(rows, bitmap, stream), sampler_one_block_kernel, logits, vocab, history, 0, shape, out,
         static_cast<const int32_t*>(nullptr), 0, static_cast<float*>(nullptr), live);
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) fail("sample_tokens_live launch: %s", cudaGetErrorString(e));
}

bool sample_rows_sorted_ok(const SamplerParams* records, int rows, int vocab, cudaStream_t stream) {
  if (rows < 1 || rows > kCounters) return false;
  if (stream && capturing_or_unknown(stream)) return false;
  if (vocab > 262144) return false;
  for (int r = 0; r < rows; ++r) {
    const SamplerParams& p = records[r];
    if (row_greedy(p)) continue;
    if (list_k(p, vocab) > 32 || p.draft_rows > 0) return false;
  }
  return true;
}

void sample_rows_sorted(const float* logits, int rows, int vocab, const int32_t* history, int hist_len,
                        const SamplerParams* records, int32_t* out, cudaStream_t stream) {
  if (rows < 1 || vocab < 1) return;
  int device = -1;
  SamplerParams* dev_records = nullptr;
  if (cudaGetDevice(&device) == cudaSuccess) {
    std::lock_guard<std::mutex> lock(g_records_mutex);
    for (const RowRecords& r : g_records)
      if (r.device == device && r.stream == stream) dev_records = r.records;
    if (!dev_records) {
      if (cudaMalloc(&dev_records, sizeof(SamplerParams) * kCounters) == cudaSuccess)
        g_records.push_back({device, stream, dev_records});
      else
        dev_records = nullptr;
    }
  }
  if (!dev_records || cudaMemcpyAsync(dev_records, records, sizeof(SamplerParams) * rows,
                                      cudaMemcpyHostToDevice, stream) != cudaSuccess) {
    platform::log_error("trevik", "sample_rows_sorted: the params upload failed");
    std::exit(1);
  }
  const int parts = (vocab + kPart - 1) / kPart;
  const ListScratch scratch =
      list_scratch(stream, static_cast<int64_t>(rows > 16 ? rows : 16) * parts * kMaxList);
  if (!scratch.lists) {
    platform::log_error("trevik", "sample_rows_sorted: no scratch");
    std::exit(1);
  }
  const SamplerParams defaults;
  launch_multi_block(0, logits, rows, vocab, history, hist_len, defaults, 0, scratch, out, nullptr, 0,
                     nullptr, dev_records, stream);
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) fail("sample_rows_sorted launch: %s", cudaGetErrorString(e));
}

bool sample_greedy_top_prob(const float* logits, int rows, int vocab, const int32_t* id_map, int32_t* out_ids,
                            float* out_probs, cudaStream_t stream) {
  if (rows < 1 || vocab < 1) return true;
  if (!cluster_usable(1, reinterpret_cast<const void*>(sampler_greedy_top_prob_cluster_kernel), rows))
    return false;
  if (launch(cluster_shape(rows, stream), sampler_greedy_top_prob_cluster_kernel, logits, vocab, id_map,
             out_ids, out_probs) != cudaSuccess)
    fail("sample_greedy_top_prob launch: %s", cudaGetErrorString(cudaGetLastError()));
  return true;
}

}  // namespace trevik::kernels
