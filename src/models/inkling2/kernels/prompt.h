// The inkling2 prompt path's kernels: the chunk attention over the four cache formats and the
// staging-ring copy, the Q8-plane quantisers of the dense projections' inputs, the low-rank
// controllers for many rows, and the small kernels around a prompt layer's routed experts.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "models/inkling2/kernels/attn.h"

namespace trevik::models::inkling2 {

// The cache row format of the chunk attention's kernel instance.
enum KvKind : int { KvF16 = 0, KvFp8 = 1, KvInt8 = 2, KvNvfp4 = 3 };

// One chunk of one attention layer. Stores are rings by position: position p at slot p mod slots.
struct AttnPromptArgs {
  const float* q = nullptr;          // [rows][24][128]
  const float* pos_coef = nullptr;   // [rows][24][16]
  const float* sinks = nullptr;      // [rows][24]
  const float* pos_table = nullptr;  // [16][1024]
  int64_t pos0 = 0;                  // position of row 0
  const void* k_past = nullptr;      // positions below pos0
  const void* v_past = nullptr;
  int64_t past_slots = 0;
  const void* k_new = nullptr;       // positions pos0 and above
  const void* v_new = nullptr;
  int64_t new_slots = 0;
  uint8_t kv_fp8 = 0;
  uint8_t kv_int8 = 0;
  uint8_t kv_nvfp4 = 0;
  int32_t window = 0;  // 0 or less: full causal attention
  float scale = 0.088388346f;
};

// Query rows per block tile and key positions per key block.
inline constexpr int kPromptTile = 64;
inline constexpr int kPromptKeyBlock = 32;

// The (tile, key/value head) of launch index `b` in a grid of `tiles` x 8 for a context of `T`
// positions: 8, 2 or 1 heads of a tile run next to each other (T up to 16,384, up to 49,152,
// beyond), tiles from the last to the first.
struct PromptBlock {
  int tile;
  int head;
};
__host__ __device__ inline int prompt_heads_grouped(int64_t T) {
  return T <= 16384 ? 8 : T <= 49152 ? 2 : 1;
}
__host__ __device__ inline PromptBlock prompt_block_order(int b, int tiles, int64_t T) {
  const int G = prompt_heads_grouped(T);
  const int group = b / (tiles * G), r = b % (tiles * G);
  return {tiles - 1 - r / G, group * G + r % G};
}
// The context length T of a chunk of `rows` rows at `pos0` with window `window`.
__host__ __device__ inline int64_t prompt_context(int64_t pos0, int window, int rows) {
  return (window > 0 ? (pos0 < window ? pos0 : window) : pos0) + rows;
}

// The chunk's attention into out [rows][24][128]; nothing when rows <= 0.
void attention_prompt(const AttnPromptArgs& args, int rows, float* out, cudaStream_t stream);
// Copies the K and V rows of the last min(rows, limit) positions ending at pos0 + rows from the
// source rings to the destination rings (8 head rows of head_row_bytes per position).
void stage_to_ring(const void* src_k, const void* src_v, int64_t src_slots, void* dst_k, void* dst_v,
                   int64_t dst_slots, int64_t pos0, int rows, int limit, int head_row_bytes, cudaStream_t stream);

// Q8 planes of R rows of K values: R x K int8 values, then float scales [K / 32][P], P = R
// rounded up to 128; the scale of row r, block j at j x P + r.
inline int64_t q8_plane_rows(int rows) { return (static_cast<int64_t>(rows) + 127) / 128 * 128; }
// RMS-normed hidden rows (2,304 values, weight `weight`) as Q8 planes.
void rms_norm_q8_planes_prompt(const float* x, const float* weight, int rows, float eps, int8_t* planes,
                               cudaStream_t stream);
// The attention output (3,072 values a row) times the sigmoid of its gate (projection column
// 3,456 onward, rows proj_stride floats apart) as Q8 planes.
void attn_gate_q8_planes_prompt(const float* attn, const float* proj, int64_t proj_stride, int rows,
                                int8_t* planes, cudaStream_t stream);

// code[r] = down projection of the RMS-normed x[r] and y[r] (bf16 weights [rank][4608]); rank a
// positive multiple of 16.
void ctrl_down_prompt(const float* x, const float* y, const uint16_t* w_down, int rows, int rank, float* code,
                      cudaStream_t stream);
// out[r][c] = tanh(p) b[r][c] + (1 - tanh(q)) a[r][c] with p, q the up projections of code[r]
// (bf16 weights [4608][rank], gate rows c and 2304 + c); rank a positive multiple of 8.
void ctrl_up_blend_prompt(const float* a, const float* b, const float* code, const uint16_t* w_up, int rows,
                          int rank, float* out, cudaStream_t stream);

// positions[i] = base + i; range = {0, n}.
void prompt_rows(int* positions, int64_t base, int n, int* range, cudaStream_t stream);
// ids[i] = table[ids[i]].
void remap_ids(int* ids, int n, const int* table, cudaStream_t stream);
// out[r] = sum over pairs j of weights[r][j] x outputs[r x k + j] (pairs with ids[r][j] < 0
// skipped when ids is given); k from 1 to 32.
void moe_combine_f16(const __half* outputs, const float* weights, int rows, int k, float* out, const int* ids,
                     cudaStream_t stream);
// The ascending rows with a pair whose expert has table[e] < 0, and their count.
void peer_rows_plan(const int* ids, int rows, int k, const int* table, int* selected, int* count,
                    cudaStream_t stream);
// Row i of the outputs = row selected[i] of x, ids and weights (k at most 256).
void peer_rows_gather(const float* x, const int* ids, const float* weights, int k, const int* selected, int n,
                      float* x_out, int* ids_out, float* weights_out, cudaStream_t stream);
// dst[selected[i]] += src[i].
void peer_rows_add(const float* src, const int* selected, int n, float* dst, cudaStream_t stream);

}  // namespace trevik::models::inkling2
