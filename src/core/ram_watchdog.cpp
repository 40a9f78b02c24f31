/*
 * Watches free RAM from a background thread and ends the process with an explanatory message once
 * it falls below a floor. arm() starts the thread and stop() wakes and joins it, after which it
 * can be armed again. control_mu_ serialises those two calls, while wake_mu_ guards the stop flag
 * shared with the thread.
 */
#include "core/ram_watchdog.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "core/memory_figures.h"
#include "platform/log.h"

namespace trevik::core {

namespace {

constexpr uint64_t kGiB = 1ull << 30;

std::atomic<bool> g_resident_mode{false};
std::atomic<uint64_t> g_resident_bytes{0};

unsigned long long mib(uint64_t bytes) { return static_cast<unsigned long long>(bytes >> 20); }

}  // namespace

LoadWatchdog::LoadWatchdog(std::function<uint64_t()> read_free, std::chrono::milliseconds interval)
    : read_free_(read_free ? std::move(read_free) : std::function<uint64_t()>(ram_free)), interval_(interval) {}

// Destroying a thread that is still joinable would terminate the process.
LoadWatchdog::~LoadWatchdog() { stop(); }

void LoadWatchdog::arm(uint64_t floor) {
  std::lock_guard<std::mutex> control(control_mu_);
  // Arming while the thread runs changes nothing: the first floor stays in force.
  if (thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(wake_mu_);
    // Cleared before the thread starts, or a run after an earlier stop() would return at once.
    stop_ = false;
  }
  thread_ = std::thread([this, floor] { run(floor); });
}

void LoadWatchdog::stop() {
  std::lock_guard<std::mutex> control(control_mu_);
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(wake_mu_);
    stop_ = true;
  }
  wake_.notify_all();
  // Joining under control_mu_ cannot deadlock, since run() takes only wake_mu_.
  thread_.join();
}

void LoadWatchdog::run(uint64_t floor) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(wake_mu_);
      if (stop_) return;
    }
    uint64_t f = read_free_();
    // A reading of 0 is ignored rather than taken as exhausted RAM.
    if (f != 0 && f < floor) {
      std::string text = load_ram_text(f, g_resident_mode.load(), g_resident_bytes.load(), ram_guard_bytes());
      platform::log_error("trevik", "%s", text.c_str());
      // A normal exit would run the static watchdog's destructor on this thread, which would then
      // try to join itself.
      std::_Exit(1);
    }
    std::unique_lock<std::mutex> lock(wake_mu_);
    auto deadline = std::chrono::steady_clock::now() + interval_;
    // The predicate absorbs spurious wakeups and catches a stop set before the wait began.
    if (wake_.wait_until(lock, deadline, [this] { return stop_; })) return;
  }
}

namespace {

LoadWatchdog& process_watchdog() {
  static LoadWatchdog watchdog;
  return watchdog;
}

}  // namespace

void load_watchdog_arm(uint64_t floor) { process_watchdog().arm(floor); }
void load_watchdog_stop() { process_watchdog().stop(); }

void set_resident_copy(bool resident_mode, uint64_t resident_bytes) {
  g_resident_mode.store(resident_mode);
  g_resident_bytes.store(resident_bytes);
}

std::string load_ram_text(uint64_t f, bool resident_mode, uint64_t resident_bytes, uint64_t reserve) {
  char text[384];
  if (!resident_mode) {
    std::snprintf(text, sizeof(text), "RAM ran out loading (%llu MiB free); use --resident-experts or --mmap-experts",
                  mib(f));
  } else if (resident_bytes >= kGiB) {
    uint64_t shortfall = reserve > f ? reserve - f : 0;
    // With a 4 GiB reserve, 1 GiB free and a 20 GiB copy, the shortfall is 3 and the advice 17.
    // The min prevents wrapping below zero, and the advice is never under 1.
    uint64_t suggestion = resident_bytes - std::min(shortfall, resident_bytes);
    unsigned long long budget = std::max<unsigned long long>(suggestion >> 30, 1);
    std::snprintf(text, sizeof(text), "RAM ran out loading (%llu MiB free); use --resident-budget-gib %llu", mib(f),
                  budget);
  } else {
    std::snprintf(text, sizeof(text),
                  "RAM ran out loading (%llu MiB free); the resident copy is only %llu MiB, so something else is "
                  "holding the memory (other programs, or file pages read while loading)",
                  mib(f), mib(resident_bytes));
  }
  return text;
}

}  // namespace trevik::core
