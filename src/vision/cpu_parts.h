// Runs parts 0 .. n - 1 of a split: part 0 alone on the calling thread when
// there is one part, else one thread per part, started and joined in part
// order. A thread that cannot start joins those already running and rethrows;
// an exception inside a part (memory running out) is rethrown on the calling
// thread once every part has been joined.
#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace trevik::vision {

template <class Fn>
void run_parts(int64_t n, const Fn& fn) {
  if (n <= 1) {
    if (n == 1) fn(int64_t{0});
    return;
  }
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(n));
  std::mutex lock;
  std::exception_ptr failure;
  auto body = [&](int64_t i) {
    try {
      fn(i);
    } catch (...) {
      std::lock_guard<std::mutex> guard(lock);
      if (!failure) failure = std::current_exception();
    }
  };
  try {
    for (int64_t i = 0; i < n; ++i) threads.emplace_back(body, i);
  } catch (...) {
    for (std::thread& t : threads) t.join();
    throw;
  }
  for (std::thread& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace trevik::vision
