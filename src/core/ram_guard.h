// The RAM guard: while the engine serves, a background thread measures free
// RAM every 100 ms against the RAM reserve and keeps a process-wide state
// (ok, low, critical) that the serve runtime reads at its decision points.
// Near the reserve it also gives the locked resident expert copy back to the
// system (unlocks it, so the system may page it out).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace trevik::core {

enum RamGuardState : int { kRamOk = 0, kRamLow = 1, kRamCritical = 2 };

// Memory stall figures (percent of time some or all tasks waited on memory); `valid` is
// false where the host reports none.
struct MemoryPressure {
  bool valid = false;
  double some = 0;
  double full = 0;
};

// What the guard reads from the outside world; tests replace it.
struct RamGuardHooks {
  std::function<uint64_t()> read_free;  // free RAM in bytes, 0 when unknown
  std::function<int64_t()> now_ms;      // a steady clock in milliseconds
  // Unlocks [offset, offset + length) of a region of `total` bytes.
  std::function<bool(void* address, uint64_t total, uint64_t offset, uint64_t length)> unlock_range;
  bool thread = true;  // start() starts the poll thread
  std::function<MemoryPressure()> read_pressure;  // the host's memory stall figures
};

class RamGuard {
 public:
  // Unset hooks take the host's free RAM, the steady clock and the real unlock.
  explicit RamGuard(RamGuardHooks hooks = {});
  RamGuard(const RamGuard&) = delete;
  RamGuard& operator=(const RamGuard&) = delete;

  // Stores the level; the first call also starts the poll thread (detached:
  // the guard must then live until the process ends).
  void start(uint64_t level);
  // One pass of the poll thread: the give-back check and one evaluation,
  // unless the guard is held.
  void poll();
  // One evaluation of the state machine with a free-RAM reading.
  void update(uint64_t free);
  int state(uint64_t* free, uint64_t* level, MemoryPressure* pressure) const;
  uint64_t counter() const { return alarms_.load(); }
  // Holds (true) or releases (false) the evaluation; returns the previous hold.
  bool hold(bool on);
  void set_resident_range(void* address, uint64_t bytes);
  void give_back_resident();

 private:
  [[noreturn]] void run();

  RamGuardHooks hooks_;
  std::atomic<uint64_t> level_{0};
  std::atomic<bool> started_{false};
  std::atomic<bool> hold_{false};
  std::atomic<int> state_{kRamOk};
  std::atomic<uint64_t> alarms_{0};

  std::mutex update_mu_;
  int previous_ = kRamOk;
  int64_t low_since_ = -1;

  mutable std::mutex snapshot_mu_;
  uint64_t snapshot_free_ = 0;
  MemoryPressure snapshot_pressure_;

  std::mutex resident_mu_;
  void* resident_address_ = nullptr;
  uint64_t resident_bytes_ = 0;

  // Poll-thread state: only poll() touches these.
  int64_t give_back_time_ = 0;
  uint64_t give_back_figure_ = 0;
  bool announced_ = false;
};

// The process-wide guard.
void ram_guard_start(uint64_t level);
void ram_guard_update(uint64_t free);
int ram_guard_state(uint64_t* free, uint64_t* level, MemoryPressure* pressure);
uint64_t ram_guard_counter();
bool ram_guard_hold(bool on);
void set_resident_range(void* address, uint64_t bytes);
void give_back_resident();

// The text of a request the guard stopped: free RAM, the level, the hard
// floor, the pressure, the bytes other programs took since the engine was
// ready and the bytes the engine itself grew by.
std::string ram_stop_text(uint64_t free, uint64_t level, uint64_t hard_floor, const MemoryPressure& pressure,
                          uint64_t others, uint64_t own_growth);

}  // namespace trevik::core
