// The MXFP8 prompt experts' kernels with their launches.
#include <trevik/kernels/launch.h>
#include <trevik/kernels/mma.h>
#include <trevik/kernels/shared_memory.h>

#include "platform/gpu/smem_raise.h"
#include "prefill/lowp/fp4_coding.cuh"
#include "prefill/lowp/moe_mxfp8.h"
#include "prefill/lowp/mxfp8_builds/mxfp8_builds.h"
#include "prefill/lowp/tma_ring.cuh"

namespace trevik::prefill::mxfp8::build {

namespace {

using namespace lowp;
using kernels::cvt_ue8m0x2_rp;

__global__ void plan_blocks_kernel(const int32_t* row_offsets, int experts, int32_t* blk_off) {
  __shared__ int32_t sums[1025];
  if (threadIdx.x == 0) {
    int32_t b = 0;
    for (int e = 0; e < experts; ++e) {
      sums[e] = b;
      b += (row_offsets[e + 1] - row_offsets[e] + 127) / 128;
    }
    sums[experts] = b;
  }
  __syncthreads();
  for (int e = static_cast<int>(threadIdx.x); e <= experts; e += static_cast<int>(blockDim.x)) blk_off[e] = sums[e];
}


// One warp per 128 values of a row, four lanes' values a lane, eight lanes a 32-value group.
template <class T>
__global__ void quantize_mxfp8_kernel(const T* source, int64_t rows, int k, int64_t ld, uint8_t* codes,
                                      uint8_t* scales) {
  const int lane = static_cast<int>(threadIdx.x) & 31;
  const int w = static_cast<int>(blockIdx.y) * static_cast<int>(blockDim.x / 32) + static_cast<int>(threadIdx.x / 32);
  const int64_t r = blockIdx.x;
  if (w >= k / 128 || r >= rows) return;
  const int c0 = w * 128 + lane * 4;
  float v[4];
  float m = 0.0f;
  for (int i = 0; i < 4; ++i) {
    v[i] = load_value(source + r * ld + c0 + i);
    m = fmaxf(m, fabsf(v[i]));
  }
  for (int o = 4; o > 0; o >>= 1) m = fmaxf(m, __shfl_xor_sync(0xffffffffu, m, o));
  const uint8_t e = static_cast<uint8_t>(cvt_ue8m0x2_rp(0.0f, m / 448.0f) & 0xffu);
  const float scale = ue8m0_value(e);
  for (int i = 0; i < 4; ++i) codes[r * k + c0 + i] = static_cast<uint8_t>(cvt_e4m3x2(0.0f, v[i] / scale) & 0xffu);
  if (lane % 8 == 0) scales[r * (k / 32) + c0 / 32] = e;
}

struct GemmArgs {
  const uint8_t* expert_base;
  const uint8_t* const* expert_table;
  int64_t expert_stride;
  int64_t matrix_offset;
  const uint8_t* a;
  const uint8_t* a_scales;
  const int32_t* row_offsets;
  const int32_t* blk_off;
  const int32_t* token_rows;
  const int32_t* dst_rows;
  float* out;
  __half* out_f16;
  int64_t ldo;
  int32_t experts;
  int32_t k;
  int32_t half_n;
  float act_params[2];
  uint8_t gelu;
};

constexpr int kSmem = 70656;
constexpr int kBlock = 132;  // one 128-value step of a row: four UE8M0 scales, then 128 E4M3 codes

// 128 sorted rows of one expert by 128 weight rows (gate/up: 64 gate rows and the matching up
// rows). Each 128-value step stages every weight row's block and every activation row's codes
// and scales in the same 132-byte form; each of the eight warps multiplies 32 rows by 64 weight
// rows on the E4M3 tensor cores, one 32-value group a product, and adds each group's sum times
// its two power-of-two scales in group order.
template <bool TokenRows, bool Gate>
__global__ void __launch_bounds__(256) gemm_kernel(const GemmArgs p) {
  __shared__ int64_t source_row[128];  // activation row of each sorted row; -1: none
  uint8_t* w_s = kernels::dynamic_smem<uint8_t>();  // [128][kBlock]
  uint8_t* a_s = w_s + 128 * kBlock;                // [128][kBlock]
  const int tid = static_cast<int>(threadIdx.x), warp = tid >> 5, lane = tid & 31;
  const int y = static_cast<int>(blockIdx.y);
  if (y >= p.blk_off[p.experts]) return;
  int lo = 0, hi = p.experts;
  while (hi - lo > 1) {
    const int mid = (lo + hi) / 2;
    if (p.blk_off[mid] <= y) lo = mid; else hi = mid;
  }
  const int e = lo;
  const int64_t row0 = p.row_offsets[e] + static_cast<int64_t>(y - p.blk_off[e]) * 128;
  const int64_t row_end = p.row_offsets[e + 1];
  if (row0 >= row_end) return;
  const uint8_t* matrix =
      (p.expert_table ? p.expert_table[e] : p.expert_base + e * p.expert_stride) + p.matrix_offset;
  const int64_t k = p.k, row_bytes = k / 128 * kBlock;
  const int col = static_cast<int>(blockIdx.x);
  auto weight_row = [&](int l) -> int64_t {
    if constexpr (Gate) return l < 64 ? col * 64 + l : p.half_n + col * 64 + (l - 64);
    return static_cast<int64_t>(col) * 128 + l;
  };
  if (tid < 128) {
    const int64_t i = row0 + tid;
    source_row[tid] = i < row_end ? (TokenRows ? p.token_rows[i] : i) : -1;
  }
  // Warp columns: gate/up warps take 32 gate rows (fragments 0-3) and their 32 up rows (4-7).
  const int g = lane >> 2, t = lane & 3;
  const int wr = (warp / 2) * 32;
  int col0[8];
  for (int n = 0; n < 8; ++n)
    col0[n] = Gate ? (n < 4 ? (warp % 2) * 32 + 8 * n : 64 + (warp % 2) * 32 + 8 * (n - 4)) : (warp % 2) * 64 + 8 * n;
  float acc[2][8][4] = {};
  for (int64_t k0 = 0; k0 < k; k0 += 128) {
    __syncthreads();  // the previous step is consumed (and the row table written)
    for (int x = tid; x < 128 * kBlock; x += 256) {
      const int l = x / kBlock, c = x % kBlock;
      w_s[x] = matrix[weight_row(l) * row_bytes + (k0 / 128) * kBlock + c];
      const int64_t src = source_row[l];
      uint8_t v = 0;
      if (src >= 0) v = c < 4 ? p.a_scales[src * (k / 32) + k0 / 32 + c] : p.a[src * k + k0 + (c - 4)];
      a_s[x] = v;
    }
    __syncthreads();
    for (int q = 0; q < 4; ++q) {
      unsigned af[2][4];
      float sa[2][2];
      for (int m = 0; m < 2; ++m) {
        const uint8_t* r0 = a_s + (wr + 16 * m + g) * kBlock;
        const uint8_t* r8 = r0 + 8 * kBlock;
        af[m][0] = load4(r0 + 4 + 32 * q + 4 * t);
        af[m][1] = load4(r8 + 4 + 32 * q + 4 * t);
        af[m][2] = load4(r0 + 4 + 32 * q + 16 + 4 * t);
        af[m][3] = load4(r8 + 4 + 32 * q + 16 + 4 * t);
        sa[m][0] = ue8m0_value(r0[q]);
        sa[m][1] = ue8m0_value(r8[q]);
      }
      for (int n = 0; n < 8; ++n) {
        const uint8_t* wrow = w_s + (col0[n] + g) * kBlock;
        const unsigned bf[2] = {load4(wrow + 4 + 32 * q + 4 * t), load4(wrow + 4 + 32 * q + 16 + 4 * t)};
        const float sw0 = ue8m0_value(w_s[(col0[n] + 2 * t) * kBlock + q]);
        const float sw1 = ue8m0_value(w_s[(col0[n] + 2 * t + 1) * kBlock + q]);
        for (int m = 0; m < 2; ++m) {
          const float zero[4] = {0.0f, 0.0f, 0.0f, 0.0f};
          float d[4];
          kernels::mma_m16n8k32_e4m3_f32(d, af[m], bf, zero);
          acc[m][n][0] = __fmaf_rn(d[0], sa[m][0] * sw0, acc[m][n][0]);
          acc[m][n][1] = __fmaf_rn(d[1], sa[m][0] * sw1, acc[m][n][1]);
          acc[m][n][2] = __fmaf_rn(d[2], sa[m][1] * sw0, acc[m][n][2]);
          acc[m][n][3] = __fmaf_rn(d[3], sa[m][1] * sw1, acc[m][n][3]);
        }
      }
    }
  }
TREVIK_LOWP_UNROLL
  for (int m = 0; m < 2; ++m)
TREVIK_LOWP_UNROLL
    for (int h = 0; h < 2; ++h) {
      const int64_t r = row0 + wr + 16 * m + g + 8 * h;
      const bool live = r < row_end;
      const int64_t orow = live && p.dst_rows ? p.dst_rows[r] : r;
TREVIK_LOWP_UNROLL
      for (int n = 0; n < (Gate ? 4 : 8); ++n)
TREVIK_LOWP_UNROLL
        for (int c = 0; c < 2; ++c) {
          const float v = Gate ? gated_value(acc[m][n][2 * h + c], acc[m][n + 4][2 * h + c], p.gelu != 0,
                                             p.act_params[0], p.act_params[1])
                               : acc[m][n][2 * h + c];
          const int64_t at = orow * p.ldo + (Gate ? col * 64 + (warp % 2) * 32 + 8 * n + 2 * t + c
                                                  : static_cast<int64_t>(col) * 128 + (warp % 2) * 64 + 8 * n + 2 * t + c);
          if (!live) continue;
          if (p.out) p.out[at] = v;
          else p.out_f16[at] = __float2half_rn(v);
        }
    }
}

}  // namespace

cudaError_t plan(const int32_t* row_offsets, int experts, int32_t* blk_off, int threads, cudaStream_t stream) {
  kernels::LaunchShape shape;
  shape.block = dim3(static_cast<unsigned>(threads));
  shape.stream = stream;
  return kernels::launch(shape, plan_blocks_kernel, row_offsets, experts, blk_off);
}

template <class T>
cudaError_t quantize(const T* source, int64_t rows, int64_t k, int64_t ld, uint8_t* destination,
                     cudaStream_t stream) {
  const QuantShape q = quant_shape(k);
  kernels::LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>(rows), static_cast<unsigned>(q.blocks_per_row));
  shape.block = dim3(static_cast<unsigned>(q.threads));
  shape.stream = stream;
  return kernels::launch(shape, quantize_mxfp8_kernel<T>, source, rows, static_cast<int>(k), ld, destination,
                         destination + (rows * k + 15) / 16 * 16);
}
TREVIK_MXFP8_QUANTIZE_INSTANCES

bool optin() {
  const cudaError_t a = core::raise_smem_once(gemm_kernel<true, true>, kSmem);
  const cudaError_t b = core::raise_smem_once(gemm_kernel<true, false>, kSmem);
  const cudaError_t c = core::raise_smem_once(gemm_kernel<false, true>, kSmem);
  const cudaError_t e = core::raise_smem_once(gemm_kernel<false, false>, kSmem);
  return a == cudaSuccess && b == cudaSuccess && c == cudaSuccess && e == cudaSuccess;
}

cudaError_t gemm(const GemmDesc& d, cudaStream_t stream) {
  GemmArgs p{};
  p.expert_base = d.expert_base;
  p.expert_table = d.expert_table;
  p.expert_stride = d.expert_stride;
  p.matrix_offset = d.matrix_offset;
  p.a = d.a;
  p.a_scales = d.a + (d.k * d.a_rows + 15) / 16 * 16;
  p.row_offsets = d.row_offsets;
  p.blk_off = d.blk_off;
  p.token_rows = d.token_rows;
  p.dst_rows = d.dst_rows;
  p.out = d.out;
  p.out_f16 = d.out_f16;
  p.ldo = d.ldo;
  p.experts = d.experts;
  p.k = static_cast<int32_t>(d.k);
  p.half_n = static_cast<int32_t>(d.n / 2);
  p.act_params[0] = d.act_params[0];
  p.act_params[1] = d.act_params[1];
  p.gelu = d.gelu;
  kernels::LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>(d.n / 128), static_cast<unsigned>(d.blocks));
  shape.block = dim3(256);
  shape.smem = kSmem;
  shape.stream = stream;
  void (*kernel)(const GemmArgs) = d.token_rows ? (d.gate ? gemm_kernel<true, true> : gemm_kernel<true, false>)
                                                : (d.gate ? gemm_kernel<false, true> : gemm_kernel<false, false>);
  return kernels::launch(shape, kernel, p);
}

}  // namespace trevik::prefill::mxfp8::build
