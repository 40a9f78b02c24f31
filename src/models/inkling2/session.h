// The inkling2 serving session: one per serve slot, its streams, events and bump arenas, the
// attention cache of every visit of the looped forward, the expert lookup counters and its
// staging; the `Shared` record that all sessions of one model hold together (the per-card
// `Scratch` of the forward, the window counter, the batch-window graph cache); the creation
// (complete or not at all), the teardown that gives every device byte back, and the growth of
// the full-attention caches against the model's KV pool.
#pragma once

#include <cuda_runtime.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kernels/sampler_params.h"
#include "model/batch_session.h"
#include "model/session_args.h"
#include "models/inkling2/batched_drafter.h"
#include "models/inkling2/blocks.h"
#include "models/inkling2/cpu_experts.h"
#include "models/inkling2/drafter.h"
#include "models/inkling2/model.h"
#include "models/inkling2/prompt.h"
#include "platform/gpu/captured_graph.h"
#include "platform/gpu/device_array.h"

namespace trevik::models::inkling2 {

class Session;
struct AttnSegs;

// The window row capacity of a model planned for `sessions` sessions whose layers route `used`
// experts a row: 16 below two sessions, else 16 a session up to 320, and never so many that a
// window's routed pairs pass the routing plan's 4,096.
int32_t session_rows_for(int32_t sessions, int32_t used);

// The attention span of a window whose largest position is `last`: the smallest power of two at
// least 1024 and above `last`; a one-row window of an int8-cache model whose span would be
// 32768 takes 32767 below position 32767 and 65536 from there.
int64_t window_span(int64_t last, int32_t rows, bool kv_int8);

// Bytes per position of one K or V plane, by the cache format: a full-attention cache, or a
// sliding-window ring (NVFP4 models keep their rings in the FP8 layout).
uint64_t plane_position_bytes(const InklingModel& m, bool sliding);

// The bytes of the 52 forward buffers of one card for R rows, in table order.
std::array<uint64_t, 52> scratch_sizes(const InklingGeometry& g, int32_t rows, int64_t context);

// The forward buffers of one card (52 device addresses, sized for R rows). Entries 49-51 are
// views into entry 48: the input record, its ids and its positions.
struct Scratch {
  static constexpr int kEntries = 52;
  void* entry[kEntries] = {};
  int32_t device = -1;
};

// One card's streams, events and forward records of a session.
struct CardLane {
  int32_t device = -1;
  Scratch* scratch = nullptr;
  cudaStream_t stream = nullptr;
  cudaStream_t side_a = nullptr, side_b = nullptr, fill_stream = nullptr;
  cudaEvent_t side_a_start = nullptr, side_a_done = nullptr, side_b_input = nullptr, side_b_start = nullptr,
              side_b_done = nullptr, handoff = nullptr, fill_start = nullptr, fill_done = nullptr;
  void* lookup_counts = nullptr;
  void* visit_records = nullptr;
  void* read_ahead = nullptr;
  void* route_ids = nullptr;
  uint8_t side_a_pending = 0, side_b_pending = 0;
  uint8_t big_l2 = 0;
  uint8_t fill_pending = 0, fill_unconfirmed = 0;
  int32_t fill_blocks = 0;
};

// The attention cache of one visit.
struct KvCache {
  void* k = nullptr;
  void* v = nullptr;
  int64_t rows = 0;  // positions the cache holds
  bool sliding = false;
  void* state[2] = {};  // 77,824 bytes each
  void* width[2] = {};  // 76 x W bytes each
};

// What every session of one model shares; it dies with the last session.
struct Shared {
  Scratch scratch[2];
  int32_t rows = 16;
  uint64_t windows = 0;
  float* handoff_rows = nullptr;
  int32_t handoff_stride = 0;
  int32_t handoff_n = 0;
  model::GraphCache graph_cache;
  std::unique_ptr<CpuExperts> cpu_experts;  // null without RAM experts
  // The long-prompt reader, one per model, made at the first long read and bound at every read.
  std::unique_ptr<Prompt> prompt;
  // The drafts of several sessions in one pass, made at the first batched draft.
  std::unique_ptr<BatchedDrafter> batched_drafter;
  // Its DFlash 2 form, made at the first batched DFlash 2 draft.
  std::unique_ptr<Df2Batch> dflash2_batch;
  // The target features every window hands the sessions' drafters (4 planes of `rows` rows).
  float* drafter_features = nullptr;
  bool drafter_dump_taken = false;  // a session's drafter writes the `--diag-dump` folder's dump
  std::vector<Session*> sessions;  // the sessions that keep heat
  uint64_t rebalance_rows = 0;
  struct Allocation {
    int32_t device = 0;
    void* address = nullptr;
  };
  std::vector<Allocation> allocations;

  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared();

  bool init(InklingModel& m, cudaStream_t stream, int32_t handoff_n, std::string& error);
  bool make_scratch(InklingModel& m, Scratch& s, int32_t device, bool main_card, std::string& error);
};

class Session final : public model::BatchSession {
 public:
  // A session of a planned model, or null with the reason.
  static std::unique_ptr<Session> make(InklingModel& m, std::string& error);
  explicit Session(InklingModel& m);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // ModelSession
  model::Result decode_window(const model::DecodeRequest& request) override;
  model::Result prefill_chunk(const model::PrefillRequest& request) override;
  // How the serve runtime cuts a prompt: chunk ends on multiples of the grid while other slots
  // run, the least rows a read beside their windows takes, whether such reads are offered, and the
  // rows of a window that reads a short prompt tail.
  int32_t chunk_align() override { return static_cast<int32_t>(prompt_grid()); }
  int32_t min_chunk_rows(int64_t tokens, int64_t position) override;
  bool read_beside_ok() override;
  int32_t embed_rows() override { return 16; }
  // The prompt grid: 4096 when the prompt reader runs this model on one card for two or more
  // serve slots, else 0 (no grid).
  int64_t prompt_grid() const;
  // A read through the model's prompt reader (made at the first such read): the request's ids,
  // stop check and progress call, with the chunk width hint and yield record of `read`, and a
  // recall hook in place of the session's own when one is given.
  model::Result read_long_prompt(const model::PrefillRequest& request, const PromptRequest& read = {},
                                 std::function<bool()> recall = {}, const float* embeddings = nullptr);
  // Rows given as embeddings (float rows of the model width) through the prompt reader; the
  // history takes the image token once a row.
  model::Result prefill_embeddings(const float* rows, int32_t row_count, int64_t position,
                                   model::ImageGrid grid) override;
  // A picture's rows through the model's image encoder, which borrows its work memory from the
  // experts; `refill_tier` frees that memory and gives the experts theirs back.
  bool has_vision() override;
  model::Result encode_images(const model::ImageBatch& images) override;
  void refill_tier() override;
  int64_t max_context() override { return model_.context_limit; }
  int32_t window_rows() override { return 16; }
  int32_t batch_rows() override { return shared_ ? shared_->rows : 16; }
  int64_t cells_bytes(uint64_t positions) override;
  int64_t kv_backed_bytes() override;
  model::Result back_positions(int64_t positions) override;
  void release_positions(int64_t positions) override;
  std::string pool_line() override;
  model::Result copy_logits(int32_t row, float* destination) override;
  model::Result set_logit_bias(const float* bias) override;
  model::Result resample_row(int32_t row, const float* bias, int32_t* out) override;
  model::Result row_logprobs(int32_t first_row, int32_t rows, const int32_t* ids, int32_t alternatives,
                             model::TokenLogprob* out) override;
  std::string settings_line() override;
  model::Result release_vram(bool sleep, int64_t* expert_slots) override;
  model::Result resize_vram(int64_t reserve_mib, int64_t* expert_slots) override;
  int32_t tokens_to_boundary(int64_t position) override;
  bool drafting() override { return drafter_.active(); }
  // A block of drafts after the request's token (sampled when the session's draw allows it, else
  // greedy), handed back by draft_end.
  model::Result draft(const model::DraftRequest& request) override;
  // The draw settings a block drafted for `request` samples with (false: greedy): the session's
  // sampler when it draws from at most 64 candidates a row.
  bool draft_draw(const model::DraftRequest& request, DsDrawMeta& draw) const;
  model::Result draft_end(int32_t* ids, float* probs, int32_t capacity, int32_t* count) override;
  // With the decode loop's continue test: a block shorter than the rows asked drafts its
  // remaining rows when the test answers true.
  model::Result draft_end(int32_t* ids, float* probs, int32_t capacity, int32_t* count,
                          const model::DraftNext& next) override;
  // The blocks of sessions of this model in batched passes: greedy drafts, whatever a session's
  // sampler settings, each session's those its own greedy block drafts.
  model::Result draft_batch(model::ModelSession* const* sessions, const model::DraftRequest* const* requests,
                            int32_t count) override;
  // The DFlash 2 sessions' blocks through the model's batched DFlash 2 drafter.
  model::Result draft_dflash2_batch(model::ModelSession* const* sessions, const model::DraftRequest* const* requests,
                                    int32_t count);
  // The server's last preparation: the copies made to fit its buffers; a model wedged by then
  // (or before) says so.
  model::Result settle() override;
  model::Result keep_rows(model::ModelSession* const* sessions, const int32_t* kept, int32_t count) override;
  int64_t state_bytes() override;
  model::Result checkpoint(int64_t positions, bool strict, core::RunningStateRegions& out) override;
  model::Result restore(int64_t positions, const core::StateBytes& image) override;
  model::Result read_cells(std::vector<model::KvCells>& out, int64_t positions) override;
  model::Result write_cells(const std::vector<model::KvCells>& in, int64_t positions) override;
  model::Result set_history(const int32_t* ids, int64_t count) override;
  std::array<uint64_t, 4> tier_stats() override;
  bool tier_counts(int64_t& entries, std::vector<uint8_t>& homes, std::vector<uint64_t>& lookups) override;
  double tier_fill(int64_t positions, int32_t sessions, int32_t slots) override;
  int64_t try_back(int64_t positions) override;
  std::vector<model::CardUsage> tier_lists() override;

  // BatchSession
  const char* name() const override { return "inkling2"; }
  int64_t context_limit() override { return model_.context_limit; }
  model::GraphCache* batch_state() override { return shared_ ? &shared_->graph_cache : nullptr; }
  cudaStream_t stream() override { return stream_; }
  bool batch_window(const model::DecodeRequest& request, std::string& error) override;
  bool batch_inputs(const model::BatchWindowArgs& args, std::vector<uint64_t>& key, std::string& error) override;
  bool batch_run(const model::BatchWindowArgs& args, std::string& error) override;
  void batch_pick(const model::BatchWindowArgs& args, int32_t member) override;
  const int32_t* batch_picks(const model::BatchWindowArgs& args, int32_t member, std::string& error) override;
  // A wedged model runs each session's window alone, where the window reports it.
  bool batch_ready() override { return !model_.wedged; }
  bool batch_end(std::optional<int32_t> status) override;

  bool init(std::string& error);
  // Bytes from the first arena of the current card with room, else a separate allocation; 0 and
  // `ok` false when that fails (or `ok` was false already).
  void* take_device(uint64_t bytes, bool& ok);
  // Makes the full-attention caches back at least n positions; false with the reason.
  bool grow_caches(int64_t n, std::string& error);
  // Gives the positions from n on back to the pool.
  void trim_caches(int64_t n);
  void update_backed();
  uint64_t kv_device_bytes() const;
  uint64_t kv_need_bytes(int64_t n) const;
  // Positions of one growth step: the allocation granularity over a position's bytes.
  int64_t growth_quantum() const;
  uint64_t kv_position_bytes() const { return plane_position_bytes(model_, false); }

  // The window's input record in the next ring slot, uploaded into the scratch, and the rows
  // embedded into state 0: the given embedding rows, or the ids' rows of the token table,
  // normalised. Returns the attention span.
  int64_t stage_window_inputs(const int32_t* ids, const float* embeddings, int32_t n, int64_t first,
                              const int32_t* positions = nullptr, const void* side = nullptr);
  // The last window's logit rows lie in the scratch: they are the model's newest.
  void take_window_logits(int32_t rows);
  // The drafts of the drafter's open sampled block that the window's ids repeat from its row 1 on:
  // their count d, with p set to check rows 0 .. d - 1 against the block's candidates (0: none).
  int32_t accept_drafts(const model::DecodeRequest& request, int32_t first, int32_t rows,
                        kernels::SamplerParams& p) const;
  // The request's sampling settings for rows first .. first + rows - 1 of the window.
  bool set_sampling(const model::DecodeRequest& request, int32_t first, int32_t rows, std::string& error,
                    cudaStream_t stream);
  // Draws `rows` rows of the window's logits from `first` on; the pinned picks, or null.
  const int32_t* pick(const model::DecodeRequest& request, int32_t first, int32_t rows, std::string& error,
                      cudaStream_t stream);
  bool logits_usable(int32_t row) const;

  // The looped forward of n rows whose last e rows take logits, over attention span `span`.
  void forward(int32_t n, int32_t e, int64_t span);
  // Tests: a stand-in that every session runs in place of its forward (null: the forward), so that
  // the windows around it (their groups, graphs and picks) can be checked without its cost. It
  // enqueues its work on the session's stream like the forward does.
  using ForwardStandIn = void (*)(Session& session, int32_t n, int32_t e, int64_t span);
  static void set_forward_for_tests(ForwardStandIn stand_in);
  // Tests: a stand-in for one visit's work inside the forward (null: the visit itself), given the
  // step of the block order, the rows and the state it writes; the walk over the cards with its
  // hand-offs stays the forward's.
  using PassStandIn = void (*)(Session& session, uint64_t step, int32_t n, float* y);
  static void set_pass_for_tests(PassStandIn stand_in);
  // Tests: a reader that every session's long reads go to in place of the model's prompt reader
  // (null: the reader), so that the cutting of chunks into pieces can be checked without its cost.
  static void set_prompt_for_tests(PromptRunner* stand_in);
  // One visit: reads state x and the mix states, writes state y (and u when set).
  void pass_step(int32_t visit, const float* x, const float* const* mix, int32_t mix_count, const float* slice,
                 int32_t n, int64_t span, float* y, float* u);
  // The L2 fill of the next visit's projections while the CPU experts work.
  void fork_projection_fill(CardLane& lane, int32_t visit);
  // Makes the lane's stream wait for its side streams and its fill.
  void lane_join(CardLane& lane);
  // One group of up to 16 rows through the forward; false with the reason.
  bool run_rows(const int32_t* ids, const float* embeddings, int32_t n, int64_t position, int32_t e,
                std::string& error, bool graphs);
  void run_plain(int32_t n, int32_t e, int64_t span);
  // The window's work from the graph of its shape (captured at the second sight of the shape),
  // or without one; false with the reason.
  bool run_window(int32_t n, int32_t e, int64_t span, std::string& error, bool graphs);
  // Zeroes the read-ahead records when the model's expert copies changed since the last window.
  bool drop_read_ahead(std::string& error);
  size_t graph_count() const { return graphs_.size(); }
  // 1 when the last window ran without a graph, else 0; the milliseconds the last window spent
  // capturing graphs.
  int32_t last_window_plain() const { return ran_plain_; }
  double graph_capture_ms() const { return capture_ms_; }
  // The closing wait of a window and the end of its hold.
  model::Result finish_window(const char* what);

  // The window hold: the model's forward lock (a second level of it) and a call of the CPU
  // experts; false with "the CPU experts were stopped" once they are.
  bool open_window_hold(std::string& error);
  // Ends the hold after the window's closing sync (status 0: it succeeded).
  bool release_window_hold(int32_t sync_status);
  // Ends a hold that is still open after synchronising the stream; false without one.
  bool drop_window_hold();
  // Confirms every projection fill whose join was never enqueued; false wedges the model.
  bool confirm_fills();
  bool holds_window() const { return holds_lock_ != 0; }

  // Lookups and heat.
  bool read_lookup_counters();
  bool count_lookups();
  // Where an expert is served: 1 card, 2 loaned copy, 3 second card, 0 RAM.
  int32_t expert_home(int32_t layer, int32_t expert) const;
  // Folds n rows of the window's routing from `first` into the heat.
  void fold_rows(int32_t n, cudaStream_t stream, int32_t first);
  // Folds the rows of the last window that lie before `position`.
  void fold_pending_heat(int64_t position);
  // Folds every registered session's heat growth into the model's heat.
  bool fold_heat();
  bool can_rebalance() const;
  void rebalance_at(int64_t position, bool forced);
  // Before a prompt chunk and a window at position 0: the caches trimmed to what the
  // conversation needs and the copies refilled into the room left.
  bool prepare_room(int64_t end, int64_t start);
  // Takes the prompt loans back before a prompt read at `position` (-1: before a sleep).
  bool recall_prompt_loan(int64_t position);
  // The last window's rows whose routing is not yet in the heat.
  struct PendingRows {
    int64_t position = 0;
    int32_t first = 0;
    int32_t rows = 0;
  };
  void set_pending_rows(const PendingRows& p) { pending_rows_ = p; }
  void* route_ids() const { return route_ids_; }
  void* lookup_counts() const { return lookup_counts_; }
  void* heat() const { return heat_; }
  int64_t next_snapshot() const { return next_snapshot_; }
  // The lookup totals: all, on the card, on the second card, from loaned copies.
  std::array<int64_t, 4> lookup_totals() const { return {lookups_all_, lookups_card_, lookups_second_, lookups_loaned_}; }

  // Read by tests and by the window paths.
  const std::vector<KvCache>& caches() const { return caches_; }
  const std::vector<int32_t>& cache_card() const { return cache_card_; }
  const std::shared_ptr<Shared>& shared() const { return shared_; }
  const ForwardBlocks& blocks() const { return blocks_; }
  const std::vector<CardSegment>& visit_plan() const { return visit_plan_; }
  int64_t backed() const { return backed_; }
  const Scratch& scratch() const { return scratch_; }
  const CardLane& lane(int i) const { return lanes_[i]; }
  bool keeps_heat() const { return heat_ != nullptr; }
  const std::vector<int32_t>& tokens() const { return tokens_; }
  Drafter& drafter() { return drafter_; }
  void mark_state_unknown() { state_unknown_ = 1; }

 private:
  model::Result wedged_result() const;
  // "inkling2: " + text: code 2 on a wedged model, else 3 (no room as things stand).
  model::Result prefixed_result(const std::string& text) const;
  bool make_streams(std::string& error);
  // A chunk through decode windows of up to 16 rows that draw nothing.
  model::Result read_prompt_by_windows(const model::PrefillRequest& request);
  // A chunk cut into pieces that never cross a multiple of `grid`, each read along its own road.
  model::Result read_grid_pieces(const model::PrefillRequest& request, int64_t grid);

  Scratch scratch_;
  InklingModel& model_;
  const InklingGeometry* geometry_ = nullptr;
  cudaStream_t stream_ = nullptr;
  std::vector<Shared::Allocation> device_allocs_;
  std::vector<void*> host_allocs_;
  CardLane lanes_[2];
  std::vector<CardSegment> visit_plan_;
  std::vector<int32_t> cache_card_;
  cudaEvent_t handoff_events_[3] = {};
  std::vector<KvCache> caches_;
  std::shared_ptr<Shared> shared_;
  Drafter drafter_;
  ForwardBlocks blocks_;
  struct ShapeGraph {
    uint64_t mask = 0, shape = 0;
    core::CapturedGraph graph;
    uint64_t stamp = 0;
  };
  std::vector<ShapeGraph> graphs_;
  uint64_t graph_stamp_ = 0;
  uint64_t read_ahead_epoch_ = 0;
  void trim_graphs();
  void evict_graph();
  std::set<std::pair<uint64_t, uint64_t>> plain_shapes_, graphless_shapes_;
  uint64_t cpu_layers_ = 0;
  uint8_t holds_lock_ = 0;
  uint8_t cpu_fork_open_ = 0;
  struct Arena {
    int32_t device = -1;
    uint64_t next = 0;
    uint64_t left = 0;
  };
  Arena arenas_[2];
  void* lookup_counts_ = nullptr;
  void* visit_records_ = nullptr;
  void* read_ahead_ = nullptr;
  cudaEvent_t side_events_[7] = {};
  void* heat_ = nullptr;
  void* route_ids_ = nullptr;
  void* visit_layers_ = nullptr;
  core::KvArrays kv_arrays_[2];
  // Without pooled KV a session's caches are its own: they are charged to a budget of their own.
  core::KvPoolBudget own_budget_[2];
  core::KvPoolBudget& budget(int card);
  int64_t backed_ = 0;
  bool growth_floor_ = false;
  uint64_t floor_bytes_ = 0;
  void* picks_device_ = nullptr;
  int32_t* picks_host_ = nullptr;
  void* batch_picks_device_ = nullptr;
  int32_t* batch_picks_host_ = nullptr;
  int32_t* input_ring_ = nullptr;
  cudaEvent_t input_events_[64] = {};
  uint32_t window_counter_ = 0;
  std::vector<int32_t> picked_;
  std::vector<int32_t> tokens_;
  uint8_t state_unknown_ = 0;
  // Set while a chunk's pieces are read: the chunk made room for all of them.
  uint8_t room_held_ = 0;
  float* logits_ = nullptr;
  uint64_t logits_epoch_ = 0;
  int32_t logit_rows_ = 0;
  kernels::SamplerParams sampler_;
  bool sampler_set_ = false;
  int32_t* history_ = nullptr;
  int64_t history_capacity_ = 0;
  int32_t history_len_ = 0;
  float* bias_ = nullptr;
  float* redraw_bias_ = nullptr;
  bool has_bias_ = false;
  uint8_t ran_plain_ = 0;
  double capture_ms_ = 0;
  uint64_t routed_rows_ = 0;
  bool upload_logit_bias(float*& buffer, const float* host, std::string& error);
  std::vector<int32_t> lookups_, lookups_staging_, lookups_seen_;
  bool counters_dirty_ = true;
  int64_t lookups_all_ = 0, lookups_card_ = 0, lookups_second_ = 0, lookups_loaned_ = 0;
  PendingRows pending_rows_;
  std::vector<int32_t> heat_snapshot_;
  uint64_t heat_rows_ = 0;
  int64_t next_snapshot_ = -1;
  struct BatchRows {
    Session* session = nullptr;
    int32_t first = 0;
    int32_t rows = 0;
  };
  std::vector<BatchRows> batch_rows_;
  // The batch window whose forward runs, null otherwise.
  const model::BatchWindowArgs* batch_ = nullptr;
  // The shared greedy draw of the current batch window has run (cleared when its inputs are staged).
  bool batch_sampled_ = false;
  // The rows of every session of the running batch window and their caches of `cache`.
  void batch_segments(AttnSegs& segs, int32_t cache) const;
  std::vector<size_t> tier_order_;
  std::vector<int32_t> tier_last_;
  // {card, second card, all} with the counts read since the last count added; `loaned` too.
  std::array<int64_t, 3> lookup_summary(const std::vector<int32_t>& counts, int64_t& loaned) const;
  bool created_shared_ = false;
  bool leaked_ = false;  // a wedged teardown keeps its memory: GPU work may still use it
};

}  // namespace trevik::models::inkling2
