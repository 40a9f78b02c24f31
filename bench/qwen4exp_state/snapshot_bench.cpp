// A conversation snapshot of one 32,768-cell int8 attention layer of the 2560-wide shape: a
// save into a host record plus a load back, as K/V bytes moved per second and as a fraction
// of this machine's streaming-read bandwidth measured in the same run (bench/streaming.h). A
// save and a load each touch the record's bytes once, so the fraction reads how near the copies
// come to the memory's own rate.

#include <benchmark/benchmark.h>
#include <cuda_runtime.h>

#include <string>

#include "bench/streaming.h"
#include "models/qwen4exp/engine_settings.h"
#include "models/qwen4exp/state/qsa_setup.h"
#include "models/qwen4exp/state/qsa_snapshot.h"

namespace {

namespace q4 = trevik::models::qwen4exp;
constexpr int64_t kCells = 32768;

void BM_SnapshotSaveLoad(benchmark::State& state) {
  q4::set_kv_format("int8");
  const q4::StateGeometry g;
  void* region = nullptr;
  if (cudaMalloc(&region, q4::qsa_layer_bytes(g, kCells, true, 0)) != cudaSuccess) {
    state.SkipWithError("no device memory for the layer");
    return;
  }
  q4::QsaLayerState layer;
  if (q4::qsa_layer_setup(g, kCells, region, layer, nullptr, 0) == 0) {
    cudaFree(region);
    state.SkipWithError("the layer set-up failed");
    return;
  }
  trevik::core::KvCells record;
  std::string error;
  uint64_t moved = 0;
  for (auto _ : state) {
    if (!q4::QsaLayerState::save_snapshot(record, layer, g, kCells, true, error) ||
        !q4::QsaLayerState::load_snapshot(record, layer, g, kCells, true, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    for (const auto& part : record.parts) moved += 2 * part.size();
  }
  trevik::bench::report_weight_rate(state, moved / std::max<uint64_t>(state.iterations(), 1));
  layer.release();
  cudaFree(region);
}
BENCHMARK(BM_SnapshotSaveLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return trevik::bench::run_weight_benchmarks(argc, argv);
}
