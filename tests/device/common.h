// Helpers shared by the device tests.
#pragma once

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

// Waits until `done()` holds, for at most `limit`; true when it held.
template <class F>
bool wait_until(F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}
