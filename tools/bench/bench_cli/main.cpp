// trevik-bench's entry: the command line, its checks and --help, then the run.
#include <string>

#include "platform/log.h"
#include "tools/bench/bench_options.h"
#include "tools/bench/bench_run.h"
#include "tools/bench/child_process.h"

int main(int argc, char** argv) {
  using namespace trevik::tools::bench;
  BenchOptions options;
  std::string error, help_engine;
  switch (parse_bench_options(argc, argv, options, error, &help_engine)) {
    case ParseOutcome::help:
      print_bench_usage(help_engine);
      return 0;
    case ParseOutcome::error:
      // The message can hold words typed on the command line, so it goes in as the argument of
      // "%s", which keeps a percent sign in it from being read as a format.
      trevik::platform::log_error("trevik-bench", "%s", error.c_str());
      return 2;
    case ParseOutcome::ok:
      break;
  }
  // Reached just for ParseOutcome::ok, as help and error have returned by now.
  install_exit_signals();
  return run_bench(options, TREVIK_BUILD_COMMIT, TREVIK_BUILD_DEVICE);
}
