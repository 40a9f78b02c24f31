// The q8x kernels: one grid over the row blocks of up to 8 Q8_0 matrices, 128 threads a block,
// instances over the column count C, the rows per block R and the width W x 1,024.
#include <cuda_fp16.h>

#include <stdexcept>
#include <string>

#include "kernels/mmvq/native_mmvq.h"
#include "models/ernie55/kernels/q8x.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"

namespace trevik::models::ernie55 {
namespace {

constexpr int kMaxMatrices = 8;

struct Q8xArgs {
  const void* w[kMaxMatrices];
  const Q81* x[kMaxMatrices];
  float* y[kMaxMatrices];
  int32_t rows[kMaxMatrices];
  int32_t block_end[kMaxMatrices];
  int32_t count;
};

constexpr int rows_per_block(int W, int C) {
  const int r0 = W == 1 ? 8 : W == 2 ? 4 : W == 4 ? 2 : 1;
  return C * r0 <= 16 ? r0 : (16 / C > 1 ? 16 / C : 1);
}

// The 8 quants of a weight block at byte 2 + 8 q (2-byte aligned) as two words.
__device__ __forceinline__ void weight_words(const unsigned char* blk, int q, int& a, int& b) {
  const uint16_t* h = reinterpret_cast<const uint16_t*>(blk + 2 + 8 * q);
  a = static_cast<int>(static_cast<uint32_t>(h[0]) | (static_cast<uint32_t>(h[1]) << 16));
  b = static_cast<int>(static_cast<uint32_t>(h[2]) | (static_cast<uint32_t>(h[3]) << 16));
}

template <int C, int R, int W>
__global__ void __launch_bounds__(128) q8x_kernel(Q8xArgs args) {
  __shared__ float part[3][R * C][32];
  const int t = threadIdx.y * 32 + threadIdx.x, lane = threadIdx.x, warp = threadIdx.y;
  const int bid = blockIdx.x;
  int m = 0;
  while (m < args.count - 1 && bid >= args.block_end[m]) ++m;
  const int r0 = (bid - (m > 0 ? args.block_end[m - 1] : 0)) * R;
  const int rows = args.rows[m];
  const int nb = 32 * W;  // blocks per row
  const int q = t & 3;
  const unsigned char* w = static_cast<const unsigned char*>(args.w[m]);
  float dw[R][W];
  int qa[R][W], qb[R][W];
  for (int i = 0; i < R; ++i) {
    const int row = r0 + i < rows ? r0 + i : rows - 1;
    for (int j = 0; j < W; ++j) {
      const unsigned char* blk = w + (static_cast<int64_t>(row) * nb + t / 4 + 32 * j) * 34;
      dw[i][j] = __half2float(__ushort_as_half(*reinterpret_cast<const uint16_t*>(blk)));
      weight_words(blk, q, qa[i][j], qb[i][j]);
    }
  }
  kernels::launch_dependents();
  kernels::grid_dependency_wait();
  float acc[C][R];
  for (int c = 0; c < C; ++c)
    for (int i = 0; i < R; ++i) acc[c][i] = 0.0f;
  const Q81* x = args.x[m];
  for (int c = 0; c < C; ++c)
    for (int j = 0; j < W; ++j) {
      const Q81* xb = x + static_cast<int64_t>(c) * nb + t / 4 + 32 * j;
      const float dx = __half2float(__ushort_as_half(static_cast<uint16_t>(xb->ds & 0xffffu)));
      const int* xq = reinterpret_cast<const int*>(xb->qs) + 2 * q;
      const int x0 = xq[0], x1 = xq[1];
      for (int i = 0; i < R; ++i) {
        const int isum = __dp4a(qb[i][j], x1, __dp4a(qa[i][j], x0, 0));
        acc[c][i] = fmaf(dx * dw[i][j], static_cast<float>(isum), acc[c][i]);
      }
    }
  if (warp > 0)
    for (int c = 0; c < C; ++c)
      for (int i = 0; i < R; ++i) part[warp - 1][c * R + i][lane] = acc[c][i];
  __syncthreads();
  if (warp != 0) return;
  for (int c = 0; c < C; ++c)
    for (int i = 0; i < R; ++i) {
      float v = acc[c][i];
      for (int k = 0; k < 3; ++k) v += part[k][c * R + i][lane];
      for (int o = 16; o > 0; o >>= 1) v += __shfl_xor_sync(0xffffffffu, v, o);
      if (lane == 0 && r0 + i < rows) args.y[m][static_cast<int64_t>(c) * rows + r0 + i] = v;
    }
}

using Q8xKernel = void (*)(Q8xArgs);

template <int W, int C>
constexpr Q8xKernel instance() {
  return q8x_kernel<C, rows_per_block(W, C), W>;
}

template <int W>
Q8xKernel pick_c(int C) {
  switch (C) {
    case 1: return instance<W, 1>();
    case 2: return instance<W, 2>();
    case 3: return instance<W, 3>();
    case 4: return instance<W, 4>();
    case 5: return instance<W, 5>();
    case 6: return instance<W, 6>();
    case 7: return instance<W, 7>();
    default: return instance<W, 8>();
  }
}

Q8xKernel pick(int W, int C) {
  switch (W) {
    case 1: return pick_c<1>(C);
    case 2: return pick_c<2>(C);
    case 4: return pick_c<4>(C);
    case 8: return pick_c<8>(C);
    case 16: return pick_c<16>(C);
    default: return nullptr;
  }
}

void q8x_launch(Q8xArgs& args, int W, int C, cudaStream_t stream) {
  const Q8xKernel kernel = pick(W, C);
  if (!kernel) throw std::runtime_error("ernie55 q8x_mmvq: width " + std::to_string(W * 1024));
  const int R = rows_per_block(W, C);
  int end = 0;
  for (int m = 0; m < args.count; ++m) {
    end += (args.rows[m] + R - 1) / R;
    args.block_end[m] = end;
  }
  kernels::launch_dependent(dim3(end), dim3(32, 4), 0, stream, kernel, args);
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) throw std::runtime_error(std::string("ernie55 q8x_mmvq: ") + cudaGetErrorString(e));
}

// Restores the calling thread's launch state when it goes out of scope.
struct PdlScope {
  kernels::PdlSaved saved = kernels::pdl_save();
  PdlScope() {
    kernels::pdl_state().allowed = true;
    kernels::pdl_state().plain_left = 0;
  }
  ~PdlScope() { kernels::pdl_restore(saved); }
};

}  // namespace

int q8x_rows_per_block(int W, int columns) {
  return rows_per_block(W, columns);
}

void q8x_mmvq(const Q8xMatrix* matrices, int count, int width, int columns, cudaStream_t stream) {
  if (count < 1 || count > kMaxMatrices || columns < 1 || columns > 8 || width <= 0 || width % 1024 != 0)
    throw std::runtime_error("ernie55 q8x_mmvq: matrices, columns or width");
  Q8xArgs args{};
  args.count = count;
  for (int m = 0; m < count; ++m) {
    if (matrices[m].rows <= 0) throw std::runtime_error("ernie55 q8x_mmvq: rows");
    args.w[m] = matrices[m].weights;
    args.x[m] = matrices[m].x;
    args.y[m] = matrices[m].y;
    args.rows[m] = matrices[m].rows;
  }
  q8x_launch(args, width / 1024, columns, stream);
}

void q8x_mmvq_batch(const Q8xMatrix* matrices, int count, int width, int columns, cudaStream_t stream) {
  // Widths without an instance (3,072) take the general product as well.
  const int W = width / 1024;
  const bool q8x = width > 0 && width % 1024 == 0 && (W == 1 || W == 2 || W == 4) &&
                   !(count == 1 && columns >= 4 && width <= 2048);
  if (q8x) {
    PdlScope scope;
    q8x_mmvq(matrices, count, width, columns, stream);
    return;
  }
  for (int m = 0; m < count; ++m)
    kernels::native_q8_0_mmvq(matrices[m].weights, reinterpret_cast<const kernels::Q81Block*>(matrices[m].x),
                              matrices[m].y, width, matrices[m].rows, columns, stream);
}

}  // namespace trevik::models::ernie55
