// Transcripts of the instruments over the serve test family.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../serve/serve_fixture.h"

namespace trevik::test {
namespace {

std::vector<std::string> starting_with(const std::vector<std::string>& lines, const std::string& word) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    if (l.rfind(word, 0) == 0) out.push_back(l);
  }
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The path after `prefix` on the first stderr line that has it.
std::string path_after(const std::string& err, const std::string& prefix) {
  const size_t at = err.find(prefix);
  if (at == std::string::npos) return {};
  const size_t from = at + prefix.size();
  return err.substr(from, err.find('\n', from) - from);
}

TEST_F(ServeTranscript, StatusAndGapLinesOfSoloWindows) {
  start({"--fam-single", "--fam-window-delay-ms", "12", "--gap-warnings", "5", "--trace-ring", "5", "--trace-dir",
         tree.path("traces"), "--trace-gap-ms", "10"});
  ready();
  const std::vector<std::string> lines = converse("GEN 3 1,2\nSTATS\nGEN 30 1,2,3\n", 2);
  // Nothing of the status lines before STATS.
  const std::vector<std::string> first(lines.begin(), lines.begin() + 5);
  EXPECT_TRUE(starting_with(first, "X").empty());
  const std::vector<std::string> xgap = starting_with(lines, "XGAP ");
  ASSERT_FALSE(xgap.empty());
  EXPECT_EQ(0u, xgap[0].find("XGAP v=1 enabled=1 bar_ms=5 now_ms=")) << xgap[0];
  // The first request's windows were measured before STATS: slot 0 has a last gap.
  EXPECT_NE(std::string::npos, xgap[0].find(" slots=0:")) << xgap[0];
  const std::vector<std::string> xslot = starting_with(lines, "XSLOT ");
  ASSERT_EQ(3u, xslot.size());
  EXPECT_EQ("XSLOT 0 3 3 0 0 0 0 -", xslot[0]);  // the first request, at STATS
  EXPECT_EQ("XSLOT 0 0 0 0 0 0 0 -", xslot[1]);  // the second request once prepared
  const std::vector<std::string> done = starting_with(lines, "DONE ");
  ASSERT_EQ(2u, done.size());
  const long long generated = std::atoll(done[1].c_str() + 5);
  ASSERT_GE(generated, 3);
  EXPECT_EQ(0u, xslot[2].find("XSLOT 0 " + std::to_string(generated) + " " + std::to_string(generated) + " "))
      << xslot[2];
  EXPECT_TRUE(starting_with(lines, "XMAP ").empty());        // the family has no expert map
  EXPECT_TRUE(starting_with(lines, "INFO cards=").empty());  // nor cards
  const std::string err = engine.err();
  // Every measured window was over the bar; each request has its summary.
  EXPECT_EQ(1u, count_of(err, "trevik gap: warning: summary slot=0 over_bar=2 ")) << err;
  EXPECT_EQ(1u, count_of(err, "trevik gap: warning: summary slot=0 over_bar=" + std::to_string(generated - 1) + " "))
      << err;
  EXPECT_GE(count_of(err, "trevik gap: warning: slot=0 cause="), 1u) << err;
  // The gap trigger's dump, reported at a later status call.
  const std::string dump = path_after(err, "trevik trace: warning: dump ");
  ASSERT_FALSE(dump.empty()) << err;
  EXPECT_NE(std::string::npos, dump.find("-gap.json"));
  EXPECT_TRUE(std::filesystem::exists(dump));
}

TEST_F(ServeTranscript, TraceWritesTheRecordedWindows) {
  start({"--fam-single", "--trace-ring", "5", "--trace-dir", tree.path("traces")});
  ready();
  engine.send("GEN 4 1,2\n");
  std::string line;
  while (engine.read_line(line) && line.rfind("DONE ", 0) != 0) {
  }
  const std::vector<std::string> lines = converse("TRACE\n", 0);
  ASSERT_EQ(1u, lines.size());
  const std::string prefix = "TRACE path=" + tree.path("traces") + "/trevik-trace-";
  ASSERT_EQ(0u, lines[0].rfind(prefix, 0)) << lines[0];
  const std::string text = read_file(lines[0].substr(11));
  EXPECT_NE(std::string::npos, text.find("\"tid\":0,\"args\":{\"name\":\"command\"}"));
  EXPECT_GE(count_of(text, "{\"name\":\"decode_window\",\"ph\":\"X\""), 3u) << text;
  EXPECT_GE(count_of(text, "{\"name\":\"emit\",\"ph\":\"X\""), 3u) << text;
  EXPECT_NE(std::string::npos, text.find("\"otherData\":{\"reason\":\"command\",\"window_s\":5.000,\"dropped\":0"));
}

TEST_F(ServeTranscript, TraceWithoutTheRecorder) {
  const std::vector<std::string> lines = session({"--fam-single"}, "TRACE\n");
  EXPECT_EQ(std::vector<std::string>{"TRACE ERR the flight recorder is off (--trace-ring)"}, lines);
}

TEST_F(ServeTranscript, AFailedStepWritesTheErrorDump) {
  start({"--fam-single", "--fam-fail-decode-at", "4", "--trace-ring", "2", "--trace-dir", tree.path("traces")});
  ready();
  int code = -1;
  converse("GEN 8 1,2\n", 1, &code);
  EXPECT_EQ(1, code);
  const std::string err = engine.err();
  const std::string dump = path_after(err, "trevik trace: warning: error dump ");
  ASSERT_FALSE(dump.empty()) << err;
  EXPECT_NE(std::string::npos, dump.find("-error.json"));
  EXPECT_NE(std::string::npos, read_file(dump).find("\"reason\":\"error\""));
}

TEST_F(ServeTranscript, AStallWritesTheStallDump) {
  start({"--fam-single", "--fam-window-delay-ms", "3000", "--stall-seconds", "1", "--trace-ring", "2", "--trace-dir",
         tree.path("traces")});
  ready();
  int code = -1;
  converse("GEN 4 1,2\n", 1, &code);
  EXPECT_EQ(70, code);
  const std::string err = engine.err();
  const std::string dump = path_after(err, "trevik serve: error: stall dump ");
  ASSERT_FALSE(dump.empty()) << err;
  EXPECT_NE(std::string::npos, read_file(dump).find("\"reason\":\"stall\""));
}

}  // namespace
}  // namespace trevik::test
