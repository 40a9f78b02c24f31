// Streams, mapped memory, graphs and cooperative grids: work that progresses on its own.
#include <trevik/kernels/launch.h>
#include <trevik/kernels/sync.h>

#include <algorithm>
#include <vector>

#include "common.h"

using trevik::kernels::launch;
using trevik::kernels::LaunchShape;
using trevik::kernels::load_acquire;
using trevik::kernels::load_acquire_system;
using trevik::kernels::store_release;
using trevik::kernels::store_release_system;
using trevik::kernels::wait_pause;

namespace {

// Answers every ring of the doorbell with the same number.
__global__ void responder(const unsigned* bell, unsigned* reply, unsigned rounds) {
  if (threadIdx.x != 0) return;
  for (unsigned i = 1; i <= rounds; ++i) {
    while (load_acquire_system(bell) != i) wait_pause();
    store_release_system(reply, i);
  }
}

TEST(Streams, HostAndKernelTalkThroughMappedMemory) {
  unsigned* words;
  CUDA_OK(cudaHostAlloc(&words, 2 * sizeof(unsigned), cudaHostAllocMapped));
  words[0] = words[1] = 0;
  unsigned* dev;
  CUDA_OK(cudaHostGetDevicePointer(reinterpret_cast<void**>(&dev), words, 0));
  cudaStream_t s;
  CUDA_OK(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking));
  const unsigned rounds = 1000;
  LaunchShape shape;
  shape.block = dim3(32);
  shape.stream = s;
  CUDA_OK(launch(shape, responder, dev, dev + 1, rounds));
  for (unsigned i = 1; i <= rounds; ++i) {
    __atomic_store_n(&words[0], i, __ATOMIC_RELEASE);
    ASSERT_TRUE(wait_until([&] { return __atomic_load_n(&words[1], __ATOMIC_ACQUIRE) == i; })) << "round " << i;
  }
  CUDA_OK(cudaStreamSynchronize(s));
  EXPECT_EQ(cudaSuccess, cudaStreamQuery(s));
  CUDA_OK(cudaStreamDestroy(s));
  CUDA_OK(cudaFreeHost(words));
}

__global__ void wait_for_flag(const unsigned* flag, unsigned* out, unsigned value) {
  if (threadIdx.x == 0) {
    while (load_acquire(flag) == 0) wait_pause();
    *out = value;
  }
}

__global__ void raise_flag(unsigned* flag) {
  if (threadIdx.x == 0) store_release(flag, 1);
}

__global__ void write_value(unsigned* out, unsigned value) {
  if (threadIdx.x == 0) *out = value;
}

TEST(Streams, KernelWaitsForAWordAnotherStreamWrites) {
  unsigned* w;
  CUDA_OK(cudaMalloc(&w, 2 * sizeof(unsigned)));
  CUDA_OK(cudaMemset(w, 0, 2 * sizeof(unsigned)));
  cudaStream_t a, b;
  CUDA_OK(cudaStreamCreateWithFlags(&a, cudaStreamNonBlocking));
  CUDA_OK(cudaStreamCreateWithFlags(&b, cudaStreamNonBlocking));
  LaunchShape shape;
  shape.block = dim3(64);
  shape.stream = a;
  CUDA_OK(launch(shape, wait_for_flag, w, w + 1, 7u));
  shape.stream = b;
  CUDA_OK(launch(shape, raise_flag, w));
  CUDA_OK(cudaStreamSynchronize(a));
  unsigned h[2];
  CUDA_OK(cudaMemcpy(h, w, sizeof h, cudaMemcpyDeviceToHost));
  EXPECT_EQ(7u, h[1]);
  cudaStreamDestroy(a);
  cudaStreamDestroy(b);
  cudaFree(w);
}

// Captures: s0 clears the flag and forks to s1 (waits for the flag) and s2 (raises it), then joins.
void capture_fork_join(cudaStream_t s0, cudaStream_t s1, cudaStream_t s2, unsigned* flag, unsigned* out,
                       cudaGraph_t* graph, unsigned base) {
  cudaEvent_t fork, j1, j2;
  ASSERT_EQ(cudaSuccess, cudaEventCreateWithFlags(&fork, cudaEventDisableTiming));
  ASSERT_EQ(cudaSuccess, cudaEventCreateWithFlags(&j1, cudaEventDisableTiming));
  ASSERT_EQ(cudaSuccess, cudaEventCreateWithFlags(&j2, cudaEventDisableTiming));
  ASSERT_EQ(cudaSuccess, cudaStreamBeginCapture(s0, cudaStreamCaptureModeThreadLocal));
  ASSERT_EQ(cudaSuccess, cudaMemsetAsync(flag, 0, sizeof(unsigned), s0));
  ASSERT_EQ(cudaSuccess, cudaEventRecord(fork, s0));
  ASSERT_EQ(cudaSuccess, cudaStreamWaitEvent(s1, fork, 0));
  ASSERT_EQ(cudaSuccess, cudaStreamWaitEvent(s2, fork, 0));
  LaunchShape shape;
  shape.block = dim3(32);
  shape.stream = s1;
  ASSERT_EQ(cudaSuccess, launch(shape, wait_for_flag, flag, out + 1, base + 1));
  shape.stream = s2;
  ASSERT_EQ(cudaSuccess, launch(shape, raise_flag, flag));
  ASSERT_EQ(cudaSuccess, launch(shape, write_value, out + 2, base + 2));
  shape.stream = s0;
  ASSERT_EQ(cudaSuccess, launch(shape, write_value, out, base));
  ASSERT_EQ(cudaSuccess, cudaEventRecord(j1, s1));
  ASSERT_EQ(cudaSuccess, cudaEventRecord(j2, s2));
  ASSERT_EQ(cudaSuccess, cudaStreamWaitEvent(s0, j1, 0));
  ASSERT_EQ(cudaSuccess, cudaStreamWaitEvent(s0, j2, 0));
  ASSERT_EQ(cudaSuccess, cudaStreamEndCapture(s0, graph));
  cudaEventDestroy(fork);
  cudaEventDestroy(j1);
  cudaEventDestroy(j2);
}

TEST(Graphs, ForkJoinCaptureReplaysBranchesConcurrently) {
  unsigned *flag, *out;
  CUDA_OK(cudaMalloc(&flag, sizeof(unsigned)));
  CUDA_OK(cudaMalloc(&out, 3 * sizeof(unsigned)));
  cudaStream_t s0, s1, s2;
  CUDA_OK(cudaStreamCreateWithFlags(&s0, cudaStreamNonBlocking));
  CUDA_OK(cudaStreamCreateWithFlags(&s1, cudaStreamNonBlocking));
  CUDA_OK(cudaStreamCreateWithFlags(&s2, cudaStreamNonBlocking));
  cudaGraph_t graph = nullptr;
  capture_fork_join(s0, s1, s2, flag, out, &graph, 10);
  ASSERT_NE(nullptr, graph);
  size_t nodes = 0;
  CUDA_OK(cudaGraphGetNodes(graph, nullptr, &nodes));
  EXPECT_EQ(5u, nodes);  // memset and four kernels
  cudaStreamCaptureStatus status;
  CUDA_OK(cudaStreamIsCapturing(s1, &status));
  EXPECT_EQ(cudaStreamCaptureStatusNone, status);

  cudaGraphExec_t exec;
  CUDA_OK(cudaGraphInstantiate(&exec, graph, 0));
  CUDA_OK(cudaGraphUpload(exec, s0));
  for (int round = 0; round < 3; ++round) {
    CUDA_OK(cudaMemset(out, 0, 3 * sizeof(unsigned)));
    CUDA_OK(cudaGraphLaunch(exec, s0));
    CUDA_OK(cudaStreamSynchronize(s0));
    unsigned h[3];
    CUDA_OK(cudaMemcpy(h, out, sizeof h, cudaMemcpyDeviceToHost));
    EXPECT_EQ(10u, h[0]);
    EXPECT_EQ(11u, h[1]);
    EXPECT_EQ(12u, h[2]);
  }

  // The same shape with other arguments updates the executable graph in place.
  cudaGraph_t second = nullptr;
  capture_fork_join(s0, s1, s2, flag, out, &second, 20);
  cudaGraphExecUpdateResultInfo info;
  CUDA_OK(cudaGraphExecUpdate(exec, second, &info));
  EXPECT_EQ(cudaGraphExecUpdateSuccess, info.result);
  CUDA_OK(cudaGraphLaunch(exec, s0));
  CUDA_OK(cudaStreamSynchronize(s0));
  unsigned h[3];
  CUDA_OK(cudaMemcpy(h, out, sizeof h, cudaMemcpyDeviceToHost));
  EXPECT_EQ(20u, h[0]);
  EXPECT_EQ(21u, h[1]);
  EXPECT_EQ(22u, h[2]);

  // A graph of another shape is refused.
  cudaGraph_t other;
  CUDA_OK(cudaStreamBeginCapture(s0, cudaStreamCaptureModeThreadLocal));
  LaunchShape shape;
  shape.block = dim3(32);
  shape.stream = s0;
  CUDA_OK(launch(shape, write_value, out, 1u));
  CUDA_OK(cudaStreamEndCapture(s0, &other));
  EXPECT_EQ(cudaErrorGraphExecUpdateFailure, cudaGraphExecUpdate(exec, other, &info));
  EXPECT_EQ(cudaGraphExecUpdateErrorTopologyChanged, info.result);
  cudaGetLastError();

  CUDA_OK(cudaGraphExecDestroy(exec));
  CUDA_OK(cudaGraphDestroy(graph));
  CUDA_OK(cudaGraphDestroy(second));
  CUDA_OK(cudaGraphDestroy(other));
  cudaStreamDestroy(s0);
  cudaStreamDestroy(s1);
  cudaStreamDestroy(s2);
  cudaFree(flag);
  cudaFree(out);
}

TEST(Graphs, UnjoinedForkFailsTheCapture) {
  cudaStream_t s0, s1;
  CUDA_OK(cudaStreamCreateWithFlags(&s0, cudaStreamNonBlocking));
  CUDA_OK(cudaStreamCreateWithFlags(&s1, cudaStreamNonBlocking));
  unsigned* out;
  CUDA_OK(cudaMalloc(&out, sizeof(unsigned)));
  cudaEvent_t fork;
  CUDA_OK(cudaEventCreateWithFlags(&fork, cudaEventDisableTiming));
  CUDA_OK(cudaStreamBeginCapture(s0, cudaStreamCaptureModeThreadLocal));
  CUDA_OK(cudaEventRecord(fork, s0));
  EXPECT_EQ(cudaErrorCapturedEvent, cudaEventQuery(fork));
  cudaGetLastError();
  CUDA_OK(cudaStreamWaitEvent(s1, fork, 0));
  LaunchShape shape;
  shape.block = dim3(32);
  shape.stream = s1;
  CUDA_OK(launch(shape, write_value, out, 1u));
  cudaGraph_t g = nullptr;
  EXPECT_EQ(cudaErrorStreamCaptureUnjoined, cudaStreamEndCapture(s0, &g));
  EXPECT_EQ(nullptr, g);
  cudaGetLastError();
  cudaStreamCaptureStatus status;
  CUDA_OK(cudaStreamIsCapturing(s1, &status));
  EXPECT_EQ(cudaStreamCaptureStatusNone, status);
  cudaEventDestroy(fork);
  cudaStreamDestroy(s0);
  cudaStreamDestroy(s1);
  cudaFree(out);
}

TEST(Graphs, UnsafeCallsDuringCaptureFollowTheCaptureMode) {
  cudaStream_t s;
  CUDA_OK(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking));
  void* p = nullptr;
  cudaGraph_t g = nullptr;
  // Thread-local capture: this thread may not allocate; the capture is invalidated.
  CUDA_OK(cudaStreamBeginCapture(s, cudaStreamCaptureModeThreadLocal));
  EXPECT_EQ(cudaErrorStreamCaptureUnsupported, cudaMalloc(&p, 256));
  EXPECT_EQ(cudaErrorStreamCaptureInvalidated, cudaStreamEndCapture(s, &g));
  cudaGetLastError();
  // Relaxed capture: allocation is allowed.
  CUDA_OK(cudaStreamBeginCapture(s, cudaStreamCaptureModeRelaxed));
  CUDA_OK(cudaMalloc(&p, 256));
  CUDA_OK(cudaStreamEndCapture(s, &g));
  CUDA_OK(cudaGraphDestroy(g));
  // A thread that exchanges its mode to relaxed may allocate during a global capture.
  CUDA_OK(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal));
  cudaStreamCaptureMode mode = cudaStreamCaptureModeRelaxed;
  CUDA_OK(cudaThreadExchangeStreamCaptureMode(&mode));
  EXPECT_EQ(cudaStreamCaptureModeGlobal, mode);
  void* q = nullptr;
  CUDA_OK(cudaMalloc(&q, 256));
  CUDA_OK(cudaThreadExchangeStreamCaptureMode(&mode));
  CUDA_OK(cudaStreamEndCapture(s, &g));
  CUDA_OK(cudaGraphDestroy(g));
  cudaFree(p);
  cudaFree(q);
  cudaStreamDestroy(s);
}

__global__ void all_arrive(unsigned* counter, unsigned* done) {
  if (threadIdx.x == 0) {
    atomicAdd(counter, 1u);
    while (load_acquire(counter) < gridDim.x) wait_pause();
  }
  __syncthreads();
  if (threadIdx.x == 0) atomicAdd(done, 1u);
}

TEST(Cooperative, BlocksThatWaitOnEachOtherComplete) {
  int sms = 0, per_sm = 0;
  CUDA_OK(cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, 0));
  CUDA_OK(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&per_sm, all_arrive, 64, 0));
  ASSERT_GT(per_sm, 0);
  unsigned blocks = static_cast<unsigned>(std::min(sms * per_sm, 24));
  unsigned* w;
  CUDA_OK(cudaMalloc(&w, 2 * sizeof(unsigned)));
  CUDA_OK(cudaMemset(w, 0, 2 * sizeof(unsigned)));
  LaunchShape shape;
  shape.grid = dim3(blocks);
  shape.block = dim3(64);
  shape.cooperative = true;
  CUDA_OK(launch(shape, all_arrive, w, w + 1));
  CUDA_OK(cudaDeviceSynchronize());
  unsigned h[2];
  CUDA_OK(cudaMemcpy(h, w, sizeof h, cudaMemcpyDeviceToHost));
  EXPECT_EQ(blocks, h[0]);
  EXPECT_EQ(blocks, h[1]);
  // More blocks than can be resident at once are refused.
  shape.grid = dim3(static_cast<unsigned>(sms * per_sm + 1));
  EXPECT_EQ(cudaErrorCooperativeLaunchTooLarge, launch(shape, all_arrive, w, w + 1));
  cudaGetLastError();
  cudaFree(w);
}

void CUDART_CB bump(void* p) { ++*static_cast<int*>(p); }

TEST(Streams, EventsOrderWorkAcrossStreamsAndTimeIt) {
  cudaStream_t a, b;
  CUDA_OK(cudaStreamCreate(&a));
  CUDA_OK(cudaStreamCreateWithPriority(&b, cudaStreamNonBlocking, -1));
  int prio = 0;
  CUDA_OK(cudaStreamGetPriority(b, &prio));
  EXPECT_EQ(-1, prio);
  unsigned* w;
  CUDA_OK(cudaMalloc(&w, 2 * sizeof(unsigned)));
  CUDA_OK(cudaMemset(w, 0, 2 * sizeof(unsigned)));
  cudaEvent_t start, stop, raised;
  CUDA_OK(cudaEventCreate(&start));
  CUDA_OK(cudaEventCreate(&stop));
  CUDA_OK(cudaEventCreateWithFlags(&raised, cudaEventDisableTiming));
  EXPECT_EQ(cudaSuccess, cudaEventQuery(raised));  // never recorded
  CUDA_OK(cudaEventRecord(start, a));
  LaunchShape shape;
  shape.block = dim3(32);
  shape.stream = b;
  CUDA_OK(cudaStreamWaitEvent(b, start, 0));
  CUDA_OK(launch(shape, raise_flag, w));
  CUDA_OK(cudaEventRecord(raised, b));
  CUDA_OK(cudaStreamWaitEvent(a, raised, 0));
  // Without the wait this kernel would spin for ever only if the flag were never raised; with
  // the wait it must see it at once.
  shape.stream = a;
  CUDA_OK(launch(shape, wait_for_flag, w, w + 1, 5u));
  int calls = 0;
  CUDA_OK(cudaLaunchHostFunc(a, bump, &calls));
  CUDA_OK(cudaEventRecord(stop, a));
  CUDA_OK(cudaEventSynchronize(stop));
  EXPECT_EQ(1, calls);
  float ms = -1;
  CUDA_OK(cudaEventElapsedTime(&ms, start, stop));
  EXPECT_GE(ms, 0.0f);
  EXPECT_EQ(cudaErrorInvalidResourceHandle, cudaEventElapsedTime(&ms, start, raised));
  cudaGetLastError();
  cudaEventDestroy(start);
  cudaEventDestroy(stop);
  cudaEventDestroy(raised);
  cudaStreamDestroy(a);
  cudaStreamDestroy(b);
  cudaFree(w);
}

}  // namespace

namespace {

// The two blocks of each cluster wait for each other: they are resident together.
__global__ void cluster_pairs(unsigned* arrived, unsigned* done) {
  if (threadIdx.x == 0) {
    unsigned pair = blockIdx.x / 2;
    atomicAdd(&arrived[pair], 1u);
    while (load_acquire(&arrived[pair]) < 2) wait_pause();
    atomicAdd(done, 1u);
  }
}

TEST(Cooperative, BlocksOfAClusterAreResidentTogether) {
  const unsigned blocks = 8;
  unsigned* w;
  CUDA_OK(cudaMalloc(&w, (blocks / 2 + 1) * sizeof(unsigned)));
  CUDA_OK(cudaMemset(w, 0, (blocks / 2 + 1) * sizeof(unsigned)));
  LaunchShape shape;
  shape.grid = dim3(blocks);
  shape.block = dim3(32);
  shape.cluster = dim3(2, 1, 1);
  CUDA_OK(launch(shape, cluster_pairs, w, w + blocks / 2));
  CUDA_OK(cudaDeviceSynchronize());
  unsigned done = 0;
  CUDA_OK(cudaMemcpy(&done, w + blocks / 2, sizeof done, cudaMemcpyDeviceToHost));
  EXPECT_EQ(blocks, done);
  cudaFree(w);
}

}  // namespace
