// Shared pieces of the weight-streaming benchmarks: this machine's
// single-thread read bandwidth, copies of a matrix that cycle past the caches,
// and the rate counters measured against that bandwidth.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace trevik::bench {

inline constexpr std::size_t stream_bytes = 256u << 20;  // well past the last-level cache

// The sum of n words (a multiple of 4) in four independent chains.
inline std::uint64_t sum_words(const std::uint64_t* buf, std::size_t n) {
  std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  for (std::size_t i = 0; i < n; i += 4) {
    s0 += buf[i];
    s1 += buf[i + 1];
    s2 += buf[i + 2];
    s3 += buf[i + 3];
  }
  return s0 + s1 + s2 + s3;
}

// Best single-thread read rate over a buffer far larger than the caches,
// measured once a run.
inline double read_bandwidth() {
  static const double bw = [] {
    std::vector<std::uint64_t> buf(stream_bytes / 8);
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = i * 0x9E3779B97F4A7C15ull;
    double best = 0;
    for (int pass = 0; pass < 5; ++pass) {
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(sum_words(buf.data(), buf.size()));
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      best = std::max(best, static_cast<double>(stream_bytes) / secs);
    }
    return best;
  }();
  return bw;
}

// Best read rate of every hardware thread at once, each over its own part
// of a buffer far larger than the caches, measured once a run: the limit of
// work that streams weights on all cores.
inline double read_bandwidth_all_cores() {
  static const double bw = [] {
    const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t words = stream_bytes / 8 / threads / 4 * 4;
    std::vector<std::vector<std::uint64_t>> bufs(threads, std::vector<std::uint64_t>(words));
    for (auto& buf : bufs)
      for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = i * 0x9E3779B97F4A7C15ull;
    double best = 0;
    for (int pass = 0; pass < 5; ++pass) {
      std::vector<std::thread> team;
      const auto t0 = std::chrono::steady_clock::now();
      for (std::size_t t = 0; t < threads; ++t) {
        team.emplace_back([&buf = bufs[t]] { benchmark::DoNotOptimize(sum_words(buf.data(), buf.size())); });
      }
      for (std::thread& t : team) t.join();
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      best = std::max(best, static_cast<double>(threads * words * 8) / secs);
    }
    return best;
  }();
  return bw;
}

inline void BM_MemoryRead(benchmark::State& state) {
  const double bw = read_bandwidth();
  for (auto _ : state) benchmark::DoNotOptimize(bw);
  state.counters["read_bytes_per_second"] = bw;
}

// Copies of one matrix until they exceed the stream size (at least two, and
// at least `min_copies`), so that every pass over the next copy reads it from
// memory.
inline std::vector<std::uint8_t> cycled(const std::vector<std::uint8_t>& one, std::size_t* copies,
                                        std::size_t min_copies = 2) {
  *copies = std::max<std::size_t>(std::max<std::size_t>(2, min_copies), stream_bytes / one.size() + 1);
  std::vector<std::uint8_t> w(one.size() * *copies);
  for (std::size_t c = 0; c < *copies; ++c) std::memcpy(w.data() + c * one.size(), one.data(), one.size());
  return w;
}

// Weight bytes per second, and the same as a fraction of the read bandwidth
// (a rate of bytes / bandwidth per second: the "/s" the library prints after
// it is dimensionless here).
inline void report_weight_rate(benchmark::State& state, std::size_t matrix) {
  const double bytes = static_cast<double>(matrix) * static_cast<double>(state.iterations());
  state.counters["weight_bytes_per_second"] = benchmark::Counter(bytes, benchmark::Counter::kIsRate);
  state.counters["fraction_of_read_bandwidth"] =
      benchmark::Counter(bytes / read_bandwidth(), benchmark::Counter::kIsRate);
}

}  // namespace trevik::bench
