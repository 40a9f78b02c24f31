// The per-session layer state of the deepseek41 family on one card: the layer groups, the device
// position records of a decode window, the state region (position records, the caller's extra
// rows, the window rings and the compress states), the compressed caches and index keys of the
// compressor layers backed from the card's KV pool, and the staging and commit of decode windows.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/expert_tier.h"
#include "core/kv_cells.h"
#include "kernels/experts/native_expert_layout.h"
#include "models/deepseek41/attn_batch.h"
#include "models/deepseek41/kernels/rope.h"
#include "platform/gpu/device_array.h"

namespace trevik::models::deepseek41 {

class DsModel;

inline constexpr int32_t kWindowRows = 8;          // rows of one session's decode window
inline constexpr int32_t kAttendPositions = 128;   // positions a row attends to in its window
inline constexpr int64_t kSessionContext = 8192;   // without a maximum context

// Layer groups. A compressor layer (2, 8, 14 or 20 with a ratio) owns a compressed cache; a later
// layer with a ratio reads the cache of its group, the largest compressor layer not above it
// (-1 below layer 2). The indexer runs on layers 2, 8, 14, 20, 24, 28, 32 and 36; its level is 0
// below layer 20, 1 at 20 and 2 above.
int32_t compressor_group(int32_t layer);
bool is_compressor_layer(int32_t layer, const std::vector<int32_t>& ratios);
bool is_indexer_layer(int32_t layer, const std::vector<int32_t>& ratios);
int32_t indexer_level(int32_t layer);

// The device record of one layer for a window of up to 8 rows (128 bytes).
struct PositionRecord {
  int32_t pos[kWindowRows];
  int32_t window_start[kWindowRows];
  int32_t window_len[kWindowRows];
  int32_t visible[kWindowRows];  // compressed rows the row sees
};
static_assert(sizeof(PositionRecord) == 128);

// Fills the record of a layer with compress ratio `ratio` for rows start .. start + rows - 1;
// unused entries are zero.
void stage_positions(PositionRecord& record, int32_t ratio, int64_t start, int32_t rows);

// Bytes of one layer's window ring (136 rows) in the state region, and as the running state counts it.
uint64_t ring_region_bytes(bool fp16);
uint64_t ring_state_bytes(bool fp16);
// Bytes of one compressed row and of one index key.
uint64_t compressed_row_bytes(bool fp16);
uint64_t index_key_bytes(bool fp16);

// Where the pieces of the state region lie, as offsets from its base; layers of the other card
// have no pieces (kNone). Every piece starts on a 256-byte boundary.
struct StateLayout {
  static constexpr uint64_t kNone = ~uint64_t{0};
  uint64_t extra = kNone;  // the caller's extra rows
  std::vector<uint64_t> ring, state_a, state_b, stage;
  uint64_t bytes = 0;
};
StateLayout state_layout(const std::vector<int32_t>& ratios, int32_t first_layer, int32_t end_layer, bool fp16,
                         uint64_t extra_bytes);

// A device region of the running state that a checkpoint copies.
struct StateRegion {
  void* ptr = nullptr;
  uint64_t bytes = 0;
};

// The routed experts' staging of a card, made on the first expert call of a session there: the
// device side (q8_1 input rows, the grouped scratch, the GPU output rows of P = 64 x k picks, the
// VRAM and bus group lists) and the mapped host words the GPU and the host meet in (the token
// list, the routed id words, empty until the routing writes them, and the release word).
struct ExpertStaging {
  static constexpr uint32_t kEmptyId = 0x80000000u;
  int32_t picks = 0;           // P
  void* x_q8 = nullptr;
  void* scratch = nullptr;
  float* rows = nullptr;
  void* vram_list = nullptr;
  void* bus_list = nullptr;
  uint8_t* token_list = nullptr;       // pinned, mapped
  void* token_list_dev = nullptr;
  volatile uint32_t* ids = nullptr;    // 512 words, pinned, mapped
  int32_t* ids_dev = nullptr;
  volatile uint32_t* release = nullptr;  // pinned, mapped; the first word
  uint32_t* release_dev = nullptr;
  uint32_t release_counter = 0;
  bool awaited = false;
  std::vector<void*> pinned;
};

// The buffers every session on a card shares for its decode windows (64 rows at most).
struct CardScratch {
  int32_t device = 0;
  void* q8 = nullptr;          // the layer input in q8_1, reused by the output projection
  void* lat_q8 = nullptr;      // the query latent in q8_1
  void* fixed = nullptr;       // single-row compression
  float* kv = nullptr;         // 64 x 512
  float* lat = nullptr;        // 64 x 1280
  float* q = nullptr;          // 64 x 64 x 512
  float* attn = nullptr;       // 64 x 64 x 512
  float* out_tmp = nullptr;    // the output projection's 8192-value rows
  float* mqa = nullptr;        // sparse attention scratch
  int32_t* sel = nullptr;      // 64 x 512 selections
  int32_t* sel_count = nullptr;
  int32_t* cand_blocks = nullptr;  // 8 x 2048
  int32_t* cand_count = nullptr;
  int32_t* words = nullptr;    // 64 words uploaded by `upload_words`
  ExpertStaging experts;       // made on first use
  int64_t shared_width = 0;    // the shared expert's FFN width
  float* sh_gate = nullptr;    // 64 rows of the shared width each
  float* sh_up = nullptr;
  float* sh_act = nullptr;
  void* sh_x_q8 = nullptr;     // 64 rows of 5120 in q8_1
  void* sh_act_q8 = nullptr;   // 64 rows of the shared width in q8_1
  std::vector<void*> owned;

  CardScratch() = default;
  CardScratch(const CardScratch&) = delete;
  CardScratch& operator=(const CardScratch&) = delete;
  ~CardScratch();
  // The card's scratch, made by the first session of the card; null when the card has no room.
  static std::shared_ptr<CardScratch> create(int32_t device, int64_t shared_width);
};

// The sparse indexer's workspace of a card, zeroed when made.
struct IndexerWorkspace {
  int32_t device = 0;
  void* ptr = nullptr;
  uint64_t bytes = 0;
  IndexerWorkspace() = default;
  IndexerWorkspace(const IndexerWorkspace&) = delete;
  IndexerWorkspace& operator=(const IndexerWorkspace&) = delete;
  ~IndexerWorkspace();
};

// One session's layer state on one card of the model.
class KernelOps {
 public:
  // Builds the state of `card` (0, or 1 for the layers from the model's cut on) with `extra_bytes`
  // of the caller's own rows in its state region; null with the reason.
  static std::unique_ptr<KernelOps> make(DsModel& model, std::string& error, int32_t card, uint64_t extra_bytes);
  ~KernelOps();
  KernelOps(const KernelOps&) = delete;
  KernelOps& operator=(const KernelOps&) = delete;

  // Backs the state region and the compressed caches for n positions, charged to the card's KV
  // pool; false with the reason (and `pool_short` set when the pool lacked the room).
  bool ensure_positions(int64_t n, std::string& error);
  bool pool_short() const { return pool_short_; }
  // Shrinks the caches to n positions (to nothing, with the state region, for n <= 0).
  void trim_positions(int64_t n);
  // Shrinks the caches to the model's trim target of the backed positions.
  void trim_suggested();
  int64_t backed_positions() const { return backed_; }
  int64_t context() const { return context_; }
  bool fp16_cache() const { return fp16_; }

  int64_t mapped_bytes() const;
  int64_t cells_bytes(int64_t positions) const;
  int64_t state_bytes() const;
  void state_regions(std::vector<StateRegion>& out) const;
  void* state_base() const { return extra_; }

  // One record per compressor layer of the card, in layer order: the compressed rows and index
  // keys of `positions` (rounded up to whole rows, plus one row). Synchronises `stream` first.
  bool read_back_cells(cudaStream_t stream, int64_t positions, std::vector<core::KvCells>& cells,
                       std::string& error);
  // Copies the records from `first` on back into the caches, which the caller backed for the
  // conversation first.
  bool write_back_cells(cudaStream_t stream, const std::vector<core::KvCells>& cells, std::string& error,
                        size_t first = 0);

  // Prepares a window of rows at start: backs the positions, commits a pending window up to
  // `start`, remembers a window of two or more rows as pending and uploads the position records.
  // Refused (`resume_text`) at a start the caches can no longer go back to.
  bool stage_window(int64_t start, int32_t rows, cudaStream_t stream, std::string& error);
  // Folds the accepted rows (end - pending start, clamped) of the pending window into the compress
  // states; returns that count (0 without a pending window).
  int32_t commit_window(int64_t end, cudaStream_t stream);
  void drop_pending_window() { pending_rows_ = 0; }
  // Forgets the pending window and zeroes the compress states.
  void clear_compress_state();
  // Whether the caches still hold what a window or read from `pos` takes from before it, with a
  // pending window committed up to pos: the window rows of the 127 positions before pos (a ring
  // row goes to the position 136 later) and, on each compressor layer, the rows of pos's
  // unfinished group in the compress state (the next group's rows take their slots). A later
  // window or read overwrites both, and no state is kept to go back to. Always true at 0.
  bool resumes_at(int64_t pos) const;
  // The refusal of a window or read at pos that `resumes_at` turns down.
  std::string resume_text(int64_t pos) const;
  // The caches stand at `positions`: a saved state put back, or a parked conversation loaded.
  void set_rows_end(int64_t positions) {
    rows_end_ = folded_ = positions < 0 ? 0 : positions;
  }
  // One past the last position whose window rows, and whose compress rows, were written since
  // the caches last started from 0 or stood at a restored position.
  int64_t rows_end() const { return rows_end_; }
  int64_t folded_end() const { return folded_; }

  // Attention of one row staged at `position`, or of the first `rows` rows of the staged window:
  // x and out are rows of 5120 floats on the caller's current device and stream.
  bool attend_token(int32_t layer, int64_t position, const float* x, float* out, cudaStream_t stream,
                    std::string& error);
  bool attend_window(int32_t layer, int32_t rows, const float* x, float* out, cudaStream_t stream, std::string& error);
  // One layer's attention for `rows` rows of a prompt chunk at positions start.. (backed
  // already): through the batched attention while one is open, else in pieces of up to 8 rows,
  // each piece's compression folded in before the next (the same work as decode windows of 8
  // rows from `start`). Commits a pending window first and leaves nothing staged.
  bool attend_chunk(int32_t layer, int64_t start, int32_t rows, const float* x, float* out, cudaStream_t stream,
                    std::string& error);
  // Makes the batched attention of a prompt read for chunks of up to `rows` rows, in pieces of up
  // to `piece_rows` (replacing one made before); while it lives `attend_chunk` runs through it.
  // False with the reason.
  bool open_attn_batch(int32_t rows, std::string& error, int32_t piece_rows = kAttnPieceRows);
  void close_attn_batch();
  bool attn_batch_open() const { return attn_batch_ != nullptr; }
  // The open batched attention's piece rows (0 while none is open).
  int32_t attn_piece_rows() const { return attn_batch_ ? attn_batch_->piece_rows() : 0; }
  // Only the compression of a compressor layer's chunk rows, through the batched attention.
  bool compress_chunk(int32_t layer, int64_t start, int32_t rows, const float* x, cudaStream_t stream,
                      std::string& error);
  // One layer's attention for a batch window on this card's buffers: session k's rows are rows
  // first_row[k] .. + rows[k] - 1 of x and out, staged by ops[k]; `positions` holds every row's
  // position on the device (uploaded by the caller).
  bool attend_batch(int32_t layer, int32_t sessions, KernelOps* const* ops, const int32_t* first_row,
                    const int32_t* rows, int32_t total_rows, const int32_t* positions, const float* x, float* out,
                    cudaStream_t stream, std::string& error);

  // The shared expert of one row, or of `rows` rows (at most 64): gate and up products, the
  // clamped SwiGLU and the down product, on the caller's stream.
  bool shared_experts_token(int32_t layer, const float* x, float* out, cudaStream_t stream, std::string& error);
  bool shared_experts_rows(int32_t layer, int32_t rows, const float* x, float* out, cudaStream_t stream,
                           std::string& error);

  // The card's expert staging, made on first use; false with the reason.
  bool expert_staging(std::string& error);
  // The card's expert tier, opened with the staging on first use (only while the model starts);
  // null with the reason.
  core::ExpertTier* tier(std::string& error);
  // The card's open tier when it routes lossily (drops missed tail picks or prefers held
  // experts) in decode windows, else null; the lossy routing flags of a model layer.
  core::ExpertTier* lossy_tier() const;
  bool lossy_routing() const { return lossy_tier() != nullptr; }
  const int32_t* route_flags(int32_t layer) const;
  // Completes the tier's pending promotions.
  void land_all() {
    if (tier_) tier_->land_all();
  }
  // Copies rows x 5120 floats of x into the pinned hidden rows and their q8_1 form into the
  // experts' input.
  void stage_hidden_rows(int32_t rows, const float* x, cudaStream_t stream);
  // The routed experts of one row at `layer` through the tier: the row and its k ids staged
  // here first (`experts_token`), or already staged by the caller (`experts_token_staged`;
  // `experts_token_mapped` adds `addend`, a device row, to the weighted sum and polls for the
  // ids). out = the sum over the picks of weight x the expert's output row.
  bool experts_token(int32_t layer, const float* x, const int32_t* ids, const float* weights, float* out,
                     cudaStream_t stream, std::string& error);
  bool experts_token_staged(int32_t layer, const float* weights, float* out, cudaStream_t stream,
                            std::string& error);
  bool experts_token_mapped(int32_t layer, const float* weights, float* out, const float* addend,
                            cudaStream_t stream, std::string& error);
  // The routed experts of `rows` staged rows (rows x k picks, at most 512), each distinct expert
  // once with all its rows: out row r = the sum of its k weighted pick rows + addend row r.
  bool experts_window(int32_t layer, int32_t rows, const float* weights, float* out, const float* addend,
                      cudaStream_t stream, std::string& error);
  const ExpertStaging* experts() const { return scratch_ ? &scratch_->experts : nullptr; }
  // The card's shared scratch (the last window's query latent, heads, attention rows and output
  // projection rows stay in it until the next layer's attention).
  const CardScratch* scratch() const { return scratch_.get(); }
  // Copies rows x k routed ids (device) into the mapped id words.
  void stage_expert_ids(int32_t rows, const int32_t* ids, cudaStream_t stream);
  // Waits until none of the first `count` id words is empty: polled after one query of the
  // stream when the ids were not awaited yet, else (a call that did not finish) by a stream
  // synchronisation; false when the stream failed.
  bool wait_expert_ids(int32_t count, cudaStream_t stream);
  // Marks the first `count` id words empty again and ends the layer's wait.
  void reset_expert_ids(int32_t count);

  // Copies up to 64 words into the card's word buffer inside the kernel's own arguments; the
  // buffer, or null for a count outside 1..64.
  int32_t* upload_words(const int32_t* words, int32_t count, cudaStream_t stream);

  int64_t staged_position() const { return staged_pos_; }
  int32_t staged_rows() const { return staged_rows_; }
  bool window_pending() const { return pending_rows_ > 0; }
  // The host copy of a layer's position record as last staged.
  const PositionRecord& host_record(int32_t layer) const { return host_records_[layer]; }
  const PositionRecord* device_record(int32_t layer) const { return device_records_ + layer; }
  void* ring(int32_t layer) const { return rings_[static_cast<size_t>(layer)]; }
  void* compressed_cache(int32_t layer) const { return caches_[static_cast<size_t>(layer)]; }
  void* index_keys(int32_t layer) const { return keys_[static_cast<size_t>(layer)]; }
  // A compressor layer's staging of a window's compression (the `compress_window` scratch).
  void* compress_stage(int32_t layer) const { return stage_[static_cast<size_t>(layer)]; }
  const float* plain_freqs() const { return plain_freqs_; }
  const float* scaled_freqs() const { return scaled_freqs_; }
  const RopeTable& plain_table() const { return plain_table_; }
  const RopeTable& scaled_table() const { return scaled_table_; }
  int32_t device() const { return device_; }
  bool owns_layer(int32_t layer) const { return layer >= first_layer_ && layer < end_layer_; }

 private:
  KernelOps(DsModel& model, int32_t card);
  bool set_up(uint64_t extra_bytes, std::string& error);
  bool back_all(int64_t n, std::string& error);
  // Folds `accepted` rows of the window staged at `layer` into its compress states.
  void commit_layer(int32_t layer, int32_t accepted, cudaStream_t stream);
  bool layer_layout(int32_t layer, kernels::NativeExpertLayout& layout, float& limit, std::string& error) const;
  bool token_experts(int32_t layer, const float* weights, float* out, const float* addend, cudaStream_t stream,
                     std::string& error);
  bool attend(int32_t layer, int32_t rows, const float* x, float* out, cudaStream_t stream, std::string& error);
  bool attend_rows(int32_t layer, int32_t sessions, KernelOps* const* ops, const int32_t* first_row,
                   const int32_t* rows, int32_t n, const int32_t* positions, const float* x, float* out,
                   cudaStream_t stream, std::string& error);

  DsModel& model_;
  int32_t card_ = 0;
  int32_t device_ = 0;
  int32_t first_layer_ = 0;
  int32_t end_layer_ = 0;
  bool fp16_ = false;
  int64_t context_ = kSessionContext;
  std::vector<int32_t> ratios_;
  StateLayout layout_;
  core::KvArrays state_;
  std::vector<std::unique_ptr<core::KvArrays>> layer_arrays_;  // per layer; null off compressor layers
  std::vector<void*> rings_, caches_, keys_, state_a_, state_b_, stage_;
  uint8_t* base_ = nullptr;
  void* extra_ = nullptr;
  PositionRecord* device_records_ = nullptr;
  PositionRecord* host_records_ = nullptr;  // pinned
  float* plain_freqs_ = nullptr;
  float* scaled_freqs_ = nullptr;
  RopeTable plain_table_{};
  RopeTable scaled_table_{};
  std::shared_ptr<CardScratch> scratch_;
  std::shared_ptr<IndexerWorkspace> iws_;
  std::shared_ptr<core::ExpertTier> tier_;
  float* tier_in_ = nullptr;    // the pinned hidden rows
  float* tier_in_dev_ = nullptr;
  float* tier_out_ = nullptr;   // the pinned output rows
  float* tier_out_dev_ = nullptr;
  core::StepPlan plan_{};
  cudaStream_t streams_[2] = {nullptr, nullptr};
  cudaEvent_t events_[6] = {};
  int64_t backed_ = 0;
  bool pool_short_ = false;
  int64_t staged_pos_ = -1;
  int32_t staged_rows_ = 1;
  int32_t pending_rows_ = 0;
  int64_t pending_start_ = 0;
  int64_t rows_end_ = 0;  // see rows_end()
  int64_t folded_ = 0;
  AttnBatchSession attn_views_{};
  std::unique_ptr<AttnBatch> attn_batch_;  // last: goes first
};

}  // namespace trevik::models::deepseek41
