// The measurement modes' per-layer graphs on a real start: the weights read, a one-row decode
// window engine over the main session, and its layers captured for the replays.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "models/qwen4exp/context.h"
#include "models/qwen4exp/state/replays.h"

namespace trevik::core {
class ExpertCache;
}
namespace trevik::models::qwen4exp {
struct VerifyEngine;
}

namespace trevik::models::qwen4exp::generate {

// What the captured graphs read besides the session: the engine's arena and the residency
// table its plans were captured over. Its owner destroys the graphs first.
struct MeasureRig {
  std::vector<int32_t> residency;
  int32_t* residency_dev = nullptr;
  std::unique_ptr<VerifyEngine> engine;
  MeasureRig();
  ~MeasureRig();
  MeasureRig(const MeasureRig&) = delete;
  MeasureRig& operator=(const MeasureRig&) = delete;
};

// The residency the replays plan with, layer-major: the cache's slot of every expert it holds,
// and for every other expert the slot of the first expert of its layer that the cache holds (the
// same products over another expert's values), counted in `stand_ins`. Empty with the reason
// when a layer has no expert in the cache.
std::vector<int32_t> measure_residency(const core::ExpertCache& cache, int64_t layers, int64_t experts,
                                       int64_t& stand_ins, std::string& error);

// The measurements end the run before the later stages read the weights: the start's load plan
// is read here (its post-load steps after it), a one-row window engine is set up over the main
// session on the main card, and the window of token `id` at `position` is captured layer by
// layer into `graphs` (under --gpu-stages each layer cut into its stages, the reads per row).
// 0, or the exit code after its line (tag "trevik generate").
int capture_measured_layers(Context& c, MeasureRig& rig, int32_t id, int64_t position, ReplayGraphs& graphs);

}  // namespace trevik::models::qwen4exp::generate
