// Latent cache rows of the deepseek41 attention: window rows of decode tokens and prompt chunks,
// the window stage of a prompt piece, the compressed rows of the compressor layers with their
// compress state, and the index keys the sparse indexer scores against; with the BF16 products
// they are built on. Every launcher takes the stream last, never synchronises, throws
// std::invalid_argument before any launch on bad arguments and std::runtime_error ("name: CUDA
// error") after a failed launch.
//
// What a compressed row is. Compressed row k summarises the `ratio` tokens at positions
// k x ratio .. k x ratio + ratio - 1 and is written when the last of them is seen. Each token's
// projected KV row a = w_kv x h (and with ratio 2 its gate row g = w_gate x h) is combined value
// by value: with ratio 1 the row is a itself; with ratio 2 it is the softmax-gated mean of the two
// tokens, (e0 a0 + e1 a1) / (e0 + e1) with e_j = exp(g_j - max(g0, g1)). The row is then RMS
// normalised (eps, `attn_compressor_norm.weight`) and its values 448..511 turn by the position
// k x ratio of the group's first token. The compress state keeps, in slot p mod ratio, the KV
// and gate rows of the last token seen at a position p with that remainder, so that a group split
// across two calls finds its earlier tokens there.
//
// What an index key is. The finished row (normalised and turned) is projected to 128 values with
// `indexer.attn_k.weight`, RMS normalised with `indexer.k_norm.weight`, and its last 64 values
// (32 pairs) turn by the same position k x ratio. The indexer's queries turn their last 64 values
// of every head the same way. The 16-bit mode stores 128 f16 values; the 8-bit mode an
// IndexKeyFp4 (E2M1 values under one E4M3 scale per 16 values).
//
// Encoding. RowFp8: per 32 values the scale is the smallest power of two 2^e with
// amax / 2^e <= 448 (byte e + 127, kept in 1..253), values rounded to nearest E4M3. RowFp4 and
// IndexKeyFp4: per 16 values the scale is amax / 6 rounded to nearest E4M3 (saturating at 448),
// values are v / scale rounded to nearest E2M1 (saturating at 6); a zero scale gives zero values.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "models/deepseek41/kernels/latent_rows.h"

namespace trevik::models::deepseek41 {

// y[t][j] = sum over i < k of bf16(w[j][i]) x x[t][i] for n tokens (1..8): one warp per output
// value. std::invalid_argument "gemv_bf16: bad shape" for n outside 1..8, k not a multiple of 8,
// or m below 1.
void gemv_bf16(const uint16_t* w, const float* x, int n, int k, int m, float* y, cudaStream_t stream);
// The same product for any n >= 1 on BF16 tensor cores: x is rounded to BF16, sums are in float.
// "gemm_bf16: bad shape" for n < 1, k not a multiple of 32 or m below 1.
void gemm_bf16(const uint16_t* w, const float* x, int n, int k, int m, float* y, cudaStream_t stream);

// Window rows of 1..8 decode tokens: RMS norm (eps, norm_w), the rotary turn by pos[t], then
// the row format of the mode in ring slot pos mod 136. out_f32, when not null, receives each
// token's row as floats before encoding. "kv_window: bad token count" for n outside 1..8.
void kv_window(const float* kv, const float* norm_w, const int32_t* pos, int n, float eps, const float* rope,
               float* out_f32, void* ring, uint32_t fp16, cudaStream_t stream);
// The same for the n >= 1 rows of a prompt chunk: every row goes to stage slot pos mod
// stage_cap, rows from index ring_from on also to the ring. "kv_window_stage: bad token count".
void kv_window_stage(const float* kv, const float* norm_w, const int32_t* pos, int n, float eps,
                     const float* rope, void* stage, int stage_cap, void* ring, int ring_from, uint32_t fp16,
                     cudaStream_t stream);
// Copies the ring rows of positions first .. first + count - 1 into the stage (slot p mod 136 to
// slot p mod stage_cap); nothing when count <= 0.
void window_stage_copy(const void* ring, void* stage, int stage_cap, int first, int count, uint32_t fp16,
                       cudaStream_t stream);

// Scratch of a decode-window compression, in bytes: KV rows (8 x 512 floats) at 0, gate rows at
// 16,384, finished rows at 32,768, their row numbers (8 int32, -1 for none) at 49,152.
inline constexpr int64_t kCompressGateOffset = 16384;
inline constexpr int64_t kCompressRowsOffset = 32768;
inline constexpr int64_t kCompressIdsOffset = 49152;
int64_t ds41_fixed_scratch_bytes();
// Scratch of a prompt batch of n tokens: KV rows at 0, gate rows at n x 2048, finished rows at
// n x 4096, row numbers at n x 6144.
int64_t compress_batch_scratch_bytes(int64_t n);

// The parameters of one compressor layer, filled by the layer operations before each call.
struct CompressLayer {
  int32_t ratio = 0;               // 1 or 2
  float eps = 1e-6f;
  int32_t n_in = 5120;
  const uint16_t* w_kv = nullptr;  // BF16 512 x n_in
  const uint16_t* w_gate = nullptr;  // BF16 512 x n_in, ratio 2 only
  const float* norm = nullptr;     // 512
  const uint16_t* w_idx_k = nullptr;  // BF16 128 x 512, or null
  const float* idx_k_norm = nullptr;  // 128
  const float* rope = nullptr;     // 32 inverse frequencies
  float* state_a = nullptr;        // ratio x 512 KV rows
  float* state_b = nullptr;        // ratio x 512 gate rows
  uint32_t fp16 = 0;
  void* cache = nullptr;           // compressed rows
  void* index_keys = nullptr;      // or null

  // 1..8 decode tokens of hidden rows x (n x n_in floats); the state advances at once.
  void compress(const float* x, const int32_t* pos, int n, void* scratch, cudaStream_t stream) const;
  // The same for a window whose tokens may still be rejected: the state is left as it was.
  void compress_window(const float* x, const int32_t* pos, int n, void* scratch, cudaStream_t stream) const;
  // Folds the first n_accepted tokens of the last compress_window (still in the scratch) into
  // the state; nothing for n_accepted <= 0.
  void compress_window_commit(const int32_t* pos, int n_accepted, void* scratch, cudaStream_t stream) const;
  // A prompt batch of 1..65,535 tokens; the state ends as single-token steps would leave it.
  void compress_batch(const float* x, const int32_t* pos, int n, void* scratch, cudaStream_t stream) const;
  // The index keys of the rows that n tokens finished (rows: n x 512 floats, row_ids: n int32).
  void index_key(const float* rows, const int32_t* row_ids, const int32_t* pos, int n,
                 cudaStream_t stream) const;
};

// The sparse indexer. Per token it scores the compressed rows 0 .. (pos + 1) / ratio - 1 of its
// layer group against 32 query heads of 128 values and keeps the 512 best rows.
//
// The score of row r for token t is scale x sum over heads h of w[t][h] x max(0, q[t][h] . k[r])
// with scale 1 / sqrt(4096), q the token's query heads (w_q times the query latent, the last 64
// values of each head turned by the token's position; in the 8-bit mode then rounded to E2M1 under
// one E4M3 scale per 16 values, the grid of the index keys) and w the head weights (w_proj times
// the hidden row). Each head product sums its 8 groups of 16 in order, and the heads are added in
// order; in the 8-bit mode each group's sum is exact (the 8-bit scorers take it from an f16
// tensor-core product from zero), so every scorer gives the same bits for a row whatever the grid
// or the number of tokens sharing a block.
//
// Levels: 0 scores every visible row; 1 also keeps the best `max_blocks` (at most 2048) blocks of
// `block` rows, a block scored by its best visible row, in cand_blocks / cand_count; 2 scores
// only the rows of those candidate blocks. Every top-k keeps the highest scores, and among equal
// scores the lower index, and lists what it keeps in increasing index order; a token with fewer
// eligible items than k keeps them all.
inline constexpr int kIndexHeads = 32;
inline constexpr int kIndexQuery = kIndexHeads * kIndexDim;  // 4096
inline constexpr int kQueryLatent = 1280;
inline constexpr int kIndexTopK = 512;
inline constexpr int kMaxCandBlocks = 2048;
inline constexpr int64_t kIndexWeightsOffset = 0x20000;
inline constexpr int64_t kIndexScoresOffset = 0x20400;

// The decode scratch of an indexer over `rows` compressed rows.
int64_t indexer_scratch_bytes(int rows);
// The bytes per token of a prompt batch's scratch.
int64_t indexer_batch_bytes_per_token(int rows);
// The multiprocessor count of the current device (128 when unknown), cached per device.
int device_sm_count();

struct IndexerLayer {
  int32_t level = 0;
  int32_t ratio = 1;
  int32_t n_in = 5120;
  int32_t rows = 0;         // compressed rows the scorers cover
  int32_t block = 8;
  int32_t max_blocks = kMaxCandBlocks;
  const uint16_t* w_q = nullptr;     // BF16 4096 x 1280
  const uint16_t* w_proj = nullptr;  // BF16 32 x n_in
  const float* rope = nullptr;
  int32_t fp16 = 0;
  const void* keys = nullptr;
  int32_t* cand_blocks = nullptr;  // 2048 per token
  int32_t* cand_count = nullptr;
  int32_t* sel = nullptr;          // 512 per token
  int32_t* sel_count = nullptr;

  // 32 head weights per token of 1..8 hidden rows, into the scratch; before indexer_rank.
  void indexer_weights(const float* x, int n, void* scratch, cudaStream_t stream) const;
  // The selections of 1..8 decode tokens from their query latents (n x 1280 floats).
  void indexer_rank(const float* q_latent, const int32_t* pos, int n, void* scratch, cudaStream_t stream) const;
  // The same for a prompt batch of 1..65,535 tokens, with its own head weights from x.
  void indexer_select_batch(const float* q_latent, const float* x, const int32_t* pos, int n, void* scratch,
                            cudaStream_t stream) const;
};

}  // namespace trevik::models::deepseek41
