// Each row's best pools: every finite score when there are at most k, else the k largest by a
// radix select of order-preserving keys (-0 taken as +0, ties to the smaller pool id), sorted
// ascending and padded with -1.
#include <cuda_runtime.h>
#include <trevik/kernels/launch_dependent.h>
#include <trevik/kernels/pdl.h>

#include "models/glm5next/kernels.h"

namespace trevik::models::glm5next {

namespace {

constexpr int kThreads = 256;
constexpr int kCapacity = 2048;
constexpr uint32_t kNegInf = 0xFF800000u;

__device__ __forceinline__ bool finite_score(float s) {
  return __float_as_uint(s) != kNegInf;
}

// An unsigned key in the scores' order; -0 counts as +0.
__device__ __forceinline__ uint32_t order_key(float s) {
  uint32_t bits = __float_as_uint(s);
  if (bits == 0x80000000u) bits = 0;
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

// The block's exclusive prefix of `flag` over thread order, and the total in `total`.
__device__ int block_prefix(int flag, int* warp_counts, int& total) {
  const int t = static_cast<int>(threadIdx.x), lane = t & 31, warp = t >> 5;
  const unsigned ballot = __ballot_sync(0xffffffffu, flag);
  const int before_in_warp = __popc(ballot & ((1u << lane) - 1u));
  if (lane == 0) warp_counts[warp] = __popc(ballot);
  __syncthreads();
  int before = 0;
  total = 0;
  for (int w = 0; w < kThreads / 32; ++w) {
    if (w < warp) before += warp_counts[w];
    total += warp_counts[w];
  }
  __syncthreads();
  return before + before_in_warp;
}

__global__ void idx_select_kernel(const float* scores, int32_t* selected, int32_t* counts, int32_t pools,
                                  int32_t k) {
  kernels::grid_dependency_wait();
  kernels::launch_dependents();
  __shared__ int32_t ids[kCapacity];
  __shared__ int hist[256];
  __shared__ int warp_counts[kThreads / 32];
  __shared__ int chosen;
  __shared__ int finite;
  __shared__ uint32_t prefix;
  __shared__ int wanted;
  const int t = static_cast<int>(threadIdx.x);
  const int64_t r = blockIdx.x;
  const float* row = scores + r * pools;
  if (t == 0) {
    chosen = 0;
    finite = 0;
  }
  __syncthreads();
  int mine = 0;
  for (int32_t b = t; b < pools; b += kThreads) mine += finite_score(row[b]) ? 1 : 0;
  atomicAdd(&finite, mine);
  __syncthreads();
  if (finite <= k) {
    for (int32_t b = t; b < pools; b += kThreads)
      if (finite_score(row[b])) ids[atomicAdd(&chosen, 1)] = b;
  } else {
    // The k-th largest key, a byte at a time from the top.
    if (t == 0) {
      prefix = 0;
      wanted = k;
    }
    for (int pass = 0; pass < 4; ++pass) {
      const int shift = 24 - 8 * pass;
      const uint32_t high = pass == 0 ? 0u : 0xFFFFFFFFu << (shift + 8);
      for (int i = t; i < 256; i += kThreads) hist[i] = 0;
      __syncthreads();
      for (int32_t b = t; b < pools; b += kThreads) {
        const float s = row[b];
        if (!finite_score(s)) continue;
        const uint32_t key = order_key(s);
        if ((key & high) == (prefix & high)) atomicAdd(&hist[(key >> shift) & 0xFFu], 1);
      }
      __syncthreads();
      if (t == 0) {
        int left = wanted;
        for (int bin = 255; bin >= 0; --bin) {
          if (hist[bin] >= left) {
            prefix |= static_cast<uint32_t>(bin) << shift;
            break;
          }
          left -= hist[bin];
        }
        wanted = left;
      }
      __syncthreads();
    }
    const uint32_t threshold = prefix;
    for (int32_t b = t; b < pools; b += kThreads) {
      const float s = row[b];
      if (finite_score(s) && order_key(s) > threshold) ids[atomicAdd(&chosen, 1)] = b;
    }
    __syncthreads();
    // Keys equal to the threshold in ascending pool order until k are chosen.
    const int above = chosen;
    int taken = 0;
    for (int32_t base = 0; base < pools && above + taken < k; base += kThreads) {
      const int32_t b = base + t;
      const int eq = b < pools && finite_score(row[b]) && order_key(row[b]) == threshold ? 1 : 0;
      int total = 0;
      const int at = block_prefix(eq, warp_counts, total);
      if (eq != 0 && above + taken + at < k) ids[above + taken + at] = b;
      taken += total;
    }
    __syncthreads();
    if (t == 0) chosen = above + taken < k ? above + taken : k;
  }
  __syncthreads();
  const int n = chosen;
  int size = 1;
  while (size < n) size <<= 1;
  for (int i = n + t; i < size; i += kThreads) ids[i] = 2147483647;
  __syncthreads();
  for (int span = 2; span <= size; span <<= 1)
    for (int step = span >> 1; step > 0; step >>= 1) {
      for (int i = t; i < size; i += kThreads) {
        const int j = i ^ step;
        if (j > i) {
          const bool up = (i & span) == 0;
          const int32_t a = ids[i], b = ids[j];
          if ((a > b) == up) {
            ids[i] = b;
            ids[j] = a;
          }
        }
      }
      __syncthreads();
    }
  for (int32_t i = t; i < k; i += kThreads) selected[r * k + i] = i < n ? ids[i] : -1;
  if (t == 0) counts[r] = n;
}

}  // namespace

void launch_idx_select(const float* scores, int32_t* selected, int32_t* counts, int32_t rows, int32_t pools,
                       int32_t k, cudaStream_t stream) {
  if (rows <= 0 || pools <= 0 || k < 1 || k > kCapacity) return;
  kernels::launch_dependent(dim3(static_cast<unsigned>(rows)), dim3(kThreads), 0, stream, idx_select_kernel,
                            scores, selected, counts, pools, k);
}

}  // namespace trevik::models::glm5next
