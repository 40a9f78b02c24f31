// The weight fragments the window GEMM reads from its staged rows: every lane's registers are
// those the warp's matrix load gives at the same rows and bytes.
#include <gtest/gtest.h>

#include "kernels/wgemm/tc_fragments.h"
#include "wgemm_common.h"

using namespace wgemm_test;

namespace {

constexpr int kRows = 64, kMaxRowBytes = 256;

// The staged rows (64 of `row_bytes`) copied in as they are; for each 16-row block r0 and each
// 16-byte unit b0 of a row, lane l writes its four registers of both reads at
// out[((r0 / 16) x units + b0 / 16) x 128 + 4 l] (the fragment reads) and the same + half
// (the matrix load).
__global__ void fragments_kernel(const uint8_t* staged, int row_bytes, unsigned* out, int half) {
  __shared__ __align__(16) uint8_t rows[kRows * kMaxRowBytes];
  for (int i = static_cast<int>(threadIdx.x); i < kRows * row_bytes; i += 32) rows[i] = staged[i];
  __syncwarp();
  const int lane = static_cast<int>(threadIdx.x), units = row_bytes / 16;
  for (int r0 = 0; r0 < kRows; r0 += 16)
    for (int b0 = 0; b0 < row_bytes; b0 += 16) {
      unsigned* o = out + ((r0 / 16) * units + b0 / 16) * 128 + 4 * lane;
      unsigned a[4], b[4];
      trevik::kernels::tc::weight_frag(a, rows, r0, b0, row_bytes);
      const int j = lane / 8, row = r0 + lane % 8 + 8 * (j % 2);
      trevik::kernels::ldmatrix_x4(b,
                                   rows + trevik::kernels::tc::swizzled(row, b0 + 16 * (j / 2), row_bytes));
      for (int i = 0; i < 4; ++i) {
        o[i] = a[i];
        o[half + i] = b[i];
      }
    }
}

TEST(WgemmFragments, FragmentReadsGiveTheMatrixLoadsRegisters) {
  // The row widths of the kernels' stages: F8 slices (64 bytes, the four-unit swizzle), Q8 and
  // NVFP4 chunks (128), BF16 chunks (256).
  std::mt19937 g(3);
  for (const int row_bytes : {64, 128, 256}) {
    SCOPED_TRACE(row_bytes);
    std::vector<uint8_t> staged(static_cast<size_t>(kRows) * row_bytes);
    for (uint8_t& b : staged) b = static_cast<uint8_t>(g());
    const int half = (kRows / 16) * (row_bytes / 16) * 128;
    Dev<uint8_t> dstaged(staged);
    Dev<unsigned> out(static_cast<size_t>(2 * half), 0u);
    trevik::kernels::LaunchShape shape;
    shape.block = dim3(32);
    ASSERT_EQ(cudaSuccess,
              trevik::kernels::launch(shape, fragments_kernel, dstaged.p, row_bytes, out.p, half));
    ASSERT_EQ(cudaSuccess, cudaDeviceSynchronize());
    const auto o = out.get();
    int bad = 0;
    for (int i = 0; i < half && bad < 5; ++i)
      if (o[static_cast<size_t>(i)] != o[static_cast<size_t>(half + i)])
        ++bad, ADD_FAILURE() << "block " << i / 128 << " lane " << i % 128 / 4 << " register " << i % 4;
  }
}

}  // namespace
