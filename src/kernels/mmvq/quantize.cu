// The q8_1 column quantizers: one thread per value, one warp per block.
#include <cstdint>
#include <stdexcept>

#include "kernels/mmvq/mmvq_internal.h"
#include "kernels/mmvq/mmvq_kernels.h"
#include "kernels/mmvq/q81_quantize.h"
#include "trevik/kernels/launch_dependent.h"

namespace trevik::kernels {
namespace {

// The kernels index the n_in x ncols values with 32-bit integers.
int value_count(int32_t n_in, int32_t ncols) {
  const int64_t n = static_cast<int64_t>(n_in) * ncols;
  if (n > INT32_MAX) throw std::invalid_argument("native q8_1 quantize requires n_in x ncols below 2^31");
  return static_cast<int>(n);
}

__global__ void __launch_bounds__(256, 1) native_quantize_q8_1_kernel(const float* x, Q81Block* y, int n) {
  launch_dependents();
  grid_dependency_wait();
  const int64_t i = 256 * static_cast<int64_t>(blockIdx.x) + threadIdx.x;
  if (i >= n) return;
  quantize_q81_lane(__ldg(x + i), static_cast<int>(i % 32), y + i / 32);
}

__global__ void __launch_bounds__(256, 1)
    native_swiglu_quantize_q8_1_kernel(const float* gate, const float* up, Q81Block* y, int n) {
  launch_dependents();
  grid_dependency_wait();
  const int64_t i = 256 * static_cast<int64_t>(blockIdx.x) + threadIdx.x;
  if (i >= n) return;
  quantize_q81_lane(swiglu_value(__ldg(gate + i), __ldg(up + i)), static_cast<int>(i % 32), y + i / 32);
}

}  // namespace

void native_quantize_q8_1(const float* x, Q81Block* y, int32_t n_in, int32_t ncols, cudaStream_t stream) {
  check_q8_1_args(n_in, ncols, 32);
  check_pointer(x);
  check_pointer(y);
  check_stream(stream);
  const int n = value_count(n_in, ncols);
  launch_dependent(dim3(static_cast<unsigned>((n + 255) / 256)), dim3(256), 0, stream,
                   native_quantize_q8_1_kernel, x, y, n);
  native_launch_check();
}

void native_swiglu_quantize_q8_1(const float* gate, const float* up, Q81Block* y, int32_t n_in, int32_t ncols,
                                 cudaStream_t stream) {
  check_q8_1_args(n_in, ncols, 32);
  check_pointer(gate);
  check_pointer(up);
  check_pointer(y);
  check_stream(stream);
  const int n = value_count(n_in, ncols);
  launch_dependent(dim3(static_cast<unsigned>((n + 255) / 256)), dim3(256), 0, stream,
                   native_swiglu_quantize_q8_1_kernel, gate, up, y, n);
  native_launch_check();
}

void launch_quantize_q8_1_plain(const float* x, Q81Block* y, int n, cudaStream_t stream) {
  LaunchShape s;
  s.grid = dim3(static_cast<unsigned>((n + 255) / 256));
  s.block = dim3(256);
  s.stream = stream;
  (void)launch(s, native_quantize_q8_1_kernel, x, y, n);
}

size_t native_q8_1_bytes(int32_t n_in, int32_t ncols) {
  check_q8_1_args(n_in, ncols, 32);
  return static_cast<size_t>(ncols) * static_cast<size_t>(n_in / 32) * sizeof(Q81Block);
}

}  // namespace trevik::kernels
