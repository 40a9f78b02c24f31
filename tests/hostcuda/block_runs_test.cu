// How the stand-in runs blocks: the thread and block indices, barriers, votes and shuffles among
// threads that exit early, dynamic shared memory, cooperative and cluster grids, many blocks per
// worker, and workers that go on after a block that trapped or threads that slept.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <hostcuda/testing.h>
#include <trevik/kernels/cluster.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/shared_memory.h>
#include <trevik/kernels/sync.h>

#include <cstdint>
#include <string>
#include <vector>

#include "trap_kernels.h"

namespace hc = trevik::hostcuda;
using trevik::kernels::launch;
using trevik::kernels::LaunchShape;

#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

namespace {

constexpr int kWords = 5;  // written per thread

// Every thread records its indices, fills its dynamic shared memory word, and (unless it exits
// early: `exit_mod` > 0 and tid % exit_mod == 1) passes a counting barrier, reads its neighbour's
// word, votes, and sums its warp with shuffles (full warps only). In a cluster the block also
// reads the next rank's word through distributed shared memory.
__global__ void block_walk(unsigned* out, int exit_mod) {
  unsigned* smem = trevik::kernels::dynamic_smem<unsigned>();
  const unsigned n = blockDim.x * blockDim.y * blockDim.z;
  const unsigned tid = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  const unsigned blk = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  unsigned* o = out + (static_cast<size_t>(blk) * n + tid) * kWords;
  o[0] = threadIdx.x | threadIdx.y << 8 | threadIdx.z << 16;
  o[1] = blockIdx.x | blockIdx.y << 8 | blockIdx.z << 16;
  smem[tid] = tid * 31u + blk;
  const bool cluster = trevik::kernels::cluster_size() > 1;
  if (cluster) trevik::kernels::cluster_sync();
  if (exit_mod > 0 && tid % static_cast<unsigned>(exit_mod) == 1) return;
  const int count = __syncthreads_count(tid % 2 == 0);
  o[2] = static_cast<unsigned>(count) * 100000u + smem[(tid + 1) % n];
  o[3] = __ballot_sync(__activemask(), tid % 3 == 0);
  unsigned v = tid;
  if (exit_mod == 0 && n % 32 == 0)
    for (int d = 16; d > 0; d >>= 1) v += __shfl_xor_sync(0xffffffffu, v, d);
  if (cluster) {
    const unsigned next = (trevik::kernels::cluster_rank() + 1) % trevik::kernels::cluster_size();
    v = trevik::kernels::map_shared_rank(smem, next)[tid];
    trevik::kernels::cluster_sync();  // nobody leaves while the previous rank reads its memory
  }
  o[4] = v;
}

struct Shape {
  const char* what;
  dim3 grid, block;
  int exit_mod;
  bool cooperative;
  dim3 cluster;
};

// What block_walk writes, from the launch shape alone.
std::vector<unsigned> expected_walk(const Shape& s) {
  const unsigned n = s.block.x * s.block.y * s.block.z;
  const unsigned blocks = s.grid.x * s.grid.y * s.grid.z;
  const unsigned csize = s.cluster.x * s.cluster.y * s.cluster.z;
  const auto exits = [&](unsigned tid) {
    return s.exit_mod > 0 && tid % static_cast<unsigned>(s.exit_mod) == 1;
  };
  std::vector<unsigned> want(static_cast<size_t>(blocks) * n * kWords, 0xEEEEEEEEu);
  for (unsigned blk = 0; blk < blocks; ++blk) {
    unsigned evens = 0;
    for (unsigned tid = 0; tid < n; ++tid) evens += !exits(tid) && tid % 2 == 0;
    for (unsigned tid = 0; tid < n; ++tid) {
      unsigned* o = &want[(static_cast<size_t>(blk) * n + tid) * kWords];
      const unsigned tx = tid % s.block.x, ty = tid / s.block.x % s.block.y,
                     tz = tid / (s.block.x * s.block.y);
      const unsigned bx = blk % s.grid.x, by = blk / s.grid.x % s.grid.y, bz = blk / (s.grid.x * s.grid.y);
      o[0] = tx | ty << 8 | tz << 16;
      o[1] = bx | by << 8 | bz << 16;
      if (exits(tid)) continue;
      o[2] = evens * 100000u + ((tid + 1) % n) * 31u + blk;
      unsigned ballot = 0;
      const unsigned w0 = tid / 32 * 32;
      for (unsigned l = 0; l < 32 && w0 + l < n; ++l)
        if (!exits(w0 + l) && (w0 + l) % 3 == 0) ballot |= 1u << l;
      o[3] = ballot;
      unsigned v = tid;
      if (s.exit_mod == 0 && n % 32 == 0) {
        v = 0;
        for (unsigned l = 0; l < 32; ++l) v += w0 + l;
      }
      if (csize > 1) v = tid * 31u + (blk / csize * csize + (blk % csize + 1) % csize);
      o[4] = v;
    }
  }
  return want;
}

class BlockRuns : public ::testing::Test {
 protected:
  void SetUp() override { hc::configure_cards(""); }
  void TearDown() override { hc::configure_cards(""); }

  // Launches block_walk in `s` and compares every word with the model.
  static void walk(const Shape& s) {
    unsigned* d = nullptr;
    ASSERT_NO_FATAL_FAILURE(start_walk(s, nullptr, &d));
    ASSERT_NO_FATAL_FAILURE(check_walk(s, d));
  }
  // Launches block_walk in `s` on `stream` into a buffer of its own (`*d`).
  static void start_walk(const Shape& s, cudaStream_t stream, unsigned** d) {
    const size_t words = expected_walk(s).size();
    CUDA_OK(cudaMalloc(d, words * sizeof(unsigned)));
    CUDA_OK(cudaMemset(*d, 0xEE, words * sizeof(unsigned)));
    LaunchShape shape;
    shape.grid = s.grid;
    shape.block = s.block;
    shape.smem = sizeof(unsigned) * s.block.x * s.block.y * s.block.z;
    shape.cooperative = s.cooperative;
    shape.cluster = s.cluster;
    shape.stream = stream;
    CUDA_OK(launch(shape, block_walk, *d, s.exit_mod));
  }
  // Compares every word block_walk wrote into d (then freed) in `s` with the model.
  static void check_walk(const Shape& s, unsigned* d) {
    SCOPED_TRACE(s.what);
    const auto want = expected_walk(s);
    std::vector<unsigned> got(want.size());
    CUDA_OK(cudaMemcpy(got.data(), d, got.size() * sizeof(unsigned), cudaMemcpyDeviceToHost));
    CUDA_OK(cudaFree(d));
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(want[i], got[i]) << "block " << i / kWords / (s.block.x * s.block.y * s.block.z) << " thread "
                                 << i / kWords % (s.block.x * s.block.y * s.block.z) << " word "
                                 << i % kWords;
  }
};

const Shape kShapes[] = {
    {"3-D blocks, many per worker", dim3(37, 2, 1), dim3(8, 4, 3), 0, false, dim3(1, 1, 1)},
    {"a partial warp and early exits", dim3(50), dim3(70), 5, false, dim3(1, 1, 1)},
    {"every other thread exits", dim3(9, 1, 3), dim3(64), 2, false, dim3(1, 1, 1)},
    {"one warp per block", dim3(40), dim3(32), 0, false, dim3(1, 1, 1)},
    {"one thread per block", dim3(25), dim3(1), 0, false, dim3(1, 1, 1)},
    {"cooperative", dim3(6), dim3(64, 2), 3, true, dim3(1, 1, 1)},
    {"clusters of four", dim3(8, 2), dim3(64), 0, false, dim3(4, 1, 1)},
};

TEST_F(BlockRuns, IndicesBarriersVotesAndShufflesInEveryShape) {
  for (const Shape& s : kShapes) walk(s);
}

__global__ void wait_for_host(const unsigned* flag) {
  while (trevik::kernels::load_acquire_system(flag) == 0) __nanosleep(1000);
}

// A worker keeps its thread records from block to block. Grids of one block queued on one stream
// behind a kernel that waits for the host run one after another on one worker: the same threads
// in shapes of other row lengths, then fewer in shapes that differ from the one before only in
// their rows or only in their row length, each with the indices of its own shape.
TEST_F(BlockRuns, BlocksOfOtherShapesOnOneWorkerGetTheirOwnIndices) {
  const Shape shapes[] = {
      {"8 x 4 x 3", dim3(1), dim3(8, 4, 3), 0, false, dim3(1, 1, 1)},
      {"the same 96 threads in one row", dim3(1), dim3(96), 0, false, dim3(1, 1, 1)},
      {"the same 96 threads as 4 x 24", dim3(1), dim3(4, 24), 0, false, dim3(1, 1, 1)},
      {"the same 96 threads as 8 x 4 x 3 again", dim3(1), dim3(8, 4, 3), 0, false, dim3(1, 1, 1)},
      {"48 threads as 8 x 2 x 3", dim3(1), dim3(8, 2, 3), 0, false, dim3(1, 1, 1)},
      {"64 threads as 16 x 4", dim3(1), dim3(16, 4), 0, false, dim3(1, 1, 1)},
      {"32 threads as 8 x 4", dim3(1), dim3(8, 4), 0, false, dim3(1, 1, 1)},
  };
  unsigned* flag = nullptr;
  CUDA_OK(cudaHostAlloc(&flag, sizeof(unsigned), cudaHostAllocMapped));
  *flag = 0;
  cudaStream_t stream;
  CUDA_OK(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking));
  LaunchShape gate;
  gate.stream = stream;
  CUDA_OK(launch(gate, wait_for_host, static_cast<const unsigned*>(flag)));
  std::vector<unsigned*> outs;
  for (const Shape& s : shapes) {
    unsigned* d = nullptr;
    start_walk(s, stream, &d);
    outs.push_back(d);
  }
  __atomic_store_n(flag, 1u, __ATOMIC_RELEASE);
  CUDA_OK(cudaStreamSynchronize(stream));
  CUDA_OK(cudaStreamDestroy(stream));
  CUDA_OK(cudaFreeHost(flag));
  for (size_t i = 0; i < outs.size(); ++i) check_walk(shapes[i], outs[i]);
}

// Thread 0 of each block sleeps until the block's last thread has set a flag; the threads in
// between only write. Then every thread meets at a barrier and reads the flag.
__global__ void wait_for_last(unsigned* out) {
  __shared__ unsigned flag;
  const unsigned n = blockDim.x;
  if (threadIdx.x == 0) {
    while (*static_cast<volatile unsigned*>(&flag) != blockIdx.x + 1) __nanosleep(100);
  } else if (threadIdx.x == n - 1) {
    *static_cast<volatile unsigned*>(&flag) = blockIdx.x + 1;
  }
  out[blockIdx.x * n + threadIdx.x] = threadIdx.x;
  __syncthreads();
  out[blockIdx.x * n + threadIdx.x] += flag << 16;
}

TEST_F(BlockRuns, AThreadThatSleepsWaitsForTheThreadsAfterIt) {
  const unsigned blocks = 20, n = 96;
  unsigned* d = nullptr;
  CUDA_OK(cudaMalloc(&d, blocks * n * sizeof(unsigned)));
  LaunchShape shape;
  shape.grid = dim3(blocks);
  shape.block = dim3(n);
  // The flag is static shared memory, which a block starts with as the worker's previous block
  // left it: another block's number, never this block's.
  CUDA_OK(launch(shape, wait_for_last, d));
  std::vector<unsigned> got(blocks * n);
  CUDA_OK(cudaMemcpy(got.data(), d, got.size() * sizeof(unsigned), cudaMemcpyDeviceToHost));
  CUDA_OK(cudaFree(d));
  for (unsigned b = 0; b < blocks; ++b)
    for (unsigned t = 0; t < n; ++t) ASSERT_EQ(t | (b + 1) << 16, got[b * n + t]) << b << " " << t;
}

// Warp 0 spins on a vote alone (no sleep) until warp 1's first lane sets a flag after a few warp
// syncs of its own: a warp going through its collectives does not keep the others from running.
__global__ void vote_until_flag(unsigned* out) {
  __shared__ unsigned flag;
  if (threadIdx.x == 0) flag = 0;
  __syncthreads();
  unsigned votes = 0;
  if (threadIdx.x < 32) {
    while (!__any_sync(0xffffffffu, *static_cast<volatile unsigned*>(&flag) != 0)) ++votes;
  } else {
    for (int i = 0; i < 3; ++i) __syncwarp();
    if (threadIdx.x == 32) *static_cast<volatile unsigned*>(&flag) = 7;
  }
  __syncthreads();
  out[threadIdx.x] = (votes > 0) | (flag << 1);
}

TEST_F(BlockRuns, AWarpSpinningOnVotesAloneLetsTheOtherWarpRun) {
  unsigned* d = nullptr;
  CUDA_OK(cudaMalloc(&d, 64 * sizeof(unsigned)));
  LaunchShape shape;
  shape.block = dim3(64);
  CUDA_OK(launch(shape, vote_until_flag, d));
  std::vector<unsigned> got(64);
  CUDA_OK(cudaMemcpy(got.data(), d, got.size() * sizeof(unsigned), cudaMemcpyDeviceToHost));
  CUDA_OK(cudaFree(d));
  for (unsigned t = 0; t < 64; ++t) ASSERT_EQ(t < 32 ? 15u : 14u, got[t]) << t;
}

using trevik::hostcuda::testing_kernels::trap_between_barriers;

TEST_F(BlockRuns, WorkersRunLaterGridsRightAfterABlockTrapped) {
  unsigned* d = nullptr;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    CUDA_OK(cudaMalloc(&d, 64 * 128 * sizeof(unsigned)));
    LaunchShape shape;
    shape.grid = dim3(64);
    shape.block = dim3(128);
    CUDA_OK(launch(shape, trap_between_barriers, d, 17u + static_cast<unsigned>(round)));
    EXPECT_EQ(cudaErrorLaunchFailure, cudaDeviceSynchronize());
    hc::configure_cards("");  // a fresh card: the fault is sticky on the old one
    walk(kShapes[0]);
    walk(kShapes[1]);
  }
}

}  // namespace

#undef CUDA_OK
