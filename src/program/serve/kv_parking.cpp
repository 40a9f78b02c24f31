// Parking idle conversations for the KV pool: the arbiter's forms of the
// kept-conversation operations (parking.cpp).
#include "program/serve/session_runtime.h"

namespace trevik::program::serve {

bool SessionRuntime::park_for_experts(int32_t slot, int64_t positions, bool park_solo) {
  return serve::park_for_experts(*this, slot, positions, park_solo);
}

std::vector<int32_t> SessionRuntime::idle_conversations(int32_t slot, bool park_solo) {
  std::vector<int32_t> owners;
  for (const auto& [last_use, owner] : serve::idle_conversations(*this, slot, park_solo)) owners.push_back(owner);
  return owners;
}

// The arbiter needs the room: the conversation leaves VRAM, kept where memory allows.
bool SessionRuntime::park_for_room(int32_t owner) {
  return serve::park_for_room(*this, owner, false);
}

bool SessionRuntime::turn_checkpoint(int32_t slot) {
  return serve::turn_checkpoint(*this, slot);
}

}  // namespace trevik::program::serve
