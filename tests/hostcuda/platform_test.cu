// The emulated platform: cards, card choice, errors, memory, peers, multi-card streams.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <hostcuda/testing.h>
#include <nvml.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/sync.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace hc = trevik::hostcuda;
using trevik::kernels::launch;
using trevik::kernels::LaunchShape;

#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

namespace {

class Platform : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("CUDA_VISIBLE_DEVICES");
    unsetenv("CUDA_DEVICE_ORDER");
    hc::clear_faults();
    hc::configure_cards("");
  }
  void TearDown() override {
    unsetenv("CUDA_VISIBLE_DEVICES");
    unsetenv("CUDA_DEVICE_ORDER");
    hc::clear_faults();
    hc::configure_cards("");
  }
  static std::string uuid_of(int device) {
    nvmlDevice_t d;
    char buf[NVML_DEVICE_UUID_BUFFER_SIZE];
    EXPECT_EQ(NVML_SUCCESS, nvmlInit_v2());
    EXPECT_EQ(NVML_SUCCESS, nvmlDeviceGetHandleByIndex_v2(static_cast<unsigned>(device), &d));
    EXPECT_EQ(NVML_SUCCESS, nvmlDeviceGetUUID(d, buf, sizeof buf));
    nvmlShutdown();
    return buf;
  }
  static std::string name_of(int device) {
    cudaDeviceProp p;
    EXPECT_EQ(cudaSuccess, cudaGetDeviceProperties(&p, device));
    return p.name;
  }
};

TEST_F(Platform, DefaultIsOneBlackwellCardWithEightGiB) {
  int n = 0, major = 0, minor = 0;
  CUDA_OK(cudaGetDeviceCount(&n));
  EXPECT_EQ(1, n);
  CUDA_OK(cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, 0));
  CUDA_OK(cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, 0));
  EXPECT_EQ(12, major);
  EXPECT_EQ(0, minor);
  size_t free = 0, total = 0;
  CUDA_OK(cudaMemGetInfo(&free, &total));
  EXPECT_EQ(8ull << 30, total);
  int v = 0;
  CUDA_OK(cudaDeviceGetAttribute(&v, cudaDevAttrMaxSharedMemoryPerBlockOptin, 0));
  EXPECT_EQ(101376, v);
  CUDA_OK(cudaDeviceGetAttribute(&v, cudaDevAttrMaxSharedMemoryPerMultiprocessor, 0));
  EXPECT_EQ(102400, v);
  CUDA_OK(cudaDeviceGetAttribute(&v, cudaDevAttrReservedSharedMemoryPerBlock, 0));
  EXPECT_EQ(1024, v);
  EXPECT_EQ(cudaErrorInvalidDevice, cudaSetDevice(1));
  cudaGetLastError();
  // The runtime's UUID bytes are the ones NVML prints.
  cudaDeviceProp p;
  CUDA_OK(cudaGetDeviceProperties(&p, 0));
  char printed[64] = "GPU-";
  const unsigned char* u = reinterpret_cast<const unsigned char*>(p.uuid);
  std::snprintf(printed + 4, sizeof printed - 4, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  EXPECT_EQ(uuid_of(0), printed);
}

TEST_F(Platform, VisibleDevicesChooseAndOrderCards) {
  const std::string cards = "4090:24g,5090:32g,5080:16g";
  struct Case {
    const char* order;    // CUDA_DEVICE_ORDER or null
    std::string visible;  // CUDA_VISIBLE_DEVICES or "-" for unset
    std::vector<std::string> names;
  };
  hc::configure_cards(cards);
  std::string u4090 = uuid_of(0), u5080 = uuid_of(2);
  const std::string n4090 = "NVIDIA GeForce RTX 4090", n5090 = "NVIDIA GeForce RTX 5090",
                    n5080 = "NVIDIA GeForce RTX 5080";
  std::vector<Case> cases = {
      {"PCI_BUS_ID", "-", {n4090, n5090, n5080}},
      {nullptr, "-", {n5090, n5080, n4090}},  // fastest first
      {"PCI_BUS_ID", "2,0", {n5080, n4090}},
      {"PCI_BUS_ID", "1,7,0", {n5090}},  // the list stops at a number that names no card
      {"PCI_BUS_ID", "1,1", {n5090}},   // and at a repeated card
      {"PCI_BUS_ID", u5080 + ",0", {n5080, n4090}},
      {"PCI_BUS_ID", u4090.substr(0, 9), {n4090}},  // a UUID prefix
      {"PCI_BUS_ID", u4090.substr(4, 6), {n4090}},  // a prefix without "GPU-"
      {"PCI_BUS_ID", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.visible + " / " + (c.order ? c.order : "default"));
    if (c.order) setenv("CUDA_DEVICE_ORDER", c.order, 1);
    else unsetenv("CUDA_DEVICE_ORDER");
    if (c.visible == "-") unsetenv("CUDA_VISIBLE_DEVICES");
    else setenv("CUDA_VISIBLE_DEVICES", c.visible.c_str(), 1);
    hc::configure_cards(cards);
    int n = -1;
    cudaError_t e = cudaGetDeviceCount(&n);
    cudaGetLastError();
    ASSERT_EQ(c.names.size(), static_cast<size_t>(n));
    EXPECT_EQ(c.names.empty() ? cudaErrorNoDevice : cudaSuccess, e);
    for (int i = 0; i < n; ++i) EXPECT_EQ(c.names[static_cast<size_t>(i)], name_of(i)) << i;
    // NVML always lists every card in bus order.
    ASSERT_EQ(NVML_SUCCESS, nvmlInit_v2());
    unsigned count = 0;
    EXPECT_EQ(NVML_SUCCESS, nvmlDeviceGetCount_v2(&count));
    EXPECT_EQ(3u, count);
    nvmlShutdown();
  }
}

TEST_F(Platform, MemoryInfoFallsWithAllocationsAndInjectedOutOfMemoryIsCodeTwo) {
  hc::configure_cards("5090:1g");
  size_t free0, total;
  CUDA_OK(cudaMemGetInfo(&free0, &total));
  EXPECT_EQ(1ull << 30, total);
  void *a, *b;
  CUDA_OK(cudaMalloc(&a, 256 << 20));
  size_t free1;
  CUDA_OK(cudaMemGetInfo(&free1, &total));
  EXPECT_EQ(free0 - (size_t{256} << 20), free1);
  EXPECT_EQ(cudaErrorMemoryAllocation, cudaMalloc(&b, size_t{900} << 20));  // more than is left
  EXPECT_EQ(cudaErrorMemoryAllocation, cudaGetLastError());
  hc::inject_fault(hc::FaultSite::device_alloc, 2);
  CUDA_OK(cudaMalloc(&b, 1 << 20));
  void* c = nullptr;
  EXPECT_EQ(2, static_cast<int>(cudaMalloc(&c, 1 << 20)));
  EXPECT_EQ(nullptr, c);
  EXPECT_EQ(cudaErrorMemoryAllocation, cudaGetLastError());
  EXPECT_EQ(cudaSuccess, cudaGetLastError());  // out of memory is not sticky
  CUDA_OK(cudaMalloc(&c, 1 << 20));
  CUDA_OK(cudaFree(a));
  CUDA_OK(cudaFree(b));
  CUDA_OK(cudaFree(c));
  size_t free2;
  CUDA_OK(cudaMemGetInfo(&free2, &total));
  EXPECT_EQ(free0, free2);
  EXPECT_EQ(cudaErrorInvalidValue, cudaFree(a));  // freed twice
  cudaGetLastError();
}

// Free memory that cannot be read: the second query fails with its error pending (not sticky),
// leaves the caller's sizes alone and changes nothing; the next query reads again.
TEST_F(Platform, AnInjectedMemoryInfoFaultFailsOneQuery) {
  hc::configure_cards("5090:1g");
  size_t free0 = 0, total = 0;
  hc::inject_fault(hc::FaultSite::mem_get_info, 2);
  CUDA_OK(cudaMemGetInfo(&free0, &total));
  size_t free1 = 7, total1 = 9;
  EXPECT_EQ(cudaErrorUnknown, cudaMemGetInfo(&free1, &total1));
  EXPECT_EQ(7u, free1);
  EXPECT_EQ(9u, total1);
  EXPECT_EQ(cudaErrorUnknown, cudaGetLastError());
  EXPECT_EQ(cudaSuccess, cudaGetLastError());
  void* a = nullptr;
  CUDA_OK(cudaMalloc(&a, 1 << 20));
  size_t free2 = 0;
  CUDA_OK(cudaMemGetInfo(&free2, &total1));
  EXPECT_EQ(free0 - (size_t{1} << 20), free2);
  EXPECT_EQ(total, total1);
  CUDA_OK(cudaFree(a));
  // clear_faults drops a fault not yet reached.
  hc::inject_fault(hc::FaultSite::mem_get_info, 1);
  hc::clear_faults();
  CUDA_OK(cudaMemGetInfo(&free2, &total1));
}

__global__ void trap_if(int* p, int bad) {
  if (threadIdx.x == 3 && static_cast<int>(blockIdx.x) == bad) __trap();
  __syncthreads();
  p[blockIdx.x * blockDim.x + threadIdx.x] = 1;
}

TEST_F(Platform, KernelFaultIsStickyLaunchErrorIsNot) {
  int* p;
  CUDA_OK(cudaMalloc(&p, 64 * sizeof(int)));
  LaunchShape shape;
  shape.grid = dim3(2);
  shape.block = dim3(32);
  CUDA_OK(launch(shape, trap_if, p, -1));
  CUDA_OK(cudaDeviceSynchronize());
  CUDA_OK(launch(shape, trap_if, p, 1));  // the launch itself succeeds
  EXPECT_EQ(cudaErrorLaunchFailure, cudaDeviceSynchronize());
  EXPECT_EQ(cudaErrorLaunchFailure, cudaGetLastError());
  EXPECT_EQ(cudaErrorLaunchFailure, cudaGetLastError());  // sticky: not cleared
  void* q = nullptr;
  EXPECT_EQ(cudaErrorLaunchFailure, cudaMalloc(&q, 16));
  EXPECT_EQ(cudaErrorLaunchFailure, launch(shape, trap_if, p, -1));
  // Another card of the process is not affected.
  hc::configure_cards("5090,5090");
  CUDA_OK(cudaSetDevice(1));
  hc::raise_sticky_error(0, cudaErrorIllegalAddress);
  CUDA_OK(cudaMalloc(&q, 16));
  CUDA_OK(cudaFree(q));
  EXPECT_EQ(cudaErrorIllegalAddress, cudaSetDevice(0));
}

__global__ void nothing(int*) {}

TEST_F(Platform, KernelWithoutImageForTheCardIsRefused) {
  hc::configure_cards("5090,4090");
  hc::set_kernel_architectures(nothing, {120});
  LaunchShape shape;
  CUDA_OK(launch(shape, nothing, nullptr));
  cudaFuncAttributes fa;
  CUDA_OK(cudaFuncGetAttributes(&fa, nothing));
  EXPECT_EQ(120, fa.binaryVersion);
  CUDA_OK(cudaSetDevice(1));
  EXPECT_EQ(cudaErrorNoKernelImageForDevice, launch(shape, nothing, nullptr));
  EXPECT_EQ(209, static_cast<int>(cudaGetLastError()));
  EXPECT_EQ(cudaErrorNoKernelImageForDevice, cudaFuncGetAttributes(&fa, nothing));
  cudaGetLastError();
  hc::set_kernel_architectures(nothing, {120, 89});
  CUDA_OK(launch(shape, nothing, nullptr));
  CUDA_OK(cudaDeviceSynchronize());
}

TEST_F(Platform, HostMemoryRegistrationAndPointerAttributes) {
  std::vector<char> buf(1 << 16);
  CUDA_OK(cudaHostRegister(buf.data(), buf.size(), cudaHostRegisterDefault));
  EXPECT_EQ(cudaErrorHostMemoryAlreadyRegistered, cudaHostRegister(buf.data() + 100, 10, 0));
  EXPECT_EQ(712, static_cast<int>(cudaGetLastError()));
  void* dev = nullptr;
  CUDA_OK(cudaHostGetDevicePointer(&dev, buf.data() + 8, 0));
  EXPECT_EQ(buf.data() + 8, dev);
  cudaPointerAttributes at;
  CUDA_OK(cudaPointerGetAttributes(&at, buf.data() + 5));
  EXPECT_EQ(cudaMemoryTypeHost, at.type);
  CUDA_OK(cudaHostUnregister(buf.data()));
  EXPECT_EQ(cudaErrorHostMemoryNotRegistered, cudaHostUnregister(buf.data()));
  cudaGetLastError();
  CUDA_OK(cudaPointerGetAttributes(&at, buf.data()));
  EXPECT_EQ(cudaMemoryTypeUnregistered, at.type);
  void* d;
  CUDA_OK(cudaMalloc(&d, 1000));
  CUDA_OK(cudaPointerGetAttributes(&at, static_cast<char*>(d) + 999));
  EXPECT_EQ(cudaMemoryTypeDevice, at.type);
  EXPECT_EQ(0, at.device);
  CUDA_OK(cudaFree(d));
  hc::refuse_host_register(buf.data() + 4096, 1);
  EXPECT_EQ(cudaErrorMemoryAllocation, cudaHostRegister(buf.data(), buf.size(), 0));
  cudaGetLastError();
  CUDA_OK(cudaHostRegister(buf.data(), 4096, 0));
  CUDA_OK(cudaHostUnregister(buf.data()));
}

TEST_F(Platform, CopiesInEveryShape) {
  std::vector<int> src(64 * 16), dst(64 * 16, -1);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<int>(i);
  int* d;
  CUDA_OK(cudaMalloc(&d, src.size() * sizeof(int)));
  CUDA_OK(cudaMemset(d, 0, src.size() * sizeof(int)));
  // 2D: columns 4..11 of 16 rows of 64 ints.
  CUDA_OK(cudaMemcpy2D(d + 4, 64 * sizeof(int), src.data() + 4, 64 * sizeof(int), 8 * sizeof(int), 16,
                       cudaMemcpyHostToDevice));
  CUDA_OK(cudaMemcpy(dst.data(), d, dst.size() * sizeof(int), cudaMemcpyDeviceToHost));
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 64; ++c)
      ASSERT_EQ(c >= 4 && c < 12 ? r * 64 + c : 0, dst[static_cast<size_t>(r * 64 + c)]);
  EXPECT_EQ(cudaErrorInvalidPitchValue,
            cudaMemcpy2D(d, 4, src.data(), 4, 8, 2, cudaMemcpyHostToDevice));
  EXPECT_EQ(cudaErrorInvalidMemcpyDirection, cudaMemcpy(d, src.data(), 4, static_cast<cudaMemcpyKind>(7)));
  cudaGetLastError();
  // Peer copies between two cards.
  hc::configure_cards("5090,5090");
  int can = 0;
  CUDA_OK(cudaDeviceCanAccessPeer(&can, 0, 1));
  EXPECT_EQ(1, can);
  CUDA_OK(cudaDeviceEnablePeerAccess(1, 0));
  EXPECT_EQ(cudaErrorPeerAccessAlreadyEnabled, cudaDeviceEnablePeerAccess(1, 0));
  EXPECT_EQ(704, static_cast<int>(cudaGetLastError()));
  int *a, *b;
  CUDA_OK(cudaMalloc(&a, 1024));
  CUDA_OK(cudaSetDevice(1));
  CUDA_OK(cudaMalloc(&b, 1024));
  CUDA_OK(cudaMemcpy(a, src.data(), 1024, cudaMemcpyHostToDevice));
  CUDA_OK(cudaMemcpyPeerAsync(b, 1, a, 0, 1024, 0));
  std::vector<int> back(256);
  CUDA_OK(cudaMemcpy(back.data(), b, 1024, cudaMemcpyDeviceToHost));
  for (int i = 0; i < 256; ++i) ASSERT_EQ(i, back[static_cast<size_t>(i)]);
}

__global__ void spin_until(const unsigned* flag, unsigned* out) {
  if (threadIdx.x == 0) {
    while (trevik::kernels::load_acquire_system(flag) == 0) trevik::kernels::wait_pause();
    *out = 1;
  }
}

__global__ void set_word(unsigned* w, unsigned v) {
  if (threadIdx.x == 0) trevik::kernels::store_release_system(w, v);
}

TEST_F(Platform, StreamsOnTwoCardsWaitOnEachOthersEvents) {
  hc::configure_cards("5090,5090");
  unsigned* words;
  CUDA_OK(cudaHostAlloc(&words, 4 * sizeof(unsigned), cudaHostAllocMapped | cudaHostAllocPortable));
  for (int i = 0; i < 4; ++i) words[i] = 0;
  cudaStream_t s0, s1;
  cudaEvent_t e0, e1;
  CUDA_OK(cudaSetDevice(0));
  CUDA_OK(cudaStreamCreateWithFlags(&s0, cudaStreamNonBlocking));
  CUDA_OK(cudaEventCreateWithFlags(&e0, cudaEventDisableTiming));
  CUDA_OK(cudaSetDevice(1));
  CUDA_OK(cudaStreamCreateWithFlags(&s1, cudaStreamNonBlocking));
  CUDA_OK(cudaEventCreateWithFlags(&e1, cudaEventDisableTiming));
  LaunchShape shape;
  shape.block = dim3(32);
  // Card 1 waits for card 0's event, which follows a kernel held back by a host word.
  CUDA_OK(cudaSetDevice(0));
  shape.stream = s0;
  CUDA_OK(launch(shape, spin_until, words, words + 1));
  CUDA_OK(cudaEventRecord(e0, s0));
  CUDA_OK(cudaSetDevice(1));
  CUDA_OK(cudaStreamWaitEvent(s1, e0, 0));
  shape.stream = s1;
  CUDA_OK(launch(shape, set_word, words + 2, 5u));
  CUDA_OK(cudaEventRecord(e1, s1));
  CUDA_OK(cudaSetDevice(0));
  CUDA_OK(cudaStreamWaitEvent(s0, e1, 0));
  shape.stream = s0;
  CUDA_OK(launch(shape, set_word, words + 3, 9u));
  EXPECT_EQ(cudaErrorNotReady, cudaEventQuery(e1));
  EXPECT_EQ(cudaErrorNotReady, cudaStreamQuery(s0));
  EXPECT_EQ(0u, __atomic_load_n(&words[2], __ATOMIC_ACQUIRE));
  __atomic_store_n(&words[0], 1u, __ATOMIC_RELEASE);
  CUDA_OK(cudaStreamSynchronize(s0));
  EXPECT_EQ(1u, words[1]);
  EXPECT_EQ(5u, words[2]);
  EXPECT_EQ(9u, words[3]);
  CUDA_OK(cudaEventQuery(e1));
  cudaStreamDestroy(s0);
  cudaStreamDestroy(s1);
  cudaEventDestroy(e0);
  cudaEventDestroy(e1);
  cudaFreeHost(words);
}

// The process's OS threads (its entries in /proc/self/task).
int os_threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

TEST_F(Platform, IdleStreamsHoldNoThreadsAndADestroyedStreamFinishesItsWork) {
  constexpr int kStreams = 48, kHeld = 6;
  unsigned* words;
  CUDA_OK(cudaHostAlloc(&words, (kStreams + 1) * sizeof(unsigned), cudaHostAllocMapped));
  for (int i = 0; i <= kStreams; ++i) words[i] = 0;
  LaunchShape shape;
  shape.block = dim3(32);
  // Many streams, each run twice with a wait in between (so each goes idle and starts again):
  // the process gains a few threads to run them, not one per stream.
  CUDA_OK(cudaDeviceSynchronize());
  const int before = os_threads();
  std::vector<cudaStream_t> streams(kStreams);
  for (int round = 1; round <= 2; ++round)
    for (int i = 0; i < kStreams; ++i) {
      if (round == 1) {
        CUDA_OK(cudaStreamCreateWithFlags(&streams[i], cudaStreamNonBlocking));
      }
      shape.stream = streams[i];
      CUDA_OK(launch(shape, set_word, words + i, static_cast<unsigned>(round * 100 + i)));
      CUDA_OK(cudaStreamSynchronize(streams[i]));
      EXPECT_EQ(static_cast<unsigned>(round * 100 + i), words[i]);
    }
  EXPECT_LT(os_threads() - before, kStreams / 4);
  // Streams destroyed with their work held back by a host word still do it, in order.
  for (int i = 0; i < kHeld; ++i) {
    shape.stream = streams[i];
    CUDA_OK(launch(shape, spin_until, words + kStreams, words + i));
    CUDA_OK(launch(shape, set_word, words + i, static_cast<unsigned>(7 + i)));
  }
  for (cudaStream_t s : streams) CUDA_OK(cudaStreamDestroy(s));
  for (int i = 0; i < kHeld; ++i)
    EXPECT_EQ(static_cast<unsigned>(200 + i), __atomic_load_n(&words[i], __ATOMIC_ACQUIRE));
  __atomic_store_n(&words[kStreams], 1u, __ATOMIC_RELEASE);
  CUDA_OK(cudaDeviceSynchronize());
  for (int i = 0; i < kHeld; ++i) EXPECT_EQ(static_cast<unsigned>(7 + i), words[i]);
  cudaFreeHost(words);
}

// A forked child (as a death test forks) has none of the parent's pool threads, which the
// parent's grids and streams left idle: its streams and grids still run. An alarm ends a child
// that hangs.
TEST_F(Platform, AForkedChildRunsItsStreamsAndGrids) {
  unsigned* words;
  CUDA_OK(cudaMalloc(&words, 2 * sizeof(unsigned)));
  LaunchShape shape;
  shape.grid = dim3(8);
  shape.block = dim3(32);
  CUDA_OK(launch(shape, set_word, words, 3u));
  CUDA_OK(cudaDeviceSynchronize());
  const auto child = [&] {
    alarm(20);
    unsigned got[2] = {0, 0};
    cudaStream_t s;
    if (cudaStreamCreate(&s) != cudaSuccess) std::exit(2);
    // Several rounds, so that the child's own pool threads wait for work and are woken for it.
    for (unsigned round = 0; round < 4; ++round) {
      if (launch(LaunchShape{dim3(8), dim3(32), 0, s}, set_word, words + 1, 5u + round) != cudaSuccess) std::exit(3);
      if (cudaStreamSynchronize(s) != cudaSuccess) std::exit(4);
    }
    if (cudaMemcpy(got, words, sizeof got, cudaMemcpyDeviceToHost) != cudaSuccess) std::exit(4);
    std::exit(got[0] == 3u && got[1] == 8u ? 0 : 5);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
  cudaFree(words);
}

TEST_F(Platform, LegacyStreamOrdersBlockingStreamsButNotNonBlockingOnes) {
  unsigned* words;
  CUDA_OK(cudaHostAlloc(&words, 4 * sizeof(unsigned), cudaHostAllocMapped));
  for (int i = 0; i < 4; ++i) words[i] = 0;
  cudaStream_t blocking, free_running;
  CUDA_OK(cudaStreamCreate(&blocking));
  CUDA_OK(cudaStreamCreateWithFlags(&free_running, cudaStreamNonBlocking));
  LaunchShape shape;
  shape.block = dim3(32);
  shape.stream = blocking;
  CUDA_OK(launch(shape, spin_until, words, words + 1));  // held until the host releases it
  shape.stream = nullptr;
  CUDA_OK(launch(shape, set_word, words + 2, 1u));  // legacy: waits for the blocking stream
  shape.stream = free_running;
  CUDA_OK(launch(shape, set_word, words + 3, 1u));  // does not wait
  CUDA_OK(cudaStreamSynchronize(free_running));
  EXPECT_EQ(1u, words[3]);
  EXPECT_EQ(0u, __atomic_load_n(&words[2], __ATOMIC_ACQUIRE));
  __atomic_store_n(&words[0], 1u, __ATOMIC_RELEASE);
  CUDA_OK(cudaDeviceSynchronize());
  EXPECT_EQ(1u, words[2]);
  cudaStreamDestroy(blocking);
  cudaStreamDestroy(free_running);
  cudaFreeHost(words);
}

TEST_F(Platform, NvmlAnswersFromTheCardsOrIsAbsent) {
  hc::configure_cards("5090:32g,4090:24g:nvml-nocc");
  using Init = nvmlReturn_t (*)();
  auto init = reinterpret_cast<Init>(hc::nvml_symbol("nvmlInit_v2"));
  ASSERT_NE(nullptr, init);
  EXPECT_EQ(NVML_SUCCESS, init());
  nvmlDevice_t d;
  ASSERT_EQ(NVML_SUCCESS, nvmlDeviceGetHandleByIndex_v2(1, &d));
  int ma, mi;
  EXPECT_EQ(NVML_ERROR_NOT_SUPPORTED, nvmlDeviceGetCudaComputeCapability(d, &ma, &mi));
  ASSERT_EQ(NVML_SUCCESS, nvmlDeviceGetHandleByPciBusId_v2("00000000:01:00.0", &d));
  nvmlMemory_t m;
  ASSERT_EQ(NVML_SUCCESS, nvmlDeviceGetMemoryInfo(d, &m));
  EXPECT_EQ(32ull << 30, m.total);
  unsigned clock = 0;
  EXPECT_EQ(NVML_SUCCESS, nvmlDeviceGetMaxClockInfo(d, NVML_CLOCK_MEM, &clock));
  EXPECT_GT(clock, 0u);
  // Other processes' memory shows in NVML's figures, not in the runtime's.
  hc::configure_cards("5090:1g:nvml-used=100m:pcie7x8,5090:nvml-nototal");
  ASSERT_EQ(NVML_SUCCESS, nvmlDeviceGetHandleByPciBusId_v2("0000:01:00.0", &d));
  ASSERT_EQ(NVML_SUCCESS, nvmlDeviceGetMemoryInfo(d, &m));
  EXPECT_EQ((1ull << 30) - (100ull << 20), m.free);
  size_t free = 0, total = 0;
  CUDA_OK(cudaMemGetInfo(&free, &total));
  EXPECT_EQ(size_t{1} << 30, free);
  unsigned gen = 0, width = 0;
  EXPECT_EQ(NVML_SUCCESS, nvmlDeviceGetMaxPcieLinkGeneration(d, &gen));
  EXPECT_EQ(NVML_SUCCESS, nvmlDeviceGetCurrPcieLinkWidth(d, &width));
  EXPECT_EQ(7u, gen);
  EXPECT_EQ(8u, width);
  ASSERT_EQ(NVML_SUCCESS, nvmlDeviceGetHandleByIndex_v2(1, &d));
  ASSERT_EQ(NVML_SUCCESS, nvmlDeviceGetMemoryInfo(d, &m));
  EXPECT_EQ(0u, m.total);
  nvmlShutdown();
  hc::set_nvml_present(false);
  EXPECT_EQ(nullptr, hc::nvml_symbol("nvmlInit_v2"));
  hc::set_nvml_present(true);
  EXPECT_EQ(nullptr, hc::nvml_symbol("nvmlNoSuchCall"));
}

}  // namespace

namespace {

// Threads that return early no longer hold back barriers or warp collectives.
__global__ void early_exit(unsigned* out) {
  unsigned tid = threadIdx.x;
  if (tid % 64 >= 40) return;  // warp 1 of each pair keeps 8 lanes
  __syncthreads();
  unsigned active = __activemask();
  double v = static_cast<double>(tid);
  for (unsigned off = 16; off > 0; off /= 2) {
    double o = __shfl_down_sync(active, v, off);
    if ((tid % 32) + off < 32 && ((active >> ((tid % 32) + off)) & 1u)) v += o;
  }
  int n = __syncthreads_count(1);
  if (tid % 32 == 0) {
    out[tid / 32] = static_cast<unsigned>(v);
    out[16 + tid / 32] = active;
    out[32] = static_cast<unsigned>(n);
  }
}

TEST_F(Platform, ExitedThreadsCountAsArrived) {
  unsigned* out;
  CUDA_OK(cudaMalloc(&out, 33 * sizeof(unsigned)));
  CUDA_OK(cudaMemset(out, 0, 33 * sizeof(unsigned)));
  LaunchShape shape;
  shape.block = dim3(128);
  CUDA_OK(launch(shape, early_exit, out));
  unsigned g[33];
  CUDA_OK(cudaMemcpy(g, out, sizeof g, cudaMemcpyDeviceToHost));
  EXPECT_EQ(0u + 31 * 32 / 2, g[0]);             // lanes 0..31
  EXPECT_EQ(8u * 32 + 7 * 8 / 2, g[1]);          // lanes 32..39
  EXPECT_EQ(64u * 32 + 31 * 32 / 2, g[2]);       // lanes 64..95
  EXPECT_EQ(8u * 96 + 7 * 8 / 2, g[3]);          // lanes 96..103
  EXPECT_EQ(0xffffffffu, g[16]);
  EXPECT_EQ(0xffu, g[17]);
  EXPECT_EQ(80u, g[32]);
  cudaFree(out);
}

TEST_F(Platform, PerThreadDefaultStreamIsBlockingAndPerThread) {
  unsigned* words;
  CUDA_OK(cudaHostAlloc(&words, 4 * sizeof(unsigned), cudaHostAllocMapped));
  for (int i = 0; i < 4; ++i) words[i] = 0;
  LaunchShape shape;
  shape.block = dim3(32);
  shape.stream = cudaStreamPerThread;
  CUDA_OK(launch(shape, spin_until, words, words + 1));
  int device = -1;
  CUDA_OK(cudaStreamGetDevice(cudaStreamPerThread, &device));
  EXPECT_EQ(0, device);
  shape.stream = nullptr;
  CUDA_OK(launch(shape, set_word, words + 2, 1u));  // legacy waits for it
  EXPECT_EQ(cudaErrorNotReady, cudaStreamQuery(nullptr));
  __atomic_store_n(&words[0], 1u, __ATOMIC_RELEASE);
  CUDA_OK(cudaStreamSynchronize(nullptr));
  EXPECT_EQ(1u, words[1]);
  EXPECT_EQ(1u, words[2]);
  cudaFreeHost(words);
}

__global__ void add_one_word(unsigned* w) {
  if (threadIdx.x == 0) *w += 1;
}

TEST_F(Platform, ExplicitEventNodesOrderGraphsAgainstStreams) {
  cudaStream_t s, other;
  CUDA_OK(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking));
  CUDA_OK(cudaStreamCreateWithFlags(&other, cudaStreamNonBlocking));
  unsigned* words;
  CUDA_OK(cudaHostAlloc(&words, 4 * sizeof(unsigned), cudaHostAllocMapped));
  for (int i = 0; i < 4; ++i) words[i] = 0;
  cudaEvent_t gate, done;
  CUDA_OK(cudaEventCreateWithFlags(&gate, cudaEventDisableTiming));
  CUDA_OK(cudaEventCreateWithFlags(&done, cudaEventDisableTiming));
  // The graph waits for `gate` (recorded on another stream behind a held kernel), then records `done`.
  cudaGraph_t g;
  CUDA_OK(cudaGraphCreate(&g, 0));
  cudaGraphNode_t wait_node, record_node;
  CUDA_OK(cudaGraphAddEventWaitNode(&wait_node, g, nullptr, 0, gate));
  CUDA_OK(cudaGraphAddEventRecordNode(&record_node, g, &wait_node, 1, done));
  size_t n = 0;
  CUDA_OK(cudaGraphGetNodes(g, nullptr, &n));
  EXPECT_EQ(2u, n);
  cudaGraphNodeType type;
  CUDA_OK(cudaGraphNodeGetType(record_node, &type));
  EXPECT_EQ(cudaGraphNodeTypeEventRecord, type);
  cudaGraphExec_t x;
  CUDA_OK(cudaGraphInstantiate(&x, g, 0));
  LaunchShape shape;
  shape.block = dim3(32);
  shape.stream = other;
  CUDA_OK(launch(shape, spin_until, words, words + 1));
  CUDA_OK(cudaEventRecord(gate, other));
  CUDA_OK(cudaGraphLaunch(x, s));
  shape.stream = s;
  CUDA_OK(launch(shape, add_one_word, words + 2));
  EXPECT_EQ(cudaErrorNotReady, cudaStreamQuery(s));
  EXPECT_EQ(0u, __atomic_load_n(&words[2], __ATOMIC_ACQUIRE));
  __atomic_store_n(&words[0], 1u, __ATOMIC_RELEASE);
  CUDA_OK(cudaStreamSynchronize(s));
  EXPECT_EQ(1u, words[2]);
  CUDA_OK(cudaEventQuery(done));
  cudaGraphExecDestroy(x);
  cudaGraphDestroy(g);
  cudaEventDestroy(gate);
  cudaEventDestroy(done);
  cudaStreamDestroy(s);
  cudaStreamDestroy(other);
  cudaFreeHost(words);
}

// An event a graph records stands for the launch's record from the launch on: a query or a wait
// issued before its node runs is about that record, not the event's earlier one.
TEST_F(Platform, WaitsAfterAGraphLaunchAreForItsEventRecords) {
  cudaStream_t s, other, third;
  CUDA_OK(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking));
  CUDA_OK(cudaStreamCreateWithFlags(&other, cudaStreamNonBlocking));
  CUDA_OK(cudaStreamCreateWithFlags(&third, cudaStreamNonBlocking));
  unsigned* words;
  CUDA_OK(cudaHostAlloc(&words, 4 * sizeof(unsigned), cudaHostAllocMapped));
  for (int i = 0; i < 4; ++i) words[i] = 0;
  cudaEvent_t gate, done;
  CUDA_OK(cudaEventCreateWithFlags(&gate, cudaEventDisableTiming));
  CUDA_OK(cudaEventCreateWithFlags(&done, cudaEventDisableTiming));
  // An earlier record of `done`, complete.
  CUDA_OK(cudaEventRecord(done, s));
  CUDA_OK(cudaStreamSynchronize(s));
  CUDA_OK(cudaEventQuery(done));
  // A graph captured from the stream: it waits for `gate`, then records `done` as an external node.
  CUDA_OK(cudaStreamBeginCapture(s, cudaStreamCaptureModeThreadLocal));
  CUDA_OK(cudaStreamWaitEvent(s, gate, 0));
  CUDA_OK(cudaEventRecordWithFlags(done, s, cudaEventRecordExternal));
  cudaGraph_t g;
  CUDA_OK(cudaStreamEndCapture(s, &g));
  cudaGraphExec_t x;
  CUDA_OK(cudaGraphInstantiate(&x, g, 0));
  LaunchShape shape;
  shape.block = dim3(32);
  shape.stream = other;
  CUDA_OK(launch(shape, spin_until, words, words + 1));
  CUDA_OK(cudaEventRecord(gate, other));
  CUDA_OK(cudaGraphLaunch(x, s));
  EXPECT_EQ(cudaErrorNotReady, cudaEventQuery(done));
  CUDA_OK(cudaStreamWaitEvent(third, done, 0));
  shape.stream = third;
  CUDA_OK(launch(shape, add_one_word, words + 2));
  EXPECT_EQ(cudaErrorNotReady, cudaStreamQuery(third));
  EXPECT_EQ(0u, __atomic_load_n(&words[2], __ATOMIC_ACQUIRE));
  __atomic_store_n(&words[0], 1u, __ATOMIC_RELEASE);
  CUDA_OK(cudaStreamSynchronize(third));
  EXPECT_EQ(1u, words[2]);
  CUDA_OK(cudaEventQuery(done));
  cudaGraphExecDestroy(x);
  cudaGraphDestroy(g);
  cudaEventDestroy(gate);
  cudaEventDestroy(done);
  cudaStreamDestroy(s);
  cudaStreamDestroy(other);
  cudaStreamDestroy(third);
  cudaFreeHost(words);
}

}  // namespace

#undef CUDA_OK
