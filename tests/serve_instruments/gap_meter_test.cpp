/*
 * Feeds hand-made window timings to the gap meter and checks which windows it counts, what cause
 * it blames and the exact text it produces. add_window takes a timing, updates the running totals
 * and the slot's last gap, and may queue warning lines; its result says whether the gap was over
 * the bar, not whether a line was queued. take_summary then reports and clears one slot's
 * counters, while xgap_line prints the totals and the recent over-bar windows. Time comes in
 * through the timings and arguments, so the tests cross a second or an hour without waiting.
 */
#include "program/serve/gap_meter.h"

#include <gtest/gtest.h>

#include <string>

namespace trevik::program::serve {
namespace {

// An over-bar candidate of slot 1 at t ms.
WindowTiming window_at(int64_t t_ms, double gap, int32_t slot = 1) {
  WindowTiming w;
  w.slot = slot;
  w.site = "decode_window";
  w.t_ns = t_ms * 1000000;
  w.gap_ms = gap;
  // With the window as long as the gap, nothing is left for another cause and the result is
  // window_gpu. Tests that want another cause shorten window_ms first.
  w.window_ms = gap;  // all GPU time
  return w;
}

// The GPU part is window plus round less their CPU time, and "other" is what remains of the gap.
// In "cpu larger", 30 + 20 - 25 would leave 25 for the GPU, a tie that window_gpu wins; only
// taking off the round's 15 ms of CPU as well makes cpu_offload the answer.
TEST(GapMeter, AttributionTakesTheLargestPartWithTiesToTheLowerCause) {
  struct Case {
    const char* what;
    double gap, window, round, round_cpu, cpu, emit, kv, idle, command;
    uint8_t detail;
    const char* cause;
  };
  const Case cases[] = {
      // window 20 with 10 of CPU: window_gpu 10 and cpu_offload 10.
      {"rest unexplained", 60, 20, 0, 0, 10, 0, 0, 0, 0, 1, "other"},
      {"tie goes to window_gpu", 20, 20, 0, 0, 10, 0, 0, 0, 0, 1, "window_gpu"},
      {"cpu larger", 60, 30, 20, 15, 25, 0, 0, 0, 0, 1, "cpu_offload"},
      {"cpu capped by the window", 40, 30, 0, 0, 500, 0, 0, 0, 0, 1, "cpu_offload"},
      {"no detail: no cpu", 60, 30, 0, 0, 25, 0, 0, 0, 0, 0, "window_gpu"},
      {"kv", 100, 10, 0, 0, 0, 0, 80, 0, 0, 0, "kv"},
      {"emit", 100, 10, 0, 0, 0, 70, 0, 0, 0, 0, "emit"},
      {"idle", 100, 10, 0, 0, 0, 0, 0, 70, 0, 0, "idle"},
      {"command", 100, 10, 20, 0, 0, 0, 0, 0, 60, 0, "command"},
      {"kv and emit tie: kv", 100, 10, 0, 0, 0, 45, 45, 0, 0, 0, "kv"},
      {"over-explained: other negative", 60, 80, 0, 0, 0, 0, 0, 0, 0, 0, "window_gpu"},
      {"round counts as gpu", 100, 20, 60, 0, 0, 0, 0, 0, 0, 1, "window_gpu"},
  };
  for (const Case& c : cases) {
    WindowTiming w = window_at(1000, c.gap);
    w.window_ms = c.window;
    w.round_ms = c.round;
    w.round_cpu_ms = c.round_cpu;
    w.cpu_offload_ms = c.cpu;
    w.emit_ms = c.emit;
    w.kv_ms = c.kv;
    w.idle_ms = c.idle;
    w.command_ms = c.command;
    // Without detail the CPU figure is ignored. The "no detail" row then has 30 ms of GPU and 30
    // ms unexplained, and the tie goes to window_gpu; counting its 25 ms of CPU would make "other"
    // the largest.
    w.has_detail = c.detail != 0;
    EXPECT_STREQ(c.cause, gap_cause_name(GapMeter::attribute(w))) << c.what;
  }
  // The named causes are numbered 0 to 6, so 7 is the first number past them.
  EXPECT_STREQ("reserved", gap_cause_name(7));
}

TEST(GapMeter, WhichWindowsAreMeasured) {
  GapMeter m;
  m.bar_ms = 15;
  // A negative gap means that the slot has no earlier window to measure from.
  WindowTiming first = window_at(0, -1.0);
  EXPECT_FALSE(m.add_window(first));  // a slot's first window
  EXPECT_EQ(0u, m.windows);
  EXPECT_EQ(-1.0, m.last_gap_ms[1]);
  WindowTiming skipped = window_at(0, 90.0);
  skipped.skip = true;
  EXPECT_FALSE(m.add_window(skipped));
  // Slots run from 0 to 63. Others are refused before they can index the per-slot arrays.
  EXPECT_FALSE(m.add_window(window_at(0, 90.0, 64)));
  EXPECT_FALSE(m.add_window(window_at(0, 90.0, -1)));
  EXPECT_EQ(0u, m.windows);
  EXPECT_FALSE(m.add_window(window_at(0, 15.0)));  // equal to the bar: measured, not over
  EXPECT_EQ(1u, m.windows);
  EXPECT_EQ(15.0, m.last_gap_ms[1]);
  EXPECT_EQ(0u, m.counts[0]);
  EXPECT_TRUE(m.add_window(window_at(0, 15.5)));
  EXPECT_EQ(1u, m.counts[0]);
  EXPECT_EQ(15.5, m.gap_max_ms);
  EXPECT_TRUE(m.pending_lines.empty());  // warnings are off
}

TEST(GapMeter, WarningLinesAndThePerKeyLimit) {
  GapMeter m;
  m.enabled = 1;
  ASSERT_TRUE(m.add_window(window_at(10000, 60.0)));
  // This window is over the bar, so the call returns true, but it comes 999 ms after the printed
  // line and is only counted as suppressed.
  ASSERT_TRUE(m.add_window(window_at(10999, 70.0)));  // same slot and cause within a second
  ASSERT_EQ(1u, m.pending_lines.size());
  EXPECT_EQ(
      "trevik gap: warning: slot=1 cause=window_gpu gap_ms=60.0 bar_ms=50 site=decode_window window_ms=60.0 "
      "round_ms=0.0 emit_ms=0.0 kv_ms=0.0 idle_ms=0.0 command_ms=0.0 t=10000 suppressed=0\n",
      m.pending_lines[0]);
  WindowTiming other_slot = window_at(10999, 80.0, 2);
  ASSERT_TRUE(m.add_window(other_slot));  // another key prints
  ASSERT_EQ(2u, m.pending_lines.size());
  // The second runs from the last printed line at 10000, not from the suppressed one at 10999, so
  // 11000 prints again and reports suppressed=1.
  WindowTiming detailed = window_at(11000, 90.0);
  detailed.has_detail = true;
  // 1.25 is exact in binary and lies halfway between two printed values; it rounds to the even
  // digit and shows as 1.2.
  detailed.gpu_wait_ms = 1.25;
  detailed.cpu_offload_ms = 2;
  detailed.host_ms = 3;
  detailed.launch_ms = 4;
  detailed.side_gpu_wait_ms = 5;
  detailed.side_cpu_ms = 6;
  ASSERT_TRUE(m.add_window(detailed));
  ASSERT_EQ(3u, m.pending_lines.size());
  EXPECT_EQ(
      "trevik gap: warning: slot=1 cause=window_gpu gap_ms=90.0 bar_ms=50 site=decode_window window_ms=90.0 "
      "round_ms=0.0 emit_ms=0.0 kv_ms=0.0 idle_ms=0.0 command_ms=0.0 gpu_wait_ms=1.2 cpu_offload_ms=2.0 "
      "host_ms=3.0 launch_ms=4.0 side_gpu_wait_ms=5.0 side_cpu_ms=6.0 t=11000 suppressed=1\n",
      m.pending_lines[2]);

  GapMeter every;
  every.enabled = 1;
  every.all = 1;
  every.add_window(window_at(10000, 60.0));
  every.add_window(window_at(10999, 70.0));
  EXPECT_EQ(2u, every.pending_lines.size());
}

TEST(GapMeter, KvGapsAreCountedButNeverWarned) {
  GapMeter m;
  m.enabled = 1;
  WindowTiming w = window_at(5000, 100.0);
  // The 100 ms gap splits into 5 of GPU, 90 of kv and 5 unexplained.
  w.window_ms = 5;
  w.kv_ms = 90;
  ASSERT_TRUE(m.add_window(w));
  EXPECT_TRUE(m.pending_lines.empty());
  EXPECT_EQ(1u, m.counts[2]);
  EXPECT_EQ(
      "trevik gap: warning: summary slot=1 over_bar=1 gap_max_ms=100.0 window_gpu=0 cpu_offload=0 kv=1 emit=0 "
      "idle=0 command=0 other=0\n",
      m.take_summary(1));
  EXPECT_EQ("", m.take_summary(1));  // cleared
}

TEST(GapMeter, TheHourlyCap) {
  GapMeter m;
  m.enabled = 1;
  // All these windows share one slot and cause, so without this setting the limit per key would
  // stop them long before the hourly cap.
  m.all = 1;
  for (int i = 0; i < 1000; ++i) m.add_window(window_at(1000 + i, 60.0));
  ASSERT_EQ(1000u, m.pending_lines.size());
  // The first window past the cap is replaced by the notice and is not counted as suppressed; only
  // the next two are.
  m.add_window(window_at(3000, 60.0));
  ASSERT_EQ(1001u, m.pending_lines.size());
  EXPECT_EQ("trevik gap: warning: gap warnings capped for this hour\n", m.pending_lines.back());
  m.add_window(window_at(4000, 60.0));
  m.add_window(window_at(1000 + 3599999, 60.0));  // still inside the hour
  EXPECT_EQ(1001u, m.pending_lines.size());
  EXPECT_EQ(2u, m.hour_suppressed);
  // The hour starts at the first line, t=1000, and ends exactly 3600000 ms later. This window
  // queues two lines, the suppressed count and its own warning, but only the warning counts
  // towards the new hour.
  m.add_window(window_at(1000 + 3600000, 61.0));
  ASSERT_EQ(1003u, m.pending_lines.size());
  EXPECT_EQ("trevik gap: warning: gap warnings: 2 lines suppressed in the last hour\n", m.pending_lines[1001]);
  EXPECT_NE(std::string::npos, m.pending_lines[1002].find("gap_ms=61.0"));
  EXPECT_EQ(1, m.lines_this_hour);
  EXPECT_EQ(0, m.capped);
}

TEST(GapMeter, SummariesCoverOneRequestAndNeedWarningsOn) {
  GapMeter m;
  m.enabled = 1;
  EXPECT_EQ("", m.take_summary(3));  // nothing over the bar
  EXPECT_EQ("", m.take_summary(64));
  WindowTiming idle = window_at(0, 75.0, 3);
  idle.window_ms = 5;
  idle.idle_ms = 60;
  m.add_window(idle);
  m.add_window(window_at(2000, 120.0, 3));
  EXPECT_EQ(
      "trevik gap: warning: summary slot=3 over_bar=2 gap_max_ms=120.0 window_gpu=1 cpu_offload=0 kv=0 emit=0 "
      "idle=1 command=0 other=0\n",
      m.take_summary(3));
  GapMeter off;
  off.add_window(window_at(0, 75.0, 3));
  EXPECT_EQ("", off.take_summary(3));
  off.enabled = 1;
  EXPECT_EQ("", off.take_summary(3));  // the counters were cleared while warnings were off
  EXPECT_EQ(1u, off.counts[0]);        // the running totals stay
}

TEST(GapMeter, XgapLine) {
  GapMeter m;
  // The time of 5000999999 ns prints as 5000: milliseconds are cut, not rounded. An empty ring and
  // an empty slot list each print a dash.
  EXPECT_EQ(
      "XGAP v=1 enabled=0 bar_ms=50 now_ms=5000 start_ms=1000 counts=window_gpu:0,cpu_offload:0,kv:0,emit:0,"
      "idle:0,command:0,other:0 gap_max_ms=0.0 decode_busy_s=0.000 decode_tokens=0 last=- slots=-\n",
      xgap_line(m, 5000999999, 1000000000, 0.0, 0));
  m.enabled = 1;
  m.bar_ms = 12.5;
  // Ten over-bar windows: the ring keeps the last 8, oldest first.
  for (int i = 0; i < 10; ++i) {
    WindowTiming w = window_at(100 + i, 20.0 + i, i % 2);
    // Site names are cut to 31 characters in the ring, so the last entry ends in "long_s".
    w.site = i == 9 ? "batch_window_with_a_very_long_site_name" : "batch_window";
    m.add_window(w);
  }
  // A gap of 4.0 is under the bar and stays out of the counts and the ring, but it still sets slot
  // 5's last gap.
  WindowTiming under = window_at(300, 4.0, 5);
  m.add_window(under);
  EXPECT_EQ(
      "XGAP v=1 enabled=1 bar_ms=12.5 now_ms=7000 start_ms=1000 counts=window_gpu:10,cpu_offload:0,kv:0,emit:0,"
      "idle:0,command:0,other:0 gap_max_ms=29.0 decode_busy_s=1.250 decode_tokens=42 "
      "last=0:102:22.0:window_gpu:batch_window;1:103:23.0:window_gpu:batch_window;"
      "0:104:24.0:window_gpu:batch_window;1:105:25.0:window_gpu:batch_window;"
      "0:106:26.0:window_gpu:batch_window;1:107:27.0:window_gpu:batch_window;"
      "0:108:28.0:window_gpu:batch_window;1:109:29.0:window_gpu:batch_window_with_a_very_long_s "
      "slots=0:28.0,1:29.0,5:4.0\n",
      xgap_line(m, 7000000000, 1000000000, 1.25, 42));
}

TEST(GapMeter, XgapDueOnceASecondAndOnlyAfterNewWindows) {
  GapMeter m;
  EXPECT_TRUE(xgap_due(m, 5000000000));  // the first is forced
  EXPECT_FALSE(xgap_due(m, 7000000000));  // no window since
  m.add_window(window_at(0, 10.0));
  // A refusal changes nothing: the second still runs from the line at 5000 ms, not from the
  // refused call at 7000, and the new window stays pending for the next call. That window was
  // under the bar, so any measured window counts as new.
  EXPECT_FALSE(xgap_due(m, 5999000000));  // 999 ms later
  EXPECT_TRUE(xgap_due(m, 6000000000));
  EXPECT_FALSE(xgap_due(m, 9000000000));
}

}  // namespace
}  // namespace trevik::program::serve
