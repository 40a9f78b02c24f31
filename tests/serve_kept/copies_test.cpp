// A deferred checkpoint copy that fails drops exactly the checkpoints it was
// filling, and its error is not left for the next copy.
#include <cuda_runtime.h>

#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "kept_fixture.h"

namespace trevik::program::serve {
namespace {

class TwoCards : public KeptRuntime {
 public:
  void SetUp() override {
    hostcuda::configure_cards("5090,5090");
    trevik::platform::reset_device_caches();
    KeptRuntime::SetUp();
  }
  void TearDown() override {
    runtime.reset();
    hostcuda::configure_from_environment();
    trevik::platform::reset_device_caches();
  }
};

TEST_F(TwoCards, AFailedCopyDropsExactlyItsCheckpoints) {
  ASSERT_EQ(make(), 0) << log;
  ASSERT_GE(runtime->kept.second_device, 1) << "the running state spans two cards";
  const std::vector<int32_t> first = run_ids(1, 40);
  gen(first);
  const std::vector<int32_t> second = join(runtime->live_ids, run_ids(200, 5));
  gen(second);  // waits for the first checkpoint's copies, starts the second's
  ASSERT_EQ(runtime->live_checkpoints.size(), 2u);
  const size_t kept_length = runtime->live_checkpoints[0].tokens.size();
  ASSERT_NE(runtime->kept.second_copy.pending_marker(), nullptr) << "the snapshot is deferred";
  hostcuda::raise_sticky_error(1, cudaErrorLaunchFailure);
  testing::internal::CaptureStderr();
  wait_checkpoint_copies(*runtime);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(has(err, "conversation checkpoint deferred copy: ")) << err;
  ASSERT_EQ(runtime->live_checkpoints.size(), 1u);
  EXPECT_EQ(runtime->live_checkpoints[0].tokens.size(), kept_length);
  EXPECT_EQ(runtime->kept.second_copy.pending_marker(), nullptr);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
}  // namespace trevik::program::serve
