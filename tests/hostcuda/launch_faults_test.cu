// Refused kernel launches and refused asynchronous copies: the nth call fails with its error as the
// thread's pending error, runs or copies nothing, and the calls around it work. The same for
// virtual memory maps and unmaps, waits and event records.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <hostcuda/testing.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/shared_memory.h>

#include "platform/gpu/vmm.h"

#include <vector>

namespace hc = trevik::hostcuda;
using trevik::kernels::launch;
using trevik::kernels::LaunchShape;

namespace {

__global__ void add_one(int* p) { p[threadIdx.x] += 1; }

class LaunchFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    hc::clear_faults();
    hc::configure_cards("");
  }
  void TearDown() override { hc::clear_faults(); }
};

TEST_F(LaunchFaults, TheNthLaunchIsRefusedAndRunsNothing) {
  int* d = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&d, 4 * sizeof(int)));
  ASSERT_EQ(cudaSuccess, cudaMemset(d, 0, 4 * sizeof(int)));
  LaunchShape shape;
  shape.block = dim3(4);
  hc::inject_fault(hc::FaultSite::kernel_launch, 2);
  EXPECT_EQ(cudaSuccess, launch(shape, &add_one, d));
  EXPECT_EQ(cudaErrorLaunchOutOfResources, launch(shape, &add_one, d));
  EXPECT_EQ(cudaErrorLaunchOutOfResources, cudaGetLastError());
  EXPECT_EQ(cudaSuccess, cudaGetLastError());  // not sticky
  EXPECT_EQ(cudaSuccess, launch(shape, &add_one, d));
  std::vector<int> h(4);
  ASSERT_EQ(cudaSuccess, cudaMemcpy(h.data(), d, 4 * sizeof(int), cudaMemcpyDeviceToHost));
  EXPECT_EQ(h, std::vector<int>(4, 2));  // the refused launch added nothing
  cudaFree(d);
}

TEST_F(LaunchFaults, TheNthAsyncCopyIsRefusedAndCopiesNothing) {
  int* d = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&d, 2 * sizeof(int)));
  const std::vector<int> a{7, 8};
  ASSERT_EQ(cudaSuccess, cudaMemcpy(d, a.data(), 2 * sizeof(int), cudaMemcpyHostToDevice));
  hc::inject_fault(hc::FaultSite::async_copy, 2);
  ASSERT_EQ(cudaSuccess, cudaMemcpyAsync(d, d + 1, sizeof(int), cudaMemcpyDeviceToDevice, nullptr));  // d = {8, 8}
  ASSERT_EQ(cudaSuccess, cudaMemcpy(d + 1, a.data(), sizeof(int), cudaMemcpyHostToDevice));  // not counted: {8, 7}
  EXPECT_EQ(cudaErrorInvalidValue, cudaMemcpyAsync(d, d + 1, sizeof(int), cudaMemcpyDeviceToDevice, nullptr));
  EXPECT_EQ(cudaErrorInvalidValue, cudaGetLastError());
  std::vector<int> h(2);
  ASSERT_EQ(cudaSuccess, cudaMemcpy(h.data(), d, 2 * sizeof(int), cudaMemcpyDeviceToHost));
  EXPECT_EQ(h, (std::vector<int>{8, 7}));
  EXPECT_EQ(cudaSuccess, cudaMemcpyAsync(d, d + 1, sizeof(int), cudaMemcpyDeviceToDevice, nullptr));
  ASSERT_EQ(cudaSuccess, cudaDeviceSynchronize());
  cudaFree(d);
}

__global__ void touch_shared(int* p) {
  int* words = trevik::kernels::dynamic_smem<int>();
  words[threadIdx.x] = static_cast<int>(threadIdx.x);
  __syncthreads();
  p[threadIdx.x] = words[blockDim.x - 1 - threadIdx.x];
}

// Accepted launches are recorded with their shape, shared memory and launch mode; a refused one
// is not, and nothing is kept once recording stops.
TEST_F(LaunchFaults, AcceptedLaunchesAreRecorded) {
  int* d = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&d, 64 * sizeof(int)));
  hc::record_launches(true);
  LaunchShape shape;
  shape.grid = dim3(2, 3);
  shape.block = dim3(4);
  EXPECT_EQ(cudaSuccess, launch(shape, &add_one, d));
  shape.grid = dim3(1);
  shape.block = dim3(64);
  shape.smem = 60 * 1024;  // past the default 48 KiB: refused until the kernel opts in
  EXPECT_EQ(cudaErrorInvalidValue, launch(shape, &touch_shared, d));
  cudaGetLastError();
  ASSERT_EQ(cudaSuccess, cudaFuncSetAttribute(reinterpret_cast<const void*>(&touch_shared),
                                              cudaFuncAttributeMaxDynamicSharedMemorySize, 60 * 1024));
  EXPECT_EQ(cudaSuccess, launch(shape, &touch_shared, d));
  ASSERT_EQ(cudaSuccess, cudaDeviceSynchronize());
  const std::vector<hc::LaunchRecord> all = hc::launch_records();
  ASSERT_EQ(2u, all.size());
  EXPECT_EQ(reinterpret_cast<const void*>(&add_one), all[0].func);
  EXPECT_EQ(2u, all[0].grid.x);
  EXPECT_EQ(3u, all[0].grid.y);
  EXPECT_EQ(4u, all[0].block.x);
  EXPECT_EQ(0u, all[0].dynamic_smem);
  EXPECT_FALSE(all[0].programmatic);
  const auto shared = hc::launch_records(&touch_shared);
  ASSERT_EQ(1u, shared.size());
  EXPECT_EQ(60u * 1024, shared[0].dynamic_smem);
  EXPECT_EQ(64u, shared[0].block.x);
  hc::record_launches(false);
  EXPECT_TRUE(hc::launch_records().empty());
  EXPECT_EQ(cudaSuccess, launch(shape, &touch_shared, d));
  ASSERT_EQ(cudaSuccess, cudaDeviceSynchronize());
  EXPECT_TRUE(hc::launch_records().empty());
  cudaFree(d);
}

TEST_F(LaunchFaults, TheNthWaitFailsAfterWaitingAndIsNotSticky) {
  cudaStream_t stream = nullptr;
  cudaEvent_t event = nullptr;
  ASSERT_EQ(cudaSuccess, cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking));
  ASSERT_EQ(cudaSuccess, cudaEventCreateWithFlags(&event, cudaEventDisableTiming));
  int* d = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&d, 4 * sizeof(int)));
  ASSERT_EQ(cudaSuccess, cudaMemsetAsync(d, 0, 4 * sizeof(int), stream));
  LaunchShape shape;
  shape.block = dim3(4);
  shape.stream = stream;
  // The three waits each fail once in turn; the work they waited for has run.
  for (int which = 0; which < 3; ++which) {
    ASSERT_EQ(cudaSuccess, launch(shape, &add_one, d));
    ASSERT_EQ(cudaSuccess, cudaEventRecord(event, stream));
    hc::inject_fault(hc::FaultSite::wait, 1);
    const cudaError_t e = which == 0 ? cudaDeviceSynchronize()
                          : which == 1 ? cudaStreamSynchronize(stream)
                                       : cudaEventSynchronize(event);
    EXPECT_EQ(cudaErrorLaunchFailure, e) << which;
    EXPECT_EQ(cudaErrorLaunchFailure, cudaGetLastError()) << which;
    std::vector<int> h(4);
    ASSERT_EQ(cudaSuccess, cudaMemcpy(h.data(), d, 4 * sizeof(int), cudaMemcpyDeviceToHost));
    EXPECT_EQ(h, std::vector<int>(4, which + 1));
  }
  EXPECT_EQ(cudaSuccess, cudaDeviceSynchronize());
  // The second record is refused; the event keeps its earlier record.
  hc::inject_fault(hc::FaultSite::event_record, 2);
  EXPECT_EQ(cudaSuccess, cudaEventRecord(event, stream));
  EXPECT_EQ(cudaErrorInvalidResourceHandle, cudaEventRecord(event, stream));
  EXPECT_EQ(cudaErrorInvalidResourceHandle, cudaGetLastError());
  EXPECT_EQ(cudaSuccess, cudaEventRecord(event, stream));
  EXPECT_EQ(cudaSuccess, cudaEventSynchronize(event));
  cudaFree(d);
  cudaEventDestroy(event);
  cudaStreamDestroy(stream);
}

TEST_F(LaunchFaults, TheNthMapOrUnmapIsRefusedAndChangesNothing) {
  namespace core = trevik::core;
  const uint64_t g = core::vmm_granularity();
  ASSERT_GT(g, 0u);
  auto* range = static_cast<uint8_t*>(core::vmm_reserve_range(2 * g));
  ASSERT_NE(range, nullptr);
  const CUmemGenericAllocationHandle h = core::vmm_create(g);
  ASSERT_NE(h, 0u);
  hc::inject_fault(hc::FaultSite::vmm_map, 1);
  EXPECT_FALSE(core::vmm_map(range, g, h));
  // Nothing was mapped: the same place maps now, and a second place takes the same chunk.
  ASSERT_TRUE(core::vmm_map(range, g, h));
  ASSERT_TRUE(core::vmm_map(range + g, g, h));
  const int seven = 7;
  ASSERT_EQ(cudaSuccess, cudaMemcpy(range, &seven, sizeof(int), cudaMemcpyHostToDevice));
  hc::inject_fault(hc::FaultSite::vmm_unmap, 1);
  EXPECT_FALSE(core::vmm_unback(range + g, g, h));
  // Still mapped: the second place shows the first place's bytes.
  int got = 0;
  ASSERT_EQ(cudaSuccess, cudaMemcpy(&got, range + g, sizeof(int), cudaMemcpyDeviceToHost));
  EXPECT_EQ(got, 7);
  core::vmm_unmap(range, 2 * g);
  core::vmm_release(h);
  core::vmm_free_range(range, 2 * g);
}

// The nth graph launch is refused and runs nothing; the nth stream or event creation is refused
// and leaves the handle as it was; the calls around them work.
TEST_F(LaunchFaults, TheNthGraphLaunchStreamOrEventCreationIsRefused) {
  int* d = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&d, 4 * sizeof(int)));
  ASSERT_EQ(cudaSuccess, cudaMemset(d, 0, 4 * sizeof(int)));
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaSuccess, cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking));
  LaunchShape shape;
  shape.block = dim3(4);
  shape.stream = stream;
  cudaGraph_t graph = nullptr;
  ASSERT_EQ(cudaSuccess, cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal));
  ASSERT_EQ(cudaSuccess, launch(shape, &add_one, d));
  ASSERT_EQ(cudaSuccess, cudaStreamEndCapture(stream, &graph));
  cudaGraphExec_t exec = nullptr;
  ASSERT_EQ(cudaSuccess, cudaGraphInstantiate(&exec, graph, 0));
  hc::inject_fault(hc::FaultSite::graph_launch, 2);
  EXPECT_EQ(cudaSuccess, cudaGraphLaunch(exec, stream));
  EXPECT_EQ(cudaErrorLaunchOutOfResources, cudaGraphLaunch(exec, stream));
  EXPECT_EQ(cudaErrorLaunchOutOfResources, cudaGetLastError());
  EXPECT_EQ(cudaSuccess, cudaGraphLaunch(exec, stream));
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(stream));
  std::vector<int> h(4);
  ASSERT_EQ(cudaSuccess, cudaMemcpy(h.data(), d, 4 * sizeof(int), cudaMemcpyDeviceToHost));
  EXPECT_EQ(h, std::vector<int>(4, 2));  // two launches ran
  // Creation: the first call works, the second is refused, the third works again.
  hc::inject_fault(hc::FaultSite::stream_create, 2);
  cudaStream_t streams[3] = {};
  EXPECT_EQ(cudaSuccess, cudaStreamCreateWithPriority(&streams[0], cudaStreamNonBlocking, 0));
  EXPECT_EQ(cudaErrorMemoryAllocation, cudaStreamCreateWithPriority(&streams[1], cudaStreamNonBlocking, 0));
  EXPECT_EQ(cudaErrorMemoryAllocation, cudaGetLastError());
  EXPECT_EQ(streams[1], nullptr);
  EXPECT_EQ(cudaSuccess, cudaStreamCreate(&streams[2]));
  hc::inject_fault(hc::FaultSite::event_create, 1);
  cudaEvent_t events[2] = {};
  EXPECT_EQ(cudaErrorMemoryAllocation, cudaEventCreateWithFlags(&events[0], cudaEventDisableTiming));
  EXPECT_EQ(cudaErrorMemoryAllocation, cudaGetLastError());
  EXPECT_EQ(events[0], nullptr);
  EXPECT_EQ(cudaSuccess, cudaEventCreate(&events[1]));
  EXPECT_NE(events[1], nullptr);
  cudaEventDestroy(events[1]);
  cudaStreamDestroy(streams[0]);
  cudaStreamDestroy(streams[2]);
  cudaGraphExecDestroy(exec);
  cudaGraphDestroy(graph);
  cudaStreamDestroy(stream);
  cudaFree(d);
}

}  // namespace
