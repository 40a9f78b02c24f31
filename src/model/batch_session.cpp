/*
 * Runs the windows of several sessions of one model as a single batch on the first session's
 * stream, and replays a captured CUDA graph when the same composition returns. A batch is
 * validated and laid out as one row table, its inputs are prepared, the work is run or launched,
 * and the picks are copied out after the stream has been waited for. Graphs and the compositions
 * seen so far live in a GraphCache that the member sessions share. A second path splits the batch
 * into two stages, with the state between them held in the leading session.
 */
#include "model/batch_session.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/gpu/device_query.h"
#include "platform/gpu/window_sync.h"
#include "platform/log.h"

namespace trevik::model {

namespace {

// While this is on, compositions without a graph run directly and no new graph is captured; graphs
// already cached are still launched.
std::atomic<uint8_t> g_read_beside{0};

// Removes the lowest stamps until one more entry fits: with capacity 4 and 4 entries, one goes.
// Erasing shifts the vector, so pointers and references into it taken earlier no longer hold.
template <class Entry>
void evict_oldest(std::vector<Entry>& entries, size_t capacity) {
  while (!entries.empty() && entries.size() >= capacity) {
    auto oldest = entries.begin();
    for (auto it = entries.begin(); it != entries.end(); ++it)
      if (it->stamp < oldest->stamp) oldest = it;
    entries.erase(oldest);
  }
}

cudaError_t wait_stream(cudaStream_t stream) { return core::window_sync::host_sync(stream); }

}  // namespace

void set_read_beside(bool on) { g_read_beside.store(on ? 1 : 0); }
bool read_beside() { return g_read_beside.load() != 0; }

// Makes room first, so the new graph cannot be the one evicted. The returned reference holds only
// until the next insert.
CapturedGraph& GraphCache::insert(std::vector<uint64_t> key, CapturedGraph&& graph) {
  evict_oldest(graphs, graph_capacity);
  graph_stamp += 1;
  GraphEntry entry;
  entry.key = std::move(key);
  entry.graph = std::move(graph);
  entry.stamp = graph_stamp;
  graphs.push_back(std::move(entry));
  return graphs.back().graph;
}

// Works on a list apart from the graphs, so a composition may lose its seen entry while its graph
// stays cached, or the reverse.
uint8_t& GraphCache::remember(std::vector<uint64_t> key, uint8_t status) {
  evict_oldest(seen, seen_capacity);
  seen_stamp += 1;
  seen.push_back(SeenEntry{std::move(key), status, seen_stamp});
  return seen.back().status;
}

// Does not renew the stamp; the caller must do so on a hit, or an entry in steady use ages like an
// idle one.
GraphCache::GraphEntry* GraphCache::find_graph(const std::vector<uint64_t>& key) {
  for (GraphEntry& e : graphs)
    if (e.key == key) return &e;
  return nullptr;
}

GraphCache::SeenEntry* GraphCache::find_seen(const std::vector<uint64_t>& key) {
  for (SeenEntry& e : seen)
    if (e.key == key) return &e;
  return nullptr;
}

// Lays the windows end to end. Windows of 2 rows at position 10 and 3 rows at 40 give first rows 0
// and 2, positions 10, 11, 40, 41, 42, a total of 5 and last position 42. A window may end exactly
// at the context. On failure `out` can be partly filled and must not be used.
bool check_batch_windows(BatchWindowTable& out, const DecodeRequest* windows, int32_t count, int32_t most_rows,
                         int64_t context, std::string& error) {
  out.entries.clear();
  out.tokens.clear();
  out.positions.clear();
  out.total_rows = 0;
  out.last_position = 0;
  if (count < 1 || count > 64) {
    error = "a batch of " + std::to_string(count) + " windows";
    return false;
  }
  for (int32_t i = 0; i < count; ++i) {
    const DecodeRequest& w = windows[i];
    if (w.count < 1 || !w.tokens) {
      error = "an empty window in a batch";
      return false;
    }
    if (w.position < 0 || w.position + w.count > context) {
      error = "a window of the batch runs past the context";
      return false;
    }
    out.entries.push_back({out.total_rows, w.count, w.position});
    for (int32_t j = 0; j < w.count; ++j) {
      out.tokens.push_back(w.tokens[j]);
      out.positions.push_back(static_cast<int32_t>(w.position + j));
    }
    out.total_rows += w.count;
    out.last_position = std::max(out.last_position, w.position + w.count - 1);
  }
  if (out.total_rows > most_rows) {
    error = "a batch of " + std::to_string(out.total_rows) + " rows (at most " + std::to_string(most_rows) + ")";
    return false;
  }
  return true;
}

Result BatchSession::fail(int32_t code, const std::string& text) const { return {code, std::string(name()) + ": " + text}; }

// Sessions belong together when they share one GraphCache. A null or foreign session fails the
// cast, and a repeated one is refused. This session must come first, because the batch uses its
// stream and hooks.
Result BatchSession::members(ModelSession* const* sessions, int32_t count, std::vector<BatchSession*>& out) const {
  out.clear();
  GraphCache* state = const_cast<BatchSession*>(this)->batch_state();
  for (int32_t i = 0; i < count; ++i) {
    auto* member = dynamic_cast<BatchSession*>(sessions[i]);
    if (!member || member->batch_state() != state || std::find(out.begin(), out.end(), member) != out.end())
      return fail(2, "a batch of sessions that are not distinct sessions of this model");
    out.push_back(member);
  }
  if (out.empty() || out[0] != this) return fail(2, "a batch runs on its first session");
  return {};
}

namespace {

// Rows to pick per window: all of them when `picks` is set, otherwise one if the last pick or
// logits are wanted, otherwise none.
std::vector<int32_t> picked_counts(const DecodeRequest* windows, int32_t count) {
  std::vector<int32_t> picked(static_cast<size_t>(count), 0);
  for (int32_t i = 0; i < count; ++i) {
    if (windows[i].picks)
      picked[i] = windows[i].count;
    else if (windows[i].last_pick || windows[i].logits)
      picked[i] = 1;
  }
  return picked;
}

}  // namespace

// Queues the picks of every member, then waits once for the whole batch. The pointers from
// batch_picks are read only after that wait and after batch_end has confirmed the window. With one
// picked row, n - 1 is 0, so the last pick is right whether one row or all were picked.
Result BatchSession::finish_picks(const BatchWindowArgs& args, cudaStream_t stream) {
  std::vector<const int32_t*> picks(static_cast<size_t>(args.count), nullptr);
  std::string error;
  for (int32_t m = 0; m < args.count; ++m) {
    args.sessions[m]->batch_pick(args, m);
    if (args.picked_rows[m] == 0) continue;
    picks[m] = args.sessions[m]->batch_picks(args, m, error);
    if (!picks[m]) {
      batch_end(std::nullopt);
      return fail(2, error);
    }
  }
  const cudaError_t status = wait_stream(stream);
  const bool stands = batch_end(static_cast<int32_t>(status));
  if (!stands || status != cudaSuccess)
    return fail(2, status != cudaSuccess ? "the batch window failed" : "the window was stopped");
  for (int32_t m = 0; m < args.count; ++m) {
    const int32_t n = args.picked_rows[m];
    if (n == 0) continue;
    const DecodeRequest& w = args.windows[m];
    if (w.picks) std::memcpy(w.picks, picks[m], sizeof(int32_t) * static_cast<size_t>(n));
    if (w.last_pick) *w.last_pick = picks[m][n - 1];
  }
  return {};
}

Result BatchSession::decode_batch(ModelSession* const* sessions, const DecodeRequest* windows, int32_t count) {
  if (count == 1) return sessions[0]->decode_window(windows[0]);
  std::vector<BatchSession*> group;
  Result r = members(sessions, count, group);
  if (r.code != 0) return r;
  for (BatchSession* m : group)
    if (!m->batch_ready()) return ModelSession::decode_batch(sessions, windows, count);

  BatchWindowTable table;
  std::string error;
  if (!check_batch_windows(table, windows, count, batch_rows(), context_limit(), error)) return fail(2, error);
  for (int32_t i = 0; i < count; ++i)
    if (!group[i]->batch_window(windows[i], error)) return fail(3, error);
  // The batch runs on this session's stream, which orders it after this session's own earlier
  // work. The other members' streams have no such order, so they are waited for here.
  for (int32_t i = 1; i < count; ++i)
    if (wait_stream(group[i]->stream()) != cudaSuccess) return fail(2, "a session's stream failed");

  const std::vector<int32_t> picked = picked_counts(windows, count);
  cudaStream_t s = stream();
  BatchWindowArgs args{&table, group.data(), windows, picked.data(), count, s};
  std::vector<uint64_t> key;
  if (!batch_inputs(args, key, error)) return fail(2, error);
  auto abandon = [&](int32_t code, const std::string& text) {
    batch_end(std::nullopt);
    return fail(code, text);
  };

  // A graph is replayed only on an exact key match, so the key must tell apart whatever changes
  // the recorded work. Members A and B with 2 and 3 rows and 2 and 1 picks add A, 2, 2, B, 3, 1,
  // and then the total 5. Swapping A and B gives another key.
  if (key_rows()) {
    for (int32_t i = 0; i < count; ++i) {
      key.push_back(reinterpret_cast<uint64_t>(group[i]));
      key.push_back(static_cast<uint64_t>(windows[i].count));
      key.push_back(static_cast<uint64_t>(picked[i]));
    }
  } else if (key_sessions()) {
    for (int32_t i = 0; i < count; ++i) key.push_back(reinterpret_cast<uint64_t>(group[i]));
  }
  key.push_back(static_cast<uint64_t>(table.total_rows));

  if (!batch_graphs()) {
    if (!batch_run(args, error)) {
      wait_stream(s);
      return abandon(2, error);
    }
  } else if (GraphCache* cache = batch_state(); GraphCache::GraphEntry* entry = cache->find_graph(key)) {
    cache->graph_stamp += 1;
    entry->stamp = cache->graph_stamp;
    if (!entry->graph.launch(s, error)) return abandon(2, error);
  } else {
    GraphCache::SeenEntry* seen = cache->find_seen(key);
    if (seen) {
      cache->seen_stamp += 1;
      seen->stamp = cache->seen_stamp;
    }
    // A composition runs directly the first time, runs and is captured the second time, and is
    // launched from its graph after that. One that appears once therefore costs no capture.
    if (!seen) {
      cache->remember(key, GraphCache::kSeen);
      if (!batch_run(args, error)) return abandon(2, error);
    } else if (seen->status == GraphCache::kNoGraph || read_beside()) {
      // `read_beside` leaves the status as it is, so the composition can still be captured later;
      // kNoGraph rules that out for as long as the entry stays in the list.
      if (!batch_run(args, error)) return abandon(2, error);
    } else {
      // This run yields the window's result. The one inside the capture below only records work,
      // and the new graph is not launched this time.
      if (!batch_run(args, error)) return abandon(2, error);
      CapturedGraph graph;
      if (!graph.begin(s, error)) return abandon(2, error);
      bool ran = false;
      // No exception may leave this block: the stream is still capturing, and the capture has to
      // be ended before returning.
      try {
        ran = batch_run(args, error);
      } catch (const std::exception& e) {
        error = e.what();
      } catch (...) {
        error = "an exception inside the capture";
      }
      if (!ran) {
        cudaGraph_t partial = nullptr;
        if (cudaStreamEndCapture(s, &partial) == cudaSuccess && partial) cudaGraphDestroy(partial);
        // Clears the error left by the broken capture, which a later batch would otherwise read as
        // its own.
        cudaGetLastError();
        return abandon(2, error);
      }
      if (graph.end(s, error)) {
        cache->insert(key, std::move(graph));
      } else if (graph.last_error() == cudaErrorMemoryAllocation) {
        // The window has already run, so lacking memory for its graph is no failure. Unless the
        // error is cleared here, the check after this block would fail the window.
        cudaGetLastError();
        error.clear();
        if (!cache->warned) {
          cache->warned = true;
          platform::log_warning("trevik batch",
                                "%s: a window's graph found no device memory: windows of its composition run "
                                "without one",
                                name());
        }
        // The lookup above may have moved; find the entry again.
        if (GraphCache::SeenEntry* again = cache->find_seen(key)) again->status = GraphCache::kNoGraph;
      } else {
        return abandon(2, error);
      }
    }
  }

  // Kernel launches return no status of their own; their errors show up here, before the picks are
  // queued.
  const cudaError_t last = cudaGetLastError();
  if (last != cudaSuccess) return abandon(2, std::string("CUDA: ") + cudaGetErrorString(last));
  return finish_picks(args, s);
}

// Runs stage 0 only and copies no picks out. Unlike decode_batch it has no fallback: a session
// that is not ready gives code 1.
Result BatchSession::pipeline_batch(ModelSession* const* sessions, const DecodeRequest* windows, int32_t count) {
  if (count < 1) return fail(2, "empty split pipeline batch");
  if (!pipeline_ready() || batch_graphs()) return fail(1, kNoPipeline);
  std::vector<BatchSession*> group;
  Result r = members(sessions, count, group);
  if (r.code != 0) return r;
  for (BatchSession* m : group)
    if (!m->batch_ready()) return fail(1, "session not ready for split pipeline");
  std::string error;
  BatchWindowTable table;
  if (!check_batch_windows(table, windows, count, batch_rows(), context_limit(), error)) return fail(2, error);
  cudaStream_t s = stage0_stream();
  for (int32_t i = 0; i < count; ++i)
    if (!group[i]->stage0_window(windows[i], error)) return fail(3, error);
  for (int32_t i = 1; i < count; ++i)
    if (wait_stream(group[i]->stage0_stream()) != cudaSuccess) return fail(2, "a session's stream failed");
  std::vector<int32_t> picked = picked_counts(windows, count);
  BatchWindowArgs args{&table, group.data(), windows, picked.data(), count, s};
  std::vector<uint64_t> key;
  if (!batch_inputs(args, key, error)) return fail(2, error);
  if (!stage0(args, error)) {
    wait_stream(s);
    return fail(2, error);
  }
  const cudaError_t last = cudaGetLastError();
  if (last != cudaSuccess) return fail(2, std::string("CUDA: ") + cudaGetErrorString(last));
  stage_table_ = std::move(table);
  stage_members_ = std::move(group);
  stage_picked_ = std::move(picked);
  // Set only after stage 0 has been queued without error and the table, members and pick counts
  // are stored. The window stays open until stage 1 ends it.
  stage_pending_ = true;
  return {};
}

// Takes the same sessions in the same order as stage 0. Row layout and pick counts come from stage
// 0, so `windows` must describe the same windows and ask for the same outputs.
Result BatchSession::pipeline_stage1(ModelSession* const* sessions, const DecodeRequest* windows, int32_t count) {
  if (!stage_pending_ || count != static_cast<int32_t>(stage_members_.size()))
    return fail(2, "stage 1 called without a matching stage 0");
  for (int32_t i = 0; i < count; ++i)
    if (sessions[i] != stage_members_[i]) return fail(2, "stage 1 sessions do not match stage 0");
  // Cleared before any work, so a stage 1 that fails later cannot be repeated without a new stage
  // 0. The mismatch returns above leave it set. From here on each exit goes through batch_end,
  // directly or in finish_picks.
  stage_pending_ = false;
  std::string error;
  cudaStream_t s = stage1_stream();
  for (int32_t i = 0; i < count; ++i)
    if (!stage_members_[i]->stage1_staging(windows[i], error)) {
      batch_end(std::nullopt);
      return fail(3, error);
    }
  for (int32_t i = 1; i < count; ++i)
    if (wait_stream(stage_members_[i]->stage1_stream()) != cudaSuccess) {
      batch_end(std::nullopt);
      return fail(2, "a session's stage-1 stream failed");
    }
  BatchWindowArgs args{&stage_table_, stage_members_.data(), windows, stage_picked_.data(), count, s};
  if (!stage1(args, error)) {
    wait_stream(s);
    batch_end(std::nullopt);
    return fail(2, error);
  }
  const cudaError_t last = cudaGetLastError();
  if (last != cudaSuccess) {
    batch_end(std::nullopt);
    return fail(2, std::string("CUDA: ") + cudaGetErrorString(last));
  }
  return finish_picks(args, s);
}

}  // namespace trevik::model
