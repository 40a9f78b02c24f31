// Device features behind the PTX wrappers: asynchronous stores into another block's shared
// memory, tensor tile stores and add-reductions, the suspend-hinted barrier wait and the L2
// bulk prefetch.
#include <cuda.h>
#include <cuda_bf16.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <hostcuda/fp_bits.h>
#include <hostcuda/testing.h>
#include <trevik/kernels/async_copy.h>
#include <trevik/kernels/cluster.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/mbarrier.h>
#include <trevik/kernels/shared_memory.h>
#include <trevik/kernels/tma.h>

#include <cstdint>
#include <vector>

namespace hc = trevik::hostcuda;
using trevik::kernels::launch;
using trevik::kernels::LaunchShape;

#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

namespace {

// Each block of a 4-block cluster expects 12 bytes on its own barrier and receives them as
// st.async stores from the next block: one 32-bit and one 64-bit store. The block's wait can
// only end if the remote stores complete its transaction count.
__global__ void pass_to_previous(unsigned* out) {
  __shared__ __align__(8) std::uint64_t bar;
  __shared__ __align__(8) std::uint64_t wide;
  __shared__ std::uint32_t narrow;
  const unsigned rank = trevik::kernels::cluster_rank(), size = trevik::kernels::cluster_size();
  if (threadIdx.x == 0) {
    narrow = 0;
    wide = 0;
    trevik::kernels::mbarrier_init(&bar, 1);
    trevik::kernels::fence_mbarrier_init();
    trevik::kernels::mbarrier_arrive_expect_tx(&bar, 12);
  }
  trevik::kernels::cluster_sync();
  if (threadIdx.x == 0) {
    const unsigned prev = (rank + size - 1) % size;
    trevik::kernels::st_async_cluster(&narrow, 100u + rank, &bar, prev);
    trevik::kernels::st_async_cluster(&wide, (std::uint64_t{rank} << 40) | 7u, &bar, prev);
  }
  while (!trevik::kernels::mbarrier_try_wait_parity_suspend(&bar, 0, 1000)) {
  }
  if (threadIdx.x == 0) {
    out[3 * blockIdx.x] = narrow;
    out[3 * blockIdx.x + 1] = static_cast<unsigned>(wide >> 40);
    out[3 * blockIdx.x + 2] = static_cast<unsigned>(wide & 0xffffffffu);
  }
  trevik::kernels::cluster_sync();
}

TEST(DeviceFeatures, AsyncStoreIntoAnotherBlockCompletesItsBarrier) {
  unsigned* out;
  CUDA_OK(cudaMalloc(&out, 8 * 3 * sizeof(unsigned)));
  LaunchShape shape;
  shape.grid = dim3(8);
  shape.block = dim3(32);
  shape.cluster = dim3(4);
  CUDA_OK(launch(shape, pass_to_previous, out));
  std::vector<unsigned> got(8 * 3);
  CUDA_OK(cudaMemcpy(got.data(), out, got.size() * sizeof(unsigned), cudaMemcpyDeviceToHost));
  for (unsigned b = 0; b < 8; ++b) {
    const unsigned sender = (b % 4 + 1) % 4;
    EXPECT_EQ(100u + sender, got[3 * b]) << b;
    EXPECT_EQ(sender, got[3 * b + 1]) << b;
    EXPECT_EQ(7u, got[3 * b + 2]) << b;
  }
  CUDA_OK(cudaFree(out));
}

// The block fills an 8 x 8 tile (value = 1 + row * 8 + column, as the map's type) and one
// thread stores or add-reduces it at (c0, c1).
template <class T>
__global__ void store_tile(const __grid_constant__ CUtensorMap map, int c0, int c1, bool add) {
  T* tile = trevik::kernels::dynamic_smem<T>();
  for (unsigned i = threadIdx.x; i < 64; i += blockDim.x) {
    if constexpr (sizeof(T) == 2)
      tile[i] = __float2bfloat16(static_cast<float>(i + 1) * 0.5f);
    else
      tile[i] = static_cast<T>(i + 1);
  }
  trevik::kernels::fence_proxy_async();
  __syncthreads();
  if (threadIdx.x == 0) {
    if (add)
      trevik::kernels::tma_reduce_add_2d(&map, c0, c1, tile);
    else
      trevik::kernels::tma_store_2d(&map, c0, c1, tile);
    trevik::kernels::bulk_commit_group();
    trevik::kernels::bulk_wait_group<0>();
  }
}

CUtensorMap make_map(void* base, CUtensorMapDataType type, unsigned elem, int w, int h) {
  CUtensorMap map;
  cuuint64_t dims[2] = {static_cast<cuuint64_t>(w), static_cast<cuuint64_t>(h)};
  cuuint64_t strides[1] = {static_cast<cuuint64_t>(w) * elem};
  cuuint32_t box[2] = {8, 8}, es[2] = {1, 1};
  EXPECT_EQ(CUDA_SUCCESS,
            hc::tensor_map_encode_tiled(&map, type, 2, base, dims, strides, box, es,
                                        CU_TENSOR_MAP_INTERLEAVE_NONE, CU_TENSOR_MAP_SWIZZLE_NONE,
                                        CU_TENSOR_MAP_L2_PROMOTION_NONE, CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE));
  return map;
}

TEST(DeviceFeatures, TensorStoreOfABoxPastTheEdgeWritesOnlyInsideTheTensor) {
  // 12 x 10 floats (rows of 48 bytes, padded to a 16-byte multiple), box at (8, 4): columns
  // 8-11 and rows 4-9 lie inside.
  const int w = 12, h = 10;
  float* g;
  CUDA_OK(cudaMalloc(&g, w * h * sizeof(float)));
  std::vector<float> init(w * h, -1.0f);
  CUDA_OK(cudaMemcpy(g, init.data(), init.size() * sizeof(float), cudaMemcpyHostToDevice));
  CUtensorMap map = make_map(g, CU_TENSOR_MAP_DATA_TYPE_FLOAT32, 4, w, h);
  LaunchShape shape;
  shape.block = dim3(64);
  shape.smem = 64 * sizeof(float);
  CUDA_OK(launch(shape, store_tile<float>, map, 8, 4, false));
  std::vector<float> got(w * h);
  CUDA_OK(cudaMemcpy(got.data(), g, got.size() * sizeof(float), cudaMemcpyDeviceToHost));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const bool inside = x >= 8 && y >= 4;
      const float want = inside ? static_cast<float>(1 + (y - 4) * 8 + (x - 8)) : -1.0f;
      ASSERT_EQ(want, got[y * w + x]) << x << "," << y;
    }
  CUDA_OK(cudaFree(g));
}

TEST(DeviceFeatures, Bf16AddReductionRoundsEachSumAndCountsEveryBlock) {
  // Three blocks add the same tile into a 16 x 8 bf16 tensor at (8, 2): rows 2-7 of columns
  // 8-15 receive three additions, each rounded to bf16; the rest is untouched.
  const int w = 16, h = 8;
  std::uint16_t* g;
  CUDA_OK(cudaMalloc(&g, w * h * 2));
  std::vector<std::uint16_t> init(w * h);
  for (int i = 0; i < w * h; ++i) init[i] = hc::float_to_bf16(1.0f + static_cast<float>(i) / 3.0f);
  CUDA_OK(cudaMemcpy(g, init.data(), init.size() * 2, cudaMemcpyHostToDevice));
  CUtensorMap map = make_map(g, CU_TENSOR_MAP_DATA_TYPE_BFLOAT16, 2, w, h);
  LaunchShape shape;
  shape.grid = dim3(3);
  shape.block = dim3(64);
  shape.smem = 64 * 2;
  CUDA_OK(launch(shape, store_tile<__nv_bfloat16>, map, 8, 2, true));
  std::vector<std::uint16_t> got(w * h);
  CUDA_OK(cudaMemcpy(got.data(), g, got.size() * 2, cudaMemcpyDeviceToHost));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint16_t want = init[y * w + x];
      if (x >= 8 && y >= 2) {
        const float add =
            hc::bf16_to_float(hc::float_to_bf16(static_cast<float>(1 + (y - 2) * 8 + (x - 8)) * 0.5f));
        for (int k = 0; k < 3; ++k) want = hc::float_to_bf16(hc::bf16_to_float(want) + add);
      }
      ASSERT_EQ(want, got[y * w + x]) << x << "," << y;
    }
  CUDA_OK(cudaFree(g));
}

__global__ void prefetch_then_sum(const unsigned* src, unsigned n, unsigned* out) {
  if (threadIdx.x == 0) trevik::kernels::prefetch_l2_bulk(src, n * sizeof(unsigned));
  __syncthreads();
  if (threadIdx.x == 0) {
    unsigned s = 0;
    for (unsigned i = 0; i < n; ++i) s += src[i];
    *out = s;
  }
}

TEST(DeviceFeatures, L2BulkPrefetchIsOnlyAHint) {
  unsigned *src, *out;
  CUDA_OK(cudaMalloc(&src, 64 * sizeof(unsigned)));
  CUDA_OK(cudaMalloc(&out, sizeof(unsigned)));
  std::vector<unsigned> v(64);
  for (unsigned i = 0; i < 64; ++i) v[i] = i;
  CUDA_OK(cudaMemcpy(src, v.data(), 64 * sizeof(unsigned), cudaMemcpyHostToDevice));
  LaunchShape shape;
  shape.block = dim3(32);
  CUDA_OK(launch(shape, prefetch_then_sum, src, 64u, out));
  unsigned s = 0;
  CUDA_OK(cudaMemcpy(&s, out, sizeof s, cudaMemcpyDeviceToHost));
  EXPECT_EQ(64u * 63u / 2u, s);
  CUDA_OK(cudaFree(src));
  CUDA_OK(cudaFree(out));
}

}  // namespace

#undef CUDA_OK
