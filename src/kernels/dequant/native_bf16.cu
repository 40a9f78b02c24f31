// Host side of the bf16 x fp32 products: argument checks, shape choice and launch checks.
#include <climits>
#include <stdexcept>
#include <string>

#include "kernels/dequant/bf16_kernels.h"
#include "kernels/dequant/native_bf16.h"

namespace trevik::kernels {
namespace {

// The multiprocessor count for the shape choices (1 when it cannot be asked).
int32_t mmvf_sm_count() {
  const int32_t n = native_sm_count();
  return n > 0 ? n : 1;
}

bool misaligned(const void* p, uintptr_t a) {
  return p == nullptr || reinterpret_cast<uintptr_t>(p) % a != 0;
}

void launch_check(const char* what) {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) throw std::runtime_error(std::string(what) + " launch: " + cudaGetErrorString(e));
}

unsigned blocks_of(int64_t n, int per) {
  return static_cast<unsigned>((n + per - 1) / per);
}

}  // namespace

MmvfShape mmvf_multi_shape(int64_t n_in, int64_t n_out, int32_t ncols, int32_t sm) {
  const int64_t groups = (ncols + 7) / 8;
  if (groups >= 2 && n_in == 2048) {
    const int rows = (n_out + 31) / 32 * groups >= 2 * sm   ? 32
                     : (n_out + 15) / 16 * groups >= 2 * sm ? 16
                                                            : 8;
    return {true, 256, 8, rows};
  }
  const int rows = groups >= 4 ? 4 : groups >= 2 ? 2 : 1;
  const int cols = groups == 1 && ncols <= 4 ? 4 : 8;
  return {false, mmvf_block_threads(n_in), cols, rows};
}

MmvfShape mmvf_pair_shape(int64_t n_in, int64_t total, int32_t ncols, int32_t sm) {
  const int64_t groups = (ncols + 7) / 8;
  int rows;
  if (groups >= 4)
    rows = 4;
  else if (groups >= 2)
    rows = 2;
  else
    rows = total <= sm ? 1 : total <= 2 * static_cast<int64_t>(sm) ? 2 : 4;
  const int cols = ncols == 1 ? 1 : ncols <= 4 ? 4 : 8;
  return {false, mmvf_block_threads(n_in), cols, rows};
}

void bf16_gemv_fp32_mmvf(const float* x, const uint16_t* W, float* y, int64_t n_in, int64_t n_out,
                         cudaStream_t stream) {
  if (n_in < 1 || n_in % 2 != 0 || n_in > INT_MAX || n_out < 1 || n_out > INT_MAX)
    throw std::invalid_argument(
        "bf16_gemv_fp32_mmvf: require positive even n_in and positive n_out <= INT_MAX");
  if (misaligned(x, 8) || misaligned(W, 4) || misaligned(y, 4))
    throw std::invalid_argument("bf16_gemv_fp32_mmvf: null or misaligned pointer");
  launch_bf16_single(mmvf_block_threads(n_in), dim3(static_cast<unsigned>(n_out)), stream, x, W, y,
                     static_cast<int>(n_in));
  launch_check("bf16_gemv_fp32_mmvf");
}

void bf16_gemv_fp32_mmvf_multi(const float* x, int64_t ldx, const uint16_t* W, float* y, int64_t ldy,
                               int64_t n_in, int64_t n_out, int32_t ncols, cudaStream_t stream) {
  const char* bad = "bf16_gemv_fp32_mmvf_multi: even n_in/ldx, aligned pointers";
  if (ncols < 1) throw std::invalid_argument(bad);
  if (ncols == 1 && ldy >= n_out) return bf16_gemv_fp32_mmvf(x, W, y, n_in, n_out, stream);
  // The kernels take the sizes as 32-bit values and read W and y in 4-byte words.
  if (n_in < 1 || n_in % 2 != 0 || n_in > INT_MAX || n_out < 1 || n_out > INT_MAX || ldx % 2 != 0 ||
      misaligned(x, 8) || misaligned(W, 4) || misaligned(y, 4))
    throw std::invalid_argument(bad);
  const int64_t groups = (ncols + 7) / 8;
  const int32_t sm = groups >= 2 && n_in == 2048 ? mmvf_sm_count() : 1;
  const MmvfShape s = mmvf_multi_shape(n_in, n_out, ncols, sm);
  const dim3 grid(blocks_of(n_out, s.rows), static_cast<unsigned>(groups));
  if (s.wide)
    launch_bf16_x2048(s.rows, grid, stream, x, ldx, W, y, ldy, ncols, static_cast<int>(n_out));
  else
    launch_bf16_multi(s.threads, s.cols, s.rows, grid, stream, x, ldx, W, y, ldy, static_cast<int>(n_in),
                      ncols, static_cast<int>(n_out));
  launch_check("bf16_gemv_fp32_mmvf_multi");
}

void bf16_gemv_fp32_mmvf_pair(const float* x, int64_t ldx, const uint16_t* W1, float* y1, int64_t ldy1,
                              int64_t n_out1, const uint16_t* W2, float* y2, int64_t ldy2, int64_t n_out2,
                              int64_t n_in, int32_t ncols, cudaStream_t stream) {
  if (ncols < 1 || n_in < 1 || n_in % 2 != 0 || n_in > INT_MAX || n_out1 < 1 || n_out2 < 1 ||
      n_out1 + n_out2 > INT_MAX || ldx % 2 != 0 || misaligned(x, 8) || misaligned(W1, 4) ||
      misaligned(W2, 4) || misaligned(y1, 4) || misaligned(y2, 4))
    throw std::invalid_argument("bf16_gemv_fp32_mmvf_pair: even n_in/ldx, aligned pointers, rows in both");
  const int64_t total = n_out1 + n_out2;
  const int64_t groups = (ncols + 7) / 8;
  const MmvfShape s = mmvf_pair_shape(n_in, total, ncols, mmvf_sm_count());
  const dim3 grid(blocks_of(total, s.rows), static_cast<unsigned>(groups));
  launch_bf16_pair(s.threads, s.cols, s.rows, grid, stream, x, ldx, W1, y1, ldy1, static_cast<int>(n_out1),
                   W2, y2, ldy2, static_cast<int>(n_out2), static_cast<int>(n_in), ncols);
  launch_check("bf16_gemv_fp32_mmvf_pair");
}

void bf16_gemv_fp32_columns(const float* x, const uint16_t* W, float* y, int64_t n_in, int64_t n_out,
                            int32_t ncols, cudaStream_t stream) {
  for (int32_t c0 = 0; c0 < ncols; c0 += 8) {
    const int32_t n = ncols - c0 < 8 ? ncols - c0 : 8;
    const float* xc = x + static_cast<int64_t>(c0) * n_in;
    float* yc = y + static_cast<int64_t>(c0) * n_out;
    if (n == 1)
      bf16_gemv_fp32_mmvf(xc, W, yc, n_in, n_out, stream);
    else
      bf16_gemv_fp32_mmvf_multi(xc, n_in, W, yc, n_out, n_in, n_out, n, stream);
  }
}

}  // namespace trevik::kernels
