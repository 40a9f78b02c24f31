// Q8-plane prompt products, their activation quantizer and the scale transposition.
#include "prefill/lowp/q8_gemm.h"

#include <trevik/kernels/launch.h>
#include <trevik/kernels/shared_memory.h>

#include "prefill/lowp/fatal.h"

namespace trevik::prefill::q8 {

namespace {

using lowp::fatal;

void check(cudaError_t launched, const char* step) {
  const cudaError_t last = cudaGetLastError();
  const cudaError_t error = launched != cudaSuccess ? launched : last;
  if (error != cudaSuccess) fatal("prefill q8: %s: %s", step, cudaGetErrorString(error));
}

__device__ inline int8_t code_of(float v, float scale) {
  if (scale <= 0.0f) return 0;
  return static_cast<int8_t>(fminf(fmaxf(rintf(v / scale), -127.0f), 127.0f));
}

// One warp per group of 32 values.
__global__ void quantize_q8_planes_scalar_kernel(const float* source, int64_t T, int K, int64_t ld, int T128,
                                                 int8_t* codes, float* scales) {
  const int lane = static_cast<int>(threadIdx.x) & 31;
  const int64_t item = static_cast<int64_t>(blockIdx.x) * 8 + (threadIdx.x >> 5);
  const int G = K / 32;
  if (item >= T * G) return;
  const int64_t t = item / G;
  const int g = static_cast<int>(item % G);
  const float v = source[t * ld + g * 32 + lane];
  float m = fabsf(v);
  for (int o = 16; o > 0; o >>= 1) m = fmaxf(m, __shfl_xor_sync(0xffffffffu, m, o));
  const float scale = m / 127.0f;
  codes[t * K + g * 32 + lane] = code_of(v, scale);
  if (lane == 0) scales[static_cast<int64_t>(g) * T128 + t] = scale;
}

// Four groups a warp, four values a lane through one 16-byte load.
__global__ void quantize_q8_planes_vec4_kernel(const float* source, int64_t T, int K, int64_t ld, int T128,
                                               int8_t* codes, float* scales) {
  const int lane = static_cast<int>(threadIdx.x) & 31;
  const int G = K / 32;
  const int64_t item = (static_cast<int64_t>(blockIdx.x) * 8 + (threadIdx.x >> 5)) * 4 + lane / 8;
  const bool live = item < T * G;  // the whole warp stays for the shuffles
  const int64_t t = live ? item / G : 0;
  const int g = live ? static_cast<int>(item % G) : 0;
  const float4 v = live ? *reinterpret_cast<const float4*>(source + t * ld + g * 32 + (lane % 8) * 4)
                        : make_float4(0.0f, 0.0f, 0.0f, 0.0f);
  float m = fmaxf(fmaxf(fabsf(v.x), fabsf(v.y)), fmaxf(fabsf(v.z), fabsf(v.w)));
  for (int o = 4; o > 0; o >>= 1) m = fmaxf(m, __shfl_xor_sync(0xffffffffu, m, o));
  if (!live) return;
  const float scale = m / 127.0f;
  int8_t* out = codes + t * K + g * 32 + (lane % 8) * 4;
  out[0] = code_of(v.x, scale);
  out[1] = code_of(v.y, scale);
  out[2] = code_of(v.z, scale);
  out[3] = code_of(v.w, scale);
  if (lane % 8 == 0) scales[static_cast<int64_t>(g) * T128 + t] = scale;
}

__global__ void transpose_scales_kernel(const __half* source, int64_t R, int G, int64_t R128, __half* destination) {
  const int64_t r = static_cast<int64_t>(blockIdx.x) * 32 + threadIdx.x;
  const int g = static_cast<int>(blockIdx.y) * 8 + static_cast<int>(threadIdx.y);
  if (g >= G || r >= R128) return;
  destination[g * R128 + r] = r < R ? source[r * G + g] : __float2half(0.0f);
}

struct SegmentArgs {
  const __half* scales;
  float* output;
  int64_t ld;
  int32_t rows;
  int32_t rows128;
  int32_t first_block;
};

struct Args {
  const int8_t* act;
  const int8_t* weights[3];
  SegmentArgs seg[3];
  const float* act_scales;
  int32_t count;
  int32_t T;
  int32_t row_tiles;
  int32_t blocks;
  int32_t k_tiles;
  int32_t groups;
  int32_t T128;
  int32_t mode;
};

// Tile activation rows by Tile weight rows of one segment, one 32-value group at a time: codes
// and scales of the group staged in shared memory; each of the first Tile x Tile / 32 threads
// keeps 8 rows by 4 weight rows of sums.
template <int Tile>
__device__ void q8_tile(const Args& p) {
  int8_t* a_s = kernels::dynamic_smem<int8_t>();  // [Tile][32]
  int8_t* w_s = a_s + Tile * 32;                  // [Tile][32]
  float* as_s = reinterpret_cast<float*>(w_s + Tile * 32);
  float* ws_s = as_s + Tile;
  const int tid = static_cast<int>(threadIdx.x);
  int s = 0;
  while (s + 1 < p.count && p.seg[s + 1].first_block <= static_cast<int>(blockIdx.y)) ++s;
  const SegmentArgs& seg = p.seg[s];
  const int8_t* weights = p.weights[s];
  const int64_t w0 = static_cast<int64_t>(blockIdx.y - seg.first_block) * Tile;
  const int64_t row0 = static_cast<int64_t>(blockIdx.x) * Tile;
  const int64_t K = static_cast<int64_t>(p.groups) * 32;
  constexpr int kCompute = Tile * Tile / 32;
  const int rg = tid / (Tile / 4), cg = tid % (Tile / 4);
  float acc[8][4] = {};
  for (int g = 0; g < p.groups; ++g) {
    for (int idx = tid; idx < 2 * Tile * 32; idx += static_cast<int>(blockDim.x)) {
      const int line = idx / 32, c = idx % 32;
      if (line < Tile) {
        const int64_t t = row0 + line;
        a_s[line * 32 + c] = t < p.T ? p.act[t * K + g * 32 + c] : 0;
      } else {
        const int64_t r = w0 + line - Tile;
        w_s[(line - Tile) * 32 + c] = r < seg.rows ? weights[r * K + g * 32 + c] : 0;
      }
    }
    for (int idx = tid; idx < 2 * Tile; idx += static_cast<int>(blockDim.x)) {
      if (idx < Tile) {
        const int64_t t = row0 + idx;
        as_s[idx] = t < p.T ? p.act_scales[static_cast<int64_t>(g) * p.T128 + t] : 0.0f;
      } else {
        const int64_t r = w0 + idx - Tile;
        ws_s[idx - Tile] = r < seg.rows ? __half2float(seg.scales[static_cast<int64_t>(g) * seg.rows128 + r]) : 0.0f;
      }
    }
    __syncthreads();
    if (tid < kCompute)
      for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) {
          const int8_t* a = a_s + (rg * 8 + i) * 32;
          const int8_t* w = w_s + (cg * 4 + j) * 32;
          int dot = 0;
          for (int c = 0; c < 32; ++c) dot += static_cast<int>(a[c]) * static_cast<int>(w[c]);
          acc[i][j] += as_s[rg * 8 + i] * ws_s[cg * 4 + j] * static_cast<float>(dot);
        }
    __syncthreads();
  }
  if (tid >= kCompute) return;
  for (int i = 0; i < 8; ++i) {
    const int64_t t = row0 + rg * 8 + i;
    if (t >= p.T) break;
    for (int j = 0; j < 4; ++j) {
      const int64_t r = w0 + cg * 4 + j;
      if (r < seg.rows) seg.output[t * seg.ld + r] = acc[i][j];
    }
  }
}

__global__ void __launch_bounds__(512) gemm_128x128_u16_kernel(const Args p) { q8_tile<128>(p); }
__global__ void __launch_bounds__(160) gemm_64x64_ws_kernel(const Args p) { q8_tile<64>(p); }

constexpr int kSmemWide = 71728, kSmemNarrow = 35888;
bool raised[64];

bool aligned(const void* p, uintptr_t n) { return reinterpret_cast<uintptr_t>(p) % n == 0; }

}  // namespace

void gemm(const Segment* segments, int count, int64_t K, const uint8_t* act, int64_t T, int mode, cudaStream_t stream) {
  if (T <= 0 || count < 1) return;
  if (count > 3 || K % 64 != 0 || K <= 0) fatal("prefill q8: %d segments of %lld columns", count, static_cast<long long>(K));
  int64_t blocks128 = 0;
  for (int i = 0; i < count; ++i) {
    const Segment& s = segments[i];
    const bool ok = s.rows > 0 && s.rows % 2 == 0 && s.scales && aligned(s.codes, 16) && aligned(s.scales, 16) &&
                    aligned(s.output, 8) && s.ld % 2 == 0 && s.ld >= s.rows;
    if (!ok)
      fatal("prefill q8: segment %d: [%lld x %lld] matrix, ld %lld", i, static_cast<long long>(s.rows),
            static_cast<long long>(K), static_cast<long long>(s.ld));
    blocks128 += (s.rows + 127) / 128;
  }
  const bool wide = wide_tile(T, blocks128);
  const int tile = wide ? 128 : 64;
  int device = 0;
  if (cudaGetDevice(&device) == cudaSuccess && device >= 0 && device < 64 && !raised[device]) {
    (void)cudaFuncSetAttribute(gemm_64x64_ws_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, kSmemNarrow);
    (void)cudaFuncSetAttribute(gemm_128x128_u16_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, kSmemWide);
    (void)cudaGetLastError();
    raised[device] = true;
  }
  Args p{};
  p.act = reinterpret_cast<const int8_t*>(act);
  p.act_scales = reinterpret_cast<const float*>(act + (T * K + 15) / 16 * 16);
  p.count = count;
  p.T = static_cast<int32_t>(T);
  p.row_tiles = static_cast<int32_t>((T + tile - 1) / tile);
  p.k_tiles = static_cast<int32_t>((K + 127) / 128);
  p.groups = static_cast<int32_t>(K / 32);
  p.T128 = static_cast<int32_t>(rows128(T));
  p.mode = mode;
  int32_t first = 0;
  for (int i = 0; i < count; ++i) {
    const Segment& s = segments[i];
    p.weights[i] = s.codes;
    p.seg[i] = SegmentArgs{s.scales, s.output, s.ld, static_cast<int32_t>(s.rows), static_cast<int32_t>(rows128(s.rows)),
                           first};
    first += static_cast<int32_t>((s.rows + tile - 1) / tile);
  }
  p.blocks = first;
  kernels::LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>(p.row_tiles), static_cast<unsigned>(first));
  shape.block = dim3(wide ? 512 : 160);
  shape.smem = wide ? kSmemWide : kSmemNarrow;
  shape.stream = stream;
  check(wide ? kernels::launch(shape, gemm_128x128_u16_kernel, p) : kernels::launch(shape, gemm_64x64_ws_kernel, p),
        "gemm");
}

void gemm_one(const int8_t* codes, const __half* scales, int64_t rows, int64_t K, const uint8_t* act, int64_t T,
              float* output, int64_t ld, int mode, cudaStream_t stream) {
  const Segment s{codes, rows, scales, output, ld};
  gemm(&s, 1, K, act, T, mode, stream);
}

void quantize(const float* source, int64_t T, int64_t K, int64_t ld, uint8_t* destination, cudaStream_t stream) {
  if (T <= 0) return;
  if (K % 64 != 0 || K <= 0) fatal("prefill q8: quantize cols %lld", static_cast<long long>(K));
  const int64_t groups = T * (K / 32);
  const bool vec = aligned(source, 16) && ld % 4 == 0 && aligned(destination, 4);
  kernels::LaunchShape shape;
  shape.block = dim3(256);
  shape.stream = stream;
  auto* codes = reinterpret_cast<int8_t*>(destination);
  auto* scales = reinterpret_cast<float*>(destination + (T * K + 15) / 16 * 16);
  const int T128 = static_cast<int>(rows128(T));
  if (vec) {
    shape.grid = dim3(static_cast<unsigned>(((groups + 3) / 4 + 7) / 8));
    check(kernels::launch(shape, quantize_q8_planes_vec4_kernel, source, T, static_cast<int>(K), ld, T128, codes, scales),
          "quantize");
  } else {
    shape.grid = dim3(static_cast<unsigned>((groups + 7) / 8));
    check(kernels::launch(shape, quantize_q8_planes_scalar_kernel, source, T, static_cast<int>(K), ld, T128, codes,
                          scales),
          "quantize");
  }
}

void transpose_scales(const __half* source, int64_t R, int64_t K, __half* destination, cudaStream_t stream) {
  if (R <= 0 || K <= 0) return;
  if (K % 32 != 0) fatal("prefill q8: transpose_scales cols %lld", static_cast<long long>(K));
  const int G = static_cast<int>(K / 32);
  kernels::LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>(rows128(R) / 32), static_cast<unsigned>((G + 7) / 8));
  shape.block = dim3(32, 8);
  shape.stream = stream;
  check(kernels::launch(shape, transpose_scales_kernel, source, R, G, rows128(R), destination), "transpose_scales");
}

}  // namespace trevik::prefill::q8
