// The glm5next kernels and their launchers: the indexer's compressed key pool (stage, pend,
// compress), the indexer's scores and block selection, the cell lists and the sparse latent
// attention of the MLA layers; the KDA front, scan, step and gated norm of the linear-attention
// layers; and the glue (expert sums, word uploads, head transposes). All values are fp32 (int32
// for ids and cells) and every launch goes on the given stream. A launcher whose arguments are
// out of range returns without launching; no launcher reads back the CUDA error (the forward
// checks it after a group of launches).
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::models::glm5next {

// --- compressed key pool, indexer and sparse attention ---

// Stages the key and gate rows of every pool of `ratio` positions the window (positions
// d .. d + rows - 1) completes into staged_keys / staged_gates (g x ratio x dim each, position
// order), reading the rows before d from the pending rows (keys in rows 0 .. ratio - 2, gates
// in rows ratio - 1 ..), then keeps the newest rows of each slot as the new pending rows.
void launch_kpool_stage_pend(const float* keys, const float* gates, float* pending, int32_t pending_rows,
                             float* staged_keys, float* staged_gates, int64_t d, int32_t rows, int32_t ratio,
                             int32_t dim, cudaStream_t stream);
// One pooled key per staged pool: the softmax over the pool's slots of gate + position
// embedding, weighting the keys. Nothing for ratio outside 1 to 8.
void launch_kpool_compress(const float* staged_keys, const float* staged_gates, const float* position_table,
                           float* pooled_out, int64_t pools, int32_t ratio, int32_t dim, cudaStream_t stream);
// scores[r][b] = sum over heads of weight x scale x max(0, q_h . pooled_b) for the pools
// completed at the row's position, -infinity for the others.
void launch_idx_score(const float* queries, const float* weights, const float* pooled,
                      const int32_t* positions, float* scores, int32_t rows, int32_t pools, int32_t heads,
                      int32_t dim, int32_t ratio, float scale, cudaStream_t stream);
// Each row's k best pools (ties to the smaller id), ascending, padded with -1, and their count.
void launch_idx_select(const float* scores, int32_t* selected, int32_t* counts, int32_t rows, int32_t pools,
                       int32_t k, cudaStream_t stream);
// Per row and head the softmax attention over the latent rows (512 floats) of the row's cells,
// in splits of 64 cells merged afterwards (the partial buffer holds mla_partial_floats floats); negative
// cells and cells at or past the row's cache length are skipped. Nothing unless heads is a multiple of 8.
void launch_mla_sparse(const float* queries, const float* latent, const int32_t* cells,
                       const int32_t* cache_lengths, float* out, float scale, int32_t rows, int32_t heads,
                       int32_t cells_per_row, float* partial, cudaStream_t stream);

// --- KDA ---

// Row strides of the front's inputs and outputs, and the q.k output (null: none).
struct FrontStrides {
  int64_t current = 0;
  int64_t history = 0;
  int64_t decay = 0;
  int64_t beta_in = 0;
  int64_t out = 0;
  int64_t beta_out = 0;
  float* c_out = nullptr;
};

// One decode row: the four-tap causal conv of q, k and v (history = the conv window, three
// rows of [q | k | v], oldest first) with SiLU, the L2 norms, the decay gate and beta.
void launch_kda_front(const float* current, int64_t qkv_spacing, const float* conv_window, const float* taps,
                      const float* decay_in, const float* dt_bias, const float* a_log, const float* beta_in,
                      float* q_out, float* k_out, float* v_out, float* g_out, float* beta_out, int32_t heads,
                      int32_t dim, cudaStream_t stream);
// A chunk of rows: the work buffer holds three history rows then the chunk's rows (3 x HD
// floats each); each front row is [q | k | v | g (HD each) | beta (H) | q.k (H)].
void launch_kda_front_rows(const float* work, const float* taps, const float* decay_in, const float* dt_bias,
                           const float* a_log, const float* beta_in, float* fronts, int32_t rows,
                           int32_t heads, int32_t dim, cudaStream_t stream);
// The recurrence over the front rows in order; the state after the first row also goes to
// `first_row_state` when given. False (no launch) unless dim = vdim is 16, 32, 64 or 128.
bool launch_kda_scan(float* state, const float* fronts, float* out, int32_t rows, int32_t heads, int32_t dim,
                     int32_t vdim, cudaStream_t stream, float* first_row_state = nullptr);
// One recurrence step; nothing for dim outside 1 to 256.
void launch_kda_step(float* state, const float* q, const float* k, const float* v, const float* g,
                     const float* beta, float* out, int32_t heads, int32_t dim, int32_t vdim,
                     cudaStream_t stream);
// out = x x rsqrt(mean x^2 + eps) x weight x sigmoid(gate), per row of `width`.
void launch_kda_norm(const float* x, const float* gates, const float* weight, float* out, int32_t rows,
                     int32_t width, float eps, cudaStream_t stream);

// --- glue ---

inline constexpr int32_t kEmptyCell = INT32_MIN;
inline constexpr int32_t kPutWords = 322;

struct PutWords {
  int32_t words[kPutWords];
};

struct RowPtrs {
  const float* rows[64];
};

// Each row's cells: the members of its selected pools, then (with the tail) its own incomplete
// pool's positions not already listed; -1 for none. Row stride ratio x k (+ ratio - 1).
void launch_cell_expand(const int32_t* selected, const int32_t* members, const int32_t* tail, int32_t empty,
                        int32_t* cells, int32_t rows, int32_t pools, int32_t ratio, int32_t k, bool with_tail,
                        cudaStream_t stream);
// Writes up to 322 host words into device memory through a kernel argument.
void launch_put_words(const int32_t* host_words, int32_t* device_words, int32_t count, cudaStream_t stream);
// out[r] = sum over j < min(k, 8) of weights[r x k + j] x rows[r x k + j]; nothing for more
// than 64 pointers.
void launch_weighted_sum_block(const RowPtrs& rows, const float* weights, int32_t count, int32_t k,
                               int32_t width, float* out, cudaStream_t stream);
// out[r] = sum over j < min(k, 8) with map[r x k + j] >= 0 of the weight x expert_rows[map].
void launch_weighted_sum_map(const float* expert_rows, const int32_t* map, const float* weights, int32_t rows,
                             int32_t k, int32_t width, float* out, cudaStream_t stream);
// [row][head][width] -> [head][row][width]; width a multiple of 4.
void launch_head_major(const float* src, float* dst, int32_t rows, int32_t heads, int32_t width,
                       cudaStream_t stream);
// One head's rows [row][width] back into [row][head][width].
void launch_head_store(const float* src, float* dst, int32_t rows, int32_t heads, int32_t head, int32_t width,
                       cudaStream_t stream);

// --- routed experts ---

// The expert launch plan (1288 bytes, sent as put words): 64 expert blob addresses, 65 entry
// starts, the expert count, 64 pair indices (the output rows) and 64 row indices (the inputs).
inline constexpr int32_t kPlanExperts = 64;
inline constexpr int32_t kPlanBytes = 8 * kPlanExperts + 4 * (kPlanExperts + 1) + 4 + 8 * kPlanExperts;
static_assert(kPlanBytes == 4 * kPutWords, "the plan travels as put words");

}  // namespace trevik::models::glm5next

namespace trevik::kernels {
struct NativeExpertLayout;
}

namespace trevik::models::glm5next {

// Quantizes the rows and runs the grouped expert FFN of the plan's entries (SwiGLU limit
// `limit`, 0: plain) into `out` rows of `width` floats at the entries' pair indices.
void glm_expert_group(const kernels::NativeExpertLayout& layout, float limit, const void* plan, int32_t experts,
                      int32_t entries, const float* x, int32_t rows, int32_t width, void* acts, void* scratch,
                      float* out, cudaStream_t stream);
uint64_t glm_expert_scratch_bytes(int64_t entries, int64_t ff);

// --- native products (q8_1 activations) ---

bool glm_mmvq_supports(int32_t type);
uint64_t glm_weight_bytes(int32_t type, int32_t n_in, int32_t n_out);
uint64_t glm_q8_1_bytes(int32_t n_in, int32_t columns);
// `columns` columns of n_in values quantized to q8_1 blocks.
void glm_quantize_q8_1(const float* x, void* acts, int32_t n_in, int32_t columns, cudaStream_t stream);
// out (n_out per column) = W x for 1 to 8 q8_1 columns.
void glm_mmvq(int32_t type, const void* weights, const void* acts, float* out, int32_t n_in, int32_t n_out,
              int32_t columns, cudaStream_t stream);
// `heads` Q8_0 products in one launch: head h's matrix at h x its bytes, column h, output h x n_out.
void glm_q80_heads(const void* weights, const void* acts, float* out, int32_t n_in, int32_t n_out, int32_t heads,
                   cudaStream_t stream);

}  // namespace trevik::models::glm5next
