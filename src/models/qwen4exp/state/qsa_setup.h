// Setting up one attention layer of a session for decoding: its K/V format, whether its K/V
// stays whole on the card, streams between pinned RAM and the card, or keeps a draft ring; its
// planes in the carved range or in elastic arenas (one shared arena per session can hold every
// layer's planes side by side); the ring table, stream map, indexer buffers, rotary tables and
// pinned host copy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/qwen4exp/engine_settings.h"
#include "models/qwen4exp/state/kv_arena.h"
#include "models/qwen4exp/state/qsa_layer.h"

namespace trevik::models::qwen4exp {

// The shared-range context of one session carve (published while its layers are set up).
struct SharedKvRange {
  int64_t layers = 0;
  KvArena* arena = nullptr;
  int64_t slots = 0;
  std::vector<uint64_t> sizes;
  std::vector<int64_t> used;
  uint8_t disabled = 0;
  int32_t pooled_pool = -1;
  int64_t next_pooled = 0;
};

// Cells a streamed layer keeps on the card at least (20480). Tests may lower it; 0 restores it.
int64_t kv_stream_floor_cells();
void set_kv_stream_floor_cells_for_tests(int64_t cells);

// Ring cells: 0 a normal layer, positive a draft ring of that many cells, -1 a layer that must
// stay whole. Answers the region bytes used, 0 on failure (logged).
uint64_t qsa_layer_setup(const StateGeometry& g, int64_t cells, void* region, QsaLayerState& layer,
                         const QsaLayerState* first, int64_t ring_cells);
uint64_t qsa_layer_bytes(const StateGeometry& g, int64_t cells, bool with_rope, int64_t ring_cells);

}  // namespace trevik::models::qwen4exp
