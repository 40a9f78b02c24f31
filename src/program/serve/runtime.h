// The serve runtime: one object that lives for the whole --serve run. It owns
// the slot table, the line queue filled by the stdin reader thread, the text
// and held prompts, the tokenizer and the grammar vocabulary, and runs the
// main loop that answers commands and hands request lines to the request
// step chain (request.h). SessionRuntime (session_runtime.h) specialises it to
// a loaded model's sessions.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/conversation_records.h"
#include "core/conversation_store.h"
#include "program/grammar/tokenizer.h"
#include "program/grammar/vocab.h"
#include "program/options.h"
#include "program/serve/batch_slots.h"
#include "model/draft_tuner.h"
#include "program/serve/kept.h"
#include "program/serve/gap_meter.h"
#include "program/serve/status_lines.h"
#include "model/token_history.h"

namespace trevik::pack {
class PackFile;
}

namespace trevik::program::serve {

using model::DraftTuner;
using model::TokenHistory;

// The result of every request step and of one main-loop step.
enum class Flow : int32_t {
  next = 0,   // go on with the next step (request steps only)
  done = 1,   // the request ended / the loop goes on
  stop = 2,   // the prompt read stopped early / the loop ends normally
  fatal = 3,  // the engine ends with an error
};

// One slot id's usage since its request was prepared: windows, tokens, its
// share of the expert-tier counters and its drafts by draft position.
struct SlotUsage {
  int64_t windows = 0;
  int64_t tokens = 0;
  std::array<uint64_t, 4> tier{};
  std::array<int64_t, 16> proposed{};
  std::array<int64_t, 16> accepted{};
  int32_t positions = 0;  // most draft positions a window offered
  bool changed = false;   // since the slot's last XSLOT line
};

// One serve slot.
struct SlotState {
  bool running = false;             // decodes in the batch
  bool stop_requested = false;      // BSTOP: end the slot's request with "cancel"
  int64_t max_new = 0;              // the slot's request figures
  std::vector<int32_t> ids;         // the token ids its session holds
  bool keeps_conversation = false;  // its cells may be reused
  uint8_t kind = 0;
  std::vector<core::ConversationCheckpoint> checkpoints;
  int32_t penalty_last_n = 0;
  bool preempted = false;
  // A prompt read that gave way to this slot: the request's whole prompt, the
  // read started at position 0, and the session's resume point inside a chunk.
  bool holds_read = false;
  std::vector<int32_t> read_prompt;
  bool read_fresh = false;
  int64_t read_resume = 0;
  // Its batch request (batch_slots.h).
  SlotBatch batch;
};

// A prompt held by PROMPT or PROMPTI.
struct HeldPrompt {
  std::vector<int32_t> ids;
  bool image = false;
};

// What `retokenized_prefix_match` found.
struct PrefixMatch {
  int64_t stored = 0;    // stored tokens matched (0 = no match)
  int64_t position = 0;  // prompt position that follows them
  bool exact = false;    // the stored ids are a prefix of the prompt
};

// The longest stored prefix that carries the same bytes as the start of the
// prompt: either exactly the same ids, or (with text matching) the same
// plain-text bytes cut into different tokens. `vocab` gives the token texts
// and specials; null allows no text match.
PrefixMatch retokenized_prefix_match(const std::vector<int32_t>& prompt, const std::vector<int32_t>& stored,
                                     const grammar::Tokenizer* vocab);

inline constexpr size_t kTextPromptsKept = 256;
inline constexpr uint64_t kPayloadCap = 2147483648ull;  // largest text payload in bytes
inline constexpr size_t kLineCap = size_t{64} << 20;    // longest request line in bytes
inline constexpr const char* kServeTag = "trevik serve";

class Request;

class Runtime {
 public:
  Runtime(CommonOptions& options, const pack::PackFile* pack, std::string& error, int64_t vocab_size,
          std::vector<int64_t> end_ids);
  virtual ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // ---- operations of the derived runtime ----
  // Sessions against slots, per-slot tables, conversation caches, grammar vocabulary.
  virtual int startup() = 0;
  // Per-session start checks, the settings line and READY.
  virtual int announce_ready() = 0;
  virtual void after_reader_start() {}
  // The "INFO logit_bias=..." features line.
  virtual void info_features() = 0;
  virtual void on_run_end() {}
  // One batch window of the running slots; false with the error text on failure.
  virtual bool batch_window() = 0;
  // PROBE, VRAM, SLEEP/WAKE: fill the error text on a refusal.
  virtual void probe_command(const std::string& line) = 0;
  virtual void vram_command(const std::string& line) = 0;
  virtual void sleep_wake(bool sleep) = 0;
  virtual void on_request_line(const std::string& line) = 0;
  // Runs the current line as one request.
  virtual Flow run_request() = 0;
  // The maximum context for a slot.
  virtual int64_t max_context(int32_t slot) = 0;
  virtual bool batching_on() = 0;
  // ENC / ENCV.
  virtual void encode_media(const std::string& line) = 0;
  // One round of idle work; whether more remains. Fills `error` on failure.
  virtual bool idle_work(std::string& error) = 0;
  // Writes kept conversations to the disk store (all of them, or up to `limit`); the count.
  virtual int64_t spill_conversations(bool all, int64_t limit) {
    (void)all;
    (void)limit;
    return 0;
  }
  virtual void print_kv_ceiling() {}
  // Whether session 0 keeps a logit bias per batch slot.
  virtual bool engine_flag() { return false; }
  virtual void on_batch_empty() {}

  // ---- batch slots (batch_scheduler.cpp, batch_window.cpp, kv_arbitration.cpp) ----
  // The session a slot decodes on; null without sessions.
  virtual model::ModelSession* slot_session(int32_t slot) { (void)slot; return nullptr; }
  // Whether a slot may run in the batch window being built.
  virtual bool has_own_session(int32_t slot) { (void)slot; return true; }
  virtual std::array<uint64_t, 4> tier_counters() { return {0, 0, 0, 0}; }
  // A turn checkpoint of a slot whose queued prompt ended; false with the error text.
  virtual bool turn_checkpoint(int32_t slot) { (void)slot; return true; }
  // A slot window's gap record for the gap meter.
  virtual void gap_add_window(const WindowTiming& timing) { (void)timing; }
  // Before a slot's BDONE: the gap meter's pending lines and the slot's gap summary.
  virtual void gap_slot_end(int32_t slot) { (void)slot; }
  bool run_batch();
  bool finish_window();
  void end_batch_slot(int32_t slot, const char* word);
  void stop_batch_worker();
  void print_running();
  void mark_counters();
  void charge_slots();
  SlotUsage& usage_of(int32_t slot);
  void forget_slot_prefix(int32_t slot);
  BatchRuntime batch;

  // ---- the loop (serve_loop.cpp) ----
  // Start-up, the loop and the exit path; returns the exit code.
  int run();
  Flow command_step();
  // True when the running request should stop: STOP, closed input or critical RAM.
  bool should_yield();
  bool any_slot_busy() const;
  size_t running_slots() const;

  // ---- start-up (serve_startup.cpp) ----
  int start_reader();
  int print_info_lines();
  void start_ram_guard();

  // ---- input (stdin_reader.cpp) ----
  bool pop_line(std::string& line);
  // 1 a line, 0 the time passed, -1 closed and empty.
  int8_t pop_line_for(std::string& line, int32_t ms);
  bool try_pop_line(std::string& line);
  void drop_text_prompt(const std::string& rest);
  void queue_line(std::string line);
  // Stores tokenized text under the next prompt number; returns it.
  uint64_t store_text_prompt(std::vector<int32_t> ids);

  // ---- held prompts (held_prompts.cpp) ----
  uint64_t hold_prompt(std::vector<int32_t> ids, bool image);
  void hold_prompt_ids(const std::string& line);
  void held_prompt_command(const std::string& line);
  std::vector<std::pair<int64_t, int64_t>> held_prompt_matches(const std::vector<int32_t>& held, bool image);

  // ---- instruments (status_lines.cpp, trace_hooks.cpp, vram_commands.cpp) ----
  // Reports a finished gap dump and answers a pending TRACE request.
  void trace_poll(bool wait);
  // The reader's half of TRACE: asks the flight recorder for a "command" dump.
  void request_trace();
  // The status call: gap status, then (after STATS) XSLOT, XMAP and the cards line.
  void print_cards_info(bool force);
  void print_gap_status();
  // The queued gap-warning lines to stderr; the slot's gap summary to stderr.
  void write_gap_lines();
  void write_gap_summary(int32_t slot);
  std::string xslot_lines();
  // A window handed to the gap meter: the meter, its recorder event and the gap trigger.
  void gap_window(const WindowTiming& window);
  // The flight recorder's gap trigger at `now_ms` (steady clock).
  void gap_trigger(const WindowTiming& window, int64_t now_ms);
  // Starts the flight recorder from the trace settings and installs the fatal hook.
  void start_tracing();
  // The cards list and the expert map of the status lines; none in the base runtime.
  virtual std::vector<CardRow> tier_lists() { return {}; }
  virtual bool tier_counts(int64_t& entries, std::vector<uint8_t>& homes, std::vector<uint64_t>& lookups) {
    (void)entries;
    (void)homes;
    (void)lookups;
    return false;
  }
  GapMeter gap_meter = gap_meter_from_settings();
  double decode_busy_s = 0.0;
  int64_t decode_tokens = 0;
  std::atomic<uint64_t> gap_dump_serial{0};
  std::atomic<int64_t> last_gap_dump_ms{INT64_MIN};
  int64_t last_status_ns = 0;
  std::string last_cards_text;

  // ---- pre-tokenizer choice ----
  grammar::PreTokenizer pretokenizer;
  std::vector<grammar::PreTokenizer> pretokenizers;

  // ---- status ----
  bool status_on = false;
  std::vector<SlotUsage> slot_usage;

  // ---- run clock ----
  int64_t started_ns = 0;
  double input_wait_ms = 0.0;

  // ---- trace requests ----
  std::atomic<int32_t> trace_state{0};
  std::atomic<int64_t> trace_serial{0};

  // ---- engine context ----
  CommonOptions& options;
  const pack::PackFile* pack;
  std::string& error;
  int64_t vocab_size;
  std::vector<int64_t> end_ids;

  // ---- the live conversation ----
  std::vector<int32_t> live_ids;
  std::vector<core::MediaMark> live_media;
  bool live_valid = false;
  std::vector<core::ConversationCheckpoint> live_checkpoints;
  uint8_t live_kind = 0;

  // ---- the disk tier of kept conversations ----
  core::ConversationStore store;
  bool store_open = false;
  // ---- checkpoints, the RAM tier and parking (kept.h) ----
  KeptState kept;

  // ---- tokenizer and grammar vocabulary ----
  grammar::Tokenizer tokenizer;
  std::string tokenizer_error;
  grammar::VocabLoad grammar_vocab;

  // ---- prompt stores (under `mutex`) ----
  std::mutex mutex;
  std::map<uint64_t, std::vector<int32_t>> text_prompts;
  uint64_t prompt_counter = 0;
  std::map<uint64_t, HeldPrompt> held_prompts;

  // ---- input ----
  int input_fd = 0;
  std::atomic<bool> stop_flag{false};
  std::atomic<bool> input_closed{false};
  std::thread reader;
  std::atomic<bool> reader_stop{false};
  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<std::string> queue;
  bool queue_closed = false;
  std::atomic<bool> ram_critical{false};

  // ---- RAM guard figures taken at READY ----
  uint64_t guard_floor = 0;
  uint64_t guard_floor_plus = 0;
  uint64_t ready_free = 0;
  uint64_t ready_resident = 0;

  // ---- the current line and the slots ----
  std::string line;
  std::vector<SlotState> slots;

  // ---- the current request ----
  Request* current_request = nullptr;
  int32_t current_slot = -1;

  // ---- busy clock ----
  double busy_seconds = 0.0;
  int64_t busy_start_ns = 0;
  bool busy_running = false;
  void busy_begin();
  void busy_end();

  // ---- drafting ----
  std::unique_ptr<DraftTuner> solo_tuner;
  std::unique_ptr<TokenHistory> token_history;  // null: prompt lookup is off
  std::FILE* draft_log = nullptr;
  bool draft_log_tried = false;

  // ---- the current request's prompt read ----
  int64_t positions_read = 0;
  // Takes the line "BYIELD <slot>" out of the queue; true when it was queued.
  bool queued_byield(int32_t slot);
  // Under the queue mutex: BSTOP lines for running slots take effect and
  // leave the queue; TRACE, PFREE and BYIELD lines stay; false at the first
  // line of another kind, else whether some slot runs.
  bool apply_queued_bstops();
  // The slot a "BSTOP <slot>" line names, or -1: a slot that is not a whole number or not one of
  // the table's is no slot (the line is then dropped without an answer).
  int64_t stop_slot_of(const std::string& line) const;
  // Whether a batch window may run between or beside prompt chunks.
  bool batch_may_step();
  int64_t last_window_rows = 0;  // rows of the last batch window
  int64_t beside_windows = 0;    // batch windows run beside a prompt read

  // ---- dispatch targets ----
  int32_t batch_target = -1;
  int32_t solo_target = -1;
  int64_t batch_max_new = 0;
  bool more_lines = false;

 private:
  Flow dispatch();
  Flow idle_step();
  Flow batch_step();
  // One batch window over the running slots, with its stage, busy clock and status cards.
  Flow run_batch_window();

  // ---- the batch scheduler's steps ----
  void plan_rows(const std::vector<int32_t>& slots, int32_t share_slots, int32_t budget, RowPlan& plan);
  bool run_group(const std::vector<int32_t>& slots, RowPlan& plan, const std::vector<int32_t>& members,
                 double& group_ms, double& tokens, double& drafting_ms);
  bool pipelined_start(std::unique_ptr<BatchJob> a, std::unique_ptr<BatchJob> b);
  // 0 the call is answered true, 1 answered false, 2 the window goes on without the pipeline.
  int32_t continue_pipeline();
  bool hand_over(std::unique_ptr<BatchJob> taken, std::unique_ptr<BatchJob> next);
  bool solo_windows(const std::vector<int32_t>& slots);
  std::unique_ptr<BatchJob> make_batch_job(const std::vector<int32_t>& slots, RowPlan& plan,
                                           const std::vector<int32_t>& members, int32_t slot_count);
  bool accept_job(BatchJob& job, DraftBatch& drafts);
  bool draft_job(BatchJob& job, DraftBatch& drafts, bool concurrent);
  bool all_can_pipeline(const std::vector<int32_t>& slots);
  // ---- one slot's row of a window (batch_window.cpp) ----
  void prepare_slot_window(int32_t slot, SlotWin& win, int32_t cap);
  // The row planners' acceptance list of a slot (see acceptance_list); a slot
  // without model drafts is judged by its token history's continuation.
  std::vector<double> slot_acceptance_list(int32_t slot, int32_t most);
  bool slot_window_accept(int32_t slot, SlotWin& win);
  void slot_window_emit(int32_t slot, SlotWin& win);
  bool slot_window_end(int32_t slot, SlotWin& win);
  bool solo_window_end(int32_t slot, SlotWin& win);
  int32_t capped_drafts(int32_t wanted, bool spread, int32_t budget, int32_t total_rows, int32_t slot_count,
                        int32_t draft_max) const;
  DraftTuner& batch_tuner();
};

// Steady-clock nanoseconds.
int64_t now_ns();

// Writes the flight recorder's "error" dump once (after a failed step).
void error_dump();
// The fatal hook's body while the serve runtime runs: a dump with the reason.
void fatal_hook_dump(const char* reason);

// The L3 text of "INFO commit=": groups joined by ";", runs of consecutive
// processors written "first-last", items joined by ",".
std::string l3_text(const std::vector<std::vector<int32_t>>& groups);

}  // namespace trevik::program::serve
