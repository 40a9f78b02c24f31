// Save and load rates of the conversation store as fractions of the disk's own
// sequential write and read rates, all measured in the same run on the same
// folder (TREVIK_BENCH_DIR, else a folder under the current directory that
// the run removes). Every timed read starts with the files flushed and
// dropped from the page cache; "cached_after_drop" tells what the system
// kept anyway.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/conv_file.h"
#include "core/conversation_store.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "bench/page_cache.h"

namespace {

using namespace trevik::core;
namespace pf = trevik::platform;
namespace fs = std::filesystem;

constexpr std::uint64_t kImageBytes = 256ull << 20;  // K/V bytes of one conversation
constexpr std::int64_t kTokens = 32768;
constexpr std::uint64_t kPerCell = kImageBytes / 2 / 2 / kTokens;  // 2 layers, 2 parts

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The folder of the run; one the run made itself is removed at its end.
struct BenchDir {
  std::string path;
  bool made = false;
  BenchDir() {
    const char* env = std::getenv("TREVIK_BENCH_DIR");
    made = !(env && *env);
    path = made ? (fs::current_path() / "conversation-store-bench").string() : env;
    std::error_code ec;
    made = made && !fs::exists(path, ec);
    pf::make_directories(path);
  }
  ~BenchDir() {
    std::error_code ec;
    if (made) fs::remove_all(path, ec);
  }
};

std::string bench_dir() {
  static BenchDir dir;
  return dir.path;
}

struct DiskRates {
  double write = 0;  // bytes per second, written and flushed to the drive
  double read = 0;   // bytes per second, unbuffered where the file system allows
};

// One file of kImageBytes written in 8 MiB pieces and flushed, then read back
// in 4 MiB pieces: the plain sequential rates the store is compared with.
const DiskRates& disk_rates() {
  static const DiskRates rates = [] {
    DiskRates r;
    const std::string path = bench_dir() + "/sequential.bin";
    PageBlock buffer(kWriteBufferBytes);
    for (std::uint64_t i = 0; i < kWriteBufferBytes; ++i) buffer.data()[i] = static_cast<std::uint8_t>(i * 131);
    auto t0 = std::chrono::steady_clock::now();
    int fd = pf::file_create(path);
    for (std::uint64_t off = 0; off < kImageBytes; off += kWriteBufferBytes) {
      pf::file_write_all_at(fd, buffer.data(), kWriteBufferBytes, off);
    }
    pf::file_sync(fd);
    pf::file_close(fd);
    pf::flush_folder(bench_dir());
    r.write = kImageBytes / seconds_since(t0);
    trevik::bench::drop_page_cache(path);
    fd = open_store_file(path);
    t0 = std::chrono::steady_clock::now();
    for (std::uint64_t off = 0; off < kImageBytes; off += kReadChunk) {
      pf::file_read_exact_at(fd, buffer.data(), kReadChunk, off);
    }
    r.read = kImageBytes / seconds_since(t0);
    pf::file_close(fd);
    pf::file_remove(path);
    return r;
  }();
  return rates;
}

SavedConversation make_image(std::uint32_t base) {
  SavedConversation c;
  c.main.tokens.resize(kTokens);
  for (std::int64_t i = 0; i < kTokens; ++i) c.main.tokens[i] = base + static_cast<std::uint32_t>(i);
  c.main.parts[0].assign(1 << 20, 7);
  for (int layer = 0; layer < 2; ++layer) {
    KvCells k;
    k.cells = kTokens;
    k.granularity = 256;
    std::vector<std::uint8_t> bytes(kPerCell * kTokens);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    for (int j = 0; j < 2; ++j) {
      k.parts[j].resize(bytes.size());
      k.parts[j].write(0, bytes.data(), bytes.size());
    }
    c.kv.push_back(std::move(k));
  }
  return c;
}

struct Fixture {
  std::string dir = bench_dir() + "/store";
  std::unique_ptr<ConversationStore> owner = std::make_unique<ConversationStore>();
  ConversationStore& store = *owner;
  std::uint32_t next_base = 1;
  Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
    std::string error;
    store.set_free_space_source([](const std::string&) { return ~0ull; });
    if (!store.open(dir, 0xbe7c4, 3 * kImageBytes, error)) std::fprintf(stderr, "%s\n", error.c_str());
  }
  ~Fixture() {
    owner.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_Save(benchmark::State& state) {
  const DiskRates& disk = disk_rates();
  Fixture f;
  double bytes = 0, secs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    SavedConversation c = make_image(f.next_base += kTokens);
    const std::uint64_t before = f.store.stats().bytes_written;
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    f.store.save(c, kPendingLimit);
    f.store.flush();
    secs += seconds_since(t0);
    bytes += static_cast<double>(f.store.stats().bytes_written - before);
  }
  state.counters["save_MBps"] = bytes / secs / 1e6;
  state.counters["disk_write_MBps"] = disk.write / 1e6;
  state.counters["fraction_of_disk_write"] = bytes / secs / disk.write;
}

void BM_Load(benchmark::State& state) {
  const DiskRates& disk = disk_rates();
  Fixture f;
  SavedConversation c = make_image(5);
  const std::vector<std::uint32_t> request = [&] {
    auto r = c.main.tokens;
    r.push_back(1);
    return r;
  }();
  f.store.save(c, kPendingLimit);
  f.store.flush();
  double bytes = 0, secs = 0, cached = 0;
  for (auto _ : state) {
    state.PauseTiming();  // the drop is not the read
    cached = std::max(cached, trevik::bench::drop_page_cache(f.dir));
    state.ResumeTiming();
    const std::uint64_t before = f.store.stats().bytes_read;
    const auto t0 = std::chrono::steady_clock::now();
    const auto m = f.store.find_match(request.data(), static_cast<std::int64_t>(request.size()), {}, true);
    SavedConversation out;
    std::string error;
    if (!f.store.load(m, out, error)) state.SkipWithError(error.c_str());
    secs += seconds_since(t0);
    bytes += static_cast<double>(f.store.stats().bytes_read - before);
  }
  state.counters["load_MBps"] = bytes / secs / 1e6;
  state.counters["disk_read_MBps"] = disk.read / 1e6;
  state.counters["fraction_of_disk_read"] = bytes / secs / disk.read;
  state.counters["cached_after_drop"] = cached;
}

BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
