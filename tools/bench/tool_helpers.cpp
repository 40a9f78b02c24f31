/*
 * Resolves the default engine, fixtures and community paths of the benchmark tools, and deletes
 * temporary paths when their owner is destroyed.
 */
#include "tools/bench/tool_helpers.h"

#include <filesystem>

#include "platform/file.h"
#include "tools/bench/engine_args.h"
#include "tools/bench/fixtures.h"

#ifndef TREVIK_BUILD_ENGINE
#define TREVIK_BUILD_ENGINE "bin/trevik"
#endif
#ifndef TREVIK_BUILD_FIXTURES
#define TREVIK_BUILD_FIXTURES "data/bench"
#endif
#ifndef TREVIK_BUILD_COMMUNITY
#define TREVIK_BUILD_COMMUNITY "docs/community"
#endif

namespace trevik::tools::bench {

const char* build_engine_path() {
  return TREVIK_BUILD_ENGINE;
}
const char* build_fixtures_path() {
  return TREVIK_BUILD_FIXTURES;
}
const char* build_community_path() {
  return TREVIK_BUILD_COMMUNITY;
}

std::string default_engine_path() {
  return engine_path(platform::executable_path(), build_engine_path());
}

std::string default_fixtures_folder() {
  return fixtures_root(platform::install_root(), build_fixtures_path());
}

std::string make_absolute(const std::string& path) {
  return std::filesystem::absolute(path).string();
}

TempPath::~TempPath() {
  if (!armed_ || path_.empty()) return;
  // Up to ten attempts follow one another without a pause, and errors go into ec because a
  // destructor must not throw.
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    // symlink_status looks at the entry itself, so a dangling link still counts as present and
    // gets another attempt.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path_, ec))) return;
  }
}

}  // namespace trevik::tools::bench
