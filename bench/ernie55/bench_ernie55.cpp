// The ernie55 loading paths that run on the host: the pre-tokenizer's bytes per second against
// memcpy of the same text, and the router read-back (read_f_tensor) of a 64 MiB F32 file against
// plain positional reads of the same cached file (the page-cache rate).
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/page_cache.h"
#include "models/ernie55/model.h"
#include "platform/file.h"
#include "program/grammar/tokenizer.h"

namespace {

// The list mixes Latin, Chinese, Japanese and Cyrillic text with digits, code and one entry of
// whitespace alone, so a single text takes the pre-tokenizer through very different kinds of
// input.
const char* const kSentences[] = {
    "The quick brown fox jumps over the lazy dog. ",
    "It's 1234567 or 3.14159, isn't it? ",
    "我能吞下玻璃而不伤身体。今天的天气很好。",
    "いろはにほへと ちりぬるを わかよたれそ。",
    "Съешь же ещё этих мягких французских булок. ",
    "for (int i = 0; i < n; ++i) { sum += values[i] * 2; }\n",
    "\n\n   \t  ",
};

// Sentences are drawn until the text is at least as long as asked, then the surplus is cut off, so
// the size is exact but the last sentence may end midway. The fixed seed makes repeated runs draw
// the same sequence.
std::string mixed_text(size_t bytes) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<size_t> pick(0, std::size(kSentences) - 1);
  std::string out;
  while (out.size() < bytes) out += kSentences[pick(rng)];
  out.resize(bytes);
  return out;
}

// Built on the first call and then shared, so the pre-tokenizer and memcpy work on the same 1 MiB
// and their byte rates compare directly.
const std::string& text() {
  static const std::string t = mixed_text(1 << 20);
  return t;
}

void BM_Ernie55Pretokenize(benchmark::State& state) {
  std::vector<uint64_t> ends;
  for (auto _ : state) {
    trevik::program::grammar::pretokenize_ernie55(text().data(), text().size(), ends);
    benchmark::DoNotOptimize(ends.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
  // Read after the loop, so it shows the size of ends as the last call left it.
  state.counters["pieces"] = static_cast<double>(ends.size());
}
BENCHMARK(BM_Ernie55Pretokenize)->Unit(benchmark::kMillisecond);

void BM_MemcpyOfTheText(benchmark::State& state) {
  std::vector<char> out(text().size());
  for (auto _ : state) {
    std::memcpy(out.data(), text().data(), text().size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_MemcpyOfTheText)->Unit(benchmark::kMillisecond);

// 67108864 bytes, which is 16777216 F32 values.
constexpr uint64_t kRouterBytes = 64ull << 20;

// A file of F32 values exact in BF16, so that the read-back scans all of it.
const std::string& router_file() {
  // A static object, so the file outlives the first benchmark that asks for it and both readers
  // use the same one.
  static trevik::bench::RemoveAtExit remove;
  static const std::string path = [] {
    const std::string p = (std::filesystem::temp_directory_path() / "trevik-ernie55-router.bin").string();
    std::vector<uint32_t> values(kRouterBytes / 4);
    // The shift leaves the low 16 bits zero, which is what makes an F32 value exact in BF16. The
    // upper half runs from 1 to 65521 and starts again: i = 0 gives 0x00010000, and so does i =
    // 65521.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint32_t>(i % 65521 + 1) << 16;
    FILE* f = std::fopen(p.c_str(), "wb");
    if (f != nullptr) {
      std::fwrite(values.data(), 4, values.size(), f);
      std::fclose(f);
    }
    return p;
  }();
  remove.path = path;
  return path;
}

void BM_ReadFTensor(benchmark::State& state) {
  const int fd = trevik::platform::file_open_read(router_file());
  if (fd < 0) {
    state.SkipWithError("cannot open the router file");
    return;
  }
  for (auto _ : state) {
    bool exact = false;
    std::string error;
    // A result that is not exact counts as a failure too, since the rate is meant for a scan of
    // the whole file.
    if (!trevik::models::ernie55::read_f_tensor(fd, 0, kRouterBytes, exact, error) || !exact) {
      state.SkipWithError("read_f_tensor failed");
      break;
    }
  }
  trevik::platform::file_close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRouterBytes));
}
BENCHMARK(BM_ReadFTensor)->Unit(benchmark::kMillisecond);

void BM_PageCacheRead(benchmark::State& state) {
  const int fd = trevik::platform::file_open_read(router_file());
  if (fd < 0) {
    state.SkipWithError("cannot open the router file");
    return;
  }
  // 256 KiB divides the file evenly: 67108864 / 262144 = 256 reads a pass, so the last one ends
  // exactly at the end of the file.
  std::vector<uint8_t> buffer(262144);
  for (auto _ : state) {
    for (uint64_t at = 0; at < kRouterBytes; at += buffer.size())
      if (!trevik::platform::file_read_exact_at(fd, buffer.data(), buffer.size(), at)) {
        state.SkipWithError("read failed");
        break;
      }
    benchmark::DoNotOptimize(buffer.data());
  }
  trevik::platform::file_close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRouterBytes));
}
BENCHMARK(BM_PageCacheRead)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
