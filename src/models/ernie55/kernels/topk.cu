// Exact top-k of past positions by radix select over the scores' order-preserving keys in three
// passes (11, 11 and 10 bits): one block of 1,024 threads a row, or for decode rows a chain of
// kernels that spreads each row over 64 blocks and keeps the pass state in a workspace.
#include <stdexcept>

#include "models/ernie55/kernels/mla.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"

namespace trevik::models::ernie55 {
namespace {

using kernels::grid_dependency_wait;
using kernels::launch_dependent;

constexpr unsigned kFull = 0xffffffffu;
constexpr int kWsWords = 9472 / 4;
constexpr int kSelBlocks = 64;
enum : int { kPrefix = 0, kMask, kGreater, kState, kN, kK, kWin, kP1, kHist = 8 };
constexpr int kAboveCount = kHist + 2048, kInCount = kAboveCount + 64, kAboveOff = kInCount + 64,
              kInOff = kAboveOff + 64;
enum : int { kSelecting = 0, kResolved = 1, kNoSelection = 2 };

__device__ __forceinline__ uint32_t score_key(float s) {
  uint32_t u = __float_as_uint(s);
  if (u == 0x80000000u) u = 0;
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

struct RowShape {
  int n, k, win, p1;
};

__device__ __forceinline__ RowShape row_shape(int p, int top_k, int window) {
  RowShape r;
  r.n = p + 1 - window > 0 ? p + 1 - window : 0;
  r.k = r.n < top_k ? r.n : top_k;
  r.win = p + 1 < window ? p + 1 : window;
  r.p1 = p + 1;
  return r;
}

// The whole list of a row that needs no selection: 0..p, then -1 (threads at stride `step`).
__device__ __forceinline__ void write_all(int32_t* out, int p1, int len, int first, int step) {
  for (int i = first; i < len; i += step) out[i] = i < p1 ? i : -1;
}

// The window part: entries k .. k + win - 1 are positions p + 1 - win .., the rest -1.
__device__ __forceinline__ void write_window(int32_t* out, const RowShape& r, int len, int first, int step) {
  for (int i = r.k + first; i < len; i += step) out[i] = i - r.k < r.win ? r.p1 - r.win + (i - r.k) : -1;
}

// Counts the keys of one step of a warp into a shared histogram: lanes with the same bin are
// merged and counted once by the lowest of them (bin < 0: nothing to count). Every lane calls.
__device__ __forceinline__ void count_bin(int* hist, int bin) {
  const unsigned peers = __match_any_sync(kFull, bin);
  if (bin >= 0 && (threadIdx.x & 31) == static_cast<unsigned>(__ffs(peers) - 1)) atomicAdd(&hist[bin], __popc(peers));
}

// Warp 0 finds the bin b (from the top) where the running count first reaches need, and the
// count above it: lane i sums BINS / 32 bins from bin BINS - 1 - i BINS / 32 down, a warp
// inclusive scan gives the running totals, and the first lane whose total reaches need walks its
// bins downward. Every lane of the warp calls and gets the answer.
template <int BINS>
__device__ __forceinline__ void pick_bin(const int* hist, int need, int& bin, int& above) {
  constexpr int kPer = BINS / 32;
  const int lane = threadIdx.x & 31, top = BINS - 1 - lane * kPer;
  int own = 0;
  for (int b = top; b > top - kPer; --b) own += hist[b];
  int incl = own;
  for (int o = 1; o < 32; o <<= 1) {
    const int v = __shfl_up_sync(kFull, incl, o);
    if (lane >= o) incl += v;
  }
  const unsigned reach = __ballot_sync(kFull, incl >= need);
  const int leader = reach ? __ffs(reach) - 1 : 31;
  int b_out = top - kPer + 1, a_out = incl - own;
  if (lane == leader) {
    int run = incl - own;
    for (int b = top; b > top - kPer; --b) {
      if (run + hist[b] >= need) {
        b_out = b;
        break;
      }
      run += hist[b];
    }
    a_out = run;
  }
  bin = __shfl_sync(kFull, b_out, leader);
  above = __shfl_sync(kFull, a_out, leader);
}

// Ranks of flagged threads within a block step: warp ballots, then the warp counts in order.
// Returns this thread's rank among the flagged threads before it; total gets the step's count.
__device__ __forceinline__ int block_rank(bool flag, int* warp_counts, int& total) {
  const int lane = threadIdx.x & 31, warp = threadIdx.x >> 5, warps = blockDim.x >> 5;
  const unsigned ballot = __ballot_sync(kFull, flag);
  if (lane == 0) warp_counts[warp] = __popc(ballot);
  __syncthreads();
  int before = 0;
  total = 0;
  for (int w = 0; w < warps; ++w) {
    if (w < warp) before += warp_counts[w];
    total += warp_counts[w];
  }
  __syncthreads();
  return before + __popc(ballot & ((1u << lane) - 1u));
}

__global__ void __launch_bounds__(1024)
    dsa_indexer_select_cached_kernel(const float* scores, int row_stride, const int32_t* pos, int top_k, int window,
                                     int32_t* out) {
  __shared__ int hist[2048];
  __shared__ int state[4];  // prefix, mask, greater, done
  __shared__ int warp_counts[32];
  grid_dependency_wait();
  const int64_t t = blockIdx.x;
  const RowShape r = row_shape(pos[t], top_k, window);
  int32_t* o = out + t * (top_k + window);
  const int len = top_k + window;
  if (r.n <= top_k) {
    write_all(o, r.p1, len, threadIdx.x, 1024);
    return;
  }
  const float* s = scores + t * row_stride;
  if (threadIdx.x == 0) state[0] = state[1] = state[2] = state[3] = 0;
  const int shifts[3] = {21, 10, 0}, bins_of[3] = {2048, 2048, 1024};
  for (int pass = 0; pass < 3; ++pass) {
    __syncthreads();
    if (state[3]) break;
    const int shift = shifts[pass], bins = bins_of[pass];
    for (int b = threadIdx.x; b < bins; b += 1024) hist[b] = 0;
    __syncthreads();
    const uint32_t prefix = state[0], mask = state[1];
    for (int j0 = 0; j0 < r.n; j0 += 1024) {
      const int j = j0 + threadIdx.x;
      const uint32_t key = j < r.n ? score_key(s[j]) : 0;
      count_bin(hist, j < r.n && (key & mask) == prefix ? static_cast<int>((key >> shift) & (bins - 1)) : -1);
    }
    __syncthreads();
    if (threadIdx.x < 32) {
      int bin, above;
      if (bins == 2048) pick_bin<2048>(hist, r.k - state[2], bin, above);
      else pick_bin<1024>(hist, r.k - state[2], bin, above);
      __syncwarp();
      if (threadIdx.x != 0) continue;
      state[2] += above;
      state[0] = static_cast<int>(prefix | (static_cast<uint32_t>(bin) << shift));
      state[1] = static_cast<int>(mask | (static_cast<uint32_t>(bins - 1) << shift));
      if (state[2] + hist[bin] == r.k) state[3] = 1;
    }
  }
  __syncthreads();
  const uint32_t lo = state[0], hi = static_cast<uint32_t>(state[0]) | ~static_cast<uint32_t>(state[1]);
  const int greater = state[2];
  int above_base = 0, in_base = greater;
  for (int j0 = 0; j0 < r.n; j0 += 1024) {
    const int j = j0 + threadIdx.x;
    const uint32_t key = j < r.n ? score_key(s[j]) : 0;
    const bool above = j < r.n && key > hi, in = j < r.n && key >= lo && key <= hi;
    int n_above, n_in;
    const int ra = block_rank(above, warp_counts, n_above);
    const int ri = block_rank(in, warp_counts, n_in);
    if (above && above_base + ra < r.k) o[above_base + ra] = j;
    if (in && in_base + ri < r.k) o[in_base + ri] = j;
    above_base += n_above;
    in_base += n_in;
  }
  write_window(o, r, len, threadIdx.x, 1024);
}

__global__ void __launch_bounds__(256)
    dsa_sel_init_kernel(const int32_t* pos, int top_k, int window, int32_t* out, int32_t* ws_all) {
  grid_dependency_wait();
  const int64_t t = blockIdx.y;
  int32_t* ws = ws_all + t * kWsWords;
  const RowShape r = row_shape(pos[t], top_k, window);
  if (threadIdx.x == 0) {
    ws[kPrefix] = ws[kMask] = ws[kGreater] = 0;
    ws[kState] = r.n > top_k ? kSelecting : kNoSelection;
    ws[kN] = r.n, ws[kK] = r.k, ws[kWin] = r.win, ws[kP1] = r.p1;
  }
  if (r.n > top_k)
    for (int b = threadIdx.x; b < 2048; b += 256) ws[kHist + b] = 0;
  else
    write_all(out + t * (top_k + window), r.p1, top_k + window, threadIdx.x, 256);
}

// Block x's candidate range: c = ceil(n / 64) rounded up to a multiple of 4.
__device__ __forceinline__ void block_range(int n, int& j0, int& j1) {
  int c = (n + kSelBlocks - 1) / kSelBlocks;
  c = (c + 3) / 4 * 4;
  j0 = static_cast<int>(blockIdx.x) * c;
  j1 = j0 + c < n ? j0 + c : n;
}

template <int SHIFT, int BINS>
__global__ void __launch_bounds__(256) dsa_sel_hist_pass_kernel(const float* scores, int row_stride, int32_t* ws_all) {
  __shared__ int hist[BINS];
  grid_dependency_wait();
  const int64_t t = blockIdx.y;
  int32_t* ws = ws_all + t * kWsWords;
  if (ws[kState] != kSelecting) return;
  for (int b = threadIdx.x; b < BINS; b += 256) hist[b] = 0;
  __syncthreads();
  int j0, j1;
  block_range(ws[kN], j0, j1);
  const uint32_t prefix = ws[kPrefix], mask = ws[kMask];
  const float* s = scores + t * row_stride;
  for (int b0 = j0; b0 < j1; b0 += 256) {
    const int j = b0 + threadIdx.x;
    const uint32_t key = j < j1 ? score_key(s[j]) : 0;
    count_bin(hist, j < j1 && (key & mask) == prefix ? static_cast<int>((key >> SHIFT) & (BINS - 1)) : -1);
  }
  __syncthreads();
  for (int b = threadIdx.x; b < BINS; b += 256)
    if (hist[b]) atomicAdd(ws + kHist + b, hist[b]);
}

template <int SHIFT, int BINS, bool MORE>
__global__ void __launch_bounds__(256) dsa_sel_pick_bin_kernel(int32_t* ws_all) {
  __shared__ int again;
  grid_dependency_wait();
  const int64_t t = blockIdx.y;
  int32_t* ws = ws_all + t * kWsWords;
  if (ws[kState] != kSelecting) return;
  if (threadIdx.x < 32) {
    int bin, above;
    pick_bin<BINS>(ws + kHist, ws[kK] - ws[kGreater], bin, above);
    __syncwarp();
    if (threadIdx.x != 0) goto picked;
    ws[kGreater] += above;
    ws[kPrefix] = static_cast<int>(static_cast<uint32_t>(ws[kPrefix]) | (static_cast<uint32_t>(bin) << SHIFT));
    ws[kMask] = static_cast<int>(static_cast<uint32_t>(ws[kMask]) | (static_cast<uint32_t>(BINS - 1) << SHIFT));
    again = 1;
    if (ws[kGreater] + ws[kHist + bin] == ws[kK]) ws[kState] = kResolved, again = 0;
  }
picked:
  __syncthreads();
  if (MORE && again)
    for (int b = threadIdx.x; b < 2048; b += 256) ws[kHist + b] = 0;
}

__device__ __forceinline__ void thresholds(const int32_t* ws, uint32_t& lo, uint32_t& hi) {
  lo = static_cast<uint32_t>(ws[kPrefix]);
  hi = lo | ~static_cast<uint32_t>(ws[kMask]);
}

__global__ void __launch_bounds__(256) dsa_sel_count_kernel(const float* scores, int row_stride, int32_t* ws_all) {
  __shared__ int counts[2];
  grid_dependency_wait();
  const int64_t t = blockIdx.y;
  int32_t* ws = ws_all + t * kWsWords;
  if (ws[kState] == kNoSelection) return;
  if (threadIdx.x == 0) counts[0] = counts[1] = 0;
  __syncthreads();
  int j0, j1;
  block_range(ws[kN], j0, j1);
  uint32_t lo, hi;
  thresholds(ws, lo, hi);
  const float* s = scores + t * row_stride;
  int a = 0, in = 0;
  for (int j = j0 + threadIdx.x; j < j1; j += 256) {
    const uint32_t key = score_key(s[j]);
    a += key > hi;
    in += key >= lo && key <= hi;
  }
  atomicAdd(&counts[0], a);
  atomicAdd(&counts[1], in);
  __syncthreads();
  if (threadIdx.x == 0) ws[kAboveCount + blockIdx.x] = counts[0], ws[kInCount + blockIdx.x] = counts[1];
}

__global__ void __launch_bounds__(64) dsa_sel_prefix_kernel(int32_t* ws_all) {
  grid_dependency_wait();
  const int64_t t = blockIdx.y;
  int32_t* ws = ws_all + t * kWsWords;
  if (ws[kState] == kNoSelection || threadIdx.x != 0) return;
  int run = 0;
  for (int b = 0; b < kSelBlocks; ++b) ws[kAboveOff + b] = run, run += ws[kAboveCount + b];
  for (int b = 0; b < kSelBlocks; ++b) ws[kInOff + b] = run, run += ws[kInCount + b];
}

__global__ void __launch_bounds__(256)
    dsa_sel_emit_kernel(const float* scores, int row_stride, int top_k, int window, int32_t* out, int32_t* ws_all) {
  __shared__ int warp_counts[8];
  grid_dependency_wait();
  const int64_t t = blockIdx.y;
  const int32_t* ws = ws_all + t * kWsWords;
  if (ws[kState] == kNoSelection) return;
  const RowShape r{ws[kN], ws[kK], ws[kWin], ws[kP1]};
  int32_t* o = out + t * (top_k + window);
  if (blockIdx.x == 0) write_window(o, r, top_k + window, threadIdx.x, 256);
  const int x = blockIdx.x;
  int above_base = ws[kAboveOff + x], in_base = ws[kInOff + x];
  if (ws[kAboveCount + x] == 0 && (ws[kInCount + x] == 0 || in_base >= r.k)) return;
  int j0, j1;
  block_range(r.n, j0, j1);
  uint32_t lo, hi;
  thresholds(ws, lo, hi);
  const float* s = scores + t * row_stride;
  for (int b0 = j0; b0 < j1; b0 += 256) {
    const int j = b0 + threadIdx.x;
    const uint32_t key = j < j1 ? score_key(s[j]) : 0;
    const bool above = j < j1 && key > hi, in = j < j1 && key >= lo && key <= hi;
    int n_above, n_in;
    const int ra = block_rank(above, warp_counts, n_above);
    const int ri = block_rank(in, warp_counts, n_in);
    if (above && above_base + ra < r.k) o[above_base + ra] = j;
    if (in && in_base + ri < r.k) o[in_base + ri] = j;
    above_base += n_above;
    in_base += n_in;
  }
}

}  // namespace

uint64_t dsa_select_workspace_bytes(int rows) {
  return static_cast<uint64_t>(rows > 1 ? rows : 1) * 9472u;
}

void dsa_indexer_select(const float* scores, int row_stride, const int32_t* pos, int rows, int top_k, int window,
                        int32_t* out, cudaStream_t stream, void* workspace) {
  if (rows <= 0) return;
  if (top_k < 1) throw std::invalid_argument("ernie55 dsa_indexer_select: top_k");
  if (window < 0) throw std::invalid_argument("ernie55 dsa_indexer_select: window");
  if (!workspace || rows > 8) {
    launch_dependent(dim3(rows), dim3(1024), 0, stream, dsa_indexer_select_cached_kernel, scores, row_stride, pos,
                     top_k, window, out);
    return;
  }
  int32_t* ws = static_cast<int32_t*>(workspace);
  const dim3 one(1, rows), spread(kSelBlocks, rows), block(256);
  launch_dependent(one, block, 0, stream, dsa_sel_init_kernel, pos, top_k, window, out, ws);
  launch_dependent(spread, block, 0, stream, dsa_sel_hist_pass_kernel<21, 2048>, scores, row_stride, ws);
  launch_dependent(one, block, 0, stream, dsa_sel_pick_bin_kernel<21, 2048, true>, ws);
  launch_dependent(spread, block, 0, stream, dsa_sel_hist_pass_kernel<10, 2048>, scores, row_stride, ws);
  launch_dependent(one, block, 0, stream, dsa_sel_pick_bin_kernel<10, 2048, true>, ws);
  launch_dependent(spread, block, 0, stream, dsa_sel_hist_pass_kernel<0, 1024>, scores, row_stride, ws);
  launch_dependent(one, block, 0, stream, dsa_sel_pick_bin_kernel<0, 1024, false>, ws);
  launch_dependent(spread, block, 0, stream, dsa_sel_count_kernel, scores, row_stride, ws);
  launch_dependent(one, dim3(64), 0, stream, dsa_sel_prefix_kernel, ws);
  launch_dependent(spread, block, 0, stream, dsa_sel_emit_kernel, scores, row_stride, top_k, window, out, ws);
}

}  // namespace trevik::models::ernie55
