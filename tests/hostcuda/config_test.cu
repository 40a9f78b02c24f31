// Card configuration from the environment and from JSON, injected faults of graphs and
// captures, and the slowed device clock.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <hostcuda/testing.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/sync.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace hc = trevik::hostcuda;
using trevik::kernels::launch;
using trevik::kernels::LaunchShape;

#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

namespace {

class Config : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("TREVIK_HOST_GPUS");
    hc::clear_faults();
    hc::set_device_clock_slowdown(1.0);
    hc::configure_cards("");
  }
};

TEST_F(Config, CardsComeFromTheEnvironmentOrAJsonFile) {
  setenv("TREVIK_HOST_GPUS", "5090:8g:sm170,4090:512m:integrated", 1);
  hc::configure_from_environment();
  int n = 0, v = 0;
  CUDA_OK(cudaGetDeviceCount(&n));
  ASSERT_EQ(2, n);
  CUDA_OK(cudaDeviceGetAttribute(&v, cudaDevAttrMultiProcessorCount, 0));
  EXPECT_EQ(170, v);
  CUDA_OK(cudaDeviceGetAttribute(&v, cudaDevAttrIntegrated, 1));
  EXPECT_EQ(1, v);
  CUDA_OK(cudaSetDevice(1));
  size_t free, total;
  CUDA_OK(cudaMemGetInfo(&free, &total));
  EXPECT_EQ(size_t{512} << 20, total);
  char bus[32];
  CUDA_OK(cudaDeviceGetPCIBusId(bus, sizeof bus, 1));
  EXPECT_STREQ("0000:02:00.0", bus);

  std::string path = ::testing::TempDir() + "hostcuda_cards_" + std::to_string(getpid()) + ".json";
  {
    std::ofstream f(path);
    f << R"([{"model": "pro6000", "memory": "96g", "sms": 188, "uuid": "GPU-aaaa0000-1111-2222-3333-444455556666"},
             {"name": "Test Card", "cc": "8.9", "memory": "2g", "reserved": "256m", "peer": false}])";
  }
  hc::configure_cards(path);
  CUDA_OK(cudaGetDeviceCount(&n));
  ASSERT_EQ(2, n);
  cudaDeviceProp p;
  CUDA_OK(cudaGetDeviceProperties(&p, 1));
  EXPECT_STREQ("Test Card", p.name);
  EXPECT_EQ(8, p.major);
  EXPECT_EQ(9, p.minor);
  CUDA_OK(cudaSetDevice(1));
  CUDA_OK(cudaMemGetInfo(&free, &total));
  EXPECT_EQ(size_t{2} << 30, total);
  EXPECT_EQ((size_t{2} << 30) - (size_t{256} << 20), free);
  int can = 1;
  CUDA_OK(cudaDeviceCanAccessPeer(&can, 0, 1));
  EXPECT_EQ(0, can);
  setenv("CUDA_VISIBLE_DEVICES", "GPU-aaaa", 1);
  hc::configure_cards(path);
  unsetenv("CUDA_VISIBLE_DEVICES");
  CUDA_OK(cudaGetDeviceCount(&n));
  EXPECT_EQ(1, n);
  CUDA_OK(cudaGetDeviceProperties(&p, 0));
  EXPECT_EQ(188, p.multiProcessorCount);
  std::remove(path.c_str());
}

__global__ void noop(int*) {}

TEST_F(Config, InjectedGraphAndCaptureFaults) {
  hc::configure_cards("");
  cudaStream_t s;
  CUDA_OK(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking));
  LaunchShape shape;
  shape.stream = s;
  cudaGraph_t g = nullptr;
  hc::inject_fault(hc::FaultSite::capture, 1);
  CUDA_OK(cudaStreamBeginCapture(s, cudaStreamCaptureModeThreadLocal));
  EXPECT_EQ(cudaErrorStreamCaptureInvalidated, launch(shape, noop, nullptr));
  EXPECT_EQ(cudaErrorStreamCaptureInvalidated, cudaStreamEndCapture(s, &g));
  EXPECT_EQ(nullptr, g);
  cudaGetLastError();
  CUDA_OK(cudaStreamBeginCapture(s, cudaStreamCaptureModeThreadLocal));
  CUDA_OK(launch(shape, noop, nullptr));
  CUDA_OK(cudaStreamEndCapture(s, &g));
  cudaGraphExec_t x;
  hc::inject_fault(hc::FaultSite::graph_instantiate, 1);
  EXPECT_EQ(cudaErrorMemoryAllocation, cudaGraphInstantiate(&x, g, 0));
  cudaGetLastError();
  CUDA_OK(cudaGraphInstantiateWithFlags(&x, g, cudaGraphInstantiateFlagUpload));
  CUDA_OK(cudaGraphLaunch(x, s));
  CUDA_OK(cudaStreamSynchronize(s));
  cudaGraphExecDestroy(x);
  cudaGraphDestroy(g);
  cudaStreamDestroy(s);
}

__global__ void time_until_flag(unsigned* flag, unsigned long long* elapsed) {
  if (threadIdx.x != 0) return;
  unsigned long long t0 = trevik::kernels::global_timer_ns();
  trevik::kernels::store_release_system(flag + 1, 1u);
  while (trevik::kernels::load_acquire_system(flag) == 0) trevik::kernels::wait_pause(1000);
  *elapsed = trevik::kernels::global_timer_ns() - t0;
}

// The device time a kernel measures over a host pause of 50 ms, with the clock's factor set to
// `slowdown` before the launch and to `during` (when not 0) once the kernel has read its start.
unsigned long long device_time_of_host_pause(double slowdown, double during = 0) {
  hc::set_device_clock_slowdown(slowdown);
  unsigned* flag;
  unsigned long long* elapsed;
  EXPECT_EQ(cudaSuccess, cudaHostAlloc(&flag, 2 * sizeof(unsigned), cudaHostAllocMapped));
  EXPECT_EQ(cudaSuccess, cudaMalloc(&elapsed, sizeof(unsigned long long)));
  flag[0] = flag[1] = 0;
  cudaStream_t s;
  EXPECT_EQ(cudaSuccess, cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking));
  LaunchShape shape;
  shape.block = dim3(32);
  shape.stream = s;
  EXPECT_EQ(cudaSuccess, launch(shape, time_until_flag, flag, elapsed));
  // Once the kernel has read its start time, a measured pause (the kernel waits for the flag).
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (__atomic_load_n(&flag[1], __ATOMIC_ACQUIRE) == 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::yield();
  if (during != 0) hc::set_device_clock_slowdown(during);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  __atomic_store_n(flag, 1u, __ATOMIC_RELEASE);
  EXPECT_EQ(cudaSuccess, cudaStreamSynchronize(s));
  unsigned long long h = 0;
  EXPECT_EQ(cudaSuccess, cudaMemcpy(&h, elapsed, sizeof h, cudaMemcpyDeviceToHost));
  cudaStreamDestroy(s);
  cudaFree(elapsed);
  cudaFreeHost(flag);
  return h;
}

TEST_F(Config, SlowedDeviceClockStretchesDeviceTime) {
  hc::configure_cards("");
  // The kernel started before the pause and ended after it.
  EXPECT_GE(device_time_of_host_pause(1.0), 50'000'000ull);
  // A thousand times slower: a pause of at least 50 ms is at least 50 us of device time, and
  // far less than the real pause unless the machine stalls for seconds.
  unsigned long long slow = device_time_of_host_pause(1000.0);
  EXPECT_GE(slow, 50'000ull);
  EXPECT_LT(slow, 20'000'000ull);
  // A thousand times faster: the same pause is at least 50 s of device time.
  EXPECT_GE(device_time_of_host_pause(0.001), 50'000'000'000ull);
}

TEST_F(Config, AChangedClockFactorGoesOnFromWhereTheClockStood) {
  hc::configure_cards("");
  // Slowed a thousand times while the kernel waits: the time it measures is what passed before
  // the change plus a thousandth of the rest, never a clock turned back (which would wrap the
  // kernel's unsigned difference to a huge figure).
  const unsigned long long slowed = device_time_of_host_pause(1.0, 1000.0);
  EXPECT_GE(slowed, 50'000ull);
  EXPECT_LT(slowed, 20'000'000'000ull);
  // Sped up while it waits: at least the 50 ms pause a thousand times over.
  EXPECT_GE(device_time_of_host_pause(1.0, 0.001), 50'000'000'000ull);
}

}  // namespace

namespace {

__global__ void crossed_barriers(int*) {
  // Each warp waits for 64 threads at its own barrier: neither can ever complete.
  trevik::kernels::named_barrier_sync(1 + threadIdx.x / 32, 64);
}

TEST_F(Config, ABlockThatCannotProgressFailsItsLaunch) {
  hc::configure_cards("");
  LaunchShape shape;
  shape.block = dim3(64);
  CUDA_OK(launch(shape, crossed_barriers, nullptr));
  EXPECT_EQ(cudaErrorLaunchFailure, cudaDeviceSynchronize());
}

struct Big {
  int values[1024];
};

__global__ void sum_record(Big b, long long* out) {
  if (threadIdx.x == 0) {
    long long s = 0;
    for (int v : b.values) s += v;
    *out = s;
  }
}

TEST_F(Config, ArgumentsAreCopiedAtLaunchLargeRecordsIncluded) {
  hc::configure_cards("");
  unsigned* gate;
  long long* out;
  CUDA_OK(cudaHostAlloc(&gate, sizeof(unsigned), cudaHostAllocMapped));
  CUDA_OK(cudaMalloc(&out, sizeof(long long)));
  *gate = 0;
  cudaStream_t s;
  CUDA_OK(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking));
  LaunchShape shape;
  shape.block = dim3(32);
  shape.stream = s;
  // Hold the stream so that the record is changed before the kernel runs.
  CUDA_OK(launch(shape, time_until_flag, gate, reinterpret_cast<unsigned long long*>(out)));
  Big b;
  for (int i = 0; i < 1024; ++i) b.values[i] = i;
  CUDA_OK(launch(shape, sum_record, b, out));
  for (int i = 0; i < 1024; ++i) b.values[i] = 0;
  __atomic_store_n(gate, 1u, __ATOMIC_RELEASE);
  CUDA_OK(cudaStreamSynchronize(s));
  long long h = 0;
  CUDA_OK(cudaMemcpy(&h, out, sizeof h, cudaMemcpyDeviceToHost));
  EXPECT_EQ(1023ll * 1024 / 2, h);
  cudaStreamDestroy(s);
  cudaFree(out);
  cudaFreeHost(gate);
}

TEST_F(Config, CopiesCanBeSlowedToARate) {
  hc::configure_cards("");
  const size_t n = 4 << 20;
  void *a, *b;
  CUDA_OK(cudaMalloc(&a, n));
  CUDA_OK(cudaMalloc(&b, n));
  hc::set_copy_rate(200e6);  // 4 MiB at 200 MB/s: at least 20 ms
  auto t0 = std::chrono::steady_clock::now();
  CUDA_OK(cudaMemcpy(b, a, n, cudaMemcpyDeviceToDevice));
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 20.0);
  hc::set_copy_rate(0);
  cudaFree(a);
  cudaFree(b);
}

// A card's own rate slows only the copies on its streams; the other card keeps the global rate.
TEST_F(Config, OneCardsCopiesCanBeSlowedAlone) {
  hc::configure_cards("5090,5080");
  const size_t n = 4 << 20;
  void* buf[2][2];
  cudaStream_t streams[2];
  for (int d = 0; d < 2; ++d) {
    CUDA_OK(cudaSetDevice(d));
    CUDA_OK(cudaMalloc(&buf[d][0], n));
    CUDA_OK(cudaMalloc(&buf[d][1], n));
    CUDA_OK(cudaStreamCreate(&streams[d]));
  }
  // 4 MiB at 20 MB/s: at least 200 ms on card 1; an unslowed copy stays far below that even on
  // a loaded machine.
  hc::set_copy_rate(20e6, 1);
  auto timed = [&](int d, bool two_d) {
    auto t0 = std::chrono::steady_clock::now();
    if (two_d)
      EXPECT_EQ(cudaSuccess, cudaMemcpy2DAsync(buf[d][1], 4096, buf[d][0], 4096, 4096, n / 4096,
                                               cudaMemcpyDeviceToDevice, streams[d]));
    else
      EXPECT_EQ(cudaSuccess, cudaMemcpyAsync(buf[d][1], buf[d][0], n, cudaMemcpyDeviceToDevice, streams[d]));
    EXPECT_EQ(cudaSuccess, cudaStreamSynchronize(streams[d]));
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  EXPECT_GE(timed(1, false), 200.0);
  EXPECT_GE(timed(1, true), 200.0);
  EXPECT_LT(timed(0, false), 150.0);
  // The device a copy runs on is the stream's, not the current one.
  CUDA_OK(cudaSetDevice(0));
  EXPECT_GE(timed(1, false), 200.0);
  // The global rate does not reach a card with its own rate; clear_faults drops both.
  hc::set_copy_rate(1e12);
  EXPECT_GE(timed(1, false), 200.0);
  hc::clear_faults();
  EXPECT_LT(timed(1, false), 150.0);
  for (int d = 0; d < 2; ++d) {
    CUDA_OK(cudaSetDevice(d));
    cudaStreamDestroy(streams[d]);
    cudaFree(buf[d][0]);
    cudaFree(buf[d][1]);
  }
}

TEST_F(Config, TheRuntimeVersionAndDeviceInitialisation) {
  hc::configure_cards("5090,4090");
  int v = 0;
  CUDA_OK(cudaRuntimeGetVersion(&v));
  EXPECT_EQ(v, 13000);
  hc::set_runtime_version(12080);
  CUDA_OK(cudaRuntimeGetVersion(&v));
  EXPECT_EQ(v, 12080);
  hc::set_runtime_version(0);
  CUDA_OK(cudaRuntimeGetVersion(&v));
  EXPECT_EQ(v, 13000);
  CUDA_OK(cudaInitDevice(1, 9, 0));
  EXPECT_EQ(cudaInitDevice(2, 9, 0), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaInitDevice(-1, 9, 0), cudaErrorInvalidDevice);
  cudaGetLastError();
}


// A card with a write cost: an allocation takes its cost of the card once a memset or a copy first
// writes into it (once, whichever write comes first), never more than is free, and gives it back
// when freed; a card without one keeps its free memory through writes.
TEST_F(Config, AWriteCostTakesMemoryOnceAnAllocationIsFirstWritten) {
  hc::configure_cards("5090:1g:write-cost=64m,5090:1g,5090:256m:write-cost=1g");
  constexpr size_t M = size_t{1} << 20;
  const auto free_of = [](int device) {
    size_t free = 0, total = 0;
    cudaSetDevice(device);
    EXPECT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
    return free;
  };
  struct Case {
    const char* what;
    int device;
    int write;  // 0: memset, 1: cudaMemcpy into it, 2: cudaMemcpyAsync into it
    size_t fall;  // what the first write takes of the card
  };
  const Case cases[] = {{"memset", 0, 0, 64 * M},      {"copy", 0, 1, 64 * M},
                        {"async copy", 0, 2, 64 * M},  {"no write cost", 1, 0, 0},
                        {"only what is free", 2, 0, 128 * M}};
  std::vector<char> host(4096, 7);
  for (const Case& k : cases) {
    const size_t empty = free_of(k.device);
    void* p = nullptr;
    CUDA_OK(cudaMalloc(&p, 128 * M));
    const size_t allocated = free_of(k.device);
    EXPECT_EQ(allocated, empty - 128 * M) << k.what;
    // A write at an offset inside the allocation counts as its first.
    char* at = static_cast<char*>(p) + 4096;
    if (k.write == 0) {
      CUDA_OK(cudaMemset(at, 0, 4096));
    } else if (k.write == 1) {
      CUDA_OK(cudaMemcpy(at, host.data(), host.size(), cudaMemcpyHostToDevice));
    } else {
      CUDA_OK(cudaMemcpyAsync(at, host.data(), host.size(), cudaMemcpyHostToDevice, nullptr));
      CUDA_OK(cudaDeviceSynchronize());
    }
    EXPECT_EQ(free_of(k.device), allocated - k.fall) << k.what;
    CUDA_OK(cudaMemset(p, 1, 128 * M));  // a second write takes nothing more
    EXPECT_EQ(free_of(k.device), allocated - k.fall) << k.what;
    CUDA_OK(cudaFree(p));
    EXPECT_EQ(free_of(k.device), empty) << k.what;
  }
  cudaSetDevice(0);
}

}  // namespace

#undef CUDA_OK
