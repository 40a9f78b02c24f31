// The one-shot start's measurement modes: in place of generation, the session's captured
// per-layer graphs are replayed and one token's GPU work is printed as a table on stdout.
// --gpu-stages: the layer as three graphs, by stage, by layer kind, by prefixes and by prefix
// sweeps; --graph-only: the `pre` graphs alone; --gpu-only-full: `pre` and `post` of every layer
// and the LM head, the per-token GPU floor.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "models/qwen4exp/state/native_state.h"
#include "models/qwen4exp/state/replays.h"
#include "models/qwen4exp/state_geometry.h"

namespace trevik::models::qwen4exp::generate {

// Every measurement is repeated this many times and reported as the average.
inline constexpr int kMeasureRuns = 20;
// The repetitions the modes run: kMeasureRuns, unless a test asked for fewer.
int measure_runs();
namespace testing {
// Tests that check a mode's table on a pack, not its figures, replay fewer rounds; 0 restores
// kMeasureRuns.
void set_measure_runs(int runs);
}  // namespace testing

// What --gpu-stages adds to its failure when there are no per-layer graphs to replay.
inline constexpr const char* kNoGraphsHint =
    " - there are no per-layer graphs to replay. The decode window's GPU stages are printed per request by "
    "the "
    "serve path instead: --profile --decode-timing with --serve";

struct MeasureSetup {
  bool gpu_stages = false, graph_only = false, gpu_only_full = false;
  StateGeometry geometry;  // its layer count and full-attention interval
  NativeState* state = nullptr;
  ReplayGraphs* replay = nullptr;
  cudaStream_t stream = nullptr;
  int64_t position = 0, rows = 1;  // the token the replays run at
  // Runs the LM head for the current row on the stream; false with the text.
  std::function<bool(cudaStream_t, std::string&)> head;
  // Zeroes the session loop's mapped flag words before a mode starts (may be empty).
  std::function<void()> zero_flags;
  // Releases the session loop's pinned buffers and the sampler output (may be empty).
  std::function<void()> release;
  // Milliseconds of a steady clock; empty: the process's steady clock.
  std::function<double()> now;
  std::FILE* out = stdout;
};

// First match wins: --gpu-stages, --graph-only, --gpu-only-full. -1 without any of them (the
// start goes on), 0 after a measurement, 1 when it failed (its line is logged).
int run_measurement(const MeasureSetup& m);

// The mixer times of the layers summed by kind: a layer is a QSA layer when its index mod the
// full-attention interval is the interval - 1, else a GDN layer.
struct MixerByKind {
  double gdn_ms = 0.0, qsa_ms = 0.0;
  int64_t gdn_layers = 0, qsa_layers = 0;
};
MixerByKind mixer_by_kind(const std::vector<double>& per_layer, int64_t interval);
// The first layer of the largest time (0 for an empty list).
int64_t worst_layer(const std::vector<double>& per_layer);

}  // namespace trevik::models::qwen4exp::generate
