// One deepseek41 session: its card's layer state, its window rows and stream, the history of
// its one sequence, and the decode windows and prompt reads that run the model's layers and
// head over them.
#pragma once

#include <cuda_runtime.h>

#include <array>
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/batch_session.h"
#include "model/model_session.h"
#include "models/deepseek41/draw_state.h"
#include "models/deepseek41/dspark_draft.h"
#include "models/deepseek41/layer_forward.h"
#include "models/deepseek41/layer_ops.h"
#include "models/deepseek41/model.h"
#include "models/deepseek41/prefill.h"

namespace trevik::models::deepseek41 {

class DsModel;
class DsparkDrafter;

class Session final : public model::BatchSession {
 public:
  // The session's state on card 0; null with the reason.
  static std::unique_ptr<Session> make(DsModel& model, std::string& error);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  model::Result settle() override;
  model::Result decode_window(const model::DecodeRequest& request) override;
  // A prompt chunk: one row, or a read of at most 12 rows, through decode windows; longer reads
  // through the prompt path (`Prefill`), made on the read's first chunk with the largest chunk
  // that fits and kept to its last (after a read of at most 2,048 rows, until a longer read).
  model::Result prefill_chunk(const model::PrefillRequest& request) override;
  // Ready embedding rows (a picture's) at positions start..: always through the prompt path.
  model::Result prefill_embeddings(const float* rows, int32_t count, int64_t start, model::ImageGrid grid) override;
  // A picture's embedding rows from the bytes of its image file, through the session's own image
  // encoder: built on the first picture on VRAM that card 0's expert tier gives up (its side
  // slots, and every slot when the weights or the work buffers do not fit otherwise), kept for
  // the next pictures until `refill_tier` frees it and gives the tier its VRAM back. Every
  // failure once the encoder is being built also gives the VRAM back.
  model::Result encode_images(const model::ImageBatch& images) override;
  void refill_tier() override;
  // Pictures are read when the model was loaded for them and its pack carries a projector.
  bool has_vision() override;
  // The encoder made for the pictures (null when none is held).
  const ImageEncoder* image_encoder() const { return encoder_.get(); }
  // Beside running slots a prompt goes in chunks aligned to 4,096 rows (8,192 without them), and
  // never as a read beside their windows.
  int32_t chunk_align() override { return 4096; }
  int32_t chunk_align_other() override { return 8192; }
  int32_t min_chunk_rows(int64_t tokens, int64_t position) override {
    (void)tokens;
    (void)position;
    return INT32_MAX;
  }
  // Gives way: the read in progress ends and a prompt path made for it goes (one kept warm
  // stays); the sampler settings and the kept block's candidates no longer apply.
  void warm_up() override;
  // A read that is not done when the runtime ends it (it gave way to other slots, or stopped)
  // gives the tiers their lent VRAM back, and its next chunk sizes the prompt path for the whole
  // read again.
  void after_read() override;

  // Batch windows: the sessions' rows go through every layer together on the first session's
  // rows and stream, each session's attention over its own caches.
  int32_t batch_rows() override { return kWindowRows; }
  const char* name() const override { return "deepseek41"; }
  int64_t context_limit() override { return ops_ ? ops_->context() : 0; }
  model::GraphCache* batch_state() override;
  cudaStream_t stream() override { return stream_; }
  bool batch_graphs() override { return false; }
  bool batch_ready() override;
  bool batch_window(const model::DecodeRequest& request, std::string& error) override;
  bool batch_inputs(const model::BatchWindowArgs& args, std::vector<uint64_t>& key, std::string& error) override;
  bool batch_run(const model::BatchWindowArgs& args, std::string& error) override;
  void batch_pick(const model::BatchWindowArgs& args, int32_t member) override;
  const int32_t* batch_picks(const model::BatchWindowArgs& args, int32_t member, std::string& error) override;
  // On a model cut over two devices a batch window may run as two stages: the layers below the
  // cut on card 0 (the driver's thread), then the rest and the head on card 1 (the batch
  // worker's), while the next window's stage 0 runs on card 0.
  bool pipeline_ready() override;
  cudaStream_t stage0_stream() override { return stream_; }
  cudaStream_t stage1_stream() override { return stream1_ ? stream1_ : stream_; }
  bool stage0_window(const model::DecodeRequest& request, std::string& error) override;
  bool stage1_staging(const model::DecodeRequest& request, std::string& error) override;
  bool stage0(const model::BatchWindowArgs& args, std::string& error) override;
  bool stage1(const model::BatchWindowArgs& args, std::string& error) override;

  // Running state and parked conversations: the window rings and compress states are the
  // regions a checkpoint lists; the compressed caches travel as cells.
  int64_t state_bytes() override;
  model::Result checkpoint(int64_t positions, bool capture, core::RunningStateRegions& out) override;
  model::Result restore(int64_t positions, const core::StateBytes& image) override;
  int64_t cells_bytes(uint64_t positions) override;
  model::Result read_cells(std::vector<model::KvCells>& out, int64_t positions) override;
  model::Result write_cells(const std::vector<model::KvCells>& in, int64_t positions) override;
  model::Result set_history(const int32_t* ids, int64_t count) override;
  // The cache form ("kv=fp16" or "kv=fp8+fp4") after the expert tiers' slots, RAM and spill
  // figures summed over the cards whose tier is open; the form alone without a tier.
  std::string settings_line() override;
  // Brings the caches and the history to `pos` before a read or a save there: commits a pending
  // window up to it, and at 0 forgets the conversation and trims the caches.
  void truncate_to(int64_t pos);
  // The positions whose cache rows are valid.
  int64_t history_len() const { return history_len_; }

  // Drafting with the model's DSpark drafter: a window of `--spec` rows (1..8), blocks of at
  // most min(rows - 1, 5) drafts after the last accepted token. Each window writes its rows'
  // features (at each target layer the mean of the row's four streams) and hands the accepted
  // ones to the drafter before the next window, draft or read.
  int32_t window_rows() override;
  bool drafting() override { return window_rows() > 1; }
  model::Result draft(const model::DraftRequest& request) override;
  model::Result draft_batch(model::ModelSession* const* sessions, const model::DraftRequest* const* requests,
                            int32_t count) override;
  model::Result draft_end(int32_t* ids, float* probs, int32_t capacity, int32_t* count) override;
  // Row `row` of the last window's logits (the vocabulary's floats) into host memory.
  model::Result copy_logits(int32_t row, float* destination) override;
  // The drafter's pending window: its first position and rows (0: nothing pending), whether
  // the drafter staged it from the card's rows, and card c's feature rows (128 rows of
  // feature_floats floats, target t at column t x 5120).
  int64_t drafter_pos() const { return drafter_pos_; }
  int32_t drafter_rows() const { return drafter_rows_; }
  bool features_staged() const { return staged_; }
  const float* feature_rows(int32_t card) const { return feat_rows_[card == 1 ? 1 : 0]; }
  DsparkDrafter* drafter() const { return drafter_.get(); }
  int32_t drafter_slot() const { return drafter_slot_; }
  const DsparkDraft& last_draft() const { return last_draft_; }
  // Keeps `block` as the last block `draft_end` returned (tests place one without the drafter).
  void keep_draft(const DsparkDraft& block) { last_draft_ = block; }
  // Resolves the pending window against the next window's first position p: the rows below p
  // are committed from the staging or read back and taken by the drafter. False with the text.
  bool flush_drafter_features(int64_t p, std::string& error);

  // The draw outside a window, on the head card, over the logits of the session's last window.
  model::Result set_logit_bias(const float* bias) override;
  model::Result resample_row(int32_t row, const float* added, int32_t* out) override;
  model::Result row_logprobs(int32_t first_row, int32_t rows, const int32_t* ids, int32_t alternatives,
                             model::TokenLogprob* out) override;

  // The expert tiers and KV pools of the session's cards, as the serve runtime asks and orders:
  // counters, homes and slot lists summed or listed over the cards whose tier is open, cache
  // positions backed (code 3 past the context or when a pool is short) and released, the pool
  // line, and lent VRAM taken back into the tiers.
  int64_t max_context() override { return kStoredConversationMin; }
  std::array<uint64_t, 4> tier_stats() override;
  std::vector<model::CardUsage> tier_lists() override;
  int64_t kv_backed_bytes() override;
  bool tier_counts(int64_t& entries, std::vector<uint8_t>& homes, std::vector<uint64_t>& lookups) override;
  model::Result back_positions(int64_t positions) override;
  void release_positions(int64_t positions) override;
  std::string pool_line() override;
  int64_t try_back(int64_t positions) override;
  void regrow_tier() override;
  // The VRAM of every card's tier lent away (sleep) or taken back, or refitted to a reserve; the
  // slots the tiers hold afterwards into expert_slots. The probe environment from every tier.
  model::Result release_vram(bool sleep, int64_t* expert_slots) override;
  model::Result resize_vram(int64_t reserve_mib, int64_t* expert_slots) override;
  model::Result probe_env(model::ProbeEnv& env) override;
  // Conversations shorter than this are not worth a place in the on-disk conversation store.
  static constexpr int64_t kStoredConversationMin = 2048;

  // One window of T rows (1..8) at pos through every layer and, with want_head, the head: the
  // drawn token after each row into next_out (T of them, or the last row's with T = 1) and the
  // last row's logits into logits_out (host memory). False with the reason.
  bool run_step(const int32_t* tokens, int32_t T, int64_t pos, bool want_head, int32_t* next_out,
                float* logits_out, std::string& error);
  // The folder the decode windows write their tensor dumps to (empty: no dumps). With it set a
  // window runs one row, each layer directly (no graphs), and every tensor it passes through
  // goes to "<name>.<layer>.<position>.bin" (layer -1 outside the layers) as the card holds it.
  const std::string& dump_dir() const { return dump_dir_; }

  // Makes the prompt path for a read of `rows` rows: the chunk rule's size from the card's free
  // memory, halved down to 256 rows while the made path leaves less than the reserve (and the
  // blob ring) free. False with the last reason. A path kept warm by another session goes first;
  // a warm one made here makes this session the holder of the prompt workspaces.
  bool setup_prompt_path(int32_t rows, std::string& error);
  // The end of a prompt read (final) or its pause: a path kept warm stays, any other goes.
  void end_read(bool final);
  // Whether the model names this session as the one that keeps its prompt workspaces warm.
  bool holds_prompt_workspaces() const { return model_.prompt_holder == this; }
  const Prefill* prefill() const { return prefill_.get(); }
  bool prefill_warm() const { return prefill_warm_; }
  // The rows of the read the prompt path was last set up for (0: none yet).
  int32_t prompt_path_rows() const { return prompt_path_rows_; }
  int64_t short_rows_below() const { return short_rows_below_; }

  const std::vector<int32_t>& history() const { return history_; }
  KernelOps& ops() { return *ops_; }

  // Engram reads. Queues the table reads of `count` tokens at positions pos.. for the first
  // Engram slot (the lowest Engram layer's) with first_only, else for every other slot, into
  // each slot's staging from token row `row` on under its ticket `ticket` (0 or 1; an earlier
  // read on that ticket is waited out first). Returns the number of Engram slots.
  int32_t start_engram_reads(const int32_t* ids, int32_t count, int64_t pos, int32_t row, int32_t ticket,
                             bool first_only);
  // Prepares the decode row that follows (`token` at `pos`) ahead of its window: earlier reads
  // are waited out, the embedding row goes into row 0 of the window's input and the Engram reads
  // of the row start. Nothing more past the end of the history.
  void prefetch_next_row(int32_t token, int64_t pos);
  // Waits out every outstanding Engram read and forgets the prefetched row.
  void engram_drop_reads();
  // Waits for Engram slot k's reads and decodes the first T tokens' rows into its host rows;
  // false with the reader's text.
  bool engram_land_rows(int32_t k, int32_t T, std::string& error);
  // Whether a prefetched row waits, and for which token and position.
  bool next_row_ready(int32_t& token, int64_t& pos) const;
  // Slot k's decoded rows (8 tokens of (n-gram size - 1) x heads rows of 256 floats) and its
  // projection on the card (8 tokens of 5 x 5120 floats).
  const float* engram_host_rows(int32_t k) const;
  const float* engram_projection(int32_t k) const;
  // The Engram slot of layer j (-1 when it is not an Engram layer) and the slot of the lowest
  // Engram layer.
  int32_t engram_slot(int32_t layer) const;
  int32_t first_engram_slot() const;
  // Lands, projects and mixes slot k's rows of layer `layer` for the first T rows of the slot
  // into the residual rows `x` on `stream`, with this session's buffers; errors in `error`.
  bool engram_layer(int32_t k, int32_t layer, int32_t T, float* x, cudaStream_t stream, std::string& error,
                    int32_t card = 0);
  WindowRows& rows() { return *rows_; }
  // Whether a decode window adds layer j's Engram rows inside its layer graph, their projection
  // run on the card's Engram stream during the previous layer's experts: for layers from 2 on
  // that are not the first of card 1 nor a drafter target, in windows without tensor dumps.
  // Other Engram layers project and add their rows on the card's stream before their graph.
  bool engram_beside(int32_t layer) const;
  // Engram projections run on the card's Engram stream so far (the beside form's).
  uint64_t engram_beside_runs() const { return engram_beside_runs_; }

  // Decode layers run as captured graphs, one per (lossy routing bank, window length, layer,
  // whether the previous layer's write-back leads it), and one per (window length, layer) for a
  // write-back alone; a slot once filled is replayed for the rest of the session.
  uint64_t graphs_captured() const { return graphs_captured_; }
  uint64_t graphs_replayed() const { return graphs_replayed_; }
  // Batch windows led by this session run each layer as two captured graphs (the attention and
  // router half, the write-back), one pair per composition of the batch (its members, their
  // rows), lossy routing bank and layer; the routed experts and Engram rows run between them.
  uint64_t batch_graphs_captured() const { return batch_graphs_[0].size() + batch_graphs_[1].size(); }
  uint64_t batch_graphs_replayed() const { return batch_graphs_replayed_; }
  // The compositions a card keeps graphs for; windows of further ones run their layers without
  // graphs (the device memory of graphs stays bounded however the batches vary).
  void set_batch_graph_limit(int32_t compositions) { batch_graph_limit_ = compositions < 0 ? 0 : compositions; }

 private:
  explicit Session(DsModel& model);
  bool step(const int32_t* tokens, int32_t T, int64_t pos, bool want_head, int32_t* next_out, float* logits_out);
  bool routed_experts(int32_t layer, int32_t T, int32_t card = 0);
  // Layer j of a one-row window at pos on card `card` without graphs, each tensor dumped.
  bool dump_layer(int32_t j, int64_t pos, int32_t card);
  // Writes `bytes` of a tensor (device or mapped memory, read once the card's stream is done) to
  // its dump file; nothing without a dump folder, and a file that cannot be written is skipped.
  void dump_tensor(const char* name, int32_t layer, int64_t pos, const void* data, size_t bytes, int32_t card = 0);
  // Replays the executable graph in `slot` on `stream`, capturing it from `body` first when the
  // slot is empty. A failed capture leaves the slot empty (the next window tries again).
  bool run_graph(cudaGraphExec_t& slot, cudaStream_t stream, const std::function<bool()>& body);
  cudaGraphExec_t& layer_graph(int32_t bank, int32_t T, int32_t layer, bool tail_pending);
  cudaGraphExec_t& tail_graph(int32_t T, int32_t layer);
  bool run_tail_graph(int32_t layer, int32_t T);
  // A batch window's graph of `key` on `card`, from the map of this (leading) session.
  bool run_batch_graph(int32_t card, const std::vector<uint64_t>& key, cudaStream_t stream, std::string& error,
                       const std::function<bool()>& body);
  void destroy_graphs();
  // The lossy routing flags of the tiers of the cards that run layers [first, end), brought up
  // to the tiers' current homes on each card's stream (only on cards that route lossily).
  void refresh_route_flags(int32_t first, int32_t end);
  bool make_engram_buffers(std::string& error);
  // Lands slot k's rows of layer `layer` and queues their projection on the card's Engram
  // stream after everything queued on the card's stream so far; false with error_ set.
  bool start_engram_beside(int32_t k, int32_t layer, int32_t T, int32_t card);
  // The members of card 0, or of card 1 (the layers from the cut on and the head) when the
  // model is cut; the card of a layer and the head's card.
  KernelOps& ops_of(int32_t card) { return card == 1 ? *ops1_ : *ops_; }
  WindowRows& rows_of(int32_t card) { return card == 1 ? *rows1_ : *rows_; }
  cudaStream_t stream_of(int32_t card) const { return card == 1 ? stream1_ : stream_; }
  int32_t cards() const { return ops1_ ? 2 : 1; }
  int32_t card_of(int32_t layer) const { return ops1_ && layer >= model_.cut ? 1 : 0; }
  int32_t head_card() const { return ops1_ ? 1 : 0; }
  // Moves a window's T rows (their residual streams and the last card-0 layer's FFN coefficient
  // rows) from card 0 to card 1: over the card link with peer access, within the device when
  // both cards are one device, else through the pinned staging; false with the reason in error_.
  bool rows_across_cut(int32_t T);
  // The two halves of that move: card 0's part (the rows copied to the pinned staging when they
  // cross through it, card 0's work waited out) and card 1's (the rows copied in).
  bool stage_across_cut(int32_t T);
  bool pull_across_cut(int32_t T);
  // The batch window's layers [first, end) over every member's rows, crossing the cut on the
  // way when `cross` is set (a pipelined stage runs the layers of one card); then the head and
  // each member's draw on the head card.
  bool batch_layers(const model::BatchWindowArgs& args, int32_t first, int32_t end, bool cross, std::string& error);
  // The members' expert tiers are landed first: card 1's always, card 0's when `land_card0`
  // (a pipelined stage 1 leaves card 0's to stage 0, which may be running the next window).
  bool batch_head(const model::BatchWindowArgs& args, cudaStream_t stream, bool land_card0, std::string& error);
  // Whether the prefetch record is the one of `token` at `pos` with the history before it.
  bool prefetch_matches(int32_t token, int64_t pos) const;
  // The drafter of the model (made by the first session), the session's window in it and the
  // feature rows; false with the reason.
  bool setup_drafter(std::string& error);
  // The feature rows and the drafter let go (each card's stream waited out first).
  void free_drafter();
  // Layer j's features of the window's T rows at pos from the card's residual rows `x` on
  // `stream`; at the last target layer the window becomes the pending one (staged on one card).
  bool tap_features(int32_t layer, int32_t T, int64_t pos, int32_t card, const float* x, cudaStream_t stream);
  // With a drafter, hooks the prompt path's layers and chunk ends: each target layer writes the
  // features of the chunk's last rows (at most the 128 the feature rows hold), each chunk end
  // hands them to the drafter. Without one the hooks are cleared.
  void tap_features();
  bool tap_prompt_rows(int32_t layer, const float* x, int32_t rows, cudaStream_t stream, std::string& error);
  bool end_prompt_chunk(int32_t rows, int64_t start, std::string& error);
  // Layer j's features of every member's rows of a batch window into that member's feature
  // rows of card c (the lead's rows `x`, on `stream`).
  bool batch_features(const model::BatchWindowArgs& args, int32_t layer, int32_t card, const float* x,
                      cudaStream_t stream, std::string& error);
  // On a cut model: the feature columns of the target layers on card `from` of the owner's
  // first `rows` rows into its rows on card `to` (over the link, within the device, or through
  // the pinned staging), on this session's streams; false with error_ set.
  bool copy_features_across_cut(Session& owner, int32_t rows, int32_t from, int32_t to);
  // At the cut of a solo window of T rows: with the drafter on card 1, card 0's features cross
  // once the drafter no longer reads card 1's rows.
  bool features_across_cut(int32_t T);
  // Makes `stream` (of card `card`) wait until nothing reads `owner`'s feature rows there: the
  // drafter's staging on the drafter's card, the last copy across the cut on the other.
  static bool wait_for_feature_readers(Session& owner, int32_t card, cudaStream_t stream, std::string& error);
  // The drafter's pending window and staging forgotten, positions from `pos` on out of its window.
  void forget_drafted_from(int64_t pos);
  // The checks of a window before it runs: one card, a position inside the history.
  bool window_runs(int64_t pos, std::string& error) const;
  // Whether every card's caches can go back to pos (`KernelOps::resumes_at`); else its text.
  bool caches_resume_at(int64_t pos, std::string& error) const;
  // Stages a window of the session at pos on its first `staged` cards and records its tokens in
  // the history.
  bool stage_rows(const int32_t* tokens, int32_t T, int64_t pos, std::string& error, int32_t staged = 2);
  // A prompt range through decode windows of up to 8 rows.
  bool read_through_windows(const model::PrefillRequest& r, std::string& error);
  // A failed read: nothing is being read any more and the prompt path goes.
  model::Result fail_read(const std::string& message, int32_t code);
  void drop_prefill();
  // The card's expert tier around a read: settled first, its use counts cleared at a read's
  // start, its side slots dropped for a read of more than 2,048 rows (every slot lent from
  // 4,096), all given back when the read's path goes.
  core::ExpertTier* open_tier(int32_t card = 0);
  // Every card's caches backed for `positions`; false with the first card's reason. Code 3 when
  // a card's KV pool was short, else 2.
  bool ensure_positions_all(int64_t positions, std::string& error);
  int32_t pool_short_code();
  // The open expert tiers of the session's cards, card 0's first.
  std::vector<core::ExpertTier*> open_tiers();
  // Every card's tier, or false with the reason ("this session has no expert tier" without one).
  bool every_tier(std::vector<core::ExpertTier*>& out, std::string& error);
  // A prompt path kept warm between reads goes (every card's stream waited out first), and the
  // model no longer names this session as the holder of the prompt workspaces.
  void drop_kept_prefill();
  // Every card's stream waited out and the kept prompt path dropped, then `fit` on each card's
  // tier in turn; the slots of the tiers done so far are reported on a failure too.
  model::Result refit_tiers(const std::function<bool(core::ExpertTier*, std::string&)>& fit, int64_t* expert_slots);
  bool least_free_memory(uint64_t& free, std::string& error);
  void settle_tiers();
  void reset_tier_counts();
  void prepare_tiers(int64_t rows);
  void lend_all_tiers();
  void give_back_tiers();

  DsModel& model_;
  std::unique_ptr<KernelOps> ops_;
  std::unique_ptr<WindowRows> rows_;
  std::unique_ptr<DrawState> draw_;
  cudaStream_t stream_ = nullptr;
  float* h_emb4_ = nullptr;   // pinned: 8 rows of 4 x 5120 floats
  int32_t* h_next_ = nullptr;  // pinned: 8 drawn tokens
  int32_t* positions_dev_ = nullptr;  // a batch window's row positions
  std::vector<int32_t> history_;
  int64_t history_len_ = 0;
  std::vector<float> embedding_;
  std::string error_;
  std::string dump_dir_;
  // Engram slot k: the raw staging of 8 tokens' rows where the table reads land, its two read
  // tickets (0: none), the decoded rows (pinned and mapped) with their device view, and on the
  // card the rows' q8_1 blocks and their projection.
  struct EngramSlot {
    std::vector<uint8_t> raw;
    uint32_t tickets[2] = {0, 0};
    float* host_rows = nullptr;
    float* rows_dev = nullptr;
    void* q8 = nullptr;
    float* kv = nullptr;
    void* q8_1 = nullptr;  // on card 1 of a cut model
    float* kv_1 = nullptr;
  };
  std::vector<EngramSlot> eng_;
  // Per card: the Engram stream, the event it starts from and each slot's event of its finished
  // projection.
  cudaStream_t eng_st_[2] = {nullptr, nullptr};
  cudaEvent_t eng_go_[2] = {nullptr, nullptr};
  std::vector<cudaEvent_t> eng_ev_[2];
  uint64_t engram_beside_runs_ = 0;
  std::vector<int32_t> eng_ids_;          // the hashed row ids of a read
  std::vector<uint32_t> eng_ids_stable_;  // the copy the reader reads
  // The prefetched next row.
  struct NextRow {
    bool valid = false;
    int32_t token = 0;
    int64_t pos = 0;
    std::vector<int32_t> context;  // the n-gram size - 1 tokens before pos (0 below position 0)
  } next_row_;
  // Card 1 of a cut model.
  std::unique_ptr<KernelOps> ops1_;
  std::unique_ptr<WindowRows> rows1_;
  cudaStream_t stream1_ = nullptr;
  bool peer_access_ = false;
  float* cut_host_ = nullptr;  // pinned: 8 rows of streams, then 8 coefficient rows
  int32_t* positions1_dev_ = nullptr;  // a batch window's row positions on card 1
  std::unique_ptr<Prefill> prefill_;
  bool prefill_warm_ = false;   // the prompt path outlives its read (a read of at most 2,048 rows)
  bool reading_ = false;        // a read of several chunks is under way
  int64_t read_rows_ = 0;       // the rows of the read under way, as its chunks size it
  int32_t read_rows_hint_ = 0;  // the rows of the read that gave way last (0: none)
  int32_t prompt_path_rows_ = 0;
  int64_t short_rows_below_ = 0;
  // Drafting: the drafter, this session's window, target index per layer (-1 none), the first
  // target layer per card and the last, per card the feature rows (device) and the read-back
  // rows (pinned, card 0's record), the features' event, the pending window, the block
  // draft_batch finished ahead and the copy of the block draft_end returned last.
  std::shared_ptr<DsparkDrafter> drafter_;
  int32_t drafter_slot_ = -1;
  std::vector<int32_t> target_of_layer_;
  int32_t first_target_[2] = {-1, -1};
  int32_t last_target_ = -1;
  float* feat_rows_[2] = {nullptr, nullptr};
  float* feat_host_ = nullptr;
  cudaEvent_t feat_ev_ = nullptr;
  int32_t drafter_card_ = 0;
  // On a cut model: the features' event of card 1, each card's event of the rows copied into or
  // out of it, and the pinned staging of a copy without peer access (a row of 5120 floats for
  // each of 8 rows of each target).
  cudaEvent_t feat_ev1_ = nullptr;
  cudaEvent_t feat_xfer_ev_[2] = {nullptr, nullptr};
  float* feat_cut_host_ = nullptr;
  int64_t drafter_pos_ = 0;
  int32_t drafter_rows_ = 0;
  bool staged_ = false;
  int32_t feat_count_ = 0;  // rows whose features the prompt read's current chunk writes
  DsparkDraft ahead_draft_;
  bool ahead_ready_ = false;
  DsparkDraft last_draft_;
  // Graph slots: layers (2 banks x 8 lengths x layers x 2 variants), write-backs (8 x layers),
  // each executable made on the card of its layer.
  std::vector<cudaGraphExec_t> layer_graphs_;
  std::vector<cudaGraphExec_t> tail_graphs_;
  uint64_t graphs_captured_ = 0;
  uint64_t graphs_replayed_ = 0;
  // The batch windows' graphs this session led, per card (stage 0 and stage 1 of a split
  // pipeline touch only their own card's map), by composition key.
  std::map<std::vector<uint64_t>, cudaGraphExec_t> batch_graphs_[2];
  uint64_t batch_graphs_replayed_ = 0;
  int32_t batch_graph_limit_ = 32;
  // Pictures (card 0): the encoder, whether it lives on VRAM the tier gave up, the session's
  // image buffers from the model's pool, and the projector's merge and smallest picture size.
  ImageEncoderOwner encoder_;
  bool encoder_loan_ = false;
  PromptHostBuffers::ImageBuffers* image_bufs_ = nullptr;
  int32_t image_merge_ = 3;
  int32_t image_min_pixels_ = 0;
};

// Whether the current device's free memory holds at least the tier's VRAM reserve (also true
// without a tier or when the free memory cannot be read).
bool vram_above_reserve(const core::ExpertTier* tier);

}  // namespace trevik::models::deepseek41
