// The engine log follower: the classifier of engine lines, the plain and live
// progress texts, and the follower thread over a growing log.
#include "tools/bench/log_follower.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "fake_engine.h"
#include "tools/bench/client_waits.h"

namespace trevik::tools::bench {
namespace {

// Returns to the start of the line and erases it with the ANSI sequence, which is how a live line
// is redrawn in place.
constexpr const char* kErase = "\r\x1b[2K";
const std::string kDot = " \xc2\xb7 ";
constexpr uint64_t kGiB = uint64_t{1} << 30;

// The line must start with "trevik" followed by a blank or a colon, and needs a colon to end the
// tag. The severity may sit in the tag's place, as in "trevik error:", or follow the tag, as in
// "trevik qwen4exp: warning:". Levels are 0 for plain, 1 for a warning and 2 for an error. Only
// the leading parts are cut, so a message such as "bad: worse" keeps its own colon.
TEST(LogFollower, ClassifyEngineLine) {
  struct Case {
    const char* line;
    bool diag;
    int level;
    const char* tag;
    const char* message;
  };
  const Case cases[] = {
      {"trevik error: out of memory", true, 2, "trevik", "out of memory"},
      {"trevik warning: slow drive", true, 1, "trevik", "slow drive"},
      {"trevik load: total 12", true, 0, "trevik load", "total 12"},
      {"trevik qwen4exp: warning: no profile", true, 1, "trevik qwen4exp", "no profile"},
      {"trevik core-x_1: error: bad: worse", true, 2, "trevik core-x_1", "bad: worse"},
      {"trevik: plain", true, 0, "trevik", "plain"},
      {"trevik.load: x", false, 0, "", ""},
      {"trevik load total", false, 0, "", ""},
      {"trevi", false, 0, "", ""},
      {"server: trevik: x", false, 0, "", ""},
      {"", false, 0, "", ""},
  };
  for (const Case& c : cases) {
    EngineLine line;
    EXPECT_EQ(classify_engine_line(c.line, line), c.diag) << c.line;
    if (!c.diag) continue;
    EXPECT_EQ(line.level, c.level) << c.line;
    EXPECT_EQ(line.tag, c.tag) << c.line;
    EXPECT_EQ(line.message, c.message) << c.line;
  }
}

TEST(LogFollower, TextPieces) {
  EXPECT_EQ(gib_number(40 * kGiB), "40.0");
  EXPECT_EQ(gib_number(kGiB / 2), "0.5");
  // Percentages are cut, not rounded, and held between 0 and 100; a total of 0 gives 0% instead of
  // a division by zero.
  EXPECT_EQ(percent_text(1, 3), "33%");
  EXPECT_EQ(percent_text(5, 0), "0%");
  EXPECT_EQ(percent_text(7, 5), "100%");
  // Multiplying this count by 100 in 64 bits would wrap around, so the result shows that the
  // calculation avoids it.
  EXPECT_EQ(percent_text(UINT64_MAX - 1, UINT64_MAX), "99%");
  EXPECT_EQ(seconds_text(2.49), "2 s");
  // A tie goes up, whereas printf's "%.0f" would turn 2.5 into 2.
  EXPECT_EQ(seconds_text(2.5), "3 s");
}

LoadProgress plain() {
  LoadProgress p;
  p.tag = "trevik-probe";
  return p;
}

// The times are passed in by hand, so the test needs no waiting. Plain mode prints an opening
// line, one line at most every ten seconds, and a closing line once the weights are in.
TEST(LogFollower, PlainProgress) {
  LoadProgress p = plain();
  EXPECT_EQ(p.on_line("trevik load: total " + std::to_string(40 * kGiB), 0.1), "");
  EXPECT_EQ(p.tick(0.2), "");  // nothing loaded yet
  // The opening line takes the 40 GiB of the earlier total line, while the later progress lines
  // measure against the 38 GiB of the weights themselves.
  EXPECT_EQ(p.on_line("trevik load: weights 0 " + std::to_string(38 * kGiB), 1.0),
            "trevik-probe: loading 40.0 GiB\n");
  EXPECT_EQ(
      p.on_line("trevik load: weights " + std::to_string(10 * kGiB) + " " + std::to_string(38 * kGiB), 5.0),
      "");
  EXPECT_EQ(p.tick(10.9), "");
  // Ten seconds have passed since the opening line at 1.0, so this tick prints; the one at 10.9
  // came too early, and the next at 15.0 counts from here.
  EXPECT_EQ(p.tick(11.0), "trevik-probe: loading 10.0 / 38.0 GiB (26%)\n");
  EXPECT_EQ(p.tick(15.0), "");
  EXPECT_EQ(p.on_line("trevik load: share experts 5 10", 16.0), "");
  EXPECT_EQ(p.on_line("trevik qwen4exp: placed the experts", 16.0), "");
  // A weights line with a bad number is dropped whole and leaves the earlier progress as it was.
  EXPECT_EQ(p.on_line("trevik load: weights 40 x", 16.0), "");
  EXPECT_EQ(
      p.on_line("trevik load: weights " + std::to_string(40 * kGiB) + " " + std::to_string(38 * kGiB), 31.6),
      "trevik-probe: loading weights 38.0 / 38.0 GiB done (31 s)\n");  // done clamped to the total
  EXPECT_EQ(p.tick(60.0), "");                                         // nothing after the done line
  // Errors and warnings are still passed on after loading has finished. A warning keeps its word
  // in front, an error shows only the message.
  EXPECT_EQ(p.on_line("trevik qwen4exp: error: the pack is short", 61.0),
            "trevik-probe: engine: the pack is short\n");
  EXPECT_EQ(p.on_line("trevik warning: slow", 61.0), "trevik-probe: engine: warning: slow\n");
  // Only a finish with true prints the ready line.
  EXPECT_EQ(p.finish(62.4, false), "");
  EXPECT_EQ(p.finish(62.4, true), "trevik-probe: engine ready in 62 s\n");
}

TEST(LogFollower, PlainAnnouncesTheWeightsWithoutATotal) {
  LoadProgress p = plain();
  EXPECT_EQ(p.on_line("trevik load: weights 0 0", 1.0), "");  // a total of 0 draws nothing
  EXPECT_EQ(p.tick(20.0), "");
  EXPECT_EQ(p.on_line("trevik load: weights 0 " + std::to_string(2 * kGiB), 21.0),
            "trevik-probe: loading 2.0 GiB\n");
  // The count doesn't fit in 64 bits, so the line is refused instead of being read as some wrapped
  // number.
  EXPECT_EQ(p.on_line("trevik load: weights 99999999999999999999999 5", 22.0), "");  // not a count
}

TEST(LogFollower, LiveProgress) {
  LoadProgress p = plain();
  p.live = true;
  const std::string total = std::to_string(4 * kGiB);
  EXPECT_EQ(p.on_line("trevik load: weights " + std::to_string(kGiB) + " " + total, 1.0),
            std::string(kErase) + "trevik-probe: loading weights 1.0/4.0 GiB" + kDot + "25%" + kDot + "1 s");
  // The new count is kept although nothing is drawn, which is why the tick at 1.6 shows 2.0 GiB
  // without another engine line.
  EXPECT_EQ(p.on_line("trevik load: weights " + std::to_string(2 * kGiB) + " " + total, 1.2),
            "");  // too soon
  EXPECT_EQ(p.tick(1.4), "");
  EXPECT_EQ(p.tick(1.6),
            std::string(kErase) + "trevik-probe: loading weights 2.0/4.0 GiB" + kDot + "50%" + kDot + "2 s");
  // A warning clears the live line and stands on a line of its own.
  EXPECT_EQ(p.on_line("trevik core: warning: disk slow", 1.7),
            std::string(kErase) + "trevik-probe: engine: warning: disk slow\n");
  EXPECT_EQ(p.tick(3.0), "");  // no live line open
  // The warning closed the live line, so the next weights line opens a new one at once, only 0.2 s
  // after the last drawing.
  EXPECT_EQ(p.on_line("trevik load: weights " + std::to_string(3 * kGiB) + " " + total, 1.8),
            std::string(kErase) + "trevik-probe: loading weights 3.0/4.0 GiB" + kDot + "75%" + kDot + "2 s");
  // Stopped without READY: the line is closed with its percentage and no ready line follows.
  LoadProgress q = p;
  EXPECT_EQ(q.finish(4.0, false), std::string(kErase) + "trevik-probe: loading weights 3.0/4.0 GiB" + kDot +
                                      "75%" + kDot + "4 s\n");
  // READY shows 100% even though the last count seen was 3.0 of 4.0 GiB, since the engine needn't
  // report its final step.
  EXPECT_EQ(p.finish(4.0, true), std::string(kErase) + "trevik-probe: loading weights 3.0/4.0 GiB" + kDot +
                                     "100%" + kDot + "4 s\ntrevik-probe: engine ready in 4 s\n");
  // A second finish prints nothing, as the first one has already closed the line.
  EXPECT_EQ(p.finish(5.0, false), "");
}

TEST(LogFollower, FollowsAGrowingLog) {
  test::TempTree tree;
  const std::string log = tree.path("engine.log");
  ClientWaits saved = client_waits();
  // A short poll keeps the test quick. The setting is shared by the whole program, so it is put
  // back at the end.
  client_waits().poll_ms = 10;
  // The follower's thread reads the clock while the test changes it, hence the atomics. It starts
  // at 100 to show that times count from the follower's start: 111 is printed as 11 s later, not
  // as 111.
  std::atomic<double> clock{100.0};
  std::atomic<int> reads{0};
  // Every poll reads the clock at least once: three more reads mean a whole
  // poll ran after the caller's change.
  auto polled = [&] {
    const int before = reads.load();
    while (reads.load() < before + 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  testing::internal::CaptureStderr();
  {
    EngineLogFollower follower(log, "trevik-bench", 0, [&] {
      ++reads;
      return clock.load();
    });
    polled();  // polls of a log not made yet
    std::ofstream out(log, std::ios::binary);
    // The first line ends in a carriage return and line feed, the second in a line feed alone; the
    // total must be read from both.
    out << "trevik load: total " << 2 * kGiB << "\r\ntrevik load: weights 0 " << 2 * kGiB << "\n"
        << std::flush;
    polled();
    clock = 111.0;  // 11 s on the follower's clock: a plain progress line
    polled();
    clock = 112.0;
    // No poll is awaited after this write, so stop itself has to read what is left in the log
    // before it prints the ready line.
    out << "trevik error: lost\ntrevik load: weights " << 2 * kGiB << " " << 2 * kGiB << "\npartial line"
        << std::flush;
    follower.stop(true);
    follower.stop(true);  // once only
  }
  // The follower is gone by now, so its thread can't write to stderr while the capture is being
  // closed.
  const std::string err = testing::internal::GetCapturedStderr();
  client_waits() = saved;
  EXPECT_EQ(err,
            "trevik-bench: loading 2.0 GiB\n"
            "trevik-bench: loading 0.0 / 2.0 GiB (0%)\n"
            "trevik-bench: engine: lost\n"
            "trevik-bench: loading weights 2.0 / 2.0 GiB done (12 s)\n"
            "trevik-bench: engine ready in 12 s\n");
}

}  // namespace
}  // namespace trevik::tools::bench
