// The one reset of the per-process device caches, for tests that reconfigure the cards.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <hostcuda/testing.h>

#include "platform/device_caches.h"
#include "platform/gpu/device_query.h"

namespace hc = trevik::hostcuda;

namespace {

int g_local_cache = 0;
void forget_local() {
  g_local_cache = 0;
}

TEST(DeviceCaches, OneResetClearsEveryRegisteredCache) {
  hc::configure_cards("5090:sm9");
  trevik::platform::reset_device_caches();
  EXPECT_EQ(9, trevik::core::sm_count(0));
  EXPECT_TRUE(trevik::platform::register_device_cache(&forget_local));
  EXPECT_TRUE(trevik::platform::register_device_cache(&forget_local));
  g_local_cache = 42;
  // A new card shape: the cached count stays until the reset.
  hc::configure_cards("5090:sm21");
  EXPECT_EQ(9, trevik::core::sm_count(0));
  trevik::platform::reset_device_caches();
  EXPECT_EQ(21, trevik::core::sm_count(0));
  EXPECT_EQ(0, g_local_cache);
  hc::configure_cards("");
  trevik::platform::reset_device_caches();
}

}  // namespace
