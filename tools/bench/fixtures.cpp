/*
 * Finds the folder of token-id files, reads a file into lists of ids and checks the largest id
 * against a model's vocabulary. Both folder functions fall back to a second folder when the
 * preferred one is not there, so a missing file shows only when read_token_lists opens it. The
 * functions share no state.
 */
#include "tools/bench/fixtures.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tools/bench/engine_args.h"

namespace trevik::tools::bench {

namespace {
bool is_folder(const std::string& path) {
  std::error_code ec;
  // The error_code overload returns false for a missing or unreadable path where the other one
  // would throw.
  return std::filesystem::is_directory(path, ec);
}
}  // namespace

std::string fixtures_root(const std::string& install_root, const std::string& fallback) {
  if (!install_root.empty()) {
    const std::string candidate = install_root + "/data/bench";
    if (is_folder(candidate)) return candidate;
  }
  return fallback;
}

std::string model_fixtures_folder(const std::string& bench_folder, const std::string& plan) {
  const std::string arch = plan_value(plan, "arch");
  if (arch.empty()) return bench_folder;
  const std::string candidate = bench_folder + "/" + arch;
  return is_folder(candidate) ? candidate : bench_folder;
}

bool read_token_lists(const std::string& path, std::vector<std::vector<int64_t>>& lists, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    std::vector<int64_t> ids;
    const char* p = line.c_str();
    for (;;) {
      while (*p == ',' || *p == ' ' || *p == '\t' || *p == '\r') ++p;
      if (*p == '\0') break;
      char* end = nullptr;
      errno = 0;
      const long long v = std::strtoll(p, &end, 10);
      // A number past 64 bits is no id either (strtoll would clamp it).
      if (end == p || errno == ERANGE) {
        // "12, 7x" yields 12, then 7, then fails at the x, where no digits are consumed. Lists
        // from earlier lines stay in `lists`.
        error = path + ": not a list of token ids";
        return false;
      }
      ids.push_back(v);
      p = end;
    }
    if (!ids.empty()) lists.push_back(std::move(ids));
  }
  return true;
}

std::string fixtures_vocabulary_check(int64_t largest_id, int64_t vocabulary, const std::string& folder) {
  // With a vocabulary of 100, id 99 passes and id 100 gets the text.
  if (vocabulary <= 0 || largest_id < vocabulary) return {};
  return "the fixtures in " + folder + " hold token id " + std::to_string(largest_id) +
         ", past this model's vocabulary of " + std::to_string(vocabulary) +
         " tokens: they were made with another tokenizer (a model's own go in data/bench/<arch>, or give "
         "--fixtures)";
}

}  // namespace trevik::tools::bench
