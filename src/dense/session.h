// The dense runtime's session: one conversation on a dense model, with its per-card context
// (streams, events, one arena for every fixed buffer, recurrent states, K/V planes, streamed
// K/V, drafter buffers, logits) and the backing of its KV positions in the model's shared pool.
#pragma once

#include <cuda_runtime.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dense/arena.h"
#include "dense/model.h"
#include "kernels/attention/kv_views.h"
#include "kernels/draft_tree/draft_tree.h"
#include "kernels/sampler_params.h"
#include "model/batch_session.h"
#include "platform/gpu/captured_graph.h"
#include "platform/gpu/device_array.h"

namespace trevik::dense {

// Bytes of the device draft-tree records (32 nodes) the drafters write.
inline constexpr uint64_t kDraftTreeBytes = 32 * 4 * 5 + 4;
inline constexpr uint64_t kTreeVerifyBytes = 32 * 4 * 2 + 4;
// Captured-graph slots of one card.
inline constexpr size_t kCardGraphs = 331;
// The first of the chain-window graphs that end with the token draw: two banks of 33 without
// penalties, then two with.
inline constexpr size_t kDrawGraphSlot = 199;
// The first graph slot of the MTP head's chain steps (one per step index, 32).
inline constexpr size_t kMtpGraphSlot = 167;
// Bytes of each of a card's two candidate buffers of the block drafter.
inline constexpr int64_t kCandidateBytes = 2560;
// The fixed charge a pooled card adds with its first backed positions.
inline constexpr uint64_t kPoolFixedCharge = 0x2000000;

struct SessionCard {
  cudaStream_t stream = nullptr;
  cudaStream_t aux_stream = nullptr;
  cudaEvent_t ev_main = nullptr;
  cudaEvent_t ev_aux = nullptr;
  DeviceArena arena;
  float* rec_state = nullptr;
  float* rec_alt = nullptr;
  float* rec_base = nullptr;
  bool rec_in_place = false;
  bool rec_written = false;
  int64_t rec_floats = 0;
  int32_t rec_layers = 0;  // GDN layers of the card's model part
  std::vector<void*> k_layers;
  std::vector<void*> v_layers;
  std::vector<kernels::KvInt8> kv_planes;
  std::vector<kernels::KvFar> kv_stream;
  void* kv_host = nullptr;
  int32_t state_slot = 0;
  void* commit_rows = nullptr;
  float* logits = nullptr;
  int32_t* sampled = nullptr;
  int64_t pos_shift = 0;
  std::unique_ptr<core::CapturedGraph[]> graphs;
  void* mtp_kv[2] = {nullptr, nullptr};
  void* mtp_hidden = nullptr;
  void* mtp_h_in = nullptr;
  void* mtp_h_pp = nullptr;
  void* mtp_steps = nullptr;
  int32_t* mtp_tok = nullptr;
  int64_t mtp_pos = -1;
  void* mtp_rope = nullptr;
  std::vector<void*> block_k;
  std::vector<void*> block_v;
  int64_t block_ctx_rows = 0;
  int64_t block_ctx_start = 0;
  void* tap_rows = nullptr;
  void* block_tokens = nullptr;
  void* block_probs = nullptr;
  void* candidates[2] = {nullptr, nullptr};
  void* tree_dev = nullptr;
  void* verify_out = nullptr;
  float draft_temp = 0.0f;
  uint8_t plain_draw = 1;
  uint64_t draft_seed = 0;
  // The draw inside the window: while window_draw is set, the window body ends by sampling its
  // rows into `sampled` with the settings in draw_live (device), uploaded before each window.
  bool window_draw = false;
  kernels::SamplerParams draw_shape;
  const int32_t* draw_hist = nullptr;
  void* draw_live = nullptr;
  SessionCard* next = nullptr;
  int32_t device = -1;
  core::KvArrays kv;

  SessionCard();
  SessionCard(const SessionCard&) = delete;
  SessionCard& operator=(const SessionCard&) = delete;
  ~SessionCard();

  void drop_graphs();
  // Drops the graphs, destroys the streams and events and frees the streamed K/V.
  void release();
};

// Where the window commit leaves a session's MTP history step while batched drafting runs it.
struct MtpDeferStep {
  int32_t card = 0;
  int32_t rows = 0;
  int64_t last_position = 0;
  bool follows = false;  // the position follows the card's mtp_pos
};

// A session of the dense runtime: one conversation on a dense model.
class Session final : public model::BatchSession {
 public:
  explicit Session(Model& m) : model_(&m), geo_(&m) {
    sampler_.greedy = true;
    for (int32_t i = 0; i < 32; ++i) path_rows[i] = i;
  }
  ~Session() override;

  MtpDeferStep* mtp_defer = nullptr;  // set while batched MTP drafting runs this session's commit
  Model* model_;
  Config* geo_;  // the model seen as its hyper-parameters
  SessionCard card;
  int32_t* host_tokens = nullptr;  // page-locked, 32 tokens
  bool mtp_drafter = false;
  bool block_drafter = false;
  int32_t ready_drafts = 0;
  kernels::DraftTree tree{};  // the tree the drafter proposed for the next window
  bool tree_pending = false;
  bool tree_window = false;
  int64_t tree_stats[3] = {0, 0, 0};  // tree windows, their rows, their branch rows
  int32_t path_rows[32] = {};
  cudaEvent_t draft_event = nullptr;
  bool commit_waits_owed = false;
  bool long_accept = false;
  int64_t last_pos = 0;
  int32_t last_rows = 0;
  kernels::SamplerParams sampler_;
  bool has_bias = false;
  float* bias_dev = nullptr;
  float* redraw_bias = nullptr;
  void* logprob_scratch = nullptr;
  int32_t penalty_len = 0;
  int32_t* penalty_hist = nullptr;
  int64_t penalty_cap = 0;
  std::vector<void*> owned_blocks;  // freed with cudaFree at teardown

  // The streams of every card wait on their last recurrent-state commit when they still owe it.
  bool settle_commit_waits(std::string& error);

  std::string not_built() const { return model_->settings.name + ": decoding is not built yet"; }

  // Commits the pending decode window up to `position` (position 0 resets the conversation);
  // with keep_waits false the main stream waits for the commit before the call returns.
  model::Result commit(int64_t position, bool keep_waits);
  // The drafters' part of a commit of d kept rows from last_pos: the MTP history (or its parked
  // step while batched drafting runs) and the block drafter's context.
  model::Result commit_drafters(int64_t d);
  // Sets the MTP head's carried position and its rotary triple.
  model::Result set_mtp_position(int64_t position);
  // The MTP chain of up to `count` drafts after `token` at `position`, on `stream`.
  bool draft_mtp(int32_t token, int64_t position, int32_t count, cudaStream_t stream, std::string& error);
  // Rows the block drafter runs for n wanted drafts.
  int32_t block_rows(int32_t n) const;
  // The block drafter's draft after `token` at `position` (the session's commit first).
  model::Result draft_block(int32_t token, int64_t position, int32_t count);
  model::Result draft(const model::DraftRequest& request) override;
  model::Result draft_batch(model::ModelSession* const* sessions, const model::DraftRequest* const* requests,
                            int32_t count) override;
  model::Result draft_end(int32_t* ids, float* probs, int32_t capacity, int32_t* count) override;
  // MTP drafting for several sessions of this model: their history steps and chain steps batched.
  model::Result draft_mtp_batch(model::ModelSession* const* sessions, const model::DraftRequest* const* requests,
                                int32_t count);
  // Block drafting for several sessions of this model in groups of at most 128 rows.
  model::Result draft_block_batch(model::ModelSession* const* sessions, const model::DraftRequest* const* requests,
                                  int32_t count);
  // Installs the request's sampler settings, the logit bias and the penalty histories.
  // `row_histories` (rows x the request's history length) replaces the request's one history.
  bool sampler_setup(const model::DecodeRequest& request, std::string& error,
                     const int32_t* row_histories = nullptr);
  // The K/V rows of every attention layer of one card, for moving accepted tree rows.
  kernels::KvCompactPlan compact_plan(const SessionCard& c) const;
  // Moves the rows of a tree window's accepted path to consecutive positions from `start`: the
  // K/V cells and the per-row recurrent inputs the commit replays.
  bool compact_path(int64_t start, const kernels::TreePath& path, std::string& error);
  // The tree of a tree window on every further card of a layer split.
  bool upload_far_trees(const kernels::DraftTree& t, std::string& error);
  // One token per row of the main card's logits into its sampled tokens.
  void sample_rows(int32_t rows, cudaStream_t stream);
  // Allocates the device row of a logit bias on first use and uploads `host` into it.
  bool upload_bias(float*& handle, const float* host, std::string& error);
  // Synchronises every card's stream in chain order.
  bool sync_cards();

  model::Result decode_window(const model::DecodeRequest& request) override;
  model::Result prefill_chunk(const model::PrefillRequest& request) override;
  model::Result prefill_embeddings(const float* rows, int32_t count, int64_t position,
                                   model::ImageGrid grid) override;
  // Whole prompt ranges for a split model, so that long ones reach the split's pipelined reads.
  int32_t chunk_align() override { return model_->layer_split || model_->prompt_split ? 0 : 4096; }
  int32_t batch_rows_for(int32_t n) override {
    if (geo_->n_expert < 1) return n < 16 ? 64 : n;
    return std::clamp(2 * n, 64, 128);
  }
  bool has_vision() override { return model_->encoder != nullptr; }
  void refill_tier() override;
  model::Result encode_images(const model::ImageBatch& images) override;
  model::Result encode_video(const model::VideoInput& video) override;
  // Encodes one picture of that size laid out in patch rows, appending its embedding rows.
  model::Result encode_patch_rows(const std::vector<float>& patches, int32_t width, int32_t height,
                                  std::vector<float>& embeddings);
  std::string settings_line() override;
  model::Result set_logit_bias(const float* bias) override;
  model::Result resample_row(int32_t row, const float* added, int32_t* out) override;
  model::Result row_logprobs(int32_t first, int32_t count, const int32_t* ids, int32_t alternatives,
                             model::TokenLogprob* out) override;
  model::Result copy_logits(int32_t row, float* destination) override;
  model::Result release_vram(bool sleep, int64_t* expert_slots) override;
  int32_t batch_rows() override { return 128; }
  int32_t window_rows() override {
    if (!mtp_drafter && !block_drafter) return 1;
    return std::clamp(model_->settings.spec, 1, 32);
  }
  bool drafting() override { return (mtp_drafter || block_drafter) && window_rows() > 1; }
  int64_t cells_bytes(uint64_t n) override;
  int64_t state_bytes() override;
  model::Result checkpoint(int64_t position, bool full_state, core::RunningStateRegions& out) override;
  model::Result restore(int64_t position, const core::StateBytes& image) override;
  model::Result read_cells(std::vector<model::KvCells>& out, int64_t n) override;
  model::Result write_cells(const std::vector<model::KvCells>& in, int64_t n) override;
  // Positions the block drafter's context cache keeps (0 without a block drafter).
  int64_t drafter_context_cap() const;
  int64_t max_context() override { return 4096; }
  int64_t kv_backed_bytes() override {
    if (card.kv.arrays.empty()) return -1;
    return static_cast<int64_t>(card.kv.mapped_bytes());
  }
  model::Result back_positions(int64_t n) override;
  void release_positions(int64_t n) override;
  std::string pool_line() override;

  const char* name() const override { return model_->settings.name.c_str(); }
  int64_t context_limit() override { return model_->settings.max_context; }
  model::GraphCache* batch_state() override { return &model_->graphs; }
  cudaStream_t stream() override { return card.stream; }
  bool batch_window(const model::DecodeRequest& request, std::string& error) override;
  bool batch_inputs(const model::BatchWindowArgs& args, std::vector<uint64_t>& key, std::string& error) override;
  bool batch_run(const model::BatchWindowArgs& args, std::string& error) override;
  // One card: whole batch windows may be captured; a layer split captures each stage itself.
  bool batch_graphs() override { return !model_->layer_split; }
  bool key_rows() override { return false; }
  bool key_sessions() override { return false; }
  bool batch_ready() override { return (!mtp_drafter && !block_drafter) || window_rows() <= 16; }
  void batch_pick(const model::BatchWindowArgs& args, int32_t member) override;
  const int32_t* batch_picks(const model::BatchWindowArgs& args, int32_t member, std::string& error) override;
  // The window segments and the three rotary positions of every row of a batch.
  static void window_segments(const model::BatchWindowArgs& args, std::vector<WindowSegment>& segments,
                              std::vector<int32_t>& positions);
};

// The accepted path of a tree window's rows from the tokens sampled at them: from node 0, the
// first later child whose draft equals the token sampled at its parent, while one matches.
// `tokens` gets the sampled token of every path node.
void greedy_tree_path(const kernels::DraftTree& tree, int32_t rows, const int32_t* sampled,
                      kernels::TreePath& path, int32_t* tokens);
// Whether some row below `rows` hangs under another row than the one before it.
bool tree_branches(const kernels::DraftTree& tree, int32_t rows);
// The penalty history of every row of a tree window (rows x h): row 0 takes the request's h
// tokens, a later row its parent's without the oldest token, then its own token.
std::vector<int32_t> tree_histories(const kernels::DraftTree& tree, int32_t rows, const int32_t* history,
                                    int32_t h);
// Checks a UBTree the drafter proposed and collapses it to the chain from its root to its first
// deepest node when that chain holds nearly all its nodes (8 x length >= 7 x nodes); empty, or the
// failure text that follows the model's name.
std::string settle_ubtree(kernels::DraftTree& tree);
// A chain tree of the window's tokens: node r under r - 1, depth r, masks of bits 0..r.
kernels::DraftTree chain_tree(const int32_t* tokens, int32_t rows);

// A failed result with the text.
inline model::Result fail_result(std::string text) {
  return {model::Result::kFailed, std::move(text)};
}
// Records `event` on `from`, makes `to` wait for it and makes `to` the current stream.
bool stream_handoff(cudaStream_t from, cudaStream_t to, cudaEvent_t event, cudaStream_t& current);

// Sets up a session's card on the model part that serves it (its device current).
bool setup_session_card(Model& model, SessionCard& card, std::string& error);

// A new session of the model, or null with `error` set.
std::unique_ptr<model::BatchSession> make_session(Model& model, std::string& error);

// Bytes a pooled card would take at its full size: what is mapped, what is left to map, and the
// fixed charge.
uint64_t kv_full_bytes(const core::KvArrays& kv);

}  // namespace trevik::dense

namespace trevik::dense {

// The main card of a dense session; null for any other session.
SessionCard* session_card(model::ModelSession& session);

}  // namespace trevik::dense
