// The per-layer host hooks the decode windows call for each MoE layer: the host side of the
// layer (the CPU pool, the peer card's share), the call's time, and the routing dump of its rows.
// The staged form first picks the layer's stage of a layer split and points the pool window at
// that stage's expert slots.
#pragma once

#include <cstdint>
#include <cstdio>

#include "models/qwen4exp/serve/pool_window.h"

namespace trevik::models::qwen4exp {

// What a window's layer hook serves and books.
struct WindowHookContext {
  using ServeLayer = void (*)(PoolWindow& w, const float* rows, const int32_t* ids, int64_t tokens, int64_t k,
                              float* cpu_rows);
  PoolWindow* pool = nullptr;
  ServeLayer serve_layer = expert_pool_window_layer;  // the host side of one MoE layer
  int64_t layer = -1;                                // the layer being served
  int64_t calls = 0;
  double ms = 0.0;
  std::FILE* routing_dump = nullptr;  // --dump-routing, owned by the caller
  uint64_t stage_value = 0;           // the staged hook's per-stage word
};

// The stages of a layer split as the staged hook reads them.
struct StageHookTable {
  static constexpr int32_t kMaxStages = 8;
  struct StageValues {
    uint64_t value = 0;
    uint8_t* slot_base = nullptr;            // the stage's expert slots
    const uint64_t* slot_offsets = nullptr;  // their offsets
    int32_t pcie_share = 0;                  // 256ths
    HostPlan* plan = nullptr;                // the stage engine's plan record (null: the window's own)
  };
  WindowHookContext* context = nullptr;
  int32_t count = 1;
  int64_t first_layer[kMaxStages] = {};  // of stages 1 .. count - 1, ascending
  StageValues stages[kMaxStages];
};

// Serves layer `layer` of a window of `tokens` rows with k routed ids each.
void window_layer_hook(WindowHookContext& c, const float* rows, const int32_t* ids, int64_t tokens, int64_t k,
                       float* cpu_rows, int64_t layer);
void staged_window_layer_hook(StageHookTable& t, const float* rows, const int32_t* ids, int64_t tokens, int64_t k,
                              float* cpu_rows, int64_t layer);

}  // namespace trevik::models::qwen4exp
