// The stand-in's matrix loads in warps some of whose lanes have exited: a row whose lane has
// exited reads as zeros, every other element lands where the documented placement puts it (lane
// L receives, from matrix j, elements 2(L%4) and 2(L%4)+1 of row L/4, or transposed rows 2(L%4)
// and 2(L%4)+1 of column L/4), and an exited lane's outputs stay as they were.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/mma.h>

#include <cstdint>
#include <vector>

using trevik::kernels::launch;
using trevik::kernels::LaunchShape;

#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

namespace {

constexpr unsigned kNoOutput = 0xdeadbeefu;

// Block b's lanes in exits[b] leave before the load; each of the others loads from its own row
// (row L of a 32 x 8 array of 16-bit values, padded pitch) and stores its registers.
template <int NUM, bool TRANS>
__global__ void load_with_exits(const std::uint16_t* src, const unsigned* exits, unsigned* out) {
  __shared__ __align__(16) std::uint16_t rows[32][16];
  const unsigned lane = threadIdx.x;
  for (int i = 0; i < 8; ++i) rows[lane][i] = src[lane * 8 + i];
  __syncwarp();
  if ((exits[blockIdx.x] >> lane) & 1u) return;
  unsigned r[NUM];
  if constexpr (NUM == 4) {
    if constexpr (TRANS)
      trevik::kernels::ldmatrix_x4_trans(r, rows[lane]);
    else
      trevik::kernels::ldmatrix_x4(r, rows[lane]);
  } else if constexpr (NUM == 2) {
    if constexpr (TRANS)
      trevik::kernels::ldmatrix_x2_trans(r, rows[lane]);
    else
      trevik::kernels::ldmatrix_x2(r, rows[lane]);
  } else {
    if constexpr (TRANS)
      trevik::kernels::ldmatrix_x1_trans(r, rows[lane]);
    else
      trevik::kernels::ldmatrix_x1(r, rows[lane]);
  }
  for (int j = 0; j < NUM; ++j) out[(blockIdx.x * 32 + lane) * 4 + j] = r[j];
}

struct Form {
  const char* name;
  int num;
  bool trans;
  void (*kernel)(const std::uint16_t*, const unsigned*, unsigned*);
};

TEST(LdmatrixExits, RowsOfExitedLanesReadAsZerosAndTheRestAsPlaced) {
  const Form forms[] = {{"x4", 4, false, load_with_exits<4, false>}, {"x4_trans", 4, true, load_with_exits<4, true>},
                        {"x2", 2, false, load_with_exits<2, false>}, {"x2_trans", 2, true, load_with_exits<2, true>},
                        {"x1", 1, false, load_with_exits<1, false>}, {"x1_trans", 1, true, load_with_exits<1, true>}};
  // No exits; the top lane; the rows of one matrix and a row of another; scattered lanes.
  const std::vector<unsigned> exits = {0u, 1u << 31, 0x000002ffu, 0x0a0150c0u};
  const int blocks = static_cast<int>(exits.size());
  std::vector<std::uint16_t> m(32 * 8);  // M[j][p][q] at (8j + p) * 8 + q, none of them zero
  for (int i = 0; i < 32 * 8; ++i) m[i] = static_cast<std::uint16_t>(0x1000 + i * 7);
  std::uint16_t* dsrc;
  unsigned *dexits, *dout;
  CUDA_OK(cudaMalloc(&dsrc, m.size() * 2));
  CUDA_OK(cudaMalloc(&dexits, exits.size() * sizeof(unsigned)));
  CUDA_OK(cudaMalloc(&dout, blocks * 32 * 4 * sizeof(unsigned)));
  CUDA_OK(cudaMemcpy(dsrc, m.data(), m.size() * 2, cudaMemcpyHostToDevice));
  CUDA_OK(cudaMemcpy(dexits, exits.data(), exits.size() * sizeof(unsigned), cudaMemcpyHostToDevice));
  LaunchShape shape;
  shape.grid = dim3(blocks);
  shape.block = dim3(32);
  for (const Form& f : forms) {
    std::vector<unsigned> out(blocks * 32 * 4, kNoOutput);
    CUDA_OK(cudaMemcpy(dout, out.data(), out.size() * sizeof(unsigned), cudaMemcpyHostToDevice));
    CUDA_OK(launch(shape, f.kernel, dsrc, dexits, dout));
    CUDA_OK(cudaMemcpy(out.data(), dout, out.size() * sizeof(unsigned), cudaMemcpyDeviceToHost));
    for (int b = 0; b < blocks; ++b) {
      // Element q of row p of matrix j, as the lane that supplies that row left it.
      auto M = [&](int j, int p, int q) -> unsigned {
        return (exits[b] >> (8 * j + p)) & 1u ? 0u : m[(8 * j + p) * 8 + q];
      };
      for (int lane = 0; lane < 32; ++lane)
        for (int j = 0; j < 4; ++j) {
          const unsigned got = out[(b * 32 + lane) * 4 + j];
          if ((exits[b] >> lane) & 1u || j >= f.num) {
            ASSERT_EQ(kNoOutput, got) << f.name << " exits " << std::hex << exits[b] << std::dec << " lane " << lane;
            continue;
          }
          const unsigned lo = f.trans ? M(j, 2 * (lane % 4), lane / 4) : M(j, lane / 4, 2 * (lane % 4));
          const unsigned hi = f.trans ? M(j, 2 * (lane % 4) + 1, lane / 4) : M(j, lane / 4, 2 * (lane % 4) + 1);
          ASSERT_EQ(lo | hi << 16, got) << f.name << " exits " << std::hex << exits[b] << std::dec << " lane " << lane
                                        << " register " << j;
        }
    }
  }
  CUDA_OK(cudaFree(dsrc));
  CUDA_OK(cudaFree(dexits));
  CUDA_OK(cudaFree(dout));
}

}  // namespace
