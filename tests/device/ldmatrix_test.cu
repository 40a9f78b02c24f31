// ldmatrix in its four forms against the documented placement: lane L receives, from matrix j,
// elements 2(L%4) and 2(L%4)+1 of row L/4 (or, transposed, rows 2(L%4) and 2(L%4)+1 of column L/4).
#include <trevik/kernels/launch.h>
#include <trevik/kernels/mma.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common.h"

using trevik::kernels::launch;
using trevik::kernels::LaunchShape;

namespace {

// Four 8x8 matrices of 16-bit values in shared memory, rows of matrix j at row 8j + p of a
// 32 x 8 array with a padded pitch; lane 8j + p supplies the address of that row (lanes beyond
// the matrices the form reads supply a bad row, which must not matter).
template <int NUM, bool TRANS>
__global__ void load(const std::uint16_t* src, unsigned* out) {
  __shared__ __align__(16) std::uint16_t rows[32][16];
  const unsigned lane = threadIdx.x;
  for (int i = 0; i < 8; ++i) rows[lane][i] = src[lane * 8 + i];
  __syncwarp();
  const unsigned row = lane < 8u * NUM ? lane : 0u;
  if constexpr (NUM == 4) {
    unsigned r[4];
    if constexpr (TRANS)
      trevik::kernels::ldmatrix_x4_trans(r, rows[row]);
    else
      trevik::kernels::ldmatrix_x4(r, rows[row]);
    for (int j = 0; j < 4; ++j) out[lane * 4 + j] = r[j];
  } else if constexpr (NUM == 1) {
    unsigned r[1];
    if constexpr (TRANS)
      trevik::kernels::ldmatrix_x1_trans(r, rows[row]);
    else
      trevik::kernels::ldmatrix_x1(r, rows[row]);
    out[lane * 4] = r[0];
  } else {
    unsigned r[2];
    if constexpr (TRANS)
      trevik::kernels::ldmatrix_x2_trans(r, rows[row]);
    else
      trevik::kernels::ldmatrix_x2(r, rows[row]);
    for (int j = 0; j < 2; ++j) out[lane * 4 + j] = r[j];
  }
}

struct Form {
  const char* name;
  int num;
  bool trans;
  void (*kernel)(const std::uint16_t*, unsigned*);
};

class Ldmatrix : public ::testing::TestWithParam<Form> {};

TEST_P(Ldmatrix, LanesReceiveTheDocumentedElements) {
  const Form f = GetParam();
  std::vector<std::uint16_t> m(32 * 8);  // M[j][p][q] at (8j + p) * 8 + q
  for (int i = 0; i < 32 * 8; ++i) m[i] = static_cast<std::uint16_t>(0x1000 + i * 7);
  std::uint16_t* dsrc;
  unsigned* dout;
  CUDA_OK(cudaMalloc(&dsrc, m.size() * 2));
  CUDA_OK(cudaMalloc(&dout, 32 * 4 * sizeof(unsigned)));
  CUDA_OK(cudaMemcpy(dsrc, m.data(), m.size() * 2, cudaMemcpyHostToDevice));
  LaunchShape shape;
  shape.block = dim3(32);
  CUDA_OK(launch(shape, f.kernel, dsrc, dout));
  std::vector<unsigned> out(32 * 4);
  CUDA_OK(cudaMemcpy(out.data(), dout, out.size() * sizeof(unsigned), cudaMemcpyDeviceToHost));
  auto M = [&](int j, int p, int q) -> unsigned { return m[(8 * j + p) * 8 + q]; };
  for (int lane = 0; lane < 32; ++lane)
    for (int j = 0; j < f.num; ++j) {
      unsigned lo, hi;
      if (f.trans) {
        lo = M(j, 2 * (lane % 4), lane / 4);
        hi = M(j, 2 * (lane % 4) + 1, lane / 4);
      } else {
        lo = M(j, lane / 4, 2 * (lane % 4));
        hi = M(j, lane / 4, 2 * (lane % 4) + 1);
      }
      ASSERT_EQ(lo | hi << 16, out[lane * 4 + j]) << f.name << " lane " << lane << " register " << j;
    }
  CUDA_OK(cudaFree(dsrc));
  CUDA_OK(cudaFree(dout));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, Ldmatrix,
    ::testing::Values(Form{"x4", 4, false, load<4, false>}, Form{"x4_trans", 4, true, load<4, true>},
                      Form{"x2", 2, false, load<2, false>}, Form{"x2_trans", 2, true, load<2, true>},
                      Form{"x1", 1, false, load<1, false>}, Form{"x1_trans", 1, true, load<1, true>}),
    [](const ::testing::TestParamInfo<Form>& i) { return std::string(i.param.name); });

}  // namespace
