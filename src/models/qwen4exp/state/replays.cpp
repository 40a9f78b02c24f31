/*
 * Times captured per-layer CUDA graphs by launching them on one stream, and keeps a process-wide
 * table of event pairs for stage timing. The replays share one path: check that the needed graph
 * arrays exist, refill the attention layers' host-side inputs, launch in layer order, and, in the
 * timed variants, synchronise the stream before reading event times. Failures come back as false
 * plus a text, with the CUDA last-error state reset. The stage table is independent of the
 * replays: it must be enabled before its events are handed out, and the report reads whichever
 * pairs were recorded.
 */
#include "models/qwen4exp/state/replays.h"

#include <algorithm>

#include "kernels/qsa/qsa_records.h"
#include "model/usage.h"

namespace trevik::models::qwen4exp {

namespace {

// Resets CUDA's sticky last error so that a later check does not pick up this failure; the code to
// describe is passed in, so the reset loses nothing.
std::string cuda_text(cudaError_t e) {
  (void)cudaGetLastError();
  return cudaGetErrorString(e);
}

// Returns false in every case, so a caller can set the text and leave in one statement.
bool fail(std::string& error, std::string text) {
  error = std::move(text);
  return false;
}

// A failure whose CUDA error is cleared and not quoted.
bool cleared(std::string& error, std::string text) {
  (void)cudaGetLastError();
  return fail(error, std::move(text));
}

// Events created here, destroyed on every path.
struct Events {
  // Holds just the events that were really created, so after a partial create the destructor still
  // releases the right set.
  std::vector<cudaEvent_t> list;
  ~Events() {
    for (cudaEvent_t e : list)
      if (e) cudaEventDestroy(e);
  }
  // Appends n events. On failure the ones already made stay in the list for the destructor.
  bool create(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      cudaEvent_t e = nullptr;
      if (cudaEventCreate(&e) != cudaSuccess) {
        (void)cudaGetLastError();
        return false;
      }
      list.push_back(e);
    }
    return true;
  }
  // Milliseconds between two recorded events, valid once the stream has passed both. An event that
  // is still pending or was never recorded gives 0.0 instead of an error, which is why callers
  // synchronise first.
  double ms(size_t a, size_t b) const {
    float t = 0;
    if (cudaEventElapsedTime(&t, list[a], list[b]) != cudaSuccess) {
      (void)cudaGetLastError();
      return 0.0;
    }
    return t;
  }
};

// Four prefix arrays are enough: the replays use prefix[0] to prefix[3] for k = 1..4 and take the
// whole pre graph for k = 5, so prefix[4] is not required.
bool has_split_prefixes(const ReplayGraphs& r, const StateGeometry& g) {
  return r.captured && r.split && r.layers == g.layers && r.pre && r.prefix[0] && r.prefix[1] &&
         r.prefix[2] && r.prefix[3];
}

// Takes the pointer by reference and nulls it, so a second destroy does nothing. n must still be
// the count the array was allocated with, and null entries from an incomplete capture are skipped.
void destroy_array(cudaGraphExec_t*& a, int64_t n) {
  if (!a) return;
  for (int64_t i = 0; i < n; ++i)
    if (a[i]) cudaGraphExecDestroy(a[i]);
  delete[] a;
  a = nullptr;
}

// An event pair per (layer, slot). `named` is one past the highest slot given a name and bounds
// the summary rows of the report.
struct StageTable {
  bool enabled = false;
  cudaEvent_t start[kStageLayers][kStageSlots] = {};
  cudaEvent_t end[kStageLayers][kStageSlots] = {};
  const char* names[kStageSlots] = {};
  int32_t named = 0;
};

StageTable& table() {
  // Allocated on first use and never deleted, so no destructor touches it at process exit and
  // event handles given out stay valid until then.
  static StageTable* t = new StageTable();
  return *t;
}

}  // namespace

void ReplayGraphs::destroy() {
  destroy_array(pre, layers);
  destroy_array(post, layers);
  destroy_array(pre_a, layers);
  destroy_array(pre_b, layers);
  for (auto& p : prefix) destroy_array(p, layers);
  // Cleared only after the arrays are gone, because it is the loop bound for destroying their
  // graphs.
  layers = 0;
  captured = 0;
  split = 0;
  residual = nullptr;
}

// Runs on the host before the first launch of each replay, since the graphs were captured once and
// the position changes from call to call. With position 100 and rows 1, each head's row position
// becomes 101. Buffers a layer does not have are skipped.
void session_replay_prepare(const StateGeometry& g, int64_t position, int64_t rows, NativeState& state) {
  const kernels::QsaShapes shape = qsa_shape_from_geometry(g);
  for (int64_t i = 0; i < state.qsa_count; ++i) {
    const size_t at = static_cast<size_t>(state.qsa_first + i);
    // Stops at the end of the layer list when the carved range reaches past it.
    if (at >= state.qsa_layers.size()) break;
    QsaLayerState& l = state.qsa_layers[at];
    if (l.step_params) kernels::qsa_step_fill(l.step_params, position, shape);
    if (l.row_positions)
      for (int64_t h = 0; h < g.heads; ++h) l.row_positions[h] = static_cast<int32_t>(position + rows);
  }
}

// Launches the pre graphs alone and returns once they are queued; it does not wait for the stream,
// so the caller must synchronise before relying on results. A failed launch leaves the earlier
// layers queued.
bool session_replay(const StateGeometry& g, int64_t position, int64_t rows, NativeState& state,
                    const ReplayGraphs& r, cudaStream_t stream, std::string& error) {
  if (!r.captured || r.layers != g.layers || !r.pre) return fail(error, "session_replay: not captured");
  session_replay_prepare(g, position, rows, state);
  for (int64_t l = 0; l < r.layers; ++l) {
    const cudaError_t e = cudaGraphLaunch(r.pre[l], stream);
    if (e != cudaSuccess)
      return fail(error, "session_replay: layer " + std::to_string(l) + ": " + cuda_text(e));
  }
  return true;
}

bool session_replay_full(const StateGeometry& g, int64_t position, int64_t rows, NativeState& state,
                         const ReplayGraphs& r, cudaStream_t stream, std::string& error) {
  if (!r.captured || r.layers != g.layers || !r.pre) return fail(error, "session_replay: not captured");
  if (!r.post) return fail(error, "session_replay_full: not captured with post graphs");
  session_replay_prepare(g, position, rows, state);
  // Pre and post of a layer go to the same stream, so CUDA runs them in launch order and layer l +
  // 1 starts after post[l]. As in session_replay, nothing here waits for completion.
  for (int64_t l = 0; l < r.layers; ++l) {
    cudaError_t e = cudaGraphLaunch(r.pre[l], stream);
    if (e != cudaSuccess)
      return fail(error, "session_replay_full: pre[" + std::to_string(l) + "]: " + cuda_text(e));
    e = cudaGraphLaunch(r.post[l], stream);
    if (e != cudaSuccess)
      return fail(error, "session_replay_full: post[" + std::to_string(l) + "]: " + cuda_text(e));
  }
  return true;
}

// Runs each layer five times with growing prefixes, all from the same residual, and gets single
// stage times by subtracting neighbouring prefix totals. Results are appended to the two vectors
// without clearing them, and only after the final synchronise succeeds.
bool session_replay_stage_prefixes(const StateGeometry& g, int64_t position, int64_t rows, NativeState& state,
                                   const ReplayGraphs& r, cudaStream_t stream, std::string& error,
                                   std::vector<double>& stages, std::vector<double>& per_layer) {
  if (!has_split_prefixes(r, g))
    return fail(error, "session_replay_stage_prefixes: not captured with the split");
  session_replay_prepare(g, position, rows, state);
  // Size of the float residual rows: with hc_count 4 and hidden 2560 this is 4 x 2560 x 4 = 40960
  // bytes.
  const uint64_t bytes = static_cast<uint64_t>(g.hc_count * g.hidden) * 4;
  float* residual = r.residual != nullptr ? r.residual : state.residual;
  void* saved = nullptr;
  if (!residual || cudaMalloc(&saved, bytes) != cudaSuccess) {
    (void)cudaGetLastError();
    return fail(error, "session_replay_stage_prefixes: could not save the residual");
  }
  // Releases the device copy on each return below; it is built only after the allocation
  // succeeded.
  struct Free {
    void* p;
    ~Free() { cudaFree(p); }
  } free_saved{saved};
  Events ev;
  const size_t L = static_cast<size_t>(r.layers);
  // Six events per layer: slots 0 to 4 precede prefixes 1 to 5 and slot 5 closes the last one.
  // Layer 2 therefore owns events 12 to 17.
  if (!ev.create(6 * L)) return fail(error, "session_replay_stage_prefixes: event create");
  for (size_t l = 0; l < L; ++l) {
    cudaMemcpyAsync(saved, residual, bytes, cudaMemcpyDeviceToDevice, stream);
    for (int k = 1; k <= 5; ++k) {
      // A prefix overwrites the residual, so each run after the first starts by putting the saved
      // rows back. Nothing is restored after k = 5: the full pre graph's result is what the next
      // layer saves and starts from.
      if (k > 1) cudaMemcpyAsync(residual, saved, bytes, cudaMemcpyDeviceToDevice, stream);
      cudaEventRecord(ev.list[6 * l + static_cast<size_t>(k - 1)], stream);
      cudaGraphExec_t graph = k == 5 ? r.pre[l] : r.prefix[static_cast<size_t>(k - 1)][l];
      const cudaError_t e = cudaGraphLaunch(graph, stream);
      if (e != cudaSuccess)
        return fail(
            error, "session_replay_stage_prefixes: launch prefix " + std::to_string(k) + ": " + cuda_text(e));
    }
    cudaEventRecord(ev.list[6 * l + 5], stream);
  }
  // Event times can be read only after the queued work has finished; without this wait ms() would
  // answer 0 for pending events.
  const cudaError_t e = cudaStreamSynchronize(stream);
  if (e != cudaSuccess) return cleared(error, "prefixes: final sync");
  double S[6] = {};
  for (size_t l = 0; l < L; ++l) {
    for (int k = 1; k <= 5; ++k)
      S[k] += ev.ms(6 * l + static_cast<size_t>(k - 1), 6 * l + static_cast<size_t>(k));
    // The time of this layer's third prefix, from event 2 to event 3.
    per_layer.push_back(ev.ms(6 * l + 2, 6 * l + 3));
  }
  // S[0] stays 0, so the first stage is prefix 1 itself. Prefix totals of 2, 5 and 9 ms give
  // stages of 2, 3 and 4 ms.
  for (int k = 1; k <= 5; ++k) stages.push_back(S[k] - S[k - 1]);
  return true;
}

// Times one prefix length over the whole stack with a single pair of events, so gaps between
// launches count too. The residual is neither saved nor restored here. `ms` is written only on
// success.
bool session_replay_stage_sweep(const StateGeometry& g, int64_t position, int64_t rows, NativeState& state,
                                const ReplayGraphs& r, cudaStream_t stream, std::string& error, int k,
                                double& ms) {
  if (!has_split_prefixes(r, g))
    return fail(error, "session_replay_stage_sweep: not captured with the split");
  // Checked before k - 1 is used as an index into the prefix arrays.
  if (k < 1 || k > 5) return fail(error, "session_replay_stage_sweep: k must be 1..5");
  session_replay_prepare(g, position, rows, state);
  Events ev;
  if (!ev.create(2)) return fail(error, "session_replay_stage_sweep: event create");
  cudaEventRecord(ev.list[0], stream);
  for (int64_t l = 0; l < r.layers; ++l) {
    const cudaError_t e =
        cudaGraphLaunch(k == 5 ? r.pre[l] : r.prefix[static_cast<size_t>(k - 1)][l], stream);
    if (e != cudaSuccess) return fail(error, "session_replay_stage_sweep: launch: " + cuda_text(e));
  }
  cudaEventRecord(ev.list[1], stream);
  const cudaError_t e = cudaStreamSynchronize(stream);
  if (e != cudaSuccess) return cleared(error, "session_replay_stage_sweep: sync");
  ms = ev.ms(0, 1);
  return true;
}

bool session_replay_stages(const StateGeometry& g, int64_t position, int64_t rows, NativeState& state,
                           const ReplayGraphs& r, cudaStream_t stream, std::string& error,
                           std::vector<double>& mixer, double& ffn_front, double& post) {
  if (!r.captured || !r.split || r.layers != g.layers || !r.pre_a || !r.pre_b || !r.post)
    return fail(error, "session_replay_stages: not captured with the split");
  session_replay_prepare(g, position, rows, state);
  Events ev;
  const size_t L = static_cast<size_t>(r.layers);
  // Four events per layer mark three intervals, each end serving as the next start: layer 2 uses
  // events 8 to 11 for mixer, FFN front and post.
  if (!ev.create(4 * L)) return fail(error, "session_replay_stages: event create");
  for (size_t l = 0; l < L; ++l) {
    const std::pair<cudaGraphExec_t, const char*> steps[] = {
        {r.pre_a[l], "stages: preA"}, {r.pre_b[l], "stages: preB"}, {r.post[l], "stages: post"}};
    cudaEventRecord(ev.list[4 * l], stream);
    for (size_t s = 0; s < 3; ++s) {
      const cudaError_t e = cudaGraphLaunch(steps[s].first, stream);
      if (e != cudaSuccess) return cleared(error, steps[s].second);
      cudaEventRecord(ev.list[4 * l + s + 1], stream);
    }
  }
  const cudaError_t e = cudaStreamSynchronize(stream);
  if (e != cudaSuccess) return cleared(error, "stages: final sync");
  // The two totals are reset here while `mixer` is appended to, one entry per layer; a failure
  // above leaves all three untouched.
  ffn_front = post = 0;
  for (size_t l = 0; l < L; ++l) {
    mixer.push_back(ev.ms(4 * l, 4 * l + 1));
    ffn_front += ev.ms(4 * l + 1, 4 * l + 2);
    post += ev.ms(4 * l + 2, 4 * l + 3);
  }
  return true;
}

// Reduces session_replay_stages to the summed mixer time; the other two totals are measured and
// dropped.
bool session_replay_stage_times(const StateGeometry& g, int64_t position, int64_t rows, NativeState& state,
                                const ReplayGraphs& r, cudaStream_t stream, std::string& error,
                                double& mixer_total) {
  std::vector<double> mixer;
  double front = 0, post = 0;
  if (!session_replay_stages(g, position, rows, state, r, stream, error, mixer, front, post)) return false;
  mixer_total = 0;
  for (double v : mixer) mixer_total += v;
  return true;
}

// Makes 64 x 20 x 2 = 2560 events. `enabled` is set only once all exist, so in-range lookups then
// never give null. After a failure a new call skips the events already made and carries on with
// the rest.
bool stage_timing_enable() {
  StageTable& t = table();
  if (t.enabled) return true;
  for (int l = 0; l < kStageLayers; ++l)
    for (int s = 0; s < kStageSlots; ++s)
      for (cudaEvent_t* e : {&t.start[l][s], &t.end[l][s]})
        if (!*e && cudaEventCreate(e) != cudaSuccess) {
          (void)cudaGetLastError();
          *e = nullptr;
          return false;
        }
  t.enabled = true;
  return true;
}

bool stage_timing_enabled() {
  return table().enabled;
}

// Stores the pointer, not a copy, so the text must outlive the last report. Naming only slot 5
// sets `named` to 6, and slots 0 to 4 print as "(unnamed)". Works before the table is enabled.
void stage_timing_name(int index, const char* text) {
  if (index < 0 || index >= kStageSlots) return;
  StageTable& t = table();
  t.names[index] = text;
  t.named = std::max(t.named, index + 1);
}

cudaEvent_t stage_timing_event(int layer, int stage, bool end) {
  StageTable& t = table();
  if (!t.enabled || layer < 0 || layer >= kStageLayers || stage < 0 || stage >= kStageSlots) return nullptr;
  return end ? t.end[layer][stage] : t.start[layer][stage];
}

void stage_timing_report(int64_t layers) {
  StageTable& t = table();
  if (!t.enabled) return;
  // Waits for all device work, since the events may have been recorded on any stream.
  cudaDeviceSynchronize();
  (void)cudaGetLastError();
  const int64_t n = std::clamp<int64_t>(layers, 0, kStageLayers);
  // False when a pair was not recorded, so a stage that a layer does not run adds nothing to the
  // sums.
  const auto elapsed = [&](int64_t l, int s, double& ms) {
    float v = 0;
    if (cudaEventElapsedTime(&v, t.start[l][s], t.end[l][s]) != cudaSuccess) {
      (void)cudaGetLastError();
      return false;
    }
    ms = v;
    return true;
  };
  std::vector<double> sums(static_cast<size_t>(t.named), 0.0);
  double all = 0;
  for (int s = 0; s < t.named; ++s) {
    for (int64_t l = 0; l < n; ++l) {
      double ms = 0;
      if (elapsed(l, s, ms)) sums[static_cast<size_t>(s)] += ms;
    }
    all += sums[static_cast<size_t>(s)];
  }
  model::print_stderr("\nper-stage GPU time, summed over %lld layers (one token):\n",
                      static_cast<long long>(layers));
  // The per-layer figure divides by `layers`, including those that did not record the stage: 24 ms
  // over 48 layers prints 0.500. The zero checks cover an empty layer count and a run with no
  // measured time.
  for (int s = 0; s < t.named; ++s) {
    const double v = sums[static_cast<size_t>(s)];
    model::print_stderr("  %-22s %8.3f ms/token   %6.3f ms/layer   %5.1f%%\n",
                        t.names[s] ? t.names[s] : "(unnamed)", v,
                        layers > 0 ? v / static_cast<double>(layers) : 0.0, all > 0 ? 100.0 * v / all : 0.0);
  }
  model::print_stderr("  %-22s %8.3f ms/token\n", "sum of stages", all);
  model::print_stderr("\nper-layer, the attention block (ms).  A `*` marks a QSA layer:\n");
  int gdn = 0, qsa = 0;
  double gdn_ms = 0, qsa_ms = 0;
  for (int64_t l = 0; l < n; ++l) {
    double ms = 0;
    // Slot 1 is read as the attention block whatever name it was given; layers without that pair
    // are left out of the list and of both averages.
    if (!elapsed(l, 1, ms)) continue;
    // Marks layers 3, 7, 11 and so on, the same ones attention_layer() picks for an interval of 4.
    const bool is_qsa = l % 4 == 3;
    model::print_stderr("  %s%2lld %7.3f%s", is_qsa ? "*" : " ", static_cast<long long>(l), ms,
                        l % 8 == 7 ? "\n" : "");
    (is_qsa ? qsa : gdn) += 1;
    (is_qsa ? qsa_ms : gdn_ms) += ms;
  }
  model::print_stderr("\n  GDN: %d layers, %.3f ms total, %.4f ms/layer\n", gdn, gdn_ms,
                      gdn ? gdn_ms / gdn : 0.0);
  model::print_stderr("  QSA: %d layers, %.3f ms total, %.4f ms/layer\n", qsa, qsa_ms,
                      qsa ? qsa_ms / qsa : 0.0);
}

}  // namespace trevik::models::qwen4exp
