// Speed of the quality suite's readers, each as a share of a limit measured
// in the same run: parse_score_rows against the memory copy rate of its text,
// read_quality_reference against the file's plain read rate.
//
// The reference file goes to $TREVIK_BENCH_DIR (default: the temporary folder).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/page_cache.h"
#include "platform/direct_file.h"
#include "platform/file.h"
#include "tools/bench/quality_reference.h"
#include "tools/bench/quality_scoring.h"

namespace {

namespace bench = trevik::tools::bench;

// 2048 rows of 256 "id:lp" entries, as the engine writes them.
const std::string& rows_text() {
  static const std::string text = [] {
    std::mt19937_64 rng(1);
    std::string out;
    // The longest entry, such as a tab and 149999:-99.990000, takes 18 characters, so 64 leave
    // ample room.
    char buffer[64];
    for (int pos = 0; pos < 2048; ++pos) {
      std::snprintf(buffer, sizeof buffer, "%d\t%d\t%.6f\t%.6f", pos, int(rng() % 150000),
                    -double(rng() % 1000) / 100, 3.0);
      out += buffer;
      for (int k = 0; k < 256; ++k) {
        std::snprintf(buffer, sizeof buffer, "\t%d:%.6f", int(rng() % 150000), -double(rng() % 10000) / 100);
        out += buffer;
      }
      out += '\n';
    }
    return out;
  }();
  return text;
}

// Repeats the copy for at least 0.2 s to even out timer noise; the target is allocated and filled
// before the clock starts. Copying 10 MB 200 times in 0.2 s gives 1e10 bytes per second.
double copy_bytes_per_s(const std::string& text) {
  std::vector<char> target(text.size());
  const double start = trevik::platform::steady_microseconds();
  int rounds = 0;
  double elapsed = 0;
  do {
    std::memcpy(target.data(), text.data(), text.size());
    benchmark::DoNotOptimize(target.data());
    ++rounds;
    elapsed = trevik::platform::steady_microseconds() - start;
  } while (elapsed < 2e5);
  return double(text.size()) * rounds / (elapsed / 1e6);
}

void BM_ParseScoreRows(benchmark::State& state) {
  const std::string& text = rows_text();
  // Measured before the parser's clock starts, so the copying does not count against the parser.
  const double limit = copy_bytes_per_s(text);
  std::vector<bench::EngineScoreRow> rows;
  std::string error;
  const double start = trevik::platform::steady_microseconds();
  for (auto _ : state) {
    if (!bench::parse_score_rows(text.data(), text.size(), rows, error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(rows.data());
  }
  const double seconds = (trevik::platform::steady_microseconds() - start) / 1e6;
  // Computed by hand because the share needs the rate inside this function. Parsing at 500 MB/s
  // beside a 10 GB/s copy gives a share of 0.05.
  const double rate = double(text.size()) * double(state.iterations()) / seconds;
  state.counters["copy_bytes_per_s"] = limit;
  state.counters["share_of_copy"] = rate / limit;
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}
// Wall time matches the clock used for the share above.
BENCHMARK(BM_ParseScoreRows)->Unit(benchmark::kMillisecond)->UseRealTime();

// Appends the value's raw bytes in host order. The argument's type sets the width, so the casts at
// the calls must agree with the dtype named in the header.
template <typename T>
void put(std::string& data, const T& value) {
  data.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// A reference of 64 conversations of 512 tokens with rows of 64 entries.
std::string reference_path() {
  // The file is written on the first call only; later calls return the same path.
  static const std::string path = [] {
    const char* dir = std::getenv("TREVIK_BENCH_DIR");
    const std::string p = std::string(dir ? dir : "/tmp") + "/trevik-quality-bench.safetensors";
    const int64_t c = 64, t = c * 512, k = 64;
    std::mt19937_64 rng(2);
    // The metadata entry comes first, so every tensor entry can begin with a comma.
    std::string header = "{\"__metadata__\":{\"model\":\"bench\"}";
    std::string data;
    // Adds the header entry before the bytes, because the offsets come from the current size of
    // data. conv_off holds 65 values of 8 bytes and gets [0,520]; row_off, with 32769 values,
    // follows at [520,262672].
    auto tensor = [&](const char* name, const char* dtype, int64_t n, const std::string& bytes) {
      header += ",\"" + std::string(name) + "\":{\"dtype\":\"" + dtype + "\",\"shape\":[" +
                std::to_string(n) + "],\"data_offsets\":[" + std::to_string(data.size()) + "," +
                std::to_string(data.size() + bytes.size()) + "]}";
      data += bytes;
    };
    std::string conv, rows, tokens, roles, ids, lps, left;
    // Offset tables hold one value more than there are items, so item i spans entries i to i + 1.
    // Here they run 0, 512, up to 32768, the token count.
    for (int64_t i = 0; i <= c; ++i) put(conv, i * 512);
    for (int64_t i = 0; i <= t; ++i) put(rows, i * k);
    for (int64_t i = 0; i < t; ++i) {
      put(tokens, int32_t(rng() % 150000));
      roles += char(rng() % 3);
      put(left, 0.01f);
    }
    for (int64_t i = 0; i < t * k; ++i) {
      put(ids, int32_t(rng() % 150000));
      // Values fall from 0 to -63 within each row, so every row is sorted from the highest down.
      put(lps, -float(i % k));
    }
    tensor("conv_off", "I64", c + 1, conv);
    tensor("row_off", "I64", t + 1, rows);
    tensor("tokens", "I32", t, tokens);
    tensor("roles", "U8", t, roles);
    tensor("topk_ids", "I32", t * k, ids);
    tensor("topk_lp", "F32", t * k, lps);
    tensor("leftover", "F32", t, left);
    header += "}";
    std::string file;
    // A safetensors file starts with the header length as 8 bytes; data offsets count from the end
    // of the header.
    put(file, uint64_t{header.size()});
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(p, std::ios::binary) << file << header << data;
    return p;
  }();
  static const trevik::bench::RemoveAtExit remove_at_exit{path};
  return path;
}

// Each round opens, reads and closes the file, while the buffer is allocated once outside the
// clock. At least one round runs, whatever the file's size.
double file_bytes_per_s(const std::string& path, uint64_t size) {
  std::vector<char> buffer(size);
  const double start = trevik::platform::steady_microseconds();
  int rounds = 0;
  double elapsed = 0;
  do {
    const int fd = trevik::platform::file_open_read(path);
    trevik::platform::file_read_exact_at(fd, buffer.data(), size, 0);
    trevik::platform::file_close(fd);
    ++rounds;
    elapsed = trevik::platform::steady_microseconds() - start;
  } while (elapsed < 2e5);
  return double(size) * rounds / (elapsed / 1e6);
}

void BM_ReadQualityReference(benchmark::State& state) {
  const std::string path = reference_path();
  uint64_t size = 0;
  trevik::platform::file_size(path, size);
  // Taken on the same file just before the timed loop, so limit and reader see similar cache
  // conditions.
  const double limit = file_bytes_per_s(path, size);
  bench::QualityReference ref;
  std::string error;
  const double start = trevik::platform::steady_microseconds();
  for (auto _ : state) {
    if (!bench::read_quality_reference(path, ref, error)) state.SkipWithError(error.c_str());
  }
  const double seconds = (trevik::platform::steady_microseconds() - start) / 1e6;
  const double rate = double(size) * double(state.iterations()) / seconds;
  state.counters["file_read_bytes_per_s"] = limit;
  state.counters["share_of_file_read"] = rate / limit;
  state.SetBytesProcessed(static_cast<int64_t>(size * state.iterations()));
}
// Wall time also counts waiting for the disk, which CPU time would leave out.
BENCHMARK(BM_ReadQualityReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
