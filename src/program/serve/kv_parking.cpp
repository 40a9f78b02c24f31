// The arbiter's parking steps and a slot's turn checkpoint, through the kept
// conversations (kept.h).
#include <string>

#include "program/serve/kept.h"
#include "program/serve/session_runtime.h"

namespace trevik::program::serve {

bool SessionRuntime::park_for_experts(int32_t slot, int64_t positions, bool park_solo) {
  return serve::park_for_experts(*this, slot, positions, park_solo);
}

std::vector<int32_t> SessionRuntime::idle_conversations(int32_t slot, bool park_solo) {
  std::vector<int32_t> owners;
  for (const auto& entry : serve::idle_conversations(*this, slot, park_solo)) owners.push_back(entry.second);
  return owners;
}

bool SessionRuntime::park_for_room(int32_t owner) { return serve::park_for_room(*this, owner, false); }

void SessionRuntime::room_under_ceiling(int32_t slot, int64_t needed) {
  if (needed <= 0) return;
  model::ModelSession& s = *slot_session(slot);
  for (int64_t room = s.kv_room(); room >= 0 && room < needed; room = s.kv_room()) {
    // A parked conversation is no longer resident, so each pass lists fewer.
    bool parked = false;
    std::string error;
    for (const auto& entry : serve::idle_candidates(*this, slot, true)) {
      parked = serve::park_idle(*this, entry.second, error);
      if (parked) break;
    }
    if (!parked) return;
    print_kv_ceiling();
  }
}

bool SessionRuntime::turn_checkpoint(int32_t slot) { return serve::turn_checkpoint(*this, slot); }

}  // namespace trevik::program::serve
