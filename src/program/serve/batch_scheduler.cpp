// The batch scheduler: one batch window of the running slots per call. It
// decides which slots run, the rows each may take, how the slots are grouped
// into session calls, and the hand-off between the two pipeline stages when
// the sessions split a window between the main thread and the batch worker.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <string>

#include "model/beside_credit.h"
#include "platform/flight_recorder.h"
#include "platform/gpu/device_query.h"
#include "platform/log.h"
#include "program/serve/runtime.h"

namespace trevik::program::serve {

namespace {

// Runs one batch window per run_batch call and keeps the sessions, token accounts and drafts of
// the running slots in step. Without a job in flight, it plans rows for the slots, groups them,
// and decodes, accepts, drafts and ends each group in run_group, or goes slot by slot in
// solo_windows when the session gives no batch rows. Sessions that can pipeline instead leave a
// job with the worker between calls; the next call starts another job beside it and then accepts
// the finished one. Rows must be accepted before their drafts are requested, and drafts settled
// before slot_window_end.
constexpr int32_t kNoCap = 1048576;
constexpr int32_t kGroupMembers = 64;

double ms_since(int64_t start) { return static_cast<double>(now_ns() - start) / 1e6; }

// Turns a session result into the bool the callers return, printing the ERR line on failure.
// Callers handle a refused draft, code 1, before coming here, since this would report it as an
// error.
bool report(const model::Result& r) {
  if (r.code == model::Result::kOk) return true;
  platform::protocol_printf("ERR %s\n", r.message.c_str());
  return false;
}

// On every way out: the return stamp and a lowered commit flag.
class ReturnStamp {
 public:
  explicit ReturnStamp(int64_t& stamp) : stamp_(stamp) {}
  ~ReturnStamp() {
    // draft_job and run_group have early returns while the flag is up; this lowers it for those
    // paths too.
    model::batch_commit_flag().store(false, std::memory_order_relaxed);
    stamp_ = now_ns();
  }
  ReturnStamp(const ReturnStamp&) = delete;
  ReturnStamp& operator=(const ReturnStamp&) = delete;

 private:
  int64_t& stamp_;
};

// Rounds up for a of 0 or more and b above 0: 7 over 2 gives 4. The sum is formed in 64 bits
// before narrowing.
int32_t ceil_div(int64_t a, int64_t b) { return static_cast<int32_t>((a + b - 1) / b); }

}  // namespace

// True for an empty list, so callers rule that out before they use the front slot.
bool Runtime::all_can_pipeline(const std::vector<int32_t>& taken) {
  for (const int32_t slot : taken) {
    if (!slot_session(slot)->can_pipeline()) return false;
  }
  return true;
}

// Limits a slot's drafts to its share of the window, holding one row of the share back. With
// spread, budget 8 and 4 slots, 8 is below 12, so the share of 2 rows leaves 1 draft. Without
// spread, wanted 8, 16 rows, 3 slots and draft_max 3 give the least of 8, 5 and 2, so 2.
int32_t Runtime::capped_drafts(int32_t wanted, bool spread, int32_t budget, int32_t total_rows, int32_t slot_count,
                               int32_t draft_max) const {
  const int32_t n = std::max(slot_count, 1);
  if (spread && wanted > 0) {
    // accept_job passes -1 because a BatchJob carries no budget; the flat limit of 4 applies then.
    if (budget < 0) return 4;
    return budget >= 3 * n ? 4 : std::max(ceil_div(budget, n) - 1, 0);
  }
  return std::min({wanted, std::max(ceil_div(total_rows, n) - 1, 0), draft_max - 1});
}

// Picks one of four ways to divide the budget and leaves a prepared SlotWin for each taken slot,
// in the order of taken. share_slots may exceed the size of taken, since continue_pipeline also
// counts the slots in flight.
void Runtime::plan_rows(const std::vector<int32_t>& taken, int32_t share_slots, int32_t budget, RowPlan& plan) {
  const int32_t n = static_cast<int32_t>(taken.size());
  plan = RowPlan{};
  plan.budget = budget;
  plan.total_rows = budget;
  // The more slots share the window, the fewer rows one may take: 4 slots get up to 5, 10 get up
  // to 3 and 30 get up to 2. A lone slot may use the whole budget.
  const int32_t d = share_slots < 2 ? budget : share_slots <= 5 ? 5 : share_slots <= 23 ? 3 : 2;
  plan.draft_max = std::min(d, budget);
  plan.wins.assign(static_cast<size_t>(n), SlotWin{});
  model::ModelSession& first = *slot_session(taken.front());
  auto lists = [&](int32_t most) {
    std::vector<std::vector<double>> out;
    for (const int32_t slot : taken) out.push_back(slot_acceptance_list(slot, most));
    return out;
  };
  // Preparing a window settles its row count under the given cap, so wins[i].rows is meaningful
  // only after this has run.
  auto prepare_all = [&](const std::vector<int32_t>& caps, bool planned) {
    for (int32_t i = 0; i < n; ++i) {
      plan.wins[static_cast<size_t>(i)].rows_planned = planned;
      prepare_slot_window(taken[static_cast<size_t>(i)], plan.wins[static_cast<size_t>(i)], caps[static_cast<size_t>(i)]);
    }
  };
  const int32_t window_rows = first.window_rows();
  if (first.even_rows() && draft_cost_enabled() && share_slots >= 2) {
    const int32_t l = std::max(window_rows, 1);
    const std::vector<int32_t> rows =
        batch.cost.plan(lists(window_rows - 1), l, static_cast<int32_t>(static_cast<int64_t>(budget) * n / share_slots));
    plan.draft_max = l;
    prepare_all(rows, true);
    return;
  }
  if (first.even_rows()) {
    // A budget of 32 over 5 slots gives 6 rows each; the lower bound keeps one row when there are
    // more slots than rows.
    const int32_t r = std::max(budget / std::max(share_slots, 1), 1);
    plan.draft_max = r;
    prepare_all(std::vector<int32_t>(static_cast<size_t>(n), r), false);
    return;
  }
  const SlotBatch& lead = slots[static_cast<size_t>(taken.front())].batch;
  const int32_t own = first.adaptive_draft(lead.probs.data(), lead.draft_count);
  // The answer comes from the first slot's draft probabilities and decides the way for all slots.
  // Its sign alone matters here; the value is not used further.
  if (own <= 0) {
    plan.spread_drafts = share_slots >= 2;
    if (plan.spread_drafts) plan.draft_max = std::min(budget, 5);
    // One entry fewer than draft_max, because a slot's rows include one that is not a draft.
    const std::vector<std::vector<double>> l = lists(plan.draft_max - 1);
    std::vector<int32_t> rows = plan.spread_drafts
                                    ? rows_by_threshold(l, static_cast<int32_t>(slots.size()), budget, share_slots)
                                    : rows_greedy(l, budget);
    for (int32_t& r : rows) r = std::min(plan.draft_max, r);
    prepare_all(rows, plan.spread_drafts);
    return;
  }
  // One slot at position 4096 or beyond raises the total for the whole window from 16 to 96, still
  // within the budget.
  int32_t total = 16;
  for (const int32_t slot : taken) {
    if (slots[static_cast<size_t>(slot)].batch.position >= 4096) total = 96;
  }
  total = std::min(total, budget);
  plan.total_rows = total;
  // Leaves room for a row per slot where the budget allows: 20 slots with a total of 16 and a
  // budget of 64 get 20 rows.
  const int32_t b = std::min(std::max(n, total), budget);
  plan.draft_max = std::min(d, b);
  // The first pass asks each slot for as much as draft_max allows, to learn what it wants. After
  // the rows are shared out, just the slots that got less than they asked for are prepared again
  // with the smaller cap.
  prepare_all(std::vector<int32_t>(static_cast<size_t>(n), plan.draft_max), false);
  std::vector<int32_t> wants;
  for (const SlotWin& w : plan.wins) wants.push_back(w.rows);
  const std::vector<int32_t> shares = water_fill_rows(wants, b);
  for (int32_t i = 0; i < n; ++i) {
    if (shares[static_cast<size_t>(i)] < wants[static_cast<size_t>(i)])
      prepare_slot_window(taken[static_cast<size_t>(i)], plan.wins[static_cast<size_t>(i)], shares[static_cast<size_t>(i)]);
  }
}

// members are indexes into taken and plan.wins, not slot numbers. The chosen wins are moved out of
// the plan, so a member may go into one job only; the two jobs of a pair use disjoint groups.
std::unique_ptr<BatchJob> Runtime::make_batch_job(const std::vector<int32_t>& taken, RowPlan& plan,
                                                  const std::vector<int32_t>& members, int32_t slot_count) {
  auto job = std::make_unique<BatchJob>();
  job->started = now_ns();
  job->total_rows = plan.total_rows;
  job->draft_max = plan.draft_max;
  job->slot_count = slot_count;
  job->spread_drafts = plan.spread_drafts;
  for (const int32_t i : members) {
    const int32_t slot = taken[static_cast<size_t>(i)];
    job->slots.push_back(slot);
    job->rows.push_back(std::move(plan.wins[static_cast<size_t>(i)]));
    job->sessions.push_back(slot_session(slot));
  }
  // A separate loop, because a growing vector may move its rows to new storage. Binding and
  // copying the requests wait until rows has its final size.
  for (SlotWin& row : job->rows) {
    row.bind();
    job->requests.push_back(row.request);
  }
  return job;
}

// Takes in the results of a job that has been through the worker: checks its status, accepts each
// row, trims the sessions to the accepted rows and collects the draft requests in drafts. The
// drafting itself is left to draft_job, so that hand_over can start the next job in between.
bool Runtime::accept_job(BatchJob& job, DraftBatch& drafts) {
  if (!report(job.status)) return false;
  std::vector<int32_t> keep;
  for (size_t k = 0; k < job.rows.size(); ++k) {
    SlotWin& row = job.rows[k];
    row.group_start = job.started;
    row.alone = job.slot_count == 1;
    if (!slot_window_accept(job.slots[k], row)) return false;
    keep.push_back(row.accepted);
    row.drafts_wanted =
        capped_drafts(row.drafts_wanted, job.spread_drafts, -1, job.total_rows, job.slot_count, job.draft_max);
    if (row.drafts_wanted > 0) {
      const SlotBatch& b = slots[static_cast<size_t>(job.slots[k])].batch;
      drafts.sessions.push_back(job.sessions[k]);
      // last_token and position are read after slot_window_accept, so the request reflects the
      // slot's state at this point.
      drafts.requests.push_back({b.last_token, b.position, row.drafts_wanted});
      drafts.members.push_back(static_cast<int32_t>(k));
    }
  }
  const int64_t start = now_ns();
  // One call for the whole job; keep[k] belongs to sessions[k], so both lists must stay in the
  // same order.
  const model::Result kept =
      job.sessions.front()->keep_rows(job.sessions.data(), keep.data(), static_cast<int32_t>(keep.size()));
  batch.accounts.window += ms_since(start);
  if (!report(kept)) return false;
  charge_slots();
  return true;
}

// draft_batch over the lists; code 1 (refused) leaves every row without drafts.
static model::Result draft_lists(DraftBatch& drafts, bool concurrent) {
  // The pointers refer into drafts.requests, which must not grow until the call is over. Callers
  // check that drafts is not empty, since the first session leads the call.
  std::vector<const model::DraftRequest*> pointers;
  for (const model::DraftRequest& r : drafts.requests) pointers.push_back(&r);
  for (model::ModelSession* s : drafts.sessions) s->set_draft_overlap(concurrent);
  const model::Result r = drafts.sessions.front()->draft_batch(drafts.sessions.data(), pointers.data(),
                                                               static_cast<int32_t>(drafts.sessions.size()));
  // Lowered whatever the result, so the overlap setting does not carry over to a later draft call.
  for (model::ModelSession* s : drafts.sessions) s->set_draft_overlap(false);
  return r;
}

// Makes the drafts and then ends each row's window. A result of 2 or more fails the window, while
// a refusal goes on with drafts_made false in each row.
bool Runtime::draft_job(BatchJob& job, DraftBatch& drafts, bool concurrent) {
  if (!drafts.empty()) {
    const int64_t start = now_ns();
    const model::Result r = draft_lists(drafts, concurrent);
    batch.accounts.window += ms_since(start);
    if (r.code >= 2) return report(r);
    for (SlotWin& row : job.rows) row.drafts_made = r.code == 0 && row.drafts_wanted > 0;
  }
  model::batch_commit_flag().store(true, std::memory_order_relaxed);
  for (size_t k = 0; k < job.rows.size(); ++k) {
    // A failure here returns with the commit flag still up; finish_window or the ReturnStamp of
    // run_batch lowers it.
    if (!slot_window_end(job.slots[k], job.rows[k])) return false;
  }
  model::batch_commit_flag().store(false, std::memory_order_relaxed);
  return true;
}

// Drains the pipeline: the job in flight is accepted, drafted and ended, and nothing new is
// posted. With no worker or no held job there is nothing to do and the result is true.
bool Runtime::finish_window() {
  if (!batch.worker || !batch.worker->holds_job()) return true;
  std::unique_ptr<BatchJob> job = batch.worker->take();
  if (!job) return true;
  DraftBatch drafts;
  if (!accept_job(*job, drafts)) return false;
  const bool ok = draft_job(*job, drafts, false);
  // Lowered on failure as well, without counting on a ReturnStamp in the caller.
  model::batch_commit_flag().store(false, std::memory_order_relaxed);
  return ok;
}

// Does not accept the results of a held job; finish_window does that. A later window that
// pipelines creates a new worker.
void Runtime::stop_batch_worker() {
  if (!batch.worker) return;
  batch.worker->stop();
  batch.worker.reset();
}

// Swaps the finished job for the next one. The finished job is accepted first, and if that fails
// the next job is not posted.
bool Runtime::hand_over(std::unique_ptr<BatchJob> taken, std::unique_ptr<BatchJob> next) {
  DraftBatch drafts;
  if (!accept_job(*taken, drafts)) return false;
  // With this flag set, drafting is over before the worker gets its next job. Otherwise the job is
  // posted first and drafting runs beside it, which is why draft_job is then told that it is
  // concurrent.
  if (taken->sessions.front()->pipeline_flag()) {
    if (!draft_job(*taken, drafts, false)) return false;
    mark_counters();
    batch.worker->post(std::move(next));
    return true;
  }
  mark_counters();
  batch.worker->post(std::move(next));
  return draft_job(*taken, drafts, true);
}

// Starts the pipeline with two jobs: a goes through its first stage here and on to the worker,
// then b has its first stage while the worker holds a. On success a is complete and b stays with
// the worker for the next run_batch call.
bool Runtime::pipelined_start(std::unique_ptr<BatchJob> a, std::unique_ptr<BatchJob> b) {
  if (!batch.worker) batch.worker = std::make_unique<BatchWorker>();
  mark_counters();
  if (!report(a->sessions.front()->pipeline_batch(a->sessions.data(), a->requests.data(),
                                                  static_cast<int32_t>(a->sessions.size()))))
    return false;
  batch.worker->post(std::move(a));
  const model::Result second =
      b->sessions.front()->pipeline_batch(b->sessions.data(), b->requests.data(), static_cast<int32_t>(b->sessions.size()));
  // Taken back before the result of b is checked, so a failure does not leave a with the worker.
  std::unique_ptr<BatchJob> taken = batch.worker->take();
  if (!report(second)) return false;
  return hand_over(std::move(taken), std::move(b));
}

// Returns 0 when the pipeline went on, 1 on failure and 2 when the job in flight was ended and no
// new one started. On 2 run_batch goes on to an ordinary window.
int32_t Runtime::continue_pipeline() {
  const std::vector<int32_t> in_flight = batch.worker->held_slots();
  std::vector<int32_t> taken;
  bool pending = false;
  for (int32_t slot = 0; slot < static_cast<int32_t>(slots.size()); ++slot) {
    SlotState& w = slots[static_cast<size_t>(slot)];
    // A slot in flight has a window whose results are not yet accepted, so it can neither start
    // another nor be cancelled here.
    if (!w.running || std::find(in_flight.begin(), in_flight.end(), slot) != in_flight.end()) continue;
    if (w.stop_requested) {
      end_batch_slot(slot, "cancel");
      std::fflush(stdout);
      continue;
    }
    if (!has_own_session(slot)) continue;
    taken.push_back(slot);
    pending = pending || !w.batch.pending.empty();
  }
  auto end_in_flight = [&] { return finish_window() ? 2 : 1; };
  // Slots with prompt tokens still to read do not join the pipeline; draining it lets run_batch
  // plan a window that can hold them.
  if (taken.empty() || pending || !all_can_pipeline(taken)) return end_in_flight();
  batch.one_slot = false;  // the window holds the job in flight besides these
  const int32_t r = slot_session(taken.front())->batch_rows();
  RowPlan plan;
  std::unique_ptr<BatchJob> job;
  if (r > 0) {
    const int32_t n = static_cast<int32_t>(taken.size());
    const int32_t all = n + static_cast<int32_t>(in_flight.size());
    // The free slots get their part of the rows: 32 rows, 2 free slots and 3 in flight give 13. It
    // is at least one row per free slot.
    const int32_t budget = std::max(n, ceil_div(static_cast<int64_t>(r) * n, all));
    plan_rows(taken, all, budget, plan);
    std::vector<int32_t> rows;
    for (const SlotWin& w : plan.wins) rows.push_back(w.rows);
    const Groups groups = group_first_fit(rows, r, kGroupMembers);
    // A pipeline stage takes a single job, so slots that do not fit in one group end the pipeline
    // and the plan is dropped.
    if (groups.size() != 1) return end_in_flight();
    job = make_batch_job(taken, plan, groups.front(), all);
  } else {
    // One slot per job, in rotation: the next slot above the one in flight, or else the lowest.
    // With slots 0, 1 and 3 free, slot 2 in flight leads to 3, and slot 3 in flight would lead
    // back to the lowest free slot.
    int32_t pick = taken.front();
    for (const int32_t slot : taken) {
      if (!in_flight.empty() && slot > in_flight.front()) {
        pick = slot;
        break;
      }
    }
    plan.wins.assign(1, SlotWin{});
    // A cap this high leaves the slot's own wish as the limit; capped_drafts then returns
    // drafts_wanted unless it is larger still.
    plan.total_rows = plan.draft_max = plan.budget = kNoCap;
    prepare_slot_window(pick, plan.wins.front(), kNoCap);
    job = make_batch_job({pick}, plan, {0}, 1);
  }
  const model::Result first = job->sessions.front()->pipeline_batch(job->sessions.data(), job->requests.data(),
                                                                    static_cast<int32_t>(job->sessions.size()));
  // Taken before the new job's result is checked, so the worker is empty on the error path too.
  std::unique_ptr<BatchJob> done = batch.worker->take();
  if (!report(first)) return 1;
  return hand_over(std::move(done), std::move(job)) ? 0 : 1;
}

// Decodes one group on this thread and carries it through to the end of its windows. group_ms,
// tokens and drafting_ms are added to, not set, so that run_batch gets totals over its groups.
bool Runtime::run_group(const std::vector<int32_t>& taken, RowPlan& plan, const std::vector<int32_t>& members,
                        double& group_ms, double& tokens, double& drafting_ms) {
  const int64_t t0 = now_ns();
  mark_counters();
  std::vector<model::ModelSession*> sessions;
  std::vector<model::DecodeRequest> requests;
  int32_t m = 0;
  bool decode_rows = false;
  bool pending = false;
  for (const int32_t i : members) {
    SlotWin& w = plan.wins[static_cast<size_t>(i)];
    sessions.push_back(slot_session(taken[static_cast<size_t>(i)]));
    requests.push_back(w.request);
    m += w.rows;
    decode_rows = decode_rows || !w.input_rows;
    pending = pending || w.input_rows;
  }
  double before[6] = {}, after[6] = {};
  const bool known = sessions.front()->host_waits(before);
  const int64_t t1 = now_ns();
  model::Result r;
  {
    // The window's host spans are booked to this thread.
    const uint8_t booking = core::set_span_booking(1);
    platform::TraceSpan span(platform::TraceKind::batch_window, nullptr);
    r = sessions.size() >= 2 ? sessions.front()->decode_batch(sessions.data(), requests.data(),
                                                              static_cast<int32_t>(sessions.size()))
                             : sessions.front()->decode_window(requests.front());
    core::set_span_booking(booking);
  }
  const int64_t t2 = now_ns();
  if (!report(r)) return false;
  if (known) sessions.front()->host_waits(after);
  const double window_ms = static_cast<double>(t2 - t1) / 1e6;
  batch.accounts.window += window_ms;
  if (decode_rows) batch.decode_busy_s += window_ms / 1000.0;
  std::array<double, 6> deltas{};
  // A counter that went down is taken to have started again, so its new value counts as the
  // difference: 5 before and 2 after give 2. When the waits are unknown, both arrays are zero and
  // so are the differences.
  for (size_t k = 0; k < 6; ++k) deltas[k] = after[k] - before[k] < 0.0 ? after[k] : after[k] - before[k];
  if (known) batch.accounts.host_wait += std::clamp(deltas[1], 0.0, window_ms);
  const int64_t t3 = now_ns();
  // Windows with input rows are kept out of the cost model, as are empty or unusable timings.
  if (draft_cost_enabled() && !pending && m > 0 && window_ms > 0.0 && std::isfinite(window_ms))
    batch.cost.record_window(m, window_ms);
  // Counts all slots of the plan, not just this group, because total_rows and budget in
  // capped_drafts cover the whole window.
  const int32_t n = static_cast<int32_t>(plan.wins.size());
  std::vector<int32_t> keep;
  DraftBatch drafts;
  for (const int32_t i : members) {
    SlotWin& w = plan.wins[static_cast<size_t>(i)];
    const int32_t slot = taken[static_cast<size_t>(i)];
    w.window_ms = window_ms;
    w.host_waits_known = known;
    w.host_waits = deltas;
    w.group_start = t0;
    w.call_start = t1;
    w.call_end = t2;
    w.alone = members.size() == 1;
    if (!slot_window_accept(slot, w)) return false;
    keep.push_back(w.accepted);
    // Rows that read input are accepted too, but they are not generated tokens and would inflate
    // the rate given to draft_switch.
    if (!w.input_rows) tokens += w.accepted;
    w.drafts_wanted =
        capped_drafts(w.drafts_wanted, plan.spread_drafts, plan.budget, plan.total_rows, n, plan.draft_max);
    if (w.drafts_wanted > 0) {
      const SlotBatch& b = slots[static_cast<size_t>(slot)].batch;
      drafts.sessions.push_back(slot_session(slot));
      drafts.requests.push_back({b.last_token, b.position, w.drafts_wanted});
      drafts.members.push_back(i);
    }
  }
  int64_t start = now_ns();
  const model::Result kept =
      sessions.front()->keep_rows(sessions.data(), keep.data(), static_cast<int32_t>(keep.size()));
  batch.accounts.window += ms_since(start);
  if (!report(kept)) return false;
  model::batch_commit_flag().store(true, std::memory_order_relaxed);
  // Emitted ahead of the drafting, so output does not wait for the draft call. slot_window_end
  // comes later because it needs drafts_made settled.
  for (const int32_t i : members) slot_window_emit(taken[static_cast<size_t>(i)], plan.wins[static_cast<size_t>(i)]);
  if (!drafts.empty()) {
    start = now_ns();
    const model::Result d = draft_lists(drafts, false);
    const double ms = ms_since(start);
    batch.accounts.window += ms;
    drafting_ms += ms;
    if (d.code >= 2) return report(d);
    for (const int32_t i : members) {
      SlotWin& w = plan.wins[static_cast<size_t>(i)];
      w.drafts_made = d.code == 0 && w.drafts_wanted > 0;
    }
  }
  charge_slots();
  for (const int32_t i : members) {
    if (!slot_window_end(taken[static_cast<size_t>(i)], plan.wins[static_cast<size_t>(i)])) return false;
  }
  model::batch_commit_flag().store(false, std::memory_order_relaxed);
  // Covers the time up to t3, shortly after decoding, and leaves out accepting, emitting and
  // drafting. The explorer is given this figure.
  group_ms += static_cast<double>(t3 - t0) / 1e6;
  return true;
}

// Used when the session reports no batch rows, so slots cannot share a decode call. If they can
// pipeline, the first two start as a pair and continue_pipeline brings in the others by rotation;
// otherwise they decode one after another.
bool Runtime::solo_windows(const std::vector<int32_t>& taken) {
  const int32_t n = static_cast<int32_t>(taken.size());
  bool pending = false;
  for (const int32_t slot : taken) pending = pending || !slots[static_cast<size_t>(slot)].batch.pending.empty();
  if (n >= 2 && !pending && all_can_pipeline(taken)) {
    if (!batch.worker) batch.worker = std::make_unique<BatchWorker>();
    RowPlan plan;
    plan.wins.assign(2, SlotWin{});
    plan.total_rows = plan.draft_max = plan.budget = kNoCap;
    prepare_slot_window(taken[0], plan.wins[0], kNoCap);
    prepare_slot_window(taken[1], plan.wins[1], kNoCap);
    std::unique_ptr<BatchJob> a = make_batch_job(taken, plan, {0}, 1);
    std::unique_ptr<BatchJob> b = make_batch_job(taken, plan, {1}, 1);
    return pipelined_start(std::move(a), std::move(b));
  }
  if (!report(slot_session(taken.front())->stats_report(n))) return false;
  for (const int32_t slot : taken) {
    // taken was filled before the loop, so a slot may have stopped running by the time its turn
    // comes.
    if (!slots[static_cast<size_t>(slot)].running) continue;
    model::ModelSession* s = slot_session(slot);
    SlotWin win;
    const int64_t t0 = now_ns();
    prepare_slot_window(slot, win, kNoCap);
    mark_counters();
    double before[6] = {}, after[6] = {};
    const bool known = s->host_waits(before);
    const int64_t t1 = now_ns();
    model::Result r;
    {
      const uint8_t booking = core::set_span_booking(1);
      platform::TraceSpan span(platform::TraceKind::batch_window, nullptr, 0, slot);
      r = s->decode_window(win.request);
      core::set_span_booking(booking);
    }
    const int64_t t2 = now_ns();
    if (!report(r)) return false;
    if (known) s->host_waits(after);
    const double window_ms = static_cast<double>(t2 - t1) / 1e6;
    batch.accounts.window += window_ms;
    if (!win.input_rows) batch.decode_busy_s += window_ms / 1000.0;
    for (size_t k = 0; k < 6; ++k) win.host_waits[k] = after[k] - before[k] < 0.0 ? after[k] : after[k] - before[k];
    if (known) batch.accounts.host_wait += std::clamp(win.host_waits[1], 0.0, window_ms);
    win.window_ms = window_ms;
    win.host_waits_known = known;
    win.group_start = t0;
    win.call_start = t1;
    win.call_end = t2;
    win.alone = true;
    if (!solo_window_end(slot, win)) return false;
    // Charged inside the loop, to pair with the mark_counters call before this slot's decode
    // rather than once for all slots.
    charge_slots();
  }
  return true;
}

// Returns true when there is nothing to run as well as after a good window; false means that a
// step failed.
bool Runtime::run_batch() {
  const int64_t entered = now_ns();
  // The time between two calls goes to the outside account. The first call has no earlier return
  // to measure from, so it is skipped.
  if (batch.last_return_ns != 0) batch.accounts.outside += static_cast<double>(entered - batch.last_return_ns) / 1e6;
  ReturnStamp stamp(batch.last_return_ns);
  // The slots of a job in flight went on without a room check before this
  // window; once that job is ended here they wait for the next check.
  std::vector<int32_t> unchecked;
  if (batch.worker && batch.worker->holds_job()) {
    unchecked = batch.worker->held_slots();
    const int32_t continued = continue_pipeline();
    if (continued != 2) return continued == 0;
  }
  std::vector<int32_t> taken;
  bool pending = false;
  for (int32_t slot = 0; slot < static_cast<int32_t>(slots.size()); ++slot) {
    SlotState& w = slots[static_cast<size_t>(slot)];
    if (!w.running) continue;
    if (w.stop_requested) {
      end_batch_slot(slot, "cancel");
      std::fflush(stdout);
      continue;
    }
    // This can leave taken empty while slots are still running; the call then returns true and
    // they join at the next one.
    if (std::find(unchecked.begin(), unchecked.end(), slot) != unchecked.end()) continue;
    if (!has_own_session(slot)) {
      w.batch.gap_mark = false;
      continue;
    }
    taken.push_back(slot);
    pending = pending || !w.batch.pending.empty();
  }
  if (taken.empty()) return true;
  batch.one_slot = taken.size() == 1;
  model::ModelSession& first = *slot_session(taken.front());
  const int32_t r = first.batch_rows();
  if (r <= 0) return solo_windows(taken);
  const int32_t n = static_cast<int32_t>(taken.size());
  if (!report(first.stats_report(n))) return false;
  const int64_t start = now_ns();
  const bool tuned = first.measured_tuning() && !options.reproducible;
  const bool cost_on = draft_cost_enabled();
  if (cost_on) {
    const std::pair<int32_t, int32_t> limits = first.batch_limits();
    batch.cost.units = limits.first;
    batch.cost.units_per_row = limits.second;
  }
  // When draft_switch decides against drafts, the budget falls to one row per slot, bounded by the
  // batch size: 6 slots and 32 rows give 6.
  const int32_t budget =
      tuned && !first.even_rows() && !batch.draft_switch.decide(n) ? std::min(n, r) : first.batch_rows_for(n);
  RowPlan plan;
  plan_rows(taken, n, budget, plan);
  std::vector<int32_t> rows;
  for (const SlotWin& w : plan.wins) rows.push_back(w.rows);
  if (n >= 2 && !pending && all_can_pipeline(taken)) {
    // A pair is needed to fill both stages. If the slots do not split into two groups, the same
    // plan goes on to the ordinary path below.
    const Groups pair = group_pipeline_pair(rows, r, kGroupMembers);
    if (pair.size() == 2) {
      if (!batch.worker) batch.worker = std::make_unique<BatchWorker>();
      std::unique_ptr<BatchJob> a = make_batch_job(taken, plan, pair[0], n);
      std::unique_ptr<BatchJob> b = make_batch_job(taken, plan, pair[1], n);
      last_window_rows = std::accumulate(rows.begin(), rows.end(), int64_t{0});
      return pipelined_start(std::move(a), std::move(b));
    }
  }
  Groups groups = tuned ? batch.explorer.groups(rows, r, kGroupMembers) : group_first_fit(rows, r, kGroupMembers);
  // Each group is trimmed to the window size the session has a graph for.
  for (const std::vector<int32_t>& group : groups) {
    int64_t sum = 0;
    for (const int32_t i : group) sum += rows[static_cast<size_t>(i)];
    const int32_t graph = first.graph_rows(static_cast<int32_t>(sum));
    std::vector<bool> dropped(rows.size(), false);
    // Takes off one row at a time: a sum of 13 with a graph for 12 loses one. The row comes from
    // the member with the most, the later one on a tie. Input rows and single rows are left alone,
    // so trimming may stop early.
    for (int64_t k = graph; k < sum; ++k) {
      int32_t pick = -1;
      for (const int32_t i : group) {
        if (rows[static_cast<size_t>(i)] <= 1 || plan.wins[static_cast<size_t>(i)].input_rows) continue;
        if (pick < 0 || rows[static_cast<size_t>(i)] >= rows[static_cast<size_t>(pick)]) pick = i;
      }
      if (pick < 0) break;
      --rows[static_cast<size_t>(pick)];
      dropped[static_cast<size_t>(pick)] = true;
    }
    for (const int32_t i : group) {
      if (!dropped[static_cast<size_t>(i)]) continue;
      // Prepared again because the window was built for the larger count. The result is read back,
      // as the prepared count is what the totals must use.
      prepare_slot_window(taken[static_cast<size_t>(i)], plan.wins[static_cast<size_t>(i)], rows[static_cast<size_t>(i)]);
      rows[static_cast<size_t>(i)] = plan.wins[static_cast<size_t>(i)].rows;
    }
  }
  int64_t total = 0;
  for (const int32_t v : rows) total += v;
  last_window_rows = total;
  // The counter moves only for tuned windows with two or more slots, so a log line comes after 256
  // of those, not of all windows.
  if (tuned && n >= 2 && ++batch.round_windows % 256 == 0) {
    std::string classes;
    for (int32_t c = 0; c < kSizeClasses; ++c) {
      const DraftSwitch& s = batch.draft_switch;
      if (s.samples[c][0] + s.samples[c][1] < 1) continue;
      classes += platform::format_string(" [%d: %.3f %.3f]", c, s.rate[c][0], s.rate[c][1]);
    }
    platform::log_info(kBatchLogTag, "round groups: %s; tokens a ms by slot class with drafts and without:%s",
                       batch.explorer.summary().c_str(), classes.c_str());
  }
  if (cost_on && ++batch.cost_windows % 256 == 0)
    platform::log_info(kBatchLogTag, "draft cost: %s", batch.cost.text().c_str());
  double group_ms = 0.0, tokens = 0.0, drafting_ms = 0.0;
  for (const std::vector<int32_t>& group : groups) {
    if (!run_group(taken, plan, group, group_ms, tokens, drafting_ms)) return false;
  }
  // Windows with prompt tokens pending are left out, so the explorer compares groupings on
  // generation alone.
  if (tuned && n >= 2 && !pending) batch.explorer.observe(static_cast<double>(total), group_ms);
  // The time runs from before planning to after the last group, so drafting counts against the
  // rate of windows that use it.
  if (tuned) batch.draft_switch.record(tokens, ms_since(start));
  if (cost_on) batch.cost.record_drafting(drafting_ms);
  return true;
}

}  // namespace trevik::program::serve
