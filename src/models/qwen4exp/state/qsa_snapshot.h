// The descriptor of a conversation snapshot of one attention layer: its K/V and pooled indexer
// keys as a host `KvCells` record holds them. The save, the load and the byte count are
// `QsaLayerState` calls (qsa_layer.h); a save may extend a record that already holds an older
// snapshot of the same conversation, whose unchanged prefix does not cross the bus again.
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

}  // namespace trevik::models::qwen4exp
