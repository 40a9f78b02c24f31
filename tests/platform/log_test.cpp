/*
 * Checks the log writers, the printf-style formatter, the fatal-exit path and the NAME=VALUE
 * settings by the exact text and exit codes they produce. Output is caught by putting CaptureFd on
 * descriptor 1 or 2 and comparing the whole text, so a stray line fails a test just as a wrong one
 * does. Bodies that end the process, or that would leave a hook or the GPU flag set in it, run in
 * run_in_child, and the parent judges the exit code and both streams. The trace settings are one
 * shared record, so the test that changes it puts the old contents back.
 */
#include "platform/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/fatal.h"
#include "platform/stall_watchdog.h"
#include "platform/trace_settings.h"
#include "test_support.h"

namespace trevik::platform {
namespace {

using testing::CaptureFd;
using testing::run_in_child;

TEST(LogPrefix, SeparatorByLevel) {
  // Levels outside 0 to 2 count as well: 3 and -1 take the plain form of level 0, so an unknown
  // level still gives a message.
  const struct {
    int level;
    const char* expected;
  } cases[] = {
      {2, "trevik: error: boom"}, {1, "trevik: warning: boom"}, {0, "trevik: boom"},
      {3, "trevik: boom"},        {-1, "trevik: boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_prefix(c.level, "trevik", "boom"), c.expected) << c.level;
}

TEST(LogMessage, WritesOneWholeLineToStderr) {
  CaptureFd capture(2);
  log_error("trevik", "cannot open %s (%d)", "model.trevik", 42);
  log_warning("trevik load", "slow");
  log_info("trevik serve", "ready %.1f", 1.5);
  EXPECT_EQ(capture.text(),
            "trevik: error: cannot open model.trevik (42)\n"
            "trevik load: warning: slow\n"
            "trevik serve: ready 1.5\n");
}

TEST(LogMessage, FailWithMessageLogsAndReturnsOne) {
  CaptureFd capture(2);
  EXPECT_EQ(fail_with_message("this model keeps no logits"), 1);
  EXPECT_EQ(capture.text(), "trevik: error: this model keeps no logits\n");
}

TEST(FormatString, LengthsAroundTheStackBuffer) {
  // The stack buffer holds 511 bytes and the terminating zero; a longer result
  // must come out whole from the second formatting.
  for (size_t n : {0u, 1u, 509u, 510u, 511u, 512u, 513u, 1023u, 5000u}) {
    // A cycling alphabet shows a lost or shifted byte that a run of one letter would hide. For n =
    // 512 the last byte has index 511, and 511 % 26 = 17 makes it 'r'.
    std::string body(n, 'x');
    for (size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(format_string("%s", body.c_str()), body) << n;
    // Lengths 0 and 1 are left out because body[1] and substr(2) need two characters; substr
    // throws when its start lies past the end.
    if (n >= 2) {
      // Same length produced by a mix of literal text and conversions.
      const std::string tail = body.substr(2);
      EXPECT_EQ(format_string("%c%c%s", body[0], body[1], tail.c_str()), body) << n;
    }
  }
}

TEST(FormatString, LongLineThroughTheLogWriter) {
  // The message comes to 700 + 2 = 702 bytes, more than the stack buffer holds. The "|7" behind
  // the long string shows that the second formatting still reads the later arguments correctly.
  const std::string message(700, 'q');
  CaptureFd capture(2);
  log_info("trevik", "%s|%d", message.c_str(), 7);
  EXPECT_EQ(capture.text(), "trevik: " + message + "|7\n");
}

TEST(FormatString, EncodingErrorGivesTheRawFormat) {
  // A wide character outside ASCII cannot be converted in the "C" locale.
  const wchar_t text[] = {static_cast<wchar_t>(0xE9), 0};
  EXPECT_EQ(format_string("bad %ls here", text), "bad %ls here");
}

TEST(ProtocolPrintf, AddsNothingToTheText) {
  CaptureFd capture(1);
  protocol_printf("T %d\n", 17);
  // With no line feed added, the next write carries on the same output line.
  protocol_printf("partial ");
  protocol_write("tail\n");
  EXPECT_EQ(capture.text(), "T 17\npartial tail\n");
}

// A reply whose text has several lines (a schema error lists one error a line) stays one line.
TEST(ProtocolPrintf, LineFeedsInsideTheTextBecomeBlanks) {
  CaptureFd capture(1);
  protocol_printf("ERR grammar: %s\n", "schema: JSON schema conversion failed:\nfirst\nsecond");
  // One line feed at the very end is kept as the end of the line and the others turn into blanks:
  // of the two that close "a\nb\n\n", the first becomes a blank and the second stays.
  protocol_printf("%s", "a\nb\n\n");
  EXPECT_EQ(capture.text(), "ERR grammar: schema: JSON schema conversion failed: first second\na b \n");
}

TEST(LogMessage, LinesFromSixteenThreadsNeverInterleave) {
  constexpr int kThreads = 16, kLines = 200;
  CaptureFd capture(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // Lengths up to ~9 KB, past the 512-byte buffer and the pipe's atomic size.
        const size_t fill = static_cast<size_t>((t * 997 + i * 131) % 9000);
        // The letter is the thread's own, so a piece of another thread's line inside this body
        // shows up as a foreign letter.
        const std::string body(fill, static_cast<char>('A' + t));
        log_warning("trevik", "%d %d %zu %s", t, i, fill, body.c_str());
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string text = capture.text();
  std::istringstream in(text);
  std::string line;
  // Holds the line number expected next from each thread. Order is checked within a thread; lines
  // of different threads may mix freely.
  std::vector<int> next(kThreads, 0);
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    int t = -1, i = -1;
    size_t fill = 0;
    char body_start = 0;
    ASSERT_EQ(line.rfind("trevik: warning: ", 0), 0u) << line.substr(0, 80);
    // 17 is the length of "trevik: warning: ", which the check above has just confirmed, so the
    // scan starts at the thread number.
    ASSERT_GE(std::sscanf(line.c_str() + 17, "%d %d %zu", &t, &i, &fill), 3) << line.substr(0, 80);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]) << "lines of one thread out of order";
    next[t] = i + 1;
    const std::string head =
        "trevik: warning: " + std::to_string(t) + " " + std::to_string(i) + " " + std::to_string(fill) + " ";
    // The length must match exactly. For t = 2, i = 3 the fill is 1994 + 393 = 2387 and the head
    // has 17 + 9 = 26 bytes, so the line has 2413.
    ASSERT_EQ(line.size(), head.size() + fill) << line.substr(0, 80);
    body_start = static_cast<char>('A' + t);
    // With a fill of 0, as for t = 0, i = 0, the search starts at the end of the line and finds
    // nothing, which passes.
    EXPECT_EQ(line.find_first_not_of(body_start, head.size()), std::string::npos);
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// Atomic because the hook may be called from any of the racing threads below.
std::atomic<int> g_hook_calls{0};
void counting_hook(const char* reason) {
  g_hook_calls.fetch_add(1);
  std::fprintf(stderr, "hook %s\n", reason);
}

TEST(FatalHook, FiresOnceAndOnlyWhenInstalled) {
  const auto run = run_in_child([] {
    // No hook: nothing happens, and the once-flag stays clear.
    fatal_hook_fire("error");
    // The first install has to return null, as no hook was there before. Exit codes 10 and 11 tell
    // the parent which check failed.
    if (fatal_hook_install(counting_hook) != nullptr) _exit(10);
    std::vector<std::thread> threads;
    // Eight threads race for the one call. The later "error" must be ignored too, so the output
    // holds a single line with the reason "stall".
    for (int t = 0; t < 8; ++t) threads.emplace_back([] { fatal_hook_fire("stall"); });
    for (auto& th : threads) th.join();
    fatal_hook_fire("error");
    _exit(g_hook_calls.load() == 1 ? 0 : 11);
  });
  EXPECT_EQ(run.exit_code(), 0);
  EXPECT_EQ(run.err, "hook stall\n");
}

void slow_hook(const char* reason) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::fprintf(stderr, "hook %s\n", reason);
}

// Two threads end the process at once (two pool workers that saw one stall): the first one's hook
// still writes its report before the process ends.
TEST(FatalExit, ASecondCallerWaitsForTheFirstOnesHook) {
  const auto run = run_in_child([] {
    fatal_hook_install(slow_hook);
    // The second caller arrives after about 50 ms, while the hook started by the main thread
    // sleeps for 300 ms. If that call ended the process at once, the hook's line would be missing.
    std::thread other([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      fatal_exit(kStallExitStatus);
    });
    fatal_exit(kStallExitStatus);
  });
  EXPECT_EQ(run.exit_code(), kStallExitStatus);
  // The callers pass just a status, so the reason "stall" follows from kStallExitStatus.
  EXPECT_EQ(run.err, "hook stall\n");
}

TEST(GpuBusyExitCheck, ReturnsWhileTheFlagIsClear) {
  const auto run = run_in_child([] {
    gpu_busy_exit_check();
    std::printf("returned\n");
  });
  EXPECT_EQ(run.exit_code(), 0);
  EXPECT_EQ(run.out, "returned\n");
  EXPECT_EQ(run.err, "");
}

TEST(GpuBusyExitCheck, EndsWithOneWithoutExitHandlers) {
  const auto run = run_in_child([] {
    // A normal exit would run this handler and put its line into run.err, which the comparison
    // below would catch.
    std::atexit([] { std::fprintf(stderr, "atexit ran\n"); });
    fatal_hook_install(counting_hook);
    gpu_busy_raise();
    gpu_busy_raise();
    // Raising twice still reads 1: this is a flag and not a count.
    if (gpu_busy() != 1) _exit(12);
    // Static, because stdout keeps using the buffer after setvbuf returns, up to the end of the
    // process.
    static char buffer[256];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    std::printf("before");  // left in stdout's buffer: the check flushes it
    gpu_busy_exit_check();
    std::exit(0);  // the caller was about to end normally
  });
  EXPECT_EQ(run.exit_code(), 1);
  EXPECT_EQ(run.out, "before");
  EXPECT_EQ(run.err,
            "trevik: error: the GPU did not finish its work: ending without the CUDA teardown\n"
            "hook error\n");
}

TEST(AtomicByteLoad, ReadsTheByte) {
  volatile unsigned char flag = 0;
  EXPECT_EQ(atomic_byte_load(&flag, std::memory_order_acquire), 0);
  flag = 1;
  EXPECT_EQ(atomic_byte_load(&flag, std::memory_order_relaxed), 1);
}

TEST(TraceSettings, InitialValuesAndOneRecord) {
  TraceSettings& s = trace_settings();
  EXPECT_EQ(&s, &trace_settings());
  EXPECT_DOUBLE_EQ(s.gap_threshold_ms, 50.0);
  EXPECT_FALSE(s.gap_warnings);
  EXPECT_EQ(s.trace_ring_seconds, 0.0);
  EXPECT_TRUE(s.trace_dir.empty());
  EXPECT_TRUE(s.exp.empty());
}

TEST(ExpSettings, AcceptedValues) {
  // A trailing comma is accepted, a missing or non-numeric value reads as 0, and a repeated name
  // keeps its last value. The name ends at the first '=', so "k=v=2" gives k the text "v=2", which
  // reads as 0.
  const struct {
    const char* text;
    std::map<std::string, double> expected;
  } cases[] = {
      {"a=1,b=2.5", {{"a", 1.0}, {"b", 2.5}}},
      {"a=1,", {{"a", 1.0}}},
      {"a=", {{"a", 0.0}}},
      {"a=x", {{"a", 0.0}}},
      {"a=1,a=3", {{"a", 3.0}}},
      {"k=v=2", {{"k", 0.0}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::map<std::string, double> out;
    CaptureFd capture(2);
    EXPECT_TRUE(parse_exp_settings(c.text, out)) << c.text;
    EXPECT_EQ(out, c.expected) << c.text;
    EXPECT_EQ(capture.text(), "") << c.text;
  }
}

TEST(ExpSettings, RefusedValues) {
  // An empty item is refused at the front or in the middle, unlike the trailing comma accepted
  // above. One bad item refuses the whole text, even after a good one as in "a=1,b".
  for (const char* text : {"a=1,,b=2", ",a=1", "a", "=1", "a=1,b"}) {
    std::map<std::string, double> out;
    CaptureFd capture(2);
    EXPECT_FALSE(parse_exp_settings(text, out)) << text;
    EXPECT_EQ(capture.text(), "trevik generate: error: --exp needs NAME=VALUE\n") << text;
  }
}

TEST(ExpSettings, ASettingOrItsDefault) {
  // A reference to the shared record, which exp_setting reads; the copy below is what restores it
  // at the end.
  std::map<std::string, double>& exp = trace_settings().exp;
  const std::map<std::string, double> saved = exp;
  exp.clear();
  ASSERT_TRUE(parse_exp_settings("alpha=0.25,zero=0,alpha=3", exp));
  EXPECT_EQ(exp_setting("alpha", 7.0), 3.0) << "the later item wins";
  EXPECT_EQ(exp_setting("zero", 7.0), 0.0) << "a stored 0 is not the default";
  EXPECT_EQ(exp_setting("beta", 7.0), 7.0);
  EXPECT_EQ(exp_setting("Alpha", -1.0), -1.0) << "names compare byte-wise";
  exp = saved;
}

}  // namespace
}  // namespace trevik::platform
