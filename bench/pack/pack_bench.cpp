// Writing synthetic packs and reading pack sections.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "pack/pack_file.h"
#include "platform/file.h"
#include "tools/packgen/packgen.h"

namespace {

namespace pg = trevik::tools::packgen;

std::string scratch(const char* name) { return "/tmp/trevik-bench-" + std::to_string(getpid()) + "-" + name; }

// A pack of a few GiB whose expert blobs are random only in a prefix: the
// rest stays a hole, so the write costs what the metadata and prefixes cost.
void BM_WriteSparsePack(benchmark::State& state) {
  pg::PackSpec spec;
  std::string error;
  pg::parse_description(
      "experts layers=48 experts=64 hidden=2560 ff=640 gate=IQ3_XXS down=IQ4_NL random_bytes=64\n"
      "tensor blk.{L}.attn_q.weight Q4_K 2560 2560 layers=48 fill=zero\n",
      spec, error);
  const std::string path = scratch("sparse.trevik");
  uint64_t bytes = 0;
  for (auto _ : state) {
    pg::WriteResult result;
    if (!pg::write_pack(spec, path, error, &result)) state.SkipWithError(error.c_str());
    bytes = result.file_size;
  }
  state.counters["file_GiB"] = static_cast<double>(bytes) / (1ull << 30);
  trevik::platform::file_remove(path);
}
BENCHMARK(BM_WriteSparsePack)->Unit(benchmark::kMillisecond);

// Random weights written in full: the rate of the seeded fill and the writes.
void BM_WriteRandomPack(benchmark::State& state) {
  pg::PackSpec spec;
  std::string error;
  pg::parse_description("tensor blk.{L}.w Q8_0 4096 1024 layers=16\n", spec, error);
  const std::string path = scratch("random.trevik");
  uint64_t bytes = 0;
  for (auto _ : state) {
    pg::WriteResult result;
    if (!pg::write_pack(spec, path, error, &result)) state.SkipWithError(error.c_str());
    bytes = result.file_size;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  trevik::platform::file_remove(path);
}
BENCHMARK(BM_WriteRandomPack)->Unit(benchmark::kMillisecond);

// Section reads below and above the unbuffered threshold.
void BM_SectionRead(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  pg::PackSpec spec;
  spec.sections.emplace_back("blob", std::vector<uint8_t>(64u << 20, 7));
  std::string error;
  const std::string path = scratch("read.trevik");
  pg::write_pack(spec, path, error);
  trevik::pack::PackFile pack;
  pack.open(path, error);
  trevik::pack::PackSection s = pack.section("blob");
  std::vector<uint8_t> out(n);
  for (auto _ : state) {
    if (!s.read_at(4096, out.data(), n, error)) state.SkipWithError(error.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  trevik::platform::file_remove(path);
}
BENCHMARK(BM_SectionRead)->Arg(65536)->Arg(262144)->Arg(16 << 20);

}  // namespace

BENCHMARK_MAIN();
