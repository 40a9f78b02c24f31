// The PROBE commands the session passes on, and the probe environment of "PROBE rates": the CPU
// expert pool, the RAM copies of the experts, the pool's layer records and the second card's
// peer path.
#include <memory>
#include <string>

#include "core/expert_source.h"
#include "core/peer_experts.h"
#include "core/peer_path.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/probe_adapt.h"
#include "pack/expert_layout.h"

namespace trevik::models::qwen4exp::serve {

model::Result QfnEngine::probe_command(const std::string& line) {
  if (line.size() >= 10 && line.rfind("PROBE set ", 0) == 0) {
    // This engine's prompt reads run through its decode windows, whose MoE layers take no CPU
    // share of their own: a well-formed share is refused as not offered.
    bool asked = false;
    const std::string bad = read_probe_set(line, [&](double) { asked = true; });
    if (!bad.empty()) return {2, bad};
    if (asked) return {1, "PROBE set: share= is not offered by this engine (its prompt reads take no CPU share)"};
    return {};
  }
  if (line == "PROBE adapt" || line.rfind("PROBE adapt ", 0) == 0) {
    // The placement restore needs the adaptive tier's routing counts and start snapshot, which
    // this engine does not keep.
    return {2, "PROBE adapt: needs the adaptive tier on the main card (--adapt-every and --adapt-swaps above 0, "
               "no layer split)"};
  }
  return {1, "PROBE: expected PROBE rates, PROBE set or PROBE adapt"};
}

model::Result QfnEngine::probe_env(core::ProbeEnv& env) {
  env.pool = refs.pool;
  core::ExpertSource* source = refs.expert_source;
  const int64_t layers = refs.shape.layers, experts = refs.shape.experts;
  env.blob = [source, layers, experts](int64_t layer, int64_t expert) -> const void* {
    if (source == nullptr || layer < 0 || layer >= layers || expert < 0 || expert >= experts) return nullptr;
    return source->peek(layer, expert);
  };
  const pack::ExpertLayout& layout = pack::expert_layout();
  env.layout = layout.present ? layout.rows : std::vector<kernels::cpu::ActivationFormat>{};
  env.layers = layers;
  env.experts = experts;
  env.top_k = static_cast<int>(refs.top_k);
  env.peer_device = -1;
  env.peer_path.reset();
  if (core::PeerExperts* card = refs.second_card; card != nullptr && card->device >= 0) {
    env.peer_device = card->device;
    env.peer_path = std::make_shared<core::PeerPath>(card, static_cast<int32_t>(experts),
                                                     static_cast<int32_t>(refs.top_k), nullptr);
  }
  return {};
}

}  // namespace trevik::models::qwen4exp::serve
