// The batch worker thread: runs the second stage of a pipelined batch window
// while the main thread starts the next one. It holds at most one job; the
// main thread posts a job whose first stage has run and later takes it back.
#include <utility>

#include "program/serve/batch_slots.h"

namespace trevik::program::serve {

BatchWorker::~BatchWorker() { stop(); }

void BatchWorker::post(std::unique_ptr<BatchJob> job) {
  if (!thread_.joinable()) {
    stop_ = false;
    thread_ = std::thread([this] { run(); });
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = std::move(job);
    posted_ = true;
    done_ = false;
  }
  wake_.notify_all();
}

std::unique_ptr<BatchJob> BatchWorker::take() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!job_) return nullptr;
  wake_.wait(lock, [this] { return done_; });
  done_ = false;
  return std::move(job_);
}

bool BatchWorker::holds_job() {
  std::lock_guard<std::mutex> lock(mutex_);
  return job_ != nullptr;
}

bool BatchWorker::holds_slot(int32_t slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!job_) return false;
  for (const int32_t s : job_->slots) {
    if (s == slot) return true;
  }
  return false;
}

std::vector<int32_t> BatchWorker::held_slots() {
  std::lock_guard<std::mutex> lock(mutex_);
  return job_ ? job_->slots : std::vector<int32_t>{};
}

void BatchWorker::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void BatchWorker::run() {
  for (;;) {
    BatchJob* job = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return posted_ || stop_; });
      // A job posted together with the stop still runs.
      if (stop_ && !posted_) return;
      posted_ = false;
      job = job_.get();
    }
    model::Result status;
    try {
      status = job->sessions.front()->pipeline_stage1(job->sessions.data(), job->requests.data(),
                                                      static_cast<int32_t>(job->sessions.size()));
    } catch (const std::exception& e) {
      status = model::Result::failed(e.what());
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job->status = std::move(status);
      done_ = true;
    }
    wake_.notify_all();
  }
}

}  // namespace trevik::program::serve
