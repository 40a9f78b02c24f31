// The serve engine's refill worker: one thread that runs the deferred swap copies of an
// adaptive round while the main thread goes on with the next window, and the flag through
// which the main thread waits for it before it touches the round again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace trevik::models::qwen4exp {

class RefillWorker;

// Armed from a post until the main thread's next wait; only the main thread reads and writes
// `armed`.
class SpinFlag {
 public:
  explicit SpinFlag(const std::atomic<bool>& done) : done_(done) {}
  // Returns at once when nothing was posted; otherwise spins on the worker's done flag,
  // pausing between polls for the first 50 microseconds and yielding after that.
  void wait();
  bool armed = false;

 private:
  const std::atomic<bool>& done_;
};

class RefillWorker {
 public:
  using Job = std::function<void()>;
  RefillWorker() = default;
  ~RefillWorker();
  RefillWorker(const RefillWorker&) = delete;
  RefillWorker& operator=(const RefillWorker&) = delete;

  // Hands one job to the worker (a job not yet started is replaced); starts the thread on the
  // first post, throwing std::system_error when it cannot.
  void post(Job job);
  // Waits for the posted job (nothing when none is armed).
  void wait() { flag.wait(); }
  bool armed() const { return flag.armed; }

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  bool has_job_ = false;
  bool stop_ = false;
  Job job_;
  std::atomic<bool> done_{true};
  std::thread thread_;

 public:
  SpinFlag flag{done_};
};

}  // namespace trevik::models::qwen4exp
