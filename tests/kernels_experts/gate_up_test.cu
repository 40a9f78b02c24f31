// The two-row NVFP4 gate/up kernel against the default kernel: the same units per lane and the
// same order of sums, so the same bits.
#include <gtest/gtest.h>

#include "kernels/experts/expert_kernels.h"
#include "support.h"

namespace trevik::kernels {
namespace {

TEST(GateUpKernels, Nvfp4TwoRowKernelGivesTheDefaultKernelsBits) {
  std::mt19937 rng(61);
  NativeExpertLayout l;
  native_expert_layout(l, 40, 40, 2048, 48, 0.0f);
  const std::vector<int32_t> starts = {0, 1, 4, 4, 6};
  const int groups = 4, entries = 6;
  std::vector<uint8_t*> blobs;
  std::vector<uint64_t> addrs;
  for (int g = 0; g < groups; ++g) {
    std::vector<uint8_t> blob = test::weights(40, static_cast<size_t>(l.blob_bytes / 36), rng);
    blob.resize(static_cast<size_t>(l.blob_bytes));
    const float scales[3] = {0.5f + static_cast<float>(g), 2.0f, 1.0f};
    std::memcpy(blob.data() + l.blob_bytes - 16, scales, 12);
    blobs.push_back(test::to_device(blob));
    addrs.push_back(reinterpret_cast<uint64_t>(blobs.back()));
  }
  const std::vector<int32_t> inputs = {2, 0, 1, 1, 3, 0};
  const auto x = test::random_q8_1(4 * 64, rng);
  uint64_t* daddr = test::to_device(addrs);
  int32_t* dstarts = test::to_device(starts);
  int32_t* dcount = test::to_device(std::vector<int32_t>{groups});
  int32_t* dins = test::to_device(inputs);
  block_q8_1* dx = test::to_device(x);
  const size_t n = static_cast<size_t>(entries * l.n_ff);
  float* out[4];
  for (auto*& p : out) p = test::to_device(std::vector<float>(n, -1.0f));
  launch_gu_multi(40, false, 128, l, GateUpArgs{daddr, dstarts, dcount, dins, dx, out[0], out[1]}, 3,
                  nullptr);
  launch_gu_rows2(l, GateUpArgs{daddr, dstarts, dcount, dins, dx, out[2], out[3]}, 2, nullptr);
  CUDA_OK(cudaDeviceSynchronize());
  const auto gate = test::from_device(out[0], n), up = test::from_device(out[1], n);
  const auto gate2 = test::from_device(out[2], n), up2 = test::from_device(out[3], n);
  for (size_t i = 0; i < n; ++i) {
    ASSERT_NE(-1.0f, gate[i]) << i;
    ASSERT_EQ(test::bits(gate[i]), test::bits(gate2[i])) << i;
    ASSERT_EQ(test::bits(up[i]), test::bits(up2[i])) << i;
  }
  for (auto* p : blobs) cudaFree(p);
  for (auto* p : out) cudaFree(p);
  cudaFree(daddr);
  cudaFree(dstarts);
  cudaFree(dcount);
  cudaFree(dins);
  cudaFree(dx);
}

}  // namespace
}  // namespace trevik::kernels
