// The engine's argument list as the tools build it, the token-count reader,
// the --gpu-plan run with the reader of its JSON and the refusal text of the
// community preset.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trevik::tools::bench {

// "trevik" beside this program (with this program's extension), else the fallback.
std::string engine_path(const std::string& self_path, const std::string& fallback);

// Merges the user's engine arguments into the list: a flag that is not
// repeatable replaces its value in place, a switch is added once.
void merge_engine_args(std::vector<std::string>& args, const std::vector<std::string>& extra);
bool is_repeatable_flag(const std::string& flag);
// Replaces the value after the flag's first occurrence, or appends flag and value.
void set_flag_value(std::vector<std::string>& args, const std::string& flag, const std::string& value);
// The word after the flag's first occurrence that has one; empty when absent.
std::string flag_value(const std::vector<std::string>& args, const std::string& flag);
bool has_arg(const std::vector<std::string>& args, const std::string& text);
bool all_digits(const std::string& text);
std::vector<std::string> split_nonempty(const std::string& text, char delimiter);

// A count such as 16384, 32k or 1.5k; false for anything that is not a count
// above 0 that fits 64 bits.
bool parse_token_count(const std::string& text, int64_t& count);

// Runs the engine with the arguments and "--gpu-plan", stdin closed, stderr in
// `stderr_path` (empty: the null device); `plan` gets its stdout. The exit
// code, or -1 when it could not start or did not end in time.
int32_t run_plan(const std::string& engine, const std::vector<std::string>& args,
                 const std::string& stderr_path, std::string& plan);

// A string member of the plan JSON, unescaped not; empty when absent.
std::string plan_value(const std::string& plan, const std::string& key);

// Why --community refuses the user's engine arguments.
std::string community_refusal(const std::vector<std::string>& extra, const std::string& plan);

}  // namespace trevik::tools::bench
