/*
 * Checks a recorder that keeps timed events from several threads in a bounded window and writes
 * them out as JSON trace files. A test starts the one shared instance, emits events from threads
 * that have a lane, then reads a dump back: through request_dump and fetch_result while the
 * recorder runs, or through dump_now once it is stopped. The instance outlives each test, so
 * RecorderGuard must bring it back to a stopped state for the next start to succeed. The closing
 * tests need no recorder and check the text helpers and the JSON writer on fixed input.
 */
#include "platform/flight_recorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "test_support.h"

namespace trevik::platform {
namespace {

using testing::read_whole_file;
using testing::TempDir;
using testing::write_whole_file;

// Sets the calling thread's lane for the test's duration.
class LaneScope {
 public:
  // The old lane is read in the initializer, before the body overwrites it. Swapping the two would
  // make the destructor restore the test's own lane.
  explicit LaneScope(uint8_t lane) : previous_(trace_lane()) { set_trace_lane(lane); }
  ~LaneScope() { set_trace_lane(previous_); }

 private:
  uint8_t previous_;
};

// Stops the recorder when a test leaves early.
struct RecorderGuard {
  ~RecorderGuard() {
    // The hold is a setting on the shared instance, so a test that fails before releasing it would
    // otherwise pass it on to the next one.
    FlightRecorder::instance().hold_drains(false);
    FlightRecorder::instance().stop();
  }
};

// Waits (bounded) for a requested dump's result.
int wait_result(uint64_t serial, std::string& path, std::string& error) {
  // 1000 tries with 10 ms between them give the writer about 10 s. The result codes are 0 for not
  // ready, 1 for a finished dump and 2 for a serial whose result is not held, so a return of 0
  // here means the wait timed out.
  for (int i = 0; i < 1000; ++i) {
    const int r = FlightRecorder::instance().fetch_result(serial, path, error);
    if (r != 0) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

std::set<std::string> dump_names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

TEST(FlightRecorder, WindowCapacityFollowsTheSeconds) {
  RecorderGuard guard;
  TempDir dir;
  const struct {
    double seconds;
    size_t capacity;
  } cases[] = {{0.5, 65536}, {8.0, 65536}, {10.0, 81920}, {60.0, 491520}, {100.0, 491520}};
  for (const auto& c : cases) {
    std::string error;
    ASSERT_TRUE(FlightRecorder::instance().start(c.seconds, dir.path(), error)) << error;
    EXPECT_EQ(c.capacity, FlightRecorder::instance().window_capacity()) << c.seconds;
    FlightRecorder::instance().stop();
  }
}

TEST(FlightRecorder, StartRefusals) {
  RecorderGuard guard;
  TempDir dir;
  FlightRecorder& recorder = FlightRecorder::instance();
  // NaN compares false with everything, so a plain "seconds <= 0" test would let it through.
  // Infinity is greater than 0 and also has to be refused explicitly.
  for (const double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    std::string error;
    EXPECT_FALSE(recorder.start(bad, dir.path(), error));
    EXPECT_EQ("the window needs SECONDS > 0", error);
    EXPECT_FALSE(recorder.running());
  }
  std::string error;
  ASSERT_TRUE(recorder.start(1.0, dir.path(), error));
  EXPECT_TRUE(trace_recording());
  // The refused second start must leave the first run going, which the next refusal relies on:
  // dump_now rejects the call because the recorder thread is still active.
  EXPECT_FALSE(recorder.start(1.0, dir.path(), error));
  EXPECT_EQ("the recorder is already running", error);
  std::string path;
  EXPECT_FALSE(recorder.dump_now("error", path, error));
  EXPECT_EQ("stop the recorder thread first", error);
  recorder.stop();
  EXPECT_FALSE(trace_recording());
  EXPECT_EQ(0u, recorder.request_dump("command"));  // not running
}

TEST(FlightRecorder, OnlyThreadsWithALaneRecordAndOldEventsFallOutOfTheWindow) {
  RecorderGuard guard;
  TempDir dir;
  FlightRecorder& recorder = FlightRecorder::instance();
  std::string error;
  ASSERT_TRUE(recorder.start(1.0, dir.path(), error));
  const int64_t now = trace_now_ns();
  // The arguments are the instant flag, start, end, kind, payload and slot. This thread never sets
  // a lane, so its event must vanish without an error.
  std::thread no_lane([&] { trace_emit(false, now, now + 10, 0, 0, -1); });
  no_lane.join();
  std::thread lane_16([&] {
    // Lane 16 lies outside the recorded lanes, and the search for tid 16 further down proves that
    // nothing from it reached the file.
    set_trace_lane(16);
    trace_emit(false, now, now + 10, 0, 0, -1);
  });
  lane_16.join();
  std::thread lane_3([&] {
    set_trace_lane(3);
    trace_emit(true, now + 5, now + 5, 4, 61, -1);
  });
  // The thread has ended before the dump is made, so its event must outlive the thread that
  // emitted it.
  lane_3.join();
  {
    LaneScope lane(0);
    trace_emit(false, now - 3000000000LL, now, 1, 0, 2);  // began before the 1 s window
    trace_emit(false, now + 1, now + 2001, 3, 0, -1);
  }
  // dump_now refuses to work while the recorder thread runs, so the stop comes first. The events
  // emitted just above must survive it.
  recorder.stop();
  std::string path;
  ASSERT_TRUE(recorder.dump_now("error", path, error)) << error;
  const std::string text = read_whole_file(path);
  EXPECT_NE(std::string::npos, text.find("\"tid\":0,\"args\":{\"name\":\"command\"}"));
  EXPECT_NE(std::string::npos, text.find("\"tid\":3,\"args\":{\"name\":\"lane 3\"}"));
  EXPECT_EQ(std::string::npos, text.find("\"tid\":16"));
  EXPECT_EQ(std::string::npos, text.find("batch_window"));
  EXPECT_NE(std::string::npos, text.find("\"name\":\"emit\",\"ph\":\"X\""));
  EXPECT_NE(std::string::npos, text.find("\"name\":\"gap_over_bar\",\"ph\":\"i\",\"s\":\"t\""));
  // Five events were emitted and two remain: the one without a lane, the one on lane 16 and the
  // one that began 3 s ago are gone. The last of these ends at now, so it is the start that
  // decides.
  EXPECT_NE(std::string::npos, text.find("\"events\":2}"));
  // Events are sorted by their start: the emit (now + 1) comes before the instant (now + 5).
  EXPECT_LT(text.find("\"name\":\"emit\""), text.find("\"name\":\"gap_over_bar\""));
}

TEST(FlightRecorder, AFullRingDropsTheNewEventAndTheDumpCountsIt) {
  RecorderGuard guard;
  TempDir dir;
  FlightRecorder& recorder = FlightRecorder::instance();
  std::string error;
  ASSERT_TRUE(recorder.start(4.0, dir.path(), error));
  // With draining held, nothing empties the lane's ring while the loop runs, which makes the
  // overflow exact instead of a race with the recorder thread.
  recorder.hold_drains(true);
  {
    LaneScope lane(0);
    const int64_t now = trace_now_ns();
    // The ring takes 16384 events, so the loop emits one too many. The payload carries the index,
    // which shows afterwards which event was lost. The 4 s window has room for 65536, so the ring
    // is the limit that is met here.
    for (int i = 0; i < 16385; ++i) trace_emit(false, now + i, now + i + 1, 0, i, -1);
  }
  EXPECT_EQ(1u, recorder.dropped());
  const uint64_t serial = recorder.request_dump("command");
  ASSERT_NE(0u, serial);
  EXPECT_EQ(0u, recorder.request_dump("gap"));  // one dump at a time
  std::string path;
  ASSERT_EQ(1, wait_result(serial, path, error));
  ASSERT_TRUE(error.empty()) << error;
  const std::string text = read_whole_file(path);
  EXPECT_NE(std::string::npos, text.find("\"dropped\":1,\"events\":16384}"));
  // The newest kept event carries payload 16383; the dropped one (16384) is absent.
  EXPECT_NE(std::string::npos, text.find("\"payload\":16383}"));
  // The closing brace is part of the search text so that the number has to match in full.
  EXPECT_EQ(std::string::npos, text.find("\"payload\":16384}"));
  EXPECT_EQ(2, wait_result(serial, path, error));  // taken once
}

TEST(FlightRecorder, AnEmptyDumpHoldsTheProcessNameOnly) {
  RecorderGuard guard;
  TempDir dir;
  FlightRecorder& recorder = FlightRecorder::instance();
  std::string error;
  // None of the three nested directories exists yet, so the dump has to create the whole chain.
  ASSERT_TRUE(recorder.start(2.5, dir.path() + "/made/on/demand", error));
  recorder.stop();
  std::string path;
  ASSERT_TRUE(recorder.dump_now("error", path, error)) << error;
  const std::string name = std::filesystem::path(path).filename().string();
  EXPECT_EQ(0u, name.rfind("trevik-trace-", 0));
  EXPECT_EQ("error", trace_file_reason(name));
  // The process id starts at index 27: 13 characters of "trevik-trace-", a 13-digit stamp and a
  // hyphen. It runs to the next hyphen.
  EXPECT_EQ(std::to_string(::getpid()), name.substr(27, name.find('-', 27) - 27));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ("{\"traceEvents\":[{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":" + pid +
                ",\"tid\":0,\"args\":{\"name\":\"trevik\"}}],\"otherData\":{\"reason\":\"error\",\"window_s\":2.500,"
                "\"dropped\":0,\"events\":0}}",
            read_whole_file(path));
}

TEST(FlightRecorder, ResultsAreKeptForTheLastEightDumps) {
  RecorderGuard guard;
  TempDir dir;
  FlightRecorder& recorder = FlightRecorder::instance();
  std::string error;
  ASSERT_TRUE(recorder.start(1.0, dir.path(), error));
  // Each dump is followed by a second request, which succeeds only once the
  // first is written; that second dump's result is taken at once.
  auto request = [&](const char* reason) {
    uint64_t serial = 0;
    // A request returns 0 while another dump is pending, so it is repeated up to 2000 times with 5
    // ms pauses, about 10 s. If the serial is still 0 after that, the caller's assertion fails.
    for (int tries = 0; serial == 0 && tries < 2000; ++tries) {
      serial = recorder.request_dump(reason);
      if (serial == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return serial;
  };
  std::vector<uint64_t> serials;
  std::string path;
  for (int i = 0; i < 9; ++i) {
    const uint64_t serial = request("command");
    ASSERT_NE(0u, serial);
    if (!serials.empty()) {
      EXPECT_GT(serial, serials.back());
    }
    serials.push_back(serial);
    // Acceptance of this request shows that the "command" dump before it is finished. That lets
    // the test leave the first result unread without guessing when it was stored.
    const uint64_t follower = request("x");
    ASSERT_NE(0u, follower);
    ASSERT_EQ(1, wait_result(follower, path, error));
  }
  // Of the 9 dumps whose results were left, the first was pushed out.
  EXPECT_EQ(2, recorder.fetch_result(serials.front(), path, error));
  EXPECT_EQ(1, recorder.fetch_result(serials.back(), path, error));
  EXPECT_TRUE(error.empty());
  // A serial that was never handed out gives the same code as one whose result was taken or pushed
  // out.
  EXPECT_EQ(2, recorder.fetch_result(999999, path, error));
}

TEST(FlightRecorder, WritingErrorsLeaveNothingBehind) {
  RecorderGuard guard;
  TempDir dir;
  write_whole_file(dir.file("plain"), "x");
  FlightRecorder& recorder = FlightRecorder::instance();
  std::string error;
  // A regular file stands where a parent directory would be needed, so the directory cannot be
  // made. The start still succeeds, since the failure shows up when a dump is written.
  ASSERT_TRUE(recorder.start(1.0, dir.file("plain") + "/sub", error));
  recorder.stop();
  std::string path;
  EXPECT_FALSE(recorder.dump_now("error", path, error));
  // Just the start of the message is compared, because the system's own error text follows it.
  EXPECT_EQ(0u, error.rfind("cannot create " + dir.file("plain") + "/sub: ", 0)) << error;
  EXPECT_TRUE(path.empty());
}

TEST(FlightRecorder, RetentionKeepsThreeErrorDumpsAndTwentyOthers) {
  RecorderGuard guard;
  TempDir dir;
  std::vector<std::string> errors, others;
  for (int i = 0; i < 4; ++i) {
    // The stamp is padded to 13 digits so that sorting by name equals sorting by age. The error
    // dumps are older than all the others, so one limit shared by both groups would delete them
    // first.
    errors.push_back(format_string("trevik-trace-%013d-7-%d-error.json", 1000 + i, i));
    write_whole_file(dir.file(errors.back()), "{}");
  }
  for (int i = 0; i < 21; ++i) {
    others.push_back(format_string("trevik-trace-%013d-7-%d-%s.json", 2000 + i, i, i % 2 ? "gap" : "command"));
    write_whole_file(dir.file(others.back()), "{}");
  }
  // This name has the dump prefix but not the .json ending, so the cleanup must pass over it.
  write_whole_file(dir.file("trevik-trace-notes.txt"), "kept");
  FlightRecorder& recorder = FlightRecorder::instance();
  std::string error;
  ASSERT_TRUE(recorder.start(1.0, dir.path(), error));
  const uint64_t serial = recorder.request_dump("command");
  std::string path;
  ASSERT_EQ(1, wait_result(serial, path, error));
  ASSERT_TRUE(error.empty()) << error;
  const std::set<std::string> left = dump_names(dir.path());
  EXPECT_EQ(0u, left.count(errors[0]));
  for (int i = 1; i < 4; ++i) EXPECT_EQ(1u, left.count(errors[static_cast<size_t>(i)])) << i;
  // The new dump makes 21 + 1 = 22 in this group. With 20 kept, the two oldest go. Among the
  // errors 4 become 3, so just errors[0] goes.
  EXPECT_EQ(0u, left.count(others[0]));
  EXPECT_EQ(0u, left.count(others[1]));
  for (int i = 2; i < 21; ++i) EXPECT_EQ(1u, left.count(others[static_cast<size_t>(i)])) << i;
  EXPECT_EQ(1u, left.count(std::filesystem::path(path).filename().string()));
  EXPECT_EQ(1u, left.count("trevik-trace-notes.txt"));
  EXPECT_EQ(3u + 20u + 1u, left.size());
}

TEST(TraceText, ReasonsKeepTheirSafeCharacters) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"command", "command"},
      {"gap now!", "gapnow"},
      {"a-b_c/d.e", "a-b_cde"},
      {"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN", "abcdefghijklmnopqrstuvwxyzABCDEF"},
      {"", "dump"},
      {" !", "dump"},
      {nullptr, "dump"},
  };
  // The cases show that letters, hyphens and underscores stay and that the result is cut at 32
  // characters: the 40-letter input keeps 26 lower-case and 6 upper-case letters. If nothing is
  // left, or the pointer is null, the reason becomes "dump".
  for (const auto& c : cases) EXPECT_EQ(c.out, trace_reason(c.in)) << (c.in ? c.in : "(null)");
}

TEST(TraceText, MicrosecondsAndFileReasons) {
  // Nanoseconds are printed as microseconds with three fixed decimals, so 5 ns needs its zeros:
  // 0.005.
  EXPECT_EQ("1234.567", trace_usec_text(1234567));
  EXPECT_EQ("0.005", trace_usec_text(5));
  EXPECT_EQ("0.000", trace_usec_text(0));
  EXPECT_EQ("error", trace_file_reason("trevik-trace-0000000001000-7-1-error.json"));
  // The reason is all the text after the third number, so a hyphen inside it is kept. A name with
  // too few parts or another ending gives an empty string.
  EXPECT_EQ("gap-x", trace_file_reason("trevik-trace-0000000001000-7-1-gap-x.json"));
  EXPECT_EQ("", trace_file_reason("trevik-trace-0000000001000-7.json"));
  EXPECT_EQ("", trace_file_reason("trevik-trace-1-2-3-error.txt"));
}

TEST(TraceText, GoldenJson) {
  // The fields are start, end, payload, kind, instant flag, lane and slot, with the times in
  // nanoseconds.
  std::vector<TraceEvent> events(3);
  events[0] = {1000000, 1002500, 0, 0, 0, 0, -1};     // a decode window on the command lane
  events[1] = {1001000, 1001000, 73, 4, 1, 0, -1};    // a gap instant
  events[2] = {1003000, 1002000, 5, 2, 0, 2, 3};      // a chunk whose end lies before its start
  events.push_back({1004000, 1004500, 0, 9, 0, 2, 1});  // an unknown kind
  // Each lane in use is named once, ahead of the events. An instant has no "dur", an end before
  // its start gives a duration of 0.000 instead of a negative one, and kind 9 is written as
  // "other" so that it still counts among the 4 events.
  EXPECT_EQ(
      "{\"traceEvents\":["
      "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":42,\"tid\":0,\"args\":{\"name\":\"trevik\"}},"
      "{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":42,\"tid\":0,\"args\":{\"name\":\"command\"}},"
      "{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":42,\"tid\":2,\"args\":{\"name\":\"lane 2\"}},"
      "{\"name\":\"decode_window\",\"ph\":\"X\",\"pid\":42,\"tid\":0,\"ts\":1000.000,\"dur\":2.500,"
      "\"args\":{\"slot\":-1,\"payload\":0}},"
      "{\"name\":\"gap_over_bar\",\"ph\":\"i\",\"s\":\"t\",\"pid\":42,\"tid\":0,\"ts\":1001.000,"
      "\"args\":{\"slot\":-1,\"payload\":73}},"
      "{\"name\":\"prefill_chunk\",\"ph\":\"X\",\"pid\":42,\"tid\":2,\"ts\":1003.000,\"dur\":0.000,"
      "\"args\":{\"slot\":3,\"payload\":5}},"
      "{\"name\":\"other\",\"ph\":\"X\",\"pid\":42,\"tid\":2,\"ts\":1004.000,\"dur\":0.500,"
      "\"args\":{\"slot\":1,\"payload\":0}}"
      "],\"otherData\":{\"reason\":\"gap\",\"window_s\":10.000,\"dropped\":7,\"events\":4}}",
      trace_json(events, 42, "gap", 10.0, 7));
}

}  // namespace
}  // namespace trevik::platform
