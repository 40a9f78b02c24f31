// NVFP4 prompt experts: planning kernels and the 4-bit activation quantizers.
#include "prefill/lowp/moe_fp4.h"

#include <cuda_fp16.h>
#include <trevik/kernels/convert.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/shared_memory.h>


#include "prefill/lowp/fatal.h"
#include "prefill/lowp/fp4_coding.cuh"
#include "prefill/lowp/fp4_mma.cuh"
#include "prefill/lowp/tma_ring.cuh"
#include "prefill/lowp/fp4_quantize.cuh"

namespace trevik::prefill::fp4 {

namespace {

using namespace lowp;


void check_launch(cudaError_t launched, const char* step) { lowp::check_launch(launched, "prefill fp4", step); }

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

// One warp per row, eight rows per 256-thread block. RowLayout: token rows (no expert tables);
// otherwise expert-grouped rows into token tiles.
template <int N, bool RowLayout, bool TwoTerms, class T>
__device__ void quantize_rows(const T* source, const int* row_list, const int* row_offsets, const int* padded,
                              int experts, uint8_t* destination, float* row_scales, int columns, int64_t ld,
                              int64_t rows) {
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
  quantize_row<N, RowLayout, TwoTerms>(src, r, columns, rows, destination, row_scales);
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


// ---- products ----

// The argument block of the product kernels, built from a GemmDesc.
struct GemmArgs {
  int64_t weights[16];
  int64_t matrix_offset;
  int32_t k;
  int32_t half_n;
  const uint8_t* a;
  const uint8_t* a_scales;  // scale plane of token rows (gate/up), else null
  const float* a_row_scales;
  const int* row_offsets;
  const int* padded_offsets;
  const int* token_rows;
  float* out;
  uint16_t* out_f16;
  int64_t ldo;
  int64_t tail_offset;
  const uint8_t* expert_base;
  int64_t expert_stride;
  const void* const* expert_table;
  const int* blk_off;
  int32_t experts;
  const int* dst_rows;
  float act_params[2];
  int32_t gelu;
};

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

// Per-device flags: the kernel's shared-memory limit is raised.
struct SmemFlags {
  GemmKernel kernel;
  bool raised[64];
};

void launch_gemm(GemmKernel kernel, SmemFlags& flags, int smem, dim3 grid, const GemmArgs& args,
                 cudaStream_t stream, const char* step) {
  raise_smem_once(reinterpret_cast<const void*>(kernel), flags.raised, smem, "prefill fp4");
  kernels::LaunchShape shape;
  shape.grid = grid;
  shape.block = dim3(256);
  shape.smem = static_cast<size_t>(smem);
  shape.stream = stream;
  check_launch(kernels::launch(shape, kernel, args), step);
}

SmemFlags inline_gate{gemm_kernel<true, true, false, false>, {}};
SmemFlags inline_down{gemm_kernel<false, false, false, false>, {}};
SmemFlags layer_gate{gemm_kernel<true, true, true, false>, {}};
SmemFlags layer_down{gemm_kernel<false, false, true, false>, {}};
SmemFlags layer_gate_two{gemm_kernel<true, true, true, true>, {}};
SmemFlags layer_down_two{gemm_kernel<false, false, true, true>, {}};
SmemFlags wide_gate{gemm_kernel_256<true, true>, {}};
SmemFlags wide_down{gemm_kernel_256<false, false>, {}};

using FloatKernel = void (*)(const float*, const int*, const int*, const int*, int, uint8_t*, float*, int, int64_t,
                             int64_t);
using HalfKernel = void (*)(const unsigned short*, const int*, const int*, const int*, int, uint8_t*, float*, int,
                            int64_t, int64_t);

struct Width {
  int64_t columns;
  bool two_terms;
  FloatKernel kernel;
};

template <size_t N>
FloatKernel find_width(const Width (&table)[N], int64_t columns, bool two_terms) {
  for (const Width& w : table)
    if (w.columns == columns && w.two_terms == two_terms) return w.kernel;
  return nullptr;
}

FloatKernel token_kernel(int64_t columns, bool two_terms) {
  static const Width table[] = {
      {512, false, quantize_kernel<1, true, false, float>},  {640, false, quantize_kernel<2, true, false, float>},
      {2048, false, quantize_kernel<4, true, false, float>}, {2560, false, quantize_kernel<5, true, false, float>},
      {2048, true, quantize_kernel<4, true, true, float>},   {2304, true, quantize_kernel<5, true, true, float>},
      {2816, true, quantize_kernel<6, true, true, float>},
  };
  return find_width(table, columns, two_terms);
}

FloatKernel grouped_kernel(int64_t columns, bool two_terms) {
  static const Width table[] = {
      {512, false, quantize_kernel<1, false, false, float>},    {640, false, quantize_kernel<2, false, false, float>},
      {2048, false, quantize_kernel<4, false, false, float>},   {2560, false, quantize_kernel<5, false, false, float>},
      {5120, false, quantize_kernel<10, false, false, float>},  {17408, false, quantize_kernel<34, false, false, float>},
      {704, true, quantize_kernel<2, false, true, float>},      {1152, true, quantize_kernel<3, false, true, float>},
  };
  return find_width(table, columns, two_terms);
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
  if (experts < 1 || experts > kMaxExperts) fatal("prefill fp4: %d experts to plan", experts);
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
    if (two_terms) fatal("prefill fp4: %lld token columns (two terms)", static_cast<long long>(columns));
    fatal("prefill fp4: %lld columns", static_cast<long long>(columns));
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
  if (!kernel) fatal("prefill fp4: %lld FP16 token columns", static_cast<long long>(columns));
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
    if (two_terms) fatal("prefill fp4: %lld columns (two terms)", static_cast<long long>(columns));
    fatal("prefill fp4: %lld columns", static_cast<long long>(columns));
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
  if (!kernel) fatal("prefill fp4: %lld fp16 columns", static_cast<long long>(columns));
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


void gemm(const GemmDesc& d, cudaStream_t stream) {
  const bool layer = d.expert_base != nullptr || d.expert_table != nullptr;
  if (d.n % 128 != 0) fatal("prefill fp4: %lld weight rows (whole 128-row tiles)", static_cast<long long>(d.n));
  GemmArgs p{};
  p.matrix_offset = d.matrix_offset;
  p.k = static_cast<int32_t>(d.k);
  p.half_n = static_cast<int32_t>(d.n / 2);
  p.a = static_cast<const uint8_t*>(d.a);
  p.a_row_scales = d.a_row_scales;
  p.row_offsets = d.row_offsets;
  p.padded_offsets = d.padded_offsets;
  p.token_rows = d.token_rows;
  p.out = d.out;
  p.ldo = d.ldo;
  p.tail_offset = d.tail_offset;
  if (!layer) {
    if (d.experts < 1 || d.rows <= 0) return;
    if ((d.token_rows != nullptr) != d.gate || d.gelu || d.k % 128 != 0)
      fatal("prefill fp4: token rows go with the SwiGLU output only (whole k-tiles, no GELU)");
    if (d.experts > 16) fatal("prefill fp4: %d experts in one inline product (at most 16)", d.experts);
    for (int e = 0; e < d.experts; ++e) p.weights[e] = d.weights[e];
    if (d.token_rows) p.a_scales = p.a + d.k / 2 * d.a_rows;
    const dim3 grid(static_cast<unsigned>(d.n / 128), static_cast<unsigned>((d.rows + 127) / 128),
                    static_cast<unsigned>(d.experts));
    launch_gemm(d.gate ? inline_gate.kernel : inline_down.kernel, d.gate ? inline_gate : inline_down, kSmem, grid,
                p, stream, "gemm");
    return;
  }
  if (d.experts < 1 || d.blocks <= 0) return;
  if ((d.token_rows != nullptr) != d.gate || d.blk_off == nullptr)
    fatal("prefill fp4: a layer's experts need blk_off and token rows with the gate");
  const bool wide = d.two_terms && d.n % 256 == 0;
  if (d.k % 64 != 0 || (!wide && (d.k / 64 * 36) % 8 != 0))
    fatal("prefill fp4: %lld weight columns (whole 64-value blocks; the 128-row tiles take 8-byte rows)",
         static_cast<long long>(d.k));
  if (d.token_rows) p.a_scales = p.a + (d.two_terms ? d.k : d.k / 2) * d.a_rows;
  p.out_f16 = d.out_f16;
  p.expert_base = static_cast<const uint8_t*>(d.expert_base);
  p.expert_stride = d.expert_stride;
  p.expert_table = d.expert_table;
  p.blk_off = d.blk_off;
  p.experts = d.experts;
  p.dst_rows = d.dst_rows;
  p.act_params[0] = d.act_params[0];
  p.act_params[1] = d.act_params[1];
  p.gelu = d.gelu ? 1 : 0;
  const unsigned blocks = static_cast<unsigned>(d.blocks);
  if (wide) {
    SmemFlags& f = d.gate ? wide_gate : wide_down;
    launch_gemm(f.kernel, f, kSmem256, dim3(static_cast<unsigned>(d.n / 256), blocks), p, stream, "gemm256");
  } else if (d.two_terms) {
    SmemFlags& f = d.gate ? layer_gate_two : layer_down_two;
    launch_gemm(f.kernel, f, kSmemTwo, dim3(static_cast<unsigned>(d.n / 128), blocks), p, stream, "gemm");
  } else {
    SmemFlags& f = d.gate ? layer_gate : layer_down;
    launch_gemm(f.kernel, f, kSmem, dim3(static_cast<unsigned>(d.n / 128), blocks), p, stream, "gemm");
  }
}

int count_batches(Group& group, int64_t budget, cudaStream_t stream) {
  int first = 0, batches = 0;
  const int experts = group.experts < 16 ? group.experts : 16;
  if (group.experts > 16) fatal("prefill fp4: a group of %d experts (at most 16)", group.experts);
  while (first < experts) {
    int count = 1;
    int64_t sum = group.host_offsets[first + 1] - group.host_offsets[first];
    while (first + count < experts) {
      const int64_t next = group.host_offsets[first + count + 1] - group.host_offsets[first + count];
      if (sum + next > budget) break;
      sum += next;
      ++count;
    }
    run_batch(group, first, count, stream);
    first += count;
    ++batches;
  }
  return batches;
}

void run_batch(Group& g, int first, int count, cudaStream_t stream) {
  if (g.hidden < 1 || g.width < 1) fatal("prefill fp4: the group names no expert widths");
  const int64_t base = g.host_offsets[first];
  const int64_t total = g.host_offsets[first + count] - base;
  int64_t largest = 0;
  for (int e = first; e < first + count; ++e) {
    const int64_t c = g.host_offsets[e + 1] - g.host_offsets[e];
    if (c > largest) largest = c;
  }
  const int64_t H = g.hidden, I = g.width;
  GemmDesc up;
  for (int e = 0; e < count; ++e) up.weights[e] = g.weights[first + e];
  up.n = 2 * I;
  up.k = H;
  up.experts = count;
  up.a = g.a;
  up.a_row_scales = g.a_row_scales;
  up.a_rows = g.a_rows;
  up.token_rows = g.token_rows;
  up.tail_offset = g.tail_offset;
  up.row_offsets = g.row_offsets + first;
  up.out = g.mid - base * I;
  up.ldo = I;
  up.rows = largest;
  up.gate = true;
  gemm(up, stream);
  plan_batch(g.row_offsets + first, count, g.rebased_offsets, g.padded_offsets, stream);
  quantize(g.mid, nullptr, g.rebased_offsets, g.padded_offsets, count, g.mid_q, g.mid_scales, I, I, total, stream,
           false);
  GemmDesc down;
  for (int e = 0; e < count; ++e) down.weights[e] = g.weights[first + e];
  down.matrix_offset = g.down_offset;
  down.n = H;
  down.k = I;
  down.experts = count;
  down.a = g.mid_q;
  down.a_row_scales = g.mid_scales;
  down.row_offsets = g.rebased_offsets;
  down.padded_offsets = g.padded_offsets;
  down.out = g.out + base * H;
  down.ldo = H;
  down.rows = largest;
  gemm(down, stream);
}

cudaError_t preload() {
  cudaFuncAttributes attributes{};
  (void)cudaFuncGetAttributes(&attributes, rebase_kernel);
  return cudaGetLastError();
}

}  // namespace trevik::prefill::fp4
