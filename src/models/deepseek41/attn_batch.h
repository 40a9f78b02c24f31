// The attention of one layer for the rows of a prompt chunk: the same attention as decode
// windows, for up to thousands of rows, with the products as MMQ grouped products, the window
// rows staged into a 1152-row stage buffer, the indexer selecting for a whole batch of rows and
// the attention on the fused tensor-core kernel. A session makes one for the length of a prompt
// read; everything runs on the caller's stream.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "models/deepseek41/kernels/rope.h"

namespace trevik::models::deepseek41 {

struct DsModel;

// What the batched attention reads and writes of its session: per model layer, the window ring,
// the compressed cache, the index keys and the two compress states (null where the card holds
// none). The vectors are read at each call, so backing more positions later is seen.
struct AttnBatchSession {
  const std::vector<int32_t>* ratios = nullptr;
  const std::vector<void*>* rings = nullptr;
  const std::vector<void*>* caches = nullptr;
  const std::vector<void*>* keys = nullptr;
  const std::vector<void*>* state_a = nullptr;
  const std::vector<void*>* state_b = nullptr;
  const float* plain_freqs = nullptr;
  const float* scaled_freqs = nullptr;
  RopeTable plain_table{};
  RopeTable scaled_table{};
  bool fp16 = false;
  int32_t device = 0;
  int32_t first_layer = 0;
  int32_t end_layer = 0;
};

// Rows a chunk is processed in; every buffer is sized for one piece. A batched attention may be
// made with shorter pieces (never longer: the stage and the identity table hold 1024).
inline constexpr int32_t kAttnPieceRows = 1024;
// Slots of the window stage (the pieces' rows and the 127 window rows before them).
inline constexpr int32_t kAttnStageRows = 1152;
// The indexer scratch of the batched attention, and what its sub-batches keep within it: 9
// bytes per visible compressed row per row plus 16,521 bytes per row.
inline constexpr int64_t kAttnIndexerScratch = int64_t{160} << 20;
// The memory estimate's constant per chunk row.
inline constexpr int64_t kAttnBatchRowBytes = 10268;

// Rows of one indexer sub-batch when c compressed rows are visible: the scratch's share, at
// least 1 and at most a piece.
int32_t indexer_sub_batch_rows(int64_t visible);

// The head-group table of a piece of r rows: for group g = 0..7 the rows g + 8j (j < r) of the
// piece's attention rows seen as 8r rows of 4096, then the single-group offsets 0, r and the
// eight-group offsets 0, r, ..., 8r; 8r + 16 int32 (the tail zero).
std::vector<int32_t> head_group_table(int32_t r);

class AttnBatch {
 public:
  virtual ~AttnBatch() = default;
  // One layer's attention for `rows` rows at positions start.. (backed already); x and out are
  // device arrays of rows x 5120 floats.
  virtual bool attend_rows(int32_t layer, int64_t start, int32_t rows, const float* x, float* out,
                           cudaStream_t stream, std::string& error) = 0;
  // Only the compression of a compressor layer's rows (a layer whose attention is skipped).
  virtual bool compress_rows(int32_t layer, int64_t start, int32_t rows, const float* x, cudaStream_t stream,
                             std::string& error) = 0;
  // The rows of one piece: the least of the capacity and the piece size it was made with.
  virtual int32_t piece_rows() const = 0;
};

// The batched attention for chunks of up to `rows` rows within `context` positions, on the
// session's device, processing them in pieces of up to `piece_rows` rows (1..kAttnPieceRows);
// null with "out of device memory for the batched attention".
std::unique_ptr<AttnBatch> make_attn_batch(const DsModel& model, const AttnBatchSession& session, int32_t rows,
                                           int64_t context, std::string& error,
                                           int32_t piece_rows = kAttnPieceRows);

// The fixed device bytes of a batched attention for the cache form (both head-group tables
// included), for the model's memory estimate.
int64_t attn_batch_fixed_bytes(bool fp16);

}  // namespace trevik::models::deepseek41
