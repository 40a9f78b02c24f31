// Cache hints, prefetches and programmatic dependent launch change no data: kernels using them
// compute what they would without them.
#include <trevik/kernels/async_copy.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/mbarrier.h>
#include <trevik/kernels/pdl.h>
#include <trevik/kernels/tma.h>

#include <cstdint>
#include <vector>

#include "common.h"

using trevik::kernels::launch;
using trevik::kernels::LaunchShape;

namespace {

// 64 threads gather 16 bytes each by four routes: cp.async under an eviction policy, an
// 8-byte pair of cp.async, a hinted load, and a bulk copy announced with expect-tx and a
// separate arrival.
__global__ void gather(const uint4* src, uint4* out) {
  __shared__ __align__(128) uint4 a[64], b[64], c[64];
  __shared__ __align__(8) std::uint64_t bar;
  const unsigned t = threadIdx.x;
  if (t == 0) {
    trevik::kernels::mbarrier_init(&bar, 1);
    trevik::kernels::fence_mbarrier_init();
  }
  __syncthreads();
  trevik::kernels::prefetch_l2(src + t);
  const std::uint64_t first = trevik::kernels::l2_policy_evict_first(),
                      last = trevik::kernels::l2_policy_evict_last();
  trevik::kernels::cp_async_16_hint(&a[t], src + t, t % 2 ? first : last);
  trevik::kernels::cp_async_8(&b[t], src + 64 + t);
  trevik::kernels::cp_async_8(reinterpret_cast<unsigned char*>(&b[t]) + 8,
                              reinterpret_cast<const unsigned char*>(src + 64 + t) + 8);
  trevik::kernels::cp_async_wait_all();
  if (t == 0) {
    trevik::kernels::mbarrier_expect_tx(&bar, sizeof c);
    trevik::kernels::bulk_copy_g2s(c, src + 128, sizeof c, &bar);
    trevik::kernels::mbarrier_arrive(&bar);
  }
  const uint4 d = trevik::kernels::load_16_hint(src + 192 + t, first);
  trevik::kernels::mbarrier_wait_parity(&bar, 0);
  __syncthreads();
  if (t == 0) trevik::kernels::mbarrier_inval(&bar);
  out[t] = a[t];
  out[64 + t] = b[t];
  out[128 + t] = c[t];
  out[192 + t] = d;
}

TEST(Hints, CopiesUnderCacheHintsDeliverTheSameBytes) {
  std::vector<uint4> src(256);
  for (unsigned i = 0; i < 256; ++i) src[i] = uint4{i, i * 3u, ~i, i ^ 0x5a5a5a5au};
  uint4 *dsrc, *dout;
  CUDA_OK(cudaMalloc(&dsrc, src.size() * sizeof(uint4)));
  CUDA_OK(cudaMalloc(&dout, src.size() * sizeof(uint4)));
  CUDA_OK(cudaMemcpy(dsrc, src.data(), src.size() * sizeof(uint4), cudaMemcpyHostToDevice));
  LaunchShape shape;
  shape.block = dim3(64);
  CUDA_OK(launch(shape, gather, dsrc, dout));
  std::vector<uint4> out(src.size());
  CUDA_OK(cudaMemcpy(out.data(), dout, out.size() * sizeof(uint4), cudaMemcpyDeviceToHost));
  for (unsigned i = 0; i < 256; ++i) {
    ASSERT_EQ(src[i].x, out[i].x) << i;
    ASSERT_EQ(src[i].y, out[i].y) << i;
    ASSERT_EQ(src[i].z, out[i].z) << i;
    ASSERT_EQ(src[i].w, out[i].w) << i;
  }
  CUDA_OK(cudaFree(dsrc));
  CUDA_OK(cudaFree(dout));
}

__global__ void produce(unsigned* data, unsigned n) {
  trevik::kernels::launch_dependents();
  for (unsigned i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x)
    data[i] = i * 5u + 1u;
}

__global__ void consume(const unsigned* data, unsigned* out, unsigned n) {
  trevik::kernels::grid_dependency_wait();
  for (unsigned i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x)
    out[i] = data[i] + 2u;
}

TEST(Hints, DependentLaunchSeesThePrimarysResultsAfterItsWait) {
  const unsigned n = 4096;
  unsigned *data, *out;
  CUDA_OK(cudaMalloc(&data, n * sizeof(unsigned)));
  CUDA_OK(cudaMalloc(&out, n * sizeof(unsigned)));
  cudaStream_t s;
  CUDA_OK(cudaStreamCreate(&s));
  LaunchShape shape;
  shape.grid = dim3(8);
  shape.block = dim3(128);
  shape.stream = s;
  CUDA_OK(launch(shape, produce, data, n));
  shape.programmatic = true;
  CUDA_OK(launch(shape, consume, data, out, n));
  std::vector<unsigned> got(n);
  CUDA_OK(cudaMemcpyAsync(got.data(), out, n * sizeof(unsigned), cudaMemcpyDeviceToHost, s));
  CUDA_OK(cudaStreamSynchronize(s));
  for (unsigned i = 0; i < n; ++i) ASSERT_EQ(i * 5u + 3u, got[i]) << i;
  CUDA_OK(cudaStreamDestroy(s));
  CUDA_OK(cudaFree(data));
  CUDA_OK(cudaFree(out));
}

}  // namespace
