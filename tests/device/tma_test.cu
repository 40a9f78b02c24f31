// Tensor maps and tensor loads: encoding refuses what the driver refuses, and a swizzled box
// lands its bytes where the swizzle pattern puts them, completing its transaction barrier.
#include <cuda.h>
#include <cudaTypedefs.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/mbarrier.h>
#include <trevik/kernels/shared_memory.h>
#include <trevik/kernels/tma.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common.h"

using trevik::kernels::launch;
using trevik::kernels::LaunchShape;

namespace {

PFN_cuTensorMapEncodeTiled_v12000 encoder() {
  void* fn = nullptr;
  cudaDriverEntryPointQueryResult q;
  if (cudaGetDriverEntryPointByVersion("cuTensorMapEncodeTiled", &fn, 12000, cudaEnableDefault, &q) != cudaSuccess ||
      q != cudaDriverEntryPointSuccess)
    return nullptr;
  return reinterpret_cast<PFN_cuTensorMapEncodeTiled_v12000>(fn);
}

// A tiled map's parameters, valid as given; each refusal case changes one.
struct MapArgs {
  CUtensorMapDataType type = CU_TENSOR_MAP_DATA_TYPE_UINT16;
  cuuint32_t rank = 3;
  size_t base_offset = 0;
  cuuint64_t dims[5] = {64, 10, 3, 1, 1};
  cuuint64_t strides[4] = {128, 1280, 3840, 3840};
  cuuint32_t box[5] = {64, 8, 2, 1, 1};
  cuuint32_t es[5] = {1, 1, 1, 1, 1};
  CUtensorMapInterleave interleave = CU_TENSOR_MAP_INTERLEAVE_NONE;
  CUtensorMapSwizzle swizzle = CU_TENSOR_MAP_SWIZZLE_128B;
  CUtensorMapFloatOOBfill oob = CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE;
};

CUresult encode(CUtensorMap* map, unsigned char* base, const MapArgs& m) {
  return encoder()(map, m.type, m.rank, base + m.base_offset, m.dims, m.strides, m.box, m.es, m.interleave, m.swizzle,
                   CU_TENSOR_MAP_L2_PROMOTION_NONE, m.oob);
}

struct Refusal {
  const char* name;
  void (*change)(MapArgs&);
};

TEST(TensorMap, EncodingRefusesWhatTheDriverRefuses) {
  ASSERT_NE(nullptr, encoder());
  unsigned char* base;
  CUDA_OK(cudaMalloc(&base, 1 << 16));
  alignas(128) CUtensorMap map;
  ASSERT_EQ(CUDA_SUCCESS, encode(&map, base, MapArgs{}));
  const Refusal cases[] = {
      {"unaligned base", [](MapArgs& m) { m.base_offset = 8; }},
      {"zero dimension", [](MapArgs& m) { m.dims[1] = 0; }},
      {"dimension above 2^32", [](MapArgs& m) { m.dims[2] = (1ull << 32) + 1; }},
      {"stride not a multiple of 16", [](MapArgs& m) { m.strides[0] = 136; }},
      {"stride of 2^40", [](MapArgs& m) { m.strides[1] = 1ull << 40; }},
      {"zero box", [](MapArgs& m) { m.box[2] = 0; }},
      {"box above 256", [](MapArgs& m) { m.box[1] = 257; }},
      {"inner box not a multiple of 16 bytes", [](MapArgs& m) { m.box[0] = 12; }},
      {"inner box wider than the swizzle", [](MapArgs& m) { m.swizzle = CU_TENSOR_MAP_SWIZZLE_64B; }},
      {"element stride 0", [](MapArgs& m) { m.es[1] = 0; }},
      {"element stride 9", [](MapArgs& m) { m.es[2] = 9; }},
      {"rank 0", [](MapArgs& m) { m.rank = 0; }},
      {"rank 6", [](MapArgs& m) { m.rank = 6; }},
      {"interleave at rank 2", [](MapArgs& m) {
         m.rank = 2;
         m.interleave = CU_TENSOR_MAP_INTERLEAVE_16B;
         m.swizzle = CU_TENSOR_MAP_SWIZZLE_NONE;
       }},
      {"32-byte interleave without 32-byte swizzle", [](MapArgs& m) {
         m.interleave = CU_TENSOR_MAP_INTERLEAVE_32B;
         m.swizzle = CU_TENSOR_MAP_SWIZZLE_NONE;
       }},
      {"NaN fill of an integer type", [](MapArgs& m) { m.oob = CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA; }},
      {"type out of range", [](MapArgs& m) { m.type = static_cast<CUtensorMapDataType>(16); }},
  };
  for (const Refusal& r : cases) {
    MapArgs m;
    r.change(m);
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, encode(&map, base, m)) << r.name;
  }
  // Half precision may ask for NaN fill.
  MapArgs half;
  half.type = CU_TENSOR_MAP_DATA_TYPE_FLOAT16;
  half.oob = CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA;
  EXPECT_EQ(CUDA_SUCCESS, encode(&map, base, half));
  // A map object that is not 64-byte aligned.
  alignas(128) unsigned char raw[sizeof(CUtensorMap) + 64];
  EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, encode(reinterpret_cast<CUtensorMap*>(raw + 32), base, MapArgs{}));
  CUDA_OK(cudaFree(base));
}

// One thread loads a 3-D box into 1024-byte aligned shared memory; the block waits on the
// barrier and copies the raw bytes out.
__global__ void load_box(const __grid_constant__ CUtensorMap map, int c0, int c1, int c2, unsigned box_bytes,
                         unsigned char* out) {
  __shared__ __align__(8) std::uint64_t bar;
  unsigned char* smem = trevik::kernels::dynamic_smem<unsigned char>();
  unsigned char* tile = reinterpret_cast<unsigned char*>((reinterpret_cast<std::uintptr_t>(smem) + 1023) & ~std::uintptr_t{1023});
  if (threadIdx.x == 0) {
    trevik::kernels::mbarrier_init(&bar, 1);
    trevik::kernels::fence_mbarrier_init();
  }
  __syncthreads();
  if (threadIdx.x == 0) {
    trevik::kernels::mbarrier_arrive_expect_tx(&bar, box_bytes);
    trevik::kernels::tma_load_3d(tile, &map, c0, c1, c2, &bar);
  }
  trevik::kernels::mbarrier_wait_parity(&bar, 0);
  for (unsigned i = threadIdx.x; i < box_bytes; i += blockDim.x) out[i] = tile[i];
}

TEST(TensorLoad, Box3dWith128ByteSwizzleLandsWhereThePatternPlacesIt) {
  ASSERT_NE(nullptr, encoder());
  // A 64 x 10 x 3 tensor of 16-bit values (128-byte rows); each value names its coordinates.
  const int X = 64, Y = 10, Z = 3;
  std::vector<std::uint16_t> g(X * Y * Z);
  for (int z = 0; z < Z; ++z)
    for (int y = 0; y < Y; ++y)
      for (int x = 0; x < X; ++x) g[(z * Y + y) * X + x] = static_cast<std::uint16_t>(1 + x + 64 * y + 1024 * z);
  unsigned char* dg;
  CUDA_OK(cudaMalloc(&dg, g.size() * 2));
  CUDA_OK(cudaMemcpy(dg, g.data(), g.size() * 2, cudaMemcpyHostToDevice));
  alignas(128) CUtensorMap map;
  MapArgs m;
  ASSERT_EQ(CUDA_SUCCESS, encode(&map, dg, m));
  const unsigned box_bytes = 64 * 8 * 2 * 2;
  unsigned char* dout;
  CUDA_OK(cudaMalloc(&dout, box_bytes));
  struct Origin {
    int x, y, z;
  };
  // Inside the tensor, and hanging past its end in y and z (those elements read as zero).
  for (Origin o : {Origin{0, 1, 0}, Origin{0, 5, 2}}) {
    LaunchShape shape;
    shape.block = dim3(64);
    shape.smem = box_bytes + 1024;
    CUDA_OK(launch(shape, load_box, map, o.x, o.y, o.z, box_bytes, dout));
    std::vector<unsigned char> out(box_bytes);
    CUDA_OK(cudaMemcpy(out.data(), dout, box_bytes, cudaMemcpyDeviceToHost));
    // 128B swizzle: in 128-byte line y of the tile, 16-byte chunk x sits in slot x ^ (y % 8).
    for (int k2 = 0; k2 < 2; ++k2)
      for (int k1 = 0; k1 < 8; ++k1)
        for (int k0 = 0; k0 < 64; ++k0) {
          int x = o.x + k0, y = o.y + k1, z = o.z + k2;
          std::uint16_t want = (y < Y && z < Z) ? g[(z * Y + y) * X + x] : 0;
          int offset = 2 * (k0 + 64 * (k1 + 8 * k2));
          int line = offset / 128, chunk = (offset % 128) / 16;
          int placed = line * 128 + (chunk ^ (line % 8)) * 16 + offset % 16;
          std::uint16_t got = static_cast<std::uint16_t>(out[placed] | out[placed + 1] << 8);
          ASSERT_EQ(want, got) << "origin y " << o.y << " z " << o.z << " box " << k0 << "," << k1 << "," << k2;
        }
  }
  CUDA_OK(cudaFree(dg));
  CUDA_OK(cudaFree(dout));
}

}  // namespace
