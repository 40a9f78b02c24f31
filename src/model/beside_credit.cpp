/*
 * Keeps the wait, run and commit flags as function-local atomics, and take_beside_credit polls the
 * commit flag and the shared credit until a step's rows can be taken.
 */
#include "model/beside_credit.h"

#include <chrono>
#include <thread>

namespace trevik::model {

std::atomic<bool>& prompt_read_waits() {
  static std::atomic<bool> waits{false};
  return waits;
}

std::atomic<bool>& beside_read_running() {
  static std::atomic<bool> running{false};
  return running;
}

std::atomic<bool>& batch_commit_flag() {
  static std::atomic<bool> raised{false};
  return raised;
}

void take_beside_credit(int64_t rows, std::chrono::microseconds interval) {
  std::atomic<int64_t>& credit = prompt_read_credit();
  for (;;) {
    if (!batch_commit_flag().load()) {
      int64_t have = credit.load();
      while (have >= rows) {
        // A failed exchange reloads have, so the loop tests it against rows again.
        if (credit.compare_exchange_weak(have, have - rows)) {
          prompt_read_waits().store(false);
          return;
        }
      }
    }
    prompt_read_waits().store(true);
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace trevik::model
