// The row phase of the CPU pool's warm job (the 4-bit router logits of one layer's 512 experts x
// 2048 for 8 tokens, then the selection) on every pool worker, as router-copy bytes read per
// second and as a fraction of a vector streaming read by the same number of threads measured in
// the same run (see bench/streaming.h). Each job predicts the next of as many layers as make a
// quarter of the stream buffer (some 200), so that its copy comes from memory rather than the
// caches. The pool runs background jobs only with two workers or more: the bench takes at
// least two, every usable CPU but the caller's when there are more.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include "bench/streaming.h"
#include "kernels/cpu/expert_pool.h"
#include "models/qwen4exp/verify/router_predictor.h"

namespace {

using namespace trevik;
using namespace trevik::bench;
namespace q4 = trevik::models::qwen4exp;

constexpr int32_t kExperts = 512, kWidth = 2048, kTokens = 8;
// The bytes one job reads: each expert's 4-bit row and its block scales.
constexpr size_t kPerLayer = static_cast<size_t>(kExperts) * (kWidth / 2 + kWidth / 32 * 4);
constexpr int32_t kLayers = static_cast<int32_t>(stream_bytes / 4 / kPerLayer + 1);

void BM_WarmRows(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int32_t B = kWidth / 32;
  q4::WarmRecord r;
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> byte(0, 255);
  r.codes.resize(static_cast<size_t>(kLayers) * kExperts * kWidth / 2);
  for (uint8_t& c : r.codes) c = static_cast<uint8_t>(byte(rng));
  r.scales.assign(static_cast<size_t>(kLayers) * kExperts * B, 0.01f);
  std::vector<uint8_t> q8(static_cast<size_t>(kTokens) * B * 36);
  for (uint8_t& c : q8) c = static_cast<uint8_t>(byte(rng));
  for (size_t blk = 0; blk < q8.size() / 36; ++blk) {
    q8[blk * 36] = 0x00;  // fp16 scale 2^-10
    q8[blk * 36 + 1] = 0x14;
  }
  std::vector<int32_t> off_card(kExperts, -1);
  r.experts = kExperts;
  r.hidden = kWidth;
  r.k = 10;
  r.tokens = kTokens;
  r.act_q8 = q8.data();
  r.vram_row = off_card.data();
  r.logits.assign(static_cast<size_t>(q4::kWarmTokens) * kExperts, 0.0f);

  kernels::cpu::ExpertPool pool(threads, 2);
  if (pool.active_workers() < 2) {
    state.SkipWithError("the pool runs background jobs only with two workers or more");
    return;
  }
  int32_t layer = 0;
  for (auto _ : state) {
    r.layer = layer;
    layer = (layer + 1) % kLayers;
    r.finished.store(0);
    r.done.store(0);
    r.touch = nullptr;
    pool.post(q4::warm_task, &r);
    // The caller waits as the engine's follow loop does between doorbells, but gives its core
    // up when the workers need it (two workers and the caller on two CPUs).
    while (r.done.load(std::memory_order_acquire) == 0) std::this_thread::yield();
    pool.close_batch();
    benchmark::DoNotOptimize(r.logits.data());
  }
  report_weight_rate(state, kPerLayer, threads);
}

void pool_threads(benchmark::internal::Benchmark* b) {
  b->Arg(std::max(usable_cpus() - 1, 2))->ArgName("threads")->Unit(benchmark::kMicrosecond)->UseRealTime();
}

BENCHMARK(BM_WarmRows)->Apply(pool_threads);

}  // namespace
