// trevik-bench's command line: the option record, its parser and checks, and
// the usage text with the engine's own flags appended.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace trevik::tools::bench {

struct BenchOptions {
  std::string engine;
  std::string model;
  std::string fixtures;
  std::string output = "md";
  std::string logs;
  std::string kld_base;
  std::string power_label;
  std::vector<std::pair<std::string, std::string>> set_pairs;
  std::vector<std::string> engine_args;
  std::string spec;
  std::string gpu;
  std::string gpu_mode;
  std::string gpu_share;
  std::vector<std::string> tests;
  std::vector<int64_t> depths;
  bool tests_given = false;
  bool depths_given = false;
  int32_t repetitions = 1;
  bool kld = false;
  bool quality = false;
  bool smoke = false;
  bool no_windows = false;
  bool print_command = false;
  bool community = false;
  bool hardware = false;
  std::string submitter;
  std::string community_dir;
  int32_t kld_chunks = 20;
  int32_t kld_t = 3;
  std::string quality_file;
  int32_t quality_top = 256;
  int32_t quality_role = 0;
  int32_t quality_max_context = 5120;
  bool quality_max_context_given = false;
  int32_t quality_boot = 2000;
  bool quality_options_given = false;
  uint64_t seed = 0;
};

enum class ParseOutcome { ok, error, help };

// Parses the arguments after the program name. `help` comes back for --help
// or -h (the caller prints the usage for `help_engine` and ends with 0).
ParseOutcome parse_bench_options(int argc, const char* const* argv, BenchOptions& options, std::string& error,
                                 std::string* help_engine = nullptr);

// The --quality-role value: assistant 0, other 1, all 2.
bool parse_quality_role(const std::string& text, int32_t& role);
// The submitter check of --community; the message, empty when accepted.
std::string check_submitter(const BenchOptions& options, std::string& error);

// The usage text (its fixtures folder filled in).
std::string bench_usage_text(const std::string& fixtures_folder);
// Prints the usage and, when the engine exists, its own flag list.
void print_bench_usage(const std::string& engine);

}  // namespace trevik::tools::bench
