/*
 * Checks a watchdog that ends the whole process when free RAM falls below its floor, so the cases
 * that may trigger it run in a forked child. The parent waits for the child, then judges it by
 * exit code and captured stderr. Starting and stopping is also tested in-process, with readings
 * well above the floor, and the message text has a table of its own.
 */
#include "core/ram_watchdog.h"

#include <gtest/gtest.h>

#include "byte_sizes.h"
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace trevik::core {
namespace {


struct ChildResult {
  // Stays -1 when a signal ended the child, which matches neither expected code.
  int exit_code = -1;
  std::string err;
};

// Runs `body` in a child process with its stderr in a file; the child ends
// with 0 when the body returns.
template <typename Body>
ChildResult run_child(Body body) {
  // A writable array, because mkstemp puts the real name in place of the X characters; the name is
  // needed again for reading and unlinking.
  char path[] = "/tmp/trevik-watchdog-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  // Text still buffered at the fork would exist in both processes and could be written twice.
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 2);
    body();
    // Leaves without running exit handlers or static destructors, and keeps the child from
    // returning into the test runner.
    _exit(0);
  }
  ChildResult r;
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  // Opened anew by name: `fd` shares its file offset with the child and stands after the child's
  // output.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  r.err = ss.str();
  close(fd);
  unlink(path);
  return r;
}

// Waits (at most 5 s) until the counter reaches `n`.
void wait_for(const std::atomic<int>& counter, int n) {
  // Running out of time is not reported here, so callers check the count themselves.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (counter.load() < n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A watchdog in a child that reads `reading` every millisecond with the
// floor 1 GiB; the child stops it after three polls.
ChildResult watch(uint64_t reading) {
  return run_child([reading] {
    std::atomic<int> polls{0};
    LoadWatchdog w([&] {
      ++polls;
      return reading;
    }, std::chrono::milliseconds(1));
    w.arm(kGiB);
    wait_for(polls, 3);
    w.stop();
    std::fprintf(stderr, "polls %s\n", polls.load() >= 3 ? "seen" : "missing");
  });
}

// The floor itself is still enough, and a reading of 0 means unknown, not that no RAM is left.
TEST(LoadWatchdog, EndsTheProcessBelowTheFloorOnly) {
  ChildResult below = watch(1023 * kMiB);
  EXPECT_EQ(below.exit_code, 1);
  EXPECT_EQ(below.err, "trevik: error: RAM ran out loading (1023 MiB free); use --resident-experts or --mmap-experts\n");

  ChildResult at = watch(kGiB);
  EXPECT_EQ(at.exit_code, 0);
  EXPECT_EQ(at.err, "polls seen\n");

  ChildResult unknown = watch(0);
  EXPECT_EQ(unknown.exit_code, 0);
  EXPECT_EQ(unknown.err, "polls seen\n");
}

// With 2 GiB free, a floor of 1 GiB lets the child live and one of 4 GiB ends it. "stopped"
// therefore proves that the second arm changed nothing, and the exit code that the third took
// effect.
TEST(LoadWatchdog, SecondArmKeepsTheFirstFloorAndArmAfterStopStartsAnew) {
  ChildResult r = run_child([] {
    std::atomic<int> polls{0};
    LoadWatchdog w([&] {
      ++polls;
      return 2 * kGiB;
    }, std::chrono::milliseconds(1));
    w.arm(kGiB);
    w.arm(4 * kGiB);  // ignored: a thread runs
    wait_for(polls, 3);
    w.stop();
    std::fprintf(stderr, "stopped\n");
    w.arm(4 * kGiB);
    // Only an upper limit: if the watchdog failed to act, the child would end with 0 and the test
    // would fail.
    std::this_thread::sleep_for(std::chrono::seconds(5));
  });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "stopped\ntrevik: error: RAM ran out loading (2048 MiB free); use --resident-experts or "
            "--mmap-experts\n");
}

TEST(LoadWatchdog, ResidentCopyFactsReachTheMessage) {
  ChildResult r = run_child([] {
    // Set inside the child, so the parent's later tests do not see these facts.
    set_resident_copy(true, 512 * kMiB);
    LoadWatchdog w([] { return 700 * kMiB; }, std::chrono::milliseconds(1));
    w.arm(kGiB);
    std::this_thread::sleep_for(std::chrono::seconds(5));
  });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("the resident copy is only 512 MiB"), std::string::npos) << r.err;
}

// With an hour between readings, the first count can only come from a reading taken right after
// arm(). It is still 1 after stop(), so waking the thread takes no extra reading.
TEST(LoadWatchdog, StopWithoutArmAndStopOfARunningThreadReturn) {
  std::atomic<int> polls{0};
  LoadWatchdog w([&] {
    ++polls;
    return 8 * kGiB;
  }, std::chrono::hours(1));
  w.stop();
  w.arm(kGiB);
  wait_for(polls, 1);
  auto t0 = std::chrono::steady_clock::now();
  w.stop();  // wakes the thread from its hour-long wait
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(polls.load(), 1);
  w.arm(kGiB);
  wait_for(polls, 2);
  EXPECT_EQ(polls.load(), 2);
}

// The budgets fit the resident size less what free RAM lacks to the reserve, in whole GiB. 20 - (2
// - 0.68) gives 18; 6 - (16 - 0.49) is negative and gives the minimum of 1; 3 GiB free covers a
// reserve of 2, so 4 stays 4. A copy of 512 MiB gets no budget advice.
TEST(LoadRamText, Table) {
  struct Case {
    uint64_t free;
    bool mode;
    uint64_t resident, reserve;
    std::string want;
  } cases[] = {
      {900 * kMiB, false, 0, 2 * kGiB,
       "RAM ran out loading (900 MiB free); use --resident-experts or --mmap-experts"},
      {700 * kMiB, true, 20 * kGiB, 2 * kGiB, "RAM ran out loading (700 MiB free); use --resident-budget-gib 18"},
      {500 * kMiB, true, 6 * kGiB, 16 * kGiB, "RAM ran out loading (500 MiB free); use --resident-budget-gib 1"},
      {3 * kGiB, true, 4 * kGiB, 2 * kGiB, "RAM ran out loading (3072 MiB free); use --resident-budget-gib 4"},
      {100 * kMiB, true, 512 * kMiB, 2 * kGiB,
       "RAM ran out loading (100 MiB free); the resident copy is only 512 MiB, so something else is holding the "
       "memory (other programs, or file pages read while loading)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(load_ram_text(c.free, c.mode, c.resident, c.reserve), c.want);
  }
}

}  // namespace
}  // namespace trevik::core
