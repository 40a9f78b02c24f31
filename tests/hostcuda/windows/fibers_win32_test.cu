// Device threads on Windows run on the system's fibers (src/hostcuda/exec.cpp). What a switch
// must keep: the registers the Windows x64 convention has a callee preserve (rbx, rbp, rdi, rsi,
// r12-r15, xmm6-xmm15), the stack bounds the system's unwinder checks (a trap unwinds every
// thread of its block, on its own fiber), and stacks that grow page by page as deep as a kernel
// goes; and the blocks of a cluster reaching each other's static shared arrays through the
// stand-in's own thread-local storage (tls_win32.cpp). Built by the `windows` preset with
// TREVIK_WINDOWS_TREE and run under Wine.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <hostcuda/testing.h>
#include <trevik/kernels/cluster.h>
#include <trevik/kernels/launch.h>

#include <cstdint>
#include <vector>

#include "../trap_kernels.h"

namespace {

namespace hc = trevik::hostcuda;
using trevik::kernels::launch;
using trevik::kernels::LaunchShape;

constexpr unsigned kThreads = 256;
constexpr unsigned kBlocks = 6;
constexpr int kRounds = 5;

// A thread's running values: more than the registers a call may change hold, so that across
// each barrier (a call that switches fibers) some live in the registers the callee keeps.
struct Carried {
  double d[10];
  std::uint64_t i[5];
};

__host__ __device__ inline Carried start_values(unsigned t) {
  Carried c{};
  for (int k = 0; k < 10; ++k) c.d[k] = 1.0 + t * 0.25 + k * 0.125;
  for (int k = 0; k < 5; ++k) c.i[k] = 0x9E3779B97F4A7C15ull * (t + 1) + static_cast<std::uint64_t>(k);
  return c;
}

// One round's update from the value a neighbour posted and the one its warp partner holds.
__host__ __device__ inline void update(Carried& c, double seen, double partner, int round) {
  c.d[0] = c.d[0] * 0.5 + seen;
  c.d[1] = c.d[1] - seen * 0.25;
  c.d[2] = c.d[2] + partner;
  c.d[3] = c.d[3] * 1.0625 - partner * 0.5;
  c.d[4] = c.d[4] + c.d[0] * 0.125;
  c.d[5] = c.d[5] - c.d[1] * 0.0625;
  c.d[6] = c.d[6] + seen * round;
  c.d[7] = c.d[7] * 0.75 + c.d[2];
  c.d[8] = c.d[8] + c.d[3] * 0.25;
  c.d[9] = c.d[9] - c.d[4] * 0.5 + partner;
  const auto bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(seen * 1024.0));
  c.i[0] = c.i[0] * 6364136223846793005ull + bits;
  c.i[1] ^= c.i[0] >> 7;
  c.i[2] += c.i[1] * 3u + static_cast<std::uint64_t>(round);
  c.i[3] = (c.i[3] << 5) ^ (c.i[2] >> 3);
  c.i[4] -= c.i[3] + bits;
}

__host__ __device__ inline double posted(const Carried& c) {
  return c.d[0] + c.d[5] * 0.5 + c.d[9] * 0.25;
}

// Each round: post a value, meet at a barrier, read a neighbour's (which moves each round) and
// the warp partner's (a shuffle, another switch), meet again. The values are written out once.
__global__ void carry_across_switches(double* out_d, std::uint64_t* out_i) {
  __shared__ double board[kThreads];
  const unsigned t = threadIdx.x;
  Carried c = start_values(blockIdx.x * kThreads + t);
  for (int round = 0; round < kRounds; ++round) {
    board[t] = posted(c);
    __syncthreads();
    const double seen = board[(t + 1 + 7 * round) % kThreads];
    const double partner = __shfl_xor_sync(0xffffffffu, c.d[7], 1);
    update(c, seen, partner, round);
    __syncthreads();
  }
  const unsigned g = blockIdx.x * kThreads + t;
  for (int k = 0; k < 10; ++k) out_d[g * 10 + k] = c.d[k];
  for (int k = 0; k < 5; ++k) out_i[g * 5 + k] = c.i[k];
}

// The same rounds on the host, every thread of a block in step.
void carry_reference(std::vector<double>& out_d, std::vector<std::uint64_t>& out_i) {
  out_d.assign(kBlocks * kThreads * 10, 0.0);
  out_i.assign(kBlocks * kThreads * 5, 0);
  for (unsigned b = 0; b < kBlocks; ++b) {
    std::vector<Carried> c(kThreads);
    for (unsigned t = 0; t < kThreads; ++t) c[t] = start_values(b * kThreads + t);
    for (int round = 0; round < kRounds; ++round) {
      std::vector<double> board(kThreads), partner(kThreads);
      for (unsigned t = 0; t < kThreads; ++t) board[t] = posted(c[t]);
      for (unsigned t = 0; t < kThreads; ++t) partner[t] = c[t ^ 1u].d[7];
      for (unsigned t = 0; t < kThreads; ++t)
        update(c[t], board[(t + 1 + 7 * round) % kThreads], partner[t], round);
    }
    for (unsigned t = 0; t < kThreads; ++t) {
      const unsigned g = b * kThreads + t;
      for (int k = 0; k < 10; ++k) out_d[g * 10 + k] = c[t].d[k];
      for (int k = 0; k < 5; ++k) out_i[g * 5 + k] = c[t].i[k];
    }
  }
}

// Runs carry_across_switches; false if any step fails.
bool run_carry(std::vector<double>& got_d, std::vector<std::uint64_t>& got_i) {
  double* d = nullptr;
  std::uint64_t* i = nullptr;
  got_d.assign(kBlocks * kThreads * 10, -1.0);
  got_i.assign(kBlocks * kThreads * 5, 0);
  LaunchShape shape;
  shape.grid = dim3(kBlocks);
  shape.block = dim3(kThreads);
  const bool ok =
      cudaMalloc(&d, got_d.size() * sizeof(double)) == cudaSuccess &&
      cudaMalloc(&i, got_i.size() * sizeof(std::uint64_t)) == cudaSuccess &&
      launch(shape, carry_across_switches, d, i) == cudaSuccess && cudaDeviceSynchronize() == cudaSuccess &&
      cudaMemcpy(got_d.data(), d, got_d.size() * sizeof(double), cudaMemcpyDeviceToHost) == cudaSuccess &&
      cudaMemcpy(got_i.data(), i, got_i.size() * sizeof(std::uint64_t), cudaMemcpyDeviceToHost) ==
          cudaSuccess;
  cudaFree(d);
  cudaFree(i);
  return ok;
}

void expect_reference(const std::vector<double>& got_d, const std::vector<std::uint64_t>& got_i) {
  std::vector<double> want_d;
  std::vector<std::uint64_t> want_i;
  carry_reference(want_d, want_i);
  // Bit for bit: the same operations in the same order, without contraction on either side.
  for (size_t k = 0; k < want_d.size(); ++k)
    ASSERT_EQ(want_d[k], got_d[k]) << "double " << k % 10 << " of thread " << k / 10;
  for (size_t k = 0; k < want_i.size(); ++k)
    ASSERT_EQ(want_i[k], got_i[k]) << "integer " << k % 5 << " of thread " << k / 5;
}

TEST(WindowsFibers, ValuesLiveAcrossBarriersAndShufflesComeBackUnchanged) {
  std::vector<double> got_d;
  std::vector<std::uint64_t> got_i;
  ASSERT_TRUE(run_carry(got_d, got_i));
  expect_reference(got_d, got_i);
}

// Thread 5 of block `trap_block` traps between two barriers while the others wait at the second
// one, some from nested frames (trap_kernels.h): each waiting thread unwinds on its own fiber's
// stack.
using trevik::hostcuda::testing_kernels::trap_between_barriers;

TEST(WindowsFibers, ATrapUnwindsTheWaitingThreadsAndLaterGridsRunOnTheSameWorkers) {
  for (unsigned round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    unsigned* d = nullptr;
    ASSERT_EQ(cudaSuccess, cudaMalloc(&d, 16 * 128 * sizeof(unsigned)));
    LaunchShape shape;
    shape.grid = dim3(16);
    shape.block = dim3(128);
    ASSERT_EQ(cudaSuccess, launch(shape, trap_between_barriers, d, 3u + round));
    EXPECT_EQ(cudaErrorLaunchFailure, cudaDeviceSynchronize());
    hc::configure_cards("");  // a fresh card: the fault is sticky on the old one
    std::vector<double> got_d;
    std::vector<std::uint64_t> got_i;
    ASSERT_TRUE(run_carry(got_d, got_i));
    expect_reference(got_d, got_i);
  }
}

// Each level keeps 2 KiB of its own on the stack; the sum reads every level back. Every thread
// of the block is at its deepest at once (the barrier at the bottom), so that each fiber's stack
// has grown past its first pages.
__device__ __attribute__((noinline)) int deep_levels(int levels) {
  volatile unsigned char pad[2048];
  pad[0] = static_cast<unsigned char>(levels);
  pad[sizeof pad - 1] = 1;
  if (levels == 0) {
    __syncthreads();
    return pad[0];
  }
  return deep_levels(levels - 1) + pad[sizeof pad - 1];
}

__global__ void deep_kernel(int levels, int* out) {
  out[threadIdx.x] = deep_levels(levels) + static_cast<int>(threadIdx.x);
}

TEST(WindowsFibers, StacksGrowAsDeepAsAKernelGoes) {
  constexpr unsigned kDeep = 64;
  int* d = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&d, kDeep * sizeof(int)));
  LaunchShape shape;
  shape.grid = dim3(1);
  shape.block = dim3(kDeep);
  // 48 levels: 96 KiB of each thread's 256 KiB stack.
  ASSERT_EQ(cudaSuccess, launch(shape, deep_kernel, 48, d));
  ASSERT_EQ(cudaSuccess, cudaDeviceSynchronize());
  std::vector<int> got(kDeep, -1);
  ASSERT_EQ(cudaSuccess, cudaMemcpy(got.data(), d, got.size() * sizeof(int), cudaMemcpyDeviceToHost));
  cudaFree(d);
  for (unsigned t = 0; t < kDeep; ++t) EXPECT_EQ(48 + static_cast<int>(t), got[t]) << t;
}

// The blocks of a cluster run on workers of their own, each with its own copies of the static
// shared arrays: every rank posts into rank 0's inbox (which rank 0 itself may not have touched
// yet), and after the cluster's barrier each rank reads the array the next rank filled.
constexpr unsigned kClusterBlocks = 4;

__global__ void cluster_static_shared(unsigned* out) {
  __shared__ unsigned inbox[kClusterBlocks][32];
  __shared__ unsigned mine[32];
  const unsigned rank = trevik::kernels::cluster_rank(), t = threadIdx.x;
  const unsigned cluster = blockIdx.x / kClusterBlocks;
  mine[t] = 1000u * cluster + 100u * rank + t;
  trevik::kernels::map_shared_rank(&inbox[rank][0], 0)[t] = 7000u + 1000u * cluster + 100u * rank + t;
  trevik::kernels::cluster_sync();
  const unsigned next = (rank + 1) % kClusterBlocks;
  out[blockIdx.x * 64 + t] = trevik::kernels::map_shared_rank(&mine[0], next)[t];
  out[blockIdx.x * 64 + 32 + t] = rank == 0 ? inbox[t % kClusterBlocks][t] : 0u;
  trevik::kernels::cluster_sync();  // no block leaves while another may still read its arrays
}

TEST(WindowsFibers, BlocksOfAClusterReachEachOthersStaticSharedArrays) {
  constexpr unsigned kGrid = 2 * kClusterBlocks;
  unsigned* d = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&d, kGrid * 64 * sizeof(unsigned)));
  LaunchShape shape;
  shape.grid = dim3(kGrid);
  shape.block = dim3(32);
  shape.cluster = dim3(kClusterBlocks);
  ASSERT_EQ(cudaSuccess, launch(shape, cluster_static_shared, d));
  ASSERT_EQ(cudaSuccess, cudaDeviceSynchronize());
  std::vector<unsigned> got(kGrid * 64);
  ASSERT_EQ(cudaSuccess, cudaMemcpy(got.data(), d, got.size() * sizeof(unsigned), cudaMemcpyDeviceToHost));
  cudaFree(d);
  for (unsigned b = 0; b < kGrid; ++b) {
    const unsigned cluster = b / kClusterBlocks, rank = b % kClusterBlocks;
    for (unsigned t = 0; t < 32; ++t) {
      EXPECT_EQ(1000u * cluster + 100u * ((rank + 1) % kClusterBlocks) + t, got[b * 64 + t]) << b << " " << t;
      EXPECT_EQ(rank == 0 ? 7000u + 1000u * cluster + 100u * (t % kClusterBlocks) + t : 0u,
                got[b * 64 + 32 + t])
          << b << " " << t;
    }
  }
}

}  // namespace
