// Conversation snapshots of one attention layer: its K/V and pooled indexer keys read out of the
// card (or the pinned host copy of a streamed or ring layer) into a host `KvCells` record, and
// written back. A save may extend a record that already holds an older snapshot of the same
// conversation: the unchanged prefix does not cross the bus again.
#pragma once

#include <cstdint>
#include <string>

#include "core/kv_cells.h"
#include "models/qwen4exp/state/qsa_layer.h"
#include "models/qwen4exp/state_geometry.h"

namespace trevik::models::qwen4exp {

// What a snapshot of n cells holds.
struct SnapshotDescriptor {
  int32_t format = 0;  // 0 fp16, 1 int8, 2 q4_0, 4 nvfp4, 3 k8v4, 5 k8v5
  uint64_t cells = 0;  // n rounded up to 4
  uint64_t pooled_rows = 0;
  uint64_t k_bytes = 0, k_scale_bytes = 0, v_bytes = 0, v_scale_bytes = 0, pooled_bytes = 0;
};

bool describe_snapshot(const QsaLayerState& layer, const StateGeometry& g, int64_t cells, bool pooled,
                       SnapshotDescriptor& out, std::string& error);
// The host bytes a save of `cells` into an empty record takes; 0 on failure.
uint64_t snapshot_bytes(const QsaLayerState& layer, const StateGeometry& g, int64_t cells, bool pooled);
bool save_snapshot(core::KvCells& record, const QsaLayerState& layer, const StateGeometry& g, int64_t cells,
                   bool pooled, std::string& error, int64_t unchanged = 0, uint64_t* reused = nullptr);
bool load_snapshot(const core::KvCells& record, QsaLayerState& layer, const StateGeometry& g, int64_t cells,
                   bool pooled, std::string& error);

}  // namespace trevik::models::qwen4exp
