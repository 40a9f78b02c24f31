// NVFP4 prompt experts: planning kernels and the 4-bit activation quantizers.
#include "prefill/lowp/moe_fp4.h"

#include <cuda_fp16.h>
#include <trevik/kernels/convert.h>
#include <trevik/kernels/launch.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/log.h"

namespace trevik::prefill::fp4 {

namespace {

using kernels::cvt_e2m1x2;
using kernels::cvt_e4m3x2;
using kernels::cvt_e4m3x2_to_f16x2;

[[noreturn]] void fail(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  platform::log_error("trevik", "%s", text);
  std::exit(1);
}

void check_launch(cudaError_t launched, const char* step) {
  const cudaError_t last = cudaGetLastError();
  const cudaError_t error = launched != cudaSuccess ? launched : last;
  if (error != cudaSuccess) fail("prefill fp4: %s: %s", step, cudaGetErrorString(error));
}

constexpr int kMaxExperts = 1024;

// ---- planning ----

__global__ void plan_blocks_kernel(const int* row_offsets, int experts, int* padded, int* blk_off, int* third,
                                   int tile_shift) {
  __shared__ int pad_sum[kMaxExperts + 1];
  __shared__ int blk_sum[kMaxExperts + 1];
  __shared__ int counts[kMaxExperts + 1];
  const int e = static_cast<int>(threadIdx.x);
  if (e < experts) counts[e] = row_offsets[e + 1] - row_offsets[e];
  __syncthreads();
  if (e == 0) {
    int p = 0, b = 0;
    for (int i = 0; i < experts; ++i) {
      pad_sum[i] = p;
      blk_sum[i] = b;
      p += (counts[i] + 63) / 64 * 64;
      b += (counts[i] + 127) / 128;
    }
    pad_sum[experts] = p;
    blk_sum[experts] = b;
  }
  __syncthreads();
  for (int i = e; i <= experts; i += static_cast<int>(blockDim.x)) {
    padded[i] = pad_sum[i];
    blk_off[i] = blk_sum[i];
    // 8-row groups of 2^tile_shift: the expert's first 64-row tile.
    if (third) third[i] = pad_sum[i] >> (3 + tile_shift);
  }
}

__global__ void rebase_kernel(const int* row_offsets, int experts, int* rebased) {
  for (int i = static_cast<int>(threadIdx.x); i <= experts; i += static_cast<int>(blockDim.x))
    rebased[i] = row_offsets[i] - row_offsets[0];
}

__global__ void plan_kernel(const int* rebased, int experts, int* padded) {
  if (threadIdx.x != 0) return;
  int p = 0;
  for (int i = 0; i < experts; ++i) {
    padded[i] = p;
    p += (rebased[i + 1] - rebased[i] + 63) / 64 * 64;
  }
  padded[experts] = p;
}

// ---- quantization ----

__device__ inline float e4m3_value(uint8_t b) {
  return __half2float(__ushort_as_half(static_cast<unsigned short>(cvt_e4m3x2_to_f16x2(b) & 0xffffu)));
}

__device__ inline float e2m1_value(unsigned code) {
  constexpr float mags[8] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};
  const float m = mags[code & 7u];
  return (code & 8u) ? -m : m;
}

__device__ inline float load_value(const float* p) { return *p; }
__device__ inline float load_value(const unsigned short* p) { return __half2float(__ushort_as_half(*p)); }

// Codes (8 bytes) and scale byte of 16 values under row scale `global`; `v` becomes what the
// codes leave over.
__device__ inline uint8_t quantize_group(float (&v)[16], float global, uint8_t (&codes)[8]) {
  float amax = 0.0f;
  for (int i = 0; i < 16; ++i) amax = fmaxf(amax, fabsf(v[i]));
  uint8_t scale = 0;
  float step = 0.0f;
  if (global > 0.0f) {
    scale = static_cast<uint8_t>(cvt_e4m3x2(0.0f, amax / 6.0f / global) & 0xffu);
    step = __fmul_rn(e4m3_value(scale), global);
  }
  for (int j = 0; j < 8; ++j) {
    uint8_t byte = 0;
    if (step > 0.0f) byte = cvt_e2m1x2(v[2 * j + 1] / step, v[2 * j] / step);
    codes[j] = byte;
    v[2 * j] = __fsub_rn(v[2 * j], __fmul_rn(e2m1_value(byte & 15u), step));
    v[2 * j + 1] = __fsub_rn(v[2 * j + 1], __fmul_rn(e2m1_value(byte >> 4), step));
  }
  return scale;
}

// One warp per row, eight rows per 256-thread block. RowLayout: token rows (no expert tables);
// otherwise expert-grouped rows into token tiles.
template <int N, bool RowLayout, bool TwoTerms, class T>
__device__ void quantize_rows(const T* source, const int* row_list, const int* row_offsets, const int* padded,
                              int experts, uint8_t* destination, float* row_scales, int columns, int64_t ld,
                              int64_t rows) {
  const int lane = static_cast<int>(threadIdx.x) & 31;
  const int64_t i = static_cast<int64_t>(blockIdx.x) * 8 + static_cast<int64_t>(threadIdx.x >> 5);
  if (i >= rows) return;
  const T* src = source + (row_list ? static_cast<int64_t>(row_list[i]) : i) * ld;
  int64_t r = i;  // destination row
  if constexpr (!RowLayout) {
    int lo = 0, hi = experts;  // the expert e with off[e] <= i < off[e + 1]
    while (hi - lo > 1) {
      const int mid = (lo + hi) / 2;
      if (row_offsets[mid] <= i) lo = mid; else hi = mid;
    }
    r = padded[lo] + (i - row_offsets[lo]);
  }
  const int groups = columns / 16;
  float amax = 0.0f;
  for (int g = lane; g < groups && g < N * 32; g += 32)
    for (int k = 0; k < 16; ++k) amax = fmaxf(amax, fabsf(load_value(src + g * 16 + k)));
  for (int o = 16; o > 0; o >>= 1) amax = fmaxf(amax, __shfl_xor_sync(0xffffffffu, amax, o));
  const float global = amax / 2688.0f;
  const int64_t P = positions(columns, TwoTerms);
  for (int g = lane; g < groups && g < N * 32; g += 32) {
    float v[16];
    for (int k = 0; k < 16; ++k) v[k] = load_value(src + g * 16 + k);
    for (int t = 0; t < (TwoTerms ? 2 : 1); ++t) {
      uint8_t codes[8];
      const uint8_t scale = quantize_group(v, global, codes);
      const int64_t q = TwoTerms ? 2 * g + t : g;  // group of positions
      uint8_t* values = destination + (RowLayout ? row_value_offset(r, q * 16, P) : tile_value_offset(r, q * 16, P));
      for (int j = 0; j < 8; ++j) values[j] = codes[j];
      destination[RowLayout ? row_scale_offset(rows, r, q, P) : tile_scale_offset(r, q, P)] = scale;
    }
  }
  if (lane == 0) row_scales[r] = global;
}

template <int N, bool RowLayout, bool TwoTerms, class T>
__global__ void quantize_kernel(const T* source, const int* row_list, const int* row_offsets, const int* padded,
                                int experts, uint8_t* destination, float* row_scales, int columns, int64_t ld,
                                int64_t rows) {
  quantize_rows<N, RowLayout, TwoTerms, T>(source, row_list, row_offsets, padded, experts, destination, row_scales,
                                           columns, ld, rows);
}

template <int N>
__global__ void quantize_f16_kernel(const uint16_t* source, const int* row_offsets, const int* padded, int experts,
                                    uint8_t* destination, float* row_scales, int columns, int64_t ld, int64_t rows) {
  // The two-term token-tile quantizer with fp16 sources: the same body.
  quantize_rows<N, false, true, unsigned short>(reinterpret_cast<const unsigned short*>(source), nullptr,
                                                  row_offsets, padded, experts, destination, row_scales, columns,
                                                  ld, rows);
}

using FloatKernel = void (*)(const float*, const int*, const int*, const int*, int, uint8_t*, float*, int, int64_t,
                             int64_t);
using HalfKernel = void (*)(const unsigned short*, const int*, const int*, const int*, int, uint8_t*, float*, int,
                            int64_t, int64_t);

struct Width {
  int64_t columns;
  bool two_terms;
  FloatKernel kernel;
};

FloatKernel token_kernel(int64_t columns, bool two_terms) {
  static const Width table[] = {
      {512, false, quantize_kernel<1, true, false, float>},  {640, false, quantize_kernel<2, true, false, float>},
      {2048, false, quantize_kernel<4, true, false, float>}, {2560, false, quantize_kernel<5, true, false, float>},
      {2048, true, quantize_kernel<4, true, true, float>},   {2304, true, quantize_kernel<5, true, true, float>},
      {2816, true, quantize_kernel<6, true, true, float>},
  };
  for (const Width& w : table)
    if (w.columns == columns && w.two_terms == two_terms) return w.kernel;
  return nullptr;
}

FloatKernel grouped_kernel(int64_t columns, bool two_terms) {
  static const Width table[] = {
      {512, false, quantize_kernel<1, false, false, float>},    {640, false, quantize_kernel<2, false, false, float>},
      {2048, false, quantize_kernel<4, false, false, float>},   {2560, false, quantize_kernel<5, false, false, float>},
      {5120, false, quantize_kernel<10, false, false, float>},  {17408, false, quantize_kernel<34, false, false, float>},
      {704, true, quantize_kernel<2, false, true, float>},      {1152, true, quantize_kernel<3, false, true, float>},
  };
  for (const Width& w : table)
    if (w.columns == columns && w.two_terms == two_terms) return w.kernel;
  return nullptr;
}

kernels::LaunchShape row_shape(int64_t rows, cudaStream_t stream) {
  kernels::LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>((rows + 7) / 8));
  shape.block = dim3(256);
  shape.stream = stream;
  return shape;
}

}  // namespace

void plan_blocks(const int* row_offsets, int experts, int* padded, int* blk_off, cudaStream_t stream, int* third) {
  if (experts < 1 || experts > kMaxExperts) fail("prefill fp4: %d experts to plan", experts);
  kernels::LaunchShape shape;
  shape.block = dim3(static_cast<unsigned>(plan_threads(experts)));
  shape.stream = stream;
  check_launch(kernels::launch(shape, plan_blocks_kernel, row_offsets, experts, padded, blk_off, third, 3),
               "plan blocks");
}

void quantize_tokens(const float* source, int64_t rows, int64_t columns, int64_t ld, uint8_t* destination,
                     float* row_scales, cudaStream_t stream, bool two_terms) {
  const FloatKernel kernel = token_kernel(columns, two_terms);
  if (!kernel) {
    if (two_terms) fail("prefill fp4: %lld token columns (two terms)", static_cast<long long>(columns));
    fail("prefill fp4: %lld columns", static_cast<long long>(columns));
  }
  if (rows <= 0) return;
  check_launch(kernels::launch(row_shape(rows, stream), kernel, source, nullptr, nullptr, nullptr, 0, destination,
                               row_scales, static_cast<int>(columns), ld, rows),
               "quantize tokens");
}

void quantize_tokens_f16(const uint16_t* source, int64_t rows, int64_t columns, int64_t ld, uint8_t* destination,
                         float* row_scales, cudaStream_t stream) {
  HalfKernel kernel = nullptr;
  if (columns == 2048) kernel = quantize_kernel<4, true, false, unsigned short>;
  if (columns == 2560) kernel = quantize_kernel<5, true, false, unsigned short>;
  if (!kernel) fail("prefill fp4: %lld FP16 token columns", static_cast<long long>(columns));
  if (rows <= 0) return;
  check_launch(kernels::launch(row_shape(rows, stream), kernel, reinterpret_cast<const unsigned short*>(source),
                               nullptr, nullptr, nullptr, 0, destination, row_scales, static_cast<int>(columns), ld,
                               rows),
               "quantize tokens f16");
}

void quantize(const float* source, const int* row_list, const int* row_offsets, const int* padded, int experts,
              uint8_t* destination, float* row_scales, int64_t columns, int64_t ld, int64_t rows, cudaStream_t stream,
              bool two_terms) {
  const FloatKernel kernel = grouped_kernel(columns, two_terms);
  if (!kernel) {
    if (two_terms) fail("prefill fp4: %lld columns (two terms)", static_cast<long long>(columns));
    fail("prefill fp4: %lld columns", static_cast<long long>(columns));
  }
  if (rows <= 0) return;
  check_launch(kernels::launch(row_shape(rows, stream), kernel, source, row_list, row_offsets, padded, experts,
                               destination, row_scales, static_cast<int>(columns), ld, rows),
               "quantize");
}

void quantize_f16(const uint16_t* source, const int* row_offsets, const int* padded, int experts, uint8_t* destination,
                  float* row_scales, int64_t columns, int64_t ld, int64_t rows, cudaStream_t stream) {
  void (*kernel)(const uint16_t*, const int*, const int*, int, uint8_t*, float*, int, int64_t, int64_t) = nullptr;
  if (columns == 512) kernel = quantize_f16_kernel<1>;
  if (columns == 1152) kernel = quantize_f16_kernel<3>;
  if (!kernel) fail("prefill fp4: %lld fp16 columns", static_cast<long long>(columns));
  if (rows <= 0) return;
  check_launch(kernels::launch(row_shape(rows, stream), kernel, source, row_offsets, padded, experts, destination,
                               row_scales, static_cast<int>(columns), ld, rows),
               "quantize_f16");
}

void plan_batch(const int* row_offsets, int experts, int* rebased, int* padded, cudaStream_t stream) {
  kernels::LaunchShape shape;
  shape.block = dim3(32);
  shape.stream = stream;
  check_launch(kernels::launch(shape, rebase_kernel, row_offsets, experts, rebased), "rebase");
  check_launch(kernels::launch(shape, plan_kernel, static_cast<const int*>(rebased), experts, padded), "plan");
}

cudaError_t preload() {
  cudaFuncAttributes attributes{};
  (void)cudaFuncGetAttributes(&attributes, rebase_kernel);
  return cudaGetLastError();
}

}  // namespace trevik::prefill::fp4
