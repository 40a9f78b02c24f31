// The once-per-card raise of a kernel's dynamic shared-memory limit.
#include <gtest/gtest.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/shared_memory.h>

#include "gpu_env.h"
#include "platform/device_caches.h"
#include "platform/gpu/smem_raise.h"

namespace trevik::core {
namespace {

using kernels::launch;
using kernels::LaunchShape;
using testing_support::GpuEnv;

__global__ void wide_smem_kernel(unsigned* out) {
  unsigned* s = kernels::dynamic_smem<unsigned>();
  s[threadIdx.x] = threadIdx.x;
  __syncthreads();
  if (threadIdx.x == 0) *out = s[31];
}

// The limit the current card holds for the kernel.
int raised_limit_held() {
  cudaFuncAttributes fa{};
  if (cudaFuncGetAttributes(&fa, wide_smem_kernel) != cudaSuccess) return -1;
  return fa.maxDynamicSharedSizeBytes;
}

class SmemRaise : public GpuEnv {
 protected:
  void TearDown() override {
    GpuEnv::TearDown();
    platform::reset_device_caches();
  }
  static void use_cards(const char* list) {
    cards(list);
    platform::reset_device_caches();
  }
};

constexpr int kRaiseDefault = 48 << 10;
constexpr int kRaiseWide = 64 << 10;

TEST_F(SmemRaise, RaisedOncePerCardAndAgainOnTheCardsOfANewConfiguration) {
  use_cards("5090,5090");
  CUDA_OK(cudaSetDevice(0));
  bool made = false;
  EXPECT_EQ(cudaSuccess, raise_smem_once(wide_smem_kernel, kRaiseWide, &made));
  EXPECT_TRUE(made);
  EXPECT_EQ(kRaiseWide, raised_limit_held());
  // Card 0's raise does not count for card 1: the call raises there too.
  CUDA_OK(cudaSetDevice(1));
  EXPECT_EQ(kRaiseDefault, raised_limit_held());
  EXPECT_EQ(cudaSuccess, raise_smem_once(wide_smem_kernel, kRaiseWide));
  EXPECT_EQ(kRaiseWide, raised_limit_held());
  unsigned* out = nullptr;
  CUDA_OK(cudaMalloc(&out, sizeof(unsigned)));
  LaunchShape shape;
  shape.block = dim3(32);
  shape.smem = kRaiseWide;
  CUDA_OK(launch(shape, wide_smem_kernel, out));
  CUDA_OK(cudaDeviceSynchronize());
  CUDA_OK(cudaFree(out));

  // Once made, a raise is remembered: a limit lowered behind the call's back stays lowered, and
  // a smaller limit asked later keeps the larger one. A larger limit raises again.
  CUDA_OK(cudaSetDevice(0));
  CUDA_OK(cudaFuncSetAttribute(wide_smem_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 32 << 10));
  EXPECT_EQ(cudaSuccess, raise_smem_once(wide_smem_kernel, kRaiseWide, &made));
  EXPECT_FALSE(made);
  EXPECT_EQ(cudaSuccess, raise_smem_once(wide_smem_kernel, kRaiseDefault));
  EXPECT_EQ(32 << 10, raised_limit_held());
  EXPECT_EQ(cudaSuccess, raise_smem_once(wide_smem_kernel, 80 << 10, &made));
  EXPECT_TRUE(made);
  EXPECT_EQ(80 << 10, raised_limit_held());

  // The cards of a new configuration have raised nothing; with the device caches reset the call
  // raises on them again.
  use_cards("5090,5090");
  CUDA_OK(cudaSetDevice(0));
  EXPECT_EQ(kRaiseDefault, raised_limit_held());
  EXPECT_EQ(cudaSuccess, raise_smem_once(wide_smem_kernel, kRaiseWide));
  EXPECT_EQ(kRaiseWide, raised_limit_held());
  CUDA_OK(cudaMalloc(&out, sizeof(unsigned)));
  CUDA_OK(launch(shape, wide_smem_kernel, out));
  CUDA_OK(cudaDeviceSynchronize());
  unsigned got = 0;
  CUDA_OK(cudaMemcpy(&got, out, sizeof got, cudaMemcpyDeviceToHost));
  EXPECT_EQ(31u, got);
  CUDA_OK(cudaFree(out));
}

TEST_F(SmemRaise, AFailedRaiseIsAnsweredAndTriedAgainNextTime) {
  use_cards("5090,4090:optin=48k");
  CUDA_OK(cudaSetDevice(1));
  // Past the card's opt-in: the call answers CUDA's error and leaves it pending, as a direct call.
  bool made = true;
  EXPECT_EQ(cudaErrorInvalidValue, raise_smem_once(wide_smem_kernel, kRaiseWide, &made));
  EXPECT_FALSE(made);
  EXPECT_EQ(cudaErrorInvalidValue, cudaGetLastError());
  EXPECT_EQ(kRaiseDefault, raised_limit_held());
  // Nothing was remembered: the same raise fails again, a raise within the limit is made.
  EXPECT_EQ(cudaErrorInvalidValue, raise_smem_once(wide_smem_kernel, kRaiseWide));
  EXPECT_EQ(cudaErrorInvalidValue, cudaGetLastError());
  EXPECT_EQ(cudaSuccess, raise_smem_once(wide_smem_kernel, 40 << 10));
  EXPECT_EQ(40 << 10, raised_limit_held());
  // Card 1's failure leaves card 0 to raise as far as it allows.
  CUDA_OK(cudaSetDevice(0));
  EXPECT_EQ(cudaSuccess, raise_smem_once(wide_smem_kernel, kRaiseWide));
  EXPECT_EQ(kRaiseWide, raised_limit_held());
  // The wider limit of card 0 is not card 1's.
  CUDA_OK(cudaSetDevice(1));
  EXPECT_EQ(cudaErrorInvalidValue, raise_smem_once(wide_smem_kernel, kRaiseWide));
  cudaGetLastError();
}

}  // namespace
}  // namespace trevik::core
