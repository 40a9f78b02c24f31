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
  if (cudaGetDriverEntryPointByVersion("cuTensorMapEncodeTiled", &fn, 12000, cudaEnableDefault, &q) !=
          cudaSuccess ||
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
  return encoder()(map, m.type, m.rank, base + m.base_offset, m.dims, m.strides, m.box, m.es, m.interleave,
                   m.swizzle, CU_TENSOR_MAP_L2_PROMOTION_NONE, m.oob);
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
      {"interleave at rank 2",
       [](MapArgs& m) {
         m.rank = 2;
         m.interleave = CU_TENSOR_MAP_INTERLEAVE_16B;
         m.swizzle = CU_TENSOR_MAP_SWIZZLE_NONE;
       }},
      {"32-byte interleave without 32-byte swizzle",
       [](MapArgs& m) {
         m.interleave = CU_TENSOR_MAP_INTERLEAVE_32B;
         m.swizzle = CU_TENSOR_MAP_SWIZZLE_NONE;
       }},
      {"32-byte interleave with a stride that is not a multiple of 32",
       [](MapArgs& m) {
         m.interleave = CU_TENSOR_MAP_INTERLEAVE_32B;
         m.swizzle = CU_TENSOR_MAP_SWIZZLE_32B;
         m.strides[0] = 144;
       }},
      {"packed 4-bit type with a box other than 128",
       [](MapArgs& m) {
         m.type = CU_TENSOR_MAP_DATA_TYPE_16U4_ALIGN16B;
         m.dims[0] = 128;
         m.box[0] = 64;
         m.swizzle = CU_TENSOR_MAP_SWIZZLE_NONE;
       }},
      {"packed 6-bit type with 64-byte swizzle",
       [](MapArgs& m) {
         m.type = CU_TENSOR_MAP_DATA_TYPE_16U6_ALIGN16B;
         m.dims[0] = 128;
         m.box[0] = 128;
         m.swizzle = CU_TENSOR_MAP_SWIZZLE_64B;
       }},
      {"packed 4-bit type whose inner dimension is not a multiple of 128",
       [](MapArgs& m) {
         m.type = CU_TENSOR_MAP_DATA_TYPE_16U4_ALIGN16B;
         m.dims[0] = 200;
         m.box[0] = 128;
         m.swizzle = CU_TENSOR_MAP_SWIZZLE_NONE;
       }},
      {"NaN fill of a packed type",
       [](MapArgs& m) {
         m.type = CU_TENSOR_MAP_DATA_TYPE_16U4_ALIGN8B;
         m.box[0] = 64;
         m.swizzle = CU_TENSOR_MAP_SWIZZLE_NONE;
         m.oob = CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA;
       }},
      {"NaN fill of an integer type",
       [](MapArgs& m) { m.oob = CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA; }},
      {"swizzle with 32-byte interleave at rank 2",
       [](MapArgs& m) {
         m.rank = 2;
         m.interleave = CU_TENSOR_MAP_INTERLEAVE_32B;
         m.swizzle = CU_TENSOR_MAP_SWIZZLE_32B;
       }},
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
  // 32-byte interleave at rank 3 with 32-byte swizzle, 32-byte strides and a 32-byte inner box.
  MapArgs interleaved;
  interleaved.interleave = CU_TENSOR_MAP_INTERLEAVE_32B;
  interleaved.swizzle = CU_TENSOR_MAP_SWIZZLE_32B;
  interleaved.box[0] = 16;
  EXPECT_EQ(CUDA_SUCCESS, encode(&map, base, interleaved));
  // A packed 4-bit type with its 128-value box.
  MapArgs packed;
  packed.type = CU_TENSOR_MAP_DATA_TYPE_16U4_ALIGN16B;
  packed.dims[0] = 128;
  packed.box[0] = 128;
  packed.swizzle = CU_TENSOR_MAP_SWIZZLE_NONE;
  EXPECT_EQ(CUDA_SUCCESS, encode(&map, base, packed));
  // A map object that is not 64-byte aligned.
  alignas(128) unsigned char raw[sizeof(CUtensorMap) + 64];
  EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, encode(reinterpret_cast<CUtensorMap*>(raw + 32), base, MapArgs{}));
  CUDA_OK(cudaFree(base));
}

// One thread loads a box into 1024-byte aligned shared memory; the block waits on the barrier
// and copies the raw bytes out.
__global__ void load_box(const __grid_constant__ CUtensorMap map, int rank, int4 c, unsigned box_bytes,
                         unsigned char* out) {
  __shared__ __align__(8) std::uint64_t bar;
  unsigned char* smem = trevik::kernels::dynamic_smem<unsigned char>();
  unsigned char* tile = reinterpret_cast<unsigned char*>((reinterpret_cast<std::uintptr_t>(smem) + 1023) &
                                                         ~std::uintptr_t{1023});
  if (threadIdx.x == 0) {
    trevik::kernels::mbarrier_init(&bar, 1);
    trevik::kernels::fence_mbarrier_init();
  }
  __syncthreads();
  if (threadIdx.x == 0) {
    trevik::kernels::mbarrier_arrive_expect_tx(&bar, box_bytes);
    if (rank == 2)
      trevik::kernels::tma_load_2d(tile, &map, c.x, c.y, &bar);
    else if (rank == 3)
      trevik::kernels::tma_load_3d(tile, &map, c.x, c.y, c.z, &bar);
    else
      trevik::kernels::tma_load_4d(tile, &map, c.x, c.y, c.z, c.w, &bar);
  }
  trevik::kernels::mbarrier_wait_parity(&bar, 0);
  for (unsigned i = threadIdx.x; i < box_bytes; i += blockDim.x) out[i] = tile[i];
}

struct LoadCase {
  const char* name;
  int rank;
  CUtensorMapSwizzle swizzle;
  int dims[4];  // elements, innermost first (16-bit elements)
  int box[4];
  int origin[4];
};

// Where the swizzle puts byte `offset` of a dense box in 1024-byte aligned shared memory: in
// 128-byte line y, 16-byte chunk x moves to x ^ (y mod 2, 4 or 8) for 32, 64 or 128 bytes.
int placed(int offset, CUtensorMapSwizzle sw) {
  const int period = sw == CU_TENSOR_MAP_SWIZZLE_32B    ? 2
                     : sw == CU_TENSOR_MAP_SWIZZLE_64B  ? 4
                     : sw == CU_TENSOR_MAP_SWIZZLE_128B ? 8
                                                        : 1;
  const int line = offset / 128, chunk = (offset % 128) / 16;
  return line * 128 + (chunk ^ (line % period)) * 16 + offset % 16;
}

class TensorLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(TensorLoad, BoxLandsWhereTheSwizzlePlacesItWithZerosOutside) {
  ASSERT_NE(nullptr, encoder());
  const LoadCase lc = GetParam();
  // Each 16-bit element names its position: a hash of its coordinates that is never zero.
  size_t total = 1;
  for (int i = 0; i < lc.rank; ++i) total *= static_cast<size_t>(lc.dims[i]);
  std::vector<std::uint16_t> g(total);
  for (size_t i = 0; i < total; ++i) g[i] = static_cast<std::uint16_t>(1 + (i * 2654435761u) % 65521u);
  unsigned char* dg;
  CUDA_OK(cudaMalloc(&dg, g.size() * 2));
  CUDA_OK(cudaMemcpy(dg, g.data(), g.size() * 2, cudaMemcpyHostToDevice));
  MapArgs m;
  m.rank = static_cast<cuuint32_t>(lc.rank);
  m.swizzle = lc.swizzle;
  cuuint64_t pitch = 2;
  for (int i = 0; i < lc.rank; ++i) {
    m.dims[i] = static_cast<cuuint64_t>(lc.dims[i]);
    m.box[i] = static_cast<cuuint32_t>(lc.box[i]);
    pitch *= static_cast<cuuint64_t>(lc.dims[i]);
    if (i + 1 < lc.rank) m.strides[i] = pitch;
  }
  alignas(128) CUtensorMap map;
  ASSERT_EQ(CUDA_SUCCESS, encode(&map, dg, m));
  unsigned box_bytes = 2;
  for (int i = 0; i < lc.rank; ++i) box_bytes *= static_cast<unsigned>(lc.box[i]);
  unsigned char* dout;
  CUDA_OK(cudaMalloc(&dout, box_bytes));
  LaunchShape shape;
  shape.block = dim3(64);
  shape.smem = box_bytes + 1024;
  CUDA_OK(launch(shape, load_box, map, lc.rank, int4{lc.origin[0], lc.origin[1], lc.origin[2], lc.origin[3]},
                 box_bytes, dout));
  std::vector<unsigned char> out(box_bytes);
  CUDA_OK(cudaMemcpy(out.data(), dout, box_bytes, cudaMemcpyDeviceToHost));
  int k[4] = {0, 0, 0, 0};
  for (unsigned e = 0; e < box_bytes / 2; ++e) {
    // Box index k (dim 0 fastest) and its global coordinates.
    unsigned r = e;
    bool inside = true;
    size_t at = 0, scale = 1;
    for (int i = 0; i < lc.rank; ++i) {
      k[i] = static_cast<int>(r % static_cast<unsigned>(lc.box[i]));
      r /= static_cast<unsigned>(lc.box[i]);
      int c = lc.origin[i] + k[i];
      if (c < 0 || c >= lc.dims[i])
        inside = false;
      else
        at += static_cast<size_t>(c) * scale;
      scale *= static_cast<size_t>(lc.dims[i]);
    }
    std::uint16_t want = inside ? g[at] : 0;
    int p = placed(static_cast<int>(2 * e), lc.swizzle);
    std::uint16_t got = static_cast<std::uint16_t>(out[p] | out[p + 1] << 8);
    ASSERT_EQ(want, got) << lc.name << ": box element " << k[0] << "," << k[1] << "," << k[2] << "," << k[3];
  }
  CUDA_OK(cudaFree(dg));
  CUDA_OK(cudaFree(dout));
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, TensorLoad,
    ::testing::Values(
        LoadCase{
            "box3d_128B_inside", 3, CU_TENSOR_MAP_SWIZZLE_128B, {64, 10, 3, 1}, {64, 8, 2, 1}, {0, 1, 0, 0}},
        LoadCase{"box3d_128B_past_the_end",
                 3,
                 CU_TENSOR_MAP_SWIZZLE_128B,
                 {64, 10, 3, 1},
                 {64, 8, 2, 1},
                 {0, 5, 2, 0}},
        LoadCase{"box2d_none_negative_origin",
                 2,
                 CU_TENSOR_MAP_SWIZZLE_NONE,
                 {40, 12, 1, 1},
                 {16, 8, 1, 1},
                 {-8, -3, 0, 0}},
        // Rows that enter and leave the tensor inside 16-byte chunks of shared memory.
        LoadCase{"box2d_128B_edges_inside_chunks",
                 2,
                 CU_TENSOR_MAP_SWIZZLE_128B,
                 {40, 9, 1, 1},
                 {64, 8, 1, 1},
                 {-3, 4, 0, 0}},
        LoadCase{"box2d_64B", 2, CU_TENSOR_MAP_SWIZZLE_64B, {32, 20, 1, 1}, {32, 16, 1, 1}, {0, 6, 0, 0}},
        LoadCase{"box4d_64B", 4, CU_TENSOR_MAP_SWIZZLE_64B, {32, 6, 3, 4}, {32, 4, 2, 2}, {0, 3, 1, 3}},
        LoadCase{"box4d_128B_inner_offset",
                 4,
                 CU_TENSOR_MAP_SWIZZLE_128B,
                 {96, 9, 2, 2},
                 {64, 8, 2, 2},
                 {24, 2, 0, 1}}),
    [](const ::testing::TestParamInfo<LoadCase>& i) { return std::string(i.param.name); });

}  // namespace
