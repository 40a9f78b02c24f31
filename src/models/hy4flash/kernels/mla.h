// Multi-head latent attention of the hy4flash layers: the latent cache cells (512 latent values
// and 64 rotary key values a cached position, in one of three formats), the attention of query
// rows over the cells each selects with one sink logit per head, the preparation of the
// absorbed queries and of the cache cells, and the per-head Q8_0 products.
//
// Launchers check their shapes before anything is launched (std::invalid_argument with the
// launcher's name), launch on the caller's stream, wait for the default stream when given the
// null stream and leave launch errors to the caller.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::models::hy4flash {

// Cell formats. F32: 512 f32 latent values, then 64 f32 rotary values. F16: the same as f16.
// FP8: 512 E4M3 latent values in four groups of 128, the groups' f32 scales (powers of two),
// then 64 BF16 rotary values; latent value i reads as e4m3[i] x scale[i / 128].
struct RowF32 {
  static constexpr int bytes = 2304;
};
struct RowF16 {
  static constexpr int bytes = 1152;
};
struct RowFp8 {
  static constexpr int bytes = 656;
};

struct MlaArgs {
  int32_t heads;        // query heads of the layer, a multiple of 8
  int32_t nope_dims;    // non-rotary query values a head has before absorption (192)
  int32_t rope_dims;    // rotary values a head and a cell carry (64)
  int32_t latent_dims;  // latent values a cell carries (512)
  float rope_theta;
  float scale;          // softmax scale
  float norm_eps;       // RMS epsilon of the cache row's latent normalisation
  const int32_t* pos_table;  // three positions (time, height, width) per position, or null
  int32_t sections_h;   // rotary pairs that may take the height position
  int32_t sections_w;   // rotary pairs that may take the width position
};

// The cells of each query row: ids[r x stride + c] when ids is set and the row is not dense,
// otherwise start[r] + c (modulo the call's ring when it has one).
struct RowSpans {
  const int32_t* start;
  const int32_t* count;
  const int32_t* ids;    // may be null
  int32_t stride;
  const int32_t* dense;  // may be null; a value above 0 makes the row contiguous
};

// Attention of `rows` query rows ([row][head][576] f32: the absorbed latent query, then the
// rotated rotary query) over the cells of `cache`, written as [row][head][512] f32. `ring` is 0
// or the cell count of a window layer's ring; `scratch` holds at least
// mla_scratch_bytes(heads, max_cells, rows) bytes, zeroed once when allocated, and is reused by
// every call on one stream. A row with more cells than `max_cells` attends to its first
// 64 x ceil(max_cells / 64) cells (the blocks launched for it).
template <class Row>
void mla_attend(const float* q, const void* cache, const RowSpans& spans, int rows, const float* sinks,
                const MlaArgs& args, int ring, int max_cells, void* scratch, float* out, cudaStream_t stream);

// Bytes of the attention split scratch for the largest call of a layer.
uint64_t mla_scratch_bytes(int heads, int cells, int rows);

// Prompt rows: q_rows[j][h] = q_latent[j][h] (512 values), then head h's rotary query of q
// ([token][head][256]) rotated at position start + j; the cache cell of kv_a[j] (576 values)
// written at that position (modulo `ring` when it is non-zero).
template <class Row>
void mla_prepare(const float* q, const float* q_latent, const float* kv_a, const float* kv_norm, const MlaArgs& args,
                 int start, int rows, int ring, float* q_rows, void* cache, cudaStream_t stream);

// Decode rows (1..8): the absorption of each head's 192 non-rotary query values by its Q8_0
// k_b matrix (512 rows of 192 values), the rotation of its rotary query, and the cache cells, at
// the device positions `positions` (one a row), in one launch.
template <class Row>
void mla_query(const void* k_b, const float* q, const float* kv_a, const float* kv_norm, const MlaArgs& args,
               const int* positions, int rows, int ring, float* q_rows, void* cache, cudaStream_t stream);

// out[n][h x rows_per_head + r] = row r of head h's Q8_0 matrix ([head][row][block]) times the
// cols (512 or 192) values x[n x token_stride + h x head_stride + j], for every token n.
void q8_0_heads_gemv(const void* w, const float* x, int head_stride, int token_stride, int heads, int rows_per_head,
                     int cols, int tokens, float* out, cudaStream_t stream);

// log2 of the weight rows a block of the heads products takes: doubled while they divide
// rows_per_head, fit `max_weight_bytes` and the 48 KiB of shared memory.
int heads_tile_log2(int rows_per_head, int nb, int tokens, int max_weight_bytes);

// ids[i] = (i mod tokens) x heads + i / tokens for i < heads x tokens; offsets[h] = h x tokens for
// h <= heads: a grouped product over the heads as its groups.
void head_major_ids(int* ids, int* offsets, int heads, int tokens, cudaStream_t stream);

}  // namespace trevik::models::hy4flash
