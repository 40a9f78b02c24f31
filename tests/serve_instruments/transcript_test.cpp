// Transcripts of the instruments over the serve test family.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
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

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Moves on by one character after each hit, so overlapping occurrences count separately.
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The path after `prefix` on the first stderr line that has it.
std::string path_after(const std::string& err, const std::string& prefix) {
  const size_t at = err.find(prefix);
  // An empty result means the prefix was not found; callers assert on that before they use the
  // path.
  if (at == std::string::npos) return {};
  const size_t from = at + prefix.size();
  return err.substr(from, err.find('\n', from) - from);
}

// Each window is delayed by 12 ms, above both the 5 ms warning bar and the 10 ms dump trigger, so
// every gap between two windows is reported and the first one can already ask for a dump.
TEST_F(ServeTranscript, StatusAndGapLinesOfSoloWindows) {
  start({"--fam-single", "--fam-window-delay-ms", "12", "--gap-warnings", "5", "--trace-ring", "5", "--trace-dir",
         tree.path("traces"), "--trace-gap-ms", "10"});
  ready();
  // Sent in one piece so that STATS is queued between the two requests: the first runs with the
  // status lines off, the second with them on.
  engine.send("GEN 3 1,2\nSTATS\nGEN 30 1,2,3\n");
  std::vector<std::string> lines;
  std::string line;
  for (int dones = 0; dones < 2 && engine.read_line(line);) {
    lines.push_back(line);
    if (line.rfind("DONE ", 0) == 0) ++dones;
  }
  // The gap dump is reported at a status call once written: STATS makes one.
  for (int i = 0; i < 250 && engine.err().find("trevik trace: warning: dump ") == std::string::npos; ++i) {
    engine.send("STATS\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::vector<std::string> rest = converse("", 0);
  lines.insert(lines.end(), rest.begin(), rest.end());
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
  const std::vector<std::string> done = starting_with(lines, "DONE ");
  ASSERT_EQ(2u, done.size());
  // A request's XSLOT line carries its windows, tokens and tier shares: the
  // same hits, lookups, GPU reads and pack reads as its DONE line.
  auto slot_line = [](const std::string& d) {
    const std::vector<std::string> f = words(d);
    // Without drafting a window yields one token, so the DONE line's token count serves as both
    // windows and tokens. The tier shares stand in another order there: word 15 goes before word
    // 12.
    return "XSLOT 0 " + f[1] + " " + f[1] + " " + f[9] + " " + f[10] + " " + f[15] + " " + f[12] + " -";
  };
  EXPECT_EQ(slot_line(done[0]), xslot[0]);       // the first request, at STATS
  EXPECT_EQ("XSLOT 0 0 0 0 0 0 0 -", xslot[1]);  // the second request once prepared
  EXPECT_EQ(slot_line(done[1]), xslot[2]);
  // Guards the comparisons above: they would also hold if both lines carried nothing but zeros.
  EXPECT_NE("XSLOT 0 0 0 0 0 0 0 -", slot_line(done[0]));
  const long long generated = std::atoll(done[1].c_str() + 5);
  ASSERT_GE(generated, 3);
  EXPECT_TRUE(starting_with(lines, "XMAP ").empty());        // the family has no expert map
  EXPECT_TRUE(starting_with(lines, "INFO cards=").empty());  // nor cards
  const std::string err = engine.err();
  // Every measured window was over the bar; each request has its summary.
  EXPECT_EQ(1u, count_of(err, "trevik gap: warning: summary slot=0 over_bar=2 ")) << err;
  EXPECT_EQ(1u, count_of(err, "trevik gap: warning: summary slot=0 over_bar=" + std::to_string(generated - 1) + " "))
      << err;
  EXPECT_GE(count_of(err, "trevik gap: warning: slot=0 cause="), 1u) << err;
  // The gap trigger's dump.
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
  // Reads up to the DONE line before TRACE is sent, so the request's windows are already in the
  // ring when the dump is asked for.
  while (engine.read_line(line) && line.rfind("DONE ", 0) != 0) {
  }
  const std::vector<std::string> lines = converse("TRACE\n", 0);
  ASSERT_EQ(1u, lines.size());
  const std::string prefix = "TRACE path=" + tree.path("traces") + "/trevik-trace-";
  ASSERT_EQ(0u, lines[0].rfind(prefix, 0)) << lines[0];
  // 11 is the length of "TRACE path=", which leaves the bare file path.
  const std::string text = read_file(lines[0].substr(11));
  EXPECT_NE(std::string::npos, text.find("\"tid\":0,\"args\":{\"name\":\"command\"}"));
  EXPECT_GE(count_of(text, "{\"name\":\"decode_window\",\"ph\":\"X\""), 3u) << text;
  EXPECT_GE(count_of(text, "{\"name\":\"emit\",\"ph\":\"X\""), 3u) << text;
  // The window length repeats the 5 seconds given to --trace-ring, and the dropped count shows
  // that the ring held everything it was given.
  EXPECT_NE(std::string::npos, text.find("\"otherData\":{\"reason\":\"command\",\"window_s\":5.000,\"dropped\":0"));
}

// The command is still answered, with an error line on stdout, when no --trace-ring was given.
TEST_F(ServeTranscript, TraceWithoutTheRecorder) {
  const std::vector<std::string> lines = session({"--fam-single"}, "TRACE\n");
  EXPECT_EQ(std::vector<std::string>{"TRACE ERR the flight recorder is off (--trace-ring)"}, lines);
}

// The failing decode ends the process with code 1. The dump has to be written before that exit,
// and its path is reported on stderr, not as a TRACE reply.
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

// One window takes 3000 ms against a stall limit of 1 second, so the limit passes inside the first
// window. The process ends with code 70, which sets a stall apart from the failed step's 1.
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

TEST_F(ServeTranscript, BatchWindowsFeedTheGapMeterAndTheRecorder) {
  start({"--max-running", "2", "--fam-window-delay-ms", "8", "--gap-warnings", "4", "--trace-ring", "5",
         "--trace-dir", tree.path("traces")});
  ready();
  // STATS goes first because the XSLOT lines are printed only once status is on. The 8 ms delay
  // per window is twice the warning bar of 4 ms.
  engine.send("STATS\nBGEN 1 8 temperature=0 1,2,3\n");
  std::vector<std::string> lines;
  std::string line;
  while (engine.read_line(line) && line.rfind("BDONE ", 0) != 0) lines.push_back(line);
  ASSERT_EQ(0u, line.rfind("BDONE 1 8 length ", 0)) << line;
  engine.send("TRACE\n");
  const std::vector<std::string> rest = converse("", 0);
  lines.insert(lines.end(), rest.begin(), rest.end());
  // The slot's usage after its windows.
  const std::vector<std::string> xslot = starting_with(lines, "XSLOT 1 ");
  ASSERT_FALSE(xslot.empty());
  // The last line is the one to look at: earlier ones may date from before the first window, when
  // the counters are still zero.
  EXPECT_NE("XSLOT 1 0 0 0 0 0 0 -", xslot.back());
  const std::string err = engine.err();
  EXPECT_GE(count_of(err, "trevik gap: warning: slot=1 cause="), 1u) << err;
  EXPECT_NE(std::string::npos, err.find(" site=batch_window ")) << err;
  EXPECT_EQ(1u, count_of(err, "trevik gap: warning: summary slot=1 over_bar=")) << err;
  const std::vector<std::string> trace = starting_with(lines, "TRACE path=");
  ASSERT_EQ(1u, trace.size());
  EXPECT_GE(count_of(read_file(trace[0].substr(11)), "{\"name\":\"batch_window\",\"ph\":\"X\""), 2u);
}

}  // namespace
}  // namespace trevik::test
