// Helpers of the drafter kernel tests: f16 and bf16 values, device buffers.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace trevik::models::inkling2::drafter_test {

inline constexpr int kW = 2304;  // a hidden row

inline float h2f(uint16_t h) { return __half2float(__ushort_as_half(h)); }
inline uint16_t f2h(float f) { return __half_as_ushort(__float2half_rn(f)); }
inline float bf2f(uint16_t b) {
  const uint32_t u = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

template <typename T>
T* upload(const std::vector<T>& host) {
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, std::max<size_t>(1, host.size()) * sizeof(T)), cudaSuccess);
  if (!host.empty()) {
    EXPECT_EQ(cudaMemcpy(p, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  }
  return static_cast<T*>(p);
}

template <typename T>
std::vector<T> download(const void* p, size_t n) {
  std::vector<T> host(n);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(host.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  return host;
}

// The blocks of a draft log, each line checked as one: "D", its position (at least `first`, the
// first position after the prompt), the last token and the drafted id/probability pairs, 7 of
// them (a block of 8 rows).
inline int draft_log_blocks(const std::string& log, long long first) {
  std::istringstream lines(log);
  std::string line;
  int blocks = 0;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string tag;
    long long position = -1;
    int last = -1;
    words >> tag >> position >> last;
    EXPECT_EQ(tag, "D") << line;
    EXPECT_GE(position, first) << line;
    int pairs = 0;
    for (std::string pair; words >> pair;) ++pairs;
    EXPECT_EQ(pairs, 7) << line;
    ++blocks;
  }
  return blocks;
}

// The serve runtime's draft log: its "R" header line, then a "W" line a window with its rows, whether
// it drafts on, the suffix flag, three times and a probability for each draft it verified. The
// windows that verified drafts (more than one row).
inline int drafted_windows(const std::string& log) {
  std::istringstream lines(log);
  std::string line;
  int windows = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("R ", 0) == 0) continue;
    std::istringstream words(line);
    std::string tag;
    int rows = 0, drafting = 0, suffix = 0;
    double t[3];
    words >> tag >> rows >> drafting >> suffix >> t[0] >> t[1] >> t[2];
    EXPECT_EQ(tag, "W") << line;
    EXPECT_EQ(suffix, 0) << line;
    int probs = 0;
    for (double p; words >> p;) {
      EXPECT_GT(p, 0.0) << line;
      EXPECT_LE(p, 1.0) << line;
      ++probs;
    }
    EXPECT_EQ(probs, rows - 1) << line;
    if (rows > 1) ++windows;
  }
  return windows;
}

}  // namespace trevik::models::inkling2::drafter_test
