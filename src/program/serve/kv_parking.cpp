// Parking idle conversations for the KV pool. The kept-conversations side
// moves idle conversations out of VRAM; until it does, nothing is parked and
// the arbiter goes on to preemption and waits.
#include "program/serve/session_runtime.h"

namespace trevik::program::serve {

bool SessionRuntime::park_for_experts(int32_t slot, int64_t positions, bool park_solo) {
  (void)slot;
  (void)positions;
  (void)park_solo;
  return false;
}

std::vector<int32_t> SessionRuntime::idle_conversations(int32_t slot, bool park_solo) {
  (void)slot;
  (void)park_solo;
  return {};
}

bool SessionRuntime::park_for_room(int32_t owner) {
  (void)owner;
  return false;
}

}  // namespace trevik::program::serve
