// Helpers trevik-bench and trevik-probe share: the default engine and
// fixtures paths, absolute paths and the temporary-path remover.
#pragma once

#include <string>

namespace trevik::tools::bench {

// Paths fixed when the tools are built.
const char* build_engine_path();
const char* build_fixtures_path();
const char* build_community_path();

// "trevik" beside this program, else the build's engine.
std::string default_engine_path();
// install root / data / bench, else the build tree's data/bench.
std::string default_fixtures_folder();
// The absolute form of a path; throws std::filesystem::filesystem_error ("absolute") on failure.
std::string make_absolute(const std::string& path);

// A path removed with everything below it when it ends while armed.
class TempPath {
 public:
  TempPath() = default;
  TempPath(std::string path, bool armed) : path_(std::move(path)), armed_(armed) {}
  ~TempPath();
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
  void disarm() { armed_ = false; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool armed_ = false;
};

}  // namespace trevik::tools::bench
