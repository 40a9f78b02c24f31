// Q8_0 products. Every path sums one output in the same order (thread t takes blocks t / 4 + 32j,
// piece t mod 4; warps added in order; lane butterfly), so a column gives the same bits alone or
// among up to eight.
#include <stdexcept>

#include "kernels/mmvq/mmvq_launch.h"

namespace trevik::kernels {
namespace {

using Q80 = DotTraits<8>;

template <bool FourRows, int NC>
__global__ void __launch_bounds__(128, NC == 1 ? 1 : 8)
    native_small_q80_kernel(const uint8_t* weights, const Q81Block* x, float* y, int n_in, int n_out) {
  launch_dependents();
  grid_dependency_wait();
  constexpr int rows = FourRows ? 4 : 1;
  mmvq_multi_body<Q80, NC, rows>(weights, x, y, n_in, n_out, rows * static_cast<int>(blockIdx.x));
}

template <int NC>
void launch_small_q80(const uint8_t* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out,
                      cudaStream_t stream, bool four_rows) {
  const dim3 block(32, 4, 1);
  if (four_rows)
    launch_dependent(dim3(row_blocks(n_out, 4)), block, 0, stream, native_small_q80_kernel<true, NC>, w, x, y,
                     n_in, n_out);
  else
    launch_dependent(dim3(row_blocks(n_out, 1)), block, 0, stream, native_small_q80_kernel<false, NC>, w, x,
                     y, n_in, n_out);
}

// One matrix per head (blockIdx.y): weights, column and output offset per head.
template <bool FourRows>
__global__ void __launch_bounds__(128, 1)
    native_small_q80_heads_kernel(const uint8_t* weights, const Q81Block* x, float* y, int n_in, int n_out) {
  launch_dependents();
  grid_dependency_wait();
  constexpr int rows = FourRows ? 4 : 1;
  const int64_t h = blockIdx.y;
  const int64_t col_blocks = n_in / 32;
  mmvq_multi_body<Q80, 1, rows>(weights + h * n_out * col_blocks * 34, x + h * col_blocks, y + h * n_out,
                                n_in, n_out, rows * static_cast<int>(blockIdx.x));
}

// The tensor-core form is not built: 4 .. 8 columns always take the multi-column kernel.
bool try_q80_mma() {
  return false;
}

void q80_multi_launch(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out, int32_t ncols,
                      cudaStream_t stream) {
  launch_multi<Q80>(w, x, y, n_in, n_out, ncols, stream, n_in >= 1024);
}

}  // namespace

void native_small_q80(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out,
                      cudaStream_t stream) {
  check_launcher_args(w, x, y, n_in, n_out, 1, 32, stream);
  launch_small_q80<1>(static_cast<const uint8_t*>(w), x, y, n_in, n_out, stream, n_in < 1024);
  native_launch_check();
}

void native_small_q80_heads(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out,
                            int32_t heads, cudaStream_t stream) {
  check_mmvq_args(n_in, 1, 32);
  check_n_out(n_out);
  if (heads < 1 || heads > 65535) throw std::invalid_argument("native MMVQ heads take 1..65535 matrices");
  check_pointer(w);
  check_pointer(x);
  check_pointer(y);
  check_stream(stream);
  const auto* wb = static_cast<const uint8_t*>(w);
  const dim3 block(32, 4, 1);
  if (n_in < 1024)
    launch_dependent(dim3(row_blocks(n_out, 4), static_cast<unsigned>(heads)), block, 0, stream,
                     native_small_q80_heads_kernel<true>, wb, x, y, n_in, n_out);
  else
    launch_dependent(dim3(row_blocks(n_out, 1), static_cast<unsigned>(heads)), block, 0, stream,
                     native_small_q80_heads_kernel<false>, wb, x, y, n_in, n_out);
  native_launch_check();
}

void native_q8_0_mmvq(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out, int32_t ncols,
                      cudaStream_t stream) {
  check_launcher_args(w, x, y, n_in, n_out, ncols, 32, stream);
  const auto* wb = static_cast<const uint8_t*>(w);
  const bool long_rows = n_in >= 1024;
  if (ncols == 1) {
    launch_small_q80<1>(wb, x, y, n_in, n_out, stream, !long_rows);
  } else if (ncols <= 3 && long_rows) {
    if (ncols == 2)
      launch_small_q80<2>(wb, x, y, n_in, n_out, stream, false);
    else
      launch_small_q80<3>(wb, x, y, n_in, n_out, stream, false);
  } else if (!(long_rows && try_q80_mma())) {
    q80_multi_launch(w, x, y, n_in, n_out, ncols, stream);
  }
  native_launch_check();
}

}  // namespace trevik::kernels
