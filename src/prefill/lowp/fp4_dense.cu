// Dense FP4 products and their activation quantizers.
#include "prefill/lowp/fp4_dense.h"

#include <cuda_bf16.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/shared_memory.h>

#include "kernels/quantize/quantize.h"
#include "prefill/lowp/fatal.h"
#include "prefill/lowp/fp4_coding.cuh"

namespace trevik::prefill::fp4_dense {

namespace {

using namespace lowp;

constexpr int kSmem = 89216;
constexpr int kRows = 256;   // activation rows per block
constexpr int kCols = 128;   // weight rows per block
constexpr int kStep = 32;    // columns per shared-memory stage


// One warp per row, 8 rows per block; rows past `rows` store nothing.
template <bool Rms, bool Given, class T, class U>
__global__ void quantize_kernel(const T* source, uint8_t* codes, uint8_t* scales, float* row_scales, int K, int64_t ld,
                                int64_t rows, const float* norm, float eps, U* normalised, const float* given) {
  const int lane = static_cast<int>(threadIdx.x) & 31;
  const int64_t t = static_cast<int64_t>(blockIdx.x) * 8 + static_cast<int64_t>(threadIdx.x >> 5);
  if (t >= rows) return;
  const T* src = source + t * ld;
  float inv = 1.0f;
  if constexpr (Rms) {
    float sum = 0.0f;
    for (int k = lane; k < K; k += 32) {
      const float x = load_value(src + k);
      sum = __fadd_rn(sum, __fmul_rn(x, x));
    }
    for (int o = 16; o > 0; o >>= 1) sum = __fadd_rn(sum, __shfl_xor_sync(0xffffffffu, sum, o));
    inv = 1.0f / sqrtf(__fadd_rn(sum / static_cast<float>(K), eps));
  }
  auto value = [&](int k) {
    const float x = load_value(src + k);
    if constexpr (Rms) return __fmul_rn(__fmul_rn(x, inv), norm[k]);
    return x;
  };
  float amax = 0.0f;
  if constexpr (Given) {
    amax = given[t];
  } else {
    for (int k = lane; k < K; k += 32) amax = fmaxf(amax, fabsf(value(k)));
    for (int o = 16; o > 0; o >>= 1) amax = fmaxf(amax, __shfl_xor_sync(0xffffffffu, amax, o));
  }
  const float global = amax / 2688.0f;
  for (int g = lane; g < K / 16; g += 32) {
    float v[16];
    for (int i = 0; i < 16; ++i) {
      v[i] = value(g * 16 + i);
      if constexpr (Rms)
        if (normalised) store_value(normalised + t * K + g * 16 + i, v[i]);
    }
    uint8_t c[8];
    const uint8_t s = quantize_group(v, global, c);
    for (int j = 0; j < 8; ++j) codes[t * (K / 2) + g * 8 + j] = c[j];
    scales[scale_offset(t, g, K)] = s;
  }
  if (lane == 0) row_scales[t] = global;
}

struct Params {
  const uint8_t* act;
  const uint8_t* act_scales;
  const uint8_t* weight;
  const uint8_t* up;
  const float* row_scales;
  const float* weight_scale;
  const float* up_scale;
  void* out;
  __nv_bfloat16* swiglu_out;
  int64_t ld;
  int64_t n;  // weight rows
  uint32_t T;
  uint32_t K;
  uint32_t row_tiles;
  float* row_max;
};

// A tile of 256 activation rows by 128 weight rows (SwiGLU: 64 gate and the 64 matching up
// rows), decoded 32 columns at a time into shared memory; threads 0-255 each keep 8 rows by
// 16 weight rows of sums, the rest help decode.
template <bool Swiglu, bool Add, bool Bf16>
__global__ void __launch_bounds__(384) kernel(const Params p) {
  float* a_s = kernels::dynamic_smem<float>();  // [kRows][kStep + 1]
  float* w_s = a_s + kRows * (kStep + 1);         // [kCols][kStep + 1]
  const int tid = static_cast<int>(threadIdx.x);
  const int64_t row0 = static_cast<int64_t>(blockIdx.x) * kRows;
  const int64_t K = p.K, T = p.T;
  auto weight_row = [&](int l, const uint8_t*& plane, int64_t& r) {
    if constexpr (Swiglu) {
      plane = l < 64 ? p.weight : p.up;
      r = static_cast<int64_t>(blockIdx.y) * 64 + (l % 64);
    } else {
      plane = p.weight;
      r = static_cast<int64_t>(blockIdx.y) * kCols + l;
    }
  };
  const int rg = tid / 8, cg = tid % 8;  // rows rg*8.., weight rows below
  int cols[16];
  for (int j = 0; j < 16; ++j) cols[j] = Swiglu ? (j < 8 ? cg * 8 + j : 64 + cg * 8 + j - 8) : cg * 16 + j;
  float acc[8][16] = {};
  for (int64_t k0 = 0; k0 < K; k0 += kStep) {
    for (int idx = tid; idx < (kRows + kCols) * (kStep / 16); idx += 384) {
      const int line = idx / (kStep / 16), g = idx % (kStep / 16);
      const int64_t group = k0 / 16 + g;
      float* dst;
      const uint8_t* codes;
      float scale = 0.0f;
      if (line < kRows) {
        const int64_t t = row0 + line;
        dst = a_s + line * (kStep + 1) + g * 16;
        if (t >= T) {
          for (int i = 0; i < 16; ++i) dst[i] = 0.0f;
          continue;
        }
        codes = p.act + t * (K / 2) + group * 8;
        scale = e4m3_value(p.act_scales[scale_offset(t, group, K)]);
      } else {
        const uint8_t* plane;
        int64_t r;
        weight_row(line - kRows, plane, r);
        dst = w_s + (line - kRows) * (kStep + 1) + g * 16;
        codes = plane + r * (K / 2) + group * 8;
        scale = e4m3_value(plane[p.n * (K / 2) + kernels::nvfp4p::scale_index(r, group, K)]);
      }
      for (int i = 0; i < 8; ++i) {
        dst[2 * i] = e2m1_value(codes[i] & 15u) * scale;
        dst[2 * i + 1] = e2m1_value(codes[i] >> 4) * scale;
      }
    }
    __syncthreads();
    if (tid < 256)
      for (int kk = 0; kk < kStep; ++kk) {
        float av[8], wv[16];
        for (int i = 0; i < 8; ++i) av[i] = a_s[(rg * 8 + i) * (kStep + 1) + kk];
        for (int j = 0; j < 16; ++j) wv[j] = w_s[cols[j] * (kStep + 1) + kk];
        for (int i = 0; i < 8; ++i)
          for (int j = 0; j < 16; ++j) acc[i][j] += av[i] * wv[j];
      }
    __syncthreads();
  }
  if (tid >= 256) return;
  for (int i = 0; i < 8; ++i) {
    const int64_t t = row0 + rg * 8 + i;
    if (t >= T) break;
    const float rs = p.row_scales[t];
    if constexpr (Swiglu) {
      float m = 0.0f;
      for (int j = 0; j < 8; ++j) {
        const float g = acc[i][j] * rs * *p.weight_scale, u = acc[i][8 + j] * rs * *p.up_scale;
        const __nv_bfloat16 v = __float2bfloat16_rn((g / (1.0f + expf(-g))) * u);
        p.swiglu_out[t * p.ld + static_cast<int64_t>(blockIdx.y) * 64 + cg * 8 + j] = v;
        m = fmaxf(m, fabsf(__bfloat162float(v)));
      }
      if (p.row_max) atomicMax(reinterpret_cast<unsigned*>(p.row_max + t), __float_as_uint(m));
    } else {
      for (int j = 0; j < 16; ++j) {
        const float v = acc[i][j] * rs * *p.weight_scale;
        const int64_t at = t * p.ld + static_cast<int64_t>(blockIdx.y) * kCols + cg * 16 + j;
        if constexpr (Bf16) {
          __nv_bfloat16* o = static_cast<__nv_bfloat16*>(p.out) + at;
          *o = __float2bfloat16_rn(Add ? __bfloat162float(*o) + v : v);
        } else {
          float* o = static_cast<float*>(p.out) + at;
          *o = Add ? *o + v : v;
        }
      }
    }
  }
}

using Kernel = void (*)(const Params);
struct Instance {
  Kernel kernel;
  bool raised[64];
};
Instance swiglu_k{kernel<true, false, false>, {}};
Instance add_bf16_k{kernel<false, true, true>, {}};
Instance bf16_k{kernel<false, false, true>, {}};
Instance add_f32_k{kernel<false, true, false>, {}};
Instance f32_k{kernel<false, false, false>, {}};

bool aligned(const void* p, uintptr_t n) { return reinterpret_cast<uintptr_t>(p) % n == 0; }

void check(cudaError_t error, const char* step) {
  if (error != cudaSuccess) fatal("fp4 dense: %s: %s", step, cudaGetErrorString(error));
}

void run(Instance& in, Params p, int64_t N, bool wide_cols, cudaStream_t stream) {
  raise_smem_once(reinterpret_cast<const void*>(in.kernel), in.raised, kSmem, "fp4 dense");
  kernels::LaunchShape shape;
  shape.grid = dim3(p.row_tiles, static_cast<unsigned>(wide_cols ? N / 64 : N / 128));
  shape.block = dim3(384);
  shape.smem = kSmem;
  shape.stream = stream;
  const cudaError_t launched = kernels::launch(shape, in.kernel, p);
  const cudaError_t last = cudaGetLastError();
  check(launched != cudaSuccess ? launched : last, "product");
}

Params make(const uint8_t* weight, const float* scale, int64_t N, int64_t K, const uint8_t* act,
             const float* row_scales, int64_t T, void* out, int64_t ld) {
  Params p{};
  p.act = act;
  p.act_scales = act + T * (K / 2);
  p.weight = weight;
  p.weight_scale = scale;
  p.row_scales = row_scales;
  p.out = out;
  p.ld = ld;
  p.n = N;
  p.T = static_cast<uint32_t>(T);
  p.K = static_cast<uint32_t>(K);
  p.row_tiles = static_cast<uint32_t>((T + 255) / 256);
  return p;
}

void check_args(const char* op, int64_t N, int64_t K, int64_t T, int64_t ld, bool ok) {
  if (N <= 0 || N % 128 != 0 || K <= 0 || K % 256 != 0 || T <= 0 || ld < N || !ok)
    fatal("fp4 dense: %s: rows %lld K %lld tokens %lld ld %lld", op, static_cast<long long>(N),
          static_cast<long long>(K), static_cast<long long>(T), static_cast<long long>(ld));
}

template <bool Rms, bool Given, class T, class U>
void quantize_launch(const char* step, const T* source, int64_t rows, int64_t K, int64_t ld, uint8_t* destination,
                     float* row_scales, const float* norm, float eps, U* normalised, const float* given,
                     cudaStream_t stream) {
  kernels::LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>((rows + 255) / 256 * 32));
  shape.block = dim3(256);
  shape.stream = stream;
  const cudaError_t launched =
      kernels::launch(shape, quantize_kernel<Rms, Given, T, U>, source, destination, destination + rows * (K / 2),
                      row_scales, static_cast<int>(K), ld, rows, norm, eps, normalised, given);
  const cudaError_t last = cudaGetLastError();
  check(launched != cudaSuccess ? launched : last, step);
}

}  // namespace

void product(const uint8_t* weight, const float* matrix_scale, int64_t N, int64_t K, const uint8_t* act,
             const float* row_scales, int64_t T, float* out, int64_t ld, bool add, cudaStream_t stream) {
  check_args("product", N, K, T, ld, ld % 2 == 0 && aligned(weight, 16) && aligned(act, 16) && aligned(out, 8));
  run(add ? add_f32_k : f32_k, make(weight, matrix_scale, N, K, act, row_scales, T, out, ld), N, false, stream);
}

void product_bf16(const uint8_t* weight, const float* matrix_scale, int64_t N, int64_t K, const uint8_t* act,
                  const float* row_scales, int64_t T, __nv_bfloat16* out, int64_t ld, cudaStream_t stream) {
  check_args("product_bf16", N, K, T, ld,
             ld % 8 == 0 && aligned(weight, 16) && aligned(act, 16) && aligned(row_scales, 16) && aligned(out, 16));
  run(bf16_k, make(weight, matrix_scale, N, K, act, row_scales, T, out, ld), N, false, stream);
}

void product_add_bf16(const uint8_t* weight, const float* matrix_scale, int64_t N, int64_t K, const uint8_t* act,
                      const float* row_scales, int64_t T, __nv_bfloat16* out, int64_t ld, cudaStream_t stream) {
  check_args("product_add_bf16", N, K, T, ld,
             ld % 8 == 0 && aligned(weight, 16) && aligned(act, 16) && aligned(row_scales, 16) && aligned(out, 16));
  run(add_bf16_k, make(weight, matrix_scale, N, K, act, row_scales, T, out, ld), N, false, stream);
}

void swiglu(const uint8_t* gate, const uint8_t* up, const float* gate_scale, const float* up_scale, int64_t N,
            int64_t K, const uint8_t* act, const float* row_scales, int64_t T, __nv_bfloat16* out, int64_t ld,
            cudaStream_t stream, float* row_max) {
  check_args("swiglu", N, K, T, ld,
             ld % 8 == 0 && aligned(gate, 16) && aligned(up, 16) && aligned(act, 16) && aligned(row_scales, 16) &&
                 aligned(out, 16));
  Params p = make(gate, gate_scale, N, K, act, row_scales, T, nullptr, ld);
  p.up = up;
  p.up_scale = up_scale;
  p.swiglu_out = out;
  p.row_max = row_max;
  if (row_max) check(cudaMemsetAsync(row_max, 0, static_cast<size_t>(T) * sizeof(float), stream), "swiglu amax");
  run(swiglu_k, p, N, true, stream);
}

void quantize(const float* source, int64_t rows, int64_t K, int64_t ld, uint8_t* destination, float* row_scales,
              cudaStream_t stream) {
  if (rows <= 0) return;
  if (K % 256 != 0 || K <= 0 || ld % 4 != 0 || !aligned(source, 16) || !aligned(destination, 16))
    fatal("fp4 dense: quantize %lld columns, ld %lld", static_cast<long long>(K), static_cast<long long>(ld));
  quantize_launch<false, false, float, float>("quantize", source, rows, K, ld, destination, row_scales, nullptr, 0.0f,
                                              nullptr, nullptr, stream);
}

void quantize_amax(const __nv_bfloat16* source, const float* row_max, int64_t rows, int64_t K, int64_t ld,
                   uint8_t* destination, float* row_scales, cudaStream_t stream) {
  if (rows <= 0) return;
  if (K % 256 != 0 || K <= 0 || ld % 4 != 0 || !aligned(source, 16) || !aligned(destination, 16))
    fatal("fp4 dense: quantize %lld columns, ld %lld", static_cast<long long>(K), static_cast<long long>(ld));
  quantize_launch<false, true, __nv_bfloat16, float>("quantize_amax", source, rows, K, ld, destination, row_scales,
                                                     nullptr, 0.0f, nullptr, row_max, stream);
}

void rms_norm_quantize(const __nv_bfloat16* source, const float* weight, float eps, int64_t rows, int64_t K,
                       uint8_t* destination, float* row_scales, __nv_bfloat16* normalised, cudaStream_t stream) {
  if (rows <= 0) return;
  if (K % 256 != 0 || K <= 0 || !aligned(source, 16) || !aligned(destination, 16) ||
      (normalised && !aligned(normalised, 16)))
    fatal("fp4 dense: rms_norm_quantize %lld columns", static_cast<long long>(K));
  quantize_launch<true, false, __nv_bfloat16, __nv_bfloat16>("rms_norm_quantize", source, rows, K, K, destination,
                                                             row_scales, weight, eps, normalised, nullptr, stream);
}

void rms_norm_quantize(const float* source, const float* weight, float eps, int64_t rows, int64_t K,
                       uint8_t* destination, float* row_scales, float* normalised, cudaStream_t stream) {
  if (rows <= 0) return;
  if (K % 256 != 0 || K <= 0 || !aligned(source, 16) || !aligned(destination, 16))
    fatal("fp4 dense: rms_norm_quantize %lld columns", static_cast<long long>(K));
  quantize_launch<true, false, float, float>("rms_norm_quantize", source, rows, K, K, destination, row_scales, weight,
                                             eps, normalised, nullptr, stream);
}

}  // namespace trevik::prefill::fp4_dense
