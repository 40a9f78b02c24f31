// The records of batch slots and batch windows: a slot's batch state, one
// slot row of a window (SlotWin), one window of one group between its two
// pipeline stages (BatchJob), the drafts asked for after a window
// (DraftBatch), the batch worker thread, and the runtime's batch bookkeeping.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/conversation_records.h"
#include "kernels/sampler_params.h"
#include "model/kv_cells.h"
#include "model/model_session.h"
#include "model/session_args.h"
#include "program/grammar/grammar_slot.h"
#include "model/draft_tuner.h"
#include "program/serve/gap_meter.h"
#include "model/token_history.h"
#include "program/serve/tuning_policies.h"

namespace trevik::program::serve {

using model::DraftTuner;
using model::TokenHistory;

inline constexpr int32_t kSlotDrafts = 32;
inline constexpr const char* kBatchLogTag = "trevik batch";

// The time accounts that a slot window's gap record reads (milliseconds).
struct TimeAccounts {
  double input_wait = 0.0;
  double outside = 0.0;  // time between batch windows
  double window = 0.0;   // decode calls, commits and drafting
  double host_wait = 0.0;
  double emit = 0.0;
};

// What a running batch slot carries besides its conversation.
struct SlotBatch {
  int32_t last_token = 0;
  int64_t position = 0;
  int64_t generated = 0;
  int64_t reply_cut = 0;
  int64_t admitted_ns = 0;
  std::vector<int32_t> pending;     // prompt ids still to feed through batch rows
  bool checkpoint_at_end = false;   // the prompt's last position is a planned checkpoint
  std::unique_ptr<grammar::SlotGrammar> grammar;
  // The slot's token history (null: prompt lookup is off) and its draft.
  std::unique_ptr<TokenHistory> history;
  std::array<int32_t, kSlotDrafts> history_ids{};
  std::array<int32_t, kSlotDrafts> drafts{};
  std::array<float, kSlotDrafts> probs{};
  int32_t draft_count = 0;
  int32_t logprobs = -1;
  kernels::SamplerParams sampler;
  std::vector<float> bias;  // the request's logit bias (empty: none)
  int64_t windows = 0;
  int64_t drafts_accepted = 0;
  int64_t drafts_proposed = 0;
  // The solo phase of the request and its prompt summary.
  std::string summary;
  double solo_gen_ms = 0.0;
  int64_t solo_accepted = 0;
  int64_t solo_proposed = 0;
  int64_t solo_hits = 0;
  int64_t solo_lookups = 0;
  int64_t solo_gpu_reads = 0;
  // Preemption: the cells and the running state held in RAM.
  std::vector<model::KvCells> saved_cells;
  core::ConversationCheckpoint saved_state;
  // The gap mark: the previous window's end and the accounts as they stood.
  bool gap_mark = false;
  int64_t prev_end_ns = 0;
  TimeAccounts marks;
};

// One slot row of a batch window.
struct SlotWin {
  int32_t rows = 1;
  bool history_drafts = false;
  bool grammar_trimmed = false;
  int32_t model_drafts = 0;
  int32_t match_len = 0;
  std::vector<int32_t> in;
  std::vector<int32_t> out;
  std::vector<int32_t> penalty_rows;
  std::array<float, kSlotDrafts> probs{};
  int64_t group_start = 0;
  int64_t call_start = 0;
  int64_t call_end = 0;
  model::DecodeRequest request;
  int32_t draft_accepted = 0;
  int32_t accepted = 0;
  int32_t device_accepted = -1;
  std::string bt_text;
  const char* finish_word = nullptr;
  int32_t drafts_wanted = 0;
  bool drafts_made = false;
  bool alone = true;
  bool input_rows = false;
  bool emitted = false;
  bool rows_planned = false;
  double window_ms = 0.0;
  bool host_waits_known = false;
  std::array<double, 6> host_waits{};
  bool drafter_window = false;  // the rows' drafts come from the model drafter
  bool wants_accepted = false;
  bool grammar_limit = false;   // the grammar reached its limits while vetting the drafts  // the request asks for the device's accepted count

  // Points the request at this record's own vectors.
  void bind();
};

// The rows a window's slots were given (Runtime::plan_rows).
struct RowPlan {
  std::vector<SlotWin> wins;  // one per slot of the window, in slot order
  int32_t total_rows = 0;
  int32_t draft_max = 0;
  int32_t budget = 0;
  bool spread_drafts = false;
};

// The lists handed to draft_batch after a window.
struct DraftBatch {
  std::vector<model::ModelSession*> sessions;
  std::vector<model::DraftRequest> requests;
  std::vector<int32_t> members;  // index of the row in its job or group
  bool empty() const { return sessions.empty(); }
  void clear() {
    sessions.clear();
    requests.clear();
    members.clear();
  }
};

// One batch window of one group between its two stages.
struct BatchJob {
  std::vector<int32_t> slots;
  std::vector<SlotWin> rows;
  std::vector<model::ModelSession*> sessions;
  std::vector<model::DecodeRequest> requests;
  int64_t started = 0;
  int32_t total_rows = 0;
  int32_t draft_max = 0;
  int32_t slot_count = 0;
  bool spread_drafts = false;
  model::Result status;
};

// The thread that runs the second stage of a pipelined window.
class BatchWorker {
 public:
  BatchWorker() = default;
  ~BatchWorker();
  BatchWorker(const BatchWorker&) = delete;
  BatchWorker& operator=(const BatchWorker&) = delete;

  // Takes a job whose first stage has run; starts the thread on first use.
  void post(std::unique_ptr<BatchJob> job);
  // Waits for the held job's second stage and hands it back; none without a job.
  std::unique_ptr<BatchJob> take();
  bool holds_job();
  bool holds_slot(int32_t slot);
  // The slots of the held job (none without one).
  std::vector<int32_t> held_slots();
  void stop();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  bool stop_ = false;
  bool posted_ = false;
  bool done_ = false;
  std::unique_ptr<BatchJob> job_;
};

// The runtime's batch bookkeeping.
struct BatchRuntime {
  std::unique_ptr<BatchWorker> worker;
  bool one_slot = false;
  int64_t round_windows = 0;
  int64_t cost_windows = 0;
  TimeAccounts accounts;
  double decode_busy_s = 0.0;  // window seconds of groups with decode rows
  int64_t last_return_ns = 0;
  int64_t tokens = 0;  // tokens emitted by batch windows
  DraftSwitch draft_switch;
  RoundExplorer explorer;
  CostModel cost;
  std::unique_ptr<DraftTuner> tuner;
  std::FILE* draft_log = nullptr;
  bool draft_log_tried = false;
  // The expert-tier counters' baseline and the slots charged at the next reading.
  std::array<uint64_t, 4> baseline{};
  std::vector<int32_t> pending_charges;
  // Per-slot wait flags of the window being built (1 goes on, 0 waits).
  std::vector<uint8_t> wait_flags;
  int64_t preemptions = 0;
  int32_t printed_running = -1;
  int32_t printed_preempted = -1;
};

// The accepted-draft estimate lists of the slots' previous drafts.
std::vector<double> acceptance_list(const DraftTuner& tuner, const float* probs, int32_t count, int32_t most);

}  // namespace trevik::program::serve
