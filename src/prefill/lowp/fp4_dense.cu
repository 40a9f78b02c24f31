// Dense FP4 products and their activation quantizers.
#include "prefill/lowp/fp4_dense.h"

#include <cuda_bf16.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/mbarrier.h>
#include <trevik/kernels/mma.h>
#include <trevik/kernels/shared_memory.h>
#include <trevik/kernels/sync.h>
#include <trevik/kernels/tensor_map.h>
#include <trevik/kernels/tma.h>

#include <mutex>

#include "kernels/quantize/quantize.h"
#include "prefill/lowp/fatal.h"
#include "prefill/lowp/tma_ring.cuh"
#include "prefill/lowp/fp4_coding.cuh"
#include "prefill/lowp/fp4_mma.cuh"

namespace trevik::prefill::fp4_dense {

namespace {

using namespace lowp;

constexpr int kSmem = 89216;
constexpr int kRows = 256;   // activation rows per block
constexpr int kCols = 128;   // weight rows per block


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

// The product kernels' argument record: tensor maps first (64-byte aligned), then pointers and sizes.
struct Params {
  CUtensorMap act_codes;
  CUtensorMap act_scales;
  CUtensorMap weight_codes;
  CUtensorMap up_codes;
  CUtensorMap weight_scales;
  CUtensorMap up_scales;
  CUtensorMap out_rows;
  const float* row_scales;
  const float* weight_scale;
  const float* up_scale;
  void* out;
  __nv_bfloat16* swiglu_out;
  int64_t ld;
  uint32_t T;
  uint32_t K;
  uint32_t row_tiles;
  float* row_max;
};

constexpr int kK = 128;                        // columns per stage
constexpr int kCodeBytes = kRows * kK / 2;     // activation codes: 256 rows x 64 bytes
constexpr int kUnitBytes = 4096;               // one 256-row, 256-column unit of activation scales
constexpr int kWeightCodes = kCols * kK / 2;   // 128 weight rows x 64 bytes (SwiGLU: two of 64)
constexpr int kWeightScales = 1024;            // two 512-byte scale tiles (128 rows x 64 columns each)
constexpr int kStageBytes = kCodeBytes + kUnitBytes + kWeightCodes + 2 * kWeightScales;
constexpr int kStages = 2;
constexpr int kRing = 65536;                   // the ring, and afterwards the bf16 output tile
static_assert(kStages * kStageBytes <= kRing, "ring");
constexpr int kOutBox = 64;                    // bf16 output columns per stored box

__device__ __forceinline__ unsigned codes4(uint8_t* tile, int row, int q, int t) {
  const uint8_t* c = swizzled<3>(tile, row * (kK / 2) + q * 8 + 2 * t);
  return spread_nibbles(static_cast<unsigned>(c[0]) | (static_cast<unsigned>(c[1]) << 8));
}

// A tile of 256 activation rows by 128 weight rows (SwiGLU: 64 gate rows and the 64 matching up
// rows). Warp 8 loads each 128-column step through the maps into a two-stage ring; warps 0-7
// each multiply 32 rows by the 128 weight rows with block-scaled integer products, one 16-value
// group at a time (fp4_mma.cuh). f32 rows are written by the threads; bf16 rows are staged
// swizzled and stored, or added, through the output map.
template <bool Swiglu, bool Add, bool Bf16>
__global__ void __launch_bounds__(384) kernel(const __grid_constant__ Params p) {
  uint8_t* smem = smem_at_128();
  uint64_t* full = reinterpret_cast<uint64_t*>(smem + kRing);
  uint64_t* empty = full + kStages;
  const int tid = static_cast<int>(threadIdx.x), warp = tid >> 5, lane = tid & 31;
  const int row0 = static_cast<int>(blockIdx.x) * kRows;
  const int w0 = static_cast<int>(blockIdx.y) * (Swiglu ? 64 : kCols);  // first weight row
  const int steps = static_cast<int>(p.K) / kK;
  init_ring(full, empty, kStages, 8);
  if (warp >= 8) {
    if (tid == 8 * 32)
      for (int k = 0; k < steps; ++k) {
        const int st = k % kStages;
        if (k >= kStages) kernels::mbarrier_wait_parity(&empty[st], static_cast<unsigned>((k / kStages - 1) & 1));
        uint8_t* at = smem + st * kStageBytes;
        uint8_t* us = at + kCodeBytes;
        uint8_t* wc = us + kUnitBytes;
        uint8_t* ws = wc + kWeightCodes;
        const int scale_line = ((w0 / 128) * (static_cast<int>(p.K) / 64) + 2 * k) * 32;
        kernels::mbarrier_arrive_expect_tx(&full[st], kStageBytes - (Swiglu ? 0 : kWeightScales));
        kernels::tma_load_2d(at, &p.act_codes, k * (kK / 2), row0, &full[st]);
        kernels::tma_load_2d(us, &p.act_scales, 0,
                             (static_cast<int>(blockIdx.x) * (static_cast<int>(p.K) / 256) + k / 2) * 16, &full[st]);
        kernels::tma_load_2d(wc, &p.weight_codes, k * (kK / 2), w0, &full[st]);
        kernels::tma_load_2d(ws, &p.weight_scales, 0, scale_line, &full[st]);
        if constexpr (Swiglu) {
          kernels::tma_load_2d(wc + kWeightCodes / 2, &p.up_codes, k * (kK / 2), w0, &full[st]);
          kernels::tma_load_2d(ws + kWeightScales, &p.up_scales, 0, scale_line, &full[st]);
        }
      }
    return;
  }
  const int g = lane >> 2, t = lane & 3;
  const int wr = warp * 32;
  float acc[2][16][4] = {};
  for (int k = 0; k < steps; ++k) {
    const int st = k % kStages;
    kernels::mbarrier_wait_parity(&full[st], static_cast<unsigned>((k / kStages) & 1));
    uint8_t* at = smem + st * kStageBytes;
    const uint8_t* us = at + kCodeBytes;
    uint8_t* wc = at + kCodeBytes + kUnitBytes;
    const uint8_t* ws = wc + kWeightCodes;
    for (int q = 0; q < kK / 16; ++q) {
      const int unit_group = (k % 2) * 8 + q;
      unsigned af[2][2];
      float sa[2][2];
      for (int m = 0; m < 2; ++m)
        for (int h = 0; h < 2; ++h) {
          const int r = wr + 16 * m + g + 8 * h;
          af[m][h] = e2m1x4_to_s8x4(codes4(at, r, q, t));
          sa[m][h] = e4m3_value(us[r * 16 + unit_group]);
        }
      for (int n = 0; n < 16; ++n) {
        // Weight row of this fragment within the staged codes, its plane and its global row.
        const int local = Swiglu ? (n % 8) * 8 : n * 8;
        uint8_t* codes = Swiglu && n >= 8 ? wc + kWeightCodes / 2 : wc;
        const uint8_t* scales = Swiglu && n >= 8 ? ws + kWeightScales : ws;
        auto scale_of = [&](int lr) {
          const int R = w0 + lr;
          return e4m3_value(scales[(q / 4) * 512 + (R % 32) * 16 + ((R / 32) % 4) * 4 + q % 4]);
        };
        const unsigned bf[1] = {e2m1x4_to_s8x4(codes4(codes, local + g, q, t))};
        const float sw0 = scale_of(local + 2 * t), sw1 = scale_of(local + 2 * t + 1);
        for (int m = 0; m < 2; ++m) {
          const unsigned a2[2] = {af[m][0], af[m][1]};
          const int zero[4] = {0, 0, 0, 0};
          int d[4];
          kernels::mma_m16n8k16_s8s8_s32(d, a2, bf, zero);
          acc[m][n][0] = __fmaf_rn(static_cast<float>(d[0]), sa[m][0] * sw0, acc[m][n][0]);
          acc[m][n][1] = __fmaf_rn(static_cast<float>(d[1]), sa[m][0] * sw1, acc[m][n][1]);
          acc[m][n][2] = __fmaf_rn(static_cast<float>(d[2]), sa[m][1] * sw0, acc[m][n][2]);
          acc[m][n][3] = __fmaf_rn(static_cast<float>(d[3]), sa[m][1] * sw1, acc[m][n][3]);
        }
      }
    }
    __syncwarp();
    if (lane == 0) kernels::mbarrier_arrive(&empty[st]);
  }
  const float wsc = *p.weight_scale * 0.25f;  // the products summed doubled codes
  if constexpr (!Bf16 && !Swiglu) {
TREVIK_LOWP_UNROLL
    for (int m = 0; m < 2; ++m)
TREVIK_LOWP_UNROLL
      for (int h = 0; h < 2; ++h) {
        const int64_t row = row0 + wr + 16 * m + g + 8 * h;
        const bool live = row < p.T;
        const float rs = live ? p.row_scales[row] : 0.0f;
TREVIK_LOWP_UNROLL
        for (int n = 0; n < 16; ++n)
TREVIK_LOWP_UNROLL
          for (int c = 0; c < 2; ++c) {
            const float v = acc[m][n][2 * h + c] * rs * wsc;
            float* o = static_cast<float*>(p.out) + row * p.ld + w0 + 8 * n + 2 * t + c;
            if (live) *o = Add ? *o + v : v;
          }
      }
  } else {
    // Every stage has been consumed: the ring takes the bf16 tile as 64-column boxes of 256 rows.
    kernels::named_barrier_sync(1, 256);
    const float usc = Swiglu ? *p.up_scale * 0.25f : 0.0f;
TREVIK_LOWP_UNROLL
    for (int m = 0; m < 2; ++m)
TREVIK_LOWP_UNROLL
      for (int h = 0; h < 2; ++h) {
        const int lr = wr + 16 * m + g + 8 * h;
        const int64_t row = row0 + lr;
        const float rs = row < p.T ? p.row_scales[row] : 0.0f;
        float row_max = 0.0f;
TREVIK_LOWP_UNROLL
        for (int n = 0; n < (Swiglu ? 8 : 16); ++n) {
          float v[2];
TREVIK_LOWP_UNROLL
          for (int c = 0; c < 2; ++c) {
            v[c] = acc[m][n][2 * h + c] * rs * wsc;
            if constexpr (Swiglu) {
              const float u = acc[m][n + 8][2 * h + c] * rs * usc;
              v[c] = (v[c] / (1.0f + expf(-v[c]))) * u;
            }
          }
          const __nv_bfloat162 pair = __floats2bfloat162_rn(v[0], v[1]);
          row_max = fmaxf(row_max, fmaxf(fabsf(__low2float(pair)), fabsf(__high2float(pair))));
          const int col = 8 * n + 2 * t;
          uint8_t* box = smem + (col / kOutBox) * kRows * 128;
          *reinterpret_cast<__nv_bfloat162*>(swizzled<7>(box, lr * 128 + (col % kOutBox) * 2)) = pair;
        }
        if constexpr (Swiglu) {
          for (int o = 1; o < 4; o <<= 1) row_max = fmaxf(row_max, __shfl_xor_sync(0xffffffffu, row_max, o));
          if (p.row_max && t == 0 && row < p.T)
            atomicMax(reinterpret_cast<unsigned*>(p.row_max + row), __float_as_uint(row_max));
        }
      }
    kernels::fence_proxy_async();
    kernels::named_barrier_sync(1, 256);
    if (tid == 0) {
      for (int b = 0; b < (Swiglu ? 64 : kCols) / kOutBox; ++b) {
        if constexpr (Add) kernels::tma_reduce_add_2d(&p.out_rows, w0 + b * kOutBox, row0, smem + b * kRows * 128);
        else kernels::tma_store_2d(&p.out_rows, w0 + b * kOutBox, row0, smem + b * kRows * 128);
      }
      kernels::bulk_commit_group();
      kernels::bulk_wait_group<0>();
    }
  }
}

using Kernel = void (*)(const Params);
struct Instance {
  Kernel kernel;
};
Instance swiglu_k{kernel<true, false, false>};
Instance add_bf16_k{kernel<false, true, true>};
Instance bf16_k{kernel<false, false, true>};
Instance add_f32_k{kernel<false, true, false>};
Instance f32_k{kernel<false, false, false>};

bool aligned(const void* p, uintptr_t n) { return reinterpret_cast<uintptr_t>(p) % n == 0; }

void check(cudaError_t error, const char* step) {
  if (error != cudaSuccess) fatal("fp4 dense: %s: %s", step, cudaGetErrorString(error));
}

void run(Instance& in, Params p, int64_t N, bool wide_cols, cudaStream_t stream) {
  raise_smem(reinterpret_cast<const void*>(in.kernel), kSmem, "fp4 dense");
  kernels::LaunchShape shape;
  shape.grid = dim3(p.row_tiles, static_cast<unsigned>(wide_cols ? N / 64 : N / 128));
  shape.block = dim3(384);
  shape.smem = kSmem;
  shape.stream = stream;
  const cudaError_t launched = kernels::launch(shape, in.kernel, p);
  const cudaError_t last = cudaGetLastError();
  check(launched != cudaSuccess ? launched : last, "product");
}

kernels::TensorMapEncodeFn encoder() {
  static std::once_flag once;
  static kernels::TensorMapEncodeFn fn = nullptr;
  std::call_once(once, [] { fn = kernels::lookup_tensor_map_encode(); });
  return fn;
}

// One rank-2 byte-strided map of `inner` x `outer` elements; a failure ends the process naming it.
void encode(CUtensorMap* map, const char* name, const void* base, CUtensorMapDataType type, int64_t inner,
            int64_t outer, int64_t stride, uint32_t box_inner, uint32_t box_outer, CUtensorMapSwizzle swizzle,
            CUtensorMapL2promotion l2) {
  const kernels::TensorMapEncodeFn fn = encoder();
  if (fn == nullptr) fatal("fp4 dense: cuTensorMapEncodeTiled is unavailable");
  const cuuint64_t dims[2] = {static_cast<cuuint64_t>(inner), static_cast<cuuint64_t>(outer)};
  const cuuint64_t strides[1] = {static_cast<cuuint64_t>(stride)};
  const cuuint32_t box[2] = {box_inner, box_outer};
  const cuuint32_t element_strides[2] = {1, 1};
  if (fn(map, type, 2, const_cast<void*>(base), dims, strides, box, element_strides, CU_TENSOR_MAP_INTERLEAVE_NONE,
         swizzle, l2, CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE) != CUDA_SUCCESS)
    fatal("fp4 dense: tensor map of %s failed", name);
}

void weight_maps(CUtensorMap* codes, CUtensorMap* scales, const uint8_t* weight, int64_t N, int64_t K, bool swiglu) {
  encode(codes, "weight codes", weight, CU_TENSOR_MAP_DATA_TYPE_UINT8, K / 2, N, K / 2, kK / 2, swiglu ? 64 : kCols,
         CU_TENSOR_MAP_SWIZZLE_64B, CU_TENSOR_MAP_L2_PROMOTION_L2_128B);
  encode(scales, "weight scales", weight + N * (K / 2), CU_TENSOR_MAP_DATA_TYPE_UINT8, 16, N * K / 256, 16, 16, 64,
         CU_TENSOR_MAP_SWIZZLE_NONE, CU_TENSOR_MAP_L2_PROMOTION_NONE);
}

Params make(const uint8_t* weight, const float* scale, int64_t N, int64_t K, const uint8_t* act,
             const float* row_scales, int64_t T, void* out, int64_t ld, bool bf16_out, bool swiglu) {
  Params p{};
  encode(&p.act_codes, "activation codes", act, CU_TENSOR_MAP_DATA_TYPE_UINT8, K / 2, T, K / 2, kK / 2, kRows,
         CU_TENSOR_MAP_SWIZZLE_64B, CU_TENSOR_MAP_L2_PROMOTION_NONE);
  encode(&p.act_scales, "activation scales", act + T * (K / 2), CU_TENSOR_MAP_DATA_TYPE_UINT8, 256,
         (T + 255) / 256 * (K / 256) * 16, 256, 256, 16, CU_TENSOR_MAP_SWIZZLE_NONE, CU_TENSOR_MAP_L2_PROMOTION_NONE);
  weight_maps(&p.weight_codes, &p.weight_scales, weight, N, K, swiglu);
  // bf16 elements, not uint16: the adding form sums through this map.
  if (bf16_out)
    encode(&p.out_rows, "output rows", out, CU_TENSOR_MAP_DATA_TYPE_BFLOAT16, N, T, ld * 2, kOutBox, kRows,
           CU_TENSOR_MAP_SWIZZLE_128B, CU_TENSOR_MAP_L2_PROMOTION_NONE);
  p.weight_scale = scale;
  p.row_scales = row_scales;
  p.out = out;
  p.ld = ld;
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
  run(add ? add_f32_k : f32_k, make(weight, matrix_scale, N, K, act, row_scales, T, out, ld, false, false), N,
      false, stream);
}

void product_bf16(const uint8_t* weight, const float* matrix_scale, int64_t N, int64_t K, const uint8_t* act,
                  const float* row_scales, int64_t T, __nv_bfloat16* out, int64_t ld, cudaStream_t stream) {
  check_args("product_bf16", N, K, T, ld,
             ld % 8 == 0 && aligned(weight, 16) && aligned(act, 16) && aligned(row_scales, 16) && aligned(out, 16));
  run(bf16_k, make(weight, matrix_scale, N, K, act, row_scales, T, out, ld, true, false), N, false, stream);
}

void product_add_bf16(const uint8_t* weight, const float* matrix_scale, int64_t N, int64_t K, const uint8_t* act,
                      const float* row_scales, int64_t T, __nv_bfloat16* out, int64_t ld, cudaStream_t stream) {
  check_args("product_add_bf16", N, K, T, ld,
             ld % 8 == 0 && aligned(weight, 16) && aligned(act, 16) && aligned(row_scales, 16) && aligned(out, 16));
  run(add_bf16_k, make(weight, matrix_scale, N, K, act, row_scales, T, out, ld, true, false), N, false, stream);
}

void swiglu(const uint8_t* gate, const uint8_t* up, const float* gate_scale, const float* up_scale, int64_t N,
            int64_t K, const uint8_t* act, const float* row_scales, int64_t T, __nv_bfloat16* out, int64_t ld,
            cudaStream_t stream, float* row_max) {
  check_args("swiglu", N, K, T, ld,
             ld % 8 == 0 && aligned(gate, 16) && aligned(up, 16) && aligned(act, 16) && aligned(row_scales, 16) &&
                 aligned(out, 16));
  Params p = make(gate, gate_scale, N, K, act, row_scales, T, out, ld, true, true);
  weight_maps(&p.up_codes, &p.up_scales, up, N, K, true);
  p.out = nullptr;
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
