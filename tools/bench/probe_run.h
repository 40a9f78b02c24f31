// trevik-probe: its command line and its run, from the plan runs through the
// cold decodes and the tests to the summary.
#pragma once

#include <string>
#include <vector>

namespace trevik::tools::bench {

struct ProbeOptions {
  std::string model;
  std::string engine;
  std::string fixtures;
  std::string logs;
  std::vector<std::string> engine_args;
};

enum class ProbeParse { ok, error, help };

ProbeParse parse_probe_options(int argc, const char* const* argv, ProbeOptions& options, std::string& error);
void print_probe_usage();

// The program: the exit status.
int probe_main(int argc, const char* const* argv);

}  // namespace trevik::tools::bench
