// FP8 prompt products and their E4M3 row quantizers.
#include "prefill/lowp/fp8_gemm.h"

#include <cuda_bf16.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/shared_memory.h>

#include "prefill/lowp/fatal.h"
#include "prefill/lowp/fp4_coding.cuh"

namespace trevik::prefill::fp8 {

namespace {

using namespace lowp;

constexpr int kSmem = 98864;
constexpr int kRows = 128;   // activation rows per block
constexpr int kCols = 256;   // weight rows per block
constexpr int kStep = 32;    // columns per shared-memory stage


// One block of 256 threads per row. Sums and maxima go through a fixed tree, so results do not
// depend on timing.
template <bool Rms, class T>
__global__ void quantize_kernel(const T* source, int K, int64_t ld, uint8_t* codes, float* row_scales,
                                const float* norm, float eps, T* normalised) {
  __shared__ float red[256];
  const int tid = static_cast<int>(threadIdx.x);
  const int64_t t = blockIdx.x;
  const T* src = source + t * ld;
  float inv = 1.0f;
  if constexpr (Rms) {
    float s = 0.0f;
    for (int k = tid; k < K; k += 256) {
      const float x = load_value(src + k);
      s = __fadd_rn(s, __fmul_rn(x, x));
    }
    red[tid] = s;
    __syncthreads();
    for (int stride = 128; stride > 0; stride >>= 1) {
      if (tid < stride) red[tid] = __fadd_rn(red[tid], red[tid + stride]);
      __syncthreads();
    }
    inv = 1.0f / sqrtf(__fadd_rn(red[0] / static_cast<float>(K), eps));
    __syncthreads();
  }
  auto value = [&](int k) {
    const float x = load_value(src + k);
    if constexpr (Rms) return __fmul_rn(__fmul_rn(x, inv), norm[k]);
    return x;
  };
  float m = 0.0f;
  for (int k = tid; k < K; k += 256) {
    const float y = value(k);
    if constexpr (Rms)
      if (normalised) store_value(normalised + t * K + k, y);
    m = fmaxf(m, fabsf(y));
  }
  red[tid] = m;
  __syncthreads();
  for (int stride = 128; stride > 0; stride >>= 1) {
    if (tid < stride) red[tid] = fmaxf(red[tid], red[tid + stride]);
    __syncthreads();
  }
  const float scale = red[0] / 448.0f;
  for (int k = tid; k < K; k += 256)
    codes[t * K + k] = scale > 0.0f ? static_cast<uint8_t>(cvt_e4m3x2(0.0f, value(k) / scale) & 0xffu) : 0;
  if (tid == 0) row_scales[t] = scale;
}

struct SegmentArgs {
  const uint8_t* weights;
  const float* weight_scale;
  void* output;
  int64_t ld;
  int32_t rows;
  int32_t first_block;
};

struct Args {
  const uint8_t* act;
  SegmentArgs seg[3];
  const float* row_scales;
  int32_t count;
  int32_t T;
  int32_t row_tiles;
  int32_t k_tiles;
  int32_t mode;
  int32_t K;
};

// 128 activation rows by 256 weight rows of one segment, decoded 32 columns at a time into
// shared memory; threads 0-255 keep 8 rows by 16 weight rows of sums, the rest help decode.
template <bool Bf16>
__global__ void __launch_bounds__(288) gemm_kernel(const Args p) {
  float* a_s = kernels::dynamic_smem<float>();  // [kRows][kStep + 1]
  float* w_s = a_s + kRows * (kStep + 1);         // [kCols][kStep + 1]
  const int tid = static_cast<int>(threadIdx.x);
  int s = 0;
  while (s + 1 < p.count && p.seg[s + 1].first_block <= static_cast<int>(blockIdx.y)) ++s;
  const SegmentArgs& seg = p.seg[s];
  const int64_t w0 = static_cast<int64_t>(blockIdx.y - seg.first_block) * kCols;
  const int64_t row0 = static_cast<int64_t>(blockIdx.x) * kRows;
  const int64_t K = p.K;
  const int rg = tid / 16, cg = tid % 16;
  float acc[8][16] = {};
  for (int64_t k0 = 0; k0 < K; k0 += kStep) {
    for (int idx = tid; idx < (kRows + kCols) * kStep; idx += 288) {
      const int line = idx / kStep, c = idx % kStep;
      float v = 0.0f;
      if (line < kRows) {
        const int64_t t = row0 + line;
        if (t < p.T) v = e4m3_value(p.act[t * K + k0 + c]);
        a_s[line * (kStep + 1) + c] = v;
      } else {
        const int64_t r = w0 + line - kRows;
        if (r < seg.rows) v = e4m3_value(seg.weights[r * K + k0 + c]);
        w_s[(line - kRows) * (kStep + 1) + c] = v;
      }
    }
    __syncthreads();
    if (tid < 256)
      for (int kk = 0; kk < kStep; ++kk) {
        float av[8], wv[16];
        for (int i = 0; i < 8; ++i) av[i] = a_s[(rg * 8 + i) * (kStep + 1) + kk];
        for (int j = 0; j < 16; ++j) wv[j] = w_s[(cg * 16 + j) * (kStep + 1) + kk];
        for (int i = 0; i < 8; ++i)
          for (int j = 0; j < 16; ++j) acc[i][j] += av[i] * wv[j];
      }
    __syncthreads();
  }
  if (tid >= 256) return;
  const float ws = *seg.weight_scale;
  for (int i = 0; i < 8; ++i) {
    const int64_t t = row0 + rg * 8 + i;
    if (t >= p.T) break;
    const float rs = p.row_scales[t];
    for (int j = 0; j < 16; ++j) {
      const int64_t r = w0 + cg * 16 + j;
      if (r >= seg.rows) break;
      const float v = acc[i][j] * rs * ws;
      if constexpr (Bf16) {
        __nv_bfloat16* o = static_cast<__nv_bfloat16*>(seg.output) + t * seg.ld + r;
        *o = __float2bfloat16_rn(p.mode == 3 ? __bfloat162float(*o) + v : v);
      } else {
        static_cast<float*>(seg.output)[t * seg.ld + r] = v;
      }
    }
  }
}

bool raised[64];  // per device: both instances opted in

bool aligned(const void* p, uintptr_t n) { return reinterpret_cast<uintptr_t>(p) % n == 0; }

template <bool Rms, class T>
void quantize_launch(const T* source, int64_t rows, int64_t K, int64_t ld, uint8_t* destination, const float* norm,
                     float eps, T* normalised, cudaStream_t stream) {
  kernels::LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>(rows));
  shape.block = dim3(256);
  shape.stream = stream;
  float* scales = reinterpret_cast<float*>(destination + (rows * K + 15) / 16 * 16);
  const cudaError_t launched = kernels::launch(shape, quantize_kernel<Rms, T>, source, static_cast<int>(K), ld,
                                               destination, scales, norm, eps, normalised);
  const cudaError_t last = cudaGetLastError();
  const cudaError_t error = launched != cudaSuccess ? launched : last;
  if (error != cudaSuccess) fatal("prefill fp8: quantize: %s", cudaGetErrorString(error));
}

}  // namespace

void first_blocks(const Segment* segments, int count, int32_t* first) {
  first[0] = 0;
  for (int i = 0; i < count; ++i) first[i + 1] = first[i] + static_cast<int32_t>((segments[i].rows + 255) / 256);
}

void gemm(const Segment* segments, int count, int64_t K, const uint8_t* act, int64_t T, int mode, cudaStream_t stream) {
  if (T <= 0 || count < 1) return;
  if (count > 3 || K % 64 != 0 || K <= 0)
    fatal("prefill fp8: %d segments of %lld columns", count, static_cast<long long>(K));
  if (mode != 0 && mode != 2 && mode != 3) fatal("prefill fp8: output mode %d", mode);
  const bool bf16 = mode != 0;
  int device = 0;
  cudaError_t error = cudaGetDevice(&device);
  if (error != cudaSuccess) fatal("prefill fp8: gemm: %s", cudaGetErrorString(error));
  if (device < 0 || device > 63) fatal("prefill fp8: device %d out of range", device);
  if (!raised[device]) {
    if (cudaFuncSetAttribute(gemm_kernel<false>, cudaFuncAttributeMaxDynamicSharedMemorySize, kSmem) != cudaSuccess ||
        cudaFuncSetAttribute(gemm_kernel<true>, cudaFuncAttributeMaxDynamicSharedMemorySize, kSmem) != cudaSuccess)
      fatal("prefill fp8: shared-memory opt-in failed");
    raised[device] = true;
  }
  Args p{};
  p.act = act;
  p.row_scales = reinterpret_cast<const float*>(act + (T * K + 15) / 16 * 16);
  p.count = count;
  p.T = static_cast<int32_t>(T);
  p.row_tiles = static_cast<int32_t>((T + 127) / 128);
  p.k_tiles = static_cast<int32_t>((K + 127) / 128);
  p.mode = mode;
  p.K = static_cast<int32_t>(K);
  int32_t first[4];
  first_blocks(segments, count, first);
  for (int i = 0; i < count; ++i) {
    const Segment& s = segments[i];
    const bool ok = s.rows > 0 && s.rows % 128 == 0 && aligned(s.weights, 16) && aligned(s.output, bf16 ? 16 : 8) &&
                    s.ld >= s.rows && s.ld % (bf16 ? 8 : 2) == 0;
    if (!ok)
      fatal("prefill fp8: segment %d: [%lld x %lld] matrix, ld %lld", i, static_cast<long long>(s.rows),
            static_cast<long long>(K), static_cast<long long>(s.ld));
    p.seg[i] = SegmentArgs{s.weights, s.weight_scale, s.output, s.ld, static_cast<int32_t>(s.rows), first[i]};
  }
  kernels::LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>(p.row_tiles), static_cast<unsigned>(first[count]));
  shape.block = dim3(288);
  shape.smem = kSmem;
  shape.stream = stream;
  const cudaError_t launched =
      bf16 ? kernels::launch(shape, gemm_kernel<true>, p) : kernels::launch(shape, gemm_kernel<false>, p);
  const cudaError_t last = cudaGetLastError();
  error = launched != cudaSuccess ? launched : last;
  if (error != cudaSuccess) fatal("prefill fp8: gemm: %s", cudaGetErrorString(error));
}

void gemm_one(const uint8_t* weights, int64_t rows, int64_t K, const float* weight_scale, const uint8_t* act, int64_t T,
              void* output, int64_t ld, int mode, cudaStream_t stream) {
  const Segment s{weights, rows, weight_scale, output, ld};
  gemm(&s, 1, K, act, T, mode, stream);
}

void quantize(const float* source, int64_t T, int64_t K, int64_t ld, uint8_t* destination, cudaStream_t stream) {
  if (T <= 0) return;
  if (K % 64 != 0 || K <= 0 || ld % 4 != 0)
    fatal("prefill fp8: rows of %lld values (ld %lld)", static_cast<long long>(K), static_cast<long long>(ld));
  quantize_launch<false, float>(source, T, K, ld, destination, nullptr, 0.0f, nullptr, stream);
}

void quantize_norm(const __nv_bfloat16* source, const float* weight, float eps, int64_t T, int64_t K,
                   uint8_t* destination, __nv_bfloat16* normalised, cudaStream_t stream) {
  if (T <= 0) return;
  if (K % 64 != 0 || K <= 0) fatal("prefill fp8: rows of %lld values (norm)", static_cast<long long>(K));
  quantize_launch<true, __nv_bfloat16>(source, T, K, K, destination, weight, eps, normalised, stream);
}

void quantize_norm(const float* source, const float* weight, float eps, int64_t T, int64_t K, uint8_t* destination,
                   float* normalised, cudaStream_t stream) {
  if (T <= 0) return;
  if (K % 64 != 0 || K <= 0) fatal("prefill fp8: rows of %lld values (norm)", static_cast<long long>(K));
  quantize_launch<true, float>(source, T, K, K, destination, weight, eps, normalised, stream);
}

}  // namespace trevik::prefill::fp8
