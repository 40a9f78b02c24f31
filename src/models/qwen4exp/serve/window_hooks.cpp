/*
 * Times and counts the host work of one layer, then optionally writes its routed ids to a file.
 * The staged form selects a stage by layer, copies that stage's values into the context and its
 * pool window, and goes on through the plain form. Those values stay there after the call, so
 * layers sharing a context must be served one at a time.
 */
#include "models/qwen4exp/serve/window_hooks.h"

#include <chrono>
#include <vector>

namespace trevik::models::qwen4exp {

namespace {

constexpr int64_t kDumpedLayers = 48;

// One record per row: int32 layer, int32 n, n int32 ids, n float32 weights (0: the host sees
// only the ids).
void dump_rows(std::FILE* f, int64_t layer, const int32_t* ids, int64_t tokens, int64_t k) {
  const int32_t head[2] = {static_cast<int32_t>(layer), static_cast<int32_t>(k)};
  const std::vector<float> zeros(static_cast<size_t>(k), 0.0f);
  for (int64_t r = 0; r < tokens; ++r) {
    std::fwrite(head, sizeof head, 1, f);
    std::fwrite(ids + r * k, sizeof(int32_t), static_cast<size_t>(k), f);
    std::fwrite(zeros.data(), sizeof(float), zeros.size(), f);
  }
}

}  // namespace

void window_layer_hook(WindowHookContext& c, const float* rows, const int32_t* ids, int64_t tokens, int64_t k,
                       float* cpu_rows, int64_t layer) {
  c.layer = layer;
  const auto start = std::chrono::steady_clock::now();
  if (c.pool != nullptr && c.serve_layer != nullptr) c.serve_layer(*c.pool, rows, ids, tokens, k, cpu_rows);
  ++c.calls;
  c.ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // Written after the time is booked, so file output does not count in c.ms.
  if (c.routing_dump != nullptr && layer < kDumpedLayers && tokens > 0)
    dump_rows(c.routing_dump, layer, ids, tokens, k);
}

void staged_window_layer_hook(StageHookTable& t, const float* rows, const int32_t* ids, int64_t tokens, int64_t k,
                              float* cpu_rows, int64_t layer) {
  const int32_t count = t.count < 1 ? 1 : (t.count > StageHookTable::kMaxStages ? StageHookTable::kMaxStages : t.count);
  // first_layer[0] is not read: with starts 16 and 32 for stages 1 and 2, layer 20 passes 16,
  // stops before 32 and gets stage 1, while layers below 16 stay in stage 0.
  int32_t stage = 0;
  while (stage + 1 < count && layer >= t.first_layer[stage + 1]) ++stage;
  WindowHookContext& c = *t.context;
  const StageHookTable::StageValues& v = t.stages[stage];
  c.stage_value = v.value;
  if (c.pool != nullptr) {
    c.pool->vram_base = v.slot_base;
    c.pool->slot_offsets = v.slot_offsets;
    c.pool->pcie_share = v.pcie_share;
    if (v.plan != nullptr) c.pool->plan = v.plan;
  }
  window_layer_hook(c, rows, ids, tokens, k, cpu_rows, layer);
}

}  // namespace trevik::models::qwen4exp
