// Two measuring aids of the native engine: replays of a session's captured per-layer graphs
// (whole layers, pre and post halves, the layer cut into stages, or prefixes of its first k
// stages) that time one token's GPU work without any host hand-off; and a process-wide table of
// stage events (64 layers by 20 stages) with a report of per-stage and per-layer GPU time.
#pragma once

#include <cuda_runtime.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "models/qwen4exp/state/native_state.h"
#include "models/qwen4exp/state_geometry.h"

namespace trevik::models::qwen4exp {

// Per-layer executable graphs the generate command captured for one session. Arrays hold
// `layers` entries and are owned (new[]); destroy frees them.
struct ReplayGraphs {
  cudaGraphExec_t* pre = nullptr;   // the layer up to its MoE hand-off
  cudaGraphExec_t* post = nullptr;  // the rest
  uint8_t captured = 0;
  int64_t layers = 0;
  std::array<cudaGraphExec_t*, 5> prefix{};  // prefix[k - 1]: the layer's first k stages
  cudaGraphExec_t* pre_a = nullptr;          // the mixer
  cudaGraphExec_t* pre_b = nullptr;          // the FFN front with the router
  uint8_t split = 0;
  // The residual rows the graphs read and write, which the prefix replays save and restore (not
  // owned; null: the session's).
  float* residual = nullptr;

  void destroy();
};

// Fills every carved attention layer's step record for the position and its heads' row
// positions with position + rows.
void session_replay_prepare(const StateGeometry& g, int64_t position, int64_t rows, NativeState& state);

bool session_replay(const StateGeometry& g, int64_t position, int64_t rows, NativeState& state,
                    const ReplayGraphs& graphs, cudaStream_t stream, std::string& error);
bool session_replay_full(const StateGeometry& g, int64_t position, int64_t rows, NativeState& state,
                         const ReplayGraphs& graphs, cudaStream_t stream, std::string& error);
// Appends five stage times (ms, summed over layers) and one mixer time per layer.
bool session_replay_stage_prefixes(const StateGeometry& g, int64_t position, int64_t rows, NativeState& state,
                                   const ReplayGraphs& graphs, cudaStream_t stream, std::string& error,
                                   std::vector<double>& stages, std::vector<double>& per_layer);
bool session_replay_stage_sweep(const StateGeometry& g, int64_t position, int64_t rows, NativeState& state,
                                const ReplayGraphs& graphs, cudaStream_t stream, std::string& error, int k,
                                double& ms);
bool session_replay_stages(const StateGeometry& g, int64_t position, int64_t rows, NativeState& state,
                           const ReplayGraphs& graphs, cudaStream_t stream, std::string& error,
                           std::vector<double>& mixer, double& ffn_front, double& post);
bool session_replay_stage_times(const StateGeometry& g, int64_t position, int64_t rows, NativeState& state,
                                const ReplayGraphs& graphs, cudaStream_t stream, std::string& error,
                                double& mixer_total);

inline constexpr int kStageLayers = 64;
inline constexpr int kStageSlots = 20;
// Creates the table's events once; false when an event cannot be made (those made are kept).
bool stage_timing_enable();
bool stage_timing_enabled();
// Stage names for the report; indices above 19 are ignored.
void stage_timing_name(int index, const char* text);
// The start (or end) event of (layer, stage); null outside the table or before enable.
cudaEvent_t stage_timing_event(int layer, int stage, bool end);
// Prints the report of the first min(layers, 64) layers to stderr (synchronises the device).
void stage_timing_report(int64_t layers);

}  // namespace trevik::models::qwen4exp
