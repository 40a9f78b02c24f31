// Held blocks: a test stops one block of one grid at its first sleep or clock read, as a block
// the card has stopped scheduling would stand, and lets it go on later.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "state.h"

namespace trevik::hostcuda {
namespace {

struct Hold {
  std::mutex m;
  const void* func = nullptr;
  unsigned block = 0;
  bool armed = false;               // no grid has taken the hold yet
  std::atomic<bool> holding{false};  // set until the test releases the block
  std::atomic<bool> waiting{false};  // the held block stands at its hold
};

Hold& the_hold() {
  static Hold h;
  return h;
}

}  // namespace

void hold_block(const void* func, unsigned block) {
  Hold& h = the_hold();
  std::lock_guard<std::mutex> g(h.m);
  h.func = func;
  h.block = block;
  h.armed = true;
  h.waiting = false;
  h.holding = true;
}

bool held_block_waiting() {
  return the_hold().waiting.load();
}

void release_held_block() {
  Hold& h = the_hold();
  std::lock_guard<std::mutex> g(h.m);
  h.armed = false;
  h.holding = false;
}

bool hold_taken_by(const void* func, std::uint64_t linear_block) {
  Hold& h = the_hold();
  if (!h.holding.load(std::memory_order_relaxed)) return false;
  std::lock_guard<std::mutex> g(h.m);
  if (!h.armed || h.func != func || h.block != linear_block) return false;
  h.armed = false;
  return true;
}

bool hold_in_force() {
  return the_hold().holding.load();
}

void hold_set_waiting(bool waiting) {
  the_hold().waiting = waiting;
}

}  // namespace trevik::hostcuda
