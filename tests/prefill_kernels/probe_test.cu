// The prompt kernels' module probe: silent, repeatable, and leaves no error behind.
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <string>

#include "../support/emulated_cards.h"
#include "prefill/gemm/gemm.h"
#include "prefill/probe/prompt_probe.h"

namespace probe_test {

TEST(PromptKernelsProbe, RunsTwiceSilentlyAndLeavesNoError) {
  for (int round = 0; round < 2; ++round) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    trevik::prefill::prompt_kernels_probe();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ("", err) << "round " << round;
    EXPECT_EQ("", out) << "round " << round;
    EXPECT_EQ(cudaSuccess, cudaGetLastError()) << "round " << round;
  }
}

// The start prepares a card for the prompt path once: the first call makes the card's cuBLAS
// handle and loads the prompt kernels' modules through the probe, a second returns at once; both
// are silent and leave no error, on the second card as on the first.
TEST(PromptKernelsProbe, TheCardsPreparationRunsItSilentlyOnce) {
  trevik::testing_support::ScopedCards cards("5090:sm2:8g,5090:sm2:8g");
  for (int device : {1, 0}) {
    ASSERT_EQ(cudaSuccess, cudaSetDevice(device));
    for (int round = 0; round < 2; ++round) {
      testing::internal::CaptureStderr();
      std::string error;
      EXPECT_TRUE(trevik::prefill::Gemm::create_handle(error)) << error;
      EXPECT_EQ("", testing::internal::GetCapturedStderr()) << "card " << device << ", round " << round;
      EXPECT_EQ("", error);
      EXPECT_EQ(cudaSuccess, cudaGetLastError()) << "card " << device << ", round " << round;
    }
  }
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
}

}  // namespace probe_test
