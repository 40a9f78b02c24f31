// The dependent-launch rule: the per-thread state, the support cache and the launches it makes.
#include <gtest/gtest.h>

#include "gpu_env.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"

namespace trevik::kernels {
namespace {

using core::testing_support::GpuEnv;

// Each test uses kernels of its own: the support cache lives as long as the process.
__global__ void add_one_a(int* p) {
  grid_dependency_wait();
  if (threadIdx.x == 0) *p += 1;
}
__global__ void add_one_b(int* p) {
  grid_dependency_wait();
  if (threadIdx.x == 0) *p += 1;
}
__global__ void add_one_c(int* p) {
  grid_dependency_wait();
  if (threadIdx.x == 0) *p += 1;
}
__global__ void add_one_d(int* p) {
  grid_dependency_wait();
  if (threadIdx.x == 0) *p += 1;
}

__global__ void add_one_e(int* p) {
  grid_dependency_wait();
  if (threadIdx.x == 0) *p += 1;
}
__global__ void add_one_f(int* p) {
  grid_dependency_wait();
  if (threadIdx.x == 0) *p += 1;
}

class DependentLaunch : public GpuEnv {
 protected:
  void SetUp() override {
    GpuEnv::SetUp();
    saved_ = pdl_state();
  }
  void TearDown() override {
    pdl_state() = saved_;
    GpuEnv::TearDown();
  }
  PdlState saved_;
};

TEST_F(DependentLaunch, AnAda89CardAnswersFalseAndTheAnswerIsCached) {
  cards("sm89");
  CUDA_OK(cudaSetDevice(0));
  const size_t before = pdl_cached_answers();
  EXPECT_FALSE(pdl_supported(reinterpret_cast<const void*>(&add_one_a)));
  EXPECT_EQ(before + 1, pdl_cached_answers());
  EXPECT_FALSE(pdl_supported(reinterpret_cast<const void*>(&add_one_a)));
  EXPECT_EQ(before + 1, pdl_cached_answers());
}

TEST_F(DependentLaunch, OneKernelOnTwoCardsOfDifferentCapabilityHasTwoAnswers) {
  cards("5090,sm89");
  const size_t before = pdl_cached_answers();
  CUDA_OK(cudaSetDevice(0));
  EXPECT_TRUE(pdl_supported(reinterpret_cast<const void*>(&add_one_b)));
  CUDA_OK(cudaSetDevice(1));
  EXPECT_FALSE(pdl_supported(reinterpret_cast<const void*>(&add_one_b)));
  EXPECT_EQ(before + 2, pdl_cached_answers());
  // A later change of the kernel's images does not change a cached answer.
  CUDA_OK(cudaSetDevice(0));
  hostcuda::set_kernel_architectures(&add_one_b, {89});
  EXPECT_TRUE(pdl_supported(reinterpret_cast<const void*>(&add_one_b)));
  hostcuda::set_kernel_architectures(&add_one_b, {120, 89});
}

TEST_F(DependentLaunch, PlainLeftTwoMakesTheThirdQualifyingLaunchDependent) {
  cards("5090");
  int* d = nullptr;
  CUDA_OK(cudaMalloc(&d, sizeof(int)));
  CUDA_OK(cudaMemset(d, 0, sizeof(int)));
  pdl_state() = PdlState{true, 2, 0};
  for (int i = 0; i < 3; ++i) {
    launch_dependent(dim3(1), dim3(32), 0, nullptr, add_one_c, d);
    CUDA_OK(cudaGetLastError());
  }
  EXPECT_EQ(0, pdl_state().plain_left);
  EXPECT_EQ(1, pdl_state().launches);
  int h = 0;
  CUDA_OK(cudaMemcpy(&h, d, sizeof(int), cudaMemcpyDeviceToHost));
  EXPECT_EQ(3, h);
  CUDA_OK(cudaFree(d));
}

TEST_F(DependentLaunch, NotAllowedLaunchesPlainWithoutAskingTheCache) {
  cards("5090");
  int* d = nullptr;
  CUDA_OK(cudaMalloc(&d, sizeof(int)));
  CUDA_OK(cudaMemset(d, 0, sizeof(int)));
  pdl_state() = PdlState{false, 3, 0};
  const size_t before = pdl_cached_answers();
  launch_dependent(dim3(2), dim3(32), 0, nullptr, add_one_d, d);
  CUDA_OK(cudaGetLastError());
  EXPECT_EQ(before, pdl_cached_answers());
  EXPECT_EQ(3, pdl_state().plain_left);
  EXPECT_EQ(0, pdl_state().launches);
  CUDA_OK(cudaDeviceSynchronize());
  int h = 0;
  CUDA_OK(cudaMemcpy(&h, d, sizeof(int), cudaMemcpyDeviceToHost));
  EXPECT_EQ(2, h);
  CUDA_OK(cudaFree(d));
}

TEST_F(DependentLaunch, AnUnsupportedCardLaunchesPlain) {
  cards("sm89");
  CUDA_OK(cudaSetDevice(0));
  int* d = nullptr;
  CUDA_OK(cudaMalloc(&d, sizeof(int)));
  CUDA_OK(cudaMemset(d, 0, sizeof(int)));
  pdl_state() = PdlState{true, 0, 0};
  launch_dependent(dim3(1), dim3(32), 0, nullptr, add_one_e, d);
  CUDA_OK(cudaGetLastError());
  EXPECT_EQ(0, pdl_state().plain_left);
  EXPECT_EQ(0, pdl_state().launches);
  int h = 0;
  CUDA_OK(cudaMemcpy(&h, d, sizeof(int), cudaMemcpyDeviceToHost));
  EXPECT_EQ(1, h);
  CUDA_OK(cudaFree(d));
}

TEST_F(DependentLaunch, AFailedDependentLaunchIsNotCountedAndLeavesItsError) {
  cards("5090");
  int* d = nullptr;
  CUDA_OK(cudaMalloc(&d, sizeof(int)));
  pdl_state() = PdlState{true, 0, 0};
  // More dynamic shared memory than any card gives a block.
  launch_dependent(dim3(1), dim3(32), size_t(1) << 30, nullptr, add_one_f, d);
  EXPECT_NE(cudaSuccess, cudaGetLastError());
  EXPECT_EQ(0, pdl_state().launches);
  CUDA_OK(cudaFree(d));
}

TEST_F(DependentLaunch, RestoreWritesBackTheSavedPairOnly) {
  pdl_state() = PdlState{true, 1, 7};
  const PdlSaved saved = pdl_save();
  pdl_state().allowed = false;
  pdl_state().plain_left = 5;
  pdl_state().launches = 9;
  pdl_restore(saved);
  EXPECT_TRUE(pdl_state().allowed);
  EXPECT_EQ(1, pdl_state().plain_left);
  EXPECT_EQ(9, pdl_state().launches);
}

}  // namespace
}  // namespace trevik::kernels
