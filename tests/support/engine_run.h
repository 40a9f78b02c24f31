// Runs a program of the build (the engine, a test family's engine) the way a
// user does: from an argument vector, stdout and stderr into files, and
// returns its exit code and both texts. Also a scoped environment variable
// and a writer of small packs for a given architecture.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/process.h"
#include "saved_env.h"
#include "tools/packgen/packgen.h"

namespace trevik::test {

struct RunResult {
  int code = -1000;
  std::string out;
  std::string err;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs args (args[0] the program) with stdout and stderr in files under `dir`.
inline RunResult run_program(const std::vector<std::string>& args, const std::string& dir) {
  RunResult r;
  const std::string out_path = dir + "/run.out";
  const std::string err_path = dir + "/run.err";
  const int in = platform::file_open_read("/dev/null");
  const int out = platform::file_create(out_path);
  const int err = platform::file_create(err_path);
  platform::ChildStdio stdio;
  stdio.in = in;
  stdio.out = out;
  stdio.err = err;
  const platform::ProcessHandle child = platform::start_child(args, &stdio);
  platform::file_close(in);
  platform::file_close(out);
  platform::file_close(err);
  if (child == platform::kNoProcess) return r;
  int code = 0;
  if (platform::child_wait(child, -1, code) != platform::kChildEnded) return r;
  r.code = code;
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  return r;
}

// Sets (or with nullopt removes) an environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : old_(name) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() { old_.restore(); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  ::trevik::testing_support::SavedEnv old_;
};

// A pack of the architecture with the given "tokenizer/vocab.json" (none when empty).
inline bool write_arch_pack(const std::string& path, const std::string& arch, const std::string& vocab_json,
                            std::string& error) {
  tools::packgen::PackSpec spec;
  spec.gguf_kv.emplace_back("general.architecture", tools::packgen::kv_string(arch));
  spec.gguf_kv.emplace_back(arch + ".block_count", tools::packgen::kv_u32(2));
  if (!vocab_json.empty()) {
    spec.sections.emplace_back("tokenizer/vocab.json",
                               std::vector<uint8_t>(vocab_json.begin(), vocab_json.end()));
  }
  return tools::packgen::write_pack(spec, path, error);
}

// The ids an engine printed ("T <id>" lines of its output), in order.
inline std::vector<int32_t> printed_ids(const std::string& out) {
  std::vector<int32_t> ids;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("T ", 0) == 0) ids.push_back(std::stoi(line.substr(2)));
  return ids;
}

}  // namespace trevik::test
