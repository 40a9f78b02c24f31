// The inkling2 session's windows: the checks a decode window makes before it runs, and the
// batch-window operations.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <limits>

#include "kernels/sampler/sampler.h"
#include "models/inkling2/session.h"
#include "platform/gpu/window_sync.h"
#include "platform/log.h"

namespace trevik::models::inkling2 {
namespace {

constexpr const char* kTag = "trevik inkling2";

// The reader a test puts in place of the model's (null: the model's own).
std::atomic<PromptRunner*> prompt_stand_in_for_tests{nullptr};

// A batch's draft requests by column, as the batched drafters take them.
struct DraftColumns {
  std::vector<int32_t> tokens;
  std::vector<int64_t> positions;
  std::vector<int32_t> wanted;
  // Entry i of the three vectors belongs to one request, and the batched drafters get their data
  // pointers with a single count, so a request must be pushed to the three together.
  void add(const model::DraftRequest& request) {
    tokens.push_back(request.last_token);
    positions.push_back(request.position);
    wanted.push_back(request.most);
  }
};

// `r` once the drafter's work on `stream` has ended; a failed wait is the drafter's failure.
model::Result drafts_waited(model::Result r, cudaStream_t stream) {
  if (const cudaError_t e = core::window_sync::host_sync(stream); e != cudaSuccess) {
    // Taking the last error also clears it, which keeps a later check, such as the one at the end
    // of run_rows, from blaming a window for the drafter's failure.
    cudaGetLastError();
    return {model::Result::kFailed, std::string("inkling2: the drafter: ") + cudaGetErrorString(e)};
  }
  return r;
}

}  // namespace

// The pointer is shared by the whole process and is not owned: it replaces the reader in
// read_long_prompt for every session, so the object must outlive its use there. Storing null
// brings the model's own reader back.
void Session::set_prompt_for_tests(PromptRunner* stand_in) { prompt_stand_in_for_tests.store(stand_in); }

// On success the forward lock stays held after the return, until release_window_hold unlocks it.
// As the mutex is recursive, a caller that already holds it, such as decode_window, simply adds a
// level, but the release must come from the same thread. On failure the lock is already given up
// and holds_lock_ is untouched, so there is nothing to drop.
bool Session::open_window_hold(std::string& error) {
  model_.forward_lock.lock();
  CpuExperts* cpu = shared_ ? shared_->cpu_experts.get() : nullptr;
  if (cpu != nullptr && !cpu->begin_call()) {
    model_.forward_lock.unlock();
    error = "the CPU experts were stopped";
    return false;
  }
  holds_lock_ = 1;
  return true;
}

// Waits for the projection fills that lanes still have outstanding. A lane whose fill cannot be
// confirmed keeps its mark and the others are still tried; the model is then wedged, since later
// work could read a projection that was never completely written.
bool Session::confirm_fills() {
  bool ok = true;
  for (CardLane& l : lanes_) {
    if (l.fill_unconfirmed == 0) continue;
    cudaStreamCaptureStatus capture = cudaStreamCaptureStatusNone;
    // A stream that is recording a graph cannot be waited on, so the capture state is asked before
    // the wait and a capture in progress counts as unconfirmed.
    const bool good = l.stream != nullptr && cudaStreamIsCapturing(l.stream, &capture) == cudaSuccess &&
                      capture == cudaStreamCaptureStatusNone &&
                      core::window_sync::host_sync(l.fill_stream) == cudaSuccess;
    if (good) {
      l.fill_unconfirmed = 0;
    } else {
      cudaGetLastError();
      ok = false;
    }
  }
  if (!ok && !model_.wedged) model_.wedge("a projection fill's completion could not be confirmed; restart the engine");
  return ok;
}

// Ends what open_window_hold began. A sync_status of 0 means that the session's stream has been
// waited on successfully. The answer is true only when that wait, the fills and, where there are
// CPU experts, the end of their call went well. Without a hold it still confirms the fills but
// leaves the lock alone, so a second release cannot unlock twice.
bool Session::release_window_hold(int32_t sync_status) {
  const bool fills_ok = confirm_fills();
  if (holds_lock_ == 0) return sync_status == 0 && fills_ok;
  holds_lock_ = 0;
  bool result = sync_status == 0 && fills_ok;
  CpuExperts* cpu = shared_ ? shared_->cpu_experts.get() : nullptr;
  if (cpu != nullptr) {
    // The caller waited on the session's stream alone. When a second lane has a stream, its work
    // must end too before the CPU experts' call is closed, and a failed wait there turns the
    // status to 1. The main card is made current again for the code that follows.
    if (sync_status == 0 && lanes_[1].stream != nullptr) {
      cudaSetDevice(lanes_[1].device);
      sync_status = core::window_sync::host_sync(lanes_[1].stream) == cudaSuccess ? 0 : 1;
      cudaSetDevice(model_.main_device);
    }
    // A fork still open means the forward stopped before it joined the CPU experts' work, so the
    // call is ended as a bad one even when the waits succeeded. The flag is cleared so that the
    // next window starts without it.
    const bool fork_open = cpu_fork_open_ != 0;
    cpu_fork_open_ = 0;
    const bool good = !fork_open && fills_ok;
    const bool end = cpu->end_call(sync_status, good);
    result = good && end && sync_status == 0;
  }
  // The unlock comes last: until the CPU experts' call has ended, no other session may begin one
  // on the same model.
  model_.forward_lock.unlock();
  return result;
}

// The way out for failed windows. It does nothing when no hold is open, so it can run after
// finish_window or from decode_window's guard without harm.
bool Session::drop_window_hold() {
  if (holds_lock_ == 0) return false;
  const int32_t status = core::window_sync::host_sync(stream_) == cudaSuccess ? 0 : 1;
  return release_window_hold(status);
}

model::Result Session::finish_window(const char* what) {
  // The wait must precede the release, because the lock protects buffers that the queued GPU work
  // may still use. A failed wait is reported ahead of a failed release, as it is the earlier
  // cause.
  const int32_t status = core::window_sync::host_sync(stream_) == cudaSuccess ? 0 : 1;
  if (status != 0) cudaGetLastError();
  const bool released = release_window_hold(status);
  if (status != 0) return {model::Result::kFailed, std::string("inkling2: ") + what};
  if (!released) return {model::Result::kFailed, "inkling2: the CPU experts were stopped"};
  return {};
}

// Runs the window directly on the streams. The pending side marks are cleared first so that
// nothing left by an earlier or broken-off forward is joined in this one. run_window repeats the
// same steps inside a capture, so a change here belongs there as well.
void Session::run_plain(int32_t n, int32_t e, int64_t span) {
  ran_plain_ = 1;
  for (CardLane& l : lanes_) l.side_a_pending = l.side_b_pending = 0;
  forward(n, e, span);
  lane_join(lanes_[0]);
}

// Read-ahead records hold only for the expert copies they were made against. When the model's copy
// epoch has moved on, they are zeroed before the window reads them: 4 bytes a visit, so 60 visits
// clear 240 bytes.
bool Session::drop_read_ahead(std::string& error) {
  if (model_.copy_epoch == read_ahead_epoch_) return true;
  const uint64_t bytes = static_cast<uint64_t>(geometry_->visits.size()) * 4;
  // The clearing is queued on the session's own stream, so it runs before the window's work queued
  // there later and needs no wait.
  if (read_ahead_ != nullptr && cudaMemsetAsync(read_ahead_, 0, bytes, stream_) != cudaSuccess) {
    cudaGetLastError();
    error = "inkling2: the read-ahead records could not be dropped";
    return false;
  }
  // The epoch is taken over only once the clearing is queued; after a failure the next window
  // finds it still behind and tries again.
  read_ahead_epoch_ = model_.copy_epoch;
  return true;
}

// Leaves at most 15 graphs, so that the one about to be added makes 16 at most.
void Session::trim_graphs() {
  while (graphs_.size() >= 16) evict_graph();
}

void Session::evict_graph() {
  if (graphs_.empty()) return;
  // Stamps come from one rising counter that is advanced at each capture and each reuse, so the
  // smallest stamp marks the graph that has gone unused the longest.
  auto oldest = std::min_element(graphs_.begin(), graphs_.end(),
                                 [](const ShapeGraph& a, const ShapeGraph& b) { return a.stamp < b.stamp; });
  graphs_.erase(oldest);
}

// Runs one staged window, by a recorded graph where it can. A shape is run plainly at first sight,
// captured at its second, and launched from its graph afterwards for as long as that graph is
// kept. A false return carries the reason in error; exceptions from the forward pass through to
// run_rows.
bool Session::run_window(int32_t n, int32_t e, int64_t span, std::string& error, bool graphs) {
  if (!drop_read_ahead(error)) return false;
  if (!graphs) {
    run_plain(n, e, span);
    return true;
  }
  // The key is whatever changes the recorded work: the layers on the CPU, the rows, the rows with
  // logits and the span. With n = 16, e = 1 and span = 256, the shape is 16 + 256 + 16777216 =
  // 16777488. Rows come in groups of at most 16, so n and e each fit their 8 bits and cannot run
  // into the next field.
  const std::pair<uint64_t, uint64_t> key{cpu_layers_, static_cast<uint64_t>(n) | static_cast<uint64_t>(e) << 8 |
                                                           static_cast<uint64_t>(span) << 16};
  for (ShapeGraph& g : graphs_) {
    if (g.mask != key.first || g.shape != key.second) continue;
    g.stamp = ++graph_stamp_;
    ran_plain_ = 0;
    return g.graph.launch(stream_, error);
  }
  // The insert below reports true only for a new key, so one test both records the shape and sends
  // its first window down the plain path. A shape seen once therefore never pays for a capture.
  ran_plain_ = 1;
  // The first sight of a shape runs without a graph, and so do shapes whose graph found no room.
  if (plain_shapes_.insert(key).second || graphless_shapes_.count(key) != 0) {
    run_plain(n, e, span);
    return true;
  }
  bool evicted = false;
  for (;;) {
    const auto t0 = std::chrono::steady_clock::now();
    // Room is made before the capture as well as before the push, so that an old graph's device
    // memory is free when the new one needs it.
    trim_graphs();
    core::CapturedGraph graph;
    if (!graph.begin(stream_, error)) return false;
    for (CardLane& l : lanes_) l.side_a_pending = l.side_b_pending = 0;
    try {
      forward(n, e, span);
      lane_join(lanes_[0]);
    } catch (...) {
      // The capture has to be closed before the exception leaves, or the stream would go on
      // recording and refuse ordinary waits. The text from closing goes to a separate string,
      // because the exception holds the real cause.
      std::string ignored;
      graph.end(stream_, ignored);
      graph.reset();
      cudaGetLastError();
      throw;
    }
    if (graph.end(stream_, error)) {
      // The clock restarts with each attempt, so only the capture that succeeded is counted.
      capture_ms_ += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      ran_plain_ = 0;
      trim_graphs();
      graphs_.push_back({key.first, key.second, std::move(graph), ++graph_stamp_});
      // Recording queued the work without running it; this launch is what computes the window.
      return graphs_.back().graph.launch(stream_, error);
    }
    // Only a shortage of device memory is worth another attempt. Other failures are returned with
    // the graph's own error text.
    if (graph.last_error() != cudaErrorMemoryAllocation) return false;
    cudaGetLastError();
    error.clear();
    // One graph is evicted and the capture tried once more. If that also finds no memory, or there
    // was nothing to evict, the shape is marked graphless and the window runs plainly, so a
    // shortage costs speed and not the window.
    if (!evicted && !graphs_.empty()) {
      evict_graph();
      evicted = true;
      continue;
    }
    if (graphless_shapes_.empty())
      platform::log_warning(kTag, "a window's graph found no device memory: windows of its shape run without one");
    graphless_shapes_.insert(key);
    run_plain(n, e, span);
    return true;
  }
}

// Stages and queues up to 16 rows, given as token ids or as embeddings, with logits for the last e
// of them. The caller must hold the window open and must wait on the stream itself, since success
// here means only that the work was queued.
bool Session::run_rows(const int32_t* ids, const float* embeddings, int32_t n, int64_t position, int32_t e,
                       std::string& error, bool graphs) {
  CpuExperts* cpu = shared_ ? shared_->cpu_experts.get() : nullptr;
  if (cpu != nullptr && cpu->stopped()) {
    error = "the CPU experts were stopped";
    return false;
  }
  cpu_layers_ = 0;
  if (cpu != nullptr) {
    // The mask is read before run_window, which makes it part of the graph key: a graph recorded
    // for one division of layers between card and CPU must not be launched for another. The CPU
    // experts are woken only when a layer is theirs.
    cpu_layers_ = model_.cpu_layer_mask();
    if (cpu_layers_ != 0) cpu->wake();
  }
  counters_dirty_ = true;
  try {
    const int64_t span = stage_window_inputs(ids, embeddings, n, position);
    if (!run_window(n, e, span, error, graphs)) return false;
  } catch (const std::exception& ex) {
    cudaGetLastError();
    error = ex.what();
    return false;
  }
  // Some CUDA calls leave their failure only in the thread's last error, so it is read once more
  // after an apparently good run.
  const cudaError_t last = cudaGetLastError();
  if (last != cudaSuccess) {
    error = std::string("CUDA: ") + cudaGetErrorString(last);
    return false;
  }
  // The drafter is told of the rows only after the checks pass, so a window that failed to queue
  // does not count as having given it features.
  drafter_.mark_dirty(position, n);
  return true;
}

// Checks the request, makes room, runs the rows in groups of 16 under one hold, then waits and
// releases. For 20 rows the groups are 16 and 4. The cheap refusals come before the lock and
// change nothing, which lets callers treat an early kNoFit as a conversation left as it was.
model::Result Session::decode_window(const model::DecodeRequest& request) {
  const int32_t rows = request.count;
  const int64_t position = request.position;
  if (rows <= 0 || request.tokens == nullptr) return {model::Result::kFailed, "inkling2: an empty window"};
  // Position 0 is let through because it starts the conversation over and so does not depend on
  // the unknown rows.
  if (state_unknown_ != 0 && position > 0)
    return {model::Result::kFailed,
            "inkling2: a failed read left the conversation's state unknown: start it over or restore a checkpoint"};
  if (model_.wedged) return wedged_result();
  if (position < 0 || position + rows > model_.context_limit)
    return {model::Result::kNoFit, "inkling2: the window runs past the context"};
  std::lock_guard<std::recursive_mutex> lock(model_.forward_lock);
  // The number of loans is noted so that a failed run can tell whether copies were published in
  // the meantime, in which case the model is wedged and not merely the window refused.
  const size_t loans_before = model_.loans.size();
  if (heat_ != nullptr) fold_pending_heat(position);
  // Trimming for a new conversation is skipped while read_grid_pieces holds the room, since it has
  // already made room for the whole chunk and not just for this window.
  if (position == 0 && !room_held_ && !prepare_room(rows, 0)) return wedged_result();
  std::string error;
  if (!grow_caches(position + rows, error)) return prefixed_result(error);
  if (heat_ != nullptr) {
    // A next snapshot more than 256 rows ahead, or none, leads to the first call; one already
    // reached leads to the second. At position 1000, a mark of 1300 takes the first, 1200 takes
    // neither and 900 takes the second.
    if (can_rebalance() && (next_snapshot_ < 0 || next_snapshot_ > position + 256))
      rebalance_at(position, true);
    else if (can_rebalance() && position >= next_snapshot_)
      rebalance_at(position, false);
    if (model_.loan_commit_at >= 0 && model_.loan_commit_at <= position) {
      // The lookups are counted before the loans are committed, and the commit happens before the
      // hold opens, so the window's rows meet one settled set of copies.
      if (!count_lookups() || !model_.commit_loans(stream_, position) || model_.wedged) return wedged_result();
    }
  }
  if (!open_window_hold(error)) return {model::Result::kFailed, "inkling2: the CPU experts were stopped"};
  struct Guard {
    Session* s;
    // Covers the early returns and exceptions below. After finish_window the hold is already gone
    // and this does nothing.
    ~Guard() { s->drop_window_hold(); }
  } guard{this};
  // A window that starts before the end of the history rewinds it: the later tokens are cut so
  // that the new ones land at their own positions.
  if (tokens_.size() > static_cast<size_t>(position)) tokens_.resize(static_cast<size_t>(position));
  // A new conversation counts as unknown until its first window has finished, so a failure on the
  // way leaves the mark set.
  if (position == 0) state_unknown_ = 1;
  capture_ms_ = 0;
  const int32_t V = geometry_->n_vocab;
  bool failed = false;
  for (int32_t d = 0; d < rows && !failed; d += 16) {
    const int32_t n = std::min(16, rows - d);
    const bool last_group = d + n >= rows;
    // e is the number of rows at the end of the group that need logits. For 20 rows with picks
    // asked everywhere, it is 16 and then 4; with only the last pick or the logits asked, it is 0
    // and then 1; with neither, it stays 0.
    int32_t e = 0;
    if (request.picks != nullptr)
      e = n;
    else if (last_group && (request.last_pick != nullptr || request.logits != nullptr))
      e = 1;
    // The heat of the previous group is folded before the next group runs, because pending_rows_
    // describes just one group. The last group stays pending and is folded by a later call.
    if (d > 0 && heat_ != nullptr) fold_rows(pending_rows_.rows, stream_, pending_rows_.first);
    if (!run_rows(request.tokens + d, nullptr, n, position + d, e, error, true)) {
      if (!model_.wedged && model_.loans.size() != loans_before)
        model_.wedge("a window failed after publishing prompt loan copies; restart the engine");
      return {model::Result::kFailed, "inkling2: " + error};
    }
    if (heat_ != nullptr) pending_rows_ = {position, d, n};
    routed_rows_ += static_cast<uint64_t>(geometry_->visits.size()) * static_cast<uint64_t>(geometry_->expert_used) *
                    static_cast<uint64_t>(n);
    tokens_.insert(tokens_.end(), request.tokens + d, request.tokens + d + n);
    take_window_logits(e);
    if (e > 0) {
      // The first index passed is the group's offset when every row is picked, and 0 when only the
      // last row is.
      const int32_t* picks = pick(request, request.picks != nullptr ? d : 0, e, error, stream_);
      if (picks == nullptr) {
        failed = true;
        break;
      }
      // The picks reach the host by queued work, so they are read only after this wait. They are
      // then copied to picked_, which no longer depends on the sampler's buffer.
      if (core::window_sync::host_sync(stream_) != cudaSuccess) {
        cudaGetLastError();
        error = "the pick failed";
        failed = true;
        break;
      }
      picked_.assign(picks, picks + e);
      if (request.picks != nullptr)
        for (int32_t i = 0; i < e; ++i) request.picks[d + i] = picked_[static_cast<size_t>(i)];
      if (last_group) {
        if (request.last_pick != nullptr) *request.last_pick = picked_.back();
        // Only the last row's logits are copied, hence e - 1. The copy is queued, and the wait in
        // finish_window completes it before the caller gets its answer.
        if (request.logits != nullptr &&
            cudaMemcpyAsync(request.logits, logits_ + static_cast<uint64_t>(e - 1) * static_cast<uint64_t>(V),
                            static_cast<uint64_t>(V) * 4, cudaMemcpyDeviceToHost, stream_) != cudaSuccess) {
          cudaGetLastError();
          error = "the logits copy failed";
          failed = true;
        }
      }
    }
  }
  if (failed) return {model::Result::kFailed, "inkling2: " + error};
  model::Result result = finish_window("the window failed");
  if (result.code != model::Result::kOk) return result;
  // Reached only after the stream was waited on and the hold released well, so the cache rows are
  // known to be written.
  state_unknown_ = 0;
  if (heat_ != nullptr && !model_.plan_loans(position + 32)) return wedged_result();
  return {};
}

// Fills draw when the drafter can sample as the session does, and returns false when it should
// draft greedily. A top_k outside 1 to V - 1 means the whole vocabulary: 40 stays 40 and is
// sampled, while 0 becomes V and, with a vocabulary above 64, falls back to greedy.
bool Session::draft_draw(const model::DraftRequest& request, DsDrawMeta& draw) const {
  if (!sampler_set_) return false;
  const kernels::SamplerParams& p = sampler_;
  const int32_t V = geometry_->n_vocab;
  const int32_t k = p.top_k >= 1 && p.top_k < V ? p.top_k : V;
  // The drafter draws from its 64 candidates a row: wider settings draft greedily.
  if (k > 64 || p.greedy || !(p.temperature > 0.0f) || p.in_window == 0) return false;
  draw = DsDrawMeta{};
  draw.token = request.last_token;
  draw.position = static_cast<int32_t>(request.position);
  draw.top_k = k;
  draw.min_keep = p.min_keep;
  draw.temperature = p.temperature;
  draw.top_p = p.top_p;
  draw.min_p = p.min_p;
  draw.margin = 8.0f;
  draw.seed = p.seed;
  return true;
}

model::Result Session::draft(const model::DraftRequest& request) {
  if (!drafter_.active()) return {model::Result::kRefused, kNoDsparkDrafter};
  if (model_.wedged) return wedged_result();
  // The drafter's block scratch is the model's, and the feature commits of every session's windows
  // use it too: a block ends before the lock goes, so that no other session's work meets it there.
  std::lock_guard<std::recursive_mutex> lock(model_.forward_lock);
  cudaSetDevice(model_.main_device);
  DsDrawMeta draw;
  const bool sampled = draft_draw(request, draw);
  model::Result r =
      drafter_.draft_block(request.last_token, request.position, request.most, stream_, sampled ? &draw : nullptr);
  // Only a block that has rows pending needs the wait; a failed one returns its own error.
  if (r.ok() && drafter_.pending_rows() > 0) return drafts_waited(std::move(r), stream_);
  return r;
}

model::Result Session::draft_end(int32_t* ids, float* probs, int32_t capacity, int32_t* count) {
  return draft_end(ids, probs, capacity, count, model::DraftNext{});
}

// The count is set to 0 when no drafter is active, so a caller that reads it after a refusal finds
// no drafts.
model::Result Session::draft_end(int32_t* ids, float* probs, int32_t capacity, int32_t* count,
                                 const model::DraftNext& next) {
  if (!drafter_.active()) {
    if (count != nullptr) *count = 0;
    return {model::Result::kRefused, kNoDsparkDrafter};
  }
  return drafter_.draft_end(ids, probs, capacity, count, next, stream_);
}

// Drafts for several sessions in one pass. The pass needs at least two requests and sessions that
// belong to this very model, since they share its weights and lock; otherwise the base class's
// draft_batch takes the requests.
model::Result Session::draft_batch(model::ModelSession* const* sessions, const model::DraftRequest* const* requests,
                                   int32_t count) {
  if (!drafter_.active() || count < 2 || !shared_) return ModelSession::draft_batch(sessions, requests, count);
  if (drafter_.dflash2() != nullptr) return draft_dflash2_batch(sessions, requests, count);
  std::vector<Drafter*> drafters;
  DraftColumns columns;
  for (int32_t i = 0; i < count; ++i) {
    auto* s = dynamic_cast<Session*>(sessions[i]);
    if (s == nullptr || &s->model_ != &model_) return ModelSession::draft_batch(sessions, requests, count);
    drafters.push_back(&s->drafter_);
    columns.add(*requests[i]);
  }
  if (model_.wedged) return wedged_result();
  std::lock_guard<std::recursive_mutex> lock(model_.forward_lock);
  cudaSetDevice(model_.main_device);
  // The shared drafter is made at the first batch, under the lock so that two sessions cannot both
  // make it. It is sized for the larger of the slots and this count: 4 slots and a batch of 2 give
  // 4. It is stored only once creation succeeds, so a failure is tried afresh by the next batch.
  if (!shared_->batched_drafter) {
    auto batched = std::make_unique<BatchedDrafter>();
    std::string error;
    if (!batched->create(model_.drafter_weights.get(), std::max(model_.request.slots, count), model_.context_limit,
                         error))
      return {model::Result::kFailed, "inkling2: " + error};
    shared_->batched_drafter = std::move(batched);
  }
  if (!shared_->batched_drafter->ready()) return ModelSession::draft_batch(sessions, requests, count);
  model::Result r =
      shared_->batched_drafter->draft(drafters.data(), columns.tokens.data(), columns.positions.data(),
                                      columns.wanted.data(), count, stream_);
  // A lone session's block used the shared scratch: it ends under the lock (as in draft).
  if (r.ok()) return drafts_waited(std::move(r), stream_);
  return r;
}

// The same course as draft_batch for drafters that have a dflash2 state. It is called from there
// after shared_ was checked, and it relies on that check.
model::Result Session::draft_dflash2_batch(model::ModelSession* const* sessions,
                                           const model::DraftRequest* const* requests, int32_t count) {
  std::vector<Df2State*> states;
  DraftColumns columns;
  for (int32_t i = 0; i < count; ++i) {
    auto* s = dynamic_cast<Session*>(sessions[i]);
    if (s == nullptr || &s->model_ != &model_ || s->drafter_.dflash2() == nullptr)
      return ModelSession::draft_batch(sessions, requests, count);
    states.push_back(s->drafter_.dflash2());
    columns.add(*requests[i]);
  }
  if (model_.wedged) return wedged_result();
  std::lock_guard<std::recursive_mutex> lock(model_.forward_lock);
  cudaSetDevice(model_.main_device);
  Df2Model* m = states[0]->model();
  // The first member's model serves the whole batch, so it must be present and converted before
  // the shared batch is built from it.
  if (m == nullptr || !m->converted) return ModelSession::draft_batch(sessions, requests, count);
  if (!shared_->dflash2_batch) {
    auto batch = std::make_unique<Df2Batch>();
    std::string error;
    if (!batch->create(m, std::max(model_.request.slots, count), error))
      return {model::Result::kFailed, "inkling2: " + error};
    shared_->dflash2_batch = std::move(batch);
  }
  if (!shared_->dflash2_batch->ready()) return ModelSession::draft_batch(sessions, requests, count);
  model::Result r = shared_->dflash2_batch->draft(
      states.data(), columns.tokens.data(), columns.positions.data(), columns.wanted.data(), count, stream_);
  // The pass used the model's blocks' buffers and every member's rings: it ends under the lock.
  if (r.ok()) return drafts_waited(std::move(r), stream_);
  return r;
}

// The grid on which prompts are cut into pieces, or 0 for no cutting. It applies with two or more
// slots and no layer split between cards.
int64_t Session::prompt_grid() const {
  return model_.split_layer <= 0 && model_.request.slots >= 2 ? 4096 : 0;
}

bool Session::read_beside_ok() {
  const bool peer_live = model_.peer != nullptr && model_.peer->is_open();
  return model_.split_layer <= 0 && !peer_live;
}

int32_t Session::min_chunk_rows(int64_t tokens, int64_t position) {
  (void)tokens;
  (void)position;
  // With the peer model open no read may go beside the windows, and the largest int says so: no
  // chunk can be that long.
  if (model_.peer != nullptr && model_.peer->is_open()) return std::numeric_limits<int32_t>::max();
  // A read beside the windows goes through the prompt reader: it must be longer than what the
  // reader leaves to windows.
  const int64_t least = std::max<int64_t>(model_.spill_active ? 65 : 17, Prompt::threshold(model_) + 1);
  return static_cast<int32_t>(std::min<int64_t>(least, std::numeric_limits<int32_t>::max()));
}

model::Result Session::settle() {
  const model::Result started = model_.serving_start();
  if (started.code != model::Result::kOk) return started;
  if (model_.wedged) return wedged_result();
  return {};
}

// Chooses the way a prompt chunk is read: one piece beside the windows, pieces on the grid, the
// prompt reader for more rows than its threshold, or small windows for the rest.
model::Result Session::prefill_chunk(const model::PrefillRequest& request) {
  if (model_.wedged) return wedged_result();
  const int64_t position = request.start;
  if (request.ids == nullptr || request.count <= 0) return {model::Result::kFailed, "inkling2: an empty prompt chunk"};
  if (state_unknown_ != 0 && position > 0)
    return {model::Result::kFailed,
            "inkling2: a failed read left the conversation's state unknown: start it over or restore a checkpoint"};
  if (position < 0 || position + request.count > model_.context_limit)
    return {model::Result::kNoFit, "inkling2: the prompt runs past the context"};
  const int64_t threshold = Prompt::threshold(model_);
  const int64_t grid = prompt_grid();
  // A read beside other sessions' windows is one piece of the prompt path: long enough for the
  // reader and, with a grid, crossing no multiple of it.
  if (request.beside) {
    // On a grid of 4096, a read that starts at 4000 may have at most 96 rows here, and one that
    // starts at 4096 may have 4096.
    const bool one_piece = grid == 0 || request.count <= grid - position % grid;
    if (request.count <= threshold || !one_piece)
      return {model::Result::kFailed, "inkling2: a read beside the windows is one prompt-path piece of the grid"};
    // The read runs on the caller's thread, whose current card may be another: the main card for
    // the read, the caller's again after it.
    int before = -1;
    if (cudaGetDevice(&before) != cudaSuccess) {
      cudaGetLastError();
      before = -1;
    }
    cudaSetDevice(model_.main_device);
    const model::Result r = read_long_prompt(request);
    // The caller's card is put back after a failed read too, as the result is returned only
    // afterwards. When the card could not be asked, there is nothing to restore.
    if (before >= 0) cudaSetDevice(before);
    return r;
  }
  if (grid > 0) return read_grid_pieces(request, grid);
  if (request.count > threshold) return read_long_prompt(request);
  return read_prompt_by_windows(request);
}

// Cuts the chunk at multiples of the grid. With a grid of 4096, 5000 rows from position 4000 are
// read as 96, 4096 and 808 rows. The lock is held across the pieces, and the reads inside take it
// again, which the recursive mutex allows.
model::Result Session::read_grid_pieces(const model::PrefillRequest& request, int64_t grid) {
  const int64_t position = request.start;
  const int32_t count = request.count;
  const int64_t threshold = Prompt::threshold(model_);
  // Between pieces the stop and the yield are asked and the progress told; inside a piece neither
  // is. A piece that fails after an earlier one was read leaves states no one can vouch for.
  std::lock_guard<std::recursive_mutex> lock(model_.forward_lock);
  // The caches take the whole chunk before its first piece: a pool without room refuses it while
  // nothing is read, and the pieces neither trim nor grow them again.
  if (heat_ != nullptr) fold_pending_heat(position);
  if (position == 0 && !prepare_room(count, 0)) return wedged_result();
  std::string error;
  if (!grow_caches(position + count, error)) return prefixed_result(error);
  struct Held {
    uint8_t& flag;
    // The flag is lowered on every way out, exceptions included; left up, it would keep the next
    // new conversation from making its room.
    ~Held() { flag = 0; }
  } held{room_held_};
  room_held_ = 1;
  int32_t d = 0;
  while (d < count) {
    // The stop and the yield are not asked before the first piece, so a call that comes this far
    // makes some progress.
    if (d > 0 && request.stop_now && request.stop_now()) break;
    const int64_t at = position + d;
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(count - d, grid - at % grid));
    if (d > 0 && request.give_way && request.give_way(d, n)) {
      request.gave_way_rows = d;
      request.resume_out = 0;
      break;
    }
    model::PrefillRequest piece = request;
    // The piece's fields are moved to its own start. In the example above, the second piece has d
    // = 96 and n = 4096, so last_row falls by 96 and after grows by the 808 rows still to come.
    piece.ids = request.ids + d;
    piece.count = n;
    piece.start = at;
    piece.remaining = std::max<int64_t>(request.remaining - d, 0);
    piece.last_row = request.last_row - d;
    piece.after = request.after + (count - d - n);
    piece.more = request.more || d + n < count;
    // Progress and yielding belong to the whole chunk and are handled by this loop. A piece would
    // count its rows from its own start and so report wrong totals.
    piece.on_rows = nullptr;
    piece.give_way = nullptr;
    piece.resume = 0;
    piece.gave_way_rows = 0;
    piece.resume_out = 0;
    const model::Result r = n > threshold ? read_long_prompt(piece) : read_prompt_by_windows(piece);
    if (!r.ok()) {
      // A first piece refused with kNoFit has read nothing, so the earlier state still stands.
      // After other failures, or once a piece was read, the state is marked unknown, and the
      // history goes back to where the chunk began.
      if (d > 0 || r.code != model::Result::kNoFit) state_unknown_ = 1;
      if (tokens_.size() > static_cast<size_t>(position)) tokens_.resize(static_cast<size_t>(position));
      return r;
    }
    // A stop inside the piece ends the chunk with the rows read so far.
    const int64_t read = static_cast<int64_t>(tokens_.size()) - at;
    if (read < n) {
      if (read > 0 && request.on_rows) request.on_rows(d + read);
      break;
    }
    d += n;
    if (request.on_rows) request.on_rows(d);
  }
  return {};
}

// For 40 rows the windows have 16, 16 and 8. They ask for neither picks nor logits, so
// decode_window computes no logits for them.
model::Result Session::read_prompt_by_windows(const model::PrefillRequest& request) {
  const int64_t position = request.start;
  // The prompt goes through windows of up to 16 rows that draw nothing; a stop asked between them
  // ends the read with the rows read so far. A window that fails after the first has written
  // leaves cache rows that no one can vouch for: the state stays unknown until the conversation
  // starts over or a checkpoint is restored.
  std::lock_guard<std::recursive_mutex> lock(model_.forward_lock);
  int32_t done = 0;
  while (done < request.count) {
    if (done > 0 && request.stop_now && request.stop_now()) break;
    model::DecodeRequest window;
    window.tokens = request.ids + done;
    window.count = std::min(16, request.count - done);
    window.position = position + done;
    const model::Result result = decode_window(window);
    if (!result.ok()) {
      // kNoFit on the first window means nothing was written, so the state keeps its standing;
      // other failures make it unknown.
      if (done > 0 || result.code != model::Result::kNoFit) state_unknown_ = 1;
      if (tokens_.size() > static_cast<size_t>(position)) tokens_.resize(static_cast<size_t>(position));
      return result;
    }
    done += window.count;
  }
  // Told once at the end, with the rows really read, which after a stop are fewer than the
  // request's count.
  if (request.on_rows) request.on_rows(done);
  return {};
}

// Reads a long run of token ids or embedding rows through the prompt reader. The options are a
// base: the position, the stop, the progress and whether it runs beside windows are taken from the
// request. The history is handed to the reader, so its growth is what tells the rows read.
model::Result Session::read_long_prompt(const model::PrefillRequest& request, const PromptRequest& options,
                                        std::function<bool()> recall, const float* embeddings) {
  const int32_t rows = request.count;
  const int64_t position = request.start;
  if ((request.ids == nullptr && embeddings == nullptr) || rows <= 0)
    return {model::Result::kFailed, "inkling2: an empty prompt chunk"};
  if (state_unknown_ != 0 && position > 0)
    return {model::Result::kFailed,
            "inkling2: a failed read left the conversation's state unknown: start it over or restore a checkpoint"};
  if (position < 0 || position + rows > model_.context_limit)
    return {model::Result::kNoFit, "inkling2: the prompt runs past the context"};
  std::unique_lock<std::recursive_mutex> lock(model_.forward_lock);
  if (heat_ != nullptr) fold_pending_heat(position);
  if (position == 0 && !room_held_ && !prepare_room(rows, 0)) return wedged_result();
  std::string error;
  if (!grow_caches(position + rows, error)) return prefixed_result(error);
  PromptRunner* runner = prompt_stand_in_for_tests.load(std::memory_order_relaxed);
  if (runner == nullptr) {
    // The reader is made at the first long read, under the lock, and then kept in the shared state
    // for the sessions that use it.
    if (!shared_->prompt) {
      shared_->prompt = Prompt::make(model_, stream_, error);
      if (!shared_->prompt) return {model::Result::kFailed, "inkling2: " + error};
    }
    runner = shared_->prompt.get();
  }
  if (tokens_.size() > static_cast<size_t>(position)) tokens_.resize(static_cast<size_t>(position));
  if (position == 0) state_unknown_ = 1;
  PromptRequest read = options;
  read.first = position;
  read.beside = request.beside;
  read.stop = request.stop_now;
  read.progress = request.on_rows;
  int64_t gave_way_at = 0;
  // A yield already set in the options wins over the request's. Where no place for the yielded row
  // was given, the local gave_way_at takes it and is passed back below; it stays 0 when the read
  // did not give way.
  if (!read.yield && request.give_way) read.yield = request.give_way;
  if (read.yield && read.yield_row == nullptr) read.yield_row = &gave_way_at;
  PromptBinding binding;
  binding.kv = &caches_;
  binding.drafter = &drafter_;
  binding.stream = stream_;
  binding.history = &tokens_;
  binding.recall = recall ? std::move(recall) : std::function<bool()>([this, position] { return recall_prompt_loan(position); });
  // A read beside running windows lets them run between its chunks (they add the credit the read
  // takes); it stages from RAM only, so the copies their rebalances move are never its sources.
  if (read.beside) lock.unlock();
  const model::Result result =
      embeddings != nullptr
          ? runner->run_rows(read, embeddings, std::max(geometry_->image_token, 0), rows, binding)
          : runner->run(read, request.ids, rows, binding);
  if (!result.ok()) {
    // The reader hands the history each chunk it queued: a failed read keeps none of them.
    state_unknown_ = 1;
    if (tokens_.size() > static_cast<size_t>(position)) tokens_.resize(static_cast<size_t>(position));
    return result;
  }
  // A read that stopped or gave way also comes here: the rows it did read are known, and only
  // those are counted in routed_rows_.
  state_unknown_ = 0;
  request.gave_way_rows = static_cast<int32_t>(gave_way_at);
  request.resume_out = 0;
  const uint64_t read_rows = tokens_.size() - static_cast<size_t>(position);
  routed_rows_ += static_cast<uint64_t>(geometry_->visits.size()) * static_cast<uint64_t>(geometry_->expert_used) *
                  read_rows;
  return result;
}

model::Result Session::prefill_embeddings(const float* rows, int32_t row_count, int64_t position,
                                          model::ImageGrid grid) {
  (void)grid;
  if (model_.wedged) return wedged_result();
  if (rows == nullptr || row_count <= 0) return {model::Result::kFailed, "inkling2: no embedding rows"};
  if (state_unknown_ != 0 && position > 0)
    return {model::Result::kFailed,
            "inkling2: a failed read left the conversation's state unknown: start it over or restore a checkpoint"};
  if (position < 0 || position + row_count > model_.context_limit)
    return {model::Result::kNoFit, "inkling2: the picture runs past the context"};
  // With more than 16 rows the prompt reader takes the embeddings. The ids stay null, which it
  // accepts because embeddings are given.
  if (row_count > 16) {
    model::PrefillRequest request;
    request.count = row_count;
    request.start = position;
    return read_long_prompt(request, {}, {}, rows);
  }
  // A few rows go through windows of up to 16 rows that draw nothing; the history takes the image
  // token once a row.
  std::lock_guard<std::recursive_mutex> lock(model_.forward_lock);
  if (heat_ != nullptr) fold_pending_heat(position);
  std::string error;
  if (!grow_caches(position + row_count, error)) return prefixed_result(error);
  if (tokens_.size() > static_cast<size_t>(position)) tokens_.resize(static_cast<size_t>(position));
  // Set at whatever position the picture starts, since the rows are about to overwrite cache rows.
  // It is cleared only after finish_window has succeeded.
  state_unknown_ = 1;
  if (!open_window_hold(error)) return {model::Result::kFailed, "inkling2: " + error};
  // The history needs a valid token for the picture's rows, so a negative image token is written
  // as 0.
  const int32_t image = std::max(geometry_->image_token, 0);
  const uint64_t W = static_cast<uint64_t>(geometry_->width);
  // No more than 16 rows come this far, so the loop makes a single pass.
  for (int32_t d = 0; d < row_count; d += 16) {
    const int32_t n = std::min(16, row_count - d);
    if (!run_rows(nullptr, rows + static_cast<uint64_t>(d) * W, n, position + d, 0, error, true)) {
      drop_window_hold();
      if (tokens_.size() > static_cast<size_t>(position)) tokens_.resize(static_cast<size_t>(position));
      return {model::Result::kFailed, "inkling2: " + error};
    }
    if (heat_ != nullptr) fold_rows(n, stream_, 0);
    routed_rows_ += static_cast<uint64_t>(geometry_->visits.size()) * static_cast<uint64_t>(geometry_->expert_used) *
                    static_cast<uint64_t>(n);
    tokens_.insert(tokens_.end(), static_cast<size_t>(n), image);
  }
  const model::Result result = finish_window("the image rows failed");
  drop_window_hold();
  if (result.code != model::Result::kOk) {
    if (tokens_.size() > static_cast<size_t>(position)) tokens_.resize(static_cast<size_t>(position));
    return result;
  }
  state_unknown_ = 0;
  return {};
}

// Prepares one member for a batched window: it refuses a session whose state is unknown and grows
// the caches to the window's end. It opens no hold; batch_inputs does that for the whole batch.
bool Session::batch_window(const model::DecodeRequest& request, std::string& error) {
  if (state_unknown_ != 0) {
    error = "a failed read left the conversation's state unknown: start it over or restore a checkpoint";
    return false;
  }
  return grow_caches(request.position + request.count, error);
}

// Opens the hold and stages the rows of the batch's sessions as one window. On success the hold
// stays open until batch_end; on failure it is already dropped. Three values are added to key, in
// this order: the span, a size class and the CPU layer mask.
bool Session::batch_inputs(const model::BatchWindowArgs& args, std::vector<uint64_t>& key, std::string& error) {
  if (!open_window_hold(error)) return false;
  auto fail = [&](const std::string& text) {
    drop_window_hold();
    error = text;
    return false;
  };
  if (!drop_read_ahead(error)) return fail(error);
  const model::BatchWindowTable& t = *args.table;
  // The side record: the session count, then each session's first row and the total rows.
  int32_t side[66] = {};
  side[0] = args.count;
  int32_t most = 1;
  for (int32_t i = 0; i < args.count; ++i) {
    side[1 + i] = t.entries[static_cast<size_t>(i)].row_offset;
    most = std::max(most, t.entries[static_cast<size_t>(i)].rows);
  }
  side[1 + args.count] = t.total_rows;
  CpuExperts* cpu = shared_ ? shared_->cpu_experts.get() : nullptr;
  if (cpu != nullptr && cpu->stopped()) return fail("the CPU experts were stopped");
  int64_t span = 0;
  try {
    span = stage_window_inputs(t.tokens.data(), nullptr, t.total_rows, 0, t.positions.data(), side);
  } catch (const std::exception& ex) {
    cudaGetLastError();
    return fail(ex.what());
  }
  key.push_back(static_cast<uint64_t>(span));
  // The size class follows the largest member: 5 rows give 15 and so class 0, 6 rows give 18 and
  // class 1, and 11 rows give 33 and class 2.
  key.push_back(3 * most <= 16 ? 0 : static_cast<uint64_t>((3 * most + 31) / 32));
  cpu_layers_ = 0;
  if (cpu != nullptr) {
    cpu_layers_ = model_.cpu_layer_mask();
    if (cpu_layers_ != 0) cpu->wake();
  }
  key.push_back(cpu_layers_);
  const cudaError_t last = cudaGetLastError();
  if (last != cudaSuccess) return fail(std::string("CUDA: ") + cudaGetErrorString(last));
  // Cleared for the new window, so that batch_picks does not hand out the draw of an earlier one.
  batch_sampled_ = false;
  ++shared_->windows;
  counters_dirty_ = true;
  return true;
}

// Runs the forward for the staged rows, with logits for each of them, since members may pick
// anywhere in the window. It must follow batch_inputs, which opened the hold.
bool Session::batch_run(const model::BatchWindowArgs& args, std::string& error) {
  const model::BatchWindowTable& t = *args.table;
  const int64_t span = window_span(t.last_position, t.total_rows, model_.kv_int8);
  // batch_ is set only while the forward runs and is cleared on the caught failure too, because
  // args belongs to the caller and the pointer must not outlive the call.
  batch_ = &args;
  try {
    for (CardLane& l : lanes_) l.side_a_pending = l.side_b_pending = 0;
    forward(t.total_rows, t.total_rows, span);
    lane_join(lanes_[0]);
  } catch (const std::exception& ex) {
    batch_ = nullptr;
    cudaGetLastError();
    error = ex.what();
    return false;
  }
  batch_ = nullptr;
  return true;
}

// Takes one member's share of the finished forward: its history, its drafter features, its heat
// rows and its logits. The rows of a member lie together from row_offset on.
void Session::batch_pick(const model::BatchWindowArgs& args, int32_t member) {
  const model::DecodeRequest& w = args.windows[member];
  const model::BatchRowEntry& b = args.table->entries[static_cast<size_t>(member)];
  if (tokens_.size() > static_cast<size_t>(w.position)) tokens_.resize(static_cast<size_t>(w.position));
  tokens_.insert(tokens_.end(), w.tokens, w.tokens + w.count);
  // The window's forward left this session's rows' features in the shared buffer.
  if (drafter_.active() && b.row_offset + b.rows <= drafter_.feature_rows()) {
    drafter_.take_features(static_cast<const int32_t*>(scratch_.entry[50]) + b.row_offset, b.rows, args.stream,
                           b.row_offset);
    drafter_.mark_dirty(w.position, w.count, b.row_offset);
  } else {
    // When the features are not to be had, the drafter forgets its state, so that it does not
    // draft from rows that no longer match the history.
    drafter_.forget();
  }
  routed_rows_ += static_cast<uint64_t>(geometry_->visits.size()) * static_cast<uint64_t>(geometry_->expert_used) *
                  static_cast<uint64_t>(w.count);
  if (heat_ != nullptr) {
    Session* leader = static_cast<Session*>(args.sessions[0]);
    // Member 0 empties the leader's list and the others append to it, so member 0 must be handled
    // first or the rows of earlier members are lost.
    if (member == 0) leader->batch_rows_.clear();
    leader->batch_rows_.push_back({this, b.row_offset, b.rows});
  }
  const int32_t a = args.picked_rows[member];
  logit_rows_ = a;
  if (a <= 0) {
    logits_ = nullptr;
    return;
  }
  const uint64_t V = static_cast<uint64_t>(geometry_->n_vocab);
  // The picked rows are the member's last a rows. With row_offset 8, 5 rows and a = 2, the logits
  // start at row 11 of the shared buffer and end with row 12.
  logits_ = static_cast<float*>(scratch_.entry[47]) + V * static_cast<uint64_t>(b.row_offset + b.rows - a);
  // The logits lie in a shared buffer that a later window writes again; the window count kept here
  // tells which window they belong to.
  logits_epoch_ = shared_->windows;
  if (w.logits != nullptr &&
      cudaMemcpyAsync(w.logits, logits_ + V * static_cast<uint64_t>(a - 1), V * 4, cudaMemcpyDeviceToHost,
                      args.stream) != cudaSuccess)
    cudaGetLastError();
}

namespace {

// A request drawn by the plain greedy pick: no sampler settings, or greedy ones without a
// penalty history in use.
bool greedy_request(const model::DecodeRequest& w) {
  // Without sampler settings the pick is greedy. With them, a temperature of 0 or less counts as
  // greedy too, and a penalty matters only when both its length and the history are there.
  if (w.sampler == nullptr) return true;
  const kernels::SamplerParams& p = *w.sampler;
  if (!p.greedy && p.temperature > 0.0f) return false;
  return p.penalty_last_n <= 0 || w.history == nullptr || w.history_count <= 0;
}

}  // namespace

const int32_t* Session::batch_picks(const model::BatchWindowArgs& args, int32_t member, std::string& error) {
  const model::DecodeRequest& w = args.windows[member];
  const model::BatchRowEntry& b = args.table->entries[static_cast<size_t>(member)];
  const int32_t a = args.picked_rows[member];
  // The shared greedy draw is used only if every member is greedy and has no bias. A single member
  // that samples sends them all to their own pick, so the members of one window take the same
  // path.
  bool greedy = true;
  for (int32_t i = 0; i < args.count && greedy; ++i)
    greedy = !static_cast<const Session*>(args.sessions[i])->has_bias_ && greedy_request(args.windows[i]);
  if (!greedy) return pick(w, 0, a, error, args.stream);
  // The member's settings are stored even though the shared draw does not read them, because later
  // calls, such as draft_draw, look at the session's settings.
  if (!set_sampling(w, 0, a, error, args.stream)) return nullptr;
  Session* leader = static_cast<Session*>(args.sessions[0]);
  // The one draw over every row of the window runs at its first pick, whichever session asks
  // first: a leader without picked rows is never asked.
  if (!leader->batch_sampled_) {
    kernels::SamplerParams p;
    p.greedy = true;
    p.temperature = 0.0f;
    const int32_t total = args.table->total_rows;
    int32_t* out = static_cast<int32_t*>(leader->batch_picks_device_);
    kernels::sample_tokens(static_cast<const float*>(scratch_.entry[47]), total, geometry_->n_vocab, nullptr, 0, &p,
                           out, args.stream);
    // The copy is only queued. The caller must wait on args.stream before it reads through the
    // returned pointer.
    if (cudaMemcpyAsync(leader->batch_picks_host_, out, static_cast<uint64_t>(total) * 4, cudaMemcpyDeviceToHost,
                        args.stream) != cudaSuccess) {
      cudaGetLastError();
      error = "the pick failed";
      return nullptr;
    }
    leader->batch_sampled_ = true;
  }
  // The draw holds one token a row of the window, so the index follows the same rule as the
  // logits: row_offset 8, 5 rows and a = 2 give entry 11.
  return leader->batch_picks_host_ + (b.row_offset + b.rows - a);
}

// Closes the hold of batch_inputs. Without a status the batch was given up: the stream is waited
// on here and the answer is false. With one, the caller has already waited, and 0 stands for
// success.
bool Session::batch_end(std::optional<int32_t> status) {
  if (!status.has_value()) {
    drop_window_hold();
    return false;
  }
  return release_window_hold(*status);
}

}  // namespace trevik::models::inkling2
