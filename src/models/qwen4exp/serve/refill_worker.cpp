/*
 * Runs posted jobs on one lazily started thread and lets the posting thread spin until they
 * finish. post raises has_job_ and lowers done_ under the mutex, run takes the job and raises
 * done_ again, and SpinFlag::wait polls done_ without the mutex. post and wait belong on the same
 * thread, since armed is a plain bool.
 */
#include "models/qwen4exp/serve/refill_worker.h"

#include <chrono>
#include <utility>

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>  // _mm_pause alone
#endif

namespace trevik::models::qwen4exp {

namespace {

inline void pause_once() {
#if defined(__x86_64__) || defined(_M_X64)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

constexpr auto kSpinBeforeYield = std::chrono::nanoseconds(50000);

}  // namespace

void SpinFlag::wait() {
  if (!armed) return;
  const auto first = std::chrono::steady_clock::now();
  bool yielding = false;
  for (uint64_t polls = 1; !done_.load(std::memory_order_acquire); ++polls) {
    // The clock is read only on every 64th poll, so the other polls cost little more than one
    // atomic load.
    if (!yielding && polls % 64 == 0 && std::chrono::steady_clock::now() - first >= kSpinBeforeYield)
      yielding = true;
    if (yielding)
      std::this_thread::yield();
    else
      pause_once();
  }
  armed = false;
}

RefillWorker::~RefillWorker() {
  flag.wait();
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  job_ = nullptr;
}

void RefillWorker::post(Job job) {
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = std::move(job);
    done_.store(false, std::memory_order_release);
    has_job_ = true;
  }
  flag.armed = true;
  wake_.notify_one();
}

void RefillWorker::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (has_job_) {
      Job job = std::move(job_);
      job_ = nullptr;
      has_job_ = false;
      lock.unlock();
      // Runs unlocked so that post can queue a successor meanwhile. The job must not throw:
      // nothing on this thread catches, and an escaping exception ends the program.
      if (job) job();
      lock.lock();
      // Done only when no newer job arrived while this one ran.
      if (!has_job_) done_.store(true, std::memory_order_release);
      continue;
    }
    if (stop_) return;
    wake_.wait(lock);
  }
}

}  // namespace trevik::models::qwen4exp
