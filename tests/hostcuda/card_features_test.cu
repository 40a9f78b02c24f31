// Card-level features: parameter-record limits, the per-card shared-memory opt-in, waits on
// events never recorded, and the NVML entries the probe and benchmark tools read.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <hostcuda/nvml_table.h>
#include <hostcuda/testing.h>
#include <nvml.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/shared_memory.h>

#include <cstdio>
#include <string>

namespace hc = trevik::hostcuda;
using trevik::kernels::launch;
using trevik::kernels::LaunchShape;

#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

namespace {

class CardFeatures : public ::testing::Test {
 protected:
  void TearDown() override {
    hc::configure_cards("");
    cudaGetLastError();
  }
};

template <size_t N>
struct Record {
  unsigned char bytes[N];
};

template <size_t N>
__global__ void take_record(Record<N> r, unsigned* out) {
  if (threadIdx.x == 0) *out = r.bytes[0] + r.bytes[N - 1];
}

TEST_F(CardFeatures, ParameterRecordsOverTheRuntimeLimitAreRefused) {
  unsigned* out;
  CUDA_OK(cudaMalloc(&out, sizeof(unsigned)));
  LaunchShape shape;
  // With the 8-byte pointer after it, a 32,752-byte record makes 32,760 bytes: accepted.
  Record<32752> fits{};
  fits.bytes[0] = 3;
  fits.bytes[32751] = 4;
  CUDA_OK(launch(shape, take_record<32752>, fits, out));
  unsigned got = 0;
  CUDA_OK(cudaMemcpy(&got, out, sizeof got, cudaMemcpyDeviceToHost));
  EXPECT_EQ(7u, got);
  // 32,760 + 8 bytes (the pointer, aligned) is over 32,764.
  Record<32760> over{};
  EXPECT_EQ(cudaErrorLaunchOutOfResources, launch(shape, take_record<32760>, over, out));
  EXPECT_EQ(cudaErrorLaunchOutOfResources, cudaGetLastError());
  CUDA_OK(cudaFree(out));
}

__global__ void touch_smem(unsigned* out) {
  unsigned* s = trevik::kernels::dynamic_smem<unsigned>();
  s[threadIdx.x] = threadIdx.x;
  __syncthreads();
  if (threadIdx.x == 0) *out = s[31];
}

TEST_F(CardFeatures, SharedMemoryOptInIsPerCard) {
  hc::configure_cards("5090,4090:optin=48k");
  int v = 0;
  CUDA_OK(cudaDeviceGetAttribute(&v, cudaDevAttrMaxSharedMemoryPerBlockOptin, 0));
  EXPECT_EQ(101376, v);
  CUDA_OK(cudaDeviceGetAttribute(&v, cudaDevAttrMaxSharedMemoryPerBlockOptin, 1));
  EXPECT_EQ(48 << 10, v);
  cudaDeviceProp p;
  CUDA_OK(cudaGetDeviceProperties(&p, 1));
  EXPECT_EQ(size_t{48} << 10, p.sharedMemPerBlockOptin);
  // 64 KiB: allowed on card 0, refused on card 1, both by the attribute and at launch.
  CUDA_OK(cudaFuncSetAttribute(touch_smem, cudaFuncAttributeMaxDynamicSharedMemorySize, 64 << 10));
  unsigned* out;
  CUDA_OK(cudaMalloc(&out, sizeof(unsigned)));
  LaunchShape shape;
  shape.block = dim3(32);
  shape.smem = 64 << 10;
  CUDA_OK(launch(shape, touch_smem, out));
  CUDA_OK(cudaDeviceSynchronize());
  CUDA_OK(cudaSetDevice(1));
  EXPECT_EQ(cudaErrorInvalidValue,
            cudaFuncSetAttribute(touch_smem, cudaFuncAttributeMaxDynamicSharedMemorySize, 64 << 10));
  unsigned* out1;
  CUDA_OK(cudaMalloc(&out1, sizeof(unsigned)));
  EXPECT_EQ(cudaErrorInvalidValue, launch(shape, touch_smem, out1));
  cudaGetLastError();
  shape.smem = 48 << 10;
  CUDA_OK(launch(shape, touch_smem, out1));
  CUDA_OK(cudaDeviceSynchronize());
  // Occupancy follows the card's shared memory.
  int blocks = 0;
  CUDA_OK(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, touch_smem, 32, 24 << 10));
  EXPECT_EQ(1, blocks);
  CUDA_OK(cudaSetDevice(0));
  CUDA_OK(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, touch_smem, 32, 24 << 10));
  EXPECT_EQ(4, blocks);
}

TEST_F(CardFeatures, AKernelsSharedMemoryRaiseHoldsOnTheCardItWasMadeOn) {
  hc::configure_cards("5090,5090");
  unsigned *out0, *out1;
  CUDA_OK(cudaMalloc(&out0, sizeof(unsigned)));
  CUDA_OK(cudaSetDevice(1));
  CUDA_OK(cudaMalloc(&out1, sizeof(unsigned)));
  cudaStream_t s1;
  CUDA_OK(cudaStreamCreate(&s1));
  CUDA_OK(cudaSetDevice(0));
  CUDA_OK(cudaFuncSetAttribute(touch_smem, cudaFuncAttributeMaxDynamicSharedMemorySize, 64 << 10));
  cudaFuncAttributes fa;
  CUDA_OK(cudaFuncGetAttributes(&fa, touch_smem));
  EXPECT_EQ(64 << 10, fa.maxDynamicSharedSizeBytes);
  LaunchShape shape;
  shape.block = dim3(32);
  shape.smem = 64 << 10;
  CUDA_OK(launch(shape, touch_smem, out0));
  CUDA_OK(cudaDeviceSynchronize());
  // Card 1 keeps the default, whether it is the current card or only the launch's stream's.
  shape.stream = s1;
  EXPECT_EQ(cudaErrorInvalidValue, launch(shape, touch_smem, out1)) << "a stream of card 1";
  shape.stream = nullptr;
  cudaGetLastError();
  CUDA_OK(cudaSetDevice(1));
  CUDA_OK(cudaFuncGetAttributes(&fa, touch_smem));
  EXPECT_EQ(48 << 10, fa.maxDynamicSharedSizeBytes);
  EXPECT_EQ(cudaErrorInvalidValue, launch(shape, touch_smem, out1));
  cudaGetLastError();
  // Raised on card 1 as well, it runs there.
  CUDA_OK(cudaFuncSetAttribute(touch_smem, cudaFuncAttributeMaxDynamicSharedMemorySize, 64 << 10));
  CUDA_OK(launch(shape, touch_smem, out1));
  CUDA_OK(cudaDeviceSynchronize());
  unsigned got = 0;
  CUDA_OK(cudaMemcpy(&got, out1, sizeof got, cudaMemcpyDeviceToHost));
  EXPECT_EQ(31u, got);
  CUDA_OK(cudaStreamDestroy(s1));
  // The cards of a new configuration have raised nothing.
  hc::configure_cards("5090");
  CUDA_OK(cudaFuncGetAttributes(&fa, touch_smem));
  EXPECT_EQ(48 << 10, fa.maxDynamicSharedSizeBytes);
  unsigned* out;
  CUDA_OK(cudaMalloc(&out, sizeof(unsigned)));
  EXPECT_EQ(cudaErrorInvalidValue, launch(shape, touch_smem, out));
  cudaGetLastError();
  CUDA_OK(cudaFree(out));
}

TEST_F(CardFeatures, WaitingOnAnEventNeverRecordedIsANoOp) {
  cudaEvent_t e;
  cudaStream_t s;
  CUDA_OK(cudaEventCreateWithFlags(&e, cudaEventDisableTiming));
  CUDA_OK(cudaStreamCreate(&s));
  CUDA_OK(cudaStreamWaitEvent(s, e, 0));
  CUDA_OK(cudaStreamSynchronize(s));
  CUDA_OK(cudaEventSynchronize(e));
  // In a capture too: no dependency, no failure.
  cudaGraph_t g;
  CUDA_OK(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal));
  CUDA_OK(cudaStreamWaitEvent(s, e, 0));
  CUDA_OK(cudaStreamEndCapture(s, &g));
  cudaGraphExec_t x;
  CUDA_OK(cudaGraphInstantiate(&x, g, 0));
  CUDA_OK(cudaGraphLaunch(x, s));
  CUDA_OK(cudaStreamSynchronize(s));
  CUDA_OK(cudaGraphExecDestroy(x));
  CUDA_OK(cudaGraphDestroy(g));
  CUDA_OK(cudaStreamDestroy(s));
  CUDA_OK(cudaEventDestroy(e));
}

template <class F>
F* nvml(const char* name) {
  return reinterpret_cast<F*>(hc::nvml_symbol(name));
}

TEST_F(CardFeatures, NvmlAnswersFromTheCardDescriptionAndEachEntryCanBeMissing) {
  const std::string path = ::testing::TempDir() + "nvml_cards.json";
  {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fputs(
        "[{\"model\": \"5090\", \"pcie_gen\": 5, \"pcie_width\": 16, \"pcie_now_gen\": 3, "
        "\"pcie_now_width\": 8,"
        " \"clock_mhz\": 2800, \"clock_now_mhz\": 1200, \"mem_clock_now_mhz\": 810, \"power_w\": 123.5,"
        " \"power_limit_w\": 500, \"power_min_w\": 400, \"power_max_w\": 600, \"temperature_c\": 71,"
        " \"util_gpu\": 93, \"util_memory\": 40}]",
        f);
    std::fclose(f);
  }
  hc::configure_cards(path);
  ASSERT_EQ(NVML_SUCCESS, nvml<decltype(nvmlInit_v2)>("nvmlInit_v2")());
  nvmlDevice_t d;
  ASSERT_EQ(NVML_SUCCESS, nvmlDeviceGetHandleByIndex_v2(0, &d));
  unsigned v = 0, w = 0;
  EXPECT_EQ(NVML_SUCCESS,
            nvml<decltype(nvmlDeviceGetMaxPcieLinkGeneration)>("nvmlDeviceGetMaxPcieLinkGeneration")(d, &v));
  EXPECT_EQ(5u, v);
  EXPECT_EQ(NVML_SUCCESS,
            nvml<decltype(nvmlDeviceGetMaxPcieLinkWidth)>("nvmlDeviceGetMaxPcieLinkWidth")(d, &v));
  EXPECT_EQ(16u, v);
  EXPECT_EQ(NVML_SUCCESS, nvml<decltype(nvmlDeviceGetCurrPcieLinkGeneration)>(
                              "nvmlDeviceGetCurrPcieLinkGeneration")(d, &v));
  EXPECT_EQ(3u, v);
  EXPECT_EQ(NVML_SUCCESS,
            nvml<decltype(nvmlDeviceGetCurrPcieLinkWidth)>("nvmlDeviceGetCurrPcieLinkWidth")(d, &v));
  EXPECT_EQ(8u, v);
  auto clock = nvml<decltype(nvmlDeviceGetClockInfo)>("nvmlDeviceGetClockInfo");
  EXPECT_EQ(NVML_SUCCESS, clock(d, NVML_CLOCK_SM, &v));
  EXPECT_EQ(1200u, v);
  EXPECT_EQ(NVML_SUCCESS, clock(d, NVML_CLOCK_MEM, &v));
  EXPECT_EQ(810u, v);
  EXPECT_EQ(NVML_SUCCESS, nvmlDeviceGetMaxClockInfo(d, NVML_CLOCK_SM, &v));
  EXPECT_EQ(2800u, v);
  EXPECT_EQ(NVML_SUCCESS, nvml<decltype(nvmlDeviceGetPowerUsage)>("nvmlDeviceGetPowerUsage")(d, &v));
  EXPECT_EQ(123500u, v);
  EXPECT_EQ(NVML_SUCCESS, nvml<decltype(nvmlDeviceGetPowerManagementLimitConstraints)>(
                              "nvmlDeviceGetPowerManagementLimitConstraints")(d, &v, &w));
  EXPECT_EQ(400000u, v);
  EXPECT_EQ(600000u, w);
  EXPECT_EQ(NVML_SUCCESS,
            nvml<decltype(nvmlDeviceGetEnforcedPowerLimit)>("nvmlDeviceGetEnforcedPowerLimit")(d, &v));
  EXPECT_EQ(500000u, v);
  EXPECT_EQ(NVML_SUCCESS, nvmlDeviceGetPowerManagementLimit(d, &v));
  EXPECT_EQ(500000u, v);
  EXPECT_EQ(NVML_SUCCESS, nvml<decltype(nvmlDeviceGetTemperature)>("nvmlDeviceGetTemperature")(
                              d, NVML_TEMPERATURE_GPU, &v));
  EXPECT_EQ(71u, v);
  nvmlUtilization_t u{};
  EXPECT_EQ(NVML_SUCCESS,
            nvml<decltype(nvmlDeviceGetUtilizationRates)>("nvmlDeviceGetUtilizationRates")(d, &u));
  EXPECT_EQ(93u, u.gpu);
  EXPECT_EQ(40u, u.memory);
  char version[NVML_SYSTEM_DRIVER_VERSION_BUFFER_SIZE] = {};
  EXPECT_EQ(NVML_SUCCESS, nvml<decltype(nvmlSystemGetDriverVersion)>("nvmlSystemGetDriverVersion")(
                              version, sizeof version));
  EXPECT_NE(std::string(), version);
  EXPECT_EQ(NVML_ERROR_INSUFFICIENT_SIZE, nvmlSystemGetDriverVersion(version, 3));
  int cuda = 0, runtime = 0;
  EXPECT_EQ(NVML_SUCCESS,
            nvml<decltype(nvmlSystemGetCudaDriverVersion_v2)>("nvmlSystemGetCudaDriverVersion_v2")(&cuda));
  CUDA_OK(cudaDriverGetVersion(&runtime));
  EXPECT_EQ(runtime, cuda);
  nvmlShutdown();
  // Each entry can go missing on its own, as on drivers that lack it.
  for (const char* name : {"nvmlDeviceGetPowerUsage", "nvmlDeviceGetCurrPcieLinkGeneration",
                           "nvmlDeviceGetTemperature", "nvmlSystemGetDriverVersion"}) {
    hc::set_nvml_function_missing(name, true);
    EXPECT_EQ(nullptr, hc::nvml_symbol(name)) << name;
    EXPECT_NE(nullptr, hc::nvml_symbol("nvmlDeviceGetClockInfo")) << name;
    hc::set_nvml_function_missing(name, false);
    EXPECT_NE(nullptr, hc::nvml_symbol(name)) << name;
  }
  std::remove(path.c_str());
}

TEST_F(CardFeatures, NvmlDefaultsComeFromTheModel) {
  hc::configure_cards("5090:pcie4x8,4090:pcie-now=2x4");
  ASSERT_EQ(NVML_SUCCESS, nvmlInit_v2());
  nvmlDevice_t d0, d1;
  ASSERT_EQ(NVML_SUCCESS, nvmlDeviceGetHandleByIndex_v2(0, &d0));
  ASSERT_EQ(NVML_SUCCESS, nvmlDeviceGetHandleByIndex_v2(1, &d1));
  unsigned v = 0;
  // A link configured without a current state runs at its maximum.
  EXPECT_EQ(NVML_SUCCESS, nvmlDeviceGetCurrPcieLinkGeneration(d0, &v));
  EXPECT_EQ(4u, v);
  EXPECT_EQ(NVML_SUCCESS, nvmlDeviceGetMaxPcieLinkGeneration(d1, &v));
  EXPECT_EQ(4u, v);
  EXPECT_EQ(NVML_SUCCESS, nvmlDeviceGetCurrPcieLinkGeneration(d1, &v));
  EXPECT_EQ(2u, v);
  EXPECT_EQ(NVML_SUCCESS, nvmlDeviceGetCurrPcieLinkWidth(d1, &v));
  EXPECT_EQ(4u, v);
  unsigned lo = 0, hi = 0, limit = 0;
  EXPECT_EQ(NVML_SUCCESS, nvmlDeviceGetPowerManagementLimitConstraints(d0, &lo, &hi));
  EXPECT_EQ(NVML_SUCCESS, nvmlDeviceGetEnforcedPowerLimit(d0, &limit));
  EXPECT_LE(lo, limit);
  EXPECT_LE(limit, hi);
  EXPECT_EQ(NVML_ERROR_INVALID_ARGUMENT,
            nvmlDeviceGetTemperature(d0, static_cast<nvmlTemperatureSensors_t>(5), &v));
  nvmlShutdown();
}

#undef CUDA_OK

__global__ void occupancy_probe(unsigned* out) {
  if (threadIdx.x == 0) *out = 1;
}

// A kernel built for none of the card's architectures has no occupancy there (as cudaFuncGet-
// Attributes answers), while the card it was built for still counts its blocks.
TEST_F(CardFeatures, OccupancyOfAKernelWithoutAnImageForTheCardIsRefused) {
  hc::configure_cards("5090,sm89");
  int blocks = -1;
  ASSERT_EQ(cudaSuccess, cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, occupancy_probe, 256, 0));
  EXPECT_EQ(6, blocks);  // 1536 threads a multiprocessor
  hc::set_kernel_architectures(occupancy_probe, {89});
  blocks = -1;
  EXPECT_EQ(cudaErrorNoKernelImageForDevice,
            cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, occupancy_probe, 256, 0));
  EXPECT_EQ(-1, blocks);
  cudaGetLastError();
  ASSERT_EQ(cudaSuccess, cudaSetDevice(1));
  ASSERT_EQ(cudaSuccess, cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, occupancy_probe, 256, 0));
  EXPECT_GT(blocks, 0);
  hc::set_kernel_architectures(occupancy_probe, {120, 89});
}

}  // namespace
