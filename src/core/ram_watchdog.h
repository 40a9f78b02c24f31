// The load-time RAM watchdog: while a server loads its model, a thread polls
// free RAM and ends the process at once, with a line that says what to
// change, when free RAM falls below a floor. The serve runtime stops it when
// loading is over and starts the RAM guard in its place.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace trevik::core {

class LoadWatchdog {
 public:
  // `read_free` defaults to the host's free RAM; `interval` is the poll period.
  explicit LoadWatchdog(std::function<uint64_t()> read_free = {},
                        std::chrono::milliseconds interval = std::chrono::milliseconds(100));
  ~LoadWatchdog();
  LoadWatchdog(const LoadWatchdog&) = delete;
  LoadWatchdog& operator=(const LoadWatchdog&) = delete;

  // Starts the poll thread with `floor` (bytes); nothing when one runs.
  void arm(uint64_t floor);
  // Stops the poll thread and waits for it; nothing when none runs.
  void stop();

 private:
  void run(uint64_t floor);

  std::function<uint64_t()> read_free_;
  std::chrono::milliseconds interval_;
  std::mutex control_mu_;
  std::mutex wake_mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// The process-wide watchdog.
void load_watchdog_arm(uint64_t floor);
void load_watchdog_stop();

// What the loader has built of the resident expert copy, for the message.
void set_resident_copy(bool resident_mode, uint64_t resident_bytes);

// The message for free RAM `free`, the resident mode and bytes and the reserve.
std::string load_ram_text(uint64_t free, bool resident_mode, uint64_t resident_bytes, uint64_t reserve);

}  // namespace trevik::core
