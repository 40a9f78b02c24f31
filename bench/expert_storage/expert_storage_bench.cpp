// Loading the routed experts of a pack into RAM: the arena source (every expert, one item
// per layer) and the file source's cache complement (every expert the VRAM cache lacks, one
// item per run of places), each as a fraction of the file's sequential read rate measured
// in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>

#include "core/arena_expert_source.h"
#include "core/expert_cache.h"
#include "core/file_expert_source.h"
#include "core/memory_figures.h"
#include "pack/expert_layout.h"
#include "pack/load_ledger.h"
#include "pack/pack_file.h"
#include "pack/weight_loader.h"
#include "platform/file.h"
#include "platform/host_memory.h"
#include "tools/packgen/packgen.h"

namespace {

namespace pg = trevik::tools::packgen;
namespace core = trevik::core;
namespace platform = trevik::platform;

// 8 layers of 160 experts make 1280 blobs.
constexpr int64_t kLayers = 8, kExperts = 160;
// A Q8_0 block stores 32 values in 34 bytes, so a row of 256 takes 8 x 34 = 272 bytes, a matrix
// 256 x 272 = 69632, and the three matrices 208896. That is also 51 x 4096, so blobs start at
// multiples of 4096 within the section.
constexpr uint64_t kBlob = 208896;  // Q8_0 gate, up and down at 256 x 256
constexpr uint64_t kPiece = uint64_t{16} << 20;

// A pack whose experts section holds 8 x 160 random Q8_0 blobs (about 267 MB).
struct BenchPack {
  // The process id in the name keeps two runs at the same time from writing over each other's
  // pack.
  std::string path;
  trevik::pack::PackFile file;
  trevik::pack::PackSection section;
  uint64_t bytes = 0;
  bool ok = false;
  BenchPack() {
    path = "/tmp/trevik-bench-experts-" + std::to_string(getpid()) + ".trevik";
    std::string layout = "# experts v6 (n_expert " + std::to_string(kExperts) + ")\n";
    // One line per layer, with the byte offset of the layer's first blob and the size of a blob.
    // Layer 1 starts at 160 x 208896 = 33423360. These offsets must match the order of the blobs
    // in the experts buffer.
    for (int64_t l = 0; l < kLayers; ++l)
      layout += std::to_string(l) + " 8 8 " + std::to_string(l * kExperts * kBlob) + " " +
                std::to_string(kBlob) + "\n";
    bytes = kLayers * kExperts * kBlob;
    std::vector<uint8_t> experts(bytes);
    std::mt19937_64 gen(3);
    for (size_t i = 0; i + 8 <= experts.size(); i += 8) {
      const uint64_t v = gen();
      std::memcpy(&experts[i], &v, 8);
    }
    pg::PackSpec spec;
    // Moved rather than copied, since the buffer is about 267 MB; experts must not be read after
    // this.
    spec.sections.emplace_back("experts", std::move(experts));
    spec.sections.emplace_back("experts.layout", std::vector<uint8_t>(layout.begin(), layout.end()));
    std::string error;
    // The steps depend on each other and stop at the first failure: the pack is written, then
    // opened, then its layout text is checked against the same layer and expert counts.
    ok = pg::write_pack(spec, path, error) && file.open(path, error) &&
         trevik::pack::load_expert_layout(layout, kLayers, kExperts, error, 256, 256, 0);
    section = file.section("experts");
    core::set_ram_guard(0);
  }
  ~BenchPack() { platform::file_remove(path); }
};

// The pack is built by the first benchmark that asks and removed at exit, so all three benchmarks
// read the same file. Callers check ok before they use the section.
BenchPack& bench_pack() {
  static BenchPack p;
  return p;
}

// Set by BM_SequentialRead, which is registered first and so runs before the other two. It stays 0
// when that benchmark is filtered out or cannot use the pack, and the others then leave out their
// fraction.
double g_sequential_rate = 0.0;

// The baseline: one reader, 16 MiB unbuffered reads through the experts section.
void BM_SequentialRead(benchmark::State& state) {
  BenchPack& pk = bench_pack();
  if (!pk.ok) {
    state.SkipWithError("cannot write the pack");
    return;
  }
  // Unbuffered reads generally need the buffer, the file offset and the length aligned to the
  // device's block size; 4096 serves for all three here.
  void* buffer = platform::aligned_alloc_checked(kPiece, 4096);
  const int fd = platform::file_open_direct(pk.path);
  double seconds = 0.0;
  // Rounds down to a multiple of 4096: a section at 5000 would be read from 4096. The extra bytes
  // before the section are read but not counted in the rate.
  const uint64_t start_at = pk.section.offset & ~uint64_t{4095};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The last piece can reach past the end of the section or of the file, so a short read is
    // accepted and just an error or an empty read stops the pass.
    for (uint64_t at = start_at; at < pk.section.offset + pk.bytes; at += kPiece)
      if (platform::file_read_at(fd, buffer, kPiece, at) <= 0) {
        state.SkipWithError("read failed");
        break;
      }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  platform::file_close(fd);
  platform::aligned_free_checked(buffer);
  g_sequential_rate = static_cast<double>(state.iterations() * pk.bytes) / seconds;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pk.bytes));
}
BENCHMARK(BM_SequentialRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ArenaLoad(benchmark::State& state) {
  BenchPack& pk = bench_pack();
  if (!pk.ok) {
    state.SkipWithError("cannot write the pack");
    return;
  }
  double seconds = 0.0;
  for (auto _ : state) {
    // A new source for every pass, so each open has the whole load to do. Its destruction falls
    // outside seconds but inside the library's own timing, so the counter below rests on the load
    // alone.
    core::ArenaExpertSource source;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    if (!source.open(pk.section, kLayers, kExperts, 6, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double rate = static_cast<double>(state.iterations() * pk.bytes) / seconds;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pk.bytes));
  if (g_sequential_rate > 0) state.counters["of_sequential_read"] = rate / g_sequential_rate;
}
BENCHMARK(BM_ArenaLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The complement of a VRAM cache that holds the first 16 experts of every layer, planned and
// loaded with the weight loader's 8 readers (pageable, so the rate is the copy's alone).
void BM_ComplementLoad(benchmark::State& state) {
  BenchPack& pk = bench_pack();
  if (!pk.ok) {
    state.SkipWithError("cannot write the pack");
    return;
  }
  core::ExpertCache cache;
  std::string error;
  if (!cache.create(16 * kLayers, kLayers, kExperts, static_cast<int64_t>(kBlob), error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  // Takes 16 x 8 = 128 slots, as many as the cache was created with. That leaves 144 experts a
  // layer, 1152 blobs or 240648192 bytes, as the complement.
  for (int64_t l = 0; l < kLayers; ++l)
    for (int64_t e = 0; e < 16; ++e) cache.assign_slot(l, e);
  // No blob is copied into the slots here; the count is set by hand to the number of slots.
  cache.queued_copies = static_cast<uint64_t>(cache.n_slots);
  trevik::pack::LoadLedger quiet;
  // Created once outside the loop, so setting up the readers is not part of the measured time.
  auto loader = trevik::pack::WeightLoader::create(8);
  loader->set_ledger(&quiet);
  double seconds = 0.0;
  uint64_t planned = 0;
  for (auto _ : state) {
    // Declared before the plan, so it is destroyed after it.
    core::FileExpertSource source;
    if (!source.open(pk.section, kLayers, kExperts, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    core::LoadPlan plan;
    // Planning is timed together with the reads, and the plan is executed only if planning
    // succeeded.
    if (!source.plan_cache_complement(plan, cache, error, false, {}, -1, 0, 0, nullptr, false) ||
        !loader->execute(plan, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    planned += source.planned_bytes;
  }
  // Uses the bytes planned, not pk.bytes, because the experts held by the cache are not loaded.
  const double rate = static_cast<double>(planned) / seconds;
  state.SetBytesProcessed(static_cast<int64_t>(planned));
  if (g_sequential_rate > 0) state.counters["of_sequential_read"] = rate / g_sequential_rate;
}
BENCHMARK(BM_ComplementLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
