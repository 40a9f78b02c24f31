// The host steps of a hy4flash prompt chunk of 2048 rows, each as a rate and as a fraction of the
// streaming read of one thread measured in the same run (bench/streaming.h):
// - the prompt MoE's pair sort: the chunk's 2048 x 8 router picks over 512 experts counted and
//   placed by expert in one counting pass (the rate counts the pick bytes read);
// - the Engram block's row assembly: each row's hashed table ids (bigram and trigram heads) and
//   the gather of those rows from the table staged in RAM (the rate counts the row bytes
//   assembled).
//
// The Engram table file goes to $TREVIK_BENCH_DIR (default: the temporary folder) and is removed
// at the end; $TREVIK_BENCH_TABLE_MIB sets its size (default 256).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/page_cache.h"
#include "bench/streaming.h"
#include "models/hy4flash/pack_reader.h"
#include "models/hy4flash/session.h"
#include "ngram/ple_reader.h"

// The reference first, so that the fractions below divide by a reading taken before them.
BENCHMARK(trevik::bench::BM_StreamRead)->Arg(1)->ArgName("threads")->Unit(benchmark::kMicrosecond)->UseRealTime();

namespace {

namespace hy = trevik::models::hy4flash;
using trevik::bench::report_weight_rate;

constexpr int32_t kRows = 2048;     // one prompt chunk
constexpr int32_t kUsed = 8;        // routed experts a row
constexpr int32_t kExperts = 512;   // experts of a layer
constexpr uint32_t kRowBytes = 64;  // one Engram row of F8 values
constexpr int32_t kVocab = 32768;

void BM_PromptPairSort(benchmark::State& state) {
  std::mt19937 g(3);
  std::vector<int32_t> picks(static_cast<size_t>(kRows) * kUsed);
  for (int32_t r = 0; r < kRows; ++r) {
    // K distinct experts a row, as the router picks them.
    std::vector<int32_t> row;
    while (static_cast<int32_t>(row.size()) < kUsed) {
      const int32_t e = static_cast<int32_t>(g() % kExperts);
      bool seen = false;
      for (int32_t x : row) seen = seen || x == e;
      if (!seen) row.push_back(e);
    }
    for (int32_t j = 0; j < kUsed; ++j) picks[static_cast<size_t>(r) * kUsed + j] = row[static_cast<size_t>(j)];
  }
  std::vector<int32_t> offsets, sorted;
  int32_t bad = 0;
  for (auto _ : state) {
    if (!hy::sort_expert_pairs(picks.data(), static_cast<int32_t>(picks.size()), kExperts, offsets, sorted, bad)) {
      state.SkipWithError("a pick outside the experts");
      break;
    }
    benchmark::DoNotOptimize(sorted.data());
    benchmark::DoNotOptimize(offsets.data());
  }
  report_weight_rate(state, picks.size() * sizeof(int32_t));
}
BENCHMARK(BM_PromptPairSort)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One Engram layer's hashing: multipliers, bigram and trigram heads of prime-like sizes laid
// end to end over the table, and a token map of the whole vocabulary.
hy::Hy4Params engram_params(uint64_t rows) {
  hy::Hy4Params hp;
  hp.ngram_size = 3;
  hp.heads_per_ngram = 8;
  hp.engram_rows = rows;
  hp.engram_row_bytes = kRowBytes;
  hp.engram_pad_token = 0;
  hp.engram_multipliers = {0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull};
  const int heads = (hp.ngram_size - 1) * hp.heads_per_ngram;
  const uint64_t each = rows / static_cast<uint64_t>(heads);
  for (int h = 0; h < heads; ++h) {
    hp.engram_head_sizes.push_back(each - 1 - 2 * static_cast<uint64_t>(h));
    hp.engram_head_offsets.push_back(each * static_cast<uint64_t>(h));
  }
  hp.engram_token_map.resize(kVocab);
  for (int32_t t = 0; t < kVocab; ++t) hp.engram_token_map[static_cast<size_t>(t)] = t % 30000;
  return hp;
}

void BM_EngramRowAssembly(benchmark::State& state) {
  const char* dir = std::getenv("TREVIK_BENCH_DIR");
  const char* mib = std::getenv("TREVIK_BENCH_TABLE_MIB");
  const std::string path = std::string(dir ? dir : "/tmp") + "/trevik-hy4flash-engram-bench.bin";
  const uint64_t rows = ((mib ? std::strtoull(mib, nullptr, 10) : 256) << 20) / kRowBytes;
  const trevik::bench::RemoveAtExit remove_on_return{path};
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    std::mt19937 g(5);
    std::vector<uint32_t> piece(1 << 18);
    for (uint64_t done = 0; done < rows * kRowBytes; done += piece.size() * 4) {
      for (uint32_t& w : piece) w = g();
      f.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size() * 4));
    }
  }
  trevik::ngram::PleReader reader;
  std::string error;
  if (!reader.open_ram(path, 0, rows, error, kRowBytes, false)) {
    state.SkipWithError(error.c_str());
    return;
  }
  reader.lock_ram();
  const hy::Hy4Params hp = engram_params(rows);
  const int w = (hp.ngram_size - 1) * hp.heads_per_ngram;
  std::mt19937 g(7);
  std::vector<int32_t> tokens(static_cast<size_t>(kRows) * 8);
  for (int32_t& t : tokens) t = static_cast<int32_t>(g() % kVocab);
  std::vector<uint32_t> ids(static_cast<size_t>(kRows) * w);
  std::vector<int> row_ids(static_cast<size_t>(w));
  std::vector<float> mult(kRows);
  std::vector<uint8_t> assembled(ids.size() * kRowBytes);
  size_t first = 0;
  const auto assemble = [&]() {
    for (int32_t i = 0; i < kRows; ++i) {
      const size_t j = first + static_cast<size_t>(i);
      const int64_t prev1 = j >= 1 ? tokens[j - 1] : -1, prev2 = j >= 2 ? tokens[j - 2] : -1;
      hy::engram_ids(hp, 0, tokens[j], prev1, prev2, static_cast<int64_t>(j), false, row_ids.data(), &mult[size_t(i)]);
      for (int k = 0; k < w; ++k) ids[static_cast<size_t>(i) * w + k] = static_cast<uint32_t>(row_ids[size_t(k)]);
    }
    return reader.wait(reader.gather(ids.data(), ids.size(), assembled.data()), error);
  };
  if (!assemble()) {  // stages the table
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    if (!assemble()) {
      state.SkipWithError(error.c_str());
      break;
    }
    benchmark::DoNotOptimize(assembled.data());
    first = (first + kRows) % (tokens.size() - kRows);
  }
  report_weight_rate(state, assembled.size());
}
BENCHMARK(BM_EngramRowAssembly)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return trevik::bench::run_weight_benchmarks(
      argc, argv, [](benchmark::internal::Benchmark* b) { b->Arg(1)->ArgName("threads")->Unit(benchmark::kMicrosecond)->UseRealTime(); });
}
