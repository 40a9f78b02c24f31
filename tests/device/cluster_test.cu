// Thread-block clusters: blocks read each other's shared memory and complete each other's
// transaction barriers.
#include <trevik/kernels/cluster.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/mbarrier.h>
#include <trevik/kernels/shared_memory.h>
#include <trevik/kernels/tma.h>

#include <cstdint>
#include <vector>

#include "common.h"

using trevik::kernels::launch;
using trevik::kernels::LaunchShape;

namespace {

constexpr int kThreads = 64;

// Each block fills its static and dynamic shared memory with values naming its block, then
// reads the next rank's values through distributed shared memory.
__global__ void ring_exchange(int* out) {
  __shared__ int mine[kThreads];
  int* dyn = trevik::kernels::dynamic_smem<int>();
  const unsigned rank = trevik::kernels::cluster_rank(), size = trevik::kernels::cluster_size();
  mine[threadIdx.x] = static_cast<int>(blockIdx.x * 1000 + threadIdx.x);
  dyn[threadIdx.x] = -static_cast<int>(blockIdx.x * 1000 + threadIdx.x);
  trevik::kernels::cluster_sync();
  const unsigned next = (rank + 1) % size;
  const int* theirs = trevik::kernels::map_shared_rank(mine, next);
  const int* their_dyn = trevik::kernels::map_shared_rank(dyn, next);
  int* o = out + (blockIdx.x * kThreads + threadIdx.x) * 3;
  o[0] = theirs[threadIdx.x];
  o[1] = their_dyn[threadIdx.x];
  o[2] = static_cast<int>(rank);
  trevik::kernels::cluster_sync();  // nobody leaves while others may read its shared memory
}

TEST(Cluster, EightBlocksExchangeThroughDistributedSharedMemory) {
  const int blocks = 16;
  int* dout;
  CUDA_OK(cudaMalloc(&dout, sizeof(int) * blocks * kThreads * 3));
  LaunchShape shape;
  shape.grid = dim3(blocks);
  shape.block = dim3(kThreads);
  shape.cluster = dim3(8);
  shape.smem = sizeof(int) * kThreads;
  CUDA_OK(launch(shape, ring_exchange, dout));
  std::vector<int> out(blocks * kThreads * 3);
  CUDA_OK(cudaMemcpy(out.data(), dout, sizeof(int) * out.size(), cudaMemcpyDeviceToHost));
  for (int b = 0; b < blocks; ++b) {
    const int next = b / 8 * 8 + (b % 8 + 1) % 8;  // the next block of the same cluster
    for (int t = 0; t < kThreads; ++t) {
      const int* o = &out[(b * kThreads + t) * 3];
      ASSERT_EQ(next * 1000 + t, o[0]) << "block " << b << " thread " << t;
      ASSERT_EQ(-(next * 1000 + t), o[1]) << "block " << b << " thread " << t;
      ASSERT_EQ(b % 8, o[2]);
    }
  }
  CUDA_OK(cudaFree(dout));
}

// Each block expects 256 bytes on its own barrier; the previous rank copies them in with a
// bulk copy that completes this block's barrier remotely, and the next rank arrives on it.
__global__ void remote_completion(const unsigned char* src, unsigned char* out) {
  __shared__ __align__(8) std::uint64_t bar;
  __shared__ __align__(128) unsigned char buf[256];
  const unsigned rank = trevik::kernels::cluster_rank(), size = trevik::kernels::cluster_size();
  if (threadIdx.x == 0) {
    trevik::kernels::mbarrier_init(&bar, 2);  // own expect-tx arrival and the next rank's arrival
    trevik::kernels::fence_mbarrier_init();
  }
  trevik::kernels::cluster_sync();
  if (threadIdx.x == 0) {
    trevik::kernels::mbarrier_arrive_expect_tx(&bar, 256);
    const unsigned next = (rank + 1) % size, prev = (rank + size - 1) % size;
    trevik::kernels::bulk_copy_g2s_cluster(buf, src + 256 * (blockIdx.x / size * size + next), 256, &bar,
                                           next);
    trevik::kernels::mbarrier_arrive_cluster(&bar, prev);
  }
  trevik::kernels::mbarrier_wait_parity(&bar, 0);
  for (unsigned i = threadIdx.x; i < 256; i += blockDim.x) out[blockIdx.x * 256 + i] = buf[i];
  trevik::kernels::cluster_sync();
}

TEST(Cluster, BulkCopiesAndArrivalsCompleteAnotherBlocksBarrier) {
  for (unsigned size : {4u, 8u}) {
    const int blocks = 8;
    std::vector<unsigned char> src(256 * blocks);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 7 + i / 256);
    unsigned char *dsrc, *dout;
    CUDA_OK(cudaMalloc(&dsrc, src.size()));
    CUDA_OK(cudaMalloc(&dout, src.size()));
    CUDA_OK(cudaMemcpy(dsrc, src.data(), src.size(), cudaMemcpyHostToDevice));
    CUDA_OK(cudaMemset(dout, 0, src.size()));
    LaunchShape shape;
    shape.grid = dim3(blocks);
    shape.block = dim3(32);
    shape.cluster = dim3(size);
    CUDA_OK(launch(shape, remote_completion, dsrc, dout));
    std::vector<unsigned char> out(src.size());
    CUDA_OK(cudaMemcpy(out.data(), dout, out.size(), cudaMemcpyDeviceToHost));
    // Block b receives the slice of block b itself, copied in by its predecessor.
    EXPECT_EQ(src, out) << "cluster size " << size;
    CUDA_OK(cudaFree(dsrc));
    CUDA_OK(cudaFree(dout));
  }
}

}  // namespace
