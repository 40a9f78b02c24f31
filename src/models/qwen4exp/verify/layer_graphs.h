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

// As capture_layer_graphs, each layer cut into its five stages for the stage measurements: 1 the
// read before the mixer, 2 the mixer, 3 the mixer's write, 4 the read before the FFN, 5 the
// router (the shared expert and the expert inputs with it). `pre_a` holds stages 1 to 3, `pre_b`
// 4 and 5, `prefix[k - 1]` stages 1 to k (k = 1 .. 4), `pre` all five, and `post` the expert
// products, the combine and the write of the block output. The reads run per row (the engine
// set up with `per_row_reads`) and each write is a stage of its own, so a layer's graphs in
// order leave what its window leaves. The graphs' residual rows are the engine's (`residual`).
bool capture_layer_stages(VerifyEngine& engine, int32_t id, int64_t position, ReplayGraphs& out,
                          std::string& error);

}  // namespace trevik::models::qwen4exp
