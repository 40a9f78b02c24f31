// The quality suite's engine run: one score request per chosen conversation
// of the reference, the engine's new rows after each, then the summary.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/bench/quality_summary.h"

namespace trevik::tools::bench {

struct QualitySettings {
  std::string reference;
  bool smoke = false;
  int32_t top_k = 256;
  int role = quality_assistant;
  int32_t max_context = 5120;
  bool max_context_given = false;  // --quality-max-context was on the command line
  int32_t boot = 2000;
  std::string engine;
  std::vector<std::string> engine_args;
  std::string logs_folder;
};

// `info`, when given and still empty, gets the engine's INFO settings.
QualitySummary run_quality_suite(const QualitySettings& settings,
                                 std::map<std::string, std::string>* info = nullptr);

}  // namespace trevik::tools::bench
