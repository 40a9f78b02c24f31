// The body of trevik-bench: the engine's arguments, plan and fixtures, the
// speed runs in one engine, then the quality suite and the KLD gate, and the
// result text. Returns the exit code.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tools/bench/bench_options.h"

namespace trevik::tools::bench {

// The prompt of one prefill request: the ids before the body, four random ids
// in [1000, H], the body cut or repeated to the depth's share, the ids after.
std::vector<int64_t> prefill_prompt(const std::vector<std::vector<int64_t>>& lines, int64_t depth,
                                    int64_t vocabulary, std::mt19937_64& generator);

// The context the speed runs need (at least 8192).
int64_t speed_context(const std::vector<std::vector<int64_t>>& fixture_ids,
                      const std::vector<std::vector<int64_t>>& prefill_lines,
                      const std::vector<int64_t>& depths);

// Runs the bench for parsed options; `commit` names the build's source revision.
int run_bench(BenchOptions options, const std::string& commit, const std::string& device_path);

}  // namespace trevik::tools::bench
