// Decode speed of a PLE table staged in RAM: rows per second of PleTable::gather_rows over random
// keys, and the table bytes those rows read as a fraction of the memory copy rate measured in the
// same run (a copy of the staged table's size, so both pass the same caches).
//
// The table file goes to $TREVIK_BENCH_DIR (default: the temporary folder); $TREVIK_BENCH_TABLE_MIB
// sets its size (default 128).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/page_cache.h"
#include "ngram/ple_table.h"

namespace {

using trevik::ngram::PleOpenOptions;
using trevik::ngram::PleRowKey;
using trevik::ngram::PleTable;

constexpr int kWidth = 160;
constexpr int kRowBytes = kWidth / 32 * 18;  // IQ4_NL
constexpr int kTokens = 64;                  // one read-ahead queue's worth per gather

// A GGUF file holding one IQ4_NL table of `rows` rows of random bytes with finite scales.
std::string write_table(uint64_t rows) {
  const char* dir = std::getenv("TREVIK_BENCH_DIR");
  const std::string path = std::string(dir ? dir : "/tmp") + "/trevik-ple-bench.gguf";
  std::vector<uint8_t> head;
  auto put = [&](const void* p, size_t n) {
    const size_t at = head.size();
    head.resize(at + n);
    std::memcpy(head.data() + at, p, n);
  };
  const uint32_t version = 3, ndims = 2, type = 20;
  const uint64_t tensors = 1, kvs = 0, name_len = 27, offset = 0;
  const uint64_t dims[2] = {kWidth, rows};
  put("GGUF", 4);
  put(&version, 4);
  put(&tensors, 8);
  put(&kvs, 8);
  put(&name_len, 8);
  put("per_layer_token_embd.weight", 27);
  put(&ndims, 4);
  put(dims, 16);
  put(&type, 4);
  put(&offset, 8);
  while (head.size() % 32) head.push_back(0);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
  std::mt19937 g(1);
  std::vector<uint8_t> chunk(static_cast<size_t>(kRowBytes) * 4096);
  for (uint64_t r = 0; r < rows; r += 4096) {
    for (auto& b : chunk) b = static_cast<uint8_t>(g());
    for (size_t b = 0; b < chunk.size(); b += 18) chunk[b + 1] = 0x24;
    f.write(reinterpret_cast<const char*>(chunk.data()),
            static_cast<std::streamsize>(std::min<uint64_t>(4096, rows - r) * kRowBytes));
  }
  return path;
}

// Bytes per second of a plain copy of `bytes`, best of five.
double copy_rate(uint64_t bytes) {
  std::vector<uint8_t> a(bytes, 1), b(bytes, 0);
  double best = 0;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::DoNotOptimize(b.data());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, static_cast<double>(bytes) / s);
  }
  return best;
}

void BM_StagedGather(benchmark::State& state) {
  const char* mib = std::getenv("TREVIK_BENCH_TABLE_MIB");
  const uint64_t rows = (static_cast<uint64_t>(mib ? std::atoi(mib) : 128) << 20) / kRowBytes;
  const std::string path = write_table(rows);
  const trevik::bench::RemoveAtExit remove_on_return{path};  // on every way out
  PleTable table;
  PleOpenOptions o;
  o.stage_in_ram = true;
  std::string error;
  if (!table.open(path, error, o)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const double limit = copy_rate(rows * kRowBytes);
  std::mt19937 g(2);
  std::vector<PleRowKey> keys(kTokens * 64);
  for (auto& k : keys)
    for (auto& r : k.rows) r = static_cast<uint32_t>(g() % rows);
  std::vector<float> out(static_cast<size_t>(kTokens) * 16 * kWidth);
  size_t next = 0;
  uint64_t decoded = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!table.gather_rows(&keys[next], kTokens, out.data(), error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    benchmark::DoNotOptimize(out.data());
    next = (next + kTokens) % keys.size();
    decoded += 16 * kTokens;
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(decoded), benchmark::Counter::kIsRate);
  state.counters["table_bytes_per_s"] =
      benchmark::Counter(static_cast<double>(decoded) * kRowBytes, benchmark::Counter::kIsRate);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["copy_bytes_per_s"] = limit;
  state.counters["fraction_of_copy_rate"] =
      seconds > 0 && limit > 0 ? static_cast<double>(decoded) * kRowBytes / seconds / limit : 0.0;
}
BENCHMARK(BM_StagedGather)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
