// The FP8 hyper-connection read's kernels and their launch order.
//
// Small path (1 to 4 tokens): combine_stream_down folds the previous write in, norms, encodes the
// normed streams to E4M3 in 16 segments of 512 columns and runs the whole down product; the up
// kernel encodes the low-rank vector and gates the streams. Encoded path (5 to 512 tokens):
// combine_stream_encode per (token, stream), down_small per (16 rows, segment, 16 tokens),
// finish_small_down per token, then the up kernel on the low-rank codes. The TMA-fed segment
// product needs a 1024-byte aligned dynamic shared-memory base (the 128-byte swizzle).
//
// Both paths give a token the same bits, so a token's read does not depend on how many tokens
// share its window: per token they take the same sums in the same order - the norm's sums of
// squares (8 columns a thread, a warp's butterfly, 8 warps a stream in order), the segment scales,
// the down product's one accumulator chain a (row, token, segment) over the segment's 512 columns
// in column order on the same mma shape with the down rows as its A operand, the 16 segments'
// partials in segment order, the inject sums of 256 columns on BF16 tensor cores, paired by
// segment and added in segment order, and the low-rank vector's one E4M3 group.
#include <cuda_bf16.h>

#include <cmath>
#include <cstdlib>

#include "kernels/gemm8/fp8_gemm.h"
#include "kernels/gemm8/tma_ring.h"
#include "kernels/mmvq/native_mmvq.h"
#include "models/qwen4exp/kernels/hc_fp8_mix.h"
#include "models/qwen4exp/kernels/mix_builds/mix_builds.h"
#include "platform/gpu/smem_raise.h"
#include "platform/log.h"
#include "trevik/kernels/butterfly.h"
#include "trevik/kernels/convert.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/mbarrier.h"
#include "trevik/kernels/mma.h"
#include "trevik/kernels/pdl.h"
#include "trevik/kernels/shared_memory.h"
#include "trevik/kernels/tma.h"

namespace trevik::models::qwen4exp::mix_build {
namespace {

using kernels::HcFusedArgs;

constexpr int kWidth = 2048, kStreams = 4, kTotal = 8192, kRank = 256, kSegments = 16, kSegment = 512;
constexpr int kTile = 16, kSmallMax = kHcFp8SmallMost, kMostTokens = 512;

// Byte offsets inside one scratch half.
constexpr uint64_t kCodesAt = 0, kControlsAt = 4194304, kPartialsAt = kHcFp8LowRankAt, kNormalizedAt = kHcFp8NormalizedAt,
                   kStagedAt = 21137408;

struct Inputs {
  const float* R;
  float* R_out;
  const float* prev_out;
  const float* prev_parts;
  const float* prev_part_weights;
  const float* prev_shared;
  int32_t n_prev_parts;
  const float* prev_post;
  const float* norm_weight;
  float eps;
  uint32_t n_tokens;
};

struct UpOutput {
  uint16_t* normalized;
  float* mixed;
  int32_t n_tokens;
};

__device__ __forceinline__ uint8_t e4m3_code(float v) {
  return static_cast<uint8_t>(kernels::cvt_e4m3x2(0.0f, v) & 0xffu);
}
__device__ __forceinline__ float bf16_value(uint16_t b) {
  return __uint_as_float(static_cast<unsigned>(b) << 16);
}
__device__ __forceinline__ uint16_t bf16_bits(float v) {
  return __bfloat16_as_ushort(__float2bfloat16_rn(v));
}
__device__ __forceinline__ float warp_sum(float v) { return kernels::butterfly_sum(v); }
__device__ __forceinline__ float warp_max(float v) { return kernels::butterfly_max(v); }
__device__ __forceinline__ float silu(float z) {
  return z / (1.0f + expf(-z));
}

// The previous layer's output at column j of token t.
template <int Mode>
__device__ __forceinline__ float prev_value(const Inputs& in, unsigned t, int j) {
  if constexpr (Mode == 1) {
    return in.prev_out[static_cast<int64_t>(t) * kWidth + j];
  } else {
    float p = 0.0f;
    for (int k = 0; k < in.n_prev_parts; ++k) {
      const int64_t row = static_cast<int64_t>(t) * in.n_prev_parts + k;
      p = fmaf(in.prev_part_weights[row], in.prev_parts[row * kWidth + j], p);
    }
    if (in.prev_shared) p += in.prev_shared[static_cast<int64_t>(t) * kWidth + j];
    return p;
  }
}

// The 8 stream values of token t from column col on (one stream), with the write folded in.
template <int Mode>
__device__ __forceinline__ void fold8(const Inputs& in, unsigned t, int col, float x[8]) {
  const float* r = in.R + static_cast<int64_t>(t) * kTotal + col;
  const int s = col / kWidth, j = col % kWidth;
  for (int c = 0; c < 8; ++c) x[c] = r[c];
  if constexpr (Mode != 0) {
    const float g = 2.0f / (1.0f + expf(-in.prev_post[t * kStreams + s] / static_cast<float>(kStreams)));
    for (int c = 0; c < 8; ++c) x[c] = fmaf(prev_value<Mode>(in, t, j + c), g, x[c]);
  }
}

// Scale of a group by its largest magnitude, and the factor that maps the group onto E4M3.
__device__ __forceinline__ float group_scale(float amax) {
  return amax / 448.0f;
}
__device__ __forceinline__ float group_factor(float amax) {
  return amax > 0.0f ? 448.0f / amax : 0.0f;
}

// The norm factor of a stream from its 8 warps' sums of squares, added in warp order.
__device__ __forceinline__ float stream_norm_factor(const float* warp_sums, float eps) {
  float total = 0.0f;
  for (int w = 0; w < 8; ++w) total += warp_sums[w];
  return rsqrtf(eps + total / static_cast<float>(kWidth));
}

// A low-rank value from a down row's 16 segment partials (code-domain sums, `partial_stride`
// apart) and the token's segment scales: one chain in segment order, the row scale, the gate.
__device__ __forceinline__ float low_rank_value(const float* partial, int64_t partial_stride, const float* seg_scales,
                                                float row_scale) {
  float a = 0.0f;
  for (int seg = 0; seg < kSegments; ++seg) a = fmaf(partial[seg * partial_stride], seg_scales[seg], a);
  return silu(a * row_scale / static_cast<float>(kStreams));
}

// An inject row's sum over the 16 segments' partials (`stride` apart), in segment order.
__device__ __forceinline__ float inject_total(const float* seg_sums, int stride) {
  float p = 0.0f;
  for (int seg = 0; seg < kSegments; ++seg) p += seg_sums[seg * stride];
  return p;
}

// Two floats as BF16 pairs (lower index in the low half): their nearest BF16 values and the BF16
// values of what those leave over.
__device__ __forceinline__ void bf16_split2(float v0, float v1, unsigned& hi, unsigned& lo) {
  const uint16_t h0 = bf16_bits(v0), h1 = bf16_bits(v1);
  hi = static_cast<unsigned>(h0) | static_cast<unsigned>(h1) << 16;
  lo = static_cast<unsigned>(bf16_bits(v0 - bf16_value(h0))) |
       static_cast<unsigned>(bf16_bits(v1 - bf16_value(h1))) << 16;
}

// The A fragment of the inject product's step at column k: the hc inject rows as its first rows.
__device__ __forceinline__ void inject_rows_fragment(const uint16_t* rows, int k, int g, int tq, unsigned (&a)[4]) {
  a[0] = a[1] = a[2] = a[3] = 0u;
  if (g < kStreams) {
    const uint16_t* row = rows + static_cast<int64_t>(g) * kTotal + k + 2 * tq;
    a[0] = static_cast<unsigned>(row[0]) | static_cast<unsigned>(row[1]) << 16;
    a[2] = static_cast<unsigned>(row[8]) | static_cast<unsigned>(row[9]) << 16;
  }
}

// The hc inject rows' products with 256 consecutive columns of n on BF16 tensor cores (one warp):
// the rows are the first hc rows of the product, n its first column, taken as its BF16 high part
// and the BF16 rest so the sums keep about float precision (float accumulation). `rows` points at
// the first of the columns in inject row 0, `ns` at n of that column. Lane 4h returns row h's sum.
__device__ __forceinline__ float inject_rows_mma(const uint16_t* rows, const float* ns) {
  const int lane = threadIdx.x & 31, g = lane >> 2, tq = lane & 3;
  float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int k = 0; k < 256; k += 16) {
    unsigned a[4];
    inject_rows_fragment(rows, k, g, tq, a);
    unsigned bh[2] = {0u, 0u}, bl[2] = {0u, 0u};
    if (g == 0) {
      bf16_split2(ns[k + 2 * tq], ns[k + 2 * tq + 1], bh[0], bl[0]);
      bf16_split2(ns[k + 2 * tq + 8], ns[k + 2 * tq + 9], bh[1], bl[1]);
    }
    kernels::mma_m16n8k16_bf16_f32(acc, a, bh, acc);
    kernels::mma_m16n8k16_bf16_f32(acc, a, bl, acc);
  }
  return acc[0];  // D[g][2 tq]: column 0 on the lanes with tq = 0
}

// The products of inject_rows_mma for four warps' column ranges in one warp: range j (256
// columns from `rows` + 256 j, n from `ns` + 256 j) takes A rows 4 j .. 4 j + 3 and B column j, so
// D[4 j + h][j] meets the operands that warp j's D[h][0] meets, at the same k and in the same chain.
// Lane 4 g + t (t < 2) returns range g / 4 + 2 t, row g % 4.
__device__ __forceinline__ float inject_rows_mma4(const uint16_t* rows, const float* ns) {
  const int lane = threadIdx.x & 31, g = lane >> 2, tq = lane & 3;
  const int h = g % 4, low = g / 4, high = g / 4 + 2;  // ranges of rows g and g + 8
  float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int k = 0; k < 256; k += 16) {
    const uint16_t* r0 = rows + static_cast<int64_t>(h) * kTotal + 256 * low + k + 2 * tq;
    const uint16_t* r1 = rows + static_cast<int64_t>(h) * kTotal + 256 * high + k + 2 * tq;
    const unsigned a[4] = {static_cast<unsigned>(r0[0]) | static_cast<unsigned>(r0[1]) << 16,
                           static_cast<unsigned>(r1[0]) | static_cast<unsigned>(r1[1]) << 16,
                           static_cast<unsigned>(r0[8]) | static_cast<unsigned>(r0[9]) << 16,
                           static_cast<unsigned>(r1[8]) | static_cast<unsigned>(r1[9]) << 16};
    unsigned bh[2] = {0u, 0u}, bl[2] = {0u, 0u};
    if (g < 4) {
      const float* n = ns + 256 * g + k + 2 * tq;
      bf16_split2(n[0], n[1], bh[0], bl[0]);
      bf16_split2(n[8], n[9], bh[1], bl[1]);
    }
    kernels::mma_m16n8k16_bf16_f32(acc, a, bh, acc);
    kernels::mma_m16n8k16_bf16_f32(acc, a, bl, acc);
  }
  return acc[2 * (tq & 1) + low];  // D[g][low] (t = 0) or D[g + 8][high] (t = 1)
}

// Lane 0's result of a shuffle butterfly (partners 16, 8, 4, 2, 1, each lane's own value first)
// over a warp's 32 values in shared memory: the same operations on the same operands.
template <typename Op>
__device__ __forceinline__ float lane0_butterfly(const float* v, Op op) {
  float a[16];
  for (int l = 0; l < 16; ++l) a[l] = op(v[l], v[l + 16]);
  for (int d = 8; d >= 1; d >>= 1)
    for (int l = 0; l < d; ++l) a[l] = op(a[l], a[l + d]);
  return a[0];
}
struct AddOp {
  __device__ float operator()(float x, float y) const { return x + y; }
};
struct MaxOp {
  __device__ float operator()(float x, float y) const { return fmaxf(x, y); }
};

// Lane 0 of each warp takes the warp's butterfly over `v` (one value a thread, staged in shared
// memory at the thread's index) into out[warp]: one warp barrier in place of five shuffles.
template <typename Op>
__device__ __forceinline__ void warp_values_to(float* staging, float v, float* out, Op op) {
  const int i = threadIdx.x, lane = i & 31, warp = i >> 5;
  staging[i] = v;
  __syncwarp();
  if (lane == 0) out[warp] = lane0_butterfly(staging + 32 * warp, op);
}

// Static shared bytes of combine_stream_down<N>: with its dynamic bytes (8 down rows and N
// tokens' codes) within the card's 101,376-byte opt-in.
constexpr int small_down_static_bytes(int n) {
  return 4 * (2 * 32 + n * kSegments + kSegments * n * 8 + 32 * kStreams);
}
constexpr int small_down_dynamic_bytes(int n) {
  return 8 * kTotal + n * kTotal;
}
static_assert(small_down_static_bytes(kSmallMax) + small_down_dynamic_bytes(kSmallMax) <= 101376,
              "the small down kernel's shared memory");
// The down product pairs two segments in one product: segment 2 w in rows 0-7 and tokens 0-3,
// segment 2 w + 1 in rows 8-15 and tokens 4-7.
static_assert(kSmallMax <= 4, "two segments' tokens in one product");

// The block of the small path that takes the inject sums (after the 32 blocks of 8 down rows).
constexpr int kInjectBlock = kRank / 8;

template <int N, int Mode, bool Inject>
__global__ void __launch_bounds__(1024) combine_stream_down(Inputs in, const uint8_t* down_codes,
                                                             const uint16_t* down_scales, const uint16_t* inject,
                                                             float* staged, uint16_t* normalized, float* lr_out,
                                                             float* inject_out) {
  __shared__ float sq_sums[32];
  __shared__ float amaxes[32];
  __shared__ float seg_scale[N][kSegments];
  __shared__ float seg_part[kSegments][N][8];
  __shared__ float inject_part[32][kStreams];
  uint8_t* wcodes = kernels::dynamic_smem<uint8_t>();  // 8 down rows (the inject block: n of a token)
  uint8_t* acodes = wcodes + 8 * kTotal;               // N tokens' codes
  const int b = blockIdx.x, i = threadIdx.x, lane = i & 31, warp = i >> 5;
  const bool inject_block = Inject && b == kInjectBlock;
  if (!inject_block)
    for (int k = 16 * i; k < 8 * kTotal; k += 16 * 1024)
      *reinterpret_cast<uint4*>(wcodes + k) =
          *reinterpret_cast<const uint4*>(down_codes + static_cast<int64_t>(8 * b) * kTotal + k);
  kernels::grid_dependency_wait();
  const int col = 8 * i, s = col / kWidth;
  for (int t = 0; t < N; ++t) {
    // Token t's code row stages the warps' values until its codes are written, after the second
    // block barrier; each token has its own row and its own sums, so one token's readers never
    // meet the next token's writers and the token needs two block barriers.
    float* staging = reinterpret_cast<float*>(acodes + t * kTotal);
    float x[8], n[8];
    fold8<Mode>(in, t, col, x);
    float sq = 0.0f;
    for (int c = 0; c < 8; ++c) sq = fmaf(x[c], x[c], sq);
    warp_values_to(staging, sq, sq_sums, AddOp{});
    __syncthreads();
    const float k_rs = stream_norm_factor(sq_sums + 8 * s, in.eps);
    float amax = 0.0f;
    for (int c = 0; c < 8; ++c) {
      n[c] = x[c] * in.norm_weight[col + c] * k_rs;
      amax = fmaxf(amax, fabsf(n[c]));
    }
    warp_values_to(staging, amax, amaxes, MaxOp{});
    __syncthreads();
    const float seg_amax = fmaxf(amaxes[2 * (i / 64)], amaxes[2 * (i / 64) + 1]);
    if (i % 64 == 0) seg_scale[t][i / 64] = group_scale(seg_amax);
    const float f = group_factor(seg_amax);
    for (int c = 0; c < 8; ++c) acodes[t * kTotal + col + c] = e4m3_code(n[c] * f);
    if (col / 256 == b) {
      for (int c = 0; c < 8; ++c) {
        normalized[static_cast<int64_t>(t) * kTotal + col + c] = bf16_bits(n[c]);
        if (staged) staged[static_cast<int64_t>(t) * kTotal + col + c] = x[c];
      }
    }
    if constexpr (Inject) {
      // The inject block takes the inject sums: each 256 columns on tensor cores (warp w < 8 the
      // ranges 4 w .. 4 w + 3 through n in shared memory), then each segment's two ranges, then
      // the segments in order.
      if (inject_block) {
        float* ns = reinterpret_cast<float*>(wcodes);
        for (int c = 0; c < 8; ++c) ns[col + c] = n[c];
        __syncthreads();
        if (warp < 8) {
          const float p = inject_rows_mma4(inject + 1024 * warp, ns + 1024 * warp);
          if ((lane & 3) < 2) inject_part[4 * warp + (lane >> 4) + 2 * (lane & 1)][(lane >> 2) % 4] = p;
        }
        __syncthreads();
        if (i < kStreams) {
          float pairs[kSegments];
          for (int seg = 0; seg < kSegments; ++seg) pairs[seg] = inject_part[2 * seg][i] + inject_part[2 * seg + 1][i];
          inject_out[t * kStreams + i] = inject_total(pairs, 1);
        }
      }
    }
  }
  if (inject_block) return;
  __syncthreads();  // every token's codes
  // Down rows on FP8 tensor cores, as the encoded path's segment product: the block's 8 down rows
  // are the product's rows over segment 2 w (rows 0-7) and segment 2 w + 1 (rows 8-15), the
  // tokens its columns over the same segments (0-3 and 4-7; those past N zero); warp w < 8 runs
  // each segment's 512 columns in one chain.
  if (warp < kSegments / 2) {
    const int g = lane >> 2, tq = lane & 3, seg_a = 2 * warp, seg_b = seg_a + 1;
    const int tok = g & 3, bseg = g < 4 ? seg_a : seg_b;
    const bool token = tok < N;
    const uint8_t* row = wcodes + g * kTotal;
    const uint8_t* act = acodes + tok * kTotal + bseg * kSegment + 4 * tq;
    float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int ks = 0; ks < kSegment / 32; ++ks) {
      const int ka = seg_a * kSegment + 32 * ks + 4 * tq, kb = seg_b * kSegment + 32 * ks + 4 * tq;
      const unsigned a[4] = {*reinterpret_cast<const unsigned*>(row + ka), *reinterpret_cast<const unsigned*>(row + kb),
                             *reinterpret_cast<const unsigned*>(row + ka + 16),
                             *reinterpret_cast<const unsigned*>(row + kb + 16)};
      const unsigned bt[2] = {token ? *reinterpret_cast<const unsigned*>(act + 32 * ks) : 0u,
                              token ? *reinterpret_cast<const unsigned*>(act + 32 * ks + 16) : 0u};
      kernels::mma_m16n8k32_e4m3_f32(acc, a, bt, acc);
    }
    // D[row g][column 2 tq + q]: segment seg_a's token 2 tq + q (tq < 2) in acc[q], segment
    // seg_b's token 2 tq + q - 4 (tq >= 2) in acc[2 + q].
    for (int q = 0; q < 2; ++q) {
      const int e = 2 * tq + q;
      if (e < 4 && e < N) seg_part[seg_a][e][g] = acc[q];
      if (e >= 4 && e - 4 < N) seg_part[seg_b][e - 4][g] = acc[2 + q];
    }
  }
  __syncthreads();
  if (i < 8 * N) {
    const int t = i / 8, r = i % 8;
    lr_out[t * kRank + 8 * b + r] = low_rank_value(&seg_part[0][t][r], N * 8, seg_scale[t],
                                                   bf16_value(down_scales[8 * b + r]));
  }
}

template <int Mode, bool Inject>
__global__ void __launch_bounds__(256) combine_stream_encode(Inputs in, const uint16_t* inject, uint8_t* codes,
                                                              float* controls, uint16_t* normalized) {
  constexpr int c_per = Inject ? 80 : 16;
  __shared__ float red[8];
  __shared__ float part[8][kStreams];
  kernels::grid_dependency_wait();
  const unsigned t = blockIdx.x / kStreams;
  const int s = blockIdx.x % kStreams, i = threadIdx.x, lane = i & 31, warp = i >> 5;
  const int col = s * kWidth + 8 * i;
  float x[8], n[8];
  fold8<Mode>(in, t, col, x);
  for (int c = 0; c < 8; ++c) in.R_out[static_cast<int64_t>(t) * kTotal + col + c] = x[c];
  float sq = 0.0f;
  for (int c = 0; c < 8; ++c) sq = fmaf(x[c], x[c], sq);
  sq = warp_sum(sq);
  if (lane == 0) red[warp] = sq;
  __syncthreads();
  const float k = stream_norm_factor(red, in.eps);
  __syncthreads();
  float amax = 0.0f;
  for (int c = 0; c < 8; ++c) {
    n[c] = x[c] * in.norm_weight[col + c] * k;
    amax = fmaxf(amax, fabsf(n[c]));
    normalized[static_cast<int64_t>(t) * kTotal + col + c] = bf16_bits(n[c]);
  }
  amax = warp_max(amax);
  if (lane == 0) red[warp] = amax;
  __syncthreads();
  const int q = i / 64, seg = 4 * s + q;
  const float seg_amax = fmaxf(red[2 * q], red[2 * q + 1]);
  if (i % 64 == 0) controls[t * c_per + seg] = group_scale(seg_amax);
  const float f = group_factor(seg_amax);
  for (int c = 0; c < 8; ++c) codes[static_cast<int64_t>(t) * kTotal + col + c] = e4m3_code(n[c] * f);
  if constexpr (Inject) {
    // Warp w's 256 columns of the stream on tensor cores, through n in shared memory.
    __shared__ float ns[kWidth];
    for (int c = 0; c < 8; ++c) ns[8 * i + c] = n[c];
    __syncthreads();
    const float p = inject_rows_mma(inject + s * kWidth + 256 * warp, ns + 256 * warp);
    if (lane % 4 == 0 && lane / 4 < kStreams) part[warp][lane / 4] = p;
    __syncthreads();
    if (i < 4 * kStreams) {
      const int qq = i / kStreams, h = i % kStreams;
      controls[t * c_per + 16 + (4 * s + qq) * kStreams + h] = part[2 * qq][h] + part[2 * qq + 1][h];
    }
  }
}

// Code-domain sums of 16 down rows with 16 tokens over one segment of 512 columns, on FP8 tensor
// cores: the segment's four 128-column boxes of activations and weights arrive by TMA through two
// stages; warp w takes tokens 8w .. 8w + 7. Partials lie by segment, then token (the token count
// rounded up to 16), then row; token rows past the window read as zeros.
__global__ void __launch_bounds__(64) down_small(const __grid_constant__ kernels::fp8_tma::Fp8TmaDescriptors maps,
                                                  float* partials) {
  constexpr int kBoxBytes = kTile * 128, kStageBytes = 2 * kBoxBytes, kBoxes = kSegment / 128;
  unsigned char* smem = kernels::dynamic_smem<unsigned char>();
  uint64_t* full = reinterpret_cast<uint64_t*>(smem + 2 * kStageBytes);
  uint64_t* empty = full + 2;
  const int tile = blockIdx.x / kSegments, seg = blockIdx.x % kSegments;
  const int tid = threadIdx.x, warp = tid >> 5, lane = tid & 31, g = lane >> 2, t = lane & 3;
  auto issue = [&](int k) {
    unsigned char* st = smem + (k % 2) * kStageBytes;
    kernels::mbarrier_arrive_expect_tx(&full[k % 2], kStageBytes);
    kernels::tma_load_2d(st, &maps.act, seg * kSegment + k * 128, kTile * blockIdx.y, &full[k % 2]);
    kernels::tma_load_2d(st + kBoxBytes, &maps.weight, seg * kSegment + k * 128, kTile * tile, &full[k % 2]);
  };
  if (tid == 0) {
    kernels::gemm_ring::init(full, empty, 2, 2);
    issue(0);
    issue(1);
  }
  __syncthreads();
  float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int k = 0; k < kBoxes; ++k) {
    const int s = k % 2;
    kernels::mbarrier_wait_parity(&full[s], (k / 2) & 1);
    const unsigned char* act = smem + s * kStageBytes;
    const unsigned char* weight = act + kBoxBytes;
    for (int u = 0; u < 4; ++u) {
      unsigned a[4], b[2];
      kernels::gemm_ring::a_fragment(a, weight, 0, u, g, t);
      kernels::gemm_ring::b_fragment(b, act, 8 * warp, u, g, t);
      kernels::mma_m16n8k32_e4m3_f32(acc, a, b, acc);
    }
    __syncwarp();
    if (lane == 0) kernels::mbarrier_arrive(&empty[s]);
    if (tid == 0 && k + 2 < kBoxes) {
      kernels::mbarrier_wait_parity(&empty[s], (k / 2) & 1);
      issue(k + 2);
    }
  }
  const int64_t padded = static_cast<int64_t>(gridDim.y) * kTile;
  for (int i = 0; i < 4; ++i) {
    const int row = kTile * tile + g + 8 * (i >> 1);
    const int64_t token = static_cast<int64_t>(kTile) * blockIdx.y + 8 * warp + 2 * t + (i & 1);
    partials[(seg * padded + token) * kRank + row] = acc[i];
  }
}

template <bool Inject>
__global__ void __launch_bounds__(256) finish_small_down(const float* partials, const uint16_t* down_scales,
                                                          float* controls, uint8_t* codes, float* lr_scales,
                                                          float* inject_out, int m) {
  constexpr int c_per = Inject ? 80 : 16;
  __shared__ float red[8];
  kernels::grid_dependency_wait();
  const int t = blockIdx.y, r = threadIdx.x, lane = r & 31, warp = r >> 5;
  const int64_t padded = (m + kTile - 1) / kTile * kTile;
  const float lr = low_rank_value(partials + static_cast<int64_t>(t) * kRank + r, padded * kRank, controls + t * c_per,
                                  bf16_value(down_scales[r]));
  const float amax = warp_max(fabsf(lr));
  if (lane == 0) red[warp] = amax;
  __syncthreads();
  float block_amax = 0.0f;
  for (int w = 0; w < 8; ++w) block_amax = fmaxf(block_amax, red[w]);
  codes[static_cast<int64_t>(t) * kRank + r] = e4m3_code(lr * group_factor(block_amax));
  if (r == 0) lr_scales[t] = group_scale(block_amax);
  if constexpr (Inject) {
    if (r < kStreams) inject_out[t * kStreams + r] = inject_total(controls + t * c_per + 16 + r, kStreams);
  }
}

template <bool Small>
__global__ void __launch_bounds__(128) grouped_up_kernel(const uint8_t* lr_codes, const float* lr_scales,
                                                          const uint8_t* up_codes, const uint16_t* up_scales,
                                                          UpOutput out, const float* lr_floats, const float* staged,
                                                          float* R_out) {
  __shared__ __align__(16) uint8_t wup[32][kRank];
  __shared__ __align__(16) uint8_t lrc[kTile][kRank];
  __shared__ float lrs[kTile];
  __shared__ float u[kTile][32];
  __shared__ float red[kTile][4];
  const int x = blockIdx.x, i = threadIdx.x, lane = i & 31, warp = i >> 5;
  for (int k = 16 * i; k < 32 * kRank; k += 16 * 128) {
    const int rr = k / kRank, s = rr / 8, cc = rr % 8;
    *reinterpret_cast<uint4*>(&wup[rr][k % kRank]) = *reinterpret_cast<const uint4*>(
        up_codes + (static_cast<int64_t>(s) * kWidth + 8 * x + cc) * kRank + k % kRank);
  }
  kernels::grid_dependency_wait();
  const int t0 = kTile * blockIdx.y, nt = min(kTile, out.n_tokens - t0);
  if constexpr (Small) {
    // Every token's warp maxima through one warp barrier and one block barrier; the tokens'
    // staging rows lie in u, which the up product writes only after the next block barrier.
    static_assert(kSmallMax * 128 <= kTile * 32, "the staging rows");
    float* staging = &u[0][0];
    float v0[kSmallMax], v1[kSmallMax];
    for (int e = 0; e < nt; ++e) {
      v0[e] = lr_floats[(t0 + e) * kRank + 2 * i];
      v1[e] = lr_floats[(t0 + e) * kRank + 2 * i + 1];
      staging[128 * e + i] = fmaxf(fabsf(v0[e]), fabsf(v1[e]));
    }
    __syncwarp();
    if (lane == 0)
      for (int e = 0; e < nt; ++e) red[e][warp] = lane0_butterfly(staging + 128 * e + 32 * warp, MaxOp{});
    __syncthreads();
    for (int e = 0; e < nt; ++e) {
      const float block_amax = fmaxf(fmaxf(red[e][0], red[e][1]), fmaxf(red[e][2], red[e][3]));
      const float f = group_factor(block_amax);
      lrc[e][2 * i] = e4m3_code(v0[e] * f);
      lrc[e][2 * i + 1] = e4m3_code(v1[e] * f);
      if (i == 0) lrs[e] = group_scale(block_amax);
    }
  } else {
    for (int k = i; k < nt * kRank; k += 128) lrc[k / kRank][k % kRank] = lr_codes[static_cast<int64_t>(t0) * kRank + k];
    if (i < nt) lrs[i] = lr_scales[t0 + i];
  }
  // Zero codes for the token rows past the tile's tokens that the up product reads, 16 bytes a store.
  const int read_rows = nt > 8 ? kTile : 8;
  for (int k = nt * kRank + 16 * i; k < read_rows * kRank; k += 16 * 128)
    *reinterpret_cast<uint4*>(&lrc[0][0] + k) = make_uint4(0u, 0u, 0u, 0u);
  __syncthreads();
  // Warp w: up rows 16 (w / 2) .. + 15 by tokens 8 (w % 2) .. + 7, on FP8 tensor cores (the
  // odd warps only when the tile has more than 8 tokens).
  if (warp % 2 == 0 || nt > 8) {
    const int g = lane >> 2, t = lane & 3, row0 = 16 * (warp / 2), tok0 = 8 * (warp % 2);
    float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int ks = 0; ks < kRank / 32; ++ks) {
      const unsigned a[4] = {*reinterpret_cast<const unsigned*>(&wup[row0 + g][32 * ks + 4 * t]),
                             *reinterpret_cast<const unsigned*>(&wup[row0 + g + 8][32 * ks + 4 * t]),
                             *reinterpret_cast<const unsigned*>(&wup[row0 + g][32 * ks + 16 + 4 * t]),
                             *reinterpret_cast<const unsigned*>(&wup[row0 + g + 8][32 * ks + 16 + 4 * t])};
      const unsigned b[2] = {*reinterpret_cast<const unsigned*>(&lrc[tok0 + g][32 * ks + 4 * t]),
                             *reinterpret_cast<const unsigned*>(&lrc[tok0 + g][32 * ks + 16 + 4 * t])};
      kernels::mma_m16n8k32_e4m3_f32(acc, a, b, acc);
    }
    for (int q = 0; q < 4; ++q) {
      const int rr = row0 + g + 8 * (q >> 1), e = tok0 + 2 * t + (q & 1);
      if (e < nt) {
        const float row_scale = bf16_value(up_scales[static_cast<int64_t>(rr / 8) * kWidth + 8 * x + rr % 8]);
        u[e][rr] = acc[q] * row_scale * lrs[e];
      }
    }
  }
  __syncthreads();
  if (i < 8 * nt) {
    const int e = i / 8, cc = i % 8, j = 8 * x + cc;
    const int64_t t = t0 + e;
    float acc = 0.0f;
    for (int s = 0; s < kStreams; ++s) {
      const float n = bf16_value(out.normalized[t * kTotal + s * kWidth + j]);
      acc = fmaf(n, 1.0f / (1.0f + expf(-u[e][s * 8 + cc])), acc);
    }
    out.mixed[t * kWidth + j] = acc / static_cast<float>(kStreams);
  }
  if constexpr (Small) {
    if (staged && i < 32 * nt) {
      const int e = i / 32, s = (i % 32) / 8, cc = i % 8;
      const int64_t at = static_cast<int64_t>(t0 + e) * kTotal + s * kWidth + 8 * x + cc;
      R_out[at] = staged[at];
    }
  }
}

static_assert(kWidth == kHcFp8Width && kMostTokens == kHcFp8MostTokens, "the read's checks");

// The per-card shared-memory opt-in of one kernel instance, made once per card.
void optin(const void* kernel, int bytes) {
  HC_FP8_CHECK(core::raise_smem_once(kernel, bytes));
}

// An extended launch that is always dependent and not counted.
template <typename... Params, typename... Args>
cudaError_t launch_always_dependent(dim3 grid, dim3 block, cudaStream_t stream, void (*kernel)(Params...),
                                    Args&&... args) {
  kernels::LaunchShape shape;
  shape.grid = grid;
  shape.block = block;
  shape.stream = stream;
  shape.programmatic = true;
  return kernels::launch(shape, kernel, std::forward<Args>(args)...);
}

template <int N, int Mode, bool Inject>
void launch_small_down(const Inputs& in, const HcFp8Matrix& down, const uint16_t* inject, float* staged,
                       uint16_t* normalized, float* lr, float* inject_out, cudaStream_t stream) {
  const int bytes = small_down_dynamic_bytes(N);
  optin(reinterpret_cast<const void*>(combine_stream_down<N, Mode, Inject>), bytes);
  kernels::launch_dependent(dim3(kInjectBlock + (Inject ? 1 : 0)), dim3(1024), bytes, stream,
                            combine_stream_down<N, Mode, Inject>, in,
                            down.codes, down.scales, inject, staged, normalized, lr, inject_out);
}

template <int Mode, bool Inject>
void small_down(int m, const Inputs& in, const HcFp8Matrix& down, const uint16_t* inject, float* staged,
                uint16_t* normalized, float* lr, float* inject_out, cudaStream_t stream) {
  switch (m) {
    case 1:
      return launch_small_down<1, Mode, Inject>(in, down, inject, staged, normalized, lr, inject_out, stream);
    case 2:
      return launch_small_down<2, Mode, Inject>(in, down, inject, staged, normalized, lr, inject_out, stream);
    case 3:
      return launch_small_down<3, Mode, Inject>(in, down, inject, staged, normalized, lr, inject_out, stream);
    default:
      return launch_small_down<4, Mode, Inject>(in, down, inject, staged, normalized, lr, inject_out, stream);
  }
}

template <bool Inject>
void encode(int mode, int m, const Inputs& in, const uint16_t* inject, uint8_t* codes, float* controls,
            uint16_t* normalized, cudaStream_t stream) {
  const dim3 grid(4 * m), block(256);
  if (mode == 0)
    kernels::launch_dependent(grid, block, 0, stream, combine_stream_encode<0, Inject>, in, inject, codes, controls,
                              normalized);
  else if (mode == 1)
    kernels::launch_dependent(grid, block, 0, stream, combine_stream_encode<1, Inject>, in, inject, codes, controls,
                              normalized);
  else
    kernels::launch_dependent(grid, block, 0, stream, combine_stream_encode<2, Inject>, in, inject, codes, controls,
                              normalized);
}

}  // namespace

void read(const kernels::HcFusedArgs& a, const HcFp8Matrix& down, const HcFp8Matrix& up, char* h,
          cudaStream_t stream, HcFp8Path path) {
  const int m = static_cast<int>(static_cast<uint32_t>(a.n_tokens));
  const bool with_inject = a.w_inject != nullptr;
  Inputs in{a.streams_in, a.streams_out, a.prev_out, a.prev_parts, a.prev_part_weights, a.prev_shared,
            a.n_prev_parts, a.prev_post, a.norm_weight, a.eps, static_cast<uint32_t>(m)};
  const int mode = !a.fused_write ? 0 : a.prev_parts ? 2 : 1;
  const int c = with_inject ? 80 : 16;
  float* inject_out = with_inject ? a.post_out : nullptr;
  uint8_t* codes = reinterpret_cast<uint8_t*>(h + kCodesAt);
  float* controls = reinterpret_cast<float*>(h + kControlsAt);
  float* partials = reinterpret_cast<float*>(h + kPartialsAt);
  uint16_t* normalized = reinterpret_cast<uint16_t*>(h + kNormalizedAt);
  float* staged_buf = reinterpret_cast<float*>(h + kStagedAt);
  const UpOutput out{normalized, a.layer_in, m};
  if (hc_fp8_small_path(path, m)) {
    float* staged = mode != 0 || a.streams_out != a.streams_in ? staged_buf : nullptr;
    const uint16_t* inj = a.w_inject;
    if (with_inject) {
      if (mode == 0) small_down<0, true>(m, in, down, inj, staged, normalized, partials, inject_out, stream);
      else if (mode == 1) small_down<1, true>(m, in, down, inj, staged, normalized, partials, inject_out, stream);
      else small_down<2, true>(m, in, down, inj, staged, normalized, partials, inject_out, stream);
    } else {
      if (mode == 0) small_down<0, false>(m, in, down, inj, staged, normalized, partials, inject_out, stream);
      else if (mode == 1) small_down<1, false>(m, in, down, inj, staged, normalized, partials, inject_out, stream);
      else small_down<2, false>(m, in, down, inj, staged, normalized, partials, inject_out, stream);
    }
    HC_FP8_CHECK(cudaGetLastError());
    HC_FP8_CHECK(launch_always_dependent(dim3(256, 1), dim3(128), stream, grouped_up_kernel<true>, nullptr, nullptr,
                                         up.codes, up.scales, out, partials, staged, a.streams_out));
  } else {
    if (with_inject)
      encode<true>(mode, m, in, a.w_inject, codes, controls, normalized, stream);
    else
      encode<false>(mode, m, in, a.w_inject, codes, controls, normalized, stream);
    HC_FP8_CHECK(cudaGetLastError());
    const kernels::fp8_tma::Fp8TmaDescriptors maps{
        kernels::fp8_tma::fp8_tma_descriptor(codes, m, kTotal, kTile, 128),
        kernels::fp8_tma::fp8_tma_descriptor(down.codes, kRank, kTotal, kTile, 128)};
    const int bytes = 8224;
    optin(reinterpret_cast<const void*>(down_small), bytes);
    kernels::LaunchShape shape;
    shape.grid = dim3(256, (m + kTile - 1) / kTile);
    shape.block = dim3(64);
    shape.smem = bytes;
    shape.stream = stream;
    (void)kernels::launch(shape, down_small, maps, partials);
    HC_FP8_CHECK(cudaGetLastError());
    float* lr_scales = controls + static_cast<int64_t>(c) * m;
    if (with_inject)
      HC_FP8_CHECK(launch_always_dependent(dim3(1, m), dim3(256), stream, finish_small_down<true>, partials,
                                           down.scales, controls, codes, lr_scales, inject_out, m));
    else
      HC_FP8_CHECK(launch_always_dependent(dim3(1, m), dim3(256), stream, finish_small_down<false>, partials,
                                           down.scales, controls, codes, lr_scales, inject_out, m));
    HC_FP8_CHECK(launch_always_dependent(dim3(256, (m + kTile - 1) / kTile), dim3(128), stream,
                                         grouped_up_kernel<false>, codes, lr_scales, up.codes, up.scales, out,
                                         nullptr, nullptr, nullptr));
  }
  if (a.q8_out) kernels::native_quantize_q8_1(a.layer_in, a.q8_out, kWidth, m, stream);
  HC_FP8_CHECK(cudaGetLastError());
}

}  // namespace trevik::models::qwen4exp::mix_build
