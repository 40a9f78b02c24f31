// Q8-plane prompt products, their activation quantizer and the scale transposition.
#include "prefill/lowp/q8_gemm.h"

#include <trevik/kernels/launch.h>
#include <trevik/kernels/mbarrier.h>
#include <trevik/kernels/mma.h>
#include <trevik/kernels/shared_memory.h>
#include <trevik/kernels/tensor_map.h>
#include <trevik/kernels/tma.h>

#include <mutex>

#include "prefill/lowp/fatal.h"
#include "prefill/lowp/tma_ring.cuh"

namespace trevik::prefill::q8 {

namespace {

using namespace lowp;

void check(cudaError_t launched, const char* step) { lowp::check_launch(launched, "prefill q8", step); }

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

// The kernels' argument record: tensor maps first (64-byte aligned), then the segments.
struct Args {
  CUtensorMap act;
  CUtensorMap weights[3];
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

constexpr int kK = 128;  // bytes (codes) per stage: four 32-value groups
constexpr int kStages = 2;

// Four code bytes of a tile staged with the 128-byte swizzle (lines of kK bytes).
__device__ __forceinline__ unsigned tile4(const uint8_t* tile, int row, int col) {
  return load4(swizzled<7>(tile, row * kK + col));
}

// Tile activation rows by Tile weight rows of one segment. The warp after the compute warps loads
// both 128-byte-wide tiles of each step through their maps into a two-stage ring; each compute
// warp multiplies 32 rows by Cols weight rows, one 32-value group per s8 tensor-core product, and
// adds the group's dot products times its two scales in group order.
template <int Tile, int Warps, int Cols>
__device__ void q8_tile(const Args& p) {
  constexpr int kStageBytes = 2 * Tile * kK;
  constexpr int N = Cols / 8;
  uint8_t* smem = smem_at_128();
  uint64_t* full = reinterpret_cast<uint64_t*>(smem + kStages * kStageBytes);
  uint64_t* empty = full + kStages;
  const int tid = static_cast<int>(threadIdx.x), warp = tid >> 5, lane = tid & 31;
  int s = 0;
  while (s + 1 < p.count && p.seg[s + 1].first_block <= static_cast<int>(blockIdx.y)) ++s;
  const SegmentArgs& seg = p.seg[s];
  const int w0 = (static_cast<int>(blockIdx.y) - seg.first_block) * Tile;
  const int row0 = static_cast<int>(blockIdx.x) * Tile;
  init_ring(full, empty, kStages, Warps);
  if (warp >= Warps) {
    if (tid == Warps * 32)
      load_pair_ring(smem, kStages, kStageBytes, Tile * kK, full, empty, p.k_tiles, kK, &p.act, row0, &p.weights[s], w0);
    return;
  }
  const int g = lane >> 2, t = lane & 3;
  constexpr int kColWarps = Tile / Cols;
  const int wr = (warp / kColWarps) * 32, wc = (warp % kColWarps) * Cols;
  float acc[2][N][4] = {};
  for (int k = 0; k < p.k_tiles; ++k) {
    const int st = k % kStages;
    kernels::mbarrier_wait_parity(&full[st], static_cast<unsigned>((k / kStages) & 1));
    const uint8_t* at = smem + st * kStageBytes;
    const uint8_t* bt = at + Tile * kK;
    for (int q = 0; q < kK / 32 && k * 4 + q < p.groups; ++q) {
      const int group = k * 4 + q;
      unsigned af[2][4];
      float sa[2][2];
      for (int m = 0; m < 2; ++m) {
        const int r = wr + 16 * m + g;
        af[m][0] = tile4(at, r, 32 * q + 4 * t);
        af[m][1] = tile4(at, r + 8, 32 * q + 4 * t);
        af[m][2] = tile4(at, r, 32 * q + 16 + 4 * t);
        af[m][3] = tile4(at, r + 8, 32 * q + 16 + 4 * t);
        for (int h = 0; h < 2; ++h) {
          const int64_t row = row0 + r + 8 * h;
          sa[m][h] = row < p.T ? p.act_scales[static_cast<int64_t>(group) * p.T128 + row] : 0.0f;
        }
      }
      for (int n = 0; n < N; ++n) {
        const int c = wc + 8 * n;
        const unsigned bf[2] = {tile4(bt, c + g, 32 * q + 4 * t), tile4(bt, c + g, 32 * q + 16 + 4 * t)};
        float sw[2];
        for (int j = 0; j < 2; ++j) {
          const int r = w0 + c + 2 * t + j;
          sw[j] = r < seg.rows ? __half2float(seg.scales[static_cast<int64_t>(group) * seg.rows128 + r]) : 0.0f;
        }
        for (int m = 0; m < 2; ++m) {
          const int zero[4] = {0, 0, 0, 0};
          int d[4];
          kernels::mma_m16n8k32_s8s8_s32(d, af[m], bf, zero);
          for (int i = 0; i < 4; ++i)
            acc[m][n][i] = __fmaf_rn(sa[m][i >> 1] * sw[i & 1], static_cast<float>(d[i]), acc[m][n][i]);
        }
      }
    }
    __syncwarp();
    if (lane == 0) kernels::mbarrier_arrive(&empty[st]);
  }
  for (int m = 0; m < 2; ++m)
    for (int h = 0; h < 2; ++h) {
      const int64_t row = row0 + wr + 16 * m + g + 8 * h;
      if (row >= p.T) continue;
      for (int n = 0; n < N; ++n)
        for (int j = 0; j < 2; ++j) {
          const int r = w0 + wc + 8 * n + 2 * t + j;
          if (r < seg.rows) seg.output[row * seg.ld + r] = acc[m][n][2 * h + j];
        }
    }
}

// 128 x 128: eight compute warps of 32 rows by 64 weight rows, one loading warp (the other seven
// of the 512 threads have nothing to do). 64 x 64: four compute warps of 32 by 32, one loading.
__global__ void __launch_bounds__(512) gemm_128x128_u16_kernel(const __grid_constant__ Args p) {
  q8_tile<128, 8, 64>(p);
}
__global__ void __launch_bounds__(160) gemm_64x64_ws_kernel(const __grid_constant__ Args p) { q8_tile<64, 4, 32>(p); }

constexpr int kSmemWide = 71728, kSmemNarrow = 35888;

bool aligned(const void* p, uintptr_t n) { return reinterpret_cast<uintptr_t>(p) % n == 0; }

// The uint8 map of a [rows x K] code matrix: 128-byte by `tile`-row boxes, 128-byte swizzle.
void encode_map(CUtensorMap* map, const void* base, int64_t rows, int64_t K, int tile) {
  static std::once_flag once;
  static kernels::TensorMapEncodeFn encode = nullptr;
  std::call_once(once, [] { encode = kernels::lookup_tensor_map_encode(); });
  int rc = 500;
  if (encode != nullptr) {
    const cuuint64_t dims[2] = {static_cast<cuuint64_t>(K), static_cast<cuuint64_t>(rows)};
    const cuuint64_t strides[1] = {static_cast<cuuint64_t>(K)};
    const cuuint32_t box[2] = {static_cast<cuuint32_t>(kK), static_cast<cuuint32_t>(tile)};
    const cuuint32_t element_strides[2] = {1, 1};
    rc = static_cast<int>(encode(map, CU_TENSOR_MAP_DATA_TYPE_UINT8, 2, const_cast<void*>(base), dims, strides, box,
                                 element_strides, CU_TENSOR_MAP_INTERLEAVE_NONE, CU_TENSOR_MAP_SWIZZLE_128B,
                                 CU_TENSOR_MAP_L2_PROMOTION_L2_256B, CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE));
  }
  if (rc != 0)
    fatal("prefill q8: tensor map for [%lld x %lld] failed (rc=%d)", static_cast<long long>(rows),
          static_cast<long long>(K), rc);
}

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
  // A refused raise is cleared here; the launch that needs it fails on its own.
  if (core::raise_smem_once(gemm_64x64_ws_kernel, kSmemNarrow) != cudaSuccess) (void)cudaGetLastError();
  if (core::raise_smem_once(gemm_128x128_u16_kernel, kSmemWide) != cudaSuccess) (void)cudaGetLastError();
  Args p{};
  encode_map(&p.act, act, T, K, tile);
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
    encode_map(&p.weights[i], s.codes, s.rows, K, tile);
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
