// The host work of one MoE layer in the expert tier (lookup, miss plan, adaptation,
// promotions and landing) for 8 of 256 routed experts, as a fraction of the time it takes to
// read those 8 blobs at the memory bandwidth measured in the same run. Host-flavour times:
// the bus copies run on the stand-in, so this is no GPU figure.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/expert_tier.h"
#include "core/memory_figures.h"
#include "pack/pack_file.h"
#include "pack/weight_loader.h"
#include "platform/gpu/device_query.h"
#include "tools/packgen/packgen.h"

namespace {

namespace core = trevik::core;
namespace pg = trevik::tools::packgen;

constexpr int kExperts = 256, kPicks = 8;
// A row of 256 values takes 144 bytes in Q4_K and 210 in Q6_K, so the blob is 2 x 256 x 144 + 256
// x 210 = 73728 + 53760 = 127488 bytes.
constexpr uint64_t kBlob = 127488;  // Q4_K gate and up, Q6_K down at 256 x 256

// Set by BM_Bandwidth, which is registered first; while it is 0, BM_TierLayer leaves out its
// fraction.
double g_blob_seconds = 0;  // reading 8 blobs at the measured bandwidth

struct BenchTier {
  std::string path;
  trevik::pack::PackFile file;
  std::unique_ptr<core::ExpertTier> tier;
  bool ok = false;
  // Any failure leaves ok false, including the early return that leaves tier null, so ok must be
  // checked before tier is used.
  BenchTier() {
    core::set_ram_guard(0);
    path = "/tmp/trevik-bench-tier-" + std::to_string(getpid()) + ".trevik";
    std::vector<uint8_t> experts(kBlob * kExperts, 7);
    pg::PackSpec spec;
    spec.sections.emplace_back("experts", experts);
    std::string error;
    if (!pg::write_pack(spec, path, error) || !file.open(path, error)) return;
    core::ExpertTierSpec s;
    s.tag = "trevik bench";
    s.name = "bench";
    s.layers = 1;
    s.experts = kExperts;
    s.top_k = kPicks;
    s.hidden = s.intermediate = 256;
    s.layer_entries.push_back({12, 14, 0, kBlob, 0, 0, 0, 0});
    s.experts_path = path;
    s.experts_section = file.section("experts");
    // The VRAM figure is an eighth of the 256 experts, while the RAM figure covers them all.
    s.diag_tier_vram = 32;
    s.diag_tier_ram = kExperts;
    s.use_halving_tokens = 256;
    s.use_margin = 2;
    s.promotions_per_token = 128;
    tier = std::make_unique<core::ExpertTier>(std::move(s));
    core::LoadPlan plan;
    core::TierBudgets budgets;
    // The order matters: open gets the empty plan, the loader executes it, and load_experts
    // follows once that has succeeded.
    ok = tier->open(budgets, nullptr, plan, error) &&
         trevik::pack::WeightLoader::create(2)->execute(plan, error) && tier->load_experts(error);
    if (!ok) fprintf(stderr, "bench tier: %s\n", error.c_str());
  }
  ~BenchTier() {
    // The tier goes first, while its pack file still has its name and file is still alive.
    tier.reset();
    unlink(path.c_str());
  }
};

void BM_Bandwidth(benchmark::State& state) {
  const size_t bytes = size_t{256} << 20;
  // Filling both buffers touches their pages before the clock starts, so the copies do not pay for
  // first-time page faults.
  std::vector<uint8_t> a(bytes, 1), b(bytes, 2);
  double seconds = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::DoNotOptimize(b.data());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++runs;
  }
  const double rate = static_cast<double>(bytes) * static_cast<double>(runs) / seconds;
  // 8 x 127488 = 1019904 bytes; at 10 GB/s that would be about 102 microseconds. The rate counts
  // the copied bytes once, not once for the read and again for the write.
  g_blob_seconds = static_cast<double>(kPicks * kBlob) / rate;
  state.counters["GB_per_s"] = rate / 1e9;
}
BENCHMARK(BM_Bandwidth)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_TierLayer(benchmark::State& state) {
  BenchTier bench;
  if (!bench.ok) {
    state.SkipWithError("the tier did not open");
    return;
  }
  core::ExpertTier& tier = *bench.tier;
  std::mt19937 gen(5);
  std::vector<double> weights(kExperts);
  // Low ids are picked far more often, so some experts stay hot: id 0 weighs 1, id 1 about 0.47
  // and id 255 about 0.002. The distribution normalizes the weights itself.
  for (int e = 0; e < kExperts; ++e) weights[static_cast<size_t>(e)] = 1.0 / std::pow(e + 1.0, 1.1);
  std::discrete_distribution<int> pick(weights.begin(), weights.end());
  auto plan = std::make_unique<core::StepPlan>();
  std::string error;
  double seconds = 0;
  int64_t layers = 0;
  for (auto _ : state) {
    int32_t ids[kPicks];
    // Draws again on a duplicate, since i advances only for a new id. The ids of a layer are
    // therefore distinct, and the drawing stays outside seconds.
    for (int i = 0; i < kPicks;) {
      const int e = pick(gen);
      bool seen = false;
      for (int j = 0; j < i; ++j) seen |= ids[j] == e;
      if (!seen) ids[i++] = e;
    }
    const auto t0 = std::chrono::steady_clock::now();
    // The same plan object goes through lookup, plan_layer_cpu and promote_misses, so lookup for
    // this layer has to come before the other two.
    tier.advance(1);
    tier.lookup(0, ids, kPicks, *plan, error);
    tier.plan_layer_cpu(0, *plan, nullptr);
    tier.adapt_bus_share();
    tier.promote_misses(0, *plan);
    tier.land(-1, 3);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++layers;
  }
  // Runs after the timed steps and before bench is destroyed, so its cost is not in the time per
  // layer.
  tier.settle();
  const double per_layer = seconds / static_cast<double>(layers);
  state.counters["us_per_layer"] = per_layer * 1e6;
  if (g_blob_seconds > 0) state.counters["of_blob_read"] = per_layer / g_blob_seconds;
}
BENCHMARK(BM_TierLayer)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
