// The wide sampler path for more than 64 candidates: each row's adjusted logits become sortable
// keys, CUB's radix sort (built in sort_builds/) orders every row (up to 8 rows at once on side
// streams), and top-p, min-p, the temperature and the draw run as chunked prefix sums and searches
// over the sorted row. Also the per-device wide scratch, sampler_reserve and
// sampler_sort_scratch_bytes.
#include <trevik/kernels/launch.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "kernels/sampler/sampler.h"
#include "kernels/sampler/sampler_device.h"
#include "kernels/sampler/sampler_internal.h"
#include "kernels/sampler/sort_builds/wide_sort.h"
#include "platform/log.h"

namespace trevik::kernels {

using namespace sampler_detail;

namespace {

constexpr int kGroup = 8;      // rows sorted at once
constexpr int kChunks = 1024;  // prefix-sum chunks of a row
constexpr int32_t kNone = 2147483647;

__device__ inline uint32_t logit_key(float l) {
  uint32_t b = __float_as_uint(l);
  if (!(l > -INFINITY)) b = __float_as_uint(-INFINITY);
  if (l == 0.0f) b = 0;
  return static_cast<int32_t>(b) < 0 ? b : (~b) & 0x7fffffffu;
}

__device__ inline float key_logit(uint32_t key) {
  return __uint_as_float(static_cast<int32_t>(key) < 0 ? key : (~key) & 0x7fffffffu);
}

__device__ inline float wide_tau(const SamplerParams& p) {
  return p.temperature <= 0.0f ? 0.0f : __frcp_rn(p.temperature);
}

// Entries that survive the cuts of pass 1.
__device__ inline int wide_count(const WideRow& w, const SamplerParams& p, int k) {
  int keep = w.cut_top_p < k ? w.cut_top_p + 1 : k;
  if (keep < p.min_keep) keep = p.min_keep < k ? p.min_keep : k;
  return keep < w.cut_min_p ? keep : w.cut_min_p;
}

__global__ void sampler_wide_keys_kernel(const float* logits, int vocab, const int32_t* history, int hist_len,
                                         SamplerParams p, int k, uint32_t* keys, int32_t* ids,
                                         WideRow* rows) {
  __shared__ uint32_t bits[kPart / 32];
  const int part = blockIdx.x, r = blockIdx.y, base = part * kPart;
  Window w;
  const int len = history ? window_len(p, history, hist_len) : 0;
  if (len > 0) {
    w.tokens = history + static_cast<int64_t>(r) * hist_len + (hist_len - len);
    w.len = len;
    w.bits = bits;
    w.base = base;
    fill_bitmap(bits, kPart / 32, w.tokens, len, base, kPart, vocab, threadIdx.x, blockDim.x);
  }
  __syncthreads();
  const float* row = logits + static_cast<int64_t>(r) * vocab;
  for (int j = 0; j < 16; ++j) {
    const int t = base + static_cast<int>(threadIdx.x) + 256 * j;
    if (t >= vocab) break;
    keys[static_cast<int64_t>(r) * vocab + t] = logit_key(adjusted_logit(row, t, p, w));
    ids[static_cast<int64_t>(r) * vocab + t] = t;
  }
  if (part == 0 && threadIdx.x == 0) rows[r] = WideRow{0.0, 0.0, k, k, k, kNone, kNone};
}

__global__ void sampler_wide_terms_kernel(const uint32_t* sorted_keys, int vocab, int k, SamplerParams p,
                                          int pass, double* terms, double* chunk_sums, WideRow* rows) {
  const int r = blockIdx.y, b = blockIdx.x;
  const uint32_t* sk = sorted_keys + static_cast<int64_t>(r) * vocab;
  double* e = terms + static_cast<int64_t>(r) * vocab;
  const float m = key_logit(sk[0]);
  int n = k;
  const float tau = wide_tau(p);
  if (pass == 2) {
    n = wide_count(rows[r], p, k);
    if (b == 0 && threadIdx.x == 0) rows[r].count = n;
  }
  const int c = (n + kChunks - 1) / kChunks;
  const int lo = 8 * b * c, hi = min(n, (8 * b + 8) * c);
  for (int i = lo + static_cast<int>(threadIdx.x); i < hi; i += blockDim.x) {
    const float l = key_logit(sk[i]);
    const double d = pass == 1 ? __dadd_rn(static_cast<double>(l), -static_cast<double>(m))
                               : __dadd_rn(static_cast<double>(__fmul_rn(tau, l)),
                                           -static_cast<double>(__fmul_rn(tau, m)));
    e[i] = exp(d);
  }
  __syncthreads();
  if (threadIdx.x < 8) {
    const int q = 8 * b + static_cast<int>(threadIdx.x);
    double s = 0.0;
    for (int i = q * c; i < min(n, (q + 1) * c); ++i) s = __dadd_rn(s, e[i]);
    chunk_sums[r * kChunks + q] = s;
  }
}

__global__ void sampler_wide_scan_kernel(const double* chunk_sums, double* chunk_offsets, int pass,
                                         WideRow* rows) {
  __shared__ double warp_total[32];
  const int r = blockIdx.x, tid = threadIdx.x, lane = tid & 31, warp = tid >> 5;
  double v = chunk_sums[r * kChunks + tid];
  for (int o = 1; o < 32; o <<= 1) {
    const double y = __shfl_up_sync(0xffffffffu, v, o);
    if (lane >= o) v = __dadd_rn(v, y);
  }
  const double pred = __shfl_up_sync(0xffffffffu, v, 1);
  if (lane == 31) warp_total[warp] = v;
  __syncthreads();
  if (warp == 0) {
    double t = warp_total[lane];
    for (int o = 1; o < 32; o <<= 1) {
      const double y = __shfl_up_sync(0xffffffffu, t, o);
      if (lane >= o) t = __dadd_rn(t, y);
    }
    __syncwarp();
    warp_total[lane] = t;
  }
  __syncthreads();
  chunk_offsets[r * kChunks + tid] = __dadd_rn(lane > 0 ? pred : 0.0, warp > 0 ? warp_total[warp - 1] : 0.0);
  if (tid == 0) {
    if (pass == 1)
      rows[r].total_plain = warp_total[31];
    else
      rows[r].total_tempered = warp_total[31];
  }
}

__global__ void sampler_wide_search_kernel(const uint32_t* sorted_keys, const int32_t* sorted_ids, int vocab,
                                           int k, SamplerParams p, int pass, const double* terms,
                                           const double* chunk_offsets, const int32_t* prob_tokens,
                                           int prob_rows_left, WideRow* rows) {
  const int r = blockIdx.y, j = 32 * blockIdx.x + threadIdx.x;
  const uint32_t* sk = sorted_keys + static_cast<int64_t>(r) * vocab;
  const double* e = terms + static_cast<int64_t>(r) * vocab;
  WideRow& w = rows[r];
  const int n = pass == 1 ? k : w.count;
  const int c = (n + kChunks - 1) / kChunks;
  const int lo = j * c, hi = min(n, (j + 1) * c);
  if (pass == 1) {
    if (p.min_p > 0.0f) {
      const float threshold = __fadd_rn(key_logit(sk[0]), logf(p.min_p));
      for (int i = lo; i < hi; ++i)
        if (key_logit(sk[i]) < threshold) {
          atomicMin(&w.cut_min_p, i);
          break;
        }
    }
    if (p.top_p < 1.0f) {
      const double target = __dmul_rn(w.total_plain, static_cast<double>(p.top_p));
      double s = chunk_offsets[r * kChunks + j];
      for (int i = lo; i < hi; ++i) {
        s = __dadd_rn(s, e[i]);
        if (s >= target) {
          atomicMin(&w.cut_top_p, i);
          break;
        }
      }
    }
    return;
  }
  const double target = __dmul_rn(w.total_tempered, static_cast<double>(uniform_draw(p, r, kDrawStream)));
  double s = chunk_offsets[r * kChunks + j];
  for (int i = lo; i < hi; ++i) {
    s = __dadd_rn(s, e[i]);
    if (s > target) {
      atomicMin(&w.pick, i);
      break;
    }
  }
  if (prob_tokens && r < prob_rows_left) {
    const int want = prob_tokens[r];
    const int32_t* si = sorted_ids + static_cast<int64_t>(r) * vocab;
    for (int i = lo; i < hi; ++i)
      if (si[i] == want) w.prob_index = i;
  }
}

__global__ void sampler_wide_out_kernel(const uint32_t* sorted_keys, const int32_t* sorted_ids, int vocab,
                                        int g, const double* terms, const WideRow* rows, int first,
                                        int32_t* out, int prob_rows, float* prob_out) {
  const int r = threadIdx.x;
  if (r >= g) return;
  const uint32_t* sk = sorted_keys + static_cast<int64_t>(r) * vocab;
  const WideRow& w = rows[r];
  const bool empty = !(key_logit(sk[0]) > -INFINITY);
  int token = 0;
  if (!empty) {
    const int i = w.pick < w.count ? w.pick : (w.count > 1 ? w.count : 1) - 1;
    token = key_logit(sk[i]) > -INFINITY ? sorted_ids[static_cast<int64_t>(r) * vocab + i] : 0;
  }
  out[first + r] = token;
  if (prob_out && first + r < prob_rows)
    prob_out[first + r] =
        empty || w.prob_index >= w.count
            ? 0.0f
            : static_cast<float>(terms[static_cast<int64_t>(r) * vocab + w.prob_index] / w.total_tempered);
}

struct WideLayout {
  uint32_t* keys;
  int32_t* ids;
  uint32_t* sorted_keys;
  int32_t* sorted_ids;
  double* chunk_sums;
  double* chunk_offsets;
  WideRow* rows;
  unsigned char* temp;
  size_t temp_bytes;
  double* terms;
  cudaStream_t side[kGroup - 1];
  cudaEvent_t fork, join[kGroup - 1], done;
};

struct WideScratch {
  int device = -1;
  int64_t capacity = 0;
  void* buffer = nullptr;
  size_t temp_bytes = 0;
  cudaStream_t side[kGroup - 1] = {};
  cudaEvent_t fork = nullptr, join[kGroup - 1] = {}, done = nullptr;
  bool used = false;
  cudaStream_t last = nullptr;
};

std::mutex g_wide_mutex;
std::vector<WideScratch*> g_wide;
std::vector<void*> g_wide_retired;

// CUB's temporary storage for sorting `vocab` pairs, rounded up to 256; 0 on failure.
size_t sort_temp_bytes(int vocab) {
  size_t t = 0;
  if (wide_sort_pairs(nullptr, t, nullptr, nullptr, nullptr, nullptr, vocab, nullptr) != cudaSuccess) {
    cudaGetLastError();
    return 0;
  }
  return (t + 255) / 256 * 256;
}

size_t wide_bytes(size_t t, int64_t v) {
  return (t + 16 * static_cast<size_t>(v) + 16448) * 8;
}

bool wide_request(cudaStream_t stream, int vocab, WideLayout* out) {
  int device = -1;
  if (cudaGetDevice(&device) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  std::lock_guard<std::mutex> lock(g_wide_mutex);
  WideScratch* rec = nullptr;
  for (WideScratch* w : g_wide)
    if (w->device == device) rec = w;
  if (!rec) {
    if (capturing_or_unknown(stream)) return false;
    auto* fresh = new WideScratch;
    fresh->device = device;
    bool ok = cudaEventCreateWithFlags(&fresh->fork, cudaEventDisableTiming) == cudaSuccess &&
              cudaEventCreateWithFlags(&fresh->done, cudaEventDisableTiming) == cudaSuccess;
    for (int i = 0; ok && i < kGroup - 1; ++i)
      ok = cudaStreamCreateWithFlags(&fresh->side[i], cudaStreamNonBlocking) == cudaSuccess &&
           cudaEventCreateWithFlags(&fresh->join[i], cudaEventDisableTiming) == cudaSuccess;
    if (!ok) {
      cudaGetLastError();
      return false;  // what was created stays
    }
    g_wide.push_back(fresh);
    rec = fresh;
  }
  if (rec->capacity < vocab) {
    const size_t t = sort_temp_bytes(vocab);
    if (t == 0 || capturing_or_unknown(stream)) return false;
    void* buffer = nullptr;
    if (cudaMalloc(&buffer, wide_bytes(t, vocab)) != cudaSuccess) {
      cudaGetLastError();
      return false;
    }
    if (rec->buffer) g_wide_retired.push_back(rec->buffer);
    rec->buffer = buffer;
    rec->capacity = vocab;
    rec->temp_bytes = t;
  }
  const int64_t v = rec->capacity;
  auto* base = static_cast<unsigned char*>(rec->buffer);
  out->keys = reinterpret_cast<uint32_t*>(base);
  out->ids = reinterpret_cast<int32_t*>(base + 32 * v);
  out->sorted_keys = reinterpret_cast<uint32_t*>(base + 64 * v);
  out->sorted_ids = reinterpret_cast<int32_t*>(base + 96 * v);
  out->chunk_sums = reinterpret_cast<double*>(base + 128 * v);
  out->chunk_offsets = reinterpret_cast<double*>(base + 128 * v + 65536);
  out->rows = reinterpret_cast<WideRow*>(base + 128 * v + 131072);
  out->temp = base + 128 * v + 131584;
  out->temp_bytes = rec->temp_bytes;
  out->terms = reinterpret_cast<double*>(base);
  for (int i = 0; i < kGroup - 1; ++i) {
    out->side[i] = rec->side[i];
    out->join[i] = rec->join[i];
  }
  out->fork = rec->fork;
  out->done = rec->done;
  if (rec->used && rec->last != stream) {
    const bool capturing = capturing_or_unknown(stream);
    if (cudaStreamWaitEvent(stream, rec->done, capturing ? cudaEventWaitExternal : 0) != cudaSuccess) {
      cudaGetLastError();
      return false;
    }
  }
  rec->used = true;
  rec->last = stream;
  return true;
}

[[noreturn]] void sort_fail(const char* message) {
  platform::log_error("trevik", "%s", message);
  std::exit(1);
}

}  // namespace

namespace sampler_detail {

void sample_wide(const float* logits, int rows, int vocab, const int32_t* history, int hist_len,
                 const SamplerParams& p, int k, int32_t* out, const int32_t* prob_tokens, int prob_rows,
                 float* prob_out, cudaStream_t stream) {
  WideLayout L;
  if (!wide_request(stream, vocab, &L)) {
    platform::log_error("trevik", "sample_tokens: no memory for a %d-entry list (top_k %d)", k, p.top_k);
    std::exit(1);
  }
  const int parts = (vocab + kPart - 1) / kPart;
  const int32_t* hist = history && hist_len >= 1 && p.penalty_last_n >= 1 ? history : nullptr;
  for (int first = 0; first < rows; first += kGroup) {
    const int g = rows - first < kGroup ? rows - first : kGroup;
    SamplerParams q = p;
    if (q.row_counters)
      q.row_counters += first;
    else
      q.counter += static_cast<uint64_t>(first);
    launch(grid_shape(dim3(static_cast<unsigned>(parts), static_cast<unsigned>(g)), 256, stream),
           sampler_wide_keys_kernel, logits + static_cast<int64_t>(first) * vocab, vocab,
           hist ? hist + static_cast<int64_t>(first) * hist_len : nullptr, hist_len, q, k, L.keys, L.ids,
           L.rows);
    if (g > 1 && cudaEventRecord(L.fork, stream) != cudaSuccess)
      sort_fail("sample_tokens sort: cannot fork the rows' sorts");
    for (int i = 0; i < g; ++i) {
      cudaStream_t s = i == 0 ? stream : L.side[i - 1];
      cudaError_t e = i == 0 ? cudaSuccess : cudaStreamWaitEvent(s, L.fork, 0);
      const int64_t o = static_cast<int64_t>(i) * vocab;
      size_t t = L.temp_bytes;
      if (e == cudaSuccess)
        e = wide_sort_pairs(L.temp + static_cast<size_t>(i) * L.temp_bytes, t, L.keys + o, L.sorted_keys + o,
                            L.ids + o, L.sorted_ids + o, vocab, s);
      if (e == cudaSuccess && i > 0) e = cudaEventRecord(L.join[i - 1], s);
      if (e != cudaSuccess) {
        platform::log_error("trevik", "sample_tokens sort: %s", cudaGetErrorString(e));
        std::exit(1);
      }
    }
    for (int i = 0; i + 1 < g; ++i)
      if (cudaStreamWaitEvent(stream, L.join[i], 0) != cudaSuccess)
        sort_fail("sample_tokens sort: cannot join the rows' sorts");
    const dim3 terms_grid(128, static_cast<unsigned>(g)), search_grid(32, static_cast<unsigned>(g));
    if (p.top_p < 1.0f) {
      launch(grid_shape(terms_grid, 256, stream), sampler_wide_terms_kernel, L.sorted_keys, vocab, k, q, 1,
             L.terms, L.chunk_sums, L.rows);
      launch(grid_shape(dim3(static_cast<unsigned>(g)), 1024, stream), sampler_wide_scan_kernel, L.chunk_sums,
             L.chunk_offsets, 1, L.rows);
    }
    if (p.top_p < 1.0f || p.min_p > 0.0f)
      launch(grid_shape(search_grid, 32, stream), sampler_wide_search_kernel, L.sorted_keys, L.sorted_ids,
             vocab, k, q, 1, L.terms, L.chunk_offsets, static_cast<const int32_t*>(nullptr), 0, L.rows);
    launch(grid_shape(terms_grid, 256, stream), sampler_wide_terms_kernel, L.sorted_keys, vocab, k, q, 2,
           L.terms, L.chunk_sums, L.rows);
    launch(grid_shape(dim3(static_cast<unsigned>(g)), 1024, stream), sampler_wide_scan_kernel, L.chunk_sums,
           L.chunk_offsets, 2, L.rows);
    const bool probs = prob_out && prob_tokens && prob_rows - first > 0;
    launch(grid_shape(search_grid, 32, stream), sampler_wide_search_kernel, L.sorted_keys, L.sorted_ids,
           vocab, k, q, 2, L.terms, L.chunk_offsets, probs ? prob_tokens + first : nullptr,
           probs ? prob_rows - first : 0, L.rows);
    launch(grid_shape(dim3(1), 32, stream), sampler_wide_out_kernel, L.sorted_keys, L.sorted_ids, vocab, g,
           L.terms, L.rows, first, out, prob_rows, prob_out);
  }
  const bool capturing = capturing_or_unknown(stream);
  if (cudaEventRecordWithFlags(L.done, stream, capturing ? cudaEventRecordExternal : 0) != cudaSuccess)
    sort_fail("sample_tokens: cannot mark the wide pass done");
}

}  // namespace sampler_detail

bool sampler_reserve(int vocab, cudaStream_t stream) {
  if (vocab < 1) return false;
  WideLayout L;
  return wide_request(stream, vocab, &L);
}

size_t sampler_sort_scratch_bytes(int vocab) {
  if (vocab < 1) return 0;
  const size_t t = sort_temp_bytes(vocab);
  return t == 0 ? 0 : wide_bytes(t, vocab);
}

}  // namespace trevik::kernels
