// Shared pieces of the weight-streaming benchmarks: this machine's vector
// streaming-read bandwidth at 1, 2 and all usable threads, a spinning team
// of threads, copies of a matrix that cycle past the caches, and the rate
// counters measured against that bandwidth.
#pragma once

#include <benchmark/benchmark.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace trevik::bench {

inline constexpr std::size_t stream_bytes = 512u << 20;  // well past the last-level cache

// The CPUs this process may run on (its affinity mask, not the machine's count).
inline int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return std::max(1, CPU_COUNT(&set));
}

// A team that runs one function on every member per step, as the engine's
// CPU pool does: the caller is member 0, the others wait between steps
// spinning briefly, so a step costs the work and a barrier, not thread
// start-ups.
class SpinTeam {
 public:
  explicit SpinTeam(int size) : size_(std::max(size, 1)) {
    for (int m = 1; m < size_; ++m) members_.emplace_back([this, m] { serve(m); });
  }
  ~SpinTeam() {
    stop_.store(true, std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_acq_rel);
    for (std::thread& t : members_) t.join();
  }
  SpinTeam(const SpinTeam&) = delete;
  SpinTeam& operator=(const SpinTeam&) = delete;

  int size() const { return size_; }

  // fn(member, size) on every member; returns when all are done.
  void run(const std::function<void(int, int)>& fn) {
    job_ = &fn;
    done_.store(0, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_acq_rel);
    fn(0, size_);
    int spins = 0;
    while (done_.load(std::memory_order_acquire) < size_ - 1) pause(spins);
  }

 private:
  // A short spin, then the CPU is offered to others: on a busy machine a
  // member that spins forever keeps a preempted one from finishing its part.
  static void pause(int& spins) {
    if (++spins < 4096) {
#if defined(__x86_64__) || defined(__i386__)
      _mm_pause();
#endif
      return;
    }
    std::this_thread::yield();
  }
  void serve(int member) {
    std::uint64_t seen = 0;
    for (;;) {
      std::uint64_t g;
      int spins = 0;
      while ((g = generation_.load(std::memory_order_acquire)) == seen) pause(spins);
      seen = g;
      if (stop_.load(std::memory_order_acquire)) return;
      (*job_)(member, size_);
      done_.fetch_add(1, std::memory_order_acq_rel);
    }
  }

  int size_;
  std::vector<std::thread> members_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<int> done_{0};
  std::atomic<bool> stop_{false};
  const std::function<void(int, int)>* job_ = nullptr;
};

// A member's share [begin, end) of `count` items split as evenly as the
// `grain` allows.
inline std::pair<std::size_t, std::size_t> share_of(std::size_t count, int member, int size,
                                                    std::size_t grain = 1) {
  const std::size_t units = (count + grain - 1) / grain;
  const std::size_t n = static_cast<std::size_t>(size);
  const std::size_t begin = std::min(count, units * static_cast<std::size_t>(member) / n * grain);
  const std::size_t end = std::min(count, units * static_cast<std::size_t>(member + 1) / n * grain);
  return {begin, end};
}

// A vector streaming read of four streams in step: the n words (a multiple
// of 32) read as four quarters, one 256-bit load from each in turn. One
// sequential stream per core leaves the memory system idle between the
// prefetcher's requests: on the 8-core Zen 3 machine four streams a thread
// read about 40% faster at 1, 2 and 6 threads than one, and the kernels,
// which walk several rows at once, out-read a one-stream reference by as
// much. A reference the kernels can beat is no limit.
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) inline std::uint64_t read_words_avx2(const std::uint64_t* p, std::size_t n) {
  const std::size_t q = n / 4;
  const std::uint64_t *p0 = p, *p1 = p + q, *p2 = p + 2 * q, *p3 = p + 3 * q;
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
  for (std::size_t i = 0; i + 8 <= q; i += 8) {
    a0 = _mm256_add_epi64(a0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p0 + i)));
    a1 = _mm256_add_epi64(a1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p1 + i)));
    a2 = _mm256_add_epi64(a2, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p2 + i)));
    a3 = _mm256_add_epi64(a3, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p3 + i)));
    a0 = _mm256_add_epi64(a0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p0 + i + 4)));
    a1 = _mm256_add_epi64(a1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p1 + i + 4)));
    a2 = _mm256_add_epi64(a2, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p2 + i + 4)));
    a3 = _mm256_add_epi64(a3, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p3 + i + 4)));
  }
  const __m256i s = _mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3));
  alignas(32) std::uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), s);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// The same with 128-bit loads, for processors without AVX2.
inline std::uint64_t read_words_sse2(const std::uint64_t* p, std::size_t n) {
  const std::size_t q = n / 4;
  const std::uint64_t *p0 = p, *p1 = p + q, *p2 = p + 2 * q, *p3 = p + 3 * q;
  __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
  for (std::size_t i = 0; i + 4 <= q; i += 4) {
    a0 = _mm_add_epi64(a0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + i)));
    a1 = _mm_add_epi64(a1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + i)));
    a2 = _mm_add_epi64(a2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p2 + i)));
    a3 = _mm_add_epi64(a3, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p3 + i)));
    a0 = _mm_add_epi64(a0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + i + 2)));
    a1 = _mm_add_epi64(a1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + i + 2)));
    a2 = _mm_add_epi64(a2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p2 + i + 2)));
    a3 = _mm_add_epi64(a3, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p3 + i + 2)));
  }
  alignas(16) std::uint64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(_mm_add_epi64(a0, a1), _mm_add_epi64(a2, a3)));
  return lanes[0] + lanes[1];
}
#endif

// Reads n words (a multiple of 32) with the widest vector loads this
// processor has.
inline std::uint64_t read_words(const std::uint64_t* p, std::size_t n) {
#if defined(__x86_64__) || defined(__i386__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 ? read_words_avx2(p, n) : read_words_sse2(p, n);
#else
  const std::size_t q = n / 4;
  std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  for (std::size_t i = 0; i < q; ++i) {
    s0 += p[i];
    s1 += p[q + i];
    s2 += p[2 * q + i];
    s3 += p[3 * q + i];
  }
  return s0 + s1 + s2 + s3;
#endif
}

// The reference every weight benchmark divides by: a vector streaming read
// of a buffer far larger than the last-level cache by a team of `threads`,
// measured the way Google Benchmark measures the kernels, so that the two
// sides of a fraction carry the same noise and the same warm-up:
// - it is a benchmark of its own (BM_StreamRead) with the kernels' policy:
//   the library picks the iteration count for the minimum time, after its
//   trial runs have brought the cores to speed, and the rate is the mean of
//   the timed iterations (real time), not the best of a few passes;
// - an iteration is one pass over the whole buffer by the same SpinTeam the
//   kernels use (unpinned threads, the members claiming 1 MiB pieces in
//   turn, each read as four streams, a barrier at the end), so thread
//   placement and the barrier are the kernels' own;
// - the buffer is allocated and written once and kept for the run, so every
//   pass reads memory that is already mapped;
// - a run takes it before the kernels and again after them
//   (run_weight_benchmarks): the kernels' fractions use the reading taken
//   before them, and the closing summary gives both readings and every
//   fraction against the better of the two, so a fraction above 1.0 there
//   means a kernel out-read the best streaming read of its run.
// Without a BM_StreamRead in the run (a filter that leaves it out, or
// another bench) stream_read_bandwidth measures the same passes itself for
// at least half a second after one warm-up pass, and reports their mean.

// The stream buffer, allocated and written on first use.
inline const std::vector<std::uint64_t>& stream_buffer() {
  static const std::vector<std::uint64_t> buf = [] {
    std::vector<std::uint64_t> b(stream_bytes / 8);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = i * 0x9E3779B97F4A7C15ull;
    return b;
  }();
  return buf;
}

// One pass over the stream buffer by `team`; the sums keep the reads. The
// members claim 1 MiB pieces in turn, as the CPU pool claims its tasks: on
// cores of unequal speed (a virtual machine's cores share the host with
// other loads) fixed shares would hold the pass to its slowest member and
// set the reference below what the cores read together.
inline void stream_pass(SpinTeam& team, std::vector<std::uint64_t>& sums) {
  constexpr std::size_t piece = (1u << 20) / sizeof(std::uint64_t);
  const std::vector<std::uint64_t>& buf = stream_buffer();
  std::atomic<std::size_t> next{0};
  const std::function<void(int, int)> pass = [&](int member, int) {
    std::uint64_t sum = 0;
    for (std::size_t b = next.fetch_add(piece); b < buf.size(); b = next.fetch_add(piece))
      sum += read_words(buf.data() + b, std::min(piece, buf.size() - b));
    sums[static_cast<std::size_t>(member)] += sum;
  };
  team.run(pass);
}

// The readings of this run: for each team size, the rates in the order they
// were taken.
struct StreamReadings {
  std::mutex mutex;
  std::map<int, std::vector<double>> rates;
  // Counts the kernel benchmarks that have reported; the generation of the
  // last benchmark reading of each team size (none for a reading taken by
  // stream_read_bandwidth itself).
  std::uint64_t generation = 0;
  std::map<int, std::uint64_t> last_generation;
};
inline StreamReadings& stream_readings() {
  static StreamReadings r;
  return r;
}

// The reference rate for a team of `threads`: the first reading of the run,
// or one taken now when there is none.
inline double stream_read_bandwidth(int threads) {
  threads = std::max(threads, 1);
  StreamReadings& r = stream_readings();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (const auto it = r.rates.find(threads); it != r.rates.end() && !it->second.empty()) return it->second.front();
  }
  SpinTeam team(threads);
  std::vector<std::uint64_t> sums(static_cast<std::size_t>(threads));
  stream_pass(team, sums);  // warm-up
  int passes = 0;
  const auto start = std::chrono::steady_clock::now();
  double secs = 0;
  while (passes < 3 || secs < 0.5) {
    stream_pass(team, sums);
    ++passes;
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  benchmark::DoNotOptimize(sums.data());
  const double rate = static_cast<double>(stream_bytes) * passes / secs;
  std::lock_guard<std::mutex> lock(r.mutex);
  r.rates[threads].push_back(rate);
  return r.rates[threads].front();
}

// Single-thread vector streaming read rate.
inline double read_bandwidth() { return stream_read_bandwidth(1); }

// The vector streaming read of every usable CPU at once.
inline double read_bandwidth_all_cores() { return stream_read_bandwidth(usable_cpus()); }

// The team sizes the weight benchmarks run at: 1, 2 and every usable CPU.
inline std::vector<int> team_sizes() {
  std::vector<int> sizes{1};
  if (usable_cpus() >= 2) sizes.push_back(2);
  if (usable_cpus() > 2) sizes.push_back(usable_cpus());
  return sizes;
}

// The reference read by a team of range(0) threads, timed like a kernel;
// each run adds a reading.
inline void BM_StreamRead(benchmark::State& state) {
  const int threads = std::max(static_cast<int>(state.range(0)), 1);
  stream_buffer();
  SpinTeam team(threads);
  std::vector<std::uint64_t> sums(static_cast<std::size_t>(threads));
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) stream_pass(team, sums);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  benchmark::DoNotOptimize(sums.data());
  const double bytes = static_cast<double>(stream_bytes) * static_cast<double>(state.iterations());
  state.counters["read_bytes_per_second"] = benchmark::Counter(bytes, benchmark::Counter::kIsRate);
  // The library calls a benchmark several times, with more iterations each
  // time, and reports the last call: a call replaces the reading of an
  // earlier call at the same team size unless a kernel benchmark has
  // reported in between.
  StreamReadings& r = stream_readings();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<double>& rates = r.rates[threads];
  const auto last = r.last_generation.find(threads);
  if (!rates.empty() && last != r.last_generation.end() && last->second == r.generation) rates.pop_back();
  rates.push_back(bytes / secs);
  r.last_generation[threads] = r.generation;
}

// BM_StreamRead at each team size, timed as the kernels are.
inline void stream_read_teams(benchmark::internal::Benchmark* b) {
  for (const int threads : team_sizes()) b->Arg(threads);
  b->ArgName("threads")->Unit(benchmark::kMicrosecond)->UseRealTime();
}

inline void BM_MemoryRead(benchmark::State& state) {
  const double bw = read_bandwidth();
  for (auto _ : state) benchmark::DoNotOptimize(bw);
  state.counters["read_bytes_per_second"] = bw;
}

// Copies of one matrix until the bytes a pass reads from each copy (`read`,
// all of it when 0) add up past the stream size (at least two copies, and at
// least `min_copies`), so that every pass over the next copy reads it from
// memory. A step that reads only part of each copy (the down rows of an
// expert blob) needs more copies than one that reads all of it: counted by
// the whole copy, the parts read would add up to a working set the caches
// partly hold.
inline std::vector<std::uint8_t> cycled(const std::vector<std::uint8_t>& one, std::size_t* copies,
                                        std::size_t min_copies = 2, std::size_t read = 0) {
  const std::size_t per_copy = std::max<std::size_t>(read == 0 ? one.size() : std::min(read, one.size()), 1);
  *copies = std::max<std::size_t>(std::max<std::size_t>(2, min_copies), stream_bytes / per_copy + 1);
  std::vector<std::uint8_t> w(one.size() * *copies);
  for (std::size_t c = 0; c < *copies; ++c) std::memcpy(w.data() + c * one.size(), one.data(), one.size());
  return w;
}

// Weight bytes per second, and the same as a fraction of the vector streaming
// read of the same number of threads (a rate of bytes / bandwidth per second:
// the "/s" the library prints after it is dimensionless here).
inline void report_weight_rate(benchmark::State& state, std::size_t matrix, int threads = 1) {
  {
    StreamReadings& r = stream_readings();
    std::lock_guard<std::mutex> lock(r.mutex);
    ++r.generation;
  }
  const double bytes = static_cast<double>(matrix) * static_cast<double>(state.iterations());
  state.counters["weight_bytes_per_second"] = benchmark::Counter(bytes, benchmark::Counter::kIsRate);
  state.counters["fraction_of_read_bandwidth"] =
      benchmark::Counter(bytes / stream_read_bandwidth(threads), benchmark::Counter::kIsRate);
}

// The console reporter that also keeps every weight rate for the closing
// summary.
class WeightRateReporter : public benchmark::ConsoleReporter {
 public:
  using benchmark::ConsoleReporter::ConsoleReporter;
  void ReportRuns(const std::vector<Run>& reports) override {
    benchmark::ConsoleReporter::ReportRuns(reports);
    for (const Run& run : reports) {
      const auto it = run.counters.find("weight_bytes_per_second");
      if (run.error_occurred || run.run_type != Run::RT_Iteration || it == run.counters.end()) continue;
      rates_.push_back({run.benchmark_name(), run.report_label, it->second.value});
    }
  }
  // The readings of each team size, then each rate as a fraction of the
  // better reading of its team size (rates of names without "threads:" are
  // one thread's).
  void summary(std::FILE* out) {
    StreamReadings& r = stream_readings();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::fprintf(out, "\nStreaming-read reference (GB/s, in the order taken):\n");
    std::map<int, double> best;
    for (const auto& [threads, rates] : r.rates) {
      std::fprintf(out, "  threads %-3d", threads);
      for (const double v : rates) std::fprintf(out, " %7.2f", v / 1e9);
      best[threads] = *std::max_element(rates.begin(), rates.end());
      std::fprintf(out, "   better %.2f\n", best[threads] / 1e9);
    }
    if (rates_.empty()) return;
    std::fprintf(out, "\nWeight rates (GB/s) and fractions of the better reading at the same thread count:\n");
    for (const Rate& rate : rates_) {
      int threads = 1;
      if (const auto at = rate.name.find("threads:"); at != std::string::npos)
        threads = std::atoi(rate.name.c_str() + at + 8);
      const auto b = best.find(threads);
      std::fprintf(out, "  %-58s %7.2f", rate.name.c_str(), rate.bytes_per_second / 1e9);
      if (b != best.end()) std::fprintf(out, "  %5.2f", rate.bytes_per_second / b->second);
      std::fprintf(out, "  %s\n", rate.label.c_str());
    }
  }

 private:
  struct Rate {
    std::string name, label;
    double bytes_per_second;
  };
  std::vector<Rate> rates_;
};

// main of a weight benchmark: the registered benchmarks, BM_StreamRead once
// more after them at the team sizes `teams` gives (when the filter takes
// it), then the summary.
inline int run_weight_benchmarks(int argc, char** argv,
                                 void (*teams)(benchmark::internal::Benchmark*) = stream_read_teams) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RegisterBenchmark("BM_StreamRead/again", BM_StreamRead)->Apply(teams);
  WeightRateReporter reporter(isatty(fileno(stdout)) ? benchmark::ConsoleReporter::OO_Color
                                                     : benchmark::ConsoleReporter::OO_None);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  reporter.summary(stdout);
  benchmark::Shutdown();
  return 0;
}

}  // namespace trevik::bench
