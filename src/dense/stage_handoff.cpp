// Decode and batch windows across the cards of a layer split: the mapped hand-off through which
// each stage takes its rows from the card before and gives its final rows (and the rows of the
// block drafter's tap layers) back, and the batch windows that run every stage in turn.

#include "dense/model.h"
#include "dense/session.h"
#include "dense/split.h"
#include "kernels/signal_kernels.h"
#include "platform/gpu/device_scope.h"
#include "platform/mapped_word.h"
#include "trevik/kernels/launch_dependent.h"

namespace trevik::dense {

namespace {

// The rows a stage receives and sends: bf16 values in pairs, as 32-bit words.
void move_rows(void* to, const void* from, int64_t n_embd, int64_t rows, cudaStream_t s) {
  kernels::copy_from_mapped(static_cast<float*>(to), static_cast<const float*>(from), n_embd * rows / 2, s);
}

// Slot k of a link's returned rows: 0 the final rows, 1 + m the rows after its tap layer m.
void* out_slot(const StageLink& link, int64_t n_embd, size_t k) {
  return static_cast<char*>(link.out_rows) + static_cast<size_t>(n_embd) * 256 * k;
}

}  // namespace

void Model::reset_stage_flags() {
  for (StageLink* link : {stage_link, layer_split ? &layer_split->link : nullptr}) {
    if (!link) continue;
    platform::mapped_store_relaxed(link->host_flags + 0, 0u);
    platform::mapped_store_relaxed(link->host_flags + 1, 0u);
    platform::mapped_fence();
  }
}

void Model::stage_receive(int64_t rows, cudaStream_t s) {
  if (first_layer == 0) return;
  kernels::wait_flag_ge(stage_link->flags, 1, s);
  move_rows(dec.resid, stage_link->in_rows, n_embd, rows, s);
}

void Model::stage_tap_out(int32_t layer, size_t& own_taps, int64_t rows, cudaStream_t s) {
  if (first_layer == 0 || own_taps >= stage_link->taps.size() || stage_link->taps[own_taps] != layer) return;
  move_rows(out_slot(*stage_link, n_embd, own_taps + 1), dec.resid, n_embd, rows, s);
  ++own_taps;
}

void Model::stage_exchange(float* context, size_t own_taps, int64_t rows, cudaStream_t s) {
  if (layer_split) {
    // Send this stage's rows down the chain and take the final rows back, with the rows of the
    // block drafter's tap layers further down: a middle stage passes them upstream after its
    // own, the main card projects them into the drafter's context.
    const StageLink& down = layer_split->link;
    move_rows(down.in_rows, dec.resid, n_embd, rows, s);
    kernels::signal_flag(down.flags, 1, s);
    kernels::wait_flag_ge(down.flags + 1, 1, s);
    for (size_t m = 0; m < down.taps.size(); ++m) {
      if (first_layer > 0) {
        move_rows(out_slot(*stage_link, n_embd, own_taps + m + 1), out_slot(down, n_embd, m + 1), n_embd, rows, s);
      } else if (context) {
        move_rows(dec.resid, out_slot(down, n_embd, m + 1), n_embd, rows, s);
        tap_project(down.first_tap + static_cast<int32_t>(m), static_cast<const uint16_t*>(dec.resid), context, rows,
                    s);
      }
    }
    move_rows(dec.resid, down.out_rows, n_embd, rows, s);
  }
  if (first_layer > 0) {
    move_rows(stage_link->out_rows, dec.resid, n_embd, rows, s);
    kernels::signal_flag(stage_link->flags + 1, 1, s);
  }
}

bool Model::run_batch_window(const WindowSegment* segments, int32_t count, const int32_t* tokens,
                             const int32_t* positions, std::string& error) {
  if (count < 1 || count > kWindowSegsMax) {
    error = "dense batch window of " + std::to_string(count) + " segments exceeds kWindowSegsMax (64)";
    return false;
  }
  if (layer_split) {
    // The downstream stages are enqueued first, so every wait has its signal on a stream that
    // is already queued.
    reset_stage_flags();
    std::vector<WindowSegment> next(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      if (!segments[i].card->next) {
        error = settings.name + ": the session has no card for CUDA" + std::to_string(next_device);
        return false;
      }
      next[static_cast<size_t>(i)] = {segments[i].card->next, segments[i].rows, segments[i].position, nullptr};
    }
    core::DeviceScope on(next_device);
    if (!next_part->run_batch_window(next.data(), count, nullptr, positions, error)) return false;
  }
  return batch_window_graph(segments, count, tokens, positions, error);
}

bool Model::batch_window_graph(const WindowSegment* segments, int32_t count, const int32_t* tokens,
                               const int32_t* positions, std::string& error) {
  int64_t total = 0;
  for (int32_t i = 0; i < count; ++i) total += segments[i].rows;
  if (!batch_inputs(segments, count, tokens, positions, error)) return false;
  std::vector<uint64_t> key = batch_key(segments, count);
  key.push_back(static_cast<uint64_t>(total));
  cudaStream_t s = segments[0].card->stream;
  model::GraphCache::GraphEntry* entry = graphs.find_graph(key);
  if (!entry) {
    // A stage waits for its neighbours: the first window of a composition is captured, then
    // launched.
    core::CapturedGraph graph;
    if (!graph.begin(s, error, cudaStreamCaptureModeRelaxed)) {
      cudaGetLastError();
      return false;
    }
    batch_window_body(segments, count);
    if (!graph.end(s, error)) {
      cudaGetLastError();
      return false;
    }
    graphs.insert(key, std::move(graph));
    entry = graphs.find_graph(key);
  }
  graphs.graph_stamp += 1;
  entry->stamp = graphs.graph_stamp;
  std::string text;
  if (!entry->graph.launch(s, text)) {
    error = "dense batch window: " + text;
    cudaGetLastError();
    return false;
  }
  return check_cuda("dense batch window", error);
}

}  // namespace trevik::dense
