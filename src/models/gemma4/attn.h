// The attention of a gemma4 layer on the card: the rotary tables, the records the window
// forward, the prompt path and the drafter fill, and their launchers.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace trevik::models::gemma4 {

// The attention shape inside every attention record (28 bytes).
struct AttnShape {
  int32_t n_head = 0;
  int32_t n_head_kv = 0;
  int32_t head_dim = 0;    // 256 or 512
  int32_t rope_pairs = 0;  // pairs of a head that rotate, 0 .. head_dim / 2
  int32_t window = 0;      // 0: a global layer
  uint8_t keys_are_values = 0;
  uint8_t pad[3] = {};
  int32_t kv_type = 0;  // 1: fp8 E4M3, otherwise fp16
};
static_assert(sizeof(AttnShape) == 28);

// The rotary tables of one kind of layer, float2 (cos, sin) with head_dim / 2 pairs per row:
// fine row j holds the angles j x f_i (j < 256), coarse row k the angles 256 x k x f_i.
struct RopeTab {
  const void* fine = nullptr;
  const void* coarse = nullptr;
};
static_assert(sizeof(RopeTab) == 16);

inline constexpr int32_t kRopeFineRows = 256;
inline constexpr int32_t kMaxSegments = 64;

// One layer's KV segment: position p lives in slot p mod capacity. Element e of head h in slot
// s is at (stride / element bytes) x s + h x head_dim + e, or (s x n_head_kv + h) x head_dim + e
// when the stride is 0 (dense). Element bytes are 1 (fp8) or 2 (fp16). A layer whose keys are its
// values keeps its one tensor in the K ring.
struct SegKv {
  uint64_t k = 0;
  uint64_t v = 0;
  int64_t capacity = 0;
  int64_t k_stride = 0;  // bytes; 0 dense
  int64_t v_stride = 0;

  // The keys of a keys-are-values layer for positions [0, positions): the cached values widened
  // to fp16 (into v16 when given, exactly with an fp8 cache), times the k norm weight and
  // rotated, into k16; both at (p x n_head_kv + h) x head_dim.
  void derive_keys(const float* k_norm, RopeTab rope, const AttnShape& shape, int32_t kv_type, int64_t positions,
                   __half* k16, __half* v16, cudaStream_t stream) const;
};
static_assert(sizeof(SegKv) == 40);

// The preparation of a window's projected rows: per-head RMS norm, rotary embedding, keys and
// values into the caches, queries out as float32 [row][n_head][head_dim].
struct Prep {
  const float* q = nullptr;
  const float* k = nullptr;
  const float* v = nullptr;
  int64_t q_stride = 0;  // floats between rows; head h starts at h x head_dim
  int64_t k_stride = 0;
  int64_t v_stride = 0;
  const int32_t* positions = nullptr;
  const float* q_norm = nullptr;  // null: no weight
  const float* k_norm = nullptr;
  const float2* rope_fine = nullptr;
  const float2* rope_coarse = nullptr;
  float eps = 0;
  AttnShape shape;
  float* q_out = nullptr;
  int32_t segments = 0;
  int32_t first_rows[kMaxSegments] = {};
  int32_t pad = 0;
  SegKv seg[kMaxSegments];
  uint8_t queries_only = 0;  // the layer reads another layer's cache
  uint8_t pad_end[7] = {};

  void attn_prep(int32_t rows, cudaStream_t stream) const;
};
static_assert(sizeof(Prep) == 2960);
static_assert(offsetof(Prep, shape) == 92 && offsetof(Prep, q_out) == 120 && offsetof(Prep, seg) == 392 &&
              offsetof(Prep, queries_only) == 2952);

// The common shape check of the attention launchers: std::invalid_argument
// "gemma4 attention: unsupported shape".
void check_common_shape(const AttnShape& shape);

// Rows of the coarse table for `positions` positions.
inline int64_t rope_coarse_rows(int64_t positions) { return (positions + kRopeFineRows - 1) / kRopeFineRows; }

// Fills both tables on the host for head width `head_dim`: f_i = base^(-2i / head_dim) for the
// first `rope_pairs` pairs, 0 above; angles in double precision, stored as float. `fine` gets
// 256 x head_dim floats, `coarse` rope_coarse_rows(positions) x head_dim floats.
void rope_tables(int32_t head_dim, int32_t rope_pairs, double base, int64_t positions, std::vector<float>& fine,
                 std::vector<float>& coarse);

// The decode attention of a window's rows: the key range of every (row, head) split into chunks
// (`attn_chunks`, partial records {m, l, o[head_dim]}), then merged (`attn_merge`) into float32
// or bf16 rows [row][n_head][head_dim].
struct Attn {
  const float* q = nullptr;  // [row][n_head][head_dim]
  const int32_t* positions = nullptr;
  const float* k_norm = nullptr;  // for derived keys
  const float2* rope_fine = nullptr;
  const float2* rope_coarse = nullptr;
  AttnShape shape;
  int32_t pad0 = 0;
  int32_t segments = 0;
  int32_t first_rows[kMaxSegments] = {};
  int32_t pad1 = 0;
  SegKv seg[kMaxSegments];
  int64_t kv_span = 0;  // a bound on the key range of the rows (sizes the grid)
  float* partials = nullptr;
  float* out = nullptr;
  uint16_t* out_bf16 = nullptr;  // when set, the output goes there instead

  void attn_chunks(int32_t rows, cudaStream_t stream) const;
  void attn_merge(int32_t rows, cudaStream_t stream) const;
};
static_assert(sizeof(Attn) == 2928);
static_assert(offsetof(Attn, shape) == 40 && offsetof(Attn, segments) == 72 && offsetof(Attn, seg) == 336 &&
              offsetof(Attn, kv_span) == 2896 && offsetof(Attn, out_bf16) == 2920);

// The argument of the MMA attention kernel.
struct MmaArgs {
  const float* q = nullptr;
  const int32_t* positions = nullptr;  // decode; null for the prompt
  int32_t first_position = 0;          // of the prompt chunk
  int32_t pad0 = 0;
  int64_t noncausal_end = 0;  // 0: causal
  const float* k_norm = nullptr;
  const float2* rope_fine = nullptr;
  const float2* rope_coarse = nullptr;
  AttnShape shape;
  int32_t pad1 = 0;
  int32_t segments = 0;
  int32_t first_rows[kMaxSegments] = {};
  int32_t pad2 = 0;
  SegKv seg[kMaxSegments];
  float* out = nullptr;  // decode: the partials; prompt: float32 rows [token][n_head][head_dim]
};
static_assert(sizeof(MmaArgs) == 2920);
static_assert(offsetof(MmaArgs, shape) == 56 && offsetof(MmaArgs, segments) == 88 && offsetof(MmaArgs, seg) == 352 &&
              offsetof(MmaArgs, out) == 2912);

// The prompt attention of a chunk of tokens over one layer's segment.
struct PromptAttnArgs {
  const float* q = nullptr;  // [token][n_head][head_dim]
  int64_t first_position = 0;
  bool noncausal = false;
  const float* k_norm = nullptr;
  RopeTab rope;
  AttnShape shape;
  SegKv seg;
  float* out = nullptr;  // float32 rows [token][n_head][head_dim]

  void attn_prompt(int32_t tokens, cudaStream_t stream) const;
};

// The product check of the MMA launchers: std::invalid_argument "gemma4 attention: unsupported
// shape".
void check_product_shape(const AttnShape& shape);

// The dynamic shared memory of the MMA attention instance for a shape.
size_t attn_mma_smem(int32_t head_dim, bool decode, bool keys_are_values, bool fp8);

// Floats of the decode partials: 64 chunk records of head_dim + 2 floats a row and head.
inline size_t partials_floats_of(int64_t rows, int64_t heads, int64_t head_dim) {
  return static_cast<size_t>(rows * heads * 64 * (head_dim + 2));
}

// Decode chunks of a key range [first, q]: their length and count (at most 64).
__host__ __device__ inline int64_t decode_chunk_length(int64_t span) {
  if (span < 960) return 16;
  return ((((span + 64) >> 6) + 31) & ~int64_t{31});
}
__host__ __device__ inline int64_t decode_chunk_count(int64_t span) {
  const int64_t n = 1 + span / decode_chunk_length(span);
  return n < 64 ? n : 64;
}

}  // namespace trevik::models::gemma4
