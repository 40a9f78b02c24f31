// One conversation's state on the model's cards, as the serve runtime, the
// generate command and the self-checks drive it. A family implements
// decode_window and prefill_chunk and overrides the optional abilities it
// offers; every other operation has a base behaviour that does nothing
// harmful or refuses (code 1) with a fixed text, so a caller may call any
// operation on any model.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/checkpoint_transfer.h"
#include "core/conversation_records.h"
#include "core/probe_env.h"
#include "model/model_records.h"

namespace trevik::model {

// Argument records that belong to the serve runtime and to the families.
struct DraftRequest;
class DraftLink;
struct TokenLogprob;
struct ImageBatch;
struct VideoInput;

// The decode loop's continue test, asked while a block of drafts is finished: the
// drafts' probabilities so far followed by one more value, their count and the
// most drafts wanted; true asks the drafter to go on drafting.
using DraftNext = std::function<bool(const float* probs, int32_t count, int32_t limit)>;

using Checkpoint = core::ConversationCheckpoint;
using ProbeEnv = core::ProbeEnv;

// One card's share of the expert tier, as `tier_lists` reports it.
struct CardUsage {
  int32_t device = 0;        // CUDA index
  int64_t expert_slots = 0;  // expert slots the card holds
  uint64_t expert_bytes = 0; // bytes of the card's expert cache
};

// The base refusal texts.
inline constexpr const char* kNoPipeline = "split pipeline not supported";
inline constexpr const char* kNoLogitBias = "this model takes no logit bias";
inline constexpr const char* kNoResample = "this model cannot draw again";
inline constexpr const char* kNoDrafter = "this model has no drafter";
inline constexpr const char* kNoLogits = "this model keeps no logits";
inline constexpr const char* kNoVramRelease = "this model cannot give VRAM back";
inline constexpr const char* kNoCheckpoint = "this model keeps no checkpoint";
inline constexpr const char* kNoCells = "this model keeps no cells";
inline constexpr const char* kProbeUsage = "PROBE: expected PROBE rates or PROBE set";
inline constexpr const char* kNoProbe = "this model has no probe";
inline constexpr const char* kNoImages = "this model takes no images";
inline constexpr const char* kNoVideo = "this model reads no video";

class ModelSession {
 public:
  virtual ~ModelSession() = default;

  virtual Result decode_window(const DecodeRequest& request) = 0;
  virtual Result prefill_chunk(const PrefillRequest& request) = 0;
  // The multiple a prompt chunk's end is aligned to (0: none), in the two reading modes.
  virtual int32_t chunk_align() { return 0; }
  virtual int32_t chunk_align_other() { return chunk_align(); }
  virtual int32_t min_chunk_rows(int64_t tokens, int64_t position) {
    (void)tokens;
    (void)position;
    return 1;
  }
  virtual bool read_beside_ok() { return false; }
  // The runtime's more-requests byte before `after_read`, and 0 after it.
  virtual void set_more_requests(int32_t more) { (void)more; }
  // Runs after a prompt read ends (normally, given way, or refused for room).
  virtual void after_read() {}
  // The last window is not to be measured.
  virtual bool window_excluded() { return false; }
  // Milliseconds of that much elapsed time the session accounts elsewhere.
  virtual double excluded_ms(int64_t elapsed_ns) {
    (void)elapsed_ns;
    return 0.0;
  }
  virtual int32_t batch_rows() { return 0; }
  virtual int32_t batch_rows_for(int32_t slots) {
    (void)slots;
    return batch_rows();
  }
  virtual int32_t graph_rows(int32_t rows) { return rows; }
  // Every slot of a batch window gets the same rows; the session's own drafting decides within them.
  virtual bool even_rows() { return false; }
  // The batch scheduler may switch drafting and explore groupings from measured rates.
  virtual bool measured_tuning() { return false; }
  // The expert units a row can route to and the units one row routes to (A, k).
  virtual std::pair<int32_t, int32_t> batch_limits() { return {0, 0}; }
  // Every window in turn through its own session; the first failure ends the call.
  virtual Result decode_batch(ModelSession* const* sessions, const DecodeRequest* windows, int32_t count);
  virtual bool can_pipeline() { return false; }
  virtual bool pipeline_flag() { return false; }
  // The first stage of a window over the sessions, on the calling thread.
  virtual Result pipeline_batch(ModelSession* const* sessions, const DecodeRequest* windows, int32_t count);
  virtual Result pipeline_stage1(ModelSession* const* sessions, const DecodeRequest* windows, int32_t count);
  virtual void set_session_mode(int32_t mode) { (void)mode; }
  // Its drafting overlaps the worker's second stage (true) or not.
  virtual void set_draft_overlap(bool overlap) { (void)overlap; }
  // The session's upkeep before each batch window of that many slots.
  virtual Result stats_report(int32_t slots) {
    (void)slots;
    return {};
  }
  virtual Result keep_rows(ModelSession* const* sessions, const int32_t* rows, int32_t count) {
    (void)sessions;
    (void)rows;
    (void)count;
    return {};
  }
  // The last preparation before a server reports ready.
  virtual Result settle() { return {}; }
  virtual void warm_up() {}
  virtual void set_session_option(int32_t option) { (void)option; }
  // The dense bias (vocabulary wide) added at every draw; null: none.
  virtual Result set_logit_bias(const float* bias);
  virtual bool engine_flag() { return false; }
  // Draws a row of the last window again with `added` (vocabulary wide: a
  // grammar mask and the bias) added to its logits.
  virtual Result resample_row(int32_t row, const float* added, int32_t* out);
  virtual int32_t window_rows() { return 1; }
  virtual int32_t window_rows_for(int32_t slots) {
    (void)slots;
    return window_rows();
  }
  virtual bool session_flag() { return false; }
  // The calling thread's wait totals in milliseconds: [0] host waits on streams,
  // [1] kind 1, [3] graph launches; [4] and [5] the process-wide totals of
  // threads that keep no record of their own; [2] is left as it was.
  virtual bool host_waits(double* out);
  virtual double session_figure() { return 0.0; }
  virtual int32_t embed_rows() { return 1; }
  virtual int32_t tokens_to_boundary(int64_t position) {
    (void)position;
    return 0;
  }
  virtual int32_t adaptive_draft(const float* values, int32_t count) {
    (void)values;
    (void)count;
    return 0;
  }
  virtual bool drafting() { return false; }
  virtual Result draft(const DraftRequest& request);
  virtual void attach_link(DraftLink* link) { (void)link; }
  // `draft` on every session in turn with its own arguments; the first failure ends it.
  virtual Result draft_batch(ModelSession* const* sessions, const DraftRequest* const* requests, int32_t count);
  virtual Result draft_end(int32_t* ids, float* probs, int32_t capacity, int32_t* count);
  // The same with the decode loop's continue test; a session that cannot draft on
  // past its block ignores it (the base form does).
  virtual Result draft_end(int32_t* ids, float* probs, int32_t capacity, int32_t* count, const DraftNext& next);
  // One row of kLogprobPairs entries per window row: [0] the row's id and its
  // log-probability, then up to 64 alternatives, likeliest first, ended by a
  // negative id.
  virtual Result row_logprobs(int32_t first_row, int32_t rows, const int32_t* ids, int32_t alternatives,
                              TokenLogprob* out);
  virtual Result copy_logits(int32_t row, float* destination);
  // Sleep gives back the VRAM the model can release, wake takes it back; writes
  // the expert-slot count.
  virtual Result release_vram(bool sleep, int64_t* expert_slots);
  // Leaves that many MiB of VRAM free (a negative reserve only reports); writes
  // the expert-slot count.
  virtual Result resize_vram(int64_t reserve_mib, int64_t* expert_slots);
  virtual int64_t state_bytes() { return 0; }
  // Describes the running state at `positions`: leading bytes for the head
  // of every image, then the device regions by card. `capture` is set for
  // snapshots, preemption and parking, clear for restores and size queries.
  virtual Result checkpoint(int64_t positions, bool capture, core::RunningStateRegions& out);
  // Takes the running state copied into the regions (and the image it came
  // from) as the state at `positions`.
  virtual Result restore(int64_t positions, const core::StateBytes& image);
  virtual int64_t cells_bytes(uint64_t positions) {
    (void)positions;
    return 0;
  }
  virtual Result read_cells(std::vector<KvCells>& out, int64_t positions);
  virtual Result write_cells(const std::vector<KvCells>& in, int64_t positions);
  virtual Result set_history(const int32_t* ids, int64_t count) {
    (void)ids;
    (void)count;
    return {};
  }
  virtual Result probe_command(const std::string& line);
  virtual Result probe_env(ProbeEnv& env);
  virtual int64_t max_context() { return 8192; }
  virtual int32_t unit_count() { return 1; }
  virtual std::array<uint64_t, 4> tier_stats() { return {0, 0, 0, 0}; }
  // The main card first, then each second card.
  virtual std::vector<CardUsage> tier_lists() { return {}; }
  virtual double tier_fill(int64_t positions, int32_t sessions, int32_t slots) {
    (void)positions;
    (void)sessions;
    (void)slots;
    return 0.0;
  }
  virtual int64_t kv_backed_bytes() { return -1; }
  // The expert map: the ranking's entry count, one home code per ranked pair
  // (0 VRAM, 1 second card, 2 RAM, 3 the pack file) and its lookups since the
  // previous call. False: the session has no map.
  virtual bool tier_counts(int64_t& entries, std::vector<uint8_t>& homes, std::vector<uint64_t>& lookups) {
    (void)entries;
    (void)homes;
    (void)lookups;
    return false;
  }
  virtual std::string settings_line() { return {}; }
  // Backs that many KV positions from the pool.
  virtual Result back_positions(int64_t positions) {
    (void)positions;
    return {};
  }
  virtual void release_positions(int64_t positions) { (void)positions; }
  virtual std::string pool_line() { return {}; }
  virtual int64_t try_back(int64_t positions) {
    (void)positions;
    return 0;
  }
  virtual int64_t beside_loan(int64_t tokens) {
    (void)tokens;
    return 0;
  }
  virtual void regrow_tier() {}
  virtual int64_t kv_room() { return -1; }
  virtual int64_t backed_positions() { return 0; }
  // Trims the elastic KV toward that many positions; above 0 when the ceiling moved.
  virtual int64_t elastic_trim(int64_t positions) {
    (void)positions;
    return 0;
  }
  virtual Result encode_images(const ImageBatch& images);
  virtual Result encode_video(const VideoInput& video);
  virtual bool has_vision() { return false; }
  virtual void refill_tier() {}
  virtual Result prefill_embeddings(const float* rows, int32_t row_count, int64_t position, ImageGrid grid);
};

}  // namespace trevik::model
