// Grids as a card runs them: every block the card holds at once is started, so blocks may wait
// on each other; programmatic dependent launch may start a dependent before its primary ends.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <hostcuda/testing.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/pdl.h>
#include <trevik/kernels/shared_memory.h>
#include <trevik/kernels/sync.h>

#include <string>
#include <vector>

namespace hc = trevik::hostcuda;
using trevik::kernels::launch;
using trevik::kernels::LaunchShape;

#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

namespace {

// Block b waits for the token to read b, passes it on, then waits until it has gone round
// every block: all blocks must be resident at once.
__global__ void ring_token(unsigned* token) {
  unsigned char* smem = trevik::kernels::dynamic_smem<unsigned char>();
  if (threadIdx.x == 0) {
    while (trevik::kernels::load_acquire(token) != blockIdx.x) trevik::kernels::wait_pause();
    smem[0] = 1;
    trevik::kernels::store_release(token, blockIdx.x + 1);
    while (trevik::kernels::load_acquire(token) != gridDim.x) trevik::kernels::wait_pause();
  }
  __syncthreads();
}

class Resident : public ::testing::Test {
 protected:
  void TearDown() override {
    hc::set_resident_stall_limit(10.0);
    hc::set_resident_block_limit(0);
    hc::configure_cards("");
  }
  static cudaError_t run_ring(unsigned blocks, unsigned* final_token) {
    const size_t smem = 101376;  // one block per SM
    EXPECT_EQ(cudaSuccess, cudaFuncSetAttribute(ring_token, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                                static_cast<int>(smem)));
    unsigned* token = nullptr;
    EXPECT_EQ(cudaSuccess, cudaMalloc(&token, sizeof(unsigned)));
    EXPECT_EQ(cudaSuccess, cudaMemset(token, 0, sizeof(unsigned)));
    LaunchShape shape;
    shape.grid = dim3(blocks);
    shape.block = dim3(512);
    shape.smem = smem;
    cudaError_t e = launch(shape, ring_token, token);
    if (e == cudaSuccess) e = cudaDeviceSynchronize();
    if (e == cudaSuccess) e = cudaMemcpy(final_token, token, sizeof(unsigned), cudaMemcpyDeviceToHost);
    return e;
  }
};

TEST_F(Resident, RingOfBlocksThatWaitOnEachOtherCompletesWhenTheCardHoldsThemAll) {
  hc::configure_cards("5090:sm170");
  unsigned token = 0;
  ASSERT_EQ(cudaSuccess, run_ring(170, &token));
  EXPECT_EQ(170u, token);
}

TEST_F(Resident, RingLargerThanTheCardFailsAsAStuckLaunchInsteadOfHanging) {
  hc::configure_cards("5090:sm8");
  hc::set_resident_stall_limit(0.3);
  unsigned token = 0;
  EXPECT_EQ(cudaErrorLaunchFailure, run_ring(40, &token));
  cudaGetLastError();
}

// A limit below the grid starves the ring as a card busy with other work would; at the grid's
// size the ring completes again.
TEST_F(Resident, ResidentBlockLimitStarvesBlocksThatWaitOnEachOther) {
  hc::configure_cards("5090:sm170");
  hc::set_resident_stall_limit(0.3);
  hc::set_resident_block_limit(15);
  unsigned token = 0;
  EXPECT_EQ(cudaErrorLaunchFailure, run_ring(16, &token));
  cudaGetLastError();
  hc::configure_cards("5090:sm170");
  hc::set_resident_block_limit(16);
  ASSERT_EQ(cudaSuccess, run_ring(16, &token));
  EXPECT_EQ(16u, token);
}

__global__ void count_blocks(unsigned* counter) {
  if (threadIdx.x == 0) atomicAdd(counter, 1u);
}

TEST_F(Resident, GridsLargerThanTheResidencyRunInWaves) {
  hc::configure_cards("5090:sm4");
  unsigned* counter = nullptr;
  CUDA_OK(cudaMalloc(&counter, sizeof(unsigned)));
  CUDA_OK(cudaMemset(counter, 0, sizeof(unsigned)));
  LaunchShape shape;
  shape.grid = dim3(1000);
  shape.block = dim3(64);
  CUDA_OK(launch(shape, count_blocks, counter));
  unsigned got = 0;
  CUDA_OK(cudaMemcpy(&got, counter, sizeof got, cudaMemcpyDeviceToHost));
  EXPECT_EQ(1000u, got);
  CUDA_OK(cudaFree(counter));
}

// ---- programmatic dependent launch ----

// The primary: every block signals its dependents at once (or, for `late_block`, only by
// exiting); block 0 then holds its output back until the dependent has started (or 1 s of
// device time has passed) and records whether it saw the dependent start.
__global__ void primary(unsigned* data, unsigned n, const unsigned* dependent_started,
                        unsigned* saw_dependent, unsigned late_block) {
  if (blockIdx.x != late_block) trevik::kernels::launch_dependents();
  if (threadIdx.x == 0) {
    unsigned long long t0 = trevik::kernels::global_timer_ns();
    unsigned seen = 0;
    while (!(seen = trevik::kernels::load_acquire(dependent_started)) &&
           trevik::kernels::global_timer_ns() - t0 <
               (blockIdx.x == late_block ? 200000000ull : 1000000000ull))
      trevik::kernels::wait_pause();
    if (seen) atomicAdd(saw_dependent, 1u);
  }
  __syncthreads();
  if (blockIdx.x == 0)
    for (unsigned i = threadIdx.x; i < n; i += blockDim.x) data[i] = i + 1;
}

// A dependent that reads its primary's output before its wait (the fault) and after it.
__global__ void dependent(const unsigned* data, unsigned n, unsigned* before, unsigned* after,
                          unsigned* started) {
  for (unsigned i = threadIdx.x; i < n; i += blockDim.x) before[i] = data[i];
  __syncthreads();
  if (threadIdx.x == 0) trevik::kernels::store_release(started, 1);
  trevik::kernels::grid_dependency_wait();
  for (unsigned i = threadIdx.x; i < n; i += blockDim.x) after[i] = data[i];
}

struct PdlCase {
  const char* name;
  hc::ProgrammaticLaunch mode;
  bool programmatic;    // the dependent asks for programmatic stream serialisation
  unsigned late_block;  // a primary block that signals only by exiting (~0u: none)
  bool stale_before_wait;
  unsigned primary_saw_dependent;
};

class Pdl : public ::testing::TestWithParam<PdlCase> {
 protected:
  void TearDown() override { hc::set_programmatic_launch(hc::ProgrammaticLaunch::serial); }
};

TEST_P(Pdl, EarlyStartCatchesAReadBeforeTheWait) {
  const PdlCase& c = GetParam();
  hc::set_programmatic_launch(c.mode);
  const unsigned n = 256;
  unsigned *data, *before, *after, *flags;
  CUDA_OK(cudaMalloc(&data, n * sizeof(unsigned)));
  CUDA_OK(cudaMalloc(&before, n * sizeof(unsigned)));
  CUDA_OK(cudaMalloc(&after, n * sizeof(unsigned)));
  CUDA_OK(cudaMalloc(&flags, 2 * sizeof(unsigned)));
  CUDA_OK(cudaMemset(data, 0, n * sizeof(unsigned)));
  CUDA_OK(cudaMemset(flags, 0, 2 * sizeof(unsigned)));
  cudaStream_t s;
  CUDA_OK(cudaStreamCreate(&s));
  LaunchShape shape;
  shape.grid = dim3(2);
  shape.block = dim3(64);
  shape.stream = s;
  // Serial runs would hold the primary for its full time limit: it only waits where a
  // dependent can start early.
  const bool may_start = c.mode == hc::ProgrammaticLaunch::early_start && c.programmatic;
  if (!may_start) {
    CUDA_OK(cudaMemset(flags, 1, sizeof(unsigned)));
  }
  CUDA_OK(launch(shape, primary, data, n, flags, flags + 1, may_start ? c.late_block : ~0u));
  shape.grid = dim3(1);
  shape.programmatic = c.programmatic;
  CUDA_OK(launch(shape, dependent, data, n, before, after, flags));
  std::vector<unsigned> b(n), a(n);
  unsigned saw = 0;
  CUDA_OK(cudaMemcpyAsync(b.data(), before, n * sizeof(unsigned), cudaMemcpyDeviceToHost, s));
  CUDA_OK(cudaMemcpyAsync(a.data(), after, n * sizeof(unsigned), cudaMemcpyDeviceToHost, s));
  CUDA_OK(cudaMemcpyAsync(&saw, flags + 1, sizeof saw, cudaMemcpyDeviceToHost, s));
  CUDA_OK(cudaStreamSynchronize(s));
  for (unsigned i = 0; i < n; ++i) {
    ASSERT_EQ(i + 1, a[i]) << "after the wait, element " << i;
    ASSERT_EQ(c.stale_before_wait ? 0u : i + 1, b[i]) << "before the wait, element " << i;
  }
  if (may_start) {
    EXPECT_EQ(c.primary_saw_dependent, saw);
  }
  CUDA_OK(cudaStreamDestroy(s));
  CUDA_OK(cudaFree(data));
  CUDA_OK(cudaFree(before));
  CUDA_OK(cudaFree(after));
  CUDA_OK(cudaFree(flags));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Pdl,
    ::testing::Values(
        PdlCase{"serial", hc::ProgrammaticLaunch::serial, true, 0, false, 0},
        PdlCase{"early_start", hc::ProgrammaticLaunch::early_start, true, ~0u, true, 2},
        PdlCase{"early_start_not_programmatic", hc::ProgrammaticLaunch::early_start, false, 0, false, 0},
        // Block 1 never signals: the dependent starts only when it exits, so block 1 never sees it
        // start (block 0, still holding its output back, does).
        PdlCase{"early_start_waits_for_every_block", hc::ProgrammaticLaunch::early_start, true, 1, true, 1}),
    [](const ::testing::TestParamInfo<PdlCase>& i) { return std::string(i.param.name); });

}  // namespace

#undef CUDA_OK
