/*
 * Crashes child processes on purpose and checks the signal that ends them and the report text they
 * leave in run.err. A child body first calls prepare_crash, then sets progress fields or starts
 * threads where its case needs them, and then throws, aborts, raises or faults. The CrashText
 * tests need no child: they build text in this process and compare bytes and length. The progress
 * record is shared by the whole process, so the one test that changes it outside a child puts the
 * old values back.
 */
#include "platform/crash_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <atomic>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/progress_record.h"
#include "test_support.h"

namespace trevik::platform {
namespace {

using testing::run_in_child;

// A child about to crash on purpose: no core file, then the handler.
void prepare_crash() {
  ::prctl(PR_SET_DUMPABLE, 0);
  // On Linux a zero core limit does not hold back a core_pattern that pipes to a program; the
  // cleared dumpable flag covers that case.
  struct rlimit none = {0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  install_crash_handler();
}

// The search moves on by one character, so overlapping matches count: "aa" is found twice in
// "aaa". An empty `what` would give text.size() + 1.
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The whole group is optional: a report passes with both memory figures or with neither, but not
// with one.
const std::string kMemory = "(, [0-9]+ MiB RSS, [0-9]+ MiB RAM free)?";
const std::string kBacktrace = "trevik crash: error: backtrace:( 0x[0-9A-F]+){1,24}\n";

[[gnu::noinline]] void thrower() {
  throw std::runtime_error("boom in noexcept");
}
// The exception cannot leave a noexcept function, so the runtime calls std::terminate while it is
// still the current exception, and its text can be reported.
[[gnu::noinline]] void throw_through_noexcept() noexcept {
  thrower();
}

// Being volatile, the pointer is read anew at each use, so the compiler cannot work out that it is
// null and drop the store.
int* volatile g_null = nullptr;

// Adding sink after the inner call keeps it from being a tail call, so each level keeps its frame:
// depth 60 gives 61 of them, well over the 24 reported.
[[gnu::noinline]] int recurse_and_fault(int depth) {
  volatile int sink = depth;
  if (depth == 0) {
    *g_null = 1;
    return 0;
  }
  return recurse_and_fault(depth - 1) + sink;
}

// A frame takes at least 4096 bytes, so an 8 MiB stack is used up within 2048 calls, long before
// the depth limit ends the recursion.
[[gnu::noinline]] int overflow(int depth) {
  volatile char pad[4096];
  pad[0] = static_cast<char>(depth);
  if (depth > (1 << 30)) return 0;
  return overflow(depth + 1) + pad[0];
}

TEST(CrashHandler, UncaughtExceptionInAThread) {
  if (testing::kUnderSanitizer) GTEST_SKIP() << "the sanitizer reports these crashes itself";
  const auto run = run_in_child([] {
    prepare_crash();
    progress_record().stage_name = "decode";
    progress_record().stage = 3;
    progress_record().chunk = 7;
    std::thread([] { throw std::runtime_error("disk went away"); }).join();
  });
  // std::terminate ends in abort, so the signal is SIGABRT; the exception report must not be
  // followed by the SIGABRT report that the Abort test expects.
  EXPECT_EQ(run.signal(), SIGABRT);
  EXPECT_TRUE(
      std::regex_match(run.err, std::regex("trevik crash: error: unhandled exception \\(disk went away\\) "
                                           "in decode \\(3\\) chunk 7" +
                                           kMemory + "\n" + kBacktrace)))
      << run.err;
  EXPECT_EQ(count_of(run.err, "SIGABRT"), 0);  // one report only
}

TEST(CrashHandler, ExceptionThroughNoexceptAndForeignExceptions) {
  if (testing::kUnderSanitizer) GTEST_SKIP() << "the sanitizer reports these crashes itself";
  // Three ways into std::terminate: an exception with a what text, a thrown int that has none, and
  // no exception at all. The last two read the same in the report.
  const struct {
    void (*body)();
    const char* what;
  } cases[] = {
      {[] { throw_through_noexcept(); }, "boom in noexcept"},
      {[] { std::thread([] { throw 42; }).join(); }, "unknown exception"},
      {[] { std::terminate(); }, "unknown exception"},
  };
  for (const auto& c : cases) {
    const auto run = run_in_child([&] {
      prepare_crash();
      c.body();
    });
    EXPECT_EQ(run.signal(), SIGABRT);
    // c.what goes into the pattern unescaped, so new case texts must not hold regex characters.
    EXPECT_TRUE(std::regex_match(
        run.err, std::regex("trevik crash: error: unhandled exception \\(" + std::string(c.what) +
                            "\\) in idle" + kMemory + "\n" + kBacktrace)))
        << run.err;
  }
}

TEST(CrashHandler, Abort) {
  if (testing::kUnderSanitizer) GTEST_SKIP() << "the sanitizer reports these crashes itself";
  const auto run = run_in_child([] {
    prepare_crash();
    // A null name prints as "unknown". Stage and chunk keep their starting values, which the
    // report leaves out.
    progress_record().stage_name = nullptr;
    std::abort();
  });
  EXPECT_EQ(run.signal(), SIGABRT);
  EXPECT_TRUE(std::regex_match(
      run.err, std::regex("trevik crash: error: SIGABRT in unknown" + kMemory + "\n" + kBacktrace)))
      << run.err;
}

TEST(CrashHandler, FaultWithAddressAndAtMost24Frames) {
  if (testing::kUnderSanitizer) GTEST_SKIP() << "the sanitizer reports these crashes itself";
  const auto run = run_in_child([] {
    prepare_crash();
    recurse_and_fault(60);
  });
  EXPECT_EQ(run.signal(), SIGSEGV);
  EXPECT_TRUE(std::regex_match(
      run.err,
      std::regex("trevik crash: error: SIGSEGV \\(code 1\\) at 0x[0-9A-F]+ \\(write to 0x0\\) in idle" +
                 kMemory + "\n" + kBacktrace)))
      << run.err;
  // The recursion is deeper than the backtrace: exactly 24 addresses.
  const size_t bt = run.err.find("backtrace:");
  ASSERT_NE(bt, std::string::npos);
  // Counting starts at "backtrace:" because the line above also holds " 0x" twice, in "at 0x..."
  // and "to 0x0".
  EXPECT_EQ(count_of(run.err.substr(bt), " 0x"), 24);
}

// With the normal stack used up, a handler running on it would fault again, so a full report shows
// that it ran elsewhere.
TEST(CrashHandler, StackOverflowIsReportedFromTheAlternateStack) {
  if (testing::kUnderSanitizer) GTEST_SKIP() << "the sanitizer reports these crashes itself";
  const auto run = run_in_child([] {
    prepare_crash();
    struct rlimit stack = {8 << 20, 8 << 20};
    ::setrlimit(RLIMIT_STACK, &stack);
    overflow(0);
  });
  EXPECT_EQ(run.signal(), SIGSEGV);
  // rfind with position 0 can match at the start alone, which makes this a prefix test.
  EXPECT_EQ(run.err.rfind("trevik crash: error: SIGSEGV ", 0), 0u) << run.err;
  EXPECT_EQ(count_of(run.err, "trevik crash: error: backtrace:"), 1);
}

TEST(CrashHandler, OtherSignalsAndOneReportForTwoThreads) {
  if (testing::kUnderSanitizer) GTEST_SKIP() << "the sanitizer reports these crashes itself";
  const auto run_fpe = run_in_child([] {
    prepare_crash();
    ::raise(SIGFPE);
  });
  // raise sends the signal from user code, so Linux gives code -6 (SI_TKILL) and not the code of
  // an arithmetic fault.
  EXPECT_EQ(run_fpe.signal(), SIGFPE);
  EXPECT_EQ(run_fpe.err.rfind("trevik crash: error: SIGFPE (code -6) at 0x", 0), 0u) << run_fpe.err;

  const auto run = run_in_child([] {
    prepare_crash();
    std::atomic<int> ready{0};
    auto crash = [&] {
      // An alternate signal stack belongs to one thread, so both threads install their own.
      install_crash_alt_stack();
      ready.fetch_add(1);
      // Neither thread goes on until both have arrived, which brings the two faults close
      // together.
      while (ready.load() < 2) {
      }
      *g_null = 1;
    };
    std::thread a(crash), b(crash);
    a.join();
    b.join();
  });
  EXPECT_EQ(run.signal(), SIGSEGV);
  EXPECT_EQ(count_of(run.err, "trevik crash: error: SIGSEGV"), 1) << run.err;
  EXPECT_EQ(count_of(run.err, "trevik crash: error: backtrace:"), 1) << run.err;
}

TEST(CrashText, NumbersAndLimits) {
  const struct {
    uint64_t value;
    int digits;
    // `digits` is a least width: 5 is padded to eight digits, while 0xC0000005 keeps its eight
    // although 1 is asked for.
    const char* text;
  } hex[] = {
      {5, 8, "0x00000005"},
      {0, 1, "0x0"},
      {0x80000003, 8, "0x80000003"},
      {0xC0000005, 1, "0xC0000005"},
      {~uint64_t{0}, 1, "0xFFFFFFFFFFFFFFFF"},
  };
  for (const auto& h : hex) {
    CrashText t;
    t.append_hex(h.value, h.digits);
    EXPECT_EQ(std::string(t.bytes, t.length), h.text);
  }
  CrashText n;
  n.append_uint(0);
  n.append_char(' ');
  n.append_uint(18446744073709551615ull);
  n.append_text(nullptr);
  EXPECT_EQ(std::string(n.bytes, n.length), "0 18446744073709551615");

  CrashText full;
  full.append_text("trevik crash: error: unhandled exception (");
  full.append_text(std::string(600, 'w').c_str());
  full.append_char(')');
  full.append_char('\n');
  // The opening text takes 42 bytes, so 469 of the 600 letters fit; the bracket and the newline
  // are dropped.
  EXPECT_EQ(full.length, 511u);
  EXPECT_EQ(full.bytes[510], 'w');
}

TEST(CrashText, StageContext) {
  ProgressRecord& p = progress_record();
  const char* old_name = p.stage_name;
  const int64_t old_stage = p.stage, old_chunk = p.chunk;
  // -1 leaves a number out, while 0 is a real value and is printed.
  const struct {
    const char* name;
    int64_t stage, chunk;
    const char* text;
  } cases[] = {
      {"idle", -1, -1, " in idle"},
      {nullptr, -1, -1, " in unknown"},
      {"prefill", 0, -1, " in prefill (0)"},
      {"load", -1, 12, " in load chunk 12"},
      {"decode", 4, 0, " in decode (4) chunk 0"},
  };
  for (const auto& c : cases) {
    p.stage_name = c.name;
    p.stage = c.stage;
    p.chunk = c.chunk;
    CrashText t;
    t.append_context(false);
    EXPECT_EQ(std::string(t.bytes, t.length), c.text);
  }
  // The record still holds the loop's last case, decode 4 chunk 0.
  CrashText with_memory;
  with_memory.append_context(true);
  EXPECT_TRUE(
      std::regex_match(std::string(with_memory.bytes, with_memory.length),
                       std::regex(" in decode \\(4\\) chunk 0, [0-9]+ MiB RSS, [0-9]+ MiB RAM free")));
  p.stage_name = old_name;
  p.stage = old_stage;
  p.chunk = old_chunk;
}

TEST(CrashHandler, LongWhatTextIsCutAt511) {
  if (testing::kUnderSanitizer) GTEST_SKIP() << "the sanitizer reports these crashes itself";
  const auto run = run_in_child([] {
    prepare_crash();
    std::thread([] { throw std::runtime_error(std::string(600, 'w')); }).join();
  });
  EXPECT_EQ(run.signal(), SIGABRT);
  ASSERT_GT(run.err.size(), 511u);
  const std::string head = "trevik crash: error: unhandled exception (";
  EXPECT_EQ(run.err.substr(0, 511), head + std::string(511 - head.size(), 'w'));
  // The cut took the newline too, so the backtrace line starts right at byte 511.
  EXPECT_EQ(run.err.substr(511, 31), "trevik crash: error: backtrace:");
}

}  // namespace
}  // namespace trevik::platform
