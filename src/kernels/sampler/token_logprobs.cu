// Token log-probabilities: chunk_kernel reduces 2048-entry chunks of a row to their maximum,
// float64 exponential sum and best n; merge_kernel combines a row's chunks.
#include <trevik/kernels/launch.h>

#include "kernels/sampler/token_logprobs.h"

namespace trevik::kernels {

namespace {

constexpr int kThreads = 256;
constexpr int kNoId = 2147483647;

__device__ inline bool finite_value(float x) {
  return fabsf(x) < INFINITY;
}

// Whether (l, id) comes strictly after (pl, pid) in the order (logit descending, id ascending).
__device__ inline bool after(float l, int id, float pl, int pid) {
  return l < pl || (l == pl && id > pid);
}
__device__ inline bool better(float l, int id, float bl, int bid) {
  return l > bl || (l == bl && id < bid);
}

// Block-wide best of 256 threads by `better`; thread 0 gets it.
__device__ inline void block_best(float& l, int& id, float* sl, int* sid) {
  for (int o = 16; o > 0; o >>= 1) {
    const float ol = __shfl_xor_sync(0xffffffffu, l, o);
    const int oi = __shfl_xor_sync(0xffffffffu, id, o);
    if (better(ol, oi, l, id)) {
      l = ol;
      id = oi;
    }
  }
  if ((threadIdx.x & 31) == 0) {
    sl[threadIdx.x >> 5] = l;
    sid[threadIdx.x >> 5] = id;
  }
  __syncthreads();
  if (threadIdx.x == 0)
    for (int w = 1; w < kThreads / 32; ++w)
      if (better(sl[w], sid[w], l, id)) {
        l = sl[w];
        id = sid[w];
      }
  __syncthreads();
}

__global__ void chunk_kernel(const float* logits, int vocab, int n, LogprobChunk* scratch) {
  __shared__ float vals[kLogprobChunk];
  __shared__ float sl[kThreads / 32];
  __shared__ int sid[kThreads / 32];
  __shared__ double ssum[kThreads / 32];
  __shared__ float pick_l;
  __shared__ int pick_id;
  const int c = blockIdx.x, r = blockIdx.y, chunks = gridDim.x;
  const int lo = c * kLogprobChunk, count = min(vocab - lo, kLogprobChunk);
  const float* row = logits + static_cast<int64_t>(r) * vocab + lo;
  LogprobChunk& rec = scratch[static_cast<int64_t>(r) * chunks + c];
  float m = -INFINITY;
  for (int i = threadIdx.x; i < count; i += kThreads) {
    vals[i] = row[i];
    m = fmaxf(m, vals[i]);
  }
  for (int o = 16; o > 0; o >>= 1) m = fmaxf(m, __shfl_xor_sync(0xffffffffu, m, o));
  if ((threadIdx.x & 31) == 0) sl[threadIdx.x >> 5] = m;
  __syncthreads();
  if (threadIdx.x == 0) {
    float mm = sl[0];
    for (int w = 1; w < kThreads / 32; ++w) mm = fmaxf(mm, sl[w]);
    pick_l = mm;
  }
  __syncthreads();
  m = pick_l;
  double s = 0.0;
  if (finite_value(m)) {
    for (int i = threadIdx.x; i < count; i += kThreads)
      s = __dadd_rn(s, static_cast<double>(expf(__fsub_rn(vals[i], m))));
  } else if (m == INFINITY) {
    for (int i = threadIdx.x; i < count; i += kThreads) s = __dadd_rn(s, vals[i] == m ? 1.0 : 0.0);
  }
  for (int o = 16; o > 0; o >>= 1) s = __dadd_rn(s, __shfl_xor_sync(0xffffffffu, s, o));
  if ((threadIdx.x & 31) == 0) ssum[threadIdx.x >> 5] = s;
  __syncthreads();
  if (threadIdx.x == 0) {
    double total = 0.0;
    for (int w = 0; w < kThreads / 32; ++w) total = __dadd_rn(total, ssum[w]);
    rec.max = m;
    rec.pad = 0.0f;
    rec.sum = total;
  }
  float prev_l = INFINITY;
  int prev_id = -1;
  for (int j = 0; j < n; ++j) {
    float bl = -INFINITY;
    int bid = kNoId;
    for (int i = threadIdx.x; i < count; i += kThreads) {
      const float l = vals[i];
      const int id = lo + i;
      if (after(l, id, prev_l, prev_id) && better(l, id, bl, bid)) {
        bl = l;
        bid = id;
      }
    }
    block_best(bl, bid, sl, sid);
    if (threadIdx.x == 0) {
      rec.ids[j] = bid;
      rec.logits[j] = bl;
      pick_l = bl;
      pick_id = bid;
    }
    __syncthreads();
    prev_l = pick_l;
    prev_id = pick_id;
    __syncthreads();
  }
}

struct RowStats {
  float max;
  double lse;
  double sum;
};

// The log-probability of a logit x of a row with these statistics.
__device__ inline float logprob_of(float x, const RowStats& st) {
  if (finite_value(st.max)) return static_cast<float>(__dadd_rn(static_cast<double>(x), -st.lse));
  if (st.max == INFINITY) {
    if (x != st.max || st.sum <= 0.0) return -INFINITY;
    return st.sum <= 1.0 ? 0.0f : static_cast<float>(-log(st.sum));
  }
  return -INFINITY;
}

__global__ void merge_kernel(const float* logits, int vocab, const int32_t* tokens, int n, LogprobRecord* out,
                             const LogprobChunk* scratch) {
  __shared__ double weight[kLogprobMaxVocab / kLogprobChunk];
  __shared__ float sl[kThreads / 32];
  __shared__ int sid[kThreads / 32];
  __shared__ RowStats st;
  __shared__ float pick_l;
  __shared__ int pick_id;
  const int r = blockIdx.x;
  const int chunks = (vocab + kLogprobChunk - 1) / kLogprobChunk;
  const LogprobChunk* rec = scratch + static_cast<int64_t>(r) * chunks;
  if (threadIdx.x == 0) {
    float m = -INFINITY;
    for (int c = 0; c < chunks; ++c) m = fmaxf(m, rec[c].max);
    st.max = m;
  }
  __syncthreads();
  const float big = st.max;
  for (int c = threadIdx.x; c < chunks; c += kThreads) {
    const float mc = rec[c].max;
    double w = 0.0;
    if (finite_value(big))
      w = finite_value(mc)
              ? __dmul_rn(rec[c].sum, exp(__dadd_rn(static_cast<double>(mc), -static_cast<double>(big))))
              : 0.0;
    else
      w = mc == big ? rec[c].sum : 0.0;
    weight[c] = w;
  }
  __syncthreads();
  LogprobRecord& o = out[r];
  if (threadIdx.x == 0) {
    double s = 0.0;
    for (int c = 0; c < chunks; ++c) s = __dadd_rn(s, weight[c]);
    st.sum = s;
    st.lse = finite_value(big) ? __dadd_rn(static_cast<double>(big), log(s))
             : big > 0.0f      ? INFINITY
                               : -INFINITY;
    const int t = tokens[r];
    o.logprob = t < 0 || t >= vocab ? -INFINITY : logprob_of(logits[static_cast<int64_t>(r) * vocab + t], st);
    o.lse = static_cast<float>(st.lse);
  }
  __syncthreads();
  const RowStats stats = st;
  float prev_l = INFINITY;
  int prev_id = -1;
  for (int j = 0; j < n; ++j) {
    float bl = -INFINITY;
    int bid = kNoId;
    for (int i = threadIdx.x; i < chunks * n; i += kThreads) {
      const LogprobChunk& cr = rec[i / n];
      const int id = cr.ids[i % n];
      const float l = cr.logits[i % n];
      if (id >= vocab) continue;
      if (after(l, id, prev_l, prev_id) && better(l, id, bl, bid)) {
        bl = l;
        bid = id;
      }
    }
    block_best(bl, bid, sl, sid);
    if (threadIdx.x == 0) {
      o.top[j].id = bid >= vocab ? -1 : bid;
      o.top[j].logprob = bid >= vocab ? -INFINITY : logprob_of(bl, stats);
      pick_l = bl;
      pick_id = bid;
    }
    __syncthreads();
    prev_l = pick_l;
    prev_id = pick_id;
    __syncthreads();
  }
}

}  // namespace

void token_logprobs(const float* logits, int rows, int vocab, const int32_t* tokens, int n,
                    LogprobRecord* out, LogprobChunk* scratch, cudaStream_t stream) {
  if (rows < 1 || vocab < 1 || vocab > kLogprobMaxVocab) return;
  n = n < 0 ? 0 : n > 64 ? 64 : n;
  const int chunks = (vocab + kLogprobChunk - 1) / kLogprobChunk;
  LaunchShape s;
  s.grid = dim3(static_cast<unsigned>(chunks), static_cast<unsigned>(rows));
  s.block = dim3(kThreads);
  s.stream = stream;
  launch(s, chunk_kernel, logits, vocab, n, scratch);
  s.grid = dim3(static_cast<unsigned>(rows));
  launch(s, merge_kernel, logits, vocab, tokens, n, out, static_cast<const LogprobChunk*>(scratch));
}

}  // namespace trevik::kernels
