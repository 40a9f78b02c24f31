// The MMQ device services: the caching pool, the device table, kernel loading, tile checks and
// the failures of a product on a card that cannot take it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mmq_support.h"

namespace {

using namespace mmq_test;
namespace mmq = trevik::prefill::mmq;

constexpr size_t kMiB = 1 << 20;

TEST(MmqPool, ReusesTheFirstFreeBlockThatFits) {
  mmq::CachingPool pool(0);
  size_t actual = 0;
  void* a = pool.alloc(kMiB, &actual);
  EXPECT_EQ(kMiB, actual);
  pool.free(a, kMiB);
  EXPECT_EQ(a, pool.alloc(kMiB / 2, &actual));  // the same block, whole
  EXPECT_EQ(kMiB, actual);
  pool.free(a, 0);
  void* b = pool.alloc(2 * kMiB, &actual);  // too large for the free block: a new one
  EXPECT_NE(a, b);
  EXPECT_EQ(3 * kMiB, pool.held_bytes());
  pool.free(reinterpret_cast<void*>(uintptr_t{64}), 1);  // never handed out: nothing changes
  EXPECT_EQ(3 * kMiB, pool.held_bytes());
}

TEST(MmqPool, OlderLargerBlockWinsAndDestructionFreesBlocksInUse) {
  mmq::CachingPool pool(0);
  size_t actual = 0;
  void* big = pool.alloc(4 * kMiB, &actual);
  void* mid = pool.alloc(2 * kMiB, &actual);
  pool.free(big, 0);
  pool.free(mid, 0);
  EXPECT_EQ(big, pool.alloc(kMiB, &actual));
  EXPECT_EQ(4 * kMiB, actual);
  // `big` stays in use; the destructor frees it with the rest.
}

TEST(MmqContext, PoolPerDevice) {
  auto ctx = mmq::make_context();
  mmq::CachingPool& p0 = ctx->pool(0);
  EXPECT_EQ(&p0, &ctx->pool(0));
  EXPECT_DEATH(ctx->pool(16), "fatal error");
}

#if !defined(__CUDACC__)
TEST(MmqDevices, TableHoldsAtMostSixteenCards) {
  std::string list = "sm120";
  for (int n = 1; n < 20; ++n) list += ",sm120:sm" + std::to_string(10 + n);
  Cards cards(list);
  const mmq::DeviceTable& t = mmq::device_table();
  EXPECT_EQ(16, t.count);
  EXPECT_EQ(101376, t.devices[3].smem_optin);
  EXPECT_EQ(32, t.devices[3].warp_size);
  EXPECT_GT(t.devices[15].sm_count, 0);
  // A product on a device past the tables ends with the fatal line.
  ASSERT_EQ(cudaSuccess, cudaSetDevice(17));
  mmq::MmqProduct q;
  q.type = 8;
  q.rows = 128;
  q.k = 256;
  q.experts = 1;
  q.max_columns = 1;
  auto ctx = mmq::make_context();
  EXPECT_DEATH(mmq::mul_mat_q(ctx, q, nullptr), "fatal error");
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
}

TEST(MmqDevices, MissingFuncLoadIsFatalAtTheFirstLoad) {
  Cards cards("sm120");
  trevik::hostcuda::set_entry_point_missing("cuFuncLoad", true);
  trevik::platform::reset_device_caches();
  EXPECT_DEATH(mmq::prepare_type(8, 256), "cannot load a kernel \\(cuFuncLoad\\)");
  trevik::hostcuda::set_entry_point_missing("cuFuncLoad", false);
  trevik::platform::reset_device_caches();
  mmq::prepare_type(8, 256);
  mmq::prepare_type(42, 130);
}

TEST(MmqDevices, HasTileAndSmallCards) {
  {
    Cards cards("sm120,sm120:optin=48k");
    EXPECT_TRUE(mmq::has_tile(8, 256));
    EXPECT_TRUE(mmq::has_tile(42, 130));
    // Every covered type but Q2_K, whose 100-word weight rows need 53,280 bytes at J 8.
    testing::internal::CaptureStderr();
    for (int t : {6, 7, 11, 12, 13, 14, 16, 17, 18, 19, 20, 21, 22, 23, 29, 39, 40})
      EXPECT_TRUE(mmq::has_tile(t, 256)) << t;
    EXPECT_FALSE(mmq::has_tile(10, 256));
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStderr().find("no tile for q2_K (256 rows) on GPU 1"));
    for (int t : {2, 3, 9, 15, 24, 28, 30, 38, 41, 43, -1, 5}) EXPECT_FALSE(mmq::has_tile(t, 256)) << t;
  }
  {
    // A card below the smallest tile: the warning once per type, whatever the rows.
    Cards cards("sm120,sm120:optin=32k");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(mmq::has_tile(8, 256));
    EXPECT_FALSE(mmq::has_tile(8, 200));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(
        std::string::npos,
        err.find("prompt kernels: llama.cpp's MMQ has no tile for q8_0 (256 rows) on GPU 1 (32768 bytes of "
                 "shared memory per block): that product takes the non-MMQ path"))
        << err;
    EXPECT_EQ(err.find("no tile"), err.rfind("no tile"));
    // A product there finds no width.
    ASSERT_EQ(cudaSuccess, cudaSetDevice(1));
    mmq::MmqProduct q;
    q.type = 8;
    q.rows = 128;
    q.k = 256;
    q.experts = 1;
    q.max_columns = 4;
    auto ctx = mmq::make_context();
    EXPECT_DEATH(mmq::mul_mat_q(ctx, q, nullptr), "J_best=0\n.*fatal error");
    ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
  }
}
#endif

}  // namespace
