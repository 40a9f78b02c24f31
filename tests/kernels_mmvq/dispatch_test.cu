// The type table, the argument checks in their order with their texts, and the launch check.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "hostcuda/testing.h"
#include "kernels/mmvq/mmvq_internal.h"
#include "platform/device_caches.h"
#include "support.h"

namespace trevik::kernels {
namespace {

template <class E, class F>
std::string thrown(F f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong exception: ") + e.what();
  }
  return "nothing thrown";
}

const char* kNin = "native MMVQ requires n_in > 0 and divisible by its block element count";
const char* kNout = "native MMVQ requires n_out > 0";
const char* kPtr = "native MMVQ requires non-null 4-byte aligned device pointers";
const char* kStream = "native MMVQ requires an explicit non-null CUDA stream";
const char* kType = "unsupported native MMVQ GGML type";

TEST(WeightBytes, Table) {
  EXPECT_EQ(9437184u, native_weight_bytes(2, 4096, 4096));
  EXPECT_EQ(5376000u, native_weight_bytes(14, 5120, 1280));
  EXPECT_EQ(2304u, native_weight_bytes(42, 4096, 2));
  EXPECT_EQ(34u, native_weight_bytes(8, 32, 1));
  EXPECT_EQ(41000u, native_weight_bytes(1001, 4096, 10));
  EXPECT_EQ(66u, native_weight_bytes(16, 256, 1));
  EXPECT_EQ(24u, native_weight_bytes(7, 32, 1));
  EXPECT_EQ(kNin, thrown<std::invalid_argument>([] { native_weight_bytes(2, 100, 1); }));
  EXPECT_EQ(kNout, thrown<std::invalid_argument>([] { native_weight_bytes(2, 4096, 0); }));
  EXPECT_EQ(kType, thrown<std::invalid_argument>([] { native_weight_bytes(99, 4096, 1); }));
  if (sizeof(size_t) == 4) {
    EXPECT_EQ("native MMVQ weight byte count overflows size_t",
              thrown<std::length_error>([] { native_weight_bytes(8, 1 << 30, 1 << 20); }));
  }
}

TEST(Supports, Types) {
  for (int t : {2, 6, 7, 8, 11, 12, 13, 14, 16, 17, 18, 20, 21, 22, 23, 29, 42, 1001})
    EXPECT_TRUE(native_mmvq_supports(t)) << t;
  for (int t : {0, 1, 3, 10, 19, 39, 40, 46, 1000}) EXPECT_FALSE(native_mmvq_supports(t)) << t;
}

TEST(Checks, OrderAndTexts) {
  test::Stream st;
  float* buf = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&buf, 4096));
  auto* x = reinterpret_cast<const Q81Block*>(buf);
  auto* odd = reinterpret_cast<float*>(reinterpret_cast<char*>(buf) + 2);
  EXPECT_EQ(kType, thrown<std::invalid_argument>([&] { native_mmvq(3, buf, x, buf, 4096, 4, 4, st.s); }));
  EXPECT_EQ(kNin, thrown<std::invalid_argument>([&] { native_mmvq(3, buf, x, buf, 100, 4, 9, st.s); }));
  EXPECT_EQ("native MMVQ requires 1 <= ncols <= 8 (ncols 0, n_in 4096)",
            thrown<std::invalid_argument>([&] { native_q5_0_mmvq(buf, x, buf, 4096, 4, 0, st.s); }));
  EXPECT_EQ("native MMVQ requires 1 <= ncols <= 8 (ncols 9, n_in 4096)",
            thrown<std::invalid_argument>([&] { native_q6_k_mmvq(buf, x, buf, 4096, 4, 9, st.s); }));
  EXPECT_EQ(kNin,
            thrown<std::invalid_argument>([&] { native_q4_k_mmvq(nullptr, x, buf, 100, 0, 9, nullptr); }));
  EXPECT_EQ(kNout,
            thrown<std::invalid_argument>([&] { native_q4_0_mmvq(nullptr, x, buf, 64, 0, 1, nullptr); }));
  EXPECT_EQ(kPtr,
            thrown<std::invalid_argument>([&] { native_q4_0_mmvq(nullptr, x, buf, 64, 1, 1, nullptr); }));
  EXPECT_EQ(kPtr, thrown<std::invalid_argument>([&] { native_q8_0_mmvq(buf, x, odd, 64, 1, 1, nullptr); }));
  EXPECT_EQ(kStream,
            thrown<std::invalid_argument>([&] { native_q2_0_mmvq(buf, x, buf, 64, 1, 1, nullptr); }));
  // Q6_K with 9 columns of a width that is not whole Q6_K blocks: no tile launch, the group of 8
  // is refused by the Q6_K launcher.
  EXPECT_EQ(kNin, thrown<std::invalid_argument>([&] { native_mmvq(14, buf, x, buf, 4160, 1, 9, st.s); }));
  // The IQ route is checked before the IQ product runs.
  EXPECT_EQ(kNin, thrown<std::invalid_argument>([&] { native_mmvq(17, buf, x, buf, 300, 1, 12, st.s); }));
  EXPECT_EQ(kNout, thrown<std::invalid_argument>([&] { native_mmvq(7, buf, x, buf, 32, 0, 1, st.s); }));
  EXPECT_EQ(kPtr, thrown<std::invalid_argument>([&] { native_mmvq(16, nullptr, x, buf, 256, 1, 1, st.s); }));
  EXPECT_EQ(kStream,
            thrown<std::invalid_argument>([&] { native_mmvq(29, buf, x, buf, 256, 1, 1, nullptr); }));
  EXPECT_EQ("native q8_1 quantize requires 1 <= ncols <= 320 (ncols 321, n_in 64)",
            thrown<std::invalid_argument>([&] { native_q8_1_bytes(64, 321); }));
  EXPECT_EQ(kNin, thrown<std::invalid_argument>([&] { native_q8_1_bytes(48, 1); }));
  EXPECT_EQ("native q8_1 quantize requires n_in x ncols below 2^31", thrown<std::invalid_argument>([&] {
              native_quantize_q8_1(buf, reinterpret_cast<Q81Block*>(buf), 1 << 25, 64, st.s);
            }));
  EXPECT_EQ("native planes MMVQ requires 1 <= ncols <= 320 (ncols 0, n_in 512)",
            thrown<std::invalid_argument>(
                [&] { native_i8row_gemv(reinterpret_cast<const int8_t*>(buf), x, buf, 512, 1, 0, st.s); }));
  EXPECT_EQ(cudaSuccess, cudaStreamSynchronize(st.s));
  cudaFree(buf);
}

TEST(Checks, PendingErrorSurfacesFromTheNextLauncher) {
  test::Stream st;
  float* buf = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&buf, 4096));
  ASSERT_NE(cudaSuccess, cudaMemcpy(buf, nullptr, 4, cudaMemcpyHostToDevice));
  const std::string m = thrown<std::runtime_error>(
      [&] { native_q4_0_mmvq(buf, reinterpret_cast<const Q81Block*>(buf), buf, 32, 1, 1, st.s); });
  EXPECT_EQ(0u, m.rfind("native MMVQ launch: ", 0)) << m;
  EXPECT_EQ(cudaSuccess, cudaGetLastError());
  cudaStreamSynchronize(st.s);
  cudaFree(buf);
}

TEST(DeviceQueries, CachedMultiprocessorCounts) {
  int n = 0;
  ASSERT_EQ(cudaSuccess, cudaDeviceGetAttribute(&n, cudaDevAttrMultiProcessorCount, 0));
  EXPECT_EQ(n, native_sm_count());
  EXPECT_EQ(n, native_sm_count());
  EXPECT_EQ(n, native_mma_sm_count());
  EXPECT_TRUE(native_q6k_staged_enabled());
}

// Without a build of the tensor-core kernel for the card there is no tensor-core path; the
// 8-column Q8_0 product then runs on the multi-column kernel and gives the same bits.
TEST(DeviceQueries, NoTensorCoreImage) {
  std::mt19937 rng(3);
  test::Stream st;
  const int n_in = 1024, n_out = 5;
  const auto w = test::matrix(8, n_in, n_out, rng);
  const auto xq = test::quantize_columns(cpu::test::random_floats(n_in * 8, rng), n_in, 8, st.s);
  uint8_t* dw = test::to_device(w);
  Q81Block* dx = test::to_device(xq);
  float* a = test::to_device(std::vector<float>(8 * n_out));
  float* b = test::to_device(std::vector<float>(8 * n_out));
  ASSERT_GT(native_mma_sm_count(), 0);
  native_q8_0_mmvq(dw, dx, a, n_in, n_out, 8, st.s);
  hostcuda::set_kernel_architectures(q80_mma_kernel_handle(), {89});
  platform::reset_device_caches();
  EXPECT_EQ(0, native_mma_sm_count());
  native_q8_0_mmvq(dw, dx, b, n_in, n_out, 8, st.s);
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(st.s));
  hostcuda::set_kernel_architectures(q80_mma_kernel_handle(), {120, 89});
  platform::reset_device_caches();
  const auto ha = test::from_device(a, 8 * n_out), hb = test::from_device(b, 8 * n_out);
  for (int i = 0; i < 8 * n_out; ++i) EXPECT_EQ(test::bits(ha[i]), test::bits(hb[i])) << i;
  cudaFree(dw);
  cudaFree(dx);
  cudaFree(a);
  cudaFree(b);
}

}  // namespace
}  // namespace trevik::kernels
