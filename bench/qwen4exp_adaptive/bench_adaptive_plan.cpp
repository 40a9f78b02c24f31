// The adaptive tier's move planning between two windows at 48 MoE layers x 512 experts, in its
// global form (one ranking of every expert) and its per-layer form: the planning tables read
// (routing counts, residency and profile rank, 12 bytes an expert) per second, and the same as
// a fraction of one thread's vector streaming read measured in the same run (see
// bench/streaming.h). A quarter of the experts are resident; the counts are drawn once so that
// a few hundred candidates pass the floors.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bench/streaming.h"
#include "models/qwen4exp/serve/adaptive_tier.h"

namespace {

using namespace trevik;
using namespace trevik::bench;
namespace q = trevik::models::qwen4exp;

constexpr int64_t kLayers = 48, kExperts = 512;

void BM_AdaptivePlan(benchmark::State& state) {
  const bool all_layers = state.range(0) != 0;
  std::vector<float> counts;
  std::vector<int32_t> slot_of(static_cast<size_t>(kLayers * kExperts), -1);
  std::mt19937 rng(7);
  int32_t next = 0;
  for (int32_t& s : slot_of)
    if (rng() % 4 == 0) s = next++;
  q::TierRefs refs;
  refs.layers = kLayers;
  refs.experts = kExperts;
  refs.counts = &counts;
  refs.vram_slot_of = &slot_of;
  for (int64_t i = 0; i < kLayers * kExperts; i += 3)
    refs.profile_pairs.emplace_back(static_cast<int32_t>(i / kExperts), static_cast<int32_t>(i % kExperts));
  q::AdaptiveTier tier(refs, q::TierSettings{});
  if (tier.setup() != 0) {
    state.SkipWithError("the tier's set-up failed");
    return;
  }
  std::exponential_distribution<float> heat(2.5f);
  for (float& c : counts) c = heat(rng);
  std::vector<q::PlannedMove> moves;
  for (auto _ : state) {
    tier.plan_moves(moves, all_layers);
    benchmark::DoNotOptimize(moves.data());
  }
  state.counters["moves"] = static_cast<double>(moves.size());
  report_weight_rate(state, static_cast<size_t>(kLayers * kExperts) * 12, 1);
}

void one_thread(benchmark::internal::Benchmark* b) { b->Arg(1)->ArgName("threads")->Unit(benchmark::kMicrosecond); }

BENCHMARK(BM_StreamRead)->Apply(one_thread);
BENCHMARK(BM_AdaptivePlan)->Arg(1)->ArgName("global")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AdaptivePlan)->Arg(0)->ArgName("global")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return run_weight_benchmarks(argc, argv, one_thread); }
