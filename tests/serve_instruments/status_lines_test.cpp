/*
 * Checks the status text at two levels: the pure formatters on literal values, and the runtime
 * methods that decide when such a line is printed. The runtime tests set public fields by hand
 * (status flag, timestamps, trace state and serial) and then call one method, so no serve loop is
 * needed. A trace request moves through a state and a serial that trace_poll reads and clears. The
 * recorder is one instance per process, so its fixture starts and stops it around each test.
 */
#include "program/serve/status_lines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/flight_recorder.h"
#include "platform/trace_settings.h"
#include "runtime_fixture.h"
#include "tests/support/temp_tree.h"

namespace trevik::program::serve::testing {
namespace {

// The numbers after the slot are windows, tokens and the four tier counts. The last field gives
// accepted/offered for each draft position, or "-" while nothing was offered.
TEST(StatusText, XslotLines) {
  SlotUsage usage;
  EXPECT_EQ("XSLOT 3 0 0 0 0 0 0 -\n", xslot_line(3, usage));
  usage.tier = {310, 12, 0, 3};
  note_slot_window(usage, 1, 0, 0);
  EXPECT_TRUE(usage.changed);
  EXPECT_EQ("XSLOT 2 1 1 310 12 0 3 -\n", xslot_line(2, usage));
  note_slot_window(usage, 3, 3, 2);
  note_slot_window(usage, 2, 2, 0);
  note_slot_window(usage, 4, 1, 5);  // more accepted than offered counts as all offered
  // Four windows gave 1 + 3 + 2 + 4 = 10 tokens. Position 1 was offered three times and accepted
  // in the windows with 2 and with 5 (cut to 1) accepted, hence 2/3. Position 2 was offered twice
  // and accepted once; position 3 was offered once and refused.
  EXPECT_EQ("XSLOT 2 4 10 310 12 0 3 2/3,1/2,0/1\n", xslot_line(2, usage));
  note_slot_window(usage, 17, 20, 20);  // at most 16 positions
  EXPECT_EQ(16, usage.positions);
  const std::string line = xslot_line(2, usage);
  // The 20 offered are cut to 16: the three known positions each gain one accepted offer, and
  // thirteen new ones start at 1/1.
  EXPECT_NE(std::string::npos, line.find(" 3/4,2/3,1/2,1/1,1/1,1/1,1/1,1/1,1/1,1/1,1/1,1/1,1/1,1/1,1/1,1/1\n")) << line;
}

TEST(StatusText, XmapLines) {
  // Homes are written as one digit each without separators, so the 12 is printed as 9 to keep one
  // character per entry. The lookups use the full unsigned 64-bit range.
  EXPECT_EQ("XMAP 6 012393 5,0,7,18446744073709551615,1,2\n",
            xmap_line(6, {0, 1, 2, 3, 12, 3}, {5, 0, 7, 18446744073709551615ull, 1, 2}));
  // Both lists are empty but their separating spaces stay, so the number of fields does not
  // change.
  EXPECT_EQ("XMAP 0  \n", xmap_line(0, {}, {}));
}

TEST(StatusText, TraceReplies) {
  // State 0 has no request, 2 is busy and 3 is off; only state 1 looks at the dump's result. There
  // an unfinished dump (result 0) gives an empty reply, meaning ask again later, unless the caller
  // already waited for it.
  const struct {
    int32_t state;
    int result;
    const char* error;
    bool waited;
    const char* reply;
  } cases[] = {
      {0, 0, "", false, ""},
      {2, 0, "", false, "TRACE ERR a dump is being written"},
      {3, 0, "", false, "TRACE ERR the flight recorder is off (--trace-ring)"},
      {1, 1, "", false, "TRACE path=/t/x.json"},
      {1, 1, "cannot open /t/x.json.tmp for writing", false, "TRACE ERR cannot open /t/x.json.tmp for writing"},
      {1, 2, "", true, "TRACE ERR the dump's result is gone"},
      {1, 0, "", true, "TRACE ERR the dump did not finish"},
      {1, 0, "", false, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.reply, trace_reply(c.state, c.result, "/t/x.json", c.error, c.waited)) << c.state << c.result;
}

TEST_F(RuntimeTest, NothingBeforeStatsAndTheHalfSecondThrottle) {
  script.has_map = true;
  script.map_entries = 4;
  script.homes = {0, 2, 3, 1};
  script.lookups = {9, 0, 1, 4};
  runtime->slot_usage.resize(4);
  runtime->slot_usage[3].changed = true;  // a prepared request
  {
    StdoutCapture capture;
    runtime->print_cards_info(true);
    // Nothing is printed while status is off, and slot 3 keeps its changed mark: its line appears
    // in the first block after status is turned on.
    EXPECT_EQ("", capture.text());
  }
  runtime->status_on = true;
  runtime->gap_meter.xgap_force = 0;  // leave the gap line out of this test
  runtime->gap_meter.last_xgap_ns = runtime->started_ns;
  {
    StdoutCapture capture;
    runtime->print_cards_info(true);
    EXPECT_EQ("XSLOT 3 0 0 0 0 0 0 -\nXMAP 4 0231 9,0,1,4\n", capture.text());
  }
  note_slot_window(runtime->slot_usage[1], 2, 1, 1);
  {
    StdoutCapture capture;
    runtime->last_status_ns = now_ns();  // a status block just went out
    runtime->print_cards_info(false);
    // A throttled call must leave slot 1 marked as changed, or its window would be missing from
    // the next block.
    EXPECT_EQ("", capture.text());
  }
  {
    StdoutCapture capture;
    runtime->last_status_ns = now_ns() - 600000000;
    runtime->print_cards_info(false);
    EXPECT_EQ("XSLOT 1 1 2 0 0 0 0 1/1\nXMAP 4 0231 9,0,1,4\n", capture.text());  // slot 3 is unchanged
  }
}

TEST_F(RuntimeTest, TraceWhileTheRecorderIsOff) {
  runtime->trace_state.store(3);
  StdoutCapture capture;
  runtime->trace_poll(false);
  runtime->trace_poll(false);  // answered once
  EXPECT_EQ("TRACE ERR the flight recorder is off (--trace-ring)\n", capture.text());
  // Giving the answer puts the state back to 0, which is why the second poll prints nothing.
  EXPECT_EQ(0, runtime->trace_state.load());
}

// Runs the runtime with a live flight recorder. TearDown stops the recorder before the member
// `tree` is destroyed, so its folder is not removed under a running recorder, and sets the gap
// threshold, a process-wide setting, back to 0.
class RecorderRuntimeTest : public RuntimeTest {
 public:
  // The recorder's dumps go to a folder of the test's own, removed with it.
  trevik::test::TempTree tree;
  std::string dir;
  void SetUp() override {
    RuntimeTest::SetUp();
    dir = tree.path("trevik-instruments-trace");
    std::string failure;
    ASSERT_TRUE(platform::FlightRecorder::instance().start(5.0, dir, failure)) << failure;
  }
  void TearDown() override {
    platform::FlightRecorder::instance().stop();
    platform::trace_settings().trace_gap_ms = 0.0;
    RuntimeTest::TearDown();
  }
  // Polls until the gap dump's report was logged.
  void settle_gap_dump() {
    // Waits up to 500 x 10 ms = 5 s. The serial goes back to 0 once the dump is reported, and the
    // trigger tests need that 0 to tell a new request from the old one.
    for (int i = 0; i < 500 && runtime->gap_dump_serial.load() != 0; ++i) {
      runtime->trace_poll(false);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(0u, runtime->gap_dump_serial.load());
  }
};

TEST_F(RecorderRuntimeTest, TraceAnswersWithThePath) {
  const uint64_t serial = platform::FlightRecorder::instance().request_dump("command");
  ASSERT_NE(0u, serial);
  runtime->trace_serial.store(static_cast<int64_t>(serial));
  runtime->trace_state.store(1);
  StdoutCapture capture;
  runtime->trace_poll(true);
  const std::string out = capture.text();
  EXPECT_EQ(0u, out.rfind("TRACE path=" + dir + "/trevik-trace-", 0)) << out;
  EXPECT_NE(std::string::npos, out.find("-command.json\n")) << out;
  // A second request for the same serial finds its result gone.
  runtime->trace_serial.store(static_cast<int64_t>(serial));
  runtime->trace_state.store(1);
  StdoutCapture again;
  runtime->trace_poll(true);
  // The first poll took the result away with it. Its capture had already given stdout back in
  // text(), so the second capture starts from the real one.
  EXPECT_EQ("TRACE ERR the dump's result is gone\n", again.text());
}

// Walks through the conditions one at a time: gap at or above the threshold, window measured, no
// TRACE outstanding, and a minute since the last dump. The refused calls use the same time as the
// accepted one, which shows that a refusal does not start the minute.
TEST_F(RecorderRuntimeTest, TheGapTriggerAsksForOneDumpAMinute) {
  platform::trace_settings().trace_gap_ms = 80.0;
  WindowTiming w;
  w.slot = 0;
  w.gap_ms = 79.9;
  runtime->gap_trigger(w, 1000000);
  EXPECT_EQ(0u, runtime->gap_dump_serial.load());  // below the threshold
  w.gap_ms = 80.0;
  w.skip = true;
  runtime->gap_trigger(w, 1000000);
  EXPECT_EQ(0u, runtime->gap_dump_serial.load());  // not measured
  w.skip = false;
  runtime->trace_state.store(1);
  runtime->gap_trigger(w, 1000000);
  EXPECT_EQ(0u, runtime->gap_dump_serial.load());  // a TRACE is outstanding
  runtime->trace_state.store(0);
  runtime->gap_trigger(w, 1000000);  // exactly the threshold
  EXPECT_NE(0u, runtime->gap_dump_serial.load());
  settle_gap_dump();
  // The time is in milliseconds: 59999 after the last dump is still refused, 60000 is accepted and
  // becomes the new start of the minute.
  runtime->gap_trigger(w, 1000000 + 59999);
  EXPECT_EQ(0u, runtime->gap_dump_serial.load());
  runtime->gap_trigger(w, 1000000 + 60000);
  EXPECT_NE(0u, runtime->gap_dump_serial.load());
  EXPECT_EQ(1000000 + 60000, runtime->last_gap_dump_ms.load());
  settle_gap_dump();
}

}  // namespace
}  // namespace trevik::program::serve::testing
