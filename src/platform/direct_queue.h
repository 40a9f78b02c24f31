// What both forms of DirectFile share: the request a caller queues, the start of the issuing
// threads and the queuing of a request. A form's state holds `hooks`, `mutex`, `pending` (of
// DirectRequest), `issue_cv`, `threads`, `running` and `issuing_thread()`.
#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <string>

#include "platform/direct_file.h"

namespace trevik::platform {

struct DirectRequest {
  uint64_t offset = 0;
  void* buffer = nullptr;
  uint32_t bytes = 0;
  uint64_t tag = 0;
};

// Starts `workers` issuing threads (0: kDirectDefaultWorkers). When a thread cannot start,
// `close` ends the reader and `error` says why.
template <class State, class Close>
bool start_issuing_threads(State& s, uint32_t workers, Close close, std::string& error) {
  const uint32_t count = workers == 0 ? kDirectDefaultWorkers : workers;
  try {
    s.threads.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      s.threads.emplace_back([&s] { s.issuing_thread(); });
      s.running.fetch_add(1);
    }
  } catch (const std::exception& e) {
    close();
    error = std::string("DirectFile: cannot start issuing threads: ") + e.what();
    return false;
  }
  return true;
}

// Checks one request of an open reader, queues it and wakes one issuing thread.
template <class State>
bool queue_direct_request(State& s, bool open, const DirectRequest& request, std::string& error) {
  if (!open) {
    error = "DirectFile: not open";
    return false;
  }
  if (!direct_request_aligned(request.offset, request.buffer, request.bytes)) {
    error = "DirectFile: unaligned request";
    return false;
  }
  if (s.hooks.submit && !s.hooks.submit(request.offset, request.bytes, request.tag, error)) return false;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.pending.push_back(request);
  }
  s.issue_cv.notify_one();
  return true;
}

}  // namespace trevik::platform
