/*
 * Turns repeated free-RAM readings into an alarm state and unlocks a registered memory range as
 * RAM gets short. start() launches one detached thread that loops over poll(), which may give the
 * range back, reads again and passes the figure to update(). Evaluation runs under update_mu_,
 * while state() copies the last figures under snapshot_mu_ and so does not wait for a slow
 * pressure reading. The range has a mutex of its own. The free functions forward to a single guard
 * shared by the process.
 */
#include "core/ram_guard.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/memory_figures.h"
#include "platform/host_memory.h"
#include "platform/log.h"
#include "platform/memory_pressure.h"

namespace trevik::core {

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;
constexpr int64_t kPollMs = 100;
constexpr int64_t kCriticalAfterMs = 10000;
constexpr uint64_t kGiveBackZone = kGiB;
constexpr int64_t kGiveBackGapMs = 250;
constexpr uint64_t kGiveBackDrop = 256 * kMiB;
constexpr uint64_t kGiveBackStep = 256 * kMiB;

const char kTag[] = "trevik";

// Rounds down to whole MiB; the cast gives the type that %llu expects.
unsigned long long mib(uint64_t bytes) { return static_cast<unsigned long long>(bytes >> 20); }

int64_t steady_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

RamGuard::RamGuard(RamGuardHooks hooks) : hooks_(std::move(hooks)) {
  if (!hooks_.read_free) hooks_.read_free = ram_free;
  if (!hooks_.read_pressure) {
    hooks_.read_pressure = [] {
      const platform::MemoryStall s = platform::read_memory_stall();
      return MemoryPressure{s.valid, s.some, s.full};
    };
  }
  if (!hooks_.now_ms) hooks_.now_ms = steady_ms;
  if (!hooks_.unlock_range) hooks_.unlock_range = platform::unlock_ram_range;
}

void RamGuard::start(uint64_t level) {
  level_.exchange(level);
  // The exchange lets one caller through even when several start at once; later calls change just
  // the level.
  if (started_.exchange(true)) return;
  // Set before the thread exists, because poll() uses these without a lock.
  give_back_time_ = hooks_.now_ms();
  give_back_figure_ = 0;
  announced_ = false;
  if (hooks_.thread) std::thread([this] { run(); }).detach();
}

void RamGuard::run() {
  for (;;) {
    poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
}

void RamGuard::poll() {
  if (hold_.load()) return;
  uint64_t f = hooks_.read_free();
  uint64_t level = level_.load();
  // Giving back begins above the level: with a 4 GiB level, the first one comes below 5 GiB. A
  // repeat needs 250 ms and a further 256 MiB drop, so after a figure of 4900 MiB it waits for
  // 4644 MiB or less.
  if (f != 0 && f < level + kGiveBackZone &&
      (give_back_figure_ == 0 ||
       (hooks_.now_ms() - give_back_time_ >= kGiveBackGapMs && f + kGiveBackDrop <= give_back_figure_))) {
    bool registered;
    {
      std::lock_guard<std::mutex> lock(resident_mu_);
      registered = resident_address_ != nullptr;
    }
    // With no range registered nothing is recorded, so a range that arrives later can still be
    // given back without delay.
    if (registered) {
      if (!announced_) {
        announced_ = true;
        platform::log_info(kTag, "RAM guard: mapped experts view given back at %llu MiB free", mib(f));
      }
      give_back_resident();
      // The new reading lets update() judge the RAM left after the give-back, and the next drop is
      // measured from it.
      f = hooks_.read_free();
      give_back_figure_ = f;
      give_back_time_ = hooks_.now_ms();
    }
  }
  update(f);
}

void RamGuard::update(uint64_t f) {
  std::lock_guard<std::mutex> lock(update_mu_);
  // A failed reading says nothing about RAM: the state holds until a real one.
  if (f == 0) return;
  const MemoryPressure pressure = hooks_.read_pressure();
  const uint64_t level = level_.load();
  // Half the level, but at most 1 GiB: a 1 GiB level gives 512 MiB, a 4 GiB level gives 1 GiB.
  const uint64_t hard_floor = std::min(level / 2, kGiB);
  const bool below = f < level;
  int64_t elapsed = 0;
  if (below) {
    int64_t now = hooks_.now_ms();
    // -1 means no low spell is being timed. The first low reading starts one with an elapsed time
    // of 0.
    if (low_since_ == -1) {
      low_since_ = now;
    } else {
      elapsed = std::max<int64_t>(now - low_since_, 0);
    }
  } else {
    low_since_ = -1;
  }
  // With a 4 GiB level, 3 GiB free is low and turns critical after 10 s without recovery, while
  // 900 MiB is critical at once.
  const int next = !below ? kRamOk : (f < hard_floor || elapsed >= kCriticalAfterMs) ? kRamCritical : kRamLow;
  {
    std::lock_guard<std::mutex> snap(snapshot_mu_);
    snapshot_free_ = f;
    snapshot_pressure_ = pressure;
  }
  const int prev = previous_;
  if (prev == kRamOk && next != kRamOk) {
    // Counted before the state is published, so a reader that sees the new state also finds the
    // alarm in counter(). Going from low to critical adds no second alarm.
    alarms_.fetch_add(1);
    state_.store(next);
    platform::log_warning(kTag, "RAM low: %llu MiB free < %llu MiB guard", mib(f), mib(level));
  } else {
    state_.store(next);
  }
  // The message names a duration, so it is kept for the timed route to critical, not for readings
  // under the hard floor.
  if (next == kRamCritical && prev != kRamCritical && f >= hard_floor) {
    platform::log_warning(kTag, "RAM critical: %llu MiB free, below the %llu MiB guard for %llu s", mib(f),
                          mib(level), static_cast<unsigned long long>(elapsed / 1000));
  } else if (next == kRamLow && prev == kRamCritical) {
    platform::log_info(kTag, "RAM low, no longer critical: %llu MiB free", mib(f));
  } else if (next == kRamOk && prev != kRamOk) {
    platform::log_info(kTag, "RAM back: %llu MiB free", mib(f));
  }
  previous_ = next;
}

int RamGuard::state(uint64_t* free, uint64_t* level, MemoryPressure* pressure) const {
  // The two figures come from the same evaluation. Level and state are loaded separately and may
  // already belong to a later one.
  if (free || pressure) {
    std::lock_guard<std::mutex> snap(snapshot_mu_);
    if (free) *free = snapshot_free_;
    if (pressure) *pressure = snapshot_pressure_;
  }
  if (level) *level = level_.load();
  return state_.load();
}

bool RamGuard::hold(bool on) {
  if (on) return hold_.exchange(true);
  bool was = hold_.load();
  if (was) {
    // Forgets the low spell from before the release, so time spent on hold does not count toward
    // the 10 s.
    std::lock_guard<std::mutex> lock(update_mu_);
    low_since_ = -1;
  }
  hold_.store(false);
  if (was && started_.load()) update(hooks_.read_free());
  return was;
}

void RamGuard::set_resident_range(void* address, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(resident_mu_);
  // A null address or zero size clears the range. give_back_resident() unlocks under this same
  // mutex, so once a clearing call returns, no unlock of the old range is still running.
  if (address && bytes) {
    resident_address_ = address;
    resident_bytes_ = bytes;
  } else {
    resident_address_ = nullptr;
    resident_bytes_ = 0;
  }
}

void RamGuard::give_back_resident() {
  void* address;
  uint64_t bytes;
  {
    std::lock_guard<std::mutex> lock(resident_mu_);
    address = resident_address_;
    bytes = resident_bytes_;
  }
  if (!address) return;
  // Working in steps means set_resident_range() waits for one step at most, not the whole range. A
  // 600 MiB range goes as 256, 256 and 88 MiB.
  for (uint64_t offset = 0; offset < bytes; offset += kGiveBackStep) {
    // The owner may remove its registration between steps, then free the range.
    std::lock_guard<std::mutex> lock(resident_mu_);
    if (resident_address_ != address) return;
    hooks_.unlock_range(address, bytes, offset, std::min(kGiveBackStep, bytes - offset));
  }
}

namespace {

RamGuard& process_guard() {
  // Never destroyed: its detached thread runs for the rest of the process.
  static RamGuard* guard = new RamGuard();
  return *guard;
}

}  // namespace

void ram_guard_start(uint64_t level) { process_guard().start(level); }
void ram_guard_update(uint64_t free) { process_guard().update(free); }
int ram_guard_state(uint64_t* free, uint64_t* level, MemoryPressure* pressure) {
  return process_guard().state(free, level, pressure);
}
uint64_t ram_guard_counter() { return process_guard().counter(); }
bool ram_guard_hold(bool on) { return process_guard().hold(on); }
void set_resident_range(void* address, uint64_t bytes) { process_guard().set_resident_range(address, bytes); }
void give_back_resident() { process_guard().give_back_resident(); }

std::string ram_stop_text(uint64_t f, uint64_t level, uint64_t hard_floor, const MemoryPressure& p,
                          uint64_t others, uint64_t own_growth) {
  char first[256];
  if (f < hard_floor) {
    std::snprintf(first, sizeof(first), "RAM critical (%llu MiB free < %llu MiB hard floor): request stopped",
                  mib(f), mib(hard_floor));
  } else if (p.valid) {
    std::snprintf(first, sizeof(first),
                  "RAM low (%llu MiB free < %llu MiB guard) and the system stalls on memory (some %.0f%%, full "
                  "%.0f%%): request stopped",
                  mib(f), mib(level), p.some, p.full);
  } else {
    std::snprintf(first, sizeof(first), "RAM low (%llu MiB free < %llu MiB guard): request stopped", mib(f),
                  mib(level));
  }
  char hint[160] = "";
  // Own growth is blamed only when it exceeds what others took. Below 1 MiB the hint stays empty,
  // as it would print 0 MiB.
  if (own_growth > others) {
    std::snprintf(hint, sizeof(hint), "; lower --resident-budget-gib");
  } else if (others >= kMiB) {
    std::snprintf(hint, sizeof(hint), "; other programs took %llu MiB since the engine was ready", mib(others));
  }
  return std::string(first) + hint;
}

}  // namespace trevik::core
