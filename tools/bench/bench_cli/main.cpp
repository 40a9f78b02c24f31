// trevik-bench's entry: the command line, its checks, --help and --hardware.
// The benchmark runs themselves are not built yet.
#include <string>

#include "platform/log.h"
#include "tools/bench/bench_options.h"
#include "tools/bench/hardware.h"

int main(int argc, char** argv) {
  using namespace trevik::tools::bench;
  BenchOptions options;
  std::string error, help_engine;
  switch (parse_bench_options(argc, argv, options, error, &help_engine)) {
    case ParseOutcome::help:
      print_bench_usage(help_engine);
      return 0;
    case ParseOutcome::error:
      trevik::platform::log_error("trevik-bench", "%s", error.c_str());
      return 2;
    case ParseOutcome::ok:
      break;
  }
  if (options.hardware) return run_hardware(TREVIK_BUILD_DEVICE);
  trevik::platform::log_error("trevik-bench", "the benchmark runs are not built yet");
  return 1;
}
