// The per-layer graphs of a session for the replays that time one token's GPU work: the decode
// window's own recording of one row, cut at each layer's MoE hand-off.
#pragma once

#include <cstdint>
#include <string>

#include "models/qwen4exp/state/replays.h"
#include "models/qwen4exp/verify/verify_engine.h"

namespace trevik::models::qwen4exp {

// Captures the graphs of a one-row window of token `id` at `position` over the engine's bound
// session: the window's inputs run once on the engine's stream (uncaptured, so every replay
// reads the same row and position), then each layer is captured as two graphs, `pre` (its reads,
// its mixer, the FFN-side read, the router, the shared expert and the expert inputs) and `post`
// (the expert products, the combine and the layer end). A layer's block output is folded into
// the residual by the next layer's `pre`, as in the window, so the graphs replay in layer order.
// The replays run without any host hand-off: the engine must plan every pick on the card (no
// doorbell, no device-planned tail) and hold every layer, and the window must read no
// per-layer embeddings from the host. `out` is emptied first; false with the reason.
bool capture_layer_graphs(VerifyEngine& engine, int32_t id, int64_t position, ReplayGraphs& out,
                          std::string& error);

}  // namespace trevik::models::qwen4exp
