// Q8_0 planes products (and the int8-row weights in their row-scale form): up to three row
// segments of one planes matrix, 1 to 320 q8_1 columns. 1 to 3 columns take the matrix-vector
// kernel (one warp per row); wider calls take the tile kernel, which sums each output as
// acc[q] += (w_scale x x_scale) x dot of block q of each 128-value stage, then
// (acc[0] + acc[1]) + (acc[2] + acc[3]).
#include <stdexcept>

#include "kernels/mmvq/mmvq_kernels.h"
#include "trevik/kernels/fast_math.h"
#include "trevik/kernels/launch_dependent.h"

namespace trevik::kernels {
namespace {

struct SegArgs {
  int32_t tile_end[3];
  int32_t first_row[3];
  int32_t rows[3];
  const Q81Block* x[3];
  float* y[3];
};

__device__ __forceinline__ int segment_of(const SegArgs& a, int tile, int& local) {
  int s = 0;
  while (s < 2 && tile >= a.tile_end[s]) ++s;
  local = tile - (s == 0 ? 0 : a.tile_end[s - 1]);
  return s;
}

__device__ __forceinline__ float half_at(const uint16_t* p) {
  return __half2float(__ushort_as_half(*p));
}

__device__ __forceinline__ float planes_epilogue(const Q8Planes& p, int64_t row, float sum, float softcap) {
  if (p.row_scales) return ftz_mul(sum, p.row_scales[row]);
  if (softcap > 0.0f) return ftz_mul(softcap, fast_tanh(ftz_mul(sum, fast_rcp(softcap))));
  return sum;
}

template <int NC>
__global__ void __launch_bounds__(128)
    native_q8p_chain_gemv_kernel(Q8Planes p, SegArgs a, int n_in, float softcap) {
  const int lane = static_cast<int>(threadIdx.x), warp = static_cast<int>(threadIdx.y);
  int local;
  const int s = segment_of(a, static_cast<int>(blockIdx.x), local);
  const int rows = a.rows[s];
  const int r = 4 * local + warp;
  const int64_t row = a.first_row[s] + (r < rows ? r : rows - 1);
  launch_dependents();
  grid_dependency_wait();
  const int g = lane / 4, t = lane % 4;
  const int blocks = n_in / 32;
  const int64_t col_blocks = blocks;
  float acc[NC];
  for (int c = 0; c < NC; ++c) acc[c] = 0.0f;
  const int8_t* wrow = p.quants + row * n_in;
  for (int grp = 0; grp < blocks / 8; ++grp) {
    const int blk = 8 * grp + g;
    const uint2 w = __ldg(reinterpret_cast<const uint2*>(wrow + 32 * blk + 8 * t));
    const float ws = p.block_scales ? half_at(p.block_scales + row * blocks + blk) : 1.0f;
    for (int c = 0; c < NC; ++c) {
      const Q81Block* xb = a.x[s] + c * col_blocks + blk;
      const int* q = reinterpret_cast<const int*>(xb->qs) + 2 * t;
      int dot = __dp4a(static_cast<int>(w.x), q[0], 0);
      dot = __dp4a(static_cast<int>(w.y), q[1], dot);
      dot += __shfl_xor_sync(0xffffffffu, dot, 2);
      dot += __shfl_xor_sync(0xffffffffu, dot, 1);
      const float scale = ftz_mul(ws, half_at(&xb->d));
      // Lanes 0 .. 15 hold blocks g (0 .. 3) of the group; lanes 16 .. 31 blocks g + 4.
      const float hi_scale = __shfl_xor_sync(0xffffffffu, scale, 16);
      const int hi_dot = __shfl_xor_sync(0xffffffffu, dot, 16);
      acc[c] = ftz_fma(scale, static_cast<float>(dot), acc[c]);
      acc[c] = ftz_fma(hi_scale, static_cast<float>(hi_dot), acc[c]);
    }
  }
  for (int c = 0; c < NC; ++c) {
    const float g1 = __shfl_sync(0xffffffffu, acc[c], 4), g2 = __shfl_sync(0xffffffffu, acc[c], 8),
                g3 = __shfl_sync(0xffffffffu, acc[c], 12);
    const float sum = ftz_add(ftz_add(acc[c], g1), ftz_add(g2, g3));
    if (lane == 0 && r < rows)
      a.y[s][static_cast<int64_t>(c) * rows + r] = planes_epilogue(p, row, sum, softcap);
  }
}

// The tile kernel: block (x, y) covers column tile x (TileCols columns) and row tile y (TileRows
// rows) of its segment; each of the 128 threads computes outputs t, t + 128, ... of the tile.
template <int TileRows, int TileCols>
__global__ void __launch_bounds__(128)
    native_q8p_chain_kernel(Q8Planes p, SegArgs a, int n_in, int ncols, float softcap) {
  launch_dependents();
  grid_dependency_wait();
  int local;
  const int s = segment_of(a, static_cast<int>(blockIdx.y), local);
  const int rows = a.rows[s];
  const int blocks = n_in / 32;
  for (int o = static_cast<int>(threadIdx.x); o < TileRows * TileCols; o += 128) {
    const int r = TileRows * local + o / TileCols;
    const int c = TileCols * static_cast<int>(blockIdx.x) + o % TileCols;
    if (r >= rows || c >= ncols) continue;
    const int64_t row = a.first_row[s] + r;
    const int8_t* wrow = p.quants + row * n_in;
    const Q81Block* xc = a.x[s] + static_cast<int64_t>(c) * blocks;
    float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int st = 0; st < blocks / 4; ++st)
      for (int q = 0; q < 4; ++q) {
        const int blk = 4 * st + q;
        const int* w = reinterpret_cast<const int*>(wrow + 32 * blk);
        const int* xq = reinterpret_cast<const int*>(xc[blk].qs);
        int dot = 0;
        for (int k = 0; k < 8; ++k) dot = __dp4a(__ldg(w + k), xq[k], dot);
        const float ws = p.block_scales ? half_at(p.block_scales + row * blocks + blk) : 1.0f;
        acc[q] = ftz_fma(ftz_mul(ws, half_at(&xc[blk].d)), static_cast<float>(dot), acc[q]);
      }
    const float sum = ftz_add(ftz_add(acc[0], acc[1]), ftz_add(acc[2], acc[3]));
    a.y[s][static_cast<int64_t>(c) * rows + r] = planes_epilogue(p, row, sum, softcap);
  }
}

template <int R, int C>
void launch_chain(dim3 grid, cudaStream_t stream, const Q8Planes& p, const SegArgs& a, int n_in, int ncols,
                  float softcap) {
  launch_dependent(grid, dim3(128), 0, stream, native_q8p_chain_kernel<R, C>, p, a, n_in, ncols, softcap);
}

}  // namespace

PlanesTile planes_tile(const int32_t* rows, int32_t count, int32_t ncols, int32_t sm) {
  if (ncols <= 3) return {4, ncols};
  if (ncols <= 8) return {32, 8};
  if (ncols <= 16) return {32, 16};
  const PlanesTile candidates[3] = {{128, 64}, {64, 64}, {64, 32}};
  for (const PlanesTile& t : candidates) {
    int64_t tiles = 0;
    for (int32_t s = 0; s < count; ++s) tiles += (rows[s] + t.rows - 1) / t.rows;
    if (tiles * ((ncols + t.cols - 1) / t.cols) >= sm) return t;
  }
  return {32, 64};
}

void q8_planes_launch(const Q8Planes& planes, const int32_t* first_rows, const int32_t* rows,
                      const Q81Block* const* x, float* const* y, int32_t count, int32_t n_in, int32_t ncols,
                      cudaStream_t stream, float softcap) {
  if (n_in % 256 != 0) throw std::invalid_argument("native MMVQ: Q8_0 planes need K a multiple of 256");
  const PlanesTile tile = planes_tile(rows, count, ncols, ncols > 16 ? native_sm_count() : 0);
  SegArgs a{};
  int32_t tiles = 0;
  for (int s = 0; s < 3; ++s) {
    const int k = s < count ? s : count - 1;
    if (reinterpret_cast<uintptr_t>(x[k]) % 16 != 0)
      throw std::invalid_argument("native MMVQ: Q8_1 columns must be 16-byte aligned");
    if (s < count) tiles += (rows[k] + tile.rows - 1) / tile.rows;
    a.tile_end[s] = tiles;
    a.first_row[s] = first_rows[k];
    a.rows[s] = rows[k];
    a.x[s] = x[k];
    a.y[s] = y[k];
  }
  if (ncols <= 3) {
    const dim3 grid(static_cast<unsigned>(tiles)), block(32, 4, 1);
    if (ncols == 1)
      launch_dependent(grid, block, 0, stream, native_q8p_chain_gemv_kernel<1>, planes, a, n_in, softcap);
    else if (ncols == 2)
      launch_dependent(grid, block, 0, stream, native_q8p_chain_gemv_kernel<2>, planes, a, n_in, softcap);
    else
      launch_dependent(grid, block, 0, stream, native_q8p_chain_gemv_kernel<3>, planes, a, n_in, softcap);
  } else {
    const dim3 grid(static_cast<unsigned>((ncols + tile.cols - 1) / tile.cols), static_cast<unsigned>(tiles));
    if (tile.cols == 8)
      launch_chain<32, 8>(grid, stream, planes, a, n_in, ncols, softcap);
    else if (tile.cols == 16)
      launch_chain<32, 16>(grid, stream, planes, a, n_in, ncols, softcap);
    else if (tile.rows == 128)
      launch_chain<128, 64>(grid, stream, planes, a, n_in, ncols, softcap);
    else if (tile.rows == 64 && tile.cols == 64)
      launch_chain<64, 64>(grid, stream, planes, a, n_in, ncols, softcap);
    else if (tile.rows == 64)
      launch_chain<64, 32>(grid, stream, planes, a, n_in, ncols, softcap);
    else
      launch_chain<32, 64>(grid, stream, planes, a, n_in, ncols, softcap);
  }
}

void native_q8_planes_mmvq_pair(const int8_t* planes, const Q81Block* x, float* y, int32_t n_in,
                                int32_t n_out, int32_t ncols, cudaStream_t stream, float softcap) {
  check_planes_args(n_in, ncols, 32);
  check_n_out(n_out);
  check_pointer(planes);
  check_pointer(x);
  check_pointer(y);
  check_stream(stream);
  // The kernels read the planes in 8- and 16-byte pieces.
  if (reinterpret_cast<uintptr_t>(planes) % 16 != 0)
    throw std::invalid_argument("native MMVQ: Q8_0 planes must be 16-byte aligned");
  const Q8Planes p{planes, reinterpret_cast<const uint16_t*>(planes + static_cast<int64_t>(n_in) * n_out),
                   nullptr};
  const int32_t first = 0;
  q8_planes_launch(p, &first, &n_out, &x, &y, 1, n_in, ncols, stream, softcap);
  native_launch_check();
}

void native_q8_planes_mmvq_segments(const int8_t* planes, int32_t total_rows, const PlaneSegList* segs,
                                    int32_t n_in, int32_t ncols, cudaStream_t stream) {
  if (!segs || segs->count < 1 || segs->count > 3)
    throw std::invalid_argument("native_q8_planes_mmvq_segments takes 1 to 3 segments");
  check_planes_args(n_in, ncols, 32);
  check_pointer(planes);
  check_stream(stream);
  for (int s = 0; s < segs->count; ++s) {
    check_pointer(segs->x[s]);
    check_pointer(segs->y[s]);
    check_n_out(segs->rows[s]);
  }
  if (reinterpret_cast<uintptr_t>(planes) % 16 != 0)
    throw std::invalid_argument("native MMVQ: Q8_0 planes must be 16-byte aligned");
  const Q8Planes p{
      planes, reinterpret_cast<const uint16_t*>(planes + static_cast<int64_t>(n_in) * total_rows), nullptr};
  q8_planes_launch(p, segs->first_row, segs->rows, segs->x, segs->y, segs->count, n_in, ncols, stream, 0.0f);
  native_launch_check();
}

}  // namespace trevik::kernels
