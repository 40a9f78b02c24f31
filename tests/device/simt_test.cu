// Device execution: block reductions, votes, shuffles, barriers, shared memory and atomics.
#include <trevik/kernels/launch.h>
#include <trevik/kernels/shared_memory.h>
#include <trevik/kernels/sync.h>

#include <numeric>
#include <vector>

#include "common.h"

using trevik::kernels::launch;
using trevik::kernels::LaunchShape;

namespace {

// Sums each block's slice with warp shuffles and one shared-memory step; also reports the
// barrier predicate reductions.
__global__ void block_sum(const int* in, int per_block, long long* out, int* counts, int* ands, int* ors) {
  __shared__ long long warp_sums[32];
  unsigned tid = threadIdx.x, nthreads = blockDim.x;
  const int* base = in + static_cast<size_t>(blockIdx.x) * per_block;
  long long v = 0;
  for (int i = static_cast<int>(tid); i < per_block; i += static_cast<int>(nthreads)) v += base[i];
  unsigned lane = tid % 32, warp = tid / 32;
  unsigned in_warp = min(32u, nthreads - warp * 32);
  unsigned mask = in_warp == 32 ? 0xffffffffu : ((1u << in_warp) - 1u);
  for (unsigned off = 16; off > 0; off /= 2) {
    long long o = __shfl_down_sync(mask, v, off);
    if (lane + off < in_warp) v += o;
  }
  if (lane == 0) warp_sums[warp] = v;
  __syncthreads();
  if (warp == 0) {
    unsigned nwarps = (nthreads + 31) / 32;
    long long w = lane < nwarps ? warp_sums[lane] : 0;
    for (unsigned off = 16; off > 0; off /= 2) {
      long long o = __shfl_down_sync(mask, w, off);
      if (lane + off < in_warp) w += o;
    }
    if (lane == 0) out[blockIdx.x] = w;
  }
  int c = __syncthreads_count(tid % 3 == 0);
  int a = __syncthreads_and(tid < nthreads);
  int o = __syncthreads_or(tid == nthreads - 1 && blockIdx.x % 2 == 1);
  if (tid == 0) {
    counts[blockIdx.x] = c;
    ands[blockIdx.x] = a + 2 * __syncthreads_and(tid != 0);
    ors[blockIdx.x] = o;
  } else {
    __syncthreads_and(tid != 0);
  }
}

TEST(Simt, BlockReductionIsExactForEveryBlockSize) {
  for (int threads : {32, 33, 64, 95, 128, 256, 500, 1000, 1024}) {
    SCOPED_TRACE(threads);
    const int blocks = 3, per_block = 3001;
    std::vector<int> host(static_cast<size_t>(blocks) * per_block);
    for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<int>((i * 2654435761u) % 2001) - 1000;
    int* in;
    long long* out;
    int *counts, *ands, *ors;
    CUDA_OK(cudaMalloc(&in, host.size() * sizeof(int)));
    CUDA_OK(cudaMalloc(&out, blocks * sizeof(long long)));
    CUDA_OK(cudaMalloc(&counts, blocks * sizeof(int)));
    CUDA_OK(cudaMalloc(&ands, blocks * sizeof(int)));
    CUDA_OK(cudaMalloc(&ors, blocks * sizeof(int)));
    CUDA_OK(cudaMemcpy(in, host.data(), host.size() * sizeof(int), cudaMemcpyHostToDevice));
    LaunchShape shape;
    shape.grid = dim3(blocks);
    shape.block = dim3(threads);
    CUDA_OK(launch(shape, block_sum, in, per_block, out, counts, ands, ors));
    CUDA_OK(cudaDeviceSynchronize());
    std::vector<long long> got(blocks);
    std::vector<int> c(blocks), a(blocks), o(blocks);
    CUDA_OK(cudaMemcpy(got.data(), out, blocks * sizeof(long long), cudaMemcpyDeviceToHost));
    CUDA_OK(cudaMemcpy(c.data(), counts, blocks * sizeof(int), cudaMemcpyDeviceToHost));
    CUDA_OK(cudaMemcpy(a.data(), ands, blocks * sizeof(int), cudaMemcpyDeviceToHost));
    CUDA_OK(cudaMemcpy(o.data(), ors, blocks * sizeof(int), cudaMemcpyDeviceToHost));
    for (int b = 0; b < blocks; ++b) {
      long long want = std::accumulate(host.begin() + b * per_block, host.begin() + (b + 1) * per_block, 0ll);
      EXPECT_EQ(want, got[static_cast<size_t>(b)]) << "block " << b;
      EXPECT_EQ((threads + 2) / 3, c[static_cast<size_t>(b)]);
      EXPECT_EQ(1, a[static_cast<size_t>(b)]);  // all true, then not all true
      EXPECT_EQ(b % 2, o[static_cast<size_t>(b)]);
    }
    cudaFree(in);
    cudaFree(out);
    cudaFree(counts);
    cudaFree(ands);
    cudaFree(ors);
  }
}

// Lanes in two interleaved groups vote at the same time, each group with its own mask.
__global__ void votes(unsigned* out) {
  unsigned lane = threadIdx.x % 32, warp = threadIdx.x / 32;
  const unsigned thirds0 = 0x49249249u;  // lanes 0, 3, ..., 30
  const unsigned thirds1 = thirds0 << 1;  // lanes 1, 4, ..., 31
  unsigned* o = out + warp * 8;
  if (lane % 3 == 0) {
    unsigned b = __ballot_sync(thirds0, lane % 2 == 0);
    int any = __any_sync(thirds0, lane == 9);
    int all = __all_sync(thirds0, lane < 31);
    int all2 = __all_sync(thirds0, lane < 30);
    if (lane == 0) o[0] = b, o[1] = any, o[2] = all, o[3] = all2;
  } else if (lane % 3 == 1) {
    unsigned b = __ballot_sync(thirds1, lane > 20);
    int any = __any_sync(thirds1, lane == 2);
    unsigned active = __activemask();
    if (lane == 1) o[4] = b, o[5] = any, o[6] = (active & thirds1) == thirds1;
  }
  __syncwarp();
  unsigned full = __ballot_sync(0xffffffffu, 1);
  if (lane == 0) o[7] = full;
}

TEST(Simt, BallotsAndVotesHonourPartialMasks) {
  unsigned* out;
  CUDA_OK(cudaMalloc(&out, 2 * 8 * sizeof(unsigned)));
  LaunchShape shape;
  shape.block = dim3(64);
  CUDA_OK(launch(shape, votes, out));
  std::vector<unsigned> got(16);
  CUDA_OK(cudaMemcpy(got.data(), out, got.size() * sizeof(unsigned), cudaMemcpyDeviceToHost));
  unsigned even_thirds = 0, high_thirds1 = 0;
  for (unsigned l = 0; l < 32; l += 6) even_thirds |= 1u << l;
  for (unsigned l = 1; l < 32; l += 3)
    if (l > 20) high_thirds1 |= 1u << l;
  for (int w = 0; w < 2; ++w) {
    const unsigned* o = got.data() + w * 8;
    EXPECT_EQ(even_thirds, o[0]);
    EXPECT_EQ(1u, o[1]);
    EXPECT_EQ(1u, o[2]);
    EXPECT_EQ(0u, o[3]);
    EXPECT_EQ(high_thirds1, o[4]);
    EXPECT_EQ(0u, o[5]);
    EXPECT_EQ(1u, o[6]);
    EXPECT_EQ(0xffffffffu, o[7]);
  }
  cudaFree(out);
}

__global__ void shuffles(int* out) {
  int lane = static_cast<int>(threadIdx.x);
  int v = 100 + lane;
  out[lane] = __shfl_sync(0xffffffffu, v, 3, 8);
  out[32 + lane] = __shfl_up_sync(0xffffffffu, v, 2, 16);
  out[64 + lane] = __shfl_down_sync(0xffffffffu, v, 5);
  out[96 + lane] = __shfl_xor_sync(0xffffffffu, v, 9, 16);
  out[128 + lane] = __shfl_sync(0xffffffffu, v, 35);
}

TEST(Simt, ShufflesFollowWidthRules) {
  int* out;
  CUDA_OK(cudaMalloc(&out, 160 * sizeof(int)));
  LaunchShape shape;
  shape.block = dim3(32);
  CUDA_OK(launch(shape, shuffles, out));
  std::vector<int> g(160);
  CUDA_OK(cudaMemcpy(g.data(), out, g.size() * sizeof(int), cudaMemcpyDeviceToHost));
  for (int l = 0; l < 32; ++l) {
    EXPECT_EQ(100 + (l & ~7) + 3, g[static_cast<size_t>(l)]) << l;
    EXPECT_EQ(l % 16 < 2 ? 100 + l : 100 + l - 2, g[static_cast<size_t>(32 + l)]) << l;
    EXPECT_EQ(l + 5 < 32 ? 105 + l : 100 + l, g[static_cast<size_t>(64 + l)]) << l;
    int x = l ^ 9;
    EXPECT_EQ(x < (l & ~15) + 16 ? 100 + x : 100 + l, g[static_cast<size_t>(96 + l)]) << l;
    EXPECT_EQ(103, g[static_cast<size_t>(128 + l)]) << l;
  }
  cudaFree(out);
}

__global__ void atomics(unsigned* count, float* fsum, int* mx, int* mn, unsigned* wrap, unsigned* bits,
                        unsigned long long* cas_sum) {
  int gid = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  atomicAdd(count, 1u);
  atomicAdd(fsum, 1.0f);
  atomicMax(mx, gid);
  atomicMin(mn, -gid);
  atomicInc(wrap, 99u);
  atomicOr(bits, 1u << (gid % 32));
  unsigned long long old = atomicAdd(cas_sum, 0ull), seen;
  do {
    seen = old;
    old = atomicCAS(cas_sum, seen, seen + static_cast<unsigned long long>(gid));
  } while (old != seen);
}

TEST(Simt, AtomicsFromManyBlocksLoseNothing) {
  struct Words {
    unsigned count;
    float fsum;
    int mx, mn;
    unsigned wrap, bits;
    unsigned long long cas_sum;
  };
  Words* w;
  CUDA_OK(cudaMalloc(&w, sizeof(Words)));
  CUDA_OK(cudaMemset(w, 0, sizeof(Words)));
  const int blocks = 64, threads = 128, n = blocks * threads;
  LaunchShape shape;
  shape.grid = dim3(blocks);
  shape.block = dim3(threads);
  CUDA_OK(launch(shape, atomics, &w->count, &w->fsum, &w->mx, &w->mn, &w->wrap, &w->bits, &w->cas_sum));
  Words h;
  CUDA_OK(cudaMemcpy(&h, w, sizeof h, cudaMemcpyDeviceToHost));
  EXPECT_EQ(static_cast<unsigned>(n), h.count);
  EXPECT_EQ(static_cast<float>(n), h.fsum);
  EXPECT_EQ(n - 1, h.mx);
  EXPECT_EQ(-(n - 1), h.mn);
  EXPECT_EQ(static_cast<unsigned>(n % 100), h.wrap);
  EXPECT_EQ(0xffffffffu, h.bits);
  EXPECT_EQ(static_cast<unsigned long long>(n) * (n - 1) / 2, h.cas_sum);
  cudaFree(w);
}

// Two halves of a block exchange data through shared memory, each half on its own named barrier.
__global__ void halves(int* out) {
  __shared__ int data[128];
  unsigned tid = threadIdx.x;
  unsigned half = tid / 64;
  data[tid] = static_cast<int>(tid * 7 + blockIdx.x);
  trevik::kernels::named_barrier_sync(1 + half, 64);
  unsigned partner = half * 64 + (63 - tid % 64);
  out[blockIdx.x * 128 + tid] = data[partner];
}

__global__ void reverse_in_smem(const int* in, int* out, int n) {
  int* s = trevik::kernels::dynamic_smem<int>();
  __shared__ unsigned owner;
  if (threadIdx.x == 0) owner = blockIdx.x;
  for (int i = static_cast<int>(threadIdx.x); i < n; i += static_cast<int>(blockDim.x)) s[i] = in[blockIdx.x * n + i];
  __syncthreads();
  for (int i = static_cast<int>(threadIdx.x); i < n; i += static_cast<int>(blockDim.x))
    out[blockIdx.x * n + i] = owner == blockIdx.x ? s[n - 1 - i] : -1;
}

TEST(Simt, SharedMemoryIsPerBlockAndNamedBarriersSyncSubsets) {
  const int blocks = 16;
  int* out;
  CUDA_OK(cudaMalloc(&out, blocks * 128 * sizeof(int)));
  LaunchShape shape;
  shape.grid = dim3(blocks);
  shape.block = dim3(128);
  CUDA_OK(launch(shape, halves, out));
  std::vector<int> g(blocks * 128);
  CUDA_OK(cudaMemcpy(g.data(), out, g.size() * sizeof(int), cudaMemcpyDeviceToHost));
  for (int b = 0; b < blocks; ++b)
    for (int t = 0; t < 128; ++t) {
      int partner = (t / 64) * 64 + (63 - t % 64);
      ASSERT_EQ(partner * 7 + b, g[static_cast<size_t>(b * 128 + t)]);
    }
  cudaFree(out);

  const int n = 3000;
  std::vector<int> h(blocks * n);
  std::iota(h.begin(), h.end(), 0);
  int *in, *rev;
  CUDA_OK(cudaMalloc(&in, h.size() * sizeof(int)));
  CUDA_OK(cudaMalloc(&rev, h.size() * sizeof(int)));
  CUDA_OK(cudaMemcpy(in, h.data(), h.size() * sizeof(int), cudaMemcpyHostToDevice));
  CUDA_OK(cudaFuncSetAttribute(reverse_in_smem, cudaFuncAttributeMaxDynamicSharedMemorySize, n * 4));
  shape.block = dim3(96);
  shape.smem = n * sizeof(int);
  CUDA_OK(launch(shape, reverse_in_smem, in, rev, n));
  std::vector<int> r(h.size());
  CUDA_OK(cudaMemcpy(r.data(), rev, r.size() * sizeof(int), cudaMemcpyDeviceToHost));
  for (int b = 0; b < blocks; ++b)
    for (int i = 0; i < n; ++i) ASSERT_EQ(b * n + n - 1 - i, r[static_cast<size_t>(b * n + i)]);
  cudaFree(in);
  cudaFree(rev);
}

TEST(Simt, LaunchShapeErrorsArePendingNotSticky) {
  int* out;
  CUDA_OK(cudaMalloc(&out, 160 * sizeof(int)));
  LaunchShape shape;
  shape.block = dim3(2048);
  EXPECT_EQ(cudaErrorInvalidConfiguration, launch(shape, shuffles, out));
  EXPECT_EQ(cudaErrorInvalidConfiguration, cudaPeekAtLastError());
  EXPECT_EQ(cudaErrorInvalidConfiguration, cudaGetLastError());
  EXPECT_EQ(cudaSuccess, cudaGetLastError());
  shape.block = dim3(32);
  shape.smem = 64 << 10;  // above the default limit without the attribute
  EXPECT_EQ(cudaErrorInvalidValue, launch(shape, shuffles, out));
  cudaGetLastError();
  shape.smem = 0;
  EXPECT_EQ(cudaSuccess, launch(shape, shuffles, out));
  EXPECT_EQ(cudaSuccess, cudaDeviceSynchronize());
  cudaFree(out);
}

}  // namespace
