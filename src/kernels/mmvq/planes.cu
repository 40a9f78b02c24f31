// Q8_0 planes products (and the int8-row weights in their row-scale form): up to three row
// segments of one planes matrix, 1 to 320 q8_1 columns. 1 to 3 columns take the matrix-vector
// kernel (one warp per row); wider calls take the tensor-core tile kernel.
#include <stdexcept>

#include "kernels/mmvq/mmvq_kernels.h"
#include "platform/gpu/smem_raise.h"
#include "trevik/kernels/async_copy.h"
#include "trevik/kernels/fast_math.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/mma.h"
#include "trevik/kernels/shared_memory.h"

// The gather loops unrolled by nvcc, so that the held dots stay in registers (the host compiler
// decides for itself).
#if defined(__CUDACC__)
#define TREVIK_PLANES_UNROLL _Pragma("unroll")
#else
#define TREVIK_PLANES_UNROLL
#endif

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

// The block sums take the plain roundings: the weight and activation block scales are fp16
// values (multiples of 2^-24), so every scale product, block term and partial sum is a multiple
// of 2^-48 and is zero or normal; flushing subnormals would change none of them. The epilogue's
// row scale is any float and keeps the flushing product.

// `row_scale` is the row's scale in the row-scale form (ignored otherwise).
__device__ __forceinline__ float planes_epilogue(const Q8Planes& p, float row_scale, float sum, float softcap) {
  if (p.row_scales) return ftz_mul(sum, row_scale);
  if (softcap > 0.0f) return ftz_mul(softcap, fast_tanh(ftz_mul(sum, fast_rcp(softcap))));
  return sum;
}

// The exact dots of block `blk` of the row at `wrow` with block `blk` of each of the NC columns.
template <int NC>
__device__ __forceinline__ void block_dots(const int8_t* wrow, const Q81Block* x, int64_t col_blocks, int blk,
                                           int (&dot)[NC]) {
  const uint2* wq = reinterpret_cast<const uint2*>(wrow + 32 * blk);
  const uint2 w0 = __ldg(wq), w1 = __ldg(wq + 1), w2 = __ldg(wq + 2), w3 = __ldg(wq + 3);
  for (int c = 0; c < NC; ++c) {
    const int* q = reinterpret_cast<const int*>((x + c * col_blocks + blk)->qs);
    int d = __dp4a(static_cast<int>(w0.x), q[0], 0);
    d = __dp4a(static_cast<int>(w0.y), q[1], d);
    d = __dp4a(static_cast<int>(w1.x), q[2], d);
    d = __dp4a(static_cast<int>(w1.y), q[3], d);
    d = __dp4a(static_cast<int>(w2.x), q[4], d);
    d = __dp4a(static_cast<int>(w2.y), q[5], d);
    d = __dp4a(static_cast<int>(w3.x), q[6], d);
    dot[c] = __dp4a(static_cast<int>(w3.y), q[7], d);
  }
}

// One warp per row. Accumulator k (held by lane k, 0 .. 3) takes the row's blocks k, k + 4, k + 8,
// ... in that order, as the tile kernel's do, and the row's sum is (acc0 + acc1) + (acc2 + acc3).
// Each lane takes whole blocks: per pass of up to 64 blocks, lane l forms the exact dots of
// blocks base + l and base + 32 + l, and accumulator k gathers the dots of its blocks in the
// pass from lanes k, k + 4, ..., both halves' in one shuffle (the lane reads the blocks' scales
// itself), then takes the first half's blocks and after them the second half's.
template <int NC>
__global__ void __launch_bounds__(128)
    native_q8p_chain_gemv_kernel(Q8Planes p, SegArgs a, int n_in, float softcap) {
  const int lane = static_cast<int>(threadIdx.x), warp = static_cast<int>(threadIdx.y);
  int local;
  const int s = segment_of(a, static_cast<int>(blockIdx.x), local);
  const int rows = a.rows[s];
  const int r = 4 * local + warp;
  const int64_t row = a.first_row[s] + (r < rows ? r : rows - 1);
  const float row_scale = p.row_scales ? p.row_scales[row] : 1.0f;  // a weight: read before the wait
  launch_dependents();
  grid_dependency_wait();
  const int blocks = n_in / 32;  // a multiple of 8
  const int64_t col_blocks = blocks;
  const int k = lane % 4;
  const Q81Block* x = a.x[s];
  float acc[NC];
  for (int c = 0; c < NC; ++c) acc[c] = 0.0f;
  const int8_t* wrow = p.quants + row * n_in;
  const auto take = [&](int c, int blk, int d) {
    const float ws = p.block_scales ? half_at(p.block_scales + row * blocks + blk) : 1.0f;
    const float scale = __fmul_rn(ws, half_at(&(x + c * col_blocks + blk)->d));
    acc[c] = __fmaf_rn(scale, static_cast<float>(d), acc[c]);
  };
  for (int base = 0; base < blocks; base += 64) {
    const int n = blocks - base < 64 ? blocks - base : 64;  // a multiple of 8
    const int n_lo = n < 32 ? n : 32, n_hi = n - n_lo;
    int lo[NC], hi[NC];
    for (int c = 0; c < NC; ++c) lo[c] = hi[c] = 0;
    if (lane < n_lo) block_dots<NC>(wrow, x, col_blocks, base + lane, lo);
    if (lane < n_hi) block_dots<NC>(wrow, x, col_blocks, base + 32 + lane, hi);
    int held[8][NC];
TREVIK_PLANES_UNROLL
    for (int i = 0; i < 8; ++i) {
      if (4 * i >= n_lo) break;
      for (int c = 0; c < NC; ++c) {
        int d_lo = lo[c], d_hi = hi[c];
        if (i > 0) {
          const unsigned long long both = (static_cast<unsigned long long>(static_cast<unsigned>(hi[c])) << 32) |
                                          static_cast<unsigned>(lo[c]);
          const unsigned long long got = __shfl_sync(0xffffffffu, both, k + 4 * i);
          d_lo = static_cast<int>(static_cast<unsigned>(got));
          d_hi = static_cast<int>(static_cast<unsigned>(got >> 32));
        }
        held[i][c] = d_hi;
        if (lane < 4) take(c, base + k + 4 * i, d_lo);
      }
    }
    if (lane < 4) {
TREVIK_PLANES_UNROLL
      for (int i = 0; i < 8; ++i) {
        if (4 * i >= n_hi) break;
        for (int c = 0; c < NC; ++c) take(c, base + 32 + k + 4 * i, held[i][c]);
      }
    }
  }
  for (int c = 0; c < NC; ++c) {
    // Lane 0: acc0 + acc1; lane 2: acc2 + acc3; then their sum in lane 0.
    const float pair = __fadd_rn(acc[c], __shfl_xor_sync(0xffffffffu, acc[c], 1));
    const float sum = __fadd_rn(pair, __shfl_xor_sync(0xffffffffu, pair, 2));
    if (lane == 0 && r < rows)
      a.y[s][static_cast<int64_t>(c) * rows + r] = planes_epilogue(p, row_scale, sum, softcap);
  }
}

// The tile kernel's shape: A 8-column fragments per warp, B warps across the columns, C 16-row
// fragments per block, D 16-row fragments per warp. K runs through a ring of 128-value stages in
// dynamic shared memory; one stage holds per tile column its four q8_1 blocks (144 bytes), per
// tile row its 128 weight bytes padded to 144 (consecutive rows start on different banks for
// the matrix loads), then per tile row its four fp16 block scales. The stage's scales as floats
// follow the ring: activations [4][columns], weights [rows][4].
template <int A, int B, int C, int D>
struct ChainShape {
  static constexpr int rows = 16 * C, cols = 8 * A * B, threads = 32 * B * C / D;
  static constexpr int depth = cols <= 16 ? 8 : 2;
  static constexpr int act_bytes = 144 * cols;
  static constexpr int stage_bytes = act_bytes + 152 * rows;
  static constexpr int smem = depth * stage_bytes + 16 * cols + 16 * rows;
};

__device__ __forceinline__ float half_in_smem(const unsigned char* p) {
  return __half2float(__ushort_as_half(*reinterpret_cast<const uint16_t*>(p)));
}

// Block (x, y) covers column tile x and row tile y of its segment. Each m16n8k32 product gives
// the exact dot of one 32-value block for a 16 x 8 fragment; element (row, column) sums
// acc[q] += (w_scale x x_scale) x dot of block q of each stage, then (acc[0] + acc[1]) +
// (acc[2] + acc[3]). Rows past the segment read the clamped last row and columns past ncols the
// clamped last column; neither is stored.
template <int A, int B, int C, int D>
__global__ void __launch_bounds__(32 * B * C / D)
    native_q8p_chain_kernel(Q8Planes p, SegArgs a, int n_in, int ncols, float softcap) {
  using S = ChainShape<A, B, C, D>;
  constexpr int R = S::rows, NCOL = S::cols, NT = S::threads, DEPTH = S::depth;
  constexpr int row_groups = C / D;
  __shared__ const int8_t* s_wrow[R];
  __shared__ const uint16_t* s_wscale[R];
  unsigned char* ring = dynamic_smem<unsigned char>();
  float* x_scale = reinterpret_cast<float*>(ring + DEPTH * S::stage_bytes);  // [4][NCOL]
  float* w_scale = x_scale + 4 * NCOL;                                       // [R][4]
  const int tid = static_cast<int>(threadIdx.x);
  const int lane = tid % 32, warp = tid / 32;
  const int g = lane / 4, t = lane % 4;
  int local;
  const int s = segment_of(a, static_cast<int>(blockIdx.y), local);
  const int rows = a.rows[s];
  const int blocks = n_in / 32, stages = n_in / 128;
  const int c0 = NCOL * static_cast<int>(blockIdx.x);
  for (int i = tid; i < R; i += NT) {
    const int r = R * local + i;
    const int64_t row = a.first_row[s] + (r < rows ? r : rows - 1);
    s_wrow[i] = p.quants + row * n_in;
    s_wscale[i] = p.block_scales ? p.block_scales + row * blocks : nullptr;
  }
  __syncthreads();
  const bool block_scales = p.block_scales != nullptr;
  const auto issue_weights = [&](int st) {
    unsigned char* w = ring + (st % DEPTH) * S::stage_bytes + S::act_bytes;
    for (int i = tid; i < 8 * R; i += NT)
      cp_async_16(w + 144 * (i / 8) + 16 * (i % 8), s_wrow[i / 8] + 128 * st + 16 * (i % 8));
    if (block_scales)
      for (int i = tid; i < R; i += NT) cp_async_8(w + 144 * R + 8 * i, s_wscale[i] + 4 * st);
  };
  const Q81Block* xs = a.x[s];
  const auto issue_columns = [&](int st) {
    unsigned char* xdst = ring + (st % DEPTH) * S::stage_bytes;
    for (int i = tid; i < 9 * NCOL; i += NT) {
      const int c = c0 + i / 9;
      const auto* src = reinterpret_cast<const unsigned char*>(
          xs + static_cast<int64_t>(c < ncols ? c : ncols - 1) * blocks + 4 * st);
      cp_async_16(xdst + 144 * (i / 9) + 16 * (i % 9), src + 16 * (i % 9));
    }
  };
  // Weights do not depend on the preceding kernel: their first stages are requested before the
  // wait, the activations after it, one commit group per ring slot.
  const int first = stages < DEPTH ? stages : DEPTH;
  for (int st = 0; st < first; ++st) issue_weights(st);
  launch_dependents();
  grid_dependency_wait();
  for (int st = 0; st < DEPTH; ++st) {
    if (st < stages) issue_columns(st);
    cp_async_commit();
  }
  const int wr0 = 16 * D * (warp % row_groups), wc0 = 8 * A * (warp / row_groups);
  float acc[D][A][4][4];
  for (int i = 0; i < D; ++i)
    for (int j = 0; j < A; ++j)
      for (int q = 0; q < 4; ++q)
        for (int e = 0; e < 4; ++e) acc[i][j][q][e] = 0.0f;
  for (int st = 0; st < stages; ++st) {
    // Stage st is group st. Past the barrier every thread is done with stage st - 1, whose ring
    // slot then takes stage st - 1 + DEPTH.
    if (st == 0)
      cp_async_wait<DEPTH - 1>();
    else
      cp_async_wait<DEPTH - 2>();
    __syncthreads();
    if (st > 0) {
      if (st - 1 + DEPTH < stages) {
        issue_weights(st - 1 + DEPTH);
        issue_columns(st - 1 + DEPTH);
      }
      cp_async_commit();
    }
    const unsigned char* xstage = ring + (st % DEPTH) * S::stage_bytes;
    const unsigned char* wstage = xstage + S::act_bytes;
    for (int i = tid; i < 4 * NCOL; i += NT)
      x_scale[(i % 4) * NCOL + i / 4] = half_in_smem(xstage + 144 * (i / 4) + 36 * (i % 4));
    for (int i = tid; i < 4 * R; i += NT)
      w_scale[i] = block_scales ? half_in_smem(wstage + 144 * R + 2 * i) : 1.0f;
    __syncthreads();
    for (int q = 0; q < 4; ++q) {
      unsigned bf[A][2];
      float xsc[A][2];
      for (int j = 0; j < A; ++j) {
        const unsigned char* xq = xstage + 144 * (wc0 + 8 * j + g) + 36 * q + 4;
        bf[j][0] = *reinterpret_cast<const unsigned*>(xq + 4 * t);
        bf[j][1] = *reinterpret_cast<const unsigned*>(xq + 16 + 4 * t);
        for (int e = 0; e < 2; ++e) xsc[j][e] = x_scale[q * NCOL + wc0 + 8 * j + 2 * t + e];
      }
      for (int i = 0; i < D; ++i) {
        const int fr = wr0 + 16 * i;
        unsigned af[4];
        ldmatrix_x4(af, wstage + 144 * (fr + lane % 8 + 8 * ((lane / 8) % 2)) + 32 * q + 16 * (lane / 16));
        const float ws[2] = {w_scale[4 * (fr + g) + q], w_scale[4 * (fr + g + 8) + q]};
        for (int j = 0; j < A; ++j) {
          int d[4];
          const int zero[4] = {0, 0, 0, 0};
          mma_m16n8k32_s8s8_s32(d, af, bf[j], zero);
          for (int e = 0; e < 4; ++e)
            acc[i][j][q][e] =
                __fmaf_rn(__fmul_rn(ws[e / 2], xsc[j][e % 2]), static_cast<float>(d[e]), acc[i][j][q][e]);
        }
      }
    }
  }
  for (int i = 0; i < D; ++i)
    for (int j = 0; j < A; ++j)
      for (int e = 0; e < 4; ++e) {
        const int r = R * local + wr0 + 16 * i + g + 8 * (e / 2), c = c0 + wc0 + 8 * j + 2 * t + e % 2;
        if (r >= rows || c >= ncols) continue;
        const float sum =
            __fadd_rn(__fadd_rn(acc[i][j][0][e], acc[i][j][1][e]), __fadd_rn(acc[i][j][2][e], acc[i][j][3][e]));
        a.y[s][static_cast<int64_t>(c) * rows + r] = planes_epilogue(p, p.row_scales ? p.row_scales[a.first_row[s] + r] : 1.0f, sum, softcap);
      }
}

template <int A, int B, int C, int D, int Smem>
void launch_chain(dim3 grid, cudaStream_t stream, const Q8Planes& p, const SegArgs& a, int n_in,
                  int ncols, float softcap) {
  using S = ChainShape<A, B, C, D>;
  static_assert(S::smem == Smem, "the tile's shared size");
  const auto kernel = native_q8p_chain_kernel<A, B, C, D>;
  if (core::raise_smem_once(kernel, S::smem) != cudaSuccess) {
    (void)cudaGetLastError();
    throw std::runtime_error("native MMVQ: shared-memory opt-in failed");
  }
  launch_dependent(grid, dim3(S::threads), static_cast<size_t>(S::smem), stream, kernel, p, a, n_in, ncols,
                   softcap);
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
      launch_chain<1, 1, 2, 1, 48768>(grid, stream, planes, a, n_in, ncols, softcap);
    else if (tile.cols == 16)
      launch_chain<2, 1, 2, 1, 58112>(grid, stream, planes, a, n_in, ncols, softcap);
    else if (tile.rows == 128)
      launch_chain<2, 4, 8, 2, 60416>(grid, stream, planes, a, n_in, ncols, softcap);
    else if (tile.rows == 64 && tile.cols == 64)
      launch_chain<2, 4, 4, 2, 39936>(grid, stream, planes, a, n_in, ncols, softcap);
    else if (tile.rows == 64)
      launch_chain<2, 2, 4, 2, 30208>(grid, stream, planes, a, n_in, ncols, softcap);
    else
      launch_chain<2, 4, 2, 1, 29696>(grid, stream, planes, a, n_in, ncols, softcap);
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
