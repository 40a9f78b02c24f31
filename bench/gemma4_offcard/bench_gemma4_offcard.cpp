// The gemma4 hand-off of experts off the card: one MoE layer's ring of 16 tokens (2 picks
// each, every pick off the card) posted by the ring kernel, served by the watcher on the CPU
// expert pool and merged back, on a small model loaded onto an emulated card with two experts a
// layer on the card. Reported as expert bytes per second and as a fraction of a vector streaming
// read by the same number of threads in the same run (bench/streaming.h). Host-flavour figures:
// the kernels run on the CUDA stand-in, so this is no GPU figure; the blobs of the small model
// stay in the caches, so the fraction measures the hand-off's overhead more than memory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/streaming.h"
#include "hostcuda/testing.h"
#include "models/gemma4/loaded.h"
#include "pack/weight_loader.h"
#include "tests/support/gemma4/gemma4_pack.h"

namespace {

namespace g4 = trevik::models::gemma4;
namespace pg = trevik::tools::packgen;

constexpr int kTokens = 16, kPicks = 2, kWidth = 256;

struct Loaded {
  std::string path;
  g4::Gemma4Model model;
  trevik::model::SessionList sessions;
  std::string error;
  int threads = 1;
  Loaded() {
    path = "/tmp/trevik-bench-gemma4-" + std::to_string(getpid()) + ".trevik";
    if (!pg::write_pack(trevik::test::gemma4_pack_spec(trevik::test::Gemma4Shape{}), path, error)) return;
    threads = std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
    trevik::model::LoadRequest r;
    r.files = {path};
    r.max_context = 2048;
    r.diag_tier_vram = 2;
    r.pool_workers = threads - 1;
    trevik::core::LoadPlan plan;
    trevik::model::Result res = model.plan(r, plan, sessions);
    if (res.code != 0) {
      error = res.message;
      return;
    }
    auto loader = trevik::pack::WeightLoader::create(2);
    if (!loader->make_copy_streams({-1}, error) || !trevik::pack::load_weights(*loader, plan, error)) return;
    res = model.finish_load(r, sessions);
    if (res.code != 0) error = res.message;
  }
  ~Loaded() {
    sessions.clear();
    unlink(path.c_str());
  }
};

void BM_Gemma4Ring16(benchmark::State& state) {
  static Loaded loaded;
  if (!loaded.error.empty() || !loaded.model.offcard) {
    state.SkipWithError(loaded.error.empty() ? "no hand-off" : loaded.error.c_str());
    return;
  }
  g4::OffCardExperts& off = *loaded.model.offcard;
  std::vector<uint64_t> table(32);
  cudaMemcpy(table.data(), off.layer_table(0), 32 * 8, cudaMemcpyDeviceToHost);
  std::vector<int32_t> ids;
  for (int e = 0; e < 32 && static_cast<int>(ids.size()) < kTokens * kPicks; ++e)
    if (table[e] == 0) ids.push_back(e);
  while (static_cast<int>(ids.size()) < kTokens * kPicks) ids.push_back(ids[ids.size() % 30]);
  std::vector<int32_t> distinct = ids;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  const uint64_t bytes = distinct.size() * loaded.model.layers[0].expert_blob_bytes;
  int32_t* dids = nullptr;
  float *x = nullptr, *w = nullptr, *rows = nullptr;
  cudaMalloc(&dids, ids.size() * 4);
  cudaMalloc(&x, kTokens * kWidth * 4);
  cudaMalloc(&w, kWidth * 4);
  cudaMalloc(&rows, ids.size() * kWidth * 4);
  cudaMemcpy(dids, ids.data(), ids.size() * 4, cudaMemcpyHostToDevice);
  cudaMemset(x, 0, kTokens * kWidth * 4);
  cudaMemset(w, 0, kWidth * 4);
  cudaStream_t stream = nullptr;
  cudaStreamCreate(&stream);
  for (auto _ : state) {
    off.ring(0, kTokens, x, w, dids, stream);
    off.merge(0, kTokens, dids, rows, stream);
    cudaStreamSynchronize(stream);
  }
  trevik::bench::report_weight_rate(state, bytes, loaded.threads);
  cudaStreamDestroy(stream);
  cudaFree(dids);
  cudaFree(x);
  cudaFree(w);
  cudaFree(rows);
}
BENCHMARK(BM_Gemma4Ring16)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return trevik::bench::run_weight_benchmarks(argc, argv); }
