#include <trevik/kernels/launch.h>

#include <cstdlib>

#include "kernels/elementwise.h"
#include "kernels/signal_kernels.h"
#include "platform/log.h"

namespace trevik::kernels {

__global__ void add_kernel(float* dst, const float* src, int64_t n) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i < n) dst[i] += src[i];
}

__global__ void to_bf16_kernel(const float* src, uint16_t* dst, int64_t n) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i < n) dst[i] = f32_to_bf16_bits(__float_as_uint(src[i]));
}

__global__ void embedding_gather_kernel(const uint8_t* codes, const float* scales, const float* biases,
                                        int64_t n, int32_t bits, int32_t code_offset, int32_t group_size,
                                        float* out) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const int32_t per_byte = 8 / bits;
  const uint32_t v =
      (static_cast<uint32_t>(codes[i / per_byte]) >> (bits * (i % per_byte))) & ((1u << bits) - 1u);
  const int64_t g = i / group_size;
  const float scaled = __fmul_rn(static_cast<float>(static_cast<int32_t>(v) + code_offset), scales[g]);
  out[i] = __fadd_rn(scaled, biases ? biases[g] : 0.0f);
}

__global__ void scatter_rows_kernel(const float4* src, float4* dst, const int32_t* rows_index, int64_t width4,
                                    const int32_t* device_count) {
  const int64_t r = blockIdx.x;
  if (device_count && r >= *device_count) return;
  const float4* in = src + r * width4;
  float4* out = dst + static_cast<int64_t>(rows_index[r]) * width4;
  for (int64_t i = threadIdx.x; i < width4; i += blockDim.x) out[i] = in[i];
}

namespace {

LaunchShape shape(int64_t n, cudaStream_t stream) {
  LaunchShape s;
  s.grid = dim3(static_cast<unsigned>((n + 255) / 256));
  s.block = dim3(256);
  s.stream = stream;
  return s;
}

void sync_null_stream(const char* name, cudaStream_t stream) {
  if (stream) return;
  const cudaError_t e = cudaDeviceSynchronize();
  if (e == cudaSuccess) return;
  platform::log_error("trevik", "%s: %s", name, cudaGetErrorString(e));
  std::exit(1);
}

}  // namespace

void add_inplace(float* dst, const float* src, int64_t n, cudaStream_t stream) {
  if (n <= 0) return;
  launch(shape(n, stream), add_kernel, dst, src, n);
  exit_on_launch_error("add_inplace");
  sync_null_stream("add_inplace", stream);
}

void f32_to_bf16_bulk(const float* src, uint16_t* dst, int64_t n, cudaStream_t stream) {
  if (n <= 0) return;
  launch(shape(n, stream), to_bf16_kernel, src, dst, n);
  exit_on_launch_error("f32_to_bf16_bulk");
  sync_null_stream("f32_to_bf16_bulk", stream);
}

void to_bf16(const float* in, uint16_t* out, int64_t n, cudaStream_t stream) {
  if (n <= 0) return;
  launch(shape(n, stream), to_bf16_kernel, in, out, n);
  const cudaError_t e = cudaGetLastError();
  if (e == cudaSuccess) return;
  platform::log_error("trevik", "%s: %s", "to_bf16", cudaGetErrorString(e));
  std::exit(1);
}

void embedding_gather(const uint8_t* codes, const float* scales, const float* biases, int64_t n, int32_t bits,
                      int32_t code_offset, int32_t group_size, float* out, cudaStream_t stream) {
  if (n <= 0) return;
  launch(shape(n, stream), embedding_gather_kernel, codes, scales, biases, n, bits, code_offset, group_size,
         out);
  exit_on_launch_error("embedding_gather");
}

void scatter_rows_f32(const float* src, float* dst, const int32_t* rows_index, int64_t rows, int64_t width,
                      cudaStream_t stream, const int32_t* device_count) {
  if (rows <= 0) return;
  if (width % 4 != 0 || (reinterpret_cast<uintptr_t>(src) & 15) || (reinterpret_cast<uintptr_t>(dst) & 15))
    exit_on_bad_arguments(
        "scatter_rows_f32: width must be a multiple of 4 and both pointers 16-byte aligned");
  LaunchShape s;
  s.grid = dim3(static_cast<unsigned>(rows));
  s.block = dim3(128);
  s.stream = stream;
  launch(s, scatter_rows_kernel, reinterpret_cast<const float4*>(src), reinterpret_cast<float4*>(dst),
         rows_index, width / 4, device_count);
}

}  // namespace trevik::kernels
