#include <trevik/kernels/launch.h>

#include <cstdlib>
#include <stdexcept>

#include "kernels/signal_kernels.h"
#include "platform/log.h"

namespace trevik::kernels {

namespace {

constexpr unsigned kPollNs = 100;

bool aligned16(const void* p) {
  return (reinterpret_cast<uintptr_t>(p) & 15) == 0;
}

unsigned blocks_for(int64_t n, int64_t per_block) {
  return static_cast<unsigned>((n + per_block - 1) / per_block);
}

}  // namespace

void exit_on_launch_error(const char* name) {
  const cudaError_t e = cudaGetLastError();
  if (e == cudaSuccess) return;
  platform::log_error("trevik", "%s launch: %s", name, cudaGetErrorString(e));
  std::exit(1);
}

void exit_on_bad_arguments(const char* text) {
  platform::log_error("trevik", "%s", text);
  std::exit(1);
}

__global__ void signal_flag_kernel(unsigned* flag, unsigned value) {
  __threadfence_system();
  *reinterpret_cast<volatile unsigned*>(flag) = value;
  __threadfence_system();
}

__global__ void wait_flag_ge_kernel(const unsigned* flag, unsigned value) {
  const volatile unsigned* f = flag;
  while (*f < value) __nanosleep(kPollNs);
  __threadfence_system();
}

__global__ void wait_word_kernel(const unsigned* word, unsigned value) {
  const volatile unsigned* w = word;
  while (*w != value) __nanosleep(kPollNs);
  __threadfence_system();
}

// The one writer of the sequence word moves it on by one.
__device__ __forceinline__ void ring(unsigned* sequence) {
  volatile unsigned* s = sequence;
  *s = *s + 1;
}

__global__ void doorbell_publish_kernel(const float* values, const int32_t* ids, const float* weights,
                                        int32_t n_values, int32_t n_ids, float* values_dst, int32_t* ids_dst,
                                        float* weights_dst, unsigned* sequence) {
  volatile float* vd = values_dst;
  volatile int32_t* id = ids_dst;
  volatile float* wd = weights_dst;
  for (int32_t i = threadIdx.x; i < n_values; i += blockDim.x) vd[i] = __ldg(values + i);
  for (int32_t i = threadIdx.x; i < n_ids; i += blockDim.x) {
    id[i] = __ldg(ids + i);
    if (weights_dst) wd[i] = __ldg(weights + i);
  }
  __threadfence_system();
  __syncthreads();
  if (threadIdx.x == 0) ring(sequence);
}

__global__ void doorbell_publish_res_kernel(const float* values, const int32_t* ids, const int32_t* slot_map,
                                            int32_t map_length, int32_t n_values, int32_t n_ids,
                                            float* values_dst, int32_t* ids_dst, unsigned* sequence) {
  volatile int32_t* id = ids_dst;
  int unresolved = 0;
  bool stored = false;
  for (int32_t i = threadIdx.x; i < n_ids; i += blockDim.x) {
    const int32_t v = __ldg(ids + i);
    id[i] = v;
    stored = true;
    if (!slot_map || v < 0 || v >= map_length || __ldg(slot_map + v) < 0) unresolved = 1;
  }
  if (__syncthreads_or(unresolved)) {
    volatile float* vd = values_dst;
    for (int32_t i = threadIdx.x; i < n_values; i += blockDim.x) vd[i] = __ldg(values + i);
    __threadfence_system();
  } else if (stored) {
    __threadfence_system();
  }
  __syncthreads();
  if (threadIdx.x == 0) ring(sequence);
}

__global__ void copy_from_mapped_kernel(float4* dst, const float4* src, int64_t count) {
  const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
  for (int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < count; i += stride)
    dst[i] = __ldg(src + i);
}

__global__ void copy_i32_from_mapped_kernel(int32_t* dst, const volatile int32_t* src, int64_t n) {
  for (int64_t i = threadIdx.x; i < n; i += blockDim.x) dst[i] = src[i];
}

__global__ void copy_i32x3_from_mapped_kernel(int32_t* dst0, const volatile int32_t* src0, int64_t n0,
                                              int32_t* dst1, const volatile int32_t* src1, int64_t n1,
                                              int32_t* dst2, const volatile int32_t* src2, int64_t n2) {
  int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i < n0) {
    dst0[i] = src0[i];
    return;
  }
  i -= n0;
  if (i < n1) {
    dst1[i] = src1[i];
    return;
  }
  i -= n1;
  if (i < n2) dst2[i] = src2[i];
}

__global__ void copy_i32_segs_from_mapped_kernel(MappedSegs segs) {
  int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  for (int32_t s = 0; s < segs.count; ++s) {
    if (i < segs.n[s]) {
      segs.dst[s][i] = segs.src[s][i];
      return;
    }
    i -= segs.n[s];
  }
}

__global__ void copy_rows_from_mapped_kernel(float4* dst, const float4* src, int64_t width4,
                                             const int32_t* zero_list, const int32_t* zero_count) {
  __shared__ int hit;
  const int64_t r = blockIdx.x;
  if (threadIdx.x == 0) {
    hit = 0;
    const int32_t count = *zero_count;
    for (int32_t k = 0; k < count; ++k)
      if (zero_list[k] == r) hit = 1;
  }
  __syncthreads();
  float4* out = dst + r * width4;
  if (hit) {
    for (int64_t i = threadIdx.x; i < width4; i += blockDim.x) out[i] = make_float4(0.f, 0.f, 0.f, 0.f);
  } else {
    const float4* in = src + r * width4;
    for (int64_t i = threadIdx.x; i < width4; i += blockDim.x) out[i] = in[i];
  }
}

namespace {

LaunchShape shape(unsigned grid, unsigned block, cudaStream_t stream) {
  LaunchShape s;
  s.grid = dim3(grid);
  s.block = dim3(block);
  s.stream = stream;
  return s;
}

}  // namespace

void signal_flag(unsigned* flag, unsigned value, cudaStream_t stream) {
  launch(shape(1, 1, stream), signal_flag_kernel, flag, value);
  exit_on_launch_error("signal_flag");
}

void wait_flag_ge(const unsigned* flag, unsigned value, cudaStream_t stream) {
  launch(shape(1, 1, stream), wait_flag_ge_kernel, flag, value);
  exit_on_launch_error("wait_flag_ge");
}

void wait_word(const unsigned* word, unsigned value, cudaStream_t stream) {
  launch(shape(1, 1, stream), wait_word_kernel, word, value);
  exit_on_launch_error("wait_word");
}

void doorbell_publish(const float* values, const int32_t* ids, const float* weights, int32_t n_values,
                      int32_t n_ids, float* values_dst, int32_t* ids_dst, float* weights_dst,
                      unsigned* sequence, cudaStream_t stream) {
  launch(shape(1, 1024, stream), doorbell_publish_kernel, values, ids, weights, n_values, n_ids, values_dst,
         ids_dst, weights_dst, sequence);
  exit_on_launch_error("doorbell_publish");
}

void doorbell_publish_res(const float* values, const int32_t* ids, const int32_t* slot_map,
                          int32_t map_length, int32_t n_values, int32_t n_ids, float* values_dst,
                          int32_t* ids_dst, unsigned* sequence, cudaStream_t stream) {
  launch(shape(1, 1024, stream), doorbell_publish_res_kernel, values, ids, slot_map, map_length, n_values,
         n_ids, values_dst, ids_dst, sequence);
  exit_on_launch_error("doorbell_publish_res");
}

void copy_from_mapped(float* dst, const float* src, int64_t n, cudaStream_t stream) {
  if (n <= 0) return;
  if (n % 4 != 0 || !aligned16(dst) || !aligned16(src))
    exit_on_bad_arguments("copy_from_mapped: n must be a multiple of 4 and both pointers 16-byte aligned");
  const int64_t count = n / 4;
  unsigned grid = blocks_for(count, 256);
  if (grid > 64) grid = 64;
  launch(shape(grid, 256, stream), copy_from_mapped_kernel, reinterpret_cast<float4*>(dst),
         reinterpret_cast<const float4*>(src), count);
  exit_on_launch_error("copy_from_mapped");
}

void copy_i32_from_mapped(int32_t* dst, const int32_t* src, int64_t n, cudaStream_t stream) {
  if (n <= 0) return;
  launch(shape(1, 128, stream), copy_i32_from_mapped_kernel, dst, src, n);
  exit_on_launch_error("copy_i32_from_mapped");
}

void copy_i32x3_from_mapped(int32_t* dst0, const int32_t* src0, int64_t n0, int32_t* dst1,
                            const int32_t* src1, int64_t n1, int32_t* dst2, const int32_t* src2, int64_t n2,
                            cudaStream_t stream) {
  const int64_t total = n0 + n1 + n2;
  if (total <= 0) return;
  launch(shape(blocks_for(total, 256), 256, stream), copy_i32x3_from_mapped_kernel, dst0, src0, n0, dst1,
         src1, n1, dst2, src2, n2);
  exit_on_launch_error("copy_i32x3_from_mapped");
}

void copy_i32_segs_from_mapped(const MappedSegs& segs, cudaStream_t stream) {
  if (segs.count < 1 || segs.count > 6)
    throw std::invalid_argument("copy_i32_segs_from_mapped: 1 to 6 segments");
  int64_t total = 0;
  for (int32_t s = 0; s < segs.count; ++s) total += segs.n[s];
  if (total <= 0) return;
  launch(shape(blocks_for(total, 256), 256, stream), copy_i32_segs_from_mapped_kernel, segs);
  exit_on_launch_error("copy_i32_segs_from_mapped");
}

void copy_rows_from_mapped(float* dst, const float* src, int64_t rows, int64_t width,
                           const int32_t* zero_list, const int32_t* zero_count, cudaStream_t stream) {
  if (rows <= 0) return;
  if (width % 4 != 0 || !aligned16(dst) || !aligned16(src))
    exit_on_bad_arguments(
        "copy_rows_from_mapped: width must be a multiple of 4 and both pointers 16-byte aligned");
  launch(shape(static_cast<unsigned>(rows), 128, stream), copy_rows_from_mapped_kernel,
         reinterpret_cast<float4*>(dst), reinterpret_cast<const float4*>(src), width / 4, zero_list,
         zero_count);
}

}  // namespace trevik::kernels
