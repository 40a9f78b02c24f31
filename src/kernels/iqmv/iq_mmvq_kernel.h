// The kernel behind `iq_mmvq`: warp y of a 128-thread block owns row 4 x block + y; lane l takes
// units l, l + 32, ... of the row; each decoded unit serves `ColTile` columns.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "trevik/kernels/block_dots.h"
#include "trevik/kernels/block_shapes.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"

namespace trevik::kernels {

namespace {

// Multiplies a quantised weight matrix by several q8_1 vectors, with a warp computing one output
// row for all its columns. The kernel walks the columns in tiles: the lanes add up their share of
// the row's units, a warp-wide reduction joins the sums, and one lane per column stores the
// result. Callers reach it through iq_mmvq_launch, which turns the run-time tile width into a
// template instance and launches blocks of 32 x 4 threads, the shape the row numbering relies on.
// The declare macro announces the specialisations to includers, and the instance macro defines
// them where the kernel is to be compiled.
template <int T, int ColTile>
__global__ void __launch_bounds__(128)
    mmvq_multi_kernel(const uint8_t* weights, uint64_t row_bytes, const block_q8_1* x, float* y, int n_in,
                      int n_out, int ncols) {
  // With a dependent launch the preceding kernel may still be writing x, so the wait comes before
  // any read.
  grid_dependency_wait();
  const int r = 4 * static_cast<int>(blockIdx.x) + static_cast<int>(threadIdx.y);
  // The last block can own rows past the end: with n_out = 10, block 2 has rows 8 to 11 and its
  // warps 2 and 3 leave here. The test is the same for a whole warp, so the shuffles below still
  // find all 32 lanes.
  if (r >= n_out || ncols < 1) return;
  const int lane = static_cast<int>(threadIdx.x);
  constexpr int units = block_units(T);
  constexpr int q8_per_block = block_values(T) / 32;
  // Whole blocks only, so n_in has to be a multiple of the block's value count.
  const int blocks = n_in / block_values(T);
  const int total = blocks * units;
  // Columns of x lie back to back, n_in / 32 q8_1 blocks apart; the 64-bit type also widens the
  // product with col below.
  const int64_t col_stride = n_in / 32;
  const uint8_t* row = weights + static_cast<uint64_t>(r) * row_bytes;
  for (int c0 = 0; c0 < ncols; c0 += ColTile) {
    // Columns really present in this tile: 10 columns in tiles of 4 give 4, 4 and 2.
    const int live = ncols - c0 < ColTile ? ncols - c0 : ColTile;
    float acc[ColTile];
    for (int c = 0; c < ColTile; ++c) acc[c] = 0.0f;
    // A lane numbered at or above total does no work and brings zeros to the reduction.
    for (int k = lane; k < total; k += 32) {
      // With 8 units per block, k = 37 is unit 5 of block 4.
      const int b = k / units, u = k % units;
      const block_q8_1* cols[ColTile];
      for (int c = 0; c < ColTile; ++c) {
        // A short tile repeats its last live column so that all ColTile pointers stay inside x;
        // with c0 = 8 and live = 2, slots 2 and 3 both read column 9. Their sums are never stored.
        const int col = c0 + (c < live ? c : live - 1);
        cols[c] = x + col * col_stride + static_cast<int64_t>(b) * q8_per_block;
      }
      unit_dot<T, ColTile>(row + static_cast<int64_t>(b) * block_bytes_of(T), u, cols, acc, lattice<T>());
    }
    // Butterfly sum over distances 16, 8, 4, 2 and 1, after which all lanes hold the full total.
    for (int c = 0; c < ColTile; ++c)
      for (int off = 16; off >= 1; off /= 2) acc[c] += __shfl_xor_sync(0xffffffffu, acc[c], off);
    // Lane c stores column c, so a tile's stores go out together from different lanes. y holds
    // n_out floats per column: column 5 of row 7 with n_out = 100 lands at y[507].
    for (int c = 0; c < ColTile; ++c)
      if (c < live && lane == c) y[static_cast<int64_t>(c0 + c) * n_out + r] = acc[c];
  }
}

}  // namespace

// Launches the instance of type T for `col_tile` (1, 2, 4, 6 or 8) columns per pass.
template <int T>
void iq_mmvq_launch(int col_tile, dim3 grid, cudaStream_t stream, const uint8_t* w, uint64_t row_bytes,
                    const block_q8_1* x, float* y, int n_in, int n_out, int ncols);

// The primary template has no body, so the specialisations are declared before use and calls bind
// to the instance macro's definitions. There, a col_tile other than 1, 2, 4 or 6 runs the 8-column
// kernel.
#define TREVIK_IQ_MMVQ_DECLARE(T)                                                                     \
  template <>                                                                                         \
  void iq_mmvq_launch<T>(int col_tile, dim3 grid, cudaStream_t stream, const uint8_t* w, uint64_t rb, \
                         const block_q8_1* x, float* y, int n_in, int n_out, int ncols);
// A type listed here also needs one expansion of the instance macro in the program, or calls to it
// fail to link.
TREVIK_IQ_MMVQ_DECLARE(6)
TREVIK_IQ_MMVQ_DECLARE(7)
TREVIK_IQ_MMVQ_DECLARE(8)
TREVIK_IQ_MMVQ_DECLARE(10)
TREVIK_IQ_MMVQ_DECLARE(11)
TREVIK_IQ_MMVQ_DECLARE(12)
TREVIK_IQ_MMVQ_DECLARE(13)
TREVIK_IQ_MMVQ_DECLARE(16)
TREVIK_IQ_MMVQ_DECLARE(17)
TREVIK_IQ_MMVQ_DECLARE(18)
TREVIK_IQ_MMVQ_DECLARE(19)
TREVIK_IQ_MMVQ_DECLARE(20)
TREVIK_IQ_MMVQ_DECLARE(21)
TREVIK_IQ_MMVQ_DECLARE(22)
TREVIK_IQ_MMVQ_DECLARE(23)
TREVIK_IQ_MMVQ_DECLARE(29)
TREVIK_IQ_MMVQ_DECLARE(39)
TREVIK_IQ_MMVQ_DECLARE(40)
TREVIK_IQ_MMVQ_DECLARE(42)
TREVIK_IQ_MMVQ_DECLARE(46)
#undef TREVIK_IQ_MMVQ_DECLARE

#define TREVIK_IQ_MMVQ_INSTANCE(T)                                                                         \
  template <>                                                                                              \
  void iq_mmvq_launch<T>(int col_tile, dim3 grid, cudaStream_t stream, const uint8_t* w, uint64_t rb,      \
                         const block_q8_1* x, float* y, int n_in, int n_out, int ncols) {                  \
    const dim3 block(32, 4, 1);                                                                            \
    switch (col_tile) {                                                                                    \
      case 1:                                                                                              \
        return launch_dependent(grid, block, 0, stream, mmvq_multi_kernel<T, 1>, w, rb, x, y, n_in, n_out, \
                                ncols);                                                                    \
      case 2:                                                                                              \
        return launch_dependent(grid, block, 0, stream, mmvq_multi_kernel<T, 2>, w, rb, x, y, n_in, n_out, \
                                ncols);                                                                    \
      case 4:                                                                                              \
        return launch_dependent(grid, block, 0, stream, mmvq_multi_kernel<T, 4>, w, rb, x, y, n_in, n_out, \
                                ncols);                                                                    \
      case 6:                                                                                              \
        return launch_dependent(grid, block, 0, stream, mmvq_multi_kernel<T, 6>, w, rb, x, y, n_in, n_out, \
                                ncols);                                                                    \
      default:                                                                                             \
        return launch_dependent(grid, block, 0, stream, mmvq_multi_kernel<T, 8>, w, rb, x, y, n_in, n_out, \
                                ncols);                                                                    \
    }                                                                                                      \
  }

}  // namespace trevik::kernels
