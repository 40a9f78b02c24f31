// Q8_0 planes products (and the int8-row weights in their row-scale form): up to three row
// segments of one planes matrix, 1 to 320 q8_1 columns. 1 to 3 columns take the matrix-vector
// kernel (one warp per row); wider calls take the tensor-core tile kernel.
#include <stdexcept>

#include "kernels/mmvq/mmvq_kernels.h"
#include "trevik/kernels/fast_math.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/mma.h"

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

// The tile kernel on tensor cores: A 8-column fragments per warp, B warps across the columns,
// C 16-row fragments per block, D 16-row fragments per warp. Block (x, y) covers column tile x
// and row tile y of its segment. Each m16n8k32 product gives the exact dot of one 32-value block
// for a 16 x 8 fragment; element (row, column) sums acc[q] += (w_scale x x_scale) x dot of
// block q of each 128-value stage, then (acc[0] + acc[1]) + (acc[2] + acc[3]).
template <int A, int B, int C, int D>
__global__ void __launch_bounds__(32 * B * C / D)
    native_q8p_chain_kernel(Q8Planes p, SegArgs a, int n_in, int ncols, float softcap) {
  constexpr int row_groups = C / D;
  const int lane = static_cast<int>(threadIdx.x) % 32, warp = static_cast<int>(threadIdx.x) / 32;
  const int g = lane / 4, t = lane % 4;
  int local;
  const int s = segment_of(a, static_cast<int>(blockIdx.y), local);
  const int rows = a.rows[s];
  const int blocks = n_in / 32;
  const int row0 = 16 * C * local + 16 * D * (warp % row_groups);
  const int col0 = 8 * A * B * static_cast<int>(blockIdx.x) + 8 * A * (warp / row_groups);
  // Fragment rows g and g + 8 of each 16-row fragment, clamped to the segment for loading.
  const int8_t* wrow[D][2];
  int64_t srow[D][2];
  for (int i = 0; i < D; ++i)
    for (int h = 0; h < 2; ++h) {
      const int r = row0 + 16 * i + g + 8 * h;
      srow[i][h] = a.first_row[s] + (r < rows ? r : rows - 1);
      wrow[i][h] = p.quants + srow[i][h] * n_in;
    }
  launch_dependents();
  grid_dependency_wait();
  const Q81Block* xcol[A];
  const Q81Block* scol[A][2];
  for (int j = 0; j < A; ++j) {
    const int c = col0 + 8 * j + g;
    xcol[j] = a.x[s] + static_cast<int64_t>(c < ncols ? c : ncols - 1) * blocks;
    for (int e = 0; e < 2; ++e) {
      const int sc = col0 + 8 * j + 2 * t + e;
      scol[j][e] = a.x[s] + static_cast<int64_t>(sc < ncols ? sc : ncols - 1) * blocks;
    }
  }
  float acc[D][A][4][4];
  for (int i = 0; i < D; ++i)
    for (int j = 0; j < A; ++j)
      for (int q = 0; q < 4; ++q)
        for (int e = 0; e < 4; ++e) acc[i][j][q][e] = 0.0f;
  for (int st = 0; st < blocks / 4; ++st)
    for (int q = 0; q < 4; ++q) {
      const int blk = 4 * st + q;
      unsigned bf[A][2];
      float xs[A][2];
      for (int j = 0; j < A; ++j) {
        const int* xq = reinterpret_cast<const int*>(xcol[j][blk].qs);
        bf[j][0] = static_cast<unsigned>(xq[t]);
        bf[j][1] = static_cast<unsigned>(xq[4 + t]);
        xs[j][0] = half_at(&scol[j][0][blk].d);
        xs[j][1] = half_at(&scol[j][1][blk].d);
      }
      for (int i = 0; i < D; ++i) {
        const int* w0 = reinterpret_cast<const int*>(wrow[i][0] + 32 * blk);
        const int* w1 = reinterpret_cast<const int*>(wrow[i][1] + 32 * blk);
        const unsigned af[4] = {static_cast<unsigned>(__ldg(w0 + t)), static_cast<unsigned>(__ldg(w1 + t)),
                                static_cast<unsigned>(__ldg(w0 + 4 + t)),
                                static_cast<unsigned>(__ldg(w1 + 4 + t))};
        float ws[2];
        for (int h = 0; h < 2; ++h)
          ws[h] = p.block_scales ? half_at(p.block_scales + srow[i][h] * blocks + blk) : 1.0f;
        for (int j = 0; j < A; ++j) {
          int d[4];
          const int zero[4] = {0, 0, 0, 0};
          mma_m16n8k32_s8s8_s32(d, af, bf[j], zero);
          for (int e = 0; e < 4; ++e)
            acc[i][j][q][e] =
                ftz_fma(ftz_mul(ws[e / 2], xs[j][e % 2]), static_cast<float>(d[e]), acc[i][j][q][e]);
        }
      }
    }
  for (int i = 0; i < D; ++i)
    for (int j = 0; j < A; ++j)
      for (int e = 0; e < 4; ++e) {
        const int r = row0 + 16 * i + g + 8 * (e / 2), c = col0 + 8 * j + 2 * t + e % 2;
        if (r >= rows || c >= ncols) continue;
        const float sum =
            ftz_add(ftz_add(acc[i][j][0][e], acc[i][j][1][e]), ftz_add(acc[i][j][2][e], acc[i][j][3][e]));
        a.y[s][static_cast<int64_t>(c) * rows + r] = planes_epilogue(p, a.first_row[s] + r, sum, softcap);
      }
}

template <int A, int B, int C, int D>
void launch_chain(dim3 grid, cudaStream_t stream, const Q8Planes& p, const SegArgs& a, int n_in, int ncols,
                  float softcap) {
  launch_dependent(grid, dim3(32 * B * C / D), 0, stream, native_q8p_chain_kernel<A, B, C, D>, p, a, n_in,
                   ncols, softcap);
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
      launch_chain<1, 1, 2, 1>(grid, stream, planes, a, n_in, ncols, softcap);
    else if (tile.cols == 16)
      launch_chain<2, 1, 2, 1>(grid, stream, planes, a, n_in, ncols, softcap);
    else if (tile.rows == 128)
      launch_chain<2, 4, 8, 2>(grid, stream, planes, a, n_in, ncols, softcap);
    else if (tile.rows == 64 && tile.cols == 64)
      launch_chain<2, 4, 4, 2>(grid, stream, planes, a, n_in, ncols, softcap);
    else if (tile.rows == 64)
      launch_chain<2, 2, 4, 2>(grid, stream, planes, a, n_in, ncols, softcap);
    else
      launch_chain<2, 4, 2, 1>(grid, stream, planes, a, n_in, ncols, softcap);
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
