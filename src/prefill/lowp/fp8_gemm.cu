// FP8 prompt products and their E4M3 row quantizers.
#include "prefill/lowp/fp8_gemm.h"

#include <cuda_bf16.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/mbarrier.h>
#include <trevik/kernels/mma.h>
#include <trevik/kernels/shared_memory.h>
#include <trevik/kernels/sync.h>
#include <trevik/kernels/tensor_map.h>
#include <trevik/kernels/tma.h>

#include <mutex>

#include "prefill/lowp/fatal.h"
#include "prefill/lowp/tma_ring.cuh"
#include "prefill/lowp/fp4_coding.cuh"

namespace trevik::prefill::fp8 {

namespace {

using namespace lowp;

constexpr int kSmem = 98864;  // two stages of 48 KiB, four barriers, alignment
constexpr int kRows = 128;   // activation rows per block
constexpr int kCols = 256;   // weight rows per block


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
  const float* weight_scale;
  void* output;
  int64_t ld;
  int32_t rows;
  int32_t first_block;
};

// The kernel's argument record: tensor maps first (each 64-byte aligned), then the segments.
struct Args {
  CUtensorMap act;
  CUtensorMap weights[3];
  CUtensorMap outputs[3];
  SegmentArgs seg[3];
  const float* row_scales;
  int32_t count;
  int32_t T;
  int32_t row_tiles;
  int32_t k_tiles;
  int32_t mode;
};

constexpr int kK = 128;                              // columns per stage: one 128-byte swizzled line
constexpr int kStageBytes = (kRows + kCols) * kK;    // 49152
constexpr int kStages = 2;
constexpr int kOutBox = 64;                          // bf16 output columns per stored box

// Four code bytes of a tile staged with the 128-byte swizzle (lines of kK bytes).
__device__ __forceinline__ unsigned tile4(const uint8_t* tile, int row, int col) {
  return load4(swizzled<7>(tile, row * kK + col));
}

// 128 activation rows by 256 weight rows of one segment. Warp 8 loads both tiles of each
// 128-column step through their maps into a two-stage ring; warps 0-7 each multiply 32 rows by
// 128 weight rows on the E4M3 tensor cores. f32 rows are stored by the threads; bf16 rows are
// staged swizzled and stored (mode 2) or added (mode 3) through the segment's output map.
template <bool Bf16>
__global__ void __launch_bounds__(288) gemm_kernel(const __grid_constant__ Args p) {
  uint8_t* smem = smem_at_128();
  uint64_t* full = reinterpret_cast<uint64_t*>(smem + kStages * kStageBytes);
  uint64_t* empty = full + kStages;
  const int tid = static_cast<int>(threadIdx.x), warp = tid >> 5, lane = tid & 31;
  int s = 0;
  while (s + 1 < p.count && p.seg[s + 1].first_block <= static_cast<int>(blockIdx.y)) ++s;
  const SegmentArgs& seg = p.seg[s];
  const int w0 = (static_cast<int>(blockIdx.y) - seg.first_block) * kCols;
  const int row0 = static_cast<int>(blockIdx.x) * kRows;
  init_ring(full, empty, kStages, 8);
  if (warp == 8) {
    if (lane == 0)
      load_pair_ring(smem, kStages, kStageBytes, kRows * kK, full, empty, p.k_tiles, kK, &p.act, row0, &p.weights[s], w0);
    return;
  }
  const int g = lane >> 2, t = lane & 3;
  const int wr = (warp / 2) * 32, wc = (warp % 2) * 128;
  float acc[2][16][4] = {};
  for (int k = 0; k < p.k_tiles; ++k) {
    const int st = k % kStages;
    kernels::mbarrier_wait_parity(&full[st], static_cast<unsigned>((k / kStages) & 1));
    const uint8_t* at = smem + st * kStageBytes;
    const uint8_t* bt = at + kRows * kK;
    for (int kk = 0; kk < kK; kk += 32) {
      unsigned af[2][4];
      for (int m = 0; m < 2; ++m) {
        const int r = wr + 16 * m + g;
        af[m][0] = tile4(at, r, kk + 4 * t);
        af[m][1] = tile4(at, r + 8, kk + 4 * t);
        af[m][2] = tile4(at, r, kk + 16 + 4 * t);
        af[m][3] = tile4(at, r + 8, kk + 16 + 4 * t);
      }
      for (int n = 0; n < 16; ++n) {
        const int c = wc + 8 * n + g;
        const unsigned bf[2] = {tile4(bt, c, kk + 4 * t), tile4(bt, c, kk + 16 + 4 * t)};
        for (int m = 0; m < 2; ++m) kernels::mma_m16n8k32_e4m3_f32(acc[m][n], af[m], bf, acc[m][n]);
      }
    }
    __syncwarp();
    if (lane == 0) kernels::mbarrier_arrive(&empty[st]);
  }
  const float ws = *seg.weight_scale;
  if constexpr (!Bf16) {
TREVIK_LOWP_UNROLL
    for (int m = 0; m < 2; ++m)
TREVIK_LOWP_UNROLL
      for (int h = 0; h < 2; ++h) {
        const int64_t tok = row0 + wr + 16 * m + g + 8 * h;
        const float rs = tok < p.T ? p.row_scales[tok] : 0.0f;
TREVIK_LOWP_UNROLL
        for (int n = 0; n < 16; ++n)
TREVIK_LOWP_UNROLL
          for (int c = 0; c < 2; ++c) {
            const int r = w0 + wc + 8 * n + 2 * t + c;
            if (tok < p.T && r < seg.rows) static_cast<float*>(seg.output)[tok * seg.ld + r] = acc[m][n][2 * h + c] * rs * ws;
          }
      }
  } else {
    // Every stage has been consumed: the ring holds the 128 x 256 bf16 tile as four 64-column
    // boxes of 128 rows (128-byte lines, swizzled as the output map expects).
    kernels::named_barrier_sync(1, 256);
    for (int m = 0; m < 2; ++m)
      for (int h = 0; h < 2; ++h) {
        const int lr = wr + 16 * m + g + 8 * h;
        const int64_t tok = row0 + lr;
        const float rs = tok < p.T ? p.row_scales[tok] : 0.0f;
        for (int n = 0; n < 16; ++n) {
          const int col = wc + 8 * n + 2 * t;  // even: both values in one 4-byte word
          uint8_t* box = smem + (col / kOutBox) * kRows * 128;
          const __nv_bfloat162 v = __floats2bfloat162_rn(acc[m][n][2 * h] * rs * ws, acc[m][n][2 * h + 1] * rs * ws);
          *reinterpret_cast<__nv_bfloat162*>(swizzled<7>(box, lr * 128 + (col % kOutBox) * 2)) = v;
        }
      }
    kernels::fence_proxy_async();
    kernels::named_barrier_sync(1, 256);
    if (tid == 0) {
      for (int b = 0; b < kCols / kOutBox; ++b) {
        const int c0 = w0 + b * kOutBox;
        if (c0 >= seg.rows) break;
        if (p.mode == 3) kernels::tma_reduce_add_2d(&p.outputs[s], c0, row0, smem + b * kRows * 128);
        else kernels::tma_store_2d(&p.outputs[s], c0, row0, smem + b * kRows * 128);
      }
      kernels::bulk_commit_group();
      kernels::bulk_wait_group<0>();
    }
  }
}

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

// The maps of the products: rank 2, `inner` x `outer` elements, `stride` bytes between rows,
// 128-byte swizzle; the uint8 operand maps ask for 256-byte L2 promotion, the bf16 output maps
// for none. False when the driver's encoder is missing or refuses the map.
bool tensor_map(CUtensorMap* map, const void* base, CUtensorMapDataType type, int64_t inner, int64_t outer,
                int64_t stride, uint32_t box_inner, uint32_t box_outer) {
  static std::once_flag once;
  static kernels::TensorMapEncodeFn encode = nullptr;
  std::call_once(once, [] { encode = kernels::lookup_tensor_map_encode(); });
  if (encode == nullptr) return false;
  const cuuint64_t dims[2] = {static_cast<cuuint64_t>(inner), static_cast<cuuint64_t>(outer)};
  const cuuint64_t strides[1] = {static_cast<cuuint64_t>(stride)};
  const cuuint32_t box[2] = {box_inner, box_outer};
  const cuuint32_t element_strides[2] = {1, 1};
  const bool operand = type == CU_TENSOR_MAP_DATA_TYPE_UINT8;
  return encode(map, type, 2, const_cast<void*>(base), dims, strides, box, element_strides,
                CU_TENSOR_MAP_INTERLEAVE_NONE, CU_TENSOR_MAP_SWIZZLE_128B,
                operand ? CU_TENSOR_MAP_L2_PROMOTION_L2_256B : CU_TENSOR_MAP_L2_PROMOTION_NONE,
                CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE) == CUDA_SUCCESS;
}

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
  if (core::raise_smem_once(gemm_kernel<false>, kSmem) != cudaSuccess ||
      core::raise_smem_once(gemm_kernel<true>, kSmem) != cudaSuccess)
    fatal("prefill fp8: shared-memory opt-in failed");
  Args p{};
  if (!tensor_map(&p.act, act, CU_TENSOR_MAP_DATA_TYPE_UINT8, K, T, K, kK, kRows))
    fatal("prefill fp8: tensor map for a [%lld x %lld] matrix", static_cast<long long>(T), static_cast<long long>(K));
  p.row_scales = reinterpret_cast<const float*>(act + (T * K + 15) / 16 * 16);
  p.count = count;
  p.T = static_cast<int32_t>(T);
  p.row_tiles = static_cast<int32_t>((T + 127) / 128);
  p.k_tiles = static_cast<int32_t>((K + 127) / 128);
  p.mode = mode;
  int32_t first[4];
  first_blocks(segments, count, first);
  for (int i = 0; i < count; ++i) {
    const Segment& s = segments[i];
    const bool ok = s.rows > 0 && s.rows % 128 == 0 && aligned(s.weights, 16) && aligned(s.output, bf16 ? 16 : 8) &&
                    s.ld >= s.rows && s.ld % (bf16 ? 8 : 2) == 0;
    if (!ok)
      fatal("prefill fp8: segment %d: [%lld x %lld] matrix, ld %lld", i, static_cast<long long>(s.rows),
            static_cast<long long>(K), static_cast<long long>(s.ld));
    if (!tensor_map(&p.weights[i], s.weights, CU_TENSOR_MAP_DATA_TYPE_UINT8, K, s.rows, K, kK, kCols))
      fatal("prefill fp8: tensor map for a [%lld x %lld] matrix", static_cast<long long>(s.rows),
            static_cast<long long>(K));
    // bf16 elements, not uint16: the adding mode sums through this map.
    if (bf16 && !tensor_map(&p.outputs[i], s.output, CU_TENSOR_MAP_DATA_TYPE_BFLOAT16, s.rows, T, s.ld * 2, kOutBox,
                            kRows))
      fatal("prefill fp8: tensor map for [%lld x %lld] output rows", static_cast<long long>(T),
            static_cast<long long>(s.rows));
    p.seg[i] = SegmentArgs{s.weight_scale, s.output, s.ld, static_cast<int32_t>(s.rows), first[i]};
  }
  kernels::LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>(p.row_tiles), static_cast<unsigned>(first[count]));
  shape.block = dim3(288);
  shape.smem = kSmem;
  shape.stream = stream;
  const cudaError_t launched =
      bf16 ? kernels::launch(shape, gemm_kernel<true>, p) : kernels::launch(shape, gemm_kernel<false>, p);
  const cudaError_t last = cudaGetLastError();
  const cudaError_t error = launched != cudaSuccess ? launched : last;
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
