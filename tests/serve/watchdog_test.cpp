// The stall watchdog and the progress record: exit 70 with the stall report
// when a busy stage makes no progress, never while idle or while progress
// flows; the stage publication and its text.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/progress_record.h"
#include "platform/stall_watchdog.h"
#include "serve_fixture.h"

namespace trevik::test {
namespace {

using platform::progress_record;

// The line printed here is expected twice: once in the stall report itself and once under "2 s
// later", so the watchdog must call the hook for both samples.
void pool_report(std::FILE* file) {
  std::fprintf(file, "  pool: worker 0 waits\n");
}

// Its line has to be the last one, so exit hooks run after both samples of the report are written.
void exit_report(std::FILE* file) {
  std::fprintf(file, "exit hook ran\n");
}

class Watchdog : public testing::Test {
 protected:
  // The threadsafe style runs each death test in a newly started process. No watchdog thread or
  // installed hook carries over from another test.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The report is due after 1 s and its second sample 2 s later, well inside the 20 s sleep. Only a
// watchdog that never fires lets the child reach exit(0), which fails the check for 70.
TEST_F(Watchdog, BusyStageWithoutProgressEndsWith70) {
  EXPECT_EXIT(
      {
        platform::stall_report_hook_install(0, pool_report);
        platform::exit_hook_install(exit_report);
        platform::stage_begin("request");
        platform::stall_watchdog_start(1);
        std::this_thread::sleep_for(std::chrono::seconds(20));
        std::exit(0);
      },
      testing::ExitedWithCode(70),
      "trevik serve: error: no progress for 1 s during a request \\(request -1\\) - stopping the engine so "
      "the "
      "server starts it again \\(--stall-seconds\\)\n"
      "trevik serve: error: stall report \\(engine 0.7.1\\): stage \"request -1\" for [12] s; 0 layers "
      "served since "
      "the last finished step \\(0 = stopped, more = slow\\)\n"
      "  pool: worker 0 waits\n"
      "(  threads waiting on the disk \\(state D\\): 0 of [0-9]+\n)?"
      "  memory: [0-9]+ MiB resident, [0-9]+ MiB in swap, [0-9]+ MiB RAM available; [0-9]+ major page faults "
      "so far\n"
      "  2 s later:\n"
      "  pool: worker 0 waits\n"
      "(  threads waiting on the disk[^\n]*\n)?"
      "  memory: [^\n]*\n"
      "exit hook ran\n");
}

// The 2.5 s wait is over twice the limit, and code 5 can only come from the end of the block.
TEST_F(Watchdog, NeverWhileIdle) {
  EXPECT_EXIT(
      {
        platform::stall_watchdog_start(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        std::_Exit(5);
      },
      testing::ExitedWithCode(5), "");
}

TEST_F(Watchdog, NeverWhileProgressFlows) {
  EXPECT_EXIT(
      {
        platform::StageScope stage("decode");
        platform::stall_watchdog_start(1);
        for (int i = 0; i < 25; ++i) {
          // 25 steps of 100 ms keep the stage busy for 2.5 s against a limit of 1 s, so only the
          // progress steps hold the watchdog off.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          platform::progress_step();
        }
        std::_Exit(6);
      },
      testing::ExitedWithCode(6), "");
}

TEST(ProgressRecord, StagesNestAndName) {
  platform::ProgressRecord& p = progress_record();
  // The record is shared by the whole process, so progress is compared with its starting value and
  // not with zero.
  const uint64_t before = p.progress.load();
  {
    platform::StageScope outer("request");
    EXPECT_EQ(p.busy.load(), 1);
    EXPECT_EQ(platform::stage_text(), "request -1");
    {
      platform::StageScope inner("batch window");
      platform::watchdog_stage("reading the prompt, from token", 12, 40);
      EXPECT_EQ(platform::stage_text(),
                "reading the prompt, from token 12 of the prompt chunk from token 40");
    }
    // Closing the inner scope must not mark the process idle while the outer stage still runs.
    EXPECT_EQ(p.busy.load(), 1);
  }
  EXPECT_EQ(p.busy.load(), 0);
  // The text set through watchdog_stage must not outlive the outermost scope.
  EXPECT_EQ(platform::stage_text(), "idle -1");
  EXPECT_EQ(p.progress.load(), before + 2);
}

// The engine itself: a request stuck in a slow session call ends the engine
// with 70 and no answer; without --stall-seconds it is answered.
TEST_F(ServeTranscript, StalledRequestEndsTheEngine) {
  start({"--stall-seconds", "1", "--fam-slot-bias", "--fam-delay-ms", "6000"});
  ready();
  int code = 0;
  const std::vector<std::string> out = talk("GEN 1 logit_bias=1:1 1\n", &code);
  EXPECT_EQ(code, 70);
  EXPECT_TRUE(out.empty());
  EXPECT_NE(engine.err().find(
                "trevik serve: error: no progress for 1 s during a request (request -1) - stopping the "
                "engine so the server starts it again (--stall-seconds)"),
            std::string::npos)
      << engine.err();
  // The engine must end without destroying the session, because the slow call is still running in
  // it.
  EXPECT_EQ(engine.err().find("servefam: session destroyed"), std::string::npos);
}

TEST_F(ServeTranscript, NoWatchdogWithZeroSeconds) {
  // The 1500 ms delay is longer than the limit of 1 s that ended the engine in the test before.
  start({"--stall-seconds", "0", "--fam-slot-bias", "--fam-delay-ms", "1500"});
  ready();
  int code = 0;
  EXPECT_EQ(talk("GEN 1 logit_bias=1:1 1\n", &code),
            std::vector<std::string>{"served"});
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace trevik::test
