// Kept conversations as ratios to this machine's memory bandwidth measured in
// the same run: parking a conversation (its cells and running state captured
// from the session, the state through the per-card copies) and restoring it,
// and big_prefault's zero fill of reserved blocks. In the host flavour the
// "device" is host memory under the CUDA stand-in: the ratios say how close
// the host-side work comes to a plain copy, not what a GPU would reach.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/streaming.h"
#include "core/big_blocks.h"
#include "program/serve/kept.h"
#include "program/serve/session_runtime.h"
#include "tests/support/kept_family.h"

namespace {

using namespace trevik;

constexpr std::size_t kCopyBytes = 256u << 20;

// The best single-thread copy rate (bytes copied per second) over a buffer
// far larger than the caches, once a run.
double copy_bandwidth() {
  static const double bw = [] {
    std::vector<std::uint8_t> a(kCopyBytes, 1), b(kCopyBytes, 2);
    double best = 0;
    for (int pass = 0; pass < 5; ++pass) {
      const auto t0 = std::chrono::steady_clock::now();
      std::memcpy(b.data(), a.data(), kCopyBytes);
      benchmark::DoNotOptimize(b.data());
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      best = std::max(best, static_cast<double>(kCopyBytes) / s);
    }
    return best;
  }();
  return bw;
}

// The best single-thread fill rate over fresh memory of the same size.
double fill_bandwidth() {
  static const double bw = [] {
    double best = 0;
    for (int pass = 0; pass < 3; ++pass) {
      std::unique_ptr<std::uint8_t[]> fresh(new std::uint8_t[kCopyBytes]);
      const auto t0 = std::chrono::steady_clock::now();
      std::memset(fresh.get(), 0, kCopyBytes);
      benchmark::DoNotOptimize(fresh.get());
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      best = std::max(best, static_cast<double>(kCopyBytes) / s);
    }
    return best;
  }();
  return bw;
}

// Reserving zero-filled blocks: fresh memory, every page touched.
void BM_PrefaultZeroFill(benchmark::State& state) {
  const double limit = fill_bandwidth();
  const std::uint64_t block = 32ull << 20;
  const std::uint64_t count = 8;
  double seconds = 0;
  for (auto _ : state) {
    core::BigBlockCache cache;
    const auto t0 = std::chrono::steady_clock::now();
    if (!cache.prefault(block, count, nullptr)) state.SkipWithError("out of memory");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double rate = static_cast<double>(block * count) * static_cast<double>(state.iterations()) / seconds;
  state.counters["fill_bytes_per_second"] = rate;
  state.counters["ratio_to_memset"] = rate / limit;
}
BENCHMARK(BM_PrefaultZeroFill)->Unit(benchmark::kMillisecond)->UseRealTime();

// One conversation of `tokens` positions parked (captured) and restored.
void BM_ParkAndRestore(benchmark::State& state) {
  const double limit = copy_bandwidth();
  const int64_t tokens = state.range(0);
  model::CommonOptions options;
  options.slots = 0;
  options.end_ids = {259};
  options.checkpoint_pool_mib = 64;
  options.conversation_cache_min_free_mib = 0;
  std::string error;
  test::ServeFamilyConfig config;
  test::KeptModel model(config);
  auto pool = std::make_shared<test::ServePool>();
  pool->capacity = 1 << 22;
  model::SessionList list;
  list.push_back(std::make_unique<test::KeptSession>(config, pool));
  auto& session = static_cast<test::KeptSession&>(*list.front());
  program::serve::SessionRuntime rt(options, nullptr, error, &model, std::move(list));
  if (rt.startup() != 0) {
    state.SkipWithError("start-up failed");
    return;
  }
  session.back_positions(tokens);
  session.states.resize(static_cast<size_t>(tokens));
  for (int64_t i = 0; i < tokens; ++i) session.states[static_cast<size_t>(i)] = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull;
  std::vector<int32_t> ids(static_cast<size_t>(tokens), 7);
  std::uint64_t bytes = 0;
  double seconds = 0;
  for (auto _ : state) {
    core::SavedConversation saved;
    const auto t0 = std::chrono::steady_clock::now();
    if (!program::serve::capture_conversation(rt, saved, ids, {}, nullptr, 1)) state.SkipWithError("capture failed");
    session.release_positions(0);
    model::Result r = session.write_cells(saved.kv, tokens);
    if (r.ok()) r = program::serve::restore_state(rt, saved.main.parts[0], tokens);
    if (!r.ok()) state.SkipWithError(r.message.c_str());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bytes = 2 * (saved.main.parts[0].size() + static_cast<std::uint64_t>(tokens) * 8);
  }
  const double rate = static_cast<double>(bytes) * static_cast<double>(state.iterations()) / seconds;
  state.counters["moved_bytes_per_second"] = rate;
  state.counters["ratio_to_memcpy"] = rate / limit;
}
BENCHMARK(BM_ParkAndRestore)->Arg(4096)->Arg(262144)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
