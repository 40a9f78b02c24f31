// The NVFP4 prompt experts' products: block-scaled integer tensor-core products of 128-row tiles
// (fp4_mma.cuh), in the forms fp4_builds.h lists.
#include <cuda_fp16.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/shared_memory.h>

#include "prefill/lowp/fatal.h"
#include "prefill/lowp/fp4_builds/fp4_builds.h"
#include "prefill/lowp/fp4_coding.cuh"
#include "prefill/lowp/fp4_layout.h"
#include "prefill/lowp/fp4_mma.cuh"
#include "prefill/lowp/tma_ring.cuh"

namespace trevik::prefill::fp4 {

namespace {

using namespace lowp;

void check_launch(cudaError_t launched, const char* step) { lowp::check_launch(launched, "prefill fp4", step); }

constexpr int kChunk = 64;                    // values of k per stage: one weight block
constexpr int kTileM = 128;                   // routed rows per block
constexpr int kTileN = 128;                   // weight rows per column tile
constexpr int kSmem = 77824, kSmemTwo = 86016, kSmem256 = 94208;

__device__ inline float gated(float g, float u, const GemmArgs& p) {
  return gated_value(g, u, p.gelu != 0, p.act_params[0], p.act_params[1]);
}

// One 128-row by 128-weight-row tile (gate/up: 64 gate rows and the 64 up rows of the same
// outputs). Each 64-value step stages the weight block of every row and the rows' activations
// (their codes, then their scales, whatever layout they come from); the eight warps multiply
// with block-scaled integer tensor-core products (fp4_mma.cuh).
template <bool Gate, bool Layer, bool TwoTerms>
__device__ void gemm_tile(const GemmArgs& p, int col_tile, uint8_t* smem) {
  constexpr int Terms = TwoTerms ? 2 : 1;
  constexpr int P = kChunk * Terms;       // staged positions a row
  constexpr int kPitch = P / 64 * 36;     // staged bytes a row: codes, then scales
  __shared__ int source_row[kTileM];  // token row (gate/up) or padded row (down); -1: none
  __shared__ float row_scale[kTileM];
  uint8_t* w_s = smem;                    // [kTileN][36]
  uint8_t* a_s = smem + kTileN * 36;      // [kTileM][kPitch]
  const int t = static_cast<int>(threadIdx.x), warp = t >> 5, lane = t & 31;
  // Which expert and which of its rows.
  int e = 0;
  int64_t row0 = 0;
  if constexpr (Layer) {
    const int b = static_cast<int>(blockIdx.y);
    if (b >= p.blk_off[p.experts]) return;
    int lo = 0, hi = p.experts;
    while (hi - lo > 1) {
      const int mid = (lo + hi) / 2;
      if (p.blk_off[mid] <= b) lo = mid; else hi = mid;
    }
    e = lo;
    row0 = p.row_offsets[e] + static_cast<int64_t>(b - p.blk_off[e]) * kTileM;
  } else {
    e = static_cast<int>(blockIdx.z);
    row0 = p.row_offsets[e] + static_cast<int64_t>(blockIdx.y) * kTileM;
  }
  const int64_t row_end = p.row_offsets[e + 1];
  if (row0 >= row_end) return;
  const uint8_t* blob;
  if constexpr (Layer) {
    blob = p.expert_table ? static_cast<const uint8_t*>(p.expert_table[e]) : p.expert_base + e * p.expert_stride;
  } else {
    blob = reinterpret_cast<const uint8_t*>(p.weights[e]);
  }
  const uint8_t* matrix = blob + p.matrix_offset;
  const int64_t row_bytes = static_cast<int64_t>(p.k) / 64 * 36;
  const int64_t Pfull = positions(p.k, TwoTerms);
  if (t < kTileM) {
    const int64_t i = row0 + t;
    int src = -1;
    float scale = 0.0f;
    if (i < row_end) {
      src = Gate ? p.token_rows[i] : static_cast<int>(p.padded_offsets[e] + (i - p.row_offsets[e]));
      scale = p.a_row_scales[src];
    }
    source_row[t] = src;
    row_scale[t] = scale;
  }
  int col0[8];
  warp_columns<Gate>(warp, col0);
  float acc[2][8][4] = {};
  for (int k0 = 0; k0 < p.k; k0 += kChunk) {
    __syncthreads();  // the previous step's products are done (and the row table is written)
    for (int x = t; x < kTileN * 36; x += 256) {
      const int l = x / 36;
      const int64_t wr = Gate ? (l < 64 ? col_tile * 64 + l : p.half_n + col_tile * 64 + (l - 64))
                              : static_cast<int64_t>(col_tile) * kTileN + l;
      w_s[x] = matrix[wr * row_bytes + (k0 / 64) * 36 + x % 36];
    }
    const int64_t pos0 = static_cast<int64_t>(k0) * Terms;
    for (int x = t; x < kTileM * kPitch; x += 256) {
      const int r = x / kPitch, c = x % kPitch;
      const int64_t src = source_row[r];
      uint8_t v = 0;
      if (src >= 0) {
        if (c < P / 2) {
          const int64_t pos = pos0 + 2 * c;
          v = p.a[Gate ? row_value_offset(src, pos, Pfull) : tile_value_offset(src, pos, Pfull)];
        } else {
          const int64_t group = pos0 / 16 + (c - P / 2);
          v = Gate ? p.a_scales[src * (Pfull / 16) + group] : p.a[tile_scale_offset(src, group, Pfull)];
        }
      }
      a_s[x] = v;
    }
    __syncthreads();
    stage_product<RowActs, kChunk, Terms>(w_s, a_s, warp, lane, col0, acc, static_cast<int>(row_end - row0));
  }
  float tail[3] = {1.0f, 1.0f, 1.0f};
  if (p.tail_offset != 0)
    for (int i = 0; i < 3; ++i) tail[i] = reinterpret_cast<const float*>(blob + p.tail_offset)[i];
  const int g = lane >> 2, tq = lane & 3;
TREVIK_LOWP_UNROLL
  for (int m = 0; m < 2; ++m)
TREVIK_LOWP_UNROLL
    for (int h = 0; h < 2; ++h) {
      const int local = (warp / 2) * 32 + 16 * m + g + 8 * h;
      const int64_t r = row0 + local;
      const bool live = r < row_end;
      const float s = row_scale[local] * 0.25f;  // the products summed doubled codes
TREVIK_LOWP_UNROLL
      for (int n = 0; n < (Gate ? 4 : 8); ++n)
TREVIK_LOWP_UNROLL
        for (int c = 0; c < 2; ++c) {
          float v;
          int64_t at;
          if constexpr (Gate) {
            v = gated(acc[m][n][2 * h + c] * s * tail[0], acc[m][n + 4][2 * h + c] * s * tail[1], p);
            if constexpr (!Layer) v *= tail[2];  // the inline down product reads no tail
            at = r * p.ldo + static_cast<int64_t>(col_tile) * 64 + (warp % 2) * 32 + 8 * n + 2 * tq + c;
          } else {
            v = acc[m][n][2 * h + c] * s * tail[2];
            const int64_t orow = live && p.dst_rows ? p.dst_rows[r] : r;
            at = orow * p.ldo + static_cast<int64_t>(col_tile) * kTileN + (warp % 2) * 64 + 8 * n + 2 * tq + c;
          }
          if (!live) continue;
          if (p.out) p.out[at] = v;
          else p.out_f16[at] = __half_as_ushort(__float2half_rn(v));
        }
    }
}

template <bool Gate, bool Gate2, bool Layer, bool TwoTerms>
__global__ void __launch_bounds__(256) gemm_kernel(const GemmArgs p) {
  static_assert(Gate == Gate2, "both flags name the gate/up product");
  uint8_t* smem = kernels::dynamic_smem<uint8_t>();
  gemm_tile<Gate, Layer, TwoTerms>(p, static_cast<int>(blockIdx.x), smem);
}

// Two column tiles per block.
template <bool Gate, bool Gate2>
__global__ void __launch_bounds__(256) gemm_kernel_256(const GemmArgs p) {
  static_assert(Gate == Gate2, "both flags name the gate/up product");
  uint8_t* smem = kernels::dynamic_smem<uint8_t>();
  for (int half = 0; half < 2; ++half) {
    gemm_tile<Gate, true, true>(p, static_cast<int>(blockIdx.x) * 2 + half, smem);
    __syncthreads();
  }
}

using GemmKernel = void (*)(const GemmArgs);

void launch_gemm(GemmKernel kernel, int smem, dim3 grid, const GemmArgs& args, cudaStream_t stream,
                 const char* step) {
  raise_smem(reinterpret_cast<const void*>(kernel), smem, "prefill fp4");
  kernels::LaunchShape shape;
  shape.grid = grid;
  shape.block = dim3(256);
  shape.smem = static_cast<size_t>(smem);
  shape.stream = stream;
  check_launch(kernels::launch(shape, kernel, args), step);
}

}  // namespace

void gemm_inline(bool gate, dim3 grid, const GemmArgs& p, cudaStream_t stream) {
  launch_gemm(gate ? gemm_kernel<true, true, false, false> : gemm_kernel<false, false, false, false>, kSmem, grid, p,
              stream, "gemm");
}

void gemm_layer(bool gate, bool two_terms, dim3 grid, const GemmArgs& p, cudaStream_t stream) {
  if (two_terms) {
    launch_gemm(gate ? gemm_kernel<true, true, true, true> : gemm_kernel<false, false, true, true>, kSmemTwo, grid, p,
                stream, "gemm");
  } else {
    launch_gemm(gate ? gemm_kernel<true, true, true, false> : gemm_kernel<false, false, true, false>, kSmem, grid, p,
                stream, "gemm");
  }
}

void gemm_wide(bool gate, dim3 grid, const GemmArgs& p, cudaStream_t stream) {
  launch_gemm(gate ? gemm_kernel_256<true, true> : gemm_kernel_256<false, false>, kSmem256, grid, p, stream,
              "gemm256");
}

}  // namespace trevik::prefill::fp4
