// The S2 expert kernels and launchers.
#include <cuda_fp16.h>
#include <trevik/kernels/fast_math.h>
#include <trevik/kernels/launch.h>

#include "kernels/decode_moe/dec_moe_internal.h"
#include "kernels/decode_moe/s2_experts.h"
#include "kernels/qsa/qsa_records.h"
#include "kernels/quantize/quantize.h"

namespace trevik::kernels {
namespace {

int64_t round16(int64_t x) {
  return (x + 15) / 16 * 16;
}

// Byte offsets inside a blob.
template <int E, int F>
struct S2Blob {
  static constexpr int64_t gu_codes = 0;
  static constexpr int64_t down_codes = 2LL * F * (E / 4);
  static constexpr int64_t gu_scales = down_codes + static_cast<int64_t>(E) * (F / 4);
  static constexpr int64_t down_scales = gu_scales + 2LL * F * (E / 64) * 2;
};

// One warp's row: lane L takes input blocks L, L + 32, ... below `blocks`; per block
// (d s) (sum c q - sum q) into an fp32 accumulator; shuffle-down sum; lane 0's value is returned.
__device__ __forceinline__ float s2_row_dot(const uint8_t* codes, const __half* scales, const uint8_t* x,
                                            const float* x_scales, int blocks) {
  const int lane = static_cast<int>(threadIdx.x % 32);
  float acc = 0.0f;
  for (int b = lane; b < blocks; b += 32) {
    const uint8_t* q8 = x + 34 * b;
    const int8_t* q = reinterpret_cast<const int8_t*>(q8 + 2);
    const uint8_t* c = codes + 8 * b;
    int dot = 0, sum = 0;
    for (int i = 0; i < 32; ++i) {
      const int code = (c[i / 4] >> (2 * (i % 4))) & 3;
      dot += code * q[i];
      sum += q[i];
    }
    const float d = x_scales ? x_scales[b] : __half2float(*reinterpret_cast<const __half*>(q8));
    const float s = __half2float(scales[b / 2]);
    acc = __fmaf_rn(d * s, static_cast<float>(dot - sum), acc);
  }
  for (int d = 16; d > 0; d >>= 1) acc += __shfl_down_sync(0xffffffffu, acc, d);
  return acc;
}

// Activation rows staged in shared memory for the transposed kernels, up to 8 positions of
// BLOCKS Q8_0 blocks: per block its 32 codes reordered so that word 4h + j holds the values
// 16h + j, 16h + 4 + j, 16h + 8 + j, 16h + 12 + j (the weights whose 2-bit codes sit at bit 2j
// of the bytes of code word h), the block's code sum and its scale.
template <int BLOCKS>
struct S2Staged {
  int32_t q[8][BLOCKS][8];
  int32_t sum[8][BLOCKS];
  float d[8][BLOCKS];
};

// Stages position k's row (blocks of `x`, scales `xs` or the blocks' halves), every thread of
// the block taking blocks i, i + 256, ... of the `count` positions' rows.
template <int BLOCKS, class RowOf>
__device__ __forceinline__ void s2_stage(S2Staged<BLOCKS>& st, int count, RowOf row_of) {
  for (int i = static_cast<int>(threadIdx.x); i < count * BLOCKS; i += 256) {
    const int k = i / BLOCKS, b = i % BLOCKS;
    const uint8_t* x;
    const float* xs;
    row_of(k, x, xs);
    const uint8_t* blk = x + 34 * b;
    const int8_t* q = reinterpret_cast<const int8_t*>(blk + 2);
    int sum = 0;
    for (int h = 0; h < 2; ++h)
      for (int j = 0; j < 4; ++j) {
        uint32_t w = 0;
        for (int m = 0; m < 4; ++m)
          w |= static_cast<uint32_t>(static_cast<uint8_t>(q[16 * h + 4 * m + j])) << (8 * m);
        st.q[k][b][4 * h + j] = static_cast<int32_t>(w);
      }
    for (int v = 0; v < 32; ++v) sum += q[v];
    st.sum[k][b] = sum;
    st.d[k][b] = xs ? xs[b] : __half2float(*reinterpret_cast<const __half*>(blk));
  }
}

// s2_row_dot over staged position k: the same products and sums, the codes taken four at a time.
template <int BLOCKS>
__device__ __forceinline__ float s2_row_dot_t(const uint8_t* codes, const __half* scales,
                                              const S2Staged<BLOCKS>& st, int k) {
  const int lane = static_cast<int>(threadIdx.x % 32);
  float acc = 0.0f;
  for (int b = lane; b < BLOCKS; b += 32) {
    const uint8_t* c = codes + 8 * b;
    int dot = 0;
    for (int h = 0; h < 2; ++h) {
      const uint32_t w = static_cast<uint32_t>(c[4 * h]) | static_cast<uint32_t>(c[4 * h + 1]) << 8 |
                         static_cast<uint32_t>(c[4 * h + 2]) << 16 |
                         static_cast<uint32_t>(c[4 * h + 3]) << 24;
      for (int j = 0; j < 4; ++j)
        dot = __dp4a(static_cast<int>((w >> (2 * j)) & 0x03030303u), st.q[k][b][4 * h + j], dot);
    }
    const float s = __half2float(scales[b / 2]);
    acc = __fmaf_rn(st.d[k][b] * s, static_cast<float>(dot - st.sum[k][b]), acc);
  }
  for (int d = 16; d > 0; d >>= 1) acc += __shfl_down_sync(0xffffffffu, acc, d);
  return acc;
}

// A group's gate/up rows (block (x, g): 2F / X consecutive rows) for its positions, 8 at a time.
// With `st` the positions' rows are staged in shared memory first; the values are the same.
template <int E, int F, int X>
__device__ __forceinline__ void gu_grouped(const uint64_t* group_weights, const int32_t* group_start,
                                           const int32_t* counts, const int32_t* token_of_pos,
                                           const uint8_t* x_q8, const float* x_scales, float* gu, int32_t n,
                                           S2Staged<E / 32>* st) {
  const int g = static_cast<int>(blockIdx.y);
  if (g >= counts[0]) return;
  using B = S2Blob<E, F>;
  const uint8_t* blob = reinterpret_cast<const uint8_t*>(group_weights[g]);
  const int warp = static_cast<int>(threadIdx.x / 32), lane = static_cast<int>(threadIdx.x % 32);
  constexpr int rows = 2 * F / X;
  auto row_of = [&](int p, const uint8_t*& x, const float*& xs) {
    const int tok = token_of_pos[p];
    x = x_q8 + static_cast<int64_t>(tok) * (E / 32) * 34;
    xs = x_scales ? x_scales + static_cast<int64_t>(tok) * (E / 32) : nullptr;
  };
  for (int p0 = group_start[g]; p0 < group_start[g + 1]; p0 += 8) {
    const int count = group_start[g + 1] - p0 < 8 ? group_start[g + 1] - p0 : 8;
    if (st) {
      __syncthreads();  // the previous positions are done with the staged rows
      s2_stage<E / 32>(*st, count,
                       [&](int k, const uint8_t*& x, const float*& xs) { row_of(p0 + k, x, xs); });
      __syncthreads();
    }
    for (int k = 0; k < count; ++k)
      for (int w = warp; w < rows; w += 8) {
        const int r = static_cast<int>(blockIdx.x) * rows + w;
        const uint8_t* codes = blob + B::gu_codes + static_cast<int64_t>(r) * (E / 4);
        const __half* scales =
            reinterpret_cast<const __half*>(blob + B::gu_scales) + static_cast<int64_t>(r) * (E / 64);
        float v;
        if (st) {
          v = s2_row_dot_t<E / 32>(codes, scales, *st, k);
        } else {
          const uint8_t* x;
          const float* xs;
          row_of(p0 + k, x, xs);
          v = s2_row_dot(codes, scales, x, xs, E / 32);
        }
        if (lane == 0)
          gu[(r % 2 ? static_cast<int64_t>(n) * F : 0) + static_cast<int64_t>(p0 + k) * F + r / 2] = v;
      }
  }
}

// A group's down rows (block (x, g): E / X consecutive rows) for its positions, 8 at a time.
template <int E, int F, int X>
__device__ __forceinline__ void down_grouped(const uint64_t* group_weights, const int32_t* group_start,
                                             const int32_t* counts, const int32_t* entry_of_pos,
                                             const uint8_t* act_q8, const float* act_scales, float* out,
                                             S2Staged<F / 32>* st) {
  const int g = static_cast<int>(blockIdx.y);
  if (g >= counts[0]) return;
  using B = S2Blob<E, F>;
  const uint8_t* blob = reinterpret_cast<const uint8_t*>(group_weights[g]);
  const int warp = static_cast<int>(threadIdx.x / 32), lane = static_cast<int>(threadIdx.x % 32);
  constexpr int rows = E / X;
  auto row_of = [&](int p, const uint8_t*& x, const float*& xs) {
    x = act_q8 + static_cast<int64_t>(p) * (F / 32) * 34;
    xs = act_scales ? act_scales + static_cast<int64_t>(p) * (F / 32) : nullptr;
  };
  for (int p0 = group_start[g]; p0 < group_start[g + 1]; p0 += 8) {
    const int count = group_start[g + 1] - p0 < 8 ? group_start[g + 1] - p0 : 8;
    if (st) {
      __syncthreads();
      s2_stage<F / 32>(*st, count,
                       [&](int k, const uint8_t*& x, const float*& xs) { row_of(p0 + k, x, xs); });
      __syncthreads();
    }
    for (int k = 0; k < count; ++k)
      for (int w = warp; w < rows; w += 8) {
        const int r = static_cast<int>(blockIdx.x) * rows + w;
        const uint8_t* codes = blob + B::down_codes + static_cast<int64_t>(r) * (F / 4);
        const __half* scales =
            reinterpret_cast<const __half*>(blob + B::down_scales) + static_cast<int64_t>(r) * (F / 64);
        float v;
        if (st) {
          v = s2_row_dot_t<F / 32>(codes, scales, *st, k);
        } else {
          const uint8_t* x;
          const float* xs;
          row_of(p0 + k, x, xs);
          v = s2_row_dot(codes, scales, x, xs, F / 32);
        }
        if (lane == 0) out[static_cast<int64_t>(entry_of_pos[p0 + k]) * E + r] = v;
      }
  }
}

template <int E, int F, int X>
__global__ void __launch_bounds__(256)
    gu_grouped_kernel(const uint64_t* group_weights, const int32_t* group_start, const int32_t* counts,
                      const int32_t* token_of_pos, const uint8_t* x_q8, const float* x_scales, float* gu,
                      int32_t n) {
  gu_grouped<E, F, X>(group_weights, group_start, counts, token_of_pos, x_q8, x_scales, gu, n, nullptr);
}

template <int E, int F, int X>
__global__ void __launch_bounds__(256)
    gu_grouped_t_kernel(const uint64_t* group_weights, const int32_t* group_start, const int32_t* counts,
                        const int32_t* token_of_pos, const uint8_t* x_q8, const float* x_scales, float* gu,
                        int32_t n) {
  __shared__ S2Staged<E / 32> st;
  gu_grouped<E, F, X>(group_weights, group_start, counts, token_of_pos, x_q8, x_scales, gu, n, &st);
}

template <int E, int F, int X>
__global__ void __launch_bounds__(256)
    down_grouped_kernel(const uint64_t* group_weights, const int32_t* group_start, const int32_t* counts,
                        const int32_t* entry_of_pos, const uint8_t* act_q8, const float* act_scales,
                        float* out) {
  down_grouped<E, F, X>(group_weights, group_start, counts, entry_of_pos, act_q8, act_scales, out, nullptr);
}

template <int E, int F, int X>
__global__ void __launch_bounds__(256)
    down_grouped_t_kernel(const uint64_t* group_weights, const int32_t* group_start, const int32_t* counts,
                          const int32_t* entry_of_pos, const uint8_t* act_q8, const float* act_scales,
                          float* out) {
  __shared__ S2Staged<F / 32> st;
  down_grouped<E, F, X>(group_weights, group_start, counts, entry_of_pos, act_q8, act_scales, out, &st);
}

// Hits: warp w of the grid takes (hit, row) = (w / rows, w % rows).
template <int E, int F>
__global__ void __launch_bounds__(256)
    gu_kernel(const uint8_t* weights, const int32_t* hit_slot, int32_t n, int64_t stride, const uint8_t* x_q8,
              const float* x_scales, float* gu) {
  using B = S2Blob<E, F>;
  const int64_t w = (static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x) / 32;
  if (w >= static_cast<int64_t>(n) * 2 * F) return;
  const int hit = static_cast<int>(w / (2 * F)), r = static_cast<int>(w % (2 * F));
  const uint8_t* blob = weights + stride * hit_slot[hit];
  const float v =
      s2_row_dot(blob + B::gu_codes + static_cast<int64_t>(r) * (E / 4),
                 reinterpret_cast<const __half*>(blob + B::gu_scales) + static_cast<int64_t>(r) * (E / 64),
                 x_q8, x_scales, E / 32);
  if (threadIdx.x % 32 == 0)
    gu[(r % 2 ? static_cast<int64_t>(n) * F : 0) + static_cast<int64_t>(hit) * F + r / 2] = v;
}

template <int E, int F>
__global__ void __launch_bounds__(256)
    down_kernel(const uint8_t* weights, const int32_t* hit_slot, const int32_t* hit_pos, int32_t n,
                int64_t stride, const uint8_t* act_q8, const float* act_scales, float* out) {
  using B = S2Blob<E, F>;
  const int64_t w = (static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x) / 32;
  if (w >= static_cast<int64_t>(n) * E) return;
  const int hit = static_cast<int>(w / E), r = static_cast<int>(w % E);
  const uint8_t* blob = weights + stride * hit_slot[hit];
  const float v =
      s2_row_dot(blob + B::down_codes + static_cast<int64_t>(r) * (F / 4),
                 reinterpret_cast<const __half*>(blob + B::down_scales) + static_cast<int64_t>(r) * (F / 64),
                 act_q8 + static_cast<int64_t>(hit) * (F / 32) * 34,
                 act_scales ? act_scales + static_cast<int64_t>(hit) * (F / 32) : nullptr, F / 32);
  if (threadIdx.x % 32 == 0) out[static_cast<int64_t>(hit_pos[hit]) * E + r] = v;
}

__global__ void __launch_bounds__(256) s2_swiglu_kernel(float* gu, int64_t count) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (i >= count) return;
  const float g = gu[i];
  gu[i] = gu[count + i] * (g / (1.0f + fast_exp2(-g * 1.442695f)));
}

void stage_check(const char* op) {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) experts_fatal("%s launch: %s", op, cudaGetErrorString(e));
}

LaunchShape shape_of(dim3 grid, cudaStream_t stream) {
  LaunchShape s;
  s.grid = grid;
  s.block = dim3(256);
  s.stream = stream;
  return s;
}

// SwiGLU over the gate half and its Q8_0 rows (with fp32 block scales when asked).
void s2_activation(float* gu, int64_t count, bool scaled, uint8_t* q8, float* q8_scales,
                   const char* swiglu_op, cudaStream_t stream) {
  launch(shape_of(dim3(static_cast<unsigned>((count + 255) / 256)), stream), s2_swiglu_kernel, gu, count);
  stage_check(swiglu_op);
  if (scaled)
    quantize_q8_0_scaled(gu, q8, q8_scales, count, stream);
  else
    quantize_q8_0(gu, q8, count, stream);
}

template <int E, int F, int X>
void grouped(const uint64_t* gw, const int32_t* gs, const int32_t* counts, const int32_t* eop,
             const int32_t* top, int32_t max_groups, int32_t n, const uint8_t* x_q8, const float* x_scales,
             void* scratch, float* out, cudaStream_t stream) {
  float* gu = static_cast<float*>(scratch);
  const int64_t count = static_cast<int64_t>(n) * F;
  uint8_t* q8 = static_cast<uint8_t*>(scratch) + 8 * count;
  float* q8s = reinterpret_cast<float*>(q8 + round16(34 * count / 32));
  // Aligned activations and scratch take the kernels that stage the rows in shared memory; both
  // variants give the same values.
  const bool staged =
      reinterpret_cast<uintptr_t>(x_q8) % 4 == 0 && reinterpret_cast<uintptr_t>(scratch) % 4 == 0;
  const LaunchShape shape = shape_of(dim3(X, static_cast<unsigned>(max_groups)), stream);
  if (staged)
    launch(shape, gu_grouped_t_kernel<E, F, X>, gw, gs, counts, top, x_q8, x_scales, gu, n);
  else
    launch(shape, gu_grouped_kernel<E, F, X>, gw, gs, counts, top, x_q8, x_scales, gu, n);
  stage_check("moe_grouped_s2/gu");
  s2_activation(gu, count, x_scales != nullptr, q8, q8s, "moe_grouped_s2/swiglu", stream);
  const float* act_scales = x_scales ? static_cast<const float*>(q8s) : nullptr;
  if (staged)
    launch(shape, down_grouped_t_kernel<E, F, X>, gw, gs, counts, eop, static_cast<const uint8_t*>(q8),
           act_scales, out);
  else
    launch(shape, down_grouped_kernel<E, F, X>, gw, gs, counts, eop, static_cast<const uint8_t*>(q8),
           act_scales, out);
  stage_check("moe_grouped_s2/down");
}

template <int E, int F>
void hits(const uint8_t* weights, const int32_t* hit_slot, const int32_t* hit_pos, int32_t n, int64_t stride,
          const uint8_t* x_q8, void* scratch, float* out, cudaStream_t stream, const float* x_scales) {
  float* gu = static_cast<float*>(scratch);
  const int64_t count = static_cast<int64_t>(n) * F;
  uint8_t* q8 = static_cast<uint8_t*>(scratch) + 8 * count;
  float* q8s = reinterpret_cast<float*>(q8 + round16(34 * count / 32));
  launch(shape_of(dim3(static_cast<unsigned>((static_cast<int64_t>(n) * 2 * F + 7) / 8)), stream),
         gu_kernel<E, F>, weights, hit_slot, n, stride, x_q8, x_scales, gu);
  stage_check("moe_hit_grouped_s2/gu");
  s2_activation(gu, count, x_scales != nullptr, q8, q8s, "moe_hit_grouped_s2/swiglu", stream);
  launch(shape_of(dim3(static_cast<unsigned>((static_cast<int64_t>(n) * E + 7) / 8)), stream),
         down_kernel<E, F>, weights, hit_slot, hit_pos, n, stride, static_cast<const uint8_t*>(q8),
         x_scales ? static_cast<const float*>(q8s) : nullptr, out);
  stage_check("moe_hit_grouped_s2/down");
}

bool flash_copy() {
  return native_geometry() == 0;
}

}  // namespace

__global__ void __launch_bounds__(128)
    group_resident_kernel(const int32_t* ids, int32_t n, int32_t picks, const uint8_t* base, int64_t stride,
                          uint64_t* group_weights, int32_t* group_start, int32_t* counts,
                          int32_t* entry_of_pos, int32_t* token_of_pos) {
  __shared__ int32_t s_ids[128], s_leader[128], s_rank[128], s_size[128], s_start[128];
  const int i = static_cast<int>(threadIdx.x);
  s_ids[i] = i < n ? ids[i] : -1;
  __syncthreads();
  if (i < n) {
    int lead = i, rank = 0;
    for (int j = 0; j < i; ++j)
      if (s_ids[j] == s_ids[i]) {
        if (lead == i) lead = j;
        ++rank;
      }
    s_leader[i] = lead;
    s_rank[i] = rank;
    int size = 0;
    if (lead == i)
      for (int j = i; j < n; ++j) size += s_ids[j] == s_ids[i];
    s_size[i] = size;
  }
  __syncthreads();
  if (i == 0) {
    int g = 0, total = 0;
    for (int e = 0; e < n; ++e) {
      if (s_leader[e] != e) continue;
      group_start[g] = total;
      group_weights[g] =
          reinterpret_cast<uint64_t>(base) + static_cast<uint64_t>(stride) * static_cast<uint64_t>(s_ids[e]);
      s_start[e] = total;
      total += s_size[e];
      ++g;
    }
    group_start[g] = n;
    counts[0] = g;
    counts[1] = n;
  }
  __syncthreads();
  if (i < n) {
    const int pos = s_start[s_leader[i]] + s_rank[i];
    entry_of_pos[pos] = i;
    token_of_pos[pos] = i / picks;
  }
}

__global__ void __launch_bounds__(256)
    add_hits_kernel(float* out, const float* hit_rows, const int32_t* hit_pos, const int32_t* hit_count,
                    int32_t width) {
  const int y = static_cast<int>(blockIdx.y);
  if (y >= *hit_count) return;
  const int64_t r = hit_pos[y];
  for (int64_t c = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x; c < width;
       c += static_cast<int64_t>(gridDim.x) * 256)
    out[r * width + c] += hit_rows[r * width + c];
}

int64_t moe_grouped_s2_scratch_bytes(int64_t entries, int64_t E, int64_t F) {
  if (entries <= 0) return 0;
  const int64_t d = entries * (F / 32);
  return round16(4 * (E / 32)) + 2 * round16(4 * d) + round16(8 * entries * F) + round16(34 * d);
}

void moe_group_resident(const int32_t* ids, int32_t n, int32_t picks, const uint8_t* base, int64_t stride,
                        uint64_t* group_weights, int32_t* group_start, int32_t* counts, int32_t* entry_of_pos,
                        int32_t* token_of_pos, cudaStream_t stream) {
  if (n < 1 || n > 128) experts_fatal("moe_group_resident: n must be 1..128");
  LaunchShape s;
  s.block = dim3(128);
  s.stream = stream;
  launch(s, group_resident_kernel, ids, n, picks, base, stride, group_weights, group_start, counts,
         entry_of_pos, token_of_pos);
  stage_check("moe_group_resident");
}

void moe_grouped_s2(const uint64_t* group_weights, const int32_t* group_start, const int32_t* counts,
                    const int32_t* entry_of_pos, const int32_t* token_of_pos, int32_t max_groups, int32_t n,
                    const uint8_t* x_q8, const float* x_scales, void* scratch, float* out,
                    cudaStream_t stream) {
  if (max_groups <= 0 || n <= 0) return;
  if (flash_copy())
    grouped<s2_flash::kE, s2_flash::kF, s2_flash::kSlices>(group_weights, group_start, counts, entry_of_pos,
                                                           token_of_pos, max_groups, n, x_q8, x_scales,
                                                           scratch, out, stream);
  else
    grouped<s2_2048::kE, s2_2048::kF, s2_2048::kSlices>(group_weights, group_start, counts, entry_of_pos,
                                                        token_of_pos, max_groups, n, x_q8, x_scales, scratch,
                                                        out, stream);
}

void moe_hit_grouped_s2(const uint8_t* weights, const int32_t* hit_slot, const int32_t* hit_pos, int32_t n,
                        int64_t stride, const uint8_t* x_q8, void* scratch, float* out, cudaStream_t stream,
                        const float* x_scales) {
  if (n <= 0) return;
  if (flash_copy())
    hits<s2_flash::kE, s2_flash::kF>(weights, hit_slot, hit_pos, n, stride, x_q8, scratch, out, stream,
                                     x_scales);
  else
    hits<s2_2048::kE, s2_2048::kF>(weights, hit_slot, hit_pos, n, stride, x_q8, scratch, out, stream,
                                   x_scales);
}

void moe_hit_add(float* out, const float* hit_rows, const int32_t* hit_pos, const int32_t* hit_count,
                 int32_t max_hits, int32_t width, cudaStream_t stream) {
  if (max_hits <= 0) return;
  const unsigned c = width >= 1793 ? 8u : static_cast<unsigned>((width + 255) / 256);
  launch(shape_of(dim3(c, static_cast<unsigned>(max_hits)), stream), add_hits_kernel, out, hit_rows, hit_pos,
         hit_count, width);
  stage_check("moe_hit_add");
}

}  // namespace trevik::kernels
