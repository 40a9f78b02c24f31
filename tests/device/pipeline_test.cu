// Transaction barriers over several phases, bulk copies that complete before or after the
// expected byte count is announced, cp.async arrivals on a barrier, and cp.async zero fill.
#include <trevik/kernels/async_copy.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/mbarrier.h>
#include <trevik/kernels/tma.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common.h"

using trevik::kernels::launch;
using trevik::kernels::LaunchShape;

namespace {

constexpr int kWidth = 64, kRounds = 7;

// A two-stage ring: round r waits on stage r % 2 with parity (r / 2) % 2; once the block has
// consumed a stage, thread 0 refills it for round r + 2 (announcing the bytes after the copy in
// odd rounds, so the transaction count goes negative first).
__global__ void ring(const float* src, float* out) {
  __shared__ __align__(8) std::uint64_t full[2];
  __shared__ __align__(128) float buf[2][kWidth];
  const unsigned t = threadIdx.x;
  auto refill = [&](int r) {
    const int s = r % 2;
    const unsigned bytes = kWidth * sizeof(float);
    if (r % 2 == 0) {
      trevik::kernels::mbarrier_arrive_expect_tx(&full[s], bytes);
      trevik::kernels::bulk_copy_g2s(buf[s], src + r * kWidth, bytes, &full[s]);
    } else {
      trevik::kernels::bulk_copy_g2s(buf[s], src + r * kWidth, bytes, &full[s]);
      trevik::kernels::mbarrier_arrive_expect_tx(&full[s], bytes);
    }
  };
  if (t == 0) {
    trevik::kernels::mbarrier_init(&full[0], 1);
    trevik::kernels::mbarrier_init(&full[1], 1);
    trevik::kernels::fence_mbarrier_init();
  }
  __syncthreads();
  if (t == 0) {
    refill(0);
    refill(1);
  }
  float acc = 0.0f;
  for (int r = 0; r < kRounds; ++r) {
    const int s = r % 2;
    trevik::kernels::mbarrier_wait_parity(&full[s], static_cast<unsigned>(r / 2) & 1u);
    acc = acc + buf[s][t] * static_cast<float>(r + 1);
    __syncthreads();
    if (t == 0 && r + 2 < kRounds) refill(r + 2);
  }
  out[t] = acc;
}

TEST(Pipeline, TwoStageRingOverSevenPhases) {
  std::vector<float> src(kRounds * kWidth);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i % 97) * 0.25f - 3.0f;
  float *dsrc, *dout;
  CUDA_OK(cudaMalloc(&dsrc, src.size() * sizeof(float)));
  CUDA_OK(cudaMalloc(&dout, kWidth * sizeof(float)));
  CUDA_OK(cudaMemcpy(dsrc, src.data(), src.size() * sizeof(float), cudaMemcpyHostToDevice));
  LaunchShape shape;
  shape.block = dim3(kWidth);
  CUDA_OK(launch(shape, ring, dsrc, dout));
  std::vector<float> out(kWidth);
  CUDA_OK(cudaMemcpy(out.data(), dout, out.size() * sizeof(float), cudaMemcpyDeviceToHost));
  for (int t = 0; t < kWidth; ++t) {
    float want = 0.0f;
    for (int r = 0; r < kRounds; ++r) want = want + src[r * kWidth + t] * static_cast<float>(r + 1);
    ASSERT_EQ(want, out[t]) << "thread " << t;
  }
  CUDA_OK(cudaFree(dsrc));
  CUDA_OK(cudaFree(dout));
}

// Every thread copies 16 bytes of which it takes only t % 17 from the source; its cp.async
// arrival on the barrier (one of 32 expected) completes the phase once the copy has landed.
__global__ void zero_fill(const unsigned char* src, unsigned char* out) {
  __shared__ __align__(8) std::uint64_t bar;
  __shared__ __align__(16) unsigned char tile[32][16];
  const unsigned t = threadIdx.x;
  if (t == 0) {
    trevik::kernels::mbarrier_init(&bar, 32);
    trevik::kernels::fence_mbarrier_init();
  }
  __syncthreads();
  trevik::kernels::cp_async_16_zfill(tile[t], src + 16 * t, t % 17);
  trevik::kernels::cp_async_mbarrier_arrive(&bar);
  trevik::kernels::mbarrier_wait_parity(&bar, 0);
  for (int i = 0; i < 16; ++i) out[16 * t + i] = tile[(t + 1) % 32][i];  // a neighbour's bytes
}

TEST(Pipeline, CpAsyncZeroFillsPastTheSourceBytesAndArrivesOnTheBarrier) {
  std::vector<unsigned char> src(32 * 16);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(0x80 | (i * 13));
  unsigned char *dsrc, *dout;
  CUDA_OK(cudaMalloc(&dsrc, src.size()));
  CUDA_OK(cudaMalloc(&dout, src.size()));
  CUDA_OK(cudaMemcpy(dsrc, src.data(), src.size(), cudaMemcpyHostToDevice));
  LaunchShape shape;
  shape.block = dim3(32);
  CUDA_OK(launch(shape, zero_fill, dsrc, dout));
  std::vector<unsigned char> out(src.size());
  CUDA_OK(cudaMemcpy(out.data(), dout, out.size(), cudaMemcpyDeviceToHost));
  for (unsigned t = 0; t < 32; ++t) {
    const unsigned n = (t + 1) % 32, kept = n % 17;
    for (unsigned i = 0; i < 16; ++i)
      ASSERT_EQ(i < kept ? src[16 * n + i] : 0, out[16 * t + i]) << "slot " << n << " byte " << i;
  }
  CUDA_OK(cudaFree(dsrc));
  CUDA_OK(cudaFree(dout));
}

}  // namespace
