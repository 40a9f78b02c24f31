// The prompt path of a deepseek41 session: it reads a range of prompt positions in chunks, each
// chunk through every layer of the model in turn (the hyper-connection mixing, the attention of
// the chunk's rows over the caches, the router, the shared expert and the routed experts of all
// its rows at once), and leaves the caches behind for the decode windows that follow. Also the
// rule that sizes the chunks from the card's free memory.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace trevik::models::deepseek41 {

class DsModel;
class KernelOps;
struct DsGeometry;

// The most rows of one chunk the prompt path's layer buffers hold.
inline constexpr int32_t kPromptChunkLimit = 1024;

// The chunk size that fits in the free device memory: rows 0 and the reason when none does.
struct ChunkRows {
  int32_t rows = 0;
  std::string message;
};

// Candidates start, start / 2, ... down to `floor`, skipping each whose half is still at least
// `cap` and at least `floor`; the first whose workspaces, blob ring (for chunks of 50,000 routed
// rows or more) and `reserve` fit in `free` wins.
ChunkRows prefill_chunk_rows(const DsGeometry& geometry, uint64_t free, uint64_t reserve, int32_t cap,
                             int32_t start, int32_t floor);
// The blob ring's bytes for chunks of min(rows, cap) rows.
uint64_t prompt_ring_bytes(const DsGeometry& geometry, int32_t rows, int32_t cap);

// False exactly when a read at `start` would begin inside rows an earlier read left short.
bool rows_resumable(int64_t start, int64_t history_size, int64_t short_rows_below);

class Prefill {
 public:
  virtual ~Prefill() = default;
  // Reads `count` prompt ids at positions start..; `history` holds exactly `start` ids and gets
  // the read's ids appended. `following` counts the prompt rows still to come after the range
  // (negative: every row of every layer). False with the reason; `history` then holds the ids
  // of the chunks read before the failing one.
  virtual bool read_tokens(const int32_t* ids, int32_t count, int64_t start, int64_t following,
                           std::vector<int32_t>& history, std::string& error, const int32_t* next_ids,
                           int32_t next_count) = 0;
  // As read_tokens for `count` ready input rows of the model's width (a picture's): `history`
  // gets -1 per row; every row of every layer.
  virtual bool read_rows(const float* rows, int32_t count, int64_t start, std::vector<int32_t>& history,
                         std::string& error) = 0;
  // Whether the last read left the tail layers of some early rows out.
  virtual bool rows_left_short() const = 0;
  // Forgets anything gathered ahead for the next chunk.
  virtual void drop_lookahead() = 0;
  // The rows of one chunk.
  virtual int32_t chunk_rows() const = 0;
  // On a model cut over two devices, before a read of a prompt of `tokens` rows: makes each
  // card's share toward the other (its routed expert rows computed there) when the prompt is
  // long enough and both devices have room, and says so; nothing when the shares exist already.
  virtual void prepare_split_share(int64_t tokens) = 0;
  // Waits for both cards and drops the shares.
  virtual void drop_split_share() = 0;
  // Whether each card's share toward the other exists.
  virtual bool has_split_share(int32_t card) const = 0;

  // After each chunk: the range's rows done so far; then the stop hook (true ends the read early).
  std::function<void(int64_t)> on_progress;
  std::function<bool()> should_stop;
  // At the start of each layer of a chunk, on that layer's card (its device current): the
  // chunk's input rows of the layer (four streams of the model's width each, the Engram rows
  // added), their count and the card's stream. False with the reason fails the chunk.
  std::function<bool(int32_t layer, const float* x, int32_t rows, cudaStream_t stream, std::string& error)> on_layer;
  // After every layer of a chunk of `rows` rows at `start` has run (both cards synchronised);
  // false with the reason fails the read, the chunk's ids taken out of the history again.
  std::function<bool(int32_t rows, int64_t start, std::string& error)> on_chunk_end;
  // Counts of the Engram staging: gather records issued (a chunk's own, and the look-ahead of
  // the next chunk), layers staged ahead of their layer and host dequantization pieces.
  int64_t engram_gathers = 0;
  int64_t engram_staged_ahead = 0;
  int64_t engram_host_pieces = 0;
  // Rows whose tail layers a read left out (the rows before its cut).
  int64_t tail_rows_left_out = 0;
  // Routed experts computed on another card (the tier's second card, or the other card of a
  // split prompt's share), over every layer and chunk.
  int64_t peer_share_experts = 0;
  // Streamed layers whose peer work found its weights prepared on the share while the layer
  // before ran.
  int64_t peer_prepared_runs = 0;
};

// The prompt path of one card for chunks of up to `chunk_rows` rows (1..1,024), on the
// session's layer state and stream; null with the reason. A chunk of the model's
// `prompt_mmq_rows` rows or more runs its routed experts as MMQ launches (`PromptExperts`),
// every expert's blob from its VRAM slot, its RAM place or the pack; a shorter one runs them
// through the tier's window procedure (VRAM groups, bus copies, the CPU pool, file reads) in
// pieces of 64 rows. A path whose chunks reach the model's `prompt_batch_rows` reads every
// chunk's attention through each card's batched attention (`AttnBatch`, open while the path
// lives); one of shorter chunks runs it in the decode windows' pieces of 8 rows, to their bits. On a model cut over two cards, `ops1` and `stream1` are the session's
// second card: the layers from the cut run there, each chunk's rows crossing after the first
// card's layers.
std::unique_ptr<Prefill> make_prefill(DsModel& model, KernelOps* ops, cudaStream_t stream, int32_t chunk_rows,
                                      std::string& error, KernelOps* ops1 = nullptr, cudaStream_t stream1 = nullptr);

}  // namespace trevik::models::deepseek41
