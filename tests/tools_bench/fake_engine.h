// The tools' tests drive a scripted stand-in for the engine (fake_engine/):
// this fixture writes its script, points the environment at it and reads
// back what it recorded.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../support/engine_run.h"
#include "../support/temp_tree.h"
#include "platform/file.h"
#include "platform/process.h"

namespace trevik::test {

// One run of the fake as it recorded itself.
struct FakeRun {
  std::string mode;  // plan, help, serve, other
  int pid = 0;
  std::vector<std::string> args;
  std::vector<std::string> env;       // "NAME=value"
  std::vector<std::string> requests;  // request lines in order
};

class FakeEngineTest : public ::testing::Test {
 public:
  TempTree tree;
  const std::string fake = TREVIK_FAKE_ENGINE_BIN;

  void SetUp() override {
    // As in the tools: a write to an engine that has gone fails instead of ending the process.
    ::signal(SIGPIPE, SIG_IGN);
    ::setenv("TREVIK_FAKE_SCRIPT", tree.path("script.txt").c_str(), 1);
    ::setenv("TREVIK_FAKE_RECORD", tree.path("record.txt").c_str(), 1);
    // A community run measures the RAM read first: 16 MiB here, not the real run's 2 GiB.
    ::setenv("TREVIK_HOST_RAM_TEST_BYTES", "16777216", 1);
    script("");
  }
  void TearDown() override {
    ::unsetenv("TREVIK_FAKE_SCRIPT");
    ::unsetenv("TREVIK_FAKE_RECORD");
    ::unsetenv("TREVIK_HOST_RAM_TEST_BYTES");
  }

  void script(const std::string& text) { tree.write("script.txt", text); }

  std::vector<FakeRun> runs() const {
    std::vector<FakeRun> out;
    std::istringstream in(slurp(tree.path("record.txt")));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("RUN ", 0) == 0) {
        FakeRun r;
        std::istringstream w(line.substr(4));
        w >> r.mode >> r.pid;
        out.push_back(r);
      } else if (!out.empty() && line.rfind("ARG ", 0) == 0) {
        out.back().args.push_back(line.substr(4));
      } else if (!out.empty() && line.rfind("ENV ", 0) == 0) {
        out.back().env.push_back(line.substr(4));
      } else if (!out.empty() && line.rfind("REQ ", 0) == 0) {
        out.back().requests.push_back(line.substr(4));
      }
    }
    return out;
  }

  // The one serve run.
  FakeRun serve_run() const {
    for (const FakeRun& r : runs()) {
      if (r.mode == "serve") return r;
    }
    return {};
  }
};

// The lines of a text.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

inline bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

}  // namespace trevik::test
