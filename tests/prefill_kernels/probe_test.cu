// The prompt kernels' module probe: silent, repeatable, and leaves no error behind.
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <string>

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

}  // namespace probe_test
